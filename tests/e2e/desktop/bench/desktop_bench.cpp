// The front-end in the real program under Xvfb: the bridge's round trip for a 100-row message
// page and a month of calendar, p50 and p99 over 500 calls each against a 16 ms frame; the cold
// start to the first painted message list, median of 5, against 2,000 ms; and scrolling the
// 100,000-message Inbox, in frames per second, against the same bundle in Chromium on the
// browser demo (the peer, run in the same process's turn) and against a 55 fps floor. Beside the
// round trips, the bridge's own floor: an empty call and an echo of a page's text, with no command
// work or backend latency in them. For where a frame's time goes: the scroll again with parts of
// the rows hidden, a fresh window's first scroll once its web faces have loaded, and what the
// first glyphs of each script and of emoji cost a fresh window. And the first scroll of fresh
// windows, its longest frame against 50 ms, over several windows.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "morvane/testing/temp_dir.hpp"
#include "ratio.hpp"
#include "session.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using morvane::e2e::ShellSession;

const char* const kPainted = morvane::e2e::kMessageListPainted;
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

// Runs in the page: 20 warm-up calls, then 500 one at a time; [p50, p99, mean] in ms (the page's
// clock has whole milliseconds; the mean shows what lies between).
constexpr const char* kTimeCalls = R"(
  const timeCalls = async (cmd, args) => {
    for (let i = 0; i < 20; i++) await morvaneBridge.invoke(cmd, args);
    const times = [];
    for (let i = 0; i < 500; i++) {
      const t = performance.now();
      await morvaneBridge.invoke(cmd, args);
      times.push(performance.now() - t);
    }
    times.sort((a, b) => a - b);
    return [times[250], times[495], times.reduce((a, b) => a + b, 0) / times.length];
  };)";

constexpr const char* kLoop = R"(
  const [cmd, args] = arguments;
  timeCalls(cmd, args).then(done, (e) => done({error: e}));)";

// What the bridge itself allows: a call the shell answers at once with "null", and one it
// answers at once with the text of a 100-row page (the test echo command holds it).
constexpr const char* kFloor = R"(
  const [pageArgs] = arguments;
  (async () => {
    const text = JSON.stringify(await morvaneBridge.invoke('messages_page', pageArgs));
    await morvaneBridge.invoke('e2e_json', {store: 'null'});
    const empty = await timeCalls('e2e_json', {});
    await morvaneBridge.invoke('e2e_json', {store: text});
    const echo = await timeCalls('e2e_json', {});
    await morvaneBridge.invoke('e2e_json', {store: 'null'});
    return {empty, echo, kb: text.length / 1024};
  })().then(done, (e) => done({error: String(e)}));)";

// A session showing the painted list, or the reason there is none.
std::unique_ptr<ShellSession> painted_session(benchmark::State& state, const std::string& name) {
  Setup& p = setup();
  if (!p.skip.empty()) {
    state.SkipWithError(p.skip.c_str());
    return nullptr;
  }
  auto s = std::make_unique<ShellSession>(p.work->path() / name);
  if (!s->failure().empty() || !s->wait_until(kPainted, 60s)) {
    state.SkipWithError("no session");
    return nullptr;
  }
  return s;
}

// The arguments of a 100-row page of the first account's Inbox.
json inbox_page_args(ShellSession& s) {
  auto inbox = s.invoke("folders_list", {{"account_id", 1}});
  json folder;
  for (const auto& f : inbox[1])
    if (f["kind"] == "inbox") folder = f;
  return {{"req",
           {{"account_id", 1}, {"folder_id", folder["id"]}, {"sort", {"date", "desc"}}, {"offset", 0}, {"limit", 100}}}};
}

