// Proleptic Gregorian date arithmetic on day numbers (days since 1970-01-01), shared by the rule
// expansion and the zone code. Header-only so the expansion's inner loops inline it.
#pragma once

#include <cstdint>

namespace morvane::calendar::civil {

inline constexpr std::int64_t kDayMs = 86'400'000;

// C++ division truncates toward zero, so the quotient is lowered by one when the signs differ and
// a remainder is left. One millisecond before 1970 thus falls on day -1, not day 0.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}
constexpr std::int64_t floor_mod(std::int64_t a, std::int64_t b) { return a - floor_div(a, b) * b; }

struct Ymd {
  std::int64_t year;
  std::uint32_t month;  // 1..12
  std::uint32_t day;    // 1..31
};

// Counts years from March, so a leap day comes last and the month formula needs no leap case;
// January and February belong to the year before. An era is 400 years, or 146097 days, and 719468
// shifts day 0 from 0000-03-01 to 1970-01-01.
constexpr std::int64_t days_from_civil(std::int64_t year, std::uint32_t month, std::uint32_t day) {
  const std::int64_t y = month <= 2 ? year - 1 : year;
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t m = month;
  const std::int64_t doy = (153 * ((m + 9) % 12) + 2) / 5 + static_cast<std::int64_t>(day) - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The inverse of days_from_civil. Month index mp is 0 for March, so 10 and 11 are January and
// February and the year goes up by one again.
constexpr Ymd civil_from_days(std::int64_t days) {
  const std::int64_t z = days + 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<std::uint32_t>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<std::uint32_t>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// 0 = Sunday .. 6 = Saturday (1970-01-01 was a Thursday).
constexpr std::uint32_t weekday(std::int64_t days) { return static_cast<std::uint32_t>(floor_mod(days + 4, 7)); }

constexpr bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
constexpr std::uint32_t year_length(std::int64_t y) { return is_leap(y) ? 366 : 365; }
constexpr std::uint32_t month_length(std::int64_t y, std::uint32_t m) {
  constexpr std::uint32_t kLen[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The modulo keeps the index inside the table: month 13 reads as January.
  return m == 2 && is_leap(y) ? 29 : kLen[(m - 1) % 12];
}
// 1-based day of the year.
constexpr std::uint32_t day_of_year(std::int64_t days, std::int64_t year) {
  // The year must be the one the day falls in; an earlier day would wrap in the unsigned result.
  return static_cast<std::uint32_t>(days - days_from_civil(year, 1, 1) + 1);
}

}  // namespace morvane::calendar::civil
