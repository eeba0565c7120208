/*
 * Pins down the text converters of the IMAP layer: dates, mailbox names, quoted strings, UID sets,
 * and the capability and flag lookups. No server or connection is involved; literal input goes in
 * and the result is compared. The larger tests loop over a table and stream the input into the
 * failure message, so a failing row names itself. The rows record tolerated malformed input as
 * carefully as refused input, so a stricter parser fails here too.
 */
#include "morvane/imap/formats.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "morvane/model/datetime.hpp"

namespace morvane::imap {
namespace {

// Gives milliseconds since the Unix epoch. Nothing is range-checked, so callers pass the time
// already shifted to UTC.
std::int64_t utc(std::int64_t y, std::uint32_t mo, std::uint32_t d, int h, int mi, int s) {
  return (model::days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s) * 1000;
}

// The zone is subtracted to reach UTC: 10:00 +0530 becomes 04:30, and an unsigned 0200 counts as
// east, giving 22:00 the day before. Fields out of range roll over: 31 February 2024 is 2 March,
// and 25:75 is 26:15, hence 3 March 02:15. A missing zone, a full month name or a non-digit gives
// nullopt.
TEST(InternalDate, Table) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"17-Jul-1996 02:44:25 -0700", utc(1996, 7, 17, 9, 44, 25)},
      {" \"1-Jan-2024 00:00:00 +0000\"", utc(2024, 1, 1, 0, 0, 0)},
      {"1 Jan 2024 10:00:00 +0530", utc(2024, 1, 1, 4, 30, 0)},
      {"1-JAN-2024 00:00:00 +0000", utc(2024, 1, 1, 0, 0, 0)},
      {"1-jan-2024 00:00:00 -0000", utc(2024, 1, 1, 0, 0, 0)},
      {"1-Jan-2024 00:00:00 0200", utc(2023, 12, 31, 22, 0, 0)},
      {"31-Feb-2024 25:75:00 +0000", utc(2024, 3, 3, 2, 15, 0)},
      {"1--Jan--2024  10::00::00   +0100 extra", utc(2024, 1, 1, 9, 0, 0)},
      {"1-January-2024 00:00:00 +0000", std::nullopt},
      {"1-Jan-2024 00:00:00", std::nullopt},
      {"1-Jan-2024 00:00", std::nullopt},
      {"x-Jan-2024 00:00:00 +0000", std::nullopt},
      {"1-Jan-2024 00:00:00 +0x00", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_internaldate(c.text), c.want) << c.text;
}

// A run outside printable ASCII becomes base64 of its UTF-16 between "&" and "-": U+00FC is the
// bytes 00 FC, hence "&APw-". The emoji needs a surrogate pair, a tab is encoded as well, and "/"
// ends a run.
TEST(MailboxName, ModifiedUtf7Table) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"Entw\xC3\xBC" "rfe", "Entw&APw-rfe"},
      {"Tom & Jerry", "Tom &- Jerry"},
      {"a\tb", "a&AAk-b"},
      {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "&ZeVnLIqe-"},
      {"\xF0\x9F\x98\x80", "&2D3eAA-"},
      {"\xC3\x84/\xC3\x96", "&AMQ-/&ANY-"},
      // RFC 3501's example.
      {"~peter/mail/\xE5\x8F\xB0\xE5\x8C\x97/\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
       "~peter/mail/&U,BTFw-/&ZeVnLIqe-"},
      {"INBOX", "INBOX"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_mailbox_name(c.name), c.want) << c.name;
}

TEST(QuoteString, EscapesAndRefusals) {
  EXPECT_EQ(quote_string("a\"b\\").value(), "\"a\\\"b\\\\\"");
  EXPECT_EQ(quote_string("").value(), "\"\"");
  EXPECT_EQ(quote_string("p\xC3\xA4ss").value(), "\"p\xC3\xA4ss\"");
  // The last value needs its explicit length, because construction from a C string would stop at
  // the NUL.
  for (std::string bad : {std::string("pass\r\nA1 DELETE INBOX"), std::string("a\nb"), std::string("a\rb"),
                          std::string("a\0b", 3)}) {
    auto r = quote_string(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, model::ErrorKind::Invalid);
    // The error must not echo the refused text, which may be a password.
    EXPECT_EQ(r.error().message.find("DELETE"), std::string::npos);
  }
}

