// Event delivery: how many events per second reach the page callbacks of three windows, 200-byte
// payloads, from the emit call to the last callback of the slowest window. The peer delivers the
// same events by splicing each payload into a script for webkit_web_view_evaluate_javascript
// (the unsafe form the program never uses; measured only for comparison).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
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

// Serves as the burst size, as the count each window waits for and as the numerator of the rate,
// so all three have to stay the same number.
constexpr int kEvents = 5000;
constexpr int kPayload = 200;
// The main window must stay first: `deliver` emits from `handles[0]`. The other two labels must
// match the windows `setup` creates.
const char* const kLabels[] = {"main", "message-1-1", "message-1-2"};

// Installs, in the current window, a counter for both delivery forms.
constexpr const char* kCounter = R"(
  window.__bench = {n: 0, first: 0, last: 0};
  const seen = (p) => {
    const b = window.__bench;
    if (b.n === 0) b.first = p.t;
    b.n++;
    b.last = Date.now();
  };
  window.__benchSplice = seen;
  const cb = morvaneBridge.registerCallback((m) => seen(m.payload));
  morvaneBridge.invoke('plugin:event|listen', {event: 'bench://x', handler: cb}).then(() => done(true), (e) => done(e));
)";

// Waits in the page for all the events; [emit time of the first, time of the last callback].
constexpr const char* kWait = R"(
  const want = arguments[0];
  const poll = () => {
    const b = window.__bench;
    if (b.n >= want) {
      const r = [b.first, b.last];
      window.__bench = {n: 0, first: 0, last: 0};
      done(r);
    } else {
      setTimeout(poll, 5);
    }
  };
  poll();
)";

// When `skip` is not empty the other members may be unset or incomplete. Members are destroyed in
// reverse order, so the session goes before its data folder.
struct Setup {
  std::string skip;
  std::unique_ptr<morvane::testing::TempDir> work;
  std::unique_ptr<ShellSession> session;
  std::vector<std::string> handles;  // in kLabels order
};

// Makes each window current in turn and asks its page for its label. On success the session stays
// on that window, which `setup` relies on to install the counter there.
bool switch_to(ShellSession& s, const std::string& label, std::string* handle) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    for (const auto& h : s.get("/window/handles").value) {
      if (!s.post("/window", {{"handle", h}}).ok()) continue;
      // A page still loading gives null, matches no label and is asked again on the next attempt.
      auto r = s.execute("return window.morvaneBridge && document.readyState === 'complete' ? morvaneBridge.label : null;");
      if (r.ok() && r.value == label) {
        *handle = h.get<std::string>();
        return true;
      }
    }
    // With 100 attempts, the pauses alone add up to 10 s before the window is given up.
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

Setup& setup() {
  // Built on the first call and shared by both benchmarks; a failed start is kept too, not
  // retried.
  static Setup p = [] {
    Setup r;
    r.skip = morvane::bench::start_program(r.work, r.session);
    if (!r.skip.empty()) return r;
    ShellSession& s = *r.session;
    for (const char* label : {"message-1-1", "message-1-2"}) {
      json options = {{"label", label}, {"url", "message.html"}, {"title", label}, {"width", 500}, {"height", 400}};
      // The result is not looked at: a window that failed to open shows up below, when `switch_to`
      // runs out of attempts.
      s.execute_async("morvaneBridge.invoke('plugin:webview|create_webview_window', {options: arguments[0]}).then(done, done);",
                      json::array({options}));
    }
    for (const char* label : kLabels) {
      std::string h;
      // A rejected listen arrives as the error value, so anything but true counts as failure.
      if (!switch_to(s, label, &h) || s.execute_async(kCounter).value != true) {
        r.skip = std::string("window ") + label + " did not come up";
        return r;
      }
      r.handles.push_back(h);
    }
    return r;
  }();
  return p;
}

void deliver(benchmark::State& state, const char* command) {
  Setup& p = setup();
  if (!p.skip.empty()) {
    state.SkipWithError(p.skip.c_str());
    return;
  }
  ShellSession& s = *p.session;
  for (auto _ : state) {
    // The previous iteration left the session on the last window.
    s.post("/window", {{"handle", p.handles[0]}});
    auto sent = s.execute_async("morvaneBridge.invoke(arguments[0], {name: 'bench://x', count: arguments[1], size: arguments[2]})"
                                ".then(() => done(true), (e) => done(e));",
                                json::array({command, kEvents, kPayload}));
    if (sent.value != true) {
      state.SkipWithError("the burst was not sent");
      return;
    }
    // Windows reporting (1000, 1400), (1002, 1500) and (1001, 1450) give 1000 and 1500: 0.5 s, or
    // 10000 events/s.
    double first = 1e300, last = 0;
    for (const auto& h : p.handles) {
      s.post("/window", {{"handle", h}});
      // Asking the windows one after another does not stretch the result, since the pages recorded
      // the times themselves. The script also zeroes the counter for the next burst.
      auto r = s.execute_async(kWait, json::array({kEvents}));
      if (!r.ok() || !r.value.is_array()) {
        state.SkipWithError("the events did not all arrive");
        return;
      }
      first = std::min(first, r.value[0].get<double>());
      last = std::max(last, r.value[1].get<double>());
    }
    // Page clocks count whole milliseconds, so a very short burst could give 0; the 1 ms floor
    // keeps the division valid.
    double seconds = std::max(1e-3, (last - first) / 1000.0);
    state.SetIterationTime(seconds);
    // Counts each event once, not once per window. Each iteration overwrites it, so the last one
    // is reported.
    state.counters["events_per_s_to_3_windows"] = kEvents / seconds;
  }
}

void BM_EventDelivery(benchmark::State& state) { deliver(state, "e2e_emit_burst"); }
void BM_EvaluateSplice(benchmark::State& state) { deliver(state, "e2e_splice_burst"); }

// The fixed iteration count becomes part of the benchmark's name, which the strings passed to
// `compare` must match.
BENCHMARK(BM_EventDelivery)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EvaluateSplice)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// The initializer runs `compare` during static initialization, before the benchmarks start.
const bool registered = [] {
  morvane::bench::compare("event-delivery vs evaluate-splice", "BM_EventDelivery/iterations:5/manual_time",
                          "BM_EvaluateSplice/iterations:5/manual_time");
  return true;
}();

}  // namespace
