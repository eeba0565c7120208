/*
 * Tests the registry that holds the open stores: one per account plus the Local Folders store with
 * id 0. The first tests cover opening, damage and rebuilding, concurrent opens, removal and folder
 * permissions. The search tests then send one query to several stores and read the merged stream
 * of batches until it ends. Accounts are registered in app.db before the registry opens, since
 * open_all takes its list from there. Several tests depend on timing, so their waits and bounds
 * matter.
 */
#include "morvane/store/stores.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>
#include <boost/asio/use_future.hpp>

#include "morvane/store/db_error.hpp"
#include "morvane/store/fts_index.hpp"
#include "morvane/store/search.hpp"
#include "temp_dir.hpp"

namespace morvane::store {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using model::Result;

model::Account account(std::string email) {
  model::Account a;
  a.email = std::move(email);
  a.server_url = "https://x.org/eas";
  return a;
}

// Options for tests that want no background work beside them; the removal tests use the defaults
// instead.
StoreOptions quiet() {
  StoreOptions o;
  o.background = false;
  return o;
}

// Reads a stream to its end from a plain test thread: a coroutine on the runtime collects batches
// until recv gives none, while this thread blocks. After 60 seconds a failure is recorded, but get
// still waits, because the coroutine refers to the caller's stream and must not outlive it.
std::vector<model::SearchBatch> drain(runtime::Runtime& rt, SearchStream& s) {
  auto f = boost::asio::co_spawn(
      rt.executor(),
      [&]() -> boost::asio::awaitable<std::vector<model::SearchBatch>> {
        std::vector<model::SearchBatch> out;
        while (auto b = co_await s.batches.recv()) out.push_back(std::move(*b));
        co_return out;
      },
      boost::asio::use_future);
  if (f.wait_for(60s) != std::future_status::ready) ADD_FAILURE() << "the stream did not end";
  return f.get();
}

// tmp must stay declared before data, which is built from its path; members are initialised in
// order of declaration.
struct StoresFixture : ::testing::Test {
  testing::TempDir tmp;
  fs::path data = tmp.path() / "data";
  // Registers n accounts, a0@x, a1@x and so on, and returns their ids in that order. The AppDb
  // closes on return, before a test opens the registry on the same folder.
  std::vector<std::int64_t> add_accounts(int n) {
    auto app = AppDb::open(data);
    std::vector<std::int64_t> ids;
    for (int i = 0; i < n; ++i) ids.push_back(*(*app)->add_account(account("a" + std::to_string(i) + "@x"), std::nullopt));
    return ids;
  }
};

TEST_F(StoresFixture, LookupsAndTheLocalFoldersStore) {
  auto stores = Stores::open_all(data, quiet());
  ASSERT_TRUE(stores) << stores.error().message;
  auto all = (*stores)->all();
  // With no accounts registered, the Local Folders store is still opened.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]->account_id(), 0);
  EXPECT_EQ(all[0]->dir(), data / "local");

  auto missing = (*stores)->get(42);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, model::ErrorKind::Notfound);
  EXPECT_EQ(missing.error().message, "account 42");

  auto local = (*stores)->remove(0);
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().kind, model::ErrorKind::Invalid);
  EXPECT_EQ(local.error().message, "the Local Folders store can't be removed");
  // The refused removal must leave the store open and usable.
  EXPECT_TRUE((*stores)->get(0));
  EXPECT_EQ((*stores)->cache_usage(), 0u);
}

TEST_F(StoresFixture, AccountsOpenInIdOrderAndABrokenOneIsLeftOutWithItsError) {
  const auto ids = add_accounts(3);
  // The second account's database is not a database.
  fs::create_directories(store_dir(data, ids[1]));
  // 8192 bytes of 'z' have no SQLite header, so this file can't be opened as a database.
  std::ofstream(store_dir(data, ids[1]) / "account.db") << std::string(8192, 'z');
  {
    auto c = Connection::open(data / "app.db", open_flags::readwrite);
    // 4294967296 is 2^32, too big for a 32-bit column, so here the account's row is what can't be
    // read, not its store.
    ASSERT_TRUE(c->exec("UPDATE accounts SET sort_order = 4294967296 WHERE id = " + std::to_string(ids[2])));
  }
  auto stores = Stores::open_all(data, quiet());
  ASSERT_TRUE(stores) << stores.error().message;
  auto all = (*stores)->all();
  // Store 0 and the first account. One bad account doesn't fail open_all: its error is filed under
  // its id.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1]->account_id(), ids[0]);
  const auto errors = (*stores)->account_errors();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors.at(ids[1]).kind, model::ErrorKind::Io);
  EXPECT_EQ(errors.at(ids[2]).kind, model::ErrorKind::Io);
}

