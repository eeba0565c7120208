/*
 * Builds Series values in memory, writes them with write_ics or itip_reply, and checks the text
 * both directly and by reading it back. The round-trip tests compare whole series or their
 * instants, so writer and reader must change together. Other tests fix the exact form of lines,
 * folding, VTIMEZONE blocks and reply contents. When libical is compiled in, two more tests let it
 * read the same text as an independent judge. sample_series() supplies most of the data, and
 * opts() a fixed time stamp that keeps the output repeatable.
 */
#include <gtest/gtest.h>

#ifdef MORVANE_HAVE_LIBICAL
#include <libical/ical.h>
#endif

#include "morvane/calendar/ics.hpp"
#include "morvane/calendar/itip.hpp"

namespace morvane::calendar {
namespace {

using model::AttendeeKind;
using model::AttendeeStatus;

std::int64_t wall(std::int64_t y, unsigned m, unsigned d, int hh = 0, int mm = 0) {
  return IcsDateTime{{y, m, d}, static_cast<std::uint32_t>(hh * 3600 + mm * 60), false}.wallclock_ms();
}
Zone named(std::string_view n) { return *iana_zone_by_name(n); }

// Splits at CRLF and expects the last line to end with one as well. Folded lines stay in pieces,
// which the length check needs.
std::vector<std::string> lines_of(const std::string& ics) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < ics.size()) {
    const std::size_t e = ics.find("\r\n", pos);
    out.push_back(ics.substr(pos, e - pos));
    pos = e + 2;
  }
  return out;
}
// Unfolded lines starting with the prefix.
std::vector<std::string> grep(const std::string& ics, std::string_view prefix) {
  // A line that does not match leaves a "\x01" marker in the list. A continuation after a marker
  // becomes a marker too, so the tail of an unwanted line is never joined to an earlier match.
  std::vector<std::string> out;
  for (const auto& l : lines_of(ics))
    if (l.starts_with(" ") && !out.empty() && out.back() != "\x01") out.back() += l.substr(1);
    else out.push_back(l.starts_with(prefix) ? l : "\x01");
  std::erase(out, "\x01");
  return out;
}

// The summary holds the characters that need escaping, so each round trip tests them. The dtstamp
// differs from the one in opts(), which shows that a series keeps its own.
Series base(std::string uid, TimeBasis basis, std::int64_t start, std::int64_t end) {
  Series s;
  s.uid = std::move(uid);
  s.summary = "Summary; with, odd\\chars\nand a line";
  s.time_basis = std::move(basis);
  s.start = start;
  s.end = end;
  s.dtstamp = wall(2024, 1, 1, 12);
  return s;
}

RRule weekly(std::uint32_t count) {
  RRule r;
  r.freq = RRuleFreq::Weekly;
  r.end = RRuleEnd::with_count(count);
  r.by_day = {{0, 1}, {0, 3}};
  return r;
}

