// Small text helpers of the demo backend. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace morvane::demo {

// Full Unicode lower-casing (locale-independent) of UTF-8 text; invalid bytes become U+FFFD.
std::string unicode_lower(std::string_view text);
// Every "{n}" replaced by the number in decimal.
std::string fill_number(std::string_view templ, std::int64_t n);
// "&" to "&amp;", "<" to "&lt;", ">" to "&gt;"; quotes stay.
std::string escape_html(std::string_view text);
inline bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}
// The domain key of an address: "@" and the text between the first "@" and the next one (or
// the end); "@" alone for an address without one.
std::string domain_key(std::string_view address);
// Adds without undefined behaviour; ids wrap instead of overflowing.
inline std::int64_t wrap_add(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
inline std::int64_t wrap_mul(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
}

}  // namespace morvane::demo
