#include "morvane/store/open.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "morvane/store/search.hpp"

namespace morvane::store {

using model::AppError;
using model::ErrorKind;
using model::Result;

namespace {

AppError errno_error() { return AppError::from_io(std::error_code(errno, std::system_category())); }

// Syncs a file (or, with O_DIRECTORY, a folder) to the disk.
Result<void> sync_path(const std::filesystem::path& path, int flags) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | flags);
  if (fd < 0) return std::unexpected(errno_error());
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(AppError::from_errno(err));
  return {};
}

// Takes the group and other bits off an existing file or folder of ours; best effort, as a
// file system without modes (or a path not ours) keeps what it has.
void tighten(const std::filesystem::path& path, bool folder) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (folder ? O_DIRECTORY : 0));
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0 && st.st_uid == ::geteuid())
    (void)::fchmod(fd, st.st_mode & 0700);
  ::close(fd);
}

std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// A log that holds at least one frame (beyond its 32-byte header): the database's pages may be
// there and not yet in the file.
bool log_holds_frames(const std::filesystem::path& db_path) {
  std::filesystem::path wal = db_path;
  wal += "-wal";
  struct stat st {};
  return ::stat(wal.c_str(), &st) == 0 && st.st_size > 32;
}

// Refused before anything is written to it.
AppError newer_account_db(std::int64_t version) {
  return AppError::make(ErrorKind::Invalid, fmt::format("account DB schema v{} is newer than this build", version));
}

StoreDamage damage_of(const DbError& e) {
  switch (e.primary_code()) {
    case SQLITE_NOTADB: return StoreDamage::not_a_database;
    case SQLITE_CORRUPT: return StoreDamage::malformed;
    default: return StoreDamage::none;
  }
}

AppError damage_error(StoreDamage damage) {
  return AppError::make(ErrorKind::Io, damage == StoreDamage::empty
                                           ? "db: the database file is empty"
                                           : "db: database disk image is malformed (the file is cut short)");
}

}  // namespace

std::string_view damage_name(StoreDamage damage) {
  switch (damage) {
    case StoreDamage::none: return "";
    case StoreDamage::empty: return "empty";
    case StoreDamage::not_a_database: return "not_a_database";
    case StoreDamage::malformed: return "malformed";
    case StoreDamage::newer_schema: return "newer_schema";
  }
  return "";
}

StoreDamage check_db_file(const std::filesystem::path& db_path) {
  const int fd = ::open(db_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return StoreDamage::none;
  struct stat st {};
  unsigned char header[100];
  ssize_t got = -1;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) got = ::pread(fd, header, sizeof header, 0);
  ::close(fd);
  if (got < 0 || log_holds_frames(db_path)) return StoreDamage::none;
  if (st.st_size == 0) return StoreDamage::empty;
  static constexpr char kMagic[] = "SQLite format 3";  // with its terminating zero: 16 bytes
  if (std::memcmp(header, kMagic, std::min<std::size_t>(static_cast<std::size_t>(got), sizeof kMagic)) != 0) {
    return StoreDamage::none;  // not SQLite's at all: SQLite itself says so
  }
  if (got < static_cast<ssize_t>(sizeof header)) return StoreDamage::malformed;  // cut inside its header
  const std::uint32_t raw_size = (std::uint32_t{header[16]} << 8) | header[17];
  const std::uint64_t page_size = raw_size == 1 ? 65536 : raw_size;
  const std::uint32_t pages = be32(header + 28);
  // The header's page count holds only while the change counter matches the version stamp.
  const bool count_valid = be32(header + 24) == be32(header + 92);
  if (count_valid && pages > 0 && static_cast<std::uint64_t>(st.st_size) < pages * page_size) {
    return StoreDamage::malformed;
  }
  return StoreDamage::none;
}

StoreDamage diagnose_db(const std::filesystem::path& db_path, std::int64_t newest) {
  if (const StoreDamage d = check_db_file(db_path); d != StoreDamage::none) return d;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(db_path, ec)) return StoreDamage::none;
  // Immutable: no lock, no log, no shared-memory file; nothing beside the file is made or changed.
  std::string uri = "file:";
  for (const unsigned char c : std::filesystem::absolute(db_path, ec).string()) {
    if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_') {
      uri += static_cast<char>(c);
    } else {
      uri += fmt::format("%{:02X}", c);
    }
  }
  uri += "?immutable=1";
  auto conn = Connection::open(uri, open_flags::readonly | open_flags::uri);
  if (!conn) return damage_of(conn.error());
  auto version = conn->query_int("PRAGMA user_version");
  if (!version) return damage_of(version.error());
  if (*version > newest) return StoreDamage::newer_schema;
  if (auto tables = conn->query_int("SELECT count(*) FROM sqlite_schema"); !tables) return damage_of(tables.error());
  return StoreDamage::none;
}

