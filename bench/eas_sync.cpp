// A full first Sync of an Inbox of 2,000 messages from SOGo on loopback (behind nginx for TLS),
// each item read as an e-mail with its preview: items per second, and our process's CPU time
// against the wall time, since the server should be the bottleneck, not the client. Needs root
// and the servers of the integration harness; without them the program says so and stops.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include "eas_bare_sync.hpp"
#include "ratio.hpp"

namespace {

using morvane::eas::integration::SogoHarness;

constexpr int kMessages = 2000;
std::unique_ptr<SogoHarness> g_harness;
double g_wall = 0, g_cpu = 0;

void BM_FirstInboxSync(benchmark::State& state) {
  boost::asio::io_context io;
  int device = 0;
  std::size_t items = 0, preview_bytes = 0;
  for (auto _ : state) {
    const double cpu0 = morvane::bench::process_cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    items = morvane::bench::bare_first_inbox_sync(io, *g_harness, "bench", "benchdevice" + std::to_string(++device),
                                                  preview_bytes);
    g_wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    g_cpu += morvane::bench::process_cpu_seconds() - cpu0;
    if (items != kMessages) {
      state.SkipWithError(("synced " + std::to_string(items) + " items").c_str());
      break;
    }
  }
  benchmark::DoNotOptimize(preview_bytes);
  state.counters["items/s"] =
      benchmark::Counter(static_cast<double>(items), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["cpu/wall"] = g_wall > 0 ? g_cpu / g_wall : 0;
  static bool reported = false;
  if (!reported && g_cpu > 0 && items == kMessages) {
    reported = true;
    morvane::bench::report("wall-to-cpu", g_wall / g_cpu);
  }
}
BENCHMARK(BM_FirstInboxSync)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// Starts the harness before the benchmarks run.
struct Harness {
  Harness() { g_harness = morvane::bench::start_sogo_or_exit("eas_sync", {"bench=" + std::to_string(kMessages)}); }
} const g_start;

}  // namespace
