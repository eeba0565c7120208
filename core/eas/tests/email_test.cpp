// Mail items: the item reader, address texts, previews, flag changes and attachment parts.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "morvane/eas/email.hpp"
#include "morvane/eas/tags.hpp"
#include "morvane/model/utf8.hpp"
#include "wbxml_print.hpp"
#include "morvane/testing/temp_dir.hpp"

namespace morvane::eas {
namespace {

namespace em = tags::email;
namespace asb = tags::airsyncbase;
namespace fs = std::filesystem;

// The empty root under which the tests put the fields of a mail item, the same shape that the
// reader expects and that flag changes are sent in.
Element data() { return Element(tags::airsync::ApplicationData); }

TEST(EmailItemTest, EmptyElementGivesDefaults) {
  const EmailItem item = email_from_eas(data());
  EXPECT_EQ(item.subject, "");
  EXPECT_TRUE(item.to.empty() && item.cc.empty() && item.reply_to.empty());
  // Importance has a middle default of 1, not 0, so a missing element does not make a mail look
  // unimportant.
  EXPECT_EQ(item.importance, 1);
  EXPECT_FALSE(item.read);
  EXPECT_FALSE(item.flag);
  EXPECT_FALSE(item.body);
  EXPECT_TRUE(item.attachments.empty());
}

// Each single value appears in a form that needs some handling, such as padding, a plus sign or
// nested brackets, so a reader that merely copies text would fail here.
TEST(EmailItemTest, ReadsEveryFieldAndLaterTagsWin) {
  Element attachment = Element(asb::Attachment)
                           .with_text(asb::DisplayName, "a.png")
                           .with_text(asb::FileReference, "5:1:0")
                           .with_text(asb::EstimatedDataSize, "1234")
                           .with_text(asb::ContentId, "<<img1@x>>")
                           .with_text(asb::IsInline, " 1 ")
                           .with_text(asb::ContentType, "image/png");
  // Without any children, to show the defaults an attachment gets: the name "attachment" and
  // method 1.
  Element bare(asb::Attachment);
  // The outer characters are blanks and not brackets, so the content id is left exactly as it is,
  // unlike "<<img1@x>>", which loses both pairs.
  Element spaced = Element(asb::Attachment).with_text(asb::ContentId, " <id> ");
  const Element e =
      data()
          .with_text(em::Subject, "first")
          .with_text(em::Subject, "second")
          .with_text(em::DateReceived, "2026-03-01T10:20:30.000Z")
          .with_text(em::From, "\"Smith, Ann\" <ann@example.com>")
          .with_text(em::To, "bob@example.com; <carl@example.com>")
          .with_text(em::Importance, " 2 ")
          .with_text(em::Read, " 1 ")
          .with(Element(em::Flag))
          .with_text(em::MIMESize, "+4096")
          .with(Element(em::Categories).with_text(em::Category, "Red").with_text(em::Category, "Blue"))
          .with(Element(em::MeetingRequest))
          .with(Element(tags::email2::ConversationId).with(Node::opaque({0x0A, 0xFF})))
          .with_text(tags::email2::IsDraft, "1")
          .with(Element(asb::Body)
                    .with_text(asb::Type, "2")
                    .with_text(asb::EstimatedDataSize, "99")
                    .with_text(asb::Truncated, "1")
                    .with_text(asb::Data, "<p>hi</p>")
                    .with_text(asb::Preview, "hi"))
          .with(Element(asb::Attachments).with(std::move(attachment)).with(std::move(bare)))
          .with(Element(asb::Attachments).with(std::move(spaced)).with_text(asb::Type, "x"))
          .with_text(2, 0x06, "old attachments are not read");
  const EmailItem item = email_from_eas(e);
  EXPECT_EQ(item.subject, "second");
  // Milliseconds since 1970 in UTC: 1 March 2026 starts at second 1772323200, and 10:20:30 adds
  // 37230, which makes 1772360430 seconds.
  EXPECT_EQ(item.date_received, 1772360430000);
  ASSERT_TRUE(item.from);
  // The comma inside the quotes belongs to the name and does not end the address.
  EXPECT_EQ(item.from->name, "Smith, Ann");
  EXPECT_EQ(item.from->email, "ann@example.com");
  ASSERT_EQ(item.to.size(), 2u);
  EXPECT_EQ(item.to[1].email, "carl@example.com");
  EXPECT_EQ(item.importance, 2);
  EXPECT_EQ(item.read, true);
  // An empty Flag element means status 0, which is how a mail without a flag is sent.
  EXPECT_EQ(item.flag, 0);
  // A leading plus sign is accepted in the size.
  EXPECT_EQ(item.mime_size, 4096u);
  EXPECT_EQ(item.categories, (std::vector<std::string>{"Red", "Blue"}));
  EXPECT_TRUE(item.meeting_request);
  // The id arrives as raw bytes and is kept as lower-case hex with leading zeros, so 0x0A 0xFF
  // becomes "0aff".
  EXPECT_EQ(item.conversation_id, "0aff");
  EXPECT_TRUE(item.is_draft);
  ASSERT_TRUE(item.body);
  EXPECT_EQ(item.body->body_type, 2);
  EXPECT_EQ(item.body->estimated_size, 99u);
  EXPECT_TRUE(item.body->truncated);
  EXPECT_EQ(item.body->preview, "hi");
  // Attachments add up over both containers, two from the first and one from the second, whereas a
  // repeated single field such as the subject is replaced. The Type child in the second container
  // is no attachment and is skipped, and so is the older element on page 2.
  ASSERT_EQ(item.attachments.size(), 3u);
  EXPECT_EQ(item.attachments[0].content_id, "img1@x");
  EXPECT_TRUE(item.attachments[0].is_inline);
  EXPECT_EQ(item.attachments[0].size, 1234u);
  EXPECT_EQ(item.attachments[1], EmailAttachment{});
  EXPECT_EQ(item.attachments[1].name, "attachment");
  EXPECT_EQ(item.attachments[1].method, 1);
  EXPECT_EQ(item.attachments[2].content_id, " <id> ");
}

// Runs the real decoder in front of the reader, so it would show a mismatch between the tags the
// decoder produces and those the reader looks for, which trees built by hand cannot.
TEST(EmailItemTest, ImportanceOfADecodedSyncItem) {
  // ApplicationData holding Importance "2", as a server sends it.
  const Bytes item = {0x03, 0x01, 0x6a, 0x00, 0x5d, 0x00, 0x02, 0x52, 0x03, 0x32, 0x00, 0x01, 0x01};
  auto root = wbxml::decode(item);
  ASSERT_TRUE(root) << root.error().to_string();
  // The value differs from the default of 1, so a field that was not found could not pass
  // unnoticed.
  EXPECT_EQ(email_from_eas(*root).importance, 2);
}

// Blanks around a value are ignored, but what remains must match exactly: "02" and "2x" are not
// read as 2 and fall back to the default of 1, as do words and empty text.
TEST(EmailItemTest, ValueFormsTable) {
  struct Case {
    const char* importance;
    std::uint8_t expected;
  };
  for (const Case& c : {Case{"0", 0}, Case{" 2 ", 2}, Case{"02", 1}, Case{"2x", 1}, Case{"high", 1},
                        Case{"", 1}}) {
    EXPECT_EQ(email_from_eas(data().with_text(em::Importance, c.importance)).importance, c.expected)
        << c.importance;
  }
  // The word "true" does not count as read; the item reader test shows that "1" does.
  EXPECT_EQ(email_from_eas(data().with_text(em::Read, "true")).read, false);
  // The value is read from a string that outlives it: a padded value long enough to live on the
  // heap is where a view into a temporary would be read after free (under the asan preset).
  EXPECT_EQ(email_from_eas(data().with_text(em::Importance, std::string(64, ' ') + "2")).importance,
            2);
  EXPECT_EQ(email_from_eas(data().with_text(em::Importance, std::string(64, ' ') + "0")).importance,
            0);
  EXPECT_EQ(email_from_eas(data().with(Element(em::Flag).with_text(em::FlagStatus, "2"))).flag, 2);
  // An unreadable later date replaces a readable earlier one.
  EXPECT_FALSE(email_from_eas(data()
                                  .with_text(em::DateReceived, "2026-03-01T10:20:30.000Z")
                                  .with_text(em::DateReceived, "soon"))
                   .date_received);
  // A negative size is treated as unreadable and leaves the field unset instead of wrapping to a
  // huge unsigned number.
  EXPECT_FALSE(email_from_eas(data().with_text(em::MIMESize, "-1")).mime_size);
}

// The name is optional and left unset when it would only repeat the address. "Ann <>" keeps the
// name with an empty address. Where the text does not end in a bracketed part, as in "a> b <c",
// the whole of it becomes the address. Backslash escapes inside a quoted name are resolved.
TEST(AddressTest, SingleAddresses) {
  struct Case {
    const char* text;
    std::optional<std::string> name;
    std::string email;
  };
  const std::vector<Case> cases = {
      {"Ann Smith <ann@example.com>", "Ann Smith", "ann@example.com"},
      {"\"Smith, Ann\" <ann@example.com>", "Smith, Ann", "ann@example.com"},
      {"ann@example.com <ann@example.com>", std::nullopt, "ann@example.com"},
      {"<ann@example.com>", std::nullopt, "ann@example.com"},
      {"\"ann@example.com\"", std::nullopt, "ann@example.com"},
      {"Ann <>", "Ann", ""},
      {"a> b <c", std::nullopt, "a> b <c"},
      {"\"The \\\"Boss\\\" Man\" <b@x>", "The \"Boss\" Man", "b@x"},
      {"a@x, b@x", std::nullopt, "a@x, b@x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = parse_address(c.text);
    // Has to stop this test on failure, because the next lines dereference the result.
    ASSERT_TRUE(a);
    EXPECT_EQ(a->name, c.name);
    EXPECT_EQ(a->email, c.email);
  }
  // Text of nothing but white space is no address, as opposed to an address with empty parts.
  EXPECT_FALSE(parse_address("  \t"));
}

TEST(AddressTest, Lists) {
  // Commas and semicolons both separate entries, except inside quotes: split at every comma, this
  // text would give four entries and not three.
  const auto list = parse_address_list("\"Smith, Ann\" <ann@x>, bob@x; <carl@x>");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].name, "Smith, Ann");
  EXPECT_EQ(list[1].email, "bob@x");
  EXPECT_EQ(list[2].email, "carl@x");
  // The blank entry between the two commas is dropped and does not become an empty recipient.
  EXPECT_EQ(parse_address_list("a@x, , b@x").size(), 2u);
  EXPECT_TRUE(parse_address_list("").empty());
  // A From text is one address, however many it names.
  const EmailItem item = email_from_eas(data().with_text(em::From, "a@x, b@x"));
  // Splitting at the comma is left to the list parser; the reader passes From to the
  // single-address rules, which keep the text whole.
  EXPECT_EQ(item.from->email, "a@x, b@x");
}

// Makes an item with only a body. The size of 0 and the false for truncated are fillers that the
// preview tests do not depend on.
EmailItem with_body(std::uint8_t type, std::string body, std::optional<std::string> preview = {}) {
  EmailItem item;
  item.body = EmailBody{type, 0, false, std::move(body), std::move(preview)};
  return item;
}

// A server preview wins if something is left of it after collapsing white space; otherwise the
// body is used, and only plain text and HTML bodies yield a preview.
TEST(PreviewTest, SourcesAndCollapsing) {
  struct Case {
    const char* name;
    EmailItem item;
    std::string expected;
  };
  EmailItem no_body;
  // The subject and an attachment are set to show that neither is used to fill a missing preview.
  no_body.subject = "subject";
  no_body.attachments.emplace_back();
  // In HTML the contents of head, style and script are dropped, and tags separate words. An
  // unclosed script swallows the rest, as "</scrip>" does not end it. In "a < b c> d" everything
  // from "<" to ">" is taken for a tag, leaving "a d", while a lone ">" stays. Entity names
  // respect case, so "&NBSP;" is left as text. The bytes C2 A0 and E3 80 80 are the no-break and
  // the ideographic space, and both collapse like ordinary blanks.
  const std::vector<Case> cases = {
      {"no body", no_body, ""},
      {"blank server preview", with_body(1, "body text", " \n "), "body text"},
      {"server preview", with_body(1, "body", "  the  preview "), "the preview"},
      {"plain", with_body(1, " \t\r\n two \n\n  words \t"), "two words"},
      {"html head", with_body(2,
                              "<html><head><title>T</title><style>p{}</style></head>"
                              "<body><p>Hello</p><p>world</p></body></html>"),
       "Hello world"},
      {"header is not head", with_body(2, "<header>Top</header><p>Body</p>"), "Top Body"},
      {"rtf", with_body(3, "{\\rtf1 x}"), ""},
      {"mime", with_body(4, "MIME-Version: 1.0"), ""},
      {"references", with_body(2, "a &amp;lt; b &NBSP; &#39;c&#39; &quot;d&quot;"),
       "a < b &NBSP; 'c' \"d\""},
      {"upper-case script unclosed", with_body(2, "x<SCRIPT>var a;</scrip> y"), "x"},
      {"text after style", with_body(2, "<style>a{}</style>after"), "after"},
      {"lone lt", with_body(2, "a < b c> d"), "a d"},
      {"gt in text", with_body(2, "a > b"), "a > b"},
      {"no-break space collapses", with_body(1, "a\xC2\xA0\xE3\x80\x80 b"), "a b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(preview_text(c.item), c.expected) << c.name;
  }
}

// The limit counts characters, not bytes: 255 times é is 510 bytes, and a limit in bytes would cut
// through the middle of one, since 255 is odd.
TEST(PreviewTest, CutsAt255Characters) {
  EXPECT_EQ(preview_text(with_body(1, std::string(300, 'x'))), std::string(255, 'x'));
  std::string wide;
  for (int i = 0; i < 300; ++i) wide += "\xC3\xA9";  // é
  std::string expected;
  for (int i = 0; i < 255; ++i) expected += "\xC3\xA9";
  EXPECT_EQ(preview_text(with_body(1, wide)), expected);
  // The cut falls right after a collapsed space: 254 characters remain.
  EXPECT_EQ(preview_text(with_body(1, std::string(254, 'y') + "   z")), std::string(254, 'y'));
}

TEST(FlagChangeTest, Trees) {
  const auto app = [] { return Element(tags::airsync::ApplicationData); };
  // An unset argument leaves its element out altogether, so a change of one state says nothing
  // about the other.
  EXPECT_EQ(flag_change_data(std::nullopt, std::nullopt), app());
  EXPECT_EQ(flag_change_data(false, std::nullopt), app().with_text(em::Read, "0"));
  // Clearing the flag sends an empty Flag element, the same form that the item reader takes as
  // status 0.
  EXPECT_EQ(flag_change_data(std::nullopt, false), app().with(Element(em::Flag)));
  // Setting the flag needs a status and a type inside the element; 2 is also the status the reader
  // test uses for a flagged mail.
  EXPECT_EQ(flag_change_data(true, true),
            app().with_text(em::Read, "1")
                .with(Element(em::Flag)
                          .with_text(em::FlagStatus, "2")
                          .with_text(em::FlagType, "Flag for follow up")));
}

// Gives each test its own temporary directory and the helpers to create a file, write it as a MIME
// part and take the encoded lines out again.
class AttachmentPartTest : public ::testing::Test {
 protected:
  // The file name is derived from the size alone, so two calls with the same size in one test
  // write the same file. Byte i holds the low eight bits of i * 7, which makes the content
  // predictable. The stream is closed when the function returns, before the caller reads the file.
  OutgoingAttachment file(std::size_t size, std::string name = "a.bin", std::string mime = "") {
    const fs::path p = dir_ / ("f" + std::to_string(size));
    std::ofstream out(p, std::ios::binary);
    for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>(i * 7));
    return {p, std::move(name), std::move(mime), std::nullopt};
  }
  // Uses EXPECT and not ASSERT because a fatal assertion can only be used in a function returning
  // void.
  static std::string part(const OutgoingAttachment& a, bool inline_part = false) {
    std::ostringstream out;
    EXPECT_TRUE(write_attachment_part(a, inline_part, out));
    return out.str();
  }
  // Skips the header up to the blank line and splits the rest. It relies on each content line, the
  // last one included, ending in CR LF, since it steps two characters past each line. A part
  // without content gives an empty list.
  static std::vector<std::string> content_lines(const std::string& part) {
    const std::size_t start = part.find("\r\n\r\n") + 4;
    std::vector<std::string> lines;
    for (std::size_t i = start; i < part.size();) {
      const std::size_t end = part.find("\r\n", i);
      lines.push_back(part.substr(i, end - i));
      i = end + 2;
    }
    return lines;
  }
  morvane::testing::TempDir tmp_{"morvane-part"};
  // Initialised from tmp_, so it must stay declared after it: members are set up in the order of
  // their declaration.
  const fs::path dir_ = tmp_.path();
};

TEST_F(AttachmentPartTest, HeaderLines) {
  // An empty type becomes application/octet-stream. The file has no bytes, so the part must end
  // right after the blank line that closes the header.
  OutgoingAttachment a = file(0, "report.pdf", "");
  EXPECT_EQ(part(a),
            "Content-Type: application/octet-stream;\r\n name=\"report.pdf\"\r\n"
            "Content-Disposition: attachment;\r\n filename=\"report.pdf\"\r\n"
            "Content-Transfer-Encoding: base64\r\n\r\n");

  // A name outside ASCII switches both parameters to the percent-encoded form: Ü is the two bytes
  // C3 9C and the blank becomes %20.
  a.name = "Über uns.txt";
  a.mime = "text/plain";
  // However many brackets the id comes with, the header must show exactly one pair.
  a.content_id = "<<logo@x>>";
  EXPECT_EQ(part(a, true),
            "Content-Type: text/plain;\r\n name*=utf-8''%C3%9Cber%20uns.txt\r\n"
            "Content-Disposition: inline;\r\n filename*=utf-8''%C3%9Cber%20uns.txt\r\n"
            "Content-ID: <logo@x>\r\n"
            "Content-Transfer-Encoding: base64\r\n\r\n");
  // A quote or a backslash would need escaping inside a quoted string, so such names take the
  // percent-encoded form too.
  EXPECT_EQ(format_mime_param("filename", "a\"b"), "filename*=utf-8''a%22b");
  EXPECT_EQ(format_mime_param("name", "a\\b"), "name*=utf-8''a%5Cb");
  // Text a reader would decode as an encoded word is not left plain.
  EXPECT_EQ(format_mime_param("name", "=?utf-8?q?x?="), "name*=utf-8''%3D%3Futf-8%3Fq%3Fx%3F%3D");
}

// A long name goes in numbered pieces of at most 78 octets a line, each ending between two
// characters (readers that decode each piece alone still get whole characters).
TEST_F(AttachmentPartTest, LongNamesGoInPiecesOfWholeCharacters) {
  // Characters of three, four, one and two bytes, so that the limit on the line length falls at
  // different places within a character.
  for (const std::string unit : {"\xE2\x82\xAC", "\xF0\x9F\x8E\x89", "ab ", "\xC3\xA9x"}) {
    std::string name;
    while (name.size() < 1200) name += unit;
    const std::string p = format_mime_param("filename", name);
    SCOPED_TRACE(p);
    std::string joined;
    std::size_t pieces = 0;
    for (std::size_t i = 0; i < p.size();) {
      // The last line has no CR LF after it, so find returns npos and the end of the text is used
      // instead.
      const std::size_t end = std::min(p.find("\r\n", i), p.size());
      const std::string line = p.substr(i, end - i);
      // The added 1 stands for the blank that starts a folded line, which the loop has already
      // stepped over.
      EXPECT_LE(1 + line.size(), 78u);
      // Pieces are numbered from 0 without gaps. The counter goes up here, so further down a value
      // of 1 means the first piece.
      const std::string head = "filename*" + std::to_string(pieces++) + "*=";
      ASSERT_TRUE(line.starts_with(head)) << line;
      std::string bytes;
      std::string_view v = std::string_view(line).substr(head.size());
      if (pieces == 1) {
        ASSERT_TRUE(v.starts_with("utf-8''"));
        // Only the first piece names the character set; the 7 is the length of that prefix.
        v.remove_prefix(7);
      }
      // A semicolon ends every piece but the last and is not part of the name.
      if (v.ends_with(';')) v.remove_suffix(1);
      for (std::size_t k = 0; k < v.size(); ++k) {
        if (v[k] == '%') {
          bytes.push_back(static_cast<char>(std::stoi(std::string(v.substr(k + 1, 2)), nullptr, 16)));
          // Skips the two hex digits; the loop's own step passes the percent sign.
          k += 2;
        } else {
          bytes.push_back(v[k]);
        }
      }
      EXPECT_TRUE(model::is_valid_utf8(bytes)) << line;
      joined += bytes;
      // After the last piece this lands beyond the end of the text, which ends the loop.
      i = end + 3;  // CR LF and the blank
    }
    // Makes sure the name was split at all; with a single piece the checks on the boundaries would
    // prove nothing.
    EXPECT_GT(pieces, 1u);
    EXPECT_EQ(joined, name);
  }
}

TEST_F(AttachmentPartTest, OutsideValuesNeverBreakTheHeader) {
  // Name, type and content id each contain a line break followed by something that looks like a
  // header of its own.
  OutgoingAttachment a = file(0, "x\r\nBcc: evil@x", "text/html\r\nX-Evil: 1");
  a.content_id = "id\r\nX-Evil: 2";
  const std::string p = part(a);
  // Searches for the line break together with the header name, because the words themselves may
  // still appear, encoded, inside the file name.
  EXPECT_EQ(p.find("\r\nX-Evil"), std::string::npos) << p;
  EXPECT_EQ(p.find("\r\nBcc"), std::string::npos) << p;
  // Each value is handled in its own way: an unusable type is replaced by the default, an unusable
  // content id is left out with its whole header line, and the name is encoded.
  EXPECT_NE(p.find("Content-Type: application/octet-stream;"), std::string::npos);
  EXPECT_EQ(p.find("Content-ID"), std::string::npos);
  // A type must be just two non-empty names around a slash. Parameters, a missing slash, an empty
  // first half and a blank each lead to the default.
  for (const char* mime : {"text/plain; charset=x", "text", "/plain", "te xt/plain"}) {
    a.mime = mime;
    EXPECT_NE(part(a).find("application/octet-stream"), std::string::npos) << mime;
  }
  // Dots and hyphens are ordinary in real types and must not trigger the fallback.
  a.mime = "application/vnd.ms-excel";
  EXPECT_NE(part(a).find("Content-Type: application/vnd.ms-excel;"), std::string::npos);
}

TEST_F(AttachmentPartTest, ContentLines) {
  struct Case {
    std::size_t size;
    std::size_t lines;
    std::string last_tail;
  };
  // A full line is 57 bytes, which make 76 characters. One byte over gives a line ending in "==",
  // two bytes over one ending in "=". 58368 is 1024 times 57, so large content is checked both at
  // a full last line and one byte past it.
  for (const Case& c : {Case{0, 0, ""}, Case{57, 1, ""}, Case{58, 2, "=="}, Case{59, 2, "="},
                        Case{58368, 1024, ""}, Case{58368 + 1, 1025, "=="}}) {
    SCOPED_TRACE(c.size);
    const std::string p = part(file(c.size));
    const auto lines = content_lines(p);
    ASSERT_EQ(lines.size(), c.lines);
    // All lines but the last must be full. Writing the condition as i + 1 < size avoids an
    // unsigned underflow when there are no lines.
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i].size(), 76u);
    if (!lines.empty()) {
      EXPECT_TRUE(lines.back().ends_with(c.last_tail));
      // An empty expected tail matches any line, so this also demands that no padding is there
      // when none is expected.
      EXPECT_EQ(lines.back().ends_with('='), !c.last_tail.empty());
    }
  }
  // The second line holds the 58th byte alone.
  const auto lines = content_lines(part(file(58)));
  // 399 modulo 256 is 143, in bits 10001111. The first six bits are 35, the letter j; the last
  // two, filled up with zeros, are 48, the letter w.
  EXPECT_EQ(lines[1], "jw==");  // byte 57: 57*7 modulo 256
}

TEST_F(AttachmentPartTest, MissingFileFailsAfterTheHeader) {
  OutgoingAttachment a{dir_ / "missing", "m.txt", "text/plain", std::nullopt};
  std::ostringstream out;
  // The header is already in the stream when the file turns out to be missing, so after a failure
  // a caller is left with a started part and has to go by the returned error, not by the output.
  auto r = write_attachment_part(a, false, out);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<EasError::Io>());
  EXPECT_TRUE(out.str().ends_with("Content-Transfer-Encoding: base64\r\n\r\n"));
}

}  // namespace
}  // namespace morvane::eas
