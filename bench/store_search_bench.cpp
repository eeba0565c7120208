// Local search over 100,000 generated messages against notmuch on the same messages, written as
// a Maildir and indexed by libnotmuch in the same process. The store gets the messages through its
// own write path (folder, message upserts, cached bodies) and its own indexing passes; only the
// searches are timed. For five query kinds: the store's time to its first batch and to its closing
// total (ranked path, limit 100), and notmuch's time to its first 20 and to a page of 100 newest
// first with the match count. Then the latency of a new search cancelling a running ranked scan.
#include <benchmark/benchmark.h>
#include <notmuch.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "morvane/runtime/runtime.hpp"
#include "morvane/store/fts_index.hpp"
#include "morvane/store/search.hpp"
#include "morvane/store/stores.hpp"
#include "mail_corpus.hpp"
#include "ratio.hpp"
#include "morvane/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Sets the size of both the store's inbox and the Maildir, so the hit counts of the two engines
// can be compared.
constexpr int kMessages = 100000;
constexpr std::uint32_t kLimit = 100;
// A fixed count, because a single search can be slow. It also becomes part of each benchmark's
// reported name, which the comparisons below have to spell out.
constexpr int kIterations = 15;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "store_search: %s\n", what.c_str());
  std::exit(1);
}

using morvane::bench::Generator;
using morvane::bench::Mail;

// ---------------------------------------------------------------------------------------------
// The query kinds, in the store's query language and in notmuch's.

struct Kind {
  std::string name, ours, notmuch;
};

// Builds the five query pairs. It needs the generator's word list, since the rare word is picked
// from it and not fixed in the code.
std::vector<Kind> kinds(const Generator& gen) {
  // A made-up word of mid-tail rank that no other word extends, so that the store's prefix
  // reading of a typed word and notmuch's stemmed one find the same messages.
  std::string rare;
  std::vector<std::string> sorted = gen.words();
  std::sort(sorted.begin(), sorted.end());
  const auto& words = gen.words();
  // Goes down the list from index 8000 and stops at the first word that passes both tests. If none
  // passes, the rare text stays empty.
  for (std::size_t r = 8000; r < words.size() && rare.empty(); ++r) {
    const auto& w = words[r];
    // An English stemmer may strip or rewrite such endings, for example a plural s or a final e.
    // Notmuch would then also match other forms of the word, which the store's prefix reading
    // would not find.
    if (w.back() == 's' || w.back() == 'i' || w.back() == 'e') continue;
    // In sorted order a word's extensions come directly after it, so looking at the one next
    // greater word is enough. With "confer" next after "conf", the first four characters are equal
    // and "conf" is rejected.
    const auto after = std::upper_bound(sorted.begin(), sorted.end(), w);
    if (after == sorted.end() || after->compare(0, w.size(), w) != 0) rare = w;
  }
  // The order matters: benchmarks pick a kind by index, and it has to match the names array at
  // registration. Index 0 also feeds the ranked statement benchmark and index 1 is the search that
  // does the cancelling. The prefix kind needs a star only for notmuch, because the store already
  // reads a typed word as a prefix.
  return {
      {"common word", "meeting", "meeting"},
      {"rare word", rare, rare},
      {"prefix", "conf", "conf*"},
      {"phrase", "\"quarterly report\"", "\"quarterly report\""},
      {"from and exclusion", "from:alice -meeting", "from:alice and not meeting"},
  };
}

// ---------------------------------------------------------------------------------------------
// Both indexes, built once per process.

using morvane::testing::TempDir;

// Holds both indexes and the results collected for the exit report. Members are destroyed in
// reverse order, so the stores are released before the temporary folder they live in. The notmuch
// handle is a raw pointer that the exit handler closes before deleting this object.
struct Corpus {
  TempDir dir{"morvane-bench"};
  std::shared_ptr<morvane::store::Stores> stores;
  std::shared_ptr<morvane::store::Store> store;
  notmuch_database_t* notmuch = nullptr;
  std::vector<Kind> kinds;
  // Keyed by kind name and filled in by the two "complete" benchmarks. A kind whose benchmark was
  // filtered out has no entry and shows as 0 in the report.
  std::map<std::string, std::uint32_t> store_hits, notmuch_hits;
  double store_write_s = 0, store_index_s = 0, notmuch_index_s = 0;
};

