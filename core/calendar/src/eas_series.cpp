/*
 * Converts a series to an EAS calendar item and back. Going out, wall-clock times of floating and
 * all-day series pass through a local zone to become UTC text, while zoned series already hold UTC
 * instants. Coming in, the start is read first because its year is needed to decode the zone blob,
 * and the zone then decides how all-day times become dates. Both directions express removed
 * occurrences as deleted exceptions and changed ones as overrides. An unreadable start, end or
 * exception time fails the whole read, while an unreadable zone blob only adds a warning.
 */
#include "morvane/calendar/eas_series.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "civil.hpp"
#include "morvane/calendar/timezone_blob.hpp"
#include "morvane/model/datetime.hpp"
#include "text_util.hpp"

namespace morvane::calendar {

using model::AttendeeKind;
using model::AttendeeStatus;
using model::BusyStatus;
using model::EventStatus;
using model::MeetingResponse;
using model::Sensitivity;

namespace {

constexpr std::int64_t kDay = civil::kDayMs;

// Floor division keeps times before 1970 on the right day: -1 ms gives day -1, the last day of
// 1969, where plain division would give day 0.
bool in_date_range(std::int64_t ms) {
  const auto y = civil::civil_from_days(civil::floor_div(ms, kDay)).year;
  return y >= 1 && y <= 9999;
}
// The range check comes before the cast, so a negative year can't turn into a huge unsigned one;
// such times count as 1970.
std::uint32_t utc_year(std::int64_t ms) {
  return in_date_range(ms) ? static_cast<std::uint32_t>(civil::civil_from_days(civil::floor_div(ms, kDay)).year)
                           : 1970u;
}
civil::Ymd local_date(std::int64_t local_ms) {
  return civil::civil_from_days(in_date_range(local_ms) ? civil::floor_div(local_ms, kDay) : 0);
}

std::unexpected<CalendarError> bad_time(std::string_view text) {
  return std::unexpected(CalendarError::invalid(fmt::format("EAS time {}", text)));
}

// Builds a bit set: 1 for a meeting, 2 for one received from somebody else, 4 for cancelled. Roles
// 0, 1 and 2 give 0, 1 and 3, and cancelling turns 1 into 5 and 3 into 7. A plain appointment
// stays 0 even when cancelled.
std::uint8_t meeting_status_of(std::uint8_t is_meeting, EventStatus status) {
  std::uint8_t v = is_meeting == 0 ? 0 : is_meeting == 1 ? 1 : 3;
  if (status == EventStatus::Cancelled && is_meeting != 0) v |= 4;
  return v;
}
std::uint8_t response_code(MeetingResponse r) {
  switch (r) {
    case MeetingResponse::Accept: return 3;
    case MeetingResponse::Tentative: return 2;
    case MeetingResponse::Decline: return 4;
  }
  return 5;
}
// Inverse of response_code for real answers only. Codes such as 0, 1 (organizer) and 5 (not
// answered) carry no answer and give an empty result.
std::optional<MeetingResponse> response_of(std::optional<std::uint8_t> code) {
  if (!code) return std::nullopt;
  switch (*code) {
    case 2: return MeetingResponse::Tentative;
    case 3: return MeetingResponse::Accept;
    case 4: return MeetingResponse::Decline;
    default: return std::nullopt;
  }
}
// The cast relies on BusyStatus being numbered like the EAS codes 0 to 4; series_to_eas casts the
// other way. Larger codes fall back to Busy.
BusyStatus busy_of(std::uint8_t c) { return c >= 5 ? BusyStatus::Busy : static_cast<BusyStatus>(c); }
Sensitivity sensitivity_of(std::uint8_t c) { return c >= 4 ? Sensitivity::Normal : static_cast<Sensitivity>(c); }

// The nearest local midnight of an instant.
std::int64_t local_midnight(const Zone& z, std::int64_t t) {
  // Adding twelve hours before flooring turns the floor into rounding, so an offset that is an
  // hour out still finds the intended day: local 23:00 becomes 11:00 of the next day and floors to
  // that day's midnight. The result is a wall-clock value, not a UTC instant.
  return civil::floor_div(t + static_cast<std::int64_t>(z.offset_at(t)) * 1000 + 43'200'000, kDay) * kDay;
}

}  // namespace

std::vector<EasAttendee> attendees_to_eas(const std::vector<model::Attendee>& attendees) {
  std::vector<EasAttendee> out;
  out.reserve(attendees.size());
  for (const auto& a : attendees) {
    EasAttendee e;
    e.email = a.addr.email;
    e.name = a.addr.name;
    switch (a.status) {
      case AttendeeStatus::Unknown: e.attendee_status = 0; break;
      case AttendeeStatus::Accepted: e.attendee_status = 3; break;
      case AttendeeStatus::Tentative: e.attendee_status = 2; break;
      case AttendeeStatus::Declined: e.attendee_status = 4; break;
      case AttendeeStatus::NotResponded: e.attendee_status = 5; break;
    }
    // Whatever is neither required nor optional is sent as 3, which attendees_from_eas reads back
    // as a resource.
    e.attendee_type = a.kind == AttendeeKind::Required ? 1 : a.kind == AttendeeKind::Optional ? 2 : 3;
    out.push_back(std::move(e));
  }
  return out;
}

// Missing or unlisted codes get defaults instead of failing: status becomes Unknown and type
// becomes Required.
std::vector<model::Attendee> attendees_from_eas(const std::vector<EasAttendee>& attendees) {
  std::vector<model::Attendee> out;
  out.reserve(attendees.size());
  for (const auto& e : attendees) {
    model::Attendee a;
    a.addr.email = e.email;
    a.addr.name = e.name;
    switch (e.attendee_status.value_or(0)) {
      case 2: a.status = AttendeeStatus::Tentative; break;
      case 3: a.status = AttendeeStatus::Accepted; break;
      case 4: a.status = AttendeeStatus::Declined; break;
      case 5: a.status = AttendeeStatus::NotResponded; break;
      default: a.status = AttendeeStatus::Unknown; break;
    }
    const std::uint8_t t = e.attendee_type.value_or(1);
    a.kind = t == 2 ? AttendeeKind::Optional : t == 3 ? AttendeeKind::Resource : AttendeeKind::Required;
    out.push_back(std::move(a));
  }
  return out;
}

CalResult<EasCalendarItem> series_to_eas(const Series& s, const Zone& local_zone) {
  const bool zoned = s.time_basis.is_zoned();
  // Floating and all-day series have no zone of their own, so the caller's zone is used both for
  // the blob and for converting their times.
  const Zone zone = zoned ? s.time_basis.zone : local_zone;
  auto utc = [&](std::int64_t t) { return zoned ? t : zone.local_to_utc(t); };
  auto fmt_utc = [&](std::int64_t t) { return model::format_ical_utc(utc(t)); };

  EasCalendarItem e;
  const std::int64_t start_utc = utc(s.start);
  // The blob is made for the year of the start in UTC. series_from_eas derives its year from the
  // start time in the same way, so both directions work with the same year.
  e.time_zone = zone_to_timezone_blob(zone, utc_year(start_utc));
  e.start_time = model::format_ical_utc(start_utc);
  e.end_time = fmt_utc(s.end);
  // The stamp is written without the utc() step because it is a UTC instant whatever the basis of
  // the series.
  if (s.dtstamp) e.dt_stamp = model::format_ical_utc(*s.dtstamp);
  e.uid = s.uid;
  e.subject = s.summary;
  e.location = s.location;
  e.body = s.description;
  if (s.organizer) {
    e.organizer_email = s.organizer->email;
    e.organizer_name = s.organizer->name;
  }
  e.attendees = attendees_to_eas(s.attendees);
  e.categories = s.categories;
  if (s.reminder_minutes) e.reminder = static_cast<std::uint32_t>(*s.reminder_minutes);
  e.busy_status = static_cast<std::uint8_t>(s.busy_status);
  e.sensitivity = static_cast<std::uint8_t>(s.sensitivity);
  const std::uint8_t ms = meeting_status_of(s.is_meeting, s.status);
  e.meeting_status = ms;
  // The organizer is reported as 1 whatever answer is stored. Otherwise a stored answer wins, a
  // received meeting without one gets 5, and a plain appointment without one gets no response
  // type.
  if (s.is_meeting == 1) e.response_type = 1;
  else if (s.response) e.response_type = response_code(*s.response);
  else if (s.is_meeting != 0) e.response_type = 5;
  e.all_day_event = s.time_basis.kind == TimeBasis::Kind::AllDay;
  e.response_requested = s.rsvp;

  if (s.rrule) {
    auto rec = rrule_to_eas(*s.rrule, [&](std::int64_t t) { return utc(t); });
    if (!rec) return std::unexpected(rec.error());
    // Weekday and day of month belong to the local calendar. A start at 23:00 UTC on a Monday in a
    // zone at UTC+1 is already Tuesday 00:00 there, so reading the UTC day would repeat the event
    // on the wrong weekday.
    const std::int64_t local = zoned ? s.start + static_cast<std::int64_t>(zone.offset_at(s.start)) * 1000 : s.start;
    const civil::Ymd d = local_date(local);
    const std::int64_t day_no = in_date_range(local) ? civil::floor_div(local, kDay) : 0;
    // A recurrence rule may leave its day or month to be implied by the start, so the missing
    // fields are filled from the local start date. Fields that rrule_to_eas has already set are
    // kept.
    switch (rec->recurrence_type) {
      case 1:
        // The weekday field is a mask with one bit per day, so weekday number 2 is stored as 4.
        if (!rec->day_of_week) rec->day_of_week = static_cast<std::uint8_t>(1u << civil::weekday(day_no));
        break;
      case 2:
        if (!rec->day_of_month) rec->day_of_month = static_cast<std::uint8_t>(d.day);
        break;
      case 5:
        if (!rec->month_of_year) rec->month_of_year = static_cast<std::uint8_t>(d.month);
        if (!rec->day_of_month) rec->day_of_month = static_cast<std::uint8_t>(d.day);
        break;
      default: break;
    }
    e.recurrence = std::move(*rec);
  } else if (!s.rdates.empty()) {
    // Fails instead of sending the event without its extra dates, which would make it look like a
    // single one.
    return std::unexpected(CalendarError::unsupported("RDATE-only recurrence cannot be expressed in EAS"));
  }

  // Works on a sorted copy without duplicates, so each excluded date yields exactly one deleted
  // exception.
  std::vector<std::int64_t> ex = s.exdates;
  std::sort(ex.begin(), ex.end());
  ex.erase(std::unique(ex.begin(), ex.end()), ex.end());
  for (auto t : ex) {
    EasException x;
    x.exception_start_time = fmt_utc(t);
    x.deleted = true;
    e.exceptions.push_back(std::move(x));
  }
  for (const auto& o : s.overrides) {
    EasException x;
    // An exception is identified by the start the rule scheduled, not by the moved one. An
    // occurrence moved from 09:00 to 11:00 has 09:00 here and 11:00 in start_time.
    x.exception_start_time = fmt_utc(o.recurrence_id);
    x.start_time = fmt_utc(o.start);
    x.end_time = fmt_utc(o.end);
    x.subject = o.summary;
    x.location = o.location;
    x.body = o.description;
    // Optional fields that the override leaves unset stay unset in the exception too.
    if (o.attendees) x.attendees = attendees_to_eas(*o.attendees);
    if (o.reminder_minutes) x.reminder = static_cast<std::uint32_t>(*o.reminder_minutes);
    if (o.busy_status) x.busy_status = static_cast<std::uint8_t>(*o.busy_status);
    if (o.sensitivity) x.sensitivity = static_cast<std::uint8_t>(*o.sensitivity);
    if (o.status) {
      // Drops the series' cancelled bit so that the override's own status decides. With a series
      // at 7, a confirmed override gets 3; with a series at 1, a cancelled one gets 5.
      std::uint8_t v = static_cast<std::uint8_t>(ms & 3);
      if (*o.status == EventStatus::Cancelled && s.is_meeting != 0) v |= 4;
      x.meeting_status = v;
    }
    if (o.response) x.response_type = s.is_meeting == 1 ? 1 : response_code(*o.response);
    e.exceptions.push_back(std::move(x));
  }
  return e;
}

CalResult<EasSeriesRead> series_from_eas(const EasCalendarItem& item) {
  EasSeriesRead out;
  Series& s = out.series;
  auto start = model::parse_datetime_digits(item.start_time);
  if (!start) return bad_time(item.start_time);
  // An item without an end time ends at its start; for all-day items this is stretched to one day
  // further down.
  std::int64_t end = *start;
  if (!item.end_time.empty()) {
    auto e = model::parse_datetime_digits(item.end_time);
    if (!e) return bad_time(item.end_time);
    end = *e;
  }
  const std::uint32_t year = utc_year(*start);
  // UTC stands when the blob is absent, blank or unreadable, but only the unreadable case is
  // reported.
  Zone zone = Zone::utc();
  ZoneMatch match = ZoneMatch::ByName;
  bool from_blob = false;
  if (item.time_zone && !text::trim(*item.time_zone).empty()) {
    auto z = timezone_blob_to_zone(*item.time_zone, year);
    if (z) {
      zone = z->first;
      match = z->second;
      from_blob = true;
    } else {
      out.warnings.push_back(fmt::format("TimeZone blob unreadable ({}); using UTC", z.error()));
    }
  }
  const bool all_day = item.all_day_event;
  // Exception times must go through the same conversion as the series start, or their ids would
  // not line up with the occurrences of an all-day series.
  auto to_basis = [&](std::int64_t t) { return all_day ? local_midnight(zone, t) : t; };
  if (all_day) {
    s.time_basis = TimeBasis::all_day();
    s.start = local_midnight(zone, *start);
    s.end = local_midnight(zone, end);
    // An all-day event covers at least one whole day, even if both ends round to the same
    // midnight.
    if (s.end <= s.start) s.end = s.start + kDay;
  } else {
    s.time_basis = TimeBasis::zoned(zone);
    s.start = *start;
    s.end = end;
  }
  s.uid = item.uid.value_or(std::string());
  s.summary = item.subject.value_or(std::string());
  if (item.location && !item.location->empty()) s.location = item.location;
  if (item.body && !item.body->empty()) s.description = item.body;
  // An unreadable stamp just leaves the series without one, unlike an unreadable start or end.
  if (item.dt_stamp) s.dtstamp = model::parse_datetime_digits(*item.dt_stamp);
  if (item.organizer_email) {
    model::Addr a;
    a.email = *item.organizer_email;
    if (item.organizer_name && !item.organizer_name->empty()) a.name = item.organizer_name;
    s.organizer = std::move(a);
  }
  s.attendees = attendees_from_eas(item.attendees);
  s.categories = item.categories;
  if (item.reminder) s.reminder_minutes = static_cast<std::int32_t>(*item.reminder);
  const std::uint8_t ms = item.meeting_status.value_or(0);
  // Undoes meeting_status_of: 1 or 5 is the user's own meeting, 3 or 7 a received one. Without bit
  // 1 the item is no meeting, whatever the other bits say.
  s.is_meeting = (ms & 1) == 0 ? 0 : (ms & 2) ? 2 : 1;
  s.status = (ms & 4) ? EventStatus::Cancelled : EventStatus::Confirmed;
  s.response = response_of(item.response_type);
  s.rsvp = item.response_requested.value_or(true);
  s.busy_status = item.busy_status ? busy_of(*item.busy_status) : BusyStatus::Busy;
  s.sensitivity = item.sensitivity ? sensitivity_of(*item.sensitivity) : Sensitivity::Normal;

  if (item.recurrence) {
    // The rule is read against the local start. An all-day start is already a wall-clock value, so
    // adding the offset again would shift it.
    const std::int64_t local =
        all_day ? s.start : s.start + static_cast<std::int64_t>(zone.offset_at(s.start)) * 1000;
    auto r = rrule_from_eas(*item.recurrence, local, [&](std::int64_t t) {
      // For all-day series, a time exactly at midnight is taken as a date already. Any other is
      // moved into the zone and floored to its day: 22:00 at UTC+2 becomes the next day's
      // midnight.
      if (!all_day || civil::floor_mod(t, kDay) == 0) return t;
      return civil::floor_div(t + static_cast<std::int64_t>(zone.offset_at(t)) * 1000, kDay) * kDay;
    });
    if (!r) return std::unexpected(r.error());
    s.rrule = std::move(r->rule);
    for (auto& w : r->warnings) out.warnings.push_back(std::move(w));
  }

  const std::int64_t duration = std::max<std::int64_t>(0, s.end - s.start);
  for (const auto& x : item.exceptions) {
    auto sched = model::parse_datetime_digits(x.exception_start_time);
    if (!sched) return bad_time(x.exception_start_time);
    const std::int64_t rid = to_basis(*sched);
    if (x.deleted) {
      s.exdates.push_back(rid);
      continue;
    }
    Override o;
    o.recurrence_id = rid;
    o.start = rid;
    if (x.start_time) {
      auto t = model::parse_datetime_digits(*x.start_time);
      if (!t) return bad_time(*x.start_time);
      o.start = to_basis(*t);
    }
    // Without an end of its own, an exception keeps the series' length from its moved start: an
    // hour-long event moved to 14:00 ends at 15:00.
    o.end = o.start + duration;
    if (x.end_time) {
      auto t = model::parse_datetime_digits(*x.end_time);
      if (!t) return bad_time(*x.end_time);
      o.end = to_basis(*t);
    }
    // Guards against an end before the start, as when only the end is given and it lies earlier
    // than the scheduled start.
    o.end = std::max(o.end, o.start);
    o.summary = x.subject;
    o.location = x.location;
    o.description = x.body;
    if (x.attendees) o.attendees = attendees_from_eas(*x.attendees);
    if (x.reminder) o.reminder_minutes = static_cast<std::int32_t>(*x.reminder);
    if (x.busy_status) o.busy_status = busy_of(*x.busy_status);
    if (x.sensitivity) o.sensitivity = sensitivity_of(*x.sensitivity);
    o.response = response_of(x.response_type);
    if (x.meeting_status) o.status = (*x.meeting_status & 4) ? EventStatus::Cancelled : EventStatus::Confirmed;
    if (x.all_day_event && *x.all_day_event != all_day)
      out.warnings.emplace_back("exception changes AllDayEvent; kept the series' all-day setting");
    s.overrides.push_back(std::move(o));
  }
  // All-day series hold dates only and do not keep the zone, so an unmatched one is not worth a
  // warning there.
  if (from_blob && match == ZoneMatch::Unmatched && !all_day)
    out.warnings.push_back(fmt::format("time zone {} matches no IANA zone; using its own rules", zone.name()));
  return out;
}

MeetingResponseItem meeting_response_item(model::MeetingResponse response, std::string collection_id,
                                          std::string request_id, std::optional<std::int64_t> occurrence_start) {
  MeetingResponseItem m;
  m.collection_id = std::move(collection_id);
  m.request_id = std::move(request_id);
  // Set only when a single occurrence is answered; without it the response names no instance.
  if (occurrence_start) m.instance_id = model::format_eas_datetime(*occurrence_start);
  // The code sent is the enum's number plus one, so renumbering MeetingResponse would change what
  // goes out. These codes differ from those of response_code.
  m.user_response = static_cast<std::uint8_t>(static_cast<std::uint8_t>(response) + 1);
  return m;
}

}  // namespace morvane::calendar
