/*
 * Checks how a store on disk is created, migrated, reopened and refused. Most tests prepare a
 * database file through a bare connection or an earlier open, run open_account_db on its folder,
 * and then look at the file again through SQL, file modes or raw bytes. Damaged files also go
 * through check_db_file and diagnose_db, which must name the damage while the file stays byte for
 * byte as it was. One test forks child processes that are killed in the middle of creating a
 * store, to show that the next open always finds either nothing or a whole database.
 */
#include "morvane/store/open.hpp"
#include "morvane/store/app_db.hpp"
#include "morvane/store/schema.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "temp_dir.hpp"

namespace morvane::store {
namespace {

using model::ErrorKind;
namespace fs = std::filesystem;

// Permission bits with the setuid, setgid and sticky bits included. A path that cannot be read
// gives 0, which equals none of the expected modes, so a missing file fails the check.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Reads one integer. A failing query is reported with its SQL and gives -1, so the test carries on
// to its other checks.
std::int64_t value(Connection& c, std::string_view sql) {
  auto v = c.query_int(sql);
  EXPECT_TRUE(v) << sql;
  return v.value_or(-1);
}

// Opens the file without the store's own checks or migrations, which lets a test build old, newer
// or damaged databases. ASSERT macros need a void function, so a failed open aborts the process
// here.
Connection raw_open(const fs::path& path) {
  auto c = Connection::open(path, open_flags::readwrite | open_flags::create);
  if (!c) std::abort();
  return std::move(*c);
}

// Only id 0 is the local store; every other id in the list, the negative one included, gets its
// own folder under accounts.
TEST(StoreDir, NamesTheLocalStoreAndAccountFolders) {
  const fs::path data = "/data";
  EXPECT_EQ(store_dir(data, 0), fs::path("/data/local"));
  EXPECT_EQ(store_dir(data, 17), fs::path("/data/accounts/17"));
  EXPECT_EQ(store_dir(data, -3), fs::path("/data/accounts/-3"));
}

TEST(OpenAccountDb, NewStoreIsPrivateMigratedAndInWalMode) {
  testing::TempDir tmp;
  // Neither data nor accounts exists yet, so the open has to create the whole chain, and the modes
  // of the parents are checked along with the store's own folders.
  const fs::path dir = tmp.path() / "data" / "accounts" / "17";
  auto db = open_account_db(dir, StoreOptions{});
  ASSERT_TRUE(db) << db.error().message;
  Connection& c = db->conn;
  EXPECT_EQ(value(c, "PRAGMA user_version"), schema::kAccountVersion);
  EXPECT_EQ(value(c, "PRAGMA page_size"), 8192);
  EXPECT_EQ(value(c, "PRAGMA auto_vacuum"), 2);  // incremental
  // Compared inside SQL because value reads integers only, while the journal mode is text.
  EXPECT_EQ(value(c, "SELECT journal_mode = 'wal' FROM pragma_journal_mode"), 1);
  EXPECT_EQ(value(c, "PRAGMA synchronous"), 1);  // NORMAL
  EXPECT_EQ(value(c, "PRAGMA foreign_keys"), 1);
  // A sound database answers with a single 'ok' row, so any row left after the filter is a fault.
  EXPECT_EQ(value(c, "SELECT count(*) FROM pragma_integrity_check WHERE integrity_check <> 'ok'"), 0);
  EXPECT_EQ(value(c, "SELECT count(*) FROM pragma_foreign_key_check"), 0);
  EXPECT_EQ(db->evictable_bytes, 0u);
  EXPECT_EQ(db->blob_dirs.blobs, dir / "blobs");
  EXPECT_EQ(db->blob_dirs.tmp, dir / "blobs" / "tmp");

  ASSERT_TRUE(c.exec("INSERT INTO kv VALUES ('k', 'v')"));  // makes sure the log exists
  for (const fs::path& d : {tmp.path() / "data", tmp.path() / "data" / "accounts", dir, dir / "blobs",
                            dir / "blobs" / "tmp"}) {
    EXPECT_EQ(mode_of(d), 0700u) << d;
  }
  // The log and the shared memory file hold store content too, so they need the same private mode
  // as the database.
  for (const char* f : {"account.db", "account.db-wal", "account.db-shm"}) {
    EXPECT_EQ(mode_of(dir / f), 0600u) << f;
  }
}

TEST(OpenAccountDb, ReopeningRunsNoMigrationAndKeepsData) {
  testing::TempDir tmp;
  std::int64_t schema_cookie = 0;
  {
    auto db = open_account_db(tmp.path(), StoreOptions{});
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->conn.exec("INSERT INTO folders(id, name, kind) VALUES (1, 'Inbox', 'inbox')"));
    // SQLite raises this number with every schema change, so an equal value after the reopen shows
    // that no migration step touched the schema.
    schema_cookie = value(db->conn, "PRAGMA schema_version");
  }
  auto again = open_account_db(tmp.path(), StoreOptions{});
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(value(again->conn, "PRAGMA schema_version"), schema_cookie);
  EXPECT_EQ(value(again->conn, "PRAGMA user_version"), schema::kAccountVersion);
  // The test only inserted into folders; the matching counts row came with it and survived the
  // reopen.
  EXPECT_EQ(value(again->conn, "SELECT count(*) FROM folder_counts WHERE folder_id = 1"), 1);
}

// A store another connection holds for a moment (as the last one of a stopping engine does while
// it checkpoints on close) is waited for within the busy timeout, not refused at once.
TEST(OpenAccountDb, AStoreHeldForAMomentIsWaitedFor) {
  testing::TempDir tmp;
  { ASSERT_TRUE(open_account_db(tmp.path(), StoreOptions{})); }
  // Optional so that the thread below can close the connection by resetting it.
  std::optional<Connection> holder = raw_open(tmp.path() / "account.db");
  // In exclusive locking mode the lock is kept after COMMIT and ends only when the connection
  // closes, so the store stays held until the reset.
  ASSERT_TRUE(holder->exec("PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; "
                           "INSERT INTO folders(id, name, kind) VALUES (1, 'Inbox', 'inbox'); COMMIT;"));
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    holder.reset();
  });
  StoreOptions options;
  // Far longer than the 300 milliseconds of the hold, so a slow machine does not turn the wait
  // into a failure.
  options.busy_timeout = std::chrono::seconds(10);
  auto db = open_account_db(tmp.path(), options);
  // Joined before the first ASSERT: an early return with the thread still joinable would end the
  // whole process.
  release.join();
  ASSERT_TRUE(db) << db.error().message;
  EXPECT_EQ(value(db->conn, "SELECT count(*) FROM folders"), 1);
}

