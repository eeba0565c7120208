// Reading mail through the engine: list pages and the unified views on real stores, message
// opening with the ActiveSync body fetch against a fake server, the remote-content decision,
// content ids, the fetch lane's limit, and attachment downloads (caching, sharing,
// cancellation, saving).
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <map>
#include <random>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>

#include "morvane/model/blob_url.hpp"
#include "morvane/store/message_content.hpp"
#include "morvane/store/messages.hpp"
#include "morvane/store/unified.hpp"
#include "morvane/store/writer.hpp"

#include "eas_engine_fixture.hpp"
#include "activesync/eas_sync.hpp"
#include "mail/lane_jobs.hpp"

namespace morvane::engine {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace asb = eas::tags::airsyncbase;
using model::ErrorKind;
using model::Sort;
using model::SortDir;
using model::SortField;
using model::UnifiedView;
using testing::EasEngineTest;
using testing::FakeEas;

// Runs an engine operation on the search lane and blocks the calling thread until it ends, so a
// test can use a coroutine like a plain call. The engine comes in as a shared pointer by value,
// which keeps it alive for as long as the wait lasts. Call it from the test thread: a lane thread
// that blocked here could be the one the operation needs.
template <class T>
T wait_for(std::shared_ptr<Engine> engine, asio::awaitable<T> op) {
  auto f = asio::co_spawn(engine->lanes().executor(lane::search), std::move(op), asio::use_future);
  // The failure is recorded without leaving the function, and get() below still waits. An
  // operation that takes 70 seconds therefore returns its value in a test already marked as
  // failed.
  if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) ADD_FAILURE() << "operation hung";
  return f.get();
}

// Runs the fixture's own SQL; the rows it inserts are counted afterwards, as the store's own
// insert counts them.
void exec(store::Store& s, std::string sql) {
  // The recount travels in the same string as the caller's SQL, so rows and counts change within
  // one write job. It updates existing folder_counts rows and creates none, and it covers the
  // whole store, so a DELETE is counted as well as an INSERT. The leading semicolon ends the
  // caller's statement, which is passed without one.
  sql += "; UPDATE folder_counts SET total = (SELECT count(*) FROM messages m WHERE m.folder_id = "
         "folder_counts.folder_id), unread = (SELECT count(*) FROM messages m WHERE m.folder_id = "
         "folder_counts.folder_id AND m.read = 0)";
  auto r = s.write(store::WriteQueue::Foreground, false, [sql](store::Connection& c) -> model::Result<int> {
    if (auto e = c.exec(sql); !e) return std::unexpected(store::map_sql_error(e.error()));
    return 0;
  });
  // A fatal assertion in a helper returns from the helper alone. The calling test goes on after a
  // failed statement, so expect follow-up failures in its later checks and look at this one first.
  ASSERT_TRUE(r) << r.error().message;
}

using Ids = std::vector<std::pair<std::int64_t, std::int64_t>>;  // account id, message id
// The account id has to be part of the pair: the stores of the list tests use the same message
// ids, so a message id by itself does not tell two rows apart.
Ids ids_of(const model::Page<model::MessageSummary>& p) {
  Ids out;
  for (const auto& m : p.items) out.emplace_back(m.account_id, m.id);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Lists on real stores: three accounts of 30,000 inbox messages, one of them with a 100,000-row
// folder besides. Built once; the accounts have no password, so only their stores are open.

class MailLists : public ::testing::Test {
 protected:
  // A raw pointer rather than an object, so that the tear-down decides when the directory goes:
  // after the engine that keeps its stores there has been shut down, and not at static
  // destruction.
  static inline morvane::testing::TempDir* tmp = nullptr;
  static inline std::shared_ptr<Engine> engine;
  static constexpr int kPerStore = 30'000;
  static constexpr int kBig = 100'000;

  static void SetUpTestSuite() {
    tmp = new morvane::testing::TempDir("morvane-lists");
    const fs::path data = tmp->path() / "data";
    {
      // The accounts are written before the engine exists, because Engine::start reads them from
      // this data directory. The inner scope ends this handle on the app database before the
      // engine opens the same one.
      auto db = store::AppDb::open(data);
      ASSERT_TRUE(db);
      for (int i = 0; i < 3; ++i) {
        model::Account a;
        a.email = fmt::format("u{}@example.com", i);
        a.server_url = "https://127.0.0.1:1/eas";
        ASSERT_TRUE((*db)->add_account(a, std::nullopt));
      }
    }
    EngineConfig c;
    c.data_dir = data;
    c.secrets = std::make_shared<MemorySecrets>();
    c.start_tasks = false;
    auto e = Engine::start(std::move(c));
    ASSERT_TRUE(e) << e.error().message;
    engine = *e;
    std::vector<std::thread> fill;
    for (const auto& s : engine->stores().all()) {
      // Store 0 is the one of the local folders and belongs to no account. Filling it too would
      // add a fourth inbox and upset the expected totals, which are multiples of three.
      if (s->account_id() == 0) continue;
      // One thread fills each account's store, so the three large inserts can overlap. The lambda
      // copies the store handle, since the loop's reference is gone once the loop moves on while
      // the thread is still running.
      fill.emplace_back([s] {
        exec(*s, fmt::format("INSERT INTO folders(id, server_id, name, kind, local) VALUES (101, 'i{0}', 'Inbox', "
                             "'inbox', 0), (102, 'b{0}', 'Big', 'user', 0)",
                             s->account_id()));
        // Dates repeat within and across stores and every store uses the same ids, so equal
        // keys are common and the account id decides between them.
        exec(*s, fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
                             "INSERT INTO messages(id, folder_id, date, flagged, read, size) SELECT i, 101, "
                             "(i * 37) % 5003, i % 8 = 0, i % 10 <> 5, i % 7 FROM n",
                             kPerStore));
        // The big folder's ids start above 100,000, clear of the inbox ids 1 to 30,000 in the same
        // table. Date equals the row number, so in ascending date order the row at position n has
        // id 100,000 + n. The other accounts have the folder too, but empty.
        if (s->account_id() == 1) {
          exec(*s, fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
                               "INSERT INTO messages(id, folder_id, date, size, read) SELECT 100000 + i, 102, i, i, 1 FROM n",
                               kBig));
        }
      });
    }
    for (auto& t : fill) t.join();
  }
  static void TearDownTestSuite() {
    // The engine is unset when the set-up stopped early at a failed assertion, hence the check.
    // Shutdown and reset come before the delete, so that the files are closed before their
    // directory is removed.
    if (engine) engine->shutdown();
    engine.reset();
    delete tmp;
    tmp = nullptr;
  }

  // Per store: 30,000 inbox rows, 3,750 flagged, 3,000 unread.
  static constexpr std::uint32_t kFlagged = 3 * 3'750;
  // A row is unread when its id ends in 5 (read is i % 10 <> 5) and flagged when its id divides by
  // 8, so a store has 30,000 / 10 = 3,000 unread and 30,000 / 8 = 3,750 flagged rows. The 100,000
  // rows of the big folder are inserted as read and do not count here. A changed fill formula
  // needs these constants changed with it.
  static constexpr std::uint32_t kUnread = 3 * 3'000;

  // A page whose total is `expect`. On a loaded machine a store may miss the page deadline and
  // be left out; such a page empties the cursor slot, so asking again recomputes it whole.
  static model::Page<model::MessageSummary> unified(UnifiedView view, Sort sort, std::uint32_t offset,
                                                    std::uint32_t limit, std::uint32_t expect) {
    // The total is what shows that a store was left out, so `expect` must be exact: a test that
    // inserts a row passes the count plus one. After ten short pages the last one is returned,
    // with a failure recorded by the check below the loop. An error from the engine ends the loop
    // at once and is not retried.
    model::Page<model::MessageSummary> page;
    for (int attempt = 0; attempt < 10; ++attempt) {
      model::UnifiedPageReq req{view, sort, offset, limit};
      auto r = wait_for(engine, engine->unified_page(req));
      EXPECT_TRUE(r) << r.error().message;
      if (!r) break;
      page = std::move(*r);
      if (page.total == expect) break;
    }
    EXPECT_EQ(page.total, expect);
    return page;
  }
  // The tests of this suite share one engine, so a cursor left by an earlier test could serve the
  // next one's first page. Dropping it forces a computation from the start. The state is also used
  // by page requests on the lanes, hence the mutex.
  static void forget_cursor() {
    std::lock_guard lock(engine->stores().unified_state_mutex());
    engine->stores().unified_state().reset();
  }
};

