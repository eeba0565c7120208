/*
 * Builds series from iCalendar text. parse_ics obtains the component tree and passes each
 * VCALENDAR to read_block, which gathers the time zones first because reading event times depends
 * on them. Events are then sorted into masters and, where RECURRENCE-ID is present, overrides.
 * build_block_series joins the two by UID only after all events are seen, so their order in the
 * text does not matter. Only text without a VCALENDAR fails; other problems lead to a warning, a
 * default or a skipped entry.
 */
#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "civil.hpp"
#include "ics_internal.hpp"
#include "morvane/calendar/ics.hpp"
#include "morvane/calendar/rrule.hpp"
#include "text_util.hpp"

namespace morvane::calendar {

using model::AttendeeKind;
using model::AttendeeStatus;
using model::BusyStatus;
using model::EventStatus;
using model::MeetingResponse;
using model::Sensitivity;

// ---- VEVENT properties ----

namespace {

std::string upper_trim(std::string_view v) { return text::upper(text::trim(v)); }

// A missing property gives an empty optional, which compares unequal to every literal, so callers
// need no separate test for absence.
std::optional<std::string> first_upper(const IcsComponent& c, std::string_view name) {
  const ContentLine* p = c.prop(name);
  if (!p) return std::nullopt;
  return upper_trim(p->value);
}

// The whole trimmed text must be digits, with one leading plus allowed: "+7" is 7, while "7x",
// "-7", an empty text and a number too large for 32 bits all give 0.
std::uint32_t read_u32(std::string_view v) {
  v = text::trim(v);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  std::uint32_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc{} || p != v.data() + v.size()) return 0;
  return n;
}

// Not having responded and an unknown status both count as no answer.
std::optional<MeetingResponse> answer_of(const model::Attendee& a) {
  switch (a.status) {
    case AttendeeStatus::Accepted: return MeetingResponse::Accept;
    case AttendeeStatus::Tentative: return MeetingResponse::Tentative;
    case AttendeeStatus::Declined: return MeetingResponse::Decline;
    default: return std::nullopt;
  }
}

bool is_own(std::string_view addr, std::span<const std::string> own) {
  return std::any_of(own.begin(), own.end(), [&](const std::string& o) { return text::iequals(o, addr); });
}

// The first attendee that matches one of the user's addresses decides, even if that entry holds no
// answer and a later one does.
std::optional<MeetingResponse> own_answer(const std::vector<model::Attendee>& attendees,
                                          std::span<const std::string> own) {
  if (own.empty()) return std::nullopt;
  for (const auto& a : attendees)
    if (is_own(a.addr.email, own)) return answer_of(a);
  return std::nullopt;
}

// The written time is taken as UTC; a TZID on the line is not consulted.
std::optional<std::int64_t> read_dtstamp(const IcsComponent& c) {
  const ContentLine* p = c.prop("DTSTAMP");
  if (!p) return std::nullopt;
  auto dt = parse_ics_datetime(p->value);
  if (!dt) return std::nullopt;
  return dt->wallclock_ms();
}

// End of an event from DTEND or DURATION; `fallback` when neither is present.
std::int64_t read_end(const IcsComponent& c, const BlockZones& zones, std::int64_t start, const TimeBasis& basis,
                      std::int64_t tod, std::int64_t unreadable_dtend, std::int64_t fallback) {
  // DTEND takes priority over DURATION. If DTEND is present but unreadable, DURATION is still not
  // tried and the caller's own value for that case is used. The result is never earlier than the
  // start.
  std::int64_t end;
  if (const ContentLine* de = c.prop("DTEND")) {
    auto v = read_time_value(*de, zones);
    end = v ? convert_time_value(*v, basis, tod) : unreadable_dtend;
  } else if (const ContentLine* du = c.prop("DURATION")) {
    // An unreadable duration counts as zero, which ends the event at its start.
    end = start + parse_ics_duration(du->value).value_or(0);
  } else {
    end = fallback;
  }
  return std::max(end, start);
}

// The written wall-clock value of a zoned DTSTART where it falls in a gap of its zone, so
// that `v.ms` lies past the gap.
std::optional<std::int64_t> gap_wall(const ContentLine& line, const TimeValue& v) {
  if (!v.basis.is_zoned()) return std::nullopt;
  const auto dt = parse_ics_datetime(line.value);
  if (!dt || dt->utc) return std::nullopt;
  const std::int64_t w = dt->wallclock_ms();
  // Converts the instant back to local time and compares. A time that exists returns unchanged;
  // 02:30 inside a spring-forward gap comes back as something later, and only then is the written
  // value worth keeping.
  if (v.ms + static_cast<std::int64_t>(v.basis.zone.offset_at(v.ms)) * 1000 == w) return std::nullopt;
  return w;
}

}  // namespace

