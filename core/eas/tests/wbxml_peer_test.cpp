// Byte-level agreement with an independent codec: libwbxml2's xml2wbxml and wbxml2xml tools
// (ActiveSync language). Skipped when the tools are not installed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "morvane/eas/calendar_item.hpp"
#include "morvane/eas/contact.hpp"
#include "morvane/eas/email.hpp"
#include "morvane/eas/meeting.hpp"
#include "morvane/eas/wbxml.hpp"
#include "wbxml_print.hpp"
#include "morvane/testing/temp_dir.hpp"

namespace morvane::eas {
namespace {

namespace fs = std::filesystem;

// Checks the project's WBXML codec against libwbxml2 in both directions. A test states one
// ActiveSync document twice, as XML and as an Element tree, and hands both to check(). There the
// tool encodes the XML, wbxml::decode reads those bytes back for comparison with the tree, and the
// tool then decodes its own bytes and the tree's so that the two XML texts can be compared. Files
// in a temporary directory carry the data to and from the tools. SetUp has to run first, because
// the commands are built from the tool paths it stores.
std::string find_tool(const char* name) {
  const char* path = std::getenv("PATH");
  // An unset PATH leaves /usr/bin as the only directory searched.
  std::stringstream dirs(path ? path : "/usr/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const fs::path p = fs::path(dir) / name;
    // The first directory holding a file this process may execute wins, in PATH order, as a shell
    // would choose it.
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  // An empty result means not found; SetUp tests for exactly that.
  return {};
}

// googletest builds a new fixture object for each test, so the tool paths are looked up again and
// the temporary directory is not shared between tests.
class WbxmlPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    xml2wbxml_ = find_tool("xml2wbxml");
    wbxml2xml_ = find_tool("wbxml2xml");
    // Both tools are required because check() uses both on every pass. A skip raised in SetUp also
    // keeps the test body from running.
    if (xml2wbxml_.empty() || wbxml2xml_.empty()) {
      GTEST_SKIP() << "libwbxml2-utils (xml2wbxml, wbxml2xml) not installed";
    }
  }

  static void write_file(const fs::path& p, const std::string& data) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a tool is started on it. Binary mode keeps the WBXML bytes unchanged.
    std::ofstream(p, std::ios::binary) << data;
  }
  // A file that cannot be opened reads as an empty string, which check() turns into a test failure
  // through its emptiness assertions.
  static std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  bool run(const std::string& cmd) {
    // The command goes through the shell, which discards the tool's output; only an exit status of
    // 0 counts as success. Callers attach the command text to the failure message instead.
    return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
  }

  // libwbxml's encoding of an ActiveSync XML document; `string_table` lets it share strings.
  Bytes peer_encode(const std::string& xml, bool string_table) {
    write_file(dir_ / "in.xml", xml);
    // No language option is passed here, so the DOCTYPE in kProlog has to tell the tool which
    // language it is reading. The -n switch turns the string table off.
    const std::string cmd = xml2wbxml_ + " -v 1.3" + (string_table ? "" : " -n") + " -o " +
                            (dir_ / "peer.wbxml").string() + " " + (dir_ / "in.xml").string();
    // This is EXPECT rather than ASSERT because ASSERT macros return without a value and so cannot
    // be used in a function that returns one.
    EXPECT_TRUE(run(cmd)) << cmd;
    const std::string s = read_file(dir_ / "peer.wbxml");
    return Bytes(s.begin(), s.end());
  }

  // libwbxml's reading of WBXML bytes as compact ActiveSync XML.
  std::string peer_decode(const Bytes& bytes) {
    write_file(dir_ / "in.wbxml", std::string(bytes.begin(), bytes.end()));
    // The language is forced with -l, and -m 0 asks for compact output, so no indentation is added
    // between elements.
    const std::string cmd = wbxml2xml_ + " -l ACTIVESYNC -m 0 -o " + (dir_ / "out.xml").string() +
                            " " + (dir_ / "in.wbxml").string();
    EXPECT_TRUE(run(cmd)) << cmd;
    return read_file(dir_ / "out.xml");
  }

