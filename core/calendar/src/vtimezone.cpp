/*
 * Turns a VTIMEZONE component into ZoneRules. read_vtimezone picks one STANDARD and one DAYLIGHT
 * child through latest_block, reads their TZOFFSETTO, and has rule_from_vtimezone_block turn each
 * RRULE into a yearly TransitionRule. Without an RRULE in both blocks the zone gets one fixed
 * offset.
 */
#include <algorithm>

#include "morvane/calendar/ics.hpp"
#include "morvane/calendar/rrule.hpp"
#include "text_util.hpp"

namespace morvane::calendar {

// Compares DTSTART as wall-clock time. On a tie the later child wins, and a block with a readable
// DTSTART beats one without. The result points into c, so c must outlive it; it is null when no
// child has the name.
const IcsComponent* latest_block(const IcsComponent& c, std::string_view name) {
  const IcsComponent* best = nullptr;
  std::optional<std::int64_t> best_t;
  for (const auto& ch : c.children) {
    if (ch.name != name) continue;
    std::optional<std::int64_t> t;
    if (const ContentLine* d = ch.prop("DTSTART")) t = ics_datetime_wallclock(d->value);
    if (!best || (t && (!best_t || *t >= *best_t)) || (!t && !best_t)) {
      best = &ch;
      best_t = t;
    }
  }
  return best;
}

std::optional<TransitionRule> rule_from_vtimezone_block(const IcsComponent& block) {
  const ContentLine* d = block.prop("DTSTART");
  if (!d) return std::nullopt;
  auto dt = parse_ics_datetime(d->value);
  if (!dt) return std::nullopt;
  const ContentLine* rr = block.prop("RRULE");
  if (!rr) return std::nullopt;
  auto parsed = RRule::parse(rr->value, [](std::string_view t) { return ics_datetime_wallclock(t); });
  if (!parsed) return std::nullopt;
  const RRule& rule = parsed->rule;
  TransitionRule r;
  r.time = static_cast<std::int32_t>(dt->second_of_day);
  r.month = rule.by_month.empty() ? dt->date.month : rule.by_month.front();
  if (!rule.by_day.empty()) {
    const WeekdayNum wd = rule.by_day.front();
    r.weekday = wd.weekday;
    if (wd.ordinal < 0) {
      r.week = 5;
    } else if (wd.ordinal > 0) {
      r.week = wd.ordinal >= 5 ? 5u : static_cast<std::uint32_t>(wd.ordinal);
    } else if (!rule.by_month_day.empty()) {
      // A plain weekday limited by month days, such as BYDAY=SU;BYMONTHDAY=8,9,10,11,12,13,14: the
      // smallest day, 8, gives (8 - 1) / 7 + 1 = week 2.
      const int v = *std::min_element(rule.by_month_day.begin(), rule.by_month_day.end());
      r.week = v < 0 ? 5u : std::min<std::uint32_t>(static_cast<std::uint32_t>((v - 1) / 7 + 1), 5u);
    } else {
      r.week = 1;
    }
  } else {
    // A negative day never exists in a month, so such a rule yields no transition.
    const int day = rule.by_month_day.empty() ? static_cast<int>(dt->date.day) : rule.by_month_day.front();
    // 99 fails the day check in transition_in_year, so ZoneRules::offset_at stays on the standard
    // offset.
    r.day = day < 0 ? 99u : static_cast<std::uint32_t>(day);
    r.week = 0;
    r.weekday = 0;
  }
  return r;
}

std::optional<ZoneRules> read_vtimezone(const IcsComponent& c) {
  const ContentLine* tz = c.prop("TZID");
  if (!tz) return std::nullopt;
  ZoneRules r;
  r.name = std::string(text::trim(tz->value));
  const IcsComponent* s = latest_block(c, "STANDARD");
  const IcsComponent* d = latest_block(c, "DAYLIGHT");
  const IcsComponent* base = s ? s : d;
  if (!base) return std::nullopt;
  const ContentLine* to = base->prop("TZOFFSETTO");
  auto off = to ? parse_utc_offset(to->value) : std::nullopt;
  if (!off) return std::nullopt;
  r.standard_offset = *off;
  if (s && d && s->prop("RRULE") && d->prop("RRULE")) {
    const ContentLine* dto = d->prop("TZOFFSETTO");
    auto doff = dto ? parse_utc_offset(dto->value) : std::nullopt;
    if (!doff) return std::nullopt;
    // Daylight time starts at the DAYLIGHT block's onset and ends at the STANDARD block's, hence
    // the crossed order.
    auto start = rule_from_vtimezone_block(*d);
    auto end = rule_from_vtimezone_block(*s);
    if (!start || !end) return std::nullopt;
    r.daylight = DaylightRules{*doff, *start, *end};
  }
  return r;
}

}  // namespace morvane::calendar
