/*
 * Answers a calendar range from one or more stores, using a cached window of expanded instances
 * kept in each. For each store a plan compares the request with the cached window; missing parts
 * are expanded from the stored iCalendar texts and written back before the cache is read. If the
 * cache still gives no answer, the range is expanded directly without storing anything. A failed
 * cache write is only logged, while a failed read ends the whole job. Both ways expand in UTC, and
 * the events of all stores are merged in order of start.
 */
#include "morvane/engine/calendar_range_job.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "morvane/calendar/ics.hpp"
#include "morvane/calendar/instance_window.hpp"
#include "morvane/calendar/series.hpp"
#include "morvane/engine/trace.hpp"
#include "morvane/store/db_error.hpp"
#include "morvane/store/folders.hpp"
#include "morvane/store/instances.hpp"

namespace morvane::engine {

using model::Result;

namespace {

// Gives none for an absent, unparsable or empty text. Both expansions then skip that row, so one
// bad event does not cost the user the whole range.
std::optional<calendar::Series> first_series(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto parsed = calendar::parse_ics(*text, {});
  if (!parsed || parsed->series.empty()) return std::nullopt;
  return std::move(parsed->series.front());
}

// Makes the stored window comparable with the planned one, keeping "no window yet" as a value of
// its own.
std::optional<calendar::TimeRange> as_range(const std::optional<store::InstanceWindow>& w) {
  if (!w) return std::nullopt;
  return calendar::TimeRange{w->start, w->end};
}

// Replaces the window's instances with `rows` unless another fill moved the window since
// `planned_from` was read: its rows may then overlap these, so this fill writes nothing and the
// range is answered from what that fill left (or expanded directly).
Result<void> write_fill(store::Store& st, std::optional<calendar::TimeRange> planned_from,
                        const calendar::InstanceWindowPlan& plan, std::vector<store::InstanceFill> rows) {
  return st.write(
      store::WriteQueue::Foreground, false,
      [planned_from, plan, rows = std::move(rows)](store::Connection& conn) mutable -> Result<void> {
        // The window is read again inside the write job, as another fill may have run between
        // planning and this point.
        auto now = store::read_instance_window(conn);
        if (!now) return std::unexpected(store::map_sql_error(now.error()));
        // Two absent windows compare equal, so the very first fill passes. Giving way to another
        // fill counts as success.
        if (as_range(*now) != planned_from) return {};
        for (const auto& d : plan.drop) {
          // The end is exclusive: dropping 100 to 200 deletes an instance starting at 100 and
          // keeps one starting at 200.
          auto del = conn.prepare_cached("DELETE FROM event_instances WHERE start >= ?1 AND start < ?2");
          if (!del) return std::unexpected(store::map_sql_error(del.error()));
          if (auto r = (*del)->bind_all(d.start, d.end); !r) return std::unexpected(store::map_sql_error(r.error()));
          if (auto r = (*del)->exec(); !r) return std::unexpected(store::map_sql_error(r.error()));
        }
        if (auto r = store::fill_instances(conn, std::move(rows)); !r) return std::unexpected(r.error());
        // The window is recorded after its rows, and each earlier failure returns first, so it
        // does not claim a range whose instances were not written. The value is both bounds as
        // text, such as 100,900.
        if (auto r = store::kv_set_job(conn, "cal.window", fmt::format("{},{}", plan.window_start, plan.window_end));
            !r)
          return r;
        return store::kv_set_job(conn, "cal.zone", "UTC");
      });
}

// Expands everything into memory first and hands the finished rows to one write, so parsing does
// not hold up the store's write queue.
Result<void> fill_store(store::Store& st, const std::optional<store::InstanceWindow>& cached,
                        const calendar::InstanceWindowPlan& plan) {
  const calendar::Zone utc = calendar::Zone::utc();
  std::vector<store::InstanceFill> rows;
  for (const auto& range : plan.fill) {
    // No folder filter, even if the request had one: the window is kept per store, and filling it
    // for one folder would mark the others' events as covered too.
    auto series = store::series_in_range(st, std::nullopt, range.start, range.end);
    if (!series) return std::unexpected(std::move(series.error()));
    for (const auto& row : *series) {
      auto s = first_series(row.series_json);
      if (!s) continue;
      calendar::Occurrences it = s->occurrences(range.start, range.end, utc);
      for (const auto& occ : calendar::collect_occurrences(it, kMaxOccurrences)) {
        store::InstanceFill f;
        f.event_id = row.id;
        f.recurrence_id = occ.recurrence_id;
        f.start = occ.start;
        f.end = occ.end;
        f.all_day = occ.all_day;
        // Only an overridden occurrence carries a full event of its own, since its fields may
        // differ from the master's. The others store just their times.
        if (occ.source.kind == calendar::OccurrenceSource::Kind::Override) {
          f.override_event = s->instance_event(occ, row.id, st.account_id(), row.folder_id, utc);
        }
        rows.push_back(std::move(f));
      }
    }
  }
  // The cache only saves work, so a failed write is logged and the job goes on; the range can
  // still be expanded directly.
  if (auto w = write_fill(st, as_range(cached), plan, std::move(rows)); !w) {
    trace(TraceLevel::Warn, "calendar", fmt::format("instance cache fill failed: {}", w.error().message),
          {{"account", std::to_string(st.account_id())}});
  }
  return {};
}

// Filtering by folder is fine here because nothing is cached. The cost is that the series are
// parsed and expanded on each call.
Result<std::vector<model::Event>> expand_directly(store::Store& st, std::optional<std::int64_t> folder,
                                                  std::int64_t start, std::int64_t end) {
  const calendar::Zone utc = calendar::Zone::utc();
  auto series = store::series_in_range(st, folder, start, end);
  if (!series) return std::unexpected(std::move(series.error()));
  std::vector<model::Event> out;
  for (const auto& row : *series) {
    auto s = first_series(row.series_json);
    if (!s) continue;
    // Added dates make a series recurring even without a rule.
    const bool recurring = s->rrule.has_value() || !s->rdates.empty();
    calendar::Occurrences it = s->occurrences(start, end, utc);
    for (const auto& occ : calendar::collect_occurrences(it, kMaxOccurrences)) {
      model::Event ev = s->instance_event(occ, row.id, st.account_id(), row.folder_id, utc);
      // A start left on a single event would make edit_target, when no scope is named, take a
      // later edit for an occurrence edit.
      if (!recurring) ev.occurrence_start.reset();
      out.push_back(std::move(ev));
    }
  }
  return out;
}

}  // namespace

Result<std::vector<model::Event>> calendar_range_job(std::optional<std::int64_t> folder,
                                                     std::vector<std::shared_ptr<store::Store>> stores,
                                                     std::int64_t start, std::int64_t end) {
  std::vector<model::Event> out;
  for (const auto& sp : stores) {
    store::Store& st = *sp;
    auto cached = store::instance_window(st);
    if (!cached) return std::unexpected(std::move(cached.error()));
    const auto plan = calendar::plan_instance_window(start, end, kInstanceCachePad, as_range(*cached));
    // A store without a window is filled even if the plan lists no ranges, so that the window gets
    // recorded.
    if (!*cached || !plan.fill.empty()) {
      if (auto r = fill_store(st, *cached, plan); !r) return std::unexpected(std::move(r.error()));
    }
    auto events = store::instances_in_range(st, folder, start, end);
    if (!events) return std::unexpected(std::move(events.error()));
    // The outer result tells a read error, the inner optional whether the cache could answer. An
    // empty list is an answer; only an absent one leads to the direct expansion.
    if (*events) {
      // As the direct expansion: a single event is no occurrence of anything. The cached row
      // carries no rule, so a series with added dates only (which ActiveSync cannot carry) reads
      // as single here.
      for (model::Event& ev : **events) {
        if (!ev.recurrence) ev.occurrence_start.reset();
      }
      out.insert(out.end(), std::make_move_iterator((*events)->begin()), std::make_move_iterator((*events)->end()));
      continue;
    }
    auto direct = expand_directly(st, folder, start, end);
    if (!direct) return std::unexpected(std::move(direct.error()));
    out.insert(out.end(), std::make_move_iterator(direct->begin()), std::make_move_iterator(direct->end()));
  }
  const auto by_start = [](const model::Event& a, const model::Event& b) { return a.start < b.start; };
  // One store's cached answer comes sorted already.
  if (!std::is_sorted(out.begin(), out.end(), by_start)) std::stable_sort(out.begin(), out.end(), by_start);
  return out;
}

}  // namespace morvane::engine
