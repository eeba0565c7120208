// How the app set-up chooses and sizes the demo backend from its environment. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace morvane::demo {

// MORVANE_BACKEND selects the demo backend only when it is exactly "mock".
bool selects_mock_backend(std::optional<std::string_view> backend_var);
// MORVANE_MOCK_SCALE as a decimal number when it parses whole and is above zero; 1.0 otherwise
// (absent, unparsable, surrounded by spaces, zero, negative, NaN).
double mock_scale(std::optional<std::string_view> scale_var);
// MORVANE_DEMO_NOW: the instant the demo's clock starts at, as milliseconds since 1970 or as
// "YYYY-MM-DD", "YYYY-MM-DDTHH:MM" or "YYYY-MM-DDTHH:MM:SS", each of the last two followed by "Z"
// or "+HH:MM"/"-HH:MM" (a date alone is its midnight UTC); nullopt for anything else.
std::optional<std::int64_t> demo_now(std::optional<std::string_view> now_var);
// Read from the process environment.
bool mock_backend_selected();
double mock_scale_from_env();
std::optional<std::int64_t> demo_now_from_env();

}  // namespace morvane::demo
