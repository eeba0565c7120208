// iCalendar parse and write of 10,000 recurring, zoned events against libical parsing and
// serialising the same text in the same run.
#include <benchmark/benchmark.h>
#include <libical/ical.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "morvane/calendar/ics.hpp"
#include "morvane/model/datetime.hpp"
#include "ratio.hpp"

namespace {
using namespace morvane;

constexpr std::int64_t kDay = 86'400'000;

std::vector<calendar::Series> make_series() {
  const char* zones[] = {"Europe/Berlin", "America/New_York", "Asia/Tokyo", "Australia/Sydney"};
  const char* rules[] = {"FREQ=WEEKLY;BYDAY=MO,WE,FR;COUNT=30", "FREQ=DAILY;INTERVAL=2", "FREQ=MONTHLY;BYMONTHDAY=15",
                         "FREQ=YEARLY;BYMONTH=6;BYMONTHDAY=1"};
  std::vector<calendar::Series> v;
  for (int i = 0; i < 10'000; ++i) {
    calendar::Series s;
    s.uid = "event-" + std::to_string(i) + "@bench";
    // Commas and semicolons need escaping in iCalendar text, and with SUMMARY: in front the line
    // passes 75 octets, so both escaping and folding get work.
    s.summary = "Meeting number " + std::to_string(i) + ", with commas; and a longer text to fold over the limit";
    s.location = "Room " + std::to_string(i % 40);
    // Zone and rule share the index i % 4, so each zone goes with one rule: event 5 recurs every
    // second day in New York.
    s.time_basis = calendar::TimeBasis::zoned(*calendar::iana_zone_by_name(zones[i % 4]));
    // Days run from 1 to 28 and hours from 8 to 16, so event 9 starts on 10 January at 08:00 UTC.
    s.start = model::days_from_civil(2026, 1, 1 + i % 28) * kDay + (8 + i % 9) * 3'600'000;
    s.end = s.start + 3'600'000;
    s.dtstamp = s.start;
    s.rrule = calendar::RRule::parse(rules[i % 4], {})->rule;
    s.exdates = {s.start + 7 * kDay};
    s.reminder_minutes = 15;
    v.push_back(std::move(s));
  }
  return v;
}

// Built on the first call and then shared by reference, so a call before a timed loop keeps the
// building out of the measurement.
const std::vector<calendar::Series>& series() {
  static const auto v = make_series();
  return v;
}
const std::string& text() {
  static const std::string t = [] {
    calendar::WriteOptions o;
    o.dtstamp = 0;
    return calendar::write_ics(series(), o);
  }();
  return t;
}

// Each benchmark makes the events and their text (once per process) before its timed loop.
void BM_OursParse(benchmark::State& state) {
  (void)text();
  for (auto _ : state) {
    auto r = calendar::parse_ics(text(), {});
    if (!r || r->series.size() != series().size()) std::abort();
    benchmark::DoNotOptimize(r->series.data());
  }
}
void BM_OursWrite(benchmark::State& state) {
  (void)series();
  calendar::WriteOptions o;
  for (auto _ : state) {
    auto t = calendar::write_ics(series(), o);
    benchmark::DoNotOptimize(t.data());
  }
}
void BM_LibicalParse(benchmark::State& state) {
  (void)text();
  for (auto _ : state) {
    icalcomponent* c = icalparser_parse_string(text().c_str());
    if (!c) std::abort();
    benchmark::DoNotOptimize(c);
    // Freed inside the loop, just as r is destroyed inside the loop of BM_OursParse, so both sides
    // pay for their teardown.
    icalcomponent_free(c);
  }
}
void BM_LibicalWrite(benchmark::State& state) {
  icalcomponent* c = icalparser_parse_string(text().c_str());
  for (auto _ : state) {
    // The _r form returns a buffer the caller owns, hence the free in each round.
    char* s = icalcomponent_as_ical_string_r(c);
    benchmark::DoNotOptimize(s);
    std::free(s);
  }
  icalcomponent_free(c);
}

// A parse takes a few hundred milliseconds: enough iterations per repetition to be judged.
BENCHMARK(BM_OursParse)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_LibicalParse)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_OursWrite)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_LibicalWrite)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Runs during static initialisation. The names must match the benchmarks' full names, including
// the /min_time:1.000 suffix that MinTime(1.0) adds, so a change there has to be repeated here.
const bool registered = [] {
  morvane::bench::compare("ics parse 10000 events vs libical", "BM_OursParse/min_time:1.000", "BM_LibicalParse/min_time:1.000");
  morvane::bench::compare("ics write 10000 events vs libical", "BM_OursWrite/min_time:1.000", "BM_LibicalWrite/min_time:1.000");
  return true;
}();

}  // namespace
