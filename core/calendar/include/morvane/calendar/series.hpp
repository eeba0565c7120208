// Series: the calendar engine's record of one calendar item (master event, recurrence rule,
// extra and excluded dates, exceptions), its expansion into occurrences, its span, and the
// materialisation of one occurrence as a model Event. Plain values; an Occurrences iterator
// borrows its series (it keeps its own copy of the viewer zone) and is used by one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "morvane/calendar/error.hpp"
#include "morvane/calendar/rrule.hpp"
#include "morvane/calendar/time_basis.hpp"
#include "morvane/calendar/zone.hpp"
#include "morvane/model/addr.hpp"
#include "morvane/model/calendar.hpp"

namespace morvane::calendar {

struct Override {
  std::int64_t recurrence_id = 0;  // original start, in the series' basis
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::optional<std::string> summary;
  std::optional<std::string> location;
  std::optional<std::string> description;
  std::optional<std::vector<model::Attendee>> attendees;
  std::optional<std::int32_t> reminder_minutes;
  std::optional<std::uint32_t> sequence;
  std::optional<model::MeetingResponse> response;
  std::optional<model::EventStatus> status;
  std::optional<model::Sensitivity> sensitivity;
  std::optional<model::BusyStatus> busy_status;
  friend bool operator==(const Override&, const Override&) = default;
};

struct OccurrenceSource {
  enum class Kind : std::uint8_t { Master, Override };
  Kind kind = Kind::Master;
  std::uint32_t index = 0;  // into Series::overrides, for Override
  friend bool operator==(const OccurrenceSource&, const OccurrenceSource&) = default;
};

struct Occurrence {
  OccurrenceSource source;
  std::int64_t recurrence_id = 0;  // original start, in the series' basis
  std::int64_t start = 0;          // UTC instant (the date value for all-day series)
  std::int64_t end = 0;
  bool all_day = false;
  friend bool operator==(const Occurrence&, const Occurrence&) = default;
};

struct SeriesSpan {
  std::int64_t start = 0;
  std::optional<std::int64_t> end;  // absent: unbounded
  friend bool operator==(const SeriesSpan&, const SeriesSpan&) = default;
};

class Occurrences;

struct Series {
  std::string uid;
  std::string summary;
  std::optional<std::string> location;
  std::optional<std::string> description;
  std::int64_t start = 0;
  std::int64_t end = 0;
  // The wall-clock value of the start where it falls in a spring-forward gap of the zone
  // (`start` then lies past the gap): the rule keeps this time of day on the other dates.
  std::optional<std::int64_t> start_wall;
  TimeBasis time_basis;
  std::optional<RRule> rrule;
  std::vector<std::int64_t> rdates;
  std::vector<std::int64_t> exdates;
  std::vector<Override> overrides;
  std::optional<std::int64_t> recurrence_id;
  std::optional<std::int64_t> dtstamp;
  std::uint32_t sequence = 0;
  std::optional<model::Addr> organizer;
  std::vector<model::Attendee> attendees;
  std::vector<std::string> categories;
  std::optional<std::int32_t> reminder_minutes;
  bool rsvp = true;
  std::uint8_t is_meeting = 0;  // 0 none, 1 organised by the user, 2 invited
  model::EventStatus status = model::EventStatus::Confirmed;
  std::optional<model::MeetingResponse> response;
  model::Sensitivity sensitivity = model::Sensitivity::Normal;
  model::BusyStatus busy_status = model::BusyStatus::Busy;

  // Every occurrence overlapping [from, to) in time order. Floating times become instants
  // through the viewer zone. The series must outlive the iterator.
  Occurrences occurrences(std::int64_t from, std::int64_t to, const Zone& viewer_zone) const;
  // The first 10000 occurrences of the window at most.
  std::vector<Occurrence> expand(std::int64_t from, std::int64_t to, const Zone& viewer_zone) const;
  // The UTC range the series can ever occupy.
  SeriesSpan span() const;
  model::Event instance_event(const Occurrence& occ, std::int64_t id, std::int64_t account_id, std::int64_t folder_id,
                              const Zone& viewer_zone) const;

  // A new series from an event edit, or `existing` rebuilt with the edit applied.
  static CalResult<Series> from_input(const model::EventInput& input, const Series* existing, std::string_view uid,
                                      std::optional<model::Addr> organizer);

  friend bool operator==(const Series&, const Series&) = default;
};

inline constexpr std::size_t kExpandLimit = 10'000;

class Occurrences {
 public:
  Occurrences(const Series& series, std::int64_t from, std::int64_t to, const Zone& viewer_zone);
  std::optional<Occurrence> next();

 private:
  bool excluded(std::int64_t t) const;
  bool overridden(std::int64_t t) const;
  std::int64_t view(std::int64_t t) const;
  bool overlaps(std::int64_t start, std::int64_t end) const;
  void fill_master();
  void fill_rdate();

  const Series& series_;
  Zone viewer_;  // a copy: cheap, and safe with a temporary zone argument
  std::int64_t from_, to_;
  std::int64_t duration_;
  std::int64_t time_of_day_ = 0;
  std::int64_t upper_local_;
  std::optional<RRuleExpansion> expansion_;
  std::uint64_t rule_index_ = 0;
  std::optional<std::int64_t> last_rule_instant_;
  bool rule_done_ = true;
  bool master_done_ = true;
  std::optional<Occurrence> pending_master_;
  std::vector<std::int64_t> rdates_;
  std::size_t rdate_next_ = 0;
  std::optional<Occurrence> pending_rdate_;
  std::vector<Occurrence> override_items_;
  std::size_t override_next_ = 0;
  std::vector<std::int64_t> exdates_sorted_;
  std::vector<std::int64_t> override_ids_sorted_;
};

// Drains an iterator into at most `remaining` occurrences.
std::vector<Occurrence> collect_occurrences(Occurrences& it, std::size_t remaining);

// The model event of a series (id 0): its first occurrence as `instance_event` makes it, or,
// when the series has no occurrence at all (every date excluded), an event from the series'
// own start, end and fields. Floating times become instants through `viewer_zone`.
model::Event series_for_event(const Series& series, std::int64_t account_id, std::int64_t folder_id,
                              const Zone& viewer_zone = Zone::utc());

// The original starts of the cancelled dates and changed occurrences that no occurrence of the
// series' own start, rule and extra dates has (after an edit of its rule or timing), sorted.
std::vector<std::int64_t> orphaned_exceptions(const Series& series);
// Drops the cancelled dates and changed occurrences whose original start is in `at` (sorted).
void drop_exceptions(Series& series, const std::vector<std::int64_t>& at);

}  // namespace morvane::calendar
