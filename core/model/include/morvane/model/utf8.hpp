// UTF-8 encoding and checked decoding, shared by every reader that decodes escapes, charsets or
// bytes from outside.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace morvane::model {

// Appends cp (at most U+10FFFF; callers pass valid scalar values) as UTF-8.
inline void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The Unicode White_Space set.
inline bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point at `pos` of UTF-8 text, advancing `pos` past it. A byte that starts no valid
// sequence is read alone as U+FFFD.
inline char32_t next_code_point(std::string_view s, std::size_t& pos) {
  const auto b = static_cast<unsigned char>(s[pos]);
  if (b < 0x80) {
    ++pos;
    return b;
  }
  const std::size_t len = b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
  if (len == 0 || pos + len > s.size()) {
    ++pos;
    return 0xFFFD;
  }
  char32_t c = len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    const auto cb = static_cast<unsigned char>(s[pos + k]);
    if ((cb & 0xC0) != 0x80) {
      ++pos;
      return 0xFFFD;
    }
    c = (c << 6) | (cb & 0x3F);
  }
  const bool overlong = (len == 3 && c < 0x800) || (len == 4 && c < 0x10000);
  if (overlong || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++pos;
    return 0xFFFD;
  }
  pos += len;
  return c;
}

// Length of the valid UTF-8 sequence at `pos` (1 to 4) with its code point in `cp`, or 0 with
// `bad` set to the length of the maximal invalid subpart there (at least 1): the bytes one
// U+FFFD stands for when decoding lossily.
inline std::size_t utf8_sequence(std::string_view s, std::size_t pos, std::size_t& bad, char32_t& cp) {
  const auto c = static_cast<unsigned char>(s[pos]);
  bad = 1;
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (pos + k >= s.size()) return 0;
    const auto d = static_cast<unsigned char>(s[pos + k]);
    if (d < lo || d > hi) return 0;
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (d & 0x3F);
    bad = k + 1;
  }
  return need + 1;
}

// The end of the run of ASCII bytes starting at `pos`.
inline std::size_t ascii_run_end(std::string_view s, std::size_t pos) {
  while (pos + 8 <= s.size()) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + pos, 8);
    if (w & 0x8080808080808080ull) break;
    pos += 8;
  }
  while (pos < s.size() && static_cast<unsigned char>(s[pos]) < 0x80) ++pos;
  return pos;
}

// Appends the bytes as UTF-8 text, each maximal invalid subpart replaced by U+FFFD.
inline void append_utf8_lossy(std::string& out, std::string_view bytes) {
  out.reserve(out.size() + bytes.size());
  std::size_t run = 0;  // start of the valid bytes not yet appended
  std::size_t pos = 0;
  while ((pos = ascii_run_end(bytes, pos)) < bytes.size()) {
    std::size_t bad = 0;
    char32_t cp = 0;
    if (const std::size_t n = utf8_sequence(bytes, pos, bad, cp)) {
      pos += n;
      continue;
    }
    out.append(bytes.substr(run, pos - run));
    out.append("\xEF\xBF\xBD");
    pos += bad;
    run = pos;
  }
  out.append(bytes.substr(run));
}

inline std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  append_utf8_lossy(out, bytes);
  return out;
}

inline bool is_valid_utf8(std::string_view bytes) {
  std::size_t pos = 0;
  while ((pos = ascii_run_end(bytes, pos)) < bytes.size()) {
    std::size_t bad = 0;
    char32_t cp = 0;
    const std::size_t n = utf8_sequence(bytes, pos, bad, cp);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

}  // namespace morvane::model
