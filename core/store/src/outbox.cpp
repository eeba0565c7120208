#include <mutex>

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
                                       "SELECT o.draft_id, d.subject, o.state, o.attempts, o.next_attempt, o.error "
                                       "FROM outbox o JOIN drafts d ON d.id = o.draft_id ORDER BY o.queued_at",
                                       store.account_id()));
}

model::Result<model::SendQueued> queue_draft(Store& store, const model::Draft& draft) {
  std::lock_guard lock(store.draft_lock());
  auto id = store.write(WriteQueue::Foreground, true, [draft](Connection& conn) -> model::Result<std::int64_t> {
    auto saved = save_draft_row(conn, draft);
    if (!saved) return std::unexpected(std::move(saved.error()));
    if (auto r = run(conn, "UPDATE drafts SET ui_open = 0 WHERE id = ?1", saved->id); !r) {
      return std::unexpected(std::move(r.error()));
    }
    // An entry being sent right now is left to its attempt.
    if (auto r = run(conn,
                     "INSERT INTO outbox(draft_id, state, attempts, queued_at) VALUES (?1, 'queued', 0, ?2) "
                     "ON CONFLICT(draft_id) DO UPDATE SET state = 'queued', error = NULL, next_attempt = NULL "
                     "WHERE outbox.state <> 'sending'",
                     saved->id, saved->saved_at);
        !r) {
      return std::unexpected(std::move(r.error()));
    }
    return saved->id;
  });
  if (!id) return std::unexpected(std::move(id.error()));
  return model::SendQueued{store.account_id(), *id};
}

model::Result<void> update_outbox_state(Store& store, std::int64_t draft_id, model::OutboxState state,
                                        std::optional<std::int64_t> next_attempt, std::optional<std::string> error) {
  return durable(store,
                 "UPDATE outbox SET state = ?2, next_attempt = ?3, error = ?4, attempts = attempts + ?5 "
                 "WHERE draft_id = ?1",
                 draft_id, std::string(model::json::name_of(state)), next_attempt, std::move(error),
                 std::int64_t{state == model::OutboxState::Sending ? 1 : 0});
}

model::Result<void> retry_outbox(Store& store, std::int64_t draft_id) {
  return durable(store,
                 "UPDATE outbox SET state = 'queued', next_attempt = NULL, error = NULL "
                 "WHERE draft_id = ?1 AND state <> 'sending'",
                 draft_id);
}

model::Result<void> cancel_outbox(Store& store, std::int64_t draft_id) {
  return durable(store, "DELETE FROM outbox WHERE draft_id = ?1 AND state <> 'sending'", draft_id);
}

model::Result<void> remove_sent_draft(Store& store, std::int64_t draft_id) {
  return store.write(WriteQueue::Foreground, true, [draft_id](Connection& conn) -> model::Result<void> {
    if (auto r = run(conn, "DELETE FROM outbox WHERE draft_id = ?1", draft_id); !r) return r;
    return run(conn, "DELETE FROM drafts WHERE id = ?1", draft_id);
  });
}

model::Result<void> recover_interrupted_sends(Store& store) {
  // Not durable: if this is lost the entry is still in `sending` and the next open repeats it.
  return store.write(WriteQueue::Foreground, false, [](Connection& conn) -> model::Result<void> {
    return run(conn, "UPDATE outbox SET state = 'retrying', next_attempt = ?1 WHERE state = 'sending'", now_ms());
  });
}

}  // namespace morvane::store