  // Compares one document in both directions. A failed ASSERT leaves only this function, not the
  // calling test, so the tests call it as their last step.
  void check(const std::string& xml, const Element& tree) {
    // The first pass makes the peer write its strings inline, the second lets it use a string
    // table; our decoder must produce the same tree from either encoding.
    for (bool table : {false, true}) {
      const Bytes peer = peer_encode(xml, table);
      ASSERT_FALSE(peer.empty());
      auto ours = wbxml::decode(peer);
      ASSERT_TRUE(ours) << ours.error().to_string();
      EXPECT_EQ(*ours, tree) << "string table: " << table;
      const std::string peer_xml = peer_decode(peer);
      ASSERT_FALSE(peer_xml.empty());
      // Our bytes are not compared with the peer's directly, since one document has several valid
      // encodings, for example with or without a string table. Both are decoded by the peer and
      // the XML is compared instead.
      EXPECT_EQ(peer_decode(tree.to_wbxml().value()), peer_xml);
    }
  }

  std::string xml2wbxml_, wbxml2xml_;
  // Must stay declared before dir_, because members are initialized in declaration order and dir_
  // is taken from tmp_.path().
  morvane::testing::TempDir tmp_{"morvane-wbxml"};
  const fs::path dir_ = tmp_.path();
};

// Put in front of each test's XML. The public identifier in the DOCTYPE is what marks the document
// as ActiveSync.
constexpr const char* kProlog =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<!DOCTYPE ActiveSync PUBLIC \"-//MICROSOFT//DTD ActiveSync//EN\" "
    "\"http://www.microsoft.com/\">\n";

TEST_F(WbxmlPeer, FolderSyncAnswer) {
  // The repeated "Inbox" offers the peer a string it could share through its table, and the é
  // checks that multi-byte UTF-8 text passes through both codecs.
  const std::string xml = std::string(kProlog) +
      "<FolderSync xmlns=\"FolderHierarchy:\"><Status>1</Status><SyncKey>1</SyncKey>"
      "<Changes><Count>3</Count>"
      "<Add><ServerId>1</ServerId><ParentId>0</ParentId><DisplayName>Inbox</DisplayName>"
      "<Type>2</Type></Add>"
      "<Add><ServerId>2</ServerId><ParentId>1</ParentId><DisplayName>Projets d'été</DisplayName>"
      "<Type>12</Type></Add>"
      "<Update><ServerId>3</ServerId><ParentId>0</ParentId><DisplayName>Inbox</DisplayName>"
      "<Type>12</Type></Update>"
      "<Delete><ServerId>4</ServerId></Delete>"
      "</Changes></FolderSync>";
  // Adds the children in the order of the XML, id, parent, name, type, although the name has the
  // lowest token (0x07). The order matters because check() compares the decoded XML as plain
  // strings.
  const auto folder = [](std::uint8_t tag, const char* id, const char* parent, const char* name,
                         const char* type) {
    return Element(7, tag)
        .with_text(7, 0x08, id)
        .with_text(7, 0x09, parent)
        .with_text(7, 0x07, name)
        .with_text(7, 0x0A, type);
  };
  const Element tree =
      Element(7, 0x16)
          .with_text(7, 0x0C, "1")
          .with_text(7, 0x12, "1")
          .with(Element(7, 0x0E)
                    .with_text(7, 0x17, "3")
                    .with(folder(0x0F, "1", "0", "Inbox", "2"))
                    .with(folder(0x0F, "2", "1", "Projets d'été", "12"))
                    .with(folder(0x11, "3", "0", "Inbox", "12"))
                    .with(Element(7, 0x10).with_text(7, 0x08, "4")));
  check(xml, tree);
}