// Adds the account before opening the stores, so that open_all returns a store for it, then writes
// the mail and indexes it as two separately timed steps.
void write_store(Corpus& c, const std::vector<Mail>& mails) {
  const fs::path data = c.dir.path() / "data";
  morvane::bench::add_account(data, "bench@example.com", "https://example.com/eas");
  morvane::store::StoreOptions options;
  options.background = false;  // the passes below are the maintenance thread's
  auto stores = morvane::store::Stores::open_all(data, options);
  if (!stores) die(stores.error().message);
  c.stores = *stores;
  auto all = c.stores->all();
  // The account's store is taken as the last of the list, so the size is checked first. Any other
  // count would make that choice meaningless.
  if (all.size() != 2) die("expected the Local Folders store and one account");
  c.store = all.back();

  auto start = Clock::now();
  morvane::bench::write_inbox(*c.store, mails);
  c.store_write_s = ms_since(start) / 1000;

  // The clock is restarted so that indexing time does not include the writes. With background work
  // off, this call is what fills the search index before any search runs.
  start = Clock::now();
  morvane::bench::index_all(*c.store, options.fts_batch);
  c.store_index_s = ms_since(start) / 1000;
}

// Writes one file per message, then indexes them. The clock starts only after the last file is
// written, so the reported time leaves out the cost of creating the Maildir.
void write_notmuch(Corpus& c, const std::vector<Mail>& mails) {
  const fs::path root = c.dir.path() / "maildir";
  for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(root / sub);
  std::vector<std::string> files;
  files.reserve(mails.size());
  for (std::size_t i = 0; i < mails.size(); ++i) {
    // Maildir file names carry flags after ":2,", where S means seen. The first message, if read,
    // becomes "1.bench:2,S", and if unread "1.bench:2,".
    files.push_back((root / "cur" / fmt::format("{}.bench:2,{}", i + 1, mails[i].read ? "S" : "")).string());
    std::ofstream out(files.back(), std::ios::binary);
    out << morvane::bench::rfc822(mails[i], static_cast<int>(i + 1));
    if (!out) die("maildir write");
  }
  // An empty configuration path: no configuration file, notmuch's defaults.
  const auto start = Clock::now();
  notmuch_database_t* db = nullptr;
  char* err = nullptr;
  if (notmuch_database_create_with_config(root.c_str(), "", nullptr, &db, &err) != NOTMUCH_STATUS_SUCCESS) {
    die(std::string("notmuch create: ") + (err ? err : "?"));
  }
  // Groups 1000 files into each atomic section, which makes 100 sections for 100,000 messages, so
  // that the index is not committed file by file.
  for (std::size_t at = 0; at < files.size(); at += 1000) {
    notmuch_database_begin_atomic(db);
    for (std::size_t i = at; i < std::min(files.size(), at + 1000); ++i) {
      notmuch_message_t* msg = nullptr;
      // Anything but plain success ends the run. That includes the status notmuch gives for a
      // message ID it already has, so the generated IDs must be distinct or the two corpora would
      // differ in size.
      if (notmuch_database_index_file(db, files[i].c_str(), nullptr, &msg) != NOTMUCH_STATUS_SUCCESS) die("notmuch index");
      notmuch_message_destroy(msg);
    }
    notmuch_database_end_atomic(db);
  }
  notmuch_database_destroy(db);  // closes and commits
  c.notmuch_index_s = ms_since(start) / 1000;
  // Reopened read-only for the searches. This handle is shared by all notmuch benchmarks and stays
  // open until the exit handler destroys it.
  if (notmuch_database_open_with_config(root.c_str(), NOTMUCH_DATABASE_MODE_READ_ONLY, "", nullptr, &c.notmuch,
                                        &err) != NOTMUCH_STATUS_SUCCESS) {
    die(std::string("notmuch open: ") + (err ? err : "?"));
  }
}

