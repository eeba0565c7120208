// RRule: the engine's recurrence rule (four frequencies, no time-of-day parts, no week numbers),
// its RRULE text form, and its expansion into occurrence dates period by period. Plain values;
// an expansion borrows its rule and is used by one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/calendar/error.hpp"
#include "morvane/calendar/time_basis.hpp"

namespace morvane::calendar {

enum class RRuleFreq : std::uint8_t { Daily, Weekly, Monthly, Yearly };

struct WeekdayNum {
  std::int8_t ordinal = 0;   // 0 every such weekday; n-th from the start, or from the end if < 0
  std::uint8_t weekday = 0;  // 0 = Sunday
  friend bool operator==(const WeekdayNum&, const WeekdayNum&) = default;
};

struct RRuleEnd {
  enum class Kind : std::uint8_t { Forever, Count, Until };
  Kind kind = Kind::Forever;
  std::uint32_t count = 0;
  std::int64_t until = 0;  // in the series' time basis

  static RRuleEnd forever() { return {}; }
  static RRuleEnd with_count(std::uint32_t n) { return {Kind::Count, n, 0}; }
  static RRuleEnd with_until(std::int64_t t) { return {Kind::Until, 0, t}; }
  friend bool operator==(const RRuleEnd& a, const RRuleEnd& b) {
    return a.kind == b.kind && (a.kind != Kind::Count || a.count == b.count) &&
           (a.kind != Kind::Until || a.until == b.until);
  }
};

struct RRule;
struct RRuleParse;

using UntilReader = std::function<std::optional<std::int64_t>(std::string_view)>;
using UntilFormatter = std::function<std::string(const TimeBasis&, std::int64_t)>;

struct RRule {
  RRuleFreq freq = RRuleFreq::Daily;
  std::uint32_t interval = 1;
  RRuleEnd end;
  std::vector<std::uint8_t> by_month;
  std::vector<std::int16_t> by_year_day;
  std::vector<std::int8_t> by_month_day;
  std::vector<WeekdayNum> by_day;
  std::vector<std::int16_t> by_set_pos;
  std::uint8_t wkst = 1;  // Monday

  // Reads an RRULE value ("RRULE:" prefixes allowed); unknown parts become warnings.
  static CalResult<RRuleParse> parse(std::string_view text, const UntilReader& until_reader);
  // The value text without the "RRULE:" prefix.
  std::string write(const TimeBasis& basis, const UntilFormatter& until_formatter) const;

  friend bool operator==(const RRule&, const RRule&) = default;
};

struct RRuleParse {
  RRule rule;
  std::vector<std::string> warnings;
};

// Iterates the occurrence dates (day numbers since 1970-01-01, ascending) of a rule from the
// local date of the series' first occurrence. The rule must outlive the expansion.
class RRuleExpansion {
 public:
  RRuleExpansion(const RRule& rule, std::int64_t dtstart);

  // The next date, or none once the sequence has ended (and forever after).
  std::optional<std::int64_t> next();
  // Skips whole periods that end before the target date (not for COUNT rules).
  void fast_forward(std::int64_t target);

 private:
  void build_period(std::uint64_t n);
  void month_candidates(std::int64_t year, std::uint32_t month);

  const RRule& rule_;
  std::int64_t dtstart_;
  std::int64_t d_year_;
  std::uint32_t d_month_, d_day_, d_weekday_;
  std::uint64_t period_ = 0;
  std::vector<std::int64_t> buffer_;
  std::size_t position_ = 0;
  bool dtstart_done_ = false;
  bool exhausted_ = false;
  std::uint64_t empty_periods_ = 0;
  std::uint64_t cycle_periods_;
};

}  // namespace morvane::calendar
