/*
 * Finds the UTC offset of a zone at an instant and maps local times to UTC. A Zone is either an
 * index into the tzdb table or a shared ZoneRules, whose offsets are worked out on each call from
 * its yearly start and end rules. In the other direction, zone_rule_transitions boils a table zone
 * down to the rules of one year: it scans the year for offset changes, turns the first rise and
 * the first fall into TransitionRules, and keeps the result in a memo guarded by a mutex.
 */
#include "morvane/calendar/zone.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "civil.hpp"
#include "text_util.hpp"
#include "tzdb.hpp"

namespace morvane::calendar {

namespace {
using civil::floor_div;
using civil::floor_mod;

constexpr std::int64_t kYearLimit = 262'000;

// Clamps in the direction of the overflow: subtracting a positive b can only run off the low end,
// a negative b only off the high end.
std::int64_t sat_sub(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  return r;
}

std::int64_t utc_year_of_seconds(std::int64_t s) { return civil::civil_from_days(floor_div(s, 86400)).year; }
}  // namespace

// ---- names --------------------------------------------------------------------------------

const std::vector<std::string>& iana_zone_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const auto& e : tzdb::entries()) v.push_back(e.name);
    return v;
  }();
  return names;
}

std::optional<Zone> iana_zone_by_name(std::string_view text) {
  std::string_view t = text::trim_blanks(text);
  if (text::iequals(t, "UTC") || text::iequals(t, "GMT") || text::iequals(t, "Z")) t = "UTC";
  const auto& all = tzdb::entries();
  // The binary search relies on the entries being sorted by name in byte order. Apart from the
  // three UTC aliases above, a name must match its entry byte for byte, including case.
  auto it = std::lower_bound(all.begin(), all.end(), t, [](const tzdb::Entry& e, std::string_view n) { return e.name < n; });
  if (it == all.end() || it->name != t) return std::nullopt;
  return Zone(static_cast<std::uint16_t>(it - all.begin()));
}

Zone Zone::utc() {
  static const Zone z = [] {
    if (auto found = iana_zone_by_name("UTC")) return *found;
    return Zone::from_rules(ZoneRules{"UTC", 0, std::nullopt});
  }();
  return z;
}

Zone Zone::from_rules(ZoneRules rules) { return Zone(std::make_shared<const ZoneRules>(std::move(rules))); }

std::string Zone::name() const {
  if (is_iana()) return tzdb::entries()[iana_id()].name;
  return (*rules())->name;
}

// A table zone never equals a rule zone, even when both give the same offsets. Rule zones compare
// the shared pointer first and the contents only if the pointers differ.
bool operator==(const Zone& a, const Zone& b) {
  if (a.is_iana() != b.is_iana()) return false;
  if (a.is_iana()) return a.iana_id() == b.iana_id();
  const auto& ra = *a.rules();
  const auto& rb = *b.rules();
  return ra == rb || *ra == *rb;
}

// ---- rule evaluation ----------------------------------------------------------------------

std::optional<std::int64_t> nth_weekday_of_month(std::int64_t year, std::uint32_t month, std::uint32_t weekday,
                                                 std::int32_t n) {
  if (month == 0 || month > 12 || n == 0) return std::nullopt;
  const std::int64_t first = civil::days_from_civil(year, month, 1);
  const std::int64_t len = civil::month_length(year, month);
  if (n > 0) {
    const std::int64_t day = 1 + floor_mod(static_cast<std::int64_t>(weekday) - civil::weekday(first), 7) +
                             7 * (static_cast<std::int64_t>(n) - 1);
    if (day > len) return std::nullopt;
    return first + day - 1;
  }
  const std::int64_t last = first + len - 1;
  return last - floor_mod(static_cast<std::int64_t>(civil::weekday(last)) - weekday, 7);
}

std::optional<std::int64_t> transition_in_year(const TransitionRule& rule, std::int64_t year) {
  if (year < -kYearLimit || year > kYearLimit) return std::nullopt;
  std::optional<std::int64_t> date;
  if (rule.day) {
    if (rule.month == 0 || rule.month > 12 || *rule.day == 0 || *rule.day > 31) return std::nullopt;
    if (*rule.day > civil::month_length(year, rule.month)) return std::nullopt;
    date = civil::days_from_civil(year, rule.month, *rule.day);
  } else {
    // Weeks 1 to 4 count from the start of the month and 5 or more means the last one. Week 0
    // passes n = 0, which yields no date.
    const std::int32_t n = rule.week <= 4 ? static_cast<std::int32_t>(rule.week) : -1;
    date = nth_weekday_of_month(year, rule.month, rule.weekday, n);
  }
  if (!date) return std::nullopt;
  // The time may lie outside the day: -3600 gives shift -1 and sod 82800, which is 23:00 on the
  // day before. The result is local seconds with no offset applied.
  const std::int64_t shift = floor_div(rule.time, 86400);
  const std::int64_t sod = floor_mod(rule.time, 86400);
  return (*date + shift) * 86400 + sod;
}