// Zoned (with a rule change across years), floating, all-day and overridden meeting series.
std::vector<Series> sample_series() {
  std::vector<Series> v;
  const TimeBasis berlin = TimeBasis::zoned(named("Europe/Berlin"));
  // 08:00 UTC is 09:00 in Berlin on this date. The 40 occurrences run on past the change to
  // daylight time on 31 March, when 09:00 becomes 07:00 UTC.
  Series z = base("zoned@x", berlin, wall(2024, 3, 4, 8), wall(2024, 3, 4, 9));
  z.rrule = weekly(40);
  z.exdates = {wall(2024, 3, 13, 8)};
  // An extra date on a Saturday at 10:00 in Berlin, which the weekly rule does not produce.
  z.rdates = {wall(2024, 3, 9, 9)};
  z.location = "Room 1";
  z.categories = {"Work", "a,b"};
  z.reminder_minutes = 15;
  z.sensitivity = model::Sensitivity::Private;
  v.push_back(z);
  Series f = base("floating@x", TimeBasis::floating(), wall(2024, 5, 1, 9), wall(2024, 5, 1, 10, 30));
  f.rrule = RRule{};
  f.rrule->freq = RRuleFreq::Daily;
  // For a floating series UNTIL is a clock reading like the start, not a UTC instant.
  f.rrule->end = RRuleEnd::with_until(wall(2024, 5, 10, 9));
  f.description = "multi\nline";
  f.busy_status = model::BusyStatus::Free;
  v.push_back(f);
  // The end of an all-day series is exclusive, so this is the single day 29 February.
  Series a = base("allday@x", TimeBasis::all_day(), wall(2024, 2, 29), wall(2024, 3, 1));
  a.rrule = RRule{};
  a.rrule->freq = RRuleFreq::Yearly;
  a.reminder_minutes = 1500;
  v.push_back(a);
  // 15:00 UTC is 10:00 in New York in January.
  Series m = base("meeting@x", TimeBasis::zoned(named("America/New_York")), wall(2025, 1, 6, 15), wall(2025, 1, 6, 16));
  m.rrule = weekly(10);
  m.organizer = model::Addr{std::string("Boss"), "boss@x"};
  m.attendees = {{{std::string("Doe, Jane"), "jane@x"}, AttendeeStatus::NotResponded, AttendeeKind::Required},
                 {{std::nullopt, "room@x"}, AttendeeStatus::Accepted, AttendeeKind::Resource},
                 {{std::nullopt, "me@x"}, AttendeeStatus::Accepted, AttendeeKind::Optional}};
  // The round trip passes no own addresses, and from the organizer alone the reader would conclude
  // 2. The 1 therefore has to be carried in the written text itself.
  m.is_meeting = 1;
  m.rsvp = false;
  m.sequence = 3;
  // Moves the occurrence of 8 January from 15:00 to 17:00 UTC. The attendees stay unset, which
  // means they are those of the series.
  Override o;
  o.recurrence_id = wall(2025, 1, 8, 15);
  o.start = wall(2025, 1, 8, 17);
  o.end = wall(2025, 1, 8, 18);
  o.summary = "Moved";
  o.status = model::EventStatus::Tentative;
  m.overrides.push_back(o);
  Override o2;
  o2.recurrence_id = wall(2025, 1, 13, 15);
  o2.start = o2.recurrence_id;
  o2.end = o2.start + 3'600'000;
  o2.attendees = std::vector<model::Attendee>{{{std::nullopt, "me@x"}, AttendeeStatus::Declined, AttendeeKind::Optional}};
  // Like is_meeting, this response cannot be worked out on reading without own addresses, so it
  // has to come through the text.
  o2.response = model::MeetingResponse::Decline;
  m.overrides.push_back(o2);
  v.push_back(m);
  return v;
}

WriteOptions opts() {
  WriteOptions o;
  o.dtstamp = wall(2026, 1, 1);
  return o;
}

TEST(IcsWriter, RoundTripsEveryKindOfSeries) {
  const auto series = sample_series();
  const std::string ics = write_ics(series, opts());
  auto back = parse_ics(ics, {});
  ASSERT_TRUE(back.has_value());
  // The message is evaluated only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(back->warnings.empty()) << back->warnings.front();
  ASSERT_EQ(back->series.size(), series.size());
  for (std::size_t i = 0; i < series.size(); ++i) EXPECT_EQ(back->series[i], series[i]) << series[i].uid;
}

