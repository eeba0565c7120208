/*
 * Exercises the SQLite wrapper against real databases: binding and typed reads, the statement
 * cache, savepoints and the translation of errors. Most tests run in memory; the error test needs
 * a file, because two connections must contend for one lock. A failed call yields a DbError, and
 * map_sql_error turns that into the application's error kind and a message starting with "db: ",
 * apart from the not-found and cancelled cases.
 */
#include "morvane/store/sqlite.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "temp_dir.hpp"

namespace morvane::store {
namespace {

using model::ErrorKind;

// Each call gives a separate, empty database. It aborts on failure because gtest's ASSERT macros
// can't be used in a function that returns a value.
Connection open_memory() {
  auto c = Connection::open(":memory:", open_flags::readwrite | open_flags::create);
  if (!c) std::abort();
  return std::move(*c);
}

TEST(Sqlite, BoundValuesComeBackWithTheirTypes) {
  Connection c = open_memory();
  auto st = c.prepare("SELECT ?1, ?2, ?3, ?4, ?5, ?6");
  ASSERT_TRUE(st);
  const std::vector<std::uint8_t> bytes = {0, 1, 255};
  // Parameters count from 1 but result columns from 0, so ?1 is read back as column 0. The empty
  // optional is bound as NULL.
  ASSERT_TRUE(st->bind_all(std::int64_t{-7}, std::optional<std::string>{}, std::string("héllo"),
                           bytes, true, 2.5));
  ASSERT_EQ(st->step(), DbResult<bool>(true));
  EXPECT_EQ(*st->get<std::int64_t>(0), -7);
  EXPECT_EQ(*st->get<std::optional<std::string>>(1), std::nullopt);
  EXPECT_EQ(*st->get<std::string>(2), "héllo");
  EXPECT_EQ(*st->get<std::vector<std::uint8_t>>(3), bytes);
  EXPECT_EQ(*st->get<bool>(4), true);
  EXPECT_EQ(*st->get<double>(5), 2.5);
  // The SELECT yields a single row, so the second step reports the end with false, not with an
  // error.
  EXPECT_EQ(st->step(), DbResult<bool>(false));
}

TEST(Sqlite, RefusesValuesThatDoNotFitTheColumnType) {
  Connection c = open_memory();
  // as_text picks the getter: string when true, 32-bit integer when false. 4294967296 is 2^32, one
  // more than 32 bits can hold. In x'c328' the lead byte c3 needs a continuation byte, which 28 is
  // not; e282 is a three-byte form cut short.
  struct Case {
    const char* sql;
    bool as_text;
    std::string message;
  } cases[] = {
      {"SELECT NULL", false, "invalid column type Null at index 0"},
      {"SELECT 'x'", false, "invalid column type Text at index 0"},
      {"SELECT 1", true, "invalid column type Integer at index 0"},
      {"SELECT 4294967296", false, "integer 4294967296 out of range at column 0"},
      {"SELECT CAST(x'c328' AS TEXT)", true, "invalid UTF-8 at column 0"},
      // Past a run of ASCII longer than a machine word, and at the very end.
      {"SELECT CAST(x'6162636465666768696aff' AS TEXT)", true, "invalid UTF-8 at column 0"},
      {"SELECT CAST(x'6162636465666768696ae282' AS TEXT)", true, "invalid UTF-8 at column 0"},
      // Overlong forms, a surrogate, and a code point above U+10FFFF.
      {"SELECT CAST(x'c0af' AS TEXT)", true, "invalid UTF-8 at column 0"},
      {"SELECT CAST(x'e080af' AS TEXT)", true, "invalid UTF-8 at column 0"},
      {"SELECT CAST(x'eda080' AS TEXT)", true, "invalid UTF-8 at column 0"},
      {"SELECT CAST(x'f4908080' AS TEXT)", true, "invalid UTF-8 at column 0"},
  };
  for (const auto& tc : cases) {
    auto st = c.prepare(tc.sql);
    ASSERT_TRUE(st) << tc.sql;
    ASSERT_EQ(st->step(), DbResult<bool>(true));
    const DbError e = tc.as_text ? st->get<std::string>(0).error() : st->get<std::int32_t>(0).error();
    EXPECT_EQ(e.kind, DbError::Kind::Other) << tc.sql;
    EXPECT_EQ(e.message, tc.message) << tc.sql;
    // Mapping keeps the text as it is and puts the prefix in front.
    EXPECT_EQ(map_sql_error(e).message, "db: " + tc.message);
  }
}

TEST(Sqlite, ReadsEveryValidUtf8Form) {
  Connection c = open_memory();
  // One to four bytes, after and between ASCII runs of more than a machine word.
  const std::string text = "abcdefghij\u00e9klmnopqrst\u20ac\U0010FFFFuvwxyzabcd\U0001F600";
  // U+10FFFF is the highest code point there is; the bytes f4908080 refused above would be the
  // next one, U+110000.
  auto st = c.prepare("SELECT ?1");
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->bind_all(text));
  ASSERT_EQ(st->step(), DbResult<bool>(true));
  EXPECT_EQ(*st->get<std::string>(0), text);
}

TEST(Sqlite, BindAllChecksTheParameterCount) {
  Connection c = open_memory();
  auto st = c.prepare("SELECT ?1 + ?2");
  ASSERT_TRUE(st);
  // SQLite reads an unbound parameter as NULL, so without the count check this statement would
  // quietly compute 1 + NULL.
  auto r = st->bind_all(1);
  ASSERT_FALSE(r);
  EXPECT_EQ(map_sql_error(r.error()).kind, ErrorKind::Io);
  EXPECT_EQ(r.error().message, "wrong number of parameters: the statement takes 2, 1 given");
}

TEST(Sqlite, StatementCacheReusesIdleStatementsAndClearsTheirBindings) {
  Connection c = open_memory();
  // With room for one idle statement, the two borrowed below can't both be kept.
  c.set_statement_cache_capacity(1);
  sqlite3_stmt* first = nullptr;
  {
    auto st = c.prepare_cached("SELECT ?1");
    ASSERT_TRUE(st);
    // Kept for comparison only; the pointer is not followed after the borrower ends.
    first = (*st)->raw();
    // Leaves a 5 behind on purpose, for the next block to look for.
    ASSERT_TRUE((*st)->bind(1, 5));
    // A second borrower of the same text while the first is out gets its own statement.
    auto other = c.prepare_cached("SELECT ?1");
    ASSERT_TRUE(other);
    EXPECT_NE((*other)->raw(), first);
  }
  {
    auto st = c.prepare_cached("SELECT ?1");
    ASSERT_TRUE(st);
    // Nothing is bound this time, so a cleared parameter reads as NULL; a leftover binding would
    // give 5.
    auto row = (*st)->query_row([](Statement& s) { return s.get<std::optional<std::int64_t>>(0); });
    ASSERT_TRUE(row);
    EXPECT_EQ(*row, std::nullopt) << "bindings must not survive the return to the cache";
  }
}

TEST(Sqlite, SavepointRollbackUndoesOnlyItsOwnChanges) {
  Connection c = open_memory();
  // The outer transaction stays open across the three blocks, which reuse one savepoint name in
  // turn.
  ASSERT_TRUE(c.exec("CREATE TABLE t(x INTEGER); BEGIN; INSERT INTO t VALUES (1);"));
  {
    auto sp = Savepoint::begin(c, "job");
    ASSERT_TRUE(sp);
    ASSERT_TRUE(c.exec("INSERT INTO t VALUES (2)"));
    sp->rollback();
  }
  {
    auto sp = Savepoint::begin(c, "job");
    ASSERT_TRUE(sp);
    ASSERT_TRUE(c.exec("INSERT INTO t VALUES (3)"));
    ASSERT_TRUE(sp->release());
  }
  {
    auto sp = Savepoint::begin(c, "job");
    ASSERT_TRUE(sp);
    ASSERT_TRUE(c.exec("INSERT INTO t VALUES (4)"));
    // Dropped without release: rolled back.
  }
  // Still inside the outer BEGIN: neither releasing nor rolling back a savepoint ended it.
  ASSERT_FALSE(c.is_autocommit());
  ASSERT_TRUE(c.exec("COMMIT"));
  // Rows 2 and 4 were undone, 1 and 3 remain. The comparison is made in SQL because query_int
  // returns a number.
  EXPECT_EQ(*c.query_int("SELECT group_concat(x) = '1,3' FROM t"), 1);
  // A savepoint name can't be a bound parameter in SQL, so a name that carries more SQL has to be
  // refused.
  EXPECT_FALSE(Savepoint::begin(c, "job; DROP TABLE t"));
}

TEST(Sqlite, MapSqlErrorFollowsTheKindOfFailure) {
  testing::TempDir dir;
  const auto path = dir.path() / "x.db";
  auto a = Connection::open(path, open_flags::readwrite | open_flags::create);
  // Opened without the create flag, so it relies on the first connection having made the file.
  auto b = Connection::open(path, open_flags::readwrite);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->exec("CREATE TABLE t(x INTEGER UNIQUE); INSERT INTO t VALUES (1);"));

