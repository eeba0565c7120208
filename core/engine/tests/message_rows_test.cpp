/*
 * Checks how mail items and attachments from a server become the rows the store keeps, without a
 * server or a database. The first tables settle how a MIME type is taken from a file name and when
 * a server's own type is accepted; the attachment rows then have to combine the two, with the name
 * as fallback. ActiveSync items and IMAP parts have separate tables, since IMAP rows also need a
 * made-up name, an inline rule and a decoded size. The last tables cover the sizes: telling a
 * base64 figure from a content figure, and computing one from the other. Each test builds its own
 * input, so their order does not matter.
 */
#include "message_rows.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "base64_lines.hpp"

namespace morvane::engine {
namespace {

using model::Addr;

// Only the text after the last dot counts, in any letter case: "backup.tar.gz" is looked up as gz.
// A name without a dot is looked up whole, so "pdf" finds a type while "README" gets the
// octet-stream fallback, as do an empty name and one that ends in a dot.
TEST(MimeTypeForExtension, Table) {
  struct Case {
    const char* name;
    const char* mime;
  };
  const Case cases[] = {
      {"Report.PDF", "application/pdf"},   {"backup.tar.gz", "application/gzip"},
      {"README", "application/octet-stream"}, {"ends.", "application/octet-stream"},
      {"pdf", "application/pdf"},          {"photo.JPEG", "image/jpeg"},
      {"", "application/octet-stream"},    {"a.pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"x.tgz", "application/gzip"},       {"note.Vcf", "text/vcard"},
  };
  for (const auto& c : cases) EXPECT_EQ(mime_type_for_extension(c.name), c.mime) << c.name;
}

// A type is accepted as a whole or not at all: parameters, spaces, a second slash, an empty half
// or a byte outside ASCII refuse it, and nothing is trimmed to make it fit. An accepted type comes
// back in lower case. Line breaks matter most, because a type that carried one could add a header
// to a mail.
TEST(CheckedMimeType, KeepsOnlyTypeSlashSubtypeTokens) {
  struct Case {
    const char* text;
    std::optional<std::string> kept;
  };
  const Case cases[] = {
      {"Image/PNG", "image/png"},
      {"application/vnd.ms-excel", "application/vnd.ms-excel"},
      {"text/html\r\nBcc: x@y", std::nullopt},
      {"text/plain; charset=utf-8", std::nullopt},
      {"text /plain", std::nullopt},
      {"text", std::nullopt},
      {"/plain", std::nullopt},
      {"text/", std::nullopt},
      {"a/b/c", std::nullopt},
      {"t\xc3\xa9xt/plain", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(checked_mime_type(c.text), c.kept) << c.text;
}

// Leaving type out stands for a server that sends no content type.
eas::EmailAttachment attachment(std::string name, std::uint64_t size, bool is_inline,
                                std::optional<std::string> type = std::nullopt) {
  eas::EmailAttachment a;
  a.name = std::move(name);
  a.size = size;
  a.is_inline = is_inline;
  a.content_type = std::move(type);
  // Uses a.name because the parameter has been moved from by now.
  a.file_reference = "ref-" + a.name;
  return a;
}

// Each case starts from a blank item, changes only the fields it is about and checks the row made
// from it. A case whose item function is empty therefore tests what happens to absent fields.
TEST(EmailItemRow, FieldsFollowTheItem) {
  struct Case {
    const char* what;
    std::function<void(eas::EmailItem&)> item;
    // Returning an AssertionResult instead of a bool lets a failed check print the value it found.
    std::function<::testing::AssertionResult(const store::MessageUpsert&)> check;
  };
  auto is = [](bool ok, const std::string& detail = {}) {
    return ok ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << detail;
  };
  const std::vector<Case> cases = {
      {"no DateReceived gets the fallback date", [](eas::EmailItem&) {},
       [&](const auto& m) { return is(m.date == 777, std::to_string(m.date)); }},
      {"DateReceived wins", [](eas::EmailItem& i) { i.date_received = 5; },
       [&](const auto& m) { return is(m.date == 5); }},
      {"no From gives an empty address", [](eas::EmailItem&) {},
       [&](const auto& m) { return is(m.from == Addr{std::nullopt, ""} && !m.meeting); }},
      {"an empty DisplayTo falls back to the To labels",
       [](eas::EmailItem& i) {
         i.display_to = "";
         // A label is the display name where there is one and the address otherwise, joined with a
         // comma, which gives "Ann, bob@x". A name that is present but empty, as in the next case,
         // is still used and does not fall back to the address.
         i.to = {Addr{"Ann", "ann@x"}, Addr{std::nullopt, "bob@x"}};
       },
       [&](const auto& m) { return is(m.to_preview == "Ann, bob@x", m.to_preview.value_or("(none)")); }},
      {"an empty display name still is the label",
       [](eas::EmailItem& i) { i.to = {Addr{"", "ann@x"}}; },
       [&](const auto& m) { return is(m.to_preview == "", m.to_preview.value_or("(none)")); }},
      {"DisplayTo wins", [](eas::EmailItem& i) { i.display_to = "Team"; i.to = {Addr{"Ann", "a@x"}}; },
       [&](const auto& m) { return is(m.to_preview == "Team"); }},
      {"no To and no DisplayTo: no recipients line", [](eas::EmailItem&) {},
       [&](const auto& m) { return is(!m.to_preview); }},
      {"all attachments inline: no attachment flag",
       [](eas::EmailItem& i) { i.attachments = {attachment("a.png", 1, true), attachment("b.png", 1, true)}; },
       [&](const auto& m) { return is(!m.has_attachments && m.attachments.size() == 2); }},
      {"one inline and one listed",
       [](eas::EmailItem& i) { i.attachments = {attachment("a.png", 1, true), attachment("b.pdf", 1, false)}; },
       [&](const auto& m) { return is(m.has_attachments); }},
      {"MIMESize wins over the estimate",
       [](eas::EmailItem& i) {
         // The attachment's 100 must be neither added to this figure nor preferred to it.
         i.mime_size = 5000;
         i.attachments = {attachment("a", 100, false)};
       },
       [&](const auto& m) { return is(m.size == 5000); }},
      {"without MIMESize attachments and body add up",
       [](eas::EmailItem& i) {
         // The inline attachment counts as well: 100 + 200 + 50 for the body gives 350.
         i.attachments = {attachment("a", 100, false), attachment("b", 200, true)};
         i.body = eas::EmailBody{};
         i.body->estimated_size = 50;
       },
       [&](const auto& m) { return is(m.size == 350, std::to_string(m.size)); }},
      {"FlagStatus 2 is flagged", [](eas::EmailItem& i) { i.flag = 2; },
       [&](const auto& m) { return is(m.flagged); }},
      {"FlagStatus 1 is not", [](eas::EmailItem& i) { i.flag = 1; },
       [&](const auto& m) { return is(!m.flagged); }},
      {"no Flag is not", [](eas::EmailItem&) {}, [&](const auto& m) { return is(!m.flagged && !m.read); }},
      {"Read and importance are carried",
       [](eas::EmailItem& i) {
         i.read = true;
         i.importance = 2;
         i.conversation_id = "";
       },
       [&](const auto& m) {
         return is(m.read && m.importance == model::Importance::High && m.conversation_id == "");
       }},
      {"a meeting request names the sender as organizer",
       [](eas::EmailItem& i) {
         i.meeting_request = true;
         // The organizer is copied from the sender, and the start stays 0 because the item gives
         // no time.
         i.from = Addr{"Org", "o@x"};
       },
       [&](const auto& m) {
         return is(m.meeting && m.meeting->organizer == Addr{"Org", "o@x"} && m.meeting->start == 0 &&
                   !m.meeting->response);
       }},
      {"categories are not keywords; bcc stays empty",
       [](eas::EmailItem& i) {
         // The category must not turn up among the row's keywords, while the Cc address is carried
         // over.
         i.categories = {"Red"};
         i.cc = {Addr{std::nullopt, "c@x"}};
       },
       [&](const auto& m) {
         return is(m.keywords.empty() && m.bcc.empty() && m.cc.size() == 1 && !m.message_id_hdr && !m.headers);
       }},
  };
  for (const auto& c : cases) {
    eas::EmailItem item;
    c.item(item);
    // 777 is the fallback date; it may appear in a row only if the item has no date of its own.
    const auto row = email_item_to_message_row("srv:1", item, 777);
    EXPECT_EQ(row.server_id, "srv:1") << c.what;
    EXPECT_TRUE(c.check(row)) << c.what;
  }
}

// A type that checked_mime_type would refuse is not repaired but replaced by the one the name
// suggests. So "notes.txt" becomes text/plain although the refused type began with text/html, and
// "page.htm" gets text/html from its extension, not from the type before the semicolon.
TEST(EasAttachmentRow, ContentTypeIsKeptOnlyWhenValid) {
  struct Case {
    const char* what;
    std::optional<std::string> type;
    const char* name;
    const char* mime;
  };
  const Case cases[] = {
      {"no type: from the name", std::nullopt, "scan.png", "image/png"},
      {"a valid type is kept", "application/x-custom", "scan.png", "application/x-custom"},
      {"letter case is folded", "Text/Calendar", "x", "text/calendar"},
      {"a header injection falls back to the name", "text/html\r\nBcc: x@y", "notes.txt", "text/plain"},
      {"parameters fall back to the name", "text/html; charset=x", "page.htm", "text/html"},
  };
  for (const auto& c : cases) {
    auto a = attachment(c.name, 42, true, c.type);
    a.content_id = "cid1";
    a.content_location = "loc";
    const auto row = eas_attachment_row(a);
    EXPECT_EQ(row.mime, c.mime) << c.what;
    EXPECT_EQ(row.name, c.name) << c.what;
    EXPECT_EQ(row.file_reference, std::string("ref-") + c.name) << c.what;
    EXPECT_EQ(row.content_id, "cid1") << c.what;
    EXPECT_EQ(row.size, 42) << c.what;
    EXPECT_TRUE(row.inline_) << c.what;
  }
}

// File name, disposition and content id stay unset, so a case sets only those it is about.
imap::MimePart part(std::string section, std::string type, std::string encoding, std::uint64_t size) {
  imap::MimePart p;
  p.section = std::move(section);
  p.mime_type = std::move(type);
  p.encoding = std::move(encoding);
  p.size = size;
  return p;
}

TEST(ImapAttachmentRow, Table) {
  struct Case {
    const char* what;
    imap::MimePart part;
    const char* name;
    const char* mime;
    // The decoded size, worked out only for the encoding "base64" in lower case; with other
    // spellings and encodings the part's own figure is kept.
    std::int64_t size;
    // True only for an image that has a content id and is not marked as an attachment. The
    // disposition "inline" alone is not enough, and with a content id it is not needed.
    bool inline_;
  };
  // Takes the part by value and returns it changed, so an optional field can be set inside the
  // table.
  auto with = [](imap::MimePart p, auto f) {
    f(p);
    return p;
  };
  // A full base64 line is 76 characters plus CR LF, 78 bytes for 57 of content, and the rest
  // counts as three bytes for four. So 1000 is 12 lines for 684 bytes, and the remaining 64 give
  // 48: 732. In the 25 MiB case the last 62 bytes are 60 characters and a CR LF holding 43 bytes,
  // but count as 46, hence the + 3.
  const Case cases[] = {
      {"a nameless pdf", part("2", "application/pdf", "base64", 1000), "part-2.pdf", "application/pdf", 732, false},
      // 25 MiB as base64 in lines of 76 and CR LF: the decoded size, not the line breaks' share.
      {"25 MiB in base64 lines", part("2", "application/pdf", "base64", 459901 * 78 + 62), "part-2.pdf",
       "application/pdf", 26214400 + 3, false},
      {"upper-case BASE64 keeps its size", part("2", "application/pdf", "BASE64", 1000), "part-2.pdf",
       "application/pdf", 1000, false},
      {"quoted-printable keeps its size", part("1.3", "text/plain", "quoted-printable", 1000), "part-1.3.plain",
       "text/plain", 1000, false},
      {"a type without subtype", part("4", "application", "7bit", 3), "part-4.application", "application/octet-stream",
       3, false},
      {"an empty subtype gives bin", part("4", "application/", "7bit", 3), "part-4.bin", "application/octet-stream", 3,
       false},
      {"no type at all", part("5", "", "7bit", 3), "part-5.bin", "application/octet-stream", 3, false},
      {"an empty type takes the name's", with(part("2", "", "base64", 8), [](auto& p) { p.filename = "a.PNG"; }),
       "a.PNG", "image/png", 6, false},
      {"a hostile type takes the name's",
       with(part("2", "text/html\r\nbcc: x@y", "7bit", 8), [](auto& p) { p.filename = "a.txt"; }), "a.txt",
       "text/plain", 8, false},
      {"an inline image", with(part("3", "image/png", "base64", 4), [](auto& p) {
         p.content_id = "c";
         p.disposition = "inline";
       }),
       "part-3.png", "image/png", 3, true},
      {"an image with a content id and no disposition is inline",
       with(part("3", "image/png", "base64", 4), [](auto& p) { p.content_id = "c"; }), "part-3.png", "image/png", 3,
       true},
      {"an image attachment is not inline", with(part("3", "image/png", "base64", 4), [](auto& p) {
         p.content_id = "c";
         p.disposition = "attachment";
       }),
       "part-3.png", "image/png", 3, false},
      {"an image without content id is not inline", with(part("3", "image/png", "base64", 4), [](auto& p) {
         p.disposition = "inline";
       }),
       "part-3.png", "image/png", 3, false},
  };
  for (const auto& c : cases) {
    const auto row = imap_attachment_row(c.part);
    EXPECT_EQ(row.name, c.name) << c.what;
    EXPECT_EQ(row.mime, c.mime) << c.what;
    EXPECT_EQ(row.size, c.size) << c.what;
    EXPECT_EQ(row.inline_, c.inline_) << c.what;
    // The reference carries the section and the encoding exactly as the part gives them, for
    // example "imap:2:base64", with the letter case kept.
    EXPECT_EQ(row.file_reference, "imap:" + c.part.section + ":" + c.part.encoding) << c.what;
    EXPECT_EQ(row.content_id, c.part.content_id) << c.what;
  }
}

// The first rule that fits decides. The disposition "attachment" wins even for text; after that a
// text part is never an attachment, named or not. A named part of another type is one unless it
// has a content id, yet an image with a content id is one, and so is an attached message even when
// marked inline.
TEST(IsAttachmentPart, FiveRulesInOrder) {
  struct Case {
    const char* what;
    const char* type;
    std::optional<std::string> disposition, filename, content_id;
    bool attachment;
  };
  const Case cases[] = {
      {"disposition attachment on text", "text/plain", "attachment", std::nullopt, std::nullopt, true},
      {"a named text part", "text/plain", std::nullopt, "a.txt", std::nullopt, false},
      {"a named pdf", "application/pdf", std::nullopt, "a.pdf", std::nullopt, true},
      {"a named pdf with a content id", "application/pdf", std::nullopt, "a.pdf", "c", false},
      {"an image with a content id", "image/png", std::nullopt, std::nullopt, "c", true},
      {"an attached message", "message/rfc822", "inline", std::nullopt, std::nullopt, true},
      {"a plain body", "text/html", "inline", std::nullopt, std::nullopt, false},
      {"an image without name or id", "image/png", std::nullopt, std::nullopt, std::nullopt, false},
  };
  std::vector<imap::MimePart> parts;
  // Filled from the same table, so the collected rows must be exactly the accepted parts, in the
  // order of the parts.
  std::vector<std::string> want;
  int n = 0;
  for (const auto& c : cases) {
    auto p = part(std::to_string(++n), c.type, "7bit", 1);
    p.disposition = c.disposition;
    p.filename = c.filename;
    p.content_id = c.content_id;
    EXPECT_EQ(is_attachment_part(p), c.attachment) << c.what;
    if (c.attachment) want.push_back(p.section);
    // Moved only after its section has been read for want.
    parts.push_back(std::move(p));
  }
  std::vector<std::string> got;
  // "imap:" is five characters long, so position 5 is the section: "imap:3:7bit" gives "3". One
  // character is enough only while the table has fewer than ten cases.
  for (const auto& row : collect_imap_attachments(parts)) got.push_back(row.file_reference->substr(5, 1));
  EXPECT_EQ(got, want);
}

// A server's figure for a part whose content was fetched: the encoded size of its base64 (as
// SOGo gives it: the part's lines without the last CR LF, or with it), the content's size (as
// the protocol asks), or a figure that tells nothing.
TEST(ServerSizeKind, TellsEncodedFromDecodedFigures) {
  // Length of n bytes as base64 lines, with the last CR LF; the cases subtract 2 for a server that
  // leaves it out.
  const auto encoded = [](std::size_t n) { return testing::base64_lines(std::string(n, 'x')).size(); };
  struct Case {
    const char* what;
    // The figure is what the server stated, actual the length of the content once fetched. For
    // 26214400 bytes there are 459901 full lines of 78 and a last one of 60 characters, which is
    // 35872338 without its CR LF.
    std::uint64_t figure, actual;
    // Empty when the figure settles nothing, as for a small part or a number that fits neither
    // size.
    std::optional<SizeKind> kind;
  } cases[] = {
      {"25 MiB as SOGo counts it", 35872338, 26214400, SizeKind::Encoded},
      {"1 MiB, lines with the last CR LF", encoded(1 << 20), 1 << 20, SizeKind::Encoded},
      {"1 MiB, without it", encoded(1 << 20) - 2, 1 << 20, SizeKind::Encoded},
      {"a length one past a line", encoded(57 * 40 + 1) - 2, 57 * 40 + 1, SizeKind::Encoded},
      {"the content's size", 26214400, 26214400, SizeKind::Decoded},
      {"an estimate near it", 26214400 + 4096, 26214400, SizeKind::Decoded},
      {"a small part tells nothing", encoded(600), 600, std::nullopt},
      {"quoted-printable text", 4088, 2890, std::nullopt},
      {"a figure far off", 100, 26214400, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(server_size_kind(c.figure, c.actual), c.kind) << c.what;
}

// The figure 35872338 is 459901 lines of 78 plus 60 characters: 459901 * 57 + 45 = 26214402, two
// more than the content because the padding is counted as data. The image's 3000 bytes need no
// padding, so that size comes out exact. Types that may not be base64 keep their figure, and 0
// stays 0.
TEST(DeriveDecodedSizes, BinaryPartsOnly) {
  struct Case {
    const char* mime;
    std::int64_t figure, want;
  } cases[] = {
      // 25 MiB; the figure does not show the padding, so up to two bytes more.
      {"application/pdf", 35872338, 26214402},
      // The part's lines as the server counts them, without the last CR LF.
      {"image/png", static_cast<std::int64_t>(testing::base64_lines(std::string(3000, 'x')).size()) - 2, 3000},
      {"application/octet-stream", 0, 0},
      // Text may be 7bit, 8bit or quoted-printable: its figure stays.
      {"text/csv", 4088, 4088},
      {"message/rfc822", 5000, 5000},
  };
  std::vector<store::AttachmentUpsert> rows;
  for (const auto& c : cases) {
    rows.emplace_back().mime = c.mime;
    rows.back().size = c.figure;
  }
  // Changes the sizes in place and keeps the order, which is why rows and cases can be compared by
  // index.
  derive_decoded_sizes(rows);
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].size, cases[i].want) << cases[i].mime;
}

}  // namespace
}  // namespace morvane::engine
