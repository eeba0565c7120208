/*
 * Writes trace events as single text lines to a size-limited file, to a second descriptor, or to
 * both. open() builds the object and opens the file, sink() hands out the callback that feeds it,
 * and write() filters by level, formats without the lock, then writes and rotates under it. fd_ is
 * negative while no file is open, and size_ follows the length of the current file.
 */
#include "morvane/runtime/log_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

namespace morvane::runtime {

namespace {

// Keeps an event on one line: a newline in the text comes out as a backslash and an n. Bytes from
// 0x80 up pass unchanged, which leaves UTF-8 readable.
void append_escaped(std::string& out, std::string_view text) {
  for (unsigned char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
}

bool needs_quotes(std::string_view value) {
  return value.empty() || value.find_first_of(" \"=") != std::string_view::npos;
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a log that cannot be written is not worth failing for
    // write may take only part of the bytes; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Adds to the whole file name without a separator: app.log and 2 give app.log.2.
std::filesystem::path numbered(const std::filesystem::path& path, unsigned n) {
  std::filesystem::path p = path;
  p += "." + std::to_string(n);
  return p;
}

}  // namespace

TraceLevel log_level_from(std::optional<std::string_view> value) {
  if (!value) return TraceLevel::Info;
  return parse_trace_level(*value).value_or(TraceLevel::Info);
}

std::string format_log_line(const TraceEvent& event, std::chrono::system_clock::time_point at) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  std::string level(trace_level_name(event.level));
  // Works only for lower-case letters, which is all that trace_level_name returns.
  for (char& c : level) c = static_cast<char>(c - 'a' + 'A');
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z {} ", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000, level);
  append_escaped(out, event.target);
  out += ": ";
  append_escaped(out, event.message);
  for (const auto& [name, value] : event.fields) {
    out += ' ';
    append_escaped(out, name);
    out += '=';
    if (needs_quotes(value)) {
      out += '"';
      std::string v;
      // Quotes and backslashes are escaped before append_escaped runs, so the backslashes it adds
      // for control characters are not doubled.
      for (char c : value) {
        if (c == '"' || c == '\\') v += '\\';
        v += c;
      }
      append_escaped(out, v);
      out += '"';
    } else {
      append_escaped(out, value);
    }
  }
  out += '\n';
  return out;
}

std::expected<std::shared_ptr<LogFile>, std::string> LogFile::open(LogFileOptions options) {
  std::shared_ptr<LogFile> log(new LogFile(std::move(options)));
  // An empty path means no file: lines then go only to stderr_fd, if one is set.
  if (!log->options_.path.empty() && !log->open_current()) {
    return std::unexpected(fmt::format("{}: {}", log->options_.path.string(), std::strerror(errno)));
  }
  return log;
}

LogFile::~LogFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool LogFile::open_current() {
  // Never through a link: the folder is the user's, the file must be too.
  const int fd = ::open(options_.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  struct stat st{};
  // O_NOFOLLOW refuses links, but the path may still name a device or another special file.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int err = errno ? errno : EINVAL;
    ::close(fd);
    // close may change errno, which open() turns into its message.
    errno = err;
    return false;
  }
  // The mode passed to open applies only to a file it creates, so an existing one is narrowed
  // here.
  if ((st.st_mode & 07777) != 0600) (void)::fchmod(fd, 0600);
  fd_ = fd;
  // Content from earlier runs counts towards the limit, as new lines are appended to it.
  size_ = static_cast<std::uintmax_t>(st.st_size);
  return true;
}

// Called with mu_ held. With rotated at 3, .3 is removed, .2 becomes .3, .1 becomes .2 and the
// current file becomes .1. Starting at the oldest keeps a rename from overwriting a file that has
// yet to move. If the new file cannot be opened, fd_ stays -1 and write() skips the file from then
// on.
void LogFile::rotate() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  std::error_code ec;
  if (options_.rotated == 0) {
    std::filesystem::remove(options_.path, ec);
  } else {
    std::filesystem::remove(numbered(options_.path, options_.rotated), ec);
    for (unsigned n = options_.rotated; n > 1; --n) {
      std::filesystem::rename(numbered(options_.path, n - 1), numbered(options_.path, n), ec);
    }
    // This call sets ec anew, so a gap among the numbered files does not affect the test below.
    std::filesystem::rename(options_.path, numbered(options_.path, 1), ec);
    if (ec) std::filesystem::remove(options_.path, ec);  // the bound holds even then
  }
  (void)open_current();
}

void LogFile::write(const TraceEvent& event) {
  if (event.level < options_.level) return;
  std::string line = format_log_line(event, std::chrono::system_clock::now());
  // One line is never longer than a file may be.
  if (options_.max_bytes > 1 && line.size() > options_.max_bytes) {
    // With max_bytes at 100, a longer line keeps 98 bytes, then gets '~' and the newline: 100 in
    // all.
    line.resize(static_cast<std::size_t>(options_.max_bytes - 1));
    line.back() = '~';
    line += '\n';
  }
  std::lock_guard lock(mu_);
  if (options_.stderr_fd >= 0) write_all(options_.stderr_fd, line);
  // An empty file is not rotated, since that would push out an old one for nothing.
  if (fd_ >= 0 && size_ > 0 && size_ + line.size() > options_.max_bytes) rotate();
  if (fd_ < 0) return;
  write_all(fd_, line);
  size_ += line.size();
}

TraceSink LogFile::sink() {
  // The callback shares ownership, so the file stays open while a copy of it lives.
  return [self = shared_from_this()](const TraceEvent& e) { self->write(e); };
}

}  // namespace morvane::runtime
