#include "morvane/demo/config.hpp"

#include <charconv>
#include <cstdlib>

namespace morvane::demo {
namespace {

std::optional<std::string_view> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string_view(v);
}

}  // namespace

bool selects_mock_backend(std::optional<std::string_view> backend_var) {
  return backend_var && *backend_var == "mock";
}

double mock_scale(std::optional<std::string_view> scale_var) {
  if (!scale_var) return 1.0;
  std::string_view s = *scale_var;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '-' || s.front() == '+') return 1.0;
  double v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return 1.0;
  return v > 0 ? v : 1.0;  // NaN compares false
}

bool mock_backend_selected() { return selects_mock_backend(env("MORVANE_BACKEND")); }
double mock_scale_from_env() { return mock_scale(env("MORVANE_MOCK_SCALE")); }

}  // namespace morvane::demo
