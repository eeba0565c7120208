// Small conversions between program values and IMAP's textual forms: dates, mailbox names,
// quoted strings, UID sets, capability and flag tests. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/model/error.hpp"

namespace morvane::imap {

// INTERNALDATE ("17-Jul-1996 02:44:25 -0700") or the same order with spaces, as milliseconds
// since the Unix epoch. Field ranges are not checked: out-of-range values roll over.
std::optional<std::int64_t> parse_internaldate(std::string_view text);

// Modified UTF-7 of RFC 3501 section 5.1.3.
std::string encode_mailbox_name(std::string_view name);

// An IMAP quoted string. Text holding CR, LF or NUL cannot be carried and is refused with
// kind Invalid.
model::Result<std::string> quote_string(std::string_view text);

// UIDs of a set such as "1:3,7" in item order; unreadable items and ranges wider than
// 1000000 are skipped.
std::vector<std::uint32_t> parse_uid_set(std::string_view text);

// Tokens of a CAPABILITY line's text after "CAPABILITY ", ASCII upper-cased.
std::vector<std::string> parse_capability_list(std::string_view text);

bool has_capability(std::span<const std::string> capabilities, std::string_view name);
bool has_flagged_flag(std::span<const std::string> flags);

}  // namespace morvane::imap
