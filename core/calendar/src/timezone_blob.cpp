/*
 * Converts between Zone values and the base64 TimeZone blob, a fixed binary record of a UTC bias,
 * two names and two transition dates with their own biases. Reading goes from text to bytes to
 * TimeZoneInfo to ZoneRules, and match_zone then looks for a zone with the names as hints; writing
 * goes from a zone's rules for one year back to text. The byte helpers do not check bounds, so
 * parse_timezone_blob tests the size before it uses them. Blob biases are minutes added to local
 * time to reach UTC, while rule offsets are seconds added to UTC, so the sign flips between them.
 */
#include "morvane/calendar/timezone_blob.hpp"

#include <fmt/format.h>

#include "civil.hpp"
#include "text_util.hpp"

namespace morvane::calendar {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Byte offsets: a name takes 32 UTF-16 units or 64 bytes, a date 16 bytes and a bias 4. The
// general bias sits at 0, and the record ends at 168 + 4 = 172.
constexpr std::size_t kStandardName = 4, kStandardDate = 68, kStandardBias = 84, kDaylightName = 88,
                      kDaylightDate = 152, kDaylightBias = 168;

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::uint16_t u16_at(std::span<const std::uint8_t> b, std::size_t o) {
  return static_cast<std::uint16_t>(b[o] | (b[o + 1] << 8));
}
std::int32_t i32_at(std::span<const std::uint8_t> b, std::size_t o) {
  // Little-endian. The casts to unsigned come before the shifts, so the top byte cannot overflow a
  // signed int. The bytes C4 FF FF FF give -60.
  const std::uint32_t u = static_cast<std::uint32_t>(b[o]) | (static_cast<std::uint32_t>(b[o + 1]) << 8) |
                          (static_cast<std::uint32_t>(b[o + 2]) << 16) | (static_cast<std::uint32_t>(b[o + 3]) << 24);
  return static_cast<std::int32_t>(u);
}
void put_u16(std::array<std::uint8_t, kTimeZoneBlobSize>& b, std::size_t o, std::uint16_t v) {
  b[o] = static_cast<std::uint8_t>(v & 0xFF);
  b[o + 1] = static_cast<std::uint8_t>(v >> 8);
}
void put_i32(std::array<std::uint8_t, kTimeZoneBlobSize>& b, std::size_t o, std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  for (std::size_t k = 0; k < 4; ++k) b[o + k] = static_cast<std::uint8_t>((u >> (8 * k)) & 0xFF);
}
void put_systemtime(std::array<std::uint8_t, kTimeZoneBlobSize>& b, std::size_t o, const SystemTime& t) {
  const std::uint16_t v[8] = {t.year, t.month, t.day_of_week, t.day, t.hour, t.minute, t.second, t.milliseconds};
  for (std::size_t k = 0; k < 8; ++k) put_u16(b, o + 2 * k, v[k]);
}

std::string read_name(std::span<const std::uint8_t> b, std::size_t o) {
  std::string out;
  std::size_t k = 0;
  while (k < 32) {
    const std::uint16_t u = u16_at(b, o + 2 * k);
    if (u == 0) break;
    ++k;
    // Joins a surrogate pair: D83D DE00 becomes U+1F600. A high unit without its low partner gives
    // U+FFFD, and the unit after it is read again on its own.
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (k < 32) {
        const std::uint16_t lo = u16_at(b, o + 2 * k);
        if (lo >= 0xDC00 && lo <= 0xDFFF) {
          ++k;
          text::utf8_append(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (lo - 0xDC00));
          continue;
        }
      }
      text::utf8_append(out, 0xFFFD);
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      text::utf8_append(out, 0xFFFD);
    } else {
      text::utf8_append(out, u);
    }
  }
  return out;
}