// Strips the mailto: scheme in any letter case. An address with another scheme is kept whole.
std::string read_cal_address(std::string_view value) {
  std::string_view v = text::trim(value);
  if (text::istarts_with(v, "mailto:")) v.remove_prefix(7);
  return std::string(v);
}

model::Attendee read_attendee(const ContentLine& line) {
  model::Attendee a;
  a.addr.email = read_cal_address(line.value);
  if (const std::string* cn = line.param("CN"); cn && !cn->empty()) a.addr.name = *cn;
  const std::string* cutype = line.param("CUTYPE");
  const std::string* role = line.param("ROLE");
  const std::string cu = cutype ? text::upper(*cutype) : std::string();
  const std::string ro = role ? text::upper(*role) : std::string();
  // CUTYPE is tested before ROLE, so a room listed as an optional participant is still a resource.
  if (cu == "ROOM" || cu == "RESOURCE") a.kind = AttendeeKind::Resource;
  else if (ro == "OPT-PARTICIPANT" || ro == "NON-PARTICIPANT") a.kind = AttendeeKind::Optional;
  else a.kind = AttendeeKind::Required;
  // A missing PARTSTAT gives Unknown, whereas an explicit NEEDS-ACTION gives NotResponded.
  const std::string* ps = line.param("PARTSTAT");
  const std::string p = ps ? text::upper(*ps) : std::string();
  if (p == "ACCEPTED") a.status = AttendeeStatus::Accepted;
  else if (p == "TENTATIVE") a.status = AttendeeStatus::Tentative;
  else if (p == "DECLINED") a.status = AttendeeStatus::Declined;
  else if (p == "NEEDS-ACTION") a.status = AttendeeStatus::NotResponded;
  else a.status = AttendeeStatus::Unknown;
  return a;
}