TEST_F(StoresFixture, ADamagedStoreIsToldAndRebuiltBesideAKeptCopy) {
  const auto ids = add_accounts(2);
  { auto first = Stores::open_all(data, quiet()); ASSERT_TRUE(first); }
  const fs::path dir = store_dir(data, ids[0]);
  // The opening above created a proper database and closed it again. Cutting the file to nothing
  // must count as damage, because SQLite by itself would take an empty file for a new database.
  fs::resize_file(dir / "account.db", 0);
  std::ofstream(dir / "account.db-wal", std::ios::binary) << "";
  auto stores = *Stores::open_all(data, quiet());
  EXPECT_FALSE(stores->get(ids[0])) << "an empty file is not a new store";
  EXPECT_EQ(stores->account_damage(ids[0]), StoreDamage::empty);
  EXPECT_EQ(stores->account_damage(ids[1]), StoreDamage::none);
  // Opening again must not put a fresh database in place of the damaged one; that is left to
  // rebuild.
  EXPECT_FALSE(stores->open_account(ids[0]));
  EXPECT_EQ(stores->account_damage(ids[0]), StoreDamage::empty) << "a second try tells the same";

  // Rebuilding moves the file aside, so it is refused for a store that is open, and for id 0.
  EXPECT_EQ(stores->rebuild(ids[1]).error().kind, model::ErrorKind::Conflict) << "open stores are not rebuilt";
  EXPECT_EQ(stores->rebuild(0).error().kind, model::ErrorKind::Invalid);

  // On success rebuild returns the path of the kept copy, which lies beside the new database.
  auto copy = stores->rebuild(ids[0]);
  ASSERT_TRUE(copy) << copy.error().message;
  EXPECT_EQ(copy->parent_path(), dir);
  EXPECT_TRUE(copy->filename().string().starts_with("account.db.damaged-")) << *copy;
  EXPECT_TRUE(fs::exists(*copy));
  // Still zero bytes: the copy is the truncated file itself.
  EXPECT_EQ(fs::file_size(*copy), 0u);
  // SQLite finds a write-ahead log by the database's name plus "-wal", so the log has to be
  // renamed along with its file to stay paired.
  fs::path copied_log = *copy;
  copied_log += "-wal";
  EXPECT_TRUE(fs::exists(copied_log)) << "the log goes with its file";
  // Rebuild also opens the new store; no call to open_account is needed.
  auto rebuilt = stores->get(ids[0]);
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(stores->account_damage(ids[0]), StoreDamage::none);
  EXPECT_FALSE(stores->account_errors().contains(ids[0]));
}

TEST_F(StoresFixture, ConcurrentOpensOfOneAccountGiveOneStore) {
  auto stores = *Stores::open_all(data, quiet());
  std::vector<std::future<Result<std::shared_ptr<Store>>>> calls;
  // Forces real threads, so that the four calls can overlap. Account 9 was never registered;
  // open_account works from the id alone.
  for (int i = 0; i < 4; ++i) calls.push_back(std::async(std::launch::async, [&] { return stores->open_account(9); }));
  std::vector<std::shared_ptr<Store>> got;
  for (auto& c : calls) got.push_back(*c.get());
  // Compares pointers: the callers must share one object, as two stores would mean two writers on
  // one database file.
  for (auto& s : got) EXPECT_EQ(s, got[0]);
  EXPECT_EQ(*stores->get(9), got[0]);
}

