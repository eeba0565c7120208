#include "morvane/store/unified.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "temp_dir.hpp"

namespace morvane::store {
namespace {

using model::Result;
using model::Sort;
using model::SortDir;
using model::SortField;
using model::UnifiedView;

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

struct UnifiedFixture : ::testing::Test {
  testing::TempDir tmp;
  std::shared_ptr<Stores> stores;

  void SetUp() override {
    const auto data = tmp.path() / "data";
    {
      auto app = AppDb::open(data);
      for (int i = 0; i < 2; ++i) ASSERT_TRUE((*app)->add_account(account(fmt::format("a{}@x", i)), std::nullopt));
    }
    StoreOptions o;
    o.background = false;
    stores = *Stores::open_all(data, o);
    ASSERT_EQ(stores->all().size(), 3u);
    int n = 0;
    for (const auto& s : stores->all()) {
      // The Local Folders store has no server inbox: its inbox is local.
      exec(*s, fmt::format("INSERT INTO folders(id, server_id, name, kind, local) VALUES (101, 'i{0}', 'In', 'inbox', "
                           "{1}), (102, 'j{0}', 'J', 'junk', 0), (103, 'u{0}', 'U', 'user', 0)",
                           s->account_id(), s->account_id() == 0 ? 1 : 0));
      // Equal dates across stores (and equal ids), so the account id breaks ties.
      exec(*s, fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
                           "INSERT INTO messages(id, folder_id, date, flagged, read, size) SELECT i, 101 + i % 3, "
                           "(i * 37) % 211, i % 4 = 0, i % 5 < 2, i % 7 FROM n",
                           300 + 50 * n++));
    }
  }

  // Every store's rows of the view, merged by a plain sort.
  std::vector<std::pair<std::int64_t, std::int64_t>> brute(UnifiedView view, Sort sort) {
    std::vector<std::tuple<SortKey, std::int64_t, std::int64_t>> all;
    for (const auto& s : stores->all()) {
      auto lease = s->reader_pool().lease();
      auto rows = unified_view_page(*s, lease->conn(), view, sort, std::nullopt, 1000);
      EXPECT_TRUE(rows);
      for (auto& [m, k] : *rows) all.emplace_back(k, s->account_id(), m.id);
    }
    std::sort(all.begin(), all.end(), [&](const auto& a, const auto& b) {
      return compare_sort_keys(std::get<0>(a), std::get<1>(a), std::get<0>(b), std::get<1>(b), sort.dir) < 0;
    });
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    for (auto& [k, acc, id] : all) out.emplace_back(acc, id);
    return out;
  }
  std::vector<std::pair<std::int64_t, std::int64_t>> ids(const model::Page<model::MessageSummary>& p) {
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    for (const auto& m : p.items) out.emplace_back(m.account_id, m.id);
    return out;
  }
};

TEST_F(UnifiedFixture, PagesEqualABruteForceMergeAndContinueFromCursors) {
  for (auto view : {UnifiedView::AllInboxes, UnifiedView::Flagged, UnifiedView::Unread}) {
    for (auto sort : {Sort{SortField::Date, SortDir::Asc}, Sort{SortField::Size, SortDir::Desc}}) {
      const auto expected = brute(view, sort);
      ASSERT_GT(expected.size(), 100u);
      const auto slice = [&](std::size_t from, std::size_t n) {
        return std::vector(expected.begin() + static_cast<std::ptrdiff_t>(std::min(from, expected.size())),
                           expected.begin() + static_cast<std::ptrdiff_t>(std::min(from + n, expected.size())));
      };
      // Successive pages reuse the cursors; a jump solves per-store start keys (inboxes) or skips.
      const auto last = static_cast<std::uint32_t>(expected.size() - 3);
      for (std::uint32_t off : {0u, 50u, 100u, 7u, 57u, 333u, last, 1u}) {
        auto page = unified_page(*stores, view, sort, off, 50);
        EXPECT_EQ(page.total, expected.size());
        ASSERT_EQ(ids(page), slice(off, 50)) << static_cast<int>(view) << " @" << off;
      }
      auto past = unified_page(*stores, view, sort, static_cast<std::uint32_t>(expected.size()), 50);
      EXPECT_TRUE(past.items.empty());
    }
  }
  // The selection itself: a split at a deep offset, and a refusal past the end.
  const auto inbox_rows = brute(UnifiedView::AllInboxes, {SortField::Date, SortDir::Desc});
  auto solved = unified_inbox_page(stores->all(), SortDir::Desc, SortField::Date, 150);
  ASSERT_TRUE(solved) << solved.error().message;
  EXPECT_FALSE(solved->at(0));
  std::size_t before_split = 0;
  for (std::size_t i = 0; i < 150; ++i) before_split += inbox_rows[i].first == stores->all()[1]->account_id();
  ASSERT_TRUE(solved->at(stores->all()[1]->account_id()));
  EXPECT_GT(before_split, 0u);
  auto beyond = unified_inbox_page(stores->all(), SortDir::Desc, SortField::Date,
                                   static_cast<std::uint32_t>(inbox_rows.size()));
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().message, "offset beyond the end");
  // Equal keys in two stores: the smaller account first for asc, the larger for desc.
  auto asc = unified_page(*stores, UnifiedView::Flagged, {SortField::Date, SortDir::Asc}, 0, 0);
  ASSERT_EQ(asc.items.size(), 1u);
  auto first = brute(UnifiedView::Flagged, {SortField::Date, SortDir::Asc}).front();
  EXPECT_EQ(ids(asc).front(), first);
  // The local store's flagged rows count, junk's do not; it has no server inbox.
  std::int64_t local_flagged = 0;
  for (const auto& [acc, id] : brute(UnifiedView::Flagged, {SortField::Date, SortDir::Asc})) {
    if (acc == 0) {
      ++local_flagged;
      EXPECT_NE(id % 3, 1) << "a junk row";
    }
  }
  EXPECT_GT(local_flagged, 0);
  for (const auto& [acc, id] : brute(UnifiedView::AllInboxes, {SortField::Date, SortDir::Asc})) EXPECT_NE(acc, 0);
}

TEST_F(UnifiedFixture, AStoreWithoutAFreeReaderIsLeftOut) {
  const auto sort = Sort{SortField::Date, SortDir::Asc};
  const auto full = unified_page(*stores, UnifiedView::AllInboxes, sort, 0, 10);
  auto busy = *stores->get(stores->all().back()->account_id());
  std::vector<ReaderLease> held;
  while (auto l = busy->reader_pool().lease(std::chrono::milliseconds(10))) held.push_back(std::move(*l));
  const auto t0 = std::chrono::steady_clock::now();
  const auto page = unified_page(*stores, UnifiedView::AllInboxes, sort, 0, 10);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_LT(page.total, full.total);
  for (const auto& m : page.items) EXPECT_NE(m.account_id, busy->account_id());
  held.clear();
  // The cache was cleared: the next page at 10 skips instead of continuing and is still right.
  const auto next = unified_page(*stores, UnifiedView::AllInboxes, sort, 10, 10);
  EXPECT_EQ(next.total, full.total);
}

}  // namespace
}  // namespace morvane::store
