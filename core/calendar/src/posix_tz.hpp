// The POSIX TZ rule string that ends a TZif file ("EST5EDT,M3.2.0,M11.1.0"): the zone's yearly
// rules after its last listed transition. Internal to the calendar library.
#pragma once

#include <optional>
#include <string_view>

#include "morvane/calendar/zone.hpp"

namespace morvane::calendar {

// Rules with the M-form change dates; none for texts this reader does not handle (the J and
// plain day-number forms, malformed text).
std::optional<ZoneRules> parse_posix_tz(std::string_view text);

}  // namespace morvane::calendar
