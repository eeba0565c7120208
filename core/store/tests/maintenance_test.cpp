/*
 * Drives the store's maintenance thread with a made-up clock, so waits of seconds or minutes pass
 * in moments and can be measured. The clock passes its time, its sleep and an optional indexing
 * function to the thread through a config, and then lets it run freely or one cycle at a time. The
 * tests check when upkeep happens, that indexing yields to a foreground write, and that the thread
 * ends with its store.
 */
#include "morvane/store/maintenance.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <thread>

#include "morvane/store/blobs.hpp"
#include "morvane/store/store.hpp"
#include "temp_dir.hpp"

namespace morvane::store {
namespace {

using namespace std::chrono_literals;
using model::Result;

// Virtual monotonic time: every sleep of the thread moves it on at once. Free-running, each
// sleep returns after a tiny real pause; stepped, the thread sleeps until the test lets it run
// exactly one more cycle, so the test sees the state after every cycle at a known time.
struct VirtualClock {
  // Guards the fields below once the thread runs; test and thread wait on the same cv, hence
  // notify_all.
  std::mutex mu;
  std::condition_variable cv;
  std::int64_t ns = 0;
  std::uint64_t sleeps = 0;
  std::uint64_t permits = 0;
  bool stepped = false;

  std::chrono::milliseconds elapsed() {
    std::lock_guard l(mu);
    return std::chrono::milliseconds(ns / 1000000);
  }
  void sleep(std::chrono::milliseconds d) {
    std::unique_lock l(mu);
    ns += std::chrono::nanoseconds(d).count();
    ++sleeps;
    cv.notify_all();
    if (!stepped) {
      l.unlock();
      std::this_thread::sleep_for(200us);
      return;
    }
    cv.wait(l, [&] { return permits > 0 || !stepped; });
    // run_free() can wake the thread with no permit left, and taking one from an unsigned 0 would
    // wrap around.
    if (permits > 0) --permits;
  }
  // Needed before the first step(): with sleeps still 0, step() would take the thread's first
  // sleep for the end of a cycle.
  void wait_asleep() {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return sleeps > 0; });
  }
  // Lets the sleeping thread run one cycle and waits until it sleeps again.
  void step() {
    std::unique_lock l(mu);
    // Fixed under the lock before the permit is given, so a cycle that ends at once is counted:
    // from 1 sleep the wait is for 2.
    const auto target = sleeps + 1;
    ++permits;
    cv.notify_all();
    cv.wait(l, [&] { return sleeps >= target; });
  }
  void run_free() {
    std::lock_guard l(mu);
    stepped = false;
    cv.notify_all();
  }
  MaintenanceConfig config(std::function<Result<std::size_t>(Store&, unsigned)> index = {}) {
    MaintenanceConfig c;
    // These callbacks hold a plain pointer to the clock, which therefore has to outlive the
    // thread's use of them.
    c.now = [this] {
      std::lock_guard l(mu);
      return MaintenanceConfig::Clock::time_point(std::chrono::nanoseconds(ns));
    };
    c.sleep = [this](std::chrono::milliseconds d) { sleep(d); };
    c.index_batch = std::move(index);
    return c;
  }
};

// Polls on the real clock, with one last try after the limit.
template <class F>
bool eventually(F&& f, std::chrono::milliseconds limit = 5s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return f();
}

struct MaintenanceFixture : ::testing::Test {
  testing::TempDir tmp;
  VirtualClock clock;
  std::shared_ptr<Store> store;
  void SetUp() override {
    StoreOptions o;
    o.background = false;
    auto s = Store::open(5, tmp.path() / "s", o);
    ASSERT_TRUE(s) << s.error().message;
    store = *s;
  }
  // Frees a thread still parked in a stepped sleep, which would otherwise go on waiting for a
  // permit.
  void TearDown() override { clock.run_free(); }
  std::int64_t last_access(const std::string& hash) {
    auto lease = store->reader_pool().lease();
    auto st = lease->conn().prepare("SELECT last_access FROM blobs WHERE hash = ?1");
    (void)st->bind_all(hash);
    return st->query_row([](Statement& s) { return s.get<std::int64_t>(0); }).value_or(-1);
  }
};

