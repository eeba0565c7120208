// Automation mode: only with --automation on the command line and MORVANE_E2E=1 in the
// environment (both). WebKitWebDriver can then drive the program's own windows, and the test
// commands below answer. Without both, none of this exists at run time.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "morvane/ipc/invoke.hpp"

namespace morvane::shell {

bool automation_requested(std::span<const std::string> args, std::optional<std::string_view> e2e_var);

// Answers the test-only commands ("e2e_bytes", "e2e_discard", "e2e_emit", "e2e_json", "e2e_grant_save", and the
// search-forwarding benchmark's "e2e_search_feed" and "e2e_plain_emit"); false for any other name. `emit` sends a window event to every window. Main thread only.
using EmitFn = void (*)(std::string_view name, std::string_view json);
bool answer_test_command(ipc::Invoke& invoke, EmitFn emit);

}  // namespace morvane::shell
