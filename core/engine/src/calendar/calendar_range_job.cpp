#include "calendar/calendar_range_job.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>
#include <variant>

#include "morvane/calendar/ics.hpp"
#include "morvane/calendar/instance_window.hpp"
#include "morvane/calendar/series.hpp"
#include "morvane/runtime/trace.hpp"
#include "morvane/store/db_error.hpp"
#include "morvane/store/folders.hpp"
#include "morvane/store/instances.hpp"

namespace morvane::engine {

using model::Result;

namespace {

std::optional<calendar::Series> first_series(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto parsed = calendar::parse_ics(*text, {});
  if (!parsed || parsed->series.empty()) return std::nullopt;
  return std::move(parsed->series.front());
}

std::optional<calendar::TimeRange> as_range(const std::optional<store::InstanceWindow>& w) {
  if (!w) return std::nullopt;
  return calendar::TimeRange{w->start, w->end};
}

struct ParsedSeries {
  store::SeriesRow row;   // its series_json moved out
  model::Event event;     // the stored event, the base of every occurrence of the series
  calendar::Series series;
};
using ParsedSet = std::vector<ParsedSeries>;

bool overlaps(const store::SeriesRow& row, std::int64_t start, std::int64_t end) {
  return row.span_start < end && (!row.span_end || *row.span_end > start);
}

// The cache rows of the plan's fill ranges.
std::vector<store::InstanceFill> fill_rows(const ParsedSet& set, std::int64_t account_id,
                                           const calendar::InstanceWindowPlan& plan) {
  const calendar::Zone utc = calendar::Zone::utc();
  std::vector<store::InstanceFill> rows;
  for (const auto& range : plan.fill) {
    for (const ParsedSeries& p : set) {
      if (!overlaps(p.row, range.start, range.end)) continue;
      calendar::Occurrences it = p.series.occurrences(range.start, range.end, utc);
      for (const auto& occ : calendar::collect_occurrences(it, kMaxOccurrences)) {
        store::InstanceFill f;
        f.event_id = p.row.id;
        f.recurrence_id = occ.recurrence_id;
        f.start = occ.start;
        f.end = occ.end;
        f.all_day = occ.all_day;
        if (occ.source.kind == calendar::OccurrenceSource::Kind::Override) {
          f.override_event = p.series.instance_event(occ, p.row.id, account_id, p.row.folder_id, utc);
        }
        rows.push_back(std::move(f));
      }
    }
  }
  return rows;
}

// Queues the cache write of a range answered from `set`, read together with the window
// `planned_from` and the events' `generation`. The writer expands the fill ranges and replaces
// the window, unless another fill moved the window or an event was written since that read:
// the rows would then be stale or overlap that fill's, so nothing is written and a later range
// fills again. Nobody waits for it; a failure is traced and leaves the window as it was.
void queue_fill(store::Store& st, std::optional<calendar::TimeRange> planned_from, std::int64_t generation,
                const calendar::InstanceWindowPlan& plan, std::shared_ptr<const ParsedSet> set) {
  const std::int64_t account = st.account_id();
  (void)st.submit(
      store::WriteQueue::Foreground, false,
      [planned_from, generation, plan, account, set = std::move(set)](store::Connection& conn) -> Result<void> {
        auto body = [&]() -> Result<void> {
          auto now = store::read_instance_window(conn);
          if (!now) return std::unexpected(store::map_sql_error(now.error()));
          if (as_range(*now) != planned_from) return {};
          auto gen = store::read_calendar_generation(conn);
          if (!gen) return std::unexpected(store::map_sql_error(gen.error()));
          if (*gen != generation) return {};
          for (const auto& d : plan.drop) {
            auto del = conn.prepare_cached("DELETE FROM event_instances WHERE start >= ?1 AND start < ?2");
            if (!del) return std::unexpected(store::map_sql_error(del.error()));
            if (auto r = (*del)->bind_all(d.start, d.end); !r) return std::unexpected(store::map_sql_error(r.error()));
            if (auto r = (*del)->exec(); !r) return std::unexpected(store::map_sql_error(r.error()));
          }
          if (auto r = store::fill_instances(conn, fill_rows(*set, account, plan)); !r) return std::unexpected(r.error());
          if (auto r = store::kv_set_job(conn, "cal.window", fmt::format("{},{}", plan.window_start, plan.window_end));
              !r)
            return r;
          return store::kv_set_job(conn, "cal.zone", "UTC");
        };
        auto r = body();
        if (!r) {
          runtime::trace(runtime::TraceLevel::Warn, "calendar",
                         fmt::format("instance cache fill failed: {}", r.error().message),
                         {{"account", std::to_string(account)}});
        }
        return r;
      });
}

// One occurrence of the answer before its event is made.
struct AnswerRow {
  std::int64_t start, end, event_id, recurrence_id;
  const ParsedSeries* series;
  calendar::Occurrence occ;
};

// The range of one store expanded from one read, with the rows, order and fields the cache
// gives: the stored event with the occurrence's times for the series' own occurrences, the
// override's event for a replaced one, sorted by start, end, event and recurrence id.
std::vector<model::Event> answer_rows(const ParsedSet& set, std::int64_t account_id,
                                      std::optional<std::int64_t> folder, std::int64_t start, std::int64_t end) {
  const calendar::Zone utc = calendar::Zone::utc();
  std::vector<AnswerRow> rows;
  for (const ParsedSeries& p : set) {
    if (folder && p.row.folder_id != *folder) continue;
    if (!overlaps(p.row, start, end)) continue;
    calendar::Occurrences it = p.series.occurrences(start, end, utc);
    for (const auto& occ : calendar::collect_occurrences(it, kMaxOccurrences)) {
      if (!(occ.start < end && occ.end > start)) continue;
      rows.push_back(AnswerRow{occ.start, occ.end, p.row.id, occ.recurrence_id, &p, occ});
    }
  }
  std::sort(rows.begin(), rows.end(), [](const AnswerRow& a, const AnswerRow& b) {
    return std::tie(a.start, a.end, a.event_id, a.recurrence_id) < std::tie(b.start, b.end, b.event_id, b.recurrence_id);
  });
  std::vector<model::Event> out;
  out.reserve(rows.size());
  for (const AnswerRow& r : rows) {
    const ParsedSeries& p = *r.series;
    if (r.occ.source.kind == calendar::OccurrenceSource::Kind::Override) {
      out.push_back(p.series.instance_event(r.occ, p.row.id, account_id, p.row.folder_id, utc));
    } else {
      out.push_back(p.event);
    }
    model::Event& ev = out.back();
    ev.id = p.row.id;
    ev.account_id = account_id;
    ev.start = r.start;
    ev.end = r.end;
    ev.all_day = r.occ.all_day;
    // As the cache: a single event is no occurrence of anything, and the stored event of a
    // series with added dates only carries no rule, so it reads as single too.
    if (ev.recurrence) {
      ev.occurrence_start = r.recurrence_id;
    } else {
      ev.occurrence_start.reset();
    }
  }
  return out;
}

// A range the cache cannot answer: read the series once, answer from their expansion, and
// leave the cache write to the writer afterwards.
Result<std::vector<model::Event>> answer_and_queue_fill(store::Store& st, std::optional<std::int64_t> folder,
                                                        std::int64_t start, std::int64_t end,
                                                        const std::optional<store::InstanceWindow>& cached) {
  const auto planned_from = as_range(cached);
  const auto plan = calendar::plan_instance_window(start, end, kInstanceCachePad, planned_from);
  std::int64_t lo = start, hi = end;
  for (const auto& f : plan.fill) {
    lo = std::min(lo, f.start);
    hi = std::max(hi, f.end);
  }
  auto snap = store::calendar_snapshot(st, lo, hi);
  if (!snap) return std::unexpected(std::move(snap.error()));
  auto set = std::make_shared<ParsedSet>();
  set->reserve(snap->rows.size());
  for (auto& r : snap->rows) {
    auto s = first_series(r.series.series_json);
    if (!s) continue;
    r.series.series_json.reset();
    set->push_back(ParsedSeries{std::move(r.series), std::move(r.event), std::move(*s)});
  }
  std::vector<model::Event> out = answer_rows(*set, st.account_id(), folder, start, end);
  // A window moved since `cached` was read belongs to another fill, which answers for itself.
  if (!plan.fill.empty() && as_range(snap->window) == planned_from) {
    queue_fill(st, planned_from, snap->generation, plan, std::move(set));
  }
  return out;
}

}  // namespace

Result<model::EventList> calendar_range_job(std::optional<std::int64_t> folder,
                                            std::vector<std::shared_ptr<store::Store>> stores, std::int64_t start,
                                            std::int64_t end) {
  // A store's answer: the events its memo keeps (shared), or events of this request alone.
  using StoreAnswer = std::variant<model::EventList, std::vector<model::Event>>;
  const auto size_of = [](const StoreAnswer& a) { return std::visit([](const auto& v) { return v.size(); }, a); };
  std::vector<StoreAnswer> answers;
  answers.reserve(stores.size());
  for (const auto& sp : stores) {
    store::Store& st = *sp;
    auto state = store::calendar_state(st);
    if (!state) return std::unexpected(std::move(state.error()));
    std::optional<StoreAnswer> events;
    std::optional<store::InstanceWindow> window = std::move(state->window);
    store::CalendarMemo& memo = st.calendar_memo();
    if (auto kept = memo.find({store::CalendarState{state->generation, window}, folder, start, end})) {
      events.emplace(std::move(*kept));
    } else if (window && calendar::plan_instance_window(start, end, kInstanceCachePad, as_range(window)).fill.empty()) {
      store::CalendarState read_at;
      auto read = store::instances_in_range(st, folder, start, end, &read_at);
      if (!read) return std::unexpected(std::move(read.error()));
      if (*read) {
        // As the expansion: a single event is no occurrence of anything. The cached row carries
        // no rule, so a series with added dates only reads as single here.
        for (model::Event& ev : **read) {
          if (!ev.recurrence) ev.occurrence_start.reset();
        }
        if ((*read)->size() <= kMemoMaxEvents) {
          model::EventList list(std::move(**read));
          memo.keep({std::move(read_at), folder, start, end}, list);
          events.emplace(std::move(list));
        } else {
          events.emplace(std::move(**read));
        }
      } else {
        // The window was given up since it was read.
        auto again = store::instance_window(st);
        if (!again) return std::unexpected(std::move(again.error()));
        window = std::move(*again);
      }
    }
    if (!events) {
      auto direct = answer_and_queue_fill(st, folder, start, end, window);
      if (!direct) return std::unexpected(std::move(direct.error()));
      events.emplace(std::move(*direct));
    }
    if (size_of(*events) > 0) answers.push_back(std::move(*events));
  }
  const auto as_list = [](StoreAnswer&& a) {
    if (auto* own = std::get_if<std::vector<model::Event>>(&a)) return model::EventList(std::move(*own));
    return std::get<model::EventList>(std::move(a));
  };
  // One store's answer comes sorted already, and is given as it is.
  if (answers.empty()) return model::EventList();
  if (answers.size() == 1) return as_list(std::move(answers.front()));
  std::size_t total = 0;
  for (const auto& a : answers) total += size_of(a);
  std::vector<model::Event> out;
  out.reserve(total);
  for (auto& a : answers) {
    if (auto* own = std::get_if<std::vector<model::Event>>(&a)) {
      out.insert(out.end(), std::make_move_iterator(own->begin()), std::make_move_iterator(own->end()));
    } else {
      const auto& kept = std::get<model::EventList>(a);
      out.insert(out.end(), kept.begin(), kept.end());
    }
  }
  const auto by_start = [](const model::Event& a, const model::Event& b) { return a.start < b.start; };
  if (!std::is_sorted(out.begin(), out.end(), by_start)) std::stable_sort(out.begin(), out.end(), by_start);
  return model::EventList(std::move(out));
}

}  // namespace morvane::engine
