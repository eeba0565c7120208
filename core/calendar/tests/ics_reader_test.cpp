/*
 * Runs whole calendar texts through parse_ics and checks the series, warnings and zone report that
 * come out. The tests follow the reader's stages: finding VCALENDAR blocks, resolving their zones,
 * reading masters, and attaching overrides to them by UID. Meeting role and response depend on the
 * list of own addresses passed in beside the text. A few tests call read_vevent_props directly on
 * one VEVENT, and the last one also goes through expand and write_ics, because a start in a
 * daylight-saving gap has to survive all three.
 */
#include <gtest/gtest.h>

#include "morvane/calendar/ics.hpp"

namespace morvane::calendar {
namespace {

using model::AttendeeKind;
using model::AttendeeStatus;
using model::BusyStatus;

std::int64_t wall(std::int64_t y, unsigned m, unsigned d, int hh = 0, int mm = 0) {
  return IcsDateTime{{y, m, d}, static_cast<std::uint32_t>(hh * 3600 + mm * 60), false}.wallclock_ms();
}

// The body is placed directly before END:VCALENDAR, so it must end with a line break. On a failed
// parse the empty result makes later at(0) calls throw rather than read a missing value.
ParsedCalendar parse(std::string_view body, std::vector<std::string> own = {}) {
  auto r = parse_ics("BEGIN:VCALENDAR\nVERSION:2.0\n" + std::string(body) + "END:VCALENDAR\n", own);
  EXPECT_TRUE(r.has_value());
  return r.value_or(ParsedCalendar{});
}

// Takes the body without a surrounding VCALENDAR, since read_vevent_props needs just the
// component. The body must end with a line break here too.
IcsComponent vevent(std::string_view body) {
  return ics_content_lines("BEGIN:VEVENT\n" + std::string(body) + "END:VEVENT\n").at(0);
}

TEST(IcsReader, BlocksMethodProdidAndErrors) {
  // A VEVENT outside a VCALENDAR is an error for the whole text, not an empty result.
  auto none = parse_ics("BEGIN:VEVENT\nDTSTART:20240301\nEND:VEVENT\n", {});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().display(), "invalid: no VCALENDAR");

