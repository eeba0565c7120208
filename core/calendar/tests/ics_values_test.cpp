/*
 * Tests the small parsers and formatters for single iCalendar values: dates, date-times,
 * durations, UTC offsets, method names, zone names and UNTIL. Tables pair an input with its
 * expected result, where nullopt means the text is rejected. They pin down how lenient the parsers
 * are, so some malformed inputs are expected to give a value.
 */
#include <gtest/gtest.h>

#include "morvane/calendar/ics.hpp"

namespace morvane::calendar {
namespace {

constexpr std::int64_t kDay = 86'400'000;
std::int64_t wall(std::int64_t y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
  IcsDateTime t{{y, m, d}, static_cast<std::uint32_t>(hh * 3600 + mm * 60 + ss), false};
  return t.wallclock_ms();
}
// The name must be a known IANA zone, as the result is dereferenced unchecked.
Zone named(std::string_view n) { return *iana_zone_by_name(n); }

TEST(IcsTimeValues, DatesAndDateTimes) {
  EXPECT_TRUE(parse_ics_date("20240229"));
  EXPECT_FALSE(parse_ics_date("20230229"));
  EXPECT_FALSE(parse_ics_date("2024022"));
  // Text after the eight digits is ignored, while seven digits are too few.
  auto d = parse_ics_date("20240301abc");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->days() * kDay, wall(2024, 3, 1));

  struct Case {
    std::string_view text;
    std::optional<std::int64_t> wallclock;
    bool utc;
  };
  // An hour of 25 rejects the value, but a short time or a lower-case t leaves just the date, read
  // as midnight. A leap second is lowered to 59, and blanks around the text are allowed.
  const Case cases[] = {
      {"20240301T250000", std::nullopt, false},
      {"20240301T1230", wall(2024, 3, 1), false},
      {"20240301T235960Z", wall(2024, 3, 1, 23, 59, 59), true},
      {"20240301t123000", wall(2024, 3, 1), false},
      {" 20240301T090000 ", wall(2024, 3, 1, 9), false},
  };
  for (const auto& c : cases) {
    auto v = parse_ics_datetime(c.text);
    ASSERT_EQ(v.has_value(), c.wallclock.has_value()) << c.text;
    if (!v) continue;
    EXPECT_EQ(v->wallclock_ms(), *c.wallclock) << c.text;
    EXPECT_EQ(v->utc, c.utc) << c.text;
  }
}

TEST(IcsTimeValues, Durations) {
  // Hours need the T before them and the unit letters are case-sensitive. Digits without a unit
  // add nothing, repeated units add up (P1D1D is two days), and a number too large to hold is
  // rejected.
  const std::pair<std::string_view, std::optional<std::int64_t>> cases[] = {
      {"P", 0},          {"PT", 0},         {"P1H", std::nullopt}, {"PT15M", 900'000}, {"pt15m", std::nullopt},
      {"PT5", 0},        {"PT1H30M", 5'400'000}, {"-P1W", -604'800'000}, {"P1DT12H", 129'600'000},
      {"P1D1D", 172'800'000}, {"-", std::nullopt}, {"", std::nullopt}, {"-PT15M", -900'000},
      {"-P1DT1H", -90'000'000}, {"PT99999999999999999999S", std::nullopt}, {"PTM", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_ics_duration(text), want) << text;
}

TEST(IcsTimeValues, UtcOffsets) {
  // Two hour digits are required and the sign is optional. Minutes count only as a full pair of
  // digits, so +053 is read as five hours, 18000 seconds.
  const std::pair<std::string_view, std::optional<std::int32_t>> cases[] = {
      {"+053", 18'000}, {"+05ab", 18'000}, {"+x500", std::nullopt}, {"+0530", 19'800}, {"-0800", -28'800},
      {"+01", 3600},    {"0100", 3600},    {"", std::nullopt},      {"+5", std::nullopt}, {"+010101", 3661},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_utc_offset(text), want) << text;
  for (std::int32_t s : {3600, -18'000, 19'800, 0, 3661, -3661})
    EXPECT_EQ(parse_utc_offset(format_utc_offset(s)), s);
  EXPECT_EQ(format_utc_offset(3661), "+010101");
  EXPECT_EQ(format_utc_offset(0), "+0000");
  EXPECT_EQ(format_utc_offset(-18'000), "-0500");
}

TEST(IcsTimeValues, MethodsAndTzid) {
  EXPECT_EQ(parse_itip_method("request"), ItipMethod::Request);
  EXPECT_EQ(parse_itip_method(" Reply "), ItipMethod::Reply);
  EXPECT_EQ(parse_itip_method("DeclineCounter"), ItipMethod::DeclineCounter);
  EXPECT_FALSE(parse_itip_method("REQUESTS"));
  EXPECT_FALSE(parse_itip_method(""));

  BlockZones zones;
  const std::string quoted = "\"Europe/Berlin\"";
  EXPECT_EQ(resolve_tzid(&quoted, zones)->name(), "Europe/Berlin");
  EXPECT_FALSE(resolve_tzid(nullptr, zones));
  // The seven-hour offset is deliberately wrong for Berlin, so the result shows which of the two
  // zones was chosen.
  ZoneRules own{"Europe/Berlin", 7 * 3600, std::nullopt};
  zones.by_tzid.emplace("Europe/Berlin", Zone::from_rules(own));
  const std::string plain = "Europe/Berlin";
  EXPECT_EQ(resolve_tzid(&plain, zones)->offset_at(0), 7 * 3600) << "the file's own VTIMEZONE wins";
}

TEST(IcsTimeValues, UntilReadingAndWriting) {
  const TimeBasis berlin = TimeBasis::zoned(named("Europe/Berlin"));
  // A date as UNTIL includes its whole last day: 23:59:59 in Berlin is 22:59:59 UTC.
  EXPECT_EQ(until_to_utc(berlin, "20241231"), wall(2024, 12, 31, 22, 59, 59));
  EXPECT_EQ(until_to_utc(berlin, "20241231T120000Z"), wall(2024, 12, 31, 12));
  EXPECT_EQ(until_to_utc(berlin, "20241231T120000"), wall(2024, 12, 31, 11));
  EXPECT_EQ(until_to_utc(TimeBasis::floating(), "20241231"), wall(2024, 12, 31, 23, 59, 59));
  // A floating series keeps the clock reading and ignores the Z; an all-day series keeps just the
  // date.
  EXPECT_EQ(until_to_utc(TimeBasis::floating(), "20241231T120000Z"), wall(2024, 12, 31, 12));
  EXPECT_EQ(until_to_utc(TimeBasis::all_day(), "20241231T120000Z"), wall(2024, 12, 31));
  EXPECT_FALSE(until_to_utc(TimeBasis::all_day(), "2024"));
  EXPECT_EQ(format_until(berlin, wall(2024, 12, 31, 22, 59, 59)), "20241231T225959Z");
  EXPECT_EQ(format_until(TimeBasis::floating(), wall(2024, 12, 31, 9)), "20241231T090000");
  EXPECT_EQ(format_until(TimeBasis::all_day(), wall(2024, 12, 31)), "20241231");
}

}  // namespace
}  // namespace morvane::calendar