void round_trip(benchmark::State& state, const std::string& name) {
  auto s = painted_session(state, name);
  if (!s) return;
  json cmd_args;
  if (name == "messages_page") {
    cmd_args = inbox_page_args(*s);
  } else {
    constexpr std::int64_t kStart = 1782864000000;  // the demo calendar's first day
    cmd_args = {{"req", {{"start", kStart}, {"end", kStart + 31 * 86400000LL}}}};
  }
  for (auto _ : state) {
    auto r = s->execute_async(std::string(kTimeCalls) + kLoop, json::array({name, cmd_args}));
    if (!r.ok() || !r.value.is_array()) {
      state.SkipWithError((r.ok() ? r.value.dump() : r.error()).c_str());
      return;
    }
    const double p50 = r.value[0].get<double>(), p99 = r.value[1].get<double>();
    state.SetIterationTime(p50 / 1000);
    state.counters["p50_ms"] = p50;
    state.counters["p99_ms"] = p99;
    std::printf("ipc %s: p50 %.3f ms, p99 %.3f ms, mean %.3f ms\n", name.c_str(), p50, p99, r.value[2].get<double>());
    morvane::bench::report("ipc " + name + " p99 vs 16 ms", kFrameMs / p99);
  }
}

void BM_IpcFloor(benchmark::State& state) {
  auto s = painted_session(state, "floor");
  if (!s) return;
  const json page_args = inbox_page_args(*s);
  for (auto _ : state) {
    auto r = s->execute_async(std::string(kTimeCalls) + kFloor, json::array({page_args}));
    if (!r.ok() || !r.value.is_object() || !r.value.contains("echo")) {
      state.SkipWithError((r.ok() ? r.value.dump() : r.error()).c_str());
      return;
    }
    const json& empty = r.value["empty"];
    const json& echo = r.value["echo"];
    state.SetIterationTime(echo[0].get<double>() / 1000);
    state.counters["empty_p99_ms"] = empty[1].get<double>();
    state.counters["echo_p99_ms"] = echo[1].get<double>();
    std::printf("ipc floor: empty call p50 %.3f ms, p99 %.3f ms, mean %.3f ms; %.0f KB echo p50 %.3f ms, p99 %.3f ms, mean %.3f ms\n",
                empty[0].get<double>(), empty[1].get<double>(), empty[2].get<double>(), r.value["kb"].get<double>(),
                echo[0].get<double>(), echo[1].get<double>(), echo[2].get<double>());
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

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// The peer: chromium_scroll.mjs's one JSON line, or null.
json chromium_scroll(int width, int height) {
  const std::string cmd = std::string("node '") + MORVANE_BENCH_DIR + "/chromium_scroll.mjs' '" + MORVANE_UI_DIST +
                          "' " + std::to_string(width) + " " + std::to_string(height) + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return nullptr;
  std::string out;
  std::array<char, 4096> buf{};
  while (std::fgets(buf.data(), buf.size(), p)) out += buf.data();
  const int rc = ::pclose(p);
  const auto line = out.rfind('{');
  if (rc != 0 || line == std::string::npos) {
    std::fprintf(stderr, "chromium peer failed: %s\n", out.c_str());
    return nullptr;
  }
  return json::parse(out.substr(line), nullptr, false);
}

// Parts of a list row, each hidden by a style rule in one profiling scroll.
const std::pair<const char*, const char*> kRowParts[] = {
    {"as is, a second time", ""},
    {"without avatars", ".mv-msg-scroll .mv-avatar { display: none !important; }"},
    {"without previews", ".mv-msg-scroll .mv-msg-preview { display: none !important; }"},
    {"one system font", ".mv-msg-scroll, .mv-msg-scroll * { font-family: sans-serif !important; }"},
    {"rows laid out but not painted", ".mv-msg-scroll [role=option] > * { visibility: hidden !important; }"},
    {"no rows drawn at all", ".mv-msg-scroll [role=option] { display: none !important; }"},
};

// A window showing the 100,000-message demo Inbox, or none.
std::unique_ptr<ShellSession> inbox_session(const std::filesystem::path& home) {
  auto env = morvane::e2e::shell_environment(home);
  env.push_back("MORVANE_MOCK_SCALE=5");
  auto s = std::make_unique<ShellSession>(home, morvane::e2e::kShellBinary, std::vector<std::string>{"--automation"}, env);
  if (!s->failure().empty() || !s->wait_until(kPainted, 60s) ||
      !s->wait_until("document.querySelector('[role=listbox][aria-label=Messages]').getAttribute('data-total') === '100000'", 60s))
    return nullptr;
  return s;
}

// The web faces scroll.js saw loading when it began and finishing in its longest frame.
std::string faces(const json& r) {
  auto names = [](const json& list) {
    std::string out;
    for (const auto& f : list) out += (out.empty() ? "" : ", ") + f.get<std::string>();
    return out.empty() ? std::string("none") : out;
  };
  const std::string loaded = r.contains("loadedAtStart") ? std::to_string(r["loadedAtStart"].get<int>()) : "?";
  return "web faces loaded at the start: " + loaded + ", loading: " + names(r["loadingAtStart"]) +
         "; loaded within the worst frame: " + names(r["loadedInWorst"]);
}

void BM_ScrollFps(benchmark::State& state) {
  Setup& p = setup();
  if (!p.skip.empty()) {
    state.SkipWithError(p.skip.c_str());
    return;
  }
  const std::string script = read_file(std::string(MORVANE_BENCH_DIR) + "/scroll.js");
  for (auto _ : state) {
    // One window at a time: a second start of the program hands over to the running one.
    auto s = inbox_session(p.work->path() / "scroll");
    if (!s) {
      state.SkipWithError("the 100,000-message Inbox was not shown");
      return;
    }
    const json size = s->execute("return [innerWidth, innerHeight];").value;
    auto r = s->execute_async(script);
    if (!r.ok() || !r.value.is_object()) {
      state.SkipWithError((r.ok() ? r.value.dump() : r.error()).c_str());
      return;
    }
    const json peer = chromium_scroll(size[0].get<int>(), size[1].get<int>());
    if (!peer.is_object()) {
      state.SkipWithError("the Chromium peer did not run");
      return;
    }
    const double webkit = r.value["fps"].get<double>(), chromium = peer["fps"].get<double>();
    state.SetIterationTime(1.0 / webkit);
    state.counters["webkit_fps"] = webkit;
    state.counters["chromium_fps"] = chromium;
    std::printf("scroll 100,000-row Inbox at 3,000 px/s for 5 s: webkit %.1f fps (worst frame %.1f ms, frame %d of %d, "
                "row %d), chromium %.1f fps (worst frame %.1f ms, row %d)\n  webkit's %s\n",
                webkit, r.value["worst"].get<double>(), r.value["worstAt"].get<int>(), r.value["frames"].get<int>(),
                r.value["row"].get<int>(), chromium, peer["worst"].get<double>(), peer["row"].get<int>(),
                faces(r.value).c_str());
    morvane::bench::report("webkit scroll fps vs chromium", webkit / chromium);
    morvane::bench::report("webkit scroll fps vs 55 fps floor", webkit / 55);
    // Where a frame's time goes in WebKitGTK: the same scroll with one part of the rows taken
    // away at a time.
    for (const auto& [what, css] : kRowParts) {
      auto styled = s->execute("const st = document.createElement('style'); st.id = 'bench-part'; st.textContent = "
                               "arguments[0]; document.head.append(st); return true;",
                               json::array({css}));
      auto part = s->execute_async(script);
      s->execute("document.getElementById('bench-part').remove(); return true;");
      if (!styled.ok() || !part.ok() || !part.value.is_object()) continue;
      std::printf("  %s: webkit %.1f fps (worst frame %.1f ms, frame %d of %d)\n", what, part.value["fps"].get<double>(),
                  part.value["worst"].get<double>(), part.value["worstAt"].get<int>(), part.value["frames"].get<int>());
    }
    // The first scroll of a fresh window again, begun only once the faces its first page asked
    // for have loaded: what the first scroll costs without them.
    s.reset();
    auto fresh = inbox_session(p.work->path() / "scroll-settled");
    if (!fresh) continue;
    fresh->execute_async("requestAnimationFrame(() => requestAnimationFrame(() => document.fonts.ready.then(() => "
                         "setTimeout(() => done(true), 200))));");
    auto settled = fresh->execute_async(script);
    if (!settled.ok() || !settled.value.is_object()) continue;
    std::printf("  a fresh window's first scroll once its faces have loaded: webkit %.1f fps (worst frame %.1f ms, frame "
                "%d of %d; %s)\n",
                settled.value["fps"].get<double>(), settled.value["worst"].get<double>(),
                settled.value["worstAt"].get<int>(), settled.value["frames"].get<int>(), faces(settled.value).c_str());
  }
}


// The first scroll of a fresh window's 100,000-message Inbox, its longest frame against 50 ms:
// begun as soon as the first page is shown, and begun once the window has been idle for a moment
// (its faces loaded, as when a user starts to scroll). A fresh data folder each time, so that
// nothing of an earlier window is cached.
constexpr double kLongFrameMs = 50;

void BM_FirstScroll(benchmark::State& state) {
  Setup& p = setup();
  if (!p.skip.empty()) {
    state.SkipWithError(p.skip.c_str());
    return;
  }
  const std::string script = read_file(std::string(MORVANE_BENCH_DIR) + "/scroll.js");
  static int run = 0;
  for (auto _ : state) {
    double worst[2] = {0, 0};
    for (int idle = 0; idle < 2; ++idle) {
      auto s = inbox_session(p.work->path() / ("first-scroll-" + std::to_string(run++)));
      if (!s) {
        state.SkipWithError("the 100,000-message Inbox was not shown");
        return;
      }
      if (idle)
        s->execute_async("requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(() => document.fonts.ready"
                         ".then(() => setTimeout(() => done(true), 200)), 300)));");
      auto r = s->execute_async(script);
      if (!r.ok() || !r.value.is_object()) {
        state.SkipWithError((r.ok() ? r.value.dump() : r.error()).c_str());
        return;
      }
      worst[idle] = r.value["worst"].get<double>();
      std::printf("first scroll, %s: longest frame %.1f ms (frame %d of %d), %.1f fps; %s\n",
                  idle ? "once the window is idle" : "as soon as the first page shows", worst[idle],
                  r.value["worstAt"].get<int>(), r.value["frames"].get<int>(), r.value["fps"].get<double>(),
                  faces(r.value).c_str());
    }
    state.SetIterationTime(worst[0] / 1000);
    state.counters["longest_ms"] = worst[0];
    state.counters["longest_idle_ms"] = worst[1];
    morvane::bench::report("first scroll longest frame vs 50 ms", kLongFrameMs / worst[0]);
    morvane::bench::report("first scroll once idle, longest frame vs 50 ms", kLongFrameMs / worst[1]);
  }
}

// The first use of each kind of glyph in a fresh window showing the Inbox: the time a forced
// layout of one line of it takes, and the time to the frame painted with it. The interface's
// emoji and CJK faces are web fonts, fetched and decoded when a character of theirs first shows.
void BM_FirstGlyphs(benchmark::State& state) {
  auto s = painted_session(state, "glyphs");
  if (!s) return;
  constexpr const char* kGlyph = R"(
    const [text] = arguments;
    const list = document.querySelector("[role=listbox][aria-label=Messages]");
    const line = document.createElement('span');
    line.textContent = text;
    const t0 = performance.now();
    list.parentElement.append(line);
    void line.offsetWidth;
    const laid = performance.now() - t0;
    requestAnimationFrame(() => setTimeout(() => {
      const painted = performance.now() - t0;
      line.remove();
      done({laid, painted});
    }, 0));)";
  const std::pair<const char*, const char*> kinds[] = {
      {"Latin", "Quarterly report"},     {"Latin with accents", "Østergaard García"},
      {"Hebrew", "שלום, עדכון קצר"},     {"Arabic", "مرحبا — تحديث المشروع"},
      {"Chinese", "会议纪要：季度计划"}, {"Japanese kana", "お見積りのご依頼について"},
      {"Korean", "견적 요청 드립니다"},  {"an emoji", "📸"},
      {"another emoji", "🎉"},          {"a third emoji", "🍕"},
      {"a flag", "🇫🇷"},                {"another flag", "🇯🇵"},
  };
  for (auto _ : state) {
    for (const auto& [what, text] : kinds) {
      auto r = s->execute_async(kGlyph, json::array({text}));
      if (!r.ok() || !r.value.is_object()) {
        state.SkipWithError((r.ok() ? r.value.dump() : r.error()).c_str());
        return;
      }
      std::printf("first glyphs, %s: laid out in %.0f ms, painted after %.0f ms\n", what, r.value["laid"].get<double>(),
                  r.value["painted"].get<double>());
    }
    state.SetIterationTime(1);
  }
}

BENCHMARK(BM_IpcFloor)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IpcMessagesPage)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IpcCalendarRange)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstPaint)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScrollFps)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstScroll)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
// Glyphs are only new once per window: once a run.
BENCHMARK(BM_FirstGlyphs)->UseManualTime()->Iterations(1)->Repetitions(1)->Unit(benchmark::kMillisecond);

}  // namespace
