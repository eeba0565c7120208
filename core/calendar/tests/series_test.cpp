/*
 * Checks how a Series turns its start, rule, exclusions, extra dates and overrides into
 * occurrences, and how it is built from and shown as an event. Helpers build a series from
 * wall-clock times, expand it over a window and compare local dates or exact instants. Rule
 * results are held against published examples and a second implementation. Later tests rebuild a
 * series with from_input on top of an earlier one, which carries exceptions along, then look for
 * those left off the new schedule with orphaned_exceptions and remove them with drop_exceptions.
 * Zoned series store instants while floating ones store wall times, so a number is only meaningful
 * together with its time basis.
 */
#include "morvane/calendar/series.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

#include "morvane/model/datetime.hpp"

namespace morvane::calendar {
namespace {

// Times here are in milliseconds. kDay is 24 elapsed hours, so adding it to a zoned instant keeps
// the local hour only where the offset does not change in between.
constexpr std::int64_t kHour = 3'600'000;
constexpr std::int64_t kDay = 86'400'000;

// Encodes a clock reading as if it were UTC. The result is a true instant for UTC series, the
// stored value for floating ones, and the input of local_to_utc for the rest. For example, 01:00
// on 2 January 1970 is 86,400,000 + 3,600,000 = 90,000,000.
std::int64_t wall(int y, unsigned m, unsigned d, int h = 0, int mi = 0) {
  return model::days_from_civil(y, m, d) * kDay + h * kHour + mi * 60'000;
}

Zone zone(const char* name) {
  auto z = iana_zone_by_name(name);
  EXPECT_TRUE(z) << name;
  // Falls back to UTC so that an unknown name fails the expectation above without dereferencing an
  // empty optional.
  return z.value_or(Zone::utc());
}

RRule rule(std::string_view text) {
  auto r = RRule::parse(text, [](std::string_view t) { return model::parse_datetime_digits(t); });
  EXPECT_TRUE(r) << text;
  return r ? r->rule : RRule{};
}

// A zoned series starting at the given local wall-clock time, one hour long.
Series zoned(const Zone& z, std::int64_t local_start, std::optional<std::string_view> rrule_text) {
  Series s;
  s.uid = "u1";
  s.time_basis = TimeBasis::zoned(z);
  // The series stores the instant, not the clock reading; the time basis set above is what lets
  // the rule get back to local dates.
  s.start = z.local_to_utc(local_start);
  s.end = s.start + kHour;
  if (rrule_text) s.rrule = rule(*rrule_text);
  return s;
}

std::string local_date(const Zone& z, std::int64_t instant) {
  // Shifts the instant to local time (offsets are in seconds) and subtracts the time of day before
  // dividing. The double remainder keeps that time of day non-negative before 1970: for -1 ms in
  // UTC it is 86,399,999, leaving -86,400,000, which is day -1. Plain division would give day 0.
  const auto c = model::civil_from_days((instant + z.offset_at(instant) * 1000LL - ((instant + z.offset_at(instant) * 1000LL) % kDay + kDay) % kDay) / kDay);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04lld%02u%02u", static_cast<long long>(c.year), c.month, c.day);
  return buf;
}

std::vector<std::string> dates(const Series& s, const Zone& z, std::size_t n) {
  // The window opens at the series' own start and runs for 146,000 days, so n or the end of the
  // rule normally stops the list. An override moved before the start would not be seen through
  // this helper.
  auto it = s.occurrences(s.start, s.start + 400LL * 365 * kDay, z);
  std::vector<std::string> out;
  for (const auto& o : collect_occurrences(it, n)) out.push_back(local_date(z, o.start));
  return out;
}

std::vector<std::string> split_dates(const std::string& text) {
  std::vector<std::string> out;
  // Empty text gives an empty list, and a trailing comma adds no empty item.
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) out.push_back(item);
  return out;
}

// The recurrence examples of RFC 5545 (3.8.5.3) that need no time-of-day parts or week numbers,
// with DTSTART at 09:00 America/New_York as there.
TEST(SeriesRfcExamples, OccurrenceDates) {
  struct Case {
    const char* dtstart;
    const char* rule;
    const char* dates;  // the first dates as listed by the RFC
    bool complete;      // the RFC's list is the whole set
  };
  // The last two weekly rows differ only in WKST. From Tuesday 5 August 1997, weeks starting on
  // Monday put Sunday the 10th in the same week, then skip to the 19th and 24th. Weeks starting on
  // Sunday put the 10th in the skipped week, so the 17th follows.
  const Case cases[] = {
      {"19970902", "FREQ=DAILY;COUNT=10", "19970902,19970903,19970904,19970905,19970906,19970907,19970908,19970909,19970910,19970911", true},
      {"19970902", "FREQ=DAILY;INTERVAL=2", "19970902,19970904,19970906,19970908,19970910,19970912", false},
      {"19970902", "FREQ=DAILY;INTERVAL=10;COUNT=5", "19970902,19970912,19970922,19971002,19971012", true},
      {"19970902", "FREQ=WEEKLY;COUNT=10", "19970902,19970909,19970916,19970923,19970930,19971007,19971014,19971021,19971028,19971104", true},
      {"19970902", "FREQ=WEEKLY;UNTIL=19971224T000000Z", "19970902,19970909,19970916,19970923,19970930,19971007,19971014,19971021,19971028,19971104,19971111,19971118,19971125,19971202,19971209,19971216,19971223", true},
      {"19970902", "FREQ=WEEKLY;INTERVAL=2;WKST=SU", "19970902,19970916,19970930,19971014,19971028,19971111,19971125,19971209,19971223,19980106,19980120,19980203", false},
      {"19970902", "FREQ=WEEKLY;UNTIL=19971007T000000Z;WKST=SU;BYDAY=TU,TH", "19970902,19970904,19970909,19970911,19970916,19970918,19970923,19970925,19970930,19971002", true},
      {"19970902", "FREQ=WEEKLY;COUNT=10;WKST=SU;BYDAY=TU,TH", "19970902,19970904,19970909,19970911,19970916,19970918,19970923,19970925,19970930,19971002", true},
      {"19970901", "FREQ=WEEKLY;INTERVAL=2;UNTIL=19971224T000000Z;WKST=SU;BYDAY=MO,WE,FR", "19970901,19970903,19970905,19970915,19970917,19970919,19970929,19971001,19971003,19971013,19971015,19971017,19971027,19971029,19971031,19971110,19971112,19971114,19971124,19971126,19971128,19971208,19971210,19971212,19971222", true},
      {"19970902", "FREQ=WEEKLY;INTERVAL=2;COUNT=8;WKST=SU;BYDAY=TU,TH", "19970902,19970904,19970916,19970918,19970930,19971002,19971014,19971016", true},
      {"19970905", "FREQ=MONTHLY;COUNT=10;BYDAY=1FR", "19970905,19971003,19971107,19971205,19980102,19980206,19980306,19980403,19980501,19980605", true},
      {"19970905", "FREQ=MONTHLY;UNTIL=19971224T000000Z;BYDAY=1FR", "19970905,19971003,19971107,19971205", true},
      {"19970907", "FREQ=MONTHLY;INTERVAL=2;COUNT=10;BYDAY=1SU,-1SU", "19970907,19970928,19971102,19971130,19980104,19980125,19980301,19980329,19980503,19980531", true},
      {"19970922", "FREQ=MONTHLY;COUNT=6;BYDAY=-2MO", "19970922,19971020,19971117,19971222,19980119,19980216", true},
      {"19970928", "FREQ=MONTHLY;BYMONTHDAY=-3", "19970928,19971029,19971128,19971229,19980129,19980226", false},
      {"19970902", "FREQ=MONTHLY;COUNT=10;BYMONTHDAY=2,15", "19970902,19970915,19971002,19971015,19971102,19971115,19971202,19971215,19980102,19980115", true},
      {"19970930", "FREQ=MONTHLY;COUNT=10;BYMONTHDAY=1,-1", "19970930,19971001,19971031,19971101,19971130,19971201,19971231,19980101,19980131,19980201", true},
      {"19970910", "FREQ=MONTHLY;INTERVAL=18;COUNT=10;BYMONTHDAY=10,11,12,13,14,15", "19970910,19970911,19970912,19970913,19970914,19970915,19990310,19990311,19990312,19990313", true},
      {"19970902", "FREQ=MONTHLY;INTERVAL=2;BYDAY=TU", "19970902,19970909,19970916,19970923,19970930,19971104,19971111,19971118,19971125,19980106,19980113,19980120,19980127,19980303", false},
      {"19970610", "FREQ=YEARLY;COUNT=10;BYMONTH=6,7", "19970610,19970710,19980610,19980710,19990610,19990710,20000610,20000710,20010610,20010710", true},
      {"19970310", "FREQ=YEARLY;INTERVAL=2;COUNT=10;BYMONTH=1,2,3", "19970310,19990110,19990210,19990310,20010110,20010210,20010310,20030110,20030210,20030310", true},
      {"19970101", "FREQ=YEARLY;INTERVAL=3;COUNT=10;BYYEARDAY=1,100,200", "19970101,19970410,19970719,20000101,20000409,20000718,20030101,20030410,20030719,20060101", true},
      {"19970519", "FREQ=YEARLY;BYDAY=20MO", "19970519,19980518,19990517", false},
      {"19970313", "FREQ=YEARLY;BYMONTH=3;BYDAY=TH", "19970313,19970320,19970327,19980305,19980312,19980319,19980326,19990304,19990311,19990318,19990325", false},
      {"19970605", "FREQ=YEARLY;BYDAY=TH;BYMONTH=6,7,8", "19970605,19970612,19970619,19970626,19970703,19970710,19970717,19970724,19970731,19970807,19970814,19970821,19970828,19980604,19980611", false},
      {"19970913", "FREQ=MONTHLY;BYDAY=SA;BYMONTHDAY=7,8,9,10,11,12,13", "19970913,19971011,19971108,19971213,19980110,19980207,19980307,19980411,19980509,19980613", false},
      {"19961105", "FREQ=YEARLY;INTERVAL=4;BYMONTH=11;BYDAY=TU;BYMONTHDAY=2,3,4,5,6,7,8", "19961105,20001107,20041102", false},
      {"19970904", "FREQ=MONTHLY;COUNT=3;BYDAY=TU,WE,TH;BYSETPOS=3", "19970904,19971007,19971106", true},
      {"19970929", "FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-2", "19970929,19971030,19971127,19971230,19980129,19980226,19980330", false},
      {"19970805", "FREQ=WEEKLY;INTERVAL=2;COUNT=4;BYDAY=TU,SU;WKST=MO", "19970805,19970810,19970819,19970824", true},
      {"19970805", "FREQ=WEEKLY;INTERVAL=2;COUNT=4;BYDAY=TU,SU;WKST=SU", "19970805,19970817,19970819,19970831", true},
      {"20070115", "FREQ=MONTHLY;BYMONTHDAY=15,30;COUNT=5", "20070115,20070130,20070215,20070315,20070330", true},
  };
  const Zone ny = zone("America/New_York");
  for (const auto& c : cases) {
    const std::string d = c.dtstart;
    const int y = std::stoi(d.substr(0, 4));
    const auto m = static_cast<unsigned>(std::stoi(d.substr(4, 2)));
    const auto day = static_cast<unsigned>(std::stoi(d.substr(6, 2)));
    const Series s = zoned(ny, wall(y, m, day, 9), c.rule);
    const auto want = split_dates(c.dates);
    // For a complete list the request of 1000 exceeds the expected number, so dates after the
    // proper end would break the comparison. For the others just the listed prefix is compared.
    EXPECT_EQ(dates(s, ny, c.complete ? 1000 : want.size()), want) << c.rule;
  }
  // Every day in January for three years, in both of the RFC's forms.
  for (const char* r : {"FREQ=YEARLY;UNTIL=20000131T140000Z;BYMONTH=1;BYDAY=SU,MO,TU,WE,TH,FR,SA",
                        "FREQ=DAILY;UNTIL=20000131T140000Z;BYMONTH=1"}) {
    // UNTIL is 14:00 UTC, which is 09:00 in New York in January, exactly the time of the last
    // occurrence. It must be included, giving 3 x 31 = 93 dates, with index 31 the first of the
    // second year.
    const auto got = dates(zoned(ny, wall(1998, 1, 1, 9), r), ny, 1000);
    ASSERT_EQ(got.size(), 93u) << r;
    EXPECT_EQ(got.front(), "19980101");
    EXPECT_EQ(got[31], "19990101");
    EXPECT_EQ(got.back(), "20000131");
  }
  // Daily until 24 December: 113 dates; Friday the 13th with DTSTART excluded.
  EXPECT_EQ(dates(zoned(ny, wall(1997, 9, 2, 9), "FREQ=DAILY;UNTIL=19971224T000000Z"), ny, 1000).size(), 113u);
  Series fri13 = zoned(ny, wall(1997, 9, 2, 9), "FREQ=MONTHLY;BYDAY=FR;BYMONTHDAY=13");
  // 2 September 1997 is a Tuesday, not a Friday the 13th, but DTSTART occurs regardless of the
  // rule. Excluding its exact instant leaves only the dates the rule itself gives.
  fri13.exdates = {fri13.start};
  EXPECT_EQ(dates(fri13, ny, 5), (std::vector<std::string>{"19980213", "19980313", "19981113", "19990813", "20001013"}));
}

// Dates computed by python3-dateutil's rrule for the same DTSTART (tests/data/rrule_cases.txt,
// written by tests/data/make_rrule_cases.py).
TEST(SeriesDateutilPeer, SameDatesAsDateutil) {
  // The path is relative, so the test has to run from the directory that contains tests/data.
  std::ifstream in("tests/data/rrule_cases.txt");
  ASSERT_TRUE(in) << "missing tests/data/rrule_cases.txt";
  const Zone utc = Zone::utc();
  std::string line;
  int cases = 0;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    // Each line holds the start date, the rule and the comma-separated dates, divided by bars.
    const auto a = line.find('|'), b = line.find('|', a + 1);
    const std::string d = line.substr(0, a), r = line.substr(a + 1, b - a - 1);
    const auto want = split_dates(line.substr(b + 1));
    const Series s = zoned(utc, wall(std::stoi(d.substr(0, 4)), static_cast<unsigned>(std::stoi(d.substr(4, 2))),
                                     static_cast<unsigned>(std::stoi(d.substr(6, 2))), 9),
                           r);
    // A rule with COUNT or UNTIL is assumed to be listed in full and is asked for up to 5000
    // dates, so extra ones fail. Endless rules are compared over the listed prefix.
    const bool bounded = r.find("COUNT=") != std::string::npos || r.find("UNTIL=") != std::string::npos;
    EXPECT_EQ(dates(s, utc, bounded ? 5000 : want.size()), want) << d << " " << r;
    ++cases;
  }
  // Without this an empty or truncated data file would pass, as the loop would have checked little
  // or nothing.
  EXPECT_GE(cases, 50);
}

