#include "morvane/calendar/rrule.hpp"

#include <gtest/gtest.h>

namespace morvane::calendar {
namespace {
TEST(RRuleParse, Placeholder) { EXPECT_TRUE(RRule::parse("FREQ=DAILY", {}).has_value()); }
}  // namespace
}  // namespace morvane::calendar