// Dates in the big folder are 1 to 100,000, so offset 99,950 in ascending order begins at row
// 99,951, and 50 rows reach exactly the last one. A limit of 0 is valid and still reports the
// total, which lets a caller ask for the count alone.
TEST_F(MailLists, ADeepPageOfALargeFolderAndAnEmptyOne) {
  model::MessagesPageReq req{1, 102, {SortField::Date, SortDir::Asc}, 99'950, 50};
  auto page = wait_for(engine, engine->messages_page(req));
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(page->total, 100'000u);
  ASSERT_EQ(page->items.size(), 50u);
  EXPECT_EQ(page->items.front().id, 100000 + 99'951);
  EXPECT_EQ(page->items.back().id, 100000 + 100'000);

  req.limit = 0;
  page = wait_for(engine, engine->messages_page(req));
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_TRUE(page->items.empty());
  EXPECT_EQ(page->total, 100'000u);

  // An unknown folder is an error and not an empty page, so a caller can tell a folder that is
  // gone from one without mail. Account 42 below fails earlier, at the lookup of its store, and
  // the message names the account.
  req = {1, 999, {}, 0, 10};
  page = wait_for(engine, engine->messages_page(req));
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().kind, ErrorKind::Notfound);
  req.account_id = 42;
  page = wait_for(engine, engine->messages_page(req));
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().message, "account 42");
}

TEST_F(MailLists, FoldersOfAStoreAndOfTheLocalFolders) {
  auto folders = wait_for(engine, engine->folders_list(2));
  ASSERT_TRUE(folders) << folders.error().message;
  ASSERT_EQ(folders->size(), 2u);
  EXPECT_EQ((*folders)[0].name, "Big");  // by name without regard to case, same sort order
  EXPECT_EQ((*folders)[1].total, static_cast<std::uint32_t>(kPerStore));
  auto local = wait_for(engine, engine->folders_list(0));
  ASSERT_TRUE(local) << local.error().message;
  for (const auto& f : *local) EXPECT_EQ(f.account_id, 0);
  auto missing = wait_for(engine, engine->folders_list(7));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::Notfound);
  EXPECT_EQ(missing.error().message, "account 7");
}

// One page of 150 rows must equal three pages of 50 read one after the other. The size order is
// the hard case: sizes are i % 7, so 4,285 rows in each store have size 0 and the first 150 merged
// rows share one key. Any difference in how ties are broken between a fresh page and a continued
// one would repeat or lose rows.
TEST_F(MailLists, UnifiedPagesContinueFromTheCursor) {
  for (Sort sort : {Sort{SortField::Date, SortDir::Desc}, Sort{SortField::Size, SortDir::Asc}}) {
    forget_cursor();
    const auto whole = unified(UnifiedView::AllInboxes, sort, 0, 150, 3 * kPerStore);
    ASSERT_EQ(whole.items.size(), 150u);
    // Without this the first small page could meet the state left by the 150-row page. After it,
    // offset 0 starts afresh and offsets 50 and 100 each follow on from the page before.
    forget_cursor();
    Ids paged;
    for (std::uint32_t off : {0u, 50u, 100u}) {
      const auto p = unified(UnifiedView::AllInboxes, sort, off, 50, 3 * kPerStore);
      const auto got = ids_of(p);
      paged.insert(paged.end(), got.begin(), got.end());
    }
    EXPECT_EQ(paged, ids_of(whole));
  }
}

TEST_F(MailLists, TheCursorIsUsedAndAMissedOneRecomputes) {
  const Sort sort{SortField::Date, SortDir::Desc};
  forget_cursor();
  (void)unified(UnifiedView::Unread, sort, 0, 50, kUnread);
  // A row that sorts first arrives between two pages: the continued page starts after each
  // store's last taken row, so it does not show it; a page no cursor covers does.
  auto& s = *engine->stores().get(3).value();
  // The filled dates stay below 5,003, so this date puts the row first in descending order. It is
  // unread and lies in the inbox, so it belongs to the view, and its id is far from the filled
  // ones.
  exec(s, "INSERT INTO messages(id, folder_id, date, read) VALUES (900001, 101, 999999999, 0)");
  // The total already includes the new row although the page does not show it: the count is taken
  // anew for a continued page, and only the position is kept from before.
  const auto next = unified(UnifiedView::Unread, sort, 50, 50, kUnread + 1);
  ASSERT_EQ(next.items.size(), 50u);
  for (const auto& m : next.items) EXPECT_NE(m.id, 900001);
  const auto fresh = unified(UnifiedView::Unread, sort, 0, 1, kUnread + 1);
  ASSERT_EQ(fresh.items.size(), 1u);
  EXPECT_EQ(fresh.items[0].id, 900001);
  // The stores live for the whole suite, and other tests expect exactly 3 * kPerStore inbox rows.
  // The row has to go again, and exec puts the folder counts right with it.
  exec(s, "DELETE FROM messages WHERE id = 900001");
}

// The order checked is date, then message id, then account id. Ascending, date 0 comes first; it
// belongs to the ids 5003, 10006, 15009, 20012 and 25015, and each of them appears three times in
// a row, once per account. That makes 15 rows of the 30 with a single date.
TEST_F(MailLists, EqualKeysOrderByAccountIdInBothDirections) {
  // Every store holds message ids 1..30000 with the same dates: the first rows of the merged
  // order come in threes with one key, the account ids ascending, or descending for desc.
  for (SortDir dir : {SortDir::Asc, SortDir::Desc}) {
    forget_cursor();
    const auto p = unified(UnifiedView::AllInboxes, {SortField::Date, dir}, 0, 30, 3 * kPerStore);
    ASSERT_EQ(p.items.size(), 30u);
    // The bound is written as i + 2 < size because size - 2 would wrap around for a page shorter
    // than two rows, the index being unsigned.
    for (std::size_t i = 0; i + 2 < p.items.size(); i += 3) {
      EXPECT_EQ(p.items[i].id, p.items[i + 2].id);
      const std::vector<std::int64_t> accounts{p.items[i].account_id, p.items[i + 1].account_id,
                                               p.items[i + 2].account_id};
      EXPECT_EQ(accounts, dir == SortDir::Asc ? (std::vector<std::int64_t>{1, 2, 3})
                                              : (std::vector<std::int64_t>{3, 2, 1}));
    }
  }
}

TEST_F(MailLists, AStoreWithEveryReaderHeldIsLeftOutAndTheNextPageRecomputes) {
  const Sort sort{SortField::Date, SortDir::Desc};
  forget_cursor();
  const auto all = unified(UnifiedView::Flagged, sort, 0, 100, kFlagged);
  // Account 2's store stands in the middle, between two that stay readable, so the partial page
  // has to be merged from both sides of the gap.
  auto& held_store = *engine->stores().get(2).value();
  {
    std::vector<store::ReaderLease> held;
    // Leasing as many readers as the pool has leaves none for the page request, which then has to
    // wait. The leases end with the enclosing block, before the next page is asked for.
    for (unsigned i = 0; i < held_store.reader_pool().size(); ++i) held.push_back(held_store.reader_pool().lease().value());
    const auto started = std::chrono::steady_clock::now();
    model::UnifiedPageReq req{UnifiedView::Flagged, sort, 0, 50};
    const auto partial = wait_for(engine, engine->unified_page(req)).value();
    const auto took = std::chrono::steady_clock::now() - started;
    // The lower bound shows that the page waited for the store before it gave up on it, and the
    // upper one that it did not wait for the leases, which are released only after this block.
    EXPECT_GE(took, std::chrono::milliseconds(200));
    EXPECT_LT(took, std::chrono::seconds(3)) << "bounded by the deadline, not by the holder";
    // Two of three stores give 11,250 * 2 / 3 = 7,500 rows. The check allows fewer, because on a
    // loaded machine another store may miss the deadline as well.
    EXPECT_LE(partial.total, kFlagged * 2 / 3);
    for (const auto& m : partial.items) EXPECT_NE(m.account_id, 2);
  }
  // The partial page left no cursor: offset 50 is read from the start again and is right.
  const auto next = unified(UnifiedView::Flagged, sort, 50, 50, kFlagged);
  const auto want = ids_of(all);
  ASSERT_EQ(want.size(), 100u);
  EXPECT_EQ(ids_of(next), Ids(want.begin() + 50, want.end()));
}

// The sender is normalised when the choice is written and again when it is looked up: the padded
// mixed-case address is found in lower case, and the later refusal is found with ANN in capitals.
// Both requests come down to one key, so the second replaces the first and does not stand beside
// it.
TEST_F(MailLists, RemoteContentChoicesAreStoredTrimmedAndLowerCased) {
  model::RemoteContentAllow req{"  Ann.Example@Mail.ORG \t", true};
  ASSERT_TRUE(wait_for(engine, engine->remote_content_allow(1, req)));
  auto& s = *engine->stores().get(1).value();
  EXPECT_TRUE(store::remote_content_allowed(s, "ann.example@mail.org").value());
  req = {"ann.example@mail.org", false};
  ASSERT_TRUE(wait_for(engine, engine->remote_content_allow(1, req)));
  EXPECT_FALSE(store::remote_content_allowed(s, "ANN.example@mail.org").value());
  auto missing = wait_for(engine, engine->remote_content_allow(9, req));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "account 9");
}

// ---------------------------------------------------------------------------------------------
// Message opening and attachments against a fake ActiveSync server.

eas::Element item_ops_answer(eas::Element properties, std::string fetch_status = "1") {
  // An answer has two statuses, one for the whole command and one inside the fetch. The outer one
  // is fixed at success and the parameter sets the inner one. The properties follow the status in
  // the fetch, which is then moved into the answer, so it must be complete by that point.
  eas::Element fetch = eas::Element(20, 0x06).with_text(20, 0x0D, fetch_status);
  fetch.push(std::move(properties));
  return eas::Element(20, 0x05).with_text(20, 0x0D, "1").with(eas::Element(20, 0x0E).with(std::move(fetch)));
}
eas::Element body_properties(std::string type, std::string data) {
  // The body is marked as not truncated, so the engine may take it as whole. The type is the
  // protocol's own number in text form: 1 is plain text, 2 is HTML.
  return eas::Element(20, 0x0B).with(
      eas::Element(asb::Body).with_text(asb::Type, type).with_text(asb::Data, data).with_text(asb::Truncated, "0"));
}

std::string random_bytes(std::size_t n, unsigned seed) {
  // The generator's output is fixed by the C++ standard, so one seed gives the same bytes on every
  // run and a failure can be repeated. The bytes include zeros and values above 127, which would
  // show a download path that treats content as text.
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xFF);
  return out;
}