TEST_F(WbxmlPeer, SyncWithAddChangeDeleteAndApplicationData) {
  // Mixes three namespaces, so the encoders must switch code pages between siblings and switch
  // back for the next AirSync tag.
  const std::string xml = std::string(kProlog) +
      "<Sync xmlns=\"AirSync:\" xmlns:email=\"Email:\" xmlns:asb=\"AirSyncBase:\">"
      "<Collections><Collection><SyncKey>123</SyncKey><CollectionId>5</CollectionId>"
      "<Status>1</Status><MoreAvailable/><Commands>"
      "<Add><ServerId>5:1</ServerId><ApplicationData><email:Subject>Hello é</email:Subject>"
      "<email:Read>0</email:Read><asb:Body><asb:Type>2</asb:Type>"
      "<asb:Data>&lt;p&gt;hi&lt;/p&gt;</asb:Data></asb:Body></ApplicationData></Add>"
      "<Change><ServerId>5:2</ServerId><ApplicationData><email:Read>1</email:Read>"
      "</ApplicationData></Change>"
      "<Delete><ServerId>5:3</ServerId></Delete>"
      "</Commands></Collection></Collections></Sync>";
  // The first number is the code page: 0 for AirSync, 2 for Email, 17 for AirSyncBase. A token
  // means nothing without it: 0x14 is MoreAvailable on page 0 and Subject on page 2. The escaped
  // &lt;p&gt; of the XML is the plain text <p> in the tree.
  const Element tree =
      Element(0, 0x05).with(Element(0, 0x1C).with(
          Element(0, 0x0F)
              .with_text(0, 0x0B, "123")
              .with_text(0, 0x12, "5")
              .with_text(0, 0x0E, "1")
              .with(Element(0, 0x14))
              .with(Element(0, 0x16)
                        .with(Element(0, 0x07)
                                  .with_text(0, 0x0D, "5:1")
                                  .with(Element(0, 0x1D)
                                            .with_text(2, 0x14, "Hello é")
                                            .with_text(2, 0x15, "0")
                                            .with(Element(17, 0x0A)
                                                      .with_text(17, 0x06, "2")
                                                      .with_text(17, 0x0B, "<p>hi</p>"))))
                        .with(Element(0, 0x08)
                                  .with_text(0, 0x0D, "5:2")
                                  .with(Element(0, 0x1D).with_text(2, 0x15, "1")))
                        .with(Element(0, 0x09).with_text(0, 0x0D, "5:3")))));
  check(xml, tree);
}

TEST_F(WbxmlPeer, ProvisionRequest) {
  const std::string xml = std::string(kProlog) +
      "<Provision xmlns=\"Provision:\" xmlns:settings=\"Settings:\">"
      "<settings:DeviceInformation><settings:Set><settings:Model>Morvane</settings:Model>"
      "<settings:OS>linux</settings:OS><settings:UserAgent>Morvane/0.1.2</settings:UserAgent>"
      "</settings:Set></settings:DeviceInformation>"
      "<Policies><Policy><PolicyType>MS-EAS-Provisioning-WBXML</PolicyType>"
      "<PolicyKey>1307199584</PolicyKey><Status>1</Status></Policy></Policies></Provision>";
  // The root is on page 14, its first child on page 18 and the second on page 14 again, so a
  // decoder that missed the switch back would misread Policies.
  const Element tree =
      Element(14, 0x05)
          .with(Element(18, 0x16).with(Element(18, 0x08)
                                           .with_text(18, 0x17, "Morvane")
                                           .with_text(18, 0x1A, "linux")
                                           .with_text(18, 0x20, "Morvane/0.1.2")))
          .with(Element(14, 0x06).with(Element(14, 0x07)
                                           .with_text(14, 0x08, "MS-EAS-Provisioning-WBXML")
                                           .with_text(14, 0x09, "1307199584")
                                           .with_text(14, 0x0B, "1")));
  check(xml, tree);
}