// Lets the exit handler reach the corpus without building it. It stays null when no selected
// benchmark asked for the corpus.
Corpus* g_corpus = nullptr;

// Builds the corpus on the first call and returns the same object afterwards. The benchmarks call
// it before their timing loop, so the long build is not counted in any result.
Corpus& corpus() {
  static Corpus* c = [] {
    auto* c = g_corpus = new Corpus;
    // The fixed seed gives the same messages and the same rare word in every run, and both indexes
    // are filled from this one list.
    Generator gen(20261215);
    const std::vector<Mail> mails = morvane::bench::generate_mail(gen, kMessages);
    c->kinds = kinds(gen);
    write_store(*c, mails);
    write_notmuch(*c, mails);
    std::fprintf(stderr,
                 "corpus: %d messages; store: written in %.1f s, indexed in %.1f s; notmuch: indexed in %.1f s\n",
                 kMessages, c->store_write_s, c->store_index_s, c->notmuch_index_s);
    return c;
  }();
  return *c;
}

// ---------------------------------------------------------------------------------------------
// The searches.

struct StoreRun {
  // Negative means not yet measured, which is how the first batch is told apart from the later
  // ones.
  double first_ms = -1, complete_ms = -1;
  std::uint32_t total = 0;
  std::size_t items = 0;
};

// Runs one search on the account's store and notes when the first batch and the end arrive. The
// clock starts before the text is turned into a match expression, so that translation is part of
// both times.
StoreRun store_search(Corpus& c, const std::string& text) {
  morvane::model::SearchQuery q;
  q.text = text;
  q.limit = kLimit;
  const auto start = Clock::now();
  const auto match = morvane::store::fts_match_query(q);
  StoreRun run;
  morvane::store::SearchSink sink;
  sink.batch = [&](std::vector<morvane::model::MessageSummary> items) {
    if (run.first_ms < 0) run.first_ms = ms_since(start);
    run.items += items.size();
    benchmark::DoNotOptimize(items.data());
    return true;
  };
  sink.total = [&](std::optional<std::uint32_t> t) { run.total = t.value_or(0); };
  // Nothing here cancels this token, so the search can run on to its closing total.
  const morvane::runtime::CancellationToken token;
  auto r = morvane::store::search_store(*c.store, match, std::nullopt, 0, kLimit, token, sink);
  if (!r) die(r.error().message);
  run.complete_ms = ms_since(start);
  // A search without hits delivers no batch, so its first-batch time is taken to be the full time.
  if (run.first_ms < 0) run.first_ms = run.complete_ms;
  return run;
}

struct NotmuchRun {
  double first_ms = -1, complete_ms = -1;
  unsigned total = 0;
  std::size_t items = 0;
};

// A page newest first with what a list row shows, then the match count.
NotmuchRun notmuch_search(Corpus& c, const std::string& text) {
  NotmuchRun run;
  const auto start = Clock::now();
  notmuch_query_t* q = nullptr;
  if (notmuch_query_create_with_syntax(c.notmuch, text.c_str(), NOTMUCH_QUERY_SYNTAX_XAPIAN, &q) !=
      NOTMUCH_STATUS_SUCCESS) {
    die("notmuch query");
  }
  notmuch_query_set_sort(q, NOTMUCH_SORT_NEWEST_FIRST);
  // Messages with excluded tags are kept in, so that notmuch's exclusion setting cannot lower its
  // hit count against the store's.
  notmuch_query_set_omit_excluded(q, NOTMUCH_EXCLUDE_FALSE);
  notmuch_messages_t* msgs = nullptr;
  if (notmuch_query_search_messages(q, &msgs) != NOTMUCH_STATUS_SUCCESS) die("notmuch search");
  // Stops after 100 messages or when the results run out. The fields are read inside the loop
  // because notmuch hands out messages lazily, and the cost of showing a row belongs in the time.
  for (; run.items < kLimit && notmuch_messages_valid(msgs); notmuch_messages_move_to_next(msgs)) {
    notmuch_message_t* m = notmuch_messages_get(msgs);
    benchmark::DoNotOptimize(notmuch_message_get_header(m, "subject"));
    benchmark::DoNotOptimize(notmuch_message_get_header(m, "from"));
    benchmark::DoNotOptimize(notmuch_message_get_date(m));
    benchmark::DoNotOptimize(notmuch_message_get_message_id(m));
    notmuch_message_destroy(m);
    // The first time is taken at the same number of rows as the store's first batch. With fewer
    // hits than that it falls back to the complete time below, which then includes the count.
    if (++run.items == morvane::store::kSearchFirstBatch) run.first_ms = ms_since(start);
  }
  notmuch_messages_destroy(msgs);
  // Counting is a separate query step that is not limited to the page. It is timed because the
  // store's complete time also includes its total.
  if (notmuch_query_count_messages(q, &run.total) != NOTMUCH_STATUS_SUCCESS) die("notmuch count");
  notmuch_query_destroy(q);
  run.complete_ms = ms_since(start);
  if (run.first_ms < 0) run.first_ms = run.complete_ms;
  return run;
}

