/*
 * Turns three environment variables into demo settings: whether the mock backend is chosen, how
 * far its data is scaled and at which instant its clock starts. The last three functions read the
 * environment through env and pass the optional text to a parser, so the parsers themselves depend
 * on their argument alone. Text that cannot be used raises no error: it means no mock backend, a
 * scale of 1.0 or no chosen instant.
 */
#include "morvane/demo/config.hpp"

#include <charconv>
#include <cstdlib>

#include "morvane/model/datetime.hpp"

namespace morvane::demo {
namespace {

// An unset variable gives no value, while one set to nothing gives an empty view. The view points
// into the environment's storage, so it must be used before the variable changes.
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
  // from_chars accepts no leading plus, so one is dropped here. The next test refuses a second
  // sign: "+2.5" gives 2.5, but "+-2" gives 1.0.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '-' || s.front() == '+') return 1.0;
  double v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return 1.0;
  return v > 0 ? v : 1.0;  // NaN compares false
}

namespace {

// Reads exactly `width` digits at `pos`.
bool digits(std::string_view s, std::size_t pos, std::size_t width, int& out) {
  if (pos + width > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + width; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::optional<std::int64_t> demo_now(std::optional<std::string_view> now_var) {
  if (!now_var || now_var->empty()) return std::nullopt;
  std::string_view s = *now_var;
  // Digits alone are milliseconds since the epoch, so "2026" is about two seconds into 1970, not a
  // year.
  if (s.find_first_not_of("0123456789") == std::string_view::npos) {
    std::int64_t ms = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), ms);
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    return ms;
  }
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (!digits(s, 0, 4, y) || s.size() < 10 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' || !digits(s, 8, 2, d))
    return std::nullopt;
  static constexpr int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The month range must be tested first, because it guards the index into kMonthDays.
  if (mo < 1 || mo > 12 || d < 1 || d > kMonthDays[mo - 1] || (mo == 2 && d == 29 && !leap)) return std::nullopt;
  std::int64_t offset_min = 0;
  if (s.size() > 10) {
    if (s[10] != 'T' || !digits(s, 11, 2, h) || s.size() < 16 || s[13] != ':' || !digits(s, 14, 2, mi)) return std::nullopt;
    std::size_t pos = 16;
    if (pos < s.size() && s[pos] == ':') {
      if (!digits(s, pos + 1, 2, sec)) return std::nullopt;
      pos += 3;
    }
    if (h > 23 || mi > 59 || sec > 59) return std::nullopt;
    const std::string_view zone = s.substr(pos);
    int zh = 0, zm = 0;
    if (zone == "Z") {
    } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && digits(zone, 1, 2, zh) && zone[3] == ':' &&
               digits(zone, 4, 2, zm) && zh <= 23 && zm <= 59) {
      // Local time less its offset is UTC: "2026-07-01T02:00+02:00" loses 120 minutes and gives
      // midnight UTC, 1782864000000.
      offset_min = (zone[0] == '-' ? -1 : 1) * (zh * 60 + zm);
    } else {
      return std::nullopt;
    }
  }
  const std::int64_t days = model::days_from_civil(y, static_cast<std::uint32_t>(mo), static_cast<std::uint32_t>(d));
  return ((days * 24 + h) * 60 + mi - offset_min) * 60000 + sec * 1000;
}

bool mock_backend_selected() { return selects_mock_backend(env("MORVANE_BACKEND")); }
double mock_scale_from_env() { return mock_scale(env("MORVANE_MOCK_SCALE")); }
std::optional<std::int64_t> demo_now_from_env() { return demo_now(env("MORVANE_DEMO_NOW")); }

}  // namespace morvane::demo