TEST_F(WbxmlPeer, PingRequest) {
  const std::string xml = std::string(kProlog) +
      "<Ping xmlns=\"Ping:\"><HeartbeatInterval>480</HeartbeatInterval><Folders>"
      "<Folder><Id>1</Id><Class>Email</Class></Folder>"
      "<Folder><Id>7</Id><Class>Calendar</Class></Folder></Folders></Ping>";
  // Here the whole document stays on page 13, so one page switch at the start is enough.
  const auto folder = [](const char* id, const char* cls) {
    return Element(13, 0x0A).with_text(13, 0x0B, id).with_text(13, 0x0C, cls);
  };
  const Element tree = Element(13, 0x05)
                           .with_text(13, 0x08, "480")
                           .with(Element(13, 0x09)
                                     .with(folder("1", "Email"))
                                     .with(folder("7", "Calendar")));
  check(xml, tree);
}

TEST_F(WbxmlPeer, MeetingResponseRequest) {
  const std::string xml = std::string(kProlog) +
      "<MeetingResponse xmlns=\"MeetingResponse:\"><Request><UserResponse>3</UserResponse>"
      "<CollectionId>7</CollectionId><RequestId>7:12</RequestId>"
      "<InstanceId>2026-03-01T10:00:00.000Z</InstanceId></Request></MeetingResponse>";
  // The tree comes from the library's own request builder, so this covers its tags and child order
  // too. The initializer gives collection, request, instance and response, while UserResponse
  // comes first in the XML.
  check(xml, meeting_response_request({"7", "7:12", "2026-03-01T10:00:00.000Z", 3}));
}

TEST_F(WbxmlPeer, FlagChangeInASyncChange) {
  const std::string xml = std::string(kProlog) +
      "<Sync xmlns=\"AirSync:\" xmlns:email=\"Email:\"><Collections><Collection>"
      "<SyncKey>4</SyncKey><CollectionId>5</CollectionId><Commands><Change>"
      "<ServerId>5:2</ServerId><ApplicationData><email:Read>1</email:Read><email:Flag>"
      "<email:FlagStatus>2</email:FlagStatus><email:FlagType>Flag for follow up</email:FlagType>"
      "</email:Flag></ApplicationData></Change></Commands></Collection></Collections></Sync>";
  const Element tree =
      Element(0, 0x05).with(Element(0, 0x1C).with(
          Element(0, 0x0F)
              .with_text(0, 0x0B, "4")
              .with_text(0, 0x12, "5")
              .with(Element(0, 0x16).with(Element(0, 0x08)
                                              .with_text(0, 0x0D, "5:2")
                                              .with(flag_change_data(true, true))))));
  check(xml, tree);
}

TEST_F(WbxmlPeer, ContactApplicationData) {
  const std::string xml = std::string(kProlog) +
      "<Sync xmlns=\"AirSync:\" xmlns:contacts=\"Contacts:\" xmlns:contacts2=\"Contacts2:\" "
      "xmlns:airsyncbase=\"AirSyncBase:\"><ApplicationData>"
      "<contacts:FileAs>Ann Lee</contacts:FileAs><contacts:FirstName>Ann</contacts:FirstName>"
      "<contacts:Birthday>1990-05-17T00:00:00.000Z</contacts:Birthday>"
      "<contacts:Email1Address>ann@x</contacts:Email1Address>"
      "<contacts:MobilePhoneNumber>1</contacts:MobilePhoneNumber>"
      "<contacts2:CompanyMainPhone>2</contacts2:CompanyMainPhone>"
      "<contacts:HomeCity>Town</contacts:HomeCity>"  // libwbxml2 names 0x21 so
      "<airsyncbase:Body><airsyncbase:Type>1</airsyncbase:Type>"
      "<airsyncbase:Data>note</airsyncbase:Data></airsyncbase:Body>"
      "</ApplicationData></Sync>";
  model::Contact c;
  c.display_name = "Ann Lee";
  c.first_name = "Ann";
  c.birthday = "1990-05-17";
  c.emails = {"ann@x"};
  // The two empty work numbers hold their places and produce no element. That makes "2" the third
  // work number, which is expected as CompanyMainPhone.
  c.phones = {{"mobile", "1"}, {"work", ""}, {"work", ""}, {"work", "2"}};
  c.addresses = {{"home", std::nullopt, "Town", std::nullopt, std::nullopt, std::nullopt}};
  c.notes = "note";
  // ApplicationData sits directly under Sync, without the usual Collections and Collection; that
  // is enough to compare encodings. The date-only birthday is expected as midnight UTC,
  // 1990-05-17T00:00:00.000Z.
  check(xml, Element(0, 0x05).with(contact_to_eas(c)));
}

