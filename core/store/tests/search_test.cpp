#include "morvane/store/search.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <functional>
#include <tuple>

#include "morvane/store/blobs.hpp"
#include "morvane/store/db_error.hpp"
#include "morvane/store/folders.hpp"
#include "morvane/store/fts_index.hpp"
#include "temp_dir.hpp"

namespace morvane::store {
namespace {

struct Collected {
  std::vector<std::vector<std::int64_t>> batches;
  std::optional<std::uint32_t> total;
  bool total_seen = false;
  std::vector<std::int64_t> ids(std::size_t from = 0) const {
    std::vector<std::int64_t> out;
    for (std::size_t i = from; i < batches.size(); ++i) out.insert(out.end(), batches[i].begin(), batches[i].end());
    return out;
  }
  std::vector<std::size_t> sizes() const {
    std::vector<std::size_t> out;
    for (const auto& b : batches) out.push_back(b.size());
    return out;
  }
};

std::vector<std::int64_t> descending(std::int64_t from, std::int64_t to) {
  std::vector<std::int64_t> out;
  for (auto i = from; i >= to; --i) out.push_back(i);
  return out;
}

struct SearchStoreFixture : ::testing::Test {
  testing::TempDir tmp;
  std::shared_ptr<Store> store;
  runtime::CancellationToken token;

