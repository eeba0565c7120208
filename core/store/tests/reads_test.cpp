/*
 * Checks the helpers that turn SQLite rows into model values, and the small functions around them
 * for keywords, ranking, sort columns and cancellation. Most tests feed literal SELECT or VALUES
 * rows to a collector on a scratch database without a schema, so column position and value type
 * alone decide the result. Together they mark where decoding is tolerant, as with unknown states
 * or broken IMAP settings, and where a bad value fails the whole read. Tables are created only
 * where a helper runs its own lookup.
 */
#include "morvane/store/reads.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "morvane/store/blobs.hpp"
#include "temp_dir.hpp"

namespace morvane::store {
namespace {

namespace fs = std::filesystem;

struct ReadsFixture : ::testing::Test {
  testing::TempDir tmp;
  Connection conn = *Connection::open(tmp.path() / "r.db", open_flags::readwrite | open_flags::create);

  // Call this only on a failed result, since it reads the error without checking; the template
  // lets it serve any row type.
  template <class T>
  static model::AppError err(const DbResult<T>& r) {
    return map_sql_error(r.error());
  }
};

TEST_F(ReadsFixture, AccountRowsDecodeImapTolerantly) {
  const std::string imap = R"({"enabled":true,"host":"h","port":143,"username":null,"tls_pin_sha256":null})";
  // Rows 3 to 5 probe the JSON parser: plain garbage and trailing text leave no settings, while
  // trailing whitespace is accepted. The raw text is kept even when it can't be parsed.
  const std::string sql =
      "SELECT * FROM (VALUES "
      "(1, 'a@x', '', 'u', '16.1', NULL, 0, NULL, NULL), "
      "(2, 'b@x', 'B', 'u', '14.1', 'sig', -3, 'login', '" + imap + "'), "
      "(3, 'c@x', '', 'u', '', NULL, 0, NULL, 'not json'), "
      "(4, 'd@x', '', 'u', '', NULL, 0, NULL, '" + imap + " x'), "
      "(5, 'e@x', '', 'u', '', NULL, 0, NULL, '" + imap + " \n\t'))";
  auto rows = collect_accounts(conn, sql);
  ASSERT_TRUE(rows) << err(rows).message;
  ASSERT_EQ(rows->size(), 5u);
  EXPECT_FALSE((*rows)[0].account.imap);
  EXPECT_FALSE((*rows)[0].imap_json);
  EXPECT_EQ((*rows)[1].account.imap->port, 143);
  EXPECT_EQ((*rows)[1].account.signature_html, "sig");
  EXPECT_EQ((*rows)[1].account.sort_order, -3);
  EXPECT_EQ((*rows)[1].username, "login");
  EXPECT_FALSE((*rows)[2].account.imap);
  EXPECT_EQ((*rows)[2].imap_json, "not json");
  EXPECT_FALSE((*rows)[3].account.imap);
  EXPECT_EQ((*rows)[3].imap_json, imap + " x");
  EXPECT_TRUE((*rows)[4].account.imap);
}

TEST_F(ReadsFixture, RequiredColumnsRefuseNullAndOutOfRangeValues) {
  const std::vector<std::string> bad = {
      "SELECT 1, NULL, '', 'u', '', NULL, 0, NULL, NULL",          // email NULL
      "SELECT 1, 'a', '', NULL, '', NULL, 0, NULL, NULL",          // server_url NULL
      "SELECT 1, 'a', '', 'u', '', NULL, 2147483648, NULL, NULL",  // sort_order beyond 32 bits
      "SELECT 1, 'a', '', 'u', '', 5, 0, NULL, NULL",              // signature not text
      "SELECT 'x', 'a', '', 'u', '', NULL, 0, NULL, NULL",         // id not an integer
      "SELECT 1, 'a', '', 'u', '', NULL, 0, NULL",                 // a column missing
  };
  for (const auto& sql : bad) {
    // A valid row comes first, so the test also shows that one bad row fails the whole list
    // instead of being skipped. 2147483648 is one more than a signed 32-bit integer can hold.
    auto r = collect_accounts(conn, "SELECT 1, 'ok', '', 'u', '', NULL, 0, NULL, NULL UNION ALL " + sql);
    ASSERT_FALSE(r) << sql;
    EXPECT_EQ(err(r).kind, model::ErrorKind::Io) << sql;
    EXPECT_TRUE(err(r).message.starts_with("db: ")) << err(r).message;
  }
}

TEST_F(ReadsFixture, OutboxEntriesDecodeStateAndAttempts) {
  // State names are case-sensitive, and unknown ones fall back to Queued, as 'Sending' and 'bogus'
  // do. The account id 7 is passed in and not read from the row.
  auto rows = collect_outbox_entries(conn,
                                     "SELECT * FROM (VALUES (1, 's1', 'queued', 0, NULL, NULL), "
                                     "(2, 's2', 'Sending', 4294967299, 100, 'boom'), "
                                     "(3, 's3', 'failed', 2, NULL, NULL), (4, 's4', 'sending', 1, NULL, NULL), "
                                     "(5, 's5', 'retrying', 1, NULL, NULL), (6, 's6', 'bogus', 1, NULL, NULL))",
                                     7);
  ASSERT_TRUE(rows) << err(rows).message;
  using S = model::OutboxState;
  const std::vector<S> states = {S::Queued, S::Queued, S::Failed, S::Sending, S::Retrying, S::Queued};
  ASSERT_EQ(rows->size(), states.size());
  for (std::size_t i = 0; i < states.size(); ++i) {
    EXPECT_EQ((*rows)[i].state, states[i]) << i;
    EXPECT_EQ((*rows)[i].account_id, 7);
  }
  // 4294967299 is 2^32 + 3, and only the low 32 bits are kept, which leaves 3.
  EXPECT_EQ((*rows)[1].attempts, 3u);
  EXPECT_EQ((*rows)[1].next_attempt, 100);
  EXPECT_EQ((*rows)[1].error, "boom");

  auto null_subject = collect_outbox_entries(conn, "SELECT 1, NULL, 'queued', 0, NULL, NULL", 7);
  ASSERT_FALSE(null_subject);
  EXPECT_EQ(err(null_subject).kind, model::ErrorKind::Io);
  auto empty = collect_outbox_entries(conn, "SELECT 1, 's', 'queued', 0, NULL, NULL WHERE 0", 7);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(ReadsFixture, EventRowsBooleansAndKvValues) {
  // The two trailing arguments bind to ?1 and ?2, here used as plain values so that they come back
  // in the rows. A stored 2 counts as true.
  auto series = collect_series_rows(conn, "SELECT 1, 2, ?1, NULL, 2, NULL UNION ALL SELECT 3, 4, 5, ?2, 0, 'j'", 10, 20);
  ASSERT_TRUE(series) << err(series).message;
  EXPECT_EQ((*series)[0], (SeriesRow{1, 2, 10, std::nullopt, true, std::nullopt}));
  EXPECT_EQ((*series)[1], (SeriesRow{3, 4, 5, 20, false, "j"}));
  auto inst = collect_instances(conn, "SELECT 1, 2, 3, 4, NULL, NULL WHERE ?1 < ?2", 0, 1);
  ASSERT_FALSE(inst);  // all_day NULL
  // optional_row turns the not-found error of an empty result into success without a value, so a
  // missing row can be told from a failed query.
  auto rev = optional_row(read_row(conn, "SELECT 1, 2 WHERE 0", event_rev_from_row));
  ASSERT_TRUE(rev);
  EXPECT_FALSE(*rev);

  ASSERT_TRUE(conn.exec("CREATE TABLE kv (key TEXT PRIMARY KEY, value TEXT NOT NULL); "
                        "INSERT INTO kv VALUES ('empty', ''), ('k', 'v');"));
  // A missing key and a stored empty string must stay distinct: the first has no value, the second
  // has an empty one.
  EXPECT_EQ(*read_kv_value(conn, "missing"), std::nullopt);
  EXPECT_EQ(*read_kv_value(conn, "empty"), std::string());
  EXPECT_EQ(*read_kv_value(conn, "k"), "v");
}

TEST_F(ReadsFixture, AttachmentsKeepACachedPathOnlyForExistingBlobs) {
  const BlobDirs dirs = *prepare_blob_dirs(tmp.path() / "blobs");
  const std::vector<std::uint8_t> bytes = {1, 2, 3};
  const auto ref = *write_blob(dirs, bytes_source(bytes), false);
  // The three rows cover a hash whose blob was just written, a well-formed hash without a file,
  // and no hash at all. Only the first may report a path.
  auto rows = collect_rows(
      conn,
      "SELECT 1, 'a', 'text/plain', 3, 1, NULL, NULL, ?1 UNION ALL SELECT 2, 'b', 'x/y', 3, 0, 'c', 'f', ?2 "
      "UNION ALL SELECT 3, 'c', 'x/y', 3, 0, NULL, NULL, NULL",
      [&](const Statement& s) { return attachment_from_row(s, dirs); }, ref.hash, std::string(64, 'e'));
  ASSERT_TRUE(rows) << err(rows).message;
  EXPECT_EQ((*rows)[0].cached_path, blob_path(dirs, ref.hash));
  EXPECT_FALSE((*rows)[1].cached_path);
  EXPECT_EQ((*rows)[1].file_reference, "f");
  EXPECT_FALSE((*rows)[2].cached_path);
}

TEST(ReadHelpers, KeywordsHitsAndLocalKeys) {
  EXPECT_TRUE(split_keywords(" \t  ").empty());
  EXPECT_EQ(split_keywords("a  b\tb"), (std::vector<std::string>{"a", "b", "b"}));
  // Separators of several UTF-8 bytes count as whitespace too and are removed whole, leaving no
  // stray bytes in the words.
  EXPECT_EQ(split_keywords("\xe3\x80\x80x\xc2\xa0y\xe2\x80\xa8"), (std::vector<std::string>{"x", "y"}));

  const std::vector<RankedHit> hits = {{1, 1}, {2, 2}, {3, 3}, {4, 4}};  // a, b, c, d
  // The window is cut before the seen ids are dropped: offset 1 and limit 2 select 2 and 3, then 2
  // is removed. Filtering first would have given 3 and 4, so a page may come out shorter than its
  // limit.
  EXPECT_EQ(hits_in_rank_order(hits, 1, 2, {2}), (std::vector<std::int64_t>{3}));
  EXPECT_TRUE(hits_in_rank_order(hits, 4, 2, {}).empty());
  EXPECT_TRUE(hits_in_rank_order(hits, 0, 0, {}).empty());

  std::unordered_set<std::int64_t> seen;
  std::vector<model::MessageSummary> first(2);
  first[0].id = 9;
  first[1].id = 7;
  insert_message_ids(seen, first);
  // The second number of a hit is the message id. 9 and 7 are already in seen, so only 8 is left.
  const std::vector<RankedHit> ranked = {{1, 9}, {2, 8}, {3, 7}};
  EXPECT_EQ(hits_in_rank_order(ranked, 0, 10, seen), (std::vector<std::int64_t>{8}));

  testing::TempDir tmp;
  auto conn = *Connection::open(tmp.path() / "k.db", open_flags::readwrite | open_flags::create);
  auto key = read_row(conn, "SELECT 42", [](const Statement& s) -> DbResult<std::string> { return local_server_id(s); });
  EXPECT_EQ(*key, "local:42");
  // One column of each SQLite storage class, read from column 0 for a count of five.
  auto sk = read_row(conn, "SELECT NULL, 1, 2.5, 'x', x'00ff'", [](const Statement& s) { return row_sort_key(s, 0, 5); });
  ASSERT_TRUE(sk);
  EXPECT_EQ(sk->size(), 5u);
  EXPECT_EQ(std::get<std::string>((*sk)[3]), "x");
  // Asking for two columns of a one-column row is an error, not a shorter key.
  EXPECT_FALSE(read_row(conn, "SELECT 1", [](const Statement& s) { return row_sort_key(s, 0, 2); }));
}

TEST_F(ReadsFixture, FtsRowsRecipientsAndBodies) {
  // Marks whatever passes through the converter with angle brackets, so the result shows which
  // recipient lists were converted. The '[]' and NULL columns leave no trace.
  auto text = [](std::string_view json) { return "<" + std::string(json) + ">"; };
  auto rows = collect_rows(conn,
                           "SELECT 1, 's', 'Ann a@x', 'Bob', 'pre', '[]', NULL, '[{\"email\":\"c@x\"}]'",
                           [&](const Statement& s) { return fts_header_from_row(s, text); });
  ASSERT_TRUE(rows) << err(rows).message;
  EXPECT_EQ((*rows)[0].recipients, "Bob <[{\"email\":\"c@x\"}]>");

  ASSERT_TRUE(conn.exec("CREATE TABLE b (mid INTEGER, kind TEXT, hash TEXT); "
                        "INSERT INTO b VALUES (1, 'html', 'h1'), (1, 'text', 't1'), (2, 'mime', 'm2');"));
  auto body_rows = collect_rows(conn, "SELECT * FROM (VALUES (1, 's', 'x', 't', 'p'), (3, 's', 'x', 't', 'p'))",
                                fts_body_from_row);
  ASSERT_TRUE(body_rows);
  // The lookup runs with each candidate's message id as ?1. Message 3 has no bodies but stays in
  // the list, and message 2 is not picked up because it was no candidate.
  auto filled = collect_body_candidates(conn, std::move(*body_rows), "SELECT kind, hash FROM b WHERE mid = ?1");
  ASSERT_TRUE(filled);
  EXPECT_EQ((*filled)[0].bodies, (std::vector<BodyRow>{{"html", "h1"}, {"text", "t1"}}));
  EXPECT_TRUE((*filled)[1].bodies.empty());

  auto keys = read_row(conn, "SELECT 5, 6, 'f', 's', 7, 2, 1",
                       [](const Statement& s) { return message_sort_keys_from_row(s, 42); });
  ASSERT_TRUE(keys);
  EXPECT_EQ(*keys, (MessageSortKeys{42, 5, 6, "f", "s", 7, true, 1}));

  auto st = conn.prepare_cached("SELECT ?1 + 1");
  ASSERT_TRUE(st);
  EXPECT_EQ(*query_count_cached(*st, 1), 2);
  // The second call on the same statement gives 10, so the earlier run and its bound value must
  // not linger.
  EXPECT_EQ(*query_count_cached(*st, 9), 10);
}

TEST_F(ReadsFixture, ACancelledSearchInterruptsTheRunningStatement) {
  runtime::CancellationToken token;
  // The result follows SQLite's progress handler convention: 0 lets the statement go on, and a
  // nonzero value interrupts it.
  EXPECT_EQ(search_progress_check(token), 0);
  SearchProgress progress(conn, token);
  std::thread canceller([&] {
    // The delay lets the count get under way first, so that the cancel reaches a running
    // statement; counting to a billion takes far longer than 50 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    token.cancel();
  });
  auto r = read_integer(conn,
                        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000000000) "
                        "SELECT count(*) FROM n");
  // Join before the assertion: a failed ASSERT returns at once, and destroying a joinable thread
  // ends the program.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(err(r).kind, model::ErrorKind::Cancelled);
  EXPECT_EQ(err(r).message, "cancelled");
  EXPECT_EQ(search_progress_check(token), 1);
}

TEST(SortColumns, QualifiedAndOrdered) {
  const std::vector<std::string_view> from = {"from_key", "date", "id"};
  EXPECT_EQ(qualified_sort_columns(from), "m.from_key, m.date, m.id");
  const std::vector<std::string_view> date = {"date", "id"};
  // In SQL a direction applies only to its own term, so DESC has to be repeated for the id.
  EXPECT_EQ(order_by_terms(date, true), "m.date DESC, m.id DESC");
  EXPECT_EQ(order_by_terms(date, false), "m.date ASC, m.id ASC");
}

}  // namespace
}  // namespace morvane::store
