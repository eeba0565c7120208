/*
 * Builds the normalised keys used to sort messages by subject and sender, and holds the text and
 * date helpers they share with the search code. subject_sort_key peels reply markers and bracketed
 * tags off the front until nothing changes, while from_sort_key cleans a display name or falls
 * back to the address. Both finish with unicode_lower. The trim functions return views into the
 * caller's text, so that text must outlive them.
 */
#include "morvane/store/sortkey.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <array>
#include <charconv>
#include <limits>
#include <vector>

#include "morvane/model/datetime.hpp"

namespace morvane::store {

namespace {

bool white_at(std::string_view s, std::size_t& i) {
  // Decodes the code point at i; advances i past it when it is white space.
  std::int32_t pos = static_cast<std::int32_t>(i);
  UChar32 c = 0;
  U8_NEXT(s.data(), pos, static_cast<std::int32_t>(s.size()), c);
  // An ill-formed sequence gives a negative value and counts as non-white, so trimming stops there
  // and keeps the bytes.
  if (c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) {
    i = static_cast<std::size_t>(pos);
    return true;
  }
  return false;
}

// Index just past the last non-white code point.
std::size_t end_without_white(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    std::int32_t pos = static_cast<std::int32_t>(end);
    UChar32 c = 0;
    U8_PREV(s.data(), 0, pos, c);
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
    end = static_cast<std::size_t>(pos);
  }
  return end;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// Entries must be in lower case with no colon. The last literal is split so that its final f is
// not read as part of the hex escape before it.
constexpr std::array<std::string_view, 12> kMarkers = {"re",  "aw",  "fw",  "sv",   "tr", "vs",
                                                       "wg",  "fwd", "ref", "rif", "antw", "r\xc3\xa9"
                                                                                           "f"};

bool is_marker(std::string_view word) {
  for (auto m : kMarkers) {
    if (ascii_iequal(word, m)) return true;
  }
  return false;
}

// Removes at most one reply marker and then one bracketed tag: "Re: [dev] Plan" becomes "Plan" in
// a single pass.
std::string_view one_pass(std::string_view s) {
  // The limit is in bytes and leaves room for a counter, as in "fwd(3):" with its colon at index
  // 6. Longer words before a colon are taken as part of the subject.
  if (const auto colon = s.find(':'); colon != std::string_view::npos && colon <= 6) {
    std::string_view word = trim_unicode(s.substr(0, colon));
    // Cuts off the counter, so "re[2]" is compared as "re".
    if (const auto cut = word.find_first_of("[("); cut != std::string_view::npos) word = word.substr(0, cut);
    if (is_marker(word)) s = trim_start_unicode(s.substr(colon + 1));
  }
  if (!s.empty() && s.front() == '[') {
    // A closing bracket further along than index 39 is taken as real subject text rather than a
    // tag.
    if (const auto close = s.find(']'); close != std::string_view::npos && close <= 39) {
      s = trim_start_unicode(s.substr(close + 1));
    }
  }
  return s;
}

// Accepts digits with one optional leading plus, which from_chars itself would refuse. The digit
// check also keeps out a minus sign, and a number too large for T fails through ec.
template <class T>
bool parse_piece(std::string_view p, T& out) {
  if (!p.empty() && p.front() == '+') p.remove_prefix(1);
  if (p.empty()) return false;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
  }
  auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), out);
  return ec == std::errc{} && ptr == p.data() + p.size();
}

}  // namespace

std::string_view trim_start_unicode(std::string_view s) {
  std::size_t i = 0;
  // white_at advances i itself, so the body stays empty. For text that is all white space i ends
  // at s.size(), where substr gives an empty view.
  while (i < s.size() && white_at(s, i)) {
  }
  return s.substr(i);
}

std::string_view trim_unicode(std::string_view s) {
  s = trim_start_unicode(s);
  return s.substr(0, end_without_white(s));
}