// Reads the properties that a master and an override have in common. Times are left to the caller,
// since they depend on zones and on the basis of the series.
VeventProps read_vevent_props(const IcsComponent& ev) {
  VeventProps p;
  const auto status = first_upper(ev, "STATUS");
  if (status == "CANCELLED") p.status = EventStatus::Cancelled;
  else if (status == "TENTATIVE") p.status = EventStatus::Tentative;
  const auto busy = first_upper(ev, "X-MICROSOFT-CDO-BUSYSTATUS");
  // The most specific source wins: first the CDO busy status, then TRANSP, then STATUS, and Busy
  // if none applies. A tentative event marked TRANSPARENT is therefore Free. An unlisted CDO value
  // falls through to the later sources.
  if (busy == "FREE") p.busy_status = BusyStatus::Free;
  else if (busy == "TENTATIVE") p.busy_status = BusyStatus::Tentative;
  else if (busy == "BUSY") p.busy_status = BusyStatus::Busy;
  else if (busy == "OOF") p.busy_status = BusyStatus::OutOfOffice;
  else if (busy == "WORKINGELSEWHERE") p.busy_status = BusyStatus::WorkingElsewhere;
  else if (first_upper(ev, "TRANSP") == "TRANSPARENT") p.busy_status = BusyStatus::Free;
  else if (status == "TENTATIVE") p.busy_status = BusyStatus::Tentative;
  else p.busy_status = BusyStatus::Busy;
  const auto cls = first_upper(ev, "CLASS");
  if (cls == "PRIVATE") p.sensitivity = Sensitivity::Private;
  else if (cls == "CONFIDENTIAL") p.sensitivity = Sensitivity::Confidential;
  // Takes the first alarm whose trigger is a readable offset from the start. Alarms at an absolute
  // time or relative to the end can't be expressed as minutes before the start and are passed
  // over.
  for (const auto& ch : ev.children) {
    if (ch.name != "VALARM") continue;
    const ContentLine* tr = ch.prop("TRIGGER");
    if (!tr) continue;
    if (const std::string* v = tr->param("VALUE"); v && text::iequals(*v, "DATE-TIME")) continue;
    if (const std::string* r = tr->param("RELATED"); r && text::iequals(*r, "END")) continue;
    auto d = parse_ics_duration(tr->value);
    if (!d) continue;
    // Triggers before the start are negative: -PT15M is -900 000 ms and gives 15. One after the
    // start becomes 0, partial minutes are cut off, and the next line caps the result to fit 32
    // bits.
    const std::int64_t m = std::max<std::int64_t>(0, -*d) / 60000;
    p.reminder_minutes = static_cast<std::int32_t>(std::min<std::int64_t>(m, INT32_MAX));
    break;
  }
  p.summary = text_prop(ev, "SUMMARY");
  p.location = text_prop(ev, "LOCATION");
  p.description = text_prop(ev, "DESCRIPTION");
  for (const auto& l : ev.properties)
    if (l.name == "ATTENDEE") p.attendees.push_back(read_attendee(l));
  if (const ContentLine* o = ev.prop("ORGANIZER")) {
    model::Addr a;
    a.email = read_cal_address(o->value);
    if (const std::string* cn = o->param("CN"); cn && !cn->empty()) a.name = *cn;
    p.organizer = std::move(a);
  }
  if (const ContentLine* s = ev.prop("SEQUENCE")) p.sequence = read_u32(s->value);
  // The user's own state, written by this system's writer only.
  if (const auto role = first_upper(ev, "X-MORVANE-ROLE")) {
    // Only the exact texts 0, 1 and 2 are accepted, so the subtraction yields a valid role;
    // anything else leaves the role unset.
    if (*role == "0" || *role == "1" || *role == "2") p.stored_role = static_cast<std::uint8_t>((*role)[0] - '0');
  }
  if (const auto resp = first_upper(ev, "X-MORVANE-RESPONSE")) {
    if (*resp == "ACCEPTED") p.stored_response = MeetingResponse::Accept;
    else if (*resp == "TENTATIVE") p.stored_response = MeetingResponse::Tentative;
    else if (*resp == "DECLINED") p.stored_response = MeetingResponse::Decline;
  }
  // Any text other than FALSE counts as true, and a missing property leaves the value unset so the
  // series keeps its own.
  if (const auto rsvp = first_upper(ev, "X-MORVANE-RSVP")) p.stored_rsvp = *rsvp != "FALSE";
  return p;
}

// ---- exceptions and meeting role ----

Series apply_vevent_props(Series s, const VeventProps& p, std::span<const std::string> own) {
  // Copies the properties for callers that still need them, then hands the copy to the overload
  // that moves out of it.
  return apply_vevent_props(std::move(s), VeventProps(p), own);
}

