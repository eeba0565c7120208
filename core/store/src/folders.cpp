/*
 * Reads and writes folders, per-folder sync state and a key/value table in SQLite. Reads lease a
 * connection from the reader pool for the length of one callback, while writes go through the
 * store's write queue as jobs that are handed a Connection. The functions taking a Connection do
 * the SQL work and can be combined inside a larger job; those taking a Store wrap them. Database
 * errors are turned into model errors on the way out. Deleting folders also bumps the calendar
 * generation and, once the write has succeeded, calls drop_folder_anchors.
 */
#include "morvane/store/folders.hpp"

#include <algorithm>
#include <chrono>

#include "morvane/store/instances.hpp"
#include "morvane/store/pages.hpp"
#include "morvane/store/reads.hpp"

namespace morvane::store {
namespace {

// Leaves var holding the result, not the value, so later code still dereferences it. It expands to
// two statements, so it cannot be the body of an unbraced if, and each var name must be unique in
// its scope.
#define MV_TRY(var, expr) \
  auto var = (expr);      \
  if (!var) return std::unexpected(std::move(var.error()))

// folder_from_row reads these columns by position, 0 to 9, so this list, the one in kGetFolderSql
// and that function must change together. The inner join leaves out a folder that has no row in
// folder_counts.
constexpr std::string_view kFolderRowsSql =
    "SELECT f.id, f.parent_id, f.name, f.kind, c.unread, c.total, f.server_id, f.local, f.eas_type, f.sort_order "
    "FROM folders f JOIN folder_counts c ON c.folder_id = f.id "
    "ORDER BY f.local, f.sort_order, f.name COLLATE NOCASE";
constexpr std::string_view kGetFolderSql =
    "SELECT f.id, f.parent_id, f.name, f.kind, c.unread, c.total, f.server_id, f.local, f.eas_type, f.sort_order "
    "FROM folders f JOIN folder_counts c ON c.folder_id = f.id WHERE f.id = ?1";
// Several folders may share a kind. A folder with local = 0 wins over a local one, and the lowest
// id breaks a tie, so the answer is stable.
constexpr std::string_view kFolderByKindSql = "SELECT id FROM folders WHERE kind = ?1 ORDER BY local, id LIMIT 1";
constexpr std::string_view kFolderByServerIdSql = "SELECT id FROM folders WHERE server_id = ?1";
constexpr std::string_view kSyncStateSql =
    "SELECT sync_key, cursor, backfill_done, backfill_total, last_sync FROM sync_state WHERE folder_id = ?1";
constexpr std::string_view kKvGetSql = "SELECT value FROM kv WHERE key = ?1";

// A conflict updates the existing row in place, so its id, parent_id, local and sort_order
// survive. RETURNING gives the id for an insert and an update alike.
constexpr std::string_view kUpsertFolderSql =
    "INSERT INTO folders(server_id, name, kind, eas_type) VALUES (?1, ?2, ?3, ?4) "
    "ON CONFLICT(server_id) DO UPDATE SET name = excluded.name, kind = excluded.kind, eas_type = excluded.eas_type "
    "RETURNING id";
// A null or unknown parent server_id makes the subquery yield NULL, which turns the folder into a
// top-level one.
constexpr std::string_view kSetParentSql =
    "UPDATE folders SET parent_id = (SELECT id FROM folders WHERE server_id = ?2) WHERE server_id = ?1";
constexpr std::string_view kDeleteFolderSql = "DELETE FROM folders WHERE server_id = ?1";
// A conflict overwrites every column with the new values, so the caller has to pass the complete
// state and not just the part that changed.
constexpr std::string_view kSaveSyncStateSql =
    "INSERT INTO sync_state(folder_id, sync_key, cursor, backfill_done, backfill_total, last_sync, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
    "ON CONFLICT(folder_id) DO UPDATE SET sync_key = excluded.sync_key, cursor = excluded.cursor, "
    "backfill_done = excluded.backfill_done, backfill_total = excluded.backfill_total, "
    "last_sync = excluded.last_sync, updated_at = excluded.updated_at";
constexpr std::string_view kKvSetSql =
    "INSERT INTO kv(key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value";

// Clamps instead of wrapping: -3 becomes 0, where a bare cast would give 4294967293, and anything
// above UINT32_MAX becomes UINT32_MAX.
std::uint32_t count_u32(std::int64_t v) {
  if (v < 0) return 0;
  return static_cast<std::uint32_t>(std::min<std::int64_t>(v, UINT32_MAX));
}

// Wall-clock time, so it can jump when the system clock is set. A clock before 1970 gives 0
// instead of a negative stamp.
std::int64_t clock_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

// The lease ends when this returns, so the callback's result must own its data and not point into
// the connection or a row. That result type must also be constructible from the lease error.
template <class F>
auto with_reader(Store& store, F&& read) -> decltype(read(std::declval<Connection&>())) {
  auto lease = store.reader_pool().lease();
  if (!lease) return std::unexpected(std::move(lease.error()));
  return read(lease->conn());
}

}  // namespace

model::FolderKind folder_kind_from_text(std::string_view text) { return model::folder_kind_from_stored(text); }

// The enumerator's value is the index into the name table, so table order and enum order must
// agree. The name is also what the kind column stores and what kFolderByKindSql compares against.
std::string_view folder_kind_name(model::FolderKind kind) {
  return model::Describe<model::FolderKind>::names[static_cast<std::size_t>(kind)];
}

// Fetches all ten columns before filling the row, so one unreadable column returns its error and
// no half-filled folder. Only parent, server_id and eas_type may be NULL. The account id is no
// column here and comes from the caller.
DbResult<FolderRow> folder_from_row(const Statement& row, std::int64_t account_id) {
  FolderRow f;
  f.account_id = account_id;
  MV_TRY(id, row.get<std::int64_t>(0));
  MV_TRY(parent, row.get<std::optional<std::int64_t>>(1));
  MV_TRY(name, row.get<std::string>(2));
  MV_TRY(kind, row.get<std::string>(3));
  MV_TRY(unread, row.get<std::int64_t>(4));
  MV_TRY(total, row.get<std::int64_t>(5));
  MV_TRY(server_id, row.get<std::optional<std::string>>(6));
  MV_TRY(local, row.get<bool>(7));
  MV_TRY(eas_type, row.get<std::optional<std::int32_t>>(8));
  MV_TRY(sort_order, row.get<std::int32_t>(9));
  f.id = *id;
  f.parent_id = *parent;
  f.name = std::move(*name);
  f.kind = folder_kind_from_text(*kind);
  f.unread = count_u32(*unread);
  f.total = count_u32(*total);
  f.server_id = std::move(*server_id);
  f.local = *local;
  f.eas_type = *eas_type;
  f.sort_order = *sort_order;
  return f;
}

model::Result<std::vector<FolderRow>> folder_rows(Store& store) {
  const std::int64_t account = store.account_id();
  return with_reader(store, [&](Connection& c) {
    return mapped(collect_rows(c, kFolderRowsSql, [&](const Statement& s) { return folder_from_row(s, account); }));
  });
}

model::Result<std::vector<model::Folder>> list_folders(Store& store) {
  auto rows = folder_rows(store);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<model::Folder> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(r.to_folder());
  return out;
}

// An unknown id comes back as an error, unlike the lookups by kind and server id below, which
// return success with an empty optional.
model::Result<FolderRow> get_folder(Store& store, std::int64_t folder_id) {
  const std::int64_t account = store.account_id();
  return with_reader(store, [&](Connection& c) {
    return mapped(read_row(c, kGetFolderSql, [&](const Statement& s) { return folder_from_row(s, account); },
                           folder_id));
  });
}

model::Result<std::optional<std::int64_t>> folder_id_by_kind(Store& store, model::FolderKind kind) {
  return with_reader(store, [&](Connection& c) {
    return mapped(optional_row(read_integer(c, kFolderByKindSql, folder_kind_name(kind))));
  });
}

model::Result<std::optional<std::int64_t>> folder_id_by_server_id(Store& store, std::string_view server_id) {
  return with_reader(store, [&](Connection& c) {
    return mapped(optional_row(read_integer(c, kFolderByServerIdSql, server_id)));
  });
}

// Best effort: an unknown server id and a failed lookup are both skipped without an error. Three
// inputs with an unknown one in the middle give two ids, so positions do not line up with the
// input, though the order is kept.
std::vector<std::int64_t> folder_ids_by_server_ids(Store& store, const std::vector<std::string>& server_ids) {
  std::vector<std::int64_t> out;
  for (const auto& sid : server_ids) {
    if (auto id = folder_id_by_server_id(store, sid); id && *id) out.push_back(**id);
  }
  return out;
}

// A folder that has no saved state yields a default SyncState, so callers need no special case for
// the first sync.
model::Result<SyncState> sync_state(Store& store, std::int64_t folder_id) {
  return with_reader(store, [&](Connection& c) -> model::Result<SyncState> {
    auto row = optional_row(read_row(c, kSyncStateSql, sync_state_from_row, folder_id));
    if (!row) return std::unexpected(map_sql_error(row.error()));
    if (!*row) return SyncState{};
    auto& r = **row;
    return SyncState{std::move(r.sync_key), std::move(r.cursor), r.backfill_done, r.backfill_total, r.last_sync};
  });
}

model::Result<std::optional<std::string>> kv_get(Store& store, std::string_view key) {
  return with_reader(store, [&](Connection& c) { return kv_get_job(c, key); });
}

// The returned ids match entries by position. Parents are set in a second pass because a child may
// come before its parent: for entries B (parent A), then A, the first pass creates both rows and
// the second finds A's id.
model::Result<std::vector<std::int64_t>> upsert_folders_job(Connection& conn, const std::vector<FolderEntry>& entries) {
  std::vector<std::int64_t> ids;
  ids.reserve(entries.size());
  for (const auto& e : entries) {
    auto id = read_integer(conn, kUpsertFolderSql, e.server_id, e.name, folder_kind_name(e.kind), e.eas_type);
    if (!id) return std::unexpected(map_sql_error(id.error()));
    ids.push_back(*id);
  }
  // Runs for entries without a parent too, which clears the old parent of a folder that has moved
  // to the top level.
  for (const auto& e : entries) {
    if (auto r = exec_bound(conn, kSetParentSql, e.server_id, e.parent_server_id); !r) {
      return std::unexpected(map_sql_error(r.error()));
    }
  }
  return ids;
}

// Bumps the generation once for the whole list, not per folder, and also when none of the ids
// matched a row. An empty list leaves it alone.
model::Result<void> delete_folders_job(Connection& conn, const std::vector<std::string>& server_ids) {
  for (const auto& sid : server_ids) {
    if (auto r = exec_bound(conn, kDeleteFolderSql, sid); !r) return std::unexpected(map_sql_error(r.error()));
  }
  // A folder takes its events with it.
  if (!server_ids.empty()) {
    if (auto r = bump_calendar_generation(conn); !r) return std::unexpected(map_sql_error(r.error()));
  }
  return {};
}

// updated_at is stamped here at the time of writing, while last_sync is whatever the caller put in
// the state.
model::Result<void> save_sync_state(Connection& conn, std::int64_t folder_id, const SyncState& s) {
  return mapped(exec_bound(conn, kSaveSyncStateSql, folder_id, s.sync_key, s.cursor, s.backfill_done,
                           s.backfill_total, s.last_sync, clock_ms()));
}

model::Result<void> kv_set_job(Connection& conn, std::string_view key, std::string_view value) {
  return mapped(exec_bound(conn, kKvSetSql, key, value));
}

// Takes the connection so that a write job can use it too; there it sees the values the job itself
// has already written.
model::Result<std::optional<std::string>> kv_get_job(Connection& conn, std::string_view key) {
  return mapped(optional_row(
      read_row(conn, kKvGetSql, [](const Statement& s) { return s.get<std::string>(0); }, key)));
}

model::Result<std::vector<std::int64_t>> write_upsert_folders(Store& store, std::vector<FolderEntry> entries) {
  return store.write(WriteQueue::Foreground, false,
                     [entries = std::move(entries)](Connection& c) { return upsert_folders_job(c, entries); });
}

// The row ids are looked up inside the job, ahead of the delete, because afterwards a server id no
// longer leads to one. Server ids without a folder are skipped in that lookup.
model::Result<void> delete_folders(Store& store, std::vector<std::string> server_ids) {
  auto ids = store.write(WriteQueue::Foreground, false,
                         [sids = std::move(server_ids)](Connection& c) -> model::Result<std::vector<std::int64_t>> {
                           std::vector<std::int64_t> ids;
                           for (const auto& sid : sids) {
                             auto id = optional_row(read_integer(c, kFolderByServerIdSql, sid));
                             if (!id) return std::unexpected(map_sql_error(id.error()));
                             if (*id) ids.push_back(**id);
                           }
                           if (auto r = delete_folders_job(c, sids); !r) return std::unexpected(std::move(r.error()));
                           return ids;
                         });
  if (!ids) return std::unexpected(std::move(ids.error()));
  // Reached only after the write has succeeded, so a failed delete leaves the anchors as they
  // were.
  drop_folder_anchors(store, *ids);
  return {};
}

model::Result<void> write_save_sync_state(Store& store, std::int64_t folder_id, SyncState state) {
  return store.write(WriteQueue::Foreground, false, [folder_id, state = std::move(state)](Connection& c) {
    return save_sync_state(c, folder_id, state);
  });
}

model::Result<void> kv_set(Store& store, std::string key, std::string value) {
  return store.write(WriteQueue::Foreground, false, [key = std::move(key), value = std::move(value)](Connection& c) {
    return kv_set_job(c, key, value);
  });
}

}  // namespace morvane::store