// A weekly meeting with every kind of field, one removed and one moved occurrence.
calendar::EasCalendarItem weekly_meeting() {
  calendar::EasCalendarItem item;
  item.time_zone = "xP///w==";
  item.body = "agenda";
  item.busy_status = 2;
  item.organizer_name = "Ann";
  item.organizer_email = "ann@x";
  item.dt_stamp = "20260220T080000Z";
  item.start_time = "20260301T100000Z";
  item.end_time = "20260301T110000Z";
  item.location = "Room 4";
  item.reminder = 15;
  item.subject = "Review";
  item.uid = "u1";
  item.meeting_status = 1;
  // The attendee has no name, so the expected XML repeats the address bo@x as the name. The 1
  // becomes the attendee type; the 3 appears in neither expected document.
  item.attendees = {{"bo@x", std::nullopt, 3, 1}};
  item.categories = {"Work"};
  // The recurrence must hold a value before the following lines write through it.
  item.recurrence = calendar::EasRecurrence{};
  item.recurrence->recurrence_type = 1;
  item.recurrence->interval = 1;
  item.recurrence->day_of_week = 2;
  item.recurrence->until = "20260601T000000Z";
  item.response_requested = true;
  calendar::EasException removed;
  removed.deleted = true;
  removed.exception_start_time = "20260308T100000Z";
  calendar::EasException moved;
  moved.exception_start_time = "20260315T100000Z";
  moved.start_time = "20260315T120000Z";
  moved.end_time = "20260315T130000Z";
  moved.location = "Hall";
  // A list that is present but empty is expected as an empty Attendees element, whereas the
  // removed occurrence, whose list is never set, has none.
  moved.attendees = std::vector<calendar::EasAttendee>{};
  item.exceptions = {removed, moved};
  return item;
}

// Wraps the calendar commands in a complete Sync request, so both forms are tested with the
// Collection that SyncRequest builds around them.
Element calendar_sync(CalendarForm form) {
  SyncRequest req;
  req.collection_id = "7";
  req.sync_key = "5";
  req.window_size = 1;
  // The item is addressed by the server id "7:3", so the expected command is a Change; "c1"
  // appears in neither expected document.
  req.commands = calendar_commands(weekly_meeting(), form, "7:3", "c1").commands;
  return Element(0, 0x05).with(Element(0, 0x1C).with(req.to_element()));
}

// libwbxml2 names some Calendar tags with a prefix of their parent (Attendee_Email,
// Recurrence_Type, Exception_StartTime, ...).
constexpr const char* kCalendarHead =
    "<Sync xmlns=\"AirSync:\" xmlns:cal=\"Calendar:\" xmlns:asb=\"AirSyncBase:\">"
    "<Collections><Collection><SyncKey>5</SyncKey><CollectionId>7</CollectionId>"
    "<WindowSize>1</WindowSize><Commands><Change><ServerId>7:3</ServerId><ApplicationData>"
    "<cal:TimeZone>xP///w==</cal:TimeZone><cal:AllDayEvent>0</cal:AllDayEvent>"
    "<asb:Body><asb:Type>1</asb:Type><asb:Data>agenda</asb:Data></asb:Body>"
    "<cal:BusyStatus>2</cal:BusyStatus><cal:Organizer_Name>Ann</cal:Organizer_Name>"
    "<cal:Organizer_Email>ann@x</cal:Organizer_Email><cal:DTStamp>20260220T080000Z</cal:DTStamp>"
    "<cal:EndTime>20260301T110000Z</cal:EndTime>";
