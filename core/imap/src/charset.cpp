// decode_charset: the WHATWG Encoding Standard's labels, mapped to our own decoders for
// UTF-8, UTF-16, windows-1252 and x-user-defined and to ICU converters for the rest.
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>

#include <array>
#include <bit>
#include <cstring>
#include <string_view>

#include "morvane/imap/mime.hpp"
#include "text.hpp"

namespace morvane::imap {

namespace {

// One encoding and the labels that select it. Copying an Encoding does not copy the array behind
// `labels`, which lives as long as the static table, so pass references as lookup does.
struct Encoding {
  std::string_view name;  // the standard's name
  const char* icu;        // ICU converter, or nullptr where we decode ourselves
  std::initializer_list<std::string_view> labels;
};

// Built once, on first use. The first entry must stay UTF-8, because lookup falls back to it, and
// labels must be lower case, since lookup lowers only its argument. An entry with a null converter
// needs its own branch in decode_charset, or its bytes are read as UTF-8.
const std::array<Encoding, 40>& encodings() {
  // Some entries share a converter: GBK uses the gb18030 one, ISO-8859-8-I that of ISO-8859-8. The
  // labels iso-8859-1 and us-ascii select windows-1252, so curly quotes sent under them survive.
  static const std::array<Encoding, 40> table = {{
      {"UTF-8", nullptr, {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8", "x-unicode20utf8"}},
      {"IBM866", "IBM866", {"866", "cp866", "csibm866", "ibm866"}},
      {"ISO-8859-2", "ISO-8859-2",
       {"csisolatin2", "iso-8859-2", "iso-ir-101", "iso8859-2", "iso88592", "iso_8859-2", "iso_8859-2:1987", "l2",
        "latin2"}},
      {"ISO-8859-3", "ISO-8859-3",
       {"csisolatin3", "iso-8859-3", "iso-ir-109", "iso8859-3", "iso88593", "iso_8859-3", "iso_8859-3:1988", "l3",
        "latin3"}},
      {"ISO-8859-4", "ISO-8859-4",
       {"csisolatin4", "iso-8859-4", "iso-ir-110", "iso8859-4", "iso88594", "iso_8859-4", "iso_8859-4:1988", "l4",
        "latin4"}},
      {"ISO-8859-5", "ISO-8859-5",
       {"csisolatincyrillic", "cyrillic", "iso-8859-5", "iso-ir-144", "iso8859-5", "iso88595", "iso_8859-5",
        "iso_8859-5:1988"}},
      {"ISO-8859-6", "ISO-8859-6",
       {"arabic", "asmo-708", "csiso88596e", "csiso88596i", "csisolatinarabic", "ecma-114", "iso-8859-6",
        "iso-8859-6-e", "iso-8859-6-i", "iso-ir-127", "iso8859-6", "iso88596", "iso_8859-6", "iso_8859-6:1987"}},
      {"ISO-8859-7", "ISO-8859-7",
       {"csisolatingreek", "ecma-118", "elot_928", "greek", "greek8", "iso-8859-7", "iso-ir-126", "iso8859-7",
        "iso88597", "iso_8859-7", "iso_8859-7:1987", "sun_eu_greek"}},
      {"ISO-8859-8", "ISO-8859-8",
       {"csiso88598e", "csisolatinhebrew", "hebrew", "iso-8859-8", "iso-8859-8-e", "iso-ir-138", "iso8859-8",
        "iso88598", "iso_8859-8", "iso_8859-8:1988", "visual"}},
      {"ISO-8859-8-I", "ISO-8859-8", {"csiso88598i", "iso-8859-8-i", "logical"}},
      {"ISO-8859-10", "ISO-8859-10",
       {"csisolatin6", "iso-8859-10", "iso-ir-157", "iso8859-10", "iso885910", "l6", "latin6"}},
      {"ISO-8859-13", "ISO-8859-13", {"iso-8859-13", "iso8859-13", "iso885913"}},
      {"ISO-8859-14", "ISO-8859-14", {"iso-8859-14", "iso8859-14", "iso885914"}},
      {"ISO-8859-15", "ISO-8859-15", {"csisolatin9", "iso-8859-15", "iso8859-15", "iso885915", "iso_8859-15", "l9"}},
      {"ISO-8859-16", "ISO-8859-16", {"iso-8859-16"}},
      {"KOI8-R", "KOI8-R", {"cskoi8r", "koi", "koi8", "koi8-r", "koi8_r"}},
      {"KOI8-U", "KOI8-U", {"koi8-ru", "koi8-u"}},
      {"macintosh", "macintosh", {"csmacintosh", "mac", "macintosh", "x-mac-roman"}},
      {"windows-874", "windows-874",
       {"dos-874", "iso-8859-11", "iso8859-11", "iso885911", "tis-620", "windows-874"}},
      {"windows-1250", "windows-1250", {"cp1250", "windows-1250", "x-cp1250"}},
      {"windows-1251", "windows-1251", {"cp1251", "windows-1251", "x-cp1251"}},
      {"windows-1252", nullptr,
       {"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1", "iso-ir-100",
        "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1", "us-ascii", "windows-1252",
        "x-cp1252"}},
      {"windows-1253", "windows-1253", {"cp1253", "windows-1253", "x-cp1253"}},
      {"windows-1254", "windows-1254",
       {"cp1254", "csisolatin5", "iso-8859-9", "iso-ir-148", "iso8859-9", "iso88599", "iso_8859-9",
        "iso_8859-9:1989", "l5", "latin5", "windows-1254", "x-cp1254"}},
      {"windows-1255", "windows-1255", {"cp1255", "windows-1255", "x-cp1255"}},
      {"windows-1256", "windows-1256", {"cp1256", "windows-1256", "x-cp1256"}},
      {"windows-1257", "windows-1257", {"cp1257", "windows-1257", "x-cp1257"}},
      {"windows-1258", "windows-1258", {"cp1258", "windows-1258", "x-cp1258"}},
      {"x-mac-cyrillic", "x-mac-cyrillic", {"x-mac-cyrillic", "x-mac-ukrainian"}},
      {"GBK", "gb18030",
       {"chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb_2312", "gb_2312-80", "gbk", "iso-ir-58", "x-gbk"}},
      {"gb18030", "gb18030", {"gb18030"}},
      {"Big5", "Big5-HKSCS", {"big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5"}},
      {"EUC-JP", "EUC-JP", {"cseucpkdfmtjapanese", "euc-jp", "x-euc-jp"}},
      {"ISO-2022-JP", "ISO_2022,locale=ja,version=0", {"csiso2022jp", "iso-2022-jp"}},
      {"Shift_JIS", "windows-31j",
       {"csshiftjis", "ms932", "ms_kanji", "shift-jis", "shift_jis", "sjis", "windows-31j", "x-sjis"}},
      {"EUC-KR", "windows-949",
       {"cseuckr", "csksc56011987", "euc-kr", "iso-ir-149", "korean", "ks_c_5601-1987", "ks_c_5601-1989",
        "ksc5601", "ksc_5601", "windows-949"}},
      {"replacement", nullptr,
       {"csiso2022kr", "hz-gb-2312", "iso-2022-cn", "iso-2022-cn-ext", "iso-2022-kr", "replacement"}},
      {"UTF-16BE", nullptr, {"unicodefffe", "utf-16be"}},
      {"UTF-16LE", nullptr,
       {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"}},
      {"x-user-defined", nullptr, {"x-user-defined"}},
  }};
  return table;
}

// Scans the labels after trimming and lowering the given one, so " Latin1 " finds windows-1252. An
// unknown label gives UTF-8, not an error.
const Encoding& lookup(std::string_view label) {
  const std::string key = detail::ascii_lower(detail::trim(label));
  for (const auto& e : encodings())
    for (auto l : e.labels)
      if (l == key) return e;
  return encodings()[0];
}

// Decodes two bytes at a time and writes UTF-8. Unpaired surrogates and an odd last byte each
// become U+FFFD. decode_icu also uses it, for the converter's output.
std::string decode_utf16(std::string_view bytes, bool big_endian) {
  std::string out;
  auto unit = [&](std::size_t i) -> std::uint32_t {
    const auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
    return big_endian ? (a << 8 | b) : (b << 8 | a);
  };
  std::size_t i = 0;
  while (i + 1 < bytes.size()) {
    const std::uint32_t u = unit(i);
    i += 2;
    if (u >= 0xD800 && u <= 0xDBFF) {
      // The next unit is only peeked at. If it is not a low surrogate, `i` stays on it and the
      // loop decodes it by itself, so a lone high surrogate does not swallow its neighbour.
      if (i + 1 < bytes.size()) {
        const std::uint32_t lo = unit(i);
        if (lo >= 0xDC00 && lo <= 0xDFFF) {
          i += 2;
          // For D83D DE00: 0x3D << 10 is 0xF400, the low half is 0x200, and 0x10000 + 0xF400 +
          // 0x200 is U+1F600.
          detail::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
          continue;
        }
      }
      detail::append_utf8(out, U'\uFFFD');
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      detail::append_utf8(out, U'\uFFFD');
    } else {
      detail::append_utf8(out, u);
    }
  }
  if (i < bytes.size()) detail::append_utf8(out, U'\uFFFD');
  return out;
}

std::string decode_windows_1252(std::string_view bytes) {
  // Code points for 0x80 to 0x9F, the range where windows-1252 differs from Latin-1. The five
  // bytes without a character (0x81, 0x8D, 0x8F, 0x90, 0x9D) map to the control code of the same
  // number.
  static constexpr char16_t kHigh[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                         0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                         0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                         0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    // 0x93 is entry 0x13 of the table, U+201C; a byte outside the range is its own code point, as
    // 0xE9 is U+00E9.
    const auto c = static_cast<unsigned char>(ch);
    detail::append_utf8(out, c >= 0x80 && c < 0xA0 ? kHigh[c - 0x80] : c);
  }
  return out;
}

// Every malformed or unmapped sequence becomes one U+FFFD, whatever the converter's own
// substitution character is.
void to_u_replacement(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                                  UConverterCallbackReason reason, UErrorCode* err) {
  // Reasons up to UCNV_IRREGULAR mean bad input; the later ones announce a reset, close or clone
  // of the converter, when there is nothing to replace.
  if (reason > UCNV_IRREGULAR) return;
  // ICU passes the fault in through `err`, and the write below does nothing while a failure is
  // set, so it is cleared first.
  static const UChar kFffd = 0xFFFD;
  *err = U_ZERO_ERROR;
  ucnv_cbToUWriteUChars(args, &kFffd, 1, 0, err);
}

// Converts to UTF-16 with ICU, one buffer at a time, and turns each bufferful into UTF-8 through
// decode_utf16. If the converter cannot be opened, the bytes are read as UTF-8 instead.
std::string decode_icu(const char* name, std::string_view bytes) {
  UErrorCode err = U_ZERO_ERROR;
  UConverter* conv = ucnv_open(name, &err);
  if (U_FAILURE(err) || !conv) return detail::utf8_lossy(bytes);
  ucnv_setToUCallBack(conv, to_u_replacement, nullptr, nullptr, nullptr, &err);
  std::u16string units(bytes.size() * 2 + 16, u'\0');
  const char* src = bytes.data();
  const char* src_end = bytes.data() + bytes.size();
  std::string out;
  while (true) {
    UChar* dst = reinterpret_cast<UChar*>(units.data());
    UChar* dst_end = dst + units.size();
    // ucnv_toUnicode returns at once if `err` already holds a failure, so the overflow of the last
    // pass must be cleared. `src` keeps its advanced position, while `dst` starts again at the
    // front.
    err = U_ZERO_ERROR;
    // The flush flag is true because the whole input is present: a sequence cut off at the end is
    // then reported as bad, not held for a next call.
    ucnv_toUnicode(conv, &dst, dst_end, &src, src_end, nullptr, true, &err);
    const auto* begin = reinterpret_cast<const UChar*>(units.data());
    out += decode_utf16(std::string_view(reinterpret_cast<const char*>(begin),
                                         static_cast<std::size_t>(dst - begin) * 2),
                        std::endian::native == std::endian::big);
    // Only a full buffer leads to another pass; after success or any other error the text so far
    // is the result.
    if (err != U_BUFFER_OVERFLOW_ERROR) break;
  }
  ucnv_close(conv);
  return out;
}

}  // namespace

// A byte order mark outranks the label and is dropped, so marked UTF-8 text labelled latin1 is
// still read as UTF-8. Without a mark the label alone decides.
std::string decode_charset(std::string_view label, std::string_view bytes) {
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") return detail::utf8_lossy(bytes.substr(3));
  if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFF\xFE") return decode_utf16(bytes.substr(2), false);
  if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFE\xFF") return decode_utf16(bytes.substr(2), true);
  const Encoding& e = lookup(label);
  if (e.icu) return decode_icu(e.icu, bytes);
  if (e.name == "windows-1252") return decode_windows_1252(bytes);
  if (e.name == "UTF-16BE") return decode_utf16(bytes, true);
  if (e.name == "UTF-16LE") return decode_utf16(bytes, false);
  // Encodings under this entry are not decoded at all: any content, whatever its length, becomes
  // one U+FFFD.
  if (e.name == "replacement") return bytes.empty() ? std::string() : std::string("\xEF\xBF\xBD");
  if (e.name == "x-user-defined") {
    std::string out;
    for (char ch : bytes) {
      const auto c = static_cast<unsigned char>(ch);
      // ASCII stays, and the upper half goes to the private use area: 0x80 gives U+F780 and 0xFF
      // gives U+F7FF.
      detail::append_utf8(out, c < 0x80 ? c : 0xF780 + (c - 0x80));
    }
    return out;
  }
  return detail::utf8_lossy(bytes);
}

}  // namespace morvane::imap