std::map<std::string, double> g_first_ms;  // the mean time to the first batch, per kind

// Each iteration runs the whole search but reports only the time to the first batch, converted
// from milliseconds to the seconds that manual timing expects.
void BM_StoreFirstBatch(benchmark::State& state, std::size_t kind) {
  auto& c = corpus();
  const auto& k = c.kinds[kind];
  double sum = 0;
  for (auto _ : state) {
    const auto run = store_search(c, k.ours);
    state.SetIterationTime(run.first_ms / 1000);
    sum += run.first_ms;
  }
  g_first_ms[k.name] = sum / static_cast<double>(state.iterations());
}

// Times whole searches by the wall clock. The hit count kept for the report is that of the last
// iteration.
void BM_StoreComplete(benchmark::State& state, std::size_t kind) {
  auto& c = corpus();
  const auto& k = c.kinds[kind];
  StoreRun run;
  for (auto _ : state) run = store_search(c, k.ours);
  c.store_hits[k.name] = run.total;
  state.counters["hits"] = run.total;
}

void BM_NotmuchFirst20(benchmark::State& state, std::size_t kind) {
  auto& c = corpus();
  for (auto _ : state) state.SetIterationTime(notmuch_search(c, c.kinds[kind].notmuch).first_ms / 1000);
}

void BM_NotmuchComplete(benchmark::State& state, std::size_t kind) {
  auto& c = corpus();
  NotmuchRun run;
  for (auto _ : state) run = notmuch_search(c, c.kinds[kind].notmuch);
  c.notmuch_hits[c.kinds[kind].name] = run.total;
  state.counters["hits"] = run.total;
}

// Where the ranked path's time goes: its ranked statement read to the end on a search reader,
// with the rank expression and with the plain match alone.
void BM_StoreRankedStatement(benchmark::State& state, std::size_t kind, bool rank) {
  auto& c = corpus();
  morvane::model::SearchQuery q;
  q.text = c.kinds[kind].ours;
  const auto match = morvane::store::fts_match_query(q);
  // Both statements return a double in the second column and visit the same rows in the same
  // order. The loop below is therefore identical, and the difference in time is the cost of bm25.
  const std::string sql = rank ? "SELECT rowid, bm25(messages_fts, 10.0, 6.0, 3.0, 2.0, 1.0) FROM messages_fts "
                                 "WHERE messages_fts MATCH ?1 ORDER BY rowid DESC"
                               : "SELECT rowid, 0.0 FROM messages_fts WHERE messages_fts MATCH ?1 ORDER BY rowid DESC";
  // Leased once before the loop, so waiting for a reader is not part of the measured time.
  auto lease = c.store->search_pool().lease_for_search(std::chrono::milliseconds(2));
  if (!lease) die(lease.error().message);
  std::int64_t rows = 0;
  for (auto _ : state) {
    rows = 0;
    auto st = lease->conn().prepare_cached(sql);
    if (!st || !(*st)->bind_all(*match.match_expr)) die("ranked statement");
    for (;;) {
      // Two results in one: the outer one reports a failed step, the inner one turns false after
      // the last row.
      auto more = (*st)->step();
      if (!more) die("ranked statement step");
      if (!*more) break;
      benchmark::DoNotOptimize((*st)->get<double>(1));
      ++rows;
    }
  }
  state.counters["rows"] = static_cast<double>(rows);
}