  void SetUp() override {
    StoreOptions o;
    o.background = false;
    auto s = Store::open(7, tmp.path() / "s", o);
    ASSERT_TRUE(s) << s.error().message;
    store = *s;
    exec("INSERT INTO folders(id, name, kind) VALUES (1, 'Inbox', 'inbox'), (2, 'Archive', 'archive')");
  }
  void exec(const std::string& sql) {
    auto r = store->write(WriteQueue::Foreground, false,
                          [sql](Connection& c) -> model::Result<void> { return mapped(c.exec(sql)); });
    ASSERT_TRUE(r) << r.error().message;
  }
  // Messages 1..n in folder 1, dated by id, each with the subject `subject` and its number.
  void add_messages(int n, const std::string& subject) {
    exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(n) +
         ") INSERT INTO messages(id, folder_id, subject, from_email, date) SELECT i, 1, '" + subject +
         " ' || i, 'a@x.org', i FROM n");
    exec(testing::kRecountFolders);
  }
  // A fetched body of message `id` (kind "text" or "html"), queued for the index as a fetch does.
  void add_body(std::int64_t id, const std::string& kind, const std::string& content) {
    const std::vector<std::uint8_t> bytes(content.begin(), content.end());
    auto blob = write_blob(BlobDirs{store->blobs_dir(), store->blobs_tmp_dir()}, bytes_source(bytes), false);
    ASSERT_TRUE(blob);
    auto r = store->write(WriteQueue::Foreground, false, [&](Connection& c) -> model::Result<void> {
      if (auto u = upsert_blob_row(c, blob->hash, blob->size); !u) return mapped(DbResult<void>(std::unexpected(u.error())));
      auto st = c.prepare("INSERT OR REPLACE INTO bodies(message_id, kind, blob_hash, fetched_at) VALUES (?1, ?2, ?3, 0)");
      (void)st->bind_all(id, kind, blob->hash);
      if (auto x = st->exec(); !x) return mapped(DbResult<void>(std::unexpected(x.error())));
      return mapped(c.exec("INSERT OR IGNORE INTO fts_body_queue(message_id) VALUES (" + std::to_string(id) + ")"));
    });
    ASSERT_TRUE(r) << r.error().message;
  }
  void index_all() {
    for (;;) {
      auto r = fts_index_batch(*store, 400);
      ASSERT_TRUE(r) << r.error().message;
      if (*r == 0) return;
    }
  }
  model::Result<void> run(const model::SearchQuery& q, Collected& out, std::optional<std::int64_t> folder = {},
                          std::function<bool(Collected&)> after_batch = {}) {
    SearchSink sink;
    sink.batch = [&](std::vector<model::MessageSummary> items) {
      std::vector<std::int64_t> ids;
      for (const auto& m : items) {
        EXPECT_EQ(m.account_id, 7);
        ids.push_back(m.id);
      }
      out.batches.push_back(std::move(ids));
      return after_batch ? after_batch(out) : true;
    };
    sink.total = [&](std::optional<std::uint32_t> t) {
      out.total = t;
      out.total_seen = true;
    };
    return search_store(*store, fts_match_query(q), folder, q.offset, q.limit, token, sink);
  }
};

model::SearchQuery query(std::string text, std::uint32_t offset, std::uint32_t limit) {
  model::SearchQuery q;
  q.text = std::move(text);
  q.offset = offset;
  q.limit = limit;
  return q;
}

TEST_F(SearchStoreFixture, BatchesOfTwentyThenAHundredOnBothPaths) {
  add_messages(130, "alpha");
  index_all();
  struct Case {
    std::string text;
    std::uint32_t offset, limit;
    std::vector<std::size_t> sizes;
    std::vector<std::int64_t> ids;
  };
  std::vector<std::int64_t> all = descending(130, 1);
  const std::vector<Case> cases = {
      // List path, newest first.
      {"", 0, 1000, {20, 100, 10}, all},
      {"", 30, 10, {10}, descending(100, 91)},
      {"", 0, 0, {1}, {130}},  // limit 0 is 1
      // Ranked path: the quick batch of the 20 newest, then equal scores by descending id,
      // never repeating a quick hit.
      {"alpha", 0, 1000, {20, 100, 10}, all},
      {"alpha", 0, 5000, {20, 100, 10}, all},
      {"alpha", 30, 10, {10}, descending(100, 91)},  // no quick batch
  };
  for (const auto& c : cases) {
    Collected got;
    auto r = run(query(c.text, c.offset, c.limit), got);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(got.sizes(), c.sizes) << c.text << " " << c.offset;
    EXPECT_EQ(got.ids(), c.ids) << c.text << " " << c.offset;
    EXPECT_EQ(got.total, 130u) << c.text;
  }
}

TEST_F(SearchStoreFixture, RankFiltersAndExclusions) {
  add_messages(40, "alpha");
  exec("UPDATE messages SET subject = 'alpha alpha beta' WHERE id = 3");
  exec("UPDATE messages SET subject = 'gamma' WHERE id IN (5, 6)");
  exec("UPDATE messages SET folder_id = 2, read = 1, flagged = 1 WHERE id IN (6, 7, 8)");
  index_all();

  Collected ranked;
  ASSERT_TRUE(run(query("alpha", 0, 3), ranked));
  // Quick batch first (newest 20), then the best three ranked hits not already sent.
  ASSERT_EQ(ranked.batches.size(), 2u);
  EXPECT_EQ(ranked.batches[0], descending(40, 21));
  EXPECT_EQ(ranked.batches[1].front(), 3);
  EXPECT_EQ(ranked.total, 38u);

  struct Case {
    std::string text;
    std::optional<std::int64_t> folder;
    std::vector<std::int64_t> ids;
    std::uint32_t total;
  };
  const std::vector<Case> cases = {
      {"gamma", {}, {6, 5}, 2},
      {"gamma", 2, {6}, 1},
      {"", 2, {8, 7, 6}, 3},
      {"is:flagged", {}, {8, 7, 6}, 3},
      {"alpha", 2, {8, 7}, 2},
      {"-alpha", {}, {6, 5}, 2},          // only exclusions: everything else
      {"-alpha", 1, {5}, 1},
  };
  for (const auto& c : cases) {
    Collected got;
    auto r = run(query(c.text, 0, 100), got, c.folder);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(got.ids(), c.ids) << c.text;
    EXPECT_EQ(got.total, c.total) << c.text;
  }
}

// Words that only the body holds are found once the fetched body is indexed, Arabic ones too
// (with and without their vowel marks), an HTML body's text but not its markup.
TEST_F(SearchStoreFixture, WordsOfAFetchedBodyAreFound) {
  add_messages(4, "status");
  add_body(1, "html",
           "<div style=\"font-family:Calibri\"><p>Figures are <span style=\"font-family:Cambria\">preliminary</span>."
           "</p><p dir=\"rtl\" lang=\"ar\">\u0634\u0643\u0631\u0627\u064B \u0644\u0643\u0645 \u0639\u0644\u0649 "
           "\u0627\u0644\u0645\u062A\u0627\u0628\u0639\u0629 \u0627\u0644\u0633\u0631\u064A\u0639\u0629.</p></div>");
  add_body(2, "text", "Payment terms are net 30.\n\u0645\u0639 \u0627\u0644\u062A\u062D\u064A\u0627\u062A");
  index_all();
  struct Case {
    std::string text;
    std::vector<std::int64_t> ids;
  };
  const std::vector<Case> cases = {
      {"preliminary", {1}},
      {"prelim", {1}},                                                       // a prefix while typing
      {"\u0627\u0644\u0645\u062A\u0627\u0628\u0639\u0629", {1}},           // the follow-up
      {"\u0634\u0643\u0631\u0627", {1}},                                      // the word without its tanween
      {"\u0634\u0643\u0631\u0627\u064B", {1}},                                // and with it
      {"\u0627\u0644\u062A\u062D\u064A\u0627\u062A", {2}},                  // a plain-text body
      {"net 30", {2}},
      {"cambria", {}},                                                       // markup is not text
  };
  for (const auto& c : cases) {
    Collected got;
    auto r = run(query(c.text, 0, 100), got);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(got.ids(), c.ids) << c.text;
  }
}

// Every operator of the query language finds exactly the messages of the folder that a plain
// test of the same property finds, and is:unread as many as the folder counts unread.
TEST_F(SearchStoreFixture, OperatorsAgreeWithTheFolder) {
  constexpr std::int64_t kDay = 86'400'000;
  constexpr std::int64_t kStart = 1'709'251'200'000;  // 2024-03-01 00:00 UTC
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
       "INSERT INTO messages(id, folder_id, subject, from_name, from_email, date, read, flagged, has_attachments) "
       "SELECT i, 1, CASE WHEN i % 2 = 0 THEN 'report ' ELSE 'notes ' END || i, "
       "CASE WHEN i % 4 = 0 THEN 'Ann Lee' END, CASE WHEN i % 4 = 0 THEN 'ann@x.org' ELSE 'bob@y.org' END, " +
       std::to_string(kStart) + " + (i / 10) * " + std::to_string(kDay) +
       ", i % 3 != 0, i % 7 = 0, i % 5 = 0 FROM n");
  exec(testing::kRecountFolders);
  index_all();
  struct Message {
    std::int64_t id, date;
    bool read, flagged, attachments, report, ann;
  };
  std::vector<Message> all;
  for (std::int64_t i = 1; i <= 300; ++i)
    all.push_back({i, kStart + (i / 10) * kDay, i % 3 != 0, i % 7 == 0, i % 5 == 0, i % 2 == 0, i % 4 == 0});
  const std::int64_t mar5 = kStart + 4 * kDay;
  const std::vector<std::pair<std::string, std::function<bool(const Message&)>>> cases = {
      {"is:unread", [](const Message& m) { return !m.read; }},
      {"is:read", [](const Message& m) { return m.read; }},
      {"-is:unread", [](const Message& m) { return m.read; }},
      {"-is:read", [](const Message& m) { return !m.read; }},
      {"is:flagged", [](const Message& m) { return m.flagged; }},
      {"is:starred", [](const Message& m) { return m.flagged; }},
      {"-is:flagged", [](const Message& m) { return !m.flagged; }},
      {"has:attachment", [](const Message& m) { return m.attachments; }},
      {"-has:attachments", [](const Message& m) { return !m.attachments; }},
      {"is:unread has:attachment", [](const Message& m) { return !m.read && m.attachments; }},
      {"report is:unread", [](const Message& m) { return m.report && !m.read; }},
      {"from:ann is:flagged", [](const Message& m) { return m.ann && m.flagged; }},
      {"date:2024-03-05", [&](const Message& m) { return m.date >= mar5 && m.date < mar5 + kDay; }},
      {"after:2024-03-05", [&](const Message& m) { return m.date >= mar5 + kDay; }},
      {"before:2024-03-05 is:unread", [&](const Message& m) { return m.date < mar5 && !m.read; }},
  };
  for (const auto& [text, wanted] : cases) {
    std::vector<std::int64_t> expected;
    for (auto it = all.rbegin(); it != all.rend(); ++it)
      if (wanted(*it)) expected.push_back(it->id);
    ASSERT_FALSE(expected.empty()) << text;
    Collected got;
    auto r = run(query(text, 0, 1000), got, 1);
    ASSERT_TRUE(r) << r.error().message;
    std::vector<std::int64_t> ids = got.ids();
    std::sort(ids.begin(), ids.end(), std::greater<>());
    EXPECT_EQ(ids, expected) << text;
    EXPECT_EQ(got.total, expected.size()) << text;
  }
  auto folders = list_folders(*store);
  ASSERT_TRUE(folders);
  const auto inbox = std::find_if(folders->begin(), folders->end(), [](const model::Folder& f) { return f.id == 1; });
  ASSERT_NE(inbox, folders->end());
  Collected unread;
  ASSERT_TRUE(run(query("is:unread", 0, 1000), unread, 1));
  EXPECT_EQ(unread.total, inbox->unread);
  EXPECT_EQ(unread.ids().size(), inbox->unread);
}

