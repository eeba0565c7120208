// Small text helpers shared by the codec and the ActiveSync readers: lossy UTF-8, Unicode
// white-space trimming and the one reading of unsigned decimal numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "morvane/model/utf8.hpp"

namespace morvane::eas::detail {

// Appends the bytes as UTF-8, each maximal invalid subpart replaced by U+FFFD.
inline void append_utf8_lossy(std::string& out, const std::uint8_t* data, std::size_t size) {
  model::append_utf8_lossy(out, std::string_view(reinterpret_cast<const char*>(data), size));
}

inline std::string utf8_lossy(const std::uint8_t* data, std::size_t size) {
  std::string out;
  append_utf8_lossy(out, data, size);
  return out;
}

// Length in bytes of the Unicode White_Space character that starts at `s[i]`, or 0.
std::size_t unicode_space_at(std::string_view s, std::size_t i);
// Length of the White_Space character that ends just before `s[end]`, or 0.
std::size_t unicode_space_before(std::string_view s, std::size_t end);

std::string_view trim_unicode_space(std::string_view s);
std::string_view trim_ascii_space(std::string_view s);

// An optional "+" then one or more ASCII digits whose value fits T; nothing else. No trimming.
template <class T>
std::optional<T> parse_plus_decimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  T value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    T digit = static_cast<T>(c - '0');
    if (value > (std::numeric_limits<T>::max() - digit) / 10) return std::nullopt;
    value = static_cast<T>(value * 10 + digit);
  }
  return value;
}

bool ascii_iequals(std::string_view a, std::string_view b);
std::string ascii_lower(std::string_view s);

}  // namespace morvane::eas::detail
