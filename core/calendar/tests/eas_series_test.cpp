/*
 * Checks series_to_eas, series_from_eas and meeting_response_item. The outbound tests start from
 * zoned_event, change a few fields and look at the EAS times, codes and exceptions. The inbound
 * tests fill an EasCalendarItem by hand to see which bad values are errors, which become warnings
 * and which fall back to a default. The round-trip test sends a full series both ways and expects
 * an equal one.
 */
#include "morvane/calendar/eas_series.hpp"

#include <gtest/gtest.h>

#include "morvane/calendar/timezone_blob.hpp"
#include "morvane/model/datetime.hpp"

namespace morvane::calendar {
namespace {

using model::AttendeeKind;
using model::AttendeeStatus;
using model::EventStatus;

constexpr std::int64_t kDay = 86'400'000;
std::int64_t utc(std::int64_t y, unsigned m, unsigned d, int hh = 0, int mm = 0) {
  return (model::days_from_civil(y, m, d) * 86'400 + hh * 3600 + mm * 60) * 1000LL;
}
// The name must be in the zone table, as the result is dereferenced unchecked.
Zone named(std::string_view n) { return *iana_zone_by_name(n); }

// A one-hour event on Monday 4 March 2024. The times are UTC instants, so 08:00 here is 09:00 in
// Berlin. Tests that need a rule, a meeting or exceptions add them to their own copy.
Series zoned_event() {
  Series s;
  s.uid = "u1";
  s.summary = "Plan";
  s.time_basis = TimeBasis::zoned(named("Europe/Berlin"));
  s.start = utc(2024, 3, 4, 8);
  s.end = utc(2024, 3, 4, 9);
  return s;
}

TEST(EasSeriesOut, PlainZonedEvent) {
  auto e = series_to_eas(zoned_event(), Zone::utc());
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->start_time, "20240304T080000Z");
  EXPECT_EQ(e->end_time, "20240304T090000Z");
  // An event that is no meeting sends status 0 and leaves the response type out.
  EXPECT_EQ(e->meeting_status, 0);
  EXPECT_FALSE(e->response_type);
  EXPECT_EQ(e->busy_status, 2);
  EXPECT_EQ(e->sensitivity, 0);
  EXPECT_EQ(e->response_requested, true);
  EXPECT_FALSE(e->all_day_event);
  // The blob is built for the year of the start, because daylight rules can differ from year to
  // year.
  EXPECT_EQ(e->time_zone, zone_to_timezone_blob(named("Europe/Berlin"), 2024));
  EXPECT_FALSE(e->recurrence);
}

TEST(EasSeriesOut, AllDayMeetingStatusAndExceptions) {
  Series a;
  a.time_basis = TimeBasis::all_day();
  a.start = utc(2024, 3, 10);
  a.end = a.start + kDay;
  auto ad = series_to_eas(a, Zone::utc());
  EXPECT_EQ(ad->start_time, "20240310T000000Z");
  EXPECT_TRUE(ad->all_day_event);

  struct Case {
    std::uint8_t is_meeting;
    EventStatus status;
    std::uint8_t want;
  };
  // Cancelling adds 4 to a meeting's code: is_meeting 2 sends 3, or 3 + 4 = 7 when cancelled, and
  // is_meeting 1 sends 5. An appointment that is no meeting sends 0 even when cancelled.
  for (const Case c : {Case{2, EventStatus::Cancelled, 7}, Case{1, EventStatus::Cancelled, 5},
                       Case{0, EventStatus::Cancelled, 0}, Case{2, EventStatus::Confirmed, 3}}) {
    Series s = zoned_event();
    s.is_meeting = c.is_meeting;
    s.status = c.status;
    EXPECT_EQ(series_to_eas(s, Zone::utc())->meeting_status, c.want) << int(c.is_meeting);
  }

  Series s = zoned_event();
  s.rrule = RRule{};
  s.rrule->freq = RRuleFreq::Weekly;
  // An extra date beside an RRULE is no error, but it adds no exception either. The repeated
  // exclusion below is sent once, so together with the override two exceptions are expected.
  s.rdates = {utc(2024, 3, 20, 8)};
  s.exdates = {utc(2024, 3, 11, 8), utc(2024, 3, 11, 8)};
  s.is_meeting = 2;
  Override o;
  o.recurrence_id = utc(2024, 3, 18, 8);
  o.start = utc(2024, 3, 18, 10);
  o.end = utc(2024, 3, 18, 11);
  o.status = EventStatus::Cancelled;
  o.response = model::MeetingResponse::Tentative;
  s.overrides = {o};
  auto e = series_to_eas(s, Zone::utc());
  ASSERT_TRUE(e.has_value());
  // Monday is bit 1, so the mask is 2. The weekday has to come from the start, since the rule
  // names none.
  EXPECT_EQ(e->recurrence->day_of_week, 2) << "the start's local weekday (Monday)";
  // The series is a meeting with no answer stored, which is sent as 5.
  EXPECT_EQ(e->response_type, 5);
  ASSERT_EQ(e->exceptions.size(), 2u);
  EXPECT_TRUE(e->exceptions[0].deleted);
  EXPECT_EQ(e->exceptions[0].exception_start_time, "20240311T080000Z");
  EXPECT_EQ(e->exceptions[1].start_time, "20240318T100000Z");
  // The override inherits the meeting kind from the series and adds its own cancellation, 3 + 4 =
  // 7.
  EXPECT_EQ(e->exceptions[1].meeting_status, 7);
  EXPECT_EQ(e->exceptions[1].response_type, 2);

  // The extra date is still set, so without the rule the series can no longer be expressed.
  s.rrule.reset();
  auto rdate_only = series_to_eas(s, Zone::utc());
  ASSERT_FALSE(rdate_only.has_value());
  EXPECT_EQ(rdate_only.error().text, "RDATE-only recurrence cannot be expressed in EAS");

  Series m = zoned_event();
  m.rrule = RRule{};
  m.rrule->freq = RRuleFreq::Monthly;
  // A monthly rule without a day takes it from the start, the 4th.
  EXPECT_EQ(series_to_eas(m, Zone::utc())->recurrence->day_of_month, 4);
  m.rrule->by_year_day = {1};
  EXPECT_EQ(series_to_eas(m, Zone::utc()).error().text, "RRULE cannot be expressed in EAS: BYYEARDAY");
}

TEST(EasSeriesIn, ZonesTimesAndCodes) {
  EasCalendarItem item;
  // Both notations for times are accepted, with separators and milliseconds or as compact digits.
  // Without a time zone blob the series is in UTC, and no warning is given.
  item.start_time = "2024-03-04T08:00:00.000Z";
  item.end_time = "20240304T090000Z";
  auto plain = series_from_eas(item);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->series.time_basis, TimeBasis::zoned(Zone::utc()));
  EXPECT_TRUE(plain->warnings.empty());
  EXPECT_EQ(plain->series.is_meeting, 0);
  EXPECT_TRUE(plain->series.rsvp);

