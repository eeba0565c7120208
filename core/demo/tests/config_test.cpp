/*
 * Runs tables of texts through the demo's readers of scale, backend choice and start time. Absent
 * or unusable text does not fail; it gives 1.0, false or no value.
 */
#include <gtest/gtest.h>

#include "morvane/demo/config.hpp"

namespace morvane::demo {
namespace {

TEST(Config, ScaleFromTheEnvironmentText) {
  struct Case {
    std::optional<std::string_view> text;
    double scale;
  };
  // The whole text must be a number above zero with at most one sign: +3 counts as 3, while +-1, a
  // space on either side and NaN give 1.0.
  const Case cases[] = {
      {std::nullopt, 1.0}, {"abc", 1.0}, {"0", 1.0},    {"-1", 1.0},  {"NaN", 1.0}, {" 2", 1.0},
      {"2 ", 1.0},         {"", 1.0},    {"2.5", 2.5},  {"0.02", 0.02}, {"+3", 3.0}, {"1e1", 10.0},
      {"--1", 1.0},        {"+-1", 1.0},
  };
  for (const auto& c : cases) EXPECT_EQ(mock_scale(c.text), c.scale) << (c.text ? *c.text : "(absent)");
}

TEST(Config, OnlyExactlyMockSelectsTheDemoBackend) {
  EXPECT_TRUE(selects_mock_backend("mock"));
  for (std::string_view v : {"Mock", "mock ", " mock", "engine", ""}) EXPECT_FALSE(selects_mock_backend(v)) << v;
  EXPECT_FALSE(selects_mock_backend(std::nullopt));
}

TEST(Config, TheDemoClockStartsAtTheGivenInstant) {
  struct Case {
    std::optional<std::string_view> text;
    std::optional<std::int64_t> at;
  };
  // Digits alone are milliseconds; a date alone is midnight UTC. An offset is subtracted, so 02:00
  // at +02:00 and 19:30 the evening before at -04:30 are the same instant. A time needs a zone,
  // 2100 has no leap day, and twenty digits are refused.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"1793232000000", 1793232000000},
      {"2026-10-29", 1793232000000},
      {"2026-10-29T00:00Z", 1793232000000},
      {"2026-10-29T02:00:00+02:00", 1793232000000},
      {"2026-10-28T19:30-04:30", 1793232000000},
      {"2028-02-29T12:00:05Z", 1835438405000},
      {"2027-02-29", std::nullopt},
      {"2100-02-29", std::nullopt},
      {"2000-02-29", 951782400000},
      {"1969-12-31T23:59:59Z", -1000},
      {"2026-13-01", std::nullopt},
      {"2026-12-31T24:00Z", std::nullopt},
      {"2026-12-31T10:00", std::nullopt},
      {"2026-12-31T10:00+1:00", std::nullopt},
      {"2026-12-31 10:00Z", std::nullopt},
      {"12e3", std::nullopt},
      {"-5", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(demo_now(c.text), c.at) << (c.text ? *c.text : "(absent)");
}

}  // namespace
}  // namespace morvane::demo
