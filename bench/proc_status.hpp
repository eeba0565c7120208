// Memory figures of a process from /proc/<pid>/status, for the benchmarks' memory counters, and
// this process's CPU time.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace morvane::bench {

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); -1 when it is not there.
inline long status_kib(const std::string& pid, const std::string& field) {
  std::ifstream in("/proc/" + pid + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  return -1;
}
inline long status_kib(pid_t pid, const std::string& field) { return status_kib(std::to_string(pid), field); }
// This process's.
inline long status_kib(const std::string& field) { return status_kib(std::string("self"), field); }

// User plus system CPU time of this process, every thread, in seconds.
inline double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace morvane::bench
