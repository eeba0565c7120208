/*
 * Reads import files and writes private or exported files through POSIX calls, turning a failed
 * call's errno into an Io error. Both writers share one path: create a new file exclusively, write
 * the whole text, sync it, close it with a check, and unlink it if a step after the creation
 * fails. Replacing a file adds a rename at the end, so the destination's name changes hands after
 * the new content is synced.
 */
#include "pim/pim_files.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "engine_utils.hpp"

namespace morvane::engine {

namespace {

using model::ErrorKind;

model::AppError os_error(int code) { return model::AppError::make(ErrorKind::Io, std::generic_category().message(code)); }
// Reads errno, so call it straight after the failed call, before another one can overwrite it.
model::AppError os_error() { return os_error(errno); }

// Owns one descriptor and closes it on every way out of a function. Not copyable, since two owners
// would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // close(2)'s own answer, which can report a failed write-back.
  int close() {
    const int fd = fd_;
    // Cleared before closing, so the destructor does not close the number again.
    fd_ = -1;
    return ::close(fd);
  }

 private:
  int fd_;
};

// Writes the text in as many calls as it takes, since one write may accept just a part: if 4096 of
// 10000 bytes go through, the next call starts at byte 4096. Ends with a sync, so disk errors show
// up before the caller goes on.
model::Result<void> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error());
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) return std::unexpected(os_error());
  return {};
}

// Gives two digits per random byte, so 16 bytes make 32 digits and the byte 10 reads "0a". The
// buffer holds 32 bytes, so `bytes` must not exceed that.
model::Result<std::string> random_hex(std::size_t bytes) {
  std::array<unsigned char, 32> buf{};
  std::size_t got = 0;
  while (got < bytes) {
    const ssize_t n = ::getrandom(buf.data() + got, bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error());
    }
    got += static_cast<std::size_t>(n);
  }
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) out += fmt::format("{:02x}", buf[i]);
  return out;
}

// Syncs the folder so that a rename in it lasts through a crash. Errors are ignored, because the
// new file is already in place by then.
void sync_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

model::Result<std::string> read_import_text(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return std::unexpected(os_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error());
  if (!S_ISREG(st.st_mode)) return model::fail(ErrorKind::Io, "not a regular file");
  const auto too_large = [] { return model::fail(ErrorKind::Io, "the file is larger than 64 MiB"); };
  if (st.st_size > static_cast<off_t>(kMaxImportBytes)) return too_large();
  // The size may change while it is read: read one byte past the limit to see it.
  std::string text;
  // The spare byte lets a 100-byte file that does not change be read into 101 bytes, with room
  // left for the read that reports the end. It also keeps the size above zero, which the doubling
  // below relies on.
  text.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t have = 0;
  for (;;) {
    if (have == text.size()) {
      // A full buffer of limit plus one bytes proves that the file is too large.
      if (text.size() > kMaxImportBytes) return too_large();
      text.resize(std::min(text.size() * 2, kMaxImportBytes + 1));
    }
    const ssize_t n = ::read(fd.get(), text.data() + have, text.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error());
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  if (have > kMaxImportBytes) return too_large();
  text.resize(have);
  if (!is_valid_utf8(text)) return model::fail(ErrorKind::Io, "stream did not contain valid UTF-8");
  return text;
}

model::Result<std::string> new_preview_id() { return random_hex(16); }

// An id that passes holds no slash or dot, so it is a plain file name.
bool is_preview_id(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

model::Result<void> ensure_private_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ec);
  if (ec) return model::fail(ErrorKind::Io, ec.message());
  // Trying mkdir first leaves no gap between a check and the creation; EEXIST then leads to the
  // checks below.
  if (::mkdir(folder.c_str(), 0700) == 0) return {};
  if (errno != EEXIST) return std::unexpected(os_error());
  struct stat st {};
  // lstat looks at the name itself, so a symbolic link to a folder is not taken for a folder.
  if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(os_error());
  if (!S_ISDIR(st.st_mode)) return model::fail(ErrorKind::Io, fmt::format("{} is not a folder", folder.string()));
  if ((st.st_mode & 0777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) return std::unexpected(os_error());
  return {};
}

model::Result<void> write_new_file(const std::filesystem::path& path, std::string_view text) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  // Returns before the unlink below, so a file that already had this name is left alone.
  if (fd.get() < 0) return std::unexpected(os_error());
  auto written = write_all(fd.get(), text);
  // Closed by hand because the destructor would drop an error from close.
  if (written && fd.close() != 0) written = std::unexpected(os_error());
  if (!written) {
    ::unlink(path.c_str());
    return written;
  }
  return {};
}

model::Result<void> replace_file(const std::filesystem::path& path, std::string_view text) {
  // The temporary file goes in the same folder because rename cannot cross file systems. A bare
  // name such as "out.ics" has no parent, so "." stands in.
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  auto tag = random_hex(8);
  if (!tag) return std::unexpected(tag.error());
  const std::filesystem::path temp = folder / fmt::format(".{}.{}.part", path.filename().string(), *tag);
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (fd.get() < 0) return std::unexpected(os_error());
  auto written = write_all(fd.get(), text);
  if (written && fd.close() != 0) written = std::unexpected(os_error());
  // Comes after the sync and the close, so a failure up to here leaves the old file untouched.
  if (written && ::rename(temp.c_str(), path.c_str()) != 0) written = std::unexpected(os_error());
  if (!written) {
    ::unlink(temp.c_str());
    return written;
  }
  sync_folder(folder);
  return {};
}

}  // namespace morvane::engine
