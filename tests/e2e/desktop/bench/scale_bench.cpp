// The program at scale: the real morvane on its engine under Xvfb, driven by WebDriver, with
// generated mail written into its store beforehand through the store's own write path.
// - Search as the user types: queries typed into the search box one key every 100 ms over a
//   100,000-message Inbox; the time from the last key to the message list's painted results, p50
//   and p95, with the index complete and with the index still being built (the store written but
//   not indexed when the program starts). The front-end waits 90 ms after a key before it asks
//   the core (its debounce); the time after that wait is given beside the whole, against 50 ms.
// - Memory at scale: three accounts of 100,000 messages each. The native process's resident
//   memory 10 s after the first page, and after paging through every Inbox, searching all
//   accounts and scrolling; then, started on three stores not yet indexed, its peak while the
//   engine indexes all 300,000, against 300 MiB. The web process's is given beside.
// The peer of the typing is the goal itself (there is no other program on the same store).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "mail_corpus.hpp"
#include "morvane/store/open.hpp"
#include "morvane/store/sqlite.hpp"
#include "morvane/testing/temp_dir.hpp"
#include "proc_status.hpp"
#include "ratio.hpp"
#include "session.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using morvane::e2e::ShellSession;

constexpr int kMessages = 100000;
constexpr int kAccounts = 3;
constexpr double kDebounceMs = 90;  // the front-end's search debounce
constexpr double kTypingGoalMs = 50;
constexpr double kNativeGoalMib = 300;
// Nothing listens there, and with no password kept the engine leaves the accounts unstarted.
constexpr const char* kServer = "https://127.0.0.1:9/Microsoft-Server-ActiveSync";
const char* const kPainted = morvane::e2e::kMessageListPainted;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// The generated mail in two data folders of one account each, made once per process: `written`
// as a sync leaves it before the index has run, `indexed` with its index complete.
struct Corpus {
  std::string skip;
  std::unique_ptr<morvane::testing::TempDir> work;
  fs::path written, indexed;
  std::vector<std::string> queries;
};

// Words of the corpus's middle ranks, typed whole, alone or after a common word; at 100 ms a key,
// beyond the debounce, every key starts a search of its own.
std::vector<std::string> typed_queries(const morvane::bench::Generator& gen) {
  std::vector<std::string> out;
  const auto& words = gen.words();
  for (std::size_t r = 300; out.size() < 16 && r < words.size(); r += 97) {
    if (words[r].size() < 6) continue;
    out.push_back(out.size() % 2 ? "meeting " + words[r] : words[r]);
  }
  return out;
}

Corpus& corpus() {
  static Corpus c = [] {
    Corpus r;
    r.skip = morvane::e2e::rerun_under_display(morvane::e2e::kShellBinary);
    if (!r.skip.empty()) return r;
    r.work = std::make_unique<morvane::testing::TempDir>("morvane-scale");
    morvane::bench::Generator gen(20261215);
    r.queries = typed_queries(gen);
    {
      const auto mails = morvane::bench::generate_mail(gen, kMessages);
      r.written = r.work->path() / "written";
      fs::create_directories(r.written);
      morvane::bench::add_account(r.written, "bench@example.com", kServer);
      const auto t0 = Clock::now();
      morvane::bench::with_account_store(r.written,
                                         [&](morvane::store::Store& s) { morvane::bench::write_inbox(s, mails); });
      std::printf("corpus: %d messages written in %.1f s", kMessages, ms_since(t0) / 1000);
    }
    r.indexed = r.work->path() / "indexed";
    fs::copy(r.written, r.indexed, fs::copy_options::recursive);
    const auto t1 = Clock::now();
    morvane::bench::with_account_store(r.indexed, [](morvane::store::Store& s) {
      morvane::bench::index_all(s, morvane::store::StoreOptions{}.fts_batch);
    });
    std::printf(", indexed in %.1f s\n", ms_since(t1) / 1000);
    return r;
  }();
  return c;
}

// A new data home whose data folder holds `accounts` accounts, each a copy of the account in
// `source`; each repetition gets its own.
fs::path make_home(const std::string& name, const fs::path& source, int accounts) {
  static int made = 0;
  const fs::path home = corpus().work->path() / (name + "-" + std::to_string(++made));
  const fs::path data = home / "data";
  for (int a = 0; a < accounts; ++a) {
    const auto id = morvane::bench::add_account(data, "user" + std::to_string(a + 1) + "@example.com", kServer);
    fs::create_directories(data / "accounts");
    fs::copy(morvane::store::store_dir(source, 1), morvane::store::store_dir(data, id), fs::copy_options::recursive);
  }
  return home;
}

