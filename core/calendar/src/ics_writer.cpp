/*
 * Writes event series as one iCalendar text. write_ics opens the calendar, lets
 * write_zone_timezones find which zones and years the series use and define them, then writes each
 * series as a master event followed by its overrides. VeventView merges an override with its
 * series, so write_vevent handles both alike. Every line goes through one IcsWriter, which folds
 * it and gathers the output, so lines appear in call order. When opts.method is set the result is
 * an iTIP message, which names the method and leaves out the user's own X-MORVANE lines.
 */
#include <fmt/format.h>

#include <algorithm>

#include "civil.hpp"
#include "ics_internal.hpp"
#include "morvane/calendar/ics.hpp"
#include "morvane/model/datetime.hpp"
#include "text_util.hpp"

namespace morvane::calendar {

using model::AttendeeKind;
using model::AttendeeStatus;
using model::BusyStatus;
using model::EventStatus;
using model::Sensitivity;

namespace {

constexpr std::string_view kDayCodes[7] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};

// Raw values taken from outside (UID, addresses, TZID, PRODID): control characters would end or
// forge content lines, so each becomes a space.
std::string clean_raw(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative there,
    // count as below 0x20 and be lost.
    const auto u = static_cast<unsigned char>(c);
    out.push_back(u < 0x20 || u == 0x7F ? ' ' : c);
  }
  return out;
}

// Parameter values per RFC 6868: "^" as "^^", a line feed as "^n"; CR and other controls dropped.
std::string encode_param(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '^') out += "^^";
    else if (c == '\n') out += "^n";
    else if (u < 0x20 || u == 0x7F) continue;
    else out.push_back(c);
  }
  return out;
}

// The UTC year of an instant, with 1970 for anything outside 1 to 9999; write_zone_timezones
// relies on it being positive when it casts to unsigned.
std::int32_t year_of(std::int64_t ms) {
  const auto y = civil::civil_from_days(civil::floor_div(ms, civil::kDayMs)).year;
  return y < 1 || y > 9999 ? 1970 : static_cast<std::int32_t>(y);
}

std::string_view partstat(AttendeeStatus s) {
  switch (s) {
    case AttendeeStatus::Accepted: return "ACCEPTED";
    case AttendeeStatus::Tentative: return "TENTATIVE";
    case AttendeeStatus::Declined: return "DECLINED";
    default: return "NEEDS-ACTION";
  }
}

std::string_view busy_text(BusyStatus b) {
  switch (b) {
    case BusyStatus::Free: return "FREE";
    case BusyStatus::Tentative: return "TENTATIVE";
    case BusyStatus::Busy: return "BUSY";
    case BusyStatus::OutOfOffice: return "OOF";
    case BusyStatus::WorkingElsewhere: return "WORKINGELSEWHERE";
  }
  return "BUSY";
}

bool same_rules(const ZoneRules& a, const ZoneRules& b) {
  return a.standard_offset == b.standard_offset && a.daylight == b.daylight;
}

}  // namespace

// Folds a line so that no piece exceeds 75 bytes before its CRLF. It steps by whole UTF-8
// characters, so a character is not split, and utf8_len must return at least 1 for the loop to
// advance. A line of 100 ASCII characters becomes 75, then a space and the other 25.
void IcsWriter::write_line(std::string_view line) {
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < line.size()) {
    std::size_t n = text::utf8_len(static_cast<unsigned char>(line[i]));
    if (i + n > line.size()) n = line.size() - i;
    if (count + n > 75) {
      out_ += "\r\n ";
      count = 1;
    }
    out_.append(line.substr(i, n));
    count += n;
    i += n;
  }
  out_ += "\r\n";
}

// A comma, colon or semicolon would end a bare value, so these call for quotes; inner double
// quotes are then dropped, as they would close the value early. The text Room 1, "East" gives
// "Room 1, East".
std::string quote_param_value(std::string_view v) {
  const std::string e = encode_param(v);
  if (e.find_first_of(",:;") == std::string::npos) return e;
  std::string out = "\"";
  for (char c : e)
    if (c != '"') out.push_back(c);
  out.push_back('"');
  return out;
}

std::string write_cal_address(std::string_view name, const model::Addr& addr, std::string_view extra) {
  std::string line(name);
  if (addr.name && !addr.name->empty()) line += ";CN=" + quote_param_value(*addr.name);
  line += extra;
  line += ":mailto:";
  line += clean_raw(addr.email);
  return line;
}

