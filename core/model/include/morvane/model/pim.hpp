// Records of the calendar and contacts tools: the import preview, the export request and the
// unsaved PIM edits that survive a restart. Plain values; safe to copy between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/model/addr.hpp"
#include "morvane/model/calendar.hpp"
#include "morvane/model/contact.hpp"
#include "morvane/model/json.hpp"

namespace morvane::model {

enum class ImportKind : std::uint8_t { Ics, Vcf };
enum class DuplicatePolicy : std::uint8_t { Skip, Update, Copy };
enum class PimDraftKind : std::uint8_t { Event, Contact };

template <>
struct Describe<ImportKind> {
  static constexpr std::string_view names[] = {"ics", "vcf"};
};
template <>
struct Describe<DuplicatePolicy> {
  static constexpr std::string_view names[] = {"skip", "update", "copy"};
};
template <>
struct Describe<PimDraftKind> {
  static constexpr std::string_view names[] = {"event", "contact"};
};

// What an iCalendar or vCard file holds, for the user to review, and handed back with the
// user's choices to the commit.
struct ImportPreview {
  std::string preview_id;
  ImportKind kind = ImportKind::Ics;
  std::vector<Event> events;
  std::vector<Contact> contacts;
  std::vector<std::string> warnings;
  std::vector<bool> event_duplicates;    // one per event, same order
  std::vector<bool> contact_duplicates;  // one per contact, same order
  DuplicatePolicy duplicate_policy = DuplicatePolicy::Skip;
  std::optional<std::int64_t> target_account_id;
  std::optional<std::int64_t> target_folder_id;
  friend bool operator==(const ImportPreview&, const ImportPreview&) = default;
};

struct ExportReq {
  std::vector<ItemRef> items;
  std::string dest_path;
  friend bool operator==(const ExportReq&, const ExportReq&) = default;
};

// An unsaved edit of an event or contact; one per key.
struct PimDraft {
  std::string key;
  PimDraftKind kind = PimDraftKind::Event;
  std::optional<std::int64_t> account_id;
  std::string payload;  // as the front-end sent it
  std::int64_t saved_at = 0;
  friend bool operator==(const PimDraft&, const PimDraft&) = default;
};

template <>
struct Describe<ImportPreview> {
  static constexpr std::string_view name = "ImportPreview";
  static constexpr auto fields = std::tuple{
      field("preview_id", &ImportPreview::preview_id),
      field("kind", &ImportPreview::kind),
      field("events", &ImportPreview::events),
      field("contacts", &ImportPreview::contacts),
      field("warnings", &ImportPreview::warnings),
      field("event_duplicates", &ImportPreview::event_duplicates, defaults_to_empty),
      field("contact_duplicates", &ImportPreview::contact_duplicates, defaults_to_empty),
      field("duplicate_policy", &ImportPreview::duplicate_policy, defaults_to(DuplicatePolicy::Skip)),
      // No default in the array form, so every array shorter than 10 fails.
      field("target_account_id", &ImportPreview::target_account_id),
      field("target_folder_id", &ImportPreview::target_folder_id),
  };
};

template <>
struct Describe<ExportReq> {
  static constexpr std::string_view name = "ExportReq";
  static constexpr auto fields =
      std::tuple{field("items", &ExportReq::items), field("dest_path", &ExportReq::dest_path)};
};

template <>
struct Describe<PimDraft> {
  static constexpr std::string_view name = "PimDraft";
  static constexpr auto fields = std::tuple{
      field("key", &PimDraft::key),
      field("kind", &PimDraft::kind),
      field("account_id", &PimDraft::account_id),
      field("payload", &PimDraft::payload),
      field("saved_at", &PimDraft::saved_at, defaults_to(std::int64_t{0})),
  };
};

}  // namespace morvane::model
