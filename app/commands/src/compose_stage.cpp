// compose_stage_bytes: appends one chunk of a file the page uploads to its staged copy under
// the staging folder, and answers the staged path (which the window may then name, read only).
//
// An upload starts with its offset-0 chunk, which makes a fresh 0700 folder and creates the file
// in it with O_EXCL | O_NOFOLLOW; every later chunk reopens the file with O_APPEND | O_NOFOLLOW
// and is taken only when its offset is the file's length. Nothing stays open between chunks.
#include "compose_stage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>
#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "morvane/commands/path_grants.hpp"
#include "morvane/ipc/attachments.hpp"
#include "morvane/runtime/run_blocking.hpp"

namespace morvane::commands {

namespace {

using model::AppError;
using model::ErrorKind;
namespace fs = std::filesystem;

constexpr std::uint64_t kSizeLimit = 4294967296ull;  // 4 GiB
constexpr std::size_t kMaxUploadId = 64;

bool visible_ascii(std::string_view v) {
  for (unsigned char ch : v)
    if (ch != '\t' && (ch < 0x20 || ch > 0x7E)) return false;
  return true;
}

bool same_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](unsigned char ch) { return ch >= 'A' && ch <= 'Z' ? ch + 32 : ch; };
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Closes the descriptor when the scope ends.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Makes the folder (0700) with its missing parents; a part of the path that exists must be a
// folder, and the last one must be new.
model::Result<void> make_upload_folder(const fs::path& staging, const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(staging, ec);
  if (ec) return model::fail(AppError::from_io(ec));
  // The staging folder is private; tightening it is best effort (it may be a mount point).
  ::chmod(staging.c_str(), 0700);
  if (::mkdir(folder.c_str(), 0700) != 0) return model::fail(AppError::from_errno(errno));
  return {};
}

model::Result<void> append_chunk(const fs::path& file, bool first, std::uint64_t offset,
                                 const ipc::Bytes& chunk) {
  // O_NONBLOCK: a FIFO planted in place of the file must not hold the call.
  const int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (first ? O_CREAT | O_EXCL : 0);
  Fd f{::open(file.c_str(), flags, 0600)};
  if (f.fd < 0) return model::fail(AppError::from_errno(errno));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return model::fail(AppError::from_errno(errno));
  if (!S_ISREG(st.st_mode)) return model::fail(AppError::from_errno(EINVAL));
  const auto length = static_cast<std::uint64_t>(st.st_size);
  if (length != offset)
    return model::fail(ErrorKind::Invalid,
                       fmt::format("chunk at {} but the staged file has {} bytes", offset, length));
  const std::uint8_t* at = chunk.data();
  std::size_t left = chunk.size();
  while (left > 0) {
    ssize_t n = ::write(f.fd, at, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return model::fail(AppError::from_errno(errno));
    if (n == 0) return model::fail(AppError::from_errno(EIO));
    at += n;
    left -= static_cast<std::size_t>(n);
  }
  // Writes to the descriptor are unbuffered: once write() returned, the bytes are the file's.
  int fd = f.fd;
  f.fd = -1;
  if (::close(fd) != 0) return model::fail(AppError::from_errno(errno));
  return {};
}

}  // namespace

std::optional<std::string> stage_header(const std::vector<std::pair<std::string, std::string>>& headers,
                                        std::string_view name) {
  for (const auto& [k, v] : headers)
    if (same_ascii_nocase(k, name)) return visible_ascii(v) ? std::optional<std::string>(v) : std::nullopt;
  return std::nullopt;
}

std::optional<std::uint64_t> parse_stage_offset(std::string_view v) {
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  for (char ch : v)
    if (ch < '0' || ch > '9') return std::nullopt;
  std::uint64_t out = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc{} || end != v.data() + v.size()) return std::nullopt;
  return out;
}

boost::asio::awaitable<void> run_compose_stage(detail::Call c) {
  auto* chunk = std::get_if<ipc::Bytes>(&c.inv.body);
  if (!chunk) {
    c.fail(AppError::invalid("compose_stage_bytes expects a raw body"));
    co_return;
  }
  const auto& headers = c.inv.headers;
  const std::string name = ipc::percent_decode(stage_header(headers, "x-name").value_or(""));
  auto offset_text = stage_header(headers, "x-offset");
  auto offset = offset_text ? parse_stage_offset(*offset_text) : std::nullopt;
  if (!offset) {
    c.fail(AppError::invalid("missing x-offset"));
    co_return;
  }
  if (*offset > kSizeLimit || chunk->size() > kSizeLimit - *offset) {
    c.fail(AppError::invalid("attachment is larger than 4 GB"));
    co_return;
  }

  AppState::UploadKey key{c.window(), false, name};
  if (auto id = stage_header(headers, "x-upload-id"); id && !id->empty() && id->size() <= kMaxUploadId) {
    key.by_id = true;
    key.key = std::move(*id);
  }

  AppState& s = *c.s;
  const bool first = *offset == 0;
  fs::path staged;
  if (first) {
    const fs::path folder = s.staging_dir / ipc::unique_stage_name();
    auto made = co_await runtime::run_blocking(*s.blocking, [&] { return make_upload_folder(s.staging_dir, folder); });
    if (!made) {
      c.fail(made.error());
      co_return;
    }
    staged = folder / ipc::sanitize_file_name(name.empty() ? std::string_view("pasted") : std::string_view(name));
    std::lock_guard lock(s.uploads_mutex);
    s.uploads[key] = staged;
  } else {
    std::lock_guard lock(s.uploads_mutex);
    auto it = s.uploads.find(key);
    if (it == s.uploads.end()) {
      c.fail(AppError::invalid("no upload in progress for this file"));
      co_return;
    }
    staged = it->second;
  }

  auto appended = co_await runtime::run_blocking(*s.blocking, [&] { return append_chunk(staged, first, *offset, *chunk); });
  if (!appended) {
    c.fail(appended.error());
    co_return;
  }
  auto written = ipc::path_response_json(staged);
  if (written) s.grants->grant_read(c.window(), staged);
  c.answer(std::move(written));
}

void forget_uploads(AppState& state, const std::string& window) {
  std::lock_guard lock(state.uploads_mutex);
  std::erase_if(state.uploads, [&](const auto& e) { return e.first.window == window; });
}

std::size_t clear_staging(const fs::path& staging_dir) {
  std::error_code ec;
  struct stat st {};
  // Only a real folder of this user is emptied: never a link planted in its place.
  if (::lstat(staging_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return 0;
  std::size_t removed = 0;
  for (fs::directory_iterator it(staging_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code rm;
    if (fs::remove_all(it->path(), rm) > 0 && !rm) ++removed;
  }
  return removed;
}

}  // namespace morvane::commands