// IANA zones are judged by name, others by their rules, which must be present. Offset 0 alone is
// not enough: a zone with daylight time leaves UTC for part of the year.
bool is_utc_zone(const Zone& z) {
  if (z.is_iana()) {
    const std::string n = z.name();
    return n == "UTC" || n == "Etc/UTC" || n == "GMT" || n == "Etc/GMT";
  }
  const auto& r = **z.rules();
  return r.standard_offset == 0 && !r.daylight;
}

namespace {

// The instant's local time names a second instant too (the repeated hour of a fall-back day).
// Readers differ on which of the two they take (RFC 5545 says the first, Python's the second),
// so such a value is written in UTC.
bool local_time_repeats(const Zone& zone, std::int64_t utc_ms) {
  const std::int64_t local = utc_ms + static_cast<std::int64_t>(zone.offset_at(utc_ms)) * 1000;
  // A day to each side gives the offsets around a nearby change; the same local time is then read
  // with each. When clocks go from +02:00 to +01:00 at 01:00 UTC, 00:30 UTC is 02:30 local; the
  // later offset of 3600 turns that into 01:30 UTC, where 3600 is in force, so the time repeats.
  for (const std::int64_t probe : {utc_ms - civil::kDayMs, utc_ms + civil::kDayMs}) {
    const std::int32_t offset = zone.offset_at(probe);
    const std::int64_t other = local - static_cast<std::int64_t>(offset) * 1000;
    if (other != utc_ms && zone.offset_at(other) == offset) return true;
  }
  return false;
}

}  // namespace

// For a zoned basis the value is a UTC instant; for floating and all-day ones it is already
// wall-clock time, so only the zoned branch looks up an offset. UTC zones are written without a
// TZID, which is why write_zone_timezones can skip them.
std::string write_date_prop(std::string_view name, std::int64_t value, const TimeBasis& basis, bool utc_if_repeated) {
  std::string line(name);
  switch (basis.kind) {
    case TimeBasis::Kind::Zoned:
      if (is_utc_zone(basis.zone) || (utc_if_repeated && local_time_repeats(basis.zone, value))) {
        line += ':';
        line += model::format_ical_utc(value);
      } else {
        line += ";TZID=";
        line += quote_param_value(basis.zone.name());
        line += ':';
        line += ics_detail::format_basic(value + static_cast<std::int64_t>(basis.zone.offset_at(value)) * 1000, true);
      }
      break;
    case TimeBasis::Kind::Floating:
      line += ':';
      line += ics_detail::format_basic(value, true);
      break;
    case TimeBasis::Kind::AllDay:
      line += ";VALUE=DATE:";
      line += ics_detail::format_basic(value, false);
      break;
  }
  return line;
}

// The alarm time as minutes before the start: 1500 gives -P1DT1H, 1440 gives -P1D and 0 gives
// PT0M.
std::string trigger_text(std::int32_t m) {
  std::string t = m == 0 ? "P" : "-P";
  const std::int64_t mm = std::max<std::int32_t>(m, 0);
  const std::int64_t d = mm / 1440;
  if (mm >= 1440) t += fmt::format("{}D", d);
  const std::int64_t s = (mm * 60) % 86400;
  if (s != 0 || d == 0) {
    t += 'T';
    if (s >= 3600) t += fmt::format("{}H", s / 3600);
    const std::int64_t minutes = (s / 60) % 60;
    // Zero minutes are left out after hours but kept when nothing else would follow the T.
    if (minutes != 0 || (s < 3600 && s % 60 == 0)) t += fmt::format("{}M", minutes);
    if (s % 60 != 0) t += fmt::format("{}S", s % 60);
  }
  return t;
}

VeventView VeventView::master(const Series& s) {
  return VeventView{s,          s.recurrence_id, s.start,       s.end,      s.summary, s.location,
                    s.description, s.attendees,  s.sequence,    s.reminder_minutes, s.status,
                    s.sensitivity, s.busy_status, s.response,   true};
}

// What the override sets replaces the series' value and the rest is inherited. An attendee list
// that is set but empty therefore means nobody, not the series' list.
VeventView VeventView::of_override(const Series& s, const Override& o) {
  return VeventView{s,
                    o.recurrence_id,
                    o.start,
                    o.end,
                    o.summary ? *o.summary : s.summary,
                    o.location ? o.location : s.location,
                    o.description ? o.description : s.description,
                    o.attendees ? *o.attendees : s.attendees,
                    o.sequence.value_or(s.sequence),
                    o.reminder_minutes ? o.reminder_minutes : s.reminder_minutes,
                    o.status.value_or(s.status),
                    o.sensitivity.value_or(s.sensitivity),
                    o.busy_status.value_or(s.busy_status),
                    o.response ? o.response : s.response,
                    false};
}