// The committed dates are what dateutil gives today.
TEST(SeriesDateutilPeer, CommittedDataIsCurrent) {
  // Python with dateutil is optional on the test machine; a non-zero exit of the import means
  // skip, not failure.
  if (std::system("python3 -c 'import dateutil' >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3-dateutil missing";
  // The pclose deleter closes the pipe on each way out, including an early return from a failed
  // assertion.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen("cd tests/data && python3 make_rrule_cases.py", "r"), pclose);
  ASSERT_TRUE(pipe);
  std::string out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, pipe.get())) out.append(buf, n);
  // The cd above ran in the child shell, so this process still resolves the path from its own
  // directory.
  std::ifstream in("tests/data/rrule_cases.txt");
  std::stringstream committed;
  committed << in.rdbuf();
  EXPECT_EQ(out, committed.str());
}

// ---- occurrences --------------------------------------------------------------------------

TEST(SeriesOccurrences, WindowFarFromStart) {
  const Zone utc = Zone::utc();
  const Series s = zoned(utc, wall(2016, 1, 1, 9), "FREQ=DAILY");
  // The window opens ten years into the series and closes at midnight on 9 March, before that
  // day's 09:00, so it holds 2 to 8 March: seven dates.
  const auto occ = s.expand(wall(2026, 3, 2), wall(2026, 3, 9), utc);
  ASSERT_EQ(occ.size(), 7u);
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(occ[i].start, wall(2026, 3, 2 + static_cast<unsigned>(i), 9));
    // An occurrence that was not overridden is identified by its own start.
    EXPECT_EQ(occ[i].recurrence_id, occ[i].start);
    EXPECT_EQ(occ[i].source.kind, OccurrenceSource::Kind::Master);
  }
}

