// Cold start to the first message-list page: from asking WebKitWebDriver for a session (which
// starts the program) to the front-end's list showing a row of its first page, on the demo
// backend at scale 1, median of 10 runs under Xvfb. The peer is a bare WebKitGTK program showing
// the same front-end bundle from a file:// folder, with a stand-in bridge that answers every
// call from JSON the program gave for it, saved beforehand.
// Beside the times, where each start went in the page: the medians of its start stages (User
// Timing marks of the front-end), for both.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include <memory>
#include <optional>

#include "morvane/testing/temp_dir.hpp"
#include "ratio.hpp"
#include "session.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using morvane::e2e::ShellSession;
using morvane::e2e::kMessageListPainted;

std::string read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream b;
  b << in.rdbuf();
  return b.str();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Where a start's time went, in the page: its User Timing marks of the start's stages
// (src/main/start.tsx), ms from the page's time origin, one list per stage over the runs.
struct Stages {
  std::vector<std::pair<std::string, std::vector<double>>> marks;

  void add(const json& seen) {
    if (!seen.is_object()) return;
    for (const auto& [name, ms] : seen.items()) {
      auto at = std::find_if(marks.begin(), marks.end(), [&](const auto& m) { return m.first == name; });
      if (at == marks.end()) at = marks.insert(marks.end(), {name, {}});
      at->second.push_back(ms.get<double>());
    }
  }
  // In the order they came.
  void print(const char* who) const {
    std::vector<std::pair<double, std::string>> order;
    for (const auto& [name, ms] : marks) order.emplace_back(median(ms), name.substr(std::string_view("morvane:start-").size()));
    std::sort(order.begin(), order.end());
    std::printf("start stages, %s (median ms from the page's start):", who);
    for (const auto& [ms, name] : order) std::printf(" %s %.0f", name.c_str(), ms);
    std::printf("\n");
  }
};

// One cold start; seconds, or a negative number when the page never rendered. The page's start
// stages go to `stages`.
double cold_start(const std::filesystem::path& home, const std::string& binary, std::vector<std::string> args,
                  Stages& stages) {
  auto t0 = std::chrono::steady_clock::now();
  ShellSession s(home, binary, std::move(args));
  if (!s.failure().empty()) return -1;
  if (!s.wait_until(kMessageListPainted, 60s)) return -1;
  const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // The frame that paints the first commit is begun by now or very soon after.
  s.wait_until("performance.getEntriesByName('morvane:start-frame').length > 0", 5s);
  auto seen = s.execute(
      "return Object.fromEntries(performance.getEntriesByType('mark')"
      ".filter((m) => m.name.startsWith('morvane:start-')).map((m) => [m.name, m.startTime]));");
  if (seen.ok()) stages.add(seen.value);
  return t;
}

// The peer's window.morvaneBridge, a classic script that runs before the bundle's modules.
// With ANSWERS null it relays: calls wait in __peerRelay.queue until the benchmark settles them
// with the program's answer. Otherwise each call is answered from ANSWERS (by command and
// argument text, else by command name), parsed from its JSON text as the real bridge does.
// Event subscriptions are answered here: the peer has no events.
constexpr const char* kPeerBridge = R"(
(() => {
  const answers = ANSWERS;
  const callbacks = new Map();
  let nextCallback = 1, nextListen = 1;
  const relay = {queue: [], waiting: new Map(), next: 1};
  relay.settle = (id, ok, text) => {
    const [resolve, reject] = relay.waiting.get(id);
    relay.waiting.delete(id);
    (ok ? resolve : reject)(JSON.parse(text));
  };
  window.__peerRelay = relay;
  const invoke = (cmd, payload) => {
    const args = payload === undefined ? {} : payload;
    if (cmd === 'plugin:event|listen') return Promise.resolve(nextListen++);
    if (cmd === 'plugin:event|unlisten') return Promise.resolve(null);
    const key = cmd + ' ' + JSON.stringify(args);
    if (!answers) {
      return new Promise((resolve, reject) => {
        const id = relay.next++;
        relay.waiting.set(id, [resolve, reject]);
        relay.queue.push([id, key, cmd, args]);
      });
    }
    const a = answers.exact[key] || answers.by_name[cmd];
    if (!a) return Promise.reject('Command ' + cmd + ' not found');
    return Promise.resolve(a[1]).then((text) => {
      const value = JSON.parse(text);
      if (a[0]) return value;
      throw value;
    });
  };
  const registerCallback = (fn, once) => {
    const id = nextCallback++;
    callbacks.set(id, {fn, once: !!once});
    return id;
  };
  const forgetCallback = (id) => { callbacks.delete(id); };
  Object.defineProperty(window, 'morvaneBridge',
                        {value: Object.freeze({label: 'main', invoke, registerCallback, forgetCallback})});
})();
)";

