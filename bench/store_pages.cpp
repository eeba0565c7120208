// List pages of a 100,000-message inbox from the first page to the last, with anchors already
// sampled (warm), dropped before every page (cold), and dropped before the folder is opened at
// its top, whose background sampling then runs (opened), against LIMIT/OFFSET on the same
// database; and the unified inbox over three such stores against a merge of per-store
// LIMIT reads. The stores are built once per process from a seeded generator.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <thread>
#include <tuple>
#include <vector>

#include "morvane/store/folders.hpp"
#include "morvane/store/messages.hpp"
#include "morvane/store/pages.hpp"
#include "morvane/store/stores.hpp"
#include "morvane/store/unified.hpp"
#include "ratio.hpp"
#include "morvane/testing/temp_dir.hpp"

namespace {

namespace store = morvane::store;
namespace model = morvane::model;

constexpr int kMessages = 100'000;
constexpr std::uint32_t kLimit = 50;
constexpr model::Sort kSort{model::SortField::Date, model::SortDir::Desc};

using morvane::testing::TempDir;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "store_pages: %s\n", what.c_str());
  std::exit(1);
}

std::vector<store::MessageUpsert> generate(std::mt19937_64& rng, int first, int n) {
  std::vector<store::MessageUpsert> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = first; i < first + n; ++i) {
    store::MessageUpsert m;
    m.server_id = fmt::format("s{}", i);
    const auto who = rng() % 700;
    m.from = model::Addr::make(fmt::format("Sender {}", who), fmt::format("sender{}@example.org", who));
    m.to = {model::Addr::make("Me", "me@example.org")};
    m.subject = fmt::format("Re: topic {}", rng() % 3000);
    m.preview = "A short preview of the message body, as the list shows it.";
    // Five years of mail, with many equal dates so the id breaks ties.
    m.date = 1'600'000'000'000 + static_cast<std::int64_t>(rng() % 157'680'000) * 1000;
    m.size = static_cast<std::int64_t>(1000 + rng() % 200'000);
    m.read = rng() % 10 < 7;
    m.flagged = rng() % 10 == 0;
    m.importance = static_cast<model::Importance>(rng() % 3);
    out.push_back(std::move(m));
  }
  return out;
}

// Three account stores, each with a server inbox of kMessages messages written through the
// store's own upsert jobs (one writer thread per store, so they fill in parallel).
struct Fixture {
  TempDir dir{"morvane-bench"};
  std::shared_ptr<store::Stores> stores;
  std::vector<std::shared_ptr<store::Store>> accounts;
  std::vector<std::int64_t> inboxes;

