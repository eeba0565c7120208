// A Series in ActiveSync calendar form (EasCalendarItem with its exceptions and attendees) and
// back, and the one entry of a MeetingResponse command. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "morvane/calendar/eas_recurrence.hpp"
#include "morvane/calendar/error.hpp"
#include "morvane/calendar/series.hpp"
#include "morvane/calendar/zone.hpp"
#include "morvane/model/calendar.hpp"

namespace morvane::calendar {

// The status and type are raw protocol numbers; an unset one stays distinguishable from a present
// 0.
struct EasAttendee {
  std::string email;
  std::optional<std::string> name;
  std::optional<std::uint8_t> attendee_status;
  std::optional<std::uint8_t> attendee_type;
  friend bool operator==(const EasAttendee&, const EasAttendee&) = default;
};

// One occurrence that departs from its series, held inside EasCalendarItem::exceptions. Only
// exception_start_time and the deleted flag are always present as plain values.
struct EasException {
  std::string exception_start_time;
  std::vector<std::string> categories;
  std::optional<std::string> start_time;
  std::optional<std::string> end_time;
  std::optional<std::string> subject;
  std::optional<std::string> location;
  std::optional<std::string> body;
  // Unset and an empty list are different values: the first says nothing about attendees, the
  // second states that there are none.
  std::optional<std::vector<EasAttendee>> attendees;
  std::optional<std::uint32_t> reminder;
  std::optional<std::uint8_t> busy_status;
  std::optional<std::uint8_t> sensitivity;
  std::optional<std::uint8_t> meeting_status;
  std::optional<std::uint8_t> response_type;
  bool deleted = false;
  std::optional<bool> all_day_event;
  friend bool operator==(const EasException&, const EasException&) = default;
};

// The whole series in one value: the master's own fields, its recurrence and the exceptions to it.
// Equality is memberwise, so the order of attendees, categories and exceptions matters when two
// items are compared.
struct EasCalendarItem {
  std::string start_time;
  std::string end_time;
  std::vector<EasAttendee> attendees;
  std::vector<std::string> categories;
  std::vector<EasException> exceptions;
  std::optional<std::string> time_zone;
  std::optional<std::string> dt_stamp;
  std::optional<std::string> uid;
  std::optional<std::string> subject;
  std::optional<std::string> location;
  std::optional<std::string> body;
  std::optional<std::string> organizer_name;
  std::optional<std::string> organizer_email;
  std::optional<std::string> appointment_reply_time;
  // Holds the repeat rule in its ActiveSync form; unset when the item carries no rule.
  std::optional<EasRecurrence> recurrence;
  std::optional<std::uint32_t> reminder;
  std::optional<std::uint8_t> busy_status;
  std::optional<std::uint8_t> sensitivity;
  std::optional<std::uint8_t> meeting_status;
  std::optional<std::uint8_t> response_type;
  bool all_day_event = false;
  std::optional<bool> response_requested;
  std::optional<bool> disallow_new_time_proposal;
  friend bool operator==(const EasCalendarItem&, const EasCalendarItem&) = default;
};

struct MeetingResponseItem {
  std::string collection_id;
  std::string request_id;
  std::optional<std::string> instance_id;
  std::uint8_t user_response = 1;
  friend bool operator==(const MeetingResponseItem&, const MeetingResponseItem&) = default;
};

// Warnings travel beside a usable series; a read that fails outright yields a CalendarError
// through CalResult instead, with no series.
struct EasSeriesRead {
  Series series;
  std::vector<std::string> warnings;
};

// Floating and all-day times are read in `local_zone`.
CalResult<EasCalendarItem> series_to_eas(const Series& series, const Zone& local_zone);
// Takes no local zone, unlike series_to_eas, so the result depends on the item alone.
CalResult<EasSeriesRead> series_from_eas(const EasCalendarItem& item);
// The occurrence is optional, as is instance_id in the result, because a response can concern a
// whole series or a single occurrence.
MeetingResponseItem meeting_response_item(model::MeetingResponse response, std::string collection_id,
                                          std::string request_id, std::optional<std::int64_t> occurrence_start);
// Both attendee conversions return plain vectors rather than CalResult, so they have no way to
// report an attendee they cannot map.
std::vector<EasAttendee> attendees_to_eas(const std::vector<model::Attendee>& attendees);
std::vector<model::Attendee> attendees_from_eas(const std::vector<EasAttendee>& attendees);

}  // namespace morvane::calendar
