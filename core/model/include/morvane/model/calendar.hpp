// Calendar records: events, the edits and requests that target them, meeting requests carried
// by mail, and the small value types they are built from. Plain values; safe to copy between
// threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/model/addr.hpp"
#include "morvane/model/json.hpp"

namespace morvane::model {

// ---------------------------------------------------------------------------------------------
// Enumerations. Each value's code is its position; JSON carries the name only.

// The ActiveSync recurrence types 0, 1, 2, 3, 5 and 6, in that order.
enum class Freq : std::uint8_t { Daily, Weekly, Monthly, MonthlyNth, Yearly, YearlyNth };
// Sunday first: code c is bit 2^c of the ActiveSync DayOfWeek mask.
enum class Weekday : std::uint8_t { Sun, Mon, Tue, Wed, Thu, Fri, Sat };
enum class AttendeeStatus : std::uint8_t { Unknown, Accepted, Tentative, Declined, NotResponded };
enum class AttendeeKind : std::uint8_t { Required, Optional, Resource };
// Codes equal the ActiveSync BusyStatus values.
enum class BusyStatus : std::uint8_t { Free, Tentative, Busy, OutOfOffice, WorkingElsewhere };
enum class EventStatus : std::uint8_t { Confirmed, Tentative, Cancelled };
// Codes equal the ActiveSync Sensitivity values.
enum class Sensitivity : std::uint8_t { Normal, Personal, Private, Confidential };
enum class MeetingResponse : std::uint8_t { Accept, Tentative, Decline };
enum class EditScope : std::uint8_t { Occurrence, Series };

template <>
struct Describe<Freq> {
  static constexpr std::string_view names[] = {"daily",  "weekly",     "monthly", "monthly_nth",
                                               "yearly", "yearly_nth"};
};
template <>
struct Describe<Weekday> {
  static constexpr std::string_view names[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
};
template <>
struct Describe<AttendeeStatus> {
  static constexpr std::string_view names[] = {"unknown", "accepted", "tentative", "declined",
                                               "not_responded"};
};
template <>
struct Describe<AttendeeKind> {
  static constexpr std::string_view names[] = {"required", "optional", "resource"};
};
template <>
struct Describe<BusyStatus> {
  static constexpr std::string_view names[] = {"free", "tentative", "busy", "out_of_office",
                                               "working_elsewhere"};
};
template <>
struct Describe<EventStatus> {
  static constexpr std::string_view names[] = {"confirmed", "tentative", "cancelled"};
};
template <>
struct Describe<Sensitivity> {
  static constexpr std::string_view names[] = {"normal", "personal", "private", "confidential"};
};
template <>
struct Describe<MeetingResponse> {
  static constexpr std::string_view names[] = {"accept", "tentative", "decline"};
};
template <>
struct Describe<EditScope> {
  static constexpr std::string_view names[] = {"occurrence", "series"};
};

// ---------------------------------------------------------------------------------------------
// Records

// A recurrence rule. No value is range-checked beyond its JSON type: an interval of 0 or a
// month of 13 round-trips unchanged; interpreting them is the calendar engine's job.
struct Recurrence {
  Freq freq = Freq::Daily;
  std::uint32_t interval = 1;
  std::optional<std::uint32_t> count;
  std::optional<std::int64_t> until;
  std::vector<Weekday> by_day;  // in the order given, repeats kept
  std::optional<std::uint32_t> month_day;
  std::optional<std::uint32_t> week_of_month;
  std::optional<std::uint32_t> month;
  friend bool operator==(const Recurrence&, const Recurrence&) = default;
};

struct Attendee {
  Addr addr;
  AttendeeStatus status = AttendeeStatus::Unknown;
  AttendeeKind kind = AttendeeKind::Required;
  friend bool operator==(const Attendee&, const Attendee&) = default;
};

// The argument of meeting_respond.
struct MeetingRespondReq {
  std::int64_t account_id = 0;
  std::int64_t id = 0;  // the event, or with from_message the message carrying the request
  MeetingResponse response = MeetingResponse::Accept;
  bool from_message = false;
  std::optional<std::int64_t> occurrence_start;  // absent: the whole meeting
  bool send = true;
  std::optional<std::string> comment;
  friend bool operator==(const MeetingRespondReq&, const MeetingRespondReq&) = default;
};

struct Event {
  std::int64_t id = 0;
  std::int64_t account_id = 0;
  std::int64_t folder_id = 0;
  std::string uid;
  std::string subject;
  std::optional<std::string> location;
  std::int64_t start = 0;
  std::int64_t end = 0;
  bool all_day = false;
  std::optional<std::string> timezone;
  std::optional<Addr> organizer;
  std::vector<Attendee> attendees;
  std::optional<Recurrence> recurrence;
  std::optional<std::uint32_t> reminder_minutes;
  BusyStatus busy_status = BusyStatus::Busy;
  std::optional<std::string> body_text;
  bool is_meeting = false;
  std::optional<MeetingResponse> response;
  // For a record standing for one occurrence: its recurrence id (the start the series gives it).
  std::optional<std::int64_t> occurrence_start;
  Sensitivity sensitivity = Sensitivity::Normal;
  EventStatus status = EventStatus::Confirmed;
  std::uint64_t rev = 0;  // handed back by an edit as base_rev
  std::optional<std::string> body_html;
  friend bool operator==(const Event&, const Event&) = default;
};

// Events shared read-only: a copy shares them, so an answer kept for the next request is
// handed out without copying one event. Empty by default.
class EventList {
 public:
  using Vector = std::vector<Event>;
  using value_type = Event;
  using const_iterator = Vector::const_iterator;
  using iterator = const_iterator;

