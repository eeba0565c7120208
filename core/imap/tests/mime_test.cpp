/*
 * Tests the decoding of mail content: transfer encodings, charsets, encoded words, preview text,
 * and MIME parts with their parameters from an IMAP BODYSTRUCTURE. Much of it runs tables of input
 * and wanted output, while the stream decoders and parameter names also get random input from
 * fixed seeds. Structures pass through body(), which parses one response line, into
 * collect_parts(). The last test puts each case both into a mail file for Python's email package
 * and into the decoders under test, then holds both results against one wanted value.
 */
#include "morvane/imap/mime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <random>

#include "morvane/testing/email_oracle.hpp"
#include "morvane/testing/temp_dir.hpp"

namespace morvane::imap {
namespace {

// The argument must be an unsigned char: a negative char would index before the table. Byte 0xE9
// splits into 14 and 9 and gives "%E9".
std::string fmt_hex(unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  return {'%', kHex[c >> 4], kHex[c & 0xF]};
}

// One-shot decoding, used as the reference for the chunked runs. finish() has to follow the last
// push(), because push() may hold back an incomplete group or escape: "SGVsbA" yields its final
// "l" only there.
std::string decode_all(std::string_view enc, std::string_view text) {
  auto d = TransferDecoder::make(enc);
  std::string out;
  d.push(text, out);
  d.finish(out);
  return out;
}

// Feeds the text in random chunk sizes (some empty); the result must equal one-shot decoding.
void expect_chunking_invariant(std::string_view enc, const std::string& text) {
  const std::string whole = decode_all(enc, text);
  // The fixed seed repeats the same cuts on each run, so a failing round can be reproduced. The
  // generator lives outside the loop, which gives each round different cuts.
  std::mt19937 rng(1234);
  for (int round = 0; round < 200; ++round) {
    auto d = TransferDecoder::make(enc);
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
      // Up to 7 bytes is enough to cut inside a 4-character base64 group, a 3-byte escape or a
      // CRLF. substr() shortens the last chunk, so pos may pass the end and the loop still stops.
      const std::size_t n = std::uniform_int_distribution<std::size_t>(0, 7)(rng);
      d.push(std::string_view(text).substr(pos, n), out);
      pos += n;
    }
    d.finish(out);
    ASSERT_EQ(out, whole) << enc << " round " << round;
  }
}

TEST(TransferDecoder, Base64) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"SGVsbG8sIFdvcmxkIQ==", "Hello, World!"},
      {"SGVs\r\nbG8=\r\n", "Hello"},
      {"SGk=SGk=", "HiHi"},              // two padded texts: group-by-group retry
      {"SGk=SG=kSGk=", "HiHi"},          // a group with padding inside is dropped
      {"SGl=SGk=", "Hi"},                // unused bits set: that group is dropped
      {"SGVsbA", "Hell"},                // two data characters, no pad: decoded at finish
      {"SGVsbG8", "Hello"},
      {"SGVsbG8hX", "Hello!"},           // one stray character is lost
      {"SG!V*s bA==", "Hell"},
      {"", ""},
  };
  // "SG!V*s bA==" shows that characters outside the alphabet are skipped before grouping: SGVs
  // gives "Hel" and bA== gives "l". In "SGl=" the l is 37, binary 100101, whose two low bits
  // belong to no byte, so the group is dropped; k is 36 and leaves them zero.
  for (const auto& c : cases) EXPECT_EQ(decode_all("base64", c.in), c.want) << c.in;

  std::string payload;
  // 37 is odd, so the first 256 steps reach each byte value once. 300 bytes make 100 full groups,
  // hence 400 characters without padding.
  for (int i = 0; i < 300; ++i) payload.push_back(static_cast<char>(i * 37));
  // RFC 2045 line length: 76 characters per line.
  std::string encoded;
  {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string flat;
    for (std::size_t i = 0; i < payload.size(); i += 3) {
      // The casts keep bytes above 0x7F from being sign-extended over the other bits of n. As an
      // example, "ABC" is 0x414243, which splits into 16, 20, 9 and 3, the letters QUJD.
      std::uint32_t n = static_cast<unsigned char>(payload[i]) << 16;
      if (i + 1 < payload.size()) n |= static_cast<unsigned char>(payload[i + 1]) << 8;
      if (i + 2 < payload.size()) n |= static_cast<unsigned char>(payload[i + 2]);
      flat += a[(n >> 18) & 63];
      flat += a[(n >> 12) & 63];
      flat += i + 1 < payload.size() ? a[(n >> 6) & 63] : '=';
      flat += i + 2 < payload.size() ? a[n & 63] : '=';
    }
    // 400 characters become five lines of 76 and one of 20. The line breaks are not data, so the
    // decoder must step over them without losing its place in a group.
    for (std::size_t i = 0; i < flat.size(); i += 76) encoded += flat.substr(i, 76) + "\r\n";
  }
  EXPECT_EQ(decode_all("base64", encoded), payload);
  expect_chunking_invariant("base64", encoded);
  expect_chunking_invariant("base64", "SGk=SGk=SGVsbA");

  // Whole 76-character lines, some holding a stray character or a pad inside: decoded as a
  // block they must give what small pieces give.
  std::string line;
  // QUJD is "ABC", and 19 groups fill exactly one 76-character line.
  for (int i = 0; i < 19; ++i) line += "QUJD";
  std::string stray = line, pad = line;
  // The star takes the place of a data character, leaving 75 in that line. Groups after it
  // therefore straddle the line ends, and the padding in the later line no longer falls on a group
  // boundary.
  stray[10] = '*';
  pad.replace(40, 4, "QQ==");
  std::string abc;
  for (int i = 0; i < 38; ++i) abc += "ABC";
  EXPECT_EQ(decode_all("base64", line + "\r\n" + line + "\r\n"), abc);
  expect_chunking_invariant("base64", line + "\r\n" + stray + "\r\n" + line + "\r\n" + pad + "\r\n" + line + "\r\n");
}

