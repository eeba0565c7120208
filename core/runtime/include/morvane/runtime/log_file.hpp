// The program's log: trace events at or above a level, one line each, written to a file of
// bounded size that is rotated (the file, then ".1", ".2", ...) and, optionally, to standard
// error. The files are the user's alone (0600). Safe to call from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "morvane/runtime/trace.hpp"

namespace morvane::runtime {

// The level MORVANE_LOG names; unset or an unknown word gives info.
TraceLevel log_level_from(std::optional<std::string_view> value);

// "2026-01-02T03:04:05.678Z WARN engine: folder sync: HTTP 500 account=1 folder=7": one line,
// control characters shown as "\n", "\t" or "\xNN" so that no text can forge a line.
std::string format_log_line(const TraceEvent& event, std::chrono::system_clock::time_point at);

struct LogFileOptions {
  std::filesystem::path path;  // empty: no file, only standard error
  TraceLevel level = TraceLevel::Info;
  std::uintmax_t max_bytes = 4u << 20;  // of one file; a line that would pass it starts a new one
  unsigned rotated = 2;                 // older files kept beside the current one
  int stderr_fd = -1;                   // also written there when not negative
};

class LogFile : public std::enable_shared_from_this<LogFile> {
 public:
  // Opens (appends to) the file, creating it 0600 and making an existing one 0600.
  static std::expected<std::shared_ptr<LogFile>, std::string> open(LogFileOptions options);
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Writes the event when its level is at or above the file's.
  void write(const TraceEvent& event);
  // A sink that writes here, for set_trace_sink.
  TraceSink sink();
  const LogFileOptions& options() const { return options_; }

 private:
  explicit LogFile(LogFileOptions options) : options_(std::move(options)) {}
  bool open_current();
  void rotate();

  LogFileOptions options_;
  std::mutex mu_;
  int fd_ = -1;
  std::uintmax_t size_ = 0;
};

}  // namespace morvane::runtime