std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Three input bytes become four characters and a started group counts in full: 4 bytes give (4 +
  // 2) / 3 * 4 = 8 characters. Bytes are cast to uint8_t before they are widened, because a
  // negative char would otherwise set the high bits of the 24-bit group.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t(std::uint8_t(in[i])) << 16) | (std::uint32_t(std::uint8_t(in[i + 1])) << 8) |
                            std::uint8_t(in[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += kAlphabet[(v >> k) & 63];
  }
  // One or two bytes are left over here. For "Hi" v is 0x486900, which gives the indexes 18, 6 and
  // 36, so S, G and k, and one '=' fills the group: "SGk=". A single leftover byte gives two
  // characters and "==".
  if (i < in.size()) {
    std::uint32_t v = std::uint32_t(std::uint8_t(in[i])) << 16;
    if (i + 1 < in.size()) v |= std::uint32_t(std::uint8_t(in[i + 1])) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// A file that cannot be opened reads as an empty string, so comparing with non-empty expected
// content fails instead of crashing.
std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class MessageOpen : public EasEngineTest {
 protected:
  // Has to run before the other helpers, which need the engine's store and the inbox id. The
  // server is created first because the account is set up with its URL. The folder's server id is
  // "5", which is why the messages are called "5:1" and the like. A test may call it again to
  // begin with another handler.
  void open(FakeEas::Handler handler) {
    fake = std::make_unique<FakeEas>(std::move(handler));
    start(fake->url());
    inbox = add_folder("5", "Inbox", model::FolderKind::Inbox, 2);
  }

  // Without a server id the message exists only in the store and there is nothing to ask the
  // server for. A failed save is recorded and gives 0, so the caller carries on with an id that
  // matches no saved message.
  std::int64_t add_message(std::optional<std::string> server_id, std::string from = "sender@example.org",
                           std::vector<store::AttachmentUpsert> attachments = {}) {
    store::MessageUpsert m;
    m.server_id = std::move(server_id);
    m.from = {std::nullopt, std::move(from)};
    m.subject = "Hello";
    m.date = 1700000000000;
    // Has to stand before the next line, which moves the attachments away; read afterwards, the
    // flag would say there are none.
    m.has_attachments = !attachments.empty();
    m.attachments = std::move(attachments);
    std::vector<store::MessageUpsert> one{m};
    auto ids = store::save_messages(st(), inbox, one, false, std::nullopt);
    EXPECT_TRUE(ids) << ids.error().message;
    return ids && !ids->empty() ? ids->front() : 0;
  }
  void add_body(std::int64_t id, store::BodyKind kind, const std::string& body) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(body.data());
    ASSERT_TRUE(store::attach_body(st(), id, kind, store::bytes_source(std::span(p, body.size())), false));
  }
  model::Result<model::MessageContent> get(std::int64_t id) { return run(engine->message_get(account, id)); }
  // Reads the settings, changes one field and writes them back, so the other settings keep their
  // values. It writes to the app database directly and not through the engine, so the tests that
  // use it rely on the engine reading the policy when a message is opened.
  void set_policy(model::RemoteContentPolicy policy) {
    auto s = engine->stores().app_db().settings().value();
    s.remote_content = policy;
    ASSERT_TRUE(engine->stores().app_db().save_settings(s));
  }
  fs::path tmp_dir() { return st().dir() / "tmp"; }
  // A missing directory counts as empty, because a test may ask before anything was downloaded.
  // The attachment tests use this to show that finished, failed and cancelled downloads leave no
  // partial file behind.
  std::size_t tmp_files() {
    std::error_code ec;
    if (!fs::exists(tmp_dir(), ec)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(tmp_dir()), fs::directory_iterator()));
  }

  std::unique_ptr<FakeEas> fake;
  std::int64_t inbox = 0;
};

TEST_F(MessageOpen, AStoredBodyOpensWithoutTheServer) {
  // The server answers everything with an error, and the count of seen requests is checked as
  // well, so a needless request is noticed even if the opening would survive it.
  open([](const std::string&, const eas::Element&) { return eas::testing::Response{500, {}, "no"}; });
  const auto id = add_message("5:1");
  add_body(id, store::BodyKind::Html, "<p>Stored <b>body</b></p>");
  add_body(id, store::BodyKind::Text, "Stored body");
  auto m = get(id);
  ASSERT_TRUE(m) << m.error().message;
  ASSERT_TRUE(m->html);
  EXPECT_NE(m->html->find("<b>body</b>"), std::string::npos);
  EXPECT_EQ(m->text, "Stored body");
  EXPECT_EQ(m->summary.subject, "Hello");
  EXPECT_EQ(fake->seen().size(), 0u);

  auto missing = get(987654);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::Notfound);
  auto no_account = run(engine->message_get(account + 50, id));
  ASSERT_FALSE(no_account);
  EXPECT_EQ(no_account.error().message, fmt::format("account {}", account + 50));
}

