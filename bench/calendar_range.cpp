// calendar_range through the engine over a store of 500 series (daily, weekly with excluded
// dates and moved occurrences, monthly on the second Tuesday) for a six-week view: the first
// request, answered from the expansion of the series (the instance cache write it queues runs
// on the store's writer after the answer, outside the timing), and a repeated request answered
// from the cache; against libical reading the same iCalendar texts and expanding them over the
// same view (icalcomponent_foreach_recurrence), in the same run.
#include <benchmark/benchmark.h>
#include <libical/ical.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "morvane/calendar/series.hpp"
#include "morvane/engine/engine.hpp"
#include "morvane/engine/secrets.hpp"
#include "morvane/store/db_error.hpp"
#include "morvane/store/events.hpp"
#include "morvane/testing/temp_dir.hpp"

#include "calendar/calendar_ops.hpp"
#include "lanes/account_runtime.hpp"
#include "lanes/lanes.hpp"
#include "ratio.hpp"

namespace {
using namespace morvane;

constexpr std::int64_t kHour = 3'600'000;
constexpr std::int64_t kDay = 24 * kHour;
constexpr std::int64_t kWeek = 7 * kDay;
constexpr std::int64_t kJan1 = 1'704'067'200'000;  // Monday 2024-01-01T00:00:00Z
constexpr int kSeries = 500;
// The view: six weeks from 4 March 2024.
constexpr std::int64_t kViewStart = kJan1 + 63 * kDay;
// 4 March 2024 is 63 days after 1 January (31 + 29 + 3) and a Monday, so the view ends at 00:00
// UTC on Monday 15 April.
constexpr std::int64_t kViewEnd = kViewStart + 6 * kWeek;

// The index decides the shape: i % 3 the rule, i % 10 the first day and i % 9 the hour. Series 10
// is weekly from 1 January at 09:00 UTC. All start by 10 January, before the view opens.
calendar::Series make_series(int i) {
  model::EventInput in;
  in.subject = "Series " + std::to_string(i);
  in.location = "Room " + std::to_string(i % 17);
  in.start = kJan1 + (i % 10) * kDay + (8 + i % 9) * kHour;
  in.end = in.start + kHour;
  model::Recurrence r;
  switch (i % 3) {
    case 0: r.freq = model::Freq::Daily; break;
    case 1:
      r.freq = model::Freq::Weekly;
      r.by_day = {model::Weekday::Mon, model::Weekday::Wed, model::Weekday::Fri};
      break;
    default:
      r.freq = model::Freq::MonthlyNth;
      r.by_day = {model::Weekday::Tue};
      r.week_of_month = 2;
      break;
  }
  in.recurrence = r;
  auto s = calendar::Series::from_input(in, nullptr, "bench-" + std::to_string(i) + "@morvane", std::nullopt);
  if (!s) {
    std::fprintf(stderr, "series %d: %s\n", i, s.error().display().c_str());
    std::exit(1);
  }
  if (i % 3 == 1) {
    // Excluded dates and a moved occurrence inside the view.
    auto occ = s->expand(kViewStart, kViewEnd, calendar::Zone::utc());
    // Three days a week over six weeks give 18 occurrences, so the guard holds for the indexes
    // used here.
    if (occ.size() > 4) {
      // occ was taken before these changes, so its indexes still mean the unedited list. Dropping
      // 1 and 3 leaves 16; number 2 moves two hours later on the same day and still counts once.
      s->exdates.push_back(occ[1].recurrence_id);
      s->exdates.push_back(occ[3].recurrence_id);
      calendar::Override o;
      o.recurrence_id = occ[2].recurrence_id;
      o.start = occ[2].start + 2 * kHour;
      o.end = o.start + kHour;
      o.summary = "Moved";
      s->overrides.push_back(o);
    }
  }
  return *s;
}

struct World {
  // Declared first, so it is destroyed last, after the store and engine handles below have been
  // released.
  morvane::testing::TempDir dir{"morvane-bench-calrange"};
  std::shared_ptr<engine::Engine> engine;
  std::shared_ptr<store::Store> store;
  std::vector<std::string> texts;
  std::size_t expected = 0;

  World() {
    engine::EngineConfig c;
    c.data_dir = dir.path() / "data";
    c.app_version = "bench";
    c.git_commit = "bench";
    c.secrets = std::make_shared<engine::MemorySecrets>();
    c.start_tasks = false;
    auto e = engine::Engine::start(std::move(c));
    if (!e) {
      std::fprintf(stderr, "engine: %s\n", e.error().message.c_str());
      std::exit(1);
    }
    engine = *e;
    auto all = engine->stores().all();
    if (all.empty()) std::exit(1);
    store = all.front();
    // write waits for the job and returns its result, here the row id of the folder that the
    // events are filed in.
    auto folder = store->write(store::WriteQueue::Foreground, false, [](store::Connection& conn) -> model::Result<std::int64_t> {
      if (auto r = conn.exec("INSERT INTO folders(name, kind, local) VALUES ('Calendar', 'calendar', 1)"); !r)
        return std::unexpected(store::map_sql_error(r.error()));
      return conn.last_insert_rowid();
    });
    if (!folder) std::exit(1);
    for (int i = 0; i < kSeries; ++i) {
      const calendar::Series s = make_series(i);
      const model::Event ev = engine::event_for_series(s, store->account_id(), *folder);
      const store::SeriesColumns columns = engine::series_columns(s);
      // Despite its name the column holds iCalendar text, which BM_LibicalExpand hands to
      // libical's parser.
      texts.push_back(*columns.series_json);
      if (!store::write_upsert_event(*store, ev, std::nullopt, columns, std::nullopt)) std::exit(1);
      // Counted straight from the series and not through the engine, so check() has a separate
      // figure to compare with. A daily series adds 42, a weekly one 16 and a monthly one 2 (12
      // March and 9 April).
      expected += s.expand(kViewStart, kViewEnd, calendar::Zone::utc()).size();
    }
  }
  ~World() { engine->shutdown(); }