  Fixture() {
    const auto data = dir.path() / "data";
    {
      auto app = store::AppDb::open(data);
      if (!app) fail(app.error().message);
      for (int i = 0; i < 3; ++i) {
        model::Account a;
        a.email = fmt::format("user{}@example.org", i);
        a.server_url = "https://mail.example.org/Microsoft-Server-ActiveSync";
        if (auto r = (*app)->add_account(a, std::nullopt); !r) fail(r.error().message);
      }
    }
    store::StoreOptions o;
    o.background = false;
    // A store whose rows miss the page deadline is left out of a unified page; on a loaded
    // machine that would make the pages checked against the merge differ now and then. The
    // deadline bounds only a late store, so the times of complete pages are the same.
    o.page_read_deadline = std::chrono::seconds(30);
    auto opened = store::Stores::open_all(data, o);
    if (!opened) fail(opened.error().message);
    stores = std::move(*opened);
    for (const auto& s : stores->all()) {
      if (s->account_id() != 0) accounts.push_back(s);
    }
    if (accounts.size() != 3) fail("expected three account stores");
    inboxes.resize(accounts.size());
    std::vector<std::thread> fill;
    for (std::size_t k = 0; k < accounts.size(); ++k) {
      fill.emplace_back([this, k] {
        store::Store& s = *accounts[k];
        auto ids = store::write_upsert_folders(
            s, {store::FolderEntry{"inbox", "Inbox", "0", 2, model::FolderKind::Inbox}});
        if (!ids || ids->size() != 1) fail("inbox");
        inboxes[k] = ids->front();
        std::mt19937_64 rng(20240611 + k);
        // In jobs of a back-fill chunk, as synchronisation writes them.
        const int chunk = static_cast<int>(store::kBackfillChunk);
        for (int first = 0; first < kMessages; first += chunk) {
          auto saved = store::save_messages(s, inboxes[k], generate(rng, first, chunk), false, std::nullopt);
          if (!saved) fail(saved.error().message);
        }
      });
    }
    for (auto& t : fill) t.join();
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// The same page through LIMIT/OFFSET: one reader, one read transaction with the total, the
// rows mapped to summaries.
model::Page<model::MessageSummary> offset_page(store::Store& s, std::int64_t folder, std::uint32_t offset) {
  static const std::string sql = fmt::format(
      "SELECT {} FROM messages m WHERE m.folder_id = ?1 ORDER BY m.date DESC, m.id DESC LIMIT ?2 OFFSET ?3",
      store::MESSAGE_COLUMNS);
  auto lease = s.reader_pool().lease();
  if (!lease) fail(lease.error().message);
  store::Connection& conn = lease->conn();
  model::Page<model::MessageSummary> page;
  if (!conn.exec("BEGIN DEFERRED")) fail("begin");
  auto total = store::read_integer(conn, "SELECT total FROM folder_counts WHERE folder_id = ?1", folder);
  if (!total) fail("total");
  page.total = static_cast<std::uint32_t>(*total);
  auto rows = store::collect_rows(
      conn, sql, [&](const store::Statement& row) { return store::message_summary_from_row(row, s.account_id()); },
      folder, static_cast<std::int64_t>(kLimit), static_cast<std::int64_t>(offset));
  if (!rows) fail("offset rows");
  page.items = std::move(*rows);
  if (!conn.exec("ROLLBACK")) fail("rollback");
  return page;
}

std::vector<std::int64_t> ids_of(const model::Page<model::MessageSummary>& p) {
  std::vector<std::int64_t> out;
  for (const auto& m : p.items) out.push_back(m.id);
  return out;
}

model::Page<model::MessageSummary> our_page(std::uint32_t offset) {
  Fixture& f = fixture();
  auto page = store::messages_page(*f.accounts[0], f.inboxes[0], kSort, offset, kLimit);
  if (!page) fail(page.error().message);
  return std::move(*page);
}

void BM_PageWarm(benchmark::State& state) {
  const auto offset = static_cast<std::uint32_t>(state.range(0));
  // The first page samples the anchors that the timed ones start from.
  if (ids_of(our_page(offset)) != ids_of(offset_page(*fixture().accounts[0], fixture().inboxes[0], offset))) {
    state.SkipWithError("page differs from LIMIT/OFFSET");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(our_page(offset));
}

void BM_PageCold(benchmark::State& state) {
  Fixture& f = fixture();
  const auto offset = static_cast<std::uint32_t>(state.range(0));
  store::drop_folder_anchors(*f.accounts[0], {f.inboxes[0]});
  if (ids_of(our_page(offset)) != ids_of(offset_page(*f.accounts[0], f.inboxes[0], offset))) {
    state.SkipWithError("cold page differs from LIMIT/OFFSET");
    return;
  }
  for (auto _ : state) {
    store::drop_folder_anchors(*f.accounts[0], {f.inboxes[0]});
    benchmark::DoNotOptimize(our_page(offset));
  }
}

// The folder opened at its top and then a page in its middle. Opening asks for the order to be
// sampled, which the maintenance thread does at once; the benchmark's stores have no such
// thread, so the sampling runs in line, untimed: its time is the counter `sampling_ms`, how long
// after the open a deep page stops being a cold walk.
void BM_PageAfterOpen(benchmark::State& state) {
  Fixture& f = fixture();
  store::Store& s = *f.accounts[0];
  const auto offset = static_cast<std::uint32_t>(state.range(0));
  double sampling_ms = 0;
  int samplings = 0;
  const auto open_and_sample = [&] {
    store::drop_folder_anchors(s, {f.inboxes[0]});
    (void)our_page(0);
    const auto t0 = std::chrono::steady_clock::now();
    auto wanted = s.anchors()->take_wanted();
    if (!wanted || !store::sample_folder_order(s, wanted->first, wanted->second)) return false;
    sampling_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    ++samplings;
    return true;
  };
  if (!open_and_sample() || ids_of(our_page(offset)) != ids_of(offset_page(s, f.inboxes[0], offset))) {
    state.SkipWithError("no sampling on open, or the page differs from LIMIT/OFFSET");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    const bool sampled = open_and_sample();
    state.ResumeTiming();
    if (!sampled) {
      state.SkipWithError("the opened folder was not sampled");
      return;
    }
    benchmark::DoNotOptimize(our_page(offset));
  }
  state.counters["sampling_ms"] = sampling_ms / samplings;
}

void BM_Offset(benchmark::State& state) {
  Fixture& f = fixture();
  const auto offset = static_cast<std::uint32_t>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(offset_page(*f.accounts[0], f.inboxes[0], offset));
}

// --- Unified inbox over the three stores.

constexpr std::uint32_t kUnifiedDeep = 150'000;

void BM_UnifiedFirst(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    benchmark::DoNotOptimize(store::unified_page(*f.stores, model::UnifiedView::AllInboxes, kSort, 0, kLimit));
  }
}

// Each page continues from the cursors of the one before.
void BM_UnifiedNext(benchmark::State& state) {
  Fixture& f = fixture();
  std::uint32_t offset = 0;
  (void)store::unified_page(*f.stores, model::UnifiedView::AllInboxes, kSort, offset, kLimit);
  for (auto _ : state) {
    offset = offset >= 100 * kLimit ? 0 : offset + kLimit;
    auto page = store::unified_page(*f.stores, model::UnifiedView::AllInboxes, kSort, offset, kLimit);
    if (page.items.size() != kLimit) state.SkipWithError("short page");
    benchmark::DoNotOptimize(page);
  }
}

// A jump to a deep offset that no cursor covers: the per-store split is solved each time.
void unified_deep(benchmark::State& state, bool cold) {
  Fixture& f = fixture();
  std::uint32_t wobble = 0;
  for (auto _ : state) {
    if (cold) {
      for (std::size_t k = 0; k < f.accounts.size(); ++k) store::drop_folder_anchors(*f.accounts[k], {f.inboxes[k]});
    }
    // A different offset each time, so the cached cursors never match.
    wobble = (wobble + 1) % 2;
    auto page = store::unified_page(*f.stores, model::UnifiedView::AllInboxes, kSort, kUnifiedDeep + wobble, kLimit);
    if (page.items.size() != kLimit) state.SkipWithError("short page");
    benchmark::DoNotOptimize(page);
  }
}
void BM_UnifiedDeepWarm(benchmark::State& state) { unified_deep(state, false); }
void BM_UnifiedDeepCold(benchmark::State& state) { unified_deep(state, true); }

// Without start keys: the first offset + limit keys of every inbox, merged, and the page's rows
// read by id.
std::vector<std::pair<std::int64_t, std::int64_t>> merged_limit_page(std::uint32_t offset) {
  Fixture& f = fixture();
  std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>> keys;  // date, id, account
  for (std::size_t k = 0; k < f.accounts.size(); ++k) {
    auto lease = f.accounts[k]->reader_pool().lease();
    if (!lease) fail(lease.error().message);
    auto rows = store::collect_rows(
        lease->conn(),
        "SELECT m.date, m.id FROM messages m WHERE m.folder_id = ?1 ORDER BY m.date DESC, m.id DESC LIMIT ?2",
        [&](const store::Statement& s) -> store::DbResult<std::tuple<std::int64_t, std::int64_t, std::int64_t>> {
          return std::tuple{*s.get<std::int64_t>(0), *s.get<std::int64_t>(1), f.accounts[k]->account_id()};
        },
        f.inboxes[k], static_cast<std::int64_t>(offset + kLimit));
    if (!rows) fail("merge rows");
    keys.insert(keys.end(), rows->begin(), rows->end());
  }
  const auto mid = keys.begin() + offset;
  const auto end = keys.begin() + offset + kLimit;
  std::nth_element(keys.begin(), mid, keys.end(), std::greater<>());
  std::partial_sort(mid, end, keys.end(), std::greater<>());
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  for (auto it = mid; it != end; ++it) {
    const auto account = std::get<2>(*it);
    store::Store& s = **std::find_if(f.accounts.begin(), f.accounts.end(),
                                     [&](const auto& a) { return a->account_id() == account; });
    auto lease = s.reader_pool().lease();
    auto row = store::read_row(
        lease->conn(), fmt::format("SELECT {} FROM messages m WHERE m.id = ?1", store::MESSAGE_COLUMNS),
        [&](const store::Statement& r) { return store::message_summary_from_row(r, account); }, std::get<1>(*it));
    if (!row) fail("merge row");
    out.emplace_back(account, row->id);
  }
  return out;
}

void BM_UnifiedDeepMergedLimit(benchmark::State& state) {
  Fixture& f = fixture();
  std::vector<std::pair<std::int64_t, std::int64_t>> ours;
  const auto page = store::unified_page(*f.stores, model::UnifiedView::AllInboxes, kSort, kUnifiedDeep, kLimit);
  for (const auto& m : page.items) ours.emplace_back(m.account_id, m.id);
  if (page.total != 3u * kMessages) {
    state.SkipWithError("a store was left out of the unified page (late or failed)");
    return;
  }
  if (ours != merged_limit_page(kUnifiedDeep)) {
    state.SkipWithError("unified page differs from the merge");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(merged_limit_page(kUnifiedDeep));
}

// Mid-folder depths are the honest cold case: 99,950 is the last page, 50 rows from the end.
constexpr int kDepths[] = {0, 10'000, 25'000, 40'000, 50'000, 75'000, 99'950};
#define PAGE_BENCH(fn) \
  BENCHMARK(fn)->Apply([](benchmark::internal::Benchmark* b) { \
    for (int d : kDepths) b->Arg(d); \
  })->UseRealTime()->Unit(benchmark::kMicrosecond)
PAGE_BENCH(BM_PageWarm);
PAGE_BENCH(BM_PageCold);
BENCHMARK(BM_PageAfterOpen)->Arg(25'000)->Arg(50'000)->Arg(75'000)->UseRealTime()->Unit(benchmark::kMicrosecond);
PAGE_BENCH(BM_Offset);
BENCHMARK(BM_UnifiedFirst)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UnifiedNext)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UnifiedDeepWarm)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UnifiedDeepCold)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UnifiedDeepMergedLimit)->UseRealTime()->Unit(benchmark::kMicrosecond);

