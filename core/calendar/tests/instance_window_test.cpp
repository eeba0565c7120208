/*
 * Checks the ranges that plan_instance_window asks to fill and drop when a request, a padding and
 * an optional cached window are given. The tests are plain arithmetic on milliseconds written as
 * day numbers and share no state. They go from no cache, through overlap at either edge, to a
 * cache far from the request.
 */
#include "morvane/calendar/instance_window.hpp"

#include <gtest/gtest.h>

namespace morvane::calendar {
namespace {

constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kPad = 56 * kDay;

TEST(InstanceWindow, FirstRequestFillsPaddedWholeDays) {
  // One day at midnight: 1 + 2 * 56 days.
  auto p = plan_instance_window(100 * kDay, 101 * kDay, kPad, std::nullopt);
  ASSERT_EQ(p.fill.size(), 1u);
  EXPECT_EQ(p.fill[0], (TimeRange{44 * kDay, 157 * kDay}));
  EXPECT_EQ(p.fill[0].end - p.fill[0].start, 113 * kDay);
  EXPECT_TRUE(p.drop.empty());
  // Off midnight the request touches two days: 114 days.
  p = plan_instance_window(100 * kDay + 3600000, 101 * kDay + 3600000, kPad, std::nullopt);
  ASSERT_EQ(p.fill.size(), 1u);
  EXPECT_EQ(p.fill[0].end - p.fill[0].start, 114 * kDay);
  EXPECT_EQ(p.window_start, 44 * kDay);
  EXPECT_EQ(p.window_end, 158 * kDay);
}

TEST(InstanceWindow, ScrollingInsideAndPastTheMargin) {
  const TimeRange cache{44 * kDay, 157 * kDay};
  // The padded request would be days 51 to 164, but day 108 is still 49 days short of the cached
  // end, so the cache stays as it is.
  auto p = plan_instance_window(107 * kDay, 108 * kDay, kPad, cache);
  EXPECT_TRUE(p.fill.empty());
  EXPECT_TRUE(p.drop.empty());
  EXPECT_EQ(p.window_start, cache.start);
  EXPECT_EQ(p.window_end, cache.end);
  // Requested end 27 days before the cached end: re-plan edge by edge.
  p = plan_instance_window(129 * kDay, 130 * kDay, kPad, cache);
  EXPECT_EQ(p.drop, (std::vector<TimeRange>{{44 * kDay, 73 * kDay}}));
  EXPECT_EQ(p.fill, (std::vector<TimeRange>{{157 * kDay, 186 * kDay}}));
  EXPECT_EQ(p.window_start, 73 * kDay);
  EXPECT_EQ(p.window_end, 186 * kDay);
  // Moving back fills the start edge first.
  p = plan_instance_window(60 * kDay, 61 * kDay, kPad, cache);
  EXPECT_EQ(p.fill, (std::vector<TimeRange>{{4 * kDay, 44 * kDay}}));
  EXPECT_EQ(p.drop, (std::vector<TimeRange>{{117 * kDay, 157 * kDay}}));
}

TEST(InstanceWindow, DistantRequestDropsTheCache) {
  const TimeRange cache{44 * kDay, 157 * kDay};
  // Days 944 to 1057 share nothing with the cache, so it goes whole and the gap between is not
  // filled.
  auto p = plan_instance_window(1000 * kDay, 1001 * kDay, kPad, cache);
  EXPECT_EQ(p.drop, (std::vector<TimeRange>{cache}));
  EXPECT_EQ(p.fill, (std::vector<TimeRange>{{944 * kDay, 1057 * kDay}}));
}

TEST(InstanceWindow, EqualEdgeGivesNoRangeAndNegativeTimesRoundOutward) {
  // Cache equal to the wanted window on the start edge only.
  auto p = plan_instance_window(100 * kDay, 101 * kDay, kPad, TimeRange{44 * kDay, 120 * kDay});
  EXPECT_TRUE(p.drop.empty());
  EXPECT_EQ(p.fill, (std::vector<TimeRange>{{120 * kDay, 157 * kDay}}));
  // Minus half a day has to round down to -kDay; division truncating towards zero would start the
  // range at 0.
  p = plan_instance_window(-kDay / 2, -kDay / 2 + 1, 0, std::nullopt);
  EXPECT_EQ(p.fill, (std::vector<TimeRange>{{-kDay, 0}}));
}

}  // namespace
}  // namespace morvane::calendar