std::filesystem::path store_dir(const std::filesystem::path& data_dir, std::int64_t account_id) {
  if (account_id == 0) return data_dir / "local";
  return data_dir / "accounts" / std::to_string(account_id);
}

Result<Connection> open_connection(const std::filesystem::path& db_path) {
  // With URI names on, a relative name beginning "file:" would be read as a URI.
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(db_path, ec);
  auto conn = Connection::open(ec ? db_path : absolute, open_flags::readwrite | open_flags::create |
                                                            open_flags::uri | open_flags::nomutex);
  if (!conn) return std::unexpected(map_sql_error(conn.error()));
  return std::move(*conn);
}

Result<void> configure_connection(Connection& conn, const StoreOptions& options,
                                  std::int64_t cache_kib) {
  if (auto r = conn.set_busy_timeout(options.busy_timeout); !r) {
    return std::unexpected(map_sql_error(r.error()));
  }
  const std::string pragmas = fmt::format(
      "PRAGMA foreign_keys=ON; PRAGMA cache_size=-{}; PRAGMA mmap_size={}; PRAGMA temp_store=MEMORY;",
      cache_kib, options.mmap_size);
  if (auto r = conn.exec(pragmas); !r) return std::unexpected(map_sql_error(r.error()));
  if (auto r = register_rank_function(conn); !r) return std::unexpected(map_sql_error(r.error()));
  conn.set_statement_cache_capacity(64);
  return {};
}

Result<std::int64_t> run_migrations(Connection& conn, std::span<const Migration> steps) {
  auto stored = conn.query_int("PRAGMA user_version");
  if (!stored) return std::unexpected(map_sql_error(stored.error()));
  std::int64_t v = *stored;
  for (const Migration& step : steps) {
    if (v >= step.version) continue;
    auto run = [&]() -> DbResult<void> {
      if (auto r = conn.exec("BEGIN DEFERRED"); !r) return r;
      if (auto r = conn.exec(step.sql); !r) return r;
      if (auto r = conn.exec(fmt::format("PRAGMA user_version = {}", step.version)); !r) return r;
      return conn.exec("COMMIT");
    };
    if (auto r = run(); !r) {
      if (!conn.is_autocommit()) (void)conn.exec("ROLLBACK");
      return std::unexpected(map_sql_error(r.error()));
    }
    v = step.version;
  }
  return v;
}

DbResult<std::int64_t> evictable_cache_bytes(Connection& conn) {
  return conn.query_int("SELECT coalesce(sum(size), 0) FROM blobs WHERE local = 0 AND pinned = 0");
}

Result<void> create_private_db_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  if (errno != EEXIST) return std::unexpected(errno_error());
  // SQLite gives a new log and shared-memory file the mode of the database file; files made
  // before the database was private keep theirs unless tightened here.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::filesystem::path p = path;
    p += suffix;
    tighten(p, false);
  }
  return {};
}