// Messages whose texts give the ranked terms many frequencies, columns and lengths.
void add_varied(SearchStoreFixture& f, int n) {
  f.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(n) +
         ") INSERT INTO messages(id, folder_id, subject, preview, from_name, from_email, date) SELECT i, 1, "
         "substr('alpha alpha alpha ', 1, 6 * (i % 4)) || 'topic ' || (i % 7), "
         "substr('gamma delta alpha gamma delta alpha beta beta beta beta beta ', 1 + (i % 5) * 6, 10 + (i * 7) % 50)"
         " || ' word' || (i % 11), CASE WHEN i % 9 = 0 THEN 'Alpha Smith' END, 'a@x.org', i FROM n");
  f.exec(testing::kRecountFolders);
  f.index_all();
}

TEST_F(SearchStoreFixture, RankFunctionGivesBm25sScores) {
  add_varied(*this, 300);
  auto lease = store->reader_pool().lease();
  ASSERT_TRUE(lease) << lease.error().message;
  // Prefixes, and exclusions whose phrases occur in no row that matches (their idf is never needed).
  for (const char* match : {"alpha", "alp*", "\"gamma delta\"", "alpha AND beta", "alpha OR gamma OR word3", "topic",
                            "(al*) NOT beta", "(topic) NOT word3 NOT gam*", "(sender : alpha) NOT word3",
                            "(alpha OR word*) NOT \"delta alpha\"", "(be* AND top*) NOT zzz"}) {
    using Row = std::tuple<std::int64_t, double, double>;
    auto rows = collect_rows(
        lease->conn(),
        "SELECT rowid, bm25(messages_fts, 10.0, 6.0, 3.0, 2.0, 1.0), "
        "morvane_bm25(messages_fts, 10.0, 6.0, 3.0, 2.0, 1.0, NULL) FROM messages_fts WHERE messages_fts MATCH ?1",
        [](const Statement& s) -> DbResult<Row> { return Row{*s.get<std::int64_t>(0), *s.get<double>(1), *s.get<double>(2)}; },
        std::string(match));
    ASSERT_TRUE(rows) << rows.error().message;
    ASSERT_GT(rows->size(), 10u) << match;
    for (const auto& [id, bm25, ours] : *rows)
      EXPECT_EQ(std::bit_cast<std::uint64_t>(bm25), std::bit_cast<std::uint64_t>(ours)) << match << " row " << id;
  }
}