TEST_F(MessageOpen, AMissingBodyIsFetchedOnceAndAPlainOneShownAsText) {
  open([](const std::string& cmd, const eas::Element&) {
    if (cmd != "ItemOperations") return eas::testing::Response{500, {}, "no"};
    return testing::wbxml(item_ops_answer(body_properties("1", "Line <one>\nline two")));
  });
  const auto id = add_message("5:7");
  auto m = get(id);
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->text, "Line <one>\nline two");
  ASSERT_TRUE(m->html);
  // The server answered with plain text, so the HTML is made from it, and its angle brackets must
  // be escaped: "<one>" is part of the sender's text and must not turn into a tag.
  EXPECT_NE(m->html->find("Line &lt;one&gt;"), std::string::npos);
  EXPECT_FALSE(m->remote_content_blocked);

  const auto sent = fake->seen("ItemOperations");
  ASSERT_EQ(sent.size(), 1u);
  const eas::Element* f = sent[0].body.find_path({{20, 0x06}});
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->child_text(eas::Tag{20, 0x07}), "Mailbox");
  EXPECT_EQ(f->child_text(eas::tags::airsync::CollectionId), "5");
  EXPECT_EQ(f->child_text(eas::tags::airsync::ServerId), "5:7");
  const eas::Element* pref = f->find_path({{20, 0x08}, asb::BodyPreference});
  ASSERT_NE(pref, nullptr);
  // The request prefers type 2, HTML, while the fake server answers with type 1. The type in the
  // answer decides how the body is handled, not the one that was asked for.
  EXPECT_EQ(pref->child_text(asb::Type), "2");

  // Recorded: the second opening asks nothing of the server.
  auto again = get(id);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->text, m->text);
  EXPECT_EQ(fake->count("ItemOperations"), 1u);
}

// No server id means no request and no error: the message opens with neither text nor HTML. With
// no HTML there is no remote content to block either.
TEST_F(MessageOpen, AMessageWithoutServerIdOpensWithoutBody) {
  open([](const std::string&, const eas::Element&) { return eas::testing::Response{500, {}, "no"}; });
  const auto id = add_message(std::nullopt);
  auto m = get(id);
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_FALSE(m->html);
  EXPECT_FALSE(m->text);
  EXPECT_FALSE(m->remote_content_blocked);
  EXPECT_EQ(fake->seen().size(), 0u);
}

