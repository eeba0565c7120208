/*
 * Feeds small iCalendar texts to ics_content_lines and checks the component tree it returns, then
 * passes single properties from such trees to the value readers. The first tests cover line ends,
 * folding, parameters and tolerance of unbalanced or deeply nested blocks. The later ones cover
 * dates, zones, periods, lists and text escaping, so a failure in the line tests usually brings
 * these down too. Expected times are built by wall().
 */
#include <gtest/gtest.h>

#include "morvane/calendar/ics.hpp"

namespace morvane::calendar {
namespace {

constexpr std::int64_t kDay = 86'400'000;
// Milliseconds since 1970 of a clock reading, with no zone applied. Expected UTC instants use it
// too, with the offset already worked into the hour.
std::int64_t wall(std::int64_t y, unsigned m, unsigned d, int hh = 0, int mm = 0) {
  return IcsDateTime{{y, m, d}, static_cast<std::uint32_t>(hh * 3600 + mm * 60), false}.wallclock_ms();
}

// at(0) throws on an empty list, so a failed size check ends the test instead of reading past the
// end.
IcsComponent only(const std::vector<IcsComponent>& v) {
  EXPECT_EQ(v.size(), 1u);
  return v.at(0);
}

TEST(IcsContentLines, LineEndsBomAndUnfolding) {
  // The folds start with a space and a tab, and the blank line between them does not end the
  // property: a, b and c join into "abc".
  const std::string lf = "BEGIN:VEVENT\nDESCRIPTION:a\n b\n\n\tc\nEND:VEVENT\n";
  std::string crlf;
  for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  for (const std::string& text : {lf, crlf, "\xEF\xBB\xBF\xEF\xBB\xBF" + lf}) {
    const IcsComponent ev = only(ics_content_lines(text));
    EXPECT_EQ(ev.name, "VEVENT");
    ASSERT_EQ(ev.properties.size(), 1u);
    EXPECT_EQ(ev.properties[0].value, "abc");
  }
  // A lone CR is not a line end.
  EXPECT_EQ(only(ics_content_lines("BEGIN:X\rSUMMARY:y\n")).name, "X\rSUMMARY:Y");
}

TEST(IcsContentLines, NamesAndParameters) {
  const auto top = ics_content_lines(
      "begin:vevent\n"
      "dtstart;tzid=Europe/Berlin:20240301T090000\n"
      "ATTENDEE;CN=\"Doe, John\";ROLE=REQ-PARTICIPANT:mailto:jd\n"
      "X;A=1,2;B:v\n"
      "SUMMARY:a:b;c\n"
      "no separator at all\n"
      "BAD;CN=\"x\"y:z\n"
      "P;CN=a^nb^^c^'d^x:v\n"
      "END:VEVENT\n");
  const IcsComponent ev = only(top);
  EXPECT_EQ(ev.name, "VEVENT");
  // Seven property lines go in. The one without a colon and the one with text after a closing
  // quote are dropped, which leaves five.
  ASSERT_EQ(ev.properties.size(), 5u);
  EXPECT_EQ(ev.properties[0].name, "DTSTART");
  EXPECT_EQ(ev.properties[0].params, (std::vector<std::pair<std::string, std::string>>{{"TZID", "Europe/Berlin"}}));
  EXPECT_EQ(*ev.properties[1].param("cn"), "Doe, John");
  EXPECT_EQ(ev.properties[1].value, "mailto:jd");
  EXPECT_EQ(*ev.properties[2].param("A"), "1,2");
  EXPECT_EQ(*ev.properties[2].param("B"), "");
  EXPECT_EQ(ev.properties[3].value, "a:b;c");
  // ^n becomes a line break, ^^ a caret and ^' a double quote; the unknown pair ^x stays as it is.
  EXPECT_EQ(*ev.properties[4].param("CN"), "a\nb^c\"d^x") << "RFC 6868 decoding";
}

TEST(IcsContentLines, TreeIsTolerant) {
  // END:VCALENDAR inside an open VEVENT closes the VEVENT; the missing ENDs are supplied.
  const auto top = ics_content_lines("BEGIN:VCALENDAR\nBEGIN:VEVENT\nUID:1\nEND:VCALENDAR\nBEGIN:VEVENT\nUID:2\n");
  const IcsComponent cal = only(top);
  EXPECT_EQ(cal.name, "VCALENDAR");
  ASSERT_EQ(cal.children.size(), 2u);
  EXPECT_EQ(cal.children[1].properties.at(0).value, "2");
  // A stray END and a property outside an open component leave nothing behind.
  EXPECT_TRUE(ics_content_lines("END:VEVENT\nX:1\n").empty());
}

TEST(IcsContentLines, NestingIsCapped) {
  // A deep hostile nest must not grow the tree (and the recursion of its readers) without bound.
  std::string text;
  for (int i = 0; i < 20'000; ++i) text += "BEGIN:X\n";
  text += "SUMMARY:deep\n";
  const auto top = ics_content_lines(text);
  std::size_t depth = 0;
  const IcsComponent* c = &top.at(0);
  while (!c->children.empty()) {
    c = &c->children[0];
    ++depth;
  }
  // depth counts the steps below the top component, so depth + 1 is the number of levels.
  EXPECT_LE(depth + 1, kMaxIcsNesting);
  EXPECT_EQ(c->properties.at(0).value, "deep");
  // Balanced ENDs of flattened blocks do not close the kept ones.
  std::string balanced;
  for (std::size_t i = 0; i < kMaxIcsNesting + 5; ++i) balanced += "BEGIN:X\n";
  for (std::size_t i = 0; i < kMaxIcsNesting + 5; ++i) balanced += "END:X\n";
  balanced += "BEGIN:Y\nEND:Y\n";
  EXPECT_EQ(ics_content_lines(balanced).size(), 2u);
}

TEST(IcsContentLines, TimeValues) {
  BlockZones none;
  BlockZones wr;
  wr.default_zone = iana_zone_by_name("America/New_York");
  auto line = [](std::string_view text) { return only(ics_content_lines("BEGIN:V\n" + std::string(text) + "\n")).properties.at(0); };
  for (auto t : {"DTSTART;VALUE=DATE:20240301", "DTSTART:20240301"}) {
    auto v = read_time_value(line(t), none);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->basis.kind, TimeBasis::Kind::AllDay);
    EXPECT_EQ(v->ms, wall(2024, 3, 1));
  }
  auto utc = read_time_value(line("DTSTART:20240301T090000Z"), none);
  EXPECT_EQ(utc->basis.kind, TimeBasis::Kind::Zoned);
  EXPECT_EQ(utc->basis.zone.name(), "UTC");
  auto unknown = line("DTSTART;TZID=Mars/Base:20240301T090000");
  EXPECT_EQ(read_time_value(unknown, none)->basis.kind, TimeBasis::Kind::Floating);
  auto in_wr = read_time_value(unknown, wr);
  EXPECT_EQ(in_wr->basis.zone.name(), "America/New_York");
  // 09:00 in New York on 1 March is UTC-5, hence 14:00 UTC. The default zone serves an unknown
  // TZID, but not a time without TZID, as the next check shows.
  EXPECT_EQ(in_wr->ms, wall(2024, 3, 1, 14));
  EXPECT_EQ(read_time_value(line("DTSTART:20240301T090000"), wr)->basis.kind, TimeBasis::Kind::Floating);

  const TimeBasis berlin = TimeBasis::zoned(*iana_zone_by_name("Europe/Berlin"));
  const TimeValue date{wall(2024, 3, 5), TimeBasis::all_day()};
  // A date has no time of day, so the third argument supplies it: 09:00 in Berlin is 08:00 UTC.
  EXPECT_EQ(convert_time_value(date, berlin, 9 * 3'600'000), wall(2024, 3, 5, 8));
  // 23:30 UTC is already 00:30 on 6 March in Berlin, so both the date and the floating time come
  // from the next day.
  const TimeValue at{wall(2024, 3, 5, 23, 30), berlin};
  EXPECT_EQ(convert_time_value(at, TimeBasis::all_day(), 0), wall(2024, 3, 6));
  EXPECT_EQ(convert_time_value(at, TimeBasis::floating(), 0), wall(2024, 3, 6, 0, 30));

  // A period counts by its start, and the empty item between the commas is skipped.
  auto periods = split_date_list(line("RDATE;VALUE=PERIOD:20240301T090000Z/PT1H,,20240302T090000Z/20240302T100000Z"), none);
  ASSERT_EQ(periods.size(), 2u);
  EXPECT_EQ(periods[1].ms, wall(2024, 3, 2, 9));
}

TEST(IcsContentLines, TextValues) {
  const auto c = only(ics_content_lines("BEGIN:V\nCATEGORIES:Work, ,Travel\nCATEGORIES:x\\,y\nSUMMARY:\nSUMMARY:second\n"));
  // Both CATEGORIES lines are merged, the blank item is dropped and an escaped comma does not
  // split.
  EXPECT_EQ(split_text_list(c, "categories"), (std::vector<std::string>{"Work", "Travel", "x,y"}));
  EXPECT_FALSE(text_prop(c, "SUMMARY")) << "an empty first SUMMARY counts as absent";
  const std::string raw = "a;b,c\\d\r\ne";
  EXPECT_EQ(escape_text(raw), "a\\;b\\,c\\\\d\\ne");
  EXPECT_EQ(unescape_text(escape_text(raw)), "a;b,c\\d\ne");
  // \N is a line break like \n, an unknown escape keeps its letter, and a lone backslash at the
  // end vanishes.
  EXPECT_EQ(unescape_text("x\\N\\q\\"), "x\nq");
}

}  // namespace
}  // namespace morvane::calendar
