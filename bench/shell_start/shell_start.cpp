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
  std::string skip;  // why the benchmark cannot run, if it cannot
  std::unique_ptr<morvane::testing::TempDir> work;
  std::string page;
};

// Once per process. The first call starts the program again under Xvfb (same arguments).
const Prepared& prepared() {
  static Prepared p = [] {
    Prepared r;
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> args;
    for (std::string a; std::getline(cmdline, a, '\0');) args.push_back(a);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    r.skip = morvane::e2e::run_under_display(static_cast<int>(args.size()), argv.data(), morvane::e2e::kShellBinary);
    if (!r.skip.empty()) return r;
    r.work = std::make_unique<morvane::testing::TempDir>("morvane-bench");
    auto peer_dir = r.work->path() / "peer";
    if (!capture_answers(r.work->path() / "capture", peer_dir)) {
      r.skip = "the program's commands do not answer yet: no first page to time";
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
  if (!p.skip.empty()) {
    state.SkipWithError(p.skip.c_str());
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

BENCHMARK(BM_ShellColdStart)->UseManualTime()->Iterations(1)->Repetitions(kRuns)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareWebviewColdStart)->UseManualTime()->Iterations(1)->Repetitions(kRuns)->Unit(benchmark::kMillisecond);