// Here the server can be reached but its answer is unusable: a failing status for the command, a
// fetch without properties, and a success without any fetch. Such an answer fails the opening. An
// unreachable server is another matter: the message then opens with its body marked as pending.
TEST_F(MessageOpen, ItemOperationsFailuresFailTheOpening) {
  struct Case {
    eas::Element answer;
    ErrorKind kind;
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({eas::Element(20, 0x05).with_text(20, 0x0D, "2"), ErrorKind::Server, "ItemOperations"});
  cases.push_back({eas::Element(20, 0x05).with(eas::Element(20, 0x0E).with(eas::Element(20, 0x06).with_text(20, 0x0D, "1"))),
                   ErrorKind::Server, "Fetch has no Properties"});
  cases.push_back({eas::Element(20, 0x05).with_text(20, 0x0D, "1"), ErrorKind::Server, "ItemOperations has no Fetch"});
  for (auto& c : cases) {
    // The handler gets its own copy of the answer. It lives in the fixture's server, which
    // outlasts the loop and the vector of cases.
    eas::Element answer = c.answer;
    open([answer](const std::string&, const eas::Element&) { return testing::wbxml(answer); });
    auto m = get(add_message("5:1"));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind, c.kind);
    EXPECT_NE(m.error().message.find(c.message), std::string::npos) << m.error().message;
  }
}

TEST_F(MessageOpen, RemoteContentFollowsThePolicyAndTheRecordedChoices) {
  open([](const std::string&, const eas::Element&) { return eas::testing::Response{500, {}, "no"}; });
  using P = model::RemoteContentPolicy;
  struct Row {
    std::string key;
    bool allow;
  };
  struct Case {
    P policy;
    std::vector<Row> rows;
    bool blocked;
  };
  const std::vector<Case> cases = {
      {P::AllowAll, {{"bob@remote.org", false}}, false},
      {P::Block, {}, true},
      {P::Block, {{"bob@remote.org", true}}, false},
      {P::Block, {{"@remote.org", true}}, false},
      {P::Block, {{"bob@remote.org", false}, {"@remote.org", true}}, true},
      {P::AllowContacts, {}, true},
      {P::AllowContacts, {{"@remote.org", true}}, false},
  };
  const auto id = add_message("5:1", "Bob@Remote.org");
  add_body(id, store::BodyKind::Html, "<p>x</p><img src=\"https://tracker.example/p.gif\">");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    set_policy(c.policy);
    // The cases share one store, so a choice left by the case before would decide the next one.
    exec(st(), "DELETE FROM remote_content");
    for (const auto& r : c.rows) ASSERT_TRUE(store::write_set_remote_content(st(), r.key, r.allow));
    auto m = get(id);
    ASSERT_TRUE(m) << m.error().message;
    EXPECT_EQ(m->remote_content_blocked, c.blocked) << "case " << i;
    ASSERT_TRUE(m->html);
    // One stored body serves the whole table, and blocked and allowed cases alternate. The link
    // must therefore be taken out of what is returned and not out of what is stored, or a later
    // allowed case could not show it.
    EXPECT_EQ(m->html->find("https://tracker.example/p.gif") != std::string::npos, !c.blocked) << "case " << i;
  }
}

TEST_F(MessageOpen, AContentIdResolvesWhateverItsCaseAndBrackets) {
  open([](const std::string&, const eas::Element&) { return eas::testing::Response{500, {}, "no"}; });
  store::AttachmentUpsert a;
  a.name = "logo.png";
  a.mime = "image/png";
  // The header form has brackets and capitals while the HTML refers to cid:img1@x. The two are
  // compared without brackets and case, and the reference becomes the blob URL of this attachment.
  // The attachment itself still reports its id as it was stored.
  a.content_id = "<IMG1@X>";
  a.inline_ = true;
  a.size = 10;
  const auto id = add_message("5:1", "s@example.org", {a});
  add_body(id, store::BodyKind::Html, "<p><img src=\"cid:img1@x\"></p>");
  auto m = get(id);
  ASSERT_TRUE(m) << m.error().message;
  ASSERT_EQ(m->attachments.size(), 1u);
  ASSERT_TRUE(m->html);
  EXPECT_NE(m->html->find(model::blob_url(account, id, m->attachments[0].id)), std::string::npos) << *m->html;
  EXPECT_EQ(m->attachments[0].content_id, "<IMG1@X>");
}

TEST_F(MessageOpen, ASaturatedFetchLaneFailsOnlyAMissingBody) {
  open([](const std::string&, const eas::Element&) { return testing::wbxml(item_ops_answer(body_properties("1", "x"))); });
  const auto stored = add_message("5:1");
  add_body(stored, store::BodyKind::Text, "here");
  const auto missing = add_message("5:2");
  // Holding the permits makes the lane look full. A fetch is then refused with an error and not
  // queued, while a stored body needs no permit and opens as usual. Clearing the vector gives the
  // permits back, and the same message that was refused can be opened.
  std::vector<runtime::SemaphorePermit> taken;
  while (auto p = engine->lanes().permits(lane::fetch).try_acquire()) taken.push_back(std::move(*p));
  auto m = get(missing);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind, ErrorKind::Server);
  EXPECT_EQ(m.error().message, "fetch lane is busy");
  EXPECT_TRUE(get(stored));
  taken.clear();
  EXPECT_TRUE(get(missing));
}