  // Two blocks in one text. The first has an unknown METHOD and no PRODID, so both results come
  // from the second; its events use the same TZID, which just the first block defines.
  auto two = parse_ics(
      "BEGIN:VCALENDAR\nMETHOD:BOGUS\nBEGIN:VTIMEZONE\nTZID:Own Zone\nBEGIN:STANDARD\nDTSTART:19700101T000000\n"
      "TZOFFSETTO:+0345\nEND:STANDARD\nEND:VTIMEZONE\n"
      "BEGIN:VEVENT\nDTSTART;TZID=Own Zone:20240301T090000\nEND:VEVENT\nEND:VCALENDAR\n"
      "BEGIN:VCALENDAR\nPRODID:-//Second//EN\nMETHOD:Reply\n"
      "BEGIN:VEVENT\nDTSTART;TZID=Own Zone:20240301T090000\nEND:VEVENT\nEND:VCALENDAR\n",
      {});
  ASSERT_TRUE(two.has_value());
  ASSERT_EQ(two->series.size(), 2u);
  EXPECT_EQ(two->method, ItipMethod::Reply);
  EXPECT_EQ(two->prodid, "-//Second//EN");
  // Events without UID get a numbered one, and the number starts again at 0 in the second block.
  // Equal UIDs from different blocks are therefore not merged into one series.
  EXPECT_EQ(two->series[0].uid, "morvane-import-0");
  EXPECT_EQ(two->series[1].uid, "morvane-import-0");
  EXPECT_EQ(two->series[0].time_basis.kind, TimeBasis::Kind::Zoned);
  // The zone's own rules put it at +03:45, so 09:00 local is 05:15 UTC.
  EXPECT_EQ(two->series[0].start, wall(2024, 3, 1, 9) - (3 * 3600 + 45 * 60) * 1000LL);
  EXPECT_EQ(two->series[1].time_basis.kind, TimeBasis::Kind::Floating) << "zones are local to their block";
  EXPECT_EQ(two->warnings, (std::vector<std::string>{"VTIMEZONE Own Zone matches no IANA zone; using its own rules"}))
      << "the later unknown TZID is already named by a warning";
}

TEST(IcsReader, ZonesAndTheirReport) {
  auto p = parse(
      "BEGIN:VEVENT\nUID:a\nDTSTART;TZID=/custom/Europe/Berlin:20240301T090000\nEND:VEVENT\n"
      "BEGIN:VTIMEZONE\nTZID:Europe/Berlin\nBEGIN:STANDARD\nDTSTART:19700101T000000\nTZOFFSETTO:+0100\nEND:STANDARD\n"
      "END:VTIMEZONE\n"
      "BEGIN:VTIMEZONE\nTZID:/custom/Europe/Berlin\nBEGIN:STANDARD\nDTSTART:19700101T000000\nTZOFFSETTO:+0100\n"
      "END:STANDARD\nEND:VTIMEZONE\n"
      "BEGIN:VTIMEZONE\nTZID:broken\nEND:VTIMEZONE\n"
      "BEGIN:VEVENT\nUID:b\nDTSTART;TZID=Nowhere:20240301T090000\nDTEND;TZID=Nowhere:20240301T100000\nEND:VEVENT\n"
      "BEGIN:VEVENT\nUID:c\nDTSTART;TZID=Nowhere:20240301T090000\nEND:VEVENT\n"
      "BEGIN:VEVENT\nUID:d\nEND:VEVENT\n");
  // An exact IANA name is reported as ByName. The name with the /custom/ prefix still leads to
  // Europe/Berlin, but as ByAlias.
  EXPECT_EQ(p.zone_report.at("Europe/Berlin"), (std::pair<std::string, ZoneMatch>{"Europe/Berlin", ZoneMatch::ByName}));
  EXPECT_EQ(p.zone_report.at("/custom/Europe/Berlin").second, ZoneMatch::ByAlias);
  // The event d has no DTSTART and is dropped, which leaves a, b and c.
  ASSERT_EQ(p.series.size(), 3u);
  EXPECT_EQ(p.series[0].start, wall(2024, 3, 1, 8)) << "a VEVENT before its VTIMEZONE uses it";
  // Nowhere appears in three properties of two events but is named once. The zone warning comes
  // first although event a stands before the zones in the text.
  EXPECT_EQ(p.warnings, (std::vector<std::string>{"unreadable VTIMEZONE skipped",
                                                  "unknown TZID Nowhere; times treated as floating",
                                                  "VEVENT without DTSTART skipped"}));
}

TEST(IcsReader, MasterTimesRulesAndLists) {
  auto p = parse(
      "BEGIN:VEVENT\nUID:both\nDTSTART:20240301T090000Z\nDTEND:20240301T100000Z\nDURATION:PT5H\nEND:VEVENT\n"
      "BEGIN:VEVENT\nUID:allday\nDTSTART;VALUE=DATE:20240301\nEND:VEVENT\n"
      "BEGIN:VEVENT\nUID:timed\nDTSTART:20240301T090000\nEND:VEVENT\n"
      "BEGIN:VEVENT\nUID:neg\nDTSTART:20240301T090000\nDURATION:-PT1H\nEND:VEVENT\n"
      "BEGIN:VEVENT\nUID:hourly\nDTSTART:20240301T090000Z\nRRULE:FREQ=HOURLY\nEND:VEVENT\n"
      "BEGIN:VEVENT\nUID:ex\nDTSTART;TZID=Europe/Berlin:20240301T090000\nRRULE:FREQ=DAILY;COUNT=9\n"
      "EXDATE;VALUE=DATE:20240305,20240303\nEXDATE;TZID=Europe/Berlin:20240303T090000\nDTSTAMP:20240101T120000Z\n"
      "CATEGORIES:A,B\nEND:VEVENT\n");
  ASSERT_EQ(p.series.size(), 6u);
  // DTEND wins over DURATION: the event lasts one hour, not five.
  EXPECT_EQ(p.series[0].end - p.series[0].start, 3'600'000);
  // Without DTEND or DURATION an all-day event lasts one day and a timed one has no length. A
  // negative DURATION also gives no length, without a warning.
  EXPECT_EQ(p.series[1].end - p.series[1].start, 86'400'000);
  EXPECT_EQ(p.series[2].end, p.series[2].start);
  EXPECT_EQ(p.series[3].end, p.series[3].start);
  // A rule the reader does not support costs the event its repetition, not its place in the list.
  // The warning names it by its UID.
  EXPECT_FALSE(p.series[4].rrule);
  ASSERT_EQ(p.warnings.size(), 1u);
  EXPECT_TRUE(p.warnings[0].starts_with("hourly: unsupported: ")) << p.warnings[0];
  EXPECT_TRUE(p.warnings[0].ends_with("; imported as a single event")) << p.warnings[0];
  const Series& ex = p.series[5];
  ASSERT_TRUE(ex.rrule);
  // The dates take the series' start time, so 5 March becomes 09:00 in Berlin, 08:00 UTC. 3 March
  // is given once as a date and once as a time; both are the same instant, so the sorted list
  // holds it once.
  EXPECT_EQ(ex.exdates, (std::vector<std::int64_t>{wall(2024, 3, 3, 8), wall(2024, 3, 5, 8)}));
  EXPECT_EQ(ex.dtstamp, wall(2024, 1, 1, 12));
  EXPECT_EQ(ex.categories, (std::vector<std::string>{"A", "B"}));
}

TEST(IcsReader, OverridesAttachOrStandAlone) {
  // The master starts at 09:00 in Berlin, 08:00 UTC in winter, and lasts 30 minutes. The
  // recurrence ids below name its days at that instant.
  const std::string master =
      "BEGIN:VEVENT\nUID:m\nDTSTART;TZID=Europe/Berlin:20240301T090000\nDTEND;TZID=Europe/Berlin:20240301T093000\n"
      "RRULE:FREQ=DAILY\nSUMMARY:Standup\nORGANIZER:mailto:boss@x\nATTENDEE;PARTSTAT=ACCEPTED:mailto:me@x\nEND:VEVENT\n";
  auto p = parse(master +
                 "BEGIN:VEVENT\nUID:m\nRECURRENCE-ID;VALUE=DATE:20240302\nDTSTART:20240302T080000Z\nSUMMARY:Standup\nSTATUS:TENTATIVE\n"
                 "ORGANIZER:mailto:boss@x\nATTENDEE;PARTSTAT=ACCEPTED:mailto:me@x\nEND:VEVENT\n"
                 "BEGIN:VEVENT\nUID:m\nRECURRENCE-ID:20240303T080000Z\nDTSTART:20240303T080000Z\nSTATUS:CANCELLED\nEND:VEVENT\n"
                 "BEGIN:VEVENT\nUID:m\nRECURRENCE-ID:20240304T080000Z\nDTSTART:20240304T080000Z\nSUMMARY:first\nEND:VEVENT\n"
                 "BEGIN:VEVENT\nUID:m\nRECURRENCE-ID:20240304T080000Z\nDTSTART:nonsense\nSUMMARY:second\n"
                 "ATTENDEE;PARTSTAT=DECLINED:mailto:me@x\nEND:VEVENT\n"
                 "BEGIN:VEVENT\nUID:lone\nRECURRENCE-ID:20240310T080000Z\nDTSTART:20240310T100000Z\nRRULE:FREQ=DAILY\n"
                 "CATEGORIES:C\nEND:VEVENT\n"
                 "BEGIN:VEVENT\nUID:lone\nRECURRENCE-ID:20240311T080000Z\nDTSTART:20240311T100000Z\nEND:VEVENT\n"
                 "BEGIN:VEVENT\nUID:gone\nRECURRENCE-ID:20240311T080000Z\nEND:VEVENT\n",
             {"ME@x"});
  ASSERT_EQ(p.series.size(), 2u);
  // The warning belongs to the UID gone, which has neither a master nor a start. The override with
  // the DTSTART "nonsense" does have a master and falls back to its recurrence id without a
  // warning.
  EXPECT_EQ(p.warnings, (std::vector<std::string>{"VEVENT without DTSTART skipped"}));
  const Series& m = p.series[0];
  EXPECT_EQ(m.is_meeting, 2);
  // The own address is given as ME@x and the attendee as me@x, so the match ignores case.
  EXPECT_EQ(m.response, model::MeetingResponse::Accept);
  // A cancelled override is not kept as an override; its recurrence id becomes an excluded date.
  EXPECT_EQ(m.exdates, (std::vector<std::int64_t>{wall(2024, 3, 3, 8)}));
  ASSERT_EQ(m.overrides.size(), 2u);
  const Override& o1 = m.overrides[0];
  EXPECT_EQ(o1.recurrence_id, wall(2024, 3, 2, 8)) << "a date takes the series' local start time";
  EXPECT_EQ(o1.end - o1.start, 30 * 60'000) << "without DTEND an override lasts as the series";
  // An override stores just what differs from its master. Its summary and attendees repeat the
  // master's, so both stay unset.
  EXPECT_FALSE(o1.summary);
  EXPECT_FALSE(o1.attendees);
  EXPECT_EQ(o1.status, model::EventStatus::Tentative);
  const Override& o2 = m.overrides[1];
  EXPECT_EQ(o2.summary, "second") << "the later override of one id replaces the earlier";
  EXPECT_EQ(o2.start, wall(2024, 3, 4, 8)) << "an unreadable DTSTART starts at the recurrence id";
  // The same attendee with another PARTSTAT is a difference, so this override carries its own list
  // and the response drawn from it.
  ASSERT_TRUE(o2.attendees);
  EXPECT_EQ(o2.response, model::MeetingResponse::Decline);
  const Series& lone = p.series[1];
  // With no master, the first override of a UID becomes a series of its own that keeps its
  // recurrence id. Its RRULE and CATEGORIES are ignored, and the next override of that UID is
  // attached to it.
  EXPECT_EQ(lone.recurrence_id, wall(2024, 3, 10, 8));
  EXPECT_FALSE(lone.rrule);
  EXPECT_TRUE(lone.categories.empty());
  ASSERT_EQ(lone.overrides.size(), 1u);
  EXPECT_EQ(lone.overrides[0].start, wall(2024, 3, 11, 10));
}

TEST(IcsReader, MeetingRole) {
  const std::string body = "BEGIN:VEVENT\nUID:r\nDTSTART:20240301T090000Z\nORGANIZER;CN=Boss:MAILTO:Boss@X\n"
                           "ATTENDEE;PARTSTAT=TENTATIVE:mailto:me@x\nEND:VEVENT\n";
  // With no own addresses a meeting counts as somebody else's, value 2, and has no response. Value
  // 1 needs an own address equal to the organizer's, and 0 stands for an event without an
  // organizer, even if it lists attendees.
  EXPECT_EQ(parse(body).series.at(0).is_meeting, 2);
  EXPECT_FALSE(parse(body).series.at(0).response);
  EXPECT_EQ(parse(body, {"boss@x"}).series.at(0).is_meeting, 1);
  const Series invited = parse(body, {"ME@X"}).series.at(0);
  EXPECT_EQ(invited.is_meeting, 2);
  EXPECT_EQ(invited.response, model::MeetingResponse::Tentative);
  // The mailto prefix is removed whatever its case, while the address keeps the case it was
  // written in.
  EXPECT_EQ(invited.organizer->email, "Boss@X");
  EXPECT_EQ(invited.organizer->name, "Boss");
  EXPECT_EQ(parse("BEGIN:VEVENT\nDTSTART:20240301T090000Z\nATTENDEE:mailto:a@x\nEND:VEVENT\n").series.at(0).is_meeting,
            0);
}

TEST(VeventProps, Reading) {
  struct Busy {
    std::string_view body;
    BusyStatus want;
  };
  // An unknown X-MICROSOFT-CDO-BUSYSTATUS falls back to TRANSP or STATUS, and to Busy when neither
  // is there. A known value outranks both.
  const Busy busy[] = {
      {"X-MICROSOFT-CDO-BUSYSTATUS:odd\nTRANSP:transparent\n", BusyStatus::Free},
      {"X-MICROSOFT-CDO-BUSYSTATUS:odd\nSTATUS:TENTATIVE\n", BusyStatus::Tentative},
      {"X-MICROSOFT-CDO-BUSYSTATUS:odd\n", BusyStatus::Busy},
      {"X-MICROSOFT-CDO-BUSYSTATUS:oof\nTRANSP:TRANSPARENT\nSTATUS:TENTATIVE\n", BusyStatus::OutOfOffice},
  };
  for (const auto& b : busy) EXPECT_EQ(read_vevent_props(vevent(b.body)).busy_status, b.want) << b.body;

  struct Alarm {
    std::string_view body;
    std::optional<std::int32_t> want;
  };
  // An alarm at a fixed time is passed over for the next one, and one relative to the end gives no
  // reminder. A trigger after the start becomes 0, 90 seconds are cut to 1 minute, and a day and
  // an hour make 1440 + 60 = 1500.
  const Alarm alarms[] = {
      {"BEGIN:VALARM\nTRIGGER;VALUE=DATE-TIME:20240301T080000Z\nEND:VALARM\nBEGIN:VALARM\nTRIGGER:-PT10M\nEND:VALARM\n",
       10},
      {"BEGIN:VALARM\nTRIGGER:PT5M\nEND:VALARM\n", 0},
      {"BEGIN:VALARM\nTRIGGER:-PT90S\nEND:VALARM\n", 1},
      {"BEGIN:VALARM\nTRIGGER:-P1DT1H\nEND:VALARM\n", 1500},
      {"BEGIN:VALARM\nTRIGGER;RELATED=END:-PT5M\nEND:VALARM\n", std::nullopt},
  };
  for (const auto& a : alarms) EXPECT_EQ(read_vevent_props(vevent(a.body)).reminder_minutes, a.want) << a.body;

  // CUTYPE=ROOM decides the first attendee's kind in spite of its ROLE. The second has blanks
  // around an oddly cased prefix, and the third has an empty address but still counts as an
  // attendee.
  const VeventProps p = read_vevent_props(vevent(
      "ATTENDEE;CUTYPE=ROOM;ROLE=REQ-PARTICIPANT:mailto:room@x\n"
      "ATTENDEE;ROLE=NON-PARTICIPANT;PARTSTAT=needs-action;CN=\"Doe, J\":  MailTo:J@x \n"
      "ATTENDEE;PARTSTAT=DELEGATED:mailto:\n"
      "CLASS:confidential\nSEQUENCE:+7\nSUMMARY:\n"));
  ASSERT_EQ(p.attendees.size(), 3u);
  EXPECT_EQ(p.attendees[0].kind, AttendeeKind::Resource);
  EXPECT_EQ(p.attendees[1].kind, AttendeeKind::Optional);
  EXPECT_EQ(p.attendees[1].status, AttendeeStatus::NotResponded);
  EXPECT_EQ(p.attendees[1].addr.email, "J@x");
  EXPECT_EQ(p.attendees[1].addr.name, "Doe, J");
  EXPECT_EQ(p.attendees[2].status, AttendeeStatus::Unknown);
  EXPECT_EQ(p.attendees[2].addr.email, "");
  EXPECT_EQ(p.sensitivity, model::Sensitivity::Confidential);
  EXPECT_EQ(p.sequence, 7u);
  EXPECT_FALSE(p.summary);
  // A sequence that is negative, not a number, empty or too large becomes 0. 4294967296 is 2^32,
  // one more than 32 bits can hold.
  for (auto seq : {"-1", "4294967296", "x", ""}) EXPECT_EQ(read_vevent_props(vevent(std::string("SEQUENCE:") + seq + "\n")).sequence, 0u) << seq;
}

TEST(IcsReader, StartInASpringForwardGapKeepsTheSeriesTimeOfDay) {
  auto p = parse(
      "BEGIN:VEVENT\nUID:gap\nDTSTART;TZID=America/New_York:20240310T023000\n"
      "DTEND;TZID=America/New_York:20240310T033000\nRRULE:FREQ=DAILY;COUNT=3\nEND:VEVENT\n");
  ASSERT_EQ(p.series.size(), 1u);
  const Series& s = p.series[0];
  const Zone ny = s.time_basis.zone;
  constexpr std::int64_t kHour = 3'600'000;
  const auto occ = s.expand(wall(2024, 3, 1), wall(2024, 4, 1), ny);
  ASSERT_EQ(occ.size(), 3u);
  // 02:30 does not exist on 10 March: that one occurrence is shifted to 03:30 daylight time;
  // the later ones keep 02:30.
  EXPECT_EQ(occ[0].start, wall(2024, 3, 10, 2, 30) + 5 * kHour);
  // From 10 March New York is at UTC-4, so 02:30 is 06:30 UTC. The first occurrence uses the
  // earlier offset of five hours, 07:30 UTC, which the clock there shows as 03:30.
  EXPECT_EQ(occ[1].start, wall(2024, 3, 11, 2, 30) + 4 * kHour);
  EXPECT_EQ(occ[2].start, wall(2024, 3, 12, 2, 30) + 4 * kHour);
  EXPECT_EQ(occ[0].start, s.start);

  // Written and read back, the series still starts at 02:30.
  WriteOptions o;
  o.dtstamp = wall(2024, 1, 1);
  const std::string ics = write_ics(p.series, o);
  // Writing the shifted 03:30 instead would move the later days to 03:30 when the text is read
  // again.
  EXPECT_NE(ics.find("DTSTART;TZID=America/New_York:20240310T023000"), std::string::npos) << ics;
  auto back = parse_ics(ics, {});
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->series.size(), 1u);
  EXPECT_EQ(back->series[0].expand(wall(2024, 3, 1), wall(2024, 4, 1), ny), occ);
}

}  // namespace
}  // namespace morvane::calendar
