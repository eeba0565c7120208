#include "morvane/store/anchors.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "morvane/store/message_changes.hpp"
#include "morvane/store/messages.hpp"
#include "morvane/store/open.hpp"
#include "morvane/store/pages.hpp"
#include "temp_dir.hpp"

namespace morvane::store {
namespace {

using model::Result;
using model::Sort;
using model::SortDir;
using model::SortField;

constexpr Sort kDateAsc{SortField::Date, SortDir::Asc};

RowSortKeys row(std::int64_t id, std::int64_t date, bool flagged = false) {
  RowSortKeys r;
  r.id = id;
  r.date = date;
  r.flagged = flagged;
  return r;
}

AnchorPoint point(std::int64_t pos, std::int64_t id, std::int64_t date) {
  return {pos, row_sort_key_for(row(id, date), SortField::Date)};
}

// The in-memory state alone, driven as a writer and a page would drive it.
struct AnchorsFixture : ::testing::Test {
  std::shared_ptr<std::atomic<std::uint64_t>> commits = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<Anchors> anchors = std::make_shared<Anchors>(commits);

  std::uint64_t generation(std::int64_t folder) { return anchors->wait(folder, std::chrono::milliseconds(0)).second; }
  std::vector<AnchorPoint> points(std::int64_t folder, Sort sort = kDateAsc) {
    auto p = anchors->lookup(folder, sort, generation(folder));
    return p.value_or(std::vector<AnchorPoint>{{-1, {}}});
  }
  // One committed job with these changes, all in `folder`.
  void commit(std::int64_t folder, std::vector<AnchorChange> changes, bool ok = true) {
    AnchorChangeSet set;
    set.anchors = anchors;
    note_anchor_change(set, {folder});
    set.changes = std::move(changes);
    if (ok) ++*commits;
    apply_anchor_changes(set, ok);
  }
};

TEST_F(AnchorsFixture, ChangesMovePointsAsTheRowsAroundThemMove) {
  // Rows at dates 10, 20, ..., ids = dates; points at positions 0, 2, 4 (dates 10, 30, 50).
  anchors->record(1, kDateAsc, generation(1), {point(4, 50, 50), point(0, 10, 10), point(2, 30, 30)});
  ASSERT_EQ(points(1).size(), 3u);
  commit(1, {{row(30, 30), 1, -1}});  // the row of the middle point goes
  EXPECT_EQ(points(1), (std::vector<AnchorPoint>{point(0, 10, 10), point(1, 30, 30), point(3, 50, 50)}));
  commit(1, {{row(5, 5), 1, +1}, {row(40, 40), 1, +1}});
  EXPECT_EQ(points(1), (std::vector<AnchorPoint>{point(1, 10, 10), point(2, 30, 30), point(5, 50, 50)}));
  // A flag change does not move anything in the date order: equal keys cancel.
  commit(1, {{row(20, 20, false), 1, -1}, {row(20, 20, true), 1, +1}});
  EXPECT_EQ(points(1), (std::vector<AnchorPoint>{point(1, 10, 10), point(2, 30, 30), point(5, 50, 50)}));
  // The first row leaving pushes the first point below zero: it is dropped.
  commit(1, {{row(5, 5), 1, -1}, {row(10, 10), 1, -1}});
  EXPECT_EQ(points(1), (std::vector<AnchorPoint>{point(0, 30, 30), point(3, 50, 50)}));
  // The same changes seen by the descending order move its points the other way.
  const Sort desc{SortField::Date, SortDir::Desc};
  anchors->record(1, desc, generation(1), {point(0, 50, 50), point(3, 30, 30)});
  commit(1, {{row(60, 60), 1, +1}, {row(1, 1), 1, +1}});
  EXPECT_EQ(points(1, desc), (std::vector<AnchorPoint>{point(1, 50, 50), point(4, 30, 30)}));
  EXPECT_EQ(points(1), (std::vector<AnchorPoint>{point(1, 30, 30), point(4, 50, 50)}));
}

TEST_F(AnchorsFixture, StaleTokensFailedWritesAndBoundsDropState) {
  const std::uint64_t before = generation(1);
  anchors->record(1, kDateAsc, before, {point(0, 1, 1)});
  anchors->record(2, kDateAsc, generation(2), {point(0, 1, 1)});
  commit(1, {});
  EXPECT_FALSE(anchors->lookup(1, kDateAsc, before));  // a page that began before the change
  anchors->record(1, kDateAsc, before, {point(9, 9, 9)});
  EXPECT_EQ(points(1).size(), 1u);

  // Committed but not yet applied: readers wait, then go on without anchors.
  AnchorChangeSet inflight;
  inflight.anchors = anchors;
  note_anchor_change(inflight, {2});
  ++*commits;
  const auto [ok, gen] = anchors->wait(2, std::chrono::milliseconds(5));
  EXPECT_FALSE(ok);
  EXPECT_FALSE(anchors->lookup(2, kDateAsc, gen));
  EXPECT_TRUE(anchors->wait(1, std::chrono::milliseconds(0)).first);  // other folders are not held up
  apply_anchor_changes(inflight, false);  // the write failed: folder 2 loses its points
  EXPECT_TRUE(anchors->wait(2, std::chrono::milliseconds(0)).first);
  EXPECT_TRUE(points(2).empty());
  EXPECT_EQ(points(1).size(), 1u);

  // A log past 20000 changes drops the folder's entries.
  std::vector<AnchorChange> many(20'001, AnchorChange{row(100, 100), 1, +1});
  commit(1, many);
  EXPECT_TRUE(points(1).empty());
  EXPECT_EQ(anchors->entry_count(), 0u);

  // 16 entries at most: the 17th evicts the least recently used.
  for (std::int64_t f = 10; f < 26; ++f) anchors->record(f, kDateAsc, generation(f), {point(0, 1, 1)});
  for (std::int64_t f = 10; f < 26; ++f) {
    if (f != 11) {
      ASSERT_EQ(points(f).size(), 1u);  // 11 is now the least recently used
    }
  }
  anchors->record(30, kDateAsc, generation(30), {point(0, 1, 1)});
  EXPECT_EQ(anchors->entry_count(), 16u);
  EXPECT_TRUE(points(11).empty());
  EXPECT_EQ(points(10).size(), 1u);
  EXPECT_EQ(points(30).size(), 1u);

  // A deleted folder forgets its points and refuses older tokens.
  const std::uint64_t g30 = generation(30);
  anchors->drop_folders({30});
  EXPECT_FALSE(anchors->lookup(30, kDateAsc, g30));
  EXPECT_TRUE(points(30).empty());
}

TEST_F(AnchorsFixture, WantedOrdersComeOutOnceOldestFirstAndGoWithTheirFolder) {
  const Sort desc{SortField::Date, SortDir::Desc};
  anchors->want(1, kDateAsc);
  anchors->want(2, desc);
  anchors->want(1, kDateAsc);  // a repeat
  anchors->want(1, desc);
  anchors->drop_folders({2});
  EXPECT_EQ(anchors->take_wanted(), (std::pair<std::int64_t, Sort>{1, kDateAsc}));
  EXPECT_EQ(anchors->take_wanted(), (std::pair<std::int64_t, Sort>{1, desc}));
  EXPECT_FALSE(anchors->take_wanted());
  for (std::int64_t f = 0; f < 20; ++f) anchors->want(f, kDateAsc);
  std::size_t n = 0;
  while (anchors->take_wanted()) ++n;
  EXPECT_EQ(n, Anchors::kMaxWanted);
}

struct AnchoredPagesFixture : ::testing::Test {
  testing::TempDir tmp;
  std::shared_ptr<Store> store;

  void open(std::uint32_t gap, bool maintenance = false) {
    StoreOptions o = maintenance ? StoreOptions{} : testing::without_maintenance();
    o.anchor_gap = gap;
    store = *Store::open(4, store_dir(tmp.path(), 4), o);
  }
  void exec(std::string sql) {
    auto r = store->write(WriteQueue::Foreground, false, [sql](Connection& c) -> Result<int> {
      if (auto e = c.exec(sql); !e) return std::unexpected(map_sql_error(e.error()));
      return 0;
    });
    ASSERT_TRUE(r) << r.error().message;
  }
  void fill(int n) {
    exec("INSERT INTO folders(id, server_id, name, kind) VALUES (1, 'f', 'F', 'inbox'), (2, 'g', 'G', 'user')");
    exec(fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
                     "INSERT INTO messages(folder_id, server_id, from_key, subject_key, date, size, flagged, "
                     "importance) SELECT 1, 's' || i, 'k' || (i % 37), 'subj' || (i % 101), (i * 7919) % 5000, "
                     "(i * 31) % 977, i % 3 = 0, i % 3 FROM n",
                     n));
    exec(testing::kRecountFolders);
  }
  std::vector<SortKey> offset_keys(Sort sort, std::uint32_t offset, std::uint32_t limit) {
    const OrderSpec& spec = order_spec(sort.field);
    const std::string sql = fmt::format("SELECT {} FROM messages m WHERE m.folder_id = 1 ORDER BY {} LIMIT {} OFFSET {}",
                                        qualified_sort_columns(spec.columns),
                                        order_by_terms(spec.columns, sort.dir == SortDir::Desc), limit, offset);
    auto lease = store->reader_pool().lease();
    auto keys = collect_rows(lease->conn(), sql, [&](const Statement& s) {
      return row_sort_key(s, 0, static_cast<int>(spec.columns.size()));
    });
    return keys.value_or(std::vector<SortKey>{});
  }
  std::vector<std::int64_t> offset_ids(Sort sort, std::uint32_t offset, std::uint32_t limit) {
    std::vector<std::int64_t> ids;
    for (const auto& k : offset_keys(sort, offset, limit)) ids.push_back(std::get<std::int64_t>(k.back()));
    return ids;
  }
  AnchoredStart via(Sort sort, std::uint32_t offset, std::int64_t total, const std::vector<AnchorPoint>& points) {
    auto lease = store->reader_pool().lease();
    auto r = page_via_anchors(*store, lease->conn(), 1, sort, offset, total, points);
    EXPECT_TRUE(r);
    return r.value_or(AnchoredStart{});
  }
};

TEST_F(AnchoredPagesFixture, StartKeysComeFromTheNearestPointOrFromTheEnd) {
  open(512);
  fill(10'000);
  const auto at = [&](std::uint32_t pos) { return offset_keys(kDateAsc, pos, 1).at(0); };
  EXPECT_FALSE(via(kDateAsc, 0, 10'000, {}).start);
  // Few rows after the offset: read back from the end, sample nothing.
  auto back = via(kDateAsc, 9'900, 10'000, {});
  EXPECT_EQ(back.start, at(9'899));
  EXPECT_TRUE(back.sampled.empty());
  auto near = via(kDateAsc, 100, 10'000, {});
  EXPECT_EQ(near.start, at(99));
  EXPECT_TRUE(near.sampled.empty());
  // A scan from the top samples every gap rows.
  auto deep = via(kDateAsc, 2'000, 10'000, {});
  EXPECT_EQ(deep.start, at(1'999));
  ASSERT_EQ(deep.sampled.size(), 3u);
  EXPECT_EQ(deep.sampled[0], (AnchorPoint{511, at(511)}));
  EXPECT_EQ(deep.sampled[1], (AnchorPoint{1023, at(1023)}));
  EXPECT_EQ(deep.sampled[2], (AnchorPoint{1535, at(1535)}));
  // A later page scans on from the nearest point; a wrong point shows in the start key.
  std::vector<AnchorPoint> fake = deep.sampled;
  fake[2].key = at(1'600);
  EXPECT_EQ(via(kDateAsc, 1'600, 10'000, deep.sampled).start, at(1'599));
  EXPECT_EQ(via(kDateAsc, 1'537, 10'000, fake).start, at(1'601));
  // No sample within half a gap of the next point.
  const std::vector<AnchorPoint> later{{1'279, at(1'279)}};
  auto skip = via(kDateAsc, 1'200, 10'000, later);
  ASSERT_EQ(skip.sampled.size(), 1u);
  EXPECT_EQ(skip.sampled[0].position, 511);
  auto keep = via(kDateAsc, 1'200, 10'000, {{1'280, at(1'280)}});
  ASSERT_EQ(keep.sampled.size(), 2u);
  EXPECT_EQ(keep.sampled[1].position, 1023);
}

// Opening a large folder at its top has the maintenance thread sample its order, so a page
// deep in it starts from a point instead of walking from the top.
TEST_F(AnchoredPagesFixture, AFolderOpenedAtItsTopIsSampledInTheBackground) {
  open(16, true);
  fill(6'000);
  const Sort desc{SortField::Date, SortDir::Desc};
  ASSERT_TRUE(messages_page(*store, 2, desc, 0, 50));  // empty: nothing to sample
  ASSERT_TRUE(messages_page(*store, 1, desc, 0, 50));
  std::vector<AnchorPoint> points;
  for (int i = 0; i < 500 && points.size() < 300; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    points = store->anchors()->lookup(1, desc, wait_anchors(*store, 1, std::chrono::milliseconds(0)).second).value_or(points);
  }
  ASSERT_EQ(points.size(), 6'000u / 16) << "the order was not sampled";
  for (const auto& p : {points.front(), points[points.size() / 2], points.back()})
    EXPECT_EQ(p.key, offset_keys(desc, static_cast<std::uint32_t>(p.position), 1).at(0)) << p.position;
  EXPECT_FALSE(store->anchors()->take_wanted());
  auto deep = messages_page(*store, 1, desc, 3'001, 20);
  ASSERT_TRUE(deep);
  std::vector<std::int64_t> ids;
  for (const auto& m : deep->items) ids.push_back(m.id);
  EXPECT_EQ(ids, offset_ids(desc, 3'001, 20));
}

TEST_F(AnchoredPagesFixture, GapBelowSixteenActsAsSixteen) {
  open(8);
  fill(200);
  auto r = via(kDateAsc, 60, 200, {});
  ASSERT_EQ(r.sampled.size(), 3u);
  EXPECT_EQ(r.sampled[0].position, 15);
  EXPECT_EQ(r.sampled[2].position, 47);
}

// Every order has many equal keys here, so walks from a start key keep crossing from the rows
// that tie with it on its leading columns to the rows past it.
TEST_F(AnchoredPagesFixture, ColdAndWarmPagesOnBothSidesOfTheTurnEqualOffsetPagesAcrossWrites) {
  open(16);
  fill(6'000);  // 1,000 dates are taken twice
  const auto ids_at = [&](Sort sort, std::uint32_t offset) {
    auto page = messages_page(*store, 1, sort, offset, 9);
    std::vector<std::int64_t> ids;
    if (!page) return std::vector<std::int64_t>{-1};
    for (const auto& m : page->items) ids.push_back(m.id);
    return ids;
  };
  // Rows that tie with existing ones in every order; rows leaving the folder, among them the
  // two before each page (where the pages before left their points).
  std::mt19937 rng(5);
  const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const auto write = [&](Sort sort, const std::vector<std::uint32_t>& offsets) {
    std::vector<MessageUpsert> batch;
    for (int i = 0; i < 40; ++i) {
      MessageUpsert m;
      m.server_id = fmt::format("w{}", pick(100'000));
      m.from = model::Addr::make(fmt::format("N{}", pick(3)), "a@x");
      m.subject = fmt::format("t{}", pick(3));
      m.date = (pick(6'000) * 7919) % 5000;
      m.size = (pick(6'000) * 31) % 977;
      m.flagged = pick(2) == 1;
      m.importance = static_cast<model::Importance>(pick(3));
      batch.push_back(std::move(m));
    }
    ASSERT_TRUE(save_messages(*store, 1, std::move(batch), false, std::nullopt));
    std::vector<std::int64_t> deleted, moved;
    for (auto offset : offsets) {
      for (auto id : offset_ids(sort, offset >= 2 ? offset - 2 : 0, 2)) deleted.push_back(id);
    }
    for (int i = 0; i < 15; ++i) moved.push_back(pick(6'000) + 1);
    ASSERT_TRUE(delete_messages(*store, deleted));
    ASSERT_TRUE(move_messages(*store, moved, 2, std::nullopt));
  };
  for (auto field : {SortField::Date, SortField::From, SortField::Subject, SortField::Size, SortField::Flag,
                     SortField::Importance}) {
    for (auto dir : {SortDir::Asc, SortDir::Desc}) {
      const Sort sort{field, dir};
      store->anchors()->drop_folders({1});
      // Cold: no anchors before each page. Warm: the anchors the pages before left, the second
      // time carried across writes.
      struct Pass {
        bool cold;
        bool write_first;
      };
      for (const Pass pass : {Pass{true, false}, Pass{false, false}, Pass{false, true}, Pass{true, false}}) {
        const auto depths = [&] {
          const std::uint32_t total = messages_page(*store, 1, sort, 0, 0)->total;
          const std::uint32_t half = total / 2;
          return std::vector<std::uint32_t>{1, 17, 700, half - 1, half, half + 1, half + 2, total - 700, total - 1};
        };
        if (pass.write_first) write(sort, depths());
        if (HasFatalFailure()) return;
        const bool cold = pass.cold;
        const std::uint32_t total = messages_page(*store, 1, sort, 0, 0)->total;
        for (const std::uint32_t offset : depths()) {
          if (cold) store->anchors()->drop_folders({1});
          ASSERT_EQ(ids_at(sort, offset), offset_ids(sort, offset, 9))
              << (cold ? "cold" : "warm") << " order " << static_cast<int>(field) << " " << static_cast<int>(dir)
              << " @" << offset << " of " << total;
        }
      }
    }
  }
}

TEST_F(AnchoredPagesFixture, PagesViaAnchorsFollowRandomWrites) {
  open(16);
  fill(3'000);
  std::mt19937 rng(11);
  const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  for (int round = 0; round < 120; ++round) {
    switch (round % 4) {
      case 0: {
        std::vector<MessageUpsert> batch;
        for (int i = 0; i < 8; ++i) {
          MessageUpsert m;
          m.server_id = fmt::format("s{}", pick(4'000));  // updates existing rows as often as it adds new ones
          m.from = model::Addr::make(fmt::format("N{}", pick(9)), "a@x");
          m.subject = fmt::format("t{}", pick(13));
          m.date = pick(5'000);
          m.size = pick(977);
          m.flagged = pick(2) == 1;
          m.importance = static_cast<model::Importance>(pick(3));
          batch.push_back(std::move(m));
        }
        ASSERT_TRUE(save_messages(*store, 1, std::move(batch), false, std::nullopt));
        break;
      }
      case 1:
        ASSERT_TRUE(move_messages(*store, {pick(3'000) + 1, pick(3'000) + 1}, 1 + pick(2), std::nullopt));
        break;
      case 2:
        ASSERT_TRUE(set_message_flags(*store, {pick(3'000) + 1, pick(3'000) + 1}, std::nullopt, pick(2) == 1));
        break;
      default:
        ASSERT_TRUE(delete_messages(*store, {pick(3'000) + 1}));
    }
    // A few orders only, so their anchors are reused and carried across many writes.
    const Sort sort{round % 8 < 4 ? SortField::Date : SortField::Subject, round % 3 ? SortDir::Asc : SortDir::Desc};
    auto head = messages_page(*store, 1, sort, 0, 0);
    ASSERT_TRUE(head);
    for (int k = 0; k < 3; ++k) {
      const auto offset = static_cast<std::uint32_t>(pick(static_cast<int>(head->total)));
      auto page = messages_page(*store, 1, sort, offset, 9);
      ASSERT_TRUE(page) << page.error().message;
      std::vector<std::int64_t> got;
      for (const auto& m : page->items) got.push_back(m.id);
      ASSERT_EQ(got, offset_ids(sort, offset, 9)) << "round " << round << " offset " << offset;
    }
  }
  EXPECT_GT(store->anchors()->entry_count(), 0u);
  auto points = store->anchors()->lookup(1, kDateAsc, store->anchors()->wait(1, std::chrono::milliseconds(20)).second);
  ASSERT_TRUE(points);
  EXPECT_FALSE(points->empty());
  // Deleting the folder drops its anchors.
  ASSERT_TRUE(delete_folders(*store, {"f"}));
  EXPECT_EQ(store->anchors()->entry_count(), 0u);
}

}  // namespace
}  // namespace morvane::store