// The program on its engine over the data folder of `home`.
std::unique_ptr<ShellSession> engine_session(benchmark::State& state, const fs::path& home) {
  auto env = morvane::e2e::shell_environment(home);
  std::erase(env, std::string("MORVANE_BACKEND=mock"));
  env.push_back("MORVANE_DATA_DIR=" + (home / "data").string());
  auto s = std::make_unique<ShellSession>(home, morvane::e2e::kShellBinary, std::vector<std::string>{"--automation"},
                                          env, home / "program.log");
  if (!s->failure().empty() || !s->wait_until(kPainted, 60s) ||
      !s->wait_until("document.querySelector('[role=listbox][aria-label=Messages]').getAttribute('data-total') === '100000'",
                     60s)) {
    state.SkipWithError(("the 100,000-message Inbox was not shown: " + s->failure()).c_str());
    return nullptr;
  }
  return s;
}

// Messages of a store not yet in its full-text index (headers or body), read beside the program.
std::int64_t left_to_index(const fs::path& data, std::int64_t account) {
  auto conn = morvane::store::Connection::open(morvane::store::store_dir(data, account) / "account.db",
                                               morvane::store::open_flags::readonly);
  if (!conn) return -1;
  auto headers = conn->query_int("SELECT count(*) FROM messages WHERE fts_state = 0");
  auto bodies = conn->query_int("SELECT count(*) FROM fts_body_queue");
  return headers && bodies ? *headers + *bodies : -1;
}

// ---------------------------------------------------------------------------------------------
// Search as the user types.

// Installed once in the page: the time of the search box's last input and its text; of the first
// result batch reaching the page after the debounce that follows it, of the list's first rows of
// that search (the listbox names the search's text and holds rows) and of the first frame painted
// with them; and of the list's last change and the frame painted after it (the settled results).
// The first rows are found whether the list empties before them or has its rows replaced in place.
constexpr const char* kRecorder = R"(
  const [debounce] = arguments;
  const rec = window.__typing = {key: 0, text: '', batch: 0, first: 0, firstFrame: 0, firstPainted: 0, change: 0,
                                 painted: 0};
  const onBatch = morvaneBridge.registerCallback(() => {
    const t = performance.now();
    if (rec.key > 0 && t >= rec.key + debounce && rec.batch === 0) rec.batch = t;
  });
  morvaneBridge.invoke('plugin:event|listen',
      {event: 'search://batch', target: {kind: 'Window', label: morvaneBridge.label}, handler: onBatch});
  const list = '[role=listbox][aria-label=Messages]';
  const inList = (n) => {
    const e = n.nodeType === 1 ? n : n.parentElement;
    return e !== null && (e.closest(list) !== null || e.querySelector(list) !== null);
  };
  // The page's frame callbacks are marked from their start to the first task after them: a
  // change made meanwhile (the event queue flushed on a frame, say) is painted in that frame, and
  // a frame asked for then would be the next one.
  let inFrame = false, frameAt = 0;
  const raf = window.requestAnimationFrame.bind(window);
  window.requestAnimationFrame = (cb) => raf((t) => {
    if (!inFrame) {
      inFrame = true;
      frameAt = performance.now();
      setTimeout(() => { inFrame = false; }, 0);
    }
    cb(t);
  });
  // A task queued from the frame callback runs once that frame is painted; `f` is given the time
  // the frame's callbacks began.
  const afterPaint = (f) => {
    if (inFrame) {
      const at = frameAt;
      setTimeout(() => f(at), 0);
    } else {
      raf(() => { const at = performance.now(); setTimeout(() => f(at), 0); });
    }
  };
  document.addEventListener('input', (e) => {
    if (!e.target.matches('input[aria-label=Search]')) return;
    rec.key = performance.now();
    rec.text = e.target.value;
    rec.batch = rec.first = rec.firstFrame = rec.firstPainted = 0;
  }, true);
  new MutationObserver((changes) => {
    if (!changes.some((m) => inList(m.target))) return;
    const t = rec.change = performance.now();
    const box = document.querySelector(list);
    const rows = document.querySelectorAll(list + ' [role=option]').length;
    const ours = box !== null && (box.getAttribute('data-source') ?? '').startsWith('s:' + rec.text + ':');
    if (rows > 0 && ours && rec.first === 0) {
      rec.first = t;
      afterPaint((at) => {
        if (rec.first !== t) return;
        rec.firstFrame = at;
        rec.firstPainted = performance.now();
      });
    }
    afterPaint(() => { if (rec.change === t) rec.painted = performance.now(); });
  }).observe(document.body, {subtree: true, childList: true, characterData: true, attributes: true});
  return true;)";

