// The store's writer against the same upserts written one autocommit statement at a time on a
// connection set up the same way, and against all of them in one transaction on one prepared
// statement (the floor SQLite allows), with and without a savepoint around each upsert; and the
// latency of a foreground job while the background queue is kept full.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "morvane/store/open.hpp"
#include "morvane/store/store.hpp"
#include "ratio.hpp"
#include "morvane/testing/temp_dir.hpp"

namespace {

using morvane::model::Result;
using morvane::store::Connection;
using morvane::store::map_sql_error;
using morvane::store::Store;
using morvane::store::StoreOptions;
using morvane::store::WriteQueue;

// The keys cycle through kRows names, so on an empty table the first 1,000 jobs insert and the
// other 99,000 take the ON CONFLICT branch: each row is written 100 times.
constexpr int kJobs = 100000;
constexpr int kRows = 1000;
constexpr const char* kUpsert =
    "INSERT INTO kv(key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value";

using morvane::testing::TempDir;

// The 0 on success carries nothing; callers look only at whether the result holds an error. Any
// failing step returns at once with its SQL error mapped to the store's error type.
Result<int> upsert(Connection& c, int i) {
  auto st = c.prepare_cached(kUpsert);
  if (!st) return std::unexpected(map_sql_error(st.error()));
  // Job 1234 writes value "1234" to key "row234". A negative i keeps its sign under %, so -1 gives
  // "row-1", a key outside the row0 to row999 set.
  if (auto r = (*st)->bind_all("row" + std::to_string(i % kRows), std::to_string(i)); !r) {
    return std::unexpected(map_sql_error(r.error()));
  }
  if (auto r = (*st)->exec(); !r) return std::unexpected(map_sql_error(r.error()));
  return 0;
}

// Every benchmark here opens its database with these same options, so differences in the figures
// come from how the upserts are issued and not from the setup.
StoreOptions bench_options() {
  StoreOptions o;
  o.background = false;
  return o;
}

void BM_WriterUpserts(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    // A new directory per iteration makes every iteration start from an empty database. It is
    // declared before the store so that it outlives it on every way out of the scope.
    TempDir dir{"morvane-bench"};
    auto store = Store::open(1, dir.path(), bench_options());
    if (!store) {
      state.SkipWithError(store.error().message.c_str());
      return;
    }
    std::vector<morvane::store::ReplyReceiver<int>> rxs;
    // Reserved while the clock is stopped, so growing the vector never shows up in the submission
    // loop.
    rxs.reserve(kJobs);
    state.ResumeTiming();
    for (int i = 0; i < kJobs; ++i) {
      // i is captured by value because the job may run after the loop has moved on.
      rxs.push_back((*store)->submit(WriteQueue::Foreground, false, [i](Connection& c) { return upsert(c, i); }));
    }
    // Submitting only hands the job over; waiting for every answer before the clock stops makes
    // the measured time cover the finished writes.
    for (auto& rx : rxs) {
      if (!rx.wait()) state.SkipWithError("job failed");
    }
    state.PauseTiming();
    // The answers go first, then this function's hold on the store, all untimed and while the
    // directory still exists.
    rxs.clear();
    store->reset();
    // The library expects a running timer both at the next PauseTiming and at the end of the loop,
    // so each pause is matched before the iteration ends.
    state.ResumeTiming();
  }
  // kIsRate divides the total by the measured time: two iterations make 200,000 jobs, so 4 seconds
  // would give 50,000 per second.
  state.counters["jobs_per_s"] =
      benchmark::Counter(static_cast<double>(kJobs) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

// No BEGIN is issued, so SQLite commits each upsert as a transaction of its own. They run directly
// on the connection, with no queue in between.
void BM_AutocommitUpserts(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    TempDir dir{"morvane-bench"};
    {
      auto db = morvane::store::open_account_db(dir.path(), bench_options());
      if (!db) {
        state.SkipWithError(db.error().message.c_str());
        return;
      }
      state.ResumeTiming();
      for (int i = 0; i < kJobs; ++i) {
        if (!upsert(db->conn, i)) state.SkipWithError("upsert failed");
      }
      // Paused before the inner block ends, so closing the database is not timed; the block also
      // makes it close before the directory is removed.
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
  state.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(kJobs) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

// All upserts in one transaction on one prepared statement; with `savepoints`, each inside its
// own SAVEPOINT/RELEASE as the writer runs a job: the floor for a writer that can undo one job
// alone (SQLite copies each page a job touches into the statement journal first).
void one_transaction_upserts(benchmark::State& state, bool savepoints) {
  for (auto _ : state) {
    state.PauseTiming();
    TempDir dir{"morvane-bench"};
    {
      auto db = morvane::store::open_account_db(dir.path(), bench_options());
      if (!db) {
        state.SkipWithError(db.error().message.c_str());
        return;
      }
      state.ResumeTiming();
      // IMMEDIATE takes the write lock here and not at the first upsert. The BEGIN, the three
      // prepares and the COMMIT are all timed, once per 100,000 upserts.
      if (!db->conn.exec("BEGIN IMMEDIATE")) state.SkipWithError("begin failed");
      auto st = db->conn.prepare(kUpsert);
      // One savepoint name is enough, since each is released before the next is opened and they
      // never nest.
      auto open = db->conn.prepare("SAVEPOINT job");
      auto release = db->conn.prepare("RELEASE job");
      if (!st || !open || !release) {
        state.SkipWithError("prepare failed");
        return;
      }
      for (int i = 0; i < kJobs; ++i) {
        if (savepoints) {
          if (!open->exec()) state.SkipWithError("savepoint failed");
          open->reset();
        }
        if (!st->bind_all("row" + std::to_string(i % kRows), std::to_string(i)) || !st->exec()) {
          state.SkipWithError("upsert failed");
        }
        // SQLite refuses new bindings on a statement stepped since its last reset, so the next
        // turn depends on this.
        st->reset();
        if (savepoints) {
          if (!release->exec()) state.SkipWithError("release failed");
          release->reset();
        }
      }
      if (!db->conn.exec("COMMIT")) state.SkipWithError("commit failed");
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
  state.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(kJobs) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

void BM_OneTransactionUpserts(benchmark::State& state) { one_transaction_upserts(state, false); }
void BM_OneTransactionSavepointUpserts(benchmark::State& state) {
  one_transaction_upserts(state, true);
}

// Negative means the latency benchmark has not produced a figure, as when a filter leaves it out;
// the exit handler then prints nothing.
double g_p99_ms = -1;
double g_max_ms = -1;

// One thread floods the background queue while the timed loop sends one foreground job at a time
// and waits for its answer. All samples share a single store.
void BM_ForegroundLatencyUnderBackgroundFlood(benchmark::State& state) {
  TempDir dir{"morvane-bench"};
  auto store = Store::open(1, dir.path(), bench_options());
  if (!store) {
    state.SkipWithError(store.error().message.c_str());
    return;
  }
  std::atomic<bool> stop{false};
  std::atomic<std::int64_t> done{0};
  std::thread flood([&] {
    std::int64_t sent = 0;
    while (!stop.load()) {
      // Keep some 20000 background jobs waiting; their answers are dropped.
      if (sent - done.load() > 20000) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
      const int i = static_cast<int>(sent++);
      (void)(*store)->submit(WriteQueue::Background, false, [i, &done](Connection& c) {
        // Counted as the job starts and whatever its upsert returns, so sent minus done is the
        // number not yet started and failing upserts cannot stall the flood.
        done.fetch_add(1);
        return upsert(c, i);
      });
    }
  });
  // A head start for the flood, so that the first samples already meet a backlog.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::vector<double> latencies_ms;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto r = (*store)->write(WriteQueue::Foreground, false, [](Connection& c) { return upsert(c, -1); });
    // The library reports only a mean per iteration; a percentile needs every sample kept.
    latencies_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!r) state.SkipWithError("foreground job failed");
  }
  // The flood thread uses the store and these locals by reference, so it must be joined before any
  // of them goes.
  stop.store(true);
  flood.join();
  std::sort(latencies_ms.begin(), latencies_ms.end());
  if (!latencies_ms.empty()) {
    // With 2,000 sorted samples the index is 1980, which leaves 20 samples from there to the end.
    g_p99_ms = latencies_ms[std::min(latencies_ms.size() - 1, latencies_ms.size() * 99 / 100)];
    g_max_ms = latencies_ms.back();
    state.counters["p99_ms"] = g_p99_ms;
    state.counters["max_ms"] = g_max_ms;
    // Above 1 means the p99 is within 5 ms: 2.5 ms gives 2.0. The lower bound of 0.001 ms avoids
    // dividing by zero.
    morvane::bench::report("foreground p99 vs 5 ms", 5.0 / std::max(g_p99_ms, 1e-3));
  }
  // Queued jobs may still refer to done, which is declared after the store and would be destroyed
  // before it; letting go of the store here keeps done alive meanwhile.
  store->reset();
}

// Real time, because CPU time would leave out waiting for answers and for the disk. The fixed
// count becomes part of the reported name, so changing it means changing the names compared below.
BENCHMARK(BM_WriterUpserts)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AutocommitUpserts)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneTransactionUpserts)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneTransactionSavepointUpserts)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
// 2,000 samples, so that the p99 is the 20th slowest over some 100 ms of flood rather than the
// second slowest of a few ms.
BENCHMARK(BM_ForegroundLatencyUnderBackgroundFlood)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMillisecond);

// Initialising this constant runs the lambda before main, so the comparisons are in place before
// any benchmark runs.
const bool registered = [] {
  morvane::bench::compare("store writer upserts vs autocommit statements", "BM_WriterUpserts/iterations:2/real_time",
                          "BM_AutocommitUpserts/iterations:2/real_time");
  morvane::bench::compare("writer vs one transaction", "BM_WriterUpserts/iterations:2/real_time",
                          "BM_OneTransactionUpserts/iterations:2/real_time");
  morvane::bench::compare("writer vs one transaction with a savepoint per upsert",
                          "BM_WriterUpserts/iterations:2/real_time",
                          "BM_OneTransactionSavepointUpserts/iterations:2/real_time");
  morvane::bench::compare("one transaction with a savepoint per upsert vs without",
                          "BM_OneTransactionSavepointUpserts/iterations:2/real_time",
                          "BM_OneTransactionUpserts/iterations:2/real_time");
  // Runs at normal exit, after the benchmarks. A function passed to atexit cannot capture, which
  // is why the figures live in globals.
  std::atexit([] {
    if (g_p99_ms >= 0) {
      std::printf("p99 foreground job latency under a flooded background queue: %.2f ms (slowest %.2f ms)\n",
                  g_p99_ms, g_max_ms);
    }
  });
  return true;
}();

}  // namespace