TEST_F(StoresFixture, RemoveWaitsForHoldersThenStopsTheStoreAndDeletesItsFolder) {
  const auto ids = add_accounts(1);
  auto stores = *Stores::open_all(data, StoreOptions{});
  // This extra reference is never given up, so remove has to run out its wait.
  auto held = *stores->get(ids[0]);
  const fs::path dir = held->dir();
  {
    // The state is shared between threads and is reached under its mutex. It is filled here so
    // that the check after the removal can see it dropped.
    std::lock_guard lock(stores->unified_state_mutex());
    stores->unified_state() = 5;
  }
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(stores->remove(ids[0]));
  const auto waited = std::chrono::steady_clock::now() - t0;
  // Remove gives holders about two seconds and then goes ahead without them. The lower bound
  // leaves a little slack for the clock; the upper one shows that it doesn't wait forever.
  EXPECT_GE(waited, 1900ms);
  EXPECT_LT(waited, 5s);
  EXPECT_FALSE(fs::exists(dir));
  // The parent must be empty too, so a folder merely renamed within it would not pass.
  EXPECT_TRUE(fs::is_empty(data / "accounts"));
  EXPECT_FALSE(stores->get(ids[0]));
  EXPECT_FALSE(stores->unified_state().has_value());
  // The holder's store is stopped: its writes fail instead of recreating files.
  auto late = held->write(WriteQueue::Foreground, false, [](Connection&) -> Result<int> { return 1; });
  EXPECT_FALSE(late);
  EXPECT_FALSE(fs::exists(dir));

  // An id without an open store whose folder exists.
  fs::create_directories(store_dir(data, 77) / "blobs");
  // Here remove has nothing but the folder to go by, and still succeeds.
  ASSERT_TRUE(stores->remove(77));
  EXPECT_FALSE(fs::exists(store_dir(data, 77)));
}

// A race test: an opening of the id while remove waits for a holder must not bring back a store
// whose folder is then deleted under it.
TEST_F(StoresFixture, AStoreBeingRemovedCannotBeOpened) {
  const auto ids = add_accounts(1);
  auto stores = *Stores::open_all(data, StoreOptions{});
  // Keeps the removal waiting while the checks below run. They have to finish before it gives up
  // on the holder, about two seconds as the test above measures.
  auto held = *stores->get(ids[0]);
  const fs::path dir = held->dir();
  // If an assertion returns early, the future from std::async blocks in its destructor until the
  // removal ends, so the thread can't outlive the registry it refers to.
  auto removal = std::async(std::launch::async, [&] { return stores->remove(ids[0]); });
  while (stores->get(ids[0])) std::this_thread::sleep_for(1ms);  // taken out: remove now waits
  // The id is already out of the registry, so get no longer finds it, but it stays marked until
  // its folder is gone. Meanwhile opening it or removing it again is a Conflict.
  auto reopened = stores->open_account(ids[0]);
  ASSERT_FALSE(reopened) << "a store was opened on a folder being deleted";
  EXPECT_EQ(reopened.error(), model::AppError::make(model::ErrorKind::Conflict,
                                                    fmt::format("account {} is being removed", ids[0])));
  auto again = stores->remove(ids[0]);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, model::ErrorKind::Conflict);
  // Dropping the last outside reference lets the removal finish.
  held.reset();
  ASSERT_TRUE(removal.get());
  EXPECT_FALSE(stores->get(ids[0]));
  EXPECT_FALSE(fs::exists(dir));
  // Once removed, the id opens again (a fresh, empty store).
  auto fresh = stores->open_account(ids[0]);
  ASSERT_TRUE(fresh) << fresh.error().message;
  EXPECT_TRUE(fs::exists(dir / "account.db"));
}