// A search for a word in nearly every message, cancelled by a new search once its quick batch is
// out: the time from the new search until the running one has given up its reader.
double g_cancel_full_ms = -1;
// Counts runs where the scan ended without a cancellation error. Their times are still recorded,
// so a count above 0 means the latency figures include scans that were not cut short.
int g_not_cancelled = 0;

void BM_StoreCancelRankedScan(benchmark::State& state) {
  auto& c = corpus();
  const std::string probe = "the";
  // The same search left alone gives the figure that the cancellation latency is to be judged
  // against.
  g_cancel_full_ms = store_search(c, probe).complete_ms;

  // Where the wrapped engine reports finished searches. Searches may end on another thread, so the
  // map is guarded by the mutex, and shared ownership keeps it alive for as long as the installed
  // engine refers to it.
  struct Ended {
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::string, std::pair<bool, Clock::time_point>> runs;  // cancelled, when
  };
  auto ended = std::make_shared<Ended>();
  const auto engine = morvane::store::fts_search_engine();
  // Wraps the normal engine so that the moment a store search returns can be seen from outside.
  // The search itself is passed on unchanged, and the entry is written only after it has returned.
  c.stores->set_search_engine(morvane::store::SearchEngine{
      engine.match_query,
      [engine, ended](morvane::store::Store& s, std::optional<std::int64_t> folder,
                      const morvane::store::MatchQuery& match, std::uint32_t offset, std::uint32_t limit,
                      const morvane::runtime::CancellationToken& token, morvane::store::SearchSink& sink) {
        auto r = engine.search_store(s, folder, match, offset, limit, token, sink);
        std::lock_guard lock(ended->mu);
        // Keyed by match expression so that the cancelled scan and the search that replaced it can
        // be told apart.
        ended->runs[match.match_expr.value_or("")] = {
            !r && r.error().kind == morvane::model::ErrorKind::Cancelled, Clock::now()};
        ended->cv.notify_all();
        return r;
      }});
  morvane::runtime::Runtime rt("bench-search", 1, 4);
  // Blocks this thread until the stream gives a batch or ends, which shows as an empty optional.
  // Capturing by reference works because get() waits for the coroutine to finish before the lambda
  // returns.
  auto recv_one = [&](morvane::store::SearchStream& s) {
    return boost::asio::co_spawn(
               rt.executor(),
               [&]() -> boost::asio::awaitable<std::optional<morvane::model::SearchBatch>> {
                 co_return co_await s.batches.recv();
               },
               boost::asio::use_future)
        .get();
  };
  auto drain = [&](morvane::store::SearchStream& s) {
    while (recv_one(s)) {
    }
  };
  morvane::model::SearchQuery q;
  q.account_id = c.store->account_id();
  q.limit = kLimit;
  morvane::model::SearchQuery q2 = q;
  q2.text = c.kinds[1].ours;
  q.text = probe;
  // Has to be computed after the probe text is set, and in the same way as the engine does it, or
  // the wait below would look for a key that is never recorded.
  const std::string key = *morvane::store::fts_match_query(q).match_expr;
  for (auto _ : state) {
    {
      // Without this the entry left by the previous iteration would satisfy the wait at once and
      // give a stale time.
      std::lock_guard lock(ended->mu);
      ended->runs.clear();
    }
    auto first = c.stores->search(q, rt);
    if (!first) die(first.error().message);
    // Waiting for the first batch makes sure the search is under way before the new one is
    // started.
    if (!recv_one(*first)) die("no quick batch");
    const auto start = Clock::now();
    auto second = c.stores->search(q2, rt);
    if (!second) die(second.error().message);
    std::unique_lock lock(ended->mu);
    // The predicate is checked under the lock before sleeping, so a scan that ended before this
    // point is not missed.
    ended->cv.wait(lock, [&] { return ended->runs.contains(key); });
    const auto [cancelled, at] = ended->runs[key];
    lock.unlock();
    if (!cancelled) ++g_not_cancelled;
    state.SetIterationTime(std::chrono::duration<double>(at - start).count());
    // Both streams are read to their end so that no search from this round is still delivering
    // when the next one starts.
    drain(*first);
    drain(*second);
  }
  // Puts the plain engine back, so that later searches through the stores are not recorded.
  c.stores->set_search_engine(engine);
}

