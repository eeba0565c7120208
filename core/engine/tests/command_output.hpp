// Running a shell command from a test and reading what it prints to the end.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace morvane::engine::testing {

struct CommandResult {
  std::string out;
  int status = -1;  // the exit status; -1 when the command could not run or did not exit
};

inline CommandResult run_command(const std::string& cmd) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {};
  CommandResult r;
  char buf[256];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) r.out.append(buf, n);
  const int status = ::pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// What the command prints.
inline std::string command_output(const std::string& cmd) { return run_command(cmd).out; }

}  // namespace morvane::engine::testing