// At most 31 code units, so the 32nd stays 0; a pair that would straddle the limit keeps only
// its first unit.
void put_name(std::array<std::uint8_t, kTimeZoneBlobSize>& b, std::size_t o, std::string_view name) {
  // Counts UTF-16 units, not bytes or code points: a character above U+FFFF uses two.
  std::size_t units = 0, i = 0;
  while (i < name.size() && units < 31) {
    const char32_t cp = text::utf8_next(name, i);
    if (cp >= 0x10000) {
      const char32_t v = cp - 0x10000;
      put_u16(b, o + 2 * units++, static_cast<std::uint16_t>(0xD800 + (v >> 10)));
      if (units < 31) put_u16(b, o + 2 * units++, static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      put_u16(b, o + 2 * units++, static_cast<std::uint16_t>(cp));
    }
  }
}

TransitionRule rule_from_systemtime(const SystemTime& t) {
  TransitionRule r;
  r.month = t.month;
  r.weekday = t.day_of_week % 7u;
  r.time = t.hour * 3600 + t.minute * 60 + t.second;
  // Year 0 marks a yearly rule in which day is the week of the month, 5 meaning the last; 0
  // becomes 1 and values above 5 become 5. Otherwise day is a real day of the month, and week is
  // set to 0.
  if (t.year == 0) {
    r.week = t.day == 0 ? 1u : (t.day > 5 ? 5u : t.day);
  } else {
    r.day = t.day;
    r.week = 0;
  }
  return r;
}

SystemTime systemtime_from_rule(const TransitionRule& r, std::uint32_t year) {
  SystemTime t;
  t.month = static_cast<std::uint16_t>(r.month);
  t.day_of_week = static_cast<std::uint16_t>(r.weekday);
  if (r.day) {
    // A fixed day of month only survives the blob as an absolute date; its year is not read back.
    t.year = static_cast<std::uint16_t>(year == 0 ? 1970 : (year > 0xFFFF ? 0xFFFF : year));
    t.day = static_cast<std::uint16_t>(*r.day);
  } else {
    t.day = static_cast<std::uint16_t>(r.week);
  }
  const std::int32_t time = r.time;
  t.hour = static_cast<std::uint16_t>(time / 3600);
  t.minute = static_cast<std::uint16_t>((time / 60) % 60);
  t.second = static_cast<std::uint16_t>(time % 60);
  return t;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  // A single leftover byte gives two characters and two pad signs, so M becomes TQ==; two bytes
  // give three characters and one sign.
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = bytes[i] << 16;
    if (rest == 2) v |= bytes[i + 1] << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected(fmt::format("length {} is not a multiple of 4", text.size()));
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    std::size_t pad = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // Padding is accepted just in the last two places of the final group.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::unexpected(fmt::format("data after padding at offset {}", i + k));
      v[k] = base64_value(c);
      if (v[k] < 0) return std::unexpected(fmt::format("invalid character at offset {}", i + k));
    }
    const std::uint32_t w = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    // Bits that no output byte takes must be zero, so a byte sequence has one accepted spelling:
    // TQ== decodes to M, while TR== is refused.
    if ((pad == 1 && (w & 0xFF) != 0) || (pad == 2 && (w & 0xFFFF) != 0))
      return std::unexpected(std::string("non-zero trailing bits"));
    out.push_back(static_cast<std::uint8_t>(w >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>((w >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(w & 0xFF));
  }
  return out;
}

SystemTime read_systemtime(std::span<const std::uint8_t> b, std::size_t o) {
  return {u16_at(b, o),      u16_at(b, o + 2),  u16_at(b, o + 4),  u16_at(b, o + 6),
          u16_at(b, o + 8),  u16_at(b, o + 10), u16_at(b, o + 12), u16_at(b, o + 14)};
}

std::expected<TimeZoneInfo, std::string> parse_timezone_blob(std::span<const std::uint8_t> b) {
  // Longer input passes, and the bytes beyond the record are ignored.
  if (b.size() < kTimeZoneBlobSize)
    return std::unexpected(fmt::format("TimeZone blob is {} bytes, want {}", b.size(), kTimeZoneBlobSize));
  TimeZoneInfo info;
  info.bias = i32_at(b, 0);
  info.standard_name = read_name(b, kStandardName);
  info.standard_date = read_systemtime(b, kStandardDate);
  info.standard_bias = i32_at(b, kStandardBias);
  info.daylight_name = read_name(b, kDaylightName);
  info.daylight_date = read_systemtime(b, kDaylightDate);
  info.daylight_bias = i32_at(b, kDaylightBias);
  // No zone is more than a day away from UTC; larger offsets would not fit the rules' seconds.
  constexpr std::int64_t kMaxMinutes = 24 * 60;
  for (const std::int32_t extra : {info.standard_bias, info.daylight_bias}) {
    // Added in 64 bits, since the sum of two int32 values from the blob can overflow int32. The
    // bound also lets rules_from_timezone_info narrow its seconds back to int32.
    const std::int64_t total = static_cast<std::int64_t>(info.bias) + extra;
    if (total > kMaxMinutes || total < -kMaxMinutes)
      return std::unexpected(fmt::format("TimeZone blob bias of {} minutes is beyond 24 hours", total));
  }
  return info;
}

std::expected<TimeZoneInfo, std::string> decode_timezone_blob(std::string_view text) {
  // Only outer white space is removed; a line break inside the text is refused by base64_decode.
  auto bytes = base64_decode(text::trim(text));
  if (!bytes) return std::unexpected(fmt::format("TimeZone base64: {}", bytes.error()));
  return parse_timezone_blob(*bytes);
}

ZoneRules rules_from_timezone_info(const TimeZoneInfo& info) {
  ZoneRules r;
  // Without a name the zone is labelled by its offset in minutes: a bias of 300 gives UTC-300.
  r.name = !info.standard_name.empty() ? info.standard_name
                                       : fmt::format("UTC{:+}", -static_cast<std::int64_t>(info.bias));
  // A bias of -60 with standard_bias 0 gives 3600 seconds; a daylight_bias of -60 then gives 7200
  // below.
  r.standard_offset = static_cast<std::int32_t>(-(static_cast<std::int64_t>(info.bias) + info.standard_bias) * 60);
  // Daylight time needs both dates and two different biases; month 0 marks a date as unused. It
  // ends where standard time begins, so d.end comes from standard_date.
  if (info.daylight_date.month != 0 && info.standard_date.month != 0 && info.standard_bias != info.daylight_bias) {
    DaylightRules d;
    d.offset = static_cast<std::int32_t>(-(static_cast<std::int64_t>(info.bias) + info.daylight_bias) * 60);
    d.start = rule_from_systemtime(info.daylight_date);
    d.end = rule_from_systemtime(info.standard_date);
    r.daylight = d;
  }
  return r;
}

std::expected<std::pair<Zone, ZoneMatch>, std::string> timezone_blob_to_zone(std::string_view text,
                                                                             std::uint32_t year) {
  auto info = decode_timezone_blob(text);
  if (!info) return std::unexpected(info.error());
  const ZoneRules rules = rules_from_timezone_info(*info);
  std::vector<std::string> hints;
  if (!info->standard_name.empty()) hints.push_back(info->standard_name);
  if (!info->daylight_name.empty()) hints.push_back(info->daylight_name);
  return match_zone(rules, hints, year);
}

TimeZoneInfo build_timezone_info(const Zone& zone, std::uint32_t year) {
  // A zone's transitions can differ from year to year, and the blob has room for one pair, so the
  // caller's year selects them.
  const ZoneRules r = zone_rule_transitions(zone, year);
  const std::string n = zone.name();
  TimeZoneInfo info;
  if (auto w = iana_to_windows(n)) {
    info.standard_name = std::string(*w);
    std::string d(*w);
    // Both words have eight letters, so the search resumes right after the replacement: W. Europe
    // Standard Time becomes W. Europe Daylight Time. A name without the word serves for both.
    for (std::size_t p = d.find("Standard"); p != std::string::npos; p = d.find("Standard", p + 8))
      d.replace(p, 8, "Daylight");
    info.daylight_name = std::move(d);
  } else {
    info.standard_name = n;
    info.daylight_name = n;
  }
  info.bias = -r.standard_offset / 60;
  if (r.daylight) {
    info.standard_date = systemtime_from_rule(r.daylight->end, year);
    info.daylight_date = systemtime_from_rule(r.daylight->start, year);
    // Relative to the standard offset, which bias carries: (3600 - 7200) / 60 = -60.
    info.daylight_bias = static_cast<std::int32_t>(
        (static_cast<std::int64_t>(r.standard_offset) - r.daylight->offset) / 60);
  }
  return info;
}

std::array<std::uint8_t, kTimeZoneBlobSize> write_timezone_blob(const TimeZoneInfo& info) {
  // Zero filling supplies the name terminators and padding that put_name does not write.
  std::array<std::uint8_t, kTimeZoneBlobSize> b{};
  put_i32(b, 0, info.bias);
  put_name(b, kStandardName, info.standard_name);
  put_systemtime(b, kStandardDate, info.standard_date);
  put_i32(b, kStandardBias, info.standard_bias);
  put_name(b, kDaylightName, info.daylight_name);
  put_systemtime(b, kDaylightDate, info.daylight_date);
  put_i32(b, kDaylightBias, info.daylight_bias);
  return b;
}

std::string zone_to_timezone_blob(const Zone& zone, std::uint32_t year) {
  const auto bytes = write_timezone_blob(build_timezone_info(zone, year));
  return base64_encode(bytes);
}

}  // namespace morvane::calendar
