// How the app set-up chooses and sizes the demo backend from its environment. Pure functions.
#pragma once

#include <optional>
#include <string_view>

namespace morvane::demo {

// MORVANE_BACKEND selects the demo backend only when it is exactly "mock".
bool selects_mock_backend(std::optional<std::string_view> backend_var);
// MORVANE_MOCK_SCALE as a decimal number when it parses whole and is above zero; 1.0 otherwise
// (absent, unparsable, surrounded by spaces, zero, negative, NaN).
double mock_scale(std::optional<std::string_view> scale_var);
// Both read from the process environment.
bool mock_backend_selected();
double mock_scale_from_env();

}  // namespace morvane::demo
