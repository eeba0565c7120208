// A full first Sync of an Inbox of 2,000 messages from SOGo on loopback (behind nginx for TLS),
// each item read as an e-mail with its preview: items per second, and our process's CPU time
// against the wall time, since the server should be the bottleneck, not the client. Needs root
// and the servers of the integration harness; without them the program says so and stops.
#include <benchmark/benchmark.h>

#include "eas_bare_sync.hpp"
#include "ratio.hpp"

namespace {

using morvane::eas::integration::SogoHarness;

constexpr int kMessages = 2000;
std::unique_ptr<SogoHarness> g_harness;
double g_wall = 0, g_cpu = 0;

void BM_FirstInboxSync(benchmark::State& state) {
  static int device = 0;
  const std::size_t items =
      morvane::bench::bare_sync_runs(state, *g_harness, "bench", "benchdevice", device, kMessages,
                                     [](double wall, double cpu) {
                                       g_wall += wall;
                                       g_cpu += cpu;
                                     });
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
