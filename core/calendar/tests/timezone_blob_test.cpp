/*
 * Checks the conversion between time zones and the Base64 text of the 172-byte TimeZone blob, in
 * both directions. Writing goes from a Zone through TimeZoneInfo to bytes and then to text;
 * reading runs those steps backwards and ends with a search for a matching zone. Some tests pin
 * exact text or error messages, others send a value out and back and compare the two.
 */
#include "morvane/calendar/timezone_blob.hpp"

#include <gtest/gtest.h>

namespace morvane::calendar {
namespace {

// Built independently with Python's struct and base64 modules.
constexpr std::string_view kNewYork2026 =
    "LAEAAEUAYQBzAHQAZQByAG4AIABTAHQAYQBuAGQAYQByAGQAIABUAGkAbQBlAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAsAAAABAAIAAAAAAAAA"
    "AAAAAEUAYQBzAHQAZQByAG4AIABEAGEAeQBsAGkAZwBoAHQAIABUAGkAbQBlAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAMAAAACAAIAAAAAAAAA"
    "xP///w==";
constexpr std::string_view kBerlin2026 =
    "xP///1cALgAgAEUAdQByAG8AcABlACAAUwB0AGEAbgBkAGEAcgBkACAAVABpAG0AZQAAAAAAAAAAAAAAAAAAAAAAAAAAAAoAAAAFAAMAAAAAAAAA"
    "AAAAAFcALgAgAEUAdQByAG8AcABlACAARABhAHkAbABpAGcAaAB0ACAAVABpAG0AZQAAAAAAAAAAAAAAAAAAAAAAAAAAAAMAAAAFAAIAAAAAAAAA"
    "xP///w==";

// The lookup result is dereferenced unchecked, so pass only names that the lookup knows.
Zone named(std::string_view n) { return *iana_zone_by_name(n); }

TEST(TimeZoneBlob, WritesNewYorkAndBerlinByteExact) {
  EXPECT_EQ(zone_to_timezone_blob(named("America/New_York"), 2026), kNewYork2026);
  EXPECT_EQ(zone_to_timezone_blob(named("Europe/Berlin"), 2026), kBerlin2026);
  // 172 bytes make 57 full groups of three with one byte over, hence 58 groups of four characters,
  // or 232 with the padding.
  EXPECT_EQ(zone_to_timezone_blob(named("Europe/Berlin"), 2026).size(), 232u);
}

TEST(TimeZoneBlob, ZoneWithoutTableRowUsesItsNameAndNoDates) {
  // The name tables give Asia/Kolkata no Windows name (tzmatch_test.cpp pins that), so the IANA
  // name fills both name fields. A bias is the number of minutes to add to local time to reach
  // UTC, which turns UTC+5:30 into -330.
  const TimeZoneInfo info = build_timezone_info(named("Asia/Kolkata"), 2026);
  EXPECT_EQ(info.standard_name, "Asia/Kolkata");
  EXPECT_EQ(info.daylight_name, "Asia/Kolkata");
  EXPECT_EQ(info.bias, -330);
  EXPECT_EQ(info.standard_date, SystemTime{});
  EXPECT_EQ(info.daylight_date, SystemTime{});
  EXPECT_EQ(info.standard_bias, 0);
  EXPECT_EQ(info.daylight_bias, 0);
}

TEST(TimeZoneBlob, NewYorkReadsBackByAlias) {
  auto r = timezone_blob_to_zone(kNewYork2026, 2026);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->first.name(), "America/New_York");
  // The match must be credited to the Windows name in the blob; equal rules without a usable name
  // would give ByRules.
  EXPECT_EQ(r->second, ZoneMatch::ByAlias);
}

TEST(TimeZoneBlob, EmptyBlobIsUtc) {
  const std::array<std::uint8_t, kTimeZoneBlobSize> zero{};
  // With no names in the blob, the name is made up from the bias. The full search must still find
  // the real UTC zone instead of keeping that made-up name.
  const ZoneRules rules = rules_from_timezone_info(*parse_timezone_blob(zero));
  EXPECT_EQ(rules.name, "UTC+0");
  EXPECT_EQ(rules.standard_offset, 0);
  auto r = timezone_blob_to_zone(base64_encode(zero), 2026);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->first.name(), "UTC");
}

TEST(TimeZoneBlob, RulesFromInfo) {
  TimeZoneInfo info;
  info.bias = 300;
  info.daylight_date = {0, 3, 0, 2, 2, 0, 0, 0};
  info.standard_date = {0, 11, 0, 1, 2, 0, 0, 0};
  info.daylight_bias = info.standard_bias = 0;
  EXPECT_EQ(rules_from_timezone_info(info).name, "UTC-300");
  // Both transition dates are set, but the offset would be the same all year, so dates alone must
  // not create daylight time.
  EXPECT_FALSE(rules_from_timezone_info(info).daylight.has_value()) << "equal biases mean no daylight time";
  info.bias = -60;
  info.daylight_bias = -60;
  info.daylight_date.day = 9;  // above 5 reads as last
  const ZoneRules r = rules_from_timezone_info(info);
  EXPECT_EQ(r.name, "UTC+60");
  ASSERT_TRUE(r.daylight.has_value());
  // The biases add up and change sign: -(-60 + -60) is 120 minutes, or 7200 seconds east of UTC.
  EXPECT_EQ(r.daylight->offset, 7200);
  EXPECT_EQ(r.daylight->start, (TransitionRule{3, 5, 0, std::nullopt, 7200}));
}

