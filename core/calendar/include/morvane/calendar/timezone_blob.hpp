// The ActiveSync TimeZone element: base64 of a 172-byte little-endian TIME_ZONE_INFORMATION,
// read into a Zone (matched to an IANA zone where one behaves the same) and written from one.
// Pure functions, safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvane/calendar/tzmatch.hpp"
#include "morvane/calendar/zone.hpp"

namespace morvane::calendar {

inline constexpr std::size_t kTimeZoneBlobSize = 172;

struct SystemTime {
  std::uint16_t year = 0;
  std::uint16_t month = 0;
  std::uint16_t day_of_week = 0;
  std::uint16_t day = 0;
  std::uint16_t hour = 0;
  std::uint16_t minute = 0;
  std::uint16_t second = 0;
  std::uint16_t milliseconds = 0;
  friend bool operator==(const SystemTime&, const SystemTime&) = default;
};

struct TimeZoneInfo {
  std::int32_t bias = 0;  // minutes to add to local standard time to get UTC
  std::string standard_name;
  SystemTime standard_date;
  std::int32_t standard_bias = 0;
  std::string daylight_name;
  SystemTime daylight_date;
  std::int32_t daylight_bias = 0;
  friend bool operator==(const TimeZoneInfo&, const TimeZoneInfo&) = default;
};

// Errors are plain texts here; the caller words its own warning around them.
std::expected<std::pair<Zone, ZoneMatch>, std::string> timezone_blob_to_zone(std::string_view text,
                                                                             std::uint32_t year);
std::expected<TimeZoneInfo, std::string> decode_timezone_blob(std::string_view text);
std::expected<TimeZoneInfo, std::string> parse_timezone_blob(std::span<const std::uint8_t> bytes);
// The caller guarantees 16 bytes at `offset`.
SystemTime read_systemtime(std::span<const std::uint8_t> bytes, std::size_t offset);
ZoneRules rules_from_timezone_info(const TimeZoneInfo& info);

std::string zone_to_timezone_blob(const Zone& zone, std::uint32_t year);
TimeZoneInfo build_timezone_info(const Zone& zone, std::uint32_t year);
std::array<std::uint8_t, kTimeZoneBlobSize> write_timezone_blob(const TimeZoneInfo& info);

// RFC 4648 base64 with "=" padding. Decoding is strict: canonical padding, no white space, no
// stray trailing bits.
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text);

}  // namespace morvane::calendar
