// Round trips whose other end nobody here wrote: a table of contacts and events is exported,
// read by python3-vobject, python3-icalendar and libical, compared with what was exported, and
// their own serialisation of the same objects is read back and compared with the table.
#include <gtest/gtest.h>
#include <unistd.h>

#ifdef MORVANE_HAVE_LIBICAL
#include <libical/ical.h>
#endif

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "morvane/calendar/ics.hpp"
#include "morvane/calendar/vcard.hpp"
#include "morvane/calendar/vcard_reader.hpp"
#include "morvane/model/datetime.hpp"
#include "morvane/testing/temp_dir.hpp"

namespace morvane::calendar {
namespace {

using model::Contact;
using model::Phone;
using model::PostalAddress;

// US separates the fields of a row and RS the items inside one field, so commas, semicolons and
// backslashes in the values need no escaping there.
constexpr char US = '\x1f', RS = '\x1e';
constexpr std::int64_t kHour = 3'600'000;

// Milliseconds of the given clock fields with no zone applied. For a zoned series the table passes
// UTC fields, so the result is an instant; for floating and all-day series it is the wall clock
// itself.
std::int64_t wall(std::int64_t y, unsigned m, unsigned d, int hh = 0, int mm = 0) {
  return IcsDateTime{{y, m, d}, static_cast<std::uint32_t>(hh * 3600 + mm * 60), false}.wallclock_ms();
}
// The name has to be one the lookup knows, since the result is dereferenced at once.
Zone zone(std::string_view n) { return *iana_zone_by_name(n); }

// ---- the table ----

// Kinds as the writer's TYPE values (full Unicode upper-casing).
const std::map<std::string, std::string> kKindTypes = {
    {"mobile", "MOBILE"}, {"work", "WORK"}, {"home", "HOME"},     {"fax", "FAX"},
    {"other", "OTHER"},   {"büro", "BÜRO"}, {"κινητό", "ΚΙΝΗΤΌ"}, {"daheim", "DAHEIM"}};

// Each field depends on the row number through its own modulus, so present, absent and awkward
// values meet in many combinations. Row 7, for example, is "Zoë" "C;D" with a suffix, three
// phones, the company "Acme; Inc.", a birthday of 1967-08-15 and notes, but no middle name or job
// title.
std::vector<Contact> contact_table() {
  const char* given[] = {"Ann", "Zoë", "Jean-Luc", "Ωμέγα", "O'Neil", "李"};
  const char* family[] = {"Lee", "C;D", "Müller, Jr", "Back\\slash", "Ελληνικά", "王"};
  const char* kinds[] = {"mobile", "work", "home", "fax", "other", "büro", "κινητό", "daheim"};
  std::vector<Contact> out;
  for (int i = 0; i < 96; ++i) {
    Contact c;
    c.first_name = given[i % 6];
    c.last_name = family[(i / 6) % 6];
    c.display_name = *c.first_name + " " + *c.last_name + (i % 5 == 0 ? ", \"the\"; one" : "");
    if (i % 3 == 0) c.middle_name = i % 2 ? "M,N" : "Q.";
    if (i % 4 == 0) c.name_prefix = "Dr.";
    if (i % 7 == 0) c.name_suffix = "Jr.; III";
    if (i % 2 == 0) c.emails.push_back("p" + std::to_string(i) + "@example.com");
    if (i % 5 == 1) c.emails.push_back("second" + std::to_string(i) + "@example.org");
    // Zero to three phones with consecutive kinds, so a contact never repeats a kind. Row 3 gets
    // fax, other and büro. A kind added here also needs an entry in kKindTypes, or card_row
    // throws.
    for (int k = 0; k < i % 4; ++k) c.phones.push_back(Phone{kinds[(i + k) % 8], "+1 555 01" + std::to_string(10 + k)});
    if (i % 3 != 2) c.company = i % 2 ? "Acme; Inc." : "Zeta, Ltd";
    // Rows such as 5 have a department but no company, which leaves the first ORG unit empty while
    // the second is set.
    if (i % 4 == 1) c.department = "R&D\\East";
    if (i % 6 == 0) c.job_title = "Head, Sales; North";
    if (i % 2 == 1)
      c.addresses.push_back(PostalAddress{i % 4 == 1 ? "home" : "work", "1 Main St; Flat " + std::to_string(i),
                                          "Town, North", std::nullopt, "1234" + std::to_string(i % 10), "Ελλάδα"});
    if (i % 8 == 3)
      c.addresses.push_back(PostalAddress{"other", std::nullopt, "Nowhere", "ST", std::nullopt, std::nullopt});
    // The month stays within 1 to 9, which is why the fixed "-0" gives a valid two-digit month;
    // the year stays within 1960 to 1999.
    if (i % 5 == 2) c.birthday = "19" + std::to_string(60 + i % 40) + "-0" + std::to_string(1 + i % 9) + "-15";
    if (i % 3 == 1) c.notes = "Line one\nline two, with; marks \\ and ünïcödé";
    out.push_back(std::move(c));
  }
  return out;
}

// The dtstamp is fixed and differs from the one in options(), so a series only reads back equal if
// its own stamp survives the trip.
Series event(std::string uid, TimeBasis basis, std::int64_t start, std::int64_t end) {
  Series s;
  s.uid = std::move(uid);
  s.summary = "Plain";
  s.time_basis = std::move(basis);
  s.start = start;
  s.end = end;
  s.dtstamp = wall(2024, 1, 1, 12);
  return s;
}

std::vector<Series> event_table() {
  const TimeBasis ny = TimeBasis::zoned(zone("America/New_York"));
  const TimeBasis berlin = TimeBasis::zoned(zone("Europe/Berlin"));
  std::vector<Series> v;
  Series weekly = event("weekly@x", berlin, wall(2024, 3, 4, 8), wall(2024, 3, 4, 9));
  weekly.rrule = RRule{};
  weekly.rrule->freq = RRuleFreq::Weekly;
  weekly.rrule->end = RRuleEnd::with_count(30);
  weekly.rrule->by_day = {{0, 1}, {0, 3}};
  // Both are Wednesdays at 09:00 in Berlin: 08:00 UTC in winter time and 07:00 UTC in summer time.
  // Using 08:00 for the April date would name 10:00 local, where the series has no occurrence.
  weekly.exdates = {wall(2024, 3, 13, 8), wall(2024, 4, 3, 7)};  // one before, one after the spring change
  weekly.location = "Raum 1, Haus; B";
  weekly.categories = {"Work", "Planung"};  // a comma inside a category is lost by both peers
  weekly.reminder_minutes = 15;
  v.push_back(weekly);
  Series floating = event("floating@x", TimeBasis::floating(), wall(2024, 5, 1, 9), wall(2024, 5, 1, 10, 30));
  floating.rrule = RRule{};
  floating.rrule->freq = RRuleFreq::Daily;
  // The limit is exactly the start of the 10 May occurrence, and UNTIL is inclusive, so the series
  // has ten days.
  floating.rrule->end = RRuleEnd::with_until(wall(2024, 5, 10, 9));
  floating.description = "multi\nline; with, marks \\ here";
  v.push_back(floating);
  // The end of an all-day event is exclusive, so 1 March makes this one day long, on a leap day.
  Series allday = event("allday@x", TimeBasis::all_day(), wall(2024, 2, 29), wall(2024, 3, 1));
  allday.rrule = RRule{};
  allday.rrule->freq = RRuleFreq::Yearly;
  v.push_back(allday);
  Series meeting = event("meeting@x", ny, wall(2025, 1, 6, 20), wall(2025, 1, 6, 21));
  meeting.summary = "Weekly sync — 出張";
  meeting.rrule = RRule{};
  meeting.rrule->freq = RRuleFreq::Weekly;
  meeting.rrule->end = RRuleEnd::with_count(10);
  meeting.organizer = model::Addr{std::string("Boss, The"), "boss@x"};
  meeting.attendees = {{{std::string("Doe; Jane"), "jane@x"}, model::AttendeeStatus::NotResponded, model::AttendeeKind::Required},
                       {{std::nullopt, "me@x"}, model::AttendeeStatus::Accepted, model::AttendeeKind::Optional}};
  meeting.is_meeting = 1;
  meeting.sequence = 2;
  Override moved;
  // The recurrence id is the original start of the second occurrence, not the moved one; it ties
  // the override to its place in the series. Location and description stay unset, so event_rows
  // takes them from the series.
  moved.recurrence_id = wall(2025, 1, 13, 20);
  moved.start = wall(2025, 1, 13, 22);
  moved.end = wall(2025, 1, 13, 23);
  moved.summary = "Moved";
  meeting.overrides.push_back(moved);
  meeting.exdates = {wall(2025, 1, 20, 20)};
  v.push_back(meeting);
  Series untitled = event("untitled@x", TimeBasis::zoned(Zone::utc()), wall(2024, 6, 1, 9), wall(2024, 6, 1, 10));
  untitled.summary.clear();
  untitled.reminder_minutes = 10;
  v.push_back(untitled);
  // New York's fall-back day, 3 November 2024: 01:30 is 05:30 UTC, then again 06:30 UTC.
  const std::int64_t first = wall(2024, 11, 3, 5, 30);
  // The start and end of across@x both read 01:30 in New York, an hour apart. second@x runs from
  // the later 01:30 to 02:30, and into@x from 00:30 to the earlier 01:30. A text giving only local
  // time and zone cannot tell the two 01:30s apart.
  v.push_back(event("across@x", ny, first, first + kHour));
  v.push_back(event("second@x", ny, first + kHour, first + 2 * kHour));
  v.push_back(event("into@x", ny, first - kHour, first));
  Series daily = event("daily@x", ny, wall(2024, 11, 1, 5, 30), wall(2024, 11, 1, 6));
  daily.rrule = RRule{};
  daily.rrule->freq = RRuleFreq::Daily;
  daily.rrule->end = RRuleEnd::with_count(5);
  // This is 06:30 UTC, the second 01:30 of that day, so the exception too falls on a repeated wall
  // clock time.
  daily.exdates = {first + kHour};
  v.push_back(daily);
  // Summer time ends in Sydney at 16:00 UTC that day, so start and end both read 02:30 local on 7
  // April.
  Series sydney = event("sydney@x", TimeBasis::zoned(zone("Australia/Sydney")), wall(2024, 4, 6, 15, 30), wall(2024, 4, 6, 16, 30));
  sydney.summary = std::string(120, 'x') + " long enough to be folded";
  v.push_back(sydney);
  return v;
}

// ---- what the oracles should find ----

std::string opt(const std::optional<std::string>& s) { return s.value_or(""); }

// Builds the row the Python script should print for one contact, so the field order here has to
// match the script's. An absent value and an empty one look alike in a row; only the comparison of
// whole contacts tells them apart.
std::string card_row(const Contact& c) {
  std::string r = "CARD";
  for (const std::string& f : {c.display_name, opt(c.last_name), opt(c.first_name), opt(c.middle_name), opt(c.name_prefix),
                               opt(c.name_suffix)})
    r += US + f;
  // Writes the leading US even for an empty list, which keeps the number of fields the same for
  // every contact.
  auto list = [&](const std::vector<std::string>& items) {
    r += US;
    for (std::size_t i = 0; i < items.size(); ++i) r += (i ? std::string(1, RS) : std::string()) + items[i];
  };
  list(c.emails);
  std::vector<std::string> tels;
  for (const auto& p : c.phones) tels.push_back(kKindTypes.at(p.kind) + "=" + p.number);
  list(tels);
  // vobject drops an ORG's empty last unit.
  list(c.department ? std::vector<std::string>{opt(c.company), *c.department}
       : c.company  ? std::vector<std::string>{*c.company}
                    : std::vector<std::string>{});
  r += US + opt(c.job_title);
  std::vector<std::string> adrs;
  // The two empty parts after "=" are ADR's post office box and extended address, which the table
  // never sets. An address with only city and region gives "OTHER=|||Nowhere|ST||".
  for (const auto& a : c.addresses)
    adrs.push_back(kKindTypes.at(a.kind) + "=||" + opt(a.street) + "|" + opt(a.city) + "|" + opt(a.region) + "|" +
                   opt(a.postal_code) + "|" + opt(a.country));
  list(adrs);
  r += US + opt(c.birthday) + US + opt(c.notes);
  return r;
}

// Gives a time in the form its basis can support: a date, a local time without the trailing Z, or
// epoch seconds. The start of across@x becomes "1730611800", which stays distinct from the second
// 01:30, "1730615400".
std::string when(std::int64_t ms, const TimeBasis& b) {
  const std::string utc = model::format_ical_utc(ms);
  switch (b.kind) {
    case TimeBasis::Kind::AllDay: return "D:" + utc.substr(0, 8);
    case TimeBasis::Kind::Floating: return "F:" + utc.substr(0, 15);
    case TimeBasis::Kind::Zoned: break;
  }
  return std::to_string(ms / 1000);
}

// Gives one row for the series and then one for each override, in the order the exported VEVENTs
// are expected. The fields are the tag, uid, summary, start, end, exceptions, recurrence id,
// location and description; the libical test picks uid, start and end by position.
std::vector<std::string> event_rows(const Series& s) {
  const TimeBasis& b = s.time_basis;
  std::string ex;
  std::vector<std::string> exs;
  for (auto x : s.exdates) exs.push_back(when(x, b));
  // Sorting the texts makes the row independent of the order in which the exceptions are stored.
  std::sort(exs.begin(), exs.end());
  for (std::size_t i = 0; i < exs.size(); ++i) ex += (i ? std::string(1, RS) : std::string()) + exs[i];
  std::vector<std::string> out;
  out.push_back(std::string("EVENT") + US + s.uid + US + s.summary + US + when(s.start, b) + US + when(s.end, b) + US + ex + US +
                US + opt(s.location) + US + opt(s.description));
  for (const auto& o : s.overrides)
    out.push_back(std::string("EVENT") + US + s.uid + US + o.summary.value_or(s.summary) + US + when(o.start, b) + US +
                  when(o.end, b) + US + US + when(o.recurrence_id, b) + US + opt(o.location ? o.location : s.location) +
                  US + opt(o.description ? o.description : s.description));
  return out;
}

// A file that cannot be opened reads as empty text, so it shows up later as a mismatch in the
// caller.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t from = 0;
  while (from < text.size()) {
    std::size_t end = text.find('\n', from);
    if (end == std::string::npos) end = text.size();
    std::string l = text.substr(from, end - from);
    // Line breaks inside values arrive as this byte and are restored only after the split, so
    // notes of two lines remain one record. "a\x1db\nc\n" gives "a\nb" and "c", with no empty
    // record at the end.
    std::replace(l.begin(), l.end(), '\x1d', '\n');
    out.push_back(std::move(l));
    from = end + 1;
  }
  return out;
}

// Compares by position, so one lost contact shifts those after it. The number is only printed; the
// equality checks beside it decide the test.
std::size_t equal_count(const std::vector<Contact>& a, const std::vector<Contact>& b) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) n += a[i] == b[i];
  return n;
}