void write_vevent(IcsWriter& w, const VeventView& v, const WriteOptions& opts) {
  const Series& s = v.series;
  const TimeBasis& b = s.time_basis;
  w.write_line("BEGIN:VEVENT");
  w.write_line("UID:" + clean_raw(s.uid));
  w.write_line("DTSTAMP:" + model::format_ical_utc(s.dtstamp.value_or(opts.dtstamp)));
  if (v.sequence != 0) w.write_line(fmt::format("SEQUENCE:{}", v.sequence));
  if (v.recurrence_id) w.write_line(write_date_prop("RECURRENCE-ID", *v.recurrence_id, b));
  const bool recurs = v.is_master && (s.rrule || !s.rdates.empty());
  if (recurs && s.start_wall && b.is_zoned() && !is_utc_zone(b.zone)) {
    // A series start written inside a gap is written back as it was, so its later occurrences
    // keep their time of day; a single event is written at the instant it was read as.
    w.write_line("DTSTART;TZID=" + quote_param_value(b.zone.name()) + ':' +
                 ics_detail::format_basic(*s.start_wall, true));
  } else {
    // A series' start stays in local time, which its rule repeats.
    w.write_line(write_date_prop("DTSTART", v.start, b, !recurs));
  }
  w.write_line(write_date_prop("DTEND", v.end, b));
  // A start written in UTC for that reason still names the event's zone, for this reader (not
  // in iTIP messages, which go to other people).
  if (!opts.method && v.is_master && !recurs && b.is_zoned() && !is_utc_zone(b.zone) && local_time_repeats(b.zone, v.start))
    w.write_line("X-MORVANE-TZID:" + clean_raw(b.zone.name()));
  if (v.is_master) {
    // format_until is handed over so that the rule's UNTIL takes the form of the series' time
    // basis: UTC, local time or date.
    if (s.rrule) w.write_line("RRULE:" + s.rrule->write(b, format_until));
    // Works on a copy because the series is const, and sorts first because unique removes only
    // neighbouring duplicates.
    std::vector<std::int64_t> ex = s.exdates;
    std::sort(ex.begin(), ex.end());
    ex.erase(std::unique(ex.begin(), ex.end()), ex.end());
    for (auto x : ex) w.write_line(write_date_prop("EXDATE", x, b));
    for (auto x : s.rdates) w.write_line(write_date_prop("RDATE", x, b));
  }
  // SUMMARY has no empty form readers keep: an event without a title is written without it.
  if (!v.summary.empty()) w.write_line("SUMMARY:" + escape_text(v.summary));
  if (v.location) w.write_line("LOCATION:" + escape_text(*v.location));
  if (v.description) w.write_line("DESCRIPTION:" + escape_text(*v.description));
  if (s.organizer) w.write_line(write_cal_address("ORGANIZER", *s.organizer, ""));
  for (const auto& a : v.attendees) {
    std::string extra;
    switch (a.kind) {
      case AttendeeKind::Required: extra = ";ROLE=REQ-PARTICIPANT"; break;
      case AttendeeKind::Optional: extra = ";ROLE=OPT-PARTICIPANT"; break;
      case AttendeeKind::Resource: extra = ";CUTYPE=RESOURCE;ROLE=NON-PARTICIPANT"; break;
    }
    extra += ";PARTSTAT=";
    extra += partstat(a.status);
    // An answer is requested only from people who have not given one, never from a resource such
    // as a room.
    if (s.rsvp && a.kind != AttendeeKind::Resource &&
        (a.status == AttendeeStatus::Unknown || a.status == AttendeeStatus::NotResponded))
      extra += ";RSVP=TRUE";
    w.write_line(write_cal_address("ATTENDEE", a.addr, extra));
  }
  // TRANSP knows just two values, so tentative, out-of-office and the like become OPAQUE; the line
  // after it keeps the exact state.
  w.write_line(v.busy_status == BusyStatus::Free ? "TRANSP:TRANSPARENT" : "TRANSP:OPAQUE");
  w.write_line(fmt::format("X-MICROSOFT-CDO-BUSYSTATUS:{}", busy_text(v.busy_status)));
  // Personal and Private share one CLASS value, so the difference is not kept in the output.
  // Normal writes no line, since PUBLIC is the default.
  switch (v.sensitivity) {
    case Sensitivity::Personal:
    case Sensitivity::Private: w.write_line("CLASS:PRIVATE"); break;
    case Sensitivity::Confidential: w.write_line("CLASS:CONFIDENTIAL"); break;
    case Sensitivity::Normal: break;
  }
  switch (v.status) {
    case EventStatus::Confirmed:
      if (s.is_meeting != 0) w.write_line("STATUS:CONFIRMED");
      break;
    case EventStatus::Tentative: w.write_line("STATUS:TENTATIVE"); break;
    case EventStatus::Cancelled: w.write_line("STATUS:CANCELLED"); break;
  }
  // Only events without a recurrence ID carry categories. Each one is escaped by itself and the
  // joining commas are not, or the list would read as a single category.
  if (!s.categories.empty() && !v.recurrence_id) {
    std::string line = "CATEGORIES:";
    for (std::size_t i = 0; i < s.categories.size(); ++i) {
      if (i) line += ',';
      line += escape_text(s.categories[i]);
    }
    w.write_line(line);
  }
  // The user's own role, answer and RSVP choice, which the standard properties cannot carry.
  // Not part of iTIP messages, which go to other people.
  const bool own_state = !opts.method;
  if (own_state && s.organizer && !v.attendees.empty()) w.write_line(fmt::format("X-MORVANE-ROLE:{}", s.is_meeting));
  if (own_state && v.response) {
    switch (*v.response) {
      case model::MeetingResponse::Accept: w.write_line("X-MORVANE-RESPONSE:ACCEPTED"); break;
      case model::MeetingResponse::Tentative: w.write_line("X-MORVANE-RESPONSE:TENTATIVE"); break;
      case model::MeetingResponse::Decline: w.write_line("X-MORVANE-RESPONSE:DECLINED"); break;
    }
  }
  if (own_state && !s.rsvp && v.is_master) w.write_line("X-MORVANE-RSVP:FALSE");
  if (v.reminder_minutes) {
    w.write_line("BEGIN:VALARM");
    w.write_line("ACTION:DISPLAY");
    w.write_line("DESCRIPTION:" + escape_text(v.summary.empty() ? std::string_view("Reminder") : std::string_view(v.summary)));
    w.write_line("TRIGGER;RELATED=START:" + trigger_text(*v.reminder_minutes));
    w.write_line("END:VALARM");
  }
  w.write_line("END:VEVENT");
}

