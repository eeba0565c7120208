// Date and time text forms. Times are signed 64-bit milliseconds since 1970-01-01 UTC.
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morvane::model {

// Days from 1970-01-01 to the proleptic Gregorian date (month 1..12; day not checked).
std::int64_t days_from_civil(std::int64_t year, std::uint32_t month, std::uint32_t day);

struct CivilDate {
  std::int64_t year;
  std::uint32_t month;
  std::uint32_t day;
};
CivilDate civil_from_days(std::int64_t days);

// "2024-03-05T14:07:09.123Z"
std::string format_eas_datetime(std::int64_t ms);
// "20240305T140709Z" (milliseconds dropped)
std::string format_ical_utc(std::int64_t ms);

// Reads a date-time text from its ASCII digits (year 4, month 2, day 2, then optional hour,
// minute, second and milliseconds). A trailing UTC offset ("+01:00", "-0530") after the time
// is applied; without one the text is taken as UTC.
std::optional<std::int64_t> parse_datetime_digits(std::string_view text);

}  // namespace morvane::model
