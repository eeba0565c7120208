/*
 * Converts between milliseconds since 1970-01-01 UTC and the date texts used by ActiveSync and
 * iCalendar. Formatting splits the count into a civil date and a time of day. Parsing first takes
 * off a trailing UTC offset, then reads the remaining digits by position whatever the punctuation,
 * and subtracts the offset. Both directions rest on days_from_civil and civil_from_days, which are
 * inverses and count years from March.
 */
#include "morvane/model/datetime.hpp"

#include <fmt/format.h>

namespace morvane::model {

namespace {
// C++ division truncates toward zero, which is wrong for times before 1970: -1 / 1000 is 0, while
// this gives -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

struct Pieces {
  CivilDate date;
  std::int64_t hour, minute, second, millis;
};

// With floored quotients the remainders are not negative: -1 ms becomes second -1 and 999 ms, then
// day -1 and second 86399, that is 1969-12-31 23:59:59.999.
Pieces split(std::int64_t ms) {
  std::int64_t secs = floor_div(ms, 1000);
  std::int64_t millis = ms - secs * 1000;
  std::int64_t days = floor_div(secs, 86400);
  std::int64_t sod = secs - days * 86400;
  return {civil_from_days(days), sod / 3600, (sod / 60) % 60, sod % 60, millis};
}

// Zero-padded to width four, a minus sign counting within the width.
std::string year_text(std::int64_t y) { return fmt::format("{:04}", y); }
}  // namespace

std::int64_t days_from_civil(std::int64_t year, std::uint32_t month, std::uint32_t day) {
  // January and February count as the end of the previous year, which puts the leap day last and
  // keeps month lengths regular.
  const std::int64_t y = month <= 2 ? year - 1 : year;
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t m = month;
  // March is month 0 here. April gives (153 * 1 + 2) / 5 = 31, the days before it.
  const std::int64_t doy = (153 * ((m + 9) % 12) + 2) / 5 + static_cast<std::int64_t>(day) - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years, or 146097 days; 719468 is the distance from 0000-03-01 to 1970-01-01, so
  // that date yields 0.
  return era * 146097 + doe - 719468;
}

CivilDate civil_from_days(std::int64_t days) {
  const std::int64_t z = days + 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  // Takes out the leap days gathered so far, so that dividing by 365 gives the year within the
  // era, 0 to 399.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<std::uint32_t>(doy - (153 * mp + 2) / 5 + 1);
  // Back from March-based months: 0 to 9 are March to December, 10 and 11 are January and
  // February, which belong to the next calendar year.
  const auto month = static_cast<std::uint32_t>(mp < 10 ? mp + 3 : mp - 9);
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

std::string format_eas_datetime(std::int64_t ms) {
  auto p = split(ms);
  return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", year_text(p.date.year), p.date.month,
                     p.date.day, p.hour, p.minute, p.second, p.millis);
}

std::string format_ical_utc(std::int64_t ms) {
  auto p = split(ms);
  return fmt::format("{}{:02}{:02}T{:02}{:02}{:02}Z", year_text(p.date.year), p.date.month,
                     p.date.day, p.hour, p.minute, p.second);
}

namespace {
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A trailing "+HH:MM", "+HHMM" or "+HH" (or with '-') that follows a time of day; the offset in
// minutes east of UTC and the length of the text before it.
std::optional<std::pair<std::int64_t, std::size_t>> trailing_offset(std::string_view t) {
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  std::size_t end = t.size();
  std::size_t i = end;
  std::size_t digits = 0;
  bool colon = false;
  // Walks back over the digits, letting one colon in after exactly two of them, as in "+05:30".
  while (i > 0 && (is_digit(t[i - 1]) || (t[i - 1] == ':' && !colon && digits == 2))) {
    if (t[i - 1] == ':')
      colon = true;
    else
      ++digits;
    --i;
  }
  if (i == 0 || (t[i - 1] != '+' && t[i - 1] != '-')) return std::nullopt;
  if (!(digits == 2 || digits == 4) || (colon && digits != 4)) return std::nullopt;
  std::size_t sign_at = i - 1;
  // The offset must follow a time: look for a 'T' or a blank between date and time, and at
  // least the hour and minute before the sign.
  std::string_view head = t.substr(0, sign_at);
  std::size_t time_at = head.find_first_of("Tt ");
  if (time_at == std::string_view::npos) return std::nullopt;
  std::size_t time_digits = 0;
  for (char c : head.substr(time_at)) time_digits += is_digit(c);
  // Without four digits after the date separator, a sign may belong to something else, so
  // "20240115T10-05" has no offset.
  if (time_digits < 4) return std::nullopt;
  std::int64_t hh = 0, mm = 0;
  std::size_t k = 0;
  for (char c : t.substr(i)) {
    if (!is_digit(c)) continue;
    (k < 2 ? hh : mm) = (k < 2 ? hh : mm) * 10 + (c - '0');
    ++k;
  }
  if (hh > 23 || mm > 59) return std::nullopt;
  std::int64_t minutes = hh * 60 + mm;
  return std::pair{t[sign_at] == '-' ? -minutes : minutes, sign_at};
}
}  // namespace

std::optional<std::int64_t> parse_datetime_digits(std::string_view text) {
  std::int64_t offset_minutes = 0;
  if (auto off = trailing_offset(text)) {
    offset_minutes = off->first;
    text = text.substr(0, off->second);
  }
  char d[17];
  std::size_t n = 0;
  for (char c : text) {
    if (!is_digit(c)) continue;
    // Digits past the seventeenth are counted but not stored, so a longer fraction of a second is
    // cut to milliseconds.
    if (n < sizeof d) d[n] = c;
    ++n;
  }
  if (n < 8) return std::nullopt;
  auto num = [&](std::size_t from, std::size_t len) {
    std::int64_t v = 0;
    for (std::size_t i = from; i < from + len; ++i) v = v * 10 + (d[i] - '0');
    return v;
  };
  const std::int64_t year = num(0, 4);
  const std::int64_t month = num(4, 2);
  const std::int64_t day = num(6, 2);
  if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  // A field counts when all its digits are there: nine digits in total still mean midnight.
  const std::int64_t hour = n >= 10 ? num(8, 2) : 0;
  const std::int64_t minute = n >= 12 ? num(10, 2) : 0;
  const std::int64_t second = n >= 14 ? num(12, 2) : 0;
  const std::int64_t millis = n >= 17 ? num(14, 3) : 0;
  const std::int64_t days =
      days_from_civil(year, static_cast<std::uint32_t>(month), static_cast<std::uint32_t>(day));
  // The offset is minutes east of UTC, so it is subtracted: 10:30+02:00 is 08:30 UTC.
  const std::int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset_minutes * 60;
  return secs * 1000 + millis;
}

}  // namespace morvane::model
