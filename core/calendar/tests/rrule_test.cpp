/*
 * Exercises recurrence rules in two stages: text is parsed into an RRule and written back, then a
 * parsed rule is expanded into day numbers. Text cases go through parse_ok, which supplies the
 * UNTIL reader, and compare canonical output, warnings or the exact error. Expansion cases start
 * an RRuleExpansion at a DTSTART day and pull dates with next() until enough have come or it
 * returns nothing. Expansion works on whole days without a time or zone, so expected dates are
 * compared as YYYYMMDD text.
 */
#include "morvane/calendar/rrule.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "morvane/model/datetime.hpp"

namespace morvane::calendar {
namespace {

// The parser leaves reading UNTIL to this callback, so a value it cannot read, such as "tomorrow",
// surfaces as an RRULE UNTIL error.
const UntilReader kUtcUntil = [](std::string_view t) { return model::parse_datetime_digits(t); };
const UntilFormatter kUtcFormat = [](const TimeBasis&, std::int64_t v) { return model::format_ical_utc(v); };

RRule parse_ok(std::string_view text, std::vector<std::string>* warnings = nullptr) {
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value. On failure the caller gets an empty rule and carries on, with the failure already
  // recorded.
  auto r = RRule::parse(text, kUtcUntil);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().display());
  if (!r) return {};
  if (warnings) *warnings = r->warnings;
  return r->rule;
}

std::string round_trip(std::string_view text) { return parse_ok(text).write(TimeBasis{}, kUtcFormat); }

TEST(RRuleText, ParsesAndWritesCanonically) {
  // COUNT and UNTIL exclude each other and the later one wins: COUNT=3;UNTIL=... keeps UNTIL, the
  // reverse order keeps COUNT. Repeated list parts append, so " 1 ,, 2 " followed by "1" gives
  // 1,2,1, while a second FREQ replaces the first. INTERVAL=0 and WKST=MO are not written back,
  // but COUNT=0 is.
  const std::pair<const char*, const char*> cases[] = {
      {"FREQ=WEEKLY;BYDAY=MO,WE", "FREQ=WEEKLY;BYDAY=MO,WE"},
      {"RRULE:FREQ=WEEKLY;BYDAY=MO,WE", "FREQ=WEEKLY;BYDAY=MO,WE"},
      {"  RRULE:RRULE:FREQ=WEEKLY;BYDAY=MO,WE ", "FREQ=WEEKLY;BYDAY=MO,WE"},
      {"freq=daily;interval=0", "FREQ=DAILY"},
      {"FREQ=MONTHLY;BYDAY=-1FR", "FREQ=MONTHLY;BYDAY=-1FR"},
      {"FREQ=MONTHLY;BYDAY=+2mo", "FREQ=MONTHLY;BYDAY=2MO"},
      {"FREQ=DAILY;;COUNT=2", "FREQ=DAILY;COUNT=2"},
      {"FREQ=DAILY;COUNT=3;UNTIL=20260101T000000Z", "FREQ=DAILY;UNTIL=20260101T000000Z"},
      {"FREQ=DAILY;UNTIL=20260101T000000Z;COUNT=3", "FREQ=DAILY;COUNT=3"},
      {"FREQ=DAILY;COUNT=0", "FREQ=DAILY;COUNT=0"},
      {"FREQ=WEEKLY;WKST=su;BYDAY=TU", "FREQ=WEEKLY;BYDAY=TU;WKST=SU"},
      {"FREQ=WEEKLY;WKST=MO", "FREQ=WEEKLY"},
      {"WKST=SU;BYSETPOS=-1,2;BYDAY=MO;BYMONTHDAY=+1,-3;BYYEARDAY=++5,-400;BYMONTH=12,1;INTERVAL=+3;FREQ=yearly",
       "FREQ=YEARLY;INTERVAL=3;BYMONTH=12,1;BYYEARDAY=5,-400;BYMONTHDAY=1,-3;BYDAY=MO;BYSETPOS=-1,2;WKST=SU"},
      {"FREQ=MONTHLY;BYMONTHDAY= 1 ,, 2 ;BYMONTHDAY=1", "FREQ=MONTHLY;BYMONTHDAY=1,2,1"},
      {"FREQ=YEARLY;BYSETPOS=0;BYYEARDAY=400", "FREQ=YEARLY;BYYEARDAY=400;BYSETPOS=0"},
      {"FREQ=DAILY;FREQ=WEEKLY", "FREQ=WEEKLY"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(round_trip(in), out) << in;
}

TEST(RRuleText, WarningsForIgnoredParts) {
  std::vector<std::string> w;
  const RRule r = parse_ok("FREQ=YEARLY;BYWEEKNO=20;BYDAY=MO", &w);
  EXPECT_EQ(w, (std::vector<std::string>{"RRULE BYWEEKNO is not supported and was ignored"}));
  // A pair of ordinal and weekday: 0 means no ordinal was given, 1 is Monday.
  EXPECT_EQ(r.by_day, (std::vector<WeekdayNum>{{0, 1}}));
  parse_ok("FREQ=DAILY;X-NAME=1;foo=2", &w);
  // Only one warning is expected: X- parts are dropped silently, and parse_ok replaces the vector,
  // so the BYWEEKNO warning from before is gone.
  EXPECT_EQ(w, (std::vector<std::string>{"unknown RRULE part FOO ignored"}));
  parse_ok("FREQ=DAILY;byhour=9;BYMINUTE=0;BYSECOND=0", &w);
  EXPECT_EQ(w.size(), 3u);
}

TEST(RRuleText, Errors) {
  // Messages carry the part name in upper case but its value as given, and the whole list rather
  // than the bad item: bymonthday=1,32 is reported as BYMONTHDAY=1,32. In the last row the
  // unsupported FREQ is reported although the month is out of range too.
  const std::tuple<const char*, CalendarError::Kind, const char*> cases[] = {
      {"rrule:FREQ=WEEKLY;BYDAY=MO", CalendarError::Kind::Invalid, "RRULE without FREQ"},
      {"COUNT=2", CalendarError::Kind::Invalid, "RRULE without FREQ"},
      {"", CalendarError::Kind::Invalid, "RRULE without FREQ"},
      {"FREQ=HOURLY", CalendarError::Kind::Unsupported, "FREQ=HOURLY"},
      {"FREQ=secondly", CalendarError::Kind::Unsupported, "FREQ=SECONDLY"},
      {"FREQ=DAILY; ;COUNT=2", CalendarError::Kind::Invalid, "RRULE  ="},
      {"FREQ=DAILY;COUNT", CalendarError::Kind::Invalid, "RRULE COUNT="},
      {"FREQ=MONTHLY;BYMONTHDAY=0", CalendarError::Kind::Invalid, "RRULE BYMONTHDAY=0"},
      {"FREQ=MONTHLY;bymonthday=1,32", CalendarError::Kind::Invalid, "RRULE BYMONTHDAY=1,32"},
      {"FREQ=YEARLY;BYMONTH=13", CalendarError::Kind::Invalid, "RRULE BYMONTH=13"},
      {"FREQ=YEARLY;BYMONTH=++1", CalendarError::Kind::Invalid, "RRULE BYMONTH=++1"},
      {"FREQ=DAILY;INTERVAL=-1", CalendarError::Kind::Invalid, "RRULE INTERVAL=-1"},
      {"FREQ=DAILY;COUNT=4294967296", CalendarError::Kind::Invalid, "RRULE COUNT=4294967296"},
      {"FREQ=DAILY;UNTIL=tomorrow", CalendarError::Kind::Invalid, "RRULE UNTIL=tomorrow"},
      {"FREQ=WEEKLY;BYDAY=XX", CalendarError::Kind::Invalid, "RRULE BYDAY=XX"},
      {"FREQ=WEEKLY;BYDAY=200MO", CalendarError::Kind::Invalid, "RRULE BYDAY=200MO"},
      {"FREQ=WEEKLY;BYDAY=M\xc3\xa9MO", CalendarError::Kind::Invalid, "RRULE BYDAY=M\xc3\xa9MO"},
      {"FREQ=WEEKLY;WKST=XX", CalendarError::Kind::Invalid, "RRULE WKST=XX"},
      {"FREQ=YEARLY;BYYEARDAY=40000", CalendarError::Kind::Invalid, "RRULE BYYEARDAY=40000"},
      {"FREQ=HOURLY;BYMONTH=13", CalendarError::Kind::Unsupported, "FREQ=HOURLY"},
  };
  for (const auto& [text, kind, message] : cases) {
    auto r = RRule::parse(text, kUtcUntil);
    // Fatal, since error() may only be read when parsing failed.
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().kind, kind) << text;
    EXPECT_EQ(r.error().text, message) << text;
  }
}

// ---- expansion of dates -------------------------------------------------------------------

std::int64_t day_of(int y, unsigned m, unsigned d) { return model::days_from_civil(y, m, d); }

std::string ymd(std::int64_t day) {
  const auto c = model::civil_from_days(day);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04lld%02u%02u", static_cast<long long>(c.year), c.month, c.day);
  return buf;
}

// Returns fewer than n dates when the sequence ends early, which is how callers tell a finished
// rule from an endless one.
std::vector<std::string> first_dates(const RRule& rule, std::int64_t dtstart, std::size_t n) {
  RRuleExpansion e(rule, dtstart);
  std::vector<std::string> out;
  while (out.size() < n) {
    auto d = e.next();
    if (!d) break;
    out.push_back(ymd(*d));
  }
  return out;
}

TEST(RRuleExpand, CalendarEdgeCases) {
  struct Case {
    const char* rule;
    std::int64_t dtstart;
    std::vector<std::string> want;
    bool ends = false;  // the sequence has no further dates
  };
  // DTSTART is the first date even when the rule does not match it: BYMONTH=1 from 30 December
  // gives that day, then 1 January. Periods lacking the day are skipped, not clamped, so monthly
  // from 31 January goes straight to 31 March. No date lies beyond the year 9999.
  const Case cases[] = {
      {"FREQ=MONTHLY", day_of(2025, 1, 31), {"20250131", "20250331", "20250531", "20250731"}},
      {"FREQ=YEARLY", day_of(2024, 2, 29), {"20240229", "20280229", "20320229"}},
      {"FREQ=MONTHLY;BYDAY=5MO", day_of(2026, 3, 30), {"20260330", "20260629", "20260831", "20261130"}},
      {"FREQ=WEEKLY;BYDAY=MO,FR", day_of(2026, 1, 7), {"20260107", "20260109", "20260112", "20260116"}},
      {"FREQ=DAILY;BYMONTH=1", day_of(2025, 12, 30), {"20251230", "20260101", "20260102"}},
      {"FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU", day_of(2026, 3, 29), {"20260329", "20270328", "20280326"}},
      {"FREQ=YEARLY;BYSETPOS=0;BYMONTH=1,2", day_of(2026, 1, 1), {"20260101"}, true},
      {"FREQ=YEARLY;BYYEARDAY=400", day_of(2026, 1, 1), {"20260101"}, true},
      {"FREQ=YEARLY", day_of(9999, 3, 1), {"99990301"}, true},
      {"FREQ=MONTHLY", day_of(9999, 11, 5), {"99991105", "99991205"}, true},
      // Never matches again: ends without walking period by period to the last date.
      {"FREQ=DAILY;BYMONTH=2;BYMONTHDAY=30", day_of(2026, 1, 1), {"20260101"}, true},
      {"FREQ=WEEKLY;BYMONTH=2;BYDAY=MO;INTERVAL=52;BYSETPOS=9", day_of(2026, 1, 1), {"20260101"}, true},
      {"FREQ=MONTHLY;BYMONTHDAY=31;BYMONTH=4,6,9,11", day_of(2026, 1, 1), {"20260101"}, true},
  };
  // An ending sequence is asked for 20 dates so that a surplus one would show; an endless one is
  // asked only for as many as are listed.
  for (const auto& c : cases)
    EXPECT_EQ(first_dates(parse_ok(c.rule), c.dtstart, c.ends ? 20 : c.want.size()), c.want) << c.rule;
}

TEST(RRuleExpand, FastForwardSkipsToTheTargetPeriod) {
  const RRule daily = parse_ok("FREQ=DAILY;INTERVAL=3");
  RRuleExpansion e(daily, day_of(2020, 1, 1));
  e.fast_forward(day_of(2030, 1, 1));
  auto d = e.next();
  ASSERT_TRUE(d);
  // The target is 3653 days after the start, between the multiples of three 3651 and 3654. The
  // bounds accept either, so fast_forward may stop one step early, and the remainder check proves
  // it kept the phase of the interval.
  EXPECT_GE(*d, day_of(2030, 1, 1) - 3);
  EXPECT_LE(*d, day_of(2030, 1, 1) + 2);
  EXPECT_EQ((*d - day_of(2020, 1, 1)) % 3, 0);
  // COUNT rules are always counted from DTSTART.
  const RRule counted = parse_ok("FREQ=DAILY;COUNT=5");
  // Skipping ahead would lose track of how many of the five dates were used up, so the jump must
  // leave this expansion at its start.
  RRuleExpansion c(counted, day_of(2020, 1, 1));
  c.fast_forward(day_of(2030, 1, 1));
  EXPECT_EQ(c.next(), day_of(2020, 1, 1));
}

TEST(RRuleExpand, SequenceStaysEndedAfterNone) {
  const RRule r = parse_ok("FREQ=YEARLY");
  RRuleExpansion e(r, day_of(9998, 6, 1));
  EXPECT_EQ(e.next(), day_of(9998, 6, 1));
  EXPECT_EQ(e.next(), day_of(9999, 6, 1));
  EXPECT_EQ(e.next(), std::nullopt);
  // A second call after the end proves that the end is remembered and the expansion does not start
  // again.
  EXPECT_EQ(e.next(), std::nullopt);
}

}  // namespace
}  // namespace morvane::calendar
