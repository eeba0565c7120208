/*
 * Checks message paging from the SQL text up to whole pages read from a store. The fixture writes
 * through the store's queue, seeds rows with raw SQL, and reads a reference order with plain
 * LIMIT/OFFSET, which pages from messages_page must match id for id. Two tests need no store: they
 * pin the generated keyset SQL and the comparison of sort keys. Page totals follow folder_counts
 * and not the rows themselves, so raw inserts are followed by a recount before pages are read,
 * while the random-write test relies on the counts that the store's own write functions leave
 * behind.
 */
#include "morvane/store/pages.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>

#include "morvane/store/message_changes.hpp"
#include "morvane/store/messages.hpp"
#include "morvane/store/open.hpp"
#include "temp_dir.hpp"

namespace morvane::store {
namespace {

using model::Result;
using model::Sort;
using model::SortDir;
using model::SortField;

constexpr SortField kFields[] = {SortField::Date, SortField::From, SortField::Subject,
                                 SortField::Size, SortField::Flag, SortField::Importance};

struct PagesFixture : ::testing::Test {
  testing::TempDir tmp;
  // Declared after tmp, so the fixture lets go of the store before the directory under it is
  // removed.
  std::shared_ptr<Store> store = *Store::open(4, store_dir(tmp.path(), 4), testing::without_maintenance());