// Runs during static initialisation, so the benchmarks are registered before main starts them.
const bool registered = [] {
  // Kind names are needed before the corpus exists; the texts are filled in later.
  const char* const names[] = {"common word", "rare word", "prefix", "phrase", "from and exclusion"};
  for (std::size_t k = 0; k < std::size(names); ++k) {
    std::string label = names[k];
    std::replace(label.begin(), label.end(), ' ', '_');
    benchmark::RegisterBenchmark(("store_first_batch/" + label).c_str(), BM_StoreFirstBatch, k)
        ->Iterations(kIterations)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("notmuch_first_20/" + label).c_str(), BM_NotmuchFirst20, k)
        ->Iterations(kIterations)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("store_complete/" + label).c_str(), BM_StoreComplete, k)
        ->Iterations(kIterations)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("notmuch_complete/" + label).c_str(), BM_NotmuchComplete, k)
        ->Iterations(kIterations)->UseRealTime()->Unit(benchmark::kMillisecond);
    // The library appends the iteration count and the clock type to each name, and the comparisons
    // refer to results by that full name, such as
    // "store_first_batch/rare_word/iterations:15/manual_time". Changing the timing mode above
    // means changing the suffix here.
    const std::string it = fmt::format("/iterations:{}", kIterations);
    morvane::bench::compare(std::string("first batch, ") + names[k] + ", store vs notmuch first 20",
                            "store_first_batch/" + label + it + "/manual_time",
                            "notmuch_first_20/" + label + it + "/manual_time");
    morvane::bench::compare(std::string("complete ranked search, ") + names[k] + ", store vs notmuch",
                            "store_complete/" + label + it + "/real_time",
                            "notmuch_complete/" + label + it + "/real_time");
  }
  // Registers the ranked statement for the common word twice, first without and then with the rank
  // expression.
  for (const bool rank : {false, true}) {
    benchmark::RegisterBenchmark(rank ? "store_ranked_statement/common_word/bm25" : "store_ranked_statement/common_word/match_only",
                                 BM_StoreRankedStatement, std::size_t{0}, rank)
        ->Iterations(kIterations)->UseRealTime()->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("store_cancel_ranked_scan", BM_StoreCancelRankedScan)
      ->Iterations(kIterations)->UseManualTime()->Unit(benchmark::kMillisecond);
  // Prints the summary and frees the corpus at exit. It is registered after the global maps above
  // are constructed, so it runs before they are destroyed and can still read them.
  std::atexit([] {
    Corpus* c = g_corpus;
    if (c == nullptr) return;
    for (const auto& k : c->kinds) {
      std::printf("query %s: store \"%s\" %u hits, first batch %.2f ms (target < 20 ms); notmuch \"%s\" %u hits\n",
                  k.name.c_str(), k.ours.c_str(), c->store_hits[k.name], g_first_ms[k.name], k.notmuch.c_str(),
                  c->notmuch_hits[k.name]);
    }
    // Still negative if the cancellation benchmark was not selected, in which case there is
    // nothing to print.
    if (g_cancel_full_ms >= 0) {
      std::printf("cancellation: the ranked scan left alone takes %.1f ms; %d of %d runs were not cancelled\n",
                  g_cancel_full_ms, g_not_cancelled, kIterations);
    }
    // Closed before the corpus is deleted, because the database files lie in the folder that the
    // deletion removes.
    notmuch_database_destroy(c->notmuch);
    delete c;  // closes the stores and removes the folder
  });
  return true;
}();

}  // namespace