TEST(OpenAccountDb, VersionOneDatabaseIsBroughtUpByTheLaterSteps) {
  testing::TempDir tmp;
  {
    Connection c = raw_open(tmp.path() / "account.db");
    ASSERT_TRUE(c.exec("PRAGMA foreign_keys=ON"));
    // Applies just the first step, which leaves the file as a store of version 1 for the real open
    // to bring up.
    auto v = run_migrations(c, std::span(schema::kAccountMigrations).first(1));
    ASSERT_EQ(v, model::Result<std::int64_t>(1));
    ASSERT_TRUE(c.exec("INSERT INTO folders(id, name, kind) VALUES (1, 'Cal', 'calendar');"
                       "INSERT INTO events(folder_id, uid, start, end, recurrence_json) "
                       "VALUES (1, 'u', 500, 600, '{}')"));
  }
  auto db = open_account_db(tmp.path(), StoreOptions{});
  ASSERT_TRUE(db) << db.error().message;
  EXPECT_EQ(value(db->conn, "PRAGMA user_version"), schema::kAccountVersion);
  // The event existed before the span columns were filled, so the later steps must compute them:
  // the start is copied as 500, and an event with a recurrence gets an open end instead of 600.
  EXPECT_EQ(value(db->conn, "SELECT span_start = 500 AND span_end IS NULL FROM events"), 1);
  EXPECT_EQ(value(db->conn, "SELECT count(*) FROM pragma_table_info('messages') WHERE name = 'keywords'"), 1);
  EXPECT_EQ(value(db->conn, "SELECT count(*) FROM pragma_table_info('contacts') WHERE name = 'server_unread'"), 1);
  EXPECT_EQ(value(db->conn, "SELECT count(*) FROM pragma_table_info('events') WHERE name = 'server_unread'"), 1);
}

