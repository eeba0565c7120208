// Planning of the cached instance window: for a requested range and the cached window, which
// ranges to fill and which to drop. Pure arithmetic on UTC milliseconds, half-open ranges.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace morvane::calendar {

struct TimeRange {
  std::int64_t start = 0;
  std::int64_t end = 0;
  friend bool operator==(const TimeRange&, const TimeRange&) = default;
};

struct InstanceWindowPlan {
  std::vector<TimeRange> fill;  // at most two
  std::vector<TimeRange> drop;  // at most two
  std::int64_t window_start = 0;
  std::int64_t window_end = 0;
  friend bool operator==(const InstanceWindowPlan&, const InstanceWindowPlan&) = default;
};

InstanceWindowPlan plan_instance_window(std::int64_t start, std::int64_t end, std::int64_t pad,
                                        std::optional<TimeRange> cached);

}  // namespace morvane::calendar
