// Sort keys of message rows (compared bytewise by the list indexes) and the date reader of search
// terms. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morvane::store {

// The subject without reply/forward markers and list tags, trimmed and in Unicode lower case.
std::string subject_sort_key(std::string_view subject);
// The display name without surrounding quotes, or the address when there is none; lower case.
std::string from_sort_key(std::optional<std::string_view> name, std::string_view email);
// "Y[-M[-D]]" as 00:00 UTC of that day in ms since the epoch; none for anything else.
std::optional<std::int64_t> parse_ymd(std::string_view text);

// Full Unicode lower-casing (with the final-sigma rule); invalid UTF-8 is kept as U+FFFD.
std::string unicode_lower(std::string_view text);
// Removes characters with the White_Space property at both ends / at the start.
std::string_view trim_unicode(std::string_view text);
std::string_view trim_start_unicode(std::string_view text);

}  // namespace morvane::store