// A mail Sync that brings bodies in every state, then the server stopped: what came whole opens
// from the store, the rest opens with what is stored and says its body is to come, and comes
// once the server is back.
TEST_F(MessageOpen, ABodyThatCameWholeWithTheSyncOpensWithTheServerStopped) {
  namespace as = eas::tags::airsync;
  namespace em = eas::tags::email;
  // Fields are in the protocol's text form. An empty native, estimated or truncated value leaves
  // that element out of the answer altogether, which is a different case from sending "0".
  struct Case {
    std::string server_id, native, type, estimated, truncated, data;
    std::optional<store::BodyKind> stored;  // none: not stored by the sync
  };
  // Short enough to be kept whole as the preview: the offline opening further down expects the
  // preview to equal these 255 characters.
  const std::string cut(255, 'c');
  // A body is stored by the sync when it is text or HTML, is in the mail's own form and is not
  // marked as cut. The size estimate does not decide: 5:4 announces 14 for 10 characters and is
  // stored. 5:3 is marked as cut, 5:5 is RTF, 5:6 differs from its native form and 5:7 does not
  // tell it, so these four wait for a fetch.
  const std::vector<Case> cases = {
      {"5:1", "1", "1", "21", "0", "See you at 3. -- Ann\n", store::BodyKind::Text},
      {"5:2", "2", "2", "", "", "<p>Whole <b>html</b></p>", store::BodyKind::Html},
      {"5:3", "1", "1", "4000", "1", cut, std::nullopt},
      // Not marked cut, with a size estimate above its length, as SOGo sends whole bodies.
      {"5:4", "1", "1", "14", "", "two\r\nlines", store::BodyKind::Text},
      {"5:5", "3", "3", "", "0", "{\\rtf1 x}", std::nullopt},
      // An HTML mail's plain rendering, whole: the mail is HTML, so it is fetched when opened.
      {"5:6", "2", "1", "", "0", "Whole plain rendering", std::nullopt},
      // A server that does not say the mail's own form.
      {"5:7", "", "1", "", "0", "Form not told", std::nullopt},
  };
  const auto handler = [&](const std::string& cmd, const eas::Element& req) -> eas::testing::Response {
    if (cmd == "ItemOperations") return testing::wbxml(item_ops_answer(body_properties("1", "The whole long body")));
    if (cmd != "Sync") return {500, {}, "no"};
    // A first sync sends key 0 and receives just a new key, without mail. The client then asks
    // again with k1 and gets the messages together with k2.
    if (testing::collection_key(req) == "0") return testing::wbxml(testing::sync_answer("5", {"k1"}));
    testing::SyncAnswer a{"k2"};
    for (const auto& c : cases) {
      eas::Element body = eas::Element(asb::Body).with_text(asb::Type, c.type);
      if (!c.estimated.empty()) body.push(eas::Element::leaf(asb::EstimatedDataSize, c.estimated));
      if (!c.truncated.empty()) body.push(eas::Element::leaf(asb::Truncated, c.truncated));
      body.push(eas::Element::leaf(asb::Data, c.data));
      std::vector<eas::Node> data = {eas::Element::leaf(em::Subject, "s " + c.server_id), body};
      if (!c.native.empty()) data.push_back(eas::Element::leaf(asb::NativeBodyType, c.native));
      a.commands.push_back(testing::mail_add(c.server_id, data));
    }
    return testing::wbxml(testing::sync_answer("5", a));
  };
  open(handler);
  ASSERT_TRUE(run(sync_folder(engine, rt, inbox)));
  std::map<std::string, std::int64_t> ids;
  for (const auto& c : cases) {
    auto id = store::message_id_by_server_id(st(), inbox, c.server_id);
    ASSERT_TRUE(id && *id) << c.server_id;
    ids[c.server_id] = **id;
    auto d = store::message_detail(st(), **id);
    ASSERT_TRUE(d);
    // Comparing the optional with a kind is false when it is empty, so the two checks also cover
    // the bodies that must not be stored: both paths are then absent.
    EXPECT_EQ(d->text_path.has_value(), c.stored == store::BodyKind::Text) << c.server_id;
    EXPECT_EQ(d->html_path.has_value(), c.stored == store::BodyKind::Html) << c.server_id;
  }
  // Gone, as a stopped server is: connections to its port are refused.
  const unsigned short port = fake->port();
  fake.reset();

  auto whole = get(ids["5:1"]);
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_EQ(whole->text, "See you at 3. -- Ann\n");
  EXPECT_FALSE(whole->body_pending);
  auto html = get(ids["5:2"]);
  ASSERT_TRUE(html && html->html) << (html ? "no html" : html.error().message);
  EXPECT_NE(html->html->find("<b>html</b>"), std::string::npos);

  // With the server unreachable the opening succeeds: subject and preview come from the store, and
  // body_pending tells the reader that the body is still to come. This depends on the connection
  // being refused; a faulty answer would be an error.
  auto offline = get(ids["5:3"]);
  ASSERT_TRUE(offline) << offline.error().message;
  EXPECT_TRUE(offline->body_pending);
  EXPECT_FALSE(offline->html);
  EXPECT_FALSE(offline->text);
  EXPECT_EQ(offline->summary.subject, "s 5:3");
  EXPECT_EQ(offline->summary.preview, cut);

  // The server is back: the next opening fetches the body and keeps it.
  fake = std::make_unique<FakeEas>(handler, port);
  auto back = get(ids["5:3"]);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_FALSE(back->body_pending);
  EXPECT_EQ(back->text, "The whole long body");
  // This is a new server object with its own count, so one request means that the body was fetched
  // once, by the opening just above.
  EXPECT_EQ(fake->count("ItemOperations"), 1u);
}

// ---------------------------------------------------------------------------------------------

class Attachments : public MessageOpen {
 protected:
  // An ActiveSync server that answers ItemOperations with `content` (base64 in Data), after
  // `delay`, counting the fetches.
  // The message announces the part at `announced` bytes (its real size when none).
  void serve(std::string content, std::chrono::milliseconds delay = {}, std::optional<std::size_t> stall = {},
             std::optional<std::int64_t> announced = {}) {
    // Set before the server starts, because the handler reads this member for each answer. The
    // announced size below is also taken from it unless the test gives another.
    body = std::move(content);
    open([this, delay, stall](const std::string& cmd, const eas::Element& req) {
      if (cmd != "ItemOperations") return eas::testing::Response{500, {}, "no"};
      const eas::Element* f = req.find_path({{20, 0x06}});
      // Kept for the tests, which compare it with the stored reference to see that the right part
      // was asked for. It is empty when the request has no fetch or no reference.
      reference = f ? f->child_text(asb::FileReference).value_or("") : "";
      std::this_thread::sleep_for(delay);
      eas::Element props = eas::Element(20, 0x0B).with_text(20, 0x0C, base64(body));
      auto r = testing::wbxml(item_ops_answer(std::move(props)));
      r.stall_after = stall;
      return r;
    });
    store::AttachmentUpsert a;
    // The name climbs out of its folder, so the download test's check that the cached file lies
    // under the blobs directory means something: the path must not follow the name.
    a.name = "../../report.bin";
    a.mime = "application/octet-stream";
    a.file_reference = "ref:1/2";
    a.size = announced.value_or(static_cast<std::int64_t>(body.size()));
    // This part has no file reference, so there is nothing to ask the server for. It is also the
    // sole attachment of the second message, which gives the tests a valid message that does not
    // own the downloadable part.
    store::AttachmentUpsert bare;
    bare.name = "bare.txt";
    bare.mime = "text/plain";
    message = add_message("5:1", "s@example.org", {a, bare});
    other = add_message("5:2", "s@example.org", {bare});
    auto d = store::message_detail(st(), message).value();
    attachment = d.attachments.at(0).id;
    unreferenced = d.attachments.at(1).id;
  }
  // The fetch a user asks for. Unlike attachment_display_path it has no size cap and does not heed
  // the cache budget; the tests below set the two against each other.
  model::Result<fs::path> path() { return run(engine->attachment_path(account, message, attachment)); }

  std::string body;
  std::string reference;
  std::int64_t message = 0, other = 0, attachment = 0, unreferenced = 0;
};

