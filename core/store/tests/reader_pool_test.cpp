/*
 * Exercises a pool that lends read connections to one account database: how it waits, reuses,
 * grows for searches, and discards. The fixture creates the database through open_account_db and
 * keeps that connection as the writer, while the pools under test open their own readers on the
 * same path. Connections are told apart by their raw sqlite3 handles, and opened() and idle() show
 * what the pool holds after leases are returned. The last test reaches the pools through a Store
 * instead.
 */
#include "morvane/store/reader_pool.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <future>
#include <thread>

#include "morvane/store/open.hpp"
#include "morvane/store/schema.hpp"
#include "morvane/store/store.hpp"
#include "temp_dir.hpp"

namespace morvane::store {
namespace {

using model::AppError;
using model::ErrorKind;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

class ReaderPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = open_account_db(dir_.path(), StoreOptions{});
    ASSERT_TRUE(db) << db.error().message;
    // The writer stays open for the whole test, and dir_ is declared before it so that the
    // directory outlives the connection.
    writer_conn_.emplace(std::move(db->conn));
    db_path_ = db->db_path;
  }

  // Returning the temporary directly builds the pool in the caller's variable, so no move takes
  // place.
  ReaderPool make_pool(unsigned size) { return ReaderPool(db_path_, StoreOptions{}, size, 1024); }

  testing::TempDir dir_;
  std::optional<Connection> writer_conn_;
  std::filesystem::path db_path_;
};

TEST_F(ReaderPoolTest, AFifthLeaseWaitsForTheFirstConnectionReturned) {
  ReaderPool pool = make_pool(4);
  std::vector<ReaderLease> held;
  for (int i = 0; i < 4; ++i) held.push_back(*pool.lease());
  sqlite3* returned = held[2]->raw();

  // The fifth lease blocks, so it needs its own thread; this one must stay free to release a
  // connection.
  auto fifth = std::async(std::launch::async, [&] { return pool.lease(); });
  EXPECT_EQ(fifth.wait_for(milliseconds(50)), std::future_status::timeout);
  held[2].release();
  auto lease = fifth.get();
  ASSERT_TRUE(lease);
  // The waiter gets the very connection that was handed back, and the count of four shows that no
  // other was opened.
  EXPECT_EQ((*lease)->raw(), returned);
  EXPECT_EQ(pool.opened(), 4u);
}

TEST_F(ReaderPoolTest, AFifthLeaseWithADeadlineFailsWhenItPasses) {
  ReaderPool pool = make_pool(4);
  std::vector<ReaderLease> held;
  for (int i = 0; i < 4; ++i) held.push_back(*pool.lease(milliseconds(250)));
  const auto start = Clock::now();
  auto lease = pool.lease(milliseconds(250));
  const auto waited = Clock::now() - start;
  ASSERT_FALSE(lease);
  EXPECT_EQ(lease.error(), AppError::make(ErrorKind::Server, "store busy: no free reader"));
  EXPECT_GE(waited, milliseconds(250));
  // The upper bound is loose so that a slow machine doesn't fail the test.
  EXPECT_LT(waited, milliseconds(2000));
}

TEST_F(ReaderPoolTest, TheConnectionReturnedLastIsLentFirst) {
  ReaderPool pool = make_pool(4);
  auto a = *pool.lease();
  auto b = *pool.lease();
  sqlite3* ra = a->raw();
  sqlite3* rb = b->raw();
  // b goes back after a, so it is lent first, as from a stack. Only two of four possible
  // connections exist, because the pool opens them on demand.
  a.release();
  b.release();
  auto first = *pool.lease();
  auto second = *pool.lease();
  EXPECT_EQ(first->raw(), rb);
  EXPECT_EQ(second->raw(), ra);
  EXPECT_EQ(pool.opened(), 2u);
}

TEST_F(ReaderPoolTest, SearchOpensAnExtraConnectionAndThePoolShrinksBack) {
  ReaderPool pool = make_pool(2);
  auto a = *pool.lease_for_search(milliseconds(2));
  auto b = *pool.lease_for_search(milliseconds(2));
  const auto start = Clock::now();
  // Both regular slots are taken, so after its short wait the search gets a third connection
  // beyond the pool's size. Once all three are returned, two remain.
  auto c = pool.lease_for_search(milliseconds(2));
  ASSERT_TRUE(c);
  EXPECT_LT(Clock::now() - start, milliseconds(500));
  EXPECT_EQ(pool.opened(), 3u);
  a.release();
  b.release();
  c->release();
  EXPECT_EQ(pool.opened(), 2u);
  EXPECT_EQ(pool.idle(), 2u);
}