  auto dup = a->exec("INSERT INTO t VALUES (1)");
  ASSERT_FALSE(dup);
  EXPECT_EQ(map_sql_error(dup.error()), model::AppError::make(ErrorKind::Io, "db: UNIQUE constraint failed: t.x"));

  ASSERT_TRUE(a->exec("BEGIN IMMEDIATE"));
  // With no busy timeout the second BEGIN IMMEDIATE fails at once instead of waiting for the write
  // lock held by the first connection.
  ASSERT_TRUE(b->set_busy_timeout(std::chrono::milliseconds(0)));
  auto locked = b->exec("BEGIN IMMEDIATE");
  ASSERT_FALSE(locked);
  EXPECT_EQ(map_sql_error(locked.error()), model::AppError::make(ErrorKind::Io, "db: database is locked"));
  ASSERT_TRUE(a->exec("ROLLBACK"));

  auto st = a->prepare("SELECT x FROM t WHERE x = 2");
  ASSERT_TRUE(st);
  // query_row treats an empty result as an error, and that error maps to Notfound rather than Io.
  auto none = st->query_row([](Statement& s) { return s.get<std::int64_t>(0); });
  ASSERT_FALSE(none);
  EXPECT_EQ(map_sql_error(none.error()), model::AppError::make(ErrorKind::Notfound, "not found"));

  EXPECT_EQ(map_sql_error(DbError::sqlite(SQLITE_INTERRUPT, "interrupted")), model::AppError::cancelled());

  // The parent folder doesn't exist, and SQLite does not create folders.
  auto missing = Connection::open(dir.path() / "no" / "such.db", open_flags::readwrite);
  ASSERT_FALSE(missing);
  EXPECT_EQ(map_sql_error(missing.error()).message, "db: unable to open database file");
}

}  // namespace
}  // namespace morvane::store
