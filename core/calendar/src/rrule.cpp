/*
 * Reads recurrence rules from text, writes them back, and steps through the dates a rule yields.
 * Expansion works on day numbers, without a time of day. It collects the dates of one day, week,
 * month or year at a time in a sorted buffer; next() hands them out and builds the following
 * period when the buffer runs dry, and fast_forward() moves the same period counter ahead. COUNT
 * and UNTIL are parsed and written, but next() applies neither, so its consumer has to stop there.
 */
#include "morvane/calendar/rrule.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "civil.hpp"

namespace morvane::calendar {

namespace {

// The index is the weekday number used throughout, with Sunday as 0. Parsing, writing and the
// weekday arithmetic all depend on this order.
constexpr std::string_view kWeekdayCodes[7] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};
// Must stay in the order of RRuleFreq: parse casts the index to the enum and write uses the enum
// as the index.
constexpr std::string_view kFreqNames[4] = {"DAILY", "WEEKLY", "MONTHLY", "YEARLY"};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

// Unsigned decimal, at most one leading "+".
template <class T>
std::optional<T> parse_unsigned(std::string_view s) {
  // std::from_chars does not accept a plus sign, so it has to be removed first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Every leading "+" removed, then an optional "-" and digits.
template <class T>
std::optional<T> parse_signed(std::string_view s) {
  while (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::string_view digits = s.front() == '-' ? s.substr(1) : s;
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  // The number is read as long long and then checked against the target type, so 200 is refused
  // for an 8-bit list instead of wrapping to a negative day.
  if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) return std::nullopt;
  return static_cast<T>(v);
}

std::optional<std::uint8_t> weekday_code(std::string_view s) {
  const std::string u = upper(s);
  for (std::uint8_t i = 0; i < 7; ++i)
    if (u == kWeekdayCodes[i]) return i;
  return std::nullopt;
}

// Splits a list value at ","; items trimmed, empty items skipped.
template <class F>
bool for_each_item(std::string_view value, F&& f) {
  std::size_t pos = 0;
  // The "<=" lets an empty value and the text after a trailing comma pass through once; both yield
  // no item. A value such as "BYMONTH=" is therefore accepted and leaves its list empty.
  while (pos <= value.size()) {
    std::size_t comma = value.find(',', pos);
    if (comma == std::string_view::npos) comma = value.size();
    const std::string_view item = trim(value.substr(pos, comma - pos));
    if (!item.empty() && !f(item)) return false;
    pos = comma + 1;
  }
  return true;
}

}  // namespace

// Parts may come in any order, so the check for FREQ waits until the end. A malformed value fails
// the whole rule, whereas unsupported or unknown parts only add a warning.
CalResult<RRuleParse> RRule::parse(std::string_view text, const UntilReader& until_reader) {
  std::string_view t = trim(text);
  while (t.starts_with("RRULE:")) t.remove_prefix(6);

  RRuleParse out;
  RRule& r = out.rule;
  bool have_freq = false;
  std::size_t pos = 0;
  while (pos <= t.size()) {
    std::size_t semi = t.find(';', pos);
    if (semi == std::string_view::npos) semi = t.size();
    const std::string_view part = t.substr(pos, semi - pos);
    // Advanced before the checks below, so that skipping an empty part, as in
    // "FREQ=DAILY;;COUNT=3", cannot loop forever.
    pos = semi + 1;
    if (part.empty()) continue;
    const std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) return std::unexpected(CalendarError::invalid(fmt::format("RRULE {}=", part)));
    const std::string name = upper(trim(part.substr(0, eq)));
    const std::string_view value = part.substr(eq + 1);
    const auto bad = [&] { return std::unexpected(CalendarError::invalid(fmt::format("RRULE {}={}", name, value))); };
    const std::string_view tv = trim(value);

    if (name == "FREQ") {
      const std::string f = upper(tv);
      auto it = std::find(std::begin(kFreqNames), std::end(kFreqNames), f);
      if (it == std::end(kFreqNames)) return std::unexpected(CalendarError::unsupported(fmt::format("FREQ={}", f)));
      r.freq = static_cast<RRuleFreq>(it - std::begin(kFreqNames));
      have_freq = true;
    } else if (name == "INTERVAL") {
      auto v = parse_unsigned<std::uint32_t>(tv);
      if (!v) return bad();
      // Zero would repeat the same period endlessly, so it is read as 1.
      r.interval = *v == 0 ? 1 : *v;
    } else if (name == "COUNT") {
      auto v = parse_unsigned<std::uint32_t>(tv);
      if (!v) return bad();
      // COUNT and UNTIL share one field; if a rule carries both, the later one wins.
      r.end = RRuleEnd::with_count(*v);
    } else if (name == "UNTIL") {
      // The meaning of the date text is left to the caller's reader. Without a reader, a rule with
      // UNTIL is refused.
      auto v = until_reader ? until_reader(tv) : std::nullopt;
      if (!v) return bad();
      r.end = RRuleEnd::with_until(*v);
    } else if (name == "BYMONTH") {
      if (!for_each_item(value, [&](std::string_view item) {
            auto v = parse_unsigned<std::uint8_t>(item);
            if (!v || *v < 1 || *v > 12) return false;
            r.by_month.push_back(*v);
            return true;
          }))
        return bad();
    } else if (name == "BYYEARDAY" || name == "BYSETPOS") {
      auto& list = name == "BYYEARDAY" ? r.by_year_day : r.by_set_pos;
      if (!for_each_item(value, [&](std::string_view item) {
            // Zero is let through here, but it has no effect on the dates: as a year day it falls
            // one past the end of the year, and as a position build_period skips it.
            auto v = parse_signed<std::int16_t>(item);
            if (!v) return false;
            list.push_back(*v);
            return true;
          }))
        return bad();
    } else if (name == "BYMONTHDAY") {
      if (!for_each_item(value, [&](std::string_view item) {
            auto v = parse_signed<std::int8_t>(item);
            if (!v || *v == 0 || *v < -31 || *v > 31) return false;
            r.by_month_day.push_back(*v);
            return true;
          }))
        return bad();
    } else if (name == "BYDAY") {
      if (!for_each_item(value, [&](std::string_view item) {
            if (item.size() < 2) return false;
            for (char c : item)
              if (static_cast<unsigned char>(c) >= 0x80) return false;
            // The last two characters are the weekday and whatever precedes them is the ordinal:
            // "-1FR" gives ordinal -1 and weekday 5, and plain "FR" gives ordinal 0, meaning every
            // Friday.
            auto wd = weekday_code(item.substr(item.size() - 2));
            if (!wd) return false;
            std::string_view prefix = item.substr(0, item.size() - 2);
            while (!prefix.empty() && prefix.front() == '+') prefix.remove_prefix(1);
            std::int8_t ordinal = 0;
            if (!prefix.empty()) {
              auto v = parse_signed<std::int8_t>(prefix);
              if (!v) return false;
              ordinal = *v;
            }
            r.by_day.push_back({ordinal, *wd});
            return true;
          }))
        return bad();
    } else if (name == "WKST") {
      auto wd = weekday_code(tv);
      if (!wd) return bad();
      r.wkst = *wd;
    } else if (name == "BYHOUR" || name == "BYMINUTE" || name == "BYSECOND" || name == "BYWEEKNO") {
      out.warnings.push_back(fmt::format("RRULE {} is not supported and was ignored", name));
    } else if (name.starts_with("X-")) {
      // extension parts are dropped silently
    } else {
      out.warnings.push_back(fmt::format("unknown RRULE part {} ignored", name));
    }
  }
  if (!have_freq) return std::unexpected(CalendarError::invalid("RRULE without FREQ"));
  return out;
}

