// The outgoing MIME file: its layout for each body and attachment variant, read back by GMime
// and by Python's email package; base64 line edges; hostile header values; and memory use for
// a large attachment.
#include <gtest/gtest.h>
#include <gmime/gmime.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>

#include "activesync/outgoing_mime.hpp"
#include "morvane/testing/email_oracle.hpp"
#include "morvane/testing/temp_dir.hpp"

namespace morvane::engine {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps each CR LF as it stands in the file, which the exact comparisons below depend
// on. A file that can't be opened reads as an empty string, so a missing output shows up as a
// failed comparison.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The boundaries, the Message-ID and the Date vary with the moment: made fixed for comparison.
std::string normalised(std::string text) {
  // $1 keeps the mx or rel tag, so "=_morvane_mx_18bc_4" becomes "=_morvane_mx_T_P": a mixed
  // boundary can still be told from a related one after the varying digits are gone.
  text = std::regex_replace(text, std::regex("=_morvane_(mx|rel)_[0-9a-f]+_[0-9]+"), "=_morvane_$1_T_P");
  text = std::regex_replace(text, std::regex("Message-ID: <[^>]*>"), "Message-ID: <ID>");
  return text;
}

// Each test gets its own fixture and so its own temporary directory. A test fills a message from
// base(), writes it to a file and checks either the raw bytes or what a second parser makes of
// them.
class OutgoingMime : public ::testing::Test {
 protected:
  // The unnamed stream is destroyed at the end of its statement, so the bytes are flushed and
  // closed before the path is returned. Using a name twice in one test replaces the earlier
  // content.
  fs::path file(const std::string& name, const std::string& bytes) {
    const fs::path p = dir_.path() / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  // Calls within one test share out.eml, so the writer must be able to replace a regular file that
  // already exists, and the result has to be read before the next call. The check is EXPECT, not
  // ASSERT, because ASSERT returns void and can't be used in a function that returns a string.
  std::string write(OutgoingMessage m) {
    const fs::path out = dir_.path() / "out.eml";
    auto r = write_mime_file(std::move(m), out, "mail.example.com");
    EXPECT_TRUE(r) << r.error().message;
    return slurp(out);
  }
  static OutgoingMessage base() {
    OutgoingMessage m;
    // Milliseconds since 1970, fixed so that the Date header is the same on every run:
    // 1700000000123 gives 22:13:20 on 14 November 2023, with the 123 ms dropped.
    m.date = 1700000000123;
    m.from = model::Addr::make("Ann Example", "ann@example.com");
    m.to = {model::Addr::make("", "bob@example.com")};
    m.subject = "Hello";
    return m;
  }
  // Python's reading of the file: headers, then per leaf part its type, filename, content id
  // and the SHA-256 of its decoded bytes.
  std::string python_view(const std::string& eml) {
    const fs::path p = file("py.eml", eml);
    // The script is passed inside double quotes to the shell, so it uses only single quotes itself
    // and has no dollar sign, backtick or backslash that the shell would change. Its line breaks
    // are real ones, which Python needs for the indented loop.
    const std::string cmd =
        "/usr/bin/python3 -c \"import email,sys,hashlib,email.policy\n"
        "m=email.message_from_binary_file(open(sys.argv[1],'rb'),policy=email.policy.default)\n"
        "print('subject=' + str(m['subject']))\n"
        "print('from=' + str(m['from']))\n"
        "print('defects=' + str(len(m.defects)))\n"
        "for part in m.walk():\n"
        "  if part.is_multipart(): print('multi=' + part.get_content_type()); continue\n"
        "  data=part.get_payload(decode=True) or b''\n"
        "  print('|'.join([part.get_content_type(), str(part.get_filename()), str(part['Content-ID']), "
        "hashlib.sha256(data).hexdigest()]))\n"
        "\" " + p.string();
    std::string out;
    // Only standard output is captured. If the script fails, its error goes to the test's own
    // error stream and the returned text lacks the lines the caller searches for, so the caller's
    // checks fail.
    FILE* f = ::popen(cmd.c_str(), "r");
    if (!f) return "popen failed";
    char buf[4096];
    // fread returns 0 at the end of the output as well as on an error, and n limits each append to
    // the bytes just read, since buf isn't null-terminated.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    ::pclose(f);
    return out;
  }
  morvane::testing::TempDir dir_{"morvane-mime"};
};

// GLib gives lower-case hex, the same form as Python's hexdigest, so the two can be compared as
// text.
std::string sha256_hex_of(const std::string& bytes) {
  GChecksum* c = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(c, reinterpret_cast<const guchar*>(bytes.data()), static_cast<gssize>(bytes.size()));
  // The returned string belongs to the checksum object, so it is copied before that is freed.
  std::string out = g_checksum_get_string(c);
  g_checksum_free(c);
  return out;
}

// Parses with GMime and lists the tree: content types, depth first.
std::string gmime_tree(const std::string& eml) {
  // The stream and the parser can be released as soon as the message is built, since the message
  // holds its own references to what it needs. Of the GMime calls below, the type strings must be
  // freed with g_free, while the parts and content types are borrowed and must not be released.
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(eml.data(), eml.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  GMimeMessage* msg = g_mime_parser_construct_message(parser, nullptr);
  g_object_unref(parser);
  g_object_unref(stream);
  if (!msg) return "unparsed";
  std::string out;
  GMimePartIter* it = g_mime_part_iter_new(GMIME_OBJECT(msg));
  // The iterator starts below the top multipart, so the top type is added here by hand. Nested
  // multiparts do come from the iterator: a mixed message with a related part lists both.
  GMimeContentType* top = g_mime_object_get_content_type(g_mime_message_get_mime_part(msg));
  char* t = g_mime_content_type_get_mime_type(top);
  out += t;
  g_free(t);
  // A single part has no children to walk, and going on would risk listing it twice. Both exits
  // release the iterator and the message.
  if (!GMIME_IS_MULTIPART(g_mime_message_get_mime_part(msg))) {
    g_mime_part_iter_free(it);
    g_object_unref(msg);
    return out;
  }
  do {
    GMimeObject* cur = g_mime_part_iter_get_current(it);
    if (!cur) break;
    char* s = g_mime_content_type_get_mime_type(g_mime_object_get_content_type(cur));
    out += std::string(" ") + s;
    g_free(s);
  } while (g_mime_part_iter_next(it));
  g_mime_part_iter_free(it);
  g_object_unref(msg);
  return out;
}

// The whole file is compared, so an added, dropped or reordered header fails here. One setting can
// give several lines: High importance writes Importance and X-Priority, and the read receipt asks
// for an answer to the From address. The body gains a final CR LF. The User-Agent text holds the
// version number, so a new version means a change here.
TEST_F(OutgoingMime, TheHeaderBlockAndAPlainBodyAreExactlyAsSpecifiedInOrder) {
  OutgoingMessage m = base();
  m.cc = {model::Addr::make("Carl", "carl@example.com")};
  m.bcc = {model::Addr::make("", "dora@example.com")};
  m.reply_to = {model::Addr::make("", "replies@example.com")};
  m.text = "Hi Bob";
  m.in_reply_to = "orig.1@example.com";
  m.references = {"a.1@example.com", "orig.1@example.com"};
  m.read_receipt = true;
  m.importance = model::Importance::High;
  EXPECT_EQ(normalised(write(std::move(m))),
            "From: Ann Example <ann@example.com>\r\n"
            "To: bob@example.com\r\n"
            "Cc: Carl <carl@example.com>\r\n"
            "Bcc: dora@example.com\r\n"
            "Reply-To: replies@example.com\r\n"
            "Subject: Hello\r\n"
            "Date: Tue, 14 Nov 2023 22:13:20 +0000\r\n"
            "Message-ID: <ID>\r\n"
            "In-Reply-To: <orig.1@example.com>\r\n"
            "References: <a.1@example.com> <orig.1@example.com>\r\n"
            "Disposition-Notification-To: Ann Example <ann@example.com>\r\n"
            "Importance: high\r\nX-Priority: 1\r\n"
            "User-Agent: Morvane/0.1.2\r\nMIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "\r\n"
            "Hi Bob\r\n");
}

TEST_F(OutgoingMime, EachBodyAndAttachmentVariantHasItsTreeForGmimeAndPython) {
  // Not a real image: the declared type decides what is written. Bytes above 0x7F would not
  // survive as plain text, so the hash comparison shows that the encoding and decoding keep every
  // byte.
  const std::string png(300, '\x89');
  const std::string pdf = "%PDF-1.4 something";
  const fs::path img = file("img.png", png);
  const fs::path doc = file("doc.pdf", pdf);
  // One message and the tree it must give, top type first and then the parts depth first. Empty
  // braces for text or html mean that the body is absent, not that it is an empty string.
  struct Case {
    const char* name;
    std::optional<std::string> text, html;
    bool calendar, inline_att, ordinary_att;
    std::string tree;
  };
  // The nesting rules in short: alternative joins text with html or a calendar, related wraps the
  // html side with its inline images, and mixed is outermost when there is an ordinary attachment.
  // A calendar takes the place of the html, and a message with no body still gets a text/plain
  // part.
  const std::vector<Case> cases = {
      {"nothing", {}, {}, false, false, false, "text/plain"},
      {"text", "plain", {}, false, false, false, "text/plain"},
      {"html", {}, "<p>x</p>", false, false, false, "text/html"},
      {"both", "plain", "<p>x</p>", false, false, false,
       "multipart/alternative text/plain text/html"},
      {"calendar", "plain", "<p>ignored</p>", true, false, false,
       "multipart/alternative text/plain text/calendar"},
      {"mixed", "plain", {}, false, false, true, "multipart/mixed text/plain application/pdf"},
      {"related", {}, "<img src=cid:i1@x>", false, true, false,
       "multipart/related text/html image/png"},
      {"mixed and related", "plain", "<img src=cid:i1@x>", false, true, true,
       "multipart/mixed multipart/related multipart/alternative text/plain text/html image/png "
       "application/pdf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OutgoingMessage m = base();
    m.text = c.text;
    m.html = c.html;
    if (c.calendar) m.calendar = CalendarPart{"REQUEST", "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n"};
    // The content id is given with its angle brackets and must come back with exactly one pair,
    // matching the cid:i1@x link in the html. It is also what makes this attachment inline; the
    // ordinary one below has none.
    if (c.inline_att) m.attachments.push_back({img, "img.png", "image/png", "<i1@x>"});
    if (c.ordinary_att) m.attachments.push_back({doc, "Bericht für März.pdf", "application/pdf", std::nullopt});
    const std::string eml = write(std::move(m));
    EXPECT_EQ(gmime_tree(eml), c.tree);
    const std::string py = python_view(eml);
    EXPECT_NE(py.find("defects=0"), std::string::npos) << py;
    EXPECT_NE(py.find("subject=Hello"), std::string::npos) << py;
    if (c.inline_att) {
      EXPECT_NE(py.find("image/png|img.png|<i1@x>|" + sha256_hex_of(png)), std::string::npos) << py;
    }
    // The note for old mail readers belongs to multipart/mixed only. Among these cases that is
    // exactly those with an ordinary attachment, so related and alternative messages must not have
    // it.
    if (c.ordinary_att) {
      EXPECT_NE(py.find("application/pdf|Bericht für März.pdf|None|" + sha256_hex_of(pdf)), std::string::npos) << py;
      EXPECT_NE(eml.find("This is a multi-part message in MIME format.\r\n"), std::string::npos);
    } else {
      EXPECT_EQ(eml.find("This is a multi-part message"), std::string::npos);
    }
    if (c.calendar) {
      EXPECT_NE(eml.find("text/calendar; method=REQUEST; charset=utf-8"), std::string::npos) << eml;
    }
  }
}

// 57 bytes encode to 76 characters, a full line, with no padding. One byte more must start a
// second line.
TEST_F(OutgoingMime, Base64LinesBreakAt57InputBytes) {
  for (const std::size_t size : {std::size_t{57}, std::size_t{58}}) {
    SCOPED_TRACE(size);
    OutgoingMessage m = base();
    m.attachments.push_back({file("a.bin", std::string(size, 'z')), "a.bin", "", std::nullopt});
    const std::string eml = write(std::move(m));
    const std::string head = "Content-Transfer-Encoding: base64\r\n\r\n";
    // The text part carries no transfer encoding header, so the first match is the attachment.
    const auto at = eml.find(head);
    ASSERT_NE(at, std::string::npos);
    // The body ends at the CR LF that belongs to the next boundary, so the CR LF closing the last
    // base64 line is still counted. For 57 bytes that gives 76 + 2 = 78.
    const std::string body = eml.substr(at + head.size(), eml.find("\r\n--", at) - at - head.size());
    if (size == 57) {
      EXPECT_EQ(body.size(), 78u);
      EXPECT_EQ(body.find('='), std::string::npos);
    } else {
      // The 58th byte, 'z' (0x7A), encodes alone as "eg==", which with its CR LF adds 6.
      EXPECT_EQ(body.size(), 78u + 6u);
      EXPECT_EQ(body.substr(78), "eg==\r\n");
    }
    // The attachment was given an empty type, which is written as application/octet-stream.
    EXPECT_NE(eml.find("Content-Type: application/octet-stream;\r\n name=\"a.bin\""), std::string::npos);
  }
}

// The same line break and forged header go into each value that comes from outside. Free text such
// as the subject may keep the words once the break is gone, while an id or a type that is not
// valid is left out or replaced.
TEST_F(OutgoingMime, OutsideValuesNeverAddAHeader) {
  const std::string evil = "\r\nBcc: x@y";
  OutgoingMessage m = base();
  m.subject = "Hi" + evil;
  m.from = model::Addr::make("Ann" + evil, "ann@example.com");
  m.in_reply_to = "a@b" + evil;
  m.references = {"c@d" + evil, "ok@example.com"};
  m.message_id = "m@e" + evil;
  m.text = "body";
  m.attachments.push_back({file("x.png", "png"), "x" + evil, "image/png" + evil, "i@x" + evil});
  const std::string eml = write(std::move(m));
  std::istringstream lines(eml);
  int bcc = 0;
  // Only a match at the very start of a line counts, since the harmless words "Bcc: x@y" may still
  // stand inside the subject or a name. Splitting at LF alone also catches a break without CR.
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Bcc:", 0) == 0) ++bcc;
  }
  EXPECT_EQ(bcc, 0) << eml;
  // The only id is invalid, so the whole header goes. References loses just its bad entry and
  // keeps the good one.
  EXPECT_EQ(eml.find("In-Reply-To"), std::string::npos);
  EXPECT_NE(eml.find("References: <ok@example.com>\r\n"), std::string::npos) << eml;
  // The invalid content id makes it an ordinary attachment of a valid type.
  EXPECT_EQ(eml.find("Content-ID"), std::string::npos);
  EXPECT_NE(eml.find("multipart/mixed"), std::string::npos);
  EXPECT_NE(eml.find("Content-Type: application/octet-stream;"), std::string::npos);
  EXPECT_NE(python_view(eml).find("defects=0"), std::string::npos);
}

// The messages are identical and written one right after the other, so the ids must differ by more
// than their content or a coarse clock. The last check makes sure that a generated id passes the
// same test as ids from outside.
TEST_F(OutgoingMime, GeneratedIdsDifferAndCarryTheHost) {
  OutgoingMessage a = base();
  const std::string one = write(base());
  const std::string two = write(std::move(a));
  const std::regex id("Message-ID: <([0-9a-f]+_[0-9]+\\.[0-9a-f]+@mail\\.example\\.com)>");
  std::smatch m1, m2;
  ASSERT_TRUE(std::regex_search(one, m1, id)) << one;
  ASSERT_TRUE(std::regex_search(two, m2, id)) << two;
  EXPECT_NE(m1[1].str(), m2[1].str());
  EXPECT_TRUE(is_msg_id(m1[1].str()));
}

// The error kind is checked for the missing file because callers can tell it apart. For the link,
// the file it points to must also keep its content: a refusal that came after opening and
// truncating it would fail here.
TEST_F(OutgoingMime, AMissingAttachmentIsNotfoundAndASymlinkTargetIsRefused) {
  OutgoingMessage m = base();
  m.attachments.push_back({dir_.path() / "gone.bin", "gone.bin", "", std::nullopt});
  auto r = write_mime_file(std::move(m), dir_.path() / "o.eml", "h");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, model::ErrorKind::Notfound);

  const fs::path target = file("target", "keep");
  fs::create_symlink(target, dir_.path() / "link.eml");
  auto s = write_mime_file(base(), dir_.path() / "link.eml", "h");
  EXPECT_FALSE(s);
  EXPECT_EQ(slurp(target), "keep");
}

// What the recipient reads. Subjects, display names and attachment names of many scripts,
// long ones, ones that look like encoded words or hold runs of blanks, and CR LF injections,
// written by us and read by Python's email package: every value decodes to what was written
// (line breaks become blanks), no defect is recorded, and no line passes 78 octets.
TEST_F(OutgoingMime, EveryHeaderReadsBackInPythonsEmailPackage) {
  // Each round adds 15 bytes, so 160 rounds give 2400 and the suffix makes 2404, far more than one
  // header line can hold. The literals are split after \x9F because a hex escape takes in every
  // hex digit that follows, including the letter e.
  std::string long_name;
  while (long_name.size() < 2400) long_name += "Gr\xC3\xBC\xC3\x9F" "e \xE6\x97\xA5\xE6\x9C\xAC ";
  long_name += ".pdf";
  const std::vector<std::string> texts = {
      "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln",
      "\xCE\x9A\xCE\xB1\xCE\xBB\xCE\xB7\xCE\xBC\xCE\xADρα",                              // Greek
      "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82, \xD0\xBC\xD0\xB8\xD1\x80",      // Cyrillic
      "\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7 \xD8\xA8\xD8\xA7\xD9\x84\xD8\xB9\xD8\xA7\xD9\x84\xD9\x85",  // Arabic
      "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D",                                                // Hebrew
      "\xE4\xBC\x9A\xE8\xAE\xAE\xE7\xBA\xAA\xE8\xA6\x81 2026",                           // Chinese
      "\xE8\xAD\xB0\xE4\xBA\x8B\xE9\x8C\xB2\xE3\x81\xAE\xE3\x81\x8A\xE7\x9F\xA5\xE3\x82\x89\xE3\x81\x9B",  // Japanese
      "\xEC\x95\x88\xEB\x85\x95\xED\x95\x98\xEC\x84\xB8\xEC\x9A\x94",                    // Korean
      "\xE0\xA4\xA8\xE0\xA4\xAE\xE0\xA4\xB8\xE0\xA5\x8D\xE0\xA4\xA4\xE0\xA5\x87",        // Devanagari
      "\xE0\xB8\xAA\xE0\xB8\xA7\xE0\xB8\xB1\xE0\xB8\xAA\xE0\xB8\x94\xE0\xB8\xB5",        // Thai
      "Party \xF0\x9F\x8E\x89\xF0\x9F\x8E\x82 tonight",                                   // beyond the BMP
      "e\xCC\x81t\xC3\xA9 (combining)",
      long_name,
      std::string(300, 'x'),
      "A plain subject that is long enough to need folding somewhere along the line, twice over "
      "before it is done",
      "=?utf-8?q?fake?=",
      "look =?utf-8?B?ZmFrZQ==?= here",
      "  two  blanks  and\ta tab ",
      "Doe, John \"JJ\" \\ <x@y>",
      "Hi\r\nBcc: evil@example.com",
      "line\nbreak\rand\r\n\r\nmore",
  };
  std::vector<fs::path> files;
  // Each text serves as subject, sender and attachment name, and the next two as To and Cc names,
  // wrapping at the end. Every text is thus tried in every place, and a mix-up between headers
  // would show. Each message has its own file because all are read back together afterwards.
  for (std::size_t i = 0; i < texts.size(); ++i) {
    OutgoingMessage m = base();
    m.subject = texts[i];
    m.from = model::Addr::make(texts[i], "ann@example.com");
    m.to = {model::Addr::make(texts[(i + 1) % texts.size()], "bob@example.com"),
            model::Addr::make("", "carl@example.com")};
    m.cc = {model::Addr::make(texts[(i + 2) % texts.size()], "dora@example.com")};
    m.text = "body";
    m.attachments.push_back({file("a.bin", "bytes"), texts[i], "application/pdf", std::nullopt});
    const fs::path out = dir_.path() / (std::to_string(i) + ".eml");
    ASSERT_TRUE(write_mime_file(std::move(m), out, "mail.example.com"));
    files.push_back(out);
  }
  // CR and LF become one blank each, not one for the pair: "Hi\r\nBcc:" reads back as "Hi  Bcc:"
  // with two blanks.
  const auto blanked = [](std::string s) {
    for (char& c : s)
      if (c == '\r' || c == '\n') c = ' ';
    return s;
  };
  const auto views = morvane::testing::python_email_view(files);
  ASSERT_EQ(views.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    const auto& v = views[i];
    const std::string t = blanked(texts[i]);
    EXPECT_EQ(v.defects, 0) << slurp(files[i]);
    EXPECT_LE(v.longest_line, 78u) << slurp(files[i]);
    EXPECT_EQ(v.subject, t);
    EXPECT_EQ(v.from, t + " <ann@example.com>");
    // The view puts each address on its own line as name, blank, address, so an address without a
    // name starts with the blank.
    EXPECT_EQ(v.to, blanked(texts[(i + 1) % texts.size()]) + " <bob@example.com>\n <carl@example.com>");
    EXPECT_EQ(v.cc, blanked(texts[(i + 2) % texts.size()]) + " <dora@example.com>");
    // Python's get_filename trims blanks at both ends; the Content-Type name keeps them.
    const std::size_t b = t.find_first_not_of(' ');
    const std::string trimmed = b == std::string::npos ? "" : t.substr(b, t.find_last_not_of(' ') - b + 1);
    // Each leaf part gives two entries, the file name and then the Content-Type name. The text
    // body has neither, so the attachment's pair comes third and fourth.
    const std::vector<std::optional<std::string>> names = {std::nullopt, std::nullopt, trimmed, t};
    EXPECT_EQ(v.names, names);
  }
}

// Random names of many scripts and lengths (up to a few thousand bytes), as subject and
// attachment name: Python reads each right, with no defect and no line over 998 octets.
TEST_F(OutgoingMime, RandomNamesReadBackInPythonsEmailPackage) {
  const std::vector<std::string> units = {"a", "Z", "7", " ", "  ", "-", ".", "\"", "\\", "=?utf-8?q?x?=", "\t",
                                          "\xC3\xA9", "\xE2\x82\xAC", "\xE6\x97\xA5\xE6\x9C\xAC", "\xF0\x9F\x8E\x89",
                                          "\xD0\xB6", "\xD8\xA7", "\xE0\xA4\xA8", "\xED\x95\x9C"};
  // The fixed seed gives the same names on every run with the same standard library, so a failure
  // can be repeated.
  std::mt19937 rng(95);
  // Draws from 0 to n - 1, so n must be at least 1.
  const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  constexpr int kNames = 200;
  std::vector<std::string> names;
  std::vector<fs::path> files;
  for (int n = 0; n < kNames; ++n) {
    // The leading x keeps a name from starting with a blank or being empty, so below only the
    // right end needs trimming and the search for the last other character always finds one.
    std::string name = "x";
    // Every fourth name has up to 799 units and the others up to 39, so both short names and ones
    // folded over many lines are covered.
    for (std::size_t k = pick(n % 4 == 0 ? 800 : 40); k > 0; --k) name += units[pick(units.size())];
    OutgoingMessage m = base();
    m.subject = name;
    m.attachments.push_back({file("r.bin", "r"), name, "application/pdf", std::nullopt});
    const fs::path out = dir_.path() / ("r" + std::to_string(n) + ".eml");
    ASSERT_TRUE(write_mime_file(std::move(m), out, "mail.example.com"));
    names.push_back(std::move(name));
    files.push_back(out);
  }
  const auto views = morvane::testing::python_email_view(files);
  ASSERT_EQ(views.size(), names.size());
  // Failures are counted by kind rather than checked one at a time, so a broken encoder gives one
  // summary line and not hundreds of messages.
  int defects = 0, long_lines = 0, wrong_subject = 0, wrong_filename = 0, wrong_name = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& t = names[i];
    defects += views[i].defects != 0;
    long_lines += views[i].longest_line > 998;
    wrong_subject += views[i].subject != t;
    const std::string trimmed = t.substr(0, t.find_last_not_of(" \t") + 1);  // as get_filename does
    // The size is tested first, so a view with missing parts counts as wrong instead of being read
    // past its end.
    wrong_filename += views[i].names.size() != 4 || views[i].names[2] != trimmed;
    wrong_name += views[i].names.size() != 4 || views[i].names[3] != t;
  }
  EXPECT_EQ(defects + long_lines + wrong_subject + wrong_filename + wrong_name, 0)
      << "of " << kNames << ": " << defects << " with defects, " << long_lines << " with a line over 998, "
      << wrong_subject << " subjects, " << wrong_filename << " file names and " << wrong_name
      << " Content-Type names wrong";
}

// The highest resident memory of the process so far, in KiB. The mark only ever rises, so a
// difference of two readings shows growth beyond the earlier peak. stol skips the blanks after the
// colon and stops before the unit. Without such a line the result is 0.
long peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

TEST_F(OutgoingMime, AOneGibAttachmentIsStreamed) {
  const fs::path big = dir_.path() / "big.bin";
  {
    std::ofstream out(big, std::ios::binary);
    // Writing one byte at the last position makes a file of exactly 1 GiB without writing the
    // rest, which most file systems store as a hole. The enclosing block closes the stream before
    // the file is read.
    out.seekp((std::streamoff{1} << 30) - 1);
    out.put('x');
  }
  write(base());  // warm up GMime and the buffers
  const long before = peak_rss_kib();
  OutgoingMessage m = base();
  m.attachments.push_back({big, "big.bin", "", std::nullopt});
  const fs::path out = dir_.path() / "big.eml";
  // Called directly and not through write(), which would load the whole result into memory and
  // raise the very peak being measured.
  ASSERT_TRUE(write_mime_file(std::move(m), out, "h"));
  // The limit is 16 MiB, a small fraction of the attachment, so holding the file or its encoded
  // form in memory fails.
  EXPECT_LT(peak_rss_kib() - before, 16 * 1024);
  // Base64 turns 3 bytes into 4 and the line breaks come on top, so the output must exceed 4/3 of
  // the input. The wide type is needed because 2^30 * 4 no longer fits in 32 bits.
  EXPECT_GT(fs::file_size(out), (std::uintmax_t{1} << 30) * 4 / 3);
  fs::remove(out);
}

}  // namespace
}  // namespace morvane::engine