void write_peer_bridge(const std::filesystem::path& dir, const json& answers) {
  std::string script = kPeerBridge;
  script.replace(script.find("ANSWERS"), 7, answers.dump());
  std::ofstream(dir / "peer-bridge.js") << script;
}

std::size_t replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size(), ++n)
    text.replace(at, from.size(), to);
  return n;
}

// The front-end bundle copied into `dir`, its root-relative addresses ("/assets/…", which a
// file:// folder cannot serve) made relative, with the stand-in bridge loaded first. Empty, or
// why the bundle cannot be used.
std::string write_peer_page(const std::filesystem::path& dir) {
  const std::filesystem::path dist = MORVANE_UI_DIST;
  if (!std::filesystem::exists(dist / "index.html")) return "no front-end bundle in " + dist.string();
  std::filesystem::copy(dist, dir, std::filesystem::copy_options::recursive);
  std::size_t preload = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir / "assets")) {
    const auto ext = entry.path().extension();
    if (ext != ".js" && ext != ".css") continue;
    std::string text = read(entry.path());
    // Within assets/, an address is relative to the module or style sheet itself; the bundler's
    // preload helper puts the base, "/", before "assets/…" and resolves that from its own module.
    std::size_t n = replace_all(text, "url(/assets/", "url(./") + replace_all(text, "`/assets/", "`./");
    const std::size_t p = replace_all(text, "return`/`+", "return`../`+");
    preload += p;
    if (n + p) std::ofstream(entry.path(), std::ios::binary | std::ios::trunc) << text;
  }
  if (preload == 0) return "the bundle's preload helper was not found: it would ask for /assets/";
  std::string html = read(dir / "index.html");
  replace_all(html, "=\"/assets/", "=\"./assets/");
  const auto head = html.find("<script");
  if (head == std::string::npos) return "the bundle's index.html has no script";
  html.insert(head, "<script src=\"./peer-bridge.js\"></script>\n    ");
  std::ofstream(dir / "index.html", std::ios::trunc) << html;
  return {};
}

// Runs the peer page once with the relaying bridge, handing each call to the program's own
// page and its answer back, until the peer's list is painted: the answers, or null.
json capture_answers(const std::filesystem::path& home, const std::string& peer_page) {
  ShellSession program(home / "program");
  if (!program.failure().empty() || !program.wait_until(kMessageListPainted, 60s)) {
    std::fprintf(stderr, "shell_start: the program did not paint its message list\n");
    return nullptr;
  }
  ShellSession peer(home / "peer", MORVANE_BARE_WEBVIEW, {peer_page});
  if (!peer.failure().empty()) return nullptr;
  json answers = {{"exact", json::object()}, {"by_name", json::object()}};
  const auto end = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < end) {
    auto r = peer.execute(std::string("const r = window.__peerRelay; return [!!(") + kMessageListPainted +
                          "), r ? r.queue.splice(0) : []];");
    if (!r.ok() || !r.value.is_array()) continue;  // the page is still loading
    const json& calls = r.value[1];
    if (r.value[0] == true && calls.empty()) return answers;
    for (const auto& call : calls) {
      auto a = program.execute_async(
          "morvaneBridge.invoke(arguments[0], arguments[1]).then((v) => done([true, JSON.stringify(v ?? null)]),"
          " (e) => done([false, JSON.stringify(e ?? null)]));",
          json::array({call[2], call[3]}));
      if (!a.ok()) {
        std::fprintf(stderr, "shell_start: relaying %s failed: %s\n", call[2].dump().c_str(), a.error().c_str());
        return nullptr;
      }
      answers["exact"][call[1].get<std::string>()] = a.value;
      if (!answers["by_name"].contains(call[2].get<std::string>())) answers["by_name"][call[2].get<std::string>()] = a.value;
      peer.execute("window.__peerRelay.settle(...arguments);", json::array({call[0], a.value[0], a.value[1]}));
    }
    if (calls.empty()) std::this_thread::sleep_for(10ms);
  }
  auto page = peer.execute("return [location.href, document.body ? document.body.innerText.slice(0, 400) : null];");
  std::fprintf(stderr, "shell_start: the peer never painted its list from %zu relayed answers: %s\n",
               answers["exact"].size(), page.ok() ? page.value.dump().c_str() : page.error().c_str());
  return nullptr;
}

struct Prepared {
  std::string skip;  // why nothing can run (no display tools), if so
  std::string cold_start_skip;  // why the cold start cannot be timed, if so
  std::unique_ptr<morvane::testing::TempDir> work;
  std::string page;
};

