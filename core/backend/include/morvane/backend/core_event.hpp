// CoreEvent: one event that a backend broadcasts to its receivers and that the shell's event
// bridge turns into a window event. A plain value; every receiver gets its own copy.
//
// Its JSON form is an object whose first member "type" names the variant, followed by the
// variant's members in their declared order; SearchBatch and AppError contribute their own
// members as if they were the variant's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "morvane/model/account.hpp"
#include "morvane/model/error.hpp"
#include "morvane/model/json.hpp"
#include "morvane/model/requests.hpp"

namespace morvane::backend {

struct SyncProgress {
  std::int64_t account_id = 0;
  std::optional<std::int64_t> folder_id;  // absent: the account as a whole
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  friend bool operator==(const SyncProgress&, const SyncProgress&) = default;
};

struct MailNew {
  std::int64_t account_id = 0;
  std::int64_t folder_id = 0;
  std::vector<std::int64_t> ids;  // in the order of the event
  friend bool operator==(const MailNew&, const MailNew&) = default;
};

struct FolderChanged {
  std::int64_t account_id = 0;
  std::int64_t folder_id = 0;
  friend bool operator==(const FolderChanged&, const FolderChanged&) = default;
};

struct FoldersChanged {
  std::int64_t account_id = 0;
  friend bool operator==(const FoldersChanged&, const FoldersChanged&) = default;
};

struct FetchProgress {
  std::uint64_t request_id = 0;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  friend bool operator==(const FetchProgress&, const FetchProgress&) = default;
};

struct OutboxChanged {
  std::int64_t account_id = 0;
  std::uint32_t pending = 0;
  friend bool operator==(const OutboxChanged&, const OutboxChanged&) = default;
};

struct DraftConflict {
  std::int64_t account_id = 0;
  std::int64_t draft_id = 0;
  std::int64_t copy_id = 0;
  friend bool operator==(const DraftConflict&, const DraftConflict&) = default;
};

// Sent only when the state or its error text changes.
struct AccountStateChanged {
  std::int64_t account_id = 0;
  model::AccountState state = model::AccountState::Idle;
  std::optional<std::string> message;
  std::optional<model::AccountProblem> reason;
  friend bool operator==(const AccountStateChanged&, const AccountStateChanged&) = default;
};

// The variants in their declared order.
using CoreEvent = std::variant<SyncProgress, MailNew, FolderChanged, FoldersChanged, model::SearchBatch,
                               FetchProgress, OutboxChanged, DraftConflict, AccountStateChanged, model::AppError>;

// "sync_progress", "mail_new", ..., "account_state", "error".
std::string_view event_type(const CoreEvent& ev);

// The compact JSON text of the event.
std::string to_json(const CoreEvent& ev);

}  // namespace morvane::backend

namespace morvane::model {

template <>
struct Describe<backend::SyncProgress> {
  static constexpr std::string_view name = "SyncProgress";
  static constexpr auto fields = std::tuple{
      field("account_id", &backend::SyncProgress::account_id),
      field("folder_id", &backend::SyncProgress::folder_id),
      field("done", &backend::SyncProgress::done),
      field("total", &backend::SyncProgress::total),
  };
};

template <>
struct Describe<backend::MailNew> {
  static constexpr std::string_view name = "MailNew";
  static constexpr auto fields = std::tuple{
      field("account_id", &backend::MailNew::account_id),
      field("folder_id", &backend::MailNew::folder_id),
      field("ids", &backend::MailNew::ids),
  };
};

template <>
struct Describe<backend::FolderChanged> {
  static constexpr std::string_view name = "FolderChanged";
  static constexpr auto fields = std::tuple{
      field("account_id", &backend::FolderChanged::account_id),
      field("folder_id", &backend::FolderChanged::folder_id),
  };
};

template <>
struct Describe<backend::FoldersChanged> {
  static constexpr std::string_view name = "FoldersChanged";
  static constexpr auto fields = std::tuple{field("account_id", &backend::FoldersChanged::account_id)};
};

template <>
struct Describe<backend::FetchProgress> {
  static constexpr std::string_view name = "FetchProgress";
  static constexpr auto fields = std::tuple{
      field("request_id", &backend::FetchProgress::request_id),
      field("done", &backend::FetchProgress::done),
      field("total", &backend::FetchProgress::total),
  };
};

template <>
struct Describe<backend::OutboxChanged> {
  static constexpr std::string_view name = "OutboxChanged";
  static constexpr auto fields = std::tuple{
      field("account_id", &backend::OutboxChanged::account_id),
      field("pending", &backend::OutboxChanged::pending),
  };
};

template <>
struct Describe<backend::DraftConflict> {
  static constexpr std::string_view name = "DraftConflict";
  static constexpr auto fields = std::tuple{
      field("account_id", &backend::DraftConflict::account_id),
      field("draft_id", &backend::DraftConflict::draft_id),
      field("copy_id", &backend::DraftConflict::copy_id),
  };
};

template <>
struct Describe<backend::AccountStateChanged> {
  static constexpr std::string_view name = "AccountStateChanged";
  static constexpr auto fields = std::tuple{
      field("account_id", &backend::AccountStateChanged::account_id),
      field("state", &backend::AccountStateChanged::state),
      field("message", &backend::AccountStateChanged::message),
      field("reason", &backend::AccountStateChanged::reason),
  };
};

namespace json {

// Written only.
template <>
struct Codec<backend::CoreEvent> {
  static void write(Writer& w, const backend::CoreEvent& ev);
};

}  // namespace json
}  // namespace morvane::model
