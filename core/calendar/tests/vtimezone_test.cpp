/*
 * Checks how a VTIMEZONE component is reduced to a standard offset and, where its blocks recur
 * yearly, a daylight offset with a start and an end rule. Most tests parse iCalendar text with vtz
 * and pass the component to read_vtimezone; BlockRules builds single blocks by hand for
 * rule_from_vtimezone_block. Offsets and times of day are expected in seconds, so -0500 becomes
 * -18000 and 02:00 becomes 7200.
 */
#include <gtest/gtest.h>

#include "morvane/calendar/ics.hpp"

namespace morvane::calendar {
namespace {

// One VTIMEZONE from the given blocks.
IcsComponent vtz(std::string_view body) {
  // The body must end in a line break, or END:VTIMEZONE would run into its last line.
  const std::string text = "BEGIN:VTIMEZONE\n" + std::string(body) + "END:VTIMEZONE\n";
  auto top = ics_content_lines(text);
  return top.at(0);
}

constexpr std::string_view kNewYork =
    "TZID:America/New_York\n"
    "BEGIN:STANDARD\nDTSTART:19701101T020000\nRRULE:FREQ=YEARLY;BYMONTH=11;BYDAY=1SU\n"
    "TZOFFSETFROM:-0400\nTZOFFSETTO:-0500\nEND:STANDARD\n"
    "BEGIN:DAYLIGHT\nDTSTART:19700308T020000\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=2SU\n"
    "TZOFFSETFROM:-0500\nTZOFFSETTO:-0400\nEND:DAYLIGHT\n";

TEST(Vtimezone, NewYorkEqualsTheDerivedRules) {
  auto r = read_vtimezone(vtz(kNewYork));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->standard_offset, -18'000);
  ASSERT_TRUE(r->daylight);
  EXPECT_EQ(r->daylight->offset, -14'400);
  EXPECT_EQ(r->daylight->start, (TransitionRule{3, 2, 0, std::nullopt, 7200}));
  EXPECT_EQ(r->daylight->end, (TransitionRule{11, 1, 0, std::nullopt, 7200}));
  const ZoneRules derived = zone_rule_transitions(*iana_zone_by_name("America/New_York"), 2026);
  EXPECT_EQ(r->daylight, derived.daylight);
}

TEST(Vtimezone, LatestBlockWinsOverHistory) {
  // The daylight block of 2007 stands before the one of 1967, so the choice must go by DTSTART and
  // not by position; taking the last block read would give April instead of March.
  auto r = read_vtimezone(vtz(
      "TZID:X\n"
      "BEGIN:DAYLIGHT\nDTSTART:20070311T020000\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=2SU\nTZOFFSETTO:-0400\nEND:DAYLIGHT\n"
      "BEGIN:DAYLIGHT\nDTSTART:19670430T020000\nRRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=4\nTZOFFSETTO:-0400\nEND:DAYLIGHT\n"
      "BEGIN:STANDARD\nDTSTART:19701025T030000\nRRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=10\nTZOFFSETTO:-0500\nEND:STANDARD\n"));
  ASSERT_TRUE(r && r->daylight);
  EXPECT_EQ(r->daylight->start, (TransitionRule{3, 2, 0, std::nullopt, 7200}));
  EXPECT_EQ(r->daylight->end, (TransitionRule{10, 5, 0, std::nullopt, 10800}));
}

TEST(Vtimezone, BlockRules) {
  struct Case {
    std::string_view rrule;
    std::string_view dtstart;
    TransitionRule want;
  };
  // The expected fields are month, week, weekday (0 is Sunday), fixed day and time of day, the
  // last taken from DTSTART. Week 5 stands for the last one. A Sunday within days 8 to 14 is the
  // second, and one within -7 to -1 is the last. Without BYMONTH the month comes from DTSTART, and
  // plain FREQ=YEARLY takes the day from there too.
  const Case cases[] = {
      {"FREQ=YEARLY;BYDAY=SU;BYMONTHDAY=8,9,10,11,12,13,14;BYMONTH=3", "19700308T020000",
       {3, 2, 0, std::nullopt, 7200}},
      {"FREQ=YEARLY;BYDAY=SU;BYMONTHDAY=-7,-6,-5,-4,-3,-2,-1;BYMONTH=10", "19701025T030000",
       {10, 5, 0, std::nullopt, 10800}},
      {"FREQ=YEARLY;BYDAY=-2SU", "19700415T010000", {4, 5, 0, std::nullopt, 3600}},
      {"FREQ=YEARLY;BYDAY=7SU;BYMONTH=2", "19700415T000000", {2, 5, 0, std::nullopt, 0}},
      {"FREQ=YEARLY;BYMONTH=3;BYMONTHDAY=21", "19700321T000000", {3, 0, 0, 21u, 0}},
      {"FREQ=YEARLY", "19700922T000000", {9, 0, 0, 22u, 0}},
  };
  for (const auto& c : cases) {
    IcsComponent b;
    b.name = "DAYLIGHT";
    b.properties.push_back({"DTSTART", {}, std::string(c.dtstart)});
    b.properties.push_back({"RRULE", {}, std::string(c.rrule)});
    auto r = rule_from_vtimezone_block(b);
    ASSERT_TRUE(r) << c.rrule;
    EXPECT_EQ(*r, c.want) << c.rrule;
  }
}

TEST(Vtimezone, FixedOffsetsAndFailures) {
  // Blocks without an RRULE give a fixed offset: the later STANDARD block wins with +0400, and the
  // DAYLIGHT block adds no daylight rules.
  auto rdates = read_vtimezone(vtz(
      "TZID:R\nBEGIN:STANDARD\nDTSTART:19800101T000000\nRDATE:19800101T000000\nTZOFFSETTO:+0300\nEND:STANDARD\n"
      "BEGIN:STANDARD\nDTSTART:19900101T000000\nTZOFFSETTO:+0400\nEND:STANDARD\n"
      "BEGIN:DAYLIGHT\nDTSTART:19900601T000000\nRDATE:19900601T000000\nTZOFFSETTO:+0500\nEND:DAYLIGHT\n"));
  ASSERT_TRUE(rdates);
  EXPECT_EQ(rdates->standard_offset, 4 * 3600);
  EXPECT_FALSE(rdates->daylight);
  // With no STANDARD block, the offset of the daylight block becomes the standard offset.
  auto only_daylight = read_vtimezone(vtz("TZID:D\nBEGIN:DAYLIGHT\nDTSTART:19700101T000000\nTZOFFSETTO:+0200\nEND:DAYLIGHT\n"));
  ASSERT_TRUE(only_daylight);
  EXPECT_EQ(only_daylight->standard_offset, 7200);

  const std::string_view failing[] = {
      "BEGIN:STANDARD\nDTSTART:19700101T000000\nTZOFFSETTO:+0100\nEND:STANDARD\n",  // no TZID
      "TZID:A\nBEGIN:STANDARD\nDTSTART:19700101T000000\nEND:STANDARD\n",           // no TZOFFSETTO
      "TZID:A\n",                                                                   // no blocks
      "TZID:A\nBEGIN:STANDARD\nDTSTART:19701025T030000\nRRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=10\nTZOFFSETTO:+0100\n"
      "END:STANDARD\nBEGIN:DAYLIGHT\nDTSTART:19700329T020000\nRRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=3\n"
      "TZOFFSETTO:x\nEND:DAYLIGHT\n",  // unreadable daylight offset rejects the whole zone
      "TZID:A\nBEGIN:STANDARD\nDTSTART:19701025T030000\nRRULE:BYDAY=-1SU;BYMONTH=10\nTZOFFSETTO:+0100\n"
      "END:STANDARD\nBEGIN:DAYLIGHT\nDTSTART:19700329T020000\nRRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=3\n"
      "TZOFFSETTO:+0200\nEND:DAYLIGHT\n",  // RRULE without FREQ
  };
  for (auto body : failing) EXPECT_FALSE(read_vtimezone(vtz(body))) << body;
}

}  // namespace
}  // namespace morvane::calendar