// Times of a fall-back day's repeated hour (01:00-02:00 in New York on 3 November 2024) are
// written in UTC, as readers differ on which pass a local time there names; a series' own start
// stays local for its rule, and a single event keeps its zone for this reader.
TEST(IcsWriter, RepeatedLocalTimesKeepTheirInstant) {
  constexpr std::int64_t kHour = 3'600'000;
  const TimeBasis ny = TimeBasis::zoned(named("America/New_York"));
  const std::int64_t first = wall(2024, 11, 3, 5, 30);  // 01:30 daylight time
  const std::int64_t second = first + kHour;            // 01:30 standard time
  struct Case {
    const char* name;
    Series series;
    std::vector<std::string> dtstart, dtend, exdate;
  };
  Series across = base("across@x", ny, first, second);
  Series late = base("late@x", ny, second, second + kHour);
  // Starts at 04:30 UTC, which is 00:30 local and not repeated, so just the end needs the UTC
  // form.
  Series before = base("before@x", ny, first - kHour, first);
  Series daily = base("daily@x", ny, wall(2024, 11, 1, 5, 30), wall(2024, 11, 1, 6));
  daily.rrule = RRule{};
  daily.rrule->freq = RRuleFreq::Daily;
  daily.rrule->end = RRuleEnd::with_count(5);
  // The excluded instant is 06:30 UTC, the second 01:30 of that night. A local EXDATE of 01:30
  // could be taken for the first one.
  daily.exdates = {second};
  // 07:30 UTC is shown as 03:30 in New York. Without a rule no later day depends on 02:30, so the
  // real local time is written; a repeating series keeps 02:30 instead.
  Series gap = base("gap@x", ny, wall(2024, 3, 10, 7, 30), wall(2024, 3, 10, 8, 30));
  gap.start_wall = wall(2024, 3, 10, 2, 30);  // read from a DTSTART in the spring gap
  const std::vector<Case> cases = {
      {"starts in the first 01:30 and ends in the second", across, {"DTSTART:20241103T053000Z"}, {"DTEND:20241103T063000Z"}, {}},
      {"starts in the second 01:30", late, {"DTSTART:20241103T063000Z"}, {"DTEND;TZID=America/New_York:20241103T023000"}, {}},
      {"ends in the first 01:30", before, {"DTSTART;TZID=America/New_York:20241103T003000"}, {"DTEND:20241103T053000Z"}, {}},
      {"EXDATE on the second 01:30", daily, {"DTSTART;TZID=America/New_York:20241101T013000"},
       {"DTEND;TZID=America/New_York:20241101T020000"}, {"EXDATE:20241103T063000Z"}},
      {"a single event read from a gap time", gap, {"DTSTART;TZID=America/New_York:20240310T033000"},
       {"DTEND;TZID=America/New_York:20240310T043000"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ics = write_ics(std::span(&c.series, 1), opts());
    // The VTIMEZONE before the event has DTSTART lines of its own, which grep would otherwise pick
    // up.
    const std::string vevent = ics.substr(ics.find("BEGIN:VEVENT"));
    EXPECT_EQ(grep(vevent, "DTSTART"), c.dtstart);
    EXPECT_EQ(grep(vevent, "DTEND"), c.dtend);
    EXPECT_EQ(grep(vevent, "EXDATE"), c.exdate);
    auto back = parse_ics(ics, {});
    ASSERT_TRUE(back.has_value());
    ASSERT_EQ(back->series.size(), 1u);
    EXPECT_EQ(back->series[0].start, c.series.start);
    EXPECT_EQ(back->series[0].end, c.series.end);
    EXPECT_EQ(back->series[0].exdates, c.series.exdates);
    // The first case writes both its start and its end in UTC and still comes back in the New York
    // zone, so the zone must not be taken from DTSTART alone.
    EXPECT_EQ(back->series[0].time_basis, c.series.time_basis);
  }
}

// A property whose value readers require is left out rather than written empty.
TEST(IcsWriter, NoEmptyRequiredValues) {
  Series s = base("untitled@x", TimeBasis::zoned(Zone::utc()), wall(2024, 5, 1, 9), wall(2024, 5, 1, 10));
  s.summary.clear();
  // The reminder adds a VALARM, so its lines are checked for empty values as well.
  s.reminder_minutes = 10;
  const std::string ics = write_ics(std::span(&s, 1), opts());
  for (const auto& l : lines_of(ics)) EXPECT_NE(l.back(), ':') << l;
  EXPECT_TRUE(grep(ics, "SUMMARY").empty());
  auto back = parse_ics(ics, {});
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->series.size(), 1u);
  EXPECT_EQ(back->series[0], s);
}

TEST(IcsWriter, FoldsAtSeventyFiveOctets) {
  IcsWriter w;
  w.write_line(std::string(76, 'a'));
  w.write_line(std::string(75, 'b'));
  // 74 octets and a two-octet character make 76. The fold falls before the character, since
  // cutting at 75 would split its UTF-8 sequence.
  w.write_line(std::string(74, 'c') + "\xC3\xA9");
  w.write_line("");
  EXPECT_EQ(w.text(), std::string(75, 'a') + "\r\n a\r\n" + std::string(75, 'b') + "\r\n" + std::string(74, 'c') +
                          "\r\n \xC3\xA9\r\n\r\n");
  // The space that starts a continuation line counts toward the limit of 75.
  for (const auto& l : lines_of(write_ics(sample_series(), opts()))) EXPECT_LE(l.size(), 75u) << l;
}

TEST(IcsWriter, DocumentLayoutAndZones) {
  WriteOptions o = opts();
  EXPECT_EQ(write_ics({}, o), "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Orvix//Morvane//EN\r\nCALSCALE:GREGORIAN\r\n"
                              "END:VCALENDAR\r\n");
  o.method = ItipMethod::Reply;
  EXPECT_NE(write_ics({}, o).find("CALSCALE:GREGORIAN\r\nMETHOD:REPLY\r\n"), std::string::npos);

  std::vector<Series> v;
  // Series 1 and 3 share Berlin, in winter and in summer, and must share one VTIMEZONE.
  v.push_back(base("1", TimeBasis::zoned(named("Europe/Berlin")), wall(2024, 1, 9, 8), wall(2024, 1, 9, 9)));
  v.push_back(base("2", TimeBasis::zoned(named("America/New_York")), wall(2024, 1, 9, 8), wall(2024, 1, 9, 9)));
  v.push_back(base("3", TimeBasis::zoned(named("Europe/Berlin")), wall(2024, 7, 9, 8), wall(2024, 7, 9, 9)));
  v.push_back(base("4", TimeBasis::zoned(named("Etc/UTC")), wall(2024, 7, 9, 8), wall(2024, 7, 9, 9)));
  v.push_back(base("5", TimeBasis::zoned(Zone::from_rules({"Zero", 0, std::nullopt})), 0, 0));
  v.push_back(base("6", TimeBasis::zoned(named("Asia/Kolkata")), wall(2024, 1, 9, 8), wall(2024, 1, 9, 9)));
  v.push_back(base("7", TimeBasis::zoned(named("Etc/UCT")), wall(2024, 1, 9, 8), wall(2024, 1, 9, 9)));
  const std::string ics = write_ics(v, opts());
  // The blocks stand in order of first use. Etc/UTC and the zone named Zero need none because
  // their times are written with Z, while Etc/UCT is kept as a named zone.
  EXPECT_EQ(grep(ics, "TZID:"),
            (std::vector<std::string>{"TZID:Europe/Berlin", "TZID:America/New_York", "TZID:Asia/Kolkata", "TZID:Etc/UCT"}));
  EXPECT_EQ(grep(ics, "DTSTART;TZID=Europe/Berlin:").front(), "DTSTART;TZID=Europe/Berlin:20240109T090000");
  EXPECT_EQ(grep(ics, "DTSTART:20240709T080000Z").size(), 1u) << "Etc/UTC is written in UTC form";
  EXPECT_EQ(grep(ics, "DTSTART:19700101T000000Z").size(), 1u) << "a zero-offset own zone is UTC";
  EXPECT_EQ(grep(ics, "DTSTART;TZID=Etc/UCT:").size(), 1u);
  // Berlin: DAYLIGHT before STANDARD; Kolkata: one fixed STANDARD block.
  const auto pos_d = ics.find("BEGIN:DAYLIGHT"), pos_s = ics.find("BEGIN:STANDARD");
  EXPECT_LT(pos_d, pos_s);
  EXPECT_NE(ics.find("TZID:Asia/Kolkata\r\nX-LIC-LOCATION:Asia/Kolkata\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\n"
                     "TZOFFSETFROM:+0530\r\nTZOFFSETTO:+0530\r\nEND:STANDARD\r\n"),
            std::string::npos);
  // 29 March 1970 was the last Sunday of March, so the start of the block agrees with its own
  // rule. The 02:00 is local time before the change, at +01:00.
  EXPECT_NE(ics.find("BEGIN:DAYLIGHT\r\nDTSTART:19700329T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\n"
                     "TZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nEND:DAYLIGHT\r\n"),
            std::string::npos);

  // An own zone with a semicolon in its name: raw TZID line, quoted parameter.
  ZoneRules odd{"Odd;Zone", 3600, std::nullopt};
  const std::string o2 = write_ics(std::vector{base("8", TimeBasis::zoned(Zone::from_rules(odd)), 0, 0)}, opts());
  EXPECT_EQ(grep(o2, "TZID:").front(), "TZID:Odd;Zone");
  // Instant 0 is 01:00 on the clock of a zone one hour ahead of UTC.
  EXPECT_EQ(grep(o2, "DTSTART;").front(), "DTSTART;TZID=\"Odd;Zone\":19700101T010000");
}

TEST(IcsWriter, VtimezoneCoversEveryExportedYear) {
  // Rules that changed in 2007: a 2005 series and a 2010 series must both be described.
  std::vector<Series> v;
  v.push_back(base("old", TimeBasis::zoned(named("America/New_York")), wall(2005, 4, 1, 15), wall(2005, 4, 1, 16)));
  v.push_back(base("new", TimeBasis::zoned(named("America/New_York")), wall(2010, 3, 20, 15), wall(2010, 3, 20, 16)));
  const std::string ics = write_ics(v, opts());
  const auto rrules = grep(ics, "RRULE:FREQ=YEARLY");
  // Two groups, before and after 2007, each with a DAYLIGHT and a STANDARD rule, make four.
  ASSERT_EQ(rrules.size(), 4u) << ics;
  // The old rule ends at its last use: 2 April 2006, 02:00 at UTC-5, which is 07:00 UTC. The rule
  // from 2007 on has no UNTIL and stays in force.
  EXPECT_EQ(rrules[0], "RRULE:FREQ=YEARLY;BYMONTH=4;BYDAY=1SU;UNTIL=20060402T070000Z");
  EXPECT_EQ(rrules[2], "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=2SU");
  auto back = parse_ics(ics, {});
  ASSERT_TRUE(back && back->series.size() == 2u);
  EXPECT_EQ(back->series[0], v[0]);
}

TEST(IcsWriter, VtimezoneCoversEveryYearOfARule) {
  // Weekly New York series from 2005: open-ended (written in 2026), and of 200 occurrences
  // (to 2008). Both reach past the rule change of 2007.
  std::vector<Series> v;
  v.push_back(base("open", TimeBasis::zoned(named("America/New_York")), wall(2005, 4, 4, 19), wall(2005, 4, 4, 20)));
  // The count passed here is a placeholder, since the next line replaces the end of the rule.
  v.back().rrule = weekly(0);
  v.back().rrule->end = RRuleEnd::forever();
  v.push_back(base("counted", TimeBasis::zoned(named("America/New_York")), wall(2005, 4, 4, 19), wall(2005, 4, 4, 20)));
  v.back().rrule = weekly(200);
  for (const Series& s : v) {
    const std::string ics = write_ics(std::span<const Series>(&s, 1), opts());
    const auto rrules = grep(ics, "RRULE:FREQ=YEARLY");
    ASSERT_EQ(rrules.size(), 4u) << ics;
    EXPECT_EQ(rrules[0], "RRULE:FREQ=YEARLY;BYMONTH=4;BYDAY=1SU;UNTIL=20060402T070000Z") << s.uid;
    EXPECT_EQ(rrules[2], "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=2SU") << s.uid;
    EXPECT_EQ(rrules[3], "RRULE:FREQ=YEARLY;BYMONTH=11;BYDAY=1SU") << s.uid;
  }
  // A series within its first year keeps a single group.
  Series short_one = base("short", TimeBasis::zoned(named("America/New_York")), wall(2005, 4, 4, 19),
                          wall(2005, 4, 4, 20));
  // Four occurrences stay within April 2005, so the rules of 2007 are not needed and one DAYLIGHT
  // and STANDARD pair is enough.
  short_one.rrule = weekly(4);
  EXPECT_EQ(grep(write_ics(std::span<const Series>(&short_one, 1), opts()), "RRULE:FREQ=YEARLY").size(), 2u);
}

TEST(IcsWriter, PropertyForms) {
  EXPECT_EQ(trigger_text(15), "-PT15M");
  EXPECT_EQ(trigger_text(60), "-PT1H");
  EXPECT_EQ(trigger_text(90), "-PT1H30M");
  EXPECT_EQ(trigger_text(1440), "-P1D");
  // 1500 minutes are one day (1440) and one hour (60); parts that are zero are left out. Zero
  // minutes in all gives PT0M, without a sign.
  EXPECT_EQ(trigger_text(1500), "-P1DT1H");
  EXPECT_EQ(trigger_text(0), "PT0M");
  // A comma or semicolon forces quotes around the value. A quoted value cannot hold a double
  // quote, so in the third case the inner ones are removed, while the second needs no quoting and
  // is returned unchanged.
  EXPECT_EQ(quote_param_value("Doe, John"), "\"Doe, John\"");
  EXPECT_EQ(quote_param_value("Say \"hi\""), "Say \"hi\"");
  EXPECT_EQ(quote_param_value("\"a\"; b"), "\"a; b\"");

  Series s = sample_series()[3];
  s.rsvp = true;
  s.exdates = {3, 1, 3, 2};
  s.rdates = {3, 1, 3};
  s.time_basis = TimeBasis::zoned(Zone::utc());
  s.status = model::EventStatus::Confirmed;
  const std::string ics = write_ics(std::vector{s}, opts());
  // grep joins the folded parts first, as this line is longer than 75 octets. RSVP=TRUE stands on
  // the attendee who has not answered, not on the one who has accepted.
  EXPECT_EQ(grep(ics, "ATTENDEE").at(0),
            "ATTENDEE;CN=\"Doe, Jane\";ROLE=REQ-PARTICIPANT;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:jane@x");
  EXPECT_EQ(grep(ics, "ATTENDEE").at(1), "ATTENDEE;CUTYPE=RESOURCE;ROLE=NON-PARTICIPANT;PARTSTAT=ACCEPTED:mailto:room@x");
  // Millisecond values share one text; the count shows the de-duplication (EXDATE) and its absence (RDATE).
  EXPECT_EQ(grep(ics, "EXDATE").size(), 3u);
  EXPECT_EQ(grep(ics, "RDATE").size(), 3u);
  EXPECT_EQ(grep(ics, "STATUS:CONFIRMED").size(), 2u) << "a meeting writes its confirmed status (master, second override)";
  s.organizer.reset();
  s.attendees.clear();
  s.overrides.clear();
  s.is_meeting = 0;
  // With the meeting parts removed, a confirmed status is the normal case and is not written.
  EXPECT_TRUE(grep(write_ics(std::vector{s}, opts()), "STATUS:").empty());
  // Override views: RECURRENCE-ID, the organizer, no RRULE/EXDATE/RDATE/CATEGORIES.
  const std::string full = write_ics(std::vector{sample_series()[3]}, opts());
  // The text from the first RECURRENCE-ID on leaves out the master, whose RRULE would otherwise be
  // found.
  const std::string second = full.substr(full.find("RECURRENCE-ID"));
  EXPECT_EQ(second.find("RRULE"), std::string::npos);
  EXPECT_NE(second.find("ORGANIZER;CN=Boss:mailto:boss@x"), std::string::npos);
}

TEST(IcsWriter, OutsideTextCannotAddLines) {
  // The value tries to end its line and start an ATTENDEE of its own. It goes into text
  // properties, parameters, an address, the UID, the PRODID and a zone name, because these are
  // escaped in different ways.
  const std::string evil = "x\r\nATTENDEE:mailto:evil@x\r\nX";
  Series s = base(evil, TimeBasis::zoned(Zone::utc()), 0, 3'600'000);
  s.summary = evil;
  s.location = evil;
  s.categories = {evil};
  s.organizer = model::Addr{evil, evil};
  s.attendees = {{{evil, evil + "@x"}, AttendeeStatus::Unknown, AttendeeKind::Required}};
  s.is_meeting = 2;
  ZoneRules rules{evil, 3600, std::nullopt};
  Series z = s;
  z.uid = "z";
  z.time_basis = TimeBasis::zoned(Zone::from_rules(rules));
  WriteOptions o = opts();
  o.prodid = evil;
  const std::string ics = write_ics(std::vector{s, z}, o);
  // The text is already split at CRLF, so a CR or LF left inside a piece would be a raw line break
  // from one of the values.
  for (const auto& l : lines_of(ics)) {
    EXPECT_EQ(l.find('\r'), std::string::npos);
    EXPECT_EQ(l.find('\n'), std::string::npos);
  }
  const auto top = ics_content_lines(ics);
  std::size_t attendees = 0;
  for (const auto& c : top.at(0).children)
    for (const auto& p : c.properties) attendees += p.name == "ATTENDEE";
  // Two events with one attendee each give two. A higher count would mean that a value had become
  // a property.
  EXPECT_EQ(attendees, 2u) << ics;
  auto back = parse_ics(ics, {});
  ASSERT_TRUE(back && back->series.size() == 2u);
  EXPECT_EQ(back->series[0].attendees.at(0).addr.name, "x\nATTENDEE:mailto:evil@x\nX")
      << "the name keeps its line break through RFC 6868, without the CRs";
  // In text properties the break travels as an escaped \n, and the CRs are dropped just as in the
  // name.
  EXPECT_EQ(back->series[0].summary, "x\nATTENDEE:mailto:evil@x\nX");
}

TEST(ItipReplyTest, DeclinedWeeklyMeeting) {
  Series m = sample_series()[3];
  // The reply is written by an invited person, so the role changes from organizer to attendee.
  m.is_meeting = 2;
  // The description and the reminder belong to the person replying and must not reach the
  // organizer; the checks below look for both in the text.
  m.description = "secret agenda";
  m.reminder_minutes = 10;
  auto r = itip_reply(m, "ME@X", model::MeetingResponse::Decline, std::nullopt, std::nullopt, wall(2026, 1, 1));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->subject, "Declined: " + m.summary);
  EXPECT_EQ(r->to, (std::vector<std::string>{"boss@x"}));
  EXPECT_EQ(r->method, ItipMethod::Reply);
  const std::string& ics = r->ics;
  EXPECT_NE(ics.find("\r\nMETHOD:REPLY\r\n"), std::string::npos);
  // The reply names just the person answering. The address ME@X matches me@x regardless of case,
  // and its spelling and optional role are taken from the series.
  EXPECT_EQ(grep(ics, "ATTENDEE"), (std::vector<std::string>{"ATTENDEE;ROLE=OPT-PARTICIPANT;PARTSTAT=DECLINED:mailto:me@x"}));
  EXPECT_EQ(ics.find("RSVP"), std::string::npos);
  EXPECT_EQ(ics.find("VALARM"), std::string::npos);
  EXPECT_EQ(ics.find("DESCRIPTION"), std::string::npos);
  // An answer for the whole series carries the rule but not the overrides, though this sample has
  // two.
  EXPECT_EQ(ics.find("RECURRENCE-ID"), std::string::npos);
  EXPECT_EQ(ics.find("X-MORVANE"), std::string::npos);
  EXPECT_EQ(grep(ics, "RRULE:FREQ=WEEKLY").size(), 1u);
  EXPECT_EQ(grep(ics, "DTSTAMP").at(0), "DTSTAMP:20240101T120000Z");

  // One occurrence without override; an unknown address; a comment with a line break.
  const std::int64_t occ = wall(2025, 1, 20, 15);
  auto one = itip_reply(m, "other@x", model::MeetingResponse::Accept, occ, std::string("sorry\nlate"), 0);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(grep(one->ics, "RECURRENCE-ID").at(0), "RECURRENCE-ID;TZID=America/New_York:20250120T100000");
  // The occurrence starts at 10:00 in New York and takes its length of one hour from the series.
  EXPECT_EQ(grep(one->ics, "DTEND").at(0), "DTEND;TZID=America/New_York:20250120T110000");
  EXPECT_EQ(grep(one->ics, "DESCRIPTION").at(0), "DESCRIPTION:sorry\\nlate");
  // An address that is not among the attendees is still written, with the role of a required
  // participant.
  EXPECT_EQ(grep(one->ics, "ATTENDEE").at(0), "ATTENDEE;ROLE=REQ-PARTICIPANT;PARTSTAT=ACCEPTED:mailto:other@x");
  EXPECT_EQ(grep(one->ics, "RRULE:FREQ=WEEKLY").size(), 0u);
  // The overridden occurrence uses the override's own times.
  auto moved = itip_reply(m, "me@x", model::MeetingResponse::Tentative, wall(2025, 1, 8, 15), std::string(), 0);
  // The override moved this occurrence to 17:00 UTC, which is 12:00 in New York.
  EXPECT_EQ(grep(moved->ics, "DTSTART;").at(0), "DTSTART;TZID=America/New_York:20250108T120000");
  // An empty comment still writes a DESCRIPTION, whereas nullopt writes none.
  EXPECT_EQ(grep(moved->ics, "DESCRIPTION").at(0), "DESCRIPTION:");
  // me@xx begins with the listed me@x but is another address, so it must not inherit the optional
  // role.
  EXPECT_EQ(itip_reply(m, "me@xx", model::MeetingResponse::Accept, std::nullopt, std::nullopt, 0)->ics.find("OPT-"),
            std::string::npos);

  // Without an organizer there is nobody to send the reply to, so the result is an error instead
  // of a message without recipients.
  m.organizer.reset();
  auto none = itip_reply(m, "me@x", model::MeetingResponse::Accept, std::nullopt, std::nullopt, 0);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text, "REPLY needs an ORGANIZER");
}