TEST_F(Attachments, ADownloadIsCachedReportedAndCleanedUp) {
  serve(random_bytes(3u << 20, 7));
  // Subscribed before the download, since its progress events are sent while it runs. They carry
  // the attachment id as request id.
  auto events = engine->subscribe();
  auto p = path();
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(file_bytes(*p), body);
  EXPECT_TRUE(p->string().starts_with(st().blobs_dir().string()));
  EXPECT_EQ(reference, "ref:1/2");
  bool progress = false;
  for (const auto& ev : testing::drain(events)) {
    if (const auto* fp = std::get_if<backend::FetchProgress>(&ev)) {
      EXPECT_EQ(fp->request_id, static_cast<std::uint64_t>(attachment));
      progress = true;
    }
  }
  EXPECT_TRUE(progress);
  EXPECT_EQ(tmp_files(), 0u);

  // Cached: no further request. A deleted blob is fetched again.
  auto again = path();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *p);
  EXPECT_EQ(fake->count("ItemOperations"), 1u);
  // The store still records a cached path after this. The second request shows that the file
  // itself is looked for, and that a record without a file leads to a new download.
  fs::remove(*p);
  auto refetched = path();
  ASSERT_TRUE(refetched) << refetched.error().message;
  EXPECT_EQ(file_bytes(*refetched), body);
  EXPECT_EQ(fake->count("ItemOperations"), 2u);
  EXPECT_TRUE(run(engine->attachment_fetch(account, message, attachment)));
  EXPECT_EQ(fake->count("ItemOperations"), 2u);
}

TEST_F(Attachments, TwoCallsForOneAttachmentShareOneDownload) {
  // The delay keeps the first download open for 400 ms, time enough for the second call to arrive
  // and join it. With an immediate answer the second call might simply find the cached file, and
  // sharing would not be tested.
  serve(random_bytes(1u << 20, 9), std::chrono::milliseconds(400));
  auto a = asio::co_spawn(engine->lanes().executor(lane::search), engine->attachment_path(account, message, attachment),
                          asio::use_future);
  auto b = asio::co_spawn(engine->lanes().executor(lane::search), engine->attachment_path(account, message, attachment),
                          asio::use_future);
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra) << ra.error().message;
  ASSERT_TRUE(rb) << rb.error().message;
  EXPECT_EQ(*ra, *rb);
  EXPECT_EQ(file_bytes(*ra), body);
  EXPECT_EQ(fake->count("ItemOperations"), 1u);
  EXPECT_EQ(tmp_files(), 0u);
}

