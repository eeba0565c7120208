// Folders, per-folder sync state and the key/value table of an account store. Reads lease a
// reader from the store's ordinary pool (no deadline); writes are foreground writer jobs.
// The *_job functions run inside a writer job (the caller's savepoint) and are shared with the
// message writes so that messages and sync state commit together.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/model/error.hpp"
#include "morvane/model/mail.hpp"
#include "morvane/store/sqlite.hpp"
#include "morvane/store/store.hpp"

namespace morvane::store {

struct FolderRow {
  std::int64_t id = 0;
  std::int64_t account_id = 0;
  std::optional<std::int64_t> parent_id;
  std::string name;
  model::FolderKind kind = model::FolderKind::User;
  std::uint32_t unread = 0;
  std::uint32_t total = 0;
  std::optional<std::string> server_id;
  bool local = false;
  std::optional<std::int32_t> eas_type;
  std::int32_t sort_order = 0;
  friend bool operator==(const FolderRow&, const FolderRow&) = default;

  model::Folder to_folder() const { return {id, account_id, parent_id, name, kind, unread, total}; }
};

struct SyncState {
  std::string sync_key = "0";
  std::optional<std::string> cursor;
  std::int64_t backfill_done = 0;
  std::int64_t backfill_total = 0;
  std::optional<std::int64_t> last_sync;
  friend bool operator==(const SyncState&, const SyncState&) = default;
};

// One FolderSync Add or Update.
struct FolderEntry {
  std::string server_id;
  std::string name;
  std::string parent_server_id;  // "0" for the root
  std::optional<std::int32_t> eas_type;
  model::FolderKind kind = model::FolderKind::User;
};

inline constexpr std::string_view FOLDER_COLUMNS =
    "f.id, f.parent_id, f.name, f.kind, c.unread, c.total, f.server_id, f.local, f.eas_type, f.sort_order";
inline constexpr std::string_view FOLDER_FROM = "folders f JOIN folder_counts c ON c.folder_id = f.id";

// The stored kind name; any other text (case differs, empty) is `user`.
model::FolderKind folder_kind_from_text(std::string_view text);
std::string_view folder_kind_name(model::FolderKind kind);

// Columns 0..9 of FOLDER_COLUMNS; negative counts read as 0.
DbResult<FolderRow> folder_from_row(const Statement& row, std::int64_t account_id);

// Reads.
model::Result<std::vector<FolderRow>> folder_rows(Store& store);
model::Result<std::vector<model::Folder>> list_folders(Store& store);
model::Result<FolderRow> get_folder(Store& store, std::int64_t folder_id);
model::Result<std::optional<std::int64_t>> folder_id_by_kind(Store& store, model::FolderKind kind);
model::Result<std::optional<std::int64_t>> folder_id_by_server_id(Store& store, std::string_view server_id);
// Server ids that match no folder, and failed lookups, are left out.
std::vector<std::int64_t> folder_ids_by_server_ids(Store& store, const std::vector<std::string>& server_ids);
model::Result<SyncState> sync_state(Store& store, std::int64_t folder_id);
model::Result<std::optional<std::string>> kv_get(Store& store, std::string_view key);

// Job bodies.
model::Result<std::vector<std::int64_t>> upsert_folders_job(Connection& conn, const std::vector<FolderEntry>& entries);
model::Result<void> delete_folders_job(Connection& conn, const std::vector<std::string>& server_ids);
model::Result<void> save_sync_state(Connection& conn, std::int64_t folder_id, const SyncState& state);
model::Result<void> kv_set_job(Connection& conn, std::string_view key, std::string_view value);
// The value under `key` as the writer's connection sees it, for read-modify-write jobs.
model::Result<std::optional<std::string>> kv_get_job(Connection& conn, std::string_view key);

// Writes: foreground, not durable; they return once the batch has committed.
model::Result<std::vector<std::int64_t>> write_upsert_folders(Store& store, std::vector<FolderEntry> entries);
model::Result<void> delete_folders(Store& store, std::vector<std::string> server_ids);
model::Result<void> write_save_sync_state(Store& store, std::int64_t folder_id, SyncState state);
model::Result<void> kv_set(Store& store, std::string key, std::string value);

}  // namespace morvane::store
