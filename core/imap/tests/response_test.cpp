/*
 * Checks the reader that turns an IMAP response line and its separate literals into nested values,
 * and the helpers that take numbers, text, attribute pairs and keyword flags from them. Tests
 * build the expected values directly and compare whole trees. A NUL byte in a line stands for the
 * next literal, so the order of the literals matters throughout.
 */
#include "morvane/imap/response.hpp"

#include <gtest/gtest.h>

namespace morvane::imap {
namespace {

using V = ImapValue;

std::vector<V> values(std::string line, std::vector<std::string> literals = {}) {
  return parse_values(ResponseLine{std::move(line), std::move(literals)});
}

TEST(ValueReader, LinesTable) {
  // A placeholder beyond the last literal reads as an empty string. Quotes and lists left open end
  // with the line, and a stray ")" stops the reading, so "b" is lost from "a ) b". A quoted "nil"
  // stays a string.
  struct Case {
    std::string line;
    std::vector<std::string> literals;
    std::vector<V> want;
  } cases[] = {
      {"12 FETCH (UID 7 FLAGS (\\Seen))",
       {},
       {V::atom("12"), V::atom("FETCH"),
        V::list({V::atom("UID"), V::atom("7"), V::atom("FLAGS"), V::list({V::atom("\\Seen")})})}},
      {std::string("X \0 \0", 5), {"lit"}, {V::atom("X"), V::str("lit"), V::str("")}},
      {"NIL nil Nil \"nil\" NILS", {}, {V::nil(), V::nil(), V::nil(), V::str("nil"), V::atom("NILS")}},
      {"\"a\\\"b\" \"c\\\\d\\x\" \"open", {}, {V::str("a\"b"), V::str("c\\dx"), V::str("open")}},
      {"\"trail\\", {}, {V::str("trail")}},
      {"(a (b c)", {}, {V::list({V::atom("a"), V::list({V::atom("b"), V::atom("c")})})}},
      {"a ) b", {}, {V::atom("a")}},
      {"BODY[HEADER.FIELDS (A B)]<0> x", {}, {V::atom("BODY[HEADER.FIELDS (A B)]<0>"), V::atom("x")}},
      {"\xFF" "a", {}, {V::atom("\xEF\xBF\xBD" "a")}},
      {"", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(values(c.line, c.literals), c.want) << c.line;
}

TEST(ValueReader, DeepNestingIsBoundedAndKeepsLiteralOrder) {
  // A hostile line of a million opening parentheses must neither recurse nor crash.
  const std::string deep(1'000'000, '(');
  auto v = values(deep);
  ASSERT_EQ(v.size(), 1u);

  // A too-deep list is read as empty, and the literal placeholders inside it still count, so
  // the value after it receives the right literal.
  std::string line(kMaxValueDepth + 1, '(');
  line += std::string("\0", 1);
  line += std::string(kMaxValueDepth + 1, ')');
  line += std::string(" \0", 2);
  auto w = values(line, {"inner", "outer"});
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[1], V::str("outer"));
  // Follows the first item downwards. The innermost list reached is empty although the line put a
  // literal there, since it lies beyond the depth limit.
  const V* p = &w[0];
  std::size_t depth = 0;
  while (p->is_list() && !p->items().empty()) {
    p = &p->items()[0];
    ++depth;
  }
  EXPECT_EQ(depth, kMaxValueDepth);
  EXPECT_TRUE(p->is_list() && p->items().empty());
}

TEST(ValueAccessors, AsU64AndText) {
  // 18446744073709551615 is the largest 64-bit value; one more must give no value instead of
  // wrapping to 0.
  struct Case {
    V value;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {V::atom("+42"), 42},       {V::atom("042"), 42},  {V::atom("-1"), std::nullopt},
      {V::atom(""), std::nullopt}, {V::atom("4x"), std::nullopt}, {V::str("7"), 7},
      {V::atom("18446744073709551615"), UINT64_MAX},  {V::atom("18446744073709551616"), std::nullopt},
      {V::atom("+"), std::nullopt}, {V::nil(), std::nullopt}, {V::list({}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value.as_u64(), c.want) << c.value.raw();
  // Invalid sequences replaced wherever they fall against runs of ASCII.
  const std::string run = "0123456789abcdef";
  // A cut-off sequence such as E2 82 gives one U+FFFD, but the surrogate ED A0 80 gives three, one
  // for each byte.
  struct Lossy {
    std::string in, want;
  } lossy[] = {
      {"\xC3\x28", "\xEF\xBF\xBD("},
      {run + "\xFF" + run, run + "\xEF\xBF\xBD" + run},
      {run.substr(0, 7) + "\xC3\xA9" + run.substr(0, 9) + "\xE2\x82", run.substr(0, 7) + "\xC3\xA9" + run.substr(0, 9) + "\xEF\xBF\xBD"},
      {"\xF0\x9F\x98\x80" + run + "\xED\xA0\x80", "\xF0\x9F\x98\x80" + run + "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {run + run, run + run},
  };
  for (const auto& c : lossy) EXPECT_EQ(V::str(c.in).as_text(), c.want) << c.in;
  EXPECT_EQ(V::nil().as_text(), std::nullopt);
}

TEST(AttributePairs, SkipsKeylessPairsAndOddTail) {
  const std::vector<V> in = {V::atom("uid"), V::atom("5"), V::nil(), V::atom("x"),
                             V::atom("flags"), V::list({}), V::atom("odd")};
  auto pairs = attribute_pairs(in);
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].first, "UID");
  // The pairs point into the input vector, so it must outlive them and stay unchanged while they
  // are used.
  EXPECT_EQ(pairs[0].second, &in[1]);
  EXPECT_EQ(pairs[1].first, "FLAGS");
  EXPECT_TRUE(pairs[1].second->is_list());
}

TEST(KeywordFlags, DropsSystemFlags) {
  // The leading backslash marks a system flag; an empty name has none and is kept.
  EXPECT_EQ(keyword_flags(std::vector<std::string>{"\\Seen", "Work", "", "Later"}),
            (std::vector<std::string>{"Work", "", "Later"}));
}

}  // namespace
}  // namespace morvane::imap