std::string RRule::write(const TimeBasis& basis, const UntilFormatter& until_formatter) const {
  std::string s = "FREQ=";
  // The mask keeps the index within the four names even for an enum value out of range.
  s += kFreqNames[static_cast<int>(freq) & 3];
  // An interval of 1 is the default and is left out, as is a week start of Monday further down.
  if (interval >= 2) s += fmt::format(";INTERVAL={}", interval);
  if (end.kind == RRuleEnd::Kind::Count) s += fmt::format(";COUNT={}", end.count);
  if (end.kind == RRuleEnd::Kind::Until) s += ";UNTIL=" + until_formatter(basis, end.until);
  auto join = [&](std::string_view label, const auto& list) {
    if (list.empty()) return;
    s += ';';
    s += label;
    s += '=';
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i) s += ',';
      s += fmt::format("{}", static_cast<int>(list[i]));
    }
  };
  join("BYMONTH", by_month);
  join("BYYEARDAY", by_year_day);
  join("BYMONTHDAY", by_month_day);
  if (!by_day.empty()) {
    s += ";BYDAY=";
    for (std::size_t i = 0; i < by_day.size(); ++i) {
      if (i) s += ',';
      if (by_day[i].ordinal != 0) s += fmt::format("{}", static_cast<int>(by_day[i].ordinal));
      s += kWeekdayCodes[by_day[i].weekday % 7];
    }
  }
  join("BYSETPOS", by_set_pos);
  if (wkst != 1) {
    s += ";WKST=";
    s += kWeekdayCodes[wkst % 7];
  }
  return s;
}

