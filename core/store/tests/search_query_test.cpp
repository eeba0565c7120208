/*
 * Checks how typed search text becomes an FTS5 expression plus separate filters for read state,
 * flags, attachments and dates. Tables of queries first compare the exact output strings. A small
 * in-memory FTS5 table then runs the generated expressions, to show that they find the intended
 * rows and that random input never yields one FTS5 rejects. Exact strings catch a change of form,
 * while the executed queries catch a change of meaning, so a change to the grammar usually touches
 * both.
 */
#include "morvane/store/search_query.hpp"

#include <gtest/gtest.h>

#include <random>
#include <variant>

#include "morvane/model/datetime.hpp"
#include "morvane/store/sqlite.hpp"

namespace morvane::store {
namespace {

// Midnight UTC of a calendar day in milliseconds since 1970; 2024-03-01 gives 19783 * 86,400,000 =
// 1,709,251,200,000.
std::int64_t day_ms(int y, unsigned m, unsigned d) { return model::days_from_civil(y, m, d) * 86'400'000; }

// Sets nothing but the text, so filters in the result come from the text and not from the query's
// own fields.
MatchQuery parse(std::string text) {
  model::SearchQuery q;
  q.text = std::move(text);
  return fts_match_query(q);
}

TEST(SearchQueryLanguage, TableOfQueries) {
  // Rows are filled by position, so the order of the fields matters. A field left out is expected
  // to be empty, which makes each row also check that no other filter was set.
  struct Case {
    std::string text;
    std::optional<std::string> expr;
    std::optional<bool> unread = std::nullopt;
    std::optional<bool> has_attachments = std::nullopt;
    std::optional<bool> flagged = std::nullopt;
    std::optional<std::int64_t> from = std::nullopt;
    std::optional<std::int64_t> to = std::nullopt;
  };
  // Plain words of two or more characters become prefix terms, quoted phrases stay exact, and
  // exclusions follow the bracketed positive part. Date limits are half open: a range up to
  // 2024-03-31 ends at the start of 1 April, and after:2024-03-05 begins on 6 March. An unknown
  // is: value is dropped, whereas an unknown has: value or field stays a search word.
  const std::vector<Case> cases = {
      {"hello world", R"("hello"* AND "world"*)"},
      {"a", R"("a")"},
      {R"("exact phrase")", R"("exact phrase")"},
      {"foo OR bar", R"(("foo"* OR "bar"*))"},
      {"foo -bar", R"(("foo"*) NOT "bar"*)"},
      {"-bar", std::nullopt},
      {"OR foo", R"("foo"*)"},
      {"from:Ann", R"(sender : "Ann"*)"},
      {"FROM:Ann", R"(sender : "Ann"*)"},
      {R"(subject:"weekly report")", R"(subject : "weekly report")"},
      {"to:bob cc:carol", R"(recipients : "bob"* AND recipients : "carol"*)"},
      {"body:x", R"(body : "x"*)"},
      {"foo:bar", R"("foo:bar"*)"},
      {"!!!", std::nullopt},
      {"is:unread has:attachment", std::nullopt, true, true},
      {"-is:read", std::nullopt, true},
      {"is:starred", std::nullopt, std::nullopt, std::nullopt, true},
      {"is:spam", std::nullopt},
      {"date:2024-03-05", std::nullopt, {}, {}, {}, day_ms(2024, 3, 5), day_ms(2024, 3, 6)},
      {"date:2024-03-01..2024-03-31", std::nullopt, {}, {}, {}, day_ms(2024, 3, 1), day_ms(2024, 4, 1)},
      {"after:2024-03-05", std::nullopt, {}, {}, {}, day_ms(2024, 3, 6)},
      {"before:2024-03-05", std::nullopt, {}, {}, {}, {}, day_ms(2024, 3, 5)},
      {"date:2024-13-01", std::nullopt},
      // Beyond the basic table.
      {"-has:attachment -is:flagged", std::nullopt, {}, false, false},
      {"has:attachments", std::nullopt, {}, true},
      {"has:cats", R"("has:cats"*)"},
      {":x", R"(":x"*)"},
      {"a OR -b c", R"((("a" OR "c")) NOT "b")"},
      {"a OR OR b", R"(("a" OR "b"))"},
      {"x is:unread OR y", R"(("x" OR "y"))", true},
      {"-", std::nullopt},
      {"Straße", R"("Straße"*)"},
      {"date:..2024-03-05", std::nullopt, {}, {}, {}, {}, day_ms(2024, 3, 6)},
      {"-date:2024-03-05", std::nullopt, {}, {}, {}, day_ms(2024, 3, 5), day_ms(2024, 3, 6)},
      {"subject:\"\"", std::nullopt},
      {"\"a b\" c", R"("a b" AND "c")"},
      {"foo\xe2\x80\x83" "bar", R"("foo"* AND "bar"*)"},  // an em space separates too
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto m = parse(c.text);
    EXPECT_EQ(m.match_expr, c.expr);
    EXPECT_EQ(m.unread, c.unread);
    EXPECT_EQ(m.has_attachments, c.has_attachments);
    EXPECT_EQ(m.flagged, c.flagged);
    EXPECT_EQ(m.date_from, c.from);
    EXPECT_EQ(m.date_to, c.to);
  }
}

// NOT in FTS5 needs a left side, so exclusions alone cannot form a match expression. They are
// returned separately, joined with OR, so that a row matching any one of them can be left out;
// with a positive word present they go into match_expr instead.
TEST(SearchQueryLanguage, OnlyExclusionsGiveAnExcludeExpression) {
  EXPECT_EQ(parse("-bar -\"two words\"").exclude_expr, R"("bar"* OR "two words")");
  EXPECT_EQ(parse("foo -bar").exclude_expr, std::nullopt);
  EXPECT_EQ(parse("is:unread").exclude_expr, std::nullopt);
}

TEST(SearchQueryLanguage, QueryFieldsAreCopiedAndSenderComesFirst) {
  model::SearchQuery q;
  q.text = "report";
  q.from = "  ann@example.org ";
  q.date_from = 5;
  q.date_to = 9;
  q.has_attachments = false;
  const auto m = fts_match_query(q);
  EXPECT_EQ(m.match_expr, R"(sender : "ann@example.org"* AND "report"*)");
  EXPECT_EQ(m.date_from, 5);
  EXPECT_EQ(m.date_to, 9);
  EXPECT_EQ(m.has_attachments, false);
  // A sender of nothing but white space must add no term, since an empty column filter would match
  // nothing useful.
  q.from = " \t";
  EXPECT_EQ(fts_match_query(q).match_expr, R"("report"*)");
}

// Filters, dates and exclusions disappear, OR is dropped, and a known field gives up its prefix
// but keeps its word: subject:budget from:ann becomes budget ann. Unknown operators remain as
// typed.
TEST(SearchQueryLanguage, ServerFreeTextKeepsWordsAndPhrasesOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"hello world", "hello world"},
      {"is:unread", ""},
      {"report is:unread is:flagged", "report"},
      {"has:attachment \"weekly report\" -draft", "\"weekly report\""},
      {"foo OR bar", "foo bar"},
      {"subject:budget from:ann", "budget ann"},
      {"date:2024-03-05 after:2024-01-01 before:2025-01-01 x", "x"},
      {"has:wings foo:bar", "has:wings foo:bar"},
      {"\"\" -", "-"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(server_free_text(text), expected) << text;
}

// Inner quotes are doubled, as FTS5 strings require. Text without a letter or digit gives no term,
// because the tokenizer would find nothing in it.
TEST(SearchQueryLanguage, QuoteTerm) {
  EXPECT_EQ(fts_quote_term(R"(say "hi")"), R"("say ""hi""")");
  EXPECT_EQ(fts_quote_term("--"), std::nullopt);
  EXPECT_EQ(fts_quote_term(""), std::nullopt);
  EXPECT_EQ(fts_quote_term("\xd9\xa3"), "\"\xd9\xa3\"");  // an Arabic-Indic digit is numeric
  // The explicit length keeps the NUL in the input; built from the bare literal, the string would
  // end after the a.
  EXPECT_EQ(fts_quote_term(std::string("a\0b", 3)), R"("ab")");
  // The prefix star depends on the number of characters, not bytes, so this two-byte letter counts
  // as one and gets no star.
  EXPECT_EQ(fts_prefix_term("\xc3\xa9"), "\"\xc3\xa9\"");  // one character, two bytes
  EXPECT_EQ(fts_prefix_term("ab"), R"("ab"*)");
}

// The table is created here, not by the migrations, so its column names must stay equal to those
// the generated expressions use, such as sender and recipients.
class FtsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = Connection::open(":memory:", open_flags::readwrite | open_flags::create);
    ASSERT_TRUE(c.has_value());
    conn_.emplace(std::move(*c));
    ASSERT_TRUE(conn_->exec("CREATE VIRTUAL TABLE messages_fts USING fts5(subject, sender, recipients, preview, "
                            "body, tokenize = 'unicode61 remove_diacritics 2', prefix = '2 3');"
                            "INSERT INTO messages_fts(rowid, subject, sender, recipients, preview, body) VALUES "
                            "(1, 'weekly report', 'Ann <ann@example.org>', 'bob', '', 'numbers'),"
                            "(2, 'lunch', 'carol', 'bob', '', 'say \"hi\" NOT OR AND NEAR'),"
                            "(3, 'foo:bar', 'dave', 'eve', '', 'body text');")
                    .has_value());
  }

  // The rowids matching the expression, or the FTS5 error text.
  std::variant<std::vector<std::int64_t>, std::string> run(const std::string& expr) {
    auto st = conn_->prepare("SELECT rowid FROM messages_fts WHERE messages_fts MATCH ?1 ORDER BY rowid");
    if (!st) return st.error().message;
    if (!st->bind_all(expr)) return std::string("bind");
    std::vector<std::int64_t> ids;
    for (;;) {
      // The expression is a bound value, so FTS5 parses it when the statement runs; a syntax error
      // shows up here and not in prepare().
      auto row = st->step();
      if (!row) return row.error().message;
      if (!*row) break;
      ids.push_back(*st->get<std::int64_t>(0));
    }
    return ids;
  }

  std::optional<Connection> conn_;
};

TEST_F(FtsFixture, ExpressionsFindTheRightRows) {
  // In the second case rows 1 and 2 both have bob as recipient, but row 2 has the subject lunch
  // and is excluded, leaving row 1.
  const std::vector<std::pair<std::string, std::vector<std::int64_t>>> cases = {
      {"from:ann", {1}},
      {"to:bob -lunch", {1}},
      {"NOT", {2}},  // operator words are only terms
      {"NEAR(a b)", {}},
      {R"(say "hi")", {2}},
      {"foo:bar", {3}},
      {"subject:\"weekly report\"", {1}},
      {"subject:\"report weekly\"", {}},
      {"bob OR eve", {1, 2, 3}},
      {"rep", {1}},
      {"body:*", {}},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    const auto m = parse(text);
    // Text that yields no expression is never run, so such a case may only expect an empty result.
    if (!m.match_expr) {
      EXPECT_TRUE(want.empty());
      continue;
    }
    const auto got = run(*m.match_expr);
    ASSERT_TRUE(std::holds_alternative<std::vector<std::int64_t>>(got)) << std::get<std::string>(got);
    EXPECT_EQ(std::get<std::vector<std::int64_t>>(got), want);
  }
}

TEST_F(FtsFixture, RandomTextsAlwaysGiveAnAcceptedExpression) {
  // Pieces chosen to hit the grammar: operators, quotes, fields, column filters, FTS5 syntax.
  const std::vector<std::string> pieces = {
      "\"", "-", "OR", "AND", "NOT", "NEAR", "(", ")", "*", ":", "^", "+", "{", "}", ",", "..",
      "from:", "to:", "subject:", "body:", "has:", "is:", "date:", "after:", "before:", "sender",
      "a", "Bob", "x1", "\xc3\xa9t\xc3\xa9", "\xe6\x97\xa5\xe6\x9c\xac", " ", "  ", "\t", "\n",
      "\xe2\x80\x83", "2024-03-05", "'", "\\", ";", "--", std::string(1, '\0'), "\xff", "\xc3"};
  // A fixed seed keeps the texts the same from run to run with the same standard library, so a
  // failure can be repeated.
  std::mt19937 rng(12345);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> len(1, 14);
  int with_expr = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    for (int n = len(rng); n > 0; --n) text += pieces[pick(rng)];
    model::SearchQuery q;
    q.text = text;
    // Every seventh query also gets a random sender, which takes the separate path for the from
    // field.
    if (i % 7 == 0) q.from = pieces[pick(rng)] + pieces[pick(rng)];
    const auto m = fts_match_query(q);
    for (const auto& expr : {m.match_expr, m.exclude_expr}) {
      if (!expr) continue;
      ++with_expr;
      const auto got = run(*expr);
      ASSERT_TRUE(std::holds_alternative<std::vector<std::int64_t>>(got))
          << "text [" << text << "] expr [" << *expr << "]: " << std::get<std::string>(got);
    }
  }
  // Without this floor the test could pass having run hardly any expression, for instance if most
  // texts gave none.
  EXPECT_GT(with_expr, 1000);  // the generator reaches the interesting cases
}

}  // namespace
}  // namespace morvane::store
