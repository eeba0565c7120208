// compose_stage_bytes: appends one chunk of a file the page uploads to its staged copy under
// the staging folder, and answers the staged path (which the window may then name, read only).
//
// An upload starts with its offset-0 chunk, which makes a fresh 0700 folder and creates the file
// in it with O_EXCL | O_NOFOLLOW; every later chunk reopens the file with O_APPEND | O_NOFOLLOW
// and is taken only when its offset is the file's length. Nothing stays open between chunks.
//
// A page may keep several chunks of one upload in flight. The chunks of a file are appended one
// at a time, and a chunk waits while one of a smaller offset handed over before or after it is
// still waiting, so chunks that overtake each other on the way in still land in order; the
// length check itself is unchanged.
#include "compose_stage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "morvane/commands/path_grants.hpp"
#include "morvane/ipc/attachments.hpp"
#include "morvane/runtime/notification.hpp"
#include "morvane/runtime/run_blocking.hpp"

namespace morvane::commands {

struct AppState::StageQueue {
  bool writing = false;
  std::multiset<std::uint64_t> offsets;  // of the chunks handed over and not yet answered
  runtime::Notification changed;
};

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

// A chunk's place among the chunks of its file; leaving it (answered, or never run) lets the
// next one go.
class ChunkTurn {
 public:
  // The caller holds the uploads mutex.
  ChunkTurn(AppState& s, fs::path file, std::uint64_t offset) : s_(s), file_(std::move(file)), offset_(offset) {
    auto& q = s_.stage_queues[file_];
    if (!q) q = std::make_shared<AppState::StageQueue>();
    q_ = q;
    q_->offsets.insert(offset_);
  }
  ChunkTurn(const ChunkTurn&) = delete;
  ChunkTurn& operator=(const ChunkTurn&) = delete;
  ~ChunkTurn() {
    {
      std::lock_guard lock(s_.uploads_mutex);
      if (writing_) q_->writing = false;
      q_->offsets.erase(q_->offsets.find(offset_));
      if (q_->offsets.empty()) {
        auto it = s_.stage_queues.find(file_);
        if (it != s_.stage_queues.end() && it->second == q_) s_.stage_queues.erase(it);
      }
    }
    q_->changed.notify_all();
  }

  // Until no other append of the file is under way and no chunk of a smaller offset waits.
  boost::asio::awaitable<void> wait() {
    for (;;) {
      std::uint64_t epoch = 0;
      {
        std::lock_guard lock(s_.uploads_mutex);
        if (!q_->writing && *q_->offsets.begin() == offset_) {
          q_->writing = writing_ = true;
          co_return;
        }
        epoch = q_->changed.epoch();
      }
      co_await q_->changed.async_wait(epoch, boost::asio::use_awaitable);
    }
  }

 private:
  AppState& s_;
  fs::path file_;
  std::uint64_t offset_;
  std::shared_ptr<AppState::StageQueue> q_;
  bool writing_ = false;
};

// One chunk as handed over: read and placed in its file's queue before the handler's coroutine
// starts, so that chunks keep the order they came in.
struct StageChunk {
  std::string name;
  std::optional<std::uint64_t> offset;
  AppState::UploadKey key;
  fs::path staged;  // a later chunk's file; empty when no upload of its key is in progress
  std::unique_ptr<ChunkTurn> turn;
};

StageChunk take_chunk(const detail::Call& c) {
  StageChunk out;
  const auto* bytes = std::get_if<ipc::Bytes>(&c.inv.body);
  if (!bytes) return out;
  const auto& headers = c.inv.headers;
  out.name = ipc::percent_decode(stage_header(headers, "x-name").value_or(""));
  auto offset_text = stage_header(headers, "x-offset");
  out.offset = offset_text ? parse_stage_offset(*offset_text) : std::nullopt;
  out.key = AppState::UploadKey{c.window(), false, out.name};
  if (auto id = stage_header(headers, "x-upload-id"); id && !id->empty() && id->size() <= kMaxUploadId) {
    out.key.by_id = true;
    out.key.key = std::move(*id);
  }
  if (!out.offset || *out.offset == 0 || *out.offset > kSizeLimit || bytes->size() > kSizeLimit - *out.offset)
    return out;
  AppState& s = *c.s;
  std::lock_guard lock(s.uploads_mutex);
  if (auto it = s.uploads.find(out.key); it != s.uploads.end()) {
    out.staged = it->second;
    out.turn = std::make_unique<ChunkTurn>(s, out.staged, *out.offset);
  }
  return out;
}

boost::asio::awaitable<void> stage_chunk(detail::Call c, StageChunk chunk) {
  const auto* bytes = std::get_if<ipc::Bytes>(&c.inv.body);
  if (!bytes) {
    c.fail(AppError::invalid("compose_stage_bytes expects a raw body"));
    co_return;
  }
  if (!chunk.offset) {
    c.fail(AppError::invalid("missing x-offset"));
    co_return;
  }
  const std::uint64_t offset = *chunk.offset;
  if (offset > kSizeLimit || bytes->size() > kSizeLimit - offset) {
    c.fail(AppError::invalid("attachment is larger than 4 GB"));
    co_return;
  }

  AppState& s = *c.s;
  const bool first = offset == 0;
  fs::path staged = chunk.staged;
  if (first) {
    const fs::path folder = s.staging_dir / ipc::unique_stage_name();
    auto made = co_await runtime::run_blocking(*s.blocking, [&] { return make_upload_folder(s.staging_dir, folder); });
    if (!made) {
      c.fail(made.error());
      co_return;
    }
    staged = folder / ipc::sanitize_file_name(chunk.name.empty() ? std::string_view("pasted") : std::string_view(chunk.name));
    std::lock_guard lock(s.uploads_mutex);
    s.uploads[chunk.key] = staged;
    // Later chunks that find the entry wait for this one to create the file.
    chunk.turn = std::make_unique<ChunkTurn>(s, staged, 0);
  } else if (!chunk.turn) {
    c.fail(AppError::invalid("no upload in progress for this file"));
    co_return;
  }

  co_await chunk.turn->wait();
  auto appended = co_await runtime::run_blocking(*s.blocking, [&] { return append_chunk(staged, first, offset, *bytes); });
  chunk.turn.reset();
  if (!appended) {
    c.fail(appended.error());
    co_return;
  }
  auto written = ipc::path_response_json(staged);
  if (written) s.grants->grant_read(c.window(), staged);
  c.answer(std::move(written));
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
  // Not a coroutine: the chunk takes its place in its file's queue now, in the order of the calls.
  StageChunk chunk = take_chunk(c);
  return stage_chunk(std::move(c), std::move(chunk));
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