TEST(SeriesOccurrences, ExdatesOverridesAndRdates) {
  const Zone utc = Zone::utc();
  const std::int64_t from = wall(2026, 1, 1), to = wall(2027, 1, 1);
  Series s = zoned(utc, wall(2026, 1, 5, 9), "FREQ=DAILY;COUNT=3");
  s.exdates = {wall(2026, 1, 6, 9)};
  // COUNT=3 yields 5, 6 and 7 January; the exclusion is applied afterwards and no 8 January is
  // added to make up for it.
  auto occ = s.expand(from, to, utc);
  ASSERT_EQ(occ.size(), 2u);  // the excluded date still counts
  EXPECT_EQ(occ[1].start, wall(2026, 1, 7, 9));

  // An override moving the second date after the third keeps its recurrence id.
  s.exdates.clear();
  Override o;
  o.recurrence_id = wall(2026, 1, 6, 9);
  o.start = wall(2026, 1, 8, 12);
  o.end = o.start + kHour;
  o.summary = "moved";
  s.overrides = {o};
  // An override matching no rule date still shows, unless its id is excluded.
  Override stray;
  stray.recurrence_id = wall(2026, 2, 1, 9);
  stray.start = wall(2026, 2, 1, 10);
  stray.end = stray.start + kHour;
  s.overrides.push_back(stray);
  // RDATEs: one equal to a rule date, one equal to the start (ignored), one extra.
  s.rdates = {wall(2026, 1, 7, 9), s.start, wall(2026, 3, 1, 9), wall(2026, 3, 1, 9)};
  // Five remain: 5 and 7 January from the rule, the moved one on the 8th, the stray override on 1
  // February and 1 March from the RDATEs. The repeated 1 March counts once, and so does 7 January,
  // which is both rule date and RDATE. The order is by actual start, so the moved date comes after
  // the 7th.
  occ = s.expand(from, to, utc);
  ASSERT_EQ(occ.size(), 5u);
  EXPECT_EQ(occ[0].start, wall(2026, 1, 5, 9));
  EXPECT_EQ(occ[1].start, wall(2026, 1, 7, 9));
  EXPECT_EQ(occ[1].source.kind, OccurrenceSource::Kind::Master);
  EXPECT_EQ(occ[2].start, wall(2026, 1, 8, 12));
  EXPECT_EQ(occ[2].recurrence_id, wall(2026, 1, 6, 9));
  // The source's second value is the index into overrides, which is how instance_event finds the
  // changed fields.
  EXPECT_EQ(occ[2].source, (OccurrenceSource{OccurrenceSource::Kind::Override, 0}));
  EXPECT_EQ(occ[3].source, (OccurrenceSource{OccurrenceSource::Kind::Override, 1}));
  EXPECT_EQ(occ[4].start, wall(2026, 3, 1, 9));
  EXPECT_EQ(s.instance_event(occ[2], 7, 1, 2, utc).subject, "moved");
  s.exdates = {stray.recurrence_id};
  // Exclusion goes by recurrence id, not by the override's own start an hour later.
  EXPECT_EQ(s.expand(from, to, utc).size(), 4u);
}