std::string unicode_lower(std::string_view text) {
  if (text.empty()) return {};
  bool ascii = true;
  for (unsigned char c : text) ascii = ascii && c < 0x80;
  // Plain ASCII is folded in place, which avoids the round trip through UTF-16 below.
  if (ascii) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  UErrorCode err = U_ZERO_ERROR;
  std::int32_t len16 = 0;
  const auto n = static_cast<std::int32_t>(text.size());
  // This first call just measures. ICU reports a buffer overflow for it, and err must be cleared
  // because ICU functions do nothing when entered with a failure code.
  u_strFromUTF8WithSub(nullptr, 0, &len16, text.data(), n, 0xFFFD, nullptr, &err);
  err = U_ZERO_ERROR;
  std::vector<UChar> src(static_cast<std::size_t>(len16) + 1);
  u_strFromUTF8WithSub(src.data(), len16 + 1, &len16, text.data(), n, 0xFFFD, nullptr, &err);
  if (U_FAILURE(err)) return std::string(text);

  // Lower-casing can lengthen text, so there is room for three units per input unit. If that is
  // still too small, the call is repeated with the length ICU reported.
  std::vector<UChar> low(static_cast<std::size_t>(len16) * 3 + 1);
  err = U_ZERO_ERROR;
  std::int32_t low_len =
      u_strToLower(low.data(), static_cast<std::int32_t>(low.size()), src.data(), len16, "", &err);
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    low.resize(static_cast<std::size_t>(low_len) + 1);
    err = U_ZERO_ERROR;
    low_len = u_strToLower(low.data(), static_cast<std::int32_t>(low.size()), src.data(), len16, "", &err);
  }
  if (U_FAILURE(err)) return std::string(text);

  std::int32_t len8 = 0;
  err = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &len8, low.data(), low_len, &err);
  std::string out(static_cast<std::size_t>(len8), '\0');
  err = U_ZERO_ERROR;
  u_strToUTF8(out.data(), len8 + 1, &len8, low.data(), low_len, &err);
  if (U_FAILURE(err) && err != U_STRING_NOT_TERMINATED_WARNING) return std::string(text);
  return out;
}

std::string subject_sort_key(std::string_view subject) {
  std::string_view s = trim_unicode(subject);
  for (;;) {
    // One pass may uncover another marker: "[a] Re: Plan" becomes "Re: Plan" and then "Plan". A
    // pass that changes the text shortens it, so the loop ends.
    const std::string_view next = one_pass(s);
    if (next == s) break;
    s = next;
  }
  return unicode_lower(trim_unicode(s));
}

// Quotes around the name are removed so that "Sales" and Sales sort together. A name that is
// missing, blank or made of quotes alone gives way to the address.
std::string from_sort_key(std::optional<std::string_view> name, std::string_view email) {
  std::string_view n;
  if (name) {
    n = trim_unicode(*name);
    while (!n.empty() && (n.front() == '\'' || n.front() == '"')) n.remove_prefix(1);
    while (!n.empty() && (n.back() == '\'' || n.back() == '"')) n.remove_suffix(1);
    n = trim_unicode(n);
  }
  if (n.empty()) n = email;
  return unicode_lower(trim_unicode(n));
}

std::optional<std::int64_t> parse_ymd(std::string_view text) {
  // Missing parts default to 1, so 2024 means 2024-01-01 and 2024-3 means 2024-03-01. A part that
  // is present but empty, as in 2024-, fails in parse_piece.
  std::array<std::string_view, 3> pieces = {"", "1", "1"};
  std::size_t count = 0;
  std::size_t start = 0;
  while (count < 3) {
    const auto dash = text.find('-', start);
    pieces[count++] = text.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start);
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  std::int64_t year = 0;
  std::uint32_t month = 0;
  std::uint32_t day = 0;
  if (!parse_piece(pieces[0], year) || !parse_piece(pieces[1], month) || !parse_piece(pieces[2], day)) {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  // Years far outside any calendar use would overflow the millisecond value.
  constexpr std::int64_t kMaxYear = 200000000;
  // At this limit the result is about 6.3e18 milliseconds, below the 64-bit maximum of about
  // 9.2e18.
  if (year > kMaxYear || year < -kMaxYear) return std::nullopt;
  return model::days_from_civil(year, month, day) * 86400000;
}

}  // namespace morvane::store
