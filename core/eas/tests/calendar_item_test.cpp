// Calendar items in ActiveSync form.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "morvane/eas/calendar_item.hpp"
#include "morvane/eas/client.hpp"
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

// A recurring meeting with a location, a UID, one removed and one moved occurrence.
EasCalendarItem recurring_meeting() {
  EasCalendarItem item;
  item.start_time = "20260301T100000Z";
  item.end_time = "20260301T110000Z";
  item.subject = "Review";
  item.location = "Room 4";
  item.uid = "u1";
  item.body = "agenda";
  item.recurrence = calendar::EasRecurrence{};
  item.recurrence->recurrence_type = 1;
  item.recurrence->day_of_week = 2;
  EasException removed;
  removed.deleted = true;
  removed.exception_start_time = "20260308T100000Z";
  EasException moved;
  moved.exception_start_time = "20260315T100000Z";
  moved.start_time = "20260315T120000Z";
  moved.end_time = "20260315T130000Z";
  moved.location = "";
  moved.busy_status = 1;
  moved.attendees = std::vector<EasAttendee>{};
  item.exceptions = {removed, moved};
  return item;
}

TEST(CalendarFormTest, ProtocolVersionSelectsTheForm) {
  struct Case {
    const char* version;
    CalendarForm form;
  };
  for (const Case& c : {Case{"16.1", CalendarForm::V16}, Case{"16.0", CalendarForm::V16},
                        Case{"14.1", CalendarForm::V14}, Case{"14.0", CalendarForm::V14},
                        Case{"12.1", CalendarForm::V14}, Case{"", CalendarForm::V14},
                        Case{"16x", CalendarForm::V14}, Case{"1.6", CalendarForm::V14}}) {
    EXPECT_EQ(calendar_form(c.version), c.form) << c.version;
  }

  // The version the client uses now picks the form, also after negotiation changed it.
  boost::asio::io_context io;
  EasConfig config;
  config.url = "https://127.0.0.1/Microsoft-Server-ActiveSync";
  config.user = "ann";
  config.password = "pw";
  config.protocol_version = "14.1";
  auto client = EasClient::create(io.get_executor(), config);
  ASSERT_TRUE(client) << client.error().to_string();
  const EasCalendarItem item = recurring_meeting();
  const auto v14 = calendar_commands(**client, item, "7:3", "c1");
  ASSERT_EQ(v14.commands.size(), 1u);
  EXPECT_EQ(std::get<SyncCommand::Change>(v14.commands[0].value).data, event_to_eas(item));
  (*client)->set_protocol_version("16.1");
  const auto v16 = calendar_commands(**client, item, "7:3", "c1");
  ASSERT_EQ(v16.commands.size(), 3u);
  EXPECT_EQ(std::get<SyncCommand::Change>(v16.commands[0].value).data,
            event_to_eas(item, CalendarForm::V16));
}

