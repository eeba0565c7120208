/*
 * Byte-level text helpers: UTF-8 stepping, ASCII case and trimming, checked decimal parsing, hex
 * digits and base64. They hold no state and ignore the locale, so bytes outside ASCII pass through
 * the case functions unchanged. Parsers report bad input as an empty optional or -1 rather than by
 * throwing, and parse_signed leaves its digits and range check to parse_unsigned.
 */
#include "text.hpp"

#include <cstring>
#include <limits>

namespace morvane::imap::detail {

char32_t next_code_point(std::string_view text, std::size_t& pos) {
  std::size_t bad = 0;
  char32_t cp = 0;
  const std::size_t n = model::utf8_sequence(text, pos, bad, cp);
  // Length zero means an invalid sequence; bad then tells how many bytes one U+FFFD stands for.
  if (n == 0) {
    pos += bad;
    return U'\uFFFD';
  }
  pos += n;
  return cp;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Folds just A to Z on both sides, so other bytes must match exactly; it compares in place without
// building lowered copies.
bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The result is a view into the same bytes, valid as long as they are; text of white space alone
// gives an empty view.
std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// max is inclusive and must be at least 9, since max - d is unsigned.
std::optional<std::uint64_t> parse_unsigned(std::string_view s, std::uint64_t max) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v cannot wrap. With max 255 and v 25, digit 5 passes (250 / 10
    // = 25) and digit 6 fails (249 / 10 = 24).
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<std::int64_t> parse_signed(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  // The negative range reaches one further: 2^63 is allowed after a minus, 2^63 - 1 otherwise.
  const std::uint64_t limit = neg ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  // parse_unsigned takes a plus of its own, so without this check "-+5" would be read as -5.
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) return std::nullopt;
  auto v = parse_unsigned(s, limit);
  if (!v) return std::nullopt;
  // Negating while still unsigned is defined even for 2^63, which becomes the lowest int64 value.
  if (neg) return static_cast<std::int64_t>(0 - *v);
  return static_cast<std::int64_t>(*v);
}

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int b64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

// Empty text decodes to an empty string. Line breaks are not skipped, so wrapped input is refused.
std::optional<std::string> base64_decode_strict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t g = 0; g < text.size(); g += 4) {
    const bool last = g + 4 == text.size();
    int v[4];
    int pads = 0;
    for (int k = 0; k < 4; ++k) {
      const auto c = static_cast<unsigned char>(text[g + static_cast<std::size_t>(k)]);
      if (c == '=') {
        // Padding may fill just the last one or two places of the final group; a letter after it
        // is refused below.
        if (!last || k < 2) return std::nullopt;
        ++pads;
        v[k] = 0;
      } else {
        if (pads) return std::nullopt;
        v[k] = b64_value(c);
        if (v[k] < 0) return std::nullopt;
      }
    }
    const std::uint32_t n = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                            (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    // Bits that reach no output byte must be zero, so each byte string has one accepted spelling:
    // "TQ==" gives "M" (Q is 16, low four bits zero), while "TR==" is refused (R is 17).
    if (pads == 2 && (v[1] & 0x0F)) return std::nullopt;
    if (pads == 1 && (v[2] & 0x03)) return std::nullopt;
    out.push_back(static_cast<char>(n >> 16));
    if (pads < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pads < 1) out.push_back(static_cast<char>(n & 0xFF));
  }
  return out;
}

std::string base64_encode(std::string_view bytes, bool pad) {
  std::string out;
  std::size_t i = 0;
  // The step through unsigned char keeps bytes from 0x80 up from being sign-extended into the
  // neighbouring bits.
  auto u = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (u(i) << 16) | (u(i + 1) << 8) | u(i + 2);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(n >> s) & 0x3F]);
  }
  const std::size_t rest = bytes.size() - i;
  // One byte left fills two letters, the second padded with zero bits: "M" is 77, giving 19 (T)
  // and 16 (Q), so "TQ==" or, without pad, "TQ".
  if (rest == 1) {
    const std::uint32_t n = u(i) << 16;
    out.push_back(kAlphabet[(n >> 18) & 0x3F]);
    out.push_back(kAlphabet[(n >> 12) & 0x3F]);
    if (pad) out += "==";
  } else if (rest == 2) {
    const std::uint32_t n = (u(i) << 16) | (u(i + 1) << 8);
    out.push_back(kAlphabet[(n >> 18) & 0x3F]);
    out.push_back(kAlphabet[(n >> 12) & 0x3F]);
    out.push_back(kAlphabet[(n >> 6) & 0x3F]);
    if (pad) out += "=";
  }
  return out;
}

}  // namespace morvane::imap::detail
