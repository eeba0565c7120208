/*
 * Writes the content under a hidden random name in the destination folder, flushes it, and only
 * then moves it to the final name. Replace renames over what is there; NewName goes through
 * place_new with numbered names until one is free. save_copy supplies a fill that streams another
 * file.
 */
#include "morvane/backend/save_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <vector>

namespace morvane::backend {

namespace fs = std::filesystem;
using model::AppError;
using model::Result;

namespace {

constexpr int kMostNumbers = 9999;

std::string random_tag() {
  std::uint64_t r = 0;
  // Without random bytes the tag comes from the process id and a stack address; the exclusive
  // create in save_file still refuses a name in use.
  if (::getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r))
    r = (static_cast<std::uint64_t>(::getpid()) << 32) ^ reinterpret_cast<std::uintptr_t>(&r);
  return fmt::format("{:016x}", r);
}

enum class Placed { Done, Taken, Failed };

// Moves `tmp` to `to` only when nothing is at `to`: an atomic rename where the file system has
// one, a hard link where it has links, and else a name held first by an exclusive create.
Placed place_new(const fs::path& tmp, const fs::path& to, int& err) {
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return Placed::Done;
  err = errno;
  if (err == EEXIST) return Placed::Taken;
  // These three codes lead on to the hard link; another error ends the attempt.
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return Placed::Failed;
  if (::link(tmp.c_str(), to.c_str()) == 0) {
    ::unlink(tmp.c_str());
    return Placed::Done;
  }
  err = errno;
  if (err == EEXIST) return Placed::Taken;
  if (err != EPERM && err != ENOTSUP && err != EOPNOTSUPP) return Placed::Failed;
  // The empty file claims the name, and the rename below replaces it; if that rename fails, the
  // claim is removed again.
  const int held = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (held < 0) {
    err = errno;
    return err == EEXIST ? Placed::Taken : Placed::Failed;
  }
  ::close(held);
  if (::rename(tmp.c_str(), to.c_str()) == 0) return Placed::Done;
  // Saved first, because unlink may overwrite errno.
  err = errno;
  ::unlink(to.c_str());
  return Placed::Failed;
}

}  // namespace

std::string numbered_name(const std::string& name, int n) {
  const auto dot = name.rfind('.');
  // "report.pdf" with 2 has its last dot at 6 and gives "report (2).pdf"; ".profile" has it at 0
  // and gives ".profile (2)".
  if (dot == std::string::npos || dot == 0) return fmt::format("{} ({})", name, n);
  return fmt::format("{} ({}){}", name.substr(0, dot), n, name.substr(dot));
}

Result<fs::path> save_file(const fs::path& dest, SaveMode mode, const std::function<Result<void>(int fd)>& fill) {
  const std::string name = dest.filename().string();
  if (name.empty() || name == "." || name == "..") return model::fail(AppError::from_errno(EINVAL));
  fs::path tmp = dest;
  // A name in the same folder lets rename work without crossing file systems.
  tmp.replace_filename("." + name + "." + random_tag() + ".tmp");
  const int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (out < 0) return model::fail(AppError::from_errno(errno));
  // Unlinks the temporary file on each return below until keep is set, once its name has been
  // moved.
  struct Remove {
    const fs::path& path;
    bool keep = false;
    ~Remove() {
      if (!keep) ::unlink(path.c_str());
    }
  } remove{tmp};
  auto filled = fill(out);
  if (filled && ::fsync(out) != 0) filled = model::fail(AppError::from_errno(errno));
  // Closes even after a failed fill, but keeps the first error.
  if (::close(out) != 0 && filled) filled = model::fail(AppError::from_errno(errno));
  if (!filled) return model::fail(std::move(filled.error()));

  if (mode == SaveMode::Replace) {
    if (::rename(tmp.c_str(), dest.c_str()) != 0) return model::fail(AppError::from_errno(errno));
    remove.keep = true;
    return dest;
  }
  // Tries the plain name at 1, then numbers 2 to 9999; EEXIST if all are taken.
  for (int n = 1; n <= kMostNumbers; ++n) {
    fs::path to = n == 1 ? dest : dest.parent_path() / numbered_name(name, n);
    int err = 0;
    switch (place_new(tmp, to, err)) {
      case Placed::Done:
        remove.keep = true;
        return to;
      case Placed::Taken:
        continue;
      case Placed::Failed:
        return model::fail(AppError::from_errno(err));
    }
  }
  return model::fail(AppError::from_errno(EEXIST));
}

Result<fs::path> save_copy(const fs::path& from, const fs::path& dest, SaveMode mode) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return model::fail(AppError::from_errno(errno));
  auto saved = save_file(dest, mode, [in](int out) -> Result<void> {
    std::vector<char> buf(std::size_t{1} << 20);
    for (;;) {
      const ssize_t n = ::read(in, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return model::fail(AppError::from_errno(errno));
      }
      if (n == 0) return {};
      // write may take fewer bytes than offered: after 600 of 1000, the next call offers the
      // remaining 400.
      for (ssize_t done = 0; done < n;) {
        const ssize_t w = ::write(out, buf.data() + done, static_cast<std::size_t>(n - done));
        if (w < 0) {
          if (errno == EINTR) continue;
          return model::fail(AppError::from_errno(errno));
        }
        done += w;
      }
    }
  });
  ::close(in);
  return saved;
}

}  // namespace morvane::backend
