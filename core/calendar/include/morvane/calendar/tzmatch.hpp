// Zone matching: an own rule set (from a VTIMEZONE or a TimeZone blob) to the IANA zone that
// behaves the same, and IANA names to Windows names. Safe from any thread: the match memo has
// its own mutex, held only for lookup and insertion; the candidate list is built once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvane/calendar/zone.hpp"

namespace morvane::calendar {

enum class ZoneMatch : std::uint8_t {
  ByName = 0,       // a given IANA name
  ByAlias = 1,      // a given Windows name or TZID path suffix that behaves identically
  ByRules = 2,      // a candidate with identical rules, or a fixed whole-hour offset
  Approximate = 3,  // same offsets, months and weekdays of both changes
  Unmatched = 4,    // no IANA zone; the own rule set is kept
};

std::pair<Zone, ZoneMatch> match_zone(const ZoneRules& rules, std::span<const std::string> hints, std::uint32_t year);

// Exact, case-sensitive lookup ("Asia/Calcutta" has a row, "Asia/Kolkata" has none).
std::optional<std::string_view> iana_to_windows(std::string_view iana_name);

// The ordered candidate list of matching (preferred zones, then the table's primary names
// that the database knows), built once.
const std::vector<Zone>& match_candidates();

}  // namespace morvane::calendar
