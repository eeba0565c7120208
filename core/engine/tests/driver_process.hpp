// Starting the test program engine_driver (see engine_driver.cpp) in one of its modes, with this
// process's environment plus the variables the driver reads, and reading the log it appends to.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

extern char** environ;

namespace morvane::engine::test_driver {

class DriverProcess {
 public:
  DriverProcess(std::string program, std::string mode) : program_(std::move(program)), mode_(std::move(mode)) {}

  // A variable for every later spawn; setting it again replaces it.
  void set(const std::string& name, const std::string& value) { vars_[name] = value; }

  // The child's pid, or -1 when it could not be started.
  pid_t spawn() const {
    std::vector<std::string> text;
    for (char** e = environ; *e; ++e) text.emplace_back(*e);
    for (const auto& [name, value] : vars_) text.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& v : text) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string program = program_, mode = mode_;
    char* argv[] = {program.data(), mode.data(), nullptr};
    pid_t pid = 0;
    return ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()) == 0 ? pid : -1;
  }

 private:
  std::string program_, mode_;
  std::map<std::string, std::string> vars_;
};

inline std::size_t file_size_or_zero(const std::filesystem::path& p) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(p, ec);
  return ec ? 0 : static_cast<std::size_t>(n);
}

}  // namespace morvane::engine::test_driver
