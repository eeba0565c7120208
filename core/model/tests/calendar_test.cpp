/*
 * Covers the calendar records and their enumerations: events, event input, recurrences, attendees,
 * meeting answers and range requests. They share one set of rules: output lists every member in a
 * fixed order, objects may leave out members that have a default, and arrays fill members by
 * position and may end early only where the remaining ones have defaults. The error texts are
 * compared word for word, on the direct text way as well as through a parsed value where the two
 * differ. Random records check that writing and reading undo each other.
 */
#include "morvane/model/calendar.hpp"

#include <gtest/gtest.h>

#include "record_testing.hpp"

namespace morvane::model {
namespace {

using namespace testing;
using json::from_text;
using json::from_value;
using json::Value;

TEST(CalendarRecords, RoundTripRandomisedOnBothPathsAndForms) {
  round_trip_randomised<Recurrence>(11);
  round_trip_randomised<Attendee>(12);
  round_trip_randomised<MeetingRespondReq>(13);
  round_trip_randomised<Event>(14);
  round_trip_randomised<EventInput>(15);
  round_trip_randomised<CalendarRangeReq>(16);
  round_trip_randomised<MeetingInfo>(17);
}

// Since arrays are read by position, moving a name in these lists also changes which element feeds
// which member. The boundary counts further down follow from the same order.
TEST(CalendarRecords, WriteKeysInDeclaredOrder) {
  EXPECT_EQ(keys_of(json::to_string(Event{})),
            "id,account_id,folder_id,uid,subject,location,start,end,all_day,timezone,organizer,"
            "attendees,recurrence,reminder_minutes,busy_status,body_text,is_meeting,response,"
            "occurrence_start,sensitivity,status,rev,body_html");
  EXPECT_EQ(keys_of(json::to_string(EventInput{})),
            "account_id,id,folder_id,subject,location,start,end,all_day,timezone,attendees,"
            "recurrence,reminder_minutes,busy_status,body_text,sensitivity,occurrence_start,scope,"
            "base_rev,body_html,confirm_orphans");
  EXPECT_EQ(keys_of(json::to_string(MeetingInfo{})),
            "start,end,location,organizer,all_day,event_id,response");
  EXPECT_EQ(keys_of(json::to_string(MeetingRespondReq{})),
            "account_id,id,response,from_message,occurrence_start,send,comment");
  EXPECT_EQ(keys_of(json::to_string(CalendarRangeReq{})), "account_id,folder_id,start,end");
}

// Only three members are set, so the text shows what all the others start as: optionals null, the
// list empty, sensitivity normal and status confirmed.
TEST(Event, EmptyEventWritesEveryMemberWithNullsAndNames) {
  Event e;
  e.id = 5;
  e.uid = "u";
  e.busy_status = BusyStatus::OutOfOffice;
  EXPECT_EQ(json::to_string(e),
            R"({"id":5,"account_id":0,"folder_id":0,"uid":"u","subject":"","location":null,)"
            R"("start":0,"end":0,"all_day":false,"timezone":null,"organizer":null,"attendees":[],)"
            R"("recurrence":null,"reminder_minutes":null,"busy_status":"out_of_office",)"
            R"("body_text":null,"is_meeting":false,"response":null,"occurrence_start":null,)"
            R"("sensitivity":"normal","status":"confirmed","rev":0,"body_html":null})");
}

TEST(Event, ObjectFormDefaultsAndMissingFields) {
  // Holds every required member except the attendees, so each case below adds exactly what it is
  // about.
  const std::string base =
      R"("id":1,"account_id":2,"folder_id":3,"uid":"u","subject":"s","start":10,"end":20,)"
      R"("all_day":false,"busy_status":"busy","is_meeting":true)";
  // Sensitivity, status and revision are left out here and must come back as their defaults, not
  // as errors.
  auto e = from_text<Event>("{" + base + R"(,"attendees":[]})");
  ASSERT_TRUE(e.has_value()) << e.error().to_string();
  EXPECT_EQ(e->sensitivity, Sensitivity::Normal);
  EXPECT_EQ(e->status, EventStatus::Confirmed);
  EXPECT_EQ(e->rev, 0u);
  EXPECT_FALSE(e->body_html || e->location || e->organizer || e->recurrence || e->response);

  expect_fails<Event>("{" + base + "}", "missing field `attendees`");
  // Both uid and start are missing; the message names uid, which comes first in the declared
  // order.
  expect_fails<Event>(
      R"({"id":1,"account_id":2,"folder_id":3,"subject":"s","end":20,"all_day":false,)"
      R"("attendees":[],"busy_status":"busy","is_meeting":true})",
      "missing field `uid`");
  expect_fails<Event>("{" + base + R"(,"attendees":[],"rev":-1})",
                      "invalid value: integer `-1`, expected u64");
  // 4294967296 is 2 to the power of 32, one more than the member can hold.
  expect_fails<Event>("{" + base + R"(,"attendees":[],"reminder_minutes":4294967296})",
                      "invalid value: integer `4294967296`, expected u32");
  // The base already has a start, so this adds a second one. A repeated member is an error even
  // when both values are equal.
  EXPECT_EQ(from_text<Event>("{" + base + R"(,"attendees":[],"start":10})").error().message,
            "duplicate field `start`");
}

// The revision uses all 64 bits: 18446744073709551615 would turn negative in a signed integer and
// lose digits in a double.
TEST(Event, LargestRevisionRoundTrips) {
  Event e;
  e.rev = 18446744073709551615ull;
  std::string text = json::to_string(e);
  EXPECT_NE(text.find(R"("rev":18446744073709551615)"), std::string::npos);
  expect_round_trip(e);
}

TEST(CalendarRecords, ArrayFormBoundaries) {
  Rng r(3);
  auto ev = random_record<Event>(r);
  // The 19th member, occurrence_start, is the last one an array must fill, although an object may
  // leave it out. Eighteen elements therefore fail, and from 19 on reading succeeds.
  expect_array_prefix(ev, 18, "invalid length 18, expected struct Event with 23 elements");
  expect_array_prefix(ev, 19, nullptr);
  expect_array_prefix(ev, 22, nullptr);
  expect_array_prefix(ev, 23, nullptr);
  expect_array_too_long(ev);
  {
    // The four members after the 19th element take the same defaults as in the object form.
    auto short_ev = from_text<Event>(array_text(ev, 19));
    ASSERT_TRUE(short_ev.has_value());
    EXPECT_EQ(short_ev->sensitivity, Sensitivity::Normal);
    EXPECT_EQ(short_ev->status, EventStatus::Confirmed);
    EXPECT_EQ(short_ev->rev, 0u);
    EXPECT_FALSE(short_ev->body_html);
  }

  auto in = random_record<EventInput>(r);
  // Fourteen elements end with body_text, and the six members from sensitivity on have defaults.
  // With 13, body_text itself is missing.
  expect_array_prefix(in, 13, "invalid length 13, expected struct EventInput with 20 elements");
  expect_array_prefix(in, 14, nullptr);
  expect_array_too_long(in);

  auto rec = random_record<Recurrence>(r);
  expect_array_prefix(rec, 7, "invalid length 7, expected struct Recurrence with 8 elements");
  // Ending right after `until`: by_day takes its default, month_day then fails.
  expect_array_prefix(rec, 4, "invalid length 5, expected struct Recurrence with 8 elements");
  // Here `count` is missing. The object form treats it as optional, but the array form needs its
  // place filled.
  expect_array_prefix(rec, 2, "invalid length 2, expected struct Recurrence with 8 elements");
  expect_array_too_long(rec);

  auto att = random_record<Attendee>(r);
  expect_array_prefix(att, 2, "invalid length 2, expected struct Attendee with 3 elements");
  expect_array_too_long(att);

  auto req = random_record<MeetingRespondReq>(r);
  // Account, id and response are required; the four members after them have defaults, so three
  // elements are enough.
  expect_array_prefix(req, 2,
                      "invalid length 2, expected struct MeetingRespondReq with 7 elements");
  expect_array_prefix(req, 3, nullptr);
  expect_array_too_long(req);

  expect_array_prefix(random_record<CalendarRangeReq>(r), 3,
                      "invalid length 3, expected struct CalendarRangeReq with 4 elements");
  // The last member, response, may be left out of an object but not out of an array.
  expect_array_prefix(random_record<MeetingInfo>(r), 6,
                      "invalid length 6, expected struct MeetingInfo with 7 elements");

  // The sixth element is the location: leaving it out shifts the start into its place.
  expect_fails<Event>(
      R"([1,2,3,"u","s",10,20,false,null,null,[],null,null,"busy",null,false,null,null,null])",
      "invalid type: integer `10`, expected a string");
}

// A value that is neither object nor array is refused with its own kind and the name of the
// expected record. Null counts as such a value and does not give an empty record.
TEST(CalendarRecords, NonRecordValuesNameTheRecord) {
  expect_fails<Event>("5", "invalid type: integer `5`, expected struct Event");
  expect_fails<EventInput>("\"x\"", R"(invalid type: string "x", expected struct EventInput)");
  expect_fails<CalendarRangeReq>("true",
                                 "invalid type: boolean `true`, expected struct CalendarRangeReq");
  expect_fails<MeetingInfo>("null", "invalid type: null, expected struct MeetingInfo");
  expect_fails<MeetingRespondReq>("1.5",
                                  "invalid type: floating point `1.5`, expected struct MeetingRespondReq");
  expect_fails<Recurrence>("\"daily\"", R"(invalid type: string "daily", expected struct Recurrence)");
}

TEST(Recurrence, WritesAllEightMembers) {
  Recurrence r;
  r.freq = Freq::Weekly;
  r.interval = 2;
  r.by_day = {Weekday::Mon, Weekday::Wed};
  EXPECT_EQ(json::to_string(r),
            R"({"freq":"weekly","interval":2,"count":null,"until":null,"by_day":["mon","wed"],)"
            R"("month_day":null,"week_of_month":null,"month":null})");
  // Reading and writing do not judge calendar sense: interval 0, a repeated Saturday, week 9 and
  // month 13 all pass through unchanged. Such checks cannot be expected from this layer.
  Recurrence odd{Freq::YearlyNth, 0, 0, -1, {Weekday::Sat, Weekday::Sat}, 0, 9, 13};
  expect_round_trip(odd);
  EXPECT_EQ(json::to_string(odd),
            R"({"freq":"yearly_nth","interval":0,"count":0,"until":-1,"by_day":["sat","sat"],)"
            R"("month_day":0,"week_of_month":9,"month":13})");
}

TEST(Recurrence, ObjectFormRules) {
  // Members may come in any order, and an unknown one is skipped together with everything nested
  // in it.
  auto r = from_text<Recurrence>(R"({"interval":2,"freq":"weekly","x":[{"y":[1]}]})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (Recurrence{Freq::Weekly, 2, {}, {}, {}, {}, {}, {}}));
  // Leaving by_day out gives an empty list, but an explicit null is an error, since the member is
  // a list and not an optional.
  expect_fails<Recurrence>(R"({"freq":"weekly","interval":2,"by_day":null})",
                           "invalid type: null, expected a sequence");
  expect_fails<Recurrence>("{}", "missing field `freq`");
  expect_fails<Recurrence>(R"({"freq":"daily"})", "missing field `interval`");
  expect_fails<Recurrence>(R"({"freq":"daily","interval":4294967296})",
                           "invalid value: integer `4294967296`, expected u32");
  expect_fails<Recurrence>(R"({"freq":"daily","interval":-1})",
                           "invalid value: integer `-1`, expected u32");
  // A number with a decimal point is refused for an integer member even when its value is whole.
  expect_fails<Recurrence>(R"({"freq":"daily","interval":1.0})",
                           "invalid type: floating point `1.0`, expected u32");
  auto max = from_value<Recurrence>(Value::parse(R"({"freq":"daily","interval":4294967295})"));
  ASSERT_TRUE(max.has_value());
  EXPECT_EQ(max->interval, 4294967295u);
  // The full array form gives the same record as an object with just freq and interval, with the
  // nulls and the empty list standing for the absent members.
  auto daily = from_text<Recurrence>(R"(["daily",1,null,null,[],null,null,null])");
  ASSERT_TRUE(daily.has_value());
  EXPECT_EQ(*daily, (Recurrence{Freq::Daily, 1, {}, {}, {}, {}, {}, {}}));
}

// Enumeration forms, through the by_day list (text path) and a parsed value.
TEST(CalendarEnums, StringAndOneKeyMapForms) {
  struct Case {
    const char* day;
    const char* text_error;   // nullptr: reads as Monday
    const char* value_error;  // nullptr: same as text_error
  };
  // The two ways agree on names and on the content of a one-key map. They differ for input of the
  // wrong shape: the text reader says only "expected value", while the parsed-value reader can
  // name what it found.
  const Case cases[] = {
      {R"("mon")", nullptr, nullptr},
      {R"({"mon":null})", nullptr, nullptr},
      {R"( { "mon" : null } )", nullptr, nullptr},
      {R"("Mon")", "unknown variant `Mon`, expected one of `sun`, `mon`, `tue`, `wed`, `thu`, "
                   "`fri`, `sat`",
       nullptr},
      {R"("monday")", "unknown variant `monday`, expected one of `sun`, `mon`, `tue`, `wed`, "
                      "`thu`, `fri`, `sat`",
       nullptr},
      {"1", "expected value", "invalid type: integer `1`, expected string or map"},
      {"null", "expected value", "invalid type: null, expected string or map"},
      {R"({"mon":1})", "invalid type: integer `1`, expected unit", nullptr},
      {"{}", "expected value", "invalid value: map, expected map with a single key"},
      {R"({"mon":null,"tue":null})", "expected value",
       "invalid value: map, expected map with a single key"},
      {R"({"xyz":null})", "unknown variant `xyz`, expected one of `sun`, `mon`, `tue`, `wed`, "
                          "`thu`, `fri`, `sat`",
       nullptr},
  };
  for (const auto& c : cases) {
    // The day is wrapped in a whole recurrence, so an enumeration error has to come up unchanged
    // through the list and the record around it.
    std::string text = std::string(R"({"freq":"weekly","interval":1,"by_day":[)") + c.day + "]}";
    SCOPED_TRACE(text);
    auto t = from_text<Recurrence>(text);
    auto v = from_value<Recurrence>(Value::parse(text));
    if (!c.text_error) {
      ASSERT_TRUE(t.has_value()) << t.error().to_string();
      ASSERT_TRUE(v.has_value()) << v.error().message;
      EXPECT_EQ(t->by_day, std::vector<Weekday>{Weekday::Mon});
      EXPECT_EQ(v->by_day, std::vector<Weekday>{Weekday::Mon});
    } else {
      ASSERT_FALSE(t.has_value());
      ASSERT_FALSE(v.has_value());
      EXPECT_EQ(t.error().message, c.text_error);
      // Rows where both ways give the same message leave value_error null and are compared with
      // text_error again.
      EXPECT_EQ(v.error().message, c.value_error ? c.value_error : c.text_error);
    }
  }
}

// The wording depends on the number of names: one stands alone, two are joined by "or", and more
// are listed after "one of". Names are listed as declared, not sorted.
TEST(CalendarEnums, UnknownVariantListsNamesInOrder) {
  EXPECT_EQ(from_value<EditScope>(Value("Series")).error().message,
            "unknown variant `Series`, expected `occurrence` or `series`");
  EXPECT_EQ(from_text<AttendeeStatus>(R"("maybe")").error().message,
            "unknown variant `maybe`, expected one of `unknown`, `accepted`, `tentative`, "
            "`declined`, `not_responded`");
  // None of the enumerations used here has a single name, so that wording is checked on the
  // message function directly.
  static constexpr std::string_view one[] = {"only"};
  EXPECT_EQ(json::unknown_variant("x", one, 1), "unknown variant `x`, expected `only`");
  // "tentative" is each enumeration's own value.
  EXPECT_EQ(from_text<BusyStatus>(R"("tentative")").value(), BusyStatus::Tentative);
  EXPECT_EQ(from_text<EventStatus>(R"("tentative")").value(), EventStatus::Tentative);
  EXPECT_EQ(from_text<MeetingResponse>(R"("tentative")").value(), MeetingResponse::Tentative);
  EXPECT_EQ(from_text<AttendeeStatus>(R"("tentative")").value(), AttendeeStatus::Tentative);
  // The number is pinned as well as the name: counting from 0 in the listed order, unknown is 0,
  // accepted 1 and tentative 2.
  EXPECT_EQ(static_cast<int>(AttendeeStatus::Tentative), 2);
  EXPECT_EQ(json::to_value(BusyStatus::WorkingElsewhere), Value("working_elsewhere"));
  EXPECT_EQ(from_value<MeetingResponse>(Value("decline")).value(), MeetingResponse::Decline);
}

TEST(Attendee, MissingAndUnknownValues) {
  expect_fails<Attendee>(R"({"addr":{"email":"a@b"},"status":"accepted"})", "missing field `kind`");
  expect_fails<Attendee>(R"({"kind":"required","status":"accepted"})", "missing field `addr`");
  // The address is given in array form and is read without trouble, so the error that surfaces is
  // the one about the status.
  expect_fails<Attendee>(R"({"addr":["n","a@b"],"status":"yes","kind":"required"})",
                         "unknown variant `yes`, expected one of `unknown`, `accepted`, "
                         "`tentative`, `declined`, `not_responded`");
  // Forms may change at each level: a list holds an attendee as an array, whose address is an
  // object.
  auto a = from_value<std::vector<Attendee>>(
      Value::parse(R"([[{"email":"a@b"},"declined","resource"]])"));
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->at(0).kind, AttendeeKind::Resource);
  // Null is not taken for an empty list.
  EXPECT_EQ(from_value<std::vector<Attendee>>(Value()).error().message,
            "invalid type: null, expected a sequence");
}

// `send` is the one flag here that defaults to true, so a request that leaves it out does send.
TEST(MeetingRespondReq, DefaultsInBothForms) {
  auto a = from_value<MeetingRespondReq>(Value::parse(R"([7,42,"accept"])"));
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(*a, (MeetingRespondReq{7, 42, MeetingResponse::Accept, false, {}, true, {}}));
  auto o = from_value<MeetingRespondReq>(
      Value::parse(R"({"account_id":1,"id":2,"response":"decline","send":false})"));
  ASSERT_TRUE(o.has_value());
  // An explicit false has to win over the default of true.
  EXPECT_FALSE(o->send);
  EXPECT_FALSE(o->from_message);
  expect_fails<MeetingRespondReq>(R"({"account_id":1,"response":"decline"})", "missing field `id`");
}

TEST(EventInput, OptionalsAndScope) {
  // Everything an input must have is here; the id is not, because it is optional.
  const std::string base =
      R"("account_id":1,"folder_id":3,"subject":"s","start":1,"end":2,"all_day":true,)"
      R"("attendees":[],"busy_status":"free")";
  // A null scope is read as no scope, the same as leaving it out.
  auto in = from_value<EventInput>(Value::parse("{" + base + R"(,"scope":null})"));
  ASSERT_TRUE(in.has_value()) << in.error().message;
  EXPECT_FALSE(in->id || in->scope || in->base_rev);
  EXPECT_EQ(in->sensitivity, Sensitivity::Normal);
  expect_fails<EventInput>("{" + base + R"(,"scope":"Series"})",
                           "unknown variant `Series`, expected `occurrence` or `series`");
  // Unlike the id, the folder is required, and the message names it even though the other required
  // members are present.
  expect_fails<EventInput>(
      R"({"account_id":1,"subject":"s","start":1,"end":2,"all_day":true,"attendees":[],"busy_status":"free"})",
      "missing field `folder_id`");
  expect_fails<EventInput>("{" + base + R"(,"base_rev":-3})",
                           "invalid value: integer `-3`, expected u64");
}

TEST(CalendarRangeReqAndMeetingInfo, OptionalIdsAndRequiredFlags) {
  // Both ids of a range request are optional in the object form; only the two times are required.
  auto r = from_value<CalendarRangeReq>(Value::parse(R"({"start":5,"end":9})"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (CalendarRangeReq{{}, {}, 5, 9}));
  expect_fails<CalendarRangeReq>(R"({"start":5})", "missing field `end`");
  expect_fails<MeetingInfo>(R"({"start":1,"end":2})", "missing field `all_day`");
  // The organizer is null while the event id and the response are left out, and all three must
  // come back absent.
  auto m = from_text<MeetingInfo>(R"({"start":1,"end":2,"all_day":true,"organizer":null})");
  ASSERT_TRUE(m.has_value());
  EXPECT_FALSE(m->event_id || m->response || m->organizer);
}

}  // namespace
}  // namespace morvane::model
