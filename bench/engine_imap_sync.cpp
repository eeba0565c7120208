// The engine's first sync of a 100,000-message IMAP Inbox from a private dovecot on loopback,
// from a fresh data folder with the account's tasks running as in the program: the Inbox is in
// the store as a folder list puts it there, unstarted by ActiveSync (whose address is a closed
// port), so the IMAP sync task switches it to IMAP and back-fills it newest first. Sync window
// "all". Dovecot's index and cache are built by one untimed pass of the bare client first.
//
// Measured from the release of the account's tasks:
// - the first page: the newest 100 rows, newest first, through the engine's messages_page (the
//   front-end's page command);
// - the full list: the page's total (the folder's count in the store) at every message;
// - search complete: no row waits for the full-text index and its body queue is empty;
// - throughout, a messages_page read of 100 rows every 50 ms from another thread (every 10 ms
//   until the first page), with its p50, p99 and maximum latency.
// The floor: the bare client of bench/imap_sync issuing the same FETCH commands over one
// connection. The engine runs once (a repetition would be the same first sync again, and one
// is the figure that matters); the floor runs three times.
//
// MORVANE_BENCH_IMAP_MESSAGES sets another message count (smaller, for a profiler); it must be
// above the engine's large-folder size, else the folder would stay with ActiveSync.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "morvane/backend/search_stream.hpp"
#include "morvane/engine/engine.hpp"
#include "morvane/engine/secrets.hpp"
#include "morvane/store/app_db.hpp"
#include "morvane/store/folders.hpp"
#include "morvane/store/open.hpp"
#include "morvane/testing/temp_dir.hpp"

#include "bare_client.hpp"
#include "dovecot_harness.hpp"
#include "lanes/account_runtime.hpp"
#include "lanes/lanes.hpp"
#include "proc_status.hpp"
#include "ratio.hpp"
#include "sample_mail.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace morvane;
using clock_type = std::chrono::steady_clock;
using imap::testing::DovecotServer;

constexpr const char* kUser = "bench";
constexpr const char* kPassword = "bench-password";
constexpr std::uint32_t kPageRows = 100;
constexpr double kFirstPageGoal = 2.0;   // s
constexpr double kWholeGoal = 120.0;     // s
constexpr double kForegroundGoal = 16.0; // ms, p99
constexpr auto kTimeLimit = std::chrono::minutes(10);

std::uint32_t message_count() {
  const char* n = std::getenv("MORVANE_BENCH_IMAP_MESSAGES");
  const long v = n ? std::strtol(n, nullptr, 10) : 0;
  return v > engine::EngineConfig{}.large_folder_messages ? static_cast<std::uint32_t>(v) : 100'000u;
}
const std::uint32_t kMessages = message_count();

