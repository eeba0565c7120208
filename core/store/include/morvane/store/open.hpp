// Opening an account database: where a store's folder lies, connection set-up, the migration
// runner (shared with app.db), the blob folders, and open_account_db, which runs the steps of
// opening a store up to the point where its writer thread starts. Every function runs on the
// caller's thread and touches only what it is given.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "morvane/model/error.hpp"
#include "morvane/store/options.hpp"
#include "morvane/store/schema.hpp"
#include "morvane/store/sqlite.hpp"

namespace morvane::store {

// `local` in the data folder for id 0, else `accounts/{id}`. No file-system access.
std::filesystem::path store_dir(const std::filesystem::path& data_dir, std::int64_t account_id);

// A read-write connection, creating the file when missing (READWRITE, CREATE, URI, NOMUTEX).
model::Result<Connection> open_connection(const std::filesystem::path& db_path);

// Busy timeout, foreign keys, page cache, mmap size, in-memory temp storage, a 64-statement
// prepared-statement cache.
model::Result<void> configure_connection(Connection& conn, const StoreOptions& options,
                                         std::int64_t cache_kib);

// Applies every step whose version is above "PRAGMA user_version", each in its own transaction
// with its version stored; a failing step is rolled back and ends the run. Returns the version
// reached (the stored one when nothing ran, which may be above the newest step).
model::Result<std::int64_t> run_migrations(Connection& conn, std::span<const Migration> steps);

// Bytes of blobs that are neither local nor pinned.
DbResult<std::int64_t> evictable_cache_bytes(Connection& conn);

struct BlobDirs {
  std::filesystem::path blobs;
  std::filesystem::path tmp;
};

// Creates the blob folder and its `tmp` folder (both private to the user) and empties `tmp` of
// files; leftovers that cannot be deleted, and sub-folders, stay.
model::Result<BlobDirs> prepare_blob_dirs(const std::filesystem::path& blobs_dir);

// Creates the folder and every missing parent, each new one readable by the user alone; the
// folder itself, if it existed, loses any access of group and others.
model::Result<void> create_private_dirs(const std::filesystem::path& dir);

// Creates a database file readable by the user alone when it does not exist yet; an existing
// one, and its -wal and -shm files, lose any access of group and others.
model::Result<void> create_private_db_file(const std::filesystem::path& db_path);

// Makes a new database at `db_path` whole or not at all: it is written under a temporary name
// beside it (`db_path` + ".new", removed first with its journal when a cut creation left it), its
// first pages set by `first_pragmas` and its schema by `steps`, synced, renamed into place and the
// folder synced. A crash at any point leaves either no file at `db_path` or the whole new one. A
// file another open put in place meanwhile is kept.
model::Result<void> create_db_whole(const std::filesystem::path& db_path, std::string_view first_pragmas,
                                    std::span<const Migration> steps);

// Sets SQLite's soft heap limit once per process; later calls, and limits of 0 or less, do
// nothing (a limit of 0 or less does not count as the first).
void apply_soft_heap_limit_once(std::int64_t limit);

// What is wrong with a database file that its own bytes can tell; `none` also for a missing file
// (a new store) and for failures that lie elsewhere (permissions, a full disk).
enum class StoreDamage : std::uint8_t { none, empty, not_a_database, malformed, newer_schema };

// "empty", "not_a_database", "malformed", "newer_schema"; "" for none.
std::string_view damage_name(StoreDamage damage);

// Checks of the file alone, without SQLite: a zero-length file (with no log beside it that holds
// its pages) is `empty`; a file shorter than the page count in its own header, with an empty or
// no log, is `malformed` (cut off). Anything else is `none` here.
StoreDamage check_db_file(const std::filesystem::path& db_path);

// check_db_file, then a read-only look through SQLite that writes nothing: not a database,
// malformed, or a schema newer than `newest`.
StoreDamage diagnose_db(const std::filesystem::path& db_path, std::int64_t newest);

// An account database opened, set up and migrated, with its blob folders ready.
struct OpenedAccountDb {
  Connection conn;
  std::filesystem::path db_path;
  std::uint64_t evictable_bytes = 0;
  BlobDirs blob_dirs;
};

// The steps of Store::open before the writer starts: the store folder, the soft heap limit,
// account.db (a missing one made by create_db_whole with the page size and auto-vacuum of a new
// store, private to the user; an existing file that check_db_file finds damaged is refused,
// never made new), WAL mode, connection set-up, the account migrations and the version check,
// the evictable byte count and the blob folders.
model::Result<OpenedAccountDb> open_account_db(const std::filesystem::path& dir,
                                               const StoreOptions& options);

}  // namespace morvane::store
