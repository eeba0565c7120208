// Calendar items in ActiveSync form.
#include <gtest/gtest.h>

#include "morvane/eas/calendar_item.hpp"
#include "morvane/eas/tags.hpp"
#include "wbxml_print.hpp"

namespace morvane::eas {
namespace {

using calendar::EasAttendee;
using calendar::EasCalendarItem;
using calendar::EasException;
namespace asb = tags::airsyncbase;

Element app() { return Element(tags::airsync::ApplicationData); }

TEST(CalendarItemWriteTest, TagOrder) {
  EasCalendarItem item;
  item.start_time = "20260301T100000Z";
  item.end_time = "20260301T110000Z";
  item.subject = "";
  item.body = "";
  item.reminder = 15;
  item.uid = "u1";
  EXPECT_EQ(event_to_eas(item), app()
                                    .with_text(4, 0x06, "0")
                                    .with_text(4, 0x12, "20260301T110000Z")
                                    .with_text(4, 0x24, "15")
                                    .with_text(4, 0x26, "")
                                    .with_text(4, 0x27, "20260301T100000Z")
                                    .with_text(4, 0x28, "u1"));

  item = {};
  item.time_zone = "tz";
  item.all_day_event = true;
  item.body = "notes";
  item.attendees = {{"a@x", std::nullopt, 3, 1}, {"b@x", "Bea", std::nullopt, std::nullopt}};
  item.categories = {"Work"};
  item.recurrence = calendar::EasRecurrence{};
  item.recurrence->recurrence_type = 1;
  item.recurrence->interval = 2;
  item.recurrence->day_of_week = 0x22;
  EasException deleted;
  deleted.deleted = true;
  deleted.exception_start_time = "20260308T100000Z";
  EasException moved;
  moved.exception_start_time = "20260315T100000Z";
  moved.start_time = "20260315T120000Z";
  moved.attendees = std::vector<EasAttendee>{};
  item.exceptions = {deleted, moved};
  item.response_requested = true;
  const Element expected =
      app()
          .with_text(4, 0x05, "tz")
          .with_text(4, 0x06, "1")
          .with(Element(asb::Body).with_text(asb::Type, "1").with_text(asb::Data, "notes"))
          .with_text(4, 0x12, "")
          .with_text(4, 0x27, "")
          .with(Element(4, 0x07)
                    .with(Element(4, 0x08).with_text(4, 0x09, "a@x").with_text(4, 0x0A, "a@x").with_text(4, 0x2A, "1"))
                    .with(Element(4, 0x08).with_text(4, 0x09, "b@x").with_text(4, 0x0A, "Bea")))
          .with(Element(4, 0x0E).with_text(4, 0x0F, "Work"))
          .with(Element(4, 0x1B).with_text(4, 0x1C, "1").with_text(4, 0x1F, "2").with_text(4, 0x20, "34"))
          .with(Element(4, 0x14)
                    .with(Element(4, 0x13).with_text(4, 0x15, "1").with_text(4, 0x16, "20260308T100000Z"))
                    .with(Element(4, 0x13)
                              .with_text(4, 0x16, "20260315T100000Z")
                              .with_text(4, 0x27, "20260315T120000Z")
                              .with(Element(4, 0x07))))
          .with_text(4, 0x34, "1");
  EXPECT_EQ(event_to_eas(item), expected);

  // Reading back gives the same record, the attendee status aside (never written).
  EasCalendarItem back = calendar_item_from_eas(expected);
  item.attendees[0].attendee_status.reset();
  item.attendees[0].name.reset();
  back.attendees[0].name.reset();  // written as the address, read back as a name
  EXPECT_EQ(back, item);
  EXPECT_FALSE(calendar_item_from_eas(app().with(Element(4, 0x14).with(Element(4, 0x13))))
                   .exceptions.at(0)
                   .attendees);
}

TEST(CalendarItemReadTest, ValueForms) {
  struct Case {
    const char* all_day;
    bool expected;
  };
  for (const Case& c : {Case{" 1 ", true}, Case{"true", false}, Case{"01", false}}) {
    EXPECT_EQ(calendar_item_from_eas(app().with_text(4, 0x06, c.all_day)).all_day_event, c.expected);
  }
  EXPECT_FALSE(calendar_item_from_eas(app()).all_day_event);
  EXPECT_EQ(calendar_item_from_eas(app().with_text(4, 0x24, "+15")).reminder, 15u);
  for (const char* bad : {"-15", "15 min", "4294967296"}) {
    EXPECT_FALSE(calendar_item_from_eas(app().with_text(4, 0x24, bad)).reminder) << bad;
  }
  EXPECT_FALSE(calendar_item_from_eas(app().with_text(4, 0x0D, "256")).busy_status);
  for (const char* type : {static_cast<const char*>("x"), static_cast<const char*>(nullptr)}) {
    Element rec = Element(4, 0x1B).with_text(4, 0x1F, "2").with_text(4, 0x1D, "20270101T000000Z");
    if (type) rec.push(Element::leaf(4, 0x1C, type));
    EXPECT_FALSE(calendar_item_from_eas(app().with(std::move(rec))).recurrence);
  }
  const Element two = app()
                          .with(Element(4, 0x1B).with_text(4, 0x1C, "0"))
                          .with(Element(4, 0x1B).with_text(4, 0x1C, "5"))
                          .with(Element(4, 0x0E).with_text(4, 0x0F, "A"))
                          .with(Element(4, 0x0E).with_text(4, 0x0F, "B"))
                          .with(Element(asb::Body).with_text(asb::Type, "1"))
                          .with_text(4, 0x0B, "calendar body")
                          .with(Element(4, 0x07).with(Element(4, 0x08).with_text(4, 0x09, "a@x").with_text(4, 0x0A, "").with_text(4, 0x29, "3")));
  const EasCalendarItem r = calendar_item_from_eas(two);
  EXPECT_EQ(r.recurrence->recurrence_type, 0);
  EXPECT_EQ(r.categories, std::vector<std::string>{"A"});
  EXPECT_EQ(r.body, "calendar body");
  ASSERT_EQ(r.attendees.size(), 1u);
  EXPECT_FALSE(r.attendees[0].name);
  EXPECT_EQ(r.attendees[0].attendee_status, 3);
}

}  // namespace
}  // namespace morvane::eas