TEST(SeriesOccurrences, WindowEdges) {
  const Zone utc = Zone::utc();
  Series point = zoned(utc, wall(2026, 5, 1, 9), std::nullopt);
  point.end = point.start;
  // An event that ends at `from` is normally outside, yet one without length has to count where it
  // begins or it would appear in no window opening there.
  EXPECT_EQ(point.expand(point.start, point.start + kHour, utc).size(), 1u);  // zero length at `from`
  const Series hour = zoned(utc, wall(2026, 5, 1, 9), std::nullopt);
  EXPECT_TRUE(hour.expand(hour.end, hour.end + kHour, utc).empty());    // ends exactly at `from`
  EXPECT_TRUE(hour.expand(hour.start - kHour, hour.start, utc).empty());  // starts exactly at `to`
  // One millisecond of overlap is enough; together with the two checks above this fixes the window
  // as including `from` and excluding `to`.
  EXPECT_EQ(hour.expand(hour.start - kHour, hour.start + 1, utc).size(), 1u);
}

TEST(SeriesOccurrences, FloatingFollowsTheViewerZone) {
  Series s;
  s.uid = "f";
  s.time_basis = TimeBasis::floating();
  // For a floating series this is a clock reading, not an instant; it becomes one only when a
  // viewer's zone is given to expand.
  s.start = wall(2026, 6, 1, 9);
  s.end = s.start + kHour;
  s.rrule = rule("FREQ=DAILY;COUNT=3");
  const Zone berlin = zone("Europe/Berlin"), tokyo = zone("Asia/Tokyo");
  const auto a = s.expand(wall(2026, 1, 1), wall(2027, 1, 1), berlin);
  const auto b = s.expand(wall(2026, 1, 1), wall(2027, 1, 1), tokyo);
  ASSERT_EQ(a.size(), 3u);
  ASSERT_EQ(b.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // Recurrence ids do not depend on the viewer, so an exception made in one zone matches in
    // another.
    EXPECT_EQ(a[i].recurrence_id, b[i].recurrence_id);
    EXPECT_EQ(a[i].start + berlin.offset_at(a[i].start) * 1000LL, b[i].start + tokyo.offset_at(b[i].start) * 1000LL);
    // 09:00 is 07:00 UTC in Berlin in June (UTC+2) and 00:00 UTC in Tokyo (UTC+9), hence seven
    // hours between the same local time.
    EXPECT_EQ(a[i].start - b[i].start, 7 * kHour);
  }
  const auto ev = s.instance_event(a[0], 1, 1, 1, berlin);
  EXPECT_EQ(ev.occurrence_start, a[0].start);
  EXPECT_EQ(ev.timezone, std::nullopt);
}

TEST(SeriesOccurrences, ZonedRuleKeepsWallClockAcrossDst) {
  const Zone ny = zone("America/New_York");
  const Series s = zoned(ny, wall(2026, 3, 6, 9), "FREQ=DAILY;COUNT=4");
  const auto occ = s.expand(wall(2026, 1, 1), wall(2027, 1, 1), ny);
  ASSERT_EQ(occ.size(), 4u);
  // 09:00 in New York is 14:00 UTC in winter and 13:00 UTC from 8 March. Stepping by 24 hours from
  // the 7th would give 14:00 again, so the rule has to step local dates and convert each one.
  EXPECT_EQ(occ[1].start, wall(2026, 3, 7, 14));
  EXPECT_EQ(occ[2].start, wall(2026, 3, 8, 13));  // daylight time from 8 March
}

TEST(SeriesOccurrences, DaySkippedByTheZoneGivesNoSecondInstant) {
  // Samoa left out 30 December 2011: 10:00 that day resolves to the instant of 31 December 10:00.
  const Zone apia = zone("Pacific/Apia");
  const Series s = zoned(apia, wall(2011, 12, 28, 10), "FREQ=DAILY;COUNT=4");
  const auto occ = s.expand(wall(2011, 12, 1), wall(2012, 2, 1), apia);
  // The skipped 30 December does not use up one of the four counted dates either, so the series
  // runs on to 1 January.
  EXPECT_EQ(dates(s, apia, 10), (std::vector<std::string>{"20111228", "20111229", "20111231", "20120101"}));
  for (std::size_t i = 1; i < occ.size(); ++i) EXPECT_LT(occ[i - 1].start, occ[i].start) << i;
  // The same for a window that opens on the first day after the skipped one (02:00 local).
  const auto late = s.expand(wall(2011, 12, 30, 12), wall(2012, 2, 1), apia);
  ASSERT_EQ(late.size(), 2u);
  EXPECT_LT(late[0].start, late[1].start);
}

TEST(SeriesOccurrences, ExpandStopsAtTenThousand) {
  const Zone utc = Zone::utc();
  const Series s = zoned(utc, wall(2000, 1, 1, 9), "FREQ=DAILY");
  const auto occ = s.expand(wall(1990, 1, 1), wall(2100, 1, 1), utc);
  // The daily rule would give more than 36,000 dates up to 2100. The limit keeps the earliest
  // ones, so the last is index 9999, that many days after the first.
  ASSERT_EQ(occ.size(), kExpandLimit);
  EXPECT_EQ(occ.front().start, s.start);
  EXPECT_EQ(occ.back().start, s.start + 9999 * kDay);
}