WriteOptions options() {
  WriteOptions o;
  o.dtstamp = wall(2026, 1, 1);
  return o;
}

// Series compare as values; a difference is shown as the two texts of the series.
void expect_same_series(const std::vector<Series>& got, const std::vector<Series>& want, std::string_view who) {
  // Stops before the loop could index past the end of got. It leaves only this function, so the
  // calling test carries on.
  ASSERT_EQ(got.size(), want.size()) << who;
  for (std::size_t i = 0; i < want.size(); ++i)
    if (!(got[i] == want[i]))
      ADD_FAILURE() << who << ": " << want[i].uid << " differs\n--- read back\n"
                    << write_ics(std::span(&got[i], 1), options()) << "--- exported\n"
                    << write_ics(std::span(&want[i], 1), options());
}

// Both modules are imported in one command, so a missing one fails the check. The interpreter path
// is the same as in the command the test runs later.
bool have_python_oracles() {
  return access("/usr/bin/python3", X_OK) == 0 &&
         std::system("/usr/bin/python3 -c 'import vobject, icalendar' >/dev/null 2>&1") == 0;
}

TEST(PimOracles, OwnExportsReadBackEqual) {
  const auto contacts = contact_table();
  const auto back = read_vcards(write_vcards(contacts));
  std::cout << "contacts equal after export and import: " << equal_count(contacts, back) << " of " << contacts.size() << "\n";
  EXPECT_EQ(back, contacts);
  const auto events = event_table();
  auto parsed = parse_ics(write_ics(events, options()), {});
  ASSERT_TRUE(parsed.has_value());
  expect_same_series(parsed->series, events, "our own reader");
}

