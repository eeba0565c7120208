// Drafts and the outbox of one store. Every write is a durable foreground writer job (it runs
// alone and is committed with full synchronisation, so a save that has returned survives a power
// loss); draft saves and queuings of one store are serialised by the store's draft lock. Reads
// lease an ordinary reader without a deadline. Blocking calls, any thread but the writer's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "morvane/model/compose.hpp"
#include "morvane/model/error.hpp"
#include "morvane/store/sqlite.hpp"
#include "morvane/store/store.hpp"

namespace morvane::store {

struct SavedDraftRow {
  std::int64_t id = 0;
  std::uint64_t revision = 0;
  std::int64_t saved_at = 0;
  std::optional<std::int64_t> conflict_copy_id;
};

// Inserts the draft (revision 1) or updates its row (stored revision + 1), on the writer's
// connection. A caller's revision below the stored one (another editor saved in between) leaves
// that row as it is: the draft is inserted as a new one with copies of the row's attachments,
// and `conflict_copy_id` names the row that kept the other version. A revision of 0 skips that
// check. The record's attachments are not looked at.
model::Result<SavedDraftRow> save_draft_row(Connection& conn, const model::Draft& draft);
// Columns in the order of the draft select list; the attachment list is left empty.
DbResult<model::Draft> draft_from_row(const Statement& row);

model::Result<model::DraftSaveResult> save_draft(Store& store, const model::Draft& draft);
// The attachment is named `name` when given (a received message's attachment: its cached file is
// named after its content), else after the file; "attachment" when that gives nothing.
model::Result<model::DraftAttachment> add_draft_attachment(Store& store, std::int64_t draft_id,
                                                           const std::filesystem::path& path, std::string mime,
                                                           bool inline_, std::optional<std::string> content_id,
                                                           std::optional<std::string> name = std::nullopt);
// keep: the draft stays, closed; otherwise it is deleted unless it is in the outbox.
model::Result<void> write_close_draft(Store& store, std::int64_t draft_id, bool keep);
// Invalid "draft is in the outbox" while it has an outbox entry.
model::Result<void> write_delete_draft(Store& store, std::int64_t draft_id);
model::Result<void> write_remove_draft_attachment(Store& store, std::int64_t attachment_id, std::int64_t draft_id);

model::Result<std::vector<model::Draft>> open_drafts(Store& store);
// The drafts kept in the store and not queued for sending, newest save first, each with its
// attachments: what the account's Drafts folder lists besides its synchronised messages.
model::Result<std::vector<model::Draft>> saved_drafts(Store& store);
model::Result<std::uint32_t> saved_draft_count(Store& store);
model::Result<model::Draft> get_draft(Store& store, std::int64_t id);
DbResult<std::vector<model::DraftAttachment>> draft_attachments_of(Connection& conn, std::int64_t draft_id);
model::Result<std::filesystem::path> draft_attachment_blob(Store& store, std::int64_t draft_id,
                                                           std::int64_t attachment_id);

// Outbox. An entry in `sending` belongs to an attempt, running, interrupted or waiting for the
// server to confirm it: queuing leaves it alone, and the outbox task settles it.
model::Result<std::vector<model::OutboxEntry>> outbox_list(Store& store);
// The draft is saved as save_draft_row saves it: over a newer version it is queued as a draft
// of its own, and `conflict_copy_id` names the row that kept the other version.
struct QueuedDraft {
  model::SendQueued queued;
  std::optional<std::int64_t> conflict_copy_id;
};
model::Result<QueuedDraft> queue_draft_noting(Store& store, const model::Draft& draft);
model::Result<model::SendQueued> queue_draft(Store& store, const model::Draft& draft);
// The same inside a writer job (the caller holds the draft lock); the saved row.
model::Result<SavedDraftRow> queue_draft_job(Connection& conn, const model::Draft& draft);
// Writing `sending` also stamps the moment the attempt began (the wall clock); any other state
// clears it.
model::Result<void> update_outbox_state(Store& store, std::int64_t draft_id, model::OutboxState state,
                                        std::optional<std::int64_t> next_attempt, std::optional<std::string> error);
// The text shown with an entry in `sending` (why it waits for the server); other states are left.
model::Result<void> note_outbox_sending(Store& store, std::int64_t draft_id, std::optional<std::string> note);
// Re-queue (attempts kept) or remove the entry. One in `sending` only when its attempt began at
// `stale_before` or earlier, or at an unknown time. Whether a row changed.
model::Result<bool> retry_outbox(Store& store, std::int64_t draft_id, std::int64_t stale_before);
model::Result<bool> cancel_outbox(Store& store, std::int64_t draft_id, std::int64_t stale_before);
model::Result<void> remove_sent_draft(Store& store, std::int64_t draft_id);

// What a queued draft is known by on the wire: send_id (the local part of its Message-ID and its
// ClientId), given when the draft is first queued and kept across attempts and restarts, and
// when it was first queued, and when its attempt began while it is in `sending`. Absent when the
// draft has no outbox row.
struct OutboxSendKey {
  std::string send_id;
  std::int64_t queued_at = 0;
  std::optional<std::int64_t> sending_since;
};
model::Result<std::optional<OutboxSendKey>> outbox_send_key(Store& store, std::int64_t draft_id);

// Whether a message of the folder has a Message-ID whose local part is `local` (any domain,
// with or without angle brackets).
model::Result<bool> folder_has_message_id_local(Store& store, std::int64_t folder_id, const std::string& local);
// Messages of the folder with a server id but no Message-ID stored, dated `since` or later,
// those dated nearest `near` first, at most `limit`.
struct UnidentifiedMessage {
  std::int64_t id = 0;
  std::string server_id;
};
model::Result<std::vector<UnidentifiedMessage>> messages_without_message_id(Store& store, std::int64_t folder_id,
                                                                            std::int64_t since, std::int64_t near,
                                                                            std::uint32_t limit);
// Records a message's Message-ID header once it has been read from its MIME source.
model::Result<void> write_message_id_hdr(Store& store, std::int64_t message_id, std::string value);

}  // namespace morvane::store
