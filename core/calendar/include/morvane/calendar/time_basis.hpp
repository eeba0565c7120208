// How the times of a series are meant: UTC instants of a zone, floating wall-clock values, or
// midnights of dates.
#pragma once

#include <cstdint>

#include "morvane/calendar/zone.hpp"

namespace morvane::calendar {

struct TimeBasis {
  enum class Kind : std::uint8_t { Zoned, Floating, AllDay };
  Kind kind = Kind::Zoned;
  Zone zone = Zone::utc();  // meaningful for Zoned only

  static TimeBasis zoned(Zone z) { return {Kind::Zoned, std::move(z)}; }
  static TimeBasis floating() { return {Kind::Floating, Zone::utc()}; }
  static TimeBasis all_day() { return {Kind::AllDay, Zone::utc()}; }

  bool is_zoned() const { return kind == Kind::Zoned; }
  friend bool operator==(const TimeBasis& a, const TimeBasis& b) {
    return a.kind == b.kind && (a.kind != Kind::Zoned || a.zone == b.zone);
  }
};

}  // namespace morvane::calendar