TEST_F(StoresFixture, TheFoldersOfTheStoresArePrivate) {
  const auto ids = add_accounts(1);
  // Made beforehand with wide permissions: opening must tighten folders that already exist, not
  // just create new ones correctly.
  for (const fs::path& d : {data, data / "accounts", store_dir(data, 0), store_dir(data, ids[0]) / "blobs"}) {
    fs::create_directories(d);
    fs::permissions(d, fs::perms(0755));
  }
  // Under mask 022 a file created with 0666 gets 0644, so a result of 0600 can't come from a
  // strict mask in the environment. The old mask is restored before an assertion can leave the
  // test, as it applies to the whole process.
  const mode_t old_mask = ::umask(022);
  auto stores = Stores::open_all(data, quiet());
  ::umask(old_mask);
  ASSERT_TRUE(stores) << stores.error().message;
  // Keeps the nine permission bits and drops the set-id and sticky bits.
  auto mode = [](const fs::path& p) { return static_cast<unsigned>(fs::status(p).permissions()) & 0777u; };
  for (std::int64_t id : {std::int64_t{0}, ids[0]}) {
    const fs::path dir = store_dir(data, id);
    for (const fs::path& d : {dir, dir / "blobs", dir / "blobs" / "tmp"}) EXPECT_EQ(mode(d), 0700u) << d;
    EXPECT_EQ(mode(dir / "account.db"), 0600u) << dir;
  }
  for (const fs::path& d : {data, data / "accounts"}) EXPECT_EQ(mode(d), 0700u) << d;
}

struct SearchFixture : StoresFixture {
  // As a fixture member the runtime outlives the registry and streams that a test body declares.
  runtime::Runtime rt{"morvane-search", 1, 4};
};

TEST_F(SearchFixture, AThreeStoreSearchSendsExactlyOneDoneBatch) {
  add_accounts(2);
  auto stores = *Stores::open_all(data, quiet());
  std::atomic<int> failing{0};
  stores->set_search_engine(SearchEngine{
      [](const model::SearchQuery& q) {
        MatchQuery m;
        m.match_expr = "match:" + q.text;
        return m;
      },
      [&](Store& s, std::optional<std::int64_t> folder, const MatchQuery& match, std::uint32_t, std::uint32_t,
          const runtime::CancellationToken&, SearchSink& sink) -> Result<void> {
        EXPECT_EQ(match.match_expr, "match:hello");
        EXPECT_FALSE(folder);  // folder_id without account_id is ignored
        model::MessageSummary m;
        // Derives the id from the store, so the three stores send different messages.
        m.id = s.account_id() + 100;
        sink.batch({m});
        sink.total(1);
        // Only store 0 touches the counter, so it fails on its first search and succeeds on the
        // second. It fails after sending its item and total, which is why both rounds expect three
        // items.
        if (s.account_id() == 0 && failing.fetch_add(1) == 0) return std::unexpected(model::AppError::invalid("x"));
        return {};
      }});
  model::SearchQuery q;
  q.text = "hello";
  q.request_id = 11;
  q.folder_id = 3;
  // Round 0 has the failing store, round 1 has none; both must end with exactly one done batch.
  for (int round = 0; round < 2; ++round) {
    auto stream = stores->search(q, rt);
    ASSERT_TRUE(stream);
    auto batches = drain(rt, *stream);
    int done = 0, closing = 0, items = 0;
    for (const auto& b : batches) {
      EXPECT_EQ(b.request_id, 11u);
      done += b.done;
      items += static_cast<int>(b.items.size());
      // A batch without items is a store's closing one and carries its total.
      if (b.items.empty()) {
        ++closing;
        EXPECT_EQ(b.total, 1u);
      }
    }
    EXPECT_EQ(done, 1);
    EXPECT_EQ(items, 3);
    // The first round's failing store sends no closing batch unless it finished last.
    EXPECT_GE(closing, round == 0 ? 2 : 3);
    EXPECT_TRUE(batches.back().done);
  }
}