std::int32_t ZoneRules::offset_at(std::int64_t utc_ms) const {
  if (!daylight) return standard_offset;
  const std::int64_t t = floor_div(utc_ms, 1000);
  const std::int64_t year = utc_year_of_seconds(t);
  const auto a_local = transition_in_year(daylight->start, year);
  const auto b_local = transition_in_year(daylight->end, year);
  if (!a_local || !b_local) return standard_offset;
  // A rule's time is wall-clock time just before the change, so the start is converted with the
  // standard offset and the end with the daylight one. With offsets 3600 and 7200, a start at
  // 02:00 and an end at 03:00 both fall at 01:00 UTC.
  const std::int64_t a = *a_local - standard_offset;
  const std::int64_t b = *b_local - daylight->offset;
  if (a < b) return (a <= t && t < b) ? daylight->offset : standard_offset;
  // Here daylight time spans the turn of the year, as in southern zones, so it covers both ends of
  // the year and standard time the middle.
  return (t >= a || t < b) ? daylight->offset : standard_offset;
}

std::int32_t Zone::offset_at(std::int64_t utc_ms) const {
  if (is_iana()) return tzdb::offset_at(iana_id(), floor_div(utc_ms, 1000));
  return (*rules())->offset_at(utc_ms);
}

std::int64_t Zone::local_to_utc(std::int64_t local) const {
  if (is_iana()) {
    const auto r = tzdb::resolve_local(iana_id(), floor_div(local, 1000));
    if (r.count == 1) return sat_sub(local, std::int64_t{r.first_offset} * 1000);
    // The local time occurs twice because clocks went back; the earlier instant is chosen.
    if (r.count == 2) {
      return std::min(sat_sub(local, std::int64_t{r.first_offset} * 1000),
                      sat_sub(local, std::int64_t{r.second_offset} * 1000));
    }
    // The local time was skipped. Stepping back four hours finds the offset from before the gap:
    // for 02:30 skipped between offsets 3600 and 7200, o2 is 3600 and the result is 01:30 UTC,
    // shown locally as 03:30.
    const std::int32_t o1 = offset_at(local);
    const std::int32_t o2 = offset_at(sat_sub(sat_sub(local, std::int64_t{o1} * 1000), 14'400'000));
    return sat_sub(local, std::int64_t{o2} * 1000);
  }
  const ZoneRules& z = **rules();
  std::int32_t candidates[2];
  int n = 0;
  if (z.daylight) candidates[n++] = z.daylight->offset;
  if (n == 0 || candidates[0] != z.standard_offset) candidates[n++] = z.standard_offset;
  std::optional<std::int32_t> best;
  for (int i = 0; i < n; ++i) {
    const std::int32_t c = candidates[i];
    // A candidate fits if the zone really has that offset at the instant it leads to. When both
    // fit, the larger offset wins, which is the earlier instant, as in the table branch.
    if (z.offset_at(sat_sub(local, std::int64_t{c} * 1000)) == c && (!best || c > *best)) best = c;
  }
  if (best) return sat_sub(local, std::int64_t{*best} * 1000);
  const std::int32_t o = z.offset_at(sat_sub(local, (14'400 + std::int64_t{z.standard_offset}) * 1000));
  return sat_sub(local, std::int64_t{o} * 1000);
}

// ---- derivation of yearly rules -----------------------------------------------------------

std::vector<ZoneTransition> zone_transitions_in_year(const Zone& zone, std::int64_t year) {
  std::vector<ZoneTransition> out;
  if (year < -kYearLimit || year > kYearLimit) return out;
  const std::int64_t d0 = civil::days_from_civil(year, 1, 1);
  const std::int64_t days = civil::year_length(year);
  std::int32_t prev = zone.offset_at(d0 * civil::kDayMs);
  for (std::int64_t i = 1; i <= days; ++i) {
    const std::int64_t hi_day = (d0 + i) * 86400;
    const std::int32_t off = zone.offset_at(hi_day * 1000);
    if (off == prev) continue;
    // Bisect to the first whole second that has the new offset.
    std::int64_t lo = hi_day - 86400, hi = hi_day;
    // lo keeps the old offset and hi a different one, so hi ends on the first second after the
    // change.
    while (hi - lo > 1) {
      const std::int64_t mid = lo + (hi - lo) / 2;
      if (zone.offset_at(mid * 1000) == prev)
        lo = mid;
      else
        hi = mid;
    }
    out.push_back({hi, prev, off});
    prev = off;
  }
  return out;
}

// The local argument is the wall-clock time in seconds before the change, which is the form
// ZoneRules::offset_at expects back.
TransitionRule rule_from_transition(std::int64_t local, const Zone& zone, std::int64_t year, bool to_daylight) {
  const std::int64_t days = floor_div(local, 86400);
  const auto ymd = civil::civil_from_days(days);
  TransitionRule r;
  r.month = ymd.month;
  r.weekday = civil::weekday(days);
  r.time = static_cast<std::int32_t>(local - days * 86400);
  const std::uint32_t d = ymd.day;
  const std::uint32_t m = civil::month_length(ymd.year, ymd.month);
  // The same weekday comes again this month, so this one cannot be the last: day 10 gives (10 - 1)
  // / 7 + 1 = week 2.
  if (d + 7 <= m && d <= 28) {
    r.week = (d - 1) / 7 + 1;
  } else if (d >= 29) {
    r.week = 5;
  } else {
    // Both "fourth" and "last" fit this year: the next year decides.
    r.week = 5;
    // For example, Sunday 25 October 2026 is both the fourth and the last. If next year's change
    // falls on 31 October, week 5 holds; on day 24 it would be week 4. With no matching change
    // next year, 5 stays.
    for (const auto& t : zone_transitions_in_year(zone, year + 1)) {
      const bool increasing = t.to_offset > t.from_offset;
      if (increasing != to_daylight) continue;
      const std::int64_t ld = floor_div(t.at + t.from_offset, 86400);
      const auto next = civil::civil_from_days(ld);
      if (next.month != ymd.month) continue;
      const std::uint32_t m2 = civil::month_length(next.year, next.month);
      r.week = (next.day > 28 || next.day + 7 > m2) ? 5 : 4;
      break;
    }
  }
  return r;
}

namespace {
std::mutex g_memo_mutex;
// Hold g_memo_mutex while using the returned map.
std::unordered_map<std::uint64_t, ZoneRules>& memo() {
  static std::unordered_map<std::uint64_t, ZoneRules> m;
  return m;
}
constexpr std::size_t kMemoLimit = 8192;

ZoneRules derive_rules(const Zone& zone, std::uint32_t year) {
  const auto ts = zone_transitions_in_year(zone, year);
  const ZoneTransition* s = nullptr;
  for (const auto& t : ts)
    if (t.to_offset > t.from_offset) {
      s = &t;
      break;
    }
  const ZoneTransition* e = nullptr;
  for (const auto& t : ts)
    if (t.to_offset < t.from_offset) {
      e = &t;
      break;
    }
  ZoneRules r;
  r.name = zone.name();
  // The two changes must undo each other. Otherwise the year has no daylight pair, and the offset
  // at its last second, 31 December 23:59:59 UTC, stands for the whole year.
  if (s && e && e->from_offset == s->to_offset && e->to_offset == s->from_offset) {
    r.standard_offset = s->from_offset;
    r.daylight = DaylightRules{s->to_offset, rule_from_transition(s->at + s->from_offset, zone, year, true),
                               rule_from_transition(e->at + e->from_offset, zone, year, false)};
  } else {
    const std::int64_t last = civil::days_from_civil(year, 12, 31) * civil::kDayMs + 86'399'000;
    r.standard_offset = zone.offset_at(last);
  }
  return r;
}
}  // namespace

ZoneRules zone_rule_transitions(const Zone& zone, std::uint32_t year) {
  if (!zone.is_iana()) return **zone.rules();
  const std::uint64_t key = (std::uint64_t{zone.iana_id()} << 32) | year;
  {
    std::lock_guard lock(g_memo_mutex);
    auto it = memo().find(key);
    if (it != memo().end()) return it->second;
  }
  // Runs outside the lock because the scan is slow. Two threads may derive the same entry, which
  // is harmless since both store equal rules.
  ZoneRules r = derive_rules(zone, year);
  {
    std::lock_guard lock(g_memo_mutex);
    if (memo().size() > kMemoLimit) memo().clear();
    memo().insert_or_assign(key, r);
  }
  return r;
}

// Names are left out of the comparison; only the offsets and the daylight rules count.
bool zone_matches_rules(const Zone& zone, const ZoneRules& rules, std::uint32_t year) {
  const ZoneRules r = zone_rule_transitions(zone, year);
  return r.standard_offset == rules.standard_offset && r.daylight == rules.daylight;
}

}  // namespace morvane::calendar
