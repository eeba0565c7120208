// iCalendar (RFC 5545) for the calendar engine: time values, the tolerant content-line tree, the
// VTIMEZONE reader, the reader of whole texts into Series, the VEVENT property mapping and the
// folding writer. Pure functions, safe from any thread (zone matching guards its own memo).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvane/calendar/error.hpp"
#include "morvane/calendar/series.hpp"
#include "morvane/calendar/time_basis.hpp"
#include "morvane/calendar/tzmatch.hpp"
#include "morvane/calendar/zone.hpp"
#include "morvane/model/calendar.hpp"

namespace morvane::calendar {

// ---- time values ----

enum class ItipMethod : std::uint8_t { Publish, Request, Reply, Cancel, Add, Refresh, Counter, DeclineCounter };
std::string_view itip_method_text(ItipMethod m);

struct IcsDate {
  std::int64_t year = 0;
  std::uint32_t month = 0;
  std::uint32_t day = 0;
  std::int64_t days() const;
};
struct IcsDateTime {
  IcsDate date;
  std::uint32_t second_of_day = 0;
  bool utc = false;
  std::int64_t wallclock_ms() const;
};

std::optional<IcsDate> parse_ics_date(std::string_view text);
std::optional<IcsDateTime> parse_ics_datetime(std::string_view text);
std::optional<std::int64_t> ics_datetime_wallclock(std::string_view text);
std::optional<std::int64_t> parse_ics_duration(std::string_view text);
std::optional<std::int32_t> parse_utc_offset(std::string_view text);
std::optional<ItipMethod> parse_itip_method(std::string_view text);
std::optional<std::int64_t> until_to_utc(const TimeBasis& basis, std::string_view text);
std::string format_until(const TimeBasis& basis, std::int64_t value);
// "+0100", "-0500", "+010101".
std::string format_utc_offset(std::int32_t seconds);

// ---- content lines ----

struct ContentLine {
  std::string name;
  std::vector<std::pair<std::string, std::string>> params;
  std::string value;
  // First parameter of that name (ASCII case-insensitive).
  const std::string* param(std::string_view name) const;
};

struct IcsComponent {
  std::string name;
  std::vector<ContentLine> properties;
  std::vector<IcsComponent> children;
  // First property of that name (ASCII case-insensitive).
  const ContentLine* prop(std::string_view name) const;
};

struct TimeValue {
  std::int64_t ms = 0;
  TimeBasis basis;
};

struct BlockZones {
  std::optional<Zone> default_zone;
  std::map<std::string, Zone, std::less<>> by_tzid;
};

// Components nested deeper than this are flattened into the innermost one kept.
inline constexpr std::size_t kMaxIcsNesting = 32;

std::vector<IcsComponent> ics_content_lines(std::string_view text);
std::optional<std::string> text_prop(const IcsComponent& c, std::string_view name);
std::optional<Zone> resolve_tzid(const std::string* value, const BlockZones& zones);
std::optional<TimeValue> read_time_value(const ContentLine& line, const BlockZones& zones);
std::int64_t convert_time_value(const TimeValue& v, const TimeBasis& target, std::int64_t time_of_day);
std::vector<TimeValue> split_date_list(const ContentLine& line, const BlockZones& zones);
std::vector<std::string> split_text_list(const IcsComponent& c, std::string_view name);
std::string escape_text(std::string_view s);
std::string unescape_text(std::string_view s);

// ---- VTIMEZONE ----

std::optional<ZoneRules> read_vtimezone(const IcsComponent& c);
const IcsComponent* latest_block(const IcsComponent& c, std::string_view name);
std::optional<TransitionRule> rule_from_vtimezone_block(const IcsComponent& block);

// ---- VEVENT properties ----

struct VeventProps {
  std::vector<model::Attendee> attendees;
  std::optional<std::string> summary;
  std::optional<std::string> location;
  std::optional<std::string> description;
  std::optional<model::Addr> organizer;
  std::optional<std::int32_t> reminder_minutes;
  std::uint32_t sequence = 0;
  model::EventStatus status = model::EventStatus::Confirmed;
  model::Sensitivity sensitivity = model::Sensitivity::Normal;
  model::BusyStatus busy_status = model::BusyStatus::Busy;
  // The user's own state as this writer stores it (absent in foreign files).
  std::optional<std::uint8_t> stored_role;
  std::optional<model::MeetingResponse> stored_response;
  std::optional<bool> stored_rsvp;
};

struct WriteOptions {
  std::string prodid = "-//Orvix//Morvane//EN";
  std::int64_t dtstamp = 0;
  std::optional<ItipMethod> method;
};

struct VeventView {
  const Series& series;
  std::optional<std::int64_t> recurrence_id;
  std::int64_t start = 0;
  std::int64_t end = 0;
  const std::string& summary;
  const std::optional<std::string>& location;
  const std::optional<std::string>& description;
  const std::vector<model::Attendee>& attendees;
  std::uint32_t sequence = 0;
  std::optional<std::int32_t> reminder_minutes;
  model::EventStatus status;
  model::Sensitivity sensitivity;
  model::BusyStatus busy_status;
  std::optional<model::MeetingResponse> response;
  bool is_master = true;