TEST(OpenAccountDb, OutboxRowsOfAVersionThreeStoreGetASendIdEach) {
  testing::TempDir tmp;
  {
    Connection c = raw_open(tmp.path() / "account.db");
    ASSERT_TRUE(c.exec("PRAGMA foreign_keys=ON"));
    auto v = run_migrations(c, std::span(schema::kAccountMigrations).first(3));
    ASSERT_EQ(v, model::Result<std::int64_t>(3));
    // Two rows in different states, written before outbox rows had a send id.
    ASSERT_TRUE(c.exec("INSERT INTO drafts(id, account_id, saved_at) VALUES (1, 1, 10), (2, 1, 20);"
                       "INSERT INTO outbox(draft_id, state, queued_at) VALUES (1, 'sending', 10), (2, 'queued', 20)"));
  }
  auto db = open_account_db(tmp.path(), StoreOptions{});
  ASSERT_TRUE(db) << db.error().message;
  EXPECT_EQ(value(db->conn, "PRAGMA user_version"), schema::kAccountVersion);
  // Counts distinct ids of 32 lowercase hex digits; the GLOB pattern matches a text with any other
  // character in it. The result 2 means that both rows got an id and that the ids differ.
  EXPECT_EQ(value(db->conn, "SELECT count(DISTINCT send_id) FROM outbox WHERE length(send_id) = 32 "
                            "AND send_id NOT GLOB '*[^0-9a-f]*'"),
            2);
  // The row that was being sent keeps its state through the migration.
  EXPECT_EQ(value(db->conn, "SELECT count(*) FROM outbox WHERE state = 'sending'"), 1);
}

TEST(RunMigrations, AFailedStepIsRolledBackAndKeepsTheVersionItHad) {
  testing::TempDir tmp;
  Connection c = raw_open(tmp.path() / "x.db");
  // The third step does two valid things before it fails, so the checks can tell a full rollback
  // of the step from one that only drops the failing statement.
  const Migration steps[] = {
      {1, "CREATE TABLE a(x INTEGER);"},
      {2, "CREATE TABLE b(x INTEGER); INSERT INTO a VALUES (1);"},
      {3, "CREATE TABLE c(x INTEGER); INSERT INTO a VALUES (2); INSERT INTO nowhere VALUES (1);"},
  };
  auto r = run_migrations(c, steps);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), model::AppError::make(ErrorKind::Io, "db: no such table: nowhere"));
  // No transaction may be left open, or the connection could not start the next run.
  EXPECT_TRUE(c.is_autocommit());
  EXPECT_EQ(value(c, "PRAGMA user_version"), 2);
  EXPECT_EQ(value(c, "SELECT count(*) FROM sqlite_master WHERE name IN ('a', 'b')"), 2);
  EXPECT_EQ(value(c, "SELECT count(*) FROM sqlite_master WHERE name = 'c'"), 0);
  // Only the 1 from step two is there; the 2 that step three had inserted is gone.
  EXPECT_EQ(value(c, "SELECT group_concat(x) = '1' FROM a"), 1);

  // Mended, the next run resumes from the stored version.
  const Migration fixed[] = {steps[0], steps[1], {3, "CREATE TABLE c(x INTEGER);"}};
  EXPECT_EQ(run_migrations(c, fixed), model::Result<std::int64_t>(3));
  // Still one row: steps one and two were not run again, or step two would have added a second.
  EXPECT_EQ(value(c, "SELECT count(*) FROM a"), 1);
  // At the newest version a further run does nothing; repeating step three would fail, as its
  // table exists.
  EXPECT_EQ(run_migrations(c, fixed), model::Result<std::int64_t>(3));
}

