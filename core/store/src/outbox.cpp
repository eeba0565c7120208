#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "morvane/model/json.hpp"
#include "morvane/store/drafts.hpp"
#include "morvane/store/blobs.hpp"
#include "morvane/store/reads.hpp"

namespace morvane::store {

namespace {

model::Result<void> run(Connection& conn, std::string_view sql, auto... params) {
  return mapped(exec_bound(conn, sql, params...));
}

template <class... P>
model::Result<void> durable(Store& store, std::string sql, P... params) {
  return write_statement(store, WriteQueue::Foreground, true, std::move(sql), std::move(params)...);
}

}  // namespace

model::Result<std::vector<model::OutboxEntry>> outbox_list(Store& store) {
  auto lease = store.reader_pool().lease();
  if (!lease) return std::unexpected(std::move(lease.error()));
  return mapped(collect_outbox_entries(lease->conn(),
                                       "SELECT o.draft_id, d.subject, o.state, o.attempts, o.next_attempt, o.error, "
                                       "o.sending_since FROM outbox o JOIN drafts d ON d.id = o.draft_id ORDER BY o.queued_at",
                                       store.account_id()));
}

model::Result<SavedDraftRow> queue_draft_job(Connection& conn, const model::Draft& draft) {
  auto saved = save_draft_row(conn, draft);
  if (!saved) return std::unexpected(std::move(saved.error()));
  if (auto r = run(conn, "UPDATE drafts SET ui_open = 0 WHERE id = ?1", saved->id); !r) {
    return std::unexpected(std::move(r.error()));
  }
  // An entry being sent right now is left to its attempt.
  if (auto r = run(conn,
                   "INSERT INTO outbox(draft_id, state, attempts, queued_at, send_id) "
                   "VALUES (?1, 'queued', 0, ?2, lower(hex(randomblob(16)))) "
                   "ON CONFLICT(draft_id) DO UPDATE SET state = 'queued', error = NULL, next_attempt = NULL, "
                   "send_id = coalesce(outbox.send_id, excluded.send_id) "
                   "WHERE outbox.state <> 'sending'",
                   saved->id, saved->saved_at);
      !r) {
    return std::unexpected(std::move(r.error()));
  }
  return saved;
}

model::Result<QueuedDraft> queue_draft_noting(Store& store, const model::Draft& draft) {
  std::lock_guard lock(store.draft_lock());
  auto saved = store.write(WriteQueue::Foreground, true,
                           [draft](Connection& conn) -> model::Result<SavedDraftRow> { return queue_draft_job(conn, draft); });
  if (!saved) return std::unexpected(std::move(saved.error()));
  return QueuedDraft{{store.account_id(), saved->id}, saved->conflict_copy_id};
}

model::Result<model::SendQueued> queue_draft(Store& store, const model::Draft& draft) {
  auto q = queue_draft_noting(store, draft);
  if (!q) return std::unexpected(std::move(q.error()));
  return q->queued;
}

model::Result<void> update_outbox_state(Store& store, std::int64_t draft_id, model::OutboxState state,
                                        std::optional<std::int64_t> next_attempt, std::optional<std::string> error) {
  const bool sending = state == model::OutboxState::Sending;
  const std::optional<std::int64_t> since =
      sending ? std::optional<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                .count())
              : std::nullopt;
  return durable(store,
                 "UPDATE outbox SET state = ?2, next_attempt = ?3, error = ?4, attempts = attempts + ?5, "
                 "sending_since = ?6 WHERE draft_id = ?1",
                 draft_id, std::string(model::json::name_of(state)), next_attempt, std::move(error),
                 std::int64_t{sending ? 1 : 0}, since);
}

model::Result<void> note_outbox_sending(Store& store, std::int64_t draft_id, std::optional<std::string> note) {
  return durable(store, "UPDATE outbox SET error = ?2 WHERE draft_id = ?1 AND state = 'sending'", draft_id,
                 std::move(note));
}

namespace {

// Runs one statement on the outbox row of the draft; whether it changed a row.
model::Result<bool> changed_row(Store& store, std::string sql, std::int64_t draft_id, std::int64_t stale_before) {
  return store.write(WriteQueue::Foreground, true, [&](Connection& conn) -> model::Result<bool> {
    if (auto r = run(conn, sql, draft_id, stale_before); !r) return std::unexpected(std::move(r.error()));
    return conn.changes() > 0;
  });
}

// An entry in `sending` is left to its attempt unless that began at `stale_before` or earlier,
// or at a time no longer known.
constexpr std::string_view kNotBeingSent = "(state <> 'sending' OR coalesce(sending_since, 0) <= ?2)";

}  // namespace

