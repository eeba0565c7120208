// Mail records the core hands to the front-end: folders, message list rows, opened messages and
// pages of a longer list. Only written by the system (the readers exist but nothing relies on
// them). Plain values; safe to copy between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/model/addr.hpp"
#include "morvane/model/calendar.hpp"
#include "morvane/model/json.hpp"

namespace morvane::model {

enum class FolderKind : std::uint8_t {
  Inbox,
  Drafts,
  Sent,
  Trash,
  Junk,
  Outbox,
  User,
  Calendar,
  Contacts,
  Tasks,
};

// Stored in the importance columns as its code: low 0, normal 1, high 2.
enum class Importance : std::uint8_t { Low, Normal, High };

// Stored in messages.last_verb as the ActiveSync LastVerbExecuted code (1, 2, 3).
enum class LastVerb : std::uint8_t { ReplyToSender, ReplyToAll, Forward };

template <>
struct Describe<FolderKind> {
  static constexpr std::string_view names[] = {"inbox",  "drafts", "sent",     "trash",
                                               "junk",   "outbox", "user",     "calendar",
                                               "contacts", "tasks"};
};
template <>
struct Describe<Importance> {
  static constexpr std::string_view names[] = {"low", "normal", "high"};
};
template <>
struct Describe<LastVerb> {
  static constexpr std::string_view names[] = {"reply_to_sender", "reply_to_all", "forward"};
};

// Stored forms. A stored name or code that names no value reads as a fixed value.
inline FolderKind folder_kind_from_stored(std::string_view name) {
  return json::from_name<FolderKind>(name).value_or(FolderKind::User);
}
inline std::int64_t importance_code(Importance i) { return static_cast<std::int64_t>(i); }
inline Importance importance_from_code(std::int64_t code) {
  return code >= 0 && code <= 2 ? static_cast<Importance>(code) : Importance::Normal;
}
inline std::int64_t last_verb_code(LastVerb v) { return static_cast<std::int64_t>(v) + 1; }
// NULL or an unknown code: no last verb.
inline std::optional<LastVerb> last_verb_from_code(std::optional<std::int64_t> code) {
  if (!code || *code < 1 || *code > 3) return std::nullopt;
  return static_cast<LastVerb>(*code - 1);
}

struct Folder {
  std::int64_t id = 0;
  std::int64_t account_id = 0;
  std::optional<std::int64_t> parent_id;  // absent at the top of the tree
  std::string name;
  FolderKind kind = FolderKind::User;
  std::uint32_t unread = 0;
  std::uint32_t total = 0;
  friend bool operator==(const Folder&, const Folder&) = default;
};

struct MessageSummary {
  std::int64_t id = 0;
  std::int64_t account_id = 0;
  std::int64_t folder_id = 0;
  Addr from;
  std::string to_preview;
  std::string subject;
  std::string preview;
  std::int64_t date = 0;
  bool read = false;
  bool flagged = false;
  bool has_attachments = false;
  Importance importance = Importance::Normal;
  std::uint64_t size = 0;
  std::optional<std::string> conversation_id;
  std::optional<LastVerb> last_verb;
  std::vector<std::string> keywords;
  std::string key;  // the server id, or local_message_key(id) when there is none
  friend bool operator==(const MessageSummary&, const MessageSummary&) = default;
};

// The key of a message without a server id (one in a local folder): "local:{id}".
inline std::string local_message_key(std::int64_t id) { return "local:" + std::to_string(id); }
// The message's key: its server id, else local_message_key(id).
inline std::string message_key(std::optional<std::string_view> server_id, std::int64_t id) {
  return server_id ? std::string(*server_id) : local_message_key(id);
}

struct MessageAttachment {
  std::int64_t id = 0;
  std::string name;
  std::string mime;
  std::uint64_t size = 0;
  bool inline_ = false;  // key "inline"
  std::optional<std::string> content_id;
  friend bool operator==(const MessageAttachment&, const MessageAttachment&) = default;
};

struct MessageContent {
  MessageSummary summary;
  std::vector<Addr> to;
  std::vector<Addr> cc;
  std::vector<Addr> bcc;
  std::vector<Addr> reply_to;
  std::optional<std::string> html;
  std::optional<std::string> text;
  std::vector<MessageAttachment> attachments;
  bool remote_content_blocked = false;
  // The user's decision for this message's sender (or the setting): remote content may load.
  // The frame's policy follows this, never the count of what was blocked.
  bool remote_content_allowed = false;
  std::optional<MeetingInfo> meeting;
  // The body is not stored and the server could not be reached for it: what is stored is
  // shown, and opening the message again once the server answers brings the body.
  bool body_pending = false;
  friend bool operator==(const MessageContent&, const MessageContent&) = default;
};

// One page of a longer list, with the whole list's size.
template <class T>
struct Page {
  std::uint32_t total = 0;
  std::vector<T> items;
  friend bool operator==(const Page&, const Page&) = default;
};

template <>
struct Describe<Folder> {
  static constexpr std::string_view name = "Folder";
  static constexpr auto fields = std::tuple{
      field("id", &Folder::id),           field("account_id", &Folder::account_id),
      field("parent_id", &Folder::parent_id), field("name", &Folder::name),
      field("kind", &Folder::kind),       field("unread", &Folder::unread),
      field("total", &Folder::total),
  };
};

template <>
struct Describe<MessageSummary> {
  static constexpr std::string_view name = "MessageSummary";
  static constexpr auto fields = std::tuple{
      field("id", &MessageSummary::id),
      field("account_id", &MessageSummary::account_id),
      field("folder_id", &MessageSummary::folder_id),
      field("from", &MessageSummary::from),
      field("to_preview", &MessageSummary::to_preview),
      field("subject", &MessageSummary::subject),
      field("preview", &MessageSummary::preview),
      field("date", &MessageSummary::date),
      field("read", &MessageSummary::read),
      field("flagged", &MessageSummary::flagged),
      field("has_attachments", &MessageSummary::has_attachments),
      field("importance", &MessageSummary::importance),
      field("size", &MessageSummary::size),
      field("conversation_id", &MessageSummary::conversation_id),
      field("last_verb", &MessageSummary::last_verb),
      field("keywords", &MessageSummary::keywords),
      field("key", &MessageSummary::key),
  };
};

template <>
struct Describe<MessageAttachment> {
  static constexpr std::string_view name = "MessageAttachment";
  static constexpr auto fields = std::tuple{
      field("id", &MessageAttachment::id),         field("name", &MessageAttachment::name),
      field("mime", &MessageAttachment::mime),     field("size", &MessageAttachment::size),
      field("inline", &MessageAttachment::inline_), field("content_id", &MessageAttachment::content_id),
  };
};

template <>
struct Describe<MessageContent> {
  static constexpr std::string_view name = "MessageContent";
  static constexpr auto fields = std::tuple{
      field("summary", &MessageContent::summary),
      field("to", &MessageContent::to),
      field("cc", &MessageContent::cc),
      field("bcc", &MessageContent::bcc),
      field("reply_to", &MessageContent::reply_to),
      field("html", &MessageContent::html),
      field("text", &MessageContent::text),
      field("attachments", &MessageContent::attachments),
      field("remote_content_blocked", &MessageContent::remote_content_blocked),
      field("remote_content_allowed", &MessageContent::remote_content_allowed),
      field("meeting", &MessageContent::meeting),
      field("body_pending", &MessageContent::body_pending),
  };
};

template <class T>
struct Describe<Page<T>> {
  static constexpr std::string_view name = "Page";
  static constexpr auto fields =
      std::tuple{field("total", &Page<T>::total), field("items", &Page<T>::items)};
};

}  // namespace morvane::model
