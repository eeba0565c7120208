/*
 * Translates recurrence rules between RRule, the ActiveSync recurrence record and the model's
 * Recurrence. The ActiveSync record is the hub: the model conversions build or read one and leave
 * the case analysis to rrule_to_eas and rrule_from_eas. Writing refuses a rule that has no
 * equivalent form instead of approximating it. Reading fills missing days and months from the
 * start of the series, so callers must pass that start in the series' own time basis.
 */
#include "morvane/calendar/eas_recurrence.hpp"

#include <fmt/format.h>

#include "civil.hpp"
#include "morvane/model/datetime.hpp"

namespace morvane::calendar {

namespace {
// Sunday is bit 0 and Saturday bit 6, so Tuesday gives 4. The modulo folds larger numbers back
// into the week.
std::uint8_t bit_of(std::uint32_t weekday) { return static_cast<std::uint8_t>(1u << (weekday % 7)); }

std::unexpected<CalendarError> refuse(std::string_view reason) {
  return std::unexpected(CalendarError::unsupported(fmt::format("RRULE cannot be expressed in EAS: {}", reason)));
}

// Week 5 and above mean the last one, which a rule writes as -1; week 0 reads as the first. Inside
// rrule_to_eas, week_from goes the other way.
std::int8_t normalise_week(std::uint32_t w) {
  if (w >= 5) return -1;
  if (w <= 1) return 1;
  return static_cast<std::int8_t>(w);
}
}  // namespace

// The result ascends from Sunday and bit 7 is ignored: mask 42 gives 1, 3, 5.
std::vector<std::uint8_t> weekdays_from_mask(std::uint8_t mask) {
  std::vector<std::uint8_t> out;
  for (std::uint8_t d = 0; d < 7; ++d)
    if (mask & (1u << d)) out.push_back(d);
  return out;
}

// One weekday takes the ordinal itself, as in "second Tuesday". Several weekdays stay without
// ordinals and BYSETPOS picks from their combined dates, since an ordinal on each would yield one
// date per weekday. Mask 62 with week 5 becomes Monday to Friday with position -1, the last
// working day of the month. The callers make sure that days is not empty.
void nth_weekday_rule(const std::vector<std::uint8_t>& days, std::uint32_t week, RRule& rule) {
  const std::int8_t n = normalise_week(week);
  if (days.size() == 1) {
    rule.by_day = {WeekdayNum{n, days.front()}};
    return;
  }
  rule.by_day.clear();
  for (auto d : days) rule.by_day.push_back({0, d});
  rule.by_set_pos = {n};
}

CalResult<EasRecurrence> rrule_to_eas(const RRule& r, const UntilConverter& to_utc) {
  EasRecurrence e;
  e.interval = r.interval;
  if (r.end.kind == RRuleEnd::Kind::Count) e.occurrences = r.end.count;
  // An empty converter means the end is already in UTC.
  if (r.end.kind == RRuleEnd::Kind::Until) e.until = model::format_ical_utc(to_utc ? to_utc(r.end.until) : r.end.until);
  // Monday is left out because rrule_from_eas assumes it when the field is absent.
  if (r.wkst != 1) e.first_day_of_week = r.wkst;

  std::vector<std::uint8_t> plain;
  // Days with an ordinal only raise this flag and are missing from plain, so a branch must rule
  // them out before it uses mask_of(plain).
  bool any_ordinal = false;
  for (const auto& d : r.by_day) {
    if (d.ordinal == 0)
      plain.push_back(d.weekday);
    else
      any_ordinal = true;
  }
  auto mask_of = [](const std::vector<std::uint8_t>& days) {
    std::uint8_t m = 0;
    for (auto d : days) m |= bit_of(d);
    return m;
  };
  // A fifth weekday has no form here: week 5 means the last one, while a rule's ordinal 5 skips
  // months that have only four.
  auto week_from = [](std::int64_t v) -> std::optional<std::uint8_t> {
    if (v == -1) return 5;
    if (v >= 1 && v <= 4) return static_cast<std::uint8_t>(v);
    return std::nullopt;
  };

  if (!r.by_year_day.empty()) return refuse("BYYEARDAY");
  if (r.freq == RRuleFreq::Monthly && !r.by_month.empty()) return refuse("MONTHLY with BYMONTH");
  if (r.freq == RRuleFreq::Yearly && r.by_month.size() >= 2) return refuse("YEARLY with several BYMONTH");
  // A bare yearly rule is sent without month and day; the reader takes both from the start.
  if (r.freq == RRuleFreq::Yearly && r.by_month.empty()) {
    if (!r.by_day.empty() || !r.by_month_day.empty()) return refuse("YEARLY BYDAY/BYMONTHDAY without BYMONTH");
    if (!r.by_set_pos.empty()) return refuse("BYDAY pattern");
    e.recurrence_type = 5;
    return e;
  }
  if (r.freq == RRuleFreq::Monthly || r.freq == RRuleFreq::Yearly) {
    const bool yearly = r.freq == RRuleFreq::Yearly;
    if (yearly) e.month_of_year = r.by_month.front();
    const std::uint8_t day_type = yearly ? 5 : 2;
    const std::uint8_t nth_type = yearly ? 6 : 3;
    if (!r.by_day.empty()) {
      if (!r.by_month_day.empty()) return refuse("BYDAY with BYMONTHDAY");
      // A single numbered weekday: 2TU gives week 2 and mask 4.
      if (r.by_day.size() == 1 && r.by_day.front().ordinal != 0 && r.by_set_pos.empty()) {
        auto w = week_from(r.by_day.front().ordinal);
        if (!w) return refuse("BYDAY pattern");
        e.week_of_month = *w;
        e.day_of_week = bit_of(r.by_day.front().weekday);
        e.recurrence_type = nth_type;
        return e;
      }
      // Unnumbered weekdays with one position, the form nth_weekday_rule produces. Without a
      // position the rule would mean every such weekday of the month, which falls through to the
      // refusal.
      if (!any_ordinal && r.by_set_pos.size() == 1) {
        auto w = week_from(r.by_set_pos.front());
        if (!w) return refuse("BYDAY pattern");
        e.week_of_month = *w;
        e.day_of_week = mask_of(plain);
        e.recurrence_type = nth_type;
        return e;
      }
      return refuse("BYDAY pattern");
    }
    if (!r.by_set_pos.empty()) return refuse(r.by_month_day.empty() ? "BYDAY pattern" : "BYDAY with BYMONTHDAY");
    if (r.by_month_day.empty()) {
      e.recurrence_type = day_type;
      return e;
    }
    if (r.by_month_day.size() == 1 && r.by_month_day.front() >= 1) {
      e.day_of_month = static_cast<std::uint8_t>(r.by_month_day.front());
      e.recurrence_type = day_type;
      return e;
    }
    // The last day of the month is written as the last of all seven weekdays, mask 127. Read back,
    // it becomes BYDAY with seven days and BYSETPOS -1, a different rule text for the same dates.
    if (r.by_month_day.size() == 1 && r.by_month_day.front() == -1) {
      e.week_of_month = 5;
      e.day_of_week = 127;
      e.recurrence_type = nth_type;
      return e;
    }
    return refuse("BYMONTHDAY list or negative");
  }
  if (r.freq == RRuleFreq::Weekly) {
    if (!r.by_month_day.empty() || any_ordinal || !r.by_month.empty() || !r.by_set_pos.empty())
      return refuse("WEEKLY with BYMONTH/BYMONTHDAY/ordinals");
    e.recurrence_type = 1;
    if (!r.by_day.empty()) e.day_of_week = mask_of(plain);
    return e;
  }
  // Daily
  if (!r.by_month_day.empty() || any_ordinal || !r.by_month.empty() || !r.by_set_pos.empty())
    return refuse("DAILY with BYMONTH/BYMONTHDAY/BYSETPOS");
  if (r.by_day.empty()) {
    e.recurrence_type = 0;
    return e;
  }
  // Every day limited to some weekdays equals every week on those weekdays, so it goes out as
  // weekly. With a longer interval the two differ, hence the refusal below.
  if (r.interval <= 1) {
    e.recurrence_type = 1;
    e.interval = 1;
    e.day_of_week = mask_of(plain);
    return e;
  }
  return refuse("DAILY;INTERVAL>1 with BYDAY");
}

// Unknown types and an unreadable end date are errors, while calendar details that cannot be
// honoured only add warnings.
CalResult<RRuleParse> rrule_from_eas(const EasRecurrence& e, std::int64_t start, const UntilConverter& from_utc) {
  RRuleParse out;
  RRule& r = out.rule;
  switch (e.recurrence_type) {
    case 0: r.freq = RRuleFreq::Daily; break;
    case 1: r.freq = RRuleFreq::Weekly; break;
    case 2:
    case 3: r.freq = RRuleFreq::Monthly; break;
    case 5:
    case 6: r.freq = RRuleFreq::Yearly; break;
    default:
      return std::unexpected(CalendarError::unsupported(fmt::format("EAS Recurrence Type {}", e.recurrence_type)));
  }
  r.interval = e.interval ? (*e.interval == 0 ? 1 : *e.interval) : 1;
  // A count wins over an end date when both are present.
  if (e.occurrences) {
    r.end = RRuleEnd::with_count(*e.occurrences);
  } else if (e.until) {
    auto t = model::parse_datetime_digits(*e.until);
    if (!t) return std::unexpected(CalendarError::invalid(fmt::format("EAS time {}", *e.until)));
    r.end = RRuleEnd::with_until(from_utc ? from_utc(*t) : *t);
  }
  r.wkst = e.first_day_of_week ? static_cast<std::uint8_t>(*e.first_day_of_week % 7) : 1;
  if (e.calendar_type && *e.calendar_type > 2)
    out.warnings.push_back(fmt::format("EAS CalendarType {} (non-Gregorian) is expanded as Gregorian", *e.calendar_type));

  // The start's date; values outside the date range read as 1970-01-01.
  std::int64_t day = civil::floor_div(start, civil::kDayMs);
  if (day < civil::days_from_civil(-262'000, 1, 1) || day > civil::days_from_civil(262'000, 12, 31)) day = 0;
  const auto ymd = civil::civil_from_days(day);
  const auto start_weekday = static_cast<std::uint8_t>(civil::weekday(day));
  // Days 1 to 7 are week 1, so the 15th is in week 3. Days 29 to 31 give 5, which normalise_week
  // turns into the last week.
  const std::uint32_t start_week = (ymd.day - 1) / 7 + 1;
  const auto days = weekdays_from_mask(e.day_of_week.value_or(0));

  switch (e.recurrence_type) {
    // No weekday or all seven put no limit on a daily rule, so BYDAY stays empty.
    case 0:
      if (!days.empty() && days.size() < 7)
        for (auto d : days) r.by_day.push_back({0, d});
      break;
    case 1:
      if (days.empty())
        r.by_day.push_back({0, start_weekday});
      else
        for (auto d : days) r.by_day.push_back({0, d});
      break;
    case 2: r.by_month_day.push_back(static_cast<std::int8_t>(e.day_of_month.value_or(static_cast<std::uint8_t>(ymd.day)))); break;
    // Without a mask, a start on Tuesday the 15th means the third Tuesday. With a mask, a missing
    // week means the first.
    case 3:
      if (!days.empty())
        nth_weekday_rule(days, e.week_of_month.value_or(1), r);
      else
        r.by_day.push_back({normalise_week(e.week_of_month.value_or(static_cast<std::uint8_t>(start_week))), start_weekday});
      break;
    case 5:
      r.by_month.push_back(e.month_of_year.value_or(static_cast<std::uint8_t>(ymd.month)));
      r.by_month_day.push_back(static_cast<std::int8_t>(e.day_of_month.value_or(static_cast<std::uint8_t>(ymd.day))));
      break;
    case 6:
      r.by_month.push_back(e.month_of_year.value_or(static_cast<std::uint8_t>(ymd.month)));
      if (!days.empty())
        nth_weekday_rule(days, e.week_of_month.value_or(1), r);
      else
        r.by_day.push_back({normalise_week(e.week_of_month.value_or(1)), start_weekday});
      break;
    default: break;
  }
  if (e.is_leap_month.value_or(false)) out.warnings.push_back("EAS IsLeapMonth ignored");
  return out;
}

// Gives nothing for a rule that rrule_to_eas refuses. The identity converter keeps the end in the
// series' time basis.
std::optional<model::Recurrence> recurrence_from_rrule(const RRule& rule) {
  auto e = rrule_to_eas(rule, [](std::int64_t t) { return t; });
  if (!e) return std::nullopt;
  model::Recurrence rec;
  switch (e->recurrence_type) {
    case 0: rec.freq = model::Freq::Daily; break;
    case 1: rec.freq = model::Freq::Weekly; break;
    case 2: rec.freq = model::Freq::Monthly; break;
    case 3: rec.freq = model::Freq::MonthlyNth; break;
    case 5: rec.freq = model::Freq::Yearly; break;
    // Only type 6 is left here, as rrule_to_eas sets no others.
    default: rec.freq = model::Freq::YearlyNth; break;
  }
  rec.interval = e->interval.value_or(1);
  rec.count = e->occurrences;
  if (e->until) rec.until = model::parse_datetime_digits(*e->until);
  // The cast relies on model::Weekday counting from Sunday as 0, like the mask bits.
  for (auto d : weekdays_from_mask(e->day_of_week.value_or(0))) rec.by_day.push_back(static_cast<model::Weekday>(d));
  if (e->day_of_month) rec.month_day = *e->day_of_month;
  if (e->week_of_month) rec.week_of_month = *e->week_of_month;
  if (e->month_of_year) rec.month = *e->month_of_year;
  return rec;
}

CalResult<RRule> rrule_from_recurrence(const model::Recurrence& rec, std::int64_t start, const TimeBasis& basis) {
  EasRecurrence e;
  switch (rec.freq) {
    case model::Freq::Daily: e.recurrence_type = 0; break;
    case model::Freq::Weekly: e.recurrence_type = 1; break;
    case model::Freq::Monthly: e.recurrence_type = 2; break;
    case model::Freq::MonthlyNth: e.recurrence_type = 3; break;
    case model::Freq::Yearly: e.recurrence_type = 5; break;
    case model::Freq::YearlyNth: e.recurrence_type = 6; break;
  }
  e.interval = rec.interval == 0 ? 1 : rec.interval;
  e.occurrences = rec.count;
  if (rec.until) e.until = model::format_ical_utc(*rec.until);
  // An empty list leaves the mask absent, so that the start's weekday applies where the type needs
  // one. Duplicate days merge in the mask.
  if (!rec.by_day.empty()) {
    std::uint8_t m = 0;
    for (auto d : rec.by_day) m |= bit_of(static_cast<std::uint32_t>(d));
    e.day_of_week = m;
  }
  // Model values are not range-checked; out-of-range ones are narrowed as an ActiveSync peer
  // would have sent them (one byte).
  if (rec.month_day) e.day_of_month = static_cast<std::uint8_t>(*rec.month_day);
  if (rec.week_of_month) e.week_of_month = static_cast<std::uint8_t>(*rec.week_of_month);
  if (rec.month) e.month_of_year = static_cast<std::uint8_t>(*rec.month);
  const bool all_day = basis.kind == TimeBasis::Kind::AllDay;
  auto r = rrule_from_eas(e, start, [all_day](std::int64_t t) {
    // Times of an all-day series are midnights, so an end at 15:30 is cut to 00:00 of its date.
    // Rounding down also keeps the date right before 1970.
    return all_day ? civil::floor_div(t, civil::kDayMs) * civil::kDayMs : t;
  });
  if (!r) return std::unexpected(r.error());
  // No warning is lost: they come only from the calendar type and the leap-month flag, which are
  // not set here.
  return std::move(r->rule);
}

}  // namespace morvane::calendar
