// Contacts in ActiveSync form and the directory photo.
#include <gtest/gtest.h>

#include "morvane/eas/contact.hpp"
#include "morvane/eas/tags.hpp"
#include "wbxml_print.hpp"

namespace morvane::eas {
namespace {

using model::Contact;
using model::Phone;
using model::PostalAddress;
namespace asb = tags::airsyncbase;

// Returns a fresh, empty root on each call, so a test can chain with_text on it and compare the
// whole tree with what the writer returns.
Element app() { return Element(tags::airsync::ApplicationData); }

// The writer's entire tree is compared with one built by hand, so an element too many fails the
// test just as a missing one does. Values that must be left out are therefore mixed in among those
// that must appear.
TEST(ContactWriteTest, FieldsInOrderWithSlotsAndGroups) {
  Contact c;
  c.display_name = "Ann Smith";
  c.first_name = "Ann";
  // Set but empty, which must count the same as unset: the expected tree goes from the first name
  // straight to the company.
  c.last_name = "";
  c.company = "Acme";
  c.birthday = "1990-05-17";
  // An address keeps the slot of its position in the list. The empty first entry leaves the first
  // slot unused, so b@x goes to the second tag, 0x1C, and c@x to the third, 0x1D. There are three
  // slots, so d@x is not written.
  c.emails = {"", "b@x", "c@x", "d@x"};
  // Slots are counted per kind. The empty home number uses up the first home slot, so "3" goes
  // under 0x20 and not under 0x27, the home tag used in the read test. The work numbers 1, 2 and 4
  // fill the three work slots and 5 finds none left. "Work" and "main" match no kind, since the
  // comparison respects case, and are dropped.
  c.phones = {{"work", "1"}, {"home", ""}, {"work", "2"}, {"Work", "x"}, {"home", "3"},
              {"work", "4"}, {"work", "5"}, {"main", "y"}};
  // Addresses are not limited by slots: both home towns are written, one after the other, under
  // the same tag 0x21. The kind "school" is still written, under tags of another group, whereas a
  // phone of unknown kind is dropped. The empty last part of the school address leaves no element.
  c.addresses = {{"school", "1 St", std::nullopt, "R", std::nullopt, ""},
                 {"home", std::nullopt, "Town", std::nullopt, std::nullopt, std::nullopt},
                 {"home", std::nullopt, "Other Town", std::nullopt, std::nullopt, std::nullopt}};
  c.notes = "note";
  // Three bytes make exactly four base64 characters without padding, so 1, 2, 3 becomes "AQID" in
  // the expected tree.
  const Bytes picture = {1, 2, 3};
  const Element expected = app()
                               .with_text(1, 0x1E, "Ann Smith")
                               .with_text(1, 0x1F, "Ann")
                               .with_text(1, 0x19, "Acme")
                               .with_text(1, 0x08, "1990-05-17T00:00:00.000Z")
                               .with_text(1, 0x1C, "b@x")
                               .with_text(1, 0x1D, "c@x")
                               .with_text(1, 0x13, "1")
                               .with_text(1, 0x0C, "2")
                               .with_text(1, 0x20, "3")
                               .with_text(12, 0x0B, "4")
                               .with_text(1, 0x31, "1 St")
                               .with_text(1, 0x30, "R")
                               .with_text(1, 0x21, "Town")
                               .with_text(1, 0x21, "Other Town")
                               .with(Element(asb::Body).with_text(asb::Type, "1").with_text(asb::Data, "note"))
                               .with_text(1, 0x3C, "AQID");
  EXPECT_EQ(contact_to_eas(c, picture), expected);
  // With nothing set there is not even an empty Body element for the notes.
  EXPECT_EQ(contact_to_eas(Contact{}), app());
}

TEST(ContactReadTest, FieldsSlotsAndGroups) {
  // The elements are deliberately out of slot order and include blank or partial values, to show
  // that the result follows the slots and not the order of arrival.
  const Element e = app()
                        .with_text(1, 0x1F, "Ann")
                        .with_text(1, 0x1B, "\"Ann S\" <ann@x>")
                        .with_text(1, 0x1C, "<>")
                        .with_text(1, 0x1D, "\"c@x\"")
                        .with_text(12, 0x0B, "main")
                        .with_text(1, 0x2B, "   ")
                        .with_text(1, 0x13, "w1")
                        .with_text(1, 0x27, "h1")
                        .with_text(1, 0x24, "State only")
                        .with_text(1, 0x0D, "City")
                        .with(Element(asb::Body).with_text(asb::Type, "1"))
                        .with_text(1, 0x09, "old notes")
                        .with(Element(1, 0x3C).with("AQ\nID"));
  const EasContact r = contact_from_eas(e);
  // There is no FileAs element (0x1E) here, so the name is made up from the first name.
  EXPECT_EQ(r.contact.display_name, "Ann");
  // Only the bare address is kept: the name and angle brackets go from the first value, the quotes
  // from the third. "<>" leaves nothing and is dropped, so c@x moves from slot three to position
  // two in the list.
  EXPECT_EQ(r.contact.emails, (std::vector<std::string>{"ann@x", "c@x"}));
  // The value "main" arrives first but comes out last, behind the first work and home slots. The
  // number made of blanks under 0x2B gives no entry.
  EXPECT_EQ(r.contact.phones, (std::vector<Phone>{{"work", "w1"}, {"home", "h1"}, {"work", "main"}}));
  // An assertion that stops the test, because the next check indexes the first address.
  ASSERT_EQ(r.contact.addresses.size(), 1u);
  EXPECT_EQ(r.contact.addresses[0],
            (PostalAddress{"work", std::nullopt, "City", std::nullopt, std::nullopt, std::nullopt}));
  // The Body element has a type but no Data, so the notes fall back to the older element 0x09. A
  // Body without data must not blank them.
  EXPECT_EQ(r.contact.notes, "old notes");
  // The line break inside "AQ\nID" is skipped while decoding, which leaves AQID, the bytes 1, 2,
  // 3.
  EXPECT_EQ(r.picture, (Bytes{1, 2, 3}));
  // Text that is not base64 gives no picture at all, neither an empty nor a partial one.
  EXPECT_FALSE(contact_from_eas(app().with_text(1, 0x3C, "A?==")).picture);
  // A value under 0x24 alone is not enough to make an address, which is also why the test above
  // finds just the work one.
  EXPECT_TRUE(contact_from_eas(app().with_text(1, 0x24, "S")).contact.addresses.empty());
}

// Sources for the name are tried in turn: FileAs, then first and last name joined by a blank, then
// company, then email. A FileAs of blanks is passed over, but one with text is taken as it stands,
// outer blanks included. For the company its presence decides, so an empty company element ends
// the search with an empty name.
TEST(ContactReadTest, DisplayNameChain) {
  struct Case {
    const char* name;
    Element data;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"first name alone", app().with_text(1, 0x1F, "Ann"), "Ann"},
      {"blank FileAs", app().with_text(1, 0x1E, "   ").with_text(1, 0x1F, "Ann").with_text(1, 0x29, "Lee"),
       "Ann Lee"},
      {"FileAs untrimmed", app().with_text(1, 0x1E, " Lee, Ann "), " Lee, Ann "},
      {"empty company wins over email", app().with_text(1, 0x19, "").with_text(1, 0x1B, "a@x"), ""},
      {"email", app().with_text(1, 0x1B, "a@x"), "a@x"},
  };
  for (const Case& c : cases) EXPECT_EQ(contact_from_eas(c.data).contact.display_name, c.expected) << c.name;
}

// A time late in the UTC day moves the date on to the next day, while midnight and early hours
// keep it: 22:00 on 16 May gives 17 May, 05:00 on 17 May stays. Moving on has to respect the
// calendar, hence the cases at the turn of the year and at 28 February of a leap year. Text that
// is no such date is cut to its first ten characters, and shorter text passes unchanged.
TEST(ContactReadTest, BirthdayIsTheIntendedDay) {
  struct Case {
    const char* text;
    const char* day;
  };
  for (const Case& c : {Case{"1990-05-17T00:00:00.000Z", "1990-05-17"},
                        // Local midnight east of UTC, stored in UTC: the evening before.
                        Case{"1990-05-16T22:00:00.000Z", "1990-05-17"},
                        Case{"1999-12-31T23:00:00Z", "2000-01-01"},
                        Case{"2000-02-28T22:00:00Z", "2000-02-29"},
                        // West of UTC the day is already right.
                        Case{"1990-05-17T05:00:00Z", "1990-05-17"},
                        Case{"1990-05-17", "1990-05-17"},
                        Case{"17.05.1990 extra", "17.05.1990"},
                        Case{"ab", "ab"}}) {
    EXPECT_EQ(contact_from_eas(app().with_text(1, 0x08, c.text)).contact.birthday, c.day) << c.text;
  }
}

// Builds the properties of one directory search result: a fixed name, the email address used for
// matching, and a picture element holding a status and, unless data is empty, the picture as
// base64 text.
std::vector<Element> gal_entry(const char* email, const char* status, std::string data) {
  std::vector<Element> entry = {Element::leaf(16, 0x05, "Name"), Element::leaf(16, 0x0F, email)};
  Element picture = Element(16, 0x10).with_text(16, 0x11, status);
  if (!data.empty()) picture.push(Element::leaf(16, 0x12, data));
  entry.push_back(std::move(picture));
  return entry;
}

// The fields beyond the first set: each one written under its tag when present and non-empty,
// and read back from it.
TEST(ContactNamePartsTest, EachFieldWrittenAndRead) {
  using Field = std::optional<std::string> Contact::*;
  // Pairs a pointer to a Contact member with its tag, so that one loop body can check every field.
  // A new plain text field needs only another row.
  const struct {
    Field field;
    Tag tag;
  } cases[] = {
      {&Contact::middle_name, {1, 0x2A}}, {&Contact::name_prefix, {1, 0x36}}, {&Contact::name_suffix, {1, 0x35}},
      {&Contact::nickname, {12, 0x0D}},   {&Contact::department, {1, 0x1A}},  {&Contact::office, {1, 0x2C}},
      {&Contact::website, {1, 0x37}},
  };
  for (const auto& k : cases) {
    // The casts make page and token print as numbers even if their type is a character-sized
    // integer.
    SCOPED_TRACE(::testing::Message() << int(k.tag.page) << "/" << int(k.tag.token));
    Contact c;
    // Contains a non-ASCII letter, a semicolon and a comma, to show that the text goes through
    // unescaped and unsplit in both directions.
    c.*k.field = "Välue; with, marks";
    EXPECT_EQ(contact_to_eas(c), app().with_text(k.tag, "Välue; with, marks"));
    c.*k.field = "";
    EXPECT_EQ(contact_to_eas(c), app()) << "an empty field is left out";
    const EasContact read = contact_from_eas(app().with_text(k.tag, "Välue; with, marks"));
    EXPECT_EQ(read.contact.*k.field, "Välue; with, marks");
    // A field the contact holds must not also be put among the unread parts, or it would be stored
    // twice.
    EXPECT_FALSE(read.unread);
  }
}

TEST(ContactListsTest, CategoriesImAndAnniversary) {
  Contact c;
  c.categories = {"Family", "Work"};
  // The empty second entry leaves its slot unused, as with emails: xmpp:ann@x is written under
  // 0x09, and the fourth entry has no slot.
  c.im = {"aim:ann", "", "xmpp:ann@x", "fourth"};
  c.anniversary = "2010-06-12";
  const Element e = contact_to_eas(c);
  EXPECT_EQ(e, app()
                   .with_text(12, 0x07, "aim:ann")
                   .with_text(12, 0x09, "xmpp:ann@x")
                   .with_text(1, 0x05, "2010-06-12T00:00:00.000Z")
                   .with(Element(1, 0x15).with_text(1, 0x16, "Family").with_text(1, 0x16, "Work")));
  const Contact back = contact_from_eas(e).contact;
  EXPECT_EQ(back.categories, c.categories);
  // Reading closes the gap, so a list with an empty entry does not survive a round trip unchanged:
  // xmpp:ann@x was third and is now second.
  EXPECT_EQ(back.im, (std::vector<std::string>{"aim:ann", "xmpp:ann@x"}));
  EXPECT_EQ(back.anniversary, "2010-06-12");
}

// What the contact has no place for is kept apart and sent back after the contact's fields;
// what the server says about its own copy (body size, native body type) and the notes in RTF
// are not.
TEST(ContactUnreadTest, KeptAndSentBackUnchanged) {
  const Element spouse = Element::leaf(1, 0x34, "Pat");
  const Element children = Element(1, 0x17).with_text(1, 0x18, "Kim").with_text(1, 0x18, "Lee");
  const Element radio = Element::leaf(1, 0x33, "+1 555 0199");
  const Element manager = Element::leaf(12, 0x0A, "Boss");
  // Known, unknown and ignored elements are interleaved, so the test also shows that the unknown
  // ones keep their order when the others are taken out.
  const Element item = app()
                           .with_text(1, 0x1E, "Ann Smith")
                           .with(Element(spouse))
                           .with_text(1, 0x1F, "Ann")
                           .with_text(1, 0x0A, "120")
                           .with_text(1, 0x3B, "e1xydGYx")
                           .with(Element(children))
                           .with_text(1, 0x2A, "Q")
                           .with(Element(asb::Body).with_text(asb::Type, "1").with_text(asb::Data, "n"))
                           .with_text(asb::NativeBodyType, "1")
                           .with(Element(radio))
                           .with_text(1, 0x2B, "+1 555 0100")
                           .with(Element(manager));
  const EasContact read = contact_from_eas(item);
  ASSERT_TRUE(read.unread);
  // The unread parts come as an ApplicationData element of their own, the form in which
  // contact_to_eas takes them back. Child elements stay nested, as with the two under 0x17.
  EXPECT_EQ(*read.unread, app().with(Element(spouse)).with(Element(children)).with(Element(radio)).with(Element(manager)));

  Contact edited = read.contact;
  // Changes a field that the item did not have, so that the sent tree mixes an edit with the kept
  // parts.
  edited.job_title = "Engineer";
  Element sent = contact_to_eas(edited, std::nullopt, &*read.unread);
  Element want = contact_to_eas(edited);
  // The expected tree is the contact's own fields followed by each kept part in order.
  for (const Node& n : read.unread->children) want.push(n);
  EXPECT_EQ(sent, want);
  // Reading back what was sent gives the same contact and the same unread parts, so repeated
  // reading and writing neither loses nor doubles anything.
  EXPECT_EQ(contact_from_eas(sent).contact, edited);
  EXPECT_EQ(contact_from_eas(sent).unread, read.unread);

  // A kept part never brings back a field the contact holds: the edit decides it.
  Element stale = app().with_text(1, 0x28, "Old title").with(Element(spouse));
  // The old title under 0x28 is dropped because the contact has its own job title; the other kept
  // part still goes out. Without this the item would carry the tag twice with different values.
  EXPECT_EQ(contact_to_eas(edited, std::nullopt, &stale), contact_to_eas(edited).with(Element(spouse)));
  EXPECT_FALSE(contact_from_eas(contact_to_eas(edited)).unread);
}

TEST(GalPhotoTest, PicksTheMatchingEntry) {
  const std::vector<std::vector<Element>> two = {gal_entry("other@x", "1", "AAAA"),
                                                 gal_entry(" Ann@Example.com ", "1", "AQID")};
  // Both sides are trimmed and compared without regard to case. The first entry also has a usable
  // picture, so taking entries by position would return the wrong bytes.
  EXPECT_EQ(gal_photo_from_search(two, "ann@example.com "), (Bytes{1, 2, 3}));
  // The first entry with the address decides. Its status is not 1, so there is no photo even
  // though data is present, and the second match is not tried.
  const std::vector<std::vector<Element>> no_photo = {gal_entry("ann@x", "173", "AQID"),
                                                      gal_entry("ann@x", "1", "AQID")};
  EXPECT_FALSE(gal_photo_from_search(no_photo, "ann@x"));
  // 76 and 24 characters split by a line break: the 100 characters left after skipping it decode
  // to 75 bytes, all zero because 'A' stands for six zero bits.
  std::string long_data = std::string(76, 'A') + "\r\n" + std::string(24, 'A');
  const std::vector<std::vector<Element>> broken = {gal_entry("ann@x", "1", long_data)};
  EXPECT_EQ(gal_photo_from_search(broken, "ann@x"), Bytes(75, 0));
  const std::vector<std::vector<Element>> invalid = {gal_entry("ann@x", "1", "not base64!")};
  EXPECT_FALSE(gal_photo_from_search(invalid, "ann@x"));
  // When no entry has the address, the result is empty; there is no fall back to some other entry.
  EXPECT_FALSE(gal_photo_from_search(two, "nobody@x"));
  // Opaque data is the picture itself (libwbxml2 writes Data so).
  std::vector<Element> opaque = {Element::leaf(16, 0x0F, "ann@x")};
  Element data(16, 0x12);
  // These bytes are not base64 text, so decoding them as such would lose the picture; they have to
  // come back exactly as given.
  data.push(Node::opaque(Bytes{0x89, 'P', 'N', 'G'}));
  opaque.push_back(Element(16, 0x10).with_text(16, 0x11, "1").with(std::move(data)));
  const std::vector<std::vector<Element>> as_opaque = {opaque};
  EXPECT_EQ(gal_photo_from_search(as_opaque, "ann@x"), (Bytes{0x89, 'P', 'N', 'G'}));
}

}  // namespace
}  // namespace morvane::eas
