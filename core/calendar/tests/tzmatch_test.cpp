/*
 * Checks how a time zone is found from a name, from a Windows alias or from its offset rules
 * alone. Name lookup and the two name tables are tested first, then the ordered candidate list,
 * and last match_zone, which combines rules and hints and reports how it decided. A zone that
 * nothing fits must come back with the caller's own rules.
 */
#include "morvane/calendar/tzmatch.hpp"

#include <gtest/gtest.h>

#include "../src/zone_tables.hpp"

namespace morvane::calendar {
namespace {

ZoneRules new_york_like(std::string name = "Custom Eastern") {
  // UTC-5 with daylight time at UTC-4, from the second Sunday in March to the first Sunday in
  // November, both at 02:00 (7200 seconds). The invented default name keeps it from matching by
  // name.
  return ZoneRules{std::move(name), -18000,
                   DaylightRules{-14400, {3, 2, 0, std::nullopt, 7200}, {11, 1, 0, std::nullopt, 7200}}};
}

std::string name_of(const std::optional<Zone>& z) { return z ? z->name() : "<none>"; }

TEST(ZoneFromName, NamesWindowsNamesAndPaths) {
  const std::pair<const char*, const char*> cases[] = {
      {"  \"Europe/Paris\"  ", "Europe/Paris"},
      {"eastern standard time", "America/New_York"},
      {"W. Europe Standard Time", "Europe/Berlin"},
      {"Pacific Daylight Time", "<none>"},
      {"", "<none>"},
      {"\"\"\"", "<none>"},
      {"Asia/Kolkata", "Asia/Kolkata"},
      {"/softwarestudio.org/Olson_20011030_5/America/New_York", "America/New_York"},
      {"/mozilla.org/20070129_1/Europe/Berlin", "Europe/Berlin"},
      {"utc", "UTC"},
  };
  // Quotes, outer spaces and letter case do not matter, and a path counts by the zone name at its
  // end. Daylight names such as "Pacific Daylight Time" find nothing.
  for (const auto& [text, want] : cases) EXPECT_EQ(name_of(Zone::from_name(text)), want) << text;
}

TEST(ZoneTables, SortedAndConsistent) {
  auto by_first = [](const ZoneNamePair& a, const ZoneNamePair& b) { return a.first < b.first; };
  EXPECT_TRUE(std::is_sorted(kWindowsToIana.begin(), kWindowsToIana.end(), by_first));
  // Comparing neighbours finds every duplicate key only because the table is sorted, so this
  // relies on the check above.
  EXPECT_TRUE(std::adjacent_find(kWindowsToIana.begin(), kWindowsToIana.end(),
                                 [](auto& a, auto& b) { return a.first == b.first; }) == kWindowsToIana.end());
  EXPECT_TRUE(std::is_sorted(kIanaToWindows.begin(), kIanaToWindows.end(), by_first));
  EXPECT_TRUE(std::adjacent_find(kIanaToWindows.begin(), kIanaToWindows.end(),
                                 [](auto& a, auto& b) { return a.first == b.first; }) == kIanaToWindows.end());
  EXPECT_EQ(kWindowsToIana.front().first, "AUS Central Standard Time");  // capitals sort first
  // Each Windows name's primary IANA name maps back to it.
  for (const auto& row : kWindowsToIana) EXPECT_EQ(iana_to_windows(row.second), row.first) << row.first;
  EXPECT_EQ(iana_to_windows("Asia/Calcutta"), "India Standard Time");
  EXPECT_EQ(iana_to_windows("Asia/Kolkata"), std::nullopt);
  EXPECT_EQ(iana_to_windows("America/Toronto"), "Eastern Standard Time");
  // Unlike Zone::from_name, this lookup is case-sensitive.
  EXPECT_EQ(iana_to_windows("america/toronto"), std::nullopt);
}

TEST(ZoneCandidates, PreferredFirstNoDuplicates) {
  const auto& c = match_candidates();
  // Guards the index 24 below. The names are then copied and sorted separately, because the order
  // of the candidates themselves carries the preference.
  ASSERT_GE(c.size(), 25u);
  EXPECT_EQ(c.front().name(), "America/New_York");
  EXPECT_EQ(c[24].name(), "UTC");
  std::vector<std::string> names;
  for (const auto& z : c) names.push_back(z.name());
  std::sort(names.begin(), names.end());
  EXPECT_TRUE(std::adjacent_find(names.begin(), names.end()) == names.end());
}

struct MatchCase {
  const char* what;
  ZoneRules rules;
  std::vector<std::string> hints;
  const char* zone;
  ZoneMatch how;
};

TEST(MatchZone, Table) {
  // Toronto shares New York's rules, so only the hint can select it. The approximate case keeps
  // the offsets and Sundays but moves the changes to 03:00 and 01:00. Denver is accepted for rules
  // without daylight time because its standard offset, -25200, agrees. UTC+15 and UTC+3:15 (11700
  // seconds) find no zone.
  const MatchCase cases[] = {
      {"rules alone", new_york_like(), {}, "America/New_York", ZoneMatch::ByRules},
      {"windows alias", new_york_like(), {"Eastern Standard Time"}, "America/New_York", ZoneMatch::ByAlias},
      {"iana hint", new_york_like(), {"America/Toronto"}, "America/Toronto", ZoneMatch::ByName},
      {"approximate",
       ZoneRules{"Approx", -18000, DaylightRules{-14400, {3, 2, 0, std::nullopt, 10800}, {11, 1, 0, std::nullopt, 3600}}},
       {},
       "America/New_York",
       ZoneMatch::Approximate},
      {"same standard offset", ZoneRules{"MST", -25200, std::nullopt}, {"America/Denver"}, "America/Denver", ZoneMatch::ByName},
      {"india", ZoneRules{"IST", 19800, std::nullopt}, {}, "Asia/Kolkata", ZoneMatch::ByRules},
      {"zero", ZoneRules{"Z0", 0, std::nullopt}, {}, "UTC", ZoneMatch::ByRules},
      {"fifteen hours", ZoneRules{"Far", 54000, std::nullopt}, {}, "Far", ZoneMatch::Unmatched},
      {"quarter hour", ZoneRules{"Odd", 3 * 3600 + 900, std::nullopt}, {}, "Odd", ZoneMatch::Unmatched},
  };
  for (const auto& c : cases) {
    for (int pass = 0; pass < 2; ++pass) {  // the second pass comes from the memo
      auto [zone, how] = match_zone(c.rules, c.hints, 2026);
      EXPECT_EQ(zone.name(), c.zone) << c.what;
      EXPECT_EQ(how, c.how) << c.what;
      if (c.how == ZoneMatch::Unmatched) {
        ASSERT_TRUE(zone.rules()) << c.what;
        EXPECT_EQ(**zone.rules(), c.rules) << c.what;
      } else {
        EXPECT_TRUE(zone.is_iana()) << c.what;
      }
    }
  }
}

}  // namespace
}  // namespace morvane::calendar
