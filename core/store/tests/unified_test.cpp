#include "morvane/store/unified.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>
#include <tuple>

#include "morvane/store/message_changes.hpp"
#include "morvane/store/messages.hpp"
#include "temp_dir.hpp"

namespace morvane::store {
namespace {

using model::Result;
using model::Sort;
using model::SortDir;
using model::SortField;
using model::UnifiedView;

constexpr int kPerStore = 30'000;
constexpr int kLocalRows = 300;
constexpr UnifiedView kViews[] = {UnifiedView::AllInboxes, UnifiedView::Flagged, UnifiedView::Unread};
constexpr Sort kSorts[] = {{SortField::Date, SortDir::Asc}, {SortField::Size, SortDir::Desc}};

model::Account account(std::string email) {
  model::Account a;
  a.email = std::move(email);
  a.server_url = "https://x.org/eas";
  return a;
}

void exec(Store& store, std::string sql) {
  auto r = store.write(WriteQueue::Foreground, false, [sql](Connection& c) -> Result<int> {
    if (auto e = c.exec(sql); !e) return std::unexpected(map_sql_error(e.error()));
    return 0;
  });
  ASSERT_TRUE(r) << r.error().message;
}

using Ids = std::vector<std::pair<std::int64_t, std::int64_t>>;  // account id, message id

// The Local Folders store (a few rows, its inbox local) and three account stores of 30,000
// messages each, built once for the suite. Dates and sizes repeat within and across stores and
// every store uses the same message ids, so ids and account ids break many ties.
struct UnifiedFixture : ::testing::Test {
  static inline testing::TempDir* tmp = nullptr;
  static inline std::shared_ptr<Stores> stores;

  static void SetUpTestSuite() {
    tmp = new testing::TempDir;
    const auto data = tmp->path() / "data";
    {
      auto app = AppDb::open(data);
      for (int i = 0; i < 3; ++i) ASSERT_TRUE((*app)->add_account(account(fmt::format("a{}@x", i)), std::nullopt));
    }
    // These tests compare whole pages, so no store may be left out for being slow: under a
    // sanitizer on a loaded machine a store's rows can take longer than the usual deadline.
    auto options = testing::without_maintenance();
    options.page_read_deadline = std::chrono::minutes(10);
    stores = *Stores::open_all(data, options);
    ASSERT_EQ(stores->all().size(), 4u);
    fill_all(*stores, kPerStore);
  }
  // One writer per store: fill them side by side.
  static void fill_all(Stores& all, int per_store) {
    std::vector<std::thread> fill;
    for (const auto& s : all.all()) fill.emplace_back([s, per_store] { fill_store(*s, per_store); });
    for (auto& t : fill) t.join();
  }
  static void fill_store(Store& s, int per_store) {
    const bool local = s.account_id() == 0;
    exec(s, fmt::format("INSERT INTO folders(id, server_id, name, kind, local) VALUES (101, 'i{0}', 'In', 'inbox', "
                        "{1}), (102, 'j{0}', 'J', 'junk', 0), (103, 'u{0}', 'U', 'user', 0)",
                        s.account_id(), local ? 1 : 0));
    // Eight in ten rows in the inbox, one in junk, one in a user folder; one in eight flagged,
    // one in ten unread (so a jump in those views, which skips rows, stays cheap).
    exec(s, fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
                        "INSERT INTO messages(id, folder_id, date, flagged, read, size) SELECT i, "
                        "CASE i % 10 WHEN 8 THEN 102 WHEN 9 THEN 103 ELSE 101 END, (i * 37) % 20011, "
                        "i % 8 = 0, i % 10 <> 5, i % 7 FROM n",
                        local ? kLocalRows : per_store));
    exec(s, testing::kRecountFolders);
  }
  static void TearDownTestSuite() {
    stores.reset();
    delete tmp;
    tmp = nullptr;
  }

  static std::string view_filter(UnifiedView view) {
    switch (view) {
      case UnifiedView::AllInboxes:
        return "f.kind = 'inbox' AND f.local = 0";
      case UnifiedView::Flagged:
        return "m.flagged = 1 AND f.kind NOT IN ('trash', 'junk', 'drafts', 'outbox')";
      case UnifiedView::Unread:
        return "m.read = 0 AND f.kind NOT IN ('trash', 'junk', 'drafts', 'outbox')";
    }
    return "";
  }