// Empties the text and address fields of `p`. Organizer and attendees have to be in `s` before the
// role is worked out, because that step reads them from there.
Series apply_vevent_props(Series s, VeventProps&& p, std::span<const std::string> own) {
  s.summary = std::move(p.summary).value_or(std::string());
  s.location = std::move(p.location);
  s.description = std::move(p.description);
  s.organizer = std::move(p.organizer);
  s.reminder_minutes = p.reminder_minutes;
  s.sequence = p.sequence;
  s.status = p.status;
  s.sensitivity = p.sensitivity;
  s.busy_status = p.busy_status;
  s.attendees = std::move(p.attendees);
  // A meeting needs both an organizer and attendees. The role is then 1 if the organizer is one of
  // the user's addresses and 2 otherwise. With no own addresses known, it is 2 and any answer is
  // cleared, as no attendee can be identified as the user.
  if (!s.organizer || s.attendees.empty()) {
    s.is_meeting = 0;
  } else if (own.empty()) {
    s.is_meeting = 2;
    s.response.reset();
  } else if (is_own(s.organizer->email, own)) {
    s.is_meeting = 1;
  } else {
    s.is_meeting = 2;
    s.response = own_answer(s.attendees, own);
  }
  // The stored text of a series keeps the role and answer the reading above cannot recover.
  if (p.stored_role && (*p.stored_role == 0 || (s.organizer && !s.attendees.empty()))) {
    // A stored role of 1 or 2 is used only when organizer and attendees are both present, so a
    // meeting role never ends up on an event without them. The answer is replaced along with the
    // role, even by an empty one.
    s.is_meeting = *p.stored_role;
    s.response = p.stored_response;
  }
  if (p.stored_rsvp) s.rsvp = *p.stored_rsvp;
  return s;
}

// Places all masters first, then works through the overrides. One whose UID is known changes that
// series; one without a master becomes a series of its own, marked by recurrence_id.
std::vector<Series> build_block_series(std::vector<MasterCandidate> masters, std::vector<OverrideCandidate> overrides,
                                       const BlockZones& zones, std::span<const std::string> own) {
  std::vector<Series> out;
  out.reserve(masters.size() + overrides.size());
  // Holds positions in `out` rather than pointers. If two masters share a UID, both are kept but
  // overrides go to the first, because try_emplace does not replace an entry.
  std::map<std::string, std::size_t, std::less<>> by_uid;
  for (auto& m : masters) {
    by_uid.try_emplace(m.series.uid, out.size());
    out.push_back(apply_vevent_props(std::move(m.series), std::move(m.props), own));
  }
  for (auto& cand : overrides) {
    VeventProps props = read_vevent_props(cand.vevent);
    auto it = by_uid.find(cand.uid);
    if (it != by_uid.end()) {
      Series& s = out[it->second];
      const std::int64_t tod = ics_detail::local_time_of_day(s.start, s.time_basis);
      // The id is restated in the series' basis so it can equal an occurrence start. For a 09:00
      // series, a date-only id becomes 09:00 on that date.
      const std::int64_t rid = convert_time_value(cand.recurrence_id, s.time_basis, tod);
      // A cancelled occurrence is stored as an excluded date, and the rest of its data is not
      // used.
      if (props.status == EventStatus::Cancelled) {
        s.exdates.push_back(rid);
        continue;
      }
      // Without a readable DTSTART the occurrence stays at its scheduled time.
      std::int64_t start = rid;
      if (const ContentLine* ds = cand.vevent.prop("DTSTART"))
        if (auto v = read_time_value(*ds, zones)) start = convert_time_value(*v, s.time_basis, tod);
      const std::int64_t dur = std::max<std::int64_t>(0, s.end - s.start);
      // Both defaults keep the series' length: if a one-hour occurrence moves to 11:00 and has no
      // readable end, it ends at 12:00.
      const std::int64_t end = read_end(cand.vevent, zones, start, s.time_basis, tod, start + dur, start + dur);
      Override o;
      o.recurrence_id = rid;
      o.start = start;
      o.end = end;
      // Only values that differ from the series are recorded, so an unset field means "as in the
      // series". Texts and the reminder must also be present, which means that leaving them out of
      // an override does not clear them.
      if (props.summary && *props.summary != s.summary) o.summary = props.summary;
      if (props.location && props.location != s.location) o.location = props.location;
      if (props.description && props.description != s.description) o.description = props.description;
      if (props.attendees != s.attendees) o.attendees = props.attendees;
      if (props.reminder_minutes && props.reminder_minutes != s.reminder_minutes)
        o.reminder_minutes = props.reminder_minutes;
      if (props.sequence != s.sequence) o.sequence = props.sequence;
      if (props.status != s.status) o.status = props.status;
      if (props.sensitivity != s.sensitivity) o.sensitivity = props.sensitivity;
      if (props.busy_status != s.busy_status) o.busy_status = props.busy_status;
      // The answer comes from the user's attendee entry unless a stored one exists, and is
      // recorded only if it differs from the series' answer.
      auto answer = own_answer(props.attendees, own);
      if (props.stored_response) answer = props.stored_response;
      if (answer && answer != s.response) o.response = answer;
      // When two overrides name the same occurrence, the later one replaces the earlier.
      std::erase_if(s.overrides, [&](const Override& x) { return x.recurrence_id == rid; });
      s.overrides.push_back(std::move(o));
      continue;
    }
    // No master was found for this UID, so the event has to stand alone and needs a readable
    // DTSTART; otherwise it is skipped.
    const ContentLine* ds = cand.vevent.prop("DTSTART");
    if (!ds) continue;
    auto sv = read_time_value(*ds, zones);
    if (!sv) continue;
    Series s;
    s.uid = cand.uid;
    s.start = sv->ms;
    s.start_wall = gap_wall(*ds, *sv);
    s.time_basis = sv->basis;
    // An event with neither end nor duration lasts one day if its start is a date and has no
    // length if it is a timed start.
    const std::int64_t fallback = s.start + (s.time_basis.kind == TimeBasis::Kind::AllDay ? civil::kDayMs : 0);
    s.end = read_end(cand.vevent, zones, s.start, s.time_basis, 0, s.start, fallback);
    const std::int64_t tod = ics_detail::local_time_of_day(s.start, s.time_basis);
    s.recurrence_id = convert_time_value(cand.recurrence_id, s.time_basis, tod);
    s.dtstamp = read_dtstamp(cand.vevent);
    // Registers the new series, so a further override with the same UID is attached to it instead
    // of forming another series.
    by_uid.try_emplace(s.uid, out.size());
    out.push_back(apply_vevent_props(std::move(s), std::move(props), own));
  }
  return out;
}