TEST(SeriesOccurrences, RuleThatNeverMatchesAgainEndsQuickly) {
  const Zone utc = Zone::utc();
  const Series s = zoned(utc, wall(2026, 1, 1, 9), "FREQ=DAILY;BYMONTH=2;BYMONTHDAY=30");
  // February has no 30th, so DTSTART is the sole occurrence, and it lies before the window. The
  // far end in the year 9000 would make a day-by-day search noticeable.
  EXPECT_EQ(s.expand(wall(2026, 6, 1), wall(9000, 1, 1), utc).size(), 0u);
  // With neither COUNT nor UNTIL the span stays open, although nothing follows the start.
  EXPECT_EQ(s.span().end, std::nullopt);
  const Series c = zoned(utc, wall(2026, 1, 1, 9), "FREQ=DAILY;BYMONTH=2;BYMONTHDAY=30;COUNT=40000");
  // With a COUNT the span comes from the dates that really occur, here just the first, and not
  // from the 40,000 asked for.
  EXPECT_EQ(c.span(), (SeriesSpan{c.start, c.end}));
}

// ---- span ---------------------------------------------------------------------------------

TEST(SeriesSpanTest, Bounds) {
  const Zone utc = Zone::utc();
  const Series fifty = zoned(utc, wall(2000, 1, 1, 9), "FREQ=DAILY;COUNT=50000");
  // The last of 50,000 daily dates is 49,999 days after the first, plus the hour it lasts. One
  // more in COUNT and the end is left open, so a missing end can mean "not worked out" as well as
  // "endless".
  EXPECT_EQ(fifty.span(), (SeriesSpan{fifty.start, fifty.start + 49999 * kDay + kHour}));
  const Series more = zoned(utc, wall(2000, 1, 1, 9), "FREQ=DAILY;COUNT=50001");
  EXPECT_EQ(more.span(), (SeriesSpan{more.start, std::nullopt}));
  const Series until = zoned(utc, wall(2026, 1, 1, 9), "FREQ=WEEKLY;UNTIL=20260120T000000Z");
  // The bound is derived from UNTIL, not from the last real date: UNTIL plus the one-hour duration
  // plus a day of margin. It may lie later than the last occurrence on 15 January.
  EXPECT_EQ(until.span().end, wall(2026, 1, 20) + kHour + kDay);
  EXPECT_EQ(zoned(utc, wall(2026, 1, 1, 9), "FREQ=WEEKLY").span().end, std::nullopt);
  Series single = zoned(zone("Europe/Paris"), wall(2026, 1, 1, 9), std::nullopt);
  EXPECT_EQ(single.span(), (SeriesSpan{single.start, single.end}));
  single.time_basis = TimeBasis::floating();
  // The viewer's zone is unknown here, so the span is widened by 14 hours on both sides to take in
  // the instants a floating time can stand for.
  EXPECT_EQ(single.span(), (SeriesSpan{single.start - 14 * kHour, single.end + 14 * kHour}));
  Series with_extra = zoned(utc, wall(2026, 1, 1, 9), "FREQ=DAILY;COUNT=2");
  with_extra.rdates = {wall(2025, 12, 1, 9), wall(2026, 2, 1, 9)};
  // Extra dates stretch the span both ways, and each lasts as long as the series itself: 1
  // February 09:00 ends at 10:00.
  EXPECT_EQ(with_extra.span(), (SeriesSpan{wall(2025, 12, 1, 9), wall(2026, 2, 1, 10)}));
}

// ---- instance events and edits ------------------------------------------------------------

model::EventInput input(std::int64_t start, std::int64_t end) {
  model::EventInput in;
  in.subject = "Planning";
  in.start = start;
  in.end = end;
  return in;
}

TEST(SeriesInstance, FieldsFromSeriesAndOverride) {
  const Zone ny = zone("America/New_York");
  Series s = zoned(ny, wall(2026, 1, 5, 9), "FREQ=WEEKLY;COUNT=4;BYDAY=MO");
  s.summary = "Standup";
  s.is_meeting = 2;
  s.reminder_minutes = 15;
  Override o;
  // Adding 7 x 24 hours hits 12 January at 09:00 local because New York keeps one offset through
  // January.
  o.recurrence_id = s.start + 7 * kDay;
  o.start = o.recurrence_id + kHour;
  o.end = o.start + kHour;
  o.location = "Room 2";
  o.busy_status = model::BusyStatus::Tentative;
  s.overrides = {o};
  const auto occ = s.expand(wall(2026, 1, 1), wall(2026, 3, 1), ny);
  ASSERT_EQ(occ.size(), 4u);
  const auto first = s.instance_event(occ[0], 10, 2, 3, ny);
  EXPECT_EQ(first.id, 10);
  EXPECT_EQ(first.account_id, 2);
  EXPECT_EQ(first.folder_id, 3);
  EXPECT_EQ(first.subject, "Standup");
  EXPECT_EQ(first.timezone, "America/New_York");
  EXPECT_TRUE(first.is_meeting);
  EXPECT_EQ(first.reminder_minutes, 15u);
  // Occurrences of a recurring series carry their original start so that an edit can be tied back
  // to the right date.
  EXPECT_EQ(first.occurrence_start, occ[0].start);
  ASSERT_TRUE(first.recurrence);
  EXPECT_EQ(first.recurrence->freq, model::Freq::Weekly);
  EXPECT_EQ(first.recurrence->count, 4u);
  const auto moved = s.instance_event(occ[1], 11, 2, 3, ny);
  EXPECT_EQ(moved.location, "Room 2");
  // The override sets only place and busy status, so the subject falls back to that of the series.
  EXPECT_EQ(moved.subject, "Standup");
  EXPECT_EQ(moved.busy_status, model::BusyStatus::Tentative);
  // This is the original start, not the moved one an hour later; it stays the key of the override.
  EXPECT_EQ(moved.occurrence_start, o.recurrence_id);
  // A plain event has no occurrence start.
  const Series plain = zoned(ny, wall(2026, 1, 5, 9), std::nullopt);
  EXPECT_EQ(plain.instance_event(plain.expand(wall(2026, 1, 1), wall(2026, 2, 1), ny)[0], 1, 1, 1, ny).occurrence_start,
            std::nullopt);
}

