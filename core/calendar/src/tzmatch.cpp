/*
 * Finds a zone for a free-form name or for a set of offset and daylight rules, and translates IANA
 * names to Windows ones. Rule matching goes from the strongest evidence to the weakest: hinted
 * names first, then a fixed candidate list, then a fixed-offset zone, and at last a zone made from
 * the rules themselves. Results are kept in a mutex-guarded memo shared by all callers, while the
 * candidate list is built once and then only read.
 */
#include "morvane/calendar/tzmatch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <tuple>

#include "text_util.hpp"
#include "zone_tables.hpp"

namespace morvane::calendar {

namespace {
// Order matters: the candidate searches return the first hit, so among zones with equal rules the
// one listed earlier wins.
constexpr std::string_view kPreferred[] = {
    "America/New_York", "America/Chicago",   "America/Denver",     "America/Phoenix",  "America/Los_Angeles",
    "America/Anchorage", "Pacific/Honolulu", "Europe/London",      "Europe/Berlin",    "Europe/Paris",
    "Europe/Athens",    "Europe/Moscow",     "Asia/Kolkata",       "Asia/Shanghai",    "Asia/Tokyo",
    "Asia/Dubai",       "Australia/Sydney",  "Australia/Brisbane", "Australia/Adelaide", "Australia/Perth",
    "Pacific/Auckland", "America/Sao_Paulo", "America/Santiago",   "Africa/Johannesburg", "UTC",
};

// Week, day and time of the transitions are not compared, so rules that change on the second and
// on the last Sunday of March still agree here.
bool approximately(const ZoneRules& r, const ZoneRules& rules) {
  if (r.standard_offset != rules.standard_offset) return false;
  if (!r.daylight && !rules.daylight) return true;
  if (!r.daylight || !rules.daylight) return false;
  const auto& a = *r.daylight;
  const auto& b = *rules.daylight;
  return a.offset == b.offset && a.start.month == b.start.month && a.start.weekday == b.start.weekday &&
         a.end.month == b.end.month && a.end.weekday == b.end.weekday;
}

struct MemoKey {
  ZoneRules rules;
  std::optional<std::string> hint;
  std::uint32_t year;
  bool operator<(const MemoKey& o) const {
    auto tie_rules = [](const ZoneRules& z) {
      return std::make_tuple(std::cref(z.name), z.standard_offset, z.daylight.has_value());
    };
    // The tuple includes whether daylight time exists, so past this line both keys have it or
    // neither does.
    if (tie_rules(rules) != tie_rules(o.rules)) return tie_rules(rules) < tie_rules(o.rules);
    if (rules.daylight && o.rules.daylight) {
      auto tr = [](const TransitionRule& t) { return std::make_tuple(t.month, t.week, t.weekday, t.day, t.time); };
      const auto& a = *rules.daylight;
      const auto& b = *o.rules.daylight;
      auto ta = std::make_tuple(a.offset, tr(a.start), tr(a.end));
      auto tb = std::make_tuple(b.offset, tr(b.start), tr(b.end));
      if (ta != tb) return ta < tb;
    }
    return std::tie(hint, year) < std::tie(o.hint, o.year);
  }
};

std::mutex g_match_mutex;
std::map<MemoKey, std::pair<Zone, ZoneMatch>>& match_memo() {
  static std::map<MemoKey, std::pair<Zone, ZoneMatch>> m;
  return m;
}
constexpr std::size_t kMatchMemoLimit = 4096;

std::pair<Zone, ZoneMatch> match_uncached(const ZoneRules& rules, std::span<const std::string> hints, std::uint32_t year) {
  for (const auto& hint : hints) {
    // from_name also accepts Windows names, quoted names and path-like ids, so a hit counts as
    // ByName only when the unprocessed hint is itself an IANA name.
    auto z = Zone::from_name(hint);
    if (z && zone_matches_rules(*z, rules, year))
      return {*z, iana_zone_by_name(hint) ? ZoneMatch::ByName : ZoneMatch::ByAlias};
  }
  for (const auto& hint : hints) {
    auto z = iana_zone_by_name(hint);
    // Here a hint needs only the right standard offset; its daylight rules may differ from the
    // given ones.
    if (z && zone_rule_transitions(*z, year).standard_offset == rules.standard_offset) return {*z, ZoneMatch::ByName};
  }
  const auto& candidates = match_candidates();
  for (const auto& z : candidates)
    if (zone_matches_rules(z, rules, year)) return {z, ZoneMatch::ByRules};
  // A second pass, so that an exact match late in the list still beats an approximate one near its
  // start.
  for (const auto& z : candidates)
    if (approximately(zone_rule_transitions(z, year), rules)) return {z, ZoneMatch::Approximate};
  if (!rules.daylight && rules.standard_offset % 3600 == 0) {
    // Etc names count hours west of Greenwich as positive, hence the negative divisor: 10800
    // seconds east gives -3 and "Etc/GMT-3". An hour the database has no name for falls through to
    // the custom zone.
    const std::int32_t hours = rules.standard_offset / -3600;
    const std::string name = hours == 0 ? std::string("UTC") : fmt::format("Etc/GMT{:+}", hours);
    if (auto z = iana_zone_by_name(name)) return {*z, ZoneMatch::ByRules};
  }
  return {Zone::from_rules(rules), ZoneMatch::Unmatched};
}
}  // namespace

std::optional<Zone> Zone::from_name(std::string_view text) {
  std::string_view t = text::trim_blanks(text);
  while (!t.empty() && t.front() == '"') t.remove_prefix(1);
  while (!t.empty() && t.back() == '"') t.remove_suffix(1);
  if (t.empty()) return std::nullopt;
  if (auto z = iana_zone_by_name(t)) return z;
  // Removing the quotes can expose blanks that stood inside them.
  const std::string_view tt = text::trim_blanks(t);
  for (const auto& row : kWindowsToIana)
    if (text::iequals(row.first, tt)) {
      if (auto z = iana_zone_by_name(row.second)) return z;
      break;
    }
  std::vector<std::string_view> pieces;
  std::size_t pos = 0;
  while (true) {
    const std::size_t slash = t.find('/', pos);
    if (slash == std::string_view::npos) {
      pieces.push_back(t.substr(pos));
      break;
    }
    pieces.push_back(t.substr(pos, slash - pos));
    pos = slash + 1;
  }
  // Tries the last three path parts, then two, then one, so a vendor prefix drops away:
  // "/x/Europe/Berlin" fails as "x/Europe/Berlin" and is found as "Europe/Berlin". The split
  // yields at least one piece, and k stops at 1 before the unsigned value could wrap.
  for (std::size_t k = std::min<std::size_t>(pieces.size(), 3); k >= 1; --k) {
    std::string joined;
    for (std::size_t i = pieces.size() - k; i < pieces.size(); ++i) {
      if (!joined.empty() || i != pieces.size() - k) joined += '/';
      joined += pieces[i];
    }
    if (auto z = iana_zone_by_name(joined)) return z;
  }
  return std::nullopt;
}

const std::vector<Zone>& match_candidates() {
  static const std::vector<Zone> list = [] {
    std::vector<std::string_view> names(std::begin(kPreferred), std::end(kPreferred));
    for (const auto& row : kWindowsToIana) {
      // Several Windows names can share an IANA zone; each zone is listed once, after the
      // preferred ones.
      if (std::find(names.begin(), names.end(), row.second) != names.end()) continue;
      if (!iana_zone_by_name(row.second)) continue;
      names.push_back(row.second);
    }
    std::vector<Zone> zones;
    for (auto n : names)
      if (auto z = iana_zone_by_name(n)) zones.push_back(*z);
    return zones;
  }();
  return list;
}

std::pair<Zone, ZoneMatch> match_zone(const ZoneRules& rules, std::span<const std::string> hints, std::uint32_t year) {
  MemoKey key{rules, hints.empty() ? std::nullopt : std::optional<std::string>(hints.front()), year};
  {
    std::lock_guard lock(g_match_mutex);
    auto it = match_memo().find(key);
    if (it != match_memo().end()) return it->second;
  }
  // Matching runs without the lock, so a slow search blocks nobody. Two threads may work out the
  // same key, and the later one simply overwrites the entry.
  auto result = match_uncached(rules, hints, year);
  {
    std::lock_guard lock(g_match_mutex);
    // The memo is emptied whole rather than entry by entry, which bounds its size at 4097.
    if (match_memo().size() > kMatchMemoLimit) match_memo().clear();
    match_memo().insert_or_assign(std::move(key), result);
  }
  return result;
}

std::optional<std::string_view> iana_to_windows(std::string_view name) {
  // Binary search: kIanaToWindows must stay sorted bytewise by its first member, or names in it
  // will be missed. The comparison is case-sensitive.
  auto it = std::lower_bound(kIanaToWindows.begin(), kIanaToWindows.end(), name,
                             [](const ZoneNamePair& p, std::string_view n) { return p.first < n; });
  if (it == kIanaToWindows.end() || it->first != name) return std::nullopt;
  return it->second;
}

}  // namespace morvane::calendar
