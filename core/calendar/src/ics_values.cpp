/*
 * Turns iCalendar value text into numbers and back: dates and durations as milliseconds, UTC
 * offsets as seconds, methods as enum values. The parsers trim their input and return nullopt for
 * text they reject. A date-time passes from text through parse_ics_date and parse_ics_datetime to
 * wallclock_ms, which applies no zone; until_to_utc then uses the series' time basis to reach the
 * final value. In the other direction format_until and the iCalendar writer print such values
 * through format_basic.
 */
#include <fmt/format.h>

#include <array>
#include <limits>

#include "civil.hpp"
#include "morvane/calendar/ics.hpp"
#include "morvane/model/datetime.hpp"
#include "ics_internal.hpp"
#include "text_util.hpp"

namespace morvane::calendar {

namespace {
// The order must match ItipMethod: itip_method_text turns the enum into an index here, and
// parse_itip_method casts the index back.
constexpr std::array<std::string_view, 8> kMethods = {"PUBLISH", "REQUEST", "REPLY",   "CANCEL",
                                                      "ADD",     "REFRESH", "COUNTER", "DECLINECOUNTER"};
bool digit(char c) { return c >= '0' && c <= '9'; }
// The caller must already know that s holds n decimal digits at this position; neither the range
// nor the characters are checked.
int digits(std::string_view s, std::size_t from, std::size_t n) {
  int v = 0;
  for (std::size_t i = from; i < from + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}
std::optional<int> signed_two(std::string_view s) {
  // A signed decimal integer of the whole text ("05", "+5", "-3").
  if (s.empty()) return std::nullopt;
  std::size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i >= s.size()) return std::nullopt;
  int v = 0;
  for (; i < s.size(); ++i) {
    if (!digit(s[i])) return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return neg ? -v : v;
}
}  // namespace

std::string_view itip_method_text(ItipMethod m) { return kMethods[static_cast<std::size_t>(m) % kMethods.size()]; }

std::int64_t IcsDate::days() const { return civil::days_from_civil(year, month, day); }
std::int64_t IcsDateTime::wallclock_ms() const {
  return date.days() * civil::kDayMs + static_cast<std::int64_t>(second_of_day) * 1000;
}

// Reads just the first eight characters, so parse_ics_datetime can hand over a whole date-time.
std::optional<IcsDate> parse_ics_date(std::string_view text) {
  const std::string_view t = text::trim(text);
  if (t.size() < 8) return std::nullopt;
  for (std::size_t i = 0; i < 8; ++i)
    if (!digit(t[i])) return std::nullopt;
  const IcsDate d{digits(t, 0, 4), static_cast<std::uint32_t>(digits(t, 4, 2)),
                  static_cast<std::uint32_t>(digits(t, 6, 2))};
  if (d.month < 1 || d.month > 12 || d.day < 1 || d.day > civil::month_length(d.year, d.month)) return std::nullopt;
  return d;
}

std::optional<IcsDateTime> parse_ics_datetime(std::string_view text) {
  const std::string_view t = text::trim(text);
  auto date = parse_ics_date(t);
  if (!date) return std::nullopt;
  // The time starts at midnight and stays there for a bare date or when no T and six digits follow
  // it.
  IcsDateTime r{*date, 0, t.back() == 'Z' || t.back() == 'z'};
  if (t.size() >= 15 && t[8] == 'T') {
    bool ok = true;
    for (std::size_t i = 9; i < 15; ++i) ok = ok && digit(t[i]);
    if (ok) {
      const int hh = digits(t, 9, 2), mm = digits(t, 11, 2);
      int ss = digits(t, 13, 2);
      if (hh > 23 || mm > 59) return std::nullopt;
      // A leap second, 60, is held at 59, so second_of_day stays below 86400.
      if (ss > 59) ss = 59;
      r.second_of_day = static_cast<std::uint32_t>(hh * 3600 + mm * 60 + ss);
    }
  }
  return r;
}

std::optional<std::int64_t> ics_datetime_wallclock(std::string_view text) {
  auto v = parse_ics_datetime(text);
  if (!v) return std::nullopt;
  return v->wallclock_ms();
}

// "-P1DT2H" gives -(86'400'000 + 7'200'000) = -93'600'000 ms.
std::optional<std::int64_t> parse_ics_duration(std::string_view text) {
  std::string_view t = text::trim(text);
  if (t.empty()) return std::nullopt;
  bool neg = false;
  if (t[0] == '+' || t[0] == '-') {
    neg = t[0] == '-';
    t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
  }
  if (t[0] != 'P') return std::nullopt;
  t.remove_prefix(1);
  std::int64_t total = 0;
  bool in_time = false;
  std::size_t i = 0;
  while (i < t.size()) {
    if (t[i] == 'T') {
      in_time = true;
      ++i;
      continue;
    }
    if (!digit(t[i])) return std::nullopt;
    std::int64_t n = 0;
    while (i < t.size() && digit(t[i])) {
      // Tested before the multiplication, so n * 10 plus the digit cannot overflow.
      if (n > (std::numeric_limits<std::int64_t>::max() - (t[i] - '0')) / 10) return std::nullopt;
      n = n * 10 + (t[i] - '0');
      ++i;
    }
    if (i == t.size()) break;  // digits without a designator are ignored
    std::int64_t unit = 0;
    switch (t[i]) {
      case 'W': unit = 604'800'000; break;
      case 'D': unit = 86'400'000; break;
      case 'H': unit = in_time ? 3'600'000 : 0; break;
      case 'M': unit = in_time ? 60'000 : 0; break;
      case 'S': unit = in_time ? 1000 : 0; break;
      default: return std::nullopt;
    }
    // H, M and S before the T leave the unit at 0, so "P1M", a month of no fixed length, is
    // rejected.
    if (unit == 0) return std::nullopt;
    std::int64_t product = 0;
    if (__builtin_mul_overflow(n, unit, &product) || __builtin_add_overflow(total, product, &total))
      return std::nullopt;
    ++i;
  }
  return neg ? -total : total;
}

// "-0330" gives -(3 * 3600 + 30 * 60) = -12600 seconds. Minutes or seconds that are missing or
// unreadable count as 0; the hours are required.
std::optional<std::int32_t> parse_utc_offset(std::string_view text) {
  std::string_view t = text::trim(text);
  if (t.empty()) return std::nullopt;
  int sign = 1;
  if (t[0] == '+' || t[0] == '-') {
    sign = t[0] == '-' ? -1 : 1;
    t.remove_prefix(1);
  }
  if (t.size() < 2) return std::nullopt;
  auto h = signed_two(t.substr(0, 2));
  if (!h) return std::nullopt;
  int m = 0, s = 0;
  if (t.size() >= 4) m = signed_two(t.substr(2, 2)).value_or(0);
  if (t.size() >= 6) s = signed_two(t.substr(4, 2)).value_or(0);
  return sign * (*h * 3600 + m * 60 + s);
}

std::optional<ItipMethod> parse_itip_method(std::string_view text) {
  const std::string u = text::upper(text::trim(text));
  for (std::size_t i = 0; i < kMethods.size(); ++i)
    if (u == kMethods[i]) return static_cast<ItipMethod>(i);
  return std::nullopt;
}

std::optional<std::int64_t> until_to_utc(const TimeBasis& basis, std::string_view text) {
  auto v = parse_ics_datetime(text);
  if (!v) return std::nullopt;
  const std::int64_t w = v->wallclock_ms();
  const bool is_date = text::trim(text).size() == 8;
  switch (basis.kind) {
    case TimeBasis::Kind::Zoned:
      // A bare date as UNTIL includes that whole day, so it moves to 23:59:59 local time before
      // conversion: 20240131 at +01:00 ends at 22:59:59 UTC.
      if (is_date) return basis.zone.local_to_utc(w + 86'399'000);
      if (v->utc) return w;
      return basis.zone.local_to_utc(w);
    case TimeBasis::Kind::Floating: return is_date ? w + 86'399'000 : w;
    case TimeBasis::Kind::AllDay: return civil::floor_div(w, civil::kDayMs) * civil::kDayMs;
  }
  return std::nullopt;
}

std::string format_until(const TimeBasis& basis, std::int64_t value) {
  if (basis.kind == TimeBasis::Kind::Zoned) return model::format_ical_utc(value);
  return ics_detail::format_basic(value, basis.kind == TimeBasis::Kind::Floating);
}

namespace ics_detail {
std::string format_basic(std::int64_t ms, bool with_time) {
  // Floor division keeps times before 1970 right: -1 ms is day -1 at second 86399, so
  // 19691231T235959.
  const std::int64_t days = civil::floor_div(ms, civil::kDayMs);
  const std::int64_t sec = civil::floor_div(ms - days * civil::kDayMs, 1000);
  const auto ymd = civil::civil_from_days(days);
  // A year outside four digits would break the fixed-width form, so the start of 1970 stands in.
  if (ymd.year < 0 || ymd.year > 9999) return with_time ? "19700101T000000" : "19700101";
  if (!with_time) return fmt::format("{:04}{:02}{:02}", ymd.year, ymd.month, ymd.day);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}", ymd.year, ymd.month, ymd.day, sec / 3600, (sec / 60) % 60,
                     sec % 60);
}
std::int64_t local_time_of_day(std::int64_t start, const TimeBasis& basis) {
  const std::int64_t local =
      basis.is_zoned() ? start + static_cast<std::int64_t>(basis.zone.offset_at(start)) * 1000 : start;
  // 23:30 UTC at +01:00 is 00:30 local, 1'800'000 ms; floor_mod keeps the result non-negative
  // before 1970 too.
  return civil::floor_mod(local, civil::kDayMs);
}
}  // namespace ics_detail

std::string format_utc_offset(std::int32_t seconds) {
  const char sign = seconds < 0 ? '-' : '+';
  // Widened before negation, because the lowest int32 has no positive int32 counterpart.
  const std::int64_t a = seconds < 0 ? -static_cast<std::int64_t>(seconds) : seconds;
  // Seconds appear only when needed: 19800 is +0530, -1172 is -001932.
  if (a % 60 != 0) return fmt::format("{}{:02}{:02}{:02}", sign, a / 3600, (a / 60) % 60, a % 60);
  return fmt::format("{}{:02}{:02}", sign, a / 3600, (a / 60) % 60);
}

}  // namespace morvane::calendar
