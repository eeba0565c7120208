// The compact JSON writer: string escaping, eight bytes at a time.
#include "morvane/model/json.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace morvane::model::json {

namespace {
// 0: as is; 1: needs an escape.
constexpr auto kEscape = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();

constexpr std::uint64_t kOnes = 0x0101010101010101;
constexpr std::uint64_t kHigh = 0x8080808080808080;

// The high bit of each of the eight bytes that needs an escape (below 0x20, '"' or '\\'). Borrows
// can mark bytes after a marked one, never before it, so the lowest mark is the first such byte.
std::uint64_t escape_marks(std::uint64_t v) {
  auto zero = [](std::uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  return ((v - kOnes * 0x20) & ~v & kHigh) | zero(v ^ (kOnes * '"')) | zero(v ^ (kOnes * '\\'));
}

// The first byte of [p, end) that needs an escape, or end.
const char* find_escape(const char* p, const char* end) {
  if constexpr (std::endian::native == std::endian::little) {
    for (; end - p >= 8; p += 8) {
      std::uint64_t v;
      std::memcpy(&v, p, 8);
      if (auto m = escape_marks(v)) return p + std::countr_zero(m) / 8;
    }
    if (p == end) return end;
    // The short tail, padded with spaces (which need no escape).
    std::uint64_t v = kOnes * ' ';
    std::memcpy(&v, p, static_cast<std::size_t>(end - p));
    if (auto m = escape_marks(v)) return p + std::countr_zero(m) / 8;
    return end;
  } else {
    while (p != end && !kEscape[static_cast<unsigned char>(*p)]) ++p;
    return p;
  }
}

// Writes the escape of c (a byte that needs one), at most six bytes.
char* write_escape(char* d, unsigned char c) {
  switch (c) {
    case '"': *d++ = '\\'; *d++ = '"'; break;
    case '\\': *d++ = '\\'; *d++ = '\\'; break;
    case '\b': *d++ = '\\'; *d++ = 'b'; break;
    case '\t': *d++ = '\\'; *d++ = 't'; break;
    case '\n': *d++ = '\\'; *d++ = 'n'; break;
    case '\f': *d++ = '\\'; *d++ = 'f'; break;
    case '\r': *d++ = '\\'; *d++ = 'r'; break;
    default: {
      static constexpr char hex[] = "0123456789abcdef";
      const char buf[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
      std::memcpy(d, buf, 6);
      d += 6;
    }
  }
  return d;
}
}  // namespace

void Writer::grow(std::size_t n) {
  const std::size_t want = std::max({out_.size() * 2, len_ + n, kInitial});
  out_.resize(len_);  // only the written bytes are carried over
  out_.resize_and_overwrite(want, [](char*, std::size_t size) { return size; });
}

void Writer::write_escaped(std::string_view s) {
  const char* p = s.data();
  const char* const end = p + s.size();
  char* d = room(s.size() + 2);
  *d++ = '"';
  for (;;) {
    const char* q = find_escape(p, end);
    if (q != p) {
      std::memcpy(d, p, static_cast<std::size_t>(q - p));
      d += q - p;
    }
    if (q == end) break;
    len_ = static_cast<std::size_t>(d - out_.data());
    // This escape, the rest of the text and the closing quote.
    d = room(6 + static_cast<std::size_t>(end - q - 1) + 1);
    d = write_escape(d, static_cast<unsigned char>(*q));
    p = q + 1;
  }
  *d++ = '"';
  len_ = static_cast<std::size_t>(d - out_.data());
}

void Writer::append_escaped(std::string& out, std::string_view s) {
  Writer w(Adopt{}, std::move(out));
  w.write_escaped(s);
  out = w.take();
}

}  // namespace morvane::model::json
