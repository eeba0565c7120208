/*
 * Checks the mapping between RRULEs, EAS recurrence records and model::Recurrence. The outbound
 * tests parse RRULE text with rule() and look at the fields or the refusal that rrule_to_eas
 * gives. The inbound test fills an EasRecurrence by hand and reads it with rrule_from_eas, where
 * the start time supplies missing fields. The last test goes between RRule and model::Recurrence,
 * including how UNTIL is rounded.
 */
#include "morvane/calendar/eas_recurrence.hpp"

#include <gtest/gtest.h>

#include "morvane/model/datetime.hpp"

namespace morvane::calendar {
namespace {

// Leaves UNTIL untouched, so tests that use it see no zone shift.
const UntilConverter kSame = [](std::int64_t t) { return t; };

// A parse failure is recorded but does not stop the test; an empty RRule is returned so that the
// remaining cases still run.
RRule rule(std::string_view text) {
  auto r = RRule::parse(text, [](std::string_view t) { return model::parse_datetime_digits(t); });
  EXPECT_TRUE(r) << text;
  return r ? r->rule : RRule{};
}

TEST(EasRecurrenceOut, Patterns) {
  struct Case {
    const char* rule;
    std::uint8_t type;
    // An empty value means that the field must be absent. In the mask, bit 0 is Sunday and bit 6
    // Saturday, so Monday to Friday is 2 + 4 + 8 + 16 + 32 = 62 and the weekend is 1 + 64 = 65.
    std::optional<std::uint8_t> week, mask, day, month;
  };
  // Week 5 stands for the last week. BYMONTHDAY=-1 therefore becomes week 5 with all seven weekday
  // bits (127): the last day of whatever weekday. Rules that leave the day open keep it empty
  // here, because rrule_to_eas is not given the start.
  const Case cases[] = {
      {"FREQ=DAILY", 0, {}, {}, {}, {}},
      {"FREQ=DAILY;BYDAY=MO,TU,WE,TH,FR", 1, {}, 62, {}, {}},
      {"FREQ=WEEKLY;BYDAY=SU,SA", 1, {}, 65, {}, {}},
      {"FREQ=WEEKLY", 1, {}, {}, {}, {}},
      {"FREQ=MONTHLY;BYDAY=-1FR", 3, 5, 32, {}, {}},
      {"FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1", 3, 5, 62, {}, {}},
      {"FREQ=MONTHLY;BYMONTHDAY=-1", 3, 5, 127, {}, {}},
      {"FREQ=MONTHLY;BYMONTHDAY=15", 2, {}, {}, 15, {}},
      {"FREQ=MONTHLY", 2, {}, {}, {}, {}},
      {"FREQ=YEARLY;BYMONTH=3;BYMONTHDAY=15", 5, {}, {}, 15, 3},
      {"FREQ=YEARLY;BYMONTH=11;BYDAY=4TH", 6, 4, 16, {}, 11},
      {"FREQ=YEARLY", 5, {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    auto e = rrule_to_eas(rule(c.rule), kSame);
    ASSERT_TRUE(e) << c.rule << ": " << e.error().display();
    EXPECT_EQ(e->recurrence_type, c.type) << c.rule;
    EXPECT_EQ(e->week_of_month, c.week) << c.rule;
    EXPECT_EQ(e->day_of_week, c.mask) << c.rule;
    EXPECT_EQ(e->day_of_month, c.day) << c.rule;
    EXPECT_EQ(e->month_of_year, c.month) << c.rule;
  }
  // COUNT=0 must come out as 0 and not as absent. In the same way WKST=SU gives 0, which has to
  // stay distinct from a rule without WKST.
  auto w = rrule_to_eas(rule("FREQ=WEEKLY;WKST=SU;COUNT=0"), kSame);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->first_day_of_week, 0);
  EXPECT_EQ(w->occurrences, 0u);
  EXPECT_EQ(rrule_to_eas(rule("FREQ=WEEKLY"), kSame)->first_day_of_week, std::nullopt);
  // The converter is applied before UNTIL is formatted: 12:00 plus one hour becomes 13:00.
  auto u = rrule_to_eas(rule("FREQ=DAILY;UNTIL=20260301T120000Z"), [](std::int64_t t) { return t + 3'600'000; });
  EXPECT_EQ(u->until, "20260301T130000Z");
}

TEST(EasRecurrenceOut, Refusals) {
  // BYDAY=5FR is refused although -1FR is accepted: week 5 would mean the last Friday, which
  // exists in months that have no fifth one.
  const std::pair<const char*, const char*> cases[] = {
      {"FREQ=YEARLY;BYYEARDAY=1", "BYYEARDAY"},
      {"FREQ=MONTHLY;BYMONTH=2", "MONTHLY with BYMONTH"},
      {"FREQ=YEARLY;BYMONTH=1,7", "YEARLY with several BYMONTH"},
      {"FREQ=YEARLY;BYDAY=MO", "YEARLY BYDAY/BYMONTHDAY without BYMONTH"},
      {"FREQ=YEARLY;BYSETPOS=1", "BYDAY pattern"},
      {"FREQ=MONTHLY;BYDAY=5FR", "BYDAY pattern"},
      {"FREQ=MONTHLY;BYDAY=MO,TU;BYSETPOS=0", "BYDAY pattern"},
      {"FREQ=MONTHLY;BYDAY=MO,TU;BYSETPOS=1,2", "BYDAY pattern"},
      {"FREQ=MONTHLY;BYDAY=1MO,TU", "BYDAY pattern"},
      {"FREQ=MONTHLY;BYDAY=MO;BYMONTHDAY=1", "BYDAY with BYMONTHDAY"},
      {"FREQ=MONTHLY;BYMONTHDAY=1;BYSETPOS=1", "BYDAY with BYMONTHDAY"},
      {"FREQ=MONTHLY;BYSETPOS=1", "BYDAY pattern"},
      {"FREQ=MONTHLY;BYMONTHDAY=-2", "BYMONTHDAY list or negative"},
      {"FREQ=MONTHLY;BYMONTHDAY=1,15", "BYMONTHDAY list or negative"},
      {"FREQ=WEEKLY;BYDAY=1MO", "WEEKLY with BYMONTH/BYMONTHDAY/ordinals"},
      {"FREQ=WEEKLY;BYMONTH=1", "WEEKLY with BYMONTH/BYMONTHDAY/ordinals"},
      {"FREQ=DAILY;BYMONTH=1", "DAILY with BYMONTH/BYMONTHDAY/BYSETPOS"},
      {"FREQ=DAILY;INTERVAL=2;BYDAY=MO,TU,WE,TH,FR", "DAILY;INTERVAL>1 with BYDAY"},
  };
  for (const auto& [text, reason] : cases) {
    auto e = rrule_to_eas(rule(text), kSame);
    ASSERT_FALSE(e) << text;
    EXPECT_EQ(e.error(), CalendarError::unsupported(std::string("RRULE cannot be expressed in EAS: ") + reason)) << text;
    // The model conversion must turn down the same rules, but it reports no reason.
    EXPECT_EQ(recurrence_from_rrule(rule(text)), std::nullopt) << text;
  }
}

// The decision table of rrule_to_eas, one case per row, in row order: either the pattern type or
// the refusal reason.
TEST(EasRecurrenceOut, DecisionTableRowByRow) {
  struct Row {
    int row;
    const char* rule;
    int type;  // -1: refused
    const char* reason;
  };
  // Row 14 gives type 6 and not 5, since the last day of February needs the week 5 form. Rows 20
  // and 21 differ by interval: a daily rule limited to weekdays equals a weekly one, but counting
  // every third day does not follow the week.
  const Row rows[] = {
      {1, "FREQ=MONTHLY;BYYEARDAY=1", -1, "BYYEARDAY"},
      {2, "FREQ=MONTHLY;BYMONTH=2;BYMONTHDAY=3", -1, "MONTHLY with BYMONTH"},
      {3, "FREQ=YEARLY;BYMONTH=1,7;BYMONTHDAY=3", -1, "YEARLY with several BYMONTH"},
      {4, "FREQ=YEARLY;BYMONTHDAY=3", -1, "YEARLY BYDAY/BYMONTHDAY without BYMONTH"},
      {5, "FREQ=YEARLY;BYSETPOS=-1", -1, "BYDAY pattern"},
      {6, "FREQ=YEARLY;INTERVAL=2", 5, ""},
      {7, "FREQ=YEARLY;BYMONTH=5;BYDAY=MO;BYMONTHDAY=1", -1, "BYDAY with BYMONTHDAY"},
      {8, "FREQ=YEARLY;BYMONTH=5;BYDAY=-1MO", 6, ""},
      {9, "FREQ=MONTHLY;BYDAY=SA,SU;BYSETPOS=2", 3, ""},
      {10, "FREQ=MONTHLY;BYDAY=MO,TU", -1, "BYDAY pattern"},
      {11, "FREQ=YEARLY;BYMONTH=5;BYSETPOS=2", -1, "BYDAY pattern"},
      {12, "FREQ=YEARLY;BYMONTH=5", 5, ""},
      {13, "FREQ=MONTHLY;BYMONTHDAY=31", 2, ""},
      {14, "FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=-1", 6, ""},
      {15, "FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=1,15", -1, "BYMONTHDAY list or negative"},
      {16, "FREQ=WEEKLY;BYSETPOS=1;BYDAY=MO", -1, "WEEKLY with BYMONTH/BYMONTHDAY/ordinals"},
      {17, "FREQ=WEEKLY;INTERVAL=3;BYDAY=WE", 1, ""},
      {18, "FREQ=DAILY;BYSETPOS=1", -1, "DAILY with BYMONTH/BYMONTHDAY/BYSETPOS"},
      {19, "FREQ=DAILY;INTERVAL=4", 0, ""},
      {20, "FREQ=DAILY;BYDAY=SA,SU", 1, ""},
      {21, "FREQ=DAILY;INTERVAL=3;BYDAY=SA", -1, "DAILY;INTERVAL>1 with BYDAY"},
  };
  for (const auto& r : rows) {
    auto e = rrule_to_eas(rule(r.rule), kSame);
    if (r.type < 0) {
      ASSERT_FALSE(e) << "row " << r.row;
      EXPECT_EQ(e.error().text, std::string("RRULE cannot be expressed in EAS: ") + r.reason) << "row " << r.row;
    } else {
      ASSERT_TRUE(e) << "row " << r.row << ": " << e.error().display();
      EXPECT_EQ(e->recurrence_type, r.type) << "row " << r.row;
    }
  }
}

std::int64_t day_ms(int y, unsigned m, unsigned d) { return model::days_from_civil(y, m, d) * 86'400'000; }

TEST(EasRecurrenceIn, Patterns) {
  EasRecurrence e;
  e.recurrence_type = 4;
  // The start is 0 here because the type is refused whatever the start is.
  auto bad = rrule_from_eas(e, 0, kSame);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), CalendarError::unsupported("EAS Recurrence Type 4"));