const bool registered = [] {
  using morvane::bench::compare;
  // "peer" over "ours": for the first line, the cost of the deep page in units of the first page.
  // The headline: cold pages in the middle of the folder against OFFSET there.
  for (int d : {25'000, 50'000, 75'000})
    compare(fmt::format("OFFSET@{0} vs page@{0}, cold anchors, mid-folder (target at least 5)", d),
            fmt::format("BM_PageCold/{}/real_time", d), fmt::format("BM_Offset/{}/real_time", d));
  for (int d : {25'000, 50'000, 75'000})
    compare(fmt::format("OFFSET@{0} vs page@{0}, folder just opened and sampled (target at least 5)", d),
            fmt::format("BM_PageAfterOpen/{}/real_time", d), fmt::format("BM_Offset/{}/real_time", d));
  // "peer" over "ours": the cost of a deep page in units of the first page.
  compare("page@99950 cost over page@0, warm anchors (target at most 2)", "BM_PageWarm/0/real_time",
          "BM_PageWarm/99950/real_time");
  compare("page@50000 cost over page@0, cold anchors", "BM_PageCold/0/real_time", "BM_PageCold/50000/real_time");
  compare("page@99950 cost over page@0, cold anchors (the last page)", "BM_PageCold/0/real_time",
          "BM_PageCold/99950/real_time");
  compare("page@40000 cost over page@0, warm anchors", "BM_PageWarm/0/real_time", "BM_PageWarm/40000/real_time");
  // Every depth against OFFSET, warm and cold (the mid-folder cold pages are above).
  for (int d : kDepths) {
    compare(fmt::format("OFFSET@{0} vs page@{0}, warm anchors{1}", d, d == 99'950 ? " (target at least 20)" : ""),
            fmt::format("BM_PageWarm/{}/real_time", d), fmt::format("BM_Offset/{}/real_time", d));
    if (d == 25'000 || d == 50'000 || d == 75'000) continue;
    compare(fmt::format("OFFSET@{0} vs page@{0}, cold anchors{1}", d, d == 99'950 ? " (the last page)" : ""),
            fmt::format("BM_PageCold/{}/real_time", d), fmt::format("BM_Offset/{}/real_time", d));
  }
  compare("unified next page cost over unified page@0", "BM_UnifiedFirst/real_time", "BM_UnifiedNext/real_time");
  compare("per-store LIMIT merge@150000 vs unified page@150000, warm anchors", "BM_UnifiedDeepWarm/real_time",
          "BM_UnifiedDeepMergedLimit/real_time");
  compare("per-store LIMIT merge@150000 vs unified page@150000, cold anchors", "BM_UnifiedDeepCold/real_time",
          "BM_UnifiedDeepMergedLimit/real_time");
  return true;
}();

}  // namespace