// Ranges come out sorted, with ends in ascending order, and merged when they overlap or touch:
// 10:8 becomes 8:10 and joins 7 as 7:10. Bad items are dropped without failing the rest, so "1, 2"
// keeps only 1 because of the space.
TEST(UidSet, KeepsRanges) {
  using R = std::vector<UidRange>;
  struct Case {
    std::string text;
    R want;
  } cases[] = {
      {"1:3,7,10:8,x,5:*", {{1, 3}, {7, 10}}},
      {"12,9,1:3", {{1, 3}, {9, 9}, {12, 12}}},
      // A range wider than any per-range limit is still whole.
      {"1:2000000", {{1, 2000000}}},
      {"4294967295:1", {{1, 4294967295u}}},
      {"", {}},
      {"+4,,4,4294967295,4294967296", {{4, 4}, {4294967295u, 4294967295u}}},
      {"1, 2", {{1, 1}}},
      // UID 0 names no message; malformed ranges are skipped whole.
      {"0,0:3,:5,5:,1:2:3,*,-1,1:4294967296", {{1, 3}}},
      {"5:9,1:4,10,20:30,25:40", {{1, 10}, {20, 40}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_uid_set(c.text).ranges(), c.want) << c.text;

  const UidSet set = parse_uid_set("3:5,9,4294967295");
  EXPECT_EQ(set.count(), 5u);
  for (std::uint32_t uid : {3u, 4u, 5u, 9u, 4294967295u}) EXPECT_TRUE(set.contains(uid)) << uid;
  for (std::uint32_t uid : {0u, 1u, 2u, 6u, 8u, 10u, 4294967294u}) EXPECT_FALSE(set.contains(uid)) << uid;
  EXPECT_FALSE(UidSet().contains(1));
}

TEST(UidSet, MemoryFollowsTheRangesNotTheUidsTheyName) {
  // 199 bytes that, expanded, were 20 million UIDs.
  std::string text = "1:1000000";
  // 9 bytes plus 19 times 10 make the 199.
  for (int i = 0; i < 19; ++i) text += ",1:1000000";
  ASSERT_EQ(text.size(), 199u);
  EXPECT_EQ(parse_uid_set(text).ranges(), (std::vector<UidRange>{{1, 1000000}}));
  std::string spread;  // ranges apart stay apart, each still one entry
  // Range i starts at i * 2,000,000 + 1 and holds a million UIDs, so the gaps prevent merging and
  // the count is 20 million.
  for (std::uint32_t i = 0; i < 20; ++i) spread += fmt::format("{}:{},", i * 2'000'000 + 1, i * 2'000'000 + 1'000'000);
  const UidSet set = parse_uid_set(spread);
  EXPECT_EQ(set.ranges().size(), 20u);
  EXPECT_EQ(set.count(), 20'000'000u);
  EXPECT_TRUE(set.contains(1'000'000) && !set.contains(1'000'001) && set.contains(2'000'001));
  // A megabyte of the widest range, repeated, is one range.
  std::string wide;
  for (int i = 0; i < 80'000; ++i) wide += "1:4294967295,";
  const UidSet all = parse_uid_set(wide);
  EXPECT_EQ(all.ranges(), (std::vector<UidRange>{{1, 4294967295u}}));
  EXPECT_EQ(all.count(), 4294967295u);
}

// Parsing upper-cases the names and the lookup compares exactly, so callers must ask in upper
// case. The \Flagged lookup ignores case itself but does not trim.
TEST(Membership, CapabilityAndFlagged) {
  const std::vector<std::string> caps = parse_capability_list("IMAP4rev1 condstore  MOVE");
  EXPECT_EQ(caps, (std::vector<std::string>{"IMAP4REV1", "CONDSTORE", "MOVE"}));
  EXPECT_TRUE(has_capability(caps, "CONDSTORE"));
  EXPECT_FALSE(has_capability(caps, "condstore"));
  EXPECT_TRUE(has_flagged_flag(std::vector<std::string>{"\\Seen", "\\FLAGGED"}));
  EXPECT_FALSE(has_flagged_flag(std::vector<std::string>{"\\Flagged "}));
  EXPECT_FALSE(has_flagged_flag(std::vector<std::string>{}));
}

}  // namespace
}  // namespace morvane::imap
