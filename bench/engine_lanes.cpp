// The engine's lanes: the round trip of Lanes::run with an empty job (permit, foreground count,
// cancellation race, answer channel) against a bare co_spawn onto one io_context awaited from
// another thread, the same hop without any of that; and the p99 latency of an interactive job
// while the background lane is saturated with CPU-bound work.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "lanes/lanes.hpp"
#include "ratio.hpp"

namespace {

namespace asio = boost::asio;
using morvane::model::Result;
using namespace morvane::engine;

asio::awaitable<Result<int>> empty_job() { co_return 1; }

std::shared_ptr<Lanes> shared_lanes() {
  static std::shared_ptr<Lanes> lanes = [] {
    auto l = Lanes::build();
    if (!l) std::abort();
    return *l;
  }();
  return lanes;
}

// The benchmark loop runs inside a coroutine on the caller's own run time.
template <class Body>
void run_loop_on(morvane::runtime::Runtime& caller, benchmark::State& state, Body body) {
  auto loop = [&]() -> asio::awaitable<void> {
    for (auto _ : state) co_await body();
  };
  asio::co_spawn(caller.executor(), loop(), asio::use_future).get();
}

void BM_LanesRun(benchmark::State& state) {
  auto lanes = shared_lanes();
  morvane::runtime::Runtime caller("bench-caller", 1, 1);
  run_loop_on(caller, state, [&]() -> asio::awaitable<void> {
    auto r = co_await lanes->run(lane::interactive, std::nullopt, empty_job());
    benchmark::DoNotOptimize(r);
  });
}
BENCHMARK(BM_LanesRun)->UseRealTime();

void BM_BareCoSpawn(benchmark::State& state) {
  asio::io_context ctx;
  auto work = asio::make_work_guard(ctx);
  std::thread worker([&] { ctx.run(); });
  morvane::runtime::Runtime caller("bench-caller", 1, 1);
  run_loop_on(caller, state, [&]() -> asio::awaitable<void> {
    auto r = co_await asio::co_spawn(ctx, empty_job(), asio::use_awaitable);
    benchmark::DoNotOptimize(r);
  });
  work.reset();
  worker.join();
}
BENCHMARK(BM_BareCoSpawn)->UseRealTime();

// Background tasks that keep the lane's one worker busy in 2 ms slices of pure computation.
asio::awaitable<void> burn(std::atomic<bool>& stop) {
  auto ex = co_await asio::this_coro::executor;
  volatile std::uint64_t sink = 0;
  while (!stop.load()) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
    while (std::chrono::steady_clock::now() < until) sink = sink + 1;
    co_await asio::post(ex, asio::use_awaitable);
  }
}

void BM_InteractiveUnderBackgroundLoad(benchmark::State& state) {
  auto lanes = shared_lanes();
  std::atomic<bool> stop{false};
  for (int i = 0; i < 4; ++i) lanes->spawn(lane::background, burn(stop));
  morvane::runtime::Runtime caller("bench-caller", 1, 1);
  std::vector<double> samples;
  run_loop_on(caller, state, [&]() -> asio::awaitable<void> {
    auto t0 = std::chrono::steady_clock::now();
    auto r = co_await lanes->run(lane::interactive, std::nullopt, empty_job());
    samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    benchmark::DoNotOptimize(r);
  });
  stop = true;
  std::sort(samples.begin(), samples.end());
  if (!samples.empty()) {
    double p99 = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
    state.counters["p99_us"] = p99;
    std::printf("p99 interactive-run-under-background-load: %.1f us\n", p99);
  }
}
BENCHMARK(BM_InteractiveUnderBackgroundLoad)->UseRealTime()->Iterations(5000);

const bool registered = [] {
  morvane::bench::compare("lanes-run-vs-bare-spawn", "BM_LanesRun/real_time", "BM_BareCoSpawn/real_time");
  return true;
}();

}  // namespace