  // A broken blob costs a warning and not the whole item. The test compares the beginning of the
  // message because the decoder's own detail follows it.
  item.time_zone = "not base64!";
  auto bad = series_from_eas(item);
  ASSERT_EQ(bad->warnings.size(), 1u);
  EXPECT_TRUE(bad->warnings[0].starts_with("TimeZone blob unreadable (TimeZone base64: ")) << bad->warnings[0];

  struct Status {
    std::optional<std::uint8_t> code;
    std::uint8_t is_meeting;
    EventStatus status;
  };
  // The code splits into parts: 4 is the cancelled mark, and what remains gives the meeting kind,
  // so 5 = 4 + 1 is a cancelled meeting of kind 1. A missing code means a confirmed event that is
  // no meeting.
  for (const Status c : {Status{3, 2, EventStatus::Confirmed}, Status{5, 1, EventStatus::Cancelled},
                         Status{4, 0, EventStatus::Cancelled}, Status{std::nullopt, 0, EventStatus::Confirmed}}) {
    item.meeting_status = c.code;
    auto r = series_from_eas(item);
    EXPECT_EQ(r->series.is_meeting, c.is_meeting);
    EXPECT_EQ(r->series.status, c.status);
  }
  // Unknown busy and sensitivity codes fall back to Busy and Normal. Response type 1 is not an
  // answer, so no response is stored, and attendee status 1 becomes Unknown.
  item.busy_status = 9;
  item.sensitivity = 7;
  item.response_type = 1;
  item.attendees = {{"a@x", std::nullopt, 1, 1}, {"b@x", std::string("B"), 3, 3}};
  auto codes = series_from_eas(item);
  EXPECT_EQ(codes->series.busy_status, model::BusyStatus::Busy);
  EXPECT_EQ(codes->series.sensitivity, model::Sensitivity::Normal);
  EXPECT_FALSE(codes->series.response);
  EXPECT_EQ(codes->series.attendees[0].status, AttendeeStatus::Unknown);
  EXPECT_EQ(codes->series.attendees[0].kind, AttendeeKind::Required);
  EXPECT_EQ(codes->series.attendees[1].kind, AttendeeKind::Resource);

  // Unlike the blob, an unreadable start fails the whole conversion.
  item.start_time = "garbage";
  EXPECT_EQ(series_from_eas(item).error().text, "EAS time garbage");
}

TEST(EasSeriesIn, AllDayAndExceptions) {
  EasCalendarItem item;
  item.time_zone = zone_to_timezone_blob(named("Europe/Berlin"), 2024);
  item.all_day_event = true;
  // Midnight of 10 March in Berlin is 23:00 UTC on the 9th. The blob is needed to find the local
  // date, which is then stored as midnight UTC of the 10th.
  item.start_time = "20240309T230000Z";
  item.end_time = "20240309T230000Z";
  auto r = series_from_eas(item);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->series.start, utc(2024, 3, 10));
  EXPECT_EQ(r->series.end, utc(2024, 3, 11)) << "an all-day end on its start is one day later";