// Row sizes of one to three bytes in the index's size record, in one column and spread over all
// five, give bm25's scores to the bit; a damaged record is an error, not a score.
TEST_F(SearchStoreFixture, RankFunctionReadsRowSizesOfEveryLength) {
  add_varied(*this, 40);
  // "n" copies of a filler token in the column; every row also holds "alpha" once.
  const auto fill = [](int n) { return "replace(hex(zeroblob(" + std::to_string(n) + ")), '00', 'w ')"; };
  struct Row {
    int id, subject, body;
  };
  const Row rows[] = {{1001, 1, 126}, {1002, 1, 127}, {1003, 1, 128}, {1004, 127, 127},
                      {1005, 200, 16383}, {1006, 1, 16384}, {1007, 16400, 20000}};
  for (const auto& r : rows) {
    exec("INSERT INTO messages_fts(rowid, subject, sender, recipients, preview, body) VALUES (" +
         std::to_string(r.id) + ", 'alpha ' || " + fill(r.subject) + ", 'alpha', " + fill(300) + ", " +
         fill(5) + ", " + fill(r.body) + ")");
  }
  auto lease = store->reader_pool().lease();
  ASSERT_TRUE(lease) << lease.error().message;
  const std::string sql =
      "SELECT rowid, bm25(messages_fts, 10.0, 6.0, 3.0, 2.0, 1.0), "
      "morvane_bm25(messages_fts, 10.0, 6.0, 3.0, 2.0, 1.0, NULL) FROM messages_fts WHERE messages_fts MATCH ?1";
  using Scores = std::tuple<std::int64_t, double, double>;
  const auto scores = [](const Statement& s) -> DbResult<Scores> {
    return Scores{*s.get<std::int64_t>(0), *s.get<double>(1), *s.get<double>(2)};
  };
  for (const char* match : {"alpha", "(alpha) NOT word3", "sender : alpha", "w"}) {
    auto got = collect_rows(lease->conn(), sql, scores, std::string(match));
    ASSERT_TRUE(got) << got.error().message;
    std::size_t long_rows = 0;
    for (const auto& [id, bm25, ours] : *got) {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(bm25), std::bit_cast<std::uint64_t>(ours)) << match << " row " << id;
      if (id > 1000) ++long_rows;
    }
    EXPECT_EQ(long_rows, std::size(rows)) << match;
  }
  lease->release();

  exec("UPDATE messages_fts_docsize SET sz = x'8001' WHERE id = 1003");
  auto again = store->reader_pool().lease();
  ASSERT_TRUE(again) << again.error().message;
  auto damaged = collect_rows(
      again->conn(),
      "SELECT rowid, morvane_bm25(messages_fts, 10.0, 6.0, 3.0, 2.0, 1.0, NULL) FROM messages_fts "
      "WHERE messages_fts MATCH 'sender : alpha'",
      [](const Statement& s) { return s.get<std::int64_t>(0); });
  EXPECT_FALSE(damaged);
}