TEST_F(Attachments, ADownloadCancelledHalfwayLeavesNoFile) {
  // 2 MiB grow to about 2.8 million characters in base64, and the answer stalls after 1 MiB, so
  // the download cannot finish before the cancellation arrives.
  serve(random_bytes(2u << 20, 11), {}, std::size_t{1} << 20);
  asio::cancellation_signal cancel;
  auto ex = engine->lanes().executor(lane::search);
  auto f = asio::co_spawn(ex, engine->attachment_path(account, message, attachment),
                          asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  // Wait until the request reached the server and half of the answer is on its way.
  for (int i = 0; i < 200 && fake->count("ItemOperations") == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // A cancellation signal is not safe to use from several threads, so it is emitted on the
  // executor where the operation runs and not from the test thread. The signal outlives the post,
  // because the test waits for the future next.
  asio::post(ex, [&] { cancel.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Cancelled);
  // The abandoned job unwinds on its lane; give it a moment.
  for (int i = 0; i < 100 && tmp_files() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(tmp_files(), 0u);
  // A cancelled download must not record a path either, or the next call would take the part for
  // cached.
  EXPECT_FALSE(store::message_detail(st(), message).value().attachments.at(0).cached_path);
  fake->stop();
}

TEST_F(Attachments, SavingReplacesAFileAndAMissingFolderFails) {
  serve(random_bytes(100'000, 13));
  const fs::path dest = dir.path() / "saved.bin";
  {
    std::ofstream(dest) << "an older, longer file that must be replaced entirely ......................";
  }
  ASSERT_TRUE(run(engine->attachment_save(account, message, attachment, dest.string(), backend::SaveMode::Replace)));
  EXPECT_EQ(file_bytes(dest), body);
  // A symlink at the target is replaced by the file, never followed.
  const fs::path victim = dir.path() / "victim";
  { std::ofstream(victim) << "keep"; }
  const fs::path link = dir.path() / "link.bin";
  fs::create_symlink(victim, link);
  ASSERT_TRUE(run(engine->attachment_save(account, message, attachment, link.string(), backend::SaveMode::Replace)));
  EXPECT_EQ(file_bytes(victim), "keep");
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(file_bytes(link), body);

  auto r = run(engine->attachment_save(account, message, attachment, (dir.path() / "no/such/dir/x.bin").string(),
                                 backend::SaveMode::NewName));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Io);
  // The failed save had its content already: the part stays cached, and one request has served all
  // three saves. The failure concerns the target folder alone.
  EXPECT_TRUE(store::message_detail(st(), message).value().attachments.at(0).cached_path);
  EXPECT_EQ(fake->count("ItemOperations"), 1u);
  for (const auto& e : fs::directory_iterator(dir.path())) EXPECT_FALSE(e.path().extension() == ".tmp") << e.path();
}

// What a displayed message fetches by itself: parts up to the cap; above it nothing is asked of
// the server and the user's own fetch still works.
TEST_F(Attachments, ADisplayFetchesOnlySmallParts) {
  // One byte over the cap is the smallest size that is refused. The decision rests on the
  // announced size, which here equals the real one, so it can be made without asking the server.
  const std::string big = random_bytes(backend::kDisplayFetchCap + 1, 21);
  serve(big);
  auto shown = run(engine->attachment_display_path(account, message, attachment));
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error().kind, ErrorKind::Policy);
  EXPECT_EQ(fake->count("ItemOperations"), 0u);
  auto clicked = path();
  ASSERT_TRUE(clicked) << clicked.error().message;
  EXPECT_EQ(file_bytes(*clicked), big);
  // Once held locally it is shown, whatever its size.
  auto again = run(engine->attachment_display_path(account, message, attachment));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *clicked);
  EXPECT_EQ(fake->count("ItemOperations"), 1u);
}

// A server that sends more than the message announced is cut off, whichever way it was asked.
TEST_F(Attachments, TheAnswerIsHeldToItsAnnouncedSize) {
  // The part is announced with 10,000 bytes and the server sends 262,144. The small announcement
  // lets the display fetch start, so the limit has to hold while the answer is read and not just
  // beforehand.
  serve(random_bytes(256u << 10, 22), {}, {}, 10'000);
  auto shown = run(engine->attachment_display_path(account, message, attachment));
  ASSERT_FALSE(shown);
  auto clicked = path();
  ASSERT_FALSE(clicked);
  // Both calls reached the server, so the first failure was not remembered and the second came
  // from a download of its own.
  EXPECT_EQ(fake->count("ItemOperations"), 2u);
  EXPECT_FALSE(store::message_detail(st(), message).value().attachments.at(0).cached_path);
  EXPECT_EQ(tmp_files(), 0u);
}

TEST_F(Attachments, WithinItsAnnouncedSizeAnAnswerIsKept) {
  // ActiveSync's sizes are estimates: a little over them is still taken.
  const std::string body = random_bytes(100'500, 23);
  // 500 bytes over an announced 100,000 is half a percent and is accepted, against some 26 times
  // the announced size in the test before. The local body is compared with the file; serve keeps
  // its own copy in the member of the same name.
  serve(body, {}, {}, 100'000);
  auto shown = run(engine->attachment_display_path(account, message, attachment));
  ASSERT_TRUE(shown) << shown.error().message;
  EXPECT_EQ(file_bytes(*shown), body);
}

// A display fetches nothing into an account whose cache is over its budget.
TEST_F(Attachments, ADisplayKeepsToTheCacheBudget) {
  serve(random_bytes(64u << 10, 24));
  auto s = run(engine->settings_get());
  ASSERT_TRUE(s);
  // Nothing is cached yet, but the part's 65,536 bytes alone exceed a budget of 32,768. The
  // display is refused without a request, while the user's own fetch at the end succeeds under the
  // same budget.
  s->cache_budget_bytes = 32u << 10;
  ASSERT_TRUE(run(engine->settings_set(*s)));
  auto shown = run(engine->attachment_display_path(account, message, attachment));
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error().kind, ErrorKind::Policy);
  EXPECT_EQ(fake->count("ItemOperations"), 0u);
  EXPECT_TRUE(path());
}

// An attachment is looked up together with its message: a valid attachment id under another
// message, or under none, is not found. These errors and the missing reference are settled from
// the store, hence the request count of zero.
TEST_F(Attachments, UnknownAndUnreferencedAttachments) {
  serve("x");
  auto r = run(engine->attachment_path(account, other, attachment));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Notfound);
  EXPECT_EQ(r.error().message, "attachment");
  r = run(engine->attachment_path(account, message, unreferenced));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "attachment has no server reference");
  r = run(engine->attachment_path(account, 123456, attachment));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Notfound);
  EXPECT_EQ(fake->count("ItemOperations"), 0u);

  // Once cached, it is still served only under its own message.
  ASSERT_TRUE(run(engine->attachment_path(account, message, attachment)));
  // With the file in the cache a lookup by attachment id alone would succeed. The loop tries both
  // ways in, the user's fetch and the display, with a message that exists and one that does not.
  for (const std::int64_t wrong : {other, std::int64_t{123456}}) {
    for (const bool display : {false, true}) {
      r = run(display ? engine->attachment_display_path(account, wrong, attachment)
                      : engine->attachment_path(account, wrong, attachment));
      ASSERT_FALSE(r) << wrong << " " << display;
      EXPECT_EQ(r.error().kind, ErrorKind::Notfound) << wrong << " " << display;
    }
  }
}

// ---------------------------------------------------------------------------------------------

TEST(BodyFetchRequest, TargetsAndBodyTypes) {
  namespace as = eas::tags::airsync;
  // The positions of the children are checked and not just their presence, because the protocol's
  // elements have a fixed order. Type 2 asks for HTML and so carries no MIMESupport.
  const auto item = body_fetch_request(FetchItem{"7", "7:3"}, 2);
  const eas::Element* f = item.find_path({{20, 0x06}});
  ASSERT_NE(f, nullptr);
  ASSERT_GE(f->children.size(), 4u);
  EXPECT_TRUE(std::get<eas::Element>(f->children[1].value).is(as::CollectionId));
  EXPECT_TRUE(std::get<eas::Element>(f->children[2].value).is(as::ServerId));
  EXPECT_EQ(f->child(eas::tags::search::LongId), nullptr);
  EXPECT_EQ(f->find_path({{20, 0x08}, as::MIMESupport}), nullptr);

  // A long id identifies the message by itself and takes the place of the collection and server
  // ids, so sending both forms would be wrong. Type 4 asks for the whole MIME message, which needs
  // MIMESupport in the options as well.
  const auto long_id = body_fetch_request(FetchLongId{"RgAAAA"}, 4);
  f = long_id.find_path({{20, 0x06}});
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->child_text(eas::tags::search::LongId), "RgAAAA");
  EXPECT_EQ(f->child(as::CollectionId), nullptr);
  EXPECT_EQ(f->child(as::ServerId), nullptr);
  EXPECT_EQ(f->find_path({{20, 0x08}, asb::BodyPreference})->child_text(asb::Type), "4");
  const eas::Element* mime = f->find_path({{20, 0x08}, as::MIMESupport});
  ASSERT_NE(mime, nullptr);
  EXPECT_EQ(mime->text(), "2");
}

// A section is one or more groups of digits with single dots between them, so empty groups,
// letters, spaces and line ends are refused. It is placed inside the brackets of an IMAP FETCH,
// where a ']' or a line end would finish the command early and have the rest read as something
// else.
TEST(PartSection, OnlyDottedNumbersPass) {
  for (std::string_view ok : {"1", "1.2", "2.10.3", "0"}) EXPECT_TRUE(valid_part_section(ok)) << ok;
  for (std::string_view bad : {"", ".", "1.", ".1", "1..2", "1.2a", "TEXT", "1]) UID STORE 1 +FLAGS (\\Deleted",
                               "1 2", "1\r\n"})
    EXPECT_FALSE(valid_part_section(bad)) << bad;
}

// A refused section sends nothing: the channel's server never sees a connection.
TEST(PartSection, ARefusedSectionConnectsToNothing) {
  // Non-blocking, so that the accept at the end returns at once when nobody has connected. The
  // port is left at zero for the system to choose a free one, and getsockname then reads it for
  // the channel's configuration.
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(s, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(s, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  imap::ImapConnectConfig config;
  config.host = "127.0.0.1";
  config.port = ntohs(addr.sin_port);
  config.username = "u";
  config.password = "p";
  auto channel = std::make_shared<ImapChannel>(config);
  morvane::testing::TempDir dir("morvane-section");
  auto st = store::Store::open(1, dir.path() / "s", store::StoreOptions{});
  ASSERT_TRUE(st);
  auto lanes = Lanes::build().value();
  auto f = asio::co_spawn(lanes->executor(lane::fetch),
                          download_part_imap(dir.path() / "out.part0", channel, *st, 1, 1,
                                             "1]) UID STORE 1 +FLAGS (\\Deleted", "base64", 1, {}),
                          asio::use_future);
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Invalid);
  EXPECT_FALSE(fs::exists(dir.path() / "out.part0"));
  // The kernel completes a connection to a listening socket even before accept is called, and it
  // would wait in the queue. A negative result therefore means that no connection was made, and
  // not merely that none was served.
  EXPECT_LT(::accept(s, nullptr, nullptr), 0);
  ::close(s);
  Lanes::release(std::move(lanes));
}

}  // namespace
}  // namespace morvane::engine