#ifdef MORVANE_HAVE_LIBICAL
// libical reads our text without errors and finds the same instants, VTIMEZONE offsets included.
TEST(IcsWriterPeer, LibicalReadsTheSameInstants) {
  const auto series = sample_series();
  const std::string ics = write_ics(series, opts());
  // The test owns the parsed tree and frees it at the end; the components, properties and zones
  // fetched from it are parts of that tree.
  icalcomponent* cal = icalparser_parse_string(ics.c_str());
  ASSERT_NE(cal, nullptr);
  EXPECT_EQ(icalcomponent_count_errors(cal), 0);
  // Resolve TZIDs against the document's own VTIMEZONEs, not libical's built-in database.
  icalcomponent* ev = icalcomponent_get_first_component(cal, ICAL_VEVENT_COMPONENT);
  std::size_t masters = 0;
  for (; ev; ev = icalcomponent_get_next_component(cal, ICAL_VEVENT_COMPONENT)) {
    const std::string uid = icalcomponent_get_uid(ev);
    // Overrides share the UID of their master and have other start times, so they are left out of
    // the comparison.
    if (icalcomponent_get_first_property(ev, ICAL_RECURRENCEID_PROPERTY)) continue;
    const auto it = std::find_if(series.begin(), series.end(), [&](const Series& s) { return s.uid == uid; });
    ASSERT_NE(it, series.end()) << uid;
    ++masters;
    icalproperty* dp = icalcomponent_get_first_property(ev, ICAL_DTSTART_PROPERTY);
    icaltimetype start = icalproperty_get_dtstart(dp);
    // Floating and all-day starts have no TZID and keep the zone that libical gave them.
    if (icalparameter* tzp = icalproperty_get_first_parameter(dp, ICAL_TZID_PARAMETER)) {
      icaltimezone* tz = icalcomponent_get_timezone(cal, icalparameter_get_tzid(tzp));
      ASSERT_NE(tz, nullptr) << uid;
      start = icaltime_set_timezone(&start, tz);
    }
    if (it->time_basis.is_zoned()) {
      // libical counts in seconds, while Series counts in milliseconds.
      EXPECT_EQ(icaltime_as_timet_with_zone(start, start.zone) * 1000, it->start) << uid;
      // Every occurrence of the rule agrees with our expansion.
      if (icalproperty* rp = icalcomponent_get_first_property(ev, ICAL_RRULE_PROPERTY)) {
        icalrecur_iterator* ri = icalrecur_iterator_new(icalproperty_get_rrule(rp), start);
        // The 400 days reach past the last occurrence of both zoned samples, the longer of which
        // has 40, so complete lists are compared.
        const auto ours = it->expand(it->start, it->start + 400LL * 86'400'000, Zone::utc());
        std::vector<std::int64_t> theirs;
        // The limit of 400 entries ends the loop even if a miswritten rule never runs out.
        for (icaltimetype t = icalrecur_iterator_next(ri); !icaltime_is_null_time(t) && theirs.size() < 400;
             t = icalrecur_iterator_next(ri))
          theirs.push_back(icaltime_as_timet_with_zone(t, start.zone) * 1000);
        icalrecur_iterator_free(ri);
        std::vector<std::int64_t> ours_rule;
        // libical's iterator knows just the RRULE, so occurrences from RDATE and from overrides
        // are taken out of our list.
        for (const auto& o : ours)
          if (o.source.kind == OccurrenceSource::Kind::Master &&
              std::find(it->rdates.begin(), it->rdates.end(), o.recurrence_id) == it->rdates.end())
            ours_rule.push_back(o.recurrence_id);
        // The rule also yields the excluded and the overridden days, which our expansion does not
        // list as master occurrences, so they are removed here.
        for (auto x : it->exdates) std::erase(theirs, x);
        for (const auto& o : it->overrides) std::erase(theirs, o.recurrence_id);
        EXPECT_EQ(theirs, ours_rule) << uid;
      }
    } else {
      // Without a zone the clock reading is taken as if it were UTC, which is how floating and
      // all-day starts are stored.
      EXPECT_EQ(static_cast<std::int64_t>(icaltime_as_timet(start)) * 1000, it->start) << uid;
    }
    EXPECT_EQ(std::string(icalcomponent_get_summary(ev)), it->summary) << uid;
  }
  // Guards against a sample that is missing from the text, which the loop alone would not notice.
  EXPECT_EQ(masters, series.size());
  icalcomponent_free(cal);
}
// The VTIMEZONE written for events across a rule change gives libical the right offset in each year.
TEST(IcsWriterPeer, LibicalUsesTheOffsetsOfEveryYear) {
  std::vector<Series> v;
  // 2005: daylight time began on 3 April; 2010: on 14 March. Both dates fall between the two.
  v.push_back(base("old", TimeBasis::zoned(named("America/New_York")), wall(2005, 3, 20, 15), wall(2005, 3, 20, 16)));
  // Both events start at 10:00 local time, but at UTC-5 in 2005 and UTC-4 in 2010. Applying the
  // rules of one period to both years would put one of them an hour off.
  v.push_back(base("new", TimeBasis::zoned(named("America/New_York")), wall(2010, 3, 20, 14), wall(2010, 3, 20, 15)));
  const std::string ics = write_ics(v, opts());
  icalcomponent* cal = icalparser_parse_string(ics.c_str());
  ASSERT_NE(cal, nullptr);
  std::size_t i = 0;
  for (icalcomponent* ev = icalcomponent_get_first_component(cal, ICAL_VEVENT_COMPONENT); ev;
       ev = icalcomponent_get_next_component(cal, ICAL_VEVENT_COMPONENT), ++i) {
    icalproperty* dp = icalcomponent_get_first_property(ev, ICAL_DTSTART_PROPERTY);
    icaltimetype start = icalproperty_get_dtstart(dp);
    // Both events are zoned, so the TZID parameter is expected to be present and is read without a
    // check.
    icaltimezone* tz = icalcomponent_get_timezone(
        cal, icalparameter_get_tzid(icalproperty_get_first_parameter(dp, ICAL_TZID_PARAMETER)));
    ASSERT_NE(tz, nullptr);
    ASSERT_LT(i, v.size());
    // Events come back in the order they were written, so the index alone finds the matching
    // series.
    EXPECT_EQ(icaltime_as_timet_with_zone(start, tz) * 1000, v[i].start) << v[i].uid;
  }
  // Shows that the loop met both events; with none found, its checks would pass without running.
  EXPECT_EQ(i, 2u);
  icalcomponent_free(cal);
}
#endif

}  // namespace
}  // namespace morvane::calendar
