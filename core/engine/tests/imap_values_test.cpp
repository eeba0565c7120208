/*
 * Pins down, with literal inputs and expected outputs, the helpers that convert between IMAP data
 * and plain strings, numbers and maps. No server or store takes part, so each test stands alone.
 * Where one helper has several edge cases, a local table holds them and a loop runs through it.
 */
#include "imap_channel/imap_values.hpp"

#include <gtest/gtest.h>

namespace morvane::engine {
namespace {

using imap::ImapValue;

TEST(ImapValues, CapabilitiesAndKeywordsComeFromTheClient) {
  // Runs of spaces and tabs count as one separator, and names come out in upper case.
  EXPECT_EQ(parse_capability_list("imap4rev1  IDLE\tcondstore Move"),
            (std::vector<std::string>{"IMAP4REV1", "IDLE", "CONDSTORE", "MOVE"}));
  EXPECT_TRUE(parse_capability_list(" \t ").empty());
  const std::vector<std::string> flags = {"\\Seen", "$Forwarded", "\\Flagged", "work"};
  // Entries that begin with a backslash are dropped; the rest keep their order.
  EXPECT_EQ(keyword_flags(flags), (std::vector<std::string>{"$Forwarded", "work"}));
}

TEST(ImapValues, UidTextsAndBatches) {
  // 4294967295 is the largest 32-bit value and would come out negative if formatted as signed.
  const std::vector<std::uint32_t> uids = {0, 7, 4294967295u};
  EXPECT_EQ(format_u32_list(uids), (std::vector<std::string>{"0", "7", "4294967295"}));
  std::vector<std::string> texts = {"1"};
  extend_uid_strings(std::vector<std::uint32_t>{2}, texts);
  EXPECT_EQ(texts, (std::vector<std::string>{"1", "2"}));

  struct Case {
    std::vector<std::uint32_t> pending;
    std::size_t n;
    std::vector<std::uint32_t> taken, left;
  };
  const Case cases[] = {
      {{5, 6, 7, 8}, 3, {5, 6, 7}, {8}},
      {{5, 6}, 0, {}, {5, 6}},
      {{5, 6}, 9, {5, 6}, {}},
  };
  // Copied, not referenced, because the helper removes what it takes from the front of c.pending.
  for (auto c : cases) {
    EXPECT_EQ(take_uid_batch(c.pending, c.n), c.taken);
    EXPECT_EQ(c.pending, c.left);
  }
}

TEST(ImapValues, CopyuidIdsUseTheFirstPairOfEachUid) {
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs = {{10, 100}, {11, 101}, {10, 200}};
  const std::vector<std::uint32_t> moved = {10, 12, 11};
  // UID 10 has two pairs and the first, 100, wins. UID 12 has none but still gets a nullopt, so
  // results stay aligned with moved.
  EXPECT_EQ(map_copyuid_ids(moved, pairs),
            (std::vector<std::optional<std::string>>{"100", std::nullopt, "101"}));
}

TEST(ImapValues, TextsTokensAndFolderIndex) {
  const std::vector<ImapValue> values = {ImapValue::atom("A"), ImapValue::nil(), ImapValue::str("x\xff"),
                                         ImapValue::list({ImapValue::atom("B"), ImapValue::atom("C")})};
  // NIL and the nested list are left out, and the stray byte 0xff becomes U+FFFD.
  EXPECT_EQ(collect_parsed_fetch_items(values), (std::vector<std::string>{"A", "x\xef\xbf\xbd"}));

  struct Case {
    std::string_view text;
    std::vector<std::string_view> tokens;
  };
  // No-break and ideographic spaces separate tokens too. The literals are split after those bytes
  // because a hex escape would otherwise swallow the digits that follow.
  const Case cases[] = {
      {"", {}},
      {" \t\r\n", {}},
      {"Mon, 7 Feb 1994\xc2\xa0" "21:52:25 -0800", {"Mon,", "7", "Feb", "1994", "21:52:25", "-0800"}},
      {"38505 304,319:320\xe3\x80\x80" "3956:3958 ", {"38505", "304,319:320", "3956:3958"}},
      {"\xff x", {"\xff", "x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(collect_whitespace_tokens(c.text), c.tokens) << c.text;

  std::vector<store::FolderRow> rows(3);
  rows[0].id = 3;
  rows[0].name = "first";
  rows[1].id = 5;
  rows[2].id = 3;
  rows[2].name = "third";
  const auto index = index_folders_by_id(rows);
  EXPECT_EQ(index.size(), 2u);
  // Rows 0 and 2 share id 3, and the later row wins.
  EXPECT_EQ(index.at(3).name, "third");
}

}  // namespace
}  // namespace morvane::engine