// Every window of the search's ranked order (past the quick batch) is bm25's order over FTS5's own
// answer to the expression, ties to the higher id.
void expect_windows_of_bm25_order(SearchStoreFixture& f, const std::string& text) {
  const auto match = fts_match_query(query(text, 0, 10)).match_expr;
  ASSERT_TRUE(match) << text;
  auto lease = f.store->reader_pool().lease();
  ASSERT_TRUE(lease) << lease.error().message;
  auto all = collect_rows(
      lease->conn(),
      "SELECT rowid FROM messages_fts WHERE messages_fts MATCH ?1 "
      "ORDER BY bm25(messages_fts, 10.0, 6.0, 3.0, 2.0, 1.0), rowid DESC",
      [](const Statement& s) { return s.get<std::int64_t>(0); }, *match);
  ASSERT_TRUE(all) << all.error().message;
  lease->release();
  for (const auto& [offset, limit] : {std::pair{1u, 3u}, {4u, 10u}, {30u, 25u}, {1u, 1000u}}) {
    Collected got;
    auto r = f.run(query(text, offset, limit), got);
    ASSERT_TRUE(r) << r.error().message;
    const std::size_t from = std::min<std::size_t>(offset, all->size());
    const std::vector<std::int64_t> want(all->begin() + static_cast<std::ptrdiff_t>(from),
                                         all->begin() + static_cast<std::ptrdiff_t>(std::min(all->size(), from + limit)));
    EXPECT_EQ(got.ids(), want) << text << " at " << offset;
    EXPECT_EQ(got.total, all->size()) << text;
  }
}

// The rows passed over because they cannot be kept change nothing: every window of the ranked
// order is bm25's order, ties to the higher id.
TEST_F(SearchStoreFixture, RankedWindowsFollowBm25Order) {
  add_varied(*this, 400);
  for (const char* text : {"alpha", "gamma delta", "beta", "alp*", "topic", "word3 alpha"}) {
    expect_windows_of_bm25_order(*this, text);
  }
}