TEST(TimeZoneBlob, SizeAndBase64Errors) {
  std::vector<std::uint8_t> b171(171), b200(200);
  b200[0] = 0x2C;
  b200[1] = 0x01;
  auto short_r = decode_timezone_blob(base64_encode(b171));
  ASSERT_FALSE(short_r.has_value());
  EXPECT_EQ(short_r.error(), "TimeZone blob is 171 bytes, want 172");
  // Bytes after the 172nd are tolerated, while one byte too few is an error. The two bytes set
  // above are the low end of a little-endian bias: 0x012C is 300.
  auto long_r = decode_timezone_blob(base64_encode(b200));
  ASSERT_TRUE(long_r.has_value());
  EXPECT_EQ(long_r->bias, 300);
  std::string broken(kNewYork2026);
  broken.insert(40, "\r\n");
  auto br = decode_timezone_blob(broken);
  ASSERT_FALSE(br.has_value());
  EXPECT_TRUE(br.error().starts_with("TimeZone base64: ")) << br.error();
  // Surrounding white space is trimmed.
  EXPECT_TRUE(decode_timezone_blob(std::string(" ") + std::string(kNewYork2026) + "\n").has_value());
}

TEST(TimeZoneBlob, BiasesBeyondADayAreRefused) {
  const auto blob = [](std::int32_t bias, std::int32_t standard, std::int32_t daylight) {
    TimeZoneInfo info;
    info.bias = bias;
    info.standard_bias = standard;
    info.daylight_bias = daylight;
    info.standard_date = {0, 11, 0, 1, 2, 0, 0, 0};
    info.daylight_date = {0, 3, 0, 2, 2, 0, 0, 0};
    return base64_encode(write_timezone_blob(info));
  };
  // Values of a hostile server: bias × 60 does not fit the rules' 32-bit seconds.
  for (const std::string& bad : {blob(-414891700, 1111572801, 1094797633), blob(1441, 0, 0),
                                 blob(-1440, 0, -1), blob(0, 0, 1441)}) {
    // Sums count as well as single fields: -1440 with a daylight bias of -1 totals -1441 and is
    // refused. A total of exactly -1440 is allowed, as -1380 with -60 shows below.
    auto info = decode_timezone_blob(bad);
    ASSERT_FALSE(info.has_value());
    EXPECT_TRUE(info.error().starts_with("TimeZone blob bias of ")) << info.error();
    EXPECT_FALSE(timezone_blob_to_zone(bad, 2026).has_value());
  }
  // The farthest real offsets (UTC+14, UTC-12, with an hour of daylight time) read and write back.
  for (const std::string& good : {blob(-840, 0, -60), blob(720, 0, -60), blob(-1380, 0, -60)}) {
    auto zone = timezone_blob_to_zone(good, 2026);
    ASSERT_TRUE(zone.has_value()) << zone.error();
    EXPECT_TRUE(decode_timezone_blob(zone_to_timezone_blob(zone->first, 2026)).has_value());
  }
}

TEST(TimeZoneBlob, Base64IsStrict) {
  const std::uint8_t ab[] = {'a', 'b'};
  EXPECT_EQ(base64_encode(ab), "YWI=");
  EXPECT_EQ(base64_decode("YWI=").value(), std::vector<std::uint8_t>({'a', 'b'}));
  // Stray trailing bits (YWJ=, YW==), missing or misplaced padding, white space, data after "=".
  for (std::string_view bad : {"YWJ=", "YW==", "YWI", "YQ=a", "Y===", "YW I", "YWI=YWI=", "YW-="})
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
  EXPECT_EQ(base64_decode("YQ==").value(), std::vector<std::uint8_t>({'a'}));
}

TEST(TimeZoneBlob, LongNamesKeepThirtyOneUnits) {
  TimeZoneInfo info;
  info.standard_name = std::string(40, 'x');
  // The emoji needs two UTF-16 units, here the 31st and 32nd. Only the first is kept, and half a
  // pair reads back as U+FFFD, the three bytes expected below.
  info.daylight_name = std::string(30, 'y') + "\xF0\x9F\x98\x80";  // pair straddles the limit
  auto back = parse_timezone_blob(write_timezone_blob(info));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->standard_name, std::string(31, 'x'));
  EXPECT_EQ(back->daylight_name, std::string(30, 'y') + "\xEF\xBF\xBD");
}

TEST(TimeZoneBlob, DayOfMonthRuleSurvivesAsAbsoluteDate) {
  ZoneRules rules;
  rules.name = "Own";
  rules.standard_offset = 3600;
  // The recurring form of a date names the nth weekday of a month and cannot say 21 March, so such
  // a rule is written with a year. Reading has to drop the year again for the rules to compare
  // equal.
  rules.daylight = DaylightRules{7200, TransitionRule{3, 0, 0, 21u, 7200}, TransitionRule{9, 0, 0, 22u, 10800}};
  const Zone own = Zone::from_rules(rules);
  const TimeZoneInfo info = build_timezone_info(own, 2026);
  EXPECT_NE(info.daylight_date.year, 0);
  EXPECT_EQ(info.daylight_date.day, 21);
  const ZoneRules back = rules_from_timezone_info(*parse_timezone_blob(write_timezone_blob(info)));
  ASSERT_TRUE(back.daylight.has_value());
  EXPECT_EQ(back.daylight->start, rules.daylight->start);
  EXPECT_EQ(back.daylight->end, rules.daylight->end);
}

}  // namespace
}  // namespace morvane::calendar
