/*
 * Checks time zones from the system database and from own rule sets: name lookup, conversion
 * between local time and UTC, the yearly rules worked out for a zone, and the parsing of POSIX
 * rule text. Expected instants are built with utc_ms and compared with offset_at and local_to_utc,
 * above all around the changes of offset. The last test uses the zdump tool as an independent
 * reference and is skipped when that gives no output.
 */
#include "morvane/calendar/zone.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>

#include "../src/posix_tz.hpp"
#include "morvane/model/datetime.hpp"

namespace morvane::calendar {
namespace {

// Returns milliseconds since 1970. The tests use it for true UTC instants and also for wall-clock
// readings written as if they were UTC, which is the form local_to_utc takes. The second day of
// 1970 at 01:00 gives 90000000.
std::int64_t utc_ms(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
  return (model::days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s) * 1000;
}

Zone iana(const char* name) {
  auto z = iana_zone_by_name(name);
  // An ASSERT cannot be used in a function that returns a value, so a missing zone is recorded as
  // a failure and the test goes on with UTC.
  EXPECT_TRUE(z.has_value()) << name;
  return z.value_or(Zone::utc());
}

ZoneRules sydney_rules() {
  // Daylight time starts in October and ends in April, so it spans the turn of the year. Each time
  // of day is read on the clock in force before the change: 02:00 standard, 03:00 daylight.
  return ZoneRules{"Own Sydney", 36000, DaylightRules{39600, {10, 1, 0, std::nullopt, 7200}, {4, 1, 0, std::nullopt, 10800}}};
}

TEST(ZoneNames, UtcSpellingsAndExactLookup) {
  for (const char* n : {"utc", "Gmt", "z", " UTC "}) {
    auto z = iana_zone_by_name(n);
    ASSERT_TRUE(z) << n;
    EXPECT_EQ(z->name(), "UTC");
  }
  EXPECT_FALSE(iana_zone_by_name("america/new_york"));
  EXPECT_FALSE(iana_zone_by_name(""));
  // Links are entries of their own and keep the name asked for.
  EXPECT_EQ(iana("Asia/Calcutta").name(), "Asia/Calcutta");
  EXPECT_EQ(iana("Asia/Kolkata").name(), "Asia/Kolkata");
  EXPECT_NE(iana("Asia/Calcutta"), iana("Asia/Kolkata"));
  EXPECT_EQ(iana("America/Coyhaique").name(), "America/Coyhaique");
  const auto& names = iana_zone_names();
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

TEST(ZoneLocal, NewYorkGapAndOverlap) {
  // In the gap the offset before the change applies: 02:30 plus five hours is 07:30 UTC, which
  // reads 03:30 at the new offset. In the overlap 01:30 could be 05:30 or 06:30 UTC, and the first
  // is taken.
  const Zone ny = iana("America/New_York");
  // 02:30 lies in the spring gap: lands at 03:30 daylight time.
  EXPECT_EQ(ny.local_to_utc(utc_ms(2026, 3, 8, 2, 30)), utc_ms(2026, 3, 8, 7, 30));
  // 01:30 happens twice in November: the earlier instant.
  EXPECT_EQ(ny.local_to_utc(utc_ms(2026, 11, 1, 1, 30)), utc_ms(2026, 11, 1, 5, 30));
  EXPECT_EQ(ny.local_to_utc(utc_ms(2026, 7, 1, 9, 0) + 250), utc_ms(2026, 7, 1, 13, 0) + 250);
  EXPECT_EQ(ny.offset_at(utc_ms(2026, 3, 8, 6, 59, 59)), -18000);
  EXPECT_EQ(ny.offset_at(utc_ms(2026, 3, 8, 7)), -14400);
}

TEST(ZoneLocal, OwnRulesLikeSydney) {
  const Zone z = Zone::from_rules(sydney_rules());
  EXPECT_EQ(z.local_to_utc(utc_ms(2026, 10, 4, 2, 30)), utc_ms(2026, 10, 3, 16, 30));
  EXPECT_EQ(z.offset_at(utc_ms(2026, 7, 1)), 36000);
  EXPECT_EQ(z.offset_at(utc_ms(2026, 1, 15)), 39600);
  // Overlap on 5 April 2026 (02:00-03:00 twice): the larger offset, the earlier instant.
  EXPECT_EQ(z.local_to_utc(utc_ms(2026, 4, 5, 2, 30)), utc_ms(2026, 4, 4, 15, 30));
  EXPECT_EQ(z.name(), "Own Sydney");
}

TEST(ZoneRulesEval, DegenerateRules) {
  // 31 April never exists: standard offset all year.
  ZoneRules never{"x", 3600, DaylightRules{7200, {4, 0, 0, 31u, 7200}, {10, 5, 0, std::nullopt, 7200}}};
  EXPECT_EQ(never.offset_at(utc_ms(2026, 6, 1)), 3600);
  EXPECT_FALSE(transition_in_year({4, 0, 0, 31u, 0}, 2026));
  // Week 0 without a day: no date.
  EXPECT_FALSE(transition_in_year({3, 0, 0, std::nullopt, 0}, 2026));
  // Both changes on the same instant: daylight all year.
  ZoneRules same{"y", 3600, DaylightRules{7200, {3, 5, 0, std::nullopt, 3600}, {3, 5, 0, std::nullopt, 7200}}};
  // The start at 01:00 less one hour and the end at 02:00 less two hours are both midnight UTC on
  // 29 March, so neither span has a length and daylight is chosen.
  EXPECT_EQ(same.offset_at(utc_ms(2026, 1, 10)), 7200);
  EXPECT_EQ(same.offset_at(utc_ms(2026, 8, 10)), 7200);
  // Excess time moves the date; negative times move it back.
  EXPECT_EQ(transition_in_year({3, 5, 0, std::nullopt, 86400 + 3600}, 2026), (model::days_from_civil(2026, 3, 30) * 86400) + 3600);
  // The result is in seconds of local time, unlike the milliseconds of offset_at. One hour before
  // Sunday 29 March is 23:00 on the 28th, or 82800 seconds into that day.
  EXPECT_EQ(transition_in_year({3, 5, 0, std::nullopt, -3600}, 2026), (model::days_from_civil(2026, 3, 28) * 86400) + 82800);
}

TEST(ZoneRulesEval, NthWeekday) {
  EXPECT_EQ(nth_weekday_of_month(2026, 3, 0, 2), model::days_from_civil(2026, 3, 8));
  EXPECT_EQ(nth_weekday_of_month(2026, 3, 0, -1), model::days_from_civil(2026, 3, 29));
  // March 2026 has Sundays on 1, 8, 15, 22 and 29, so a fifth exists; April has four, and asking
  // for a fifth gives nothing. Week 5 of a TransitionRule differs, as it means the last one.
  EXPECT_EQ(nth_weekday_of_month(2026, 3, 0, 5), model::days_from_civil(2026, 3, 29));
  EXPECT_FALSE(nth_weekday_of_month(2026, 3, 0, 6));
  EXPECT_FALSE(nth_weekday_of_month(2026, 4, 0, 5));
  EXPECT_FALSE(nth_weekday_of_month(2026, 13, 0, 1));
  EXPECT_FALSE(nth_weekday_of_month(2026, 3, 0, 0));
}

struct DerivedCase {
  const char* zone;
  std::int32_t standard;
  std::optional<DaylightRules> daylight;
};

TEST(ZoneDerivation, YearRulesOfDatabaseZones) {
  const DerivedCase cases[] = {
      {"America/New_York", -18000, DaylightRules{-14400, {3, 2, 0, std::nullopt, 7200}, {11, 1, 0, std::nullopt, 7200}}},
      {"Europe/London", 0, DaylightRules{3600, {3, 5, 0, std::nullopt, 3600}, {10, 5, 0, std::nullopt, 7200}}},
      {"Europe/Berlin", 3600, DaylightRules{7200, {3, 5, 0, std::nullopt, 7200}, {10, 5, 0, std::nullopt, 10800}}},
      {"Australia/Sydney", 36000, DaylightRules{39600, {10, 1, 0, std::nullopt, 7200}, {4, 1, 0, std::nullopt, 10800}}},
      {"Asia/Tokyo", 32400, std::nullopt},
  };
  for (const auto& c : cases) {
    const Zone z = iana(c.zone);
    for (int pass = 0; pass < 2; ++pass) {  // the second pass is served by the memo
      const ZoneRules r = zone_rule_transitions(z, 2026);
      EXPECT_EQ(r.name, c.zone);
      EXPECT_EQ(r.standard_offset, c.standard) << c.zone;
      EXPECT_EQ(r.daylight, c.daylight) << c.zone;
    }
    // The name takes no part in this comparison, whereas equality of two Zone values does depend
    // on it.
    EXPECT_TRUE(zone_matches_rules(z, ZoneRules{"any name", c.standard, c.daylight}, 2026));
  }
  EXPECT_EQ(zone_rule_transitions(iana("Asia/Tokyo"), 1999).daylight, std::nullopt);
  // The own rule set equal to Sydney's matches Sydney.
  EXPECT_TRUE(zone_matches_rules(iana("Australia/Sydney"), sydney_rules(), 2026));
  // Brisbane shares Sydney's standard offset but has no daylight time, so comparing standard
  // offsets alone would wrongly match.
  EXPECT_FALSE(zone_matches_rules(iana("Australia/Brisbane"), sydney_rules(), 2026));
}

TEST(ZoneDerivation, TransitionsFoundToTheSecond) {
  const auto ts = zone_transitions_in_year(iana("America/New_York"), 2026);
  ASSERT_EQ(ts.size(), 2u);
  // Instants here are in seconds, followed by the offsets before and after. 02:00 at -18000 is
  // 07:00 UTC, and 02:00 at -14400 is 06:00 UTC.
  EXPECT_EQ(ts[0], (ZoneTransition{utc_ms(2026, 3, 8, 7) / 1000, -18000, -14400}));
  EXPECT_EQ(ts[1], (ZoneTransition{utc_ms(2026, 11, 1, 6) / 1000, -14400, -18000}));
  EXPECT_TRUE(zone_transitions_in_year(iana("Asia/Tokyo"), 2026).empty());
}

TEST(ZoneValue, CopiesShareOwnRules) {
  const Zone a = Zone::from_rules(sydney_rules());
  const Zone b = a;
  EXPECT_EQ(a.rules()->get(), b.rules()->get());
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, Zone::from_rules(sydney_rules()));
  ZoneRules other = sydney_rules();
  other.name = "Other";
  EXPECT_NE(a, Zone::from_rules(other));
}

TEST(ZoneBeyondListedTransitions, YearlyRulesContinue) {
  // Debian's files list transitions up to 2037; the footer's rules carry on after that.
  const Zone ny = iana("America/New_York");
  EXPECT_EQ(ny.offset_at(utc_ms(2040, 7, 1)), -14400);
  EXPECT_EQ(ny.offset_at(utc_ms(2040, 12, 1)), -18000);
  EXPECT_EQ(ny.local_to_utc(utc_ms(2040, 3, 11, 2, 30)), utc_ms(2040, 3, 11, 7, 30));
  EXPECT_EQ(ny.local_to_utc(utc_ms(2040, 11, 4, 1, 30)), utc_ms(2040, 11, 4, 5, 30));
  const ZoneRules r = zone_rule_transitions(ny, 2045);
  EXPECT_EQ(r.daylight, (DaylightRules{-14400, {3, 2, 0, std::nullopt, 7200}, {11, 1, 0, std::nullopt, 7200}}));
}

TEST(ZoneBeyondListedTransitions, PosixRuleText) {
  auto dublin = parse_posix_tz("IST-1GMT0,M10.5.0,M3.5.0/1");
  ASSERT_TRUE(dublin);
  // POSIX offsets count westwards, so IST-1 means +3600. Dublin's winter time is the "daylight"
  // part with offset 0, starting in October, and a change without a time of day falls at 02:00.
  EXPECT_EQ(*dublin, (ZoneRules{"", 3600, DaylightRules{0, {10, 5, 0, std::nullopt, 7200}, {3, 5, 0, std::nullopt, 3600}}}));
  auto lord_howe = parse_posix_tz("<+1030>-10:30<+11>-11,M10.1.0,M4.1.0");
  ASSERT_TRUE(lord_howe);
  EXPECT_EQ(lord_howe->standard_offset, 37800);
  EXPECT_EQ(lord_howe->daylight->offset, 39600);
  auto nuuk = parse_posix_tz("<-02>2<-01>,M3.5.0/-1,M10.5.0/0");
  ASSERT_TRUE(nuuk);
  // The text gives no daylight offset, so it is one hour ahead of the standard -7200. The /-1 puts
  // the start at 23:00 on the day before.
  EXPECT_EQ(nuuk->daylight->offset, -3600);
  EXPECT_EQ(nuuk->daylight->start.time, -3600);
  EXPECT_EQ(parse_posix_tz("<-04>4<-03>,M9.1.6/24,M4.1.6/24")->daylight->end.time, 86400);
  EXPECT_EQ(parse_posix_tz("JST-9"), (ZoneRules{"", 32400, std::nullopt}));
  for (const char* bad : {"", "EST", "EST5EDT,J60,J300", "EST5EDT,M13.1.0,M11.1.0", "EST5EDT,M3.2.0", "<EST5"})
    EXPECT_FALSE(parse_posix_tz(bad)) << bad;
}

// Offsets against zdump's listing of the same instants (transitions and the second before each).
TEST(ZoneOffsets, AgreeWithZdump) {
  const char* zones[] = {"America/New_York", "Europe/London", "Australia/Sydney", "Asia/Kolkata",
                         "America/Santiago", "Australia/Lord_Howe", "Asia/Tehran", "Pacific/Chatham",
                         "Europe/Dublin", "America/Nuuk"};
  std::string cmd = "zdump -v -c 1990,2046";
  for (auto z : zones) cmd += std::string(" ") + z;
  cmd += " 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
  if (!pipe) GTEST_SKIP() << "zdump not available";
  std::string out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, pipe.get())) out.append(buf, n);
  // popen starts a shell and so succeeds even when zdump is not installed; empty output is what
  // reveals that.
  if (out.empty()) GTEST_SKIP() << "zdump produced no output";
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::istringstream lines(out);
  std::string line;
  int checked = 0;
  while (std::getline(lines, line)) {
    // "Zone  Sun Mar  8 06:59:59 2026 UT = Sun Mar  8 01:59:59 2026 EST isdst=0 gmtoff=-18000"
    std::istringstream in(line);
    std::string zone, wd, mon, hms, ut;
    int day = 0, year = 0;
    if (!(in >> zone >> wd >> mon >> day >> hms >> year >> ut) || ut != "UT") continue;
    const auto g = line.find("gmtoff=");
    if (g == std::string::npos) continue;
    unsigned m = 0;
    for (unsigned i = 0; i < 12; ++i)
      if (mon == kMonths[i]) m = i + 1;
    int h = 0, mi = 0, s = 0;
    if (m == 0 || std::sscanf(hms.c_str(), "%d:%d:%d", &h, &mi, &s) != 3) continue;
    const int expected = std::stoi(line.substr(g + 7));
    EXPECT_EQ(iana(zone.c_str()).offset_at(utc_ms(year, m, static_cast<unsigned>(day), h, mi, s)), expected) << line;
    ++checked;
  }
  // Lines that do not fit the expected layout are skipped above, so without this minimum a changed
  // zdump format would let the test pass with nothing compared.
  EXPECT_GT(checked, 100);
}

}  // namespace
}  // namespace morvane::calendar
