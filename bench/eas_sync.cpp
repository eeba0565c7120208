// A full first Sync of an Inbox of 2,000 messages from SOGo on loopback (behind nginx for TLS),
// each item read as an e-mail with its preview: items per second, and our process's CPU time
// against the wall time, since the server should be the bottleneck, not the client. Needs root
// and the servers of the integration harness; without them the program says so and stops.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>

#include "morvane/eas/commands.hpp"
#include "morvane/eas/email.hpp"
#include "ratio.hpp"
#include "sogo_harness.hpp"
#include "morvane/testing/run.hpp"

namespace {

using namespace morvane::eas;
using morvane::eas::integration::SogoHarness;

constexpr int kMessages = 2000;
std::unique_ptr<SogoHarness> g_harness;
double g_wall = 0, g_cpu = 0;

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

using morvane::testing::run_on;

// One new device: FolderSync, then the Inbox from key "0" in windows of 100. The items read.
std::size_t first_sync(boost::asio::io_context& io, int device, std::size_t& preview_bytes) {
  EasConfig c;
  c.url = g_harness->url();
  c.user = "bench";
  c.password = SogoHarness::password("bench");
  c.device_id = "benchdevice" + std::to_string(device);
  c.device_type = "MorvaneBench";
  c.user_agent = "Morvane-bench/1.0";
  c.timeout = std::chrono::seconds(120);
  c.extra_ca_pem = g_harness->ca_pem();
  auto client = EasClient::create(io.get_executor(), c);
  if (!client) throw std::runtime_error(client.error().to_string());
  auto folders = run_on(io, folder_sync(*client, "0"));
  if (!folders) throw std::runtime_error(folders.error().to_string());
  std::string inbox;
  for (const auto& f : folders->adds)
    if (f.folder_type == 2) inbox = f.server_id;
  SyncRequest r;
  r.collection_id = inbox;
  r.sync_key = "0";
  auto first = run_on(io, sync_collection(*client, r));
  if (!first) throw std::runtime_error(first.error().to_string());
  std::string key = first->sync_key;
  std::size_t items = 0;
  for (;;) {
    SyncRequest next;
    next.collection_id = inbox;
    next.sync_key = key;
    next.get_changes = true;
    next.window_size = 100;
    next.filter_type = 0;
    SyncBodyPreference plain;
    plain.body_type = 1;
    plain.truncation_size = 4096;
    next.body_preferences.push_back(plain);
    auto answer = run_on(io, sync_collection(*client, next));
    if (!answer) throw std::runtime_error(answer.error().to_string());
    for (const auto& item : answer->adds) {
      preview_bytes += preview_text(email_from_eas(item.data)).size();
      ++items;
    }
    if (!answer->sync_key.empty()) key = answer->sync_key;
    if (!answer->more_available || answer->adds.empty()) break;
  }
  return items;
}

void BM_FirstInboxSync(benchmark::State& state) {
  boost::asio::io_context io;
  int device = 0;
  std::size_t items = 0, preview_bytes = 0;
  for (auto _ : state) {
    const double cpu0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    items = first_sync(io, ++device, preview_bytes);
    g_wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    g_cpu += cpu_seconds() - cpu0;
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

// Starts the harness before the benchmarks run and reports after them.
struct Harness {
  Harness() {
    if (auto why = SogoHarness::unavailable()) {
      std::fprintf(stderr, "eas_sync: %s\n", why->c_str());
      std::exit(0);
    }
    auto started = SogoHarness::start({"bench=" + std::to_string(kMessages)});
    if (!started) {
      std::fprintf(stderr, "eas_sync: %s\n", started.error().c_str());
      std::exit(1);
    }
    g_harness = std::move(*started);
  }
} const g_start;

}  // namespace