  EventList() = default;
  // Takes the events over.
  EventList(Vector events) : v_(std::make_shared<const Vector>(std::move(events))) {}
  explicit EventList(std::shared_ptr<const Vector> events) : v_(std::move(events)) {}

  const Vector& vector() const { return v_ ? *v_ : none(); }
  std::size_t size() const { return vector().size(); }
  bool empty() const { return vector().empty(); }
  const_iterator begin() const { return vector().begin(); }
  const_iterator end() const { return vector().end(); }
  const Event& operator[](std::size_t i) const { return vector()[i]; }
  const Event& front() const { return vector().front(); }
  const Event& back() const { return vector().back(); }
  // Whether both hold the very same events.
  bool shares(const EventList& other) const { return v_ == other.v_; }

  friend bool operator==(const EventList& a, const EventList& b) { return a.vector() == b.vector(); }

 private:
  static const Vector& none() {
    static const Vector empty;
    return empty;
  }
  std::shared_ptr<const Vector> v_;
};

// What the front-end sends to create or change an event.
struct EventInput {
  std::int64_t account_id = 0;
  std::optional<std::int64_t> id;
  std::int64_t folder_id = 0;
  std::string subject;
  std::optional<std::string> location;
  std::int64_t start = 0;
  std::int64_t end = 0;
  bool all_day = false;
  std::optional<std::string> timezone;
  std::vector<Attendee> attendees;
  std::optional<Recurrence> recurrence;
  std::optional<std::uint32_t> reminder_minutes;
  BusyStatus busy_status = BusyStatus::Busy;
  std::optional<std::string> body_text;
  Sensitivity sensitivity = Sensitivity::Normal;
  std::optional<std::int64_t> occurrence_start;
  std::optional<EditScope> scope;
  std::optional<std::uint64_t> base_rev;
  std::optional<std::string> body_html;
  // A series edit that leaves cancelled or changed occurrences off its new schedule fails
  // naming them unless this is set; then they are dropped.
  bool confirm_orphans = false;
  friend bool operator==(const EventInput&, const EventInput&) = default;
};

struct CalendarRangeReq {
  std::optional<std::int64_t> account_id;  // absent: every open account
  std::optional<std::int64_t> folder_id;   // absent: every folder
  std::int64_t start = 0;
  std::int64_t end = 0;
  friend bool operator==(const CalendarRangeReq&, const CalendarRangeReq&) = default;
};

// The meeting request carried by a received message.
struct MeetingInfo {
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::optional<std::string> location;
  std::optional<Addr> organizer;
  bool all_day = false;
  std::optional<std::int64_t> event_id;
  std::optional<MeetingResponse> response;
  friend bool operator==(const MeetingInfo&, const MeetingInfo&) = default;
};

// ---------------------------------------------------------------------------------------------
// JSON forms

template <>
struct Describe<Recurrence> {
  static constexpr std::string_view name = "Recurrence";
  static constexpr auto fields = std::tuple{
      field("freq", &Recurrence::freq),
      field("interval", &Recurrence::interval),
      field("count", &Recurrence::count),
      field("until", &Recurrence::until),
      field("by_day", &Recurrence::by_day, defaults_to_empty),
      field("month_day", &Recurrence::month_day),
      field("week_of_month", &Recurrence::week_of_month),
      field("month", &Recurrence::month),
  };
};

template <>
struct Describe<Attendee> {
  static constexpr std::string_view name = "Attendee";
  static constexpr auto fields = std::tuple{
      field("addr", &Attendee::addr),
      field("status", &Attendee::status),
      field("kind", &Attendee::kind),
  };
};

template <>
struct Describe<MeetingRespondReq> {
  static constexpr std::string_view name = "MeetingRespondReq";
  static constexpr auto fields = std::tuple{
      field("account_id", &MeetingRespondReq::account_id),
      field("id", &MeetingRespondReq::id),
      field("response", &MeetingRespondReq::response),
      field("from_message", &MeetingRespondReq::from_message, defaults_to(false)),
      field("occurrence_start", &MeetingRespondReq::occurrence_start, defaults_to_empty),
      field("send", &MeetingRespondReq::send, defaults_to(true)),
      field("comment", &MeetingRespondReq::comment, defaults_to_empty),
  };
};

template <>
struct Describe<Event> {
  static constexpr std::string_view name = "Event";
  static constexpr auto fields = std::tuple{
      field("id", &Event::id),
      field("account_id", &Event::account_id),
      field("folder_id", &Event::folder_id),
      field("uid", &Event::uid),
      field("subject", &Event::subject),
      field("location", &Event::location),
      field("start", &Event::start),
      field("end", &Event::end),
      field("all_day", &Event::all_day),
      field("timezone", &Event::timezone),
      field("organizer", &Event::organizer),
      field("attendees", &Event::attendees),
      field("recurrence", &Event::recurrence),
      field("reminder_minutes", &Event::reminder_minutes),
      field("busy_status", &Event::busy_status),
      field("body_text", &Event::body_text),
      field("is_meeting", &Event::is_meeting),
      field("response", &Event::response),
      field("occurrence_start", &Event::occurrence_start),
      // From here on the array form may stop early.
      field("sensitivity", &Event::sensitivity, defaults_to(Sensitivity::Normal)),
      field("status", &Event::status, defaults_to(EventStatus::Confirmed)),
      field("rev", &Event::rev, defaults_to(std::uint64_t{0})),
      field("body_html", &Event::body_html, defaults_to_empty),
  };
};

template <>
struct Describe<EventInput> {
  static constexpr std::string_view name = "EventInput";
  static constexpr auto fields = std::tuple{
      field("account_id", &EventInput::account_id),
      field("id", &EventInput::id),
      field("folder_id", &EventInput::folder_id),
      field("subject", &EventInput::subject),
      field("location", &EventInput::location),
      field("start", &EventInput::start),
      field("end", &EventInput::end),
      field("all_day", &EventInput::all_day),
      field("timezone", &EventInput::timezone),
      field("attendees", &EventInput::attendees),
      field("recurrence", &EventInput::recurrence),
      field("reminder_minutes", &EventInput::reminder_minutes),
      field("busy_status", &EventInput::busy_status),
      field("body_text", &EventInput::body_text),
      // From here on the array form may stop early.
      field("sensitivity", &EventInput::sensitivity, defaults_to(Sensitivity::Normal)),
      field("occurrence_start", &EventInput::occurrence_start, defaults_to_empty),
      field("scope", &EventInput::scope, defaults_to_empty),
      field("base_rev", &EventInput::base_rev, defaults_to_empty),
      field("body_html", &EventInput::body_html, defaults_to_empty),
      field("confirm_orphans", &EventInput::confirm_orphans, defaults_to(false)),
  };
};

template <>
struct Describe<CalendarRangeReq> {
  static constexpr std::string_view name = "CalendarRangeReq";
  static constexpr auto fields = std::tuple{
      field("account_id", &CalendarRangeReq::account_id),
      field("folder_id", &CalendarRangeReq::folder_id),
      field("start", &CalendarRangeReq::start),
      field("end", &CalendarRangeReq::end),
  };
};

template <>
struct Describe<MeetingInfo> {
  static constexpr std::string_view name = "MeetingInfo";
  static constexpr auto fields = std::tuple{
      field("start", &MeetingInfo::start),
      field("end", &MeetingInfo::end),
      field("location", &MeetingInfo::location),
      field("organizer", &MeetingInfo::organizer),
      field("all_day", &MeetingInfo::all_day),
      field("event_id", &MeetingInfo::event_id),
      field("response", &MeetingInfo::response),
  };
};

}  // namespace morvane::model
