#include <benchmark/benchmark.h>

#include <cstdio>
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

// Keeps the console output and records each run's time per iteration, in seconds.
class Recorder : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> per_iteration;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
      // In seconds: benchmarks compared with each other may report in different units.
      per_iteration[r.benchmark_name()] = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

namespace {
std::vector<std::pair<std::string, double>>& reports() {
  static std::vector<std::pair<std::string, double>> list;
  return list;
}
}  // namespace

void report(std::string what, double ratio) { reports().emplace_back(std::move(what), ratio); }

void compare(std::string what, std::string ours, std::string peer) {
  comparisons().emplace_back(std::move(what), std::move(ours), std::move(peer));
}

}  // namespace morvane::bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  morvane::bench::Recorder rec;
  benchmark::RunSpecifiedBenchmarks(&rec);
  benchmark::Shutdown();
  for (const auto& [what, ours, peer] : morvane::bench::comparisons()) {
    auto o = rec.per_iteration.find(ours);
    auto p = rec.per_iteration.find(peer);
    if (o == rec.per_iteration.end() || p == rec.per_iteration.end() || o->second <= 0) continue;
    std::printf("ratio %s: %.2fx\n", what.c_str(), p->second / o->second);
  }
  for (const auto& [what, ratio] : morvane::bench::reports())
    std::printf("ratio %s: %.2fx\n", what.c_str(), ratio);
  return 0;
}
