// Small reads of one message and the per-sender remote-content allow list.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/model/calendar.hpp"
#include "morvane/model/error.hpp"
#include "morvane/model/json.hpp"
#include "morvane/model/mail.hpp"
#include "morvane/store/blobs.hpp"
#include "morvane/store/reads.hpp"
#include "morvane/store/store.hpp"

namespace morvane::store {

enum class BodyKind : std::uint8_t { Html, Text, Mime };
std::string_view body_kind_name(BodyKind kind);

struct MessageDetail {
  model::MessageSummary summary;
  std::optional<std::string> server_id;
  bool local = false;
  std::optional<std::string> message_id_hdr;
  std::vector<model::Addr> to, cc, bcc, reply_to;
  std::optional<model::MeetingInfo> meeting;
  std::optional<model::json::Value> headers;
  std::vector<AttachmentRow> attachments;
  std::optional<std::filesystem::path> html_path, text_path, mime_path;
};

// The message whole; stored JSON that does not read gives empty or absent values. Bodies
// whose files exist are touched for the blob access times.
model::Result<MessageDetail> message_detail(Store& store, std::int64_t message_id);
// Stores a fetched body (a mime body of a local folder's message is flushed to disk) and queues
// the message for body indexing.
model::Result<BlobRef> attach_body(Store& store, std::int64_t message_id, BodyKind kind, const ByteSource& source,
                                   bool truncated);
// The rows of a body whose blob is written, inside a writer job: the blob, the body and its
// place in the body-index queue; a new blob outside the local folders counts as evictable.
model::Result<void> record_body_job(Connection& conn, std::int64_t message_id, BodyKind kind, const BlobRef& ref,
                                    bool truncated, std::atomic<std::uint64_t>& evictable);
// Stores a downloaded attachment; an unknown attachment id is Notfound "attachment".
model::Result<std::filesystem::path> cache_attachment(Store& store, std::int64_t attachment_id,
                                                      const ByteSource& source);

// A missing message fails with Notfound "not found".
model::Result<model::MessageSummary> message_summary(Store& store, std::int64_t message_id);
// Where each message of `ids` is stored, with its read and flagged state, read in one query:
// entries follow `ids` (a repeated id repeats), ids with no row are left out.
struct MessagePlace {
  std::int64_t id = 0;
  std::int64_t folder_id = 0;
  std::optional<std::string> server_id;
  std::optional<std::string> folder_server_id;
  bool read = false;
  bool flagged = false;
};
model::Result<std::vector<MessagePlace>> message_places(Store& store, std::span<const std::int64_t> ids);
model::Result<std::optional<std::int64_t>> message_id_by_server_id(Store& store, std::int64_t folder_id,
                                                                   std::string_view server_id);
// The folder's ids above `after` (all when absent), ascending, at most `limit`.
model::Result<std::vector<std::int64_t>> message_ids_after(Store& store, std::int64_t folder_id,
                                                           std::optional<std::int64_t> after, std::uint32_t limit);

// The address row decides, else the "@domain" row, else false; trimmed and case-insensitive.
model::Result<bool> remote_content_allowed(Store& store, std::string_view sender);
// `key` is an address or "@domain", already trimmed and lower-cased.
model::Result<void> write_set_remote_content(Store& store, std::string key, bool allow);

}  // namespace morvane::store
