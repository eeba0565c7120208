// Small text helpers shared by the passes: ASCII case, UTF-8 decoding, white space.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/model/utf8.hpp"

namespace morvane::sanitize::detail {

inline bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline char lower_char(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower_char(c);
  return out;
}

inline bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

inline bool starts_with_nocase(std::string_view s, std::string_view p) {
  if (s.size() < p.size()) return false;
  for (std::size_t i = 0; i < p.size(); ++i)
    if (lower_char(s[i]) != lower_char(p[i])) return false;
  return true;
}

inline bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Decodes one UTF-8 scalar at pos and advances; a malformed byte decodes as U+FFFD.
char32_t next_scalar(std::string_view s, std::size_t& pos);
using model::append_utf8;

bool is_unicode_space(char32_t c);
inline bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// True when the text holds a C0 control or a character from U+007F to U+009F.
bool has_control(std::string_view s);

// Removes Unicode white space and control characters.
std::string strip_space_control(std::string_view s);

// Trims Unicode white space at both ends.
std::string_view trim_space(std::string_view s);

// Collapses runs of Unicode white space to one blank and trims.
std::string collapse_space(std::string_view s);

// The length of the well-formed UTF-8 sequence at pos (1 to 4), or 0 when none starts there.
std::size_t utf8_sequence_length(std::string_view s, std::size_t pos);
bool is_valid_utf8(std::string_view s);

// The content ids the text refers to, in order: what follows "cid:" (in any letter case) up to
// a quote, '>', ')', Unicode white space or bytes that are not UTF-8, when that is not empty.
std::vector<std::string_view> content_id_references(std::string_view text);

void replace_all(std::string& s, std::string_view from, std::string_view to);

}  // namespace morvane::sanitize::detail