// Where the time after the debounce goes: each query asked of the core straight from the page, as
// the search box asks it, and the times to its first result batch and to its last, in ms; the
// rest is the page's rendering and painting.
constexpr const char* kCoreFirstBatch = R"(
  const [queries] = arguments;
  (async () => {
    let waiting = null;
    const cb = morvaneBridge.registerCallback((m) => {
      const b = m.payload;
      if (!waiting || b.request_id !== waiting.id) return;
      const t = performance.now();
      if (waiting.first === 0) waiting.first = t;
      if (b.done) { waiting.resolve([waiting.first, t]); waiting = null; }
    });
    await morvaneBridge.invoke('plugin:event|listen',
        {event: 'search://batch', target: {kind: 'Window', label: morvaneBridge.label}, handler: cb});
    const times = [];
    for (const text of queries) {
      const id = 1e9 + times.length;
      const batches = new Promise((resolve) => { waiting = {id, resolve, first: 0}; });
      const t = performance.now();
      await morvaneBridge.invoke('search', {query: {request_id: id, text, account_id: null, folder_id: null, from: null,
          date_from: null, date_to: null, has_attachments: null, offset: 0, limit: 500, server: false}});
      const [first, last] = await batches;
      times.push([first - t, last - t]);
    }
    return times;
  })().then(done, (e) => done({error: String(e)}));)";

struct Typed {
  std::vector<double> ms;     // last key to the first results painted, per query
  std::vector<double> settled;  // last key to the settled results painted
  // From the debounce's end to the first batch in the page, from there to the first rows in the
  // list, and from there to their frame painted: to the start of the frame's callbacks, and from
  // there to the frame painted (style, layout and paint).
  std::vector<double> to_batch, to_rows, to_paint, to_frame, in_frame;
  // Of a frame that began before the rows were in the list: from its start to the rows (its
  // callbacks: the event queue and the list's render), the rest being style, layout and paint.
  std::vector<double> frame_script;
  int unchanged = 0;          // queries whose last key never brought new rows
  int empty = 0;           // queries that found nothing
};