TEST(SeriesFromInput, AllDayBounds) {
  // Both ends are cut to midnight, and an end not after the start becomes one day later. 10:00 to
  // 15:00 on 2 April thus covers 2 to 3 April, and an end at 10:00 on the 4th is cut to the start
  // of the 4th, an exclusive bound. The 1969 row has negative times, where truncation towards zero
  // would land on the wrong day.
  const std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t> cases[] = {
      {wall(2026, 4, 2, 10), wall(2026, 4, 2, 15), wall(2026, 4, 2), wall(2026, 4, 3)},
      {wall(2026, 4, 2), wall(2026, 4, 4), wall(2026, 4, 2), wall(2026, 4, 4)},
      {wall(2026, 4, 2, 10), wall(2026, 4, 4, 10), wall(2026, 4, 2), wall(2026, 4, 4)},
      {wall(2026, 4, 2), wall(2026, 4, 1), wall(2026, 4, 2), wall(2026, 4, 3)},
      {wall(1969, 12, 31, 10), wall(1969, 12, 31, 11), wall(1969, 12, 31), wall(1970, 1, 1)},
  };
  for (const auto& [in_start, in_end, want_start, want_end] : cases) {
    auto in = input(in_start, in_end);
    in.all_day = true;
    auto s = Series::from_input(in, nullptr, "uid-1", std::nullopt);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->time_basis.kind, TimeBasis::Kind::AllDay);
    EXPECT_EQ(s->start, want_start);
    EXPECT_EQ(s->end, want_end);
  }
}

TEST(SeriesFromInput, NewSeriesZonesAndErrors) {
  auto s = Series::from_input(input(wall(2026, 4, 2, 10), wall(2026, 4, 2, 9)), nullptr, "uid-1", model::Addr::make("", "me@x"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->uid, "uid-1");
  EXPECT_EQ(s->end, s->start);  // an end before the start gives zero length
  EXPECT_EQ(s->time_basis, TimeBasis::zoned(Zone::utc()));
  EXPECT_EQ(s->sequence, 0u);
  EXPECT_EQ(s->is_meeting, 0);
  // An own address was passed, but without attendees the event is no meeting and gets no
  // organizer.
  EXPECT_FALSE(s->organizer);

  auto in = input(wall(2026, 4, 2, 10), wall(2026, 4, 2, 11));
  in.timezone = "Eastern Standard Time";
  s = Series::from_input(in, nullptr, "u", std::nullopt);
  ASSERT_TRUE(s);
  // A Windows zone name is translated, so the series holds the IANA name.
  EXPECT_EQ(s->time_basis.zone.name(), "America/New_York");

  in.timezone = " Mars/Olympus ";
  s = Series::from_input(in, nullptr, "u", std::nullopt);
  ASSERT_FALSE(s);
  // The name is quoted exactly as entered, surrounding spaces included, hence the double space in
  // the message.
  EXPECT_EQ(s.error(), CalendarError::invalid("unknown time zone  Mars/Olympus "));
  const auto app = calendar_error_to_app_error(s.error());
  EXPECT_EQ(app.kind, model::ErrorKind::Invalid);
  EXPECT_EQ(app.message, "invalid: unknown time zone  Mars/Olympus ");
  EXPECT_EQ(calendar_error_to_app_error(CalendarError::unsupported("x")).message, "unsupported: x");
}

TEST(SeriesFromInput, RebuildKeepsOrResetsExceptions) {
  auto in = input(wall(2026, 4, 6, 10), wall(2026, 4, 6, 11));
  in.timezone = "Europe/Paris";
  model::Recurrence rec;
  rec.freq = model::Freq::Weekly;
  rec.by_day = {model::Weekday::Mon};
  in.recurrence = rec;
  auto base = Series::from_input(in, nullptr, "uid-9", std::nullopt);
  ASSERT_TRUE(base);
  ASSERT_TRUE(base->rrule);
  EXPECT_EQ(base->rrule->by_day, (std::vector<WeekdayNum>{{0, 1}}));
  base->exdates = {base->start + 7 * kDay};
  base->rdates = {base->start + 3 * kDay};
  Override o;
  o.recurrence_id = base->start + 14 * kDay;
  o.start = o.recurrence_id;
  o.end = o.start + kHour;
  base->overrides = {o};

  // With an existing series the passed uid is unused: the identity stays and the sequence goes up
  // by one, marking a new revision. Start and rule are unchanged, so the exceptions stay as well.
  auto same = Series::from_input(in, &*base, "ignored", std::nullopt);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->uid, "uid-9");
  EXPECT_EQ(same->sequence, 1u);
  EXPECT_EQ(same->overrides.size(), 1u);
  EXPECT_EQ(same->exdates.size(), 1u);

  // A series that stops recurring has no occurrences left for its exceptions.
  auto single = in;
  single.recurrence.reset();
  auto r = Series::from_input(single, &*base, "ignored", std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->overrides.empty());
  EXPECT_TRUE(r->exdates.empty());
  // Extra dates do not hang on the rule, so they survive when it is removed.
  EXPECT_EQ(r->rdates, base->rdates);
}

// Weekly on Mondays 10:00 Paris from 2 March 2026: 6 April cancelled, 16 March retitled, 23
// March moved to Tuesday 14:00.
struct ParisWeekly {
  // The input that produced the series, so a test can change one thing in a copy and apply it to
  // base.
  model::EventInput in;
  Series base;
};
ParisWeekly paris_weekly_with_exceptions() {
  const Zone paris = zone("Europe/Paris");
  auto in = input(paris.local_to_utc(wall(2026, 3, 2, 10)), paris.local_to_utc(wall(2026, 3, 2, 11)));
  in.timezone = "Europe/Paris";
  model::Recurrence rec;
  rec.freq = model::Freq::Weekly;
  rec.by_day = {model::Weekday::Mon};
  in.recurrence = rec;
  auto base = Series::from_input(in, nullptr, "uid-m", std::nullopt);
  EXPECT_TRUE(base);
  // Cancelled: 6 April, after the change to summer time.
  base->exdates = {paris.local_to_utc(wall(2026, 4, 6, 10))};
  Override agenda;  // 16 March, only its title changed
  agenda.recurrence_id = paris.local_to_utc(wall(2026, 3, 16, 10));
  // A start equal to the recurrence id is what marks an override as still at its original time;
  // the next override differs there and counts as rescheduled.
  agenda.start = agenda.recurrence_id;
  agenda.end = agenda.start + kHour;
  agenda.summary = "Agenda";
  Override rescheduled;  // 23 March, moved to Tuesday 14:00
  rescheduled.recurrence_id = paris.local_to_utc(wall(2026, 3, 23, 10));
  rescheduled.start = paris.local_to_utc(wall(2026, 3, 24, 14));
  rescheduled.end = rescheduled.start + kHour;
  base->overrides = {agenda, rescheduled};
  // Set by hand so that the move test can see it dropped.
  base->start_wall = wall(2026, 3, 2, 10);
  return {in, *base};
}