  // ASSERT_TRUE needs a void function and leaves only this one: after a failed statement the test
  // is marked failed, but its body runs on.
  void exec(std::string sql) {
    auto r = store->write(WriteQueue::Foreground, false, [sql](Connection& c) -> Result<int> {
      if (auto e = c.exec(sql); !e) return std::unexpected(map_sql_error(e.error()));
      return 0;
    });
    ASSERT_TRUE(r) << r.error().message;
  }
  // Rows with many equal sort values, so the id breaks most ties.
  void fill(int n) {
    exec("INSERT INTO folders(id, server_id, name, kind) VALUES (1, 'f', 'F', 'inbox'), (2, 'g', 'G', 'user')");
    // The moduli create the ties: 37 senders, 101 subjects, three importances. Row i = 3 gets
    // 'k3', 'subj3', date 23757 % 5000 = 3757, size 93, flagged 1, importance 0 and read 1. Since
    // 7919 and 5000 share no factor, dates repeat only after 5000 rows.
    exec(fmt::format(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
        "INSERT INTO messages(folder_id, server_id, from_key, subject_key, date, size, flagged, importance, read) "
        "SELECT 1, 's' || i, 'k' || (i % 37), 'subj' || (i % 101), (i * 7919) % 5000, (i * 31) % 977, i % 3 = 0, "
        "i % 3, i % 2 FROM n",
        n));
    // A second folder with two rows shows up any page that ignores its folder, and gives the edge
    // tests a folder whose count they can falsify.
    exec("INSERT INTO messages(folder_id, date) VALUES (2, 1), (2, 2)");
    exec(testing::kRecountFolders);
  }
  // The same rows as LIMIT/OFFSET over a plain ORDER BY gives them.
  std::vector<std::int64_t> offset_ids(Sort sort, std::uint32_t offset, std::uint32_t limit) {
    const OrderSpec& spec = order_spec(sort.field);
    // No index is named here, so the reference doesn't depend on the INDEXED BY clause that
    // page_sql adds.
    const std::string sql =
        fmt::format("SELECT m.id FROM messages m WHERE m.folder_id = 1 ORDER BY {} LIMIT {} OFFSET {}",
                    order_by_terms(spec.columns, sort.dir == SortDir::Desc), limit, offset);
    auto lease = store->reader_pool().lease();
    auto ids = collect_rows(lease->conn(), sql, [](const Statement& s) { return s.get<std::int64_t>(0); });
    // A failed query yields -1, an id that no inserted row has, so the comparison fails instead of
    // matching an empty page by accident.
    return ids.value_or(std::vector<std::int64_t>{-1});
  }
};

TEST(PageSql, BuildsRowValueKeysetsWithTheNamedIndex) {
  // One row-value comparison can replace a chain of ORs because all the columns run in the same
  // direction: DESC continues with <. The folder is ?1, the key parts take ?2 to ?4 and the limit
  // comes last.
  EXPECT_EQ(page_sql(order_spec(SortField::From), SortDir::Desc, true, "m.from_key, m.date, m.id"),
            "SELECT m.from_key, m.date, m.id FROM messages m INDEXED BY messages_by_from WHERE m.folder_id = ?1 AND "
            "(m.from_key, m.date, m.id) < (?2, ?3, ?4) ORDER BY m.from_key DESC, m.date DESC, m.id DESC LIMIT ?5");
  // Without a start key there is no comparison, and the limit's placeholder moves up to ?2.
  EXPECT_EQ(page_sql(order_spec(SortField::Date), SortDir::Asc, false, "m.id"),
            "SELECT m.id FROM messages m INDEXED BY messages_by_date WHERE m.folder_id = ?1 ORDER BY m.date ASC, "
            "m.id ASC LIMIT ?2");
  // The parameters must come in placeholder order: folder 9, key parts 5 and "x", then limit 50 as
  // ?4.
  const auto p = keyset_params(9, SortKey{std::int64_t{5}, std::string("x")}, 50);
  EXPECT_EQ(p, (std::vector<SqlParam>{std::int64_t{9}, std::int64_t{5}, std::string("x"), std::int64_t{50}}));
}

TEST(SortKeys, CompareOrdersByTypeValueAndTie) {
  using O = std::strong_ordering;
  // Listed in rising order: null, integers, then text by bytes. The last key starts with 0xc3,
  // which is above 'a' (0x61) only if bytes compare as unsigned.
  const SortKey null_k{std::monostate{}}, one{std::int64_t{1}}, two{std::int64_t{2}}, text_a{std::string("a")},
      text_ab{std::string("ab")}, text_hi{std::string("\xc3\xa9")};
  struct Case {
    SortKey a;
    std::int64_t ta;
    SortKey b;
    std::int64_t tb;
    O asc;
  };
  // The last two cases have equal keys, so the tie value alone decides between less and equal.
  const Case cases[] = {
      {null_k, 0, one, 0, O::less},   {one, 0, two, 0, O::less},         {two, 0, text_a, 0, O::less},
      {text_a, 0, text_ab, 0, O::less}, {text_ab, 0, text_hi, 0, O::less}, {one, 1, one, 2, O::less},
      {one, 2, one, 2, O::equal},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_sort_keys(c.a, c.ta, c.b, c.tb, SortDir::Asc), c.asc);
    // Swapping the two sides and reversing the direction cancel out, so the same expected result
    // holds.
    EXPECT_EQ(compare_sort_keys(c.b, c.tb, c.a, c.ta, SortDir::Desc), c.asc);
  }
}

TEST_F(PagesFixture, DeepPagesInEveryOrderEqualOffsetPagesAndUseTheirIndex) {
  constexpr int kRows = 100'050;
  fill(kRows);
  for (auto field : kFields) {
    for (auto dir : {SortDir::Asc, SortDir::Desc}) {
      const Sort sort{field, dir};
      // The offsets cover the start, the middle, a full page near the end (99,950 to 99,999) and
      // the very last row, where a limit of 50 yields one item.
      for (std::uint32_t offset : {0u, 50'000u, 99'950u, 100'049u}) {
        auto page = messages_page(*store, 1, sort, offset, 50);
        ASSERT_TRUE(page) << page.error().message;
        EXPECT_EQ(page->total, static_cast<std::uint32_t>(kRows));
        std::vector<std::int64_t> ids;
        for (const auto& m : page->items) ids.push_back(m.id);
        ASSERT_EQ(ids, offset_ids(sort, offset, 50)) << static_cast<int>(field) << " " << static_cast<int>(dir)
                                                    << " @" << offset;
      }
      const OrderSpec& spec = order_spec(field);
      // The first page and a page that continues from a key are different statements, so each
      // needs its own plan check.
      for (bool with_start : {false, true}) {
        const std::string plan_sql = "EXPLAIN QUERY PLAN " + page_sql(spec, dir, with_start, MESSAGE_COLUMNS);
        auto lease = store->reader_pool().lease();
        // The placeholders stay unbound, which is fine because EXPLAIN QUERY PLAN describes the
        // statement without running it. Column 3 of its rows holds the readable text.
        auto st = lease->conn().prepare(plan_sql);
        ASSERT_TRUE(st);
        std::string plan;
        while (*st->step()) plan += *st->get<std::string>(3) + "\n";
        EXPECT_NE(plan.find(std::string(spec.index)), std::string::npos) << plan;
        // SQLite reports a temporary B-tree when it must sort separately. Its absence means the
        // index already delivers the order, so LIMIT can stop the scan early.
        EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
      }
    }
  }
}

TEST_F(PagesFixture, SuccessivePagesListEveryRowOnceAndEdgesAreHandled) {
  fill(1234);
  const Sort sort{SortField::Subject, SortDir::Asc};
  std::vector<std::int64_t> seen;
  // 1234 rows make 25 pages: 24 full ones and a last one of 34, from offset 1200.
  for (std::uint32_t off = 0; off < 1234; off += 50) {
    auto page = messages_page(*store, 1, sort, off, 50);
    ASSERT_TRUE(page);
    for (const auto& m : page->items) seen.push_back(m.id);
  }
  EXPECT_EQ(seen, offset_ids(sort, 0, 2000));
  // A limit of 5000 is cut to 1000 even though 1234 rows are there.
  EXPECT_EQ(messages_page(*store, 1, sort, 0, 5000)->items.size(), 1000u);
  // A limit of zero still reports the total, which the random-write test uses to choose an offset.
  auto none = messages_page(*store, 1, sort, 10, 0);
  EXPECT_EQ(none->total, 1234u);
  EXPECT_TRUE(none->items.empty());
  EXPECT_TRUE(messages_page(*store, 1, sort, 1234, 10)->items.empty());
  auto missing = messages_page(*store, 77, sort, 0, 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "not found");
  // A negative count is read as zero, and the page stays empty although folder 2 holds two rows.
  exec("UPDATE folder_counts SET total = -3 WHERE folder_id = 2");
  auto negative = messages_page(*store, 2, sort, 0, 10);
  EXPECT_EQ(negative->total, 0u);
  EXPECT_TRUE(negative->items.empty());
  // A count above the rows gives an empty page past the end, not an error.
  exec("UPDATE folder_counts SET total = 10 WHERE folder_id = 2");
  // Offset 5 lies below the count of 10 but beyond the two real rows, so the count alone can't
  // rule the page out.
  auto past = messages_page(*store, 2, sort, 5, 10);
  ASSERT_TRUE(past) << past.error().message;
  EXPECT_TRUE(past->items.empty());
}

TEST_F(PagesFixture, RowsMapToSummaries) {
  exec("INSERT INTO folders(id, name, kind) VALUES (1, 'F', 'inbox')");
  // Row 42 holds values outside the expected ranges: importance 7 becomes Normal, size -5 becomes
  // 0, verb 4 becomes no verb and read 3 counts as true. All three dates are equal, so ascending
  // order is 42, 43, 44.
  exec("INSERT INTO messages(id, folder_id, server_id, from_name, from_email, date, importance, size, last_verb, "
       "keywords, read, flagged) VALUES (42, 1, NULL, NULL, 'a@x', 5, 7, -5, 4, 'a  b\tc', 3, 0), "
       "(43, 1, 'srv', 'Ann', 'b@x', 5, 0, 9, 2, NULL, 0, 1), (44, 1, 's2', '', 'c@x', 5, 2, 1, 0, '', 0, 0)");
  exec(testing::kRecountFolders);
  auto page = messages_page(*store, 1, {SortField::Date, SortDir::Asc}, 0, 10);
  ASSERT_TRUE(page) << page.error().message;
  ASSERT_EQ(page->items.size(), 3u);
  const auto& a = page->items[0];
  // A row without a server id gets a key built from its own row id.
  EXPECT_EQ(a.key, "local:42");
  EXPECT_EQ(a.account_id, 4);
  EXPECT_FALSE(a.from.name);
  EXPECT_EQ(a.importance, model::Importance::Normal);
  EXPECT_EQ(a.size, 0u);
  EXPECT_FALSE(a.last_verb);
  EXPECT_EQ(a.keywords, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(a.read);
  const auto& b = page->items[1];
  EXPECT_EQ(b.key, "srv");
  EXPECT_EQ(b.from.name, "Ann");
  EXPECT_EQ(b.importance, model::Importance::Low);
  EXPECT_EQ(b.last_verb, model::LastVerb::ReplyToAll);
  EXPECT_TRUE(b.flagged);
  EXPECT_EQ(page->items[2].importance, model::Importance::High);
  EXPECT_FALSE(page->items[2].last_verb);
  auto desc = messages_page(*store, 1, {SortField::Date, SortDir::Desc}, 0, 10);
  EXPECT_EQ(desc->items[0].id, 44);  // equal dates: by id
}

TEST_F(PagesFixture, PagesFollowARandomMixOfWrites) {
  exec("INSERT INTO folders(id, server_id, name, kind) VALUES (1, 'f', 'F', 'inbox'), (2, 'g', 'G', 'user')");
  // The fixed seed repeats the same number sequence on each run, so a failing round can be
  // reproduced.
  std::mt19937 rng(7);
  // Gives 0 to n - 1; n must not be zero, because it is the divisor.
  const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  std::vector<std::int64_t> ids;
  for (int round = 0; round < 40; ++round) {
    std::vector<MessageUpsert> batch;
    for (int i = 0; i < 10; ++i) {
      MessageUpsert m;
      // 400 draws from 300 server ids must repeat some, so saves also hit messages that were
      // stored before.
      m.server_id = fmt::format("s{}", pick(300));
      m.from = model::Addr::make(fmt::format("N{}", pick(9)), "a@x");
      m.subject = fmt::format("Re: t{}", pick(13));
      m.date = pick(50);
      m.size = pick(20);
      m.flagged = pick(2) == 1;
      m.importance = static_cast<model::Importance>(pick(3));
      batch.push_back(std::move(m));
    }
    auto saved = save_messages(*store, 1, batch, true, std::nullopt);
    ASSERT_TRUE(saved) << saved.error().message;
    // Ids are kept after a move or delete and may occur twice, so later rounds can pick a message
    // that is already gone; the calls must succeed for it too.
    ids.insert(ids.end(), saved->begin(), saved->end());
    std::vector<std::int64_t> some = {ids[static_cast<std::size_t>(pick(static_cast<int>(ids.size())))]};
    if (round % 3 == 0) {
      // Even rounds move to folder 2 and odd ones to folder 1, so messages can also come back to
      // the folder under test.
      ASSERT_TRUE(move_messages(*store, some, 2 - round % 2, std::nullopt));
    }
    if (round % 3 == 1) {
      ASSERT_TRUE(set_message_flags(*store, some, std::nullopt, pick(2) == 1));
    }
    if (round % 7 == 2) {
      ASSERT_TRUE(delete_messages(*store, some));
    }
    const Sort sort{kFields[static_cast<std::size_t>(pick(6))], pick(2) ? SortDir::Asc : SortDir::Desc};
    auto total = messages_page(*store, 1, sort, 0, 0);
    ASSERT_TRUE(total);
    // Keeps the offset inside the folder, and avoids pick(0) when the folder is empty.
    const std::uint32_t offset = total->total ? static_cast<std::uint32_t>(pick(static_cast<int>(total->total))) : 0;
    auto page = messages_page(*store, 1, sort, offset, 7);
    ASSERT_TRUE(page);
    std::vector<std::int64_t> got;
    for (const auto& m : page->items) got.push_back(m.id);
    if (offset < total->total) {
      ASSERT_EQ(got, offset_ids(sort, offset, 7)) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace morvane::store
