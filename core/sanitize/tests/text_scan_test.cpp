// Scans over whole messages: content id references, UTF-8 checks, and pattern walks that read
// a large subject once, on valid text and on bytes that are not UTF-8.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "regex.hpp"
#include "text_util.hpp"

namespace morvane::sanitize::detail {
namespace {

// The pattern the content id scan stands in for, read by the pattern engine.
std::vector<std::string_view> by_pattern(std::string_view s) {
  static const Regex re(R"((?i)cid:([^"'\s>)]+))");
  std::vector<std::string_view> ids;
  EXPECT_TRUE(re.for_each(s, [&](const Match& m) { ids.push_back(m.group(s, 1)); }));
  return ids;
}

std::vector<std::string> strings(const std::vector<std::string_view>& v) { return {v.begin(), v.end()}; }

TEST(ContentIdReferences, Table) {
  struct Case {
    std::string text;
    std::vector<std::string> ids;
  } cases[] = {
      {"<img src=\"cid:a@b\"><img src='CID:c'>", {"a@b", "c"}},
      {"cId:x)y cid:<z> cid: cid:\"", {"x", "<z"}},
      {"acid:b:cid:c cid:d\tcid:e\vcid:f", {"b:cid:c", "d", "e", "f"}},
      {"cid:caf\xC3\xA9 cid:a\xC2\x85" "b cid:c\xC2\xA0" "d cid:e\xE1\xA0\x8E" "f cid:g\xE2\x80\x8B" "h", {"caf\xC3\xA9", "a", "c", "e", "g\xE2\x80\x8B" "h"}},
      {"cid:a\xFF" "b cid:\xE9t\xE9 \xE2\x82" "cid:c cid:d\xED\xA0\x80 cid:e\xF4\x90\x80\x80" "f", {"a", "c", "d", "e"}},
      {"ci", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strings(content_id_references(c.text)), c.ids) << c.text;
    EXPECT_EQ(strings(by_pattern(c.text)), c.ids) << c.text;
  }
}

// Random text from pieces around the pattern's edges: the scan finds what the pattern finds.
TEST(ContentIdReferences, FindWhatThePatternFinds) {
  const std::vector<std::string> pieces = {
      "cid:", "CID:", "cId", "c", "i", "d", ":", "x", "@", "\"", "'", ">", ")", " ", "\t", "\n", "\v", "\f",
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE1\xA0\x8E", "\xE2\x80\x80", "\xE2\x80\x8A", "\xE2\x80\x8B",
      "\xE2\x80\xA8", "\xE2\x80\xAF", "\xE3\x80\x80", "\xEF\xBB\xBF", "\xC3\xA9", "\xF0\x9F\x98\x80", "\xFF",
      "\x80", "\xC3", "\xE2\x82", "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE0\x80\xAF", std::string(1, '\0')};
  std::uint64_t state = 7;
  auto next = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state >> 33;
  };
  for (int i = 0; i < 20000; ++i) {
    std::string s;
    for (std::uint64_t n = next() % 30; n > 0; --n) s += pieces[next() % pieces.size()];
    ASSERT_EQ(strings(content_id_references(s)), strings(by_pattern(s))) << testing::PrintToString(s);
  }
}

TEST(Utf8, ValidityAsThePatternEngineReadsIt) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},          {"plain ascii text, longer than eight bytes", true},
      {"caf\xC3\xA9", true}, {"\xE2\x82\xAC and \xF0\x9F\x98\x80", true},
      {"\xEF\xBF\xBF", true}, {"\xF4\x8F\xBF\xBF", true},
      {"caf\xE9", false},    {"12345678\x80", false},
      {"\xC0\x80", false},   {"\xC1\xBF", false},
      {"\xE0\x9F\xBF", false}, {"\xED\xA0\x80", false},
      {"\xF0\x8F\xBF\xBF", false}, {"\xF4\x90\x80\x80", false},
      {"\xF5\x80\x80\x80", false}, {"\xE2\x82", false},
      {"abcdefg\xC3", false},
  };
  static const Regex any(".");
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.text), c.valid) << testing::PrintToString(c.text);
    // The engine, told nothing, reads malformed bytes as matching nothing.
    std::size_t chars = 0, valid_chars = 0;
    any.for_each(c.text, [&](const Match&) { ++chars; });
    for (std::size_t p = 0; p < c.text.size();) {
      std::size_t n = utf8_sequence_length(c.text, p);
      valid_chars += n > 0;
      p += n ? n : 1;
    }
    EXPECT_EQ(chars, valid_chars) << testing::PrintToString(c.text);
  }
}

// A walk finds the same matches on valid text and on text with malformed bytes around them.
TEST(RegexWalk, SameMatchesWithMalformedBytesAround) {
  static const Regex link(R"(\b(https?://[^\s<>"']+[^\s<>"'.,;:!?)\]]))");
  std::string text;
  for (int i = 0; i < 50; ++i) text += "see https://example.org/p" + std::to_string(i) + ". and caf\xC3\xA9 ";
  std::vector<std::string> valid, malformed;
  link.for_each(text, [&](const Match& m) { valid.emplace_back(m.group(text, 1)); });
  std::string bad = "\xFF " + text + " \xE9";
  link.for_each(bad, [&](const Match& m) { malformed.emplace_back(m.group(bad, 1)); });
  EXPECT_EQ(valid.size(), 50u);
  EXPECT_EQ(malformed, valid);
}

}  // namespace
}  // namespace morvane::sanitize::detail
