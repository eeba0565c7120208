// Message upsert: the summaries that synchronisation brings in become (or update) rows of
// `messages`, with their details and attachment lists. Blocking calls for the engine's blocking
// pools; the row work runs inside writer jobs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "morvane/model/addr.hpp"
#include "morvane/model/calendar.hpp"
#include "morvane/model/error.hpp"
#include "morvane/model/json.hpp"
#include "morvane/model/mail.hpp"
#include "morvane/store/anchors.hpp"
#include "morvane/store/folders.hpp"
#include "morvane/store/sqlite.hpp"
#include "morvane/store/store.hpp"

namespace morvane::store {

struct AttachmentUpsert {
  std::string name;
  std::string mime;
  std::optional<std::string> file_reference;
  std::optional<std::string> content_id;
  std::int64_t size = 0;
  bool inline_ = false;
};

struct MessageUpsert {
  std::optional<std::string> server_id;
  model::Addr from;
  std::vector<model::Addr> to, cc, bcc, reply_to;
  std::optional<std::string> to_preview;
  std::string subject;
  std::string preview;
  std::int64_t date = 0;
  std::int64_t size = 0;
  bool read = false;
  bool flagged = false;
  bool has_attachments = false;
  model::Importance importance = model::Importance::Normal;
  std::optional<model::LastVerb> last_verb;
  std::optional<std::string> conversation_id;
  std::optional<std::string> message_id_hdr;
  std::vector<std::string> keywords;
  std::optional<model::MeetingInfo> meeting;
  std::optional<model::json::Value> headers;
  std::vector<AttachmentUpsert> attachments;
};

struct UpsertResult {
  std::int64_t id = 0;
  bool inserted = false;
};

// Back-fill jobs hold at most this many messages.
inline constexpr std::size_t kBackfillChunk = 200;

// The list preview: `to_preview` when given, else the first five recipients (name, else
// address) joined by ", ", with ", …" when there are more.
std::string list_preview(const std::optional<std::string>& to_preview, const std::vector<model::Addr>& to);
// The first `n` Unicode scalar values of valid UTF-8 text.
std::string first_chars(std::string_view text, std::size_t n);
// A JSON array of addresses.
std::string addr_list_json(const std::vector<model::Addr>& list);

// One message's row work, inside a writer job.
model::Result<UpsertResult> upsert_messages(Connection& conn, std::int64_t folder_id, const MessageUpsert& msg,
                                            AnchorChangeSet& changes);

// Every message in order; with `queue_time`, inserted rows go into the rule queue at that time.
model::Result<std::vector<UpsertResult>> upsert_messages_job(Connection& conn, std::int64_t folder_id,
                                                             const std::vector<MessageUpsert>& messages,
                                                             AnchorChangeSet& changes,
                                                             std::optional<std::int64_t> queue_time);

// What a message write answered, with the anchor notes its job recorded.
struct SavedMessages {
  model::Result<std::vector<std::int64_t>> ids;
  AnchorChangeSet changes;
};

// One foreground job: every message, then the sync state when given; all or nothing.
// `arrival` puts inserted rows into the rule queue.
SavedMessages save_messages_noting(Store& store, std::int64_t folder_id, std::vector<MessageUpsert> messages,
                                   bool arrival, std::optional<SyncState> state);
model::Result<std::vector<std::int64_t>> save_messages(Store& store, std::int64_t folder_id,
                                                       std::vector<MessageUpsert> messages, bool arrival,
                                                       std::optional<SyncState> state);

// Back-fill: background jobs of at most kBackfillChunk messages, all queued before the first
// answer is awaited. The sync state travels with the last chunk and is stored only when every
// earlier chunk of the call has committed; a failed chunk stops the ones after it.
model::Result<std::vector<std::int64_t>> save_backfill_chunk(Store& store, std::int64_t folder_id,
                                                             std::vector<MessageUpsert> messages,
                                                             std::optional<SyncState> state);

}  // namespace morvane::store