TEST(CalendarFormTest, Version16WritesExceptionsAsCommandsOfTheirOwn) {
  const EasCalendarItem item = recurring_meeting();
  // The series: no UID, no Exceptions, the location as AirSyncBase Location; the rest as in 14.x.
  const Element series =
      app()
          .with_text(4, 0x06, "0")
          .with(Element(asb::Body).with_text(asb::Type, "1").with_text(asb::Data, "agenda"))
          .with_text(4, 0x12, "20260301T110000Z")
          .with(Element(asb::Location).with_text(asb::DisplayName, "Room 4"))
          .with_text(4, 0x26, "Review")
          .with_text(4, 0x27, "20260301T100000Z")
          .with(Element(4, 0x1B).with_text(4, 0x1C, "1").with_text(4, 0x20, "2"));
  EXPECT_EQ(event_to_eas(item, CalendarForm::V16), series);

  const Element moved = app()
                            .with_text(asb::InstanceId, "2026-03-15T10:00:00.000Z")
                            .with_text(4, 0x27, "20260315T120000Z")
                            .with_text(4, 0x12, "20260315T130000Z")
                            .with(Element(asb::Location).with_text(asb::DisplayName, ""))
                            .with_text(4, 0x0D, "1")
                            .with(Element(4, 0x07));
  EXPECT_EQ(exception_to_eas(item.exceptions[1]), moved);

  const auto change = calendar_commands(item, CalendarForm::V16, "7:3", "c1");
  EXPECT_TRUE(change.after_add.empty());
  ASSERT_EQ(change.commands.size(), 3u);
  EXPECT_EQ(std::get<SyncCommand::Change>(change.commands[0].value).server_id, "7:3");
  const auto& del = std::get<SyncCommand::Delete>(change.commands[1].value);
  EXPECT_EQ(del.server_id, "7:3");
  EXPECT_EQ(del.instance_id, "2026-03-08T10:00:00.000Z");
  const auto& edit = std::get<SyncCommand::Change>(change.commands[2].value);
  EXPECT_EQ(edit.server_id, "7:3");
  EXPECT_EQ(edit.data, moved);

  // A new series has no server id to name its occurrences by: they wait for the Add's answer.
  const auto add = calendar_commands(item, CalendarForm::V16, std::nullopt, "c1");
  ASSERT_EQ(add.commands.size(), 1u);
  EXPECT_EQ(std::get<SyncCommand::Add>(add.commands[0].value).client_id, "c1");
  EXPECT_EQ(std::get<SyncCommand::Add>(add.commands[0].value).data, series);
  EXPECT_EQ(add.after_add, item.exceptions);
  const auto later = exception_commands(add.after_add, "7:9");
  ASSERT_EQ(later.size(), 2u);
  EXPECT_EQ(std::get<SyncCommand::Delete>(later[0].value).server_id, "7:9");

  // 14.x: one command holding everything, exceptions included.
  const auto v14 = calendar_commands(item, CalendarForm::V14, std::nullopt, "c1");
  ASSERT_EQ(v14.commands.size(), 1u);
  EXPECT_TRUE(v14.after_add.empty());
  const Element& data14 = std::get<SyncCommand::Add>(v14.commands[0].value).data;
  EXPECT_EQ(data14.child_text(4, 0x28), "u1");
  EXPECT_EQ(data14.child_text(4, 0x17), "Room 4");
  EXPECT_NE(data14.child(4, 0x14), nullptr);

  // The Delete of one occurrence in the request: ServerId, then InstanceId.
  SyncRequest req;
  req.collection_id = "7";
  req.sync_key = "5";
  req.commands = change.commands;
  const Element collection = req.to_element();
  const Element* cmds = collection.child(tags::airsync::Commands);
  ASSERT_NE(cmds, nullptr);
  EXPECT_EQ(*cmds->children.at(1).element(),
            Element(tags::airsync::Delete)
                .with_text(tags::airsync::ServerId, "7:3")
                .with_text(asb::InstanceId, "2026-03-08T10:00:00.000Z"));
}

TEST(CalendarFormTest, InstanceIdText) {
  EXPECT_EQ(instance_id("20260308T100000Z"), "2026-03-08T10:00:00.000Z");
  EXPECT_EQ(instance_id("2026-03-08T10:00:00.000Z"), "2026-03-08T10:00:00.000Z");
  EXPECT_EQ(instance_id(""), "");
  EXPECT_EQ(instance_id("soon"), "soon");
}