// A moved series keeps what was cancelled and changed in it: the original starts move by the
// local shift of the series (across a change of daylight saving time and of zone), an override
// that kept its original time moves too, one the user had rescheduled keeps its own time.
TEST(SeriesFromInput, MovedSeriesKeepsItsExceptions) {
  const Zone paris = zone("Europe/Paris");
  const Zone ny = zone("America/New_York");
  auto [in, base_series] = paris_weekly_with_exceptions();
  const Series* base = &base_series;

  const struct {
    const char* what;
    std::int64_t start;
    const char* timezone;
    // Refers to the zones declared above, which outlive the table.
    const Zone& z;
    int hour;  // the series' new local hour
  } cases[] = {
      {"one hour later", paris.local_to_utc(wall(2026, 3, 2, 11)), "Europe/Paris", paris, 11},
      {"same time in New York", ny.local_to_utc(wall(2026, 3, 2, 10)), "America/New_York", ny, 10},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto e = in;
    e.start = k.start;
    e.end = k.start + kHour;
    e.timezone = k.timezone;
    auto moved = Series::from_input(e, base, "ignored", std::nullopt);
    ASSERT_TRUE(moved);
    // The shift has to be made on local times. From 10:00 Paris to 10:00 New York is six hours in
    // UTC on 2 March and 6 April, but five on 16 and 23 March, when only New York is on daylight
    // time. Adding the start's shift to the stored instants would miss those two dates.
    EXPECT_EQ(moved->exdates, (std::vector<std::int64_t>{k.z.local_to_utc(wall(2026, 4, 6, k.hour))}));
    ASSERT_EQ(moved->overrides.size(), 2u);
    EXPECT_EQ(moved->overrides[0].recurrence_id, k.z.local_to_utc(wall(2026, 3, 16, k.hour)));
    EXPECT_EQ(moved->overrides[0].start, moved->overrides[0].recurrence_id);
    EXPECT_EQ(moved->overrides[0].end, moved->overrides[0].start + kHour);
    EXPECT_EQ(moved->overrides[0].summary, "Agenda");
    EXPECT_EQ(moved->overrides[1].recurrence_id, k.z.local_to_utc(wall(2026, 3, 23, k.hour)));
    // What is kept is the clock reading of Tuesday 14:00, read in the new zone, not the instant:
    // in New York it becomes 18:00 UTC instead of 13:00 UTC.
    EXPECT_EQ(moved->overrides[1].start, k.z.local_to_utc(wall(2026, 3, 24, 14)));
    EXPECT_FALSE(moved->start_wall) << "the wall time of the old start is not the new one's";

    // Expanded: every Monday at the new hour but the cancelled one, the rescheduled one on its
    // Tuesday.
    std::vector<std::int64_t> starts;
    // The window holds the Mondays from 2 March to 13 April, seven in all; without the cancelled 6
    // April six starts remain.
    for (const Occurrence& o : moved->expand(wall(2026, 3, 1), wall(2026, 4, 14), k.z)) starts.push_back(o.start);
    EXPECT_EQ(starts, (std::vector<std::int64_t>{
                          k.z.local_to_utc(wall(2026, 3, 2, k.hour)), k.z.local_to_utc(wall(2026, 3, 9, k.hour)),
                          k.z.local_to_utc(wall(2026, 3, 16, k.hour)), k.z.local_to_utc(wall(2026, 3, 24, 14)),
                          k.z.local_to_utc(wall(2026, 3, 30, k.hour)), k.z.local_to_utc(wall(2026, 4, 13, k.hour))}));
  }
}

