// The cached instance window of one store: the expanded occurrences of every series inside one
// window of time (event_instances, bounds under the key "cal.window"), replaced as one writer job
// and read back per range; plus the series that overlap a range when the cache cannot answer.
// The store expands nothing. Blocking calls, any thread but the writer's.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "morvane/model/calendar.hpp"
#include "morvane/model/error.hpp"
#include "morvane/store/reads.hpp"
#include "morvane/store/store.hpp"

namespace morvane::store {

struct InstanceWindow {
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::string zone;  // empty when none was recorded
  friend bool operator==(const InstanceWindow&, const InstanceWindow&) = default;
};

// One expanded occurrence as the calendar engine hands it over.
struct InstanceFill {
  std::int64_t event_id = 0;
  std::int64_t recurrence_id = 0;
  std::int64_t start = 0;
  std::int64_t end = 0;
  bool all_day = false;
  std::optional<model::Event> override_event;
};

// "start,end" as two base-10 signed integers; anything else is none.
std::optional<std::pair<std::int64_t, std::int64_t>> parse_window_value(std::string_view text);
DbResult<std::optional<InstanceWindow>> read_instance_window(Connection& conn);
model::Result<std::optional<InstanceWindow>> instance_window(Store& store);

std::string instances_insert_sql(std::size_t rows);
// Inserts the rows in chunks of 64 in primary-key order and raises "cal.max_dur"; answers the
// longest duration among them.
model::Result<std::int64_t> fill_instances(Connection& conn, std::vector<InstanceFill> rows);
model::Result<void> write_replace_instance_window(Store& store, std::int64_t start, std::int64_t end, std::string zone,
                                                  std::vector<std::pair<std::int64_t, std::int64_t>> drop,
                                                  std::vector<InstanceFill> rows);

// What a calendar answer was read at: the events' generation ("cal.gen") and the window.
struct CalendarState {
  std::int64_t generation = 0;
  std::optional<InstanceWindow> window;
  friend bool operator==(const CalendarState&, const CalendarState&) = default;
};
// Both read in one statement, so they belong together.
model::Result<CalendarState> calendar_state(Store& store);

// None when the window does not cover [start, end); the window is read in the same read
// transaction as the rows, so a concurrent write that gives up the window is never missed.
// `read_at`, when given, receives the state of that transaction.
model::Result<std::optional<std::vector<model::Event>>> instances_in_range(Store& store,
                                                                            std::optional<std::int64_t> folder_id,
                                                                            std::int64_t start, std::int64_t end,
                                                                            CalendarState* read_at = nullptr);
model::Result<std::vector<SeriesRow>> series_in_range(Store& store, std::optional<std::int64_t> folder_id,
                                                      std::int64_t start, std::int64_t end);

// One store's last calendar range answered from its instance cache, with the state it was read
// at. The same request at the same state has the same answer, because every event write raises
// the generation and a window change shows in the state.
class CalendarMemo {
 public:
  struct Key {
    CalendarState state;
    std::optional<std::int64_t> folder_id;
    std::int64_t start = 0;
    std::int64_t end = 0;
    friend bool operator==(const Key&, const Key&) = default;
  };
  // None unless the kept answer is for `key`; the kept events themselves, not a copy.
  std::optional<model::EventList> find(const Key& key) const;
  void keep(Key key, model::EventList answer);

 private:
  mutable std::mutex mu_;
  Key key_;
  std::optional<model::EventList> answer_;
};

// "cal.gen": raised by every write that adds, changes or removes an event, so that a cache
// write planned from an earlier read can tell that the events changed in between.
DbResult<void> bump_calendar_generation(Connection& conn);
DbResult<std::int64_t> read_calendar_generation(Connection& conn);

struct SeriesSnapshotRow {
  SeriesRow series;
  model::Event event;  // the stored event, as event_from_row reads it
};

// The window, the generation and the series of every folder overlapping [start, end) with
// their stored events, all read in one transaction.
struct CalendarSnapshot {
  std::optional<InstanceWindow> window;
  std::int64_t generation = 0;
  std::vector<SeriesSnapshotRow> rows;
};
model::Result<CalendarSnapshot> calendar_snapshot(Store& store, std::int64_t start, std::int64_t end);

}  // namespace morvane::store
