// Shared main for the benchmark programs: runs every registered benchmark, then prints one line
// per declared comparison, "ratio <what>: <number>x" (how many times faster ours is).
#pragma once

#include <string>

namespace morvane::bench {

// Declares that benchmark `ours` is compared with benchmark `peer` under the label `what`.
void compare(std::string what, std::string ours, std::string peer);

// A ratio measured by the program itself (not two benchmarks' times), printed with the others.
void report(std::string what, double ratio);

}  // namespace morvane::bench