  static VeventView master(const Series& s);
  static VeventView of_override(const Series& s, const Override& o);
};

// Folds at 75 octets and ends every line with CR LF. Callers hand it whole logical lines; any
// CR or LF inside a value must already have been escaped.
class IcsWriter {
 public:
  void reserve(std::size_t n) { out_.reserve(n); }
  void write_line(std::string_view line);
  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

VeventProps read_vevent_props(const IcsComponent& vevent);
void write_vevent(IcsWriter& w, const VeventView& view, const WriteOptions& opts);
std::string quote_param_value(std::string_view v);
std::string write_cal_address(std::string_view name, const model::Addr& addr, std::string_view extra);
// A zoned value in a repeated local hour (a fall-back day's) is written in UTC unless
// `utc_if_repeated` is false (a series' start, whose local time its rule repeats).
std::string write_date_prop(std::string_view name, std::int64_t value, const TimeBasis& basis,
                            bool utc_if_repeated = true);
std::string read_cal_address(std::string_view value);
model::Attendee read_attendee(const ContentLine& line);
bool is_utc_zone(const Zone& z);
std::string trigger_text(std::int32_t minutes);

// ---- reader ----

struct ParsedCalendar {
  std::vector<Series> series;
  std::vector<std::string> warnings;
  std::optional<std::string> prodid;
  std::map<std::string, std::pair<std::string, ZoneMatch>> zone_report;
  std::optional<ItipMethod> method;
};

struct OverrideCandidate {
  std::string uid;
  TimeValue recurrence_id;
  IcsComponent vevent;
};

struct MasterCandidate {
  Series series;
  VeventProps props;
};

CalResult<ParsedCalendar> parse_ics(std::string_view text, std::span<const std::string> own_addresses);
std::vector<const IcsComponent*> find_vcalendar_blocks(const std::vector<IcsComponent>& top);
std::vector<Series> build_block_series(std::vector<MasterCandidate> masters, std::vector<OverrideCandidate> overrides,
                                       const BlockZones& zones, std::span<const std::string> own_addresses);
Series apply_vevent_props(Series s, const VeventProps& props, std::span<const std::string> own_addresses);
Series apply_vevent_props(Series s, VeventProps&& props, std::span<const std::string> own_addresses);

// ---- writer ----

std::string write_ics(std::span<const Series> series, const WriteOptions& opts);
void write_vcalendar_header(IcsWriter& w, const WriteOptions& opts);
// One VTIMEZONE whose rules hold for the years first_year..last_year.
void write_vtimezone(IcsWriter& w, const Zone& zone, std::uint32_t first_year, std::uint32_t last_year);
// The VTIMEZONEs of the series' zones, through the last year any occurrence can fall in; an
// open-ended series is covered through the year after `now`.
void write_zone_timezones(IcsWriter& w, std::span<const Series> series, std::int64_t now);

}  // namespace morvane::calendar