// From the start: the 20 newest matches first, then bm25's order (ties to the higher id) without
// them; for one phrase, several, exclusions, a folder filter, and result sets around 20 rows.
void expect_from_the_start(SearchStoreFixture& f, const std::string& text, std::optional<std::int64_t> folder,
                           std::uint32_t limit) {
  const auto match = fts_match_query(query(text, 0, limit)).match_expr;
  ASSERT_TRUE(match) << text;
  auto lease = f.store->reader_pool().lease();
  ASSERT_TRUE(lease) << lease.error().message;
  const std::string from = "FROM messages_fts JOIN messages m ON m.id = messages_fts.rowid WHERE messages_fts MATCH ?1 "
                           "AND (?2 IS NULL OR m.folder_id = ?2) ";
  const auto ids = [&](const std::string& order) {
    return collect_rows(
        lease->conn(), "SELECT messages_fts.rowid " + from + order,
        [](const Statement& s) { return s.get<std::int64_t>(0); }, *match, folder);
  };
  auto newest = ids("ORDER BY messages_fts.rowid DESC");
  auto ranked = ids("ORDER BY bm25(messages_fts, 10.0, 6.0, 3.0, 2.0, 1.0), messages_fts.rowid DESC");
  ASSERT_TRUE(newest && ranked) << text;
  std::vector<std::int64_t> want(newest->begin(), newest->begin() + std::min<std::ptrdiff_t>(20, std::ssize(*newest)));
  const std::vector<std::int64_t> quick = want;
  for (std::size_t i = 0; i < std::min<std::size_t>(limit, ranked->size()); ++i) {
    if (std::find(quick.begin(), quick.end(), (*ranked)[i]) == quick.end()) want.push_back((*ranked)[i]);
  }
  Collected got;
  auto r = f.run(query(text, 0, limit), got, folder);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(got.ids(), want) << text << " limit " << limit;
  if (!quick.empty()) {
    ASSERT_FALSE(got.batches.empty()) << text;
    EXPECT_EQ(got.batches.front(), quick) << text;
  }
  EXPECT_EQ(got.total, newest->size()) << text;
}

TEST_F(SearchStoreFixture, FromTheStartTheNewestThenBm25Order) {
  add_varied(*this, 400);
  exec("UPDATE messages SET folder_id = 2 WHERE id % 3 = 0");
  for (const char* text : {"alpha", "alp*", "topic", "gamma delta", "word3 alpha", "alpha -beta", "topic -word3 -gam",
                           "from:alpha", "from:alpha word3", "\"gamma delta\""}) {
    for (const auto folder : {std::optional<std::int64_t>{}, std::optional<std::int64_t>{1}}) {
      for (const std::uint32_t limit : {1u, 15u, 60u, 1000u}) expect_from_the_start(*this, text, folder, limit);
    }
  }
}

// Excluded words that no longer term extends are read as exact words; the answer stays FTS5's to
// the expression as written, from the start and in every window.
TEST_F(SearchStoreFixture, ExclusionsGiveFts5sAnswer) {
  add_varied(*this, 400);
  exec("UPDATE messages SET folder_id = 2 WHERE id % 3 = 0");
  // Previews end in word0 .. word10; sender "Alpha Smith" on every ninth row, "a@x.org" on all.
  const char* const texts[] = {
      "alpha -beta",                       // no longer term: read exactly
      "alpha -word1",                      // word10 extends it: stays a prefix
      "topic -word",                       // not a term itself, only extended
      "alpha -Word3",                      // folded as the tokenizer does
      "alp -word1 -word3 -gam",            // several, one within the prefix index
      "from:alpha -word3",                 // a column on the matching side
      "alpha -from:smith",                 // ... and on the excluded side
      "\"gamma delta\" -beta",
      "topic -\"delta alpha\" -word10",    // a quoted phrase left as it is
      "alpha -zzzz",                       // the exclusion matches nothing
      "alpha -org",                        // ... or every row
      "alpha -alpha",                      // ... or every row that matches
      "zzzz -alpha",                       // nothing matches
      "alpha OR topic -beta",
      "alpha word3 -beta",
  };
  for (const char* text : texts) {
    for (const auto folder : {std::optional<std::int64_t>{}, std::optional<std::int64_t>{1}}) {
      for (const std::uint32_t limit : {1u, 15u, 60u, 1000u}) expect_from_the_start(*this, text, folder, limit);
    }
    expect_windows_of_bm25_order(*this, text);
  }
}

