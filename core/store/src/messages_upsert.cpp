/*
 * Stores messages in a folder's tables, adding new ones and updating those whose server id is
 * already there, with their details, attachments, counts and search-index state. One message goes
 * through upsert_messages; upsert_messages_job runs it over a list and upsert_all keeps just the
 * row ids. The save functions wrap this in writer jobs: one awaited foreground job, or a series of
 * background chunks. A job hands its sort-key changes to the caller through a ChangeSlot, which
 * must be read after the job has answered, and the caller applies them with the job's outcome.
 * Sync state is saved last, once the messages are stored.
 */
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "morvane/store/messages.hpp"
#include "morvane/store/reads.hpp"
#include "morvane/store/sortkey.hpp"

namespace morvane::store {
namespace {

// Run after an insert met a conflict. Subject and sender address are read along with the id
// because a change in either decides whether the row must be indexed again.
constexpr std::string_view kLookupSql =
    "SELECT id, subject, from_email FROM messages WHERE folder_id = ?1 AND server_id = ?2";
// DO NOTHING turns a conflict into zero changed rows instead of an error, which is how
// upsert_messages tells a new message from a known one.
constexpr std::string_view kInsertSql =
    "INSERT INTO messages(folder_id, server_id, from_name, from_email, from_key, to_preview, subject, subject_key, "
    "preview, date, read, flagged, has_attachments, importance, size, conversation_id, message_id_hdr, last_verb, "
    "keywords) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19) "
    "ON CONFLICT DO NOTHING";
// Every new row's share of its folder's counts; no trigger keeps them for an insert.
constexpr std::string_view kCountNewSql =
    "UPDATE folder_counts SET total = total + 1, unread = unread + ?2 WHERE folder_id = ?1";
// The coalesce columns keep their stored value when null is bound, so an update lacking a header
// id, last verb or keywords does not erase them. The other columns are overwritten, with null too:
// a sender without a name clears from_name.
constexpr std::string_view kUpdateSql =
    "UPDATE messages SET from_name = ?2, from_email = ?3, from_key = ?4, to_preview = ?5, subject = ?6, "
    "subject_key = ?7, preview = ?8, date = ?9, read = ?10, flagged = ?11, has_attachments = ?12, importance = ?13, "
    "size = ?14, conversation_id = ?15, message_id_hdr = coalesce(?16, message_id_hdr), "
    "last_verb = coalesce(?17, last_verb), keywords = coalesce(?18, keywords) WHERE id = ?1";
constexpr std::string_view kFtsDeleteSql = "DELETE FROM messages_fts WHERE rowid = ?1";
constexpr std::string_view kFtsResetSql = "UPDATE messages SET fts_state = 0 WHERE id = ?1";
// A reset row is indexed again from its headers; its body must be queued again too.
constexpr std::string_view kBodyRequeueSql = "INSERT OR IGNORE INTO fts_body_queue(message_id) VALUES (?1)";
// On a second write the address lists and the meeting are replaced as given, while a null
// headers_json leaves the stored headers in place.
constexpr std::string_view kDetailsSql =
    "INSERT INTO message_details(message_id, to_json, cc_json, bcc_json, reply_to_json, meeting_json, headers_json) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(message_id) DO UPDATE SET to_json = excluded.to_json, "
    "cc_json = excluded.cc_json, bcc_json = excluded.bcc_json, reply_to_json = excluded.reply_to_json, "
    "meeting_json = excluded.meeting_json, headers_json = coalesce(excluded.headers_json, headers_json)";
constexpr std::string_view kAttachmentCountSql = "SELECT count(*) FROM attachments WHERE message_id = ?1";
constexpr std::string_view kAttachmentInsertSql =
    "INSERT INTO attachments(message_id, file_reference, name, mime, size, inline, content_id) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
constexpr std::string_view kRuleQueueSql = "INSERT OR IGNORE INTO rule_queue(message_id, queued_at) VALUES (?1, ?2)";

// Marks of the committed chunks of a back-fill call, on the write connection only; rolled back
// with the chunk's savepoint or batch, so the last chunk sees which earlier ones committed.
constexpr std::string_view kMarksCreateSql =
    "CREATE TEMP TABLE IF NOT EXISTS backfill_marks(call INTEGER NOT NULL, chunk INTEGER NOT NULL, "
    "PRIMARY KEY (call, chunk))";
constexpr std::string_view kMarkInsertSql = "INSERT INTO temp.backfill_marks(call, chunk) VALUES (?1, ?2)";
constexpr std::string_view kMarkCountSql = "SELECT count(*) FROM temp.backfill_marks WHERE call = ?1";
constexpr std::string_view kMarkDeleteSql = "DELETE FROM temp.backfill_marks WHERE call = ?1";

// Numbers the back-fill calls of this process, so that marks left behind by a failed call are
// never counted for a later one.
std::atomic<std::int64_t> g_backfill_calls{0};

model::AppError db(const DbError& e) { return map_sql_error(e); }

template <class T>
std::string json_or_null(const T& value) {
  // A value that cannot be turned into JSON is stored as the text null, so one bad field does not
  // fail the whole message.
  try {
    return model::json::to_string(value);
  } catch (...) {
    return "null";
  }
}

std::int64_t clock_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // A system clock set before 1970 gives 0 rather than a negative time.
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

std::optional<std::string> keywords_text(const std::vector<std::string>& words) {
  // An empty list becomes SQL null, which the update's coalesce takes as "keep what is stored"; an
  // empty list therefore does not clear a row's keywords.
  if (words.empty()) return std::nullopt;
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// Carries a job's change set from the writer to the caller. The lambda and the caller share it by
// shared_ptr, so it outlives whichever of them finishes first.
struct ChangeSlot {
  std::mutex mu;
  std::optional<AnchorChangeSet> set;
  void put(AnchorChangeSet s) {
    std::lock_guard lock(mu);
    set = std::move(s);
  }
  AnchorChangeSet take() {
    std::lock_guard lock(mu);
    // A job that ended without calling put leaves the slot unset; the caller then gets an empty
    // change set.
    AnchorChangeSet out = set ? std::move(*set) : AnchorChangeSet{};
    set.reset();
    return out;
  }
};

// Returns one id per message in input order, for inserted and updated rows alike, so callers can
// pair ids with their messages by position.
model::Result<std::vector<std::int64_t>> upsert_all(Connection& conn, std::int64_t folder_id,
                                                    const std::vector<MessageUpsert>& messages,
                                                    AnchorChangeSet& changes, std::optional<std::int64_t> queue_time) {
  auto results = upsert_messages_job(conn, folder_id, messages, changes, queue_time);
  if (!results) return std::unexpected(std::move(results.error()));
  std::vector<std::int64_t> ids;
  ids.reserve(results->size());
  for (const auto& r : *results) ids.push_back(r.id);
  return ids;
}

}  // namespace

// Counts UTF-8 code points, not bytes, and cuts just before the lead byte of code point n + 1, so
// no character is split. For "héllo" and n = 2, the count reaches 2 after é (bytes 1 and 2), and
// the l at byte 3 ends the text: "hé" is returned, 3 bytes long.
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == n) return std::string(text.substr(0, i));
      ++count;
    }
  }
  return std::string(text);
}