TEST_F(SearchFixture, ASecondSearchEndsTheFirstAndAnUnknownAccountFails) {
  auto stores = *Stores::open_all(data, quiet());
  // The engine ignores the query and spins until its token is cancelled, so a search here can end
  // in no other way.
  stores->set_search_engine(SearchEngine{
      {},
      [](Store&, std::optional<std::int64_t>, const MatchQuery&, std::uint32_t, std::uint32_t,
         const runtime::CancellationToken& token, SearchSink&) -> Result<void> {
        while (!token.is_cancelled()) std::this_thread::sleep_for(1ms);
        return std::unexpected(model::AppError::cancelled());
      }});
  model::SearchQuery q;
  auto first = stores->search(q, rt);
  ASSERT_TRUE(first);
  auto second = stores->search(q, rt);
  ASSERT_TRUE(second);
  // Checked as soon as the second search returns: the older one is cancelled during that call.
  EXPECT_TRUE(first->token.is_cancelled());
  drain(rt, *first);  // ends

  q.account_id = 42;
  auto unknown = stores->search(q, rt);
  // The unknown account is refused, yet the running search is cancelled all the same, so a failed
  // call still ends the one before it.
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "account 42");
  EXPECT_TRUE(second->token.is_cancelled());
  // Lets the spinning engine finish before the registry goes away.
  drain(rt, *second);
}

TEST_F(SearchFixture, ANewSearchCancelsARunningRankedScanOverAHundredThousandRows) {
  auto stores = *Stores::open_all(data, quiet());
  auto store = *stores->get(0);
  // Writes 100000 matching rows to make a ranked scan slow enough to interrupt. The index rows are
  // inserted directly, with fts_state set by hand, instead of going through fts_index_batch.
  auto w = store->write(WriteQueue::Foreground, false, [](Connection& c) -> Result<void> {
    return mapped(c.exec(
        "INSERT INTO folders(id, name, kind) VALUES (1, 'Inbox', 'inbox');"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
        "INSERT INTO messages(id, folder_id, subject, from_email, date, fts_state) "
        "SELECT i, 1, 'alpha ' || i, 'a@x.org', i, 1 FROM n;"
        "INSERT INTO messages_fts(rowid, subject, sender, recipients, preview, body) "
        "SELECT id, subject, from_email, '', '', NULL FROM messages"));
  });
  ASSERT_TRUE(w) << w.error().message;

  // The real search, noting how each store's search ended and when.
  struct Ended {
    std::mutex mu;
    std::condition_variable cv;
    // By match expression: the error kind (none for success) and when it came.
    std::map<std::string, std::pair<std::optional<model::ErrorKind>, std::chrono::steady_clock::time_point>> runs;
  };
  // Shared, because the engine kept by the registry holds its own reference for recording.
  auto ended = std::make_shared<Ended>();
  const auto engine = fts_search_engine();
  stores->set_search_engine(SearchEngine{
      engine.match_query,
      [engine, ended](Store& s, std::optional<std::int64_t> folder, const MatchQuery& match, std::uint32_t offset,
                      std::uint32_t limit, const runtime::CancellationToken& token, SearchSink& sink) -> Result<void> {
        auto r = engine.search_store(s, folder, match, offset, limit, token, sink);
        std::lock_guard lock(ended->mu);
        // Keyed by match expression, since both searches report into one map. An empty optional
        // stands for success.
        ended->runs[match.match_expr.value_or("")] = {r ? std::nullopt : std::optional(r.error().kind),
                                                      std::chrono::steady_clock::now()};
        ended->cv.notify_all();
        return r;
      }});

  model::SearchQuery q;
  q.text = "alpha";
  q.limit = 100;
  auto first = stores->search(q, rt);
  ASSERT_TRUE(first);
  // The quick batch is out, so the store is in (or about to start) its ranked scan of every row.
  auto quick = boost::asio::co_spawn(
      rt.executor(), [&]() -> boost::asio::awaitable<std::optional<model::SearchBatch>> { co_return co_await first->batches.recv(); },
      boost::asio::use_future);
  // Only a bound on a hang: a sanitiser build on a loaded machine takes many seconds here.
  if (quick.wait_for(120s) != std::future_status::ready) {
    // Ends the search, and with it the coroutine that reads from `first`, before returning.
    first->token.cancel();
    quick.wait();
    FAIL() << "no first batch";
  }
  auto b = quick.get();
  ASSERT_TRUE(b);
  // Only 20 items although the limit is 100: this is the quick first batch, not the ranked result.
  EXPECT_EQ(b->items.size(), 20u);

  // Copied before the text changes, to work out the first search's map key later.
  const model::SearchQuery first_query = q;
  q.text = "nothing-matches-this";
  // Taken before the second search starts, so the measured time includes the cancelling itself.
  const auto started = std::chrono::steady_clock::now();
  auto second = stores->search(q, rt);
  ASSERT_TRUE(second);
  {
    std::unique_lock lock(ended->mu);
    const std::string alpha = *fts_match_query(first_query).match_expr;
    // The predicate also covers a first search that ended before this wait began; a bare wait
    // would miss that notification.
    ASSERT_TRUE(ended->cv.wait_for(lock, 10s, [&] { return ended->runs.contains(alpha); }));
    // A scan that ran to its end would be recorded as a success, with no error kind.
    EXPECT_EQ(ended->runs[alpha].first, model::ErrorKind::Cancelled);
    // Generous: the bound only tells a stopped scan from one left to run to its end.
    EXPECT_LT(ended->runs[alpha].second - started, 500ms);
  }
  drain(rt, *first);
  int done = 0;
  for (const auto& batch : drain(rt, *second)) done += batch.done;
  // The second search matches nothing, but its stream still ends with one done batch.
  EXPECT_EQ(done, 1);
}

