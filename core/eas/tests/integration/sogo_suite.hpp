// A test fixture whose suite shares one SOGo harness: the one CTest's fixture names in
// MORVANE_SOGO_DIR, else a private one started for the suite. Every case is skipped where the
// servers cannot run; a harness that failed to start fails every case.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "sogo_harness.hpp"

namespace morvane::eas::integration {

// Loopback traffic must not go through a proxy of the environment.
inline void clear_proxy_environment() {
  for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(v);
}

inline std::expected<std::unique_ptr<SogoHarness>, std::string> open_harness() {
  clear_proxy_environment();
  const char* shared = std::getenv("MORVANE_SOGO_DIR");
  return shared ? SogoHarness::attach(shared) : SogoHarness::start();
}

// `Base` is the fixture the cases need beside the harness; its SetUp runs first.
template <class Base = ::testing::Test>
class SogoSuite : public Base {
 protected:
  static inline std::unique_ptr<SogoHarness> harness;
  static inline std::optional<std::string> skip_reason;
  static inline std::string start_error;

  static void SetUpTestSuite() {
    clear_proxy_environment();
    skip_reason = SogoHarness::unavailable();
    if (skip_reason) return;
    auto opened = open_harness();
    if (opened) {
      harness = std::move(*opened);
    } else {
      start_error = opened.error();
    }
  }
  static void TearDownTestSuite() { harness.reset(); }

  // A fixture that adds to SetUp calls this first and returns when the case is skipped or failed.
  void SetUp() override {
    Base::SetUp();
    if (skip_reason) GTEST_SKIP() << *skip_reason;
    ASSERT_TRUE(harness) << start_error;
  }
  static bool harness_ready() { return !::testing::Test::IsSkipped() && !::testing::Test::HasFatalFailure(); }
};

}  // namespace morvane::eas::integration