Result<void> create_private_dirs(const std::filesystem::path& dir) {
  std::filesystem::path path;
  for (const auto& part : dir) {
    path /= part;
    if (part == path.root_path() || part.empty()) continue;
    if (::mkdir(path.c_str(), 0700) == 0) continue;
    if (errno != EEXIST) return std::unexpected(errno_error());
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(errno_error());
  if (!S_ISDIR(st.st_mode)) return std::unexpected(AppError::from_errno(ENOTDIR));
  tighten(dir, true);
  return {};
}

Result<BlobDirs> prepare_blob_dirs(const std::filesystem::path& blobs_dir) {
  BlobDirs dirs{blobs_dir, blobs_dir / "tmp"};
  if (auto r = create_private_dirs(dirs.blobs); !r) return std::unexpected(std::move(r.error()));
  if (auto r = create_private_dirs(dirs.tmp); !r) return std::unexpected(std::move(r.error()));
  if (DIR* d = ::opendir(dirs.tmp.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      // unlink refuses folders, which stay.
      (void)::unlinkat(::dirfd(d), e->d_name, 0);
    }
    ::closedir(d);
  }
  return dirs;
}

void apply_soft_heap_limit_once(std::int64_t limit) {
  static std::mutex mu;
  static bool applied = false;
  if (limit <= 0) return;
  std::lock_guard lock(mu);
  if (applied) return;
  sqlite3_soft_heap_limit64(limit);
  applied = true;
}

Result<void> create_db_whole(const std::filesystem::path& db_path, std::string_view first_pragmas,
                             std::span<const Migration> steps) {
  std::filesystem::path temp = db_path;
  temp += ".new";
  // What a creation cut before left behind: never a store, as it was never put in place.
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    std::filesystem::path p = temp;
    p += suffix;
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) return std::unexpected(errno_error());
  }
  if (auto r = create_private_db_file(temp); !r) return r;
  {
    auto conn = open_connection(temp);
    if (!conn) return std::unexpected(std::move(conn.error()));
    // A rollback journal, synced at each commit: the file alone holds the schema once it is written.
    const std::string pragmas = fmt::format("{} PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL;", first_pragmas);
    if (auto r = conn->exec(pragmas); !r) return std::unexpected(map_sql_error(r.error()));
    if (auto r = run_migrations(*conn, steps); !r) return std::unexpected(std::move(r.error()));
  }
  if (auto r = sync_path(temp, 0); !r) return r;
  // Never over a file put there meanwhile: a file system without the atomic form gets a link.
  int placed = ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, db_path.c_str(), RENAME_NOREPLACE);
  if (placed != 0 && (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP)) placed = ::link(temp.c_str(), db_path.c_str());
  const int err = errno;
  (void)::unlink(temp.c_str());
  // Another open put its new store in place first: that one is whole too.
  if (placed != 0 && err != EEXIST) return std::unexpected(AppError::from_errno(err));
  return sync_path(db_path.parent_path(), O_DIRECTORY);
}

Result<OpenedAccountDb> open_account_db(const std::filesystem::path& dir, const StoreOptions& options) {
  if (auto r = create_private_dirs(dir); !r) return std::unexpected(std::move(r.error()));
  const std::filesystem::path db_path = dir / "account.db";
  apply_soft_heap_limit_once(options.soft_heap_limit);
  // Opened as it is, an empty file would become a new store, and a cut one might run for a while.
  if (const StoreDamage d = check_db_file(db_path); d != StoreDamage::none) return std::unexpected(damage_error(d));
  struct stat existing {};
  if (::lstat(db_path.c_str(), &existing) != 0) {
    if (errno != ENOENT) return std::unexpected(errno_error());
    // The page size goes first: set after auto_vacuum, SQLite keeps its default size once WAL
    // mode is entered. Both are fixed when the database is first written.
    if (auto r = create_db_whole(db_path, "PRAGMA page_size=8192; PRAGMA auto_vacuum=INCREMENTAL;",
                                 schema::kAccountMigrations);
        !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  if (auto r = create_private_db_file(db_path); !r) return std::unexpected(std::move(r.error()));

  auto conn = open_connection(db_path);
  if (!conn) return std::unexpected(std::move(conn.error()));
  // Before the first statement: a connection still closing (its last checkpoint) holds the file
  // for a moment, and without a busy handler that moment would refuse the store.
  if (auto r = conn->set_busy_timeout(options.busy_timeout); !r) return std::unexpected(map_sql_error(r.error()));

  auto version = conn->query_int("PRAGMA user_version");
  if (!version) return std::unexpected(map_sql_error(version.error()));
  if (*version > schema::kAccountVersion) return std::unexpected(newer_account_db(*version));
  if (auto r = conn->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA wal_autocheckpoint=4000;");
      !r) {
    return std::unexpected(map_sql_error(r.error()));
  }
  if (auto r = configure_connection(*conn, options, options.writer_cache_kib); !r) {
    return std::unexpected(std::move(r.error()));
  }

  auto reached = run_migrations(*conn, schema::kAccountMigrations);
  if (!reached) return std::unexpected(std::move(reached.error()));
  if (*reached > schema::kAccountVersion) return std::unexpected(newer_account_db(*reached));

  auto evictable = evictable_cache_bytes(*conn);
  if (!evictable) return std::unexpected(map_sql_error(evictable.error()));

  auto blob_dirs = prepare_blob_dirs(dir / "blobs");
  if (!blob_dirs) return std::unexpected(std::move(blob_dirs.error()));

  return OpenedAccountDb{std::move(*conn), db_path,
                         static_cast<std::uint64_t>(std::max<std::int64_t>(*evictable, 0)),
                         std::move(*blob_dirs)};
}

}  // namespace morvane::store