// ---- reader ----

std::vector<const IcsComponent*> find_vcalendar_blocks(const std::vector<IcsComponent>& top) {
  // The result points into `top`, which must outlive it and stay unchanged; parse_ics keeps the
  // tree alive while it reads the blocks.
  std::vector<const IcsComponent*> out;
  for (const auto& c : top)
    if (c.name == "VCALENDAR") out.push_back(&c);
  return out;
}

namespace {

// Works in passes over the children: earliest year, time zones, events, then joining. Results are
// added to `res`, and for method and product id the first block that supplies a value wins.
void read_block(const IcsComponent& cal, std::span<const std::string> own, ParsedCalendar& res) {
  if (!res.method)
    if (const ContentLine* m = cal.prop("METHOD")) res.method = parse_itip_method(m->value);
  if (!res.prodid) res.prodid = text_prop(cal, "PRODID");
  BlockZones zones;
  if (const ContentLine* wr = cal.prop("X-WR-TIMEZONE")) zones.default_zone = Zone::from_name(wr->value);
  // Finds the earliest year in which an event starts. Zone rules change over the years, so
  // match_zone needs a year to compare them in.
  std::optional<std::int64_t> year;
  for (const auto& ch : cal.children) {
    if (ch.name != "VEVENT") continue;
    if (const ContentLine* d = ch.prop("DTSTART"))
      if (auto dt = parse_ics_datetime(d->value)) year = std::min(year.value_or(dt->date.year), dt->date.year);
  }
  // Covers blocks without a readable start and keeps the year within 1 to 9999 before it is cast
  // to unsigned.
  const auto ref_year = static_cast<std::uint32_t>(std::clamp<std::int64_t>(year.value_or(2026), 1, 9999));
  for (const auto& ch : cal.children) {
    if (ch.name != "VTIMEZONE") continue;
    auto rules = read_vtimezone(ch);
    if (!rules) {
      res.warnings.emplace_back("unreadable VTIMEZONE skipped");
      continue;
    }
    const std::string tzid = rules->name;
    std::optional<std::string> hint;
    if (const ContentLine* loc = ch.prop("X-LIC-LOCATION")) hint = std::string(text::trim(loc->value));
    // Tries the cheapest clues first: the TZID as a zone name, then X-LIC-LOCATION. Only when
    // neither names a known zone are the block's rules themselves compared.
    std::optional<Zone> z = Zone::from_name(tzid);
    if (!z && hint) z = Zone::from_name(*hint);
    std::pair<Zone, ZoneMatch> found{Zone::utc(), ZoneMatch::ByName};
    if (z) {
      // A lookup can return a zone whose name differs from the TZID; that is reported as an alias.
      found = {*z, z->name() == tzid ? ZoneMatch::ByName : ZoneMatch::ByAlias};
    } else {
      std::vector<std::string> hints;
      if (hint) hints.push_back(*hint);
      found = match_zone(*rules, hints, ref_year);
      if (found.second == ZoneMatch::Unmatched)
        res.warnings.push_back(fmt::format("VTIMEZONE {} matches no IANA zone; using its own rules", tzid));
    }
    res.zone_report[tzid] = {found.first.name(), found.second};
    // If a TZID is defined twice in a block, the later definition replaces the earlier.
    zones.by_tzid.insert_or_assign(tzid, found.first);
  }
  std::vector<MasterCandidate> masters;
  std::vector<OverrideCandidate> overrides;
  masters.reserve(static_cast<std::size_t>(
      std::count_if(cal.children.begin(), cal.children.end(), [](const IcsComponent& c) { return c.name == "VEVENT"; })));
  for (const auto& ev : cal.children) {
    if (ev.name != "VEVENT") continue;
    if (!ev.prop("DTSTART")) {
      res.warnings.emplace_back("VEVENT without DTSTART skipped");
      continue;
    }
    // Checks the properties that carry times up front, so that an unresolvable zone is reported
    // even though reading the time itself gives no message.
    for (std::string_view pn : {"DTSTART", "DTEND", "EXDATE", "RDATE", "RECURRENCE-ID"}) {
      for (const auto& l : ev.properties) {
        if (l.name != pn) continue;
        const std::string* tz = l.param("TZID");
        if (!tz || resolve_tzid(tz, zones)) continue;
        // Looks for the TZID in the warnings so far, so a zone used by hundreds of events is not
        // reported for each of them.
        const bool known = std::any_of(res.warnings.begin(), res.warnings.end(),
                                       [&](const std::string& w) { return w.find(*tz) != std::string::npos; });
        if (!known) res.warnings.push_back(fmt::format("unknown TZID {}; times treated as floating", *tz));
      }
    }
    // An event without a UID gets one numbered by the events accepted so far in this block: after
    // two masters and one override, the next is morvane-import-3.
    std::string uid = text_prop(ev, "UID").value_or(fmt::format("morvane-import-{}", masters.size() + overrides.size()));
    // RECURRENCE-ID is what makes an event an override. Its time is kept as read, because the
    // basis it must be converted to belongs to a master that may come later.
    if (const ContentLine* rid = ev.prop("RECURRENCE-ID")) {
      if (const std::string* range = rid->param("RANGE"); range && text::iequals(*range, "THISANDFUTURE"))
        res.warnings.push_back(fmt::format("{}: RECURRENCE-ID;RANGE=THISANDFUTURE applied to one instance only", uid));
      auto v = read_time_value(*rid, zones);
      if (!v) continue;
      overrides.push_back({std::move(uid), std::move(*v), ev});
      continue;
    }
    // The dereference relies on the check at the top of the loop that DTSTART exists.
    auto sv = read_time_value(*ev.prop("DTSTART"), zones);
    if (!sv) {
      res.warnings.push_back(fmt::format("{}: bad DTSTART", uid));
      continue;
    }
    Series s;
    s.uid = std::move(uid);
    s.start = sv->ms;
    s.start_wall = gap_wall(*ev.prop("DTSTART"), *sv);
    s.time_basis = sv->basis;
    // A start in the repeated hour of a fall-back day is written in UTC with the zone beside it.
    if (const ContentLine* tz = ev.prop("X-MORVANE-TZID"); tz && s.time_basis.is_zoned() && is_utc_zone(s.time_basis.zone))
      if (auto zone = resolve_tzid(&tz->value, zones)) s.time_basis = TimeBasis::zoned(*zone);
    const std::int64_t fallback = s.start + (s.time_basis.kind == TimeBasis::Kind::AllDay ? civil::kDayMs : 0);
    s.end = read_end(ev, zones, s.start, s.time_basis, 0, s.start, fallback);
    s.dtstamp = read_dtstamp(ev);
    s.categories = split_text_list(ev, "CATEGORIES");
    // Must follow the possible change of zone above, since the time of day depends on the final
    // basis. It gives date-only EXDATE and RDATE values the clock time of the series.
    const std::int64_t tod = ics_detail::local_time_of_day(s.start, s.time_basis);
    if (const ContentLine* rr = ev.prop("RRULE")) {
      const TimeBasis basis = s.time_basis;
      // UNTIL is interpreted in the basis of the series, so the basis has to be settled before the
      // rule is parsed.
      auto parsed = RRule::parse(rr->value, [&basis](std::string_view t) { return until_to_utc(basis, t); });
      if (!parsed) {
        // A rule that can't be parsed costs only the repetition; the event itself is kept.
        res.warnings.push_back(fmt::format("{}: {}; imported as a single event", s.uid, parsed.error().display()));
      } else {
        s.rrule = std::move(parsed->rule);
        for (const auto& w : parsed->warnings) res.warnings.push_back(fmt::format("{}: {}", s.uid, w));
      }
    }
    // Excluded dates are converted to the series' basis so they can be compared directly with
    // occurrence starts.
    for (const auto& l : ev.properties)
      if (l.name == "EXDATE")
        for (const auto& v : split_date_list(l, zones)) s.exdates.push_back(convert_time_value(v, s.time_basis, tod));
    for (const auto& l : ev.properties)
      if (l.name == "RDATE")
        for (const auto& v : split_date_list(l, zones)) s.rdates.push_back(convert_time_value(v, s.time_basis, tod));
    masters.push_back({std::move(s), read_vevent_props(ev)});
  }
  auto block = build_block_series(std::move(masters), std::move(overrides), zones, own);
  res.series.reserve(res.series.size() + block.size());
  // Sorting waits until here because build_block_series adds overrides and, for cancelled
  // occurrences, more excluded dates. The same occurrence may be both listed in EXDATE and
  // cancelled, so duplicates are removed as well.
  for (auto& s : block) {
    std::stable_sort(s.overrides.begin(), s.overrides.end(),
                     [](const Override& a, const Override& b) { return a.recurrence_id < b.recurrence_id; });
    for (auto* list : {&s.exdates, &s.rdates}) {
      std::sort(list->begin(), list->end());
      list->erase(std::unique(list->begin(), list->end()), list->end());
    }
    res.series.push_back(std::move(s));
  }
}

}  // namespace

// Series from several VCALENDAR blocks are gathered into one result, but UIDs and zones are
// matched within each block only. `own` holds the user's addresses, from which role and answer are
// derived.
CalResult<ParsedCalendar> parse_ics(std::string_view text, std::span<const std::string> own) {
  const auto top = ics_content_lines(text);
  const auto blocks = find_vcalendar_blocks(top);
  if (blocks.empty()) return std::unexpected(CalendarError::invalid("no VCALENDAR"));
  ParsedCalendar res;
  for (const IcsComponent* b : blocks) read_block(*b, own, res);
  return res;
}

}  // namespace morvane::calendar
