// Cold start to the first message-list page: from asking WebKitWebDriver for a session (which
// starts the program) to the page reporting its first all-inboxes page rendered, on the demo
// backend at scale 1, median of 10 runs under Xvfb. The peer is a bare WebKitGTK program showing
// the same page from a file:// folder, its answers replaced by the program's own JSON, saved.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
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

constexpr const char* kRendered = "document.body && document.body.dataset.firstPage === 'rendered'";

std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream b;
  b << in.rdbuf();
  return b.str();
}

// One cold start; seconds, or a negative number when the page never rendered.
double cold_start(const std::filesystem::path& home, const std::string& binary, std::vector<std::string> args) {
  auto t0 = std::chrono::steady_clock::now();
  ShellSession s(home, binary, std::move(args));
  if (!s.failure().empty()) return -1;
  if (!s.wait_until(kRendered, 60s)) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The program's answers to the placeholder page's calls, saved as the peer's static JSON.
bool capture_answers(const std::filesystem::path& home, const std::filesystem::path& out) {
  ShellSession s(home);
  if (!s.failure().empty() || !s.wait_until("document.body && document.body.dataset.firstPage", 60s)) return false;
  auto r = s.execute_async(R"(
    (async () => {
      const accounts = await morvaneBridge.invoke('account_list');
      const folders = {};
      for (const a of accounts) folders[a.id] = await morvaneBridge.invoke('folders_list', {account_id: a.id});
      const page = await morvaneBridge.invoke('unified_page', {req: {view: 'all_inboxes',
          sort: {field: 'date', dir: 'desc'}, offset: 0, limit: 50}});
      return {accounts, folders, page};
    })().then(done, (e) => done({error: e}));
  )");
  if (!r.ok() || r.value.contains("error")) {
    std::fprintf(stderr, "shell_start: the program's commands do not answer yet (%s)\n",
                 r.ok() ? r.value["error"].dump().c_str() : r.error().c_str());
    return false;
  }
  std::filesystem::create_directories(out);
  std::ofstream(out / "answers.json") << r.value.dump();
  return true;
}

void write_peer_page(const std::filesystem::path& dir) {
  std::string html = read(MORVANE_PLACEHOLDER_SOURCE "/index.html");
  auto pos = html.find("src=\"/main.js\"");
  html.replace(pos, 14, "src=\"main.js\"");
  html.insert(html.find("<script"), "<script src=\"shim.js\"></script>\n");
  std::ofstream(dir / "index.html") << html;
  std::ofstream(dir / "main.js") << read(MORVANE_PLACEHOLDER_SOURCE "/main.js");
  std::ofstream(dir / "shim.js") << R"(
    const answers = fetch('answers.json').then((r) => r.json());
    window.morvaneBridge = { invoke: (cmd, args) => answers.then((a) =>
      cmd === 'account_list' ? a.accounts : cmd === 'folders_list' ? a.folders[args.account_id] : a.page) };
  )";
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
    if (!capture_answers(r.work->path() / "capture", peer_dir)) {
      r.cold_start_skip = "the program's commands do not answer yet: no first page to time";
      return r;
    }
    write_peer_page(peer_dir);
    r.page = "file://" + (peer_dir / "index.html").string();
    return r;
  }();
  return p;
}

std::vector<double> g_ours, g_peer;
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
    double t = peer ? cold_start(home, MORVANE_BARE_WEBVIEW, {p.page})
                    : cold_start(home, morvane::e2e::kShellBinary, {"--automation"});
    if (t < 0) {
      state.SkipWithError("the page did not report its first page");
      return;
    }
    state.SetIterationTime(t);
    (peer ? g_peer : g_ours).push_back(t);
  }
  if (peer && g_peer.size() == kRuns && g_ours.size() == kRuns) {
    std::printf("median cold start to first page: morvane %.3f s, bare web view %.3f s\n", median(g_ours),
                median(g_peer));
    morvane::bench::report("cold-start-to-first-page vs bare-webview", median(g_peer) / median(g_ours));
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

