#include "text.hpp"

#include <cstring>

namespace morvane::eas::detail {

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at p (1 to 4), or 0 with `bad` set to the length of the
// maximal invalid subpart to replace (at least 1).
std::size_t valid_sequence(const std::uint8_t* p, std::size_t n, std::size_t& bad) {
  const std::uint8_t b0 = p[0];
  std::size_t need;
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  std::size_t i = 1;
  for (; i < need; ++i) {
    if (i >= n) break;
    const std::uint8_t b = p[i];
    const std::uint8_t l = i == 1 ? lo : 0x80;
    const std::uint8_t h = i == 1 ? hi : 0xBF;
    if (b < l || b > h) break;
  }
  if (i == need) return need;
  bad = i;
  return 0;
}

}  // namespace

void append_utf8_lossy(std::string& out, const std::uint8_t* data, std::size_t size) {
  std::size_t i = 0;
  std::size_t run = 0;  // start of the pending valid run
  out.reserve(out.size() + size);
  while (i < size) {
    // ASCII fast path, eight bytes at a time.
    while (i + 8 <= size) {
      std::uint64_t w;
      std::memcpy(&w, data + i, 8);
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= size) break;
    if (data[i] < 0x80) {
      ++i;
      continue;
    }
    std::size_t bad = 0;
    const std::size_t len = valid_sequence(data + i, size - i, bad);
    if (len) {
      i += len;
      continue;
    }
    out.append(reinterpret_cast<const char*>(data + run), i - run);
    out.append(kReplacement, 3);
    i += bad;
    run = i;
  }
  out.append(reinterpret_cast<const char*>(data + run), size - run);
}

std::size_t unicode_space_at(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) -> unsigned { return static_cast<unsigned char>(s[k]); };
  const std::size_t n = s.size() - i;
  const unsigned c = b(i);
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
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