TEST(TransferDecoder, QuotedPrintable) {
  // An escape takes either case of hex digit, and a soft break may end in CRLF or a bare LF. "=G1"
  // is no escape, so its characters pass through unchanged.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a=3Db=3dc", "a=b=c"},
      {"soft=\r\nbreak=\nhere", "softbreakhere"},
      {"x=G1y", "x=G1y"},
      {"end=\n", "end=\n"},  // fewer than three bytes from the '=': kept as is at finish
      {"end=", "end="},
      // RFC 2045 section 6.7's example of a soft line break.
      {"Now's the time =\r\nfor all folk to come=\r\n to the aid of their country.",
       "Now's the time for all folk to come to the aid of their country."},
      {"caf=C3=A9", "caf\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_all("quoted-printable", c.in), c.want) << c.in;

  // The escape is split after its first digit: push() must keep "=4" until "1" arrives, and only
  // then emit 0x41, the letter A.
  auto d = TransferDecoder::make("quoted-printable");
  std::string out;
  d.push("=4", out);
  d.push("1", out);
  d.finish(out);
  EXPECT_EQ(out, "A");

  expect_chunking_invariant("quoted-printable", "Caf=C3=A9 =3D soft=\r\nbreak=\nx=G1 tail=3d=\r\n==41=");
}

TEST(TransferDecoder, IdentityForOtherNames) {
  // Encoding names match in lower case only, so "BASE64" leaves the text undecoded.
  // collect_parts() lowercases the encoding it reports, which makes its result fit for make().
  for (const char* name : {"7bit", "8bit", "", "BASE64", "binary"}) {
    EXPECT_EQ(TransferDecoder::make(name).kind(), TransferDecoder::Kind::Identity) << name;
    EXPECT_EQ(decode_all(name, "SGk="), "SGk=");
  }
}

TEST(DecodeCharset, LabelsAndMarks) {
  // A byte order mark overrides the label and is removed: FF FE before "A\0" is read as UTF-16LE
  // although the label says iso-8859-1. An unknown label falls back to UTF-8, with U+FFFD for bad
  // bytes. Strings holding a NUL need the explicit length, or they would end at it.
  struct Case {
    std::string label, bytes, want;
  } cases[] = {
      {"ISO-8859-1", "caf\xE9", "caf\xC3\xA9"},
      {" latin1 ", "\x80", "\xE2\x82\xAC"},  // the WHATWG table for latin1 is windows-1252
      {"us-ascii", "\x81", "\xC2\x81"},
      {"no-such-charset", "ok\xFF", "ok\xEF\xBF\xBD"},
      {"", "\xC3\xA9", "\xC3\xA9"},
      {"iso-8859-1", std::string("\xFF\xFE" "A\0", 4), "A"},
      {"utf-8", std::string("\xFE\xFF\0B", 4), "B"},
      {"utf-16le", std::string("A\0\x3D\xD8\x00\xDE", 6), "A\xF0\x9F\x98\x80"},
      {"latin1", "\xEF\xBB\xBF\xC3\xA9", "\xC3\xA9"},
      {"KOI8-R", "\xC1", "\xD0\xB0"},
      {"iso-8859-2", "\xB1", "\xC4\x85"},
      {"windows-1251", "\xC0", "\xD0\x90"},
      {"Shift_JIS", "\x82\xA0", "\xE3\x81\x82"},
      {"gb2312", "\xC4\xE3", "\xE4\xBD\xA0"},
      {"euc-kr", "\xB0\xA1", "\xEA\xB0\x80"},
      {"iso-2022-kr", "abc", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_charset(c.label, c.bytes), c.want) << c.label;
}

TEST(EncodedWords, Rfc2047Examples) {
  // Blanks between two adjacent encoded words vanish, while a blank next to plain text stays. For
  // a split character the bytes are joined before the charset is applied: C3 from one word and BC
  // from the next make U+00FC. Words with an unknown encoding, no end or an undecodable payload
  // stay as written.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"=?ISO-8859-1?Q?a?=", "a"},
      {"=?ISO-8859-1?Q?a?= b", "a b"},
      {"=?ISO-8859-1?Q?a?= =?ISO-8859-1?Q?b?=", "ab"},
      {"=?ISO-8859-1?Q?a?=  \r\n  =?ISO-8859-1?Q?b?=", "ab"},
      {"=?ISO-8859-1?Q?a_b?=", "a b"},
      {"=?ISO-8859-1?Q?a?= =?ISO-8859-2?Q?_b?=", "a b"},
      {"=?US-ASCII?Q?Keith_Moore?= <moore@cs.utk.edu>", "Keith Moore <moore@cs.utk.edu>"},
      {"=?ISO-8859-1?Q?Keld_J=F8rn_Simonsen?=", "Keld J\xC3\xB8rn Simonsen"},
      {"=?ISO-8859-1?Q?Andr=E9?= Pirard", "Andr\xC3\xA9 Pirard"},
      {"=?UTF-8?B?SGVsbG8=?= =?UTF-8?b?V29ybGQ?=", "HelloWorld"},
      {"Re: =?utf-8*en?q?caf=C3=A9?=", "Re: caf\xC3\xA9"},
      {"=?utf-8?q?a=5Fb=?=", "a_b="},
      {"=?utf-8?X?abc?=", "=?utf-8?X?abc?="},
      {"=?utf-8?Q?unterminated", "=?utf-8?Q?unterminated"},
      {"x =?utf-8?B?!!!?= y", "x =?utf-8?B?!!!?= y"},
      {"plain text", "plain text"},
      // A character's bytes split over two words of one charset (any case of its label).
      {"=?utf-8?Q?Gr=C3?= =?utf-8?Q?=BC=C3=9Fe?=", "Gr\xC3\xBC\xC3\x9F" "e"},
      {"=?UTF-8?B?4oI=?=\r\n =?utf-8?B?rA==?=", "\xE2\x82\xAC"},
      // Words of two charsets are decoded each by its own.
      {"=?iso-8859-1?Q?=E9?= =?utf-8?Q?=C3=A9?=", "\xC3\xA9\xC3\xA9"},
      // Unfolding removes the line break and keeps the blank after it.
      {"Hello\r\n World,\r\n\tagain", "Hello World,\tagain"},
      {"a\n b", "a b"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_encoded_words(c.in), c.want) << c.in;
}

TEST(Preview, Table) {
  // Entities are replaced in plain text too, with &amp; before &lt;, so "&amp;lt;" ends as "<".
  // Runs of blanks, no-break and ideographic spaces included, shrink to one. With 254 letters
  // before ">b" the added blank is the 255th character and is then trimmed, which leaves 254.
  struct Case {
    std::string in;
    bool html;
    std::string want;
  } cases[] = {
      {"<p>Hi</p><br>there", true, "Hi there"},
      {"\n\n  Hello   world \t\n", false, "Hello world"},
      {"a &amp;lt; b&nbsp;c &gt;", false, "a < b c >"},
      {"x\xC2\xA0\xE3\x80\x80y", false, "x y"},
      {std::string(300, 'a'), false, std::string(255, 'a')},
      {"<style", true, ""},
      // What a head, style sheet or script holds is not shown; "<header" is not a head.
      {"<html><head><title>T</title><style>p{font-family:Calibri}</style></head><body><p>Hello</p>", true,
       "Hello"},
      {"a<STYLE type=\"text/css\">p{color:red}</Style >b", true, "a b"},
      {"<script>if (a < b) x();</script>Hi", true, "Hi"},
      {"<header>Top</header>Hi", true, "Top Hi"},
      {"Hi<style>p{color:red}", true, "Hi"},
      // The blank a closing '>' adds counts towards the 255 characters too.
      {std::string(254, 'a') + ">b", true, std::string(254, 'a')},
      {std::string(253, 'a') + ">b", true, std::string(253, 'a') + " b"},
  };
  for (const auto& c : cases) EXPECT_EQ(preview_text(c.in, c.html), c.want) << c.in;
  // 255 characters, counted as characters rather than bytes.
  std::string e;
  // Each character here takes two bytes, so the limit of 255 characters leaves 510 bytes; a limit
  // in bytes would give half as much.
  for (int i = 0; i < 300; ++i) e += "\xC3\xA9";
  EXPECT_EQ(preview_text(e, false).size(), 255u * 2);
  // Matches do not overlap: "aaaa" holds two separate "aa", not three.
  EXPECT_EQ(replace_with_char("aaaa", "aa", 'b'), "bb");
}

// Returns the first value of the line, or nil for an empty text. No literals are supplied, so the
// structures must use quoted strings.
ImapValue body(std::string_view text) {
  auto v = parse_values(ResponseLine{std::string(text), {}});
  return v.empty() ? ImapValue::nil() : v[0];
}

TEST(BodyStructure, Rfc3501Example) {
  // RFC 3501 section 7.4.2.
  auto parts = collect_parts(body(
      "((\"TEXT\" \"PLAIN\" (\"CHARSET\" \"US-ASCII\") NIL NIL \"7BIT\" 1152 23)"
      "(\"TEXT\" \"PLAIN\" (\"CHARSET\" \"US-ASCII\" \"NAME\" \"cc.diff\") "
      "\"<960723163407.20117h@cac.washington.edu>\" \"Compiler diff\" \"BASE64\" 4554 73) \"MIXED\")"));
  ASSERT_EQ(parts.size(), 2u);
  // Type and encoding come out in lower case while the charset keeps its spelling. The size is the
  // octet count 1152, not the line count 23 after it, and the content id loses its angle brackets.
  EXPECT_EQ(parts[0], (MimePart{"1", "text/plain", "7bit", "US-ASCII", std::nullopt, std::nullopt, std::nullopt, 1152}));
  EXPECT_EQ(parts[1], (MimePart{"2", "text/plain", "base64", "US-ASCII", "cc.diff",
                                "960723163407.20117h@cac.washington.edu", std::nullopt, 4554}));
}

TEST(BodyStructure, ShapesTable) {
  // Sections follow the nesting: the first child of a multipart that is itself child 1 gets "1.1".
  // A body that is not a multipart is section "1". An embedded message counts as one part and its
  // inner text is not listed. An empty list still gives a part, with both halves of its type
  // empty.
  struct Case {
    std::string text;
    std::vector<std::pair<std::string, std::string>> want;  // section, mime type
  } cases[] = {
      {"(\"text\" \"plain\" (\"charset\" \"utf-8\") NIL NIL \"QUOTED-PRINTABLE\" 10 1)", {{"1", "text/plain"}}},
      {"(((\"text\" \"plain\" NIL NIL NIL \"7bit\" 1 1)(\"text\" \"html\" NIL NIL NIL \"7bit\" 1 1) \"alternative\")"
       "(\"application\" \"pdf\" NIL NIL NIL \"base64\" 9) \"mixed\")",
       {{"1.1", "text/plain"}, {"1.2", "text/html"}, {"2", "application/pdf"}}},
      {"((\"message\" \"rfc822\" NIL NIL NIL \"7bit\" 5 (NIL) (\"text\" \"plain\" NIL NIL NIL \"7bit\" 1 1) 3)"
       " \"mixed\")",
       {{"1", "message/rfc822"}}},
      {"()", {{"1", "/"}}},
      {"NIL", {}},
  };
  for (const auto& c : cases) {
    auto parts = collect_parts(body(c.text));
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& p : parts) got.emplace_back(p.section, p.mime_type);
    EXPECT_EQ(got, c.want) << c.text;
  }
  auto single = collect_parts(body("(\"text\" \"plain\" NIL NIL NIL \"QUOTED-PRINTABLE\" 10 1)"));
  EXPECT_EQ(single[0].encoding, "quoted-printable");
  // NIL in place of the encoding and the size falls back to "7bit" and 0.
  auto nils = collect_parts(body("(\"text\" \"plain\" NIL NIL NIL NIL NIL)"));
  EXPECT_EQ(nils[0].encoding, "7bit");
  EXPECT_EQ(nils[0].size, 0u);
  EXPECT_EQ(collect_parts(body("()"))[0].encoding, "7bit");
}

TEST(BodyStructure, DispositionPositionAndParameters) {
  // text: lines at 7, MD5 at 8, disposition at 9.
  auto at9 = collect_parts(body("(\"text\" \"plain\" NIL NIL NIL \"7bit\" 1 1 NIL (\"attachment\" (\"filename\" \"a.txt\")))"));
  EXPECT_EQ(at9[0].disposition, "attachment");
  EXPECT_EQ(at9[0].filename, "a.txt");
  // In a text part index 8 is the place of the MD5, so a list standing there must not be taken for
  // a disposition.
  auto at8 = collect_parts(body("(\"text\" \"plain\" NIL NIL NIL \"7bit\" 1 1 (\"attachment\" NIL))"));
  EXPECT_EQ(at8[0].disposition, std::nullopt);
  // Other types have no line count, which moves the disposition from index 9 to 8. The file name
  // comes from the type's own parameters here, as the disposition has none.
  auto app = collect_parts(body("(\"application\" \"pdf\" (\"name*\" \"utf-8''%E2%82%AC.txt\") \" <id@x> \" NIL "
                                "\"base64\" 9 NIL (\"INLINE\" NIL))"));
  EXPECT_EQ(app[0].filename, "\xE2\x82\xAC.txt");
  EXPECT_EQ(app[0].content_id, "id@x");
  EXPECT_EQ(app[0].disposition, "inline");
  auto enc = collect_parts(body("(\"application\" \"pdf\" (\"NAME\" \"=?utf-8?Q?caf=C3=A9?=.pdf\") NIL NIL \"base64\" 9)"));
  EXPECT_EQ(enc[0].filename, "caf\xC3\xA9.pdf");
}

TEST(ParamValue, ExtendedValues) {
  // A first piece without charset and language is taken as it is. In "title*" the % before the
  // byte C3 has no hex digits after it and stays, while %41 becomes A. The key "nam" must not
  // match "name*0*" by its beginning.
  const BodyParams params = {{"name*0*", "x"},
                             {"title*", "utf-8''100%\xC3\xA9%41"},
                             {"lang*", "utf-8'en'abc"},
                             {"charset", "utf-8"}};
  EXPECT_EQ(param_value(params, "name"), "x");
  EXPECT_EQ(param_value(params, "title"), "100%\xC3\xA9" "A");
  EXPECT_EQ(param_value(params, "lang"), "abc");
  EXPECT_EQ(param_value(params, "nam"), std::nullopt);
  // The RFC 2231 form wins over the plain one written beside it for old readers, in any order
  // (Python's email takes the first of the two).
  EXPECT_EQ(param_value({{"filename", "old.pdf"}, {"filename*", "utf-8''%C3%A9.pdf"}}, "filename"), "\xC3\xA9.pdf");
  EXPECT_EQ(param_value({{"filename", "old.pdf"}, {"filename*1", "b"}, {"filename*0", "a"}}, "filename"), "ab");
  EXPECT_EQ(param_value(params, "charset"), "utf-8");
}

// Random names of many scripts in each RFC 2231 form: charset'language'value, and numbered
// pieces, some plain and some encoded, in shuffled order.
TEST(ParamValue, RandomNamesInEveryRfc2231Form) {
  const std::vector<std::string> units = {"a", "Z", "7", " ", "-", ".", "_", "%", "'", "\"", "=?", "\xC3\xA9",
                                          "\xE2\x82\xAC", "\xE6\x97\xA5", "\xF0\x9D\x84\x9E", "\xD0\xB6", "\xD8\xA7"};
  std::mt19937 rng(95);
  const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  // Works byte by byte, so each byte of a multibyte character gets its own escape. An apostrophe
  // becomes %27 and cannot be mistaken for the separators of charset'language'value.
  const auto encode = [](std::string_view s) {
    std::string out;
    for (char ch : s) {
      const auto c = static_cast<unsigned char>(ch);
      if (std::isalnum(c) || c == '-' || c == '.' || c == '_') {
        out.push_back(ch);
      } else {
        out += fmt_hex(c);
      }
    }
    return out;
  };
  int wrong_language = 0, wrong_pieces = 0;
  constexpr int kNames = 300;
  for (int n = 0; n < kNames; ++n) {
    std::string name;
    for (std::size_t k = 1 + pick(30); k > 0; --k) name += units[pick(units.size())];
    if (param_value({{"filename*", "UTF-8'en'" + encode(name)}}, "filename") != name) ++wrong_language;
    // Pieces cut anywhere, also inside a character; a piece of plain characters may go unencoded.
    BodyParams params;
    std::string piece;
    std::size_t number = 0;
    // Piece 0 is encoded whatever it holds, because it carries the charset and language. A later
    // piece "aZ" becomes filename*1 with the value aZ, whereas a lone byte C3 becomes filename*1*
    // with %C3. The star at the end of the key tells the decoder which form to expect.
    const auto flush = [&] {
      const bool plain = number > 0 && piece.find_first_of("%'\"=?") == std::string::npos && encode(piece) == piece;
      const std::string key = "filename*" + std::to_string(number) + (plain ? "" : "*");
      params.emplace_back(key, (number == 0 ? "utf-8'de'" : "") + (plain ? piece : encode(piece)));
      ++number;
      piece.clear();
    };
    for (char c : name) {
      piece.push_back(c);
      // Cuts after a quarter of the bytes on average, without regard to character boundaries, so
      // the decoder must join the bytes before reading them as UTF-8.
      if (pick(4) == 0) flush();
    }
    if (!piece.empty() || number == 0) flush();
    std::shuffle(params.begin(), params.end(), rng);
    if (param_value(params, "filename") != name) ++wrong_pieces;
  }
  EXPECT_EQ(wrong_language, 0) << wrong_language << " of " << kNames << " with a language tag wrong";
  EXPECT_EQ(wrong_pieces, 0) << wrong_pieces << " of " << kNames << " in pieces wrong";
}

// "; key=value; key="quoted \" value"" as the pairs a server that joins nothing reports.
std::vector<std::pair<std::string, std::string>> header_params(std::string_view s) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t i = 0;
  const auto skip = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == ';' || s[i] == '\t')) ++i;
  };
  // skip() runs before the first parameter and again after each one, eating separators. Each key
  // needs an '=' after it.
  for (skip(); i < s.size(); skip()) {
    const std::size_t eq = s.find('=', i);
    std::string key(s.substr(i, eq - i));
    std::string value;
    i = eq + 1;
    if (i < s.size() && s[i] == '"') {
      // A backslash is dropped and the character after it kept, so an escaped quote does not end
      // the value. The step after the loop passes the closing quote.
      for (++i; i < s.size() && s[i] != '"'; ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        value.push_back(s[i]);
      }
      ++i;
    } else {
      // The last parameter has no semicolon after it; min() turns the npos of find() into the end
      // of the text.
      const std::size_t end = std::min(s.find(';', i), s.size());
      value = std::string(s.substr(i, end - i));
      i = end;
    }
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

std::string imap_quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // Inside an IMAP quoted string the quote and the backslash need a backslash before them.
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

std::string imap_params(std::string_view header) {
  std::string out = "(";
  // A length above 1 means that something follows the opening parenthesis: it decides on the blank
  // between pairs and, at the end, between a list and NIL for no parameters.
  for (const auto& [k, v] : header_params(header)) out += (out.size() > 1 ? " " : "") + imap_quoted(k) + " " + imap_quoted(v);
  return out.size() > 1 ? out + ")" : "NIL";
}

// Names and subjects as other mailers write them, read by the BODYSTRUCTURE and envelope
// decoders and by Python's email package: all three must agree. The parameters reach the
// decoder unjoined, as from a server that passes them on as written.
TEST(HeaderValues, AgreeWithPythonsEmailPackage) {
  enum Field { Subject, Filename, Name };
  struct Case {
    Field field;
    std::string raw;  // the subject, or the parameters after the type
    std::string want;
  } cases[] = {
      {Filename, "; filename*=UTF-8'en'%E2%82%ACuro.pdf", "\xE2\x82\xAC" "uro.pdf"},
      {Filename, "; filename*=iso-8859-1'fr'%E9t%E9.pdf", "\xC3\xA9t\xC3\xA9.pdf"},
      {Filename, "; filename*=utf-8''%E2%82%AC.txt", "\xE2\x82\xAC.txt"},
      // Continuations: encoded with a character split between two, out of order, mixed with
      // plain pieces, all plain.
      {Filename, "; filename*0*=UTF-8''%E2%82; filename*1*=%ACuro.pdf", "\xE2\x82\xAC" "uro.pdf"},
      {Filename, "; filename*1*=%20Bericht.pdf; filename*0*=utf-8'de'M%C3%A4rz", "M\xC3\xA4rz Bericht.pdf"},
      {Filename, "; filename*2=\"c.txt\"; filename*0*=utf-8''a%C3%A9; filename*1=b", "a\xC3\xA9" "bc.txt"},
      {Filename, "; filename*0=\"a long \"; filename*1=\"name.txt\"", "a long name.txt"},
      {Filename, "; filename*=utf-8''%C3%A9t%C3%A9.pdf; filename=\"fallback.pdf\"", "\xC3\xA9t\xC3\xA9.pdf"},
      {Name, "; name=\"=?utf-8?Q?Gr=C3?= =?utf-8?Q?=BC=C3=9Fe.txt?=\"", "Gr\xC3\xBC\xC3\x9F" "e.txt"},
      {Name, "; name*0*=utf-8''%C3%A9; name*1*=t%C3%A9.doc", "\xC3\xA9t\xC3\xA9.doc"},
      {Subject, "=?utf-8?Q?Gr=C3?= =?utf-8?Q?=BC=C3=9Fe?=", "Gr\xC3\xBC\xC3\x9F" "e"},
      {Subject, "=?UTF-8?B?4oI=?=\r\n =?utf-8?B?rA==?= now", "\xE2\x82\xAC now"},
      {Subject, "Re: =?utf-8?B?w6k=?= and =?utf-8?Q?=C3=A9?=", "Re: \xC3\xA9 and \xC3\xA9"},
      {Subject, "A folded\r\n subject", "A folded subject"},
      {Subject, "=?iso-8859-1?Q?=E9?= =?utf-8?Q?=C3=A9?=", "\xC3\xA9\xC3\xA9"},
  };
  morvane::testing::TempDir dir("morvane-header-values");
  std::vector<std::filesystem::path> files;
  for (const Case& c : cases) {
    const std::filesystem::path p = dir.path() / (std::to_string(files.size()) + ".eml");
    // Binary mode keeps each CRLF as written. The stream closes at the end of each pass, so the
    // files are complete before Python reads them.
    std::ofstream out(p, std::ios::binary);
    out << "Subject: " << (c.field == Subject ? c.raw : "x") << "\r\n"
        << "Content-Type: application/octet-stream" << (c.field == Name ? c.raw : "") << "\r\n"
        << "Content-Disposition: attachment" << (c.field == Filename ? c.raw : "") << "\r\n\r\nx\r\n";
    files.push_back(p);
  }
  const auto py = morvane::testing::python_email_view(files);
  // Results are paired with cases by index, so a differing count would compare the wrong ones.
  ASSERT_EQ(py.size(), std::size(cases));
  for (std::size_t i = 0; i < py.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.raw);
    std::optional<std::string> ours, theirs;
    if (c.field == Subject) {
      ours = decode_encoded_words(c.raw);
      theirs = py[i].subject;
    } else {
      // The raw parameters go either into the type's list at index 2 or into the disposition at
      // index 8, and the other place gets NIL, just as the mail file carries them in one header
      // only.
      const std::string structure = "(\"application\" \"octet-stream\" " + imap_params(c.field == Name ? c.raw : "") +
                                    " NIL NIL \"base64\" 1 NIL (\"attachment\" " +
                                    imap_params(c.field == Filename ? c.raw : "") + "))";
      const auto parts = collect_parts(body(structure));
      ASSERT_EQ(parts.size(), 1u) << structure;
      ours = parts[0].filename;
      ASSERT_EQ(py[i].names.size(), 2u);
      // Entry 0 is the name from the disposition, entry 1 the one from the content type.
      theirs = py[i].names[c.field == Filename ? 0 : 1];
    }
    EXPECT_EQ(ours, c.want);
    EXPECT_EQ(theirs, c.want) << "Python reads it otherwise";
  }
}

}  // namespace
}  // namespace morvane::imap