  // Every row of the view in every store (but `without`), sorted as plain tuples.
  static Ids brute(UnifiedView view, Sort sort, std::int64_t without = -1) { return brute(*stores, view, sort, without); }
  static Ids brute(Stores& from, UnifiedView view, Sort sort, std::int64_t without = -1) {
    const char* column = sort.field == SortField::Date ? "m.date" : "m.size";
    const std::string sql = fmt::format(
        "SELECT {}, m.id FROM messages m JOIN folders f ON f.id = m.folder_id WHERE {}", column, view_filter(view));
    std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>> all;
    for (const auto& s : from.all()) {
      if (s->account_id() == without) continue;
      auto lease = s->reader_pool().lease();
      auto rows = collect_rows(lease->conn(), sql, [&](const Statement& r) -> DbResult<std::tuple<std::int64_t, std::int64_t, std::int64_t>> {
        return std::tuple{*r.get<std::int64_t>(0), *r.get<std::int64_t>(1), s->account_id()};
      });
      EXPECT_TRUE(rows);
      all.insert(all.end(), rows->begin(), rows->end());
    }
    if (sort.dir == SortDir::Asc) {
      std::sort(all.begin(), all.end());
    } else {
      std::sort(all.begin(), all.end(), std::greater<>());
    }
    Ids out;
    for (auto& [k, id, acc] : all) out.emplace_back(acc, id);
    return out;
  }
  static Ids slice(const Ids& all, std::size_t from, std::size_t n) {
    from = std::min(from, all.size());
    return Ids(all.begin() + static_cast<std::ptrdiff_t>(from),
               all.begin() + static_cast<std::ptrdiff_t>(std::min(from + n, all.size())));
  }
  static Ids ids(const model::Page<model::MessageSummary>& p) {
    Ids out;
    for (const auto& m : p.items) out.emplace_back(m.account_id, m.id);
    return out;
  }
};

TEST_F(UnifiedFixture, PagesEqualABruteForceMerge) {
  for (auto view : kViews) {
    for (auto sort : kSorts) {
      const auto expected = brute(view, sort);
      ASSERT_GT(expected.size(), 8'000u);
      const auto near_end = static_cast<std::uint32_t>(expected.size() - 30);
      // 0 then 50 continue from cursors; the jumps solve per-store start keys (inboxes) or skip.
      for (std::uint32_t off : {0u, 50u, 60'000u, 60'050u, 7u, 57u, 12'345u, near_end, 1u}) {
        auto page = unified_page(*stores, view, sort, off, 50);
        EXPECT_EQ(page.total, expected.size());
        ASSERT_EQ(ids(page), slice(expected, off, 50)) << static_cast<int>(view) << " @" << off;
      }
      auto past = unified_page(*stores, view, sort, static_cast<std::uint32_t>(expected.size()), 50);
      EXPECT_EQ(past.total, expected.size());
      EXPECT_TRUE(past.items.empty());
      // Asked again, the past-the-end page does not continue from anything it cached.
      EXPECT_TRUE(unified_page(*stores, view, sort, static_cast<std::uint32_t>(expected.size()), 50).items.empty());
    }
  }
  // Equal keys in two stores: the smaller account first for asc, the larger for desc.
  for (auto sort : kSorts) {
    auto one = unified_page(*stores, UnifiedView::Flagged, sort, 0, 0);
    ASSERT_EQ(one.items.size(), 1u);
    EXPECT_EQ(ids(one).front(), brute(UnifiedView::Flagged, sort).front());
  }
  // The local store's flagged rows count, junk's do not; it has no server inbox.
  std::int64_t local_flagged = 0;
  for (const auto& [acc, id] : brute(UnifiedView::Flagged, {SortField::Date, SortDir::Asc})) {
    if (acc == 0) ++local_flagged;
  }
  EXPECT_GT(local_flagged, 0);
  for (const auto& m : unified_page(*stores, UnifiedView::Flagged, {SortField::Date, SortDir::Asc}, 0, 1000).items) {
    EXPECT_NE(m.id % 10, 8) << "a junk row";
  }
  for (const auto& [acc, id] : brute(UnifiedView::AllInboxes, {SortField::Date, SortDir::Asc})) ASSERT_NE(acc, 0);
}

TEST_F(UnifiedFixture, SelectionSplitsADeepOffsetAndRefusesThePastEnd) {
  const Sort sort{SortField::Date, SortDir::Desc};
  const auto rows = brute(UnifiedView::AllInboxes, sort);
  const auto all = stores->all();
  for (std::uint32_t off : {1u, 60'000u, static_cast<std::uint32_t>(rows.size() - 1)}) {
    auto solved = unified_inbox_page(all, sort.dir, sort.field, off);
    ASSERT_TRUE(solved) << solved.error().message;
    EXPECT_FALSE(solved->at(0)) << "the local store takes no part";
    // Each store's cursor is the key of its last row among the first `off` merged rows.
    for (const auto& s : all) {
      if (s->account_id() == 0) continue;
      std::optional<std::int64_t> last;
      for (std::size_t i = 0; i < off; ++i) {
        if (rows[i].first == s->account_id()) last = rows[i].second;
      }
      const auto& cursor = solved->at(s->account_id());
      ASSERT_EQ(cursor.has_value(), last.has_value()) << off;
      if (last) {
        EXPECT_EQ(std::get<std::int64_t>(cursor->back()), *last) << off;
      }
    }
  }
  auto beyond = unified_inbox_page(all, sort.dir, sort.field, static_cast<std::uint32_t>(rows.size()));
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().message, "offset beyond the end");
}

TEST_F(UnifiedFixture, TheNextPageContinuesFromTheCursors) {
  const Sort sort{SortField::Date, SortDir::Asc};
  const auto before = brute(UnifiedView::AllInboxes, sort);
  Store& store = **stores->get(2);
  ASSERT_EQ(unified_page(*stores, UnifiedView::AllInboxes, sort, 0, 50).items.size(), 50u);
  // A row that sorts first arrives between the pages: continuing from the cursors gives the rows
  // after the first page as it was; solving the offset afresh would repeat its last row.
  MessageUpsert early;
  early.server_id = "early";
  early.date = -1;
  auto saved = save_messages(store, 101, {early}, false, std::nullopt);
  ASSERT_TRUE(saved) << saved.error().message;
  auto next = unified_page(*stores, UnifiedView::AllInboxes, sort, 50, 50);
  EXPECT_EQ(next.total, before.size() + 1);
  EXPECT_EQ(ids(next), slice(before, 50, 50));
  // A page at an offset that no cursor covers sees the new row.
  auto jump = unified_page(*stores, UnifiedView::AllInboxes, sort, 60'000, 50);
  EXPECT_EQ(ids(jump), slice(brute(UnifiedView::AllInboxes, sort), 60'000, 50));
  ASSERT_TRUE(delete_messages(store, *saved));
  EXPECT_EQ(brute(UnifiedView::AllInboxes, sort), before);
}

// The same layout with small stores and the registry's usual deadline.
TEST(UnifiedDeadline, AStoreWithoutAFreeReaderIsLeftOut) {
  testing::TempDir tmp;
  const auto data = tmp.path() / "data";
  {
    auto app = AppDb::open(data);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE((*app)->add_account(account(fmt::format("a{}@x", i)), std::nullopt));
  }
  auto opened = Stores::open_all(data, testing::without_maintenance());
  ASSERT_TRUE(opened) << opened.error().message;
  Stores& stores = **opened;
  ASSERT_EQ(stores.page_read_deadline(), std::chrono::milliseconds(250));
  UnifiedFixture::fill_all(stores, 2'000);
  const Sort sort{SortField::Date, SortDir::Desc};
  auto busy = *stores.get(3);
  const auto without = UnifiedFixture::brute(stores, UnifiedView::AllInboxes, sort, busy->account_id());
  std::vector<ReaderLease> held;
  while (auto l = busy->reader_pool().lease(std::chrono::milliseconds(10))) held.push_back(std::move(*l));
  ASSERT_FALSE(held.empty());
  // From the top, and at a jump whose selection also finds the store busy.
  for (std::uint32_t off : {0u, 1'000u}) {
    const auto t0 = std::chrono::steady_clock::now();
    const auto page = unified_page(stores, UnifiedView::AllInboxes, sort, off, 50);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, std::chrono::milliseconds(240));
    EXPECT_LT(took, std::chrono::seconds(5)) << "bounded by the deadline, not by the holder";
    EXPECT_EQ(page.total, without.size());
    EXPECT_EQ(UnifiedFixture::ids(page), UnifiedFixture::slice(without, off, 50)) << off;
  }
  held.clear();
  // The cache was cleared: the next page skips instead of continuing and is complete again.
  const auto all = UnifiedFixture::brute(stores, UnifiedView::AllInboxes, sort);
  const auto next = unified_page(stores, UnifiedView::AllInboxes, sort, 1'050, 50);
  EXPECT_EQ(next.total, all.size());
  EXPECT_EQ(UnifiedFixture::ids(next), UnifiedFixture::slice(all, 1'050, 50));
}

// Three stores with the same message ids and dates that repeat every three rows: every date is
// shared by a third of each inbox, and every (date, id) by all three stores, so page boundaries
// fall between rows of equal keys that only the account id orders. Small anchor gaps make the
// selection start its counts from anchors that earlier jumps left behind, cold and warm.
TEST(UnifiedTies, JumpsEqualTheMergeWhenKeysTieAcrossStores) {
  testing::TempDir tmp;
  const auto data = tmp.path() / "data";
  {
    auto app = AppDb::open(data);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE((*app)->add_account(account(fmt::format("t{}@x", i)), std::nullopt));
  }
  auto options = testing::without_maintenance();
  options.anchor_gap = 16;
  options.page_read_deadline = std::chrono::minutes(10);
  auto opened = Stores::open_all(data, options);
  ASSERT_TRUE(opened) << opened.error().message;
  Stores& stores = **opened;
  constexpr int kRows = 400;
  std::vector<std::shared_ptr<Store>> accounts;
  for (const auto& s : stores.all()) {
    if (s->account_id() == 0) continue;
    accounts.push_back(s);
    exec(*s, "INSERT INTO folders(id, server_id, name, kind, local) VALUES (101, 'in', 'In', 'inbox', 0)");
    // The last store has a few rows more, so the stores' ranges differ.
    exec(*s, fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
                         "INSERT INTO messages(id, folder_id, date, size, from_key) SELECT i, 101, i % 3, i % 2, "
                         "char(97 + i % 2) FROM n",
                         kRows + (s == stores.all().back() ? 5 : 0)));
    exec(*s, testing::kRecountFolders);
  }
  ASSERT_EQ(accounts.size(), 3u);
  std::mt19937 rng(7);
  // Every inbox row of every store, sorted as plain tuples (the sender key, then as the order says).
  const auto brute = [&](Sort sort) {
    const bool by_from = sort.field == SortField::From;
    const std::string sql = fmt::format("SELECT {}, {}, id FROM messages WHERE folder_id = 101",
                                        by_from ? "from_key" : "''", sort.field == SortField::Size ? "size" : "date");
    using Row = std::tuple<std::string, std::int64_t, std::int64_t, std::int64_t>;
    std::vector<Row> all;
    for (const auto& s : accounts) {
      auto lease = s->reader_pool().lease();
      auto rows = collect_rows(lease->conn(), sql, [&](const Statement& r) -> DbResult<Row> {
        return Row{*r.get<std::string>(0), *r.get<std::int64_t>(1), *r.get<std::int64_t>(2), s->account_id()};
      });
      EXPECT_TRUE(rows);
      all.insert(all.end(), rows->begin(), rows->end());
    }
    std::sort(all.begin(), all.end());
    if (sort.dir == SortDir::Desc) std::reverse(all.begin(), all.end());
    Ids out;
    for (auto& [from, k, id, acc] : all) out.emplace_back(acc, id);
    return out;
  };
  for (auto sort : {kSorts[0], kSorts[1], Sort{SortField::From, SortDir::Desc}}) {
    const auto expected = brute(sort);
    ASSERT_EQ(expected.size(), 3u * kRows + 5);
    std::vector<std::uint32_t> offsets;
    for (std::uint32_t off = 1; off < expected.size(); off += 1) offsets.push_back(off);
    std::shuffle(offsets.begin(), offsets.end(), rng);
    offsets.resize(120);
    for (std::size_t i = 0; i < offsets.size(); ++i) {
      const auto off = offsets[i];
      if (i % 40 == 0) {
        for (const auto& s : accounts) drop_folder_anchors(*s, {101});
      }
      // The split alone: each store's cursor is its last row among the first `off` merged rows.
      auto solved = unified_inbox_page(stores.all(), sort.dir, sort.field, off);
      ASSERT_TRUE(solved) << solved.error().message;
      for (const auto& s : accounts) {
        std::optional<std::int64_t> last;
        for (std::size_t r = 0; r < off; ++r) {
          if (expected[r].first == s->account_id()) last = expected[r].second;
        }
        const auto& cursor = solved->at(s->account_id());
        ASSERT_EQ(cursor.has_value(), last.has_value()) << off;
        if (last) {
          ASSERT_EQ(std::get<std::int64_t>(cursor->back()), *last) << off << " account " << s->account_id();
        }
      }
      // The page from the solved split, and the next one from the cursors it leaves.
      auto page = unified_page(stores, UnifiedView::AllInboxes, sort, off, 7);
      ASSERT_EQ(UnifiedFixture::ids(page), UnifiedFixture::slice(expected, off, 7)) << off;
      auto next = unified_page(stores, UnifiedView::AllInboxes, sort, off + 7, 7);
      ASSERT_EQ(UnifiedFixture::ids(next), UnifiedFixture::slice(expected, off + 7, 7)) << off + 7;
    }
  }
}

}  // namespace
}  // namespace morvane::store