TEST_F(ReaderPoolTest, AConnectionReturnedInsideATransactionIsClosed) {
  ReaderPool pool = make_pool(4);
  {
    auto lease = *pool.lease();
    // BEGIN DEFERRED alone takes no snapshot; the SELECT starts the read. Reusing such a
    // connection would leave the next borrower inside an old snapshot, so the pool closes it when
    // the scope ends.
    ASSERT_TRUE(lease->exec("BEGIN DEFERRED; SELECT count(*) FROM messages;"));
  }
  EXPECT_EQ(pool.opened(), 0u);
  EXPECT_EQ(pool.idle(), 0u);
  auto fresh = pool.lease();
  ASSERT_TRUE(fresh);
  EXPECT_TRUE((*fresh)->is_autocommit());
  EXPECT_EQ(pool.opened(), 1u);
}

TEST_F(ReaderPoolTest, ReadersRefuseWritesAndSeeOnlyCommittedBatches) {
  ReaderPool pool = make_pool(4);
  auto lease = *pool.lease();
  // kv is still empty, so the refusal comes from the connection being read-only and not from a
  // changed row.
  auto update = lease->exec("UPDATE kv SET value = 'x'");
  ASSERT_FALSE(update);
  EXPECT_EQ(map_sql_error(update.error()), AppError::make(ErrorKind::Io, "db: attempt to write a readonly database"));

  ASSERT_TRUE(writer_conn_->exec("BEGIN IMMEDIATE; INSERT INTO kv VALUES ('k', 'v');"));
  // The reader isn't inside a transaction, so each query sees the latest commit: 0 while the
  // insert is pending, 1 after COMMIT.
  EXPECT_EQ(lease->query_int("SELECT count(*) FROM kv"), DbResult<std::int64_t>(0));
  ASSERT_TRUE(writer_conn_->exec("COMMIT"));
  EXPECT_EQ(lease->query_int("SELECT count(*) FROM kv"), DbResult<std::int64_t>(1));
}

TEST_F(ReaderPoolTest, InterruptedQueryIsCancelledAndAMissingRowIsNotFound) {
  ReaderPool pool = make_pool(4);
  auto lease = *pool.lease();
  Connection& conn = lease.conn();
  std::atomic<bool> done{false};
  // An interrupt affects only statements running at that moment, so one sent before the query
  // starts would be lost; hence the loop.
  std::thread interrupter([&] {
    while (!done.load()) {
      conn.interrupt();
      std::this_thread::sleep_for(milliseconds(1));
    }
  });
  auto endless = conn.query_int(
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c");
  done.store(true);
  // Joining before the next assertion keeps a late interrupt away from the queries below, and an
  // early return from destroying a running thread.
  interrupter.join();
  ASSERT_FALSE(endless);
  EXPECT_EQ(map_sql_error(endless.error()), AppError::cancelled());

  auto none = conn.query_int("SELECT id FROM messages WHERE id = 42");
  ASSERT_FALSE(none);
  EXPECT_EQ(map_sql_error(none.error()), AppError::make(ErrorKind::Notfound, "not found"));

  // The connection is fine afterwards and goes back to the pool.
  EXPECT_EQ(conn.query_int("SELECT 1"), DbResult<std::int64_t>(1));
  lease.release();
  EXPECT_EQ(pool.idle(), 1u);
}

TEST_F(ReaderPoolTest, AReaderThatCannotOpenGivesItsSlotBack) {
  // With a size of one, a slot that wasn't given back would still be counted in opened(). Readers
  // also must not create the missing file.
  ReaderPool pool(dir_.path() / "missing.db", StoreOptions{}, 1, 1024);
  auto lease = pool.lease();
  ASSERT_FALSE(lease);
  EXPECT_EQ(lease.error(), AppError::make(ErrorKind::Io, "db: unable to open database file"));
  EXPECT_EQ(pool.opened(), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "missing.db"));
}

TEST(StoreReaders, PoolsFollowTheOptionsAndOpenLazily) {
  testing::TempDir tmp;
  StoreOptions options;
  // Zero readers is raised to one, as the size check below shows.
  options.readers = 0;
  options.search_readers = 3;
  options.background = false;  // the maintenance thread's indexing would open a reader
  auto store = Store::open(5, tmp.path(), options);
  ASSERT_TRUE(store);
  EXPECT_EQ((*store)->reader_pool().size(), 1u);
  EXPECT_EQ((*store)->search_pool().size(), 3u);
  EXPECT_EQ((*store)->reader_pool().opened(), 0u);
  auto lease = (*store)->reader_pool().lease();
  ASSERT_TRUE(lease);
  EXPECT_EQ((*lease)->query_int("PRAGMA user_version"), DbResult<std::int64_t>(schema::kAccountVersion));
  // SQLite takes a negative cache_size as KiB, so -1024 means 1 MiB per reader.
  EXPECT_EQ((*lease)->query_int("PRAGMA cache_size"), DbResult<std::int64_t>(-1024));
}

}  // namespace
}  // namespace morvane::store