// Types `text` one key per 100 ms and waits for the list to settle; then clears the search.
bool type_query(ShellSession& s, const std::string& input, const std::string& text, Typed& out) {
  const auto start = Clock::now();
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::this_thread::sleep_until(start + i * 100ms);
    if (!s.send_keys(input, text.substr(i, 1))) return false;
  }
  json rec;
  for (const auto deadline = Clock::now() + 15s; Clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
    auto r = s.execute("const r = window.__typing; return performance.now() - Math.max(r.key, r.change) > 800 && "
                       "r.painted >= r.change && (r.first === 0 || r.firstPainted > 0) ? r : null;");
    if (r.ok() && r.value.is_object()) {
      rec = r.value;
      break;
    }
  }
  if (!rec.is_object()) return false;
  const double key = rec["key"].get<double>();
  if (rec["first"].get<double>() == 0) {
    ++out.unchanged;
  } else {
    out.ms.push_back(rec["firstPainted"].get<double>() - key);
    out.settled.push_back(rec["painted"].get<double>() - key);
    const double batch = rec["batch"].get<double>(), first = rec["first"].get<double>();
    if (batch > 0) {
      out.to_batch.push_back(batch - key - kDebounceMs);
      out.to_rows.push_back(first - batch);
    }
    out.to_paint.push_back(rec["firstPainted"].get<double>() - first);
    out.to_frame.push_back(std::max(0.0, rec["firstFrame"].get<double>() - first));
    out.in_frame.push_back(rec["firstPainted"].get<double>() - rec["firstFrame"].get<double>());
    if (rec["firstFrame"].get<double>() <= first) out.frame_script.push_back(first - rec["firstFrame"].get<double>());
  }
  auto rows = s.execute("return document.querySelectorAll('[role=listbox][aria-label=Messages] [role=option]').length;");
  if (rows.ok() && rows.value == 0) ++out.empty;
  // Escape clears the search and the folder's list comes back.
  auto before = s.execute("return performance.now();");
  if (!before.ok() || !s.send_keys(input, "\uE00C")) return false;
  const std::string since = before.value.dump();
  return s.wait_until("window.__typing.change > " + since + " && performance.now() - window.__typing.change > 500", 15s);
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void search_as_you_type(benchmark::State& state, bool indexed) {
  Corpus& c = corpus();
  if (!c.skip.empty()) {
    state.SkipWithError(c.skip.c_str());
    return;
  }
  for (auto _ : state) {
    const fs::path home = make_home(indexed ? "typing-indexed" : "typing-catching-up", indexed ? c.indexed : c.written, 1);
    const auto started = Clock::now();
    auto s = engine_session(state, home);
    if (!s) return;
    const double shown_s = ms_since(started) / 1000;
    const auto input = s->find_element("input[aria-label=Search]");
    if (!input || !s->execute(kRecorder, json::array({kDebounceMs})).ok()) {
      state.SkipWithError("no search box");
      return;
    }
    const std::int64_t left_before = indexed ? 0 : left_to_index(home / "data", 1);
    Typed typed;
    for (const auto& q : c.queries) {
      if (!type_query(*s, *input, q, typed)) {
        state.SkipWithError(("typing \"" + q + "\" did not settle").c_str());
        return;
      }
    }
    const std::int64_t left_after = indexed ? 0 : left_to_index(home / "data", 1);
    auto core = s->execute_async(kCoreFirstBatch, json::array({c.queries}));
    std::vector<double> core_first, core_last;
    if (core.ok() && core.value.is_array()) {
      for (const auto& t : core.value) {
        core_first.push_back(t[0].get<double>());
        core_last.push_back(t[1].get<double>());
      }
    }
    const double p50 = percentile(typed.ms, 0.5), p95 = percentile(typed.ms, 0.95);
    state.SetIterationTime(p95 / 1000);
    state.counters["p50_ms"] = p50;
    state.counters["p95_ms"] = p95;
    std::printf("search as you type, %s, 100,000-message Inbox: last key to the first results painted p50 %.1f ms, "
                "p95 %.1f ms, max %.1f ms over %zu queries (%d never showed new rows, %d found nothing); after the %.0f "
                "ms debounce p50 %.1f ms, p95 %.1f ms; to the settled list p50 %.1f ms, p95 %.1f ms\n",
                indexed ? "index complete" : "index being built", p50, p95, percentile(typed.ms, 1.0), typed.ms.size(),
                typed.unchanged, typed.empty, kDebounceMs, p50 - kDebounceMs, p95 - kDebounceMs,
                percentile(typed.settled, 0.5), percentile(typed.settled, 0.95));
    std::printf("  from the debounce's end: the first batch in the page p50 %.1f ms, p95 %.1f ms; from there the first "
                "rows in the list p50 %.1f ms, p95 %.1f ms; from there their frame painted p50 %.1f ms, p95 %.1f ms "
                "(to the frame's start p50 %.1f ms, p95 %.1f ms; the frame itself p50 %.1f ms, p95 %.1f ms, of which "
                "its callbacks with the list's render p50 %.1f ms, p95 %.1f ms over %zu frames begun before the rows)\n",
                percentile(typed.to_batch, 0.5), percentile(typed.to_batch, 0.95), percentile(typed.to_rows, 0.5),
                percentile(typed.to_rows, 0.95), percentile(typed.to_paint, 0.5), percentile(typed.to_paint, 0.95),
                percentile(typed.to_frame, 0.5), percentile(typed.to_frame, 0.95), percentile(typed.in_frame, 0.5),
                percentile(typed.in_frame, 0.95), percentile(typed.frame_script, 0.5),
                percentile(typed.frame_script, 0.95), typed.frame_script.size());
    std::printf("  the core, asked the same queries from the page: first batch p50 %.1f ms, p95 %.1f ms; last batch "
                "p50 %.1f ms, p95 %.1f ms%s\n",
                percentile(core_first, 0.5), percentile(core_first, 0.95), percentile(core_last, 0.5),
                percentile(core_last, 0.95), core.ok() ? "" : (" (" + core.error() + ")").c_str());
    if (!indexed)
      std::printf("  the list was shown %.1f s after start; messages left to index: %lld when typing began, %lld when it "
                  "ended\n",
                  shown_s, static_cast<long long>(left_before), static_cast<long long>(left_after));
    // Each repetition's lines as it ends: the corpus takes minutes to remove once the run is over.
    std::fflush(stdout);
    const std::string what = indexed ? "" : ", index being built";
    morvane::bench::report("search as you type p95" + what + " vs 50 ms + debounce", (kTypingGoalMs + kDebounceMs) / p95);
    morvane::bench::report("search as you type p95 after debounce" + what + " vs 50 ms",
                           kTypingGoalMs / std::max(1.0, p95 - kDebounceMs));
    s.reset();  // the program ends before its folder goes
    fs::remove_all(home);
  }
}

