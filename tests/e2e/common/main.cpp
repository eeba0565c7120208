// Runs the suite under its own virtual display and session bus (the executable starts itself
// again under xvfb-run and dbus-run-session); without those tools, or WebKitWebDriver, the cases
// skip. Listing the tests needs neither.
#include <cstring>

#include <gtest/gtest.h>

#include "session.hpp"

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i) listing = listing || std::strncmp(argv[i], "--gtest_list_tests", 18) == 0;
  if (!listing) morvane::e2e::g_skip_reason = morvane::e2e::run_under_display(argc, argv, morvane::e2e::kShellBinary);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