// A preview given by the caller wins, even an empty one. Otherwise it is built from the first five
// recipients, by name or, where the name is missing or empty, by address. Five recipients give
// five entries; six give the same five followed by an ellipsis.
std::string list_preview(const std::optional<std::string>& to_preview, const std::vector<model::Addr>& to) {
  if (to_preview) return *to_preview;
  std::string out;
  for (std::size_t i = 0; i < to.size() && i < 5; ++i) {
    if (i) out += ", ";
    out += to[i].name && !to[i].name->empty() ? *to[i].name : to[i].email;
  }
  if (to.size() > 5) out += ", \u2026";
  return out;
}

std::string addr_list_json(const std::vector<model::Addr>& list) { return json_or_null(list); }

// Runs several statements and returns at the first that fails, with the earlier ones already done
// and changes perhaps partly filled. The caller must therefore run it inside a transaction or
// savepoint that is rolled back on error, and must not apply the changes as if they had succeeded.
model::Result<UpsertResult> upsert_messages(Connection& conn, std::int64_t folder_id, const MessageUpsert& m,
                                            AnchorChangeSet& changes) {
  struct Existing {
    std::int64_t id;
    std::string subject;
    std::string from_email;
  };
  const std::string to_preview = list_preview(m.to_preview, m.to);
  const std::string preview = first_chars(m.preview, 255);
  const std::optional<std::string_view> from_name =
      m.from.name ? std::optional<std::string_view>(*m.from.name) : std::nullopt;
  // The row id is 0 for now; it is filled in below once the insert or the lookup has given it, and
  // before the keys are recorded as a change.
  RowSortKeys keys{from_sort_key(from_name, m.from.email), subject_sort_key(m.subject), 0, m.date, m.size,
                   model::importance_code(m.importance), m.flagged};
  const auto keywords = keywords_text(m.keywords);
  const std::optional<std::int64_t> verb =
      m.last_verb ? std::optional<std::int64_t>(model::last_verb_code(*m.last_verb)) : std::nullopt;

  // The insert first: a new row (all of a first sync) costs one statement, and only a row whose
  // server id is already in the folder is looked up for the update. The new id is read from the
  // connection; a RETURNING clause would buffer each insert's answer in a table of its own.
  if (auto r = exec_bound(conn, kInsertSql, folder_id, m.server_id, m.from.name, m.from.email, keys.from_key,
                          to_preview, m.subject, keys.subject_key, preview, m.date, m.read, m.flagged,
                          m.has_attachments, keys.importance, m.size, m.conversation_id, m.message_id_hdr, verb,
                          keywords);
      !r) {
    return std::unexpected(db(r.error()));
  }
  // Both values belong to the connection's latest insert, so they must be read before another
  // statement runs. A skipped insert leaves last_insert_rowid at some older row, hence the check
  // of changes first.
  const bool inserted = conn.changes() == 1;
  const std::int64_t new_id = inserted ? conn.last_insert_rowid() : 0;
  std::optional<Existing> existing;
  if (!inserted) {
    // Without a server id there is nothing to look the row up by, so an insert that added nothing
    // is an error here.
    if (!m.server_id) return std::unexpected(db(DbError::other("message insert returned no row")));
    auto found = optional_row(read_row(
        conn, kLookupSql,
        [](const Statement& s) -> DbResult<Existing> {
          auto id = s.get<std::int64_t>(0);
          if (!id) return std::unexpected(id.error());
          auto subject = s.get<std::string>(1);
          if (!subject) return std::unexpected(subject.error());
          auto from = s.get<std::string>(2);
          if (!from) return std::unexpected(from.error());
          return Existing{*id, std::move(*subject), std::move(*from)};
        },
        folder_id, *m.server_id));
    if (!found) return std::unexpected(db(found.error()));
    if (!*found) return std::unexpected(db(DbError::other("message insert met a conflict but no row")));
    existing = std::move(*found);
  }

  UpsertResult out;
  if (!existing) {
    // Done for new rows alone: an unread message adds 1 to total and 1 to unread, a read one adds
    // 1 to total and 0 to unread.
    if (auto r = exec_bound(conn, kCountNewSql, folder_id, m.read ? 0 : 1); !r) return std::unexpected(db(r.error()));
    keys.id = new_id;
    note_anchor_change(changes, {folder_id});
    changes.changes.push_back({keys, folder_id, +1});
    out = {new_id, true};
  } else {
    const std::int64_t id = existing->id;
    keys.id = id;
    // The old keys must be read before the update below overwrites them; afterwards the place the
    // row is leaving could no longer be told.
    auto old = message_sort_keys(conn, id);
    if (!old) return std::unexpected(std::move(old.error()));
    if (*old) {
      const RowSortKeys& o = (*old)->second;
      // A change in any sort key is recorded as a move: the row leaves under its old keys (-1) and
      // enters under its new ones (+1), a net count of zero. Flagging a message does this, while a
      // new preview text alone records nothing.
      if (o.date != keys.date || o.size != keys.size || o.flagged != keys.flagged ||
          o.importance != keys.importance || o.from_key != keys.from_key || o.subject_key != keys.subject_key) {
        note_anchor_change(changes, {folder_id});
        changes.changes.push_back({o, folder_id, -1});
        changes.changes.push_back({keys, folder_id, +1});
      }
    }
    if (auto r = exec_bound(conn, kUpdateSql, id, m.from.name, m.from.email, keys.from_key, to_preview, m.subject,
                            keys.subject_key, preview, m.date, m.read, m.flagged, m.has_attachments,
                            keys.importance, m.size, m.conversation_id, m.message_id_hdr, verb, keywords);
        !r) {
      return std::unexpected(db(r.error()));
    }
    // The index entry is dropped and the row marked for indexing only when subject or sender
    // address differ, so a repeated sync that changes just flags or read state causes no index
    // work.
    if (existing->subject != m.subject || existing->from_email != m.from.email) {
      for (auto sql : {kFtsDeleteSql, kFtsResetSql, kBodyRequeueSql}) {
        if (auto r = exec_bound(conn, sql, id); !r) return std::unexpected(db(r.error()));
      }
    }
    out = {id, false};
  }

  // A message that brings none of these leaves an existing details row untouched; it does not
  // empty it.
  if (!m.to.empty() || !m.cc.empty() || !m.bcc.empty() || !m.reply_to.empty() || m.meeting || m.headers) {
    const std::optional<std::string> meeting =
        m.meeting ? std::optional<std::string>(json_or_null(*m.meeting)) : std::nullopt;
    std::optional<std::string> headers;
    if (m.headers) {
      try {
        headers = m.headers->dump();
      } catch (...) {
        // This is the text null, not SQL null, so on an update it replaces the stored headers
        // instead of keeping them.
        headers = "null";
      }
    }
    if (auto r = exec_bound(conn, kDetailsSql, out.id, addr_list_json(m.to), addr_list_json(m.cc),
                            addr_list_json(m.bcc), addr_list_json(m.reply_to), meeting, headers);
        !r) {
      return std::unexpected(db(r.error()));
    }
  }

  if (!m.attachments.empty()) {
    auto count = read_integer(conn, kAttachmentCountSql, out.id);
    if (!count) return std::unexpected(db(count.error()));
    // Attachments are written once: if the message already has rows, the incoming list is ignored,
    // which avoids duplicates when the same message is synced again.
    if (*count == 0) {
      for (const auto& a : m.attachments) {
        if (auto r = exec_bound(conn, kAttachmentInsertSql, out.id, a.file_reference, a.name, a.mime, a.size,
                                a.inline_, a.content_id);
            !r) {
          return std::unexpected(db(r.error()));
        }
      }
    }
  }
  return out;
}

