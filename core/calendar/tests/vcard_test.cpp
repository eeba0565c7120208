/*
 * Checks the exact vCard 3.0 text that write_vcard builds from a contact, and the escaping and
 * unescaping of text values. Most tests compare or search the whole output, so property order and
 * the CR LF line ends count. The last test passes a card to Python's vobject through temporary
 * files and compares the values it read; it is skipped where vobject is absent.
 */
#include "morvane/calendar/vcard.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace morvane::calendar {
namespace {

model::Contact named(std::string name) {
  model::Contact c;
  c.display_name = std::move(name);
  return c;
}

TEST(VCard, MinimalCardHasFiveLines) {
  EXPECT_EQ(write_vcard(named("Ann")), "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann\r\nN:;;;;\r\nEND:VCARD\r\n");
}

// FN is required and must not be empty; empty addresses and numbers are left out.
TEST(VCard, NoEmptyRequiredValues) {
  struct Case {
    const char* name;
    model::Contact contact;
    const char* fn;
  };
  model::Contact names = named("");
  names.first_name = "Ann";
  names.last_name = "Lee";
  model::Contact company = named("");
  company.company = "Acme";
  company.emails = {"", "a@x"};
  model::Contact mail = named("");
  mail.emails = {"a@x"};
  mail.phones = {{"work", ""}};
  for (const Case& c : {Case{"names", names, "FN:Ann Lee\r\n"}, Case{"company", company, "FN:Acme\r\n"},
                        Case{"address", mail, "FN:a@x\r\n"}}) {
    const std::string v = write_vcard(c.contact);
    EXPECT_NE(v.find(c.fn), std::string::npos) << c.name << "\n" << v;
    // A colon right before the line end marks a property with an empty value. The N line of a
    // contact without structured names ends in semicolons and so does not match.
    EXPECT_EQ(v.find(":\r\n"), std::string::npos) << c.name << "\n" << v;
  }
}

TEST(VCard, FullCardLinesAndEscaping) {
  model::Contact c = named("Doe, Jane; Dr");
  c.first_name = "Jane";
  c.last_name = "Doe";
  c.emails = {"a,b;c@x"};
  // Escaping depends on the property: FN gets backslashes before its comma and semicolon, while
  // EMAIL and TEL keep theirs bare. Upper-casing the label reaches beyond ASCII, so straße becomes
  // STRASSE.
  c.phones = {{"mobile", "+1;2,3"}, {"straße", "9"}};
  c.department = "R&D";
  c.job_title = "Boss";
  // ADR has seven places. The missing region and country keep their semicolons, so 12345 stays in
  // sixth place; ORG likewise starts with an empty company to keep R&D second.
  c.addresses = {{"home", std::string("Main St. 1"), std::string("Town"), std::nullopt, std::string("12345"), std::nullopt}};
  c.birthday = "1980-01-02";
  c.notes = "line1\r\nline2";
  EXPECT_EQ(write_vcard(c),
            "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Doe\\, Jane\\; Dr\r\nN:Doe;Jane;;;\r\n"
            "EMAIL;TYPE=INTERNET:a,b;c@x\r\n"
            "TEL;TYPE=MOBILE:+1;2,3\r\nTEL;TYPE=STRASSE:9\r\n"
            "ORG:;R&D\r\nTITLE:Boss\r\nADR;TYPE=HOME:;;Main St. 1;Town;;12345;\r\n"
            "BDAY:1980-01-02\r\nNOTE:line1\\nline2\r\nEND:VCARD\r\n");
  const model::Contact both[] = {named("A"), named("B")};
  EXPECT_EQ(write_vcards(both), write_vcard(both[0]) + write_vcard(both[1]));
}

TEST(VCard, OutsideTextCannotAddLines) {
  const std::string evil = "x\r\nEMAIL:evil@x\r\nX";
  model::Contact c = named(evil);
  c.emails = {evil};
  c.phones = {{evil + ";:", evil}};
  c.birthday = evil;
  c.notes = evil;
  c.addresses = {{evil, evil, std::nullopt, std::nullopt, std::nullopt, std::nullopt}};
  const std::string v = write_vcard(c);
  std::size_t lines = 0;
  for (std::size_t p = v.find("\r\n"); p != std::string::npos; p = v.find("\r\n", p + 2)) ++lines;
  // The ten lines are BEGIN, VERSION, FN, N, EMAIL, TEL, ADR, BDAY, NOTE and END. The two counts
  // below also catch a lone CR or LF, which the search for pairs misses.
  EXPECT_EQ(lines, 10u) << v;
  EXPECT_EQ(std::count(v.begin(), v.end(), '\r'), 10);
  EXPECT_EQ(std::count(v.begin(), v.end(), '\n'), 10);
  EXPECT_NE(v.find("\r\nTEL;TYPE=XEMAILEVIL@XX:x  EMAIL:evil@x  X\r\n"), std::string::npos) << v;
}

TEST(VCard, EscapeRoundTrip) {
  EXPECT_EQ(vcard_unescape("a\\,b"), "a,b");
  EXPECT_EQ(vcard_unescape("a\\Nb"), "a\\Nb");
  // Pairs are read from left to right: two backslashes give one, and the n after them is plain
  // text. An unknown pair such as \N and a lone backslash at the end stay unchanged.
  EXPECT_EQ(vcard_unescape("a\\\\nb"), "a\\nb");
  EXPECT_EQ(vcard_unescape("end\\"), "end\\");
  for (std::string_view s : {"", "a\\b", "\\n", "x,y;z\r\nw", "\\\\,", "tail\\"})
    EXPECT_EQ(vcard_unescape(vcard_escape(s)), s) << s;
}

// python3-vobject (Debian) reads our cards with the same values.
TEST(VCardPeer, VobjectReadsTheSameValues) {
  const char* py = "/usr/bin/python3";
  if (access(py, X_OK) != 0 || std::system("/usr/bin/python3 -c 'import vobject' 2>/dev/null") != 0)
    GTEST_SKIP() << "python3-vobject not installed";
  model::Contact c = named("Doe, Jane; Dr");
  c.first_name = "Jane";
  c.last_name = "Doe";
  c.emails = {"jane@x"};
  c.phones = {{"work", "+49 30 1"}};
  c.company = "ACME; Inc";
  c.department = "Sales";
  c.addresses = {{"home", std::string("Main St. 1"), std::string("Town"), std::string("BE"), std::string("12345"),
                  std::string("DE")}};
  c.notes = "two\nlines, and\\ backslash";
  const auto dir = std::filesystem::temp_directory_path() / ("morvane-vcard-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto card = dir / "c.vcf", script = dir / "read.py", out = dir / "out.txt";
  std::ofstream(card, std::ios::binary) << write_vcard(c);
  std::ofstream(script) << "import sys, vobject\n"
                           "v = vobject.readOne(open(sys.argv[1], newline='').read())\n"
                           "a = v.adr.value\n"
                           "rows = [v.fn.value, v.n.value.family, v.n.value.given, v.email.value,\n"
                           "        v.email.params['TYPE'][0], v.tel.value, v.tel.params['TYPE'][0],\n"
                           "        ';'.join(v.org.value), a.street, a.city, a.region, a.code, a.country,\n"
                           "        v.note.value]\n"
                           "open(sys.argv[2], 'w', newline='').write('\\x1e'.join(rows))\n";
  const std::string cmd = std::string(py) + " " + script.string() + " " + card.string() + " " + out.string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(out, std::ios::binary);
  const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove_all(dir);
  // The literals are split because a hex escape takes in as many hex digits as follow: "\x1eBE" or
  // "\x1e12345" in one piece would be read as a single oversized character.
  const std::string want = std::string("Doe, Jane; Dr\x1e") + "Doe\x1eJane\x1ejane@x\x1eINTERNET\x1e+49 30 1\x1eWORK\x1e" +
                           "ACME; Inc;Sales\x1eMain St. 1\x1eTown\x1e" + "BE\x1e" + "12345\x1e" + "DE\x1e" +
                           "two\nlines, and\\ backslash";
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace morvane::calendar