  // An interval of 0 is read as 1, and the count wins when both a count and an end date are
  // present. A daily mask of 127 excludes no day, so no BYDAY results, whereas 65 keeps Sunday and
  // Saturday.
  e = {};
  e.recurrence_type = 0;
  e.interval = 0;
  e.occurrences = 3;
  e.until = "20260101T000000Z";
  e.day_of_week = 127;
  auto r = rrule_from_eas(e, 0, kSame);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->rule.interval, 1u);
  EXPECT_EQ(r->rule.end, RRuleEnd::with_count(3));
  EXPECT_TRUE(r->rule.by_day.empty());
  e.day_of_week = 65;
  EXPECT_EQ(rrule_from_eas(e, 0, kSame)->rule.by_day, (std::vector<WeekdayNum>{{0, 0}, {0, 6}}));

  e = {};
  e.recurrence_type = 1;
  // An unreadable end date fails the conversion; dropping it would make the series endless.
  e.until = "garbage";
  auto u = rrule_from_eas(e, 0, kSame);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error(), CalendarError::invalid("EAS time garbage"));

  // Type 3 without weekdays or week: the start's weekday and week (the 30th is the last).
  e = {};
  e.recurrence_type = 3;
  const std::int64_t apr30 = day_ms(2026, 4, 30);  // a Thursday
  EXPECT_EQ(rrule_from_eas(e, apr30, kSame)->rule.by_day, (std::vector<WeekdayNum>{{-1, 4}}));
  // 8 April 2026 is a Wednesday in days 8 to 14, hence the second Wednesday.
  EXPECT_EQ(rrule_from_eas(e, day_ms(2026, 4, 8), kSame)->rule.by_day, (std::vector<WeekdayNum>{{2, 3}}));

  // With a weekday given but no week, the week is 1 and not taken from the start, which lies on
  // the 30th. The month still comes from the start.
  e = {};
  e.recurrence_type = 6;
  e.day_of_week = 2;
  auto y = rrule_from_eas(e, apr30, kSame);
  EXPECT_EQ(y->rule.by_month, (std::vector<std::uint8_t>{4}));
  EXPECT_EQ(y->rule.by_day, (std::vector<WeekdayNum>{{1, 1}}));
  // Mask 6 is Monday and Tuesday. The week moves to BYSETPOS, because 1MO,1TU would mean two days
  // a month and not the first day that is either.
  e.day_of_week = 6;
  y = rrule_from_eas(e, apr30, kSame);
  EXPECT_EQ(y->rule.by_day, (std::vector<WeekdayNum>{{0, 1}, {0, 2}}));
  EXPECT_EQ(y->rule.by_set_pos, (std::vector<std::int16_t>{1}));

  e = {};
  e.recurrence_type = 5;
  y = rrule_from_eas(e, apr30, kSame);
  EXPECT_EQ(y->rule.by_month, (std::vector<std::uint8_t>{4}));
  EXPECT_EQ(y->rule.by_month_day, (std::vector<std::int8_t>{30}));

  // Calendar type 2 passes silently, while type 3 and a set leap-month flag each add a warning
  // without failing the conversion. A flag that is present but false adds none.
  e.calendar_type = 2;
  EXPECT_TRUE(rrule_from_eas(e, 0, kSame)->warnings.empty());
  e.calendar_type = 3;
  e.is_leap_month = true;
  EXPECT_EQ(rrule_from_eas(e, 0, kSame)->warnings,
            (std::vector<std::string>{"EAS CalendarType 3 (non-Gregorian) is expanded as Gregorian", "EAS IsLeapMonth ignored"}));
  e.calendar_type.reset();
  e.is_leap_month = false;
  EXPECT_TRUE(rrule_from_eas(e, 0, kSame)->warnings.empty());
}

