// Search forwarding: 200 batches of 50 summaries from a prepared producer through the search
// stream, the request registry and the forwarder to three windows of the real program, from the
// page's call to the last batch in the slowest window; and the time from request_cancel to the
// last batch any window receives. The peer emits the same batches' JSON in a plain loop, with no
// stream and no registry.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "morvane/testing/temp_dir.hpp"
#include "ratio.hpp"
#include "session.hpp"
#include "shell_program.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using morvane::e2e::ShellSession;

constexpr int kBatches = 200;
constexpr int kItems = 50;
const char* const kLabels[] = {"main", "message-1-1", "message-1-2"};

// Counts, in the current window, the search batches that arrive and when the last one came.
constexpr const char* kCounter = R"(
  window.__sb = {n: 0, last: 0};
  const cb = morvaneBridge.registerCallback(() => { window.__sb.n++; window.__sb.last = Date.now(); });
  morvaneBridge.invoke('plugin:event|listen', {event: 'search://batch', handler: cb}).then(() => done(true), (e) => done(e));
)";

// Waits for `want` batches; the time of the last one, then the counter starts again.
constexpr const char* kWait = R"(
  const want = arguments[0];
  const poll = () => {
    const b = window.__sb;
    if (b.n >= want) {
      const last = b.last;
      window.__sb = {n: 0, last: 0};
      done(last);
    } else {
      setTimeout(poll, 2);
    }
  };
  poll();
)";

// Waits until no batch has come for 300 ms; the time of the last one, then starts again.
constexpr const char* kQuiet = R"(
  const poll = () => {
    const b = window.__sb;
    if (Date.now() - b.last >= 300) {
      const last = b.last;
      window.__sb = {n: 0, last: 0};
      done(last);
    } else {
      setTimeout(poll, 10);
    }
  };
  poll();
)";

struct Setup {
  std::string skip;
  std::unique_ptr<morvane::testing::TempDir> work;
  std::unique_ptr<ShellSession> session;
  std::vector<std::string> handles;  // in kLabels order
};

Setup& setup() {
  static Setup p = [] {
    Setup r;
    r.skip = morvane::bench::start_program(r.work, r.session);
    if (!r.skip.empty()) return r;
    ShellSession& s = *r.session;
    for (const char* label : {"message-1-1", "message-1-2"}) {
      json options = {{"label", label}, {"url", "message.html"}, {"title", label}, {"width", 500}, {"height", 400}};
      s.invoke("plugin:webview|create_webview_window", {{"options", options}});
    }
    for (const char* label : kLabels) {
      if (!s.switch_to(label, 30s) || s.execute_async(kCounter).value != true) {
        r.skip = std::string("window ") + label + " did not come up";
        return r;
      }
      r.handles.push_back(s.get("/window").value.get<std::string>());
    }
    return r;
  }();
  return p;
}

// The latest of `script`'s answers over the three windows (a time in ms), or nothing.
std::optional<double> latest(ShellSession& s, const std::vector<std::string>& handles, const char* script,
                             const json& args) {
  double last = 0;
  for (const auto& h : handles) {
    s.post("/window", {{"handle", h}});
    auto r = s.execute_async(script, args);
    if (!r.ok() || !r.value.is_number()) return std::nullopt;
    last = std::max(last, r.value.get<double>());
  }
  return last;
}

void forward(benchmark::State& state, const char* command) {
  Setup& p = setup();
  if (!p.skip.empty()) {
    state.SkipWithError(p.skip.c_str());
    return;
  }
  ShellSession& s = *p.session;
  int request = 1;
  for (auto _ : state) {
    s.post("/window", {{"handle", p.handles[0]}});
    auto sent = s.execute_async("const t = Date.now(); morvaneBridge.invoke(arguments[0], arguments[1])"
                                ".then(() => done(t), (e) => done(e));",
                                json::array({command, {{"request_id", request++}, {"batches", kBatches}, {"items", kItems}}}));
    if (!sent.value.is_number()) {
      state.SkipWithError("the batches were not sent");
      return;
    }
    auto last = latest(s, p.handles, kWait, json::array({kBatches}));
    if (!last) {
      state.SkipWithError("the batches did not all arrive");
      return;
    }
    double seconds = std::max(1e-3, (*last - sent.value.get<double>()) / 1000.0);
    state.SetIterationTime(seconds);
    state.counters["batches_per_s"] = kBatches / seconds;
  }
}

void BM_SearchForwarding(benchmark::State& state) { forward(state, "e2e_search_feed"); }
void BM_PlainEmit(benchmark::State& state) { forward(state, "e2e_plain_emit"); }

// An endless search is cancelled once the windows are receiving it; the time from the page's
// request_cancel call to the last batch any window receives.
void BM_CancelToQuiet(benchmark::State& state) {
  Setup& p = setup();
  if (!p.skip.empty()) {
    state.SkipWithError(p.skip.c_str());
    return;
  }
  ShellSession& s = *p.session;
  std::uint64_t request = 1000;
  std::vector<double> latencies;
  for (auto _ : state) {
    ++request;
    s.post("/window", {{"handle", p.handles[0]}});
    auto r = s.execute_async(R"(
      const id = arguments[0];
      morvaneBridge.invoke('e2e_search_feed', {request_id: id, batches: 200, items: 50, endless: true}).then(() => {
        const poll = () => {
          if (window.__sb.n < 20) return setTimeout(poll, 2);
          const t = Date.now();
          morvaneBridge.invoke('request_cancel', {request_id: id}).then((v) => done([t, v]), (e) => done(['err', e]));
        };
        poll();
      }, (e) => done(['err', e]));)",
                             json::array({request}));
    if (!r.value.is_array() || r.value.size() != 2 || r.value[1] != true) {
      state.SkipWithError(("the cancel was not answered true: " + r.value.dump()).c_str());
      return;
    }
    auto last = latest(s, p.handles, kQuiet, json::array());
    if (!last) {
      state.SkipWithError("the windows did not go quiet");
      return;
    }
    double ms = std::max(0.0, *last - r.value[0].get<double>());
    latencies.push_back(ms);
    state.SetIterationTime(std::max(1e-6, ms / 1000.0));
  }
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty())
    std::printf("cancel to quiet: median %.1f ms, worst %.1f ms over %zu cancels\n", latencies[latencies.size() / 2],
                latencies.back(), latencies.size());
}

BENCHMARK(BM_SearchForwarding)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainEmit)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CancelToQuiet)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

const bool registered = [] {
  morvane::bench::compare("search-forwarding vs plain-emit", "BM_SearchForwarding/iterations:10/manual_time",
                          "BM_PlainEmit/iterations:10/manual_time");
  return true;
}();

}  // namespace
