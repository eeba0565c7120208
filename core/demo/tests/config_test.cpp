#include <gtest/gtest.h>

#include "morvane/demo/config.hpp"

namespace morvane::demo {
namespace {

TEST(Config, ScaleFromTheEnvironmentText) {
  struct Case {
    std::optional<std::string_view> text;
    double scale;
  };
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

}  // namespace
}  // namespace morvane::demo
