/*
 * Opens an attachment by way of a private copy. The coroutine gets the cached file's path from the
 * backend and its name and type from the catalog, then sends the blocking work to the pool, where
 * the file is copied, judged, marked with its origin and handed to the opener. Each copy has a
 * folder of its own under open_dir, and sweep_opened_copies later removes such folders by age.
 */
#include "attachment_open.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "morvane/commands/attachment_catalog.hpp"
#include "morvane/commands/executable_types.hpp"
#include "morvane/commands/opened_copies.hpp"
#include "morvane/commands/opener.hpp"
#include "morvane/ipc/attachments.hpp"
#include "morvane/ipc/command_bodies.hpp"
#include "morvane/model/blob_url.hpp"
#include "morvane/runtime/run_blocking.hpp"

namespace morvane::commands::detail {

namespace fs = std::filesystem;
using model::AppError;
using model::ErrorKind;

namespace {

constexpr std::size_t kHeadBytes = 4096;

// Closes its descriptor on every way out, ignoring the result; a caller that needs the result of
// close takes the descriptor out first.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads errno at once, so call it directly after the failed call, before anything else can change
// errno.
AppError errno_error() { return AppError::from_errno(errno); }

// A fresh 0700 folder inside `root`, which must be a folder of ours that only we can enter.
model::Result<fs::path> private_folder(const fs::path& root) {
  std::error_code ec;
  // The result is not looked at here: if the folder is still missing, lstat fails next. As lstat
  // does not follow links, a link in the folder's place fails the directory test.
  fs::create_directories(root, ec);
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) return model::fail(errno_error());
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return model::fail(ErrorKind::Io, "the folder for opened attachments is not private");
  // Any group or other bit counts: 0755 & 077 leaves 055, so the folder is tightened to 0700.
  if ((st.st_mode & 077) != 0 && ::chmod(root.c_str(), 0700) != 0) return model::fail(errno_error());
  // mkdtemp writes the chosen name over the X's, hence the writable string. A new folder each time
  // lets two attachments of the same name be open together.
  std::string tmpl = (root / "XXXXXX").native();
  if (::mkdtemp(tmpl.data()) == nullptr) return model::fail(errno_error());
  return fs::path(tmpl);
}

// Copies `source` to a new file `dest` (0600, no execute bit, never through a link); the first
// bytes copied land in `head`.
model::Result<void> copy_private(const fs::path& source, const fs::path& dest, std::string& head) {
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) return model::fail(errno_error());
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return model::fail(errno_error());
  if (!S_ISREG(st.st_mode)) return model::fail(ErrorKind::Io, "the attachment is not a regular file");
  Fd out(::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.fd < 0) return model::fail(errno_error());
  // The umask may have taken bits away from the mode given to open; this sets exactly 0600.
  if (::fchmod(out.fd, 0600) != 0) return model::fail(errno_error());
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return model::fail(errno_error());
    if (n == 0) break;
    // The head can fill over several reads: if the first returns 1,000 bytes, up to 3,096 more are
    // taken from the next ones.
    if (head.size() < kHeadBytes)
      head.append(buf, std::min<std::size_t>(static_cast<std::size_t>(n), kHeadBytes - head.size()));
    // write may accept fewer bytes than offered, so the rest is offered again from the new offset.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out.fd, buf + off, static_cast<std::size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return model::fail(errno_error());
      off += w;
    }
  }
  // The descriptor is taken out of `out` so that its destructor does not close it a second time.
  // The result matters because some file systems report a failed write only at close.
  if (::close(std::exchange(out.fd, -1)) != 0) return model::fail(errno_error());
  return {};
}

// Holds its own copies of all the blocking part needs, so the pool thread touches neither the call
// nor the state.
struct OpenJob {
  fs::path source;
  fs::path open_dir;
  AttachmentRecord record;
  bool confirmed = false;
  std::string origin;
  std::shared_ptr<Opener> opener;
};

