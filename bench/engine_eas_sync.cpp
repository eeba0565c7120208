// The engine's first full sync of an Inbox of 5,000 messages from SOGo on loopback (bring-up,
// the folder's Sync cycles, the appliers and the store commits, from a fresh data folder),
// against the bare client loop of bench/eas_sync on the same mailbox in the same run. Then the
// CPU this process uses while one Ping is parked at the server. Needs root and the servers of
// the integration harness; without them the program says so and stops.
//
// Prints "ratio wall-to-cpu" (the engine's wall time over our CPU time: the server should be
// the bottleneck), "ratio engine-vs-bare-client" (how many times faster than the bare loop the
// engine is; storing should cost at most a fifth more) and the parked Ping's CPU use.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "morvane/store/folders.hpp"
#include "morvane/store/message_content.hpp"
#include "morvane/store/reads.hpp"
#include "morvane/testing/temp_dir.hpp"

#include "activesync/eas_sync.hpp"
#include "eas_bare_sync.hpp"
#include "ratio.hpp"
#include "sogo_engine.hpp"

namespace {

namespace fs = std::filesystem;
using namespace morvane;
using eas::integration::SogoHarness;

constexpr int kMessages = 5000;
constexpr const char* kUser = "bench";
std::unique_ptr<SogoHarness> g_harness;
int g_data = 0;

void BM_BareClientFirstSync(benchmark::State& state) {
  bench::bare_sync_runs(state, *g_harness, kUser, "barebench", g_data, kMessages);
}

// The engine on a fresh data folder, its account added with window "all" (no filter, as the
// bare loop asks).
struct EngineUnderTest {
  morvane::testing::TempDir tmp{"morvane-bench-eas-sync"};
  std::shared_ptr<engine::Engine> engine;
  std::shared_ptr<engine::AccountRuntime> rt;

  std::string start() {
    const fs::path data = tmp.path() / "data";
    auto secrets = std::make_shared<engine::MemorySecrets>();
    auto id = engine::sogo::add_account(*g_harness, data, kUser, "Bench", secrets.get());
    if (!id) return id.error().message;
    {
      auto db = store::AppDb::open(data);
      if (!db) return db.error().message;
      auto s = (*db)->settings();
      model::Settings settings = s ? *s : model::Settings{};
      settings.sync_window_days = 0;
      if (auto saved = (*db)->save_settings(settings); !saved) return saved.error().message;
    }
    auto e = engine::sogo::start_engine(*g_harness, data, secrets);
    if (!e) return e.error().message;
    engine = *e;
    auto r = engine->runtime(*id);
    if (!r) return r.error().message;
    rt = *r;
    return {};
  }
  ~EngineUnderTest() {
    if (engine) engine->shutdown();
  }

  std::size_t inbox_count(std::int64_t inbox) {
    auto ids = store::message_ids_after(*rt->store, inbox, std::nullopt, 1'000'000);
    return ids ? ids->size() : 0;
  }
};

// The engine of the last full sync, kept for the Ping.
std::unique_ptr<EngineUnderTest> g_last;

void BM_EngineFirstSync(benchmark::State& state) {
  std::size_t items = 0;
  double wall = 0, cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto e = std::make_unique<EngineUnderTest>();
    if (auto why = e->start(); !why.empty()) {
      state.SkipWithError(why.c_str());
      break;
    }
    state.ResumeTiming();
    const double cpu0 = bench::process_cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    auto up = engine::sogo::on_lane(*e->engine, engine::eas_bring_up(e->engine, e->rt));
    if (!up) {
      state.SkipWithError(("bring-up: " + up.error().message).c_str());
      break;
    }
    auto inbox = store::folder_id_by_kind(*e->rt->store, model::FolderKind::Inbox);
    if (!inbox || !*inbox) {
      state.SkipWithError("no inbox");
      break;
    }
    auto synced = engine::sogo::on_lane(*e->engine, engine::sync_folder(e->engine, e->rt, **inbox));
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu += bench::process_cpu_seconds() - cpu0;
    if (!synced) {
      state.SkipWithError(("sync: " + synced.error().message).c_str());
      break;
    }
    state.PauseTiming();
    items = e->inbox_count(**inbox);
    if (items != kMessages) {
      state.SkipWithError(("stored " + std::to_string(items) + " messages").c_str());
      break;
    }
    g_last = std::move(e);
    state.ResumeTiming();
  }
  state.counters["items/s"] =
      benchmark::Counter(static_cast<double>(items), benchmark::Counter::kIsIterationInvariantRate);
  if (cpu > 0 && items == kMessages) bench::report("wall-to-cpu", wall / cpu);
}

// On the engine of the last full sync, after a pass over every folder (so the server holds our
// latest keys and parks the Ping): Ping cycles with the server's longest heartbeat (20 s); our
// CPU time over their wall time.
void BM_ParkedPing(benchmark::State& state) {
  if (!g_last) {
    state.SkipWithError("no synced engine");
    return;
  }
  EngineUnderTest& e = *g_last;
  const engine::StepOutcome pass = engine::sogo::on_lane(*e.engine, engine::folder_sync_pass(e.engine, e.rt));
  if (pass.kind != engine::StepOutcome::Kind::done) {
    state.SkipWithError(pass.error ? pass.error->message.c_str() : "pass stopped");
    return;
  }
  (void)store::kv_set(*e.rt->store, std::string(engine::kHeartbeatKey), "20");
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    const double cpu0 = bench::process_cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    const engine::StepOutcome ping = engine::sogo::on_lane(*e.engine, engine::ping_loop(e.engine, e.rt));
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu += bench::process_cpu_seconds() - cpu0;
    if (ping.kind != engine::StepOutcome::Kind::done) {
      state.SkipWithError(ping.error ? ping.error->message.c_str() : "ping stopped");
      return;
    }
  }
  state.counters["cpu_ms"] = cpu * 1000 / static_cast<double>(state.iterations());
  state.counters["cpu_share"] = wall > 0 ? cpu / wall : 0;
  std::printf("parked ping: %.1f ms CPU in %.1f s (%.3f%% of one core)\n", cpu * 1000, wall,
              wall > 0 ? cpu / wall * 100 : 0);
}

BENCHMARK(BM_BareClientFirstSync)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_EngineFirstSync)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_ParkedPing)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2)->Repetitions(1);

const bool g_compared = [] {
  bench::compare("engine-vs-bare-client", "BM_EngineFirstSync/iterations:1/real_time",
                 "BM_BareClientFirstSync/iterations:1/real_time");
  return true;
}();

// Starts the harness before the benchmarks run.
struct Harness {
  Harness() {
    g_harness = bench::start_sogo_or_exit("engine_eas_sync", {std::string(kUser) + "=" + std::to_string(kMessages)});
  }
} const g_start;

}  // namespace