// ---- expansion ----------------------------------------------------------------------------

namespace {
// Daily and weekly rules end here (months and years end after 9999).
constexpr std::int64_t kLastDay = civil::days_from_civil(262'143, 12, 31);
constexpr std::int64_t kLastYear = 9999;

bool month_day_matches(const std::vector<std::int8_t>& list, std::uint32_t day, std::uint32_t len) {
  for (auto v : list) {
    // Negative values count back from the end: -1 in a 31-day month is 31 + 1 - 1 = 31. Zero gives
    // 32, which no day equals.
    const std::int64_t want = v > 0 ? v : static_cast<std::int64_t>(len) + 1 + v;
    if (want == day) return true;
  }
  return false;
}
bool year_day_matches(const std::vector<std::int16_t>& list, std::uint32_t doy, std::uint32_t len) {
  for (auto v : list) {
    const std::int64_t want = v > 0 ? v : static_cast<std::int64_t>(len) + 1 + v;
    if (want == doy) return true;
  }
  return false;
}
// Looks only at the weekday and ignores the ordinal, so "2MO" matches any Monday where this is
// used.
bool weekday_in(const std::vector<WeekdayNum>& list, std::uint32_t wd) {
  for (const auto& w : list)
    if (w.weekday == wd) return true;
  return false;
}
bool month_in(const std::vector<std::uint8_t>& list, std::uint32_t m) {
  return std::find(list.begin(), list.end(), m) != list.end();
}

void sort_unique(std::vector<std::int64_t>& v) {
  // Most periods hold few dates, for which a plain insertion sort is enough; std::sort takes over
  // for longer lists.
  if (v.size() <= 20) {
    for (std::size_t i = 1; i < v.size(); ++i) {
      const std::int64_t x = v[i];
      std::size_t j = i;
      while (j > 0 && v[j - 1] > x) {
        v[j] = v[j - 1];
        --j;
      }
      v[j] = x;
    }
  } else {
    std::sort(v.begin(), v.end());
  }
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

std::int64_t week_start(std::int64_t day, std::uint32_t wkst) {
  // With a Monday week start, a Wednesday goes back (3 - 1) mod 7 = 2 days. A Sunday goes back (0
  // - 1) mod 7 = 6 days, which is why the modulo must be the flooring one.
  return day - civil::floor_mod(static_cast<std::int64_t>(civil::weekday(day)) - wkst, 7);
}
}  // namespace

// The parts of the start date are kept because they fill in whatever the rule leaves open, such as
// the weekday of a weekly rule without BYDAY.
RRuleExpansion::RRuleExpansion(const RRule& rule, std::int64_t dtstart) : rule_(rule), dtstart_(dtstart) {
  const auto ymd = civil::civil_from_days(dtstart);
  d_year_ = ymd.year;
  d_month_ = ymd.month;
  d_day_ = ymd.day;
  d_weekday_ = civil::weekday(dtstart);
  buffer_.reserve(32);
  // The calendar repeats every 400 years; once that many periods in a row were empty, every
  // later period is too, so the rule can never produce another date.
  switch (rule.freq) {
    // 400 years are 146,097 days, 20,871 whole weeks or 4,800 months. The limits also hold for
    // larger intervals, since that many steps always lead back to the same place in the cycle.
    case RRuleFreq::Daily: cycle_periods_ = 146'097; break;
    case RRuleFreq::Weekly: cycle_periods_ = 20'871; break;
    case RRuleFreq::Monthly: cycle_periods_ = 4'800; break;
    default: cycle_periods_ = 400; break;
  }
}

// The start date comes first even if it does not match the rule. After it, dates come out in
// ascending order without repeats.
std::optional<std::int64_t> RRuleExpansion::next() {
  if (!dtstart_done_) {
    dtstart_done_ = true;
    return dtstart_;
  }
  while (!exhausted_) {
    while (position_ < buffer_.size()) {
      const std::int64_t c = buffer_[position_++];
      // The first period can reach back before the start date and usually contains it too, so only
      // strictly later dates pass.
      if (c > dtstart_) return c;
    }
    build_period(period_);
    ++period_;
    position_ = 0;
    // Counts empty periods in a row and ends the search once a full calendar cycle gave nothing.
    // Without this, a rule such as February 30 would keep searching up to the last supported year.
    if (buffer_.empty()) {
      if (++empty_periods_ >= cycle_periods_) exhausted_ = true;
    } else {
      empty_periods_ = 0;
    }
  }
  return std::nullopt;
}

void RRuleExpansion::fast_forward(std::int64_t target) {
  // With COUNT, the skipped dates would have to be counted, so such rules are stepped through from
  // the start.
  if (rule_.end.kind == RRuleEnd::Kind::Count || dtstart_ >= target) return;
  const std::int64_t interval = rule_.interval == 0 ? 1 : rule_.interval;
  std::int64_t periods = 0;
  switch (rule_.freq) {
    case RRuleFreq::Daily: periods = target - dtstart_; break;
    // Both dates are first moved to the start of their week, so the difference is a whole number
    // of weeks as the rule counts them.
    case RRuleFreq::Weekly: periods = (week_start(target, rule_.wkst) - week_start(dtstart_, rule_.wkst)) / 7; break;
    case RRuleFreq::Monthly: {
      const auto t = civil::civil_from_days(target);
      periods = (t.year * 12 + t.month) - (d_year_ * 12 + d_month_);
      break;
    }
    case RRuleFreq::Yearly: periods = civil::civil_from_days(target).year - d_year_; break;
  }
  // Rounding down lands on the period at or before the target: five weeks ahead with an interval
  // of 2 gives n = 2, the week at offset 4. Dates before the target can therefore still come out
  // of next().
  const auto n = static_cast<std::uint64_t>(periods / interval);
  // The counter only moves forward, so a repeated call or a nearer target does not bring back
  // dates already returned. The start date is marked as done because it lies before the target.
  if (n > period_) {
    period_ = n;
    buffer_.clear();
    position_ = 0;
    dtstart_done_ = true;
    empty_periods_ = 0;
  }
}

// Adds one month's dates to the buffer. BYDAY leads and BYMONTHDAY narrows it; without BYDAY the
// month days are used, and without either the day of the start date. A day the month lacks is left
// out, not moved to the month's end. The result may be unsorted, which build_period corrects.
void RRuleExpansion::month_candidates(std::int64_t year, std::uint32_t month) {
  const std::int64_t first = civil::days_from_civil(year, month, 1);
  const std::uint32_t len = civil::month_length(year, month);
  const std::int64_t last = first + len - 1;
  const auto& r = rule_;
  if (!r.by_day.empty()) {
    // Both lists have to agree, so FR together with month day 13 yields only Fridays the 13th.
    const auto keep = [&](std::int64_t day) {
      if (r.by_month_day.empty() || month_day_matches(r.by_month_day, static_cast<std::uint32_t>(day - first + 1), len))
        buffer_.push_back(day);
    };
    for (const auto& w : r.by_day) {
      if (w.weekday > 6) continue;
      // If the 1st is a Wednesday (3), the first Monday (1) is (1 - 3) mod 7 = 5 days later, on
      // the 6th. The second is then the 13th, and a fifth would be the 34th and is dropped.
      const std::int64_t first_wd = first + civil::floor_mod(static_cast<std::int64_t>(w.weekday) - civil::weekday(first), 7);
      if (w.ordinal == 0) {
        for (std::int64_t d = first_wd; d <= last; d += 7) keep(d);
      } else if (w.ordinal > 0) {
        const std::int64_t d = first_wd + 7 * (w.ordinal - 1);
        if (d <= last) keep(d);
      } else {
        // Counted from the month's end: if the 31st is a Friday (5), the last Monday is 4 days
        // earlier, on the 27th, and ordinal -2 gives the 20th.
        const std::int64_t last_wd = last - civil::floor_mod(static_cast<std::int64_t>(civil::weekday(last)) - w.weekday, 7);
        const std::int64_t d = last_wd - 7 * (-w.ordinal - 1);
        if (d >= first) keep(d);
      }
    }
  } else if (!r.by_month_day.empty()) {
    for (auto v : r.by_month_day) {
      const std::int64_t day = v > 0 ? v : static_cast<std::int64_t>(len) + 1 + v;
      // The lower bound matters for negative values: -31 in a 30-day month gives 0 and is skipped.
      if (day >= 1 && day <= len) buffer_.push_back(first + day - 1);
    }
  } else if (d_day_ <= len) {
    buffer_.push_back(first + d_day_ - 1);
  }
}

// Replaces the buffer with the sorted dates of the n-th period after the one holding the start
// date, counted in intervals. Dates before the start date may be included; next() filters them. An
// empty buffer is normal, and past the supported range exhausted_ is set as well.
void RRuleExpansion::build_period(std::uint64_t n) {
  buffer_.clear();
  const auto& r = rule_;
  const std::int64_t step = static_cast<std::int64_t>(n) * (r.interval == 0 ? 1 : r.interval);
  switch (r.freq) {
    case RRuleFreq::Daily: {
      const std::int64_t day = dtstart_ + step;
      if (day > kLastDay) {
        exhausted_ = true;
        return;
      }
      // A daily rule has one candidate per period, and the BY lists can only reject it. The date
      // is split into year, month and day only if a list needs that.
      if (!r.by_month.empty() || !r.by_month_day.empty() || !r.by_year_day.empty()) {
        const auto ymd = civil::civil_from_days(day);
        if (!r.by_month.empty() && !month_in(r.by_month, ymd.month)) return;
        if (!r.by_month_day.empty() && !month_day_matches(r.by_month_day, ymd.day, civil::month_length(ymd.year, ymd.month)))
          return;
        if (!r.by_year_day.empty() &&
            !year_day_matches(r.by_year_day, civil::day_of_year(day, ymd.year), civil::year_length(ymd.year)))
          return;
      }
      if (!r.by_day.empty() && !weekday_in(r.by_day, civil::weekday(day))) return;
      buffer_.push_back(day);
      break;
    }
    case RRuleFreq::Weekly: {
      // Weeks are counted from WKST, not from the start date, which matters with an interval. For
      // a Tuesday start, INTERVAL=2 and BYDAY=TU,SU, a Monday week start puts the first Sunday 5
      // days later; a Sunday week start puts it 12 days later.
      const std::int64_t ws = week_start(dtstart_, r.wkst) + 7 * step;
      if (ws > kLastDay) {
        exhausted_ = true;
        return;
      }
      for (std::int64_t d = ws; d < ws + 7; ++d) {
        const std::uint32_t wd = civil::weekday(d);
        if (r.by_day.empty() ? wd != d_weekday_ : !weekday_in(r.by_day, wd)) continue;
        if (!r.by_month.empty() && !month_in(r.by_month, civil::civil_from_days(d).month)) continue;
        buffer_.push_back(d);
      }
      break;
    }
    case RRuleFreq::Monthly: {
      // Months are numbered from zero across years so that steps carry over: November 2024 plus 3
      // is 24288 + 10 + 3 = 24301, which splits into year 2025 and month 2.
      const std::int64_t index = d_year_ * 12 + (d_month_ - 1) + step;
      const std::int64_t year = civil::floor_div(index, 12);
      const auto month = static_cast<std::uint32_t>(index - year * 12 + 1);
      if (year > kLastYear) {
        exhausted_ = true;
        return;
      }
      if (!r.by_month.empty() && !month_in(r.by_month, month)) return;
      month_candidates(year, month);
      break;
    }
    case RRuleFreq::Yearly: {
      const std::int64_t year = d_year_ + step;
      if (year > kLastYear) {
        exhausted_ = true;
        return;
      }
      const std::int64_t jan1 = civil::days_from_civil(year, 1, 1);
      const std::uint32_t ylen = civil::year_length(year);
      // With BYMONTH each month is expanded separately, so BYDAY ordinals count within the month:
      // 1MO with month 3 is the first Monday of March, not of the year.
      if (!r.by_month.empty()) {
        for (auto m : r.by_month) {
          if (m < 1 || m > 12) continue;
          if (r.by_day.empty() && r.by_month_day.empty()) {
            const std::uint32_t mlen = civil::month_length(year, m);
            if (!r.by_year_day.empty()) {
              // Every day of the month is a candidate; the year days below choose among them.
              const std::int64_t first = civil::days_from_civil(year, m, 1);
              for (std::uint32_t k = 0; k < mlen; ++k) buffer_.push_back(first + k);
            } else if (d_day_ <= mlen) {
              buffer_.push_back(civil::days_from_civil(year, m, d_day_));
            }
          } else {
            month_candidates(year, m);
          }
        }
        if (!r.by_year_day.empty()) {
          std::erase_if(buffer_, [&](std::int64_t d) {
            return !year_day_matches(r.by_year_day, static_cast<std::uint32_t>(d - jan1 + 1), ylen);
          });
        }
      } else if (!r.by_year_day.empty()) {
        for (auto v : r.by_year_day) {
          const std::int64_t dn = v > 0 ? v : static_cast<std::int64_t>(ylen) + 1 + v;
          // Day 366 drops out in common years, while -1 is December 31 in either kind of year.
          if (dn < 1 || dn > ylen) continue;
          const std::int64_t d = jan1 + dn - 1;
          if (!r.by_day.empty() && !weekday_in(r.by_day, civil::weekday(d))) continue;
          if (!r.by_month_day.empty()) {
            const auto ymd = civil::civil_from_days(d);
            if (!month_day_matches(r.by_month_day, ymd.day, civil::month_length(year, ymd.month))) continue;
          }
          buffer_.push_back(d);
        }
      } else if (!r.by_day.empty()) {
        const std::int64_t dec31 = jan1 + ylen - 1;
        for (const auto& w : r.by_day) {
          if (w.weekday > 6) continue;
          // Without BYMONTH, ordinals count within the whole year, so 20MO is the twentieth Monday
          // after January begins.
          const std::int64_t first_wd = jan1 + civil::floor_mod(static_cast<std::int64_t>(w.weekday) - civil::weekday(jan1), 7);
          if (w.ordinal == 0) {
            for (std::int64_t d = first_wd; d <= dec31; d += 7) {
              if (!r.by_month_day.empty()) {
                const auto ymd = civil::civil_from_days(d);
                if (!month_day_matches(r.by_month_day, ymd.day, civil::month_length(year, ymd.month))) continue;
              }
              buffer_.push_back(d);
            }
          } else if (w.ordinal > 0) {
            const std::int64_t d = first_wd + 7 * (w.ordinal - 1);
            if (d <= dec31) buffer_.push_back(d);
          } else {
            const std::int64_t last_wd =
                dec31 - civil::floor_mod(static_cast<std::int64_t>(civil::weekday(dec31)) - w.weekday, 7);
            const std::int64_t d = last_wd - 7 * (-w.ordinal - 1);
            if (d >= jan1) buffer_.push_back(d);
          }
        }
      } else if (!r.by_month_day.empty()) {
        // BYDAY is empty in this branch, so month_candidates goes straight to the month days.
        for (std::uint32_t m = 1; m <= 12; ++m) month_candidates(year, m);
      } else if (d_day_ <= civil::month_length(year, d_month_)) {
        buffer_.push_back(civil::days_from_civil(year, d_month_, d_day_));
      }
      break;
    }
  }
  // Lists may name a day twice, as 31 and -1 do in January, and follow the rule's order rather
  // than the calendar's. BYSETPOS counts positions, so duplicates must be gone and the dates
  // sorted before it runs.
  sort_unique(buffer_);
  if (!r.by_set_pos.empty() && !buffer_.empty()) {
    std::vector<std::int64_t> selected;
    const auto size = static_cast<std::int64_t>(buffer_.size());
    for (auto p : r.by_set_pos) {
      // Position 1 is index 0, and -1 in a set of 5 is index 4. Positions beyond the set are
      // skipped. They refer to the whole period, including dates before the start date.
      const std::int64_t idx = p > 0 ? p - 1 : size + p;
      if (p != 0 && idx >= 0 && idx < size) selected.push_back(buffer_[static_cast<std::size_t>(idx)]);
    }
    // Positions can come in any order and can meet, as 1 and -1 do in a set of one, while next()
    // relies on ascending unique dates.
    sort_unique(selected);
    buffer_ = std::move(selected);
  }
}

}  // namespace morvane::calendar