// The blocking part: the private copy, the judgement on the copy's name and bytes, the origin
// mark and the hand-over to the desktop. The name judged is the name written: the desktop picks
// the application by the copy's name, not by the attachment's.
model::Result<void> open_copy(const OpenJob& job) {
  auto folder = private_folder(job.open_dir);
  if (!folder) return model::fail(folder.error());
  const std::string name = ipc::sanitize_file_name(job.record.name);
  const fs::path copy = *folder / name;
  // Removes the folder together with the copy. The error code keeps a failed removal from throwing
  // in place of the error being returned.
  auto drop = [&] {
    std::error_code ec;
    fs::remove_all(*folder, ec);
  };
  std::string head;
  if (auto copied = copy_private(job.source, copy, head); !copied) {
    drop();
    return copied;
  }
  // Judged after copying, so the bytes examined are those of the file that will be opened. A
  // confirmed call skips the judgement.
  if (!job.confirmed && is_executable_attachment(copy.filename().native(), head)) {
    drop();
    // The message carries the name after sanitising: a refused copy named "setup.exe" gives
    // "executable:setup.exe".
    return model::fail(ErrorKind::Policy, "executable:" + name);
  }
  ipc::write_zone_identifier(copy, job.origin);
  if (auto refused = job.opener->open(copy)) {
    return model::fail(ErrorKind::Io, fmt::format("no application could open the file: {} (os error {})",
                                                  refused->message, refused->code));
  }
  return {};
}

constexpr auto kArgs = std::tuple{Required<std::int64_t>{"account_id"}, Required<std::int64_t>{"message_id"},
                                  Required<std::int64_t>{"attachment_id"}, Optional<bool>{"confirmed"}};

}  // namespace

asio::awaitable<void> run_attachment_open(Call c) {
  auto read = read_args(c, kArgs);
  if (!read) co_return;
  const std::int64_t account_id = std::get<0>(read->first);
  const std::int64_t message_id = std::get<1>(read->first);
  const std::int64_t attachment_id = std::get<2>(read->first);
  const std::optional<bool> confirmed = std::get<3>(read->first);
  const std::optional<std::uint64_t> id = read->second;

  auto make = [&] {
    ipc::RequestScope direct;
    return ipc::attachment_open_or_cancel(c.s->backend, std::move(direct), account_id, message_id,
                                          attachment_id);
  };
  auto path = co_await run_operation<fs::path>(c, Cancel::Race, id, make);
  if (!path) {
    c.fail(path.error());
    co_return;
  }

  auto record = c.s->attachments->find(account_id, message_id, attachment_id);
  if (!record) {
    // Not shown in this run (or pushed out of the catalog): the stored message says.
    auto content = co_await c.s->backend->message_get(account_id, message_id);
    // A failed message_get is not reported as such: the second lookup then finds nothing new, and
    // an absent record is answered as not found.
    if (content) c.s->attachments->record(account_id, message_id, content->attachments);
    record = c.s->attachments->find(account_id, message_id, attachment_id);
  }
  if (!record) {
    c.fail(AppError::not_found("attachment"));
    co_return;
  }

  OpenJob job{*path, c.s->open_dir, std::move(*record), confirmed.value_or(false),
              model::blob_url(account_id, message_id, attachment_id), c.s->opener};
  // The job is captured by reference; it lives in the coroutine's frame, which stays in place
  // while the pool works.
  auto opened = co_await runtime::run_blocking(*c.s->blocking, [&job] { return open_copy(job); });
  if (!opened) {
    c.fail(opened.error());
    co_return;
  }
  c.answer(ipc::null_response_json());
}

}  // namespace morvane::commands::detail

namespace morvane::commands {

std::size_t sweep_opened_copies(const std::filesystem::path& open_dir, std::chrono::seconds older_than) {
  namespace fs = std::filesystem;
  struct stat root {};
  if (::lstat(open_dir.c_str(), &root) != 0 || !S_ISDIR(root.st_mode) || root.st_uid != ::geteuid()) return 0;
  // Fixed once, so every entry is measured against the same moment however long the removal takes.
  const auto cutoff = std::chrono::system_clock::now() - older_than;
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(open_dir, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    // lstat gives a link's own time, not its target's; an entry that has vanished meanwhile is
    // skipped.
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    const auto changed = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // With 24 hours, a sweep at noon on Tuesday removes what was last changed before noon on
    // Monday; an entry exactly at the cutoff stays.
    if (changed >= cutoff) continue;
    std::error_code rm;
    // A folder counts as one entry however many files it held, and one removed only in part is not
    // counted.
    if (fs::remove_all(it->path(), rm) > 0 && !rm) ++removed;
  }
  return removed;
}

}  // namespace morvane::commands
