/*
 * Builds the calendar messages that attendees and organizers exchange: a reply, an invitation or
 * update, and a cancellation. Each builder refuses a series without an organizer, then writes the
 * calendar header, the time zones and the events in that order, and closes the calendar before
 * taking the text from the writer. Replies go to the organizer alone, while requests and
 * cancellations share one recipient filter. A reply or cancellation can address a single
 * occurrence, which uses its stored override or, failing that, a view derived from the master.
 */
#include "morvane/calendar/itip.hpp"

#include <algorithm>

#include "text_util.hpp"

namespace morvane::calendar {

CalResult<ItipReply> itip_reply(const Series& series, std::string_view address, model::MeetingResponse response,
                                std::optional<std::int64_t> occurrence, const std::optional<std::string>& comment,
                                std::int64_t now) {
  if (!series.organizer) return std::unexpected(CalendarError::invalid("REPLY needs an ORGANIZER"));
  model::Attendee me;
  me.addr.email = std::string(address);
  // The match ignores case. When found, the attendee's stored address and kind are used, so the
  // reply names them as the series does; otherwise the reply carries just the given address.
  auto it = std::find_if(series.attendees.begin(), series.attendees.end(),
                         [&](const model::Attendee& a) { return text::iequals(a.addr.email, address); });
  if (it != series.attendees.end()) {
    me.addr = it->addr;
    me.kind = it->kind;
  }
  std::string_view word;
  switch (response) {
    case model::MeetingResponse::Accept: me.status = model::AttendeeStatus::Accepted, word = "Accepted"; break;
    case model::MeetingResponse::Tentative: me.status = model::AttendeeStatus::Tentative, word = "Tentative"; break;
    case model::MeetingResponse::Decline: me.status = model::AttendeeStatus::Declined, word = "Declined"; break;
  }
  // The reply lists only the person answering, not the other attendees. The list is a named local
  // because the view built below refers to it and must not outlive it.
  const std::vector<model::Attendee> attendees{me};

  WriteOptions opts;
  opts.dtstamp = now;
  opts.method = ItipMethod::Reply;
  IcsWriter w;
  write_vcalendar_header(w, opts);
  write_zone_timezones(w, std::span<const Series>(&series, 1), now);

  const Override* ov = nullptr;
  if (occurrence)
    for (const auto& o : series.overrides)
      if (o.recurrence_id == *occurrence) ov = &o;
  VeventView base = !occurrence ? VeventView::master(series)
                    : ov        ? VeventView::of_override(series, *ov)
                                : VeventView::master(series);
  // An occurrence without an override has no data of its own, so the master view is moved to it.
  // With a series from 1000 to 1600 and an occurrence at 5000, the view runs from 5000 to 5600. A
  // zero or negative length gives an end equal to the start.
  if (occurrence && !ov) {
    const std::int64_t dur = series.end - series.start;
    base.recurrence_id = *occurrence;
    base.start = *occurrence;
    base.end = dur > 0 ? *occurrence + dur : *occurrence;
    base.is_master = false;
  }
  // The reference members are rebound by building a fresh view with the reply's own fields.
  const VeventView view{series,      base.recurrence_id, base.start,      base.end,
                        base.summary, base.location,     comment,         attendees,
                        base.sequence, std::nullopt,     base.status,     base.sensitivity,
                        base.busy_status, std::nullopt,  base.is_master};
  write_vevent(w, view, opts);
  w.write_line("END:VCALENDAR");

  ItipReply r;
  r.subject = std::string(word) + ": " + series.summary;
  r.to.push_back(series.organizer->email);
  r.ics = w.take();
  return r;
}

std::vector<model::Addr> itip_invitees(const Series& series, std::span<const model::Attendee> attendees) {
  std::vector<model::Addr> out;
  for (const model::Attendee& a : attendees) {
    if (a.addr.email.empty()) continue;
    // The organizer sends the message and so is not a recipient, even when also listed as an
    // attendee.
    if (series.organizer && text::iequals(a.addr.email, series.organizer->email)) continue;
    // Addresses differing only in case count as one, and the first spelling is kept. Order follows
    // the attendee list.
    const bool seen = std::any_of(out.begin(), out.end(),
                                  [&](const model::Addr& o) { return text::iequals(o.email, a.addr.email); });
    if (!seen) out.push_back(a.addr);
  }
  return out;
}

std::vector<model::Addr> itip_invitees(const Series& series) { return itip_invitees(series, series.attendees); }

CalResult<ItipOrganizerMail> itip_request(const Series& series, bool update, std::int64_t now) {
  if (!series.organizer) return std::unexpected(CalendarError::invalid("REQUEST needs an ORGANIZER"));
  // The message's own DTSTAMP, not the one of the stored copy.
  Series s = series;
  s.dtstamp.reset();
  WriteOptions opts;
  opts.dtstamp = now;
  opts.method = ItipMethod::Request;
  IcsWriter w;
  write_vcalendar_header(w, opts);
  write_zone_timezones(w, std::span<const Series>(&s, 1), now);
  // The view is taken by value, so clearing the reminder leaves the series untouched. The sender's
  // own alarm is thus not passed on to the invitees.
  const auto without_alarm = [&](VeventView v) {
    v.reminder_minutes.reset();
    write_vevent(w, v, opts);
  };
  without_alarm(VeventView::master(s));
  for (const Override& o : s.overrides) without_alarm(VeventView::of_override(s, o));
  w.write_line("END:VCALENDAR");

  ItipOrganizerMail m;
  m.subject = (update ? "Updated invitation: " : "Invitation: ") + s.summary;
  m.to = itip_invitees(s);
  m.ics = w.take();
  m.method = ItipMethod::Request;
  return m;
}

CalResult<ItipOrganizerMail> itip_cancel(const Series& series, std::optional<std::int64_t> occurrence,
                                         std::span<const model::Attendee> attendees, std::int64_t now) {
  if (!series.organizer) return std::unexpected(CalendarError::invalid("CANCEL needs an ORGANIZER"));
  Series s = series;
  s.dtstamp.reset();
  s.rsvp = false;  // nothing to answer
  // The attendees come from the caller, not from the series, so a cancellation can go to just the
  // people removed from a meeting that otherwise continues.
  const std::vector<model::Attendee> listed(attendees.begin(), attendees.end());
  WriteOptions opts;
  opts.dtstamp = now;
  opts.method = ItipMethod::Cancel;
  IcsWriter w;
  write_vcalendar_header(w, opts);
  write_zone_timezones(w, std::span<const Series>(&s, 1), now);

  const Override* ov = nullptr;
  if (occurrence)
    for (const auto& o : s.overrides)
      if (o.recurrence_id == *occurrence) ov = &o;
  VeventView base = ov ? VeventView::of_override(s, *ov) : VeventView::master(s);
  // Same derivation as in itip_reply: the occurrence keeps the master's length but starts at its
  // own time.
  if (occurrence && !ov) {
    const std::int64_t dur = s.end - s.start;
    base.recurrence_id = *occurrence;
    base.start = *occurrence;
    base.end = dur > 0 ? *occurrence + dur : *occurrence;
    base.is_master = false;
  }
  // The sequence number is read from the series even when an override supplies the other fields,
  // and the status is forced to cancelled whatever the stored event says.
  const VeventView view{s,           base.recurrence_id, base.start,       base.end,
                        base.summary, base.location,     base.description, listed,
                        s.sequence,   std::nullopt,      model::EventStatus::Cancelled, base.sensitivity,
                        base.busy_status, std::nullopt,  base.is_master};
  write_vevent(w, view, opts);
  w.write_line("END:VCALENDAR");

  ItipOrganizerMail m;
  m.subject = "Cancelled: " + s.summary;
  m.to = itip_invitees(s, attendees);
  m.ics = w.take();
  m.method = ItipMethod::Cancel;
  return m;
}

}  // namespace morvane::calendar