double seconds_since(clock_type::time_point t0) {
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

struct Server {
  std::unique_ptr<DovecotServer> dovecot;
  std::string error;

  Server() {
    // The bare client checks the certificate against "localhost".
    dovecot = DovecotServer::start({{kUser, kPassword}}, &error, {}, "IP:127.0.0.1,DNS:localhost");
    if (!dovecot) return;
    const auto t0 = clock_type::now();
    // One second apart, so newest first is highest UID first.
    const std::time_t base = std::time(nullptr) - kMessages;
    for (std::uint32_t i = 1; i <= kMessages; ++i) {
      dovecot->add_message(kUser, i, bench::sample_message(i, "\"Bench\" <bench@example.com>"));
      dovecot->set_message_time(kUser, i, base + i);
    }
    std::printf("seeded %u messages into the Maildir in %.1f s\n", kMessages, seconds_since(t0));
  }
};

Server& server() {
  static Server s;
  return s;
}

template <class T>
T on_interactive(engine::Engine& e, asio::awaitable<T> op) {
  return asio::co_spawn(e.lanes().executor(engine::lane::interactive), std::move(op), asio::use_future).get();
}

// What the foreground thread saw: its page latencies, when the first page was complete and
// when the page's total first counted every message (the full list; read by the main thread
// while this one runs).
struct Foreground {
  std::vector<double> latency_ms;
  std::optional<double> first_page_s;
  std::atomic<double> full_list_s{0};
  std::string error;
  std::atomic<bool> failed{false};  // `error` is set and the reads have ended
};

// messages_page of the newest 100 every 50 ms (10 ms until the first page) until `stop`; the
// first page counts once it holds exactly the newest kPageRows UIDs, newest first.
void read_pages(engine::Engine& e, model::MessagesPageReq req, clock_type::time_point t0,
                const std::atomic<bool>& stop, Foreground& out) {
  using namespace std::chrono_literals;
  auto next = clock_type::now();
  while (!stop.load(std::memory_order_acquire)) {
    const auto t = clock_type::now();
    auto page = on_interactive(e, e.messages_page(req));
    const auto done = clock_type::now();
    out.latency_ms.push_back(std::chrono::duration<double, std::milli>(done - t).count());
    if (!page) {
      out.error = page.error().message;
      out.failed.store(true);
      return;
    }
    if (!out.first_page_s && page->items.size() == kPageRows && page->items.front().key == std::to_string(kMessages) &&
        page->items.back().key == std::to_string(kMessages - kPageRows + 1))
      out.first_page_s = std::chrono::duration<double>(done - t0).count();
    if (out.full_list_s.load() == 0 && page->total == kMessages)
      out.full_list_s.store(std::chrono::duration<double>(done - t0).count());
    next += out.first_page_s ? 50ms : 10ms;
    std::this_thread::sleep_until(std::max(next, clock_type::now()));
  }
}

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

// Local search hits of the folder for `text`, by key.
asio::awaitable<model::Result<std::vector<std::string>>> local_hits(engine::Engine& e, model::SearchQuery q) {
  auto stream = co_await e.search(std::move(q));
  if (!stream) co_return model::fail(std::move(stream.error()));
  std::vector<std::string> keys;
  while (auto batch = co_await stream->batches.recv()) {
    for (const auto& m : batch->items) keys.push_back(m.key);
    if (batch->done) break;
  }
  co_return keys;
}

// A fresh data folder with one account on the dovecot (IMAP on, ActiveSync at a closed port),
// the engine started with the account's tasks held, and the Inbox as a folder list stores it.
struct EngineUnderTest {
  morvane::testing::TempDir tmp{"morvane-bench-imap-sync"};
  std::shared_ptr<engine::Engine> engine;
  std::shared_ptr<engine::AccountRuntime> rt;
  std::int64_t inbox = 0;

  std::string start(const DovecotServer& dovecot) {
    const fs::path data = tmp.path() / "data";
    auto secrets = std::make_shared<engine::MemorySecrets>();
    std::int64_t account = 0;
    {
      auto db = store::AppDb::open(data);
      if (!db) return db.error().message;
      model::Settings settings;
      settings.sync_window_days = 0;
      if (auto saved = (*db)->save_settings(settings); !saved) return saved.error().message;
      model::Account a;
      a.email = std::string(kUser) + "@example.com";
      a.server_url = "https://127.0.0.1:9/Microsoft-Server-ActiveSync";
      model::ImapSettings imap;
      imap.enabled = true;
      imap.host = "127.0.0.1";
      imap.port = dovecot.port();
      imap.username = kUser;
      imap.tls_pin_sha256 = dovecot.leaf().sha256_hex;
      a.imap = imap;
      auto id = (*db)->add_account(a, std::nullopt);
      if (!id) return id.error().message;
      account = *id;
    }
    if (!secrets->set(account, kPassword)) return "secrets";
    engine::EngineConfig c;
    c.data_dir = data;
    c.secrets = secrets;
    auto e = engine::Engine::start(std::move(c), engine::TaskStart::held);
    if (!e) return e.error().message;
    engine = *e;
    auto r = engine->runtime(account);
    if (!r) return r.error().message;
    rt = *r;
    auto folders = store::write_upsert_folders(*rt->store, {{"1", "Inbox", "0", 2, model::FolderKind::Inbox}});
    if (!folders) return folders.error().message;
    inbox = folders->at(0);
    return {};
  }
  ~EngineUnderTest() {
    if (engine) engine->shutdown();
  }
};

// The index's backlog, on a connection of its own: rows it has not taken yet (through its own
// partial index) and bodies queued for it.
struct Backlog {
  std::int64_t unindexed = -1, queued = -1;
};
model::Result<Backlog> index_backlog(store::Connection& conn) {
  auto unindexed = conn.query_int("SELECT count(*) FROM messages WHERE fts_state = 0");
  auto queued = conn.query_int("SELECT count(*) FROM fts_body_queue");
  if (!unindexed || !queued) return model::fail(model::AppError::make(model::ErrorKind::Io, "index backlog"));
  return Backlog{*unindexed, *queued};
}

void BM_WarmUp(benchmark::State& state) {
  Server& s = server();
  if (!s.dovecot) return state.SkipWithError(s.error.c_str());
  for (auto _ : state)
    if (!bench::bare_initial_sync(*s.dovecot, kUser, kPassword, kMessages, false))
      return state.SkipWithError("bare client: a command failed or fell short");
}

void BM_FloorFirstSync(benchmark::State& state) {
  Server& s = server();
  if (!s.dovecot) return state.SkipWithError(s.error.c_str());
  for (auto _ : state)
    if (!bench::bare_initial_sync(*s.dovecot, kUser, kPassword, kMessages, false))
      return state.SkipWithError("bare client: a command failed or fell short");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kMessages);
}