// Once per process. The first call starts the program again under Xvfb (same arguments).
const Prepared& prepared() {
  static Prepared p = [] {
    Prepared r;
    r.skip = morvane::e2e::rerun_under_display(morvane::e2e::kShellBinary);
    if (!r.skip.empty()) return r;
    r.work = std::make_unique<morvane::testing::TempDir>("morvane-bench");
    auto peer_dir = r.work->path() / "peer";
    r.cold_start_skip = write_peer_page(peer_dir);
    if (!r.cold_start_skip.empty()) return r;
    r.page = "file://" + (peer_dir / "index.html").string();
    write_peer_bridge(peer_dir, nullptr);
    const json answers = capture_answers(r.work->path() / "capture", r.page);
    if (answers.is_null()) {
      r.cold_start_skip = "the peer's answers could not be captured: no first page to time";
      return r;
    }
    write_peer_bridge(peer_dir, answers);
    std::printf("peer answers: %zu calls captured\n", answers["exact"].size());
    return r;
  }();
  return p;
}

std::vector<double> g_ours, g_peer;
Stages g_our_stages, g_peer_stages;
int g_run = 0;
constexpr int kRuns = 10;

void time_cold_start(benchmark::State& state, bool peer) {
  const Prepared& p = prepared();
  if (!p.skip.empty() || !p.cold_start_skip.empty()) {
    state.SkipWithError((p.skip + p.cold_start_skip).c_str());
    return;
  }
  for (auto _ : state) {
    // A fresh data folder each time: a cold start.
    auto home = p.work->path() / ("run-" + std::to_string(g_run++));
    double t = peer ? cold_start(home, MORVANE_BARE_WEBVIEW, {p.page}, g_peer_stages)
                    : cold_start(home, morvane::e2e::kShellBinary, {"--automation"}, g_our_stages);
    if (t < 0) {
      state.SkipWithError("the page did not report its first page");
      return;
    }
    state.SetIterationTime(t);
    (peer ? g_peer : g_ours).push_back(t);
  }
  if (peer && g_peer.size() == kRuns && g_ours.size() == kRuns) {
    auto range = [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()) - *std::min_element(v.begin(), v.end()); };
    std::printf("median cold start to first page: morvane %.3f s (range %.3f s), bare web view %.3f s (range %.3f s)\n",
                median(g_ours), range(g_ours), median(g_peer), range(g_peer));
    g_our_stages.print("morvane");
    g_peer_stages.print("bare web view");
    // Run i of the program against run i of the peer: the median ratio with its spread.
    for (int i = 0; i < kRuns; ++i) morvane::bench::report("cold-start-to-first-page vs bare-webview", g_peer[i] / g_ours[i]);
  }
}

void BM_ShellColdStart(benchmark::State& state) { time_cold_start(state, false); }
void BM_BareWebviewColdStart(benchmark::State& state) { time_cold_start(state, true); }

}  // namespace

// --- IPC round trip of a 50-row page -------------------------------------------------------

// 50 message rows shaped like the demo backend's list rows.
std::string fifty_rows() {
  json items = json::array();
  for (int i = 0; i < 50; ++i) {
    items.push_back({{"id", 1000 + i}, {"account_id", 1}, {"folder_id", 3}, {"uid", 5000 + i},
                     {"subject", "Quarterly planning notes, part " + std::to_string(i)},
                     {"from", {{"name", "Sender Number " + std::to_string(i)}, {"email", "sender" + std::to_string(i) + "@orvix.example"}}},
                     {"date", 1793232000000LL - i * 3600000LL}, {"read", i % 3 != 0}, {"flagged", i % 7 == 0},
                     {"has_attachments", i % 5 == 0},
                     {"snippet", "Hello team, here is the latest on the plan we talked about on Monday and what is next"}});
  }
  return json{{"total", 2400}, {"items", items}}.dump();
}

// Runs in the page: 1000 calls one at a time (p50, p95 in ms), then 1000 with 8 in flight (rows/s).
constexpr const char* kLoop = R"(
  const call = arguments[0] === 'ipc' ? () => morvaneBridge.invoke('e2e_json')
                                      : () => fetch(arguments[1]).then((r) => r.json());
  (async () => {
    for (let i = 0; i < 50; i++) await call();
    const times = [];
    for (let i = 0; i < 1000; i++) {
      const t = performance.now();
      const page = await call();
      if (page.items.length !== 50) throw new Error('short page');
      times.push(performance.now() - t);
    }
    times.sort((a, b) => a - b);
    let next = 0, rows = 0;
    const t0 = performance.now();
    const lane = async () => { while (next++ < 1000) rows += (await call()).items.length; };
    await Promise.all([lane(), lane(), lane(), lane(), lane(), lane(), lane(), lane()]);
    const seconds = (performance.now() - t0) / 1000;
    return {p50: times[500], p95: times[950], rows_per_s: rows / seconds};
  })().then(done, (e) => done({error: String(e)}));
)";

struct LoopResult {
  double p50 = 0, p95 = 0, rows_per_s = 0;
};
std::optional<LoopResult> g_ipc, g_fetch;

