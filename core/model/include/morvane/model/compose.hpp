// Compose records: the mail draft with its attachments and compose window state, what an
// attachment is taken from, the results of saving and sending, and the outbox entries.
// Plain values; safe to copy between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "morvane/model/account.hpp"
#include "morvane/model/addr.hpp"
#include "morvane/model/json.hpp"
#include "morvane/model/mail.hpp"

namespace morvane::model {

enum class ComposeMode : std::uint8_t { New, Reply, ReplyAll, Forward };
enum class OutboxState : std::uint8_t { Queued, Sending, Retrying, Failed };

template <>
struct Describe<ComposeMode> {
  static constexpr std::string_view names[] = {"new", "reply", "reply_all", "forward"};
};
template <>
struct Describe<OutboxState> {
  static constexpr std::string_view names[] = {"queued", "sending", "retrying", "failed"};
};

// Stored names read back by exact name; any other text gives the fixed value.
inline ComposeMode compose_mode_from_stored(std::string_view name) {
  return json::from_name<ComposeMode>(name).value_or(ComposeMode::New);
}
inline OutboxState outbox_state_from_stored(std::string_view name) {
  return json::from_name<OutboxState>(name).value_or(OutboxState::Queued);
}

// The compose window's state. The default is the state of a draft that names none.
struct ComposeUiState {
  bool open = false;
  std::uint32_t selection_start = 0;
  std::uint32_t selection_end = 0;
  std::optional<std::string> focus;  // as the front-end names the input
  std::optional<WindowGeometry> window;
  friend bool operator==(const ComposeUiState&, const ComposeUiState&) = default;
};

// The same members and JSON form as MessageAttachment.
struct DraftAttachment {
  std::int64_t id = 0;
  std::string name;
  std::string mime;
  std::uint64_t size = 0;
  bool inline_ = false;  // key "inline"
  std::optional<std::string> content_id;
  friend bool operator==(const DraftAttachment&, const DraftAttachment&) = default;
};

struct Draft {
  std::optional<std::int64_t> id;  // absent until the first save creates the row
  std::int64_t account_id = 0;
  std::vector<Addr> to;
  std::vector<Addr> cc;
  std::vector<Addr> bcc;
  std::string subject;
  std::optional<std::string> html;
  std::optional<std::string> text;
  std::vector<DraftAttachment> attachments;
  ComposeMode mode = ComposeMode::New;
  std::optional<std::int64_t> source_message_id;
  Importance importance = Importance::Normal;
  bool read_receipt = false;
  ComposeUiState ui;
  std::uint64_t revision = 0;
  std::int64_t saved_at = 0;
  friend bool operator==(const Draft&, const Draft&) = default;
};

// What draft_attach attaches: a file on disk, or an attachment of a stored message. The JSON
// form carries no tag: an object is read as Path if it can be, else as Message.
struct DraftAttachmentSource {
  struct Path {
    std::string path;
    std::optional<bool> inline_;  // key "inline"
    // The attachment's file name (key "name"); absent, the file's own name.
    std::optional<std::string> name;
    friend bool operator==(const Path&, const Path&) = default;
  };
  struct Message {
    std::int64_t message_id = 0;
    std::int64_t attachment_id = 0;
    friend bool operator==(const Message&, const Message&) = default;
  };
  std::variant<Path, Message> source;
  friend bool operator==(const DraftAttachmentSource&, const DraftAttachmentSource&) = default;
};

// The name a file attached from disk is given: the last component of its name when one is
// given and not empty, else of its path; "attachment" when that is empty too.
std::string attachment_file_name(const DraftAttachmentSource::Path& file);

struct DraftSaveResult {
  std::int64_t id = 0;
  std::uint64_t revision = 0;
  std::int64_t saved_at = 0;
  std::optional<std::int64_t> conflict_copy_id;
  friend bool operator==(const DraftSaveResult&, const DraftSaveResult&) = default;
};

struct SendQueued {
  std::int64_t account_id = 0;
  std::int64_t draft_id = 0;
  friend bool operator==(const SendQueued&, const SendQueued&) = default;
};

struct OutboxEntry {
  std::int64_t account_id = 0;
  std::int64_t draft_id = 0;
  std::string subject;
  OutboxState state = OutboxState::Queued;
  std::uint32_t attempts = 0;
  std::optional<std::int64_t> next_attempt;
  std::optional<std::string> error;
  // For an entry in `sending`: when its attempt began; absent when not known. An entry in
  // `sending` with an error is waiting for the server to confirm it.
  std::optional<std::int64_t> sending_since;
  friend bool operator==(const OutboxEntry&, const OutboxEntry&) = default;
};

template <>
struct Describe<ComposeUiState> {
  static constexpr std::string_view name = "ComposeUiState";
  static constexpr auto fields = std::tuple{
      field("open", &ComposeUiState::open),
      field("selection_start", &ComposeUiState::selection_start),
      field("selection_end", &ComposeUiState::selection_end),
      field("focus", &ComposeUiState::focus),
      field("window", &ComposeUiState::window),
  };
};

template <>
struct Describe<DraftAttachment> {
  static constexpr std::string_view name = "DraftAttachment";
  static constexpr auto fields = std::tuple{
      field("id", &DraftAttachment::id),           field("name", &DraftAttachment::name),
      field("mime", &DraftAttachment::mime),       field("size", &DraftAttachment::size),
      field("inline", &DraftAttachment::inline_), field("content_id", &DraftAttachment::content_id),
  };
};

template <>
struct Describe<Draft> {
  static constexpr std::string_view name = "Draft";
  static constexpr auto fields = std::tuple{
      field("id", &Draft::id),
      field("account_id", &Draft::account_id),
      field("to", &Draft::to),
      field("cc", &Draft::cc),
      field("bcc", &Draft::bcc),
      field("subject", &Draft::subject),
      field("html", &Draft::html),
      field("text", &Draft::text),
      field("attachments", &Draft::attachments, defaults_to_empty),
      field("mode", &Draft::mode),
      field("source_message_id", &Draft::source_message_id),
      // From here on the array form may stop early.
      field("importance", &Draft::importance, defaults_to(Importance::Normal)),
      field("read_receipt", &Draft::read_receipt, defaults_to(false)),
      field("ui", &Draft::ui, defaults_to_empty),
      field("revision", &Draft::revision, defaults_to(std::uint64_t{0})),
      field("saved_at", &Draft::saved_at, defaults_to(std::int64_t{0})),
  };
};

template <>
struct Describe<DraftSaveResult> {
  static constexpr std::string_view name = "DraftSaveResult";
  static constexpr auto fields = std::tuple{
      field("id", &DraftSaveResult::id),
      field("revision", &DraftSaveResult::revision),
      field("saved_at", &DraftSaveResult::saved_at),
      field("conflict_copy_id", &DraftSaveResult::conflict_copy_id),
  };
};

template <>
struct Describe<SendQueued> {
  static constexpr std::string_view name = "SendQueued";
  static constexpr auto fields = std::tuple{field("account_id", &SendQueued::account_id),
                                            field("draft_id", &SendQueued::draft_id)};
};

template <>
struct Describe<OutboxEntry> {
  static constexpr std::string_view name = "OutboxEntry";
  static constexpr auto fields = std::tuple{
      field("account_id", &OutboxEntry::account_id),
      field("draft_id", &OutboxEntry::draft_id),
      field("subject", &OutboxEntry::subject),
      field("state", &OutboxEntry::state),
      field("attempts", &OutboxEntry::attempts),
      field("next_attempt", &OutboxEntry::next_attempt),
      field("error", &OutboxEntry::error),
      field("sending_since", &OutboxEntry::sending_since),
  };
};

}  // namespace morvane::model

namespace morvane::model::json {

inline constexpr std::string_view kNoAttachmentSource =
    "data did not match any variant of untagged enum DraftAttachmentSource";

// Read from a parsed value only (the argument of draft_attach); the text path parses first.
// The reasons of the two failed tries are not reported.
template <>
struct Codec<DraftAttachmentSource> {
  static void write(Writer& w, const DraftAttachmentSource& s);
  static bool read(const Value& v, DraftAttachmentSource& out, std::string& err);
  static bool read(TextReader& r, DraftAttachmentSource& out);
};

}  // namespace morvane::model::json