TEST_F(MaintenanceFixture, TouchesAreFlushedAfterTwoSecondsAndUpkeepRunsAfterAMinute) {
  const std::string hash(64, 'a');
  ASSERT_TRUE(store->write(WriteQueue::Foreground, false, [&](Connection& c) -> Result<void> {
    if (auto r = c.exec("INSERT INTO blobs(hash, size, last_access, created_at) VALUES ('" + hash +
                        "', 7, 1000, 1000)");
        !r) {
      return std::unexpected(map_sql_error(r.error()));
    }
    return {};
  }));
  store->evictable_bytes().store(999);  // wrong on purpose: the minute's recount corrects it
  touch_blob(*store, hash);
  // Set without the lock, so it has to come before the thread starts.
  clock.stepped = true;
  spawn_maintenance(store, clock.config());
  clock.wait_asleep();

  // The flush is due in the first cycle that starts more than 2 s after the thread's start.
  std::chrono::milliseconds flushed_at{};
  while (last_access(hash) == 1000 && clock.elapsed() < 10s) {
    // Taken before the step, so it is the time at which the flushing cycle starts. The 10 s cap
    // turns a missing flush into a failed check, not an endless loop.
    flushed_at = clock.elapsed();
    clock.step();
  }
  EXPECT_GT(flushed_at, 2000ms);
  EXPECT_LE(flushed_at, 2250ms);

  std::chrono::milliseconds recounted_at{};
  while (store->evictable_bytes().load() != 7 && clock.elapsed() < 70s) {
    recounted_at = clock.elapsed();
    clock.step();
  }
  EXPECT_GT(recounted_at, 60000ms);
  EXPECT_LE(recounted_at, 60250ms);
}

TEST_F(MaintenanceFixture, PausesWhileAForegroundWriteWaitsAndIndexesBusyPassesQuickly) {
  std::atomic<int> passes{0};
  spawn_maintenance(store, clock.config([&](Store&, unsigned batch) -> Result<std::size_t> {
    EXPECT_EQ(batch, 400u);
    // Passes 1 to 4 report work and later ones none; reaching 6 shows that idle passes continue
    // too.
    return ++passes < 5 ? std::size_t{1} : std::size_t{0};
  }));
  ASSERT_TRUE(eventually([&] { return passes.load() >= 6; }));

  std::latch running(1);
  std::promise<void> release;
  auto blocker = std::async(std::launch::async, [&] {
    return store->write(WriteQueue::Foreground, false, [&](Connection&) -> Result<void> {
      running.count_down();
      release.get_future().wait();
      return {};
    });
  });
  running.wait();
  std::this_thread::sleep_for(50ms);  // let a cycle that was already past its check end
  const int paused_at = passes.load();
  const auto t0 = clock.elapsed();
  // Five virtual seconds go by, so the thread still cycles and sleeps; it just skips the indexing.
  ASSERT_TRUE(eventually([&] { return clock.elapsed() - t0 > 5000ms; }));
  EXPECT_EQ(passes.load(), paused_at);
  // Must precede get(), which waits for the write that this releases.
  release.set_value();
  ASSERT_TRUE(blocker.get());
  EXPECT_TRUE(eventually([&] { return passes.load() > paused_at; }));
}

TEST_F(MaintenanceFixture, TheThreadEndsWhenTheStoreGoes) {
  std::atomic<int> passes{0};
  spawn_maintenance(store, clock.config([&](Store&, unsigned) -> Result<std::size_t> {
    ++passes;
    return std::size_t{0};
  }));
  ASSERT_TRUE(eventually([&] { return passes.load() > 0; }));
  std::weak_ptr<Store> weak = store;
  store.reset();  // the thread holds the store only weakly: this closes it, at most after one cycle
  EXPECT_TRUE(eventually([&] { return weak.expired(); }, 1s));
  // Taken once the store is gone; the 30 ms after it leave room for many 200 us sleeps.
  const int after = passes.load();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(passes.load(), after);
}

// Runs on real time: the thread must not hold up the close by finishing a long sleep.
TEST(MaintenanceThread, AStoreOpenedWithBackgroundClosesPromptly) {
  testing::TempDir tmp;
  auto s = Store::open(8, tmp.path() / "s", StoreOptions{});
  ASSERT_TRUE(s);
  std::this_thread::sleep_for(20ms);
  const auto t0 = std::chrono::steady_clock::now();
  s->reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 200ms);
}

// No thread runs here; upkeep is called directly, and a store without blobs has nothing to evict.
TEST_F(MaintenanceFixture, UpkeepAndCheckpoints) {
  ASSERT_TRUE(upkeep(*store));
  EXPECT_TRUE(checkpoint_wal(*store, true));
  EXPECT_EQ(store->evictable_bytes().load(), 0u);
}

}  // namespace
}  // namespace morvane::store
