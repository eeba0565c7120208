// The import's vCard reader, case by case against whole contacts.
#include "morvane/calendar/vcard_reader.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "morvane/calendar/vcard.hpp"

namespace morvane::calendar {
namespace {

using model::Contact;
using model::Phone;

std::string card(std::string_view body) { return "BEGIN:VCARD\r\nVERSION:3.0\r\n" + std::string(body) + "END:VCARD\r\n"; }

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
  const std::vector<Case> cases = {
      {"folded with CR LF space, LF space and CR LF tab", card("FN:Ann\r\nNOTE:one \r\n two\n three\r\n\tfour\r\n"),
       [] {
         Contact c = named("Ann");
         c.notes = "one twothreefour";
         return c;
       }},
      {"N fills the names and, with FN empty, the display name given name first",
       card("FN:\r\nN:Doe;John;Quincy;Dr.;Jr.\r\n"),
       [] {
         Contact c = named("John Doe");
         c.last_name = "Doe";
         c.first_name = "John";
         c.middle_name = "Quincy";
         return c;
       }},
      {"N with empty pieces leaves them absent", card("N:;Cher;;;\r\n"),
       [] {
         Contact c = named("Cher");
         c.first_name = "Cher";
         return c;
       }},
      {"TEL kinds from the parameters",
       card("FN:P\r\nTEL;TYPE=CELL:+1 555 0100 \r\nTEL;TYPE=VOICE:2\r\nTEL;TYPE=HOME,FAX:3\r\nTEL;TYPE=work:4\r\n"
            "TEL;FAX:5\r\nTEL:6\r\nTEL;TYPE=MOBILE:7\r\n"),
       [] {
         Contact c = named("P");
         c.phones = {Phone{"mobile", "+1 555 0100"}, Phone{"other", "2"}, Phone{"home", "3"}, Phone{"work", "4"},
                     Phone{"fax", "5"},           Phone{"other", "6"}, Phone{"mobile", "7"}};
         return c;
       }},
      {"ORG gives company and department, a third part is dropped",
       card("FN:O\r\nORG:Acme\\, Inc.;Sales;East\r\n"),
       [] {
         Contact c = named("O");
         c.company = "Acme, Inc.";
         c.department = "Sales";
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
         c.birthday = "1990-01-01";
         return c;
       }},
      {"BDAY basic date", card("FN:B\r\nBDAY;VALUE=date:19900101\r\n"),
       [] {
         Contact c = named("B");
         c.birthday = "1990-01-01";
         return c;
       }},
      {"group prefixes, ADR, URL and other names are ignored",
       card("FN:G\r\nitem1.EMAIL:grouped@example.com\r\nADR:;;Main St;Town;;1;X\r\nURL:http://x\r\nNICKNAME:g\r\n"
            "EMAIL;TYPE=INTERNET: g@example.com \r\n"),
       [] {
         Contact c = named("G");
         c.emails = {"g@example.com"};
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
  const std::vector<Contact> got = read_vcards(text);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].display_name, "Lower");
  EXPECT_EQ(got[1].display_name, "Kept");
  EXPECT_TRUE(read_vcards("").empty());
}

TEST(ReadVcards, WhatTheWriterWritesReadsBack) {
  Contact c = named("Zoë; \"Z\", Backslash\\n");
  c.first_name = "Zoë";
  c.last_name = "Smith";
  c.emails = {"z@example.com"};
  c.phones = {Phone{"mobile", "1"}, Phone{"work", "2"}, Phone{"home", "3"}};
  c.company = "Acme";
  c.department = "R&D";
  c.job_title = "Lead";
  c.birthday = "1985-07-04";
  c.notes = "line one\nline two";
  const std::vector<Contact> back = read_vcards(calendar::write_vcard(c));
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0], c);
}

}  // namespace
}  // namespace morvane::calendar
