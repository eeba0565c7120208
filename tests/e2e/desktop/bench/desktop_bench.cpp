// The front-end in the real program under Xvfb: the bridge's round trip for a 100-row message
// page and a month of calendar, p50 and p99 over 500 calls each against a 16 ms frame, and the
// cold start to the first painted message list, median of 5, against 2,000 ms.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "morvane/testing/temp_dir.hpp"
#include "ratio.hpp"
#include "session.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using morvane::e2e::ShellSession;

constexpr const char* kPainted = "document.querySelector('[role=listbox][aria-label=Messages] [role=option] .mv-msg-subject')";
constexpr double kFrameMs = 16;
constexpr double kFirstPaintMs = 2000;

struct Setup {
  std::string skip;
  std::unique_ptr<morvane::testing::TempDir> work;
};

Setup& setup() {
  static Setup p = [] {
    Setup r;
    r.skip = morvane::e2e::rerun_under_display(morvane::e2e::kShellBinary);
    if (r.skip.empty()) r.work = std::make_unique<morvane::testing::TempDir>("morvane-bench");
    return r;
  }();
  return p;
}

// Runs in the page: 20 warm-up calls, then 500 one at a time; [p50, p99] in ms.
constexpr const char* kLoop = R"(
  const [cmd, args] = arguments;
  (async () => {
    for (let i = 0; i < 20; i++) await morvaneBridge.invoke(cmd, args);
    const times = [];
    for (let i = 0; i < 500; i++) {
      const t = performance.now();
      await morvaneBridge.invoke(cmd, args);
      times.push(performance.now() - t);
    }
    times.sort((a, b) => a - b);
    return [times[250], times[495]];
  })().then(done, (e) => done({error: e}));)";

void round_trip(benchmark::State& state, const std::string& name) {
  Setup& p = setup();
  if (!p.skip.empty()) {
    state.SkipWithError(p.skip.c_str());
    return;
  }
  ShellSession s(p.work->path() / name);
  if (!s.failure().empty() || !s.wait_until(kPainted, 60s)) {
    state.SkipWithError("no session");
    return;
  }
  json cmd_args;
  if (name == "messages_page") {
    auto inbox = s.invoke("folders_list", {{"account_id", 1}});
    json folder;
    for (const auto& f : inbox[1])
      if (f["kind"] == "inbox") folder = f;
    cmd_args = {{"req",
                 {{"account_id", 1}, {"folder_id", folder["id"]}, {"sort", {"date", "desc"}}, {"offset", 0}, {"limit", 100}}}};
  } else {
    constexpr std::int64_t kStart = 1782864000000;  // the demo calendar's first day
    cmd_args = {{"req", {{"start", kStart}, {"end", kStart + 31 * 86400000LL}}}};
  }
  for (auto _ : state) {
    auto r = s.execute_async(kLoop, json::array({name, cmd_args}));
    if (!r.ok() || !r.value.is_array()) {
      state.SkipWithError((r.ok() ? r.value.dump() : r.error()).c_str());
      return;
    }
    const double p50 = r.value[0].get<double>(), p99 = r.value[1].get<double>();
    state.SetIterationTime(p50 / 1000);
    state.counters["p50_ms"] = p50;
    state.counters["p99_ms"] = p99;
    std::printf("ipc %s: p50 %.3f ms, p99 %.3f ms\n", name.c_str(), p50, p99);
    morvane::bench::report("ipc " + name + " p99 vs 16 ms", kFrameMs / p99);
  }
}

void BM_IpcMessagesPage(benchmark::State& state) { round_trip(state, "messages_page"); }
void BM_IpcCalendarRange(benchmark::State& state) { round_trip(state, "calendar_range"); }

void BM_FirstPaint(benchmark::State& state) {
  Setup& p = setup();
  if (!p.skip.empty()) {
    state.SkipWithError(p.skip.c_str());
    return;
  }
  std::vector<double> ms;
  for (auto _ : state) {
    for (int run = 0; run < 5; ++run) {
      // A fresh data folder each time: a cold start.
      const auto t0 = std::chrono::steady_clock::now();
      ShellSession s(p.work->path() / ("start-" + std::to_string(run)));
      if (!s.failure().empty() || !s.wait_until(kPainted, 60s)) {
        state.SkipWithError("the list was never painted");
        return;
      }
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    state.SetIterationTime(ms[2] / 1000);
  }
  std::printf("desktop first paint: median %.0f ms of 5 (%.0f .. %.0f)\n", ms[2], ms.front(), ms.back());
  morvane::bench::report("desktop first paint vs 2000 ms", kFirstPaintMs / ms[2]);
}

BENCHMARK(BM_IpcMessagesPage)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IpcCalendarRange)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstPaint)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
