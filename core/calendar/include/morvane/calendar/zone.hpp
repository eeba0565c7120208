// Zones and local time: an IANA zone of the system tz database or an own yearly rule set, the
// conversion of wall-clock values to UTC instants, and the derivation of a zone's yearly rules.
// Every function is safe to call from any thread; the only shared state is the year-rules memo,
// guarded by its own mutex and never held while computing.
//
// Instants and wall-clock values are milliseconds since 1970-01-01T00:00:00 (a wall-clock value
// is the count the same date and time would have in UTC). Offsets are seconds east of UTC.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace morvane::calendar {

struct TransitionRule {
  std::uint32_t month = 0;    // 1..12
  std::uint32_t week = 0;     // 1..4 n-th weekday, 5+ last, 0 none (only meaningful with day)
  std::uint32_t weekday = 0;  // 0 = Sunday
  std::optional<std::uint32_t> day;  // a fixed day of month; week and weekday then play no part
  std::int32_t time = 0;      // seconds after midnight, in the local time before the change
  friend bool operator==(const TransitionRule&, const TransitionRule&) = default;
};

struct DaylightRules {
  std::int32_t offset = 0;
  TransitionRule start;  // to daylight time (time in standard local time)
  TransitionRule end;    // back to standard time (time in daylight local time)
  friend bool operator==(const DaylightRules&, const DaylightRules&) = default;
};

struct ZoneRules {
  std::string name;
  std::int32_t standard_offset = 0;
  std::optional<DaylightRules> daylight;

  // Offset in force at a UTC instant (ms).
  std::int32_t offset_at(std::int64_t utc_ms) const;

  friend bool operator==(const ZoneRules&, const ZoneRules&) = default;
};

// One offset change of a zone: `at` is the first UTC second of the new offset.
struct ZoneTransition {
  std::int64_t at = 0;  // seconds since 1970-01-01 UTC
  std::int32_t from_offset = 0;
  std::int32_t to_offset = 0;
  friend bool operator==(const ZoneTransition&, const ZoneTransition&) = default;
};

// A small value, cheap to copy. An own rule set is shared between copies.
class Zone {
 public:
  // The database zone "UTC" (an own zero-offset rule set named "UTC" if the database lacks it).
  static Zone utc();
  static Zone from_rules(ZoneRules rules);
  // Resolves a zone text the user or a peer gave: IANA names, Windows names, TZID paths.
  static std::optional<Zone> from_name(std::string_view text);

  bool is_iana() const { return std::holds_alternative<std::uint16_t>(v_); }
  // Index into the database's name list (links are entries of their own).
  std::uint16_t iana_id() const { return std::get<std::uint16_t>(v_); }
  // The own rule set, or null for a database zone.
  const std::shared_ptr<const ZoneRules>* rules() const { return std::get_if<std::shared_ptr<const ZoneRules>>(&v_); }

  std::string name() const;
  std::int32_t offset_at(std::int64_t utc_ms) const;
  std::int64_t local_to_utc(std::int64_t local_ms) const;

  // Same database entry, or own rule sets with equal contents.
  friend bool operator==(const Zone& a, const Zone& b);

 private:
  friend std::optional<Zone> iana_zone_by_name(std::string_view text);
  explicit Zone(std::uint16_t id) : v_(id) {}
  explicit Zone(std::shared_ptr<const ZoneRules> r) : v_(std::move(r)) {}
  std::variant<std::uint16_t, std::shared_ptr<const ZoneRules>> v_;
};

// "UTC", "GMT", "Z" (any case, trimmed) give the database zone UTC; otherwise an exact,
// case-sensitive database name.
std::optional<Zone> iana_zone_by_name(std::string_view text);
// Every name of the database (canonical names and links), sorted bytewise.
const std::vector<std::string>& iana_zone_names();

// Day number (days since 1970-01-01) of the n-th weekday of the month; n < 0 the last one.
std::optional<std::int64_t> nth_weekday_of_month(std::int64_t year, std::uint32_t month, std::uint32_t weekday,
                                                 std::int32_t n);
// The local date-time (seconds since 1970-01-01 as wall clock) the rule names in that year.
std::optional<std::int64_t> transition_in_year(const TransitionRule& rule, std::int64_t year);
// The offset changes of a zone in one UTC year, found by daily sampling and bisection.
std::vector<ZoneTransition> zone_transitions_in_year(const Zone& zone, std::int64_t year);
// The yearly rule a transition follows; `local` is its local date-time in seconds.
TransitionRule rule_from_transition(std::int64_t local, const Zone& zone, std::int64_t year, bool to_daylight);
// The rule set in force for a year (memoised for database zones).
ZoneRules zone_rule_transitions(const Zone& zone, std::uint32_t year);
// The zone's derived rules for the year equal the given rules (names not compared).
bool zone_matches_rules(const Zone& zone, const ZoneRules& rules, std::uint32_t year);

}  // namespace morvane::calendar
