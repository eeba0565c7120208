// Runs the suite under its own virtual display and session bus: the executable starts itself
// again under xvfb-run and dbus-run-session. Without those tools (or WebKitWebDriver) the cases
// skip. Listing the tests needs neither.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "session.hpp"

namespace {

bool on_path(const std::string& tool) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string p(path);
  // The <= lets an empty last entry be tried too. An empty entry gives a bare relative name, so it
  // means the current folder, as in a shell.
  for (std::size_t pos = 0; pos <= p.size();) {
    auto end = p.find(':', pos);
    if (end == std::string::npos) end = p.size();
    std::filesystem::path candidate = std::filesystem::path(p.substr(pos, end - pos)) / tool;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    pos = end + 1;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  bool listing = false;
  // Compares only the 18 characters of the flag's name, so a form with a value after it matches as
  // well.
  for (int i = 1; i < argc; ++i) listing = listing || std::strncmp(argv[i], "--gtest_list_tests", 18) == 0;
  // The variable is set just before the restart, so the second run goes straight to the tests
  // instead of restarting forever.
  if (!listing && !std::getenv("MORVANE_E2E_DISPLAY")) {
    std::string missing;
    for (const char* tool : {"xvfb-run", "xauth", "Xvfb", "dbus-run-session", "WebKitWebDriver"}) {
      if (!on_path(tool)) missing += std::string(missing.empty() ? "" : ", ") + tool;
    }
    if (!std::filesystem::exists(MORVANE_BINARY)) missing += " (and the morvane binary)";
    if (missing.empty()) {
      ::setenv("MORVANE_E2E_DISPLAY", "1", 1);
      // The -a option lets xvfb-run pick a free display number. The program's path comes from
      // /proc because argv[0] may be relative.
      std::vector<std::string> args = {"xvfb-run", "-a", "-s", "-screen 0 1920x1200x24 -nolisten tcp",
                                       "dbus-run-session", "--",
                                       std::filesystem::read_symlink("/proc/self/exe").string()};
      for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
      // These pointers lead into the strings of args, which mustn't change from here on.
      std::vector<char*> a;
      for (auto& s : args) a.push_back(s.data());
      a.push_back(nullptr);
      ::execvp(a[0], a.data());
      // Reached only if execvp failed, since on success it doesn't return.
      morvane::e2e::g_skip_reason = "could not run xvfb-run";
    } else {
      morvane::e2e::g_skip_reason = "display tools missing: " + missing;
    }
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