void report_ipc() {
  if (!g_ipc || !g_fetch) return;
  std::printf("50-row page: ipc p50 %.3f ms p95 %.3f ms %.0f rows/s; loopback fetch p50 %.3f ms p95 %.3f ms %.0f rows/s\n",
              g_ipc->p50, g_ipc->p95, g_ipc->rows_per_s, g_fetch->p50, g_fetch->p95, g_fetch->rows_per_s);
  morvane::bench::report("ipc-50-row-page vs loopback-fetch", g_fetch->p50 / g_ipc->p50);
  morvane::bench::report("ipc-50-row-throughput vs loopback-fetch", g_ipc->rows_per_s / g_fetch->rows_per_s);
}

std::optional<LoopResult> run_loop(ShellSession& s, const json& args, benchmark::State& state) {
  auto r = s.execute_async(kLoop, args);
  if (!r.ok() || r.value.contains("error")) {
    state.SkipWithError((r.ok() ? r.value["error"].dump() : r.error()).c_str());
    return std::nullopt;
  }
  LoopResult out{r.value["p50"].get<double>(), r.value["p95"].get<double>(), r.value["rows_per_s"].get<double>()};
  state.counters["p50_ms"] = out.p50;
  state.counters["p95_ms"] = out.p95;
  state.counters["rows_per_s"] = out.rows_per_s;
  return out;
}

void BM_IpcPageRoundTrip(benchmark::State& state) {
  const Prepared& p = prepared();
  if (!p.work) {
    state.SkipWithError(p.skip.c_str());
    return;
  }
  for (auto _ : state) {
    ShellSession s(p.work->path() / "ipc");
    if (!s.failure().empty() || !s.wait_until("window.morvaneBridge", 60s)) {
      state.SkipWithError("no session");
      return;
    }
    s.execute_async("morvaneBridge.invoke('e2e_json', {store: arguments[0]}).then(done, done);", json::array({fifty_rows()}));
    g_ipc = run_loop(s, json::array({"ipc"}), state);
    if (g_ipc) state.SetIterationTime(g_ipc->p50 / 1000);
  }
  report_ipc();
}

void BM_LoopbackFetchRoundTrip(benchmark::State& state) {
  const Prepared& p = prepared();
  if (!p.work) {
    state.SkipWithError(p.skip.c_str());
    return;
  }
  // nginx on 127.0.0.1 serving the same bytes, in a folder of its own.
  auto dir = p.work->path() / "nginx";
  std::filesystem::create_directories(dir / "www");
  std::filesystem::create_directories(dir / "tmp");
  std::ofstream(dir / "www" / "page.json") << fifty_rows();
  std::ofstream(dir / "blank.html") << "<!doctype html><title>peer</title>";
  const int port = morvane::e2e::free_loopback_port();
  std::ofstream(dir / "nginx.conf") << "daemon off; master_process off; worker_processes 1;\n"
                                    << "pid " << (dir / "nginx.pid").string() << ";\n"
                                    << "error_log " << (dir / "error.log").string() << ";\n"
                                    << "events { worker_connections 64; }\n"
                                    << "http { access_log off; client_body_temp_path " << (dir / "tmp").string() << ";\n"
                                    << " proxy_temp_path " << (dir / "tmp").string() << "; fastcgi_temp_path " << (dir / "tmp").string()
                                    << "; uwsgi_temp_path " << (dir / "tmp").string() << "; scgi_temp_path " << (dir / "tmp").string() << ";\n"
                                    << " server { listen 127.0.0.1:" << port << "; root " << (dir / "www").string() << ";\n"
                                    << "  location / { default_type application/json; add_header Access-Control-Allow-Origin *; } } }\n";
  morvane::e2e::Child nginx({"/usr/sbin/nginx", "-p", dir.string(), "-c", (dir / "nginx.conf").string()}, {});
  std::this_thread::sleep_for(300ms);
  for (auto _ : state) {
    ShellSession s(p.work->path() / "fetch", MORVANE_BARE_WEBVIEW, {"file://" + (dir / "blank.html").string()});
    if (!s.failure().empty() || !s.wait_until("document.readyState === 'complete'", 60s)) {
      state.SkipWithError("no session");
      return;
    }
    g_fetch = run_loop(s, json::array({"fetch", "http://127.0.0.1:" + std::to_string(port) + "/page.json"}), state);
    if (g_fetch) state.SetIterationTime(g_fetch->p50 / 1000);
  }
  report_ipc();
}

BENCHMARK(BM_ShellColdStart)->UseManualTime()->Iterations(1)->Repetitions(kRuns)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareWebviewColdStart)->UseManualTime()->Iterations(1)->Repetitions(kRuns)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IpcPageRoundTrip)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoopbackFetchRoundTrip)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);