void BM_SearchAsYouType(benchmark::State& state) { search_as_you_type(state, true); }
void BM_SearchAsYouTypeWhileIndexing(benchmark::State& state) { search_as_you_type(state, false); }

// ---------------------------------------------------------------------------------------------
// Memory at scale.

struct Memory {
  double native_rss = 0, native_pss = 0, web_pss = 0;  // MiB
};

// The program's own process, and its children (its web processes).
Memory memory_of(pid_t native) {
  Memory m;
  m.native_rss = static_cast<double>(morvane::bench::status_kib(native, "VmRSS")) / 1024;
  m.native_pss = static_cast<double>(morvane::bench::rollup_kib(native, "Pss")) / 1024;
  for (const auto& [child, parent] : morvane::bench::process_parents())
    if (parent == native) m.web_pss += static_cast<double>(std::max(0L, morvane::bench::rollup_kib(child, "Pss"))) / 1024;
  return m;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Every account's Inbox read page by page (100 rows every 2,500), as a user's jumps through the
// lists leave the program's caches.
constexpr const char* kPageThrough = R"(
  (async () => {
    const accounts = await morvaneBridge.invoke('account_list', {});
    let rows = 0;
    for (const a of accounts) {
      const folders = await morvaneBridge.invoke('folders_list', {account_id: a.id});
      const inbox = folders.find((f) => f.kind === 'inbox');
      for (let offset = 0; offset < 100000; offset += 2500) {
        const page = await morvaneBridge.invoke('messages_page',
            {req: {account_id: a.id, folder_id: inbox.id, sort: ['date', 'desc'], offset, limit: 100}});
        rows += page.items.length;
      }
    }
    return rows;
  })().then(done, (e) => done({error: String(e)}));)";

// engine_session, and the program's own process (not its web processes) in `pid`.
std::unique_ptr<ShellSession> engine_session_of_pid(benchmark::State& state, const fs::path& home, pid_t& pid) {
  auto s = engine_session(state, home);
  if (!s) return nullptr;
  const auto pids = morvane::e2e::shell_processes(home);
  if (pids.size() != 1) {
    state.SkipWithError("the program's process was not found");
    return nullptr;
  }
  pid = pids[0];
  return s;
}

// The search box's scope set to every account, as choosing it in the list does.
constexpr const char* kAllAccounts = R"(
  const scope = document.querySelector('select[aria-label="Search scope"]');
  Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(scope, 'all');
  scope.dispatchEvent(new Event('change', {bubbles: true}));
  return scope.value;)";