// An edit of the rule can leave cancelled or changed occurrences on dates the series no longer
// has; those are named, the ones the edit carried over are not.
TEST(SeriesFromInput, ExceptionsOffTheEditedSchedule) {
  const Zone paris = zone("Europe/Paris");
  const auto [in, base] = paris_weekly_with_exceptions();
  const std::int64_t mar16 = paris.local_to_utc(wall(2026, 3, 16, 10)), mar23 = paris.local_to_utc(wall(2026, 3, 23, 10)),
                     apr6 = paris.local_to_utc(wall(2026, 4, 6, 10));
  const auto tuesdays = [](model::Recurrence& r) { r.by_day = {model::Weekday::Tue}; };
  // Every other week keeps 2, 16 and 30 March, so 23 March and 6 April fall off. Three times ends
  // on 16 March, with the same result. Switching to Tuesdays strands all three exceptions while
  // the start stays on Monday, but moving the start by a day shifts them onto Tuesdays with it.
  const struct {
    const char* what;
    int start_day;  // of March, 10:00 Paris
    int hour;
    void (*rule)(model::Recurrence&);
    // Recurrence ids after the edit, in the order they are returned: in the last row they read
    // 11:00, since exceptions are moved first and checked against the new schedule afterwards.
    std::vector<std::int64_t> orphans;
  } cases[] = {
      {"unchanged", 2, 10, [](model::Recurrence&) {}, {}},
      {"Mondays to Tuesdays, start kept on the Monday", 2, 10, tuesdays, {mar16, mar23, apr6}},
      {"Mondays to Tuesdays, start moved to the Tuesday", 3, 10, tuesdays, {}},
      {"every other week", 2, 10, [](model::Recurrence& r) { r.interval = 2; }, {mar23, apr6}},
      {"three times", 2, 10, [](model::Recurrence& r) { r.count = 3; }, {mar23, apr6}},
      {"until 30 March", 2, 10, [](model::Recurrence& r) { r.until = wall(2026, 3, 30); }, {apr6}},
      {"an hour later, past the change to summer time", 2, 11, [](model::Recurrence&) {}, {}},
      {"an hour later and three times", 2, 11, [](model::Recurrence& r) { r.count = 3; },
       {paris.local_to_utc(wall(2026, 3, 23, 11)), paris.local_to_utc(wall(2026, 4, 6, 11))}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto e = in;
    e.start = paris.local_to_utc(wall(2026, 3, k.start_day, k.hour));
    e.end = e.start + kHour;
    // Changes the rule in the copy e, so each case starts from the same weekly input.
    k.rule(*e.recurrence);
    auto edited = Series::from_input(e, &base, "ignored", std::nullopt);
    ASSERT_TRUE(edited);
    const auto orphans = orphaned_exceptions(*edited);
    // Whether an exception still fits is judged by its recurrence id, not its start: the
    // "unchanged" case has an override on a Tuesday and still expects none.
    EXPECT_EQ(orphans, k.orphans);

    // Dropped, they leave the rest as it was.
    Series kept = *edited;
    drop_exceptions(kept, orphans);
    EXPECT_TRUE(orphaned_exceptions(kept).empty());
    // One exclusion and two overrides went in; each must be either kept or named as an orphan,
    // with none lost or counted twice.
    EXPECT_EQ(kept.exdates.size() + kept.overrides.size() + orphans.size(), 3u);
  }
}

TEST(SeriesFromInput, MeetingRole) {
  auto in = input(wall(2026, 4, 6, 10), wall(2026, 4, 6, 11));
  auto s = Series::from_input(in, nullptr, "m", model::Addr::make("Me", "me@x"));
  ASSERT_TRUE(s);
  in.attendees = {model::Attendee{model::Addr::make("", "a@x"), {}, {}}};
  auto meeting = Series::from_input(in, &*s, "m", model::Addr::make("Me", "me@x"));
  ASSERT_TRUE(meeting);
  // Adding the first attendee to a series without a role makes the own address its organizer, with
  // role 1.
  EXPECT_EQ(meeting->is_meeting, 1);
  EXPECT_EQ(meeting->organizer, model::Addr::make("Me", "me@x"));
  in.attendees.clear();
  auto after = Series::from_input(in, &*meeting, "m", model::Addr::make("Other", "o@x"));
  ASSERT_TRUE(after);
  // Removing the last attendee does not undo the meeting, and the organizer stays the stored one
  // even though another own address is passed.
  EXPECT_EQ(after->is_meeting, 1);
  EXPECT_EQ(after->organizer, model::Addr::make("Me", "me@x"));
  Series invited = *meeting;
  // With role 2 the organizer is someone else, and an edit that lists attendees must not hand the
  // meeting to the own address.
  invited.is_meeting = 2;
  invited.organizer = model::Addr::make("Boss", "boss@x");
  in.attendees = {model::Attendee{model::Addr::make("", "a@x"), {}, {}}};
  auto edited = Series::from_input(in, &invited, "m", model::Addr::make("Me", "me@x"));
  ASSERT_TRUE(edited);
  EXPECT_EQ(edited->is_meeting, 2);
  EXPECT_EQ(edited->organizer, model::Addr::make("Boss", "boss@x"));
}

TEST(SeriesModel, CopySharesOwnRules) {
  Series s = zoned(Zone::from_rules(ZoneRules{"Own", 3600, std::nullopt}), wall(2026, 1, 1, 9), "FREQ=DAILY");
  s.overrides.push_back(Override{});
  const Series copy = s;
  EXPECT_EQ(copy, s);
  // Compares addresses, not contents: a copied series points to the same rules object, so copying
  // does not duplicate the zone.
  EXPECT_EQ(copy.time_basis.zone.rules()->get(), s.time_basis.zone.rules()->get());
}

TEST(SeriesForEvent, FirstOccurrenceElseTheSeriesOwnFields) {
  const Zone berlin = zone("Europe/Berlin");
  // Weekly from Monday 5 January 2026, 09:00 Berlin; the first date excluded.
  Series weekly = zoned(berlin, wall(2026, 1, 5, 9), "FREQ=WEEKLY;COUNT=4");
  weekly.summary = "standup";
  weekly.exdates = {weekly.start};
  // With 5 January excluded the event has to show the next date, 12 January. The id is 0, as the
  // caller passes only account and folder.
  auto ev = series_for_event(weekly, 3, 9);
  EXPECT_EQ(ev.id, 0);
  EXPECT_EQ(ev.account_id, 3);
  EXPECT_EQ(ev.folder_id, 9);
  EXPECT_EQ(ev.subject, "standup");
  EXPECT_EQ(ev.start, berlin.local_to_utc(wall(2026, 1, 12, 9)));
  EXPECT_EQ(ev.timezone, "Europe/Berlin");
  EXPECT_TRUE(ev.recurrence);

  // An exception moved before the series' start is its first occurrence.
  Override early;
  early.recurrence_id = berlin.local_to_utc(wall(2026, 1, 12, 9));
  // Ten days earlier than its original date and before the series' own start, so a search
  // beginning at the start would miss it.
  early.start = berlin.local_to_utc(wall(2026, 1, 2, 8));
  early.end = early.start + kHour;
  early.summary = "moved up";
  weekly.overrides = {early};
  ev = series_for_event(weekly, 0, 0);
  EXPECT_EQ(ev.subject, "moved up");
  EXPECT_EQ(ev.start, early.start);

  // No occurrence at all: the series' own fields.
  Series gone = zoned(Zone::utc(), wall(2026, 2, 1, 10), "FREQ=DAILY;COUNT=2");
  gone.summary = "cancelled series";
  // Both dates of COUNT=2 are excluded, which leaves no occurrence to take the fields from.
  gone.exdates = {gone.start, gone.start + kDay};
  ev = series_for_event(gone, 1, 2);
  EXPECT_EQ(ev.subject, "cancelled series");
  EXPECT_EQ(ev.start, gone.start);
  EXPECT_EQ(ev.end, gone.end);
  EXPECT_FALSE(ev.occurrence_start);
  EXPECT_EQ(ev.folder_id, 2);

  // Floating times of a series without occurrences go through the viewer's zone.
  Series floating = gone;
  floating.time_basis = TimeBasis::floating();
  floating.start = wall(2026, 2, 1, 10);
  floating.end = floating.start + kHour;
  // Exclusions of a floating series are wall times like its start; they have to match it for the
  // series to stay empty.
  floating.exdates = {floating.start, floating.start + kDay};
  ev = series_for_event(floating, 1, 2, berlin);
  // Berlin is at UTC+1 in February, so 10:00 on the clock is reported as 09:00 UTC.
  EXPECT_EQ(ev.start, berlin.local_to_utc(wall(2026, 2, 1, 10)));
  EXPECT_FALSE(ev.timezone);
}

}  // namespace
}  // namespace morvane::calendar