TEST_F(SearchFixture, TheRegistrySearchesTheIndexOfEveryStore) {
  const auto ids = add_accounts(2);
  auto stores = *Stores::open_all(data, quiet());
  // Store k holds 25 + k messages about "report", one about "other".
  for (std::int64_t id : {std::int64_t{0}, ids[0], ids[1]}) {
    auto store = *stores->get(id);
    // With ids 1 and 2, for example, the stores hold 25, 26 and 27 reports. The differing counts
    // would show results credited to the wrong store.
    const std::string n = std::to_string(25 + id);
    auto w = store->write(WriteQueue::Foreground, false, [&](Connection& c) -> Result<void> {
      return mapped(c.exec("INSERT INTO folders(id, name, kind) VALUES (1, 'Inbox', 'inbox');"
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + n +
                           ") INSERT INTO messages(id, folder_id, subject, from_email, date) "
                           "SELECT i, 1, 'report ' || i, 'a@x.org', i FROM n;"
                           "INSERT INTO messages(id, folder_id, subject, from_email, date) VALUES (1000, 1, 'other', 'b@x.org', 1)"));
    });
    ASSERT_TRUE(w) << w.error().message;
    while (true) {
      // The rows above went into messages alone. Indexing is repeated until a batch reports 0,
      // meaning nothing is left, so the search sees the full set.
      auto r = fts_index_batch(*store, 400);
      ASSERT_TRUE(r) << r.error().message;
      if (*r == 0) break;
    }
  }
  model::SearchQuery q;
  q.text = "report";
  // Has to stay above the largest store's count, or the items would be cut off and the checks per
  // store would fail.
  q.limit = 100;
  q.request_id = 5;
  auto stream = stores->search(q, rt);
  ASSERT_TRUE(stream);
  std::map<std::int64_t, int> items;
  std::uint32_t total = 0;
  int done = 0;
  for (const auto& b : drain(rt, *stream)) {
    for (const auto& m : b.items) {
      EXPECT_EQ(m.account_id, b.account_id);
      // Message 1000 is the one with the subject "other", which the query must not match.
      EXPECT_NE(m.id, 1000);
    }
    items[b.account_id] += static_cast<int>(b.items.size());
    // Batches without a total add nothing, so the sum comes out right only if each store's total
    // is counted once.
    total += b.total.value_or(0);
    done += b.done;
  }
  EXPECT_EQ(done, 1);
  // 75 is three times 25, and store 0 adds nothing more; with ids 1 and 2 the total is 78.
  EXPECT_EQ(total, static_cast<std::uint32_t>(75 + ids[0] + ids[1]));
  EXPECT_EQ(items[0], 25);
  EXPECT_EQ(items[ids[0]], 25 + ids[0]);
  EXPECT_EQ(items[ids[1]], 25 + ids[1]);
}

}  // namespace
}  // namespace morvane::store
