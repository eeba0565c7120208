// The IANA/Windows zone name tables. Internal to the calendar library.
#pragma once

#include <array>
#include <string_view>

namespace morvane::calendar {

struct ZoneNamePair {
  std::string_view first;
  std::string_view second;
};

// (Windows name, primary IANA name), sorted by Windows name in byte order.
extern const std::array<ZoneNamePair, 142> kWindowsToIana;
// (IANA name, Windows name), sorted by IANA name in byte order.
extern const std::array<ZoneNamePair, 445> kIanaToWindows;

}  // namespace morvane::calendar
