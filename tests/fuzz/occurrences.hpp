// Expands a parsed series over about a year from its start (times in milliseconds), as a
// calendar view would.
#pragma once

#include <cstdint>
#include <limits>

#include "morvane/calendar/series.hpp"

namespace morvane::fuzz {

inline void expand_a_year(const calendar::Series& series) {
  constexpr std::int64_t kDay = 86'400'000;
  std::int64_t from = 0, to = 0;
  if (__builtin_sub_overflow(series.start, kDay, &from)) from = std::numeric_limits<std::int64_t>::min();
  if (__builtin_add_overflow(series.start, 400 * kDay, &to)) to = std::numeric_limits<std::int64_t>::max();
  const auto list = series.expand(from, to, calendar::Zone::utc());
  (void)list;
}

}  // namespace morvane::fuzz