TEST(PimOracles, PythonReadersFindWhatWasExportedAndWriteWhatWeRead) {
  if (!have_python_oracles()) GTEST_SKIP() << "python3-vobject or python3-icalendar not installed";
  const morvane::testing::TempDir dir("pim-oracles");
  const auto contacts = contact_table();
  const auto events = event_table();
  // Each stream is a temporary that is flushed and closed at the end of its statement, so both
  // files are complete before the script starts.
  std::ofstream(dir.path() / "in.vcf", std::ios::binary) << write_vcards(contacts);
  std::ofstream(dir.path() / "in.ics", std::ios::binary) << write_ics(events, options());
  // The script path is relative, so the test has to run from the directory that holds tests/data.
  const std::string cmd = "/usr/bin/python3 tests/data/pim_oracles.py " + (dir.path() / "in.vcf").string() + " " +
                          (dir.path() / "in.ics").string() + " " + (dir.path() / "out.vcf").string() + " " +
                          (dir.path() / "out.ics").string() + " > " + (dir.path() / "values.txt").string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);

  std::vector<std::string> want;
  // All contacts come first and then all events, because the records are compared by index with
  // the script's output.
  for (const auto& c : contacts) want.push_back(card_row(c));
  for (const auto& s : events)
    for (auto& r : event_rows(s)) want.push_back(std::move(r));
  const auto got = lines(slurp(dir.path() / "values.txt"));
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "record " << i;

  const auto cards_back = read_vcards(slurp(dir.path() / "out.vcf"));
  std::cout << "contacts equal after export, vobject and import: " << equal_count(contacts, cards_back) << " of "
            << contacts.size() << "\n";
  EXPECT_EQ(cards_back, contacts);
  auto parsed = parse_ics(slurp(dir.path() / "out.ics"), {});
  ASSERT_TRUE(parsed.has_value());
  expect_same_series(parsed->series, events, "icalendar's text");
}

