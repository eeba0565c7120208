/*
 * Trims white space and folds ASCII case on UTF-8 text, byte by byte and without a locale. The
 * Unicode trim steps forward with unicode_space_at and backward with unicode_space_before, which
 * itself relies on the forward test. The trims return views into the caller's string, so its
 * storage must outlive them.
 */
#include "text.hpp"

namespace morvane::eas::detail {

// i must be less than s.size(), since the first byte is read without a check.
std::size_t unicode_space_at(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) -> unsigned { return static_cast<unsigned char>(s[k]); };
  // Bytes left from i; each multi-byte test checks n first so that b does not read past the end.
  const std::size_t n = s.size() - i;
  const unsigned c = b(i);
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
  // U+0085 and U+00A0.
  if (n >= 2 && c == 0xC2 && (b(i + 1) == 0x85 || b(i + 1) == 0xA0)) return 2;
  if (n >= 3 && c == 0xE1 && b(i + 1) == 0x9A && b(i + 2) == 0x80) return 3;  // U+1680
  if (n >= 3 && c == 0xE2 && b(i + 1) == 0x80) {
    const unsigned t = b(i + 2);
    // U+2000..U+200A, U+2028, U+2029, U+202F
    if ((t >= 0x80 && t <= 0x8A) || t == 0xA8 || t == 0xA9 || t == 0xAF) return 3;
  }
  if (n >= 3 && c == 0xE2 && b(i + 1) == 0x81 && b(i + 2) == 0x9F) return 3;  // U+205F
  if (n >= 3 && c == 0xE3 && b(i + 1) == 0x80 && b(i + 2) == 0x80) return 3;  // U+3000
  return 0;
}

std::size_t unicode_space_before(std::string_view s, std::size_t end) {
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    // Cutting s at end keeps a match from reaching past it. For a letter followed by E3 80 80 and
    // end 4, lengths 1 and 2 start on a continuation byte and give 0, and length 3 matches.
    if (unicode_space_at(s.substr(0, end), end - len) == len) return len;
  }
  return 0;
}

std::string_view trim_unicode_space(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    const std::size_t n = unicode_space_at(s, start);
    if (!n) break;
    start += n;
  }
  std::size_t end = s.size();
  while (end > start) {
    const std::size_t n = unicode_space_before(s, end);
    if (!n) break;
    end -= n;
  }
  return s.substr(start, end - start);
}

std::string_view trim_ascii_space(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' ||
                                         c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace morvane::eas::detail
