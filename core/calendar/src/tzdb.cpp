/*
 * Answers offset questions for system time zones, each identified by its index in a sorted list
 * built once on first use. UTC and local lookups first ask for the zone's yearly rules, read once
 * per zone from its TZif file, and apply them past the last listed transition; other times go to
 * the date library. An id must be below entries().size(), since no lookup checks it.
 */
#include "tzdb.hpp"

#include <date/tz.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>

#include "posix_tz.hpp"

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
  // An id is a position in this order, and the cap below keeps every position within 16 bits.
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  if (out.size() > 0xFFFF) out.resize(0xFFFF);
  return out;
}
}  // namespace

const std::vector<Entry>& entries() {
  static const std::vector<Entry> all = load();
  return all;
}

namespace {
// The date library answers from a zone's listed transitions only; after the last one (2037 in
// Debian's files) the TZif footer's yearly rules apply, read here.
struct Tail {
  std::once_flag once;
  std::int64_t last_begin = 0;
  std::optional<ZoneRules> rules;
};

std::optional<std::string> footer_of(const std::string& name) {
  std::ifstream in("/usr/share/zoneinfo/" + name, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (data.size() < 6 || data.compare(0, 4, "TZif") != 0 || data[4] < '2' || data.back() != '\n') return std::nullopt;
  // Starting before the final newline finds the one that opens the footer. With 100 bytes and that
  // newline at 90, the result is the 8 bytes 91 to 98.
  const auto start = data.rfind('\n', data.size() - 2);
  if (start == std::string::npos) return std::nullopt;
  return data.substr(start + 1, data.size() - start - 2);
}

const Tail* tail(std::uint16_t id) {
  static const std::unique_ptr<Tail[]> tails(new Tail[entries().size()]);
  Tail& t = tails[id];
  std::call_once(t.once, [&] {
    try {
      const auto* z = entries()[id].zone;
      const auto info = z->get_info(date::sys_seconds{std::chrono::seconds{kSecondsLimit}});
      t.last_begin = info.begin.time_since_epoch().count();
      if (auto f = footer_of(entries()[id].name)) {
        auto rules = parse_posix_tz(*f);
        // Without daylight time in the footer no rules are kept, and the library's last offset
        // goes on serving the zone.
        if (rules && rules->daylight) t.rules = std::move(rules);
      }
    } catch (const std::exception&) {
      t.rules.reset();
    }
  });
  return t.rules ? &t : nullptr;
}
}  // namespace

std::int32_t offset_at(std::uint16_t id, std::int64_t utc_seconds) {
  if (const Tail* t = tail(id); t && utc_seconds > t->last_begin) return t->rules->offset_at(clamp_seconds(utc_seconds) * 1000);
  try {
    const auto* z = entries()[id].zone;
    auto info = z->get_info(date::sys_seconds{std::chrono::seconds{clamp_seconds(utc_seconds)}});
    return static_cast<std::int32_t>(info.offset.count());
  } catch (const std::exception&) {
    return 0;
  }
}

LocalResolution resolve_local(std::uint16_t id, std::int64_t local_seconds) {
  // last_begin is UTC but the argument is local; two days outweigh any offset between them.
  if (const Tail* t = tail(id); t && local_seconds > t->last_begin + 2 * 86400) {
    const ZoneRules& r = *t->rules;
    const std::int64_t l = clamp_seconds(local_seconds);
    LocalResolution out{0, r.standard_offset, r.standard_offset};
    for (std::int32_t c : {r.daylight->offset, r.standard_offset}) {
      // An offset counts only if it is in force at the UTC instant it implies. With offsets 7200
      // and 3600 and a change at 01:00 UTC, local 02:30 passes for both in autumn (00:30 and 01:30
      // UTC) and for neither in spring.
      if (r.offset_at((l - c) * 1000) != c) continue;
      if (out.count == 0) out.first_offset = out.second_offset = c;
      else out.second_offset = c;
      ++out.count;
    }
    if (out.count == 2 && out.first_offset == out.second_offset) out.count = 1;
    return out;
  }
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
