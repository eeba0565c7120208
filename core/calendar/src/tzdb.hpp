// Access to the system tz database through the date library. Internal to the calendar library.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace date {
class time_zone;
}

namespace morvane::calendar::tzdb {

struct Entry {
  std::string name;
  const date::time_zone* zone;
};

// Every database entry, sorted bytewise by name; empty when the database cannot be read.
const std::vector<Entry>& entries();
// Total offset (seconds) at a UTC second.
std::int32_t offset_at(std::uint16_t id, std::int64_t utc_seconds);

struct LocalResolution {
  int count;  // 0 gap, 1 unique, 2 overlap
  std::int32_t first_offset;
  std::int32_t second_offset;
};
LocalResolution resolve_local(std::uint16_t id, std::int64_t local_seconds);

}  // namespace morvane::calendar::tzdb