void write_vcalendar_header(IcsWriter& w, const WriteOptions& opts) {
  w.write_line("BEGIN:VCALENDAR");
  w.write_line("VERSION:2.0");
  w.write_line("PRODID:" + clean_raw(opts.prodid));
  w.write_line("CALSCALE:GREGORIAN");
  if (opts.method) w.write_line(fmt::format("METHOD:{}", itip_method_text(*opts.method)));
}

// A last_year below first_year is raised to it, and at most 200 further years are looked at. With
// a rule change in 2007, the years 2005 to 2008 give the groups 2005-2006 and 2007-2008.
void write_vtimezone(IcsWriter& w, const Zone& zone, std::uint32_t first_year, std::uint32_t last_year) {
  // Years with the same rules share one pair of blocks; later groups start in their first year,
  // earlier ones end (UNTIL) with their last year's change.
  last_year = std::clamp(last_year, first_year, first_year + 200);
  struct Group {
    std::uint32_t first, last;
    ZoneRules rules;
  };
  std::vector<Group> groups;
  for (std::uint32_t y = first_year; y <= last_year; ++y) {
    ZoneRules r = zone_rule_transitions(zone, y);
    if (!groups.empty() && same_rules(groups.back().rules, r)) groups.back().last = y;
    else groups.push_back({y, y, std::move(r)});
  }
  const std::string n = clean_raw(zone.name());
  w.write_line("BEGIN:VTIMEZONE");
  w.write_line("TZID:" + n);
  if (zone.is_iana()) w.write_line("X-LIC-LOCATION:" + n);
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const Group& gr = groups[g];
    const std::int64_t onset_year = g == 0 ? 1970 : gr.first;
    const bool last = g + 1 == groups.size();
    const ZoneRules& r = gr.rules;
    // Without daylight time one STANDARD block with equal offsets is enough; VTIMEZONE needs at
    // least one block.
    if (!r.daylight) {
      w.write_line("BEGIN:STANDARD");
      w.write_line(fmt::format("DTSTART:{:04}0101T000000", onset_year));
      w.write_line("TZOFFSETFROM:" + format_utc_offset(r.standard_offset));
      w.write_line("TZOFFSETTO:" + format_utc_offset(r.standard_offset));
      w.write_line("END:STANDARD");
      continue;
    }
    auto block = [&](std::string_view name, const TransitionRule& rule, std::int32_t from, std::int32_t to) {
      w.write_line(fmt::format("BEGIN:{}", name));
      // The transition comes as wall-clock seconds in the offset before the change, so DTSTART
      // prints it as it is, while UNTIL, in UTC, subtracts that offset: 03:00 with from at 7200
      // becomes 01:00 UTC.
      const auto at = transition_in_year(rule, onset_year);
      w.write_line(at ? "DTSTART:" + ics_detail::format_basic(*at * 1000, true)
                      : fmt::format("DTSTART:{:04}0101T000000", onset_year));
      std::string rr = fmt::format("RRULE:FREQ=YEARLY;BYMONTH={};", rule.month);
      // A rule names either a fixed day or a weekday in a week. Week 5 means the last one, since
      // many months have no fifth: month 10, week 5, weekday 0 gives BYMONTH=10;BYDAY=-1SU.
      if (rule.day) rr += fmt::format("BYMONTHDAY={}", *rule.day);
      else rr += fmt::format("BYDAY={}{}", rule.week >= 5 ? -1 : static_cast<int>(rule.week), kDayCodes[rule.weekday % 7]);
      // The last group stays open-ended, so its rules also serve dates past last_year.
      if (!last)
        if (auto end_at = transition_in_year(rule, gr.last))
          rr += ";UNTIL=" + model::format_ical_utc((*end_at - from) * 1000);
      w.write_line(rr);
      w.write_line("TZOFFSETFROM:" + format_utc_offset(from));
      w.write_line("TZOFFSETTO:" + format_utc_offset(to));
      w.write_line(fmt::format("END:{}", name));
    };
    block("DAYLIGHT", r.daylight->start, r.standard_offset, r.daylight->offset);
    block("STANDARD", r.daylight->end, r.daylight->offset, r.standard_offset);
  }
  w.write_line("END:VTIMEZONE");
}

