// The import's vCard reader, case by case against whole contacts.
#include "morvane/calendar/vcard_reader.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "morvane/calendar/vcard.hpp"

namespace morvane::calendar {
namespace {

using model::Contact;
using model::Phone;

// The body is joined directly to the END line, so each property in it must finish with its own
// line break; otherwise END:VCARD would run into the last value and the card would never close.
std::string card(std::string_view body) { return "BEGIN:VCARD\r\nVERSION:3.0\r\n" + std::string(body) + "END:VCARD\r\n"; }

// Starts an expected record with all other fields at their defaults. Since whole contacts are
// compared, a field the reader fills by mistake fails the test as surely as one it misses.
Contact named(std::string display) {
  Contact c;
  c.display_name = std::move(display);
  return c;
}

TEST(ReadVcards, PropertiesBecomeFields) {
  struct Case {
    const char* name;
    std::string text;
    std::function<Contact()> expected;
  };
  // Each case holds one complete vCard text and a function that builds the contact it must give.
  // The name of the case states the rule and shows up in the failure trace.
  const std::vector<Case> cases = {
      {"folded with CR LF space, LF space and CR LF tab", card("FN:Ann\r\nNOTE:one \r\n two\n three\r\n\tfour\r\n"),
       [] {
         // Unfolding removes the line break and exactly one space or tab after it. The space after
         // "one" stands before the break, so it belongs to the value and stays; the other words
         // run together.
         Contact c = named("Ann");
         c.notes = "one twothreefour";
         return c;
       }},
      {"N fills the names and, with FN empty, the display name given name first",
       card("FN:\r\nN:Doe;John;Quincy;Dr.;Jr.\r\n"),
       [] {
         // N lists family, given, middle, prefix and suffix in that order. The display name made
         // from it uses only the given and family names, so "Quincy", "Dr." and "Jr." stay out of
         // it.
         Contact c = named("John Doe");
         c.last_name = "Doe";
         c.first_name = "John";
         c.middle_name = "Quincy";
         c.name_prefix = "Dr.";
         c.name_suffix = "Jr.";
         return c;
       }},
      {"N and ORG split only at unescaped semicolons", card("FN:X\r\nN:C\\;D;E\\,F;G\\\\;;\r\nORG:A\\;B;C\\\\\r\n"),
       [] {
         // In the third piece of N the semicolon follows an escaped backslash and therefore
         // separates. Looking only at the character before a semicolon would take it for an
         // escaped one; escapes have to be read in pairs from the left.
         Contact c = named("X");
         c.last_name = "C;D";
         c.first_name = "E,F";
         c.middle_name = "G\\";
         c.company = "A;B";
         c.department = "C\\";
         return c;
       }},
      {"N with empty pieces leaves them absent", card("N:;Cher;;;\r\n"),
       [] {
         // With no FN and no family name, the display name is the given name alone, without a
         // stray space for the empty part.
         Contact c = named("Cher");
         c.first_name = "Cher";
         return c;
       }},
      {"TEL kinds from the parameters, in any case, bare or quoted, and kinds of other languages",
       card("FN:P\r\nTEL;TYPE=CELL:+1 555 0100 \r\nTEL;TYPE=VOICE:2\r\nTEL;TYPE=HOME,FAX:3\r\nTEL;TYPE=work:4\r\n"
            "TEL;FAX:5\r\nTEL:6\r\nTEL;TYPE=MOBILE:7\r\nTEL;type=\"voice,Cell\":8\r\nTEL;TYPE=pref;TYPE=WORK:9\r\n"
            "TEL;TYPE=BÜRO:10\r\nTEL;TYPE=PAGER,VOICE;TYPE=X-EVOLUTION-CALLBACK:11\r\nTEL;VALUE=uri;TYPE=home:tel:+1-555-12\r\n"),
       [] {
         // CELL and MOBILE both become "mobile", and HOME wins over FAX on the same line. VOICE
         // and pref say nothing about the kind, so a number with only such types, or with PAGER,
         // is "other". An unknown word like BÜRO is kept in lower case, its Ü included. Numbers
         // lose outer spaces and the "tel:" of a URI.
         Contact c = named("P");
         c.phones = {Phone{"mobile", "+1 555 0100"}, Phone{"other", "2"},  Phone{"home", "3"},   Phone{"work", "4"},
                     Phone{"fax", "5"},           Phone{"other", "6"},  Phone{"mobile", "7"}, Phone{"mobile", "8"},
                     Phone{"work", "9"},          Phone{"büro", "10"}, Phone{"other", "11"}, Phone{"home", "+1-555-12"}};
         return c;
       }},
      {"ADR: the kind from its types, street with extended address and box, the rest in order",
       card("FN:A\r\nADR;TYPE=HOME:;;1 Main St\\; Flat 2;Town\\, North;ST;12345;Land\r\n"
            "ADR;TYPE=work,postal:PO Box 7;Building C;2 Side Rd;City;;;\r\n"
            "ADR;LABEL=\"Nowhere: the; label\";TYPE=OTHER:;;;Nowhere;;;\r\n"
            "ADR;TYPE=HOME:;;;;;;\r\n"),
       [] {
         // ADR starts with box, extended address and street, but the street field puts the street
         // first: "2 Side Rd", then "Building C", then "PO Box 7", one per line. The quoted LABEL
         // contains a colon and semicolons that must not end the parameters. The fourth ADR has
         // only empty pieces and adds no address.
         Contact c = named("A");
         c.addresses = {{"home", "1 Main St; Flat 2", "Town, North", "ST", "12345", "Land"},
                        {"work", "2 Side Rd\nBuilding C\nPO Box 7", "City", std::nullopt, std::nullopt, std::nullopt},
                        {"other", std::nullopt, "Nowhere", std::nullopt, std::nullopt, std::nullopt}};
         return c;
       }},
      {"vCard 2.1: quoted-printable with soft line breaks, character sets, bare parameters",
       "BEGIN:VCARD\r\nVERSION:2.1\r\nN;CHARSET=ISO-8859-1;ENCODING=QUOTED-PRINTABLE:M=FCller;J=FCrgen\r\n"
       "NOTE;ENCODING=QUOTED-PRINTABLE;CHARSET=UTF-8:Zeile eins=0D=0AZeile zwei, l=\r\nang=C3=A9\r\n"
       "TEL;WORK;VOICE:1\r\nEMAIL;INTERNET;QUOTED-PRINTABLE:a=40b.example\r\nEND:VCARD\r\n",
       [] {
         // Bytes are decoded first and then converted from the property's own character set: =FC
         // is ü in ISO-8859-1, while =C3=A9 is é in UTF-8. An equals sign at the end of a line
         // joins it to the next, giving "langé". The encoded CR LF is content and stays in the
         // notes as both characters.
         Contact c = named("Jürgen Müller");
         c.first_name = "Jürgen";
         c.last_name = "Müller";
         c.notes = "Zeile eins\r\nZeile zwei, langé";
         c.phones = {Phone{"work", "1"}};
         c.emails = {"a@b.example"};
         return c;
       }},
      {"ORG gives company and department, further units stay with the department",
       card("FN:O\r\nORG:Acme\\, Inc.;Sales;East\r\n"),
       [] {
         Contact c = named("O");
         c.company = "Acme, Inc.";
         // Units after the first are joined with "; ", so a reader of the department cannot tell
         // this separator from a semicolon inside a unit's name.
         c.department = "Sales; East";
         return c;
       }},
      {"ORG without a department", card("FN:O\r\nORG:Acme\r\n"),
       [] {
         Contact c = named("O");
         c.company = "Acme";
         return c;
       }},
      {"BDAY extended date", card("FN:B\r\nBDAY:1990-01-31\r\n"),
       [] {
         Contact c = named("B");
         c.birthday = "1990-01-31";
         return c;
       }},
      {"BDAY basic date-time reads as the date", card("FN:B\r\nBDAY:19900101T000000Z\r\n"),
       [] {
         Contact c = named("B");
         c.birthday = "1990-01-01";
         return c;
       }},
      {"BDAY extended date-time reads as the date", card("FN:B\r\nBDAY:1990-01-01T23:30:00Z\r\n"),
       [] {
         Contact c = named("B");
         // The time is cut off and no zone conversion takes place: 23:30 UTC must not move the
         // birthday to the next day for someone further east.
         c.birthday = "1990-01-01";
         return c;
       }},
      {"BDAY basic date", card("FN:B\r\nBDAY;VALUE=date:19900101\r\n"),
       [] {
         Contact c = named("B");
         c.birthday = "1990-01-01";
         return c;
       }},
      {"grouped properties are read; fields the record has a place for are kept; the rest is ignored",
       card("FN:G\r\nitem1.EMAIL:grouped@example.com\r\nitem1.X-ABLabel:_$!<Other>!$_\r\nURL:http://x\r\n"
            "NICKNAME:g\\, h\r\nCATEGORIES:Work,Friends\\, old\r\nX-AIM:gee\r\nIMPP:xmpp:g@example.com\r\n"
            "X-ANNIVERSARY:2001-02-03\r\nEMAIL;TYPE=INTERNET: g@example.com \r\nROLE:r\r\nX-SHOESIZE:9\r\n"),
       [] {
         Contact c = named("G");
         // The "item1." group prefix is ignored when the property name is looked up, and spaces
         // around an address are trimmed.
         c.emails = {"grouped@example.com", "g@example.com"};
         c.website = "http://x";
         c.nickname = "g, h";
         c.categories = {"Work", "Friends, old"};
         // X-AIM and IMPP feed the same list in the order of the card. The "xmpp:" scheme is kept
         // here, whereas "tel:" is removed from phone numbers.
         c.im = {"gee", "xmpp:g@example.com"};
         c.anniversary = "2001-02-03";
         return c;
       }},
      {"an escaped backslash before n stays a backslash and an n", card("FN:A\\\\nB\r\nNOTE:x\\ny\\;z\r\nTITLE:Boss\r\n"),
       [] {
         Contact c = named("A\\nB");
         c.notes = "x\ny;z";
         c.job_title = "Boss";
         return c;
       }},
      {"later values replace, addresses append",
       card("FN:First\r\nFN:Second\r\nEMAIL:a@x\r\nEMAIL:b@x\r\nNOTE:n1\r\nNOTE:n2\r\n"),
       [] {
         Contact c = named("Second");
         c.emails = {"a@x", "b@x"};
         c.notes = "n2";
         return c;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Contact> got = read_vcards(c.text);
    // Stops this case before got[0] is touched if no card was found, and also catches a text that
    // yields more than one.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], c.expected());
  }
}

TEST(ReadVcards, BlocksOpenAndCloseOnlyOnVcard) {
  const std::string text =
      "FN:outside\r\n"                          // no open card: ignored
      "END:VCARD\r\n"                           // nothing open: ignored
      "begin:vcard\nFN:Lower\nend:vcard\n"      // any case, bare LF lines
      "BEGIN:VCARD\r\nFN:Dropped\r\n"           // reopened before its END: dropped
      "BEGIN:VCARD\r\nBEGIN:VALARM\r\nFN:Kept\r\nEND:VALARM\r\nEND:VCARD\r\n"
      "BEGIN:VCARD\r\nFN:Unfinished\r\n";  // no END at the end of the text
  // Of the three blocks opened with FN values before the last, the reopened one is lost and two
  // survive. END:VALARM does not close the card around it, and an FN between the VALARM lines
  // still counts for that card.
  const std::vector<Contact> got = read_vcards(text);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].display_name, "Lower");
  EXPECT_EQ(got[1].display_name, "Kept");
  EXPECT_TRUE(read_vcards("").empty());
}

std::string slurp(const std::string& name) {
  // The path is relative, so the tests must run from the directory that contains tests/data.
  // Binary mode keeps CR LF and non-UTF-8 bytes exactly as stored, since folding and character
  // sets are what these files test.
  std::ifstream in("tests/data/vcards/" + name, std::ios::binary);
  // A file that cannot be opened is recorded as a failure but execution goes on with empty text,
  // which reads as no cards; the callers' size checks then stop them.
  EXPECT_TRUE(in) << name;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Returns the first match as a pointer into the given vector, so the vector must outlive it and
// stay unchanged. A null result means no card has that name, and callers assert on it first.
const Contact* by_name(const std::vector<Contact>& cards, std::string_view name) {
  for (const auto& c : cards)
    if (c.display_name == name) return &c;
  return nullptr;
}

// The one contact EzVcardCards.java writes as 2.1, 3.0 and 4.0.
Contact ez_vcard_contact() {
  Contact c = named("Dr. Zoë O'Brien-Łukasz, Jr.");
  // The semicolon is part of the family name, not a separator, so each of the three formats has to
  // carry it escaped. The address, the company and the notes below repeat the test with commas,
  // semicolons and a backslash.
  c.last_name = "O'Brien; Łukasz";
  c.first_name = "Zoë";
  c.middle_name = "Anne";
  c.name_prefix = "Dr.";
  c.name_suffix = "Jr.";
  c.company = "Müller, Schmidt & Co; KG";
  c.department = "Forschung";
  c.job_title = "Leiterin";
  c.emails = {"zoe@example.de", "zoe.home@example.org"};
  c.phones = {Phone{"mobile", "+49 30 1234567"}, Phone{"work", "+49 30 7654321"}, Phone{"home", "+49 30 999"}};
  c.addresses = {{"home", "Hauptstraße 5; Hinterhaus", "Köln", "NRW", "50667", "Deutschland"},
                 {"work", "Ring 1\nPF 12", "Bonn", std::nullopt, std::nullopt, std::nullopt}};
  c.birthday = "1984-02-29";
  c.notes = "Erste Zeile\nzweite Zeile, mit Komma; und Semikolon \\ Rückstrich";
  return c;
}

// Files other programs wrote (tests/data/vcards/README names each one's source).
TEST(ReadVcards, CardsOfOtherProducers) {
  // One expected contact serves all three files: differences in encoding, parameter style and
  // escaping between the vCard versions must leave no trace in the record.
  for (const char* f : {"ez-vcard-2.1.vcf", "ez-vcard-3.0.vcf", "ez-vcard-4.0.vcf"}) {
    SCOPED_TRACE(f);
    const auto got = read_vcards(slurp(f));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], ez_vcard_contact());
  }
  {
    // The file is not UTF-8, but the expected strings are: the reader has to convert the values,
    // not pass their bytes through.
    const auto got = read_vcards(slurp("ez-vcard-2.1-latin1.vcf"));
    ASSERT_EQ(got.size(), 1u);
    Contact want = named("Jürgen Größ");
    want.last_name = "Größ";
    want.first_name = "Jürgen";
    want.notes = "Grüße aus Köln";
    EXPECT_EQ(got[0], want);
  }
  {
    const auto got = read_vcards(slurp("vobject-cards.vcf"));
    ASSERT_EQ(got.size(), 2u);
    Contact a = named("C;D, \"E\" \\ F");
    a.last_name = "C;D";
    a.first_name = "E,F";
    a.middle_name = "G\\H";
    a.name_prefix = "Prof.";
    a.name_suffix = "PhD";
    a.company = "Acme; Inc.";
    a.department = "R,D";
    a.job_title = "Chief, Head; Boss";
    a.emails = {"c.d@example.com"};
    a.phones = {Phone{"mobile", "+1 555 0100"}, Phone{"work", "+1 555 0101"}, Phone{"home", "+1 555 0102"}};
    a.addresses = {{"home", "1 Long Road; Flat 2", "Springfield, North", "IL", "62701", "USA"}};
    a.birthday = "1970-12-31";
    a.notes = "A note long enough to be folded by the writer at seventy-five octets, with\nline breaks, commas; and semicolons.";
    EXPECT_EQ(got[0], a);
    Contact b = named("Ωμέγα Ελληνικά");
    b.last_name = "Ελληνικά";
    b.first_name = "Ωμέγα";
    // A kind in another language is kept as the card gives it instead of falling back to "other".
    b.phones = {Phone{"κινητό", "+30 210 0000"}};
    b.addresses = {{"work", "Οδός 1", "Αθήνα", std::nullopt, std::nullopt, "Ελλάδα"}};
    EXPECT_EQ(got[1], b);
  }
  {
    const auto got = read_vcards(slurp("eds-test-vcard-parsing.vcf"));
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].display_name, "zyx");
    EXPECT_EQ(got[0].phones, (std::vector<Phone>{{"work", "00123456789"}, {"work", "11123456789"}, {"home", "002233445566"}}));
    EXPECT_EQ(got[1].display_name,
              "ActualValue ěščřžýáíéúůóöĚŠČŘŽÝÁÍÉÚŮÓÖ§ 1234567890 1234567890 1234567890 1234567890 1234567890");
    EXPECT_EQ(got[2].emails, std::vector<std::string>{"zyx@no.where"});
  }
  {
    // The cards are collected in the order of the file list, so the index in each check below
    // stands for a file. Adding a file anywhere but at the end shifts those indexes.
    std::vector<Contact> eds;
    for (const char* f : {"eds-simple-1.vcf", "eds-custom-2.vcf", "eds-custom-4.vcf", "eds-custom-7.vcf", "eds-sorted-5.vcf",
                          "eds-logo-1.vcf"})
      for (auto& c : read_vcards(slurp(f))) eds.push_back(std::move(c));
    ASSERT_EQ(eds.size(), 6u);
    EXPECT_EQ(eds[0].emails, std::vector<std::string>{"foo.bar@example.org"});
    EXPECT_EQ(eds[1].display_name, "Janet Jackson");
    // The display name and the name parts are taken separately; the reader does not reorder the
    // parts to agree with FN.
    EXPECT_EQ(eds[1].last_name, "Janet");
    EXPECT_EQ(eds[1].emails, (std::vector<std::string>{"janet@jackson.com", "janny@jackson.com"}));
    EXPECT_EQ(eds[2].phones, (std::vector<Phone>{{"work", "+9999999"}}));
    EXPECT_EQ(eds[3].phones, (std::vector<Phone>{{"home", "+49-89-7888 99"}}));
    EXPECT_EQ(eds[4].display_name, "First Name bäd");
    // A folded base64 LOGO is skipped whole; what follows it is read.
    EXPECT_EQ(eds[5].display_name, "logo");
    EXPECT_EQ(eds[5].emails, std::vector<std::string>{"logo@no.where"});
  }
  {
    const auto got = read_vcards(slurp("rolo-contacts.vcf"));
    EXPECT_EQ(got.size(), 27u);
    // The sample card of RFC 2426 as rolo ships it.
    ASSERT_FALSE(got.empty());
    // Covers nearly every field at once: both further units of ORG end up in the department, and
    // the missing country stays absent rather than empty.
    Contact want = named("Mr. John Q. Public, Esq.");
    want.last_name = "Public";
    want.first_name = "John";
    want.middle_name = "Quinlan";
    want.name_prefix = "Mr.";
    want.name_suffix = "Esq.";
    want.nickname = "Robbie";
    want.birthday = "1996-04-15";
    want.addresses = {{"home", "123 Main Street", "Any Town", "CA", "91921-1234", std::nullopt}};
    want.phones = {Phone{"work", "+1-213-555-1234"}};
    want.emails = {"jqpublic@xyz.dom1.com"};
    want.job_title = "Director, Research and Development";
    want.company = "ABC, Inc.";
    want.department = "North American Division; Marketing";
    want.categories = {"TRAVEL AGENT"};
    want.notes = "This fax number is operational 0800 to 1715 EST, Mon-Fri.";
    want.website = "http://www.swbyps.restaurant.french/~chezchic.html";
    EXPECT_EQ(got[0], want);
    const Contact* fred = by_name(got, "Fred Friday");
    ASSERT_NE(fred, nullptr);
    // Two numbers of the same kind are both kept, in the order of the card.
    EXPECT_EQ(fred->phones, (std::vector<Phone>{{"work", "+1-213-555-1234"}, {"work", "+1-213-555-5678"}}));
    const Contact* tim = by_name(got, "Tim Howes");
    ASSERT_NE(tim, nullptr);
    // The space before the postal code is intended: pieces of an address are taken as they stand,
    // while phone numbers and e-mail addresses are trimmed.
    EXPECT_EQ(tim->addresses,
              (std::vector<model::PostalAddress>{{"work", "501 E. Middlefield Rd.", "Mountain View", "CA", " 94043", "U.S.A."}}));
  }
}

