// Base64 in CRLF lines of 76 characters, as a MIME body part carries it: for the tests that
// deliver attachments to a server.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace morvane::engine::testing {

// `in` encoded, every line (the last one too) ended by CRLF.
inline std::string base64_lines(std::string_view in) {
  static constexpr char kA[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t col = 0;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, in.size() - i);
    std::uint32_t v = std::uint32_t(std::uint8_t(in[i])) << 16;
    if (n > 1) v |= std::uint32_t(std::uint8_t(in[i + 1])) << 8;
    if (n > 2) v |= std::uint8_t(in[i + 2]);
    out += kA[(v >> 18) & 63];
    out += kA[(v >> 12) & 63];
    out += n > 1 ? kA[(v >> 6) & 63] : '=';
    out += n > 2 ? kA[v & 63] : '=';
    if ((col += 4) == 76) {
      out += "\r\n";
      col = 0;
    }
  }
  return out + "\r\n";
}

}  // namespace morvane::engine::testing
