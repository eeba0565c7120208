#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "ratio.hpp"

namespace morvane::bench {
namespace {

std::vector<std::tuple<std::string, std::string, std::string>>& comparisons() {
  static std::vector<std::tuple<std::string, std::string, std::string>> list;
  return list;
}

std::vector<std::string>& report_order() {
  static std::vector<std::string> list;
  return list;
}
std::map<std::string, std::vector<double>>& reports() {
  static std::map<std::string, std::vector<double>> list;
  return list;
}

// Keeps the console output and records each repetition's time per iteration, in seconds.
class Recorder : public benchmark::ConsoleReporter {
 public:
  // Colour only when asked for (--benchmark_color=true): the reset code of the last row would
  // otherwise open the first ratio line, where "^ratio " does not find it.
  explicit Recorder(bool color) : ConsoleReporter(color ? OO_ColorTabular : OO_Tabular) {}
  std::map<std::string, std::vector<double>> per_iteration;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.iterations == 0 || r.error_occurred) continue;
      // Wall-clock time where the benchmark asks for it; CPU time otherwise, which is what a
      // single-threaded benchmark spends and is steadier on a shared machine.
      const std::string name = r.benchmark_name();
      const bool wall = name.find("/real_time") != std::string::npos || name.find("/manual_time") != std::string::npos;
      // In seconds: benchmarks compared with each other may report in different units.
      per_iteration[name].push_back((wall ? r.GetAdjustedRealTime() : r.GetAdjustedCPUTime()) /
                                    benchmark::GetTimeUnitMultiplier(r.time_unit));
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The range of the values over their median, in per cent.
double spread(const std::vector<double>& v) {
  const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  const double m = median(v);
  return m > 0 ? (*hi - *lo) / m * 100 : 0;
}

// With more than one run: the median, then the lowest and highest of the per-run ratios.
void print(const std::string& what, double ratio, const std::vector<double>& each) {
  if (each.size() > 1) {
    const auto [lo, hi] = std::minmax_element(each.begin(), each.end());
    std::printf("ratio %s: %.2fx (median of %zu runs, min %.2fx, max %.2fx, spread %.0f%%)\n", what.c_str(), ratio,
                each.size(), *lo, *hi, spread(each));
  } else {
    std::printf("ratio %s: %.2fx\n", what.c_str(), ratio);
  }
}

}  // namespace

void report(std::string what, double ratio) {
  auto& values = reports()[what];
  if (values.empty()) report_order().push_back(what);
  values.push_back(ratio);
}

void compare(std::string what, std::string ours, std::string peer) {
  comparisons().emplace_back(std::move(what), std::move(ours), std::move(peer));
}

}  // namespace morvane::bench

// Every ratio is the median over the repetitions (three unless --benchmark_repetitions says
// otherwise), printed with the spread of the per-repetition ratios so that noise can be judged.
int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  bool repetitions = false, color = false;
  for (int i = 1; i < argc; ++i) {
    repetitions |= std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0;
    color |= std::strcmp(argv[i], "--benchmark_color=true") == 0;
  }
  static char default_repetitions[] = "--benchmark_repetitions=3";
  if (!repetitions) args.insert(args.begin() + 1, default_repetitions);
  int n = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&n, args.data());
  morvane::bench::Recorder rec(color);
  benchmark::RunSpecifiedBenchmarks(&rec);
  benchmark::Shutdown();
  using morvane::bench::median;
  for (const auto& [what, ours, peer] : morvane::bench::comparisons()) {
    auto o = rec.per_iteration.find(ours);
    auto p = rec.per_iteration.find(peer);
    if (o == rec.per_iteration.end() || p == rec.per_iteration.end()) {
      std::printf("ratio %s: missing (%s did not run)\n", what.c_str(),
                  (o == rec.per_iteration.end() ? ours : peer).c_str());
      continue;
    }
    const double mo = median(o->second);
    if (mo <= 0) continue;
    // Repetition i of ours against repetition i of the peer, for the spread.
    std::vector<double> each;
    for (std::size_t i = 0; i < std::min(o->second.size(), p->second.size()); ++i)
      if (o->second[i] > 0) each.push_back(p->second[i] / o->second[i]);
    morvane::bench::print(what, median(p->second) / mo, each);
  }
  for (const auto& what : morvane::bench::report_order()) {
    const auto& values = morvane::bench::reports()[what];
    morvane::bench::print(what, median(values), values);
  }
  return 0;
}