TEST(ReadVcards, WhatTheWriterWritesReadsBack) {
  // Holds a backslash followed by the letter n, which would come back as a line break if the
  // writer left the backslash unescaped.
  Contact c = named("Zoë; \"Z\", Backslash\\n");
  c.first_name = "Zoë";
  // Ends in a backslash. Written unescaped, it would turn the separator after it into text and
  // shift all later name parts by one.
  c.last_name = "C;D\\";
  c.middle_name = "M,N";
  c.name_prefix = "Dr.";
  c.name_suffix = "Jr.; III";
  c.emails = {"z@example.com", "zz@example.org"};
  // Includes each fixed kind and two free ones with non-ASCII letters, so the writer's types and
  // the reader's mapping must agree in both directions.
  c.phones = {Phone{"mobile", "1"}, Phone{"work", "2"}, Phone{"home", "3"}, Phone{"fax", "4"}, Phone{"other", "5"},
              Phone{"büro", "6"}, Phone{"κινητό", "7"}};
  c.company = "Acme; Inc.";
  c.department = "R&D, East";
  c.job_title = "Lead";
  // The street holds a line break and a semicolon, and the other two addresses leave out different
  // parts; absent parts must return as absent, not as empty strings.
  c.addresses = {{"home", "1 Main St; Flat 2\nBack house", "Town, North", "ST", "12345", "Land"},
                 {"work", std::nullopt, "City", std::nullopt, std::nullopt, std::nullopt},
                 {"other", "x", std::nullopt, std::nullopt, std::nullopt, "Ελλάδα"}};
  c.birthday = "1985-07-04";
  c.notes = "line one\nline two; three, four \\ five";
  const std::vector<Contact> back = read_vcards(calendar::write_vcard(c));
  ASSERT_EQ(back.size(), 1u);
  // Compares the whole record, so fields left unset above must also come back unset.
  EXPECT_EQ(back[0], c);
}

}  // namespace
}  // namespace morvane::calendar