void BM_MemoryThreeAccounts(benchmark::State& state) {
  Corpus& c = corpus();
  if (!c.skip.empty()) {
    state.SkipWithError(c.skip.c_str());
    return;
  }
  for (auto _ : state) {
    const fs::path home = make_home("memory", c.indexed, kAccounts);
    pid_t native = 0;
    auto s = engine_session_of_pid(state, home, native);
    if (!s) return;
    std::this_thread::sleep_for(10s);
    const Memory idle = memory_of(native);
    auto paged = s->execute_async(kPageThrough);
    const auto input = s->find_element("input[aria-label=Search]");
    if (!paged.ok() || !paged.value.is_number() || !input || !s->execute(kAllAccounts).ok() ||
        !s->execute(kRecorder, json::array({kDebounceMs})).ok()) {
      state.SkipWithError(("paging and searching failed: " + (paged.ok() ? paged.value.dump() : paged.error())).c_str());
      return;
    }
    Typed typed;
    for (std::size_t q = 0; q < 4; ++q) {
      if (!type_query(*s, *input, c.queries[q], typed)) {
        state.SkipWithError("a search did not settle");
        return;
      }
    }
    auto scrolled = s->execute_async(read_file(std::string(MORVANE_BENCH_DIR) + "/scroll.js"));
    const Memory used = memory_of(native);
    const double native_peak = static_cast<double>(morvane::bench::status_kib(native, "VmHWM")) / 1024;
    state.SetIterationTime(1);
    state.counters["idle_rss_mib"] = idle.native_rss;
    state.counters["used_rss_mib"] = used.native_rss;
    std::printf("memory, 3 accounts of 100,000 messages, native process: idle RSS %.0f MiB (PSS %.0f MiB); after paging "
                "%.0f rows, 4 searches of all accounts and a scroll RSS %.0f MiB (PSS %.0f MiB), peak %.0f MiB; web "
                "process PSS %.0f MiB idle, %.0f MiB used%s\n",
                idle.native_rss, idle.native_pss, paged.value.get<double>(), used.native_rss, used.native_pss,
                native_peak, idle.web_pss, used.web_pss, scrolled.ok() ? "" : " (the scroll did not run)");
    morvane::bench::report("native memory idle, 3 x 100k vs 300 MiB", kNativeGoalMib / idle.native_rss);
    morvane::bench::report("native memory peak used, 3 x 100k vs 300 MiB", kNativeGoalMib / native_peak);
    s.reset();
    fs::remove_all(home);
  }
}

// Started on three stores written but not indexed: the native process's memory, sampled every
// 500 ms, while the engine indexes all three (at most 10 minutes).
void BM_MemoryThreeAccountsIndexing(benchmark::State& state) {
  Corpus& c = corpus();
  if (!c.skip.empty()) {
    state.SkipWithError(c.skip.c_str());
    return;
  }
  for (auto _ : state) {
    const fs::path home = make_home("memory-indexing", c.written, kAccounts);
    const auto started = Clock::now();
    pid_t native = 0;
    auto s = engine_session_of_pid(state, home, native);
    if (!s) return;
    double peak = 0, web_peak = 0;
    std::int64_t left = -1;
    for (auto next_check = Clock::now(); ms_since(started) < 600'000; std::this_thread::sleep_for(500ms)) {
      const Memory m = memory_of(native);
      peak = std::max(peak, m.native_rss);
      web_peak = std::max(web_peak, m.web_pss);
      if (Clock::now() < next_check) continue;
      next_check = Clock::now() + 5s;
      left = 0;
      for (std::int64_t a = 1; a <= kAccounts && left >= 0; ++a) {
        const auto n = left_to_index(home / "data", a);
        left = n < 0 ? -1 : left + n;
      }
      if (left == 0) break;
    }
    const double secs = ms_since(started) / 1000;
    state.SetIterationTime(secs);
    state.counters["peak_rss_mib"] = peak;
    std::printf("memory, 3 accounts of 100,000 messages indexed by the engine: native RSS peak %.0f MiB (VmHWM %.0f "
                "MiB), web process PSS peak %.0f MiB; %s after %.0f s from start\n",
                peak, static_cast<double>(morvane::bench::status_kib(native, "VmHWM")) / 1024, web_peak,
                left == 0 ? "all indexed" : ("messages left to index: " + std::to_string(left)).c_str(), secs);
    morvane::bench::report("native memory peak while indexing 3 x 100k vs 300 MiB", kNativeGoalMib / peak);
    s.reset();
    fs::remove_all(home);
  }
}

BENCHMARK(BM_SearchAsYouType)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchAsYouTypeWhileIndexing)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
// Each copies three stores of about 1 GB and the second runs for up to ten minutes: once a run.
BENCHMARK(BM_MemoryThreeAccounts)->UseManualTime()->Iterations(1)->Repetitions(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemoryThreeAccountsIndexing)->UseManualTime()->Iterations(1)->Repetitions(1)->Unit(benchmark::kMillisecond);

}  // namespace
