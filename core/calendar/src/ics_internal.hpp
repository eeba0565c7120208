// Shared inside the iCalendar code.
#pragma once

#include <cstdint>
#include <string>

#include "morvane/calendar/time_basis.hpp"

namespace morvane::calendar::ics_detail {

// YYYYMMDDTHHMMSS (or YYYYMMDD) of a wall-clock value; years outside 0..9999 give 1970-01-01.
std::string format_basic(std::int64_t wallclock_ms, bool with_time);
// Wall-clock time of day of a series' start, in [0, 86 400 000).
std::int64_t local_time_of_day(std::int64_t start, const TimeBasis& basis);

}  // namespace morvane::calendar::ics_detail