// Shared by both forms, like kCalendarHead. The fields between the two differ by form, and each
// test must also close the elements that kCalendarHead leaves open, from ApplicationData out to
// Sync.
constexpr const char* kCalendarMiddle =
    "<cal:MeetingStatus>1</cal:MeetingStatus>"
    "<cal:Attendees><cal:Attendee><cal:Attendee_Email>bo@x</cal:Attendee_Email>"
    "<cal:Attendee_Name>bo@x</cal:Attendee_Name><cal:Attendee_Type>1</cal:Attendee_Type>"
    "</cal:Attendee></cal:Attendees>"
    "<cal:Categories><cal:Category>Work</cal:Category></cal:Categories>"
    "<cal:Recurrence><cal:Recurrence_Type>1</cal:Recurrence_Type>"
    "<cal:Recurrence_Interval>1</cal:Recurrence_Interval>"
    "<cal:Recurrence_DayOfWeek>2</cal:Recurrence_DayOfWeek>"
    "<cal:Recurrence_Until>20260601T000000Z</cal:Recurrence_Until></cal:Recurrence>";

TEST_F(WbxmlPeer, CalendarWriteIn14Form) {
  // In this form the location is plain Calendar text, the UID is sent, and both changed
  // occurrences are nested in the item's Exceptions, with times in the compact style.
  const std::string xml =
      std::string(kProlog) + kCalendarHead +
      "<cal:Location>Room 4</cal:Location><cal:Reminder>15</cal:Reminder>"
      "<cal:Subject>Review</cal:Subject><cal:StartTime>20260301T100000Z</cal:StartTime>"
      "<cal:UID>u1</cal:UID>" +
      kCalendarMiddle +
      "<cal:Exceptions>"
      "<cal:Exception><cal:Exception_Deleted>1</cal:Exception_Deleted>"
      "<cal:Exception_StartTime>20260308T100000Z</cal:Exception_StartTime></cal:Exception>"
      "<cal:Exception><cal:Exception_StartTime>20260315T100000Z</cal:Exception_StartTime>"
      "<cal:StartTime>20260315T120000Z</cal:StartTime><cal:EndTime>20260315T130000Z</cal:EndTime>"
      "<cal:Location>Hall</cal:Location><cal:Attendees/></cal:Exception></cal:Exceptions>"
      "<cal:ResponseRequested>1</cal:ResponseRequested>"
      "</ApplicationData></Change></Commands></Collection></Collections></Sync>";
  check(xml, calendar_sync(CalendarForm::V14));
}

TEST_F(WbxmlPeer, CalendarWriteIn16Form) {
  // In this form the location is an AirSyncBase element with a DisplayName and no UID is sent. The
  // occurrences become commands of their own after the main Change: a Delete for the removed one,
  // a Change for the moved one. Each carries an InstanceId, with 20260308T100000Z rewritten as
  // 2026-03-08T10:00:00.000Z.
  const std::string xml =
      std::string(kProlog) + kCalendarHead +
      "<asb:Location><asb:DisplayName>Room 4</asb:DisplayName></asb:Location>"
      "<cal:Reminder>15</cal:Reminder><cal:Subject>Review</cal:Subject>"
      "<cal:StartTime>20260301T100000Z</cal:StartTime>" +
      kCalendarMiddle +
      "<cal:ResponseRequested>1</cal:ResponseRequested></ApplicationData></Change>"
      "<Delete><ServerId>7:3</ServerId><asb:InstanceId>2026-03-08T10:00:00.000Z</asb:InstanceId>"
      "</Delete>"
      "<Change><ServerId>7:3</ServerId><ApplicationData>"
      "<asb:InstanceId>2026-03-15T10:00:00.000Z</asb:InstanceId>"
      "<cal:StartTime>20260315T120000Z</cal:StartTime><cal:EndTime>20260315T130000Z</cal:EndTime>"
      "<asb:Location><asb:DisplayName>Hall</asb:DisplayName></asb:Location><cal:Attendees/>"
      "</ApplicationData></Change></Commands></Collection></Collections></Sync>";
  check(xml, calendar_sync(CalendarForm::V16));
}

}  // namespace
}  // namespace morvane::eas