// Gathers one entry per zone name with the span of years its series touch, then writes a VTIMEZONE
// for each. Floating, all-day and UTC series need none, as their dates carry no TZID.
void write_zone_timezones(IcsWriter& w, std::span<const Series> series, std::int64_t now) {
  struct Used {
    std::string name;
    Zone zone;
    std::int32_t first, last;
  };
  std::vector<Used> used;
  for (const auto& s : series) {
    if (!s.time_basis.is_zoned() || is_utc_zone(s.time_basis.zone)) continue;
    const std::string n = s.time_basis.zone.name();
    std::int32_t lo = year_of(s.start), hi = std::max(lo, year_of(s.end));
    for (const auto& o : s.overrides) hi = std::max({hi, year_of(o.start), year_of(o.end)});
    for (auto x : s.rdates) hi = std::max(hi, year_of(x));
    for (auto x : s.exdates) hi = std::max(hi, year_of(x));
    if (s.rrule) {
      const SeriesSpan sp = s.span();
      // A rule without an end is covered to the year after now, so 2025 when now is in 2024; the
      // open-ended last group serves later years.
      hi = std::max(hi, sp.end ? year_of(*sp.end) : year_of(now) + 1);
    }
    // Several series in one zone widen a single entry, as a TZID must be defined only once.
    auto it = std::find_if(used.begin(), used.end(), [&](const Used& u) { return u.name == n; });
    if (it == used.end()) used.push_back({n, s.time_basis.zone, lo, hi});
    else it->first = std::min(it->first, lo), it->last = std::max(it->last, hi);
  }
  for (const auto& u : used)
    write_vtimezone(w, u.zone, static_cast<std::uint32_t>(u.first), static_cast<std::uint32_t>(u.last));
}

// opts.dtstamp also serves as the current time for endless rules. An empty span still gives a
// complete header and END:VCALENDAR.
std::string write_ics(std::span<const Series> series, const WriteOptions& opts) {
  IcsWriter w;
  w.reserve(std::max<std::size_t>(1024, 1024 * series.size()));
  write_vcalendar_header(w, opts);
  write_zone_timezones(w, series, opts.dtstamp);
  for (const auto& s : series) {
    write_vevent(w, VeventView::master(s), opts);
    for (const auto& o : s.overrides) write_vevent(w, VeventView::of_override(s, o), opts);
  }
  w.write_line("END:VCALENDAR");
  return w.take();
}

}  // namespace morvane::calendar