model::Result<bool> retry_outbox(Store& store, std::int64_t draft_id, std::int64_t stale_before) {
  return changed_row(store,
                     fmt::format("UPDATE outbox SET state = 'queued', next_attempt = NULL, error = NULL, "
                                 "sending_since = NULL WHERE draft_id = ?1 AND {}",
                                 kNotBeingSent),
                     draft_id, stale_before);
}

model::Result<bool> cancel_outbox(Store& store, std::int64_t draft_id, std::int64_t stale_before) {
  return changed_row(store, fmt::format("DELETE FROM outbox WHERE draft_id = ?1 AND {}", kNotBeingSent), draft_id,
                     stale_before);
}

model::Result<void> remove_sent_draft(Store& store, std::int64_t draft_id) {
  return store.write(WriteQueue::Foreground, true, [draft_id](Connection& conn) -> model::Result<void> {
    if (auto r = run(conn, "DELETE FROM outbox WHERE draft_id = ?1", draft_id); !r) return r;
    return run(conn, "DELETE FROM drafts WHERE id = ?1", draft_id);
  });
}

model::Result<std::optional<OutboxSendKey>> outbox_send_key(Store& store, std::int64_t draft_id) {
  auto lease = store.reader_pool().lease();
  if (!lease) return std::unexpected(std::move(lease.error()));
  return mapped(optional_row(read_row(
      lease->conn(),
      "SELECT send_id, queued_at, sending_since FROM outbox WHERE draft_id = ?1 AND send_id IS NOT NULL",
      [](const Statement& s) -> DbResult<OutboxSendKey> {
        auto id = s.get<std::string>(0);
        if (!id) return std::unexpected(id.error());
        auto at = s.get<std::int64_t>(1);
        if (!at) return std::unexpected(at.error());
        auto since = s.get<std::optional<std::int64_t>>(2);
        if (!since) return std::unexpected(since.error());
        return OutboxSendKey{std::move(*id), *at, *since};
      },
      draft_id)));
}

model::Result<bool> folder_has_message_id_local(Store& store, std::int64_t folder_id, const std::string& local) {
  auto lease = store.reader_pool().lease();
  if (!lease) return std::unexpected(std::move(lease.error()));
  // The stored header may keep its angle brackets; the domain is not compared.
  auto rows = collect_rows(
      lease->conn(),
      "SELECT message_id_hdr FROM messages WHERE folder_id = ?1 AND message_id_hdr IS NOT NULL "
      "AND instr(message_id_hdr, ?2) > 0",
      [](const Statement& s) { return s.get<std::string>(0); }, folder_id, local + "@");
  if (!rows) return std::unexpected(map_sql_error(rows.error()));
  for (const std::string& hdr : *rows) {
    std::string_view v(hdr);
    while (!v.empty() && (v.front() == '<' || v.front() == ' ')) v.remove_prefix(1);
    if (v.starts_with(local) && v.size() > local.size() && v[local.size()] == '@') return true;
  }
  return false;
}

model::Result<std::vector<UnidentifiedMessage>> messages_without_message_id(Store& store, std::int64_t folder_id,
                                                                            std::int64_t since, std::int64_t near,
                                                                            std::uint32_t limit) {
  auto lease = store.reader_pool().lease();
  if (!lease) return std::unexpected(std::move(lease.error()));
  return mapped(collect_rows(
      lease->conn(),
      "SELECT id, server_id FROM messages WHERE folder_id = ?1 AND message_id_hdr IS NULL "
      "AND server_id IS NOT NULL AND date >= ?2 ORDER BY abs(date - ?4), id DESC LIMIT ?3",
      [](const Statement& s) -> DbResult<UnidentifiedMessage> {
        auto id = s.get<std::int64_t>(0);
        if (!id) return std::unexpected(id.error());
        auto sid = s.get<std::string>(1);
        if (!sid) return std::unexpected(sid.error());
        return UnidentifiedMessage{*id, std::move(*sid)};
      },
      folder_id, since, std::int64_t{limit}, near));
}

model::Result<void> write_message_id_hdr(Store& store, std::int64_t message_id, std::string value) {
  return write_statement(store, WriteQueue::Foreground, false,
                         "UPDATE messages SET message_id_hdr = ?2 WHERE id = ?1", message_id, std::move(value));
}

}  // namespace morvane::store
