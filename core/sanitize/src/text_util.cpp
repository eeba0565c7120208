/*
 * Walks text as UTF-8 by byte position. next_scalar decodes and advances, turning bad bytes into
 * U+FFFD one at a time; utf8_sequence_length only measures and returns 0 for bad bytes, so its
 * callers can tell them from a real U+FFFD. The functions that strip, trim or collapse test
 * decoded characters but copy source bytes, so malformed bytes come through unchanged.
 */
#include "text_util.hpp"

#include <cstring>

namespace morvane::sanitize::detail {

// pos must be below s.size(). It moves forward by at least one byte on each path, which is what
// ends the callers' loops.
char32_t next_scalar(std::string_view s, std::size_t& pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  int len = 0;
  char32_t c = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    c = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    c = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    c = b0 & 0x07;
  } else {
    ++pos;
    return 0xFFFD;
  }
  if (pos + static_cast<std::size_t>(len) > s.size()) {
    ++pos;
    return 0xFFFD;
  }
  for (int i = 1; i < len; ++i) {
    unsigned char b = byte(pos + static_cast<std::size_t>(i));
    if ((b & 0xC0) != 0x80) {
      // Only the lead byte is consumed, so the byte that broke the sequence is read afresh: C3 41
      // gives U+FFFD and then 'A'.
      ++pos;
      return 0xFFFD;
    }
    // Each continuation byte adds six bits: E2 82 AC goes through 0x02 and 0x82 to 0x20AC.
    c = (c << 6) | (b & 0x3F);
  }
  // The smallest value that needs each length, indexed by len. C0 80 decodes to 0, below 0x80, and
  // is refused as overlong.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kMin[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++pos;
    return 0xFFFD;
  }
  pos += static_cast<std::size_t>(len);
  return c;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool has_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b <= 0x1F || b == 0x7F) return true;
      ++i;
      continue;
    }
    char32_t c = next_scalar(s, i);
    // C2 85 decodes to U+0085 and counts; a lone 85 byte decodes to U+FFFD and does not.
    if (c >= 0x80 && c <= 0x9F) return true;
  }
  return false;
}

std::string strip_space_control(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t start = i;
    char32_t c = next_scalar(s, i);
    if (is_unicode_space(c) || is_control(c)) continue;
    out.append(s.substr(start, i - start));
  }
  return out;
}

std::string_view trim_space(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    std::size_t p = b;
    if (!is_unicode_space(next_scalar(s, p))) break;
    b = p;
  }
  std::size_t e = s.size();
  while (e > b) {
    std::size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t p = start;
    // The character must end exactly at e. For 'x', a blank and a stray 80 byte, the step back
    // lands on the blank, which ends one byte short of e, so trimming stops there.
    if (!is_unicode_space(next_scalar(s, p)) || p != e) break;
    e = start;
  }
  return s.substr(b, e - b);
}

std::string collapse_space(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pending = false;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t start = i;
    char32_t c = next_scalar(s, i);
    if (is_unicode_space(c)) {
      // Leading space sets nothing because out is still empty, and trailing space leaves pending
      // set with nothing to write it, so both ends are trimmed.
      pending = !out.empty();
      continue;
    }
    if (pending) out += ' ';
    pending = false;
    out.append(s.substr(start, i - start));
  }
  return out;
}

std::size_t utf8_sequence_length(std::string_view s, std::size_t pos) {
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b = at(pos);
  if (b < 0x80) return 1;
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (b >= 0xC2 && b <= 0xDF)
    len = 2;
  else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    // The narrowed ranges shut out overlong forms after E0 and F0, surrogates after ED and values
    // above U+10FFFF after F4.
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else
    return 0;
  if (pos + len > s.size()) return 0;
  if (at(pos + 1) < lo || at(pos + 1) > hi) return 0;
  for (std::size_t i = 2; i < len; ++i)
    if ((at(pos + i) & 0xC0) != 0x80) return 0;
  return len;
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Eight ASCII bytes at a time.
    while (i + 8 <= s.size()) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      // A set top bit in one of the eight bytes means non-ASCII, whatever the byte order. One
      // character is then checked below before the fast loop resumes.
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= s.size()) break;
    std::size_t n = utf8_sequence_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

namespace {

// White space as the pattern engine's \s reads it with Unicode properties: the separators and
// the horizontal and vertical space characters.
bool is_pattern_space(char32_t c) {
  // Unlike is_unicode_space, this set includes U+180E.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || c == 0x180E ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

// The views point into s, so its storage must outlive them.
std::vector<std::string_view> content_id_references(std::string_view s) {
  std::vector<std::string_view> ids;
  std::size_t from = 0;  // where the next reference may start
  for (std::size_t scan = 0; scan < s.size();) {
    const void* hit = std::memchr(s.data() + scan, ':', s.size() - scan);
    if (!hit) break;
    std::size_t colon = static_cast<std::size_t>(static_cast<const char*>(hit) - s.data());
    scan = colon + 1;
    // The first test keeps colon - 3 from wrapping below zero and from reaching back into the
    // previous id.
    if (colon < from + 3 || !starts_with_nocase(s.substr(colon - 3), "cid")) continue;
    std::size_t end = colon + 1;
    while (end < s.size()) {
      auto b = static_cast<unsigned char>(s[end]);
      if (b < 0x80) {
        if (b == '"' || b == '\'' || b == '>' || b == ')' || is_pattern_space(b)) break;
        ++end;
        continue;
      }
      std::size_t n = utf8_sequence_length(s, end);
      std::size_t p = end;
      if (n == 0 || is_pattern_space(next_scalar(s, p))) break;
      end += n;
    }
    if (end > colon + 1) {
      ids.push_back(s.substr(colon + 1, end - colon - 1));
      // In "cid:cid:x" the id is "cid:x", and scanning goes on behind it, so the inner "cid:" is
      // not a second reference.
      from = scan = end;
    }
  }
  return ids;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // An empty from would match at pos without moving it, and the loop would not end.
  if (from.empty()) return;
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t hit = s.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(s, pos, hit - pos);
    out += to;
    pos = hit + from.size();
  }
  // from is not empty, so a hit moves pos past 0; 0 here means no hit, and s is left as it was.
  if (pos == 0) return;
  out.append(s, pos);
  s = std::move(out);
}

}  // namespace morvane::sanitize::detail
