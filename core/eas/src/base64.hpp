// Standard base64 (RFC 4648 alphabet, with padding).
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::eas::detail {

// Packs three bytes into a 24-bit number and cuts it into four 6-bit indices into the alphabet;
// one or two leftover bytes are shifted up as if zeros followed. For "M" (0x4D) the indices are 19
// and 16, which gives "TQ==". Empty input gives an empty string.
inline std::string base64_encode(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups of four, so the final length is known exactly: 4 bytes give (4 + 2)
  // / 3 * 4 = 8 characters.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Where char is signed, a byte of 0x80 or more would be negative; its sign bits would spill into
  // the neighbouring bytes of v and push the alphabet index out of range.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
  for (; i + 3 <= in.size(); i += 3) {
    const unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63],
            kAlphabet[v & 63]};
  }
  if (in.size() - i == 1) {
    const unsigned v = byte(i) << 16;
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (in.size() - i == 2) {
    const unsigned v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

// Appends `in` as MIME base64 lines: 76 characters (57 bytes) each, every line ended by CR LF.
inline void base64_lines_append(std::string_view in, std::string& out) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Rounds up, so 57 bytes make one line and 58 make two. Empty input makes none and appends
  // nothing, not even a CR LF.
  const std::size_t lines = (in.size() + 56) / 57;
  std::size_t at = out.size();
  // 57 is a multiple of 3, so padding can occur only on the last line and the character count
  // equals that of unbroken base64. For 58 bytes that is 80 characters plus 4 for the line ends.
  // The loop writes through a raw pointer and must fill exactly this space.
  out.resize(at + (in.size() + 2) / 3 * 4 + 2 * lines);
  // Taken after the resize, which may move the buffer. For the same reason `in` must not view
  // `out`.
  char* o = out.data() + at;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
  for (std::size_t line = 0; line < in.size(); line += 57) {
    const std::size_t end = std::min(in.size(), line + 57);
    std::size_t i = line;
    for (; i + 3 <= end; i += 3) {
      const unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
      *o++ = kAlphabet[v >> 18];
      *o++ = kAlphabet[(v >> 12) & 63];
      *o++ = kAlphabet[(v >> 6) & 63];
      *o++ = kAlphabet[v & 63];
    }
    if (end - i == 1) {
      const unsigned v = byte(i) << 16;
      *o++ = kAlphabet[v >> 18];
      *o++ = kAlphabet[(v >> 12) & 63];
      *o++ = '=';
      *o++ = '=';
    } else if (end - i == 2) {
      const unsigned v = (byte(i) << 16) | (byte(i + 1) << 8);
      *o++ = kAlphabet[v >> 18];
      *o++ = kAlphabet[(v >> 12) & 63];
      *o++ = kAlphabet[(v >> 6) & 63];
      *o++ = '=';
    }
    *o++ = '\r';
    *o++ = '\n';
  }
}

// Strict: the standard alphabet, "=" padding to a multiple of four, no stray trailing bits.
inline std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view in) {
  const auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // Empty input passes this test and yields an empty vector, not nullopt.
  if (in.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(in.size() / 4 * 3);
  for (std::size_t i = 0; i < in.size(); i += 4) {
    const bool last = i + 4 == in.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = in[i + static_cast<std::size_t>(k)];
      // Padding counts only in the last two places of the final group. Anywhere else "=" falls
      // through to value(), which returns -1 and fails the decode.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;
      v[k] = value(c);
      if (v[k] < 0) return std::nullopt;
    }
    const unsigned n = (static_cast<unsigned>(v[0]) << 18) | (static_cast<unsigned>(v[1]) << 12) |
                       (static_cast<unsigned>(v[2]) << 6) | static_cast<unsigned>(v[3]);
    // Bits that padding leaves unused must be zero, so each byte sequence has one accepted
    // spelling. "TQ==" gives n = 0x4D0000 and passes; "TR==" gives 0x4D1000 and is refused.
    if ((pad == 1 && (n & 0xFF)) || (pad == 2 && (n & 0xFFFF))) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(n));
  }
  return out;
}

// Drops space, TAB, LF, FF and CR bytes, then decodes strictly.
inline std::optional<std::vector<std::uint8_t>> base64_decode_spaced(
    const std::vector<std::uint8_t>& raw) {
  std::string compact;
  compact.reserve(raw.size());
  for (std::uint8_t b : raw) {
    if (b != ' ' && b != '\t' && b != '\n' && b != '\f' && b != '\r') {
      compact.push_back(static_cast<char>(b));
    }
  }
  // Other bytes outside the alphabet, such as a vertical tab, are still in the text and make the
  // decode fail.
  return base64_decode(compact);
}

}  // namespace morvane::eas::detail