model::Result<std::vector<UpsertResult>> upsert_messages_job(Connection& conn, std::int64_t folder_id,
                                                             const std::vector<MessageUpsert>& messages,
                                                             AnchorChangeSet& changes,
                                                             std::optional<std::int64_t> queue_time) {
  std::vector<UpsertResult> out;
  out.reserve(messages.size());
  for (const auto& m : messages) {
    auto r = upsert_messages(conn, folder_id, m, changes);
    if (!r) return std::unexpected(std::move(r.error()));
    // Updated messages are not queued for rules, so syncing a known message again does not run it
    // through the queue a second time. Null queue_time turns queueing off for the whole list.
    if (r->inserted && queue_time) {
      if (auto q = exec_bound(conn, kRuleQueueSql, r->id, *queue_time); !q) return std::unexpected(db(q.error()));
    }
    out.push_back(*r);
  }
  return out;
}

// Returns the change set along with the ids, after it has been applied, for callers that need to
// know what moved.
SavedMessages save_messages_noting(Store& store, std::int64_t folder_id, std::vector<MessageUpsert> messages,
                                   bool arrival, std::optional<SyncState> state) {
  auto slot = std::make_shared<ChangeSlot>();
  auto ids = store.write(
      WriteQueue::Foreground, false,
      [slot, anchors = store.anchors(), folder_id, arrival, messages = std::move(messages),
       state = std::move(state)](Connection& conn) -> model::Result<std::vector<std::int64_t>> {
        AnchorChangeSet changes;
        changes.anchors = anchors;
        note_anchor_change(changes, {folder_id});
        // Taken once per job, so all messages of one arrival share the same queue time.
        const std::int64_t queue_time = clock_ms();
        auto ids = upsert_all(conn, folder_id, messages, changes,
                              arrival ? std::optional<std::int64_t>(queue_time) : std::nullopt);
        // Messages and sync state share one job: if the state cannot be saved, the job fails as a
        // whole, and the state is not tried when a message failed.
        if (ids && state) {
          if (auto r = save_sync_state(conn, folder_id, *state); !r) ids = std::unexpected(std::move(r.error()));
        }
        // Put on failure as well, since the caller passes the set on together with a flag saying
        // whether the job succeeded.
        slot->put(std::move(changes));
        return ids;
      });
  AnchorChangeSet changes = slot->take();
  apply_anchor_changes(changes, ids.has_value());
  return {std::move(ids), std::move(changes)};
}