TEST(CalendarItemReadTest, Version16Answers) {
  // Locations as AirSyncBase Location, occurrences named by InstanceId.
  const Element data =
      app()
          .with(Element(asb::Location).with_text(asb::DisplayName, "Room 4").with_text(17, 0x22, "Main St"))
          .with(Element(4, 0x14).with(Element(4, 0x13)
                                          .with_text(asb::InstanceId, "2026-03-15T10:00:00.000Z")
                                          .with(Element(asb::Location).with_text(asb::DisplayName, "Hall"))));
  const EasCalendarItem r = calendar_item_from_eas(data);
  EXPECT_EQ(r.location, "Room 4");
  ASSERT_EQ(r.exceptions.size(), 1u);
  EXPECT_EQ(r.exceptions[0].exception_start_time, "2026-03-15T10:00:00.000Z");
  EXPECT_EQ(r.exceptions[0].location, "Hall");
  // The Calendar forms win where both are present.
  const EasCalendarItem both = calendar_item_from_eas(
      app().with_text(4, 0x17, "Old").with(Element(asb::Location).with_text(asb::DisplayName, "New")));
  EXPECT_EQ(both.location, "Old");
  EXPECT_FALSE(calendar_item_from_eas(app().with(Element(asb::Location))).location);
}

// What a series does not hold of the server's item is kept apart and sent back after the item's
// own fields in a Change of either form; what the server says about its own copy is not kept,
// and a kept child never overrides a field the item writes.
TEST(CalendarItemUnreadTest, KeptAndSentBackUnchanged) {
  const Element no_new_time = Element::leaf(4, 0x33, "1");
  const Element later_field = Element(4, 0x3F).with_text(4, 0x0F, "nested");  // a token this client does not know
  const Element other_page = Element::leaf(22, 0x05, "x");
  const Element item = app()
                           .with_text(4, 0x05, "tz")
                           .with_text(4, 0x06, "0")
                           .with(Element(no_new_time))
                           .with(Element(asb::Body).with_text(asb::Type, "1").with_text(asb::Data, "notes"))
                           .with_text(asb::NativeBodyType, "1")
                           .with_text(4, 0x0C, "0")
                           .with_text(4, 0x12, "20260301T110000Z")
                           .with(Element(later_field))
                           .with_text(4, 0x26, "Review")
                           .with_text(4, 0x27, "20260301T100000Z")
                           .with_text(4, 0x35, "20260201T100000Z")
                           .with_text(4, 0x36, "1")
                           .with_text(4, 0x3A, "conf")
                           .with(Element(other_page));
  const std::optional<Element> unread = calendar_item_unread(item);
  ASSERT_TRUE(unread);
  const Element kept = app().with(Element(no_new_time)).with(Element(later_field)).with(Element(other_page));
  EXPECT_EQ(*unread, kept);
  EXPECT_FALSE(calendar_item_unread(event_to_eas(recurring_meeting())));

  EasCalendarItem edited = calendar_item_from_eas(item);
  edited.disallow_new_time_proposal.reset();  // as a series built from the read leaves it
  edited.subject = "Review, moved";
  for (CalendarForm form : {CalendarForm::V14, CalendarForm::V16}) {
    SCOPED_TRACE(form == CalendarForm::V14 ? "14" : "16");
    const CalendarCommands cmds = calendar_commands(edited, form, std::string("s1"), "c1", &*unread);
    ASSERT_FALSE(cmds.commands.empty());
    const auto* change = std::get_if<SyncCommand::Change>(&cmds.commands[0].value);
    ASSERT_TRUE(change);
    Element want = event_to_eas(edited, form);
    for (const Node& n : unread->children) want.push(n);
    EXPECT_EQ(change->data, want);
    EXPECT_EQ(calendar_item_unread(change->data), unread);
  }
  // An Add has no server item behind it.
  const CalendarCommands added = calendar_commands(edited, CalendarForm::V14, std::nullopt, "c1", &*unread);
  EXPECT_EQ(std::get<SyncCommand::Add>(added.commands[0].value).data, event_to_eas(edited));

  // A stale copy of a field the item holds, or of one it writes itself, never comes back.
  const Element stale = app().with_text(4, 0x26, "Old subject").with_text(4, 0x33, "1").with(Element(other_page));
  edited.disallow_new_time_proposal = false;
  EXPECT_EQ(event_to_eas(edited, CalendarForm::V14, &stale), event_to_eas(edited).with(Element(other_page)));
}

}  // namespace
}  // namespace morvane::eas