  // The series itself ends an hour before it starts, and that is kept. Override ends are treated
  // otherwise: one that would fall before its start is raised to the start.
  EasCalendarItem timed;
  timed.start_time = "20240304T080000Z";
  timed.end_time = "20240304T070000Z";
  timed.recurrence = EasRecurrence{};
  // Without times of its own, the exception starts at its original slot, 08:00 on the 5th. The
  // negative length of the series counts as zero, so it also ends at 08:00.
  EasException same_times;
  same_times.exception_start_time = "20240305T080000Z";
  timed.exceptions.push_back(same_times);
  EasException back;
  back.exception_start_time = "20240306T080000Z";
  back.start_time = "20240306T100000Z";
  back.end_time = "20240306T090000Z";
  back.all_day_event = true;
  timed.exceptions.push_back(back);
  // A deleted exception becomes an excluded date; its subject is dropped and no override is made.
  EasException gone;
  gone.exception_start_time = "20240307T080000Z";
  gone.deleted = true;
  gone.subject = "ignored";
  timed.exceptions.push_back(gone);
  auto t = series_from_eas(timed);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->series.end, utc(2024, 3, 4, 7)) << "a timed end before the start is kept";
  ASSERT_EQ(t->series.overrides.size(), 2u);
  EXPECT_EQ(t->series.overrides[0].start, utc(2024, 3, 5, 8));
  EXPECT_EQ(t->series.overrides[0].end, utc(2024, 3, 5, 8));
  EXPECT_EQ(t->series.overrides[1].end, utc(2024, 3, 6, 10));
  EXPECT_EQ(t->series.exdates, (std::vector<std::int64_t>{utc(2024, 3, 7, 8)}));
  EXPECT_EQ(t->warnings, (std::vector<std::string>{"exception changes AllDayEvent; kept the series' all-day setting"}));

  // A recurrence that cannot be read fails the item, not just the rule.
  timed.recurrence->recurrence_type = 4;
  EXPECT_EQ(series_from_eas(timed).error().text, "EAS Recurrence Type 4");
}

TEST(EasSeriesRoundTrip, SeriesSurviveBothDirections) {
  Series s = zoned_event();
  s.rrule = RRule{};
  s.rrule->freq = RRuleFreq::Weekly;
  // The weekdays are spelled out because series_to_eas would otherwise fill them in from the
  // start, and the series read back would differ.
  s.rrule->by_day = {{0, 1}, {0, 3}};
  s.rrule->end = RRuleEnd::with_until(utc(2024, 6, 1, 8));
  s.exdates = {utc(2024, 3, 6, 8)};
  s.organizer = model::Addr{std::string("Boss"), "boss@x"};
  s.attendees = {{{std::nullopt, "me@x"}, AttendeeStatus::Accepted, AttendeeKind::Optional}};
  s.is_meeting = 2;
  s.response = model::MeetingResponse::Accept;
  s.dtstamp = utc(2024, 1, 1, 12);
  s.reminder_minutes = 15;
  s.categories = {"Work"};
  Override o;
  o.recurrence_id = utc(2024, 3, 11, 8);
  o.start = utc(2024, 3, 11, 9);
  o.end = utc(2024, 3, 11, 10);
  o.summary = "moved";
  s.overrides = {o};
  auto e = series_to_eas(s, Zone::utc());
  ASSERT_TRUE(e.has_value());
  auto back = series_from_eas(*e);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->warnings.empty());
  // Compares the whole series, so the time zone blob has to lead back to the same zone and not
  // merely to the same offset.
  EXPECT_EQ(back->series, s);

  Series a;
  a.uid = "d";
  a.time_basis = TimeBasis::all_day();
  a.start = utc(2024, 2, 29);
  a.end = a.start + kDay;
  a.rrule = RRule{};
  a.rrule->freq = RRuleFreq::Yearly;
  // Month and day are explicit for the same reason as the weekdays above, and 29 must survive as
  // it is although it exists only in leap years.
  a.rrule->by_month = {2};
  a.rrule->by_month_day = {29};
  auto ae = series_to_eas(a, Zone::utc());
  auto ab = series_from_eas(*ae);
  ASSERT_TRUE(ab.has_value());
  EXPECT_EQ(ab->series, a);
}

TEST(MeetingResponseItemTest, Codes) {
  const auto t = meeting_response_item(model::MeetingResponse::Tentative, "c", "r", std::nullopt);
  EXPECT_EQ(t, (MeetingResponseItem{"c", "r", std::nullopt, 2}));
  // The instance is written with separators and milliseconds, unlike the compact times of calendar
  // items. Without an instance the field stays absent.
  const auto d = meeting_response_item(model::MeetingResponse::Decline, "c", "r", utc(2024, 3, 4, 8));
  EXPECT_EQ(d.instance_id, "2024-03-04T08:00:00.000Z");
  EXPECT_EQ(d.user_response, 3);
}

}  // namespace
}  // namespace morvane::calendar
