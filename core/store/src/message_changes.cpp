#include "morvane/store/message_changes.hpp"

#include <memory>
#include <mutex>
#include <unordered_set>

#include "morvane/store/reads.hpp"

namespace morvane::store {
namespace {

constexpr std::string_view kMoveSql =
    "UPDATE messages SET folder_id = ?2, server_id = CASE WHEN ?4 THEN ?3 ELSE server_id END WHERE id = ?1";
constexpr std::string_view kDeleteSql = "DELETE FROM messages WHERE id = ?1";
constexpr std::string_view kLookupSql = "SELECT id FROM messages WHERE folder_id = ?1 AND server_id = ?2";
constexpr std::string_view kFlagsSql =
    "UPDATE messages SET read = coalesce(?2, read), flagged = coalesce(?3, flagged) WHERE id = ?1";
// A whole list in one statement each; rows that have the value already are not rewritten.
constexpr std::string_view kListReadSql =
    "UPDATE messages SET read = ?2 WHERE id IN (SELECT value FROM json_each(?1)) AND read <> ?2";
constexpr std::string_view kListFlaggedSql =
    "UPDATE messages SET flagged = ?2 WHERE id IN (SELECT value FROM json_each(?1)) AND flagged <> ?2";
constexpr std::string_view kKeywordsSql = "UPDATE messages SET keywords = ?3 WHERE folder_id = ?1 AND server_id = ?2";
constexpr std::string_view kLastVerbSql = "UPDATE messages SET last_verb = ?2 WHERE id = ?1";

using Void = model::Result<void>;

model::AppError db(const DbError& e) { return map_sql_error(e); }

Void exec_mapped(Connection& conn, std::string_view sql, const auto&... params) {
  return mapped(exec_bound(conn, sql, params...));
}

struct Slot {
  std::mutex mu;
  std::optional<AnchorChangeSet> set;
};

// Runs `body(conn, changes)` as one foreground job and hands back its notes with the answer.
template <class F>
ChangeOutcome anchored(Store& store, bool durable, F body) {
  auto slot = std::make_shared<Slot>();
  auto result = store.write(WriteQueue::Foreground, durable,
                            [slot, anchors = store.anchors(),
                             body = std::move(body)](Connection& conn) mutable -> model::Result<bool> {
                              AnchorChangeSet changes;
                              changes.anchors = anchors;
                              Void r = body(conn, changes);
                              {
                                std::lock_guard lock(slot->mu);
                                slot->set = std::move(changes);
                              }
                              if (!r) return std::unexpected(std::move(r.error()));
                              return true;
                            });
  ChangeOutcome out;
  if (!result) out.result = std::unexpected(std::move(result.error()));
  std::lock_guard lock(slot->mu);
  if (slot->set) {
    out.changes = std::move(*slot->set);
    slot->set.reset();
    apply_anchor_changes(out.changes, result.has_value());
  }
  return out;
}

}  // namespace

ChangeOutcome move_messages_noting(Store& store, std::vector<std::int64_t> ids, std::int64_t target,
                                   std::optional<std::vector<std::optional<std::string>>> new_server_ids) {
  if (new_server_ids && new_server_ids->size() < ids.size()) {
    return {std::unexpected(model::AppError::make(model::ErrorKind::Invalid,
                                                  "fewer new server ids than messages to move")),
            {}};
  }
  return anchored(store, false, [ids = std::move(ids), target, sids = std::move(new_server_ids)](
                                    Connection& conn, AnchorChangeSet& changes) -> Void {
    note_anchor_change(changes, {target});
    for (std::size_t i = 0; i < ids.size(); ++i) {
      auto old = message_sort_keys(conn, ids[i]);
      if (!old) return std::unexpected(std::move(old.error()));
      if (!*old || (*old)->first == target) continue;
      const auto& [folder, keys] = **old;
      note_anchor_change(changes, {folder});
      changes.changes.push_back({keys, folder, -1});
      const std::optional<std::string> sid = sids ? (*sids)[i] : std::nullopt;
      if (auto r = exec_mapped(conn, kMoveSql, ids[i], target, sid, sids.has_value()); !r) return r;
      changes.changes.push_back({keys, target, +1});
    }
    return {};
  });
}

ChangeOutcome delete_messages_noting(Store& store, std::vector<std::int64_t> ids) {
  return anchored(store, true, [ids = std::move(ids)](Connection& conn, AnchorChangeSet& changes) -> Void {
    for (auto id : ids) {
      auto old = message_sort_keys(conn, id);
      if (!old) return std::unexpected(std::move(old.error()));
      if (*old) {
        note_anchor_change(changes, {(*old)->first});
        changes.changes.push_back({(*old)->second, (*old)->first, -1});
      }
      if (auto r = exec_mapped(conn, kDeleteSql, id); !r) return r;
    }
    return {};
  });
}

model::Result<void> delete_messages_by_server_id_job(Connection& conn, std::int64_t folder_id,
                                                     const std::vector<std::string>& server_ids,
                                                     AnchorChangeSet& changes) {
  note_anchor_change(changes, {folder_id});
  for (const auto& sid : server_ids) {
    auto id = optional_row(read_integer(conn, kLookupSql, folder_id, sid));
    if (!id) return std::unexpected(db(id.error()));
    if (!*id) continue;
    auto old = message_sort_keys(conn, **id);
    if (!old) return std::unexpected(std::move(old.error()));
    if (*old) {
      note_anchor_change(changes, {(*old)->first});
      changes.changes.push_back({(*old)->second, (*old)->first, -1});
    }
    if (auto r = exec_mapped(conn, kDeleteSql, **id); !r) return r;
  }
  return {};
}

ChangeOutcome delete_messages_by_server_id_noting(Store& store, std::int64_t folder_id,
                                                  std::vector<std::string> server_ids) {
  return anchored(store, false,
                  [folder_id, sids = std::move(server_ids)](Connection& conn, AnchorChangeSet& changes) -> Void {
                    return delete_messages_by_server_id_job(conn, folder_id, sids, changes);
                  });
}

model::Result<void> set_message_flags_job(Connection& conn, const std::vector<std::int64_t>& ids,
                                          std::optional<bool> read, std::optional<bool> flagged,
                                          AnchorChangeSet& changes) {
  if (ids.size() == 1) {
    std::optional<std::pair<std::int64_t, RowSortKeys>> moved;
    if (flagged) {
      auto old = message_sort_keys(conn, ids[0]);
      if (!old) return std::unexpected(std::move(old.error()));
      if (*old && (*old)->second.flagged != *flagged) {
        moved = std::move(**old);
        note_anchor_change(changes, {moved->first});
        changes.changes.push_back({moved->second, moved->first, -1});
      }
    }
    if (auto r = exec_mapped(conn, kFlagsSql, ids[0], read, flagged); !r) return r;
    if (moved) {
      moved->second.flagged = *flagged;
      changes.changes.push_back({moved->second, moved->first, +1});
    }
    return {};
  }
  if (ids.empty() || (!read && !flagged)) return {};
  // A flag change moves a row within the lists sorted by flag: its old keys, before the write.
  std::vector<std::pair<std::int64_t, RowSortKeys>> moved;
  if (flagged) {
    std::unordered_set<std::int64_t> taken;  // a repeated id moves once
    for (auto id : ids) {
      if (!taken.insert(id).second) continue;
      auto old = message_sort_keys(conn, id);
      if (!old) return std::unexpected(std::move(old.error()));
      if (*old && (*old)->second.flagged != *flagged) moved.push_back(std::move(**old));
    }
  }
  const std::string list = ids_json(ids);
  if (read) {
    if (auto r = exec_mapped(conn, kListReadSql, list, *read); !r) return r;
  }
  if (flagged) {
    if (auto r = exec_mapped(conn, kListFlaggedSql, list, *flagged); !r) return r;
  }
  for (auto& [folder, keys] : moved) {
    note_anchor_change(changes, {folder});
    changes.changes.push_back({keys, folder, -1});
    keys.flagged = *flagged;
    changes.changes.push_back({keys, folder, +1});
  }
  return {};
}

ChangeOutcome set_message_flags_noting(Store& store, std::vector<std::int64_t> ids, std::optional<bool> read,
                                       std::optional<bool> flagged) {
  return anchored(store, false,
                  [ids = std::move(ids), read, flagged](Connection& conn, AnchorChangeSet& changes) -> Void {
                    return set_message_flags_job(conn, ids, read, flagged, changes);
                  });
}

ChangeOutcome apply_server_changes_noting(Store& store, std::int64_t folder_id, std::vector<ServerFlagChange> changes,
                                          std::vector<std::string> vanished) {
  return anchored(store, false,
                  [folder_id, ups = std::move(changes), gone = std::move(vanished)](
                      Connection& conn, AnchorChangeSet& notes) -> Void {
                    note_anchor_change(notes, {folder_id});
                    for (const auto& u : ups) {
                      auto id = optional_row(read_integer(conn, kLookupSql, folder_id, u.server_id));
                      if (!id) return std::unexpected(db(id.error()));
                      if (!*id) continue;
                      auto old = message_sort_keys(conn, **id);
                      if (!old) return std::unexpected(std::move(old.error()));
                      std::optional<std::pair<std::int64_t, RowSortKeys>> moved;
                      if (*old && (*old)->second.flagged != u.flagged) {
                        moved = std::move(**old);
                        notes.changes.push_back({moved->second, moved->first, -1});
                      }
                      if (auto r = exec_mapped(conn, kFlagsSql, **id, u.read, u.flagged); !r) return r;
                      if (moved) {
                        moved->second.flagged = u.flagged;
                        notes.changes.push_back({moved->second, moved->first, +1});
                      }
                      std::optional<std::string> text;
                      for (const auto& k : u.keywords) text = text ? *text + ' ' + k : k;
                      if (auto r = exec_mapped(conn, kKeywordsSql, folder_id, u.server_id, text); !r) return r;
                    }
                    for (const auto& sid : gone) {
                      auto id = optional_row(read_integer(conn, kLookupSql, folder_id, sid));
                      if (!id) return std::unexpected(db(id.error()));
                      if (!*id) continue;
                      auto old = message_sort_keys(conn, **id);
                      if (!old) return std::unexpected(std::move(old.error()));
                      if (*old) notes.changes.push_back({(*old)->second, (*old)->first, -1});
                      if (auto r = exec_mapped(conn, kDeleteSql, **id); !r) return r;
                    }
                    return {};
                  });
}

model::Result<void> move_messages(Store& store, std::vector<std::int64_t> ids, std::int64_t target,
                                  std::optional<std::vector<std::optional<std::string>>> new_server_ids) {
  return move_messages_noting(store, std::move(ids), target, std::move(new_server_ids)).result;
}
model::Result<void> delete_messages(Store& store, std::vector<std::int64_t> ids) {
  return delete_messages_noting(store, std::move(ids)).result;
}
model::Result<void> delete_messages_by_server_id(Store& store, std::int64_t folder_id,
                                                 std::vector<std::string> server_ids) {
  return delete_messages_by_server_id_noting(store, folder_id, std::move(server_ids)).result;
}
model::Result<void> set_message_flags(Store& store, std::vector<std::int64_t> ids, std::optional<bool> read,
                                      std::optional<bool> flagged) {
  return set_message_flags_noting(store, std::move(ids), read, flagged).result;
}

model::Result<void> restore_message_flags(Store& store, std::vector<MessageFlagState> states) {
  return anchored(store, false,
                  [states = std::move(states)](Connection& conn, AnchorChangeSet& changes) -> Void {
                    for (const auto& s : states) {
                      if (auto r = set_message_flags_job(conn, {s.id}, s.read, s.flagged, changes); !r) return r;
                    }
                    return {};
                  })
      .result;
}

model::Result<void> set_keywords(Store& store, std::int64_t folder_id, std::string server_id,
                                 std::vector<std::string> keywords) {
  std::optional<std::string> text;
  for (const auto& k : keywords) {
    if (!text) {
      text = k;
    } else {
      *text += ' ';
      *text += k;
    }
  }
  auto r = store.write(WriteQueue::Background, false,
                       [folder_id, sid = std::move(server_id), text = std::move(text)](
                           Connection& conn) -> model::Result<bool> {
                         if (auto e = exec_mapped(conn, kKeywordsSql, folder_id, sid, text); !e) {
                           return std::unexpected(std::move(e.error()));
                         }
                         return true;
                       });
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

model::Result<void> write_set_last_verb(Store& store, std::int64_t message_id, model::LastVerb verb) {
  auto r = store.write(WriteQueue::Foreground, false, [message_id, verb](Connection& conn) -> model::Result<bool> {
    if (auto e = exec_mapped(conn, kLastVerbSql, message_id, model::last_verb_code(verb)); !e) {
      return std::unexpected(std::move(e.error()));
    }
    return true;
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

}  // namespace morvane::store