  std::size_t range() {
    model::CalendarRangeReq req;
    req.start = kViewStart;
    req.end = kViewEnd;
    // Runs the coroutine on the interactive lane and blocks this thread on the future, so the
    // measured time includes the hand-over between threads.
    auto f = boost::asio::co_spawn(engine->lanes().executor(engine::lane::interactive), engine->calendar_range(req),
                                   boost::asio::use_future);
    auto r = f.get();
    if (!r) {
      std::fprintf(stderr, "calendar_range: %s\n", r.error().message.c_str());
      std::exit(1);
    }
    return r->size();
  }
  // Waits for the cache write the last range queued: the writer runs its jobs in order.
  void cache_written() {
    auto r = store->write(store::WriteQueue::Foreground, false, [](store::Connection&) -> model::Result<void> { return {}; });
    if (!r) std::exit(1);
  }
  void forget_window() {
    // Only the window marker goes; without it the next range is answered from the series again.
    // The job queues behind the last range's cache write, which would otherwise bring the marker
    // back. Deleting a missing row is no error.
    auto r = store->write(store::WriteQueue::Foreground, false, [](store::Connection& conn) -> model::Result<void> {
      if (auto e = conn.exec("DELETE FROM kv WHERE key = 'cal.window'"); !e) return std::unexpected(store::map_sql_error(e.error()));
      return {};
    });
    if (!r) std::exit(1);
  }
};

// One world serves the benchmarks here and is built on the first call, so each one fetches it
// before its timed loop.
World& world() {
  static World w;
  return w;
}

void check(benchmark::State& state, std::size_t got) {
  if (got != world().expected) state.SkipWithError("wrong number of occurrences");
  state.counters["occurrences"] = static_cast<double>(got);
}

void BM_CalendarRangeFill(benchmark::State& state) {
  World& w = world();
  std::size_t got = 0;
  for (auto _ : state) {
    state.PauseTiming();
    w.forget_window();  // after the last range's cache write
    state.ResumeTiming();
    got = w.range();
  }
  check(state, got);
}
// Wall time is used because the work runs on the engine's threads, and CPU time of the benchmark's
// own thread would leave it out.
BENCHMARK(BM_CalendarRangeFill)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CalendarRangeHit(benchmark::State& state) {
  World& w = world();
  w.range();
  // Without this wait the first timed ranges could come before the cache write and be answered by
  // expansion.
  w.cache_written();
  std::size_t got = 0;
  for (auto _ : state) got = w.range();
  check(state, got);
}
BENCHMARK(BM_CalendarRangeHit)->Unit(benchmark::kMillisecond)->UseRealTime();

void count_one(icalcomponent*, struct icaltime_span*, void* data) { ++*static_cast<std::size_t*>(data); }

void BM_LibicalExpand(benchmark::State& state) {
  World& w = world();
  const icaltimetype from = icaltime_from_timet_with_zone(kViewStart / 1000, 0, icaltimezone_get_utc_timezone());
  const icaltimetype to = icaltime_from_timet_with_zone(kViewEnd / 1000, 0, icaltimezone_get_utc_timezone());
  std::size_t got = 0;
  for (auto _ : state) {
    // Reset for each pass, so the counter shows one pass and not the sum over iterations.
    got = 0;
    for (const std::string& text : w.texts) {
      icalcomponent* cal = icalparser_parse_string(text.c_str());
      for (icalcomponent* ev = icalcomponent_get_first_component(cal, ICAL_VEVENT_COMPONENT); ev;
           ev = icalcomponent_get_next_component(cal, ICAL_VEVENT_COMPONENT)) {
        // Overrides stand in for the occurrence they replace, as in our expansion.
        if (icalcomponent_get_first_property(ev, ICAL_RECURRENCEID_PROPERTY)) continue;
        icalcomponent_foreach_recurrence(ev, from, to, count_one, &got);
      }
      icalcomponent_free(cal);
    }
    benchmark::DoNotOptimize(got);
  }
  state.counters["occurrences"] = static_cast<double>(got);
}
BENCHMARK(BM_LibicalExpand)->Unit(benchmark::kMillisecond)->UseRealTime();

// The /real_time ending comes from UseRealTime and is part of the full benchmark names. The second
// pair sets two of our own paths side by side: repeated requests against first ones.
const bool registered = [] {
  bench::compare("calendar-range-fill-vs-libical", "BM_CalendarRangeFill/real_time", "BM_LibicalExpand/real_time");
  bench::compare("calendar-range-hit-vs-fill", "BM_CalendarRangeHit/real_time", "BM_CalendarRangeFill/real_time");
  return true;
}();

}  // namespace
