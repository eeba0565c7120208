// The real program for the benchmarks that drive it through WebDriver: started once under Xvfb
// (the benchmark process runs itself again under a display first), on a fresh data folder.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "morvane/testing/temp_dir.hpp"
#include "session.hpp"

namespace morvane::bench {

// Starts the program into `session`, its data folder `work`: why it cannot be measured here,
// or empty once its main page is loaded and the bridge is up.
inline std::string start_program(std::unique_ptr<morvane::testing::TempDir>& work,
                                 std::unique_ptr<morvane::e2e::ShellSession>& session) {
  std::string skip = morvane::e2e::rerun_under_display(morvane::e2e::kShellBinary);
  if (!skip.empty()) return skip;
  work = std::make_unique<morvane::testing::TempDir>("morvane-bench");
  session = std::make_unique<morvane::e2e::ShellSession>(work->path());
  if (!session->failure().empty() ||
      !session->wait_until("document.readyState === 'complete' && window.morvaneBridge", std::chrono::seconds(30)))
    return "the program did not start: " + session->failure();
  return {};
}

}  // namespace morvane::bench
