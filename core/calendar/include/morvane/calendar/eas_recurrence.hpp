// The ActiveSync form of a recurrence (EasRecurrence) and its conversions to and from RRule and
// the model Recurrence. Pure functions.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "morvane/calendar/error.hpp"
#include "morvane/calendar/rrule.hpp"
#include "morvane/calendar/time_basis.hpp"
#include "morvane/model/calendar.hpp"

namespace morvane::calendar {

struct EasRecurrence {
  std::uint8_t recurrence_type = 0;  // 0 daily, 1 weekly, 2 monthly, 3 monthly nth, 5 yearly, 6 yearly nth
  std::optional<std::uint32_t> interval;
  std::optional<std::uint32_t> occurrences;
  std::optional<std::string> until;  // YYYYMMDDTHHMMSSZ when built here
  std::optional<std::uint8_t> week_of_month;  // 1..4, 5 = last
  std::optional<std::uint8_t> day_of_week;    // bit 2^n for weekday n (Sunday = 1)
  std::optional<std::uint8_t> day_of_month;
  std::optional<std::uint8_t> month_of_year;
  std::optional<std::uint8_t> first_day_of_week;
  std::optional<std::uint8_t> calendar_type;
  std::optional<bool> is_leap_month;
  friend bool operator==(const EasRecurrence&, const EasRecurrence&) = default;
};

using UntilConverter = std::function<std::int64_t(std::int64_t)>;

CalResult<EasRecurrence> rrule_to_eas(const RRule& rule, const UntilConverter& to_utc);
CalResult<RRuleParse> rrule_from_eas(const EasRecurrence& eas, std::int64_t start_wallclock,
                                     const UntilConverter& from_utc);
std::optional<model::Recurrence> recurrence_from_rrule(const RRule& rule);
CalResult<RRule> rrule_from_recurrence(const model::Recurrence& rec, std::int64_t start_wallclock,
                                       const TimeBasis& basis);

// Weekday numbers whose bits are set, Sunday first; bit 7 ignored.
std::vector<std::uint8_t> weekdays_from_mask(std::uint8_t mask);
// One weekday: that weekday with the week as ordinal; several: plain days with BYSETPOS.
void nth_weekday_rule(const std::vector<std::uint8_t>& days, std::uint32_t week, RRule& rule);

}  // namespace morvane::calendar