// The iteration's time is the full list's.
void BM_EngineFirstSync(benchmark::State& state) {
  Server& s = server();
  if (!s.dovecot) return state.SkipWithError(s.error.c_str());
  for (auto _ : state) {
    EngineUnderTest e;
    if (auto why = e.start(*s.dovecot); !why.empty()) return state.SkipWithError(why.c_str());
    auto conn = store::open_connection(e.rt->store->db_path());
    if (!conn) return state.SkipWithError(conn.error().message.c_str());
    model::MessagesPageReq req{e.rt->account_id, e.inbox, model::Sort{}, 0, kPageRows};

    std::atomic<bool> stop{false};
    Foreground fg;
    const double cpu0 = bench::process_cpu_seconds();
    const auto threads0 = bench::thread_cpu_seconds();
    const auto t0 = clock_type::now();
    e.engine->release_tasks();
    std::thread reader([&] { read_pages(*e.engine, req, t0, stop, fg); });

    std::optional<double> indexed_s;
    std::string error;
    double cpu_full = 0;
    while (!indexed_s && error.empty() && !fg.failed.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const bool full = fg.full_list_s.load() > 0;
      if (full && cpu_full == 0) cpu_full = bench::process_cpu_seconds() - cpu0;
      auto b = index_backlog(*conn);
      if (!b) {
        error = b.error().message;
        break;
      }
      if (full && b->unindexed == 0 && b->queued == 0) indexed_s = seconds_since(t0);
      if (clock_type::now() - t0 > kTimeLimit)
        error = fmt::format("not done in {} s: list {}, {} unindexed, {} queued bodies",
                            std::chrono::seconds(kTimeLimit).count(), full ? "full" : "short", b->unindexed,
                            b->queued);
    }
    const double cpu_all = bench::process_cpu_seconds() - cpu0;
    auto threads = bench::thread_cpu_seconds();
    stop.store(true, std::memory_order_release);
    reader.join();
    if (error.empty()) error = fg.error;
    if (error.empty() && !fg.first_page_s) error = "the first page was never the newest 100";
    auto rows = conn->query_int(fmt::format("SELECT count(*) FROM messages WHERE folder_id = {}", e.inbox));
    if (error.empty() && (!rows || *rows != kMessages)) error = "the page's total is not the folder's rows";
    if (!error.empty()) return state.SkipWithError(error.c_str());
    const double full_s = fg.full_list_s.load();
    state.SetIterationTime(full_s);

    // The oldest message, by its sender's address as a whole word: its only hit once the index
    // is complete.
    model::SearchQuery q;
    q.request_id = 1;
    q.text = "\"sender1\"";
    q.account_id = e.rt->account_id;
    q.folder_id = e.inbox;
    q.limit = 10;
    const auto ts = clock_type::now();
    auto hits = on_interactive(*e.engine, local_hits(*e.engine, q));
    const double search_ms = seconds_since(ts) * 1000;
    if (!hits || *hits != std::vector<std::string>{"1"})
      return state.SkipWithError(hits ? "the search does not find the oldest message alone" : hits.error().message.c_str());

    const double p50 = quantile(fg.latency_ms, 0.50), p99 = quantile(fg.latency_ms, 0.99),
                 worst = quantile(fg.latency_ms, 1.0);
    std::printf("engine first sync of %u messages (one run):\n", kMessages);
    std::printf("  first page (newest %u)     %8.3f s\n", kPageRows, *fg.first_page_s);
    std::printf("  full list (page total)     %8.3f s  (%.0f messages/s, %.1f s CPU of this process)\n", full_s,
                kMessages / full_s, cpu_full);
    std::printf("  search complete            %8.3f s  (%.1f s CPU of this process)\n", *indexed_s, cpu_all);
    std::printf("  search for the oldest      %8.1f ms after completion\n", search_ms);
    std::printf("  foreground page reads      p50 %.2f ms, p99 %.2f ms, max %.2f ms over %zu reads\n", p50, p99, worst,
                fg.latency_ms.size());
    std::printf("  peak RSS                   %8.1f MiB\n", static_cast<double>(bench::status_kib("VmHWM")) / 1024.0);
    // Where this process's CPU went until search was complete, by thread.
    std::vector<std::pair<double, std::string>> by_thread;
    for (const auto& [name, cpu] : threads) {
      const auto before = threads0.find(name);
      const double used = cpu - (before == threads0.end() ? 0.0 : before->second);
      if (used >= 0.05) by_thread.emplace_back(used, name);
    }
    std::ranges::sort(by_thread, std::greater<>());
    for (const auto& [cpu, name] : by_thread) std::printf("  CPU of thread %-15s %5.1f s\n", name.c_str(), cpu);
    state.counters["first_page_s"] = *fg.first_page_s;
    state.counters["search_complete_s"] = *indexed_s;
    state.counters["fg_p50_ms"] = p50;
    state.counters["fg_p99_ms"] = p99;
    state.counters["fg_max_ms"] = worst;
    bench::report("first-page-vs-2s-goal", kFirstPageGoal / *fg.first_page_s);
    bench::report("synced-and-indexed-vs-120s-goal", kWholeGoal / *indexed_s);
    bench::report("foreground-p99-vs-16ms-goal", kForegroundGoal / p99);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kMessages);
}

}  // namespace

BENCHMARK(BM_WarmUp)->Iterations(1)->Repetitions(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FloorFirstSync)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EngineFirstSync)->Iterations(1)->Repetitions(1)->Unit(benchmark::kMillisecond)->UseManualTime();

namespace {
[[maybe_unused]] const bool registered = [] {
  // At most 1: the share of the full list's time that is the wire's and dovecot's.
  morvane::bench::compare("engine-full-list-vs-floor", "BM_EngineFirstSync/iterations:1/repeats:1/manual_time",
                          "BM_FloorFirstSync/iterations:1/real_time");
  return true;
}();
}  // namespace