#ifdef MORVANE_HAVE_LIBICAL
// libical finds every VEVENT's instants as exported, and its own text of the calendar reads back
// as the same series.
TEST(PimOracles, LibicalFindsTheInstantsAndWritesWhatWeRead) {
  const auto events = event_table();
  const std::string ics = write_ics(events, options());
  icalcomponent* cal = icalparser_parse_string(ics.c_str());
  ASSERT_NE(cal, nullptr);
  // libical can return a component even when parts of the text were wrong and records those as
  // errors inside it, so a non-null result is not enough.
  EXPECT_EQ(icalcomponent_count_errors(cal), 0);
  // Produces the same texts as when(), from libical's reading. Dates are tested first; a TZID is
  // then resolved through the calendar's own VTIMEZONE, so the exported zone rules are tested as
  // well. What has neither a TZID nor UTC is floating.
  auto instant = [&](icalproperty* p, icaltimetype t) -> std::string {
    if (icaltime_is_date(t)) return "D:" + std::string(icaltime_as_ical_string(t)).substr(0, 8);
    if (icalparameter* tzp = icalproperty_get_first_parameter(p, ICAL_TZID_PARAMETER))
      return std::to_string(icaltime_as_timet_with_zone(t, icalcomponent_get_timezone(cal, icalparameter_get_tzid(tzp))));
    if (icaltime_is_utc(t)) return std::to_string(icaltime_as_timet_with_zone(t, icaltimezone_get_utc_timezone()));
    return "F:" + std::string(icaltime_as_ical_string(t)).substr(0, 15);
  };
  std::vector<std::string> want, got;
  for (const auto& s : events)
    for (const auto& row : event_rows(s)) {
      // UID, DTSTART and DTEND of each row.
      std::vector<std::string> f;
      std::size_t from = 0;
      // Keeps only fields followed by a separator, so the description at the end is left out; only
      // positions 1, 3 and 4 are used.
      for (std::size_t at; (at = row.find(US, from)) != std::string::npos; from = at + 1) f.push_back(row.substr(from, at - from));
      want.push_back(f[1] + " " + f[3] + " " + f[4]);
    }
  for (icalcomponent* ev = icalcomponent_get_first_component(cal, ICAL_VEVENT_COMPONENT); ev;
       ev = icalcomponent_get_next_component(cal, ICAL_VEVENT_COMPONENT)) {
    icalproperty* ds = icalcomponent_get_first_property(ev, ICAL_DTSTART_PROPERTY);
    icalproperty* de = icalcomponent_get_first_property(ev, ICAL_DTEND_PROPERTY);
    ASSERT_NE(ds, nullptr);
    ASSERT_NE(de, nullptr);
    got.push_back(std::string(icalcomponent_get_uid(ev)) + " " + instant(ds, icalproperty_get_dtstart(ds)) + " " +
                  instant(de, icalproperty_get_dtend(de)));
  }
  EXPECT_EQ(got, want);
  // Copied into a string because libical owns the returned buffer and reuses it.
  const std::string theirs = icalcomponent_as_ical_string(cal);
  icalcomponent_free(cal);
  auto parsed = parse_ics(theirs, {});
  ASSERT_TRUE(parsed.has_value());
  expect_same_series(parsed->series, events, "libical's text");
}
#endif

}  // namespace
}  // namespace morvane::calendar
