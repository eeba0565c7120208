#include "tzdb.hpp"

#include <date/tz.h>

#include <algorithm>
#include <chrono>

namespace morvane::calendar::tzdb {

namespace {
// The date library covers years -32767..32767; beyond the first and last transitions the
// offset is constant, so clamping loses nothing.
constexpr std::int64_t kSecondsLimit = 900'000'000'000;
std::int64_t clamp_seconds(std::int64_t s) { return std::clamp(s, -kSecondsLimit, kSecondsLimit); }

std::vector<Entry> load() {
  std::vector<Entry> out;
  try {
    const auto& db = date::get_tzdb();
    out.reserve(db.zones.size());
    for (const auto& z : db.zones) out.push_back({std::string(z.name()), &z});
  } catch (const std::exception&) {
    out.clear();
  }
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  if (out.size() > 0xFFFF) out.resize(0xFFFF);
  return out;
}
}  // namespace

const std::vector<Entry>& entries() {
  static const std::vector<Entry> all = load();
  return all;
}

std::int32_t offset_at(std::uint16_t id, std::int64_t utc_seconds) {
  try {
    const auto* z = entries()[id].zone;
    auto info = z->get_info(date::sys_seconds{std::chrono::seconds{clamp_seconds(utc_seconds)}});
    return static_cast<std::int32_t>(info.offset.count());
  } catch (const std::exception&) {
    return 0;
  }
}

LocalResolution resolve_local(std::uint16_t id, std::int64_t local_seconds) {
  try {
    const auto* z = entries()[id].zone;
    auto info = z->get_info(date::local_seconds{std::chrono::seconds{clamp_seconds(local_seconds)}});
    const auto a = static_cast<std::int32_t>(info.first.offset.count());
    const auto b = static_cast<std::int32_t>(info.second.offset.count());
    switch (info.result) {
      case date::local_info::unique: return {1, a, a};
      case date::local_info::ambiguous: return {2, a, b};
      default: return {0, a, b};
    }
  } catch (const std::exception&) {
    return {1, 0, 0};
  }
}

}  // namespace morvane::calendar::tzdb