TEST(EasRecurrenceModel, RoundTrips) {
  model::Recurrence rec;
  // Two weekdays with one week number need BYSETPOS, as on the EAS side, and the way back must
  // restore the same week and weekdays.
  rec.freq = model::Freq::MonthlyNth;
  rec.by_day = {model::Weekday::Mon, model::Weekday::Wed};
  rec.week_of_month = 2;
  auto r = rrule_from_recurrence(rec, day_ms(2026, 4, 13), TimeBasis{});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->freq, RRuleFreq::Monthly);
  EXPECT_EQ(r->by_day, (std::vector<WeekdayNum>{{0, 1}, {0, 3}}));
  EXPECT_EQ(r->by_set_pos, (std::vector<std::int16_t>{2}));
  EXPECT_EQ(recurrence_from_rrule(*r), rec);

  RRule until = rule("FREQ=DAILY");
  // The model keeps UNTIL in whole seconds, so the extra 500 ms are dropped.
  until.end = RRuleEnd::with_until(day_ms(2026, 5, 1) + 12 * 3'600'000 + 500);
  auto m = recurrence_from_rrule(until);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->until, day_ms(2026, 5, 1) + 12 * 3'600'000);

  // All-day series get a whole-day UNTIL.
  model::Recurrence daily;
  daily.until = day_ms(2026, 5, 1) + 5 * 3'600'000;
  auto ad = rrule_from_recurrence(daily, day_ms(2026, 4, 1), TimeBasis::all_day());
  ASSERT_TRUE(ad);
  EXPECT_EQ(ad->end, RRuleEnd::with_until(day_ms(2026, 5, 1)));
  // Bit 7 names no weekday and is ignored; 0x41 leaves Sunday and Saturday.
  EXPECT_EQ(weekdays_from_mask(0x80 | 0x41), (std::vector<std::uint8_t>{0, 6}));
}

}  // namespace
}  // namespace morvane::calendar
