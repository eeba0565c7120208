// Occurrence expansion throughput of the calendar engine against libical's icalrecur_iterator,
// on the same rules over ten years. Both must produce the same dates before anything is timed
// (DTSTART matches every rule: libical leaves out a DTSTART its rule does not produce).
#include <benchmark/benchmark.h>
#include <libical/ical.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "morvane/calendar/series.hpp"
#include "morvane/model/datetime.hpp"

namespace {
using namespace morvane;

constexpr std::int64_t kDay = 86'400'000;
// 30 January 2026 is a Friday and the last weekday of its month (the 31st is a Saturday), so 09:00
// UTC on it fits the daily, weekly and BYSETPOS=-1 rules alike. Move it only to a day that does
// the same.
const std::int64_t kStart = model::days_from_civil(2026, 1, 30) * kDay + 9 * 3'600'000;
const std::int64_t kEnd = model::days_from_civil(2036, 1, 30) * kDay;

struct Rule {
  const char* label;
  const char* text;
};
const Rule kRules[] = {
    {"daily", "FREQ=DAILY"},
    {"weekly_byday", "FREQ=WEEKLY;BYDAY=MO,WE,FR"},
    {"monthly_bysetpos", "FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1"},
};

// The text must be a rule the parser accepts, as its result is dereferenced directly.
calendar::Series make_series(const char* text) {
  calendar::Series s;
  s.uid = "bench";
  s.start = kStart;
  s.end = kStart + 3'600'000;
  s.rrule = calendar::RRule::parse(text, {})->rule;
  return s;
}

std::vector<std::int64_t> ours(const calendar::Series& s, const calendar::Zone& utc) {
  std::vector<std::int64_t> out;
  auto it = s.occurrences(kStart, kEnd, utc);
  while (auto o = it.next()) out.push_back(o->start);
  return out;
}

std::vector<std::int64_t> libical(const char* text) {
  // UNTIL is inclusive, so it is set one second before kEnd to keep out a start at kEnd itself.
  const std::string until = std::string(text) + ";UNTIL=" + model::format_ical_utc(kEnd - 1000);
  icalrecurrencetype rule = icalrecurrencetype_from_string(until.c_str());
  icaltimetype start = icaltime_from_string(model::format_ical_utc(kStart).c_str());
  icalrecur_iterator* it = icalrecur_iterator_new(rule, start);
  std::vector<std::int64_t> out;
  // The fields are turned back into milliseconds since 1970, read as UTC, so the list compares
  // directly with the one from ours().
  for (icaltimetype t = icalrecur_iterator_next(it); !icaltime_is_null_time(t); t = icalrecur_iterator_next(it))
    out.push_back((model::days_from_civil(t.year, static_cast<unsigned>(t.month), static_cast<unsigned>(t.day)) * 86400 +
                   t.hour * 3600 + t.minute * 60 + t.second) * 1000);
  icalrecur_iterator_free(it);
  return out;
}

void BM_Ours(benchmark::State& state, const char* text) {
  const auto s = make_series(text);
  const auto utc = calendar::Zone::utc();
  std::size_t n = 0;
  for (auto _ : state) {
    auto v = ours(s, utc);
    n += v.size();
    benchmark::DoNotOptimize(v.data());
  }
  // n adds up over all iterations, and kIsRate divides it by the elapsed time.
  state.counters["occurrences/s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}

void BM_Libical(benchmark::State& state, const char* text) {
  std::size_t n = 0;
  for (auto _ : state) {
    auto v = libical(text);
    n += v.size();
    benchmark::DoNotOptimize(v.data());
  }
  state.counters["occurrences/s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}

// Prints as usual and also keeps each run's time under its benchmark name, so main can work out
// ratios afterwards. With repetitions, a later run overwrites an earlier one of the same name.
class Recorder : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) times[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};
}  // namespace

int main(int argc, char** argv) {
  const auto utc = calendar::Zone::utc();
  for (const auto& r : kRules) {
    const auto a = ours(make_series(r.text), utc);
    const auto b = libical(r.text);
    // Compares every start in order, not just the counts the message prints.
    if (a != b) {
      std::fprintf(stderr, "%s: dates differ (%zu against %zu)\n", r.label, a.size(), b.size());
      return 1;
    }
    benchmark::RegisterBenchmark((std::string("ours/") + r.label).c_str(), BM_Ours, r.text);
    benchmark::RegisterBenchmark((std::string("libical/") + r.label).c_str(), BM_Libical, r.text);
  }
  benchmark::Initialize(&argc, argv);
  Recorder rec;
  benchmark::RunSpecifiedBenchmarks(&rec);
  for (const auto& r : kRules) {
    // A benchmark left out by a command-line filter has no entry; operator[] then yields 0, and
    // the check on ours_t skips the division. The ratio is libical's time over ours, so 300 ns
    // against 100 ns prints 3.00x.
    const double ours_t = rec.times[std::string("ours/") + r.label];
    const double peer_t = rec.times[std::string("libical/") + r.label];
    if (ours_t > 0) std::printf("ratio expand %s vs libical: %.2fx\n", r.label, peer_t / ours_t);
  }
  return 0;
}