TEST_F(SearchStoreFixture, FromTheStartWithAboutTwentyMatches) {
  for (const int n : {5, 20, 21}) {
    exec("DELETE FROM messages");
    add_messages(n, "alpha beta");
    exec("UPDATE messages SET subject = subject || ' beta' WHERE id % 4 = 0");
    index_all();
    for (const char* text : {"alpha", "alpha beta", "alpha -zeta", "beta -gamma"}) {
      for (const std::uint32_t limit : {3u, 100u}) expect_from_the_start(*this, text, {}, limit);
    }
  }
}

TEST_F(SearchStoreFixture, ADeletedQuickHitIsLeftOut) {
  add_messages(3, "alpha");
  index_all();
  // Gone after the id query would have found it: its index row is kept here to stand for that.
  exec("UPDATE messages SET fts_state = 0 WHERE id = 3");
  exec("DELETE FROM messages WHERE id = 3");
  Collected got;
  ASSERT_TRUE(run(query("alpha", 0, 10), got));
  EXPECT_EQ(got.ids(), (std::vector<std::int64_t>{2, 1}));
  EXPECT_EQ(got.total, 3u);  // the index still counts it
}

TEST_F(SearchStoreFixture, CancellationEndsWithCancelled) {
  add_messages(200, "alpha");
  index_all();
  {
    // Before it starts.
    token.cancel();
    Collected got;
    auto r = run(query("alpha", 0, 100), got);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, model::ErrorKind::Cancelled);
    EXPECT_EQ(r.error().message, "cancelled");
    EXPECT_TRUE(got.batches.empty());
  }
  for (const std::string text : {"", "alpha -zzzz", "alpha"}) {
    // After the first batch, on either path (and inside the read of the index's terms): nothing
    // more is sent, not even the total.
    token = runtime::CancellationToken{};
    Collected got;
    auto r = run(query(text, 0, 1000), got, {}, [&](Collected&) {
      token.cancel();
      return true;
    });
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind, model::ErrorKind::Cancelled) << text;
    EXPECT_EQ(got.batches.size(), 1u) << text;
    EXPECT_FALSE(got.total_seen) << text;
  }
  {
    // A sink answering false ends the search without error and without a total.
    token = runtime::CancellationToken{};
    Collected got;
    auto r = run(query("alpha", 0, 1000), got, {}, [](Collected&) { return false; });
    ASSERT_TRUE(r);
    EXPECT_EQ(got.batches.size(), 1u);
    EXPECT_FALSE(got.total_seen);
  }
}

TEST_F(SearchStoreFixture, ACancelStopsARunningStatement) {
  // The newest 20 rows match and go out as the first batch; the sink then cancels while the
  // statement is still walking 99,980 rows that match nothing. Cancelling from the sink, not a
  // timer, keeps the cancel inside the statement however loaded the machine is.
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
       "INSERT INTO messages(id, folder_id, subject, from_email, date, fts_state, has_attachments) "
       "SELECT i, 1, 's', 'a@x.org', i, 2, i > 99980 FROM n");
  exec(testing::kRecountFolders);
  Collected got;
  auto r = run(query("has:attachment", 0, 30), got, {}, [&](Collected&) {
    token.cancel();
    return true;
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, model::ErrorKind::Cancelled);
  EXPECT_EQ(got.ids(), descending(100000, 99981));
  EXPECT_FALSE(got.total_seen);
  // The connection went back usable: a new search runs to its end.
  token = runtime::CancellationToken{};
  Collected again;
  ASSERT_TRUE(run(query("", 0, 5), again));
  EXPECT_EQ(again.ids(), descending(100000, 99996));
}

}  // namespace
}  // namespace morvane::store
