// Calendar operations of the demo backend (MockState side).
#include <algorithm>
#include <cstdio>

#include "morvane/demo/mock_state.hpp"
#include "morvane/demo/text.hpp"

namespace morvane::demo {
namespace {

using model::ErrorKind;
using model::Event;
using model::fail;
using model::Freq;

// Answers calendar queries and applies edits on the accounts' event lists held in MockState. A
// series is stored as one event with a recurrence rule, and its occurrences are worked out anew
// for each range asked for. Deleting or changing one occurrence leaves the series as it is: its
// start goes into deleted_occurrences, which the range query uses to drop the generated copy, and
// a changed occurrence is also added as a separate event. Lookups return pointers into the stored
// lists, so edits made through them change the state directly.
constexpr std::int64_t kDay = 86400000;
__extension__ typedef __int128 Wide;  // sums of ms values that may leave 64 bits

// Monthly and yearly steps are whole weeks (28 and 364 days), so every candidate falls on the
// weekday of the series start.
std::int64_t step_unit(Freq f) {
  switch (f) {
    case Freq::Daily:
    case Freq::Weekly: return kDay;
    case Freq::Monthly:
    case Freq::MonthlyNth: return 28 * kDay;
    case Freq::Yearly:
    case Freq::YearlyNth: return 364 * kDay;
  }
  return kDay;
}

// Sunday 0 .. Saturday 6, in UTC.
unsigned weekday_of(std::int64_t ms) {
  // Division truncates toward zero, so a negative remainder takes one more day off: -1 ms gives
  // day -1, not day 0.
  std::int64_t days = ms / kDay - (ms % kDay < 0 ? 1 : 0);
  // Day 0, 1 January 1970, was a Thursday, hence the 4. Day -1 gives 3, Wednesday; adding 7 keeps
  // the result from going negative for earlier days.
  return static_cast<unsigned>(((days + 4) % 7 + 7) % 7);
}

// Appends the occurrences of a series that overlap [start, end).
void expand(const Event& series, std::int64_t start, std::int64_t end, std::vector<Event>& out) {
  const model::Recurrence& r = *series.recurrence;
  const std::int64_t duration = wrap_add(series.end, -series.start);
  // An interval of 0 would give a step of 0: the jump below would divide by it and the loop might
  // never advance.
  const std::int64_t interval = r.interval == 0 ? 1 : r.interval;
  std::uint8_t days = 0;
  // Bits must follow the numbering of weekday_of, Sunday being bit 0, because the loop tests them
  // with its result.
  for (auto d : r.by_day) days |= static_cast<std::uint8_t>(1u << static_cast<unsigned>(d));
  const bool filter = r.freq == Freq::Weekly && days != 0;
  std::int64_t step = step_unit(r.freq);
  // A step too large for 64 bits makes only the first candidate.
  bool single = false;
  if (!filter && __builtin_mul_overflow(step, interval, &step)) single = true;

  std::int64_t candidate = series.start;
  std::uint64_t n = 0;
  // Candidates that end before the range make nothing but their count: jump over them (whole
  // weeks with the weekday filter, so the weekday pattern stays), instead of walking from a
  // series start far in the past.
  std::int64_t jump_unit = filter ? 7 * kDay : step;
  // Worked out in 128 bits, since start minus duration and candidate can leave the 64-bit range.
  Wide lead = static_cast<Wide>(start) - duration - candidate;
  if (!single && lead > jump_unit) {
    // Stops one unit short, so that the loop itself meets the first overlap. For a daily one-hour
    // event starting on day 0 and a range from day 10, lead is 9 days 23 hours and k is 8; the
    // loop resumes at day 8 and first outputs day 10.
    Wide k = lead / jump_unit - 1;
    // Each skipped week holds every chosen weekday once, so 8 weeks of Monday and Wednesday use up
    // 16 of the count.
    Wide made = filter ? k * __builtin_popcount(days) : k;
    if (r.count && made >= *r.count) return;
    Wide moved = candidate + k * jump_unit;
    // Passing the end test also means that moved fits in 64 bits for the cast below.
    if ((r.until && moved > *r.until) || moved >= end) return;
    candidate = static_cast<std::int64_t>(moved);
    n = static_cast<std::uint64_t>(made);
  }
  while (true) {
    if (r.count && n >= *r.count) break;
    if (r.until && candidate > *r.until) break;
    if (!filter || (days & (1u << weekday_of(candidate))) != 0) {
      // Occurrences before the range count too, as r.count runs from the start of the series.
      ++n;
      std::int64_t occ_end = wrap_add(candidate, duration);
      if (occ_end > start) {
        Event e = series;
        e.start = candidate;
        e.end = occ_end;
        e.occurrence_start = candidate;
        out.push_back(std::move(e));
      }
    }
    // An overflowing addition leaves a wrapped candidate, so the loop must end here.
    if (single || __builtin_add_overflow(candidate, step, &candidate)) break;
    if (candidate >= end) break;
  }
}

Event build_event(std::int64_t id, const model::EventInput& in) {
  Event e;
  e.id = id;
  e.uid = std::to_string(id) + "@orvix-desktop";
  e.account_id = in.account_id;
  e.folder_id = in.folder_id;
  e.subject = in.subject;
  e.location = in.location;
  e.start = in.start;
  e.end = in.end;
  e.all_day = in.all_day;
  e.timezone = in.timezone;
  e.attendees = in.attendees;
  e.recurrence = in.recurrence;
  e.reminder_minutes = in.reminder_minutes;
  e.busy_status = in.busy_status;
  e.body_text = in.body_text;
  e.body_html = in.body_html;
  e.sensitivity = in.sensitivity;
  e.organizer = demo_user();
  e.is_meeting = !in.attendees.empty();
  e.status = model::EventStatus::Confirmed;
  e.rev = 1;
  return e;
}

// Null when the account has no such event.
Event* find_event(MockAccount& a, std::int64_t id) {
  for (auto& e : a.events)
    if (e.id == id) return &e;
  return nullptr;
}

}  // namespace

Result<std::vector<Event>> MockState::calendar_range(const model::CalendarRangeReq& req) const {
  if (req.start >= req.end) return fail(ErrorKind::Invalid, "end must be after start");
  if (static_cast<Wide>(req.end) - req.start > kMaxCalendarRange)
    return fail(ErrorKind::Invalid, "the range must not be longer than ten years");
  std::vector<Event> out;
  for (const auto& a : accounts) {
    // An unknown account id gives an empty list, not an error.
    if (req.account_id && a.account.id != *req.account_id) continue;
    for (const auto& e : a.events) {
      if (req.folder_id && e.folder_id != *req.folder_id) continue;
      if (!e.recurrence) {
        if (e.end > req.start && e.start < req.end) out.push_back(e);
      } else if (e.start < req.end) {
        expand(e, req.start, req.end, out);
      }
    }
  }
  // A changed occurrence has an id of its own, so the key that hides the generated copy, made with
  // the series id, does not hide its replacement.
  std::erase_if(out, [&](const Event& e) {
    return e.occurrence_start && deleted_occurrences.contains({e.account_id, e.id, *e.occurrence_start});
  });
  // Stable, so events with the same start stay in account order, then in list order.
  std::stable_sort(out.begin(), out.end(), [](const Event& x, const Event& y) { return x.start < y.start; });
  return out;
}

Result<Event> MockState::event_create(const model::EventInput& ev) {
  // The id is taken before the account is looked up, so a failed create still uses one up.
  Event e = build_event(take_id(), ev);
  auto ar = account_or_error(ev.account_id);
  if (!ar) return fail(ar.error());
  (*ar)->events.push_back(e);
  return e;
}

Result<Event> MockState::event_update(const model::EventInput& ev) {
  if (!ev.id) return fail(ErrorKind::Invalid, "id required");
  bool occurrence = false;
  if (ev.scope == model::EditScope::Occurrence) {
    if (!ev.occurrence_start) return fail(ErrorKind::Invalid, "occurrence_start required for scope occurrence");
    occurrence = true;
  } else if (!ev.scope) {
    // Without a scope, the presence of occurrence_start decides between one occurrence and the
    // whole event.
    occurrence = ev.occurrence_start.has_value();
  }
  if (occurrence) {
    std::int64_t id = take_id();
    auto ar = account_or_error(ev.account_id);
    if (!ar) return fail(ar.error());
    Event* series = find_event(**ar, *ev.id);
    if (!series) return fail(ErrorKind::Notfound, "event");
    if (!series->recurrence) return fail(ErrorKind::Invalid, "not a recurring event");
    Event ex = build_event(id, ev);
    ex.uid = series->uid;
    // With a rule left in, calendar_range would expand the replacement as a second series.
    ex.recurrence.reset();
    // Keeps the original slot, while ex.start may hold a new time.
    ex.occurrence_start = ev.occurrence_start;
    (*ar)->events.push_back(ex);
    deleted_occurrences.insert({ev.account_id, *ev.id, *ev.occurrence_start});
    return ex;
  }
  auto ar = account_or_error(ev.account_id);
  if (!ar) return fail(ar.error());
  Event* stored = find_event(**ar, *ev.id);
  if (!stored) return fail(ErrorKind::Notfound, "event");
  // Two editors who both opened rev 3: the first save makes it 4, the second still sends 3 and
  // gets the conflict.
  if (ev.base_rev && *ev.base_rev != stored->rev)
    return fail(ErrorKind::Conflict, "this event was changed elsewhere since you opened it");
  Event updated = build_event(*ev.id, ev);
  updated.uid = stored->uid;
  // build_event sets rev to 1, so the count has to be carried on from the stored event.
  updated.rev = stored->rev + 1;
  *stored = updated;
  return updated;
}

Result<void> MockState::event_delete(std::int64_t account_id, std::int64_t id) {
  auto ar = account_or_error(account_id);
  if (!ar) return fail(ar.error());
  // An id that is not there still counts as success.
  std::erase_if((*ar)->events, [&](const Event& e) { return e.id == id; });
  return {};
}

Result<void> MockState::occurrence_delete(std::int64_t account_id, std::int64_t id, std::int64_t occurrence_start) {
  auto ar = account_or_error(account_id);
  if (!ar) return fail(ar.error());
  auto& events = (*ar)->events;
  auto it = std::find_if(events.begin(), events.end(),
                         [&](const Event& e) { return e.id == id && e.recurrence.has_value(); });
  if (it == events.end()) return fail(ErrorKind::Notfound, "recurring event");
  deleted_occurrences.insert({account_id, id, occurrence_start});
  return {};
}

Result<void> MockState::meeting_respond(const model::MeetingRespondReq& req) {
  auto ar = account_or_error(req.account_id);
  if (!ar) return fail(ar.error());
  // An answer given from a message only has its account checked; no event is changed.
  if (req.from_message) return {};
  Event* e = find_event(**ar, req.id);
  if (!e) return fail(ErrorKind::Notfound, "event");
  e->response = req.response;
  return {};
}

Result<std::string> MockState::event_text(std::int64_t account_id, std::int64_t id) {
  auto ar = account_or_error(account_id);
  if (!ar) return fail(ar.error());
  Event* e = find_event(**ar, id);
  if (!e) return fail(ErrorKind::Notfound, "event");
  return event_ics(*e);
}

Result<std::string> MockState::events_text(const std::vector<model::ItemRef>& items) {
  std::string s = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:" + std::string(kProductId) + "\r\n";
  for (const auto& item : items) {
    auto one = event_text(item.account_id, item.id);
    if (!one) return fail(one.error());
    std::size_t from = one->find("BEGIN:VEVENT");
    std::size_t to = one->find("END:VCALENDAR");
    // Takes only the VEVENT part, so that all items share one calendar wrapper. Both markers must
    // be in the text: append throws if from is npos.
    s.append(*one, from, to - from);
  }
  s += "END:VCALENDAR\r\n";
  return s;
}

}  // namespace morvane::demo
