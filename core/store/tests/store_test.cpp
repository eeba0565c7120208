/*
 * Tests one account's store from opening to closing. Work reaches the database as jobs handed to a
 * writer, either with write, which returns the job's result, or with submit, which returns at once
 * with something to wait on. The tests check that data outlives a reopening, that the counters
 * agree with the answer, and that closing joins the maintenance thread.
 */
#include "morvane/store/store.hpp"

#include <gtest/gtest.h>

#include <future>

#include "morvane/store/open.hpp"
#include "morvane/store/schema.hpp"
#include "temp_dir.hpp"

namespace morvane::store {
namespace {

using model::Result;
namespace fs = std::filesystem;

// Inserts or overwrites one key, so a repeated key is no error. Database errors are mapped here
// because a job must return the application's error type; the 0 is just a success value.
Result<int> put_kv(Connection& c, std::string_view key, std::string_view value) {
  auto st = c.prepare_cached(
      "INSERT INTO kv(key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  if (!st) return std::unexpected(map_sql_error(st.error()));
  if (auto r = (*st)->bind_all(key, value); !r) return std::unexpected(map_sql_error(r.error()));
  if (auto r = (*st)->exec(); !r) return std::unexpected(map_sql_error(r.error()));
  return 0;
}

TEST(StoreRecovery, ADurableWriteSurvivesReopeningAndReopeningRunsNoMigration) {
  testing::TempDir tmp;
  const fs::path dir = store_dir(tmp.path() / "data", 17);
  std::int64_t cookie = 0;
  {
    auto store = Store::open(17, dir, StoreOptions{});
    ASSERT_TRUE(store) << store.error().message;
    EXPECT_EQ((*store)->account_id(), 17);
    EXPECT_EQ((*store)->db_path(), dir / "account.db");
    EXPECT_TRUE(fs::is_directory((*store)->blobs_tmp_dir()));
    auto r = (*store)->write(WriteQueue::Foreground, true, [](Connection& c) -> Result<std::int64_t> {
      if (auto p = put_kv(c, "device_id", "abc"); !p) return std::unexpected(p.error());
      // SQLite changes schema_version whenever the schema changes, so the same number after
      // reopening shows that no migration touched the tables.
      return c.query_int("PRAGMA schema_version").value_or(-1);
    });
    ASSERT_TRUE(r);
    cookie = *r;
  }
  auto store = Store::open(17, dir, StoreOptions{});
  ASSERT_TRUE(store) << store.error().message;
  auto r = (*store)->write(WriteQueue::Foreground, false, [](Connection& c) -> Result<std::int64_t> {
    auto st = c.prepare("SELECT value = 'abc' FROM kv WHERE key = 'device_id'");
    if (!st) return std::unexpected(map_sql_error(st.error()));
    auto found = st->query_row([](Statement& s) { return s.get<std::int64_t>(0); });
    if (!found) return std::unexpected(map_sql_error(found.error()));
    // Packs two answers into one number: 1000000 if the value was found intact, plus the schema
    // version.
    return *found * 1000000 + c.query_int("PRAGMA user_version").value_or(-1);
  });
  EXPECT_EQ(r, Result<std::int64_t>(1000000 + schema::kAccountVersion));
  auto again = (*store)->write(WriteQueue::Background, false, [](Connection& c) -> Result<std::int64_t> {
    return c.query_int("PRAGMA schema_version").value_or(-1);
  });
  EXPECT_EQ(again, Result<std::int64_t>(cookie));
}

TEST(StoreWrites, SubmitReturnsBeforeTheJobRunsAndTheAnswerComesAfterTheCommit) {
  testing::TempDir tmp;
  auto store = Store::open(0, store_dir(tmp.path(), 0), StoreOptions{});
  ASSERT_TRUE(store);
  std::promise<void> go;
  // A shared future can be copied into the job, which then blocks until the test sets the promise.
  auto started = go.get_future().share();
  auto rx = (*store)->submit(WriteQueue::Foreground, false, [started](Connection& c) -> Result<int> {
    started.wait();
    return put_kv(c, "k", "v");
  });
  // Holds whether or not the writer has picked the job up yet: it counts as pending until it is
  // finished.
  EXPECT_EQ((*store)->writer().pending_foreground()->load(), 1u);
  // Read while the job is still blocked, so its commit can't be in this number already.
  const auto commits = (*store)->writer().commits()->load();
  go.set_value();
  EXPECT_EQ(rx.wait(), Result<int>(0));
  // Checked straight after the answer, so both counters must be updated before the answer is
  // delivered.
  EXPECT_EQ((*store)->writer().commits()->load(), commits + 1);
  EXPECT_EQ((*store)->writer().pending_foreground()->load(), 0u);
}

TEST(StoreClose, WaitsForTheMaintenanceThreadBeforeClosingTheWriter) {
  testing::TempDir tmp;
  StoreOptions options;
  options.background = false;  // the test installs its own maintenance thread
  auto opened = Store::open(3, store_dir(tmp.path(), 3), options);
  ASSERT_TRUE(opened);
  // Moving out of the result leaves this pointer as the sole owner; otherwise the reset below
  // would not destroy the store.
  std::shared_ptr<Store> store = std::move(*opened);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<Store> weak = store;
  // The thread has its own handle on the stop flag, so it needs no strong reference to the store,
  // which would keep it from closing.
  store->set_maintenance_thread(std::thread([weak, stop = store->stop_flag(), ended] {
    while (!stop->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ended->store(true);
  }));
  store.reset();
  // The thread sets this as its last act, so finding it true right after the reset means the close
  // raised the flag and waited.
  EXPECT_TRUE(ended->load());
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace morvane::store
