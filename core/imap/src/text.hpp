// Byte and text helpers shared by the IMAP sources (private).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include "morvane/model/utf8.hpp"

namespace morvane::imap::detail {

using model::append_utf8;
using model::is_valid_utf8;
using model::utf8_lossy;
// Next code point of valid-or-not UTF-8 text at pos (advances pos); each maximal invalid subpart
// gives one U+FFFD.
char32_t next_code_point(std::string_view text, std::size_t& pos);

std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);
// Trims Unicode-agnostic ASCII white space (space, tab, CR, LF, FF, VT).
std::string_view trim(std::string_view s);

// Decimal with one optional leading '+'; none on anything else or overflow.
std::optional<std::uint64_t> parse_unsigned(std::string_view s, std::uint64_t max);
// Decimal with one optional leading '+' or '-'.
std::optional<std::int64_t> parse_signed(std::string_view s);

int hex_value(unsigned char c);

// Strict RFC 4648 base64 of one block (length a multiple of four, padding only at the end,
// unused low bits zero).
std::optional<std::string> base64_decode_strict(std::string_view text);
std::string base64_encode(std::string_view bytes, bool pad);

}  // namespace morvane::imap::detail
