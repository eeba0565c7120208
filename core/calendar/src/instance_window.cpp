/*
 * Plans which parts of a cached time range to load and which to discard when the visible range
 * moves. The wanted range is padded, widened to whole days, then compared with the cache: no
 * change, a partial update, or a full replacement.
 */
#include "morvane/calendar/instance_window.hpp"

#include <limits>

#include "civil.hpp"

namespace morvane::calendar {

namespace {
using I64 = std::int64_t;
I64 sat_add(I64 a, I64 b) {
  I64 r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<I64>::max() : std::numeric_limits<I64>::min();
  return r;
}
I64 floor_day(I64 v) {
  const I64 d = civil::floor_div(v, civil::kDayMs);
  // Floor division can go one day below the smallest multiple that fits, so the product is clamped
  // here.
  return d <= std::numeric_limits<I64>::min() / civil::kDayMs ? std::numeric_limits<I64>::min() : d * civil::kDayMs;
}
I64 ceil_day(I64 v) {
  const I64 f = floor_day(v);
  return f == v ? v : sat_add(f, civil::kDayMs);
}
}  // namespace

InstanceWindowPlan plan_instance_window(I64 start, I64 end, I64 pad, std::optional<TimeRange> cached) {
  InstanceWindowPlan plan;
  const I64 ws = floor_day(sat_add(start, -pad));
  const I64 we = ceil_day(sat_add(end, pad));
  plan.window_start = ws;
  plan.window_end = we;
  if (!cached) {
    plan.fill.push_back({ws, we});
    return plan;
  }
  const I64 cs = cached->start, ce = cached->end;
  const I64 half = pad / 2;
  // Half the padding is enough to keep the cache, so small scrolls cause no loading.
  if (cs <= sat_add(start, -half) && ce >= sat_add(end, half)) {
    plan.window_start = cs;
    plan.window_end = ce;
    return plan;
  }
  if (cs < we && ws < ce) {
    if (ws < cs) plan.fill.push_back({ws, cs});
    if (cs < ws) plan.drop.push_back({cs, ws});
    if (ce < we) plan.fill.push_back({ce, we});
    if (we < ce) plan.drop.push_back({we, ce});
    return plan;
  }
  plan.drop.push_back({cs, ce});
  plan.fill.push_back({ws, we});
  return plan;
}

}  // namespace morvane::calendar