TEST(OpenAccountDb, RefusesADatabaseFromANewerBuildWithoutTouchingIt) {
  testing::TempDir tmp;
  {
    Connection c = raw_open(tmp.path() / "account.db");
    // A version far above any step this build has, with one table of its own.
    ASSERT_TRUE(c.exec("CREATE TABLE future(x INTEGER); PRAGMA user_version = 99;"));
  }
  auto db = open_account_db(tmp.path(), StoreOptions{});
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error(), model::AppError::make(ErrorKind::Invalid, "account DB schema v99 is newer than this build"));
  Connection c = raw_open(tmp.path() / "account.db");
  EXPECT_EQ(value(c, "PRAGMA user_version"), 99);
  // Still the single foreign table, so no step ran before the refusal.
  EXPECT_EQ(value(c, "SELECT count(*) FROM sqlite_master WHERE type = 'table'"), 1);
}

std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Replaces the whole content; the stream is a temporary, so the file is flushed and closed when
// the statement ends.
void write_bytes(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// A store as a past run left it: written, closed, its log folded into the file.
void make_store(const fs::path& dir) {
  // Closing happens when db leaves this function. The damage tests need that, as pages still in a
  // log could cover up what they do to the main file.
  auto db = open_account_db(dir, StoreOptions{});
  ASSERT_TRUE(db) << db.error().message;
  ASSERT_TRUE(db->conn.exec("INSERT INTO kv(key, value) VALUES ('note', 'kept')"));
}

TEST(OpenAccountDb, ADamagedFileIsRefusedAsItIsAndToldApart) {
  // Each case damages a sound store in its own way and names the diagnosis expected for it.
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> damage;
    StoreDamage expected;
  };
  const std::vector<Case> cases = {
      {"cut in half",
       [](const fs::path& db) { fs::resize_file(db, fs::file_size(db) / 2); },
       StoreDamage::malformed},
      {"cut inside its header", [](const fs::path& db) { fs::resize_file(db, 60); }, StoreDamage::malformed},
      {"random bytes",
       [](const fs::path& db) {
         // A fixed seed gives the same junk on every run, so a failure can be repeated.
         std::mt19937 rng(7);
         std::string junk(65536, '\0');
         for (char& c : junk) c = static_cast<char>(rng());
         write_bytes(db, junk);
       },
       StoreDamage::not_a_database},
      {"a newer schema",
       [](const fs::path& db) {
         // The connection closes at the end of the lambda, before the bytes are taken for
         // comparison.
         Connection c = raw_open(db);
         ASSERT_TRUE(c.exec("PRAGMA user_version = 99"));
       },
       StoreDamage::newer_schema},
      {"empty", [](const fs::path& db) { fs::resize_file(db, 0); }, StoreDamage::empty},
      {"a lost page of the schema",
       [](const fs::path& db) {
         std::string bytes = file_bytes(db);
         // Keeps the 100 byte file header and overwrites the rest of the first 8192 byte page,
         // where the schema table begins. The file still looks like a database of the right
         // length, and only reading it shows the loss.
         std::fill(bytes.begin() + 100, bytes.begin() + 8192, '\xff');
         write_bytes(db, bytes);
       },
       StoreDamage::malformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    make_store(tmp.path());
    const fs::path db_path = tmp.path() / "account.db";
    c.damage(db_path);
    // Taken after the damage and before the open, so the comparison at the end covers both the
    // refused open and the diagnosis.
    const std::string before = file_bytes(db_path);
    // The file check alone catches the cut files and the empty one. Random bytes, a newer schema
    // and a lost page pass it and are only told apart by diagnose_db.
    EXPECT_EQ(check_db_file(db_path) != StoreDamage::none,
              c.expected == StoreDamage::empty || c.name.starts_with("cut"));

    auto db = open_account_db(tmp.path(), StoreOptions{});
    ASSERT_FALSE(db) << "opened as if sound";
    EXPECT_EQ(diagnose_db(db_path, schema::kAccountVersion), c.expected);
    EXPECT_EQ(file_bytes(db_path), before) << "the failed open changed the file";
  }
}

TEST(OpenAccountDb, OnlyAMissingFileIsANewStoreAndASoundOneIsNotDamaged) {
  testing::TempDir tmp;
  // No file at all is not damage, unlike the empty file in the test above: one means a new store,
  // the other a store that lost its content.
  EXPECT_EQ(diagnose_db(tmp.path() / "account.db", schema::kAccountVersion), StoreDamage::none);
  make_store(tmp.path());
  EXPECT_EQ(check_db_file(tmp.path() / "account.db"), StoreDamage::none);
  EXPECT_EQ(diagnose_db(tmp.path() / "account.db", schema::kAccountVersion), StoreDamage::none);
  auto again = open_account_db(tmp.path(), StoreOptions{});
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(value(again->conn, "SELECT count(*) FROM kv WHERE key = 'note'"), 1);
  // Open, its pages partly in the log: neither the file's length nor its header is held against it.
  ASSERT_TRUE(again->conn.exec("CREATE TABLE grown(x BLOB); INSERT INTO grown VALUES (zeroblob(200000));"));
  EXPECT_EQ(check_db_file(tmp.path() / "account.db"), StoreDamage::none);
}

// A new store whose creation was cut: a child process creates it and is killed (SIGXFSZ) once
// it has written a given number of bytes, its own limit, or ends at the moment the new store is
// whole. Each point must leave either no store, which the next open makes new, or a whole one;
// for account.db and for app.db.
TEST(OpenAccountDb, ACreationCutAnywhereLeavesNoStoreOrAWholeOne) {
  // Lets the same cuts run against both databases, each with its own file name, schema version and
  // way of opening.
  struct Opener {
    const char* file;
    std::int64_t version;
    std::function<bool(const fs::path&)> open;  // true when it opened
  };
  const Opener openers[] = {
      {"account.db", schema::kAccountVersion,
       [](const fs::path& dir) { return open_account_db(dir, StoreOptions{}).has_value(); }},
      {"app.db", schema::kAppVersion, [](const fs::path& dir) { return AppDb::open(dir).has_value(); }},
  };
  for (const Opener& o : openers) {
    bool some_cut = false;
    // Runs from a limit that stops the first written byte, through sizes around one 8192 byte
    // page, up to no limit at all.
    for (const rlim_t limit : {rlim_t{0}, rlim_t{100}, rlim_t{4096}, rlim_t{8192}, rlim_t{20000}, rlim_t{65536},
                               rlim_t{200000}, RLIM_INFINITY}) {
      SCOPED_TRACE(fmt::format("{}, {}", o.file, limit == RLIM_INFINITY ? "uncut" : fmt::format("cut after {} bytes", limit)));
      testing::TempDir tmp;
      const fs::path db_path = tmp.path() / o.file;
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      // The child ends through _exit, which runs no destructors, so its copies of the parent's
      // objects, tmp among them, do not act on the folder the parent still needs.
      if (pid == 0) {
        // The killing signal would dump core by default; a limit of 0 keeps core files from being
        // written.
        const rlimit no_core{0, 0};
        // This limit caps the size of a file the process may write, and going past it raises
        // SIGXFSZ, which kills the process unless it is handled. It is set in the child alone, so
        // the parent's later open runs without it.
        const rlimit cap{limit, limit};
        (void)::setrlimit(RLIMIT_CORE, &no_core);
        (void)::setrlimit(RLIMIT_FSIZE, &cap);
        ::_exit(o.open(tmp.path()) ? 0 : 1);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      const bool cut = WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ;
      // Only two endings count: killed by the limit, or a finished open. An open that returned an
      // error under the limit fails the test.
      EXPECT_TRUE(cut || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << "status " << status;
      some_cut |= cut;
      // The file may be missing after a cut. If it is there, it must already be whole, as a half
      // written one would be taken for a damaged store.
      if (fs::exists(db_path)) {
        EXPECT_EQ(check_db_file(db_path), StoreDamage::none);
        EXPECT_EQ(diagnose_db(db_path, o.version), StoreDamage::none);
      }

      EXPECT_TRUE(o.open(tmp.path())) << "the next open refused it";
      ASSERT_TRUE(fs::exists(db_path));
      Connection c = raw_open(db_path);
      EXPECT_EQ(value(c, "PRAGMA user_version"), o.version);
      EXPECT_EQ(value(c, "SELECT count(*) FROM pragma_integrity_check WHERE integrity_check <> 'ok'"), 0);
      EXPECT_EQ(mode_of(db_path), 0600u);
      // The next open must also clear away, or finish with, any file ending in ".new" that the
      // killed child left.
      for (const auto& entry : fs::directory_iterator(tmp.path())) {
        EXPECT_FALSE(entry.path().filename().string().ends_with(".new")) << "left behind: " << entry.path();
      }
    }
    // Without a single kill the loop would have tested only complete creations, so at least one
    // limit has to take effect for each database.
    EXPECT_TRUE(some_cut) << o.file << ": no limit cut the creation";
  }
}

TEST(OpenAccountDb, EmptiesTheBlobTmpFolderButKeepsSubFolders) {
  testing::TempDir tmp;
  const fs::path t = tmp.path() / "blobs" / "tmp";
  fs::create_directories(t / "sub");
  // Stands for a blob write that a past run did not finish; the open removes it, but does not
  // descend into the folder next to it.
  std::ofstream(t / "partial") << "x";
  std::ofstream(t / "sub" / "inner") << "y";
  auto db = open_account_db(tmp.path(), StoreOptions{});
  ASSERT_TRUE(db) << db.error().message;
  EXPECT_FALSE(fs::exists(t / "partial"));
  EXPECT_TRUE(fs::exists(t / "sub" / "inner"));
}

TEST(OpenAccountDb, FolderThatCannotBeCreatedIsAnIoError) {
  testing::TempDir tmp;
  // A regular file stands where a parent folder is needed, so creating the store folder fails with
  // ENOTDIR, number 20, and the message carries the system's text and that number.
  std::ofstream(tmp.path() / "file") << "x";
  auto db = open_account_db(tmp.path() / "file" / "store", StoreOptions{});
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().kind, ErrorKind::Io);
  EXPECT_EQ(db.error().message, "Not a directory (os error 20)");
}

TEST(SoftHeapLimit, TheFirstPositiveLimitWins) {
  // An argument of -1 reads the limit without changing it. The limit belongs to the whole process,
  // so stores opened by earlier tests may already have set it.
  const std::int64_t before = sqlite3_soft_heap_limit64(-1);
  // Zero sets nothing and does not use up the single chance, so the positive value after it can
  // still take effect.
  apply_soft_heap_limit_once(0);
  EXPECT_EQ(sqlite3_soft_heap_limit64(-1), before);
  apply_soft_heap_limit_once(123456789);
  const std::int64_t first = sqlite3_soft_heap_limit64(-1);
  // Nothing in this process set it before, or an earlier store did and keeps its value.
  EXPECT_EQ(first, before == 0 ? 123456789 : before);
  // A later, smaller limit is ignored, because the first positive one has already been settled for
  // the process.
  apply_soft_heap_limit_once(1000000);
  EXPECT_EQ(sqlite3_soft_heap_limit64(-1), first);
}

}  // namespace
}  // namespace morvane::store