model::Result<std::vector<std::int64_t>> save_messages(Store& store, std::int64_t folder_id,
                                                       std::vector<MessageUpsert> messages, bool arrival,
                                                       std::optional<SyncState> state) {
  return save_messages_noting(store, folder_id, std::move(messages), arrival, std::move(state)).ids;
}

// Splits the list into jobs of at most kBackfillChunk messages. If that were 100, 250 messages
// would give chunks of 100, 100 and 50: chunks 0 and 1 leave a mark each, and chunk 2 saves the
// sync state if it finds both marks.
model::Result<std::vector<std::int64_t>> save_backfill_chunk(Store& store, std::int64_t folder_id,
                                                             std::vector<MessageUpsert> messages,
                                                             std::optional<SyncState> state) {
  std::vector<std::vector<MessageUpsert>> chunks;
  for (std::size_t i = 0; i < messages.size(); i += kBackfillChunk) {
    const std::size_t end = std::min(messages.size(), i + kBackfillChunk);
    chunks.emplace_back(std::make_move_iterator(messages.begin() + static_cast<std::ptrdiff_t>(i)),
                        std::make_move_iterator(messages.begin() + static_cast<std::ptrdiff_t>(end)));
  }
  // With no messages one empty chunk is still queued, because a chunk is what carries the sync
  // state.
  if (chunks.empty()) chunks.emplace_back();

  const std::int64_t call = ++g_backfill_calls;
  auto abort = std::make_shared<bool>(false);
  // Serves both as the index of the last chunk and as the number of marks expected before it,
  // since the last chunk leaves none.
  const std::int64_t last = static_cast<std::int64_t>(chunks.size()) - 1;
  struct Queued {
    ReplyReceiver<std::vector<std::int64_t>> rx;
    std::shared_ptr<ChangeSlot> slot;
  };
  std::vector<Queued> queued;
  queued.reserve(chunks.size());
  for (std::int64_t index = 0; index <= last; ++index) {
    auto slot = std::make_shared<ChangeSlot>();
    std::optional<SyncState> carried = index == last ? state : std::nullopt;
    auto rx = store.submit(
        WriteQueue::Background, false,
        [slot, anchors = store.anchors(), abort, call, index, last, folder_id, msgs = std::move(chunks[static_cast<std::size_t>(index)]),
         carried = std::move(carried)](Connection& conn) -> model::Result<std::vector<std::int64_t>> {
          if (*abort) {
            // The call's marks stay behind (this failing job's savepoint takes any delete with
            // it); they are a few rows per failed call, on this connection only.
            slot->put({});
            return std::unexpected(
                model::AppError::make(model::ErrorKind::Io, "back-fill aborted: an earlier chunk failed"));
          }
          AnchorChangeSet changes;
          changes.anchors = anchors;
          note_anchor_change(changes, {folder_id});
          auto ids = upsert_all(conn, folder_id, msgs, changes, std::nullopt);
          if (ids && last > 0) {
            // Run by the last chunk too: if an earlier chunk's rollback took the new table with
            // it, the count below would otherwise fail on a missing table.
            DbResult<void> marks = exec_bound(conn, kMarksCreateSql);
            if (marks && index < last) marks = exec_bound(conn, kMarkInsertSql, call, index);
            if (!marks) ids = std::unexpected(db(marks.error()));
          }
          if (ids && carried) {
            bool earlier_committed = true;
            if (last > 0) {
              auto count = read_integer(conn, kMarkCountSql, call);
              if (!count) {
                ids = std::unexpected(db(count.error()));
              } else {
                // A missing mark means that an earlier chunk was rolled back after its job had
                // reported success, a case the abort flag cannot show. This chunk still succeeds
                // and keeps its messages; just the sync state is left as it was.
                earlier_committed = *count == last;
                if (auto r = exec_bound(conn, kMarkDeleteSql, call); !r) ids = std::unexpected(db(r.error()));
              }
            }
            // An earlier chunk lost with its batch's commit: keep the old sync state, so the
            // fill is taken up again from there.
            if (ids && earlier_committed) {
              if (auto r = save_sync_state(conn, folder_id, *carried); !r) ids = std::unexpected(std::move(r.error()));
            }
          }
          // Makes the chunks still queued from this call give up, so that the sync state is not
          // moved past messages that were never stored.
          if (!ids) *abort = true;
          slot->put(std::move(changes));
          return ids;
        });
    queued.push_back({std::move(rx), std::move(slot)});
  }

  std::vector<std::int64_t> all;
  // The messages were moved from one by one, but the vector keeps its length, so this is still the
  // total count.
  all.reserve(messages.size());
  std::optional<model::AppError> first_error;
  for (auto& q : queued) {
    // Waiting comes first, as the job fills the slot. The loop goes on after an error so that each
    // chunk's changes are applied with that chunk's own outcome.
    auto r = q.rx.wait();
    apply_anchor_changes(q.slot->take(), r.has_value());
    if (r) {
      all.insert(all.end(), r->begin(), r->end());
    } else if (!first_error) {
      first_error = std::move(r.error());
    }
  }
  // The first error in chunk order is reported, not the "aborted" ones that follow from it. No ids
  // are returned then, although chunks before the failure may have been committed.
  if (first_error) return std::unexpected(std::move(*first_error));
  return all;
}

}  // namespace morvane::store
