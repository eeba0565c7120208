/*
 * Keeps byte contents in files named by their SHA-256 hash, and keeps the matching rows in the
 * blobs table. write_blob pulls chunks from a source into a BlobWriter, which hashes and buffers
 * them into a temporary file; the final name is known only after the last byte, so the file is
 * renamed into place at the end. Equal contents therefore share one file. Access times are
 * gathered in a locked map in the store and written to the table later by a separate job.
 */
#include "morvane/store/blobs.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "morvane/store/store.hpp"

namespace morvane::store {

namespace fs = std::filesystem;
using model::AppError;
using model::Result;

namespace {

constexpr std::size_t kChunk = 65536;

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The generator is seeded once per thread from the clock and the thread id, so threads that start
// at the same tick still get different sequences.
std::uint64_t next_random() {
  thread_local std::mt19937_64 rng([] {
    const auto t = static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    const auto id = std::hash<std::thread::id>{}(std::this_thread::get_id());
    return std::hash<std::uint64_t>{}(t ^ (id * 0x9e3779b97f4a7c15ULL));
  }());
  return rng();
}

AppError errno_error(int err) { return AppError::from_errno(err); }

std::atomic<std::shared_ptr<const BlobTestHooks>> g_hooks;

// The loaded shared_ptr keeps the hooks alive during the call even if another thread replaces
// them. Callers run this before the sync itself, so a sync that then fails is reported too.
void note_sync(const fs::path& path) {
  if (auto h = g_hooks.load(); h && h->synced) h->synced(path);
}

std::string temp_name() {
  if (auto h = g_hooks.load(); h && h->temp_name) return h->temp_name();
  return fmt::format("{}-{:x}", static_cast<long>(::getpid()), next_random());
}

// Syncs a file (or, with O_DIRECTORY, a folder) named by `path`, never through a symbolic link.
Result<void> fsync_path(const fs::path& path, int flags) {
  note_sync(path);
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | flags);
  if (fd < 0) return std::unexpected(errno_error(errno));
  const int rc = ::fsync(fd);
  // errno is saved first because close() may overwrite it.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(errno_error(err));
  return {};
}

Result<void> fsync_dir(const fs::path& dir) { return fsync_path(dir, O_DIRECTORY); }

// Makes the prefix folders of a blob (`ab/`, `ab/cd/`) that are missing.
Result<void> make_prefix_dirs(const fs::path& leaf_dir) {
  // The outer folder comes first, since mkdir makes one level only. EEXIST is accepted because
  // another blob may share the prefix or another writer may have just made it.
  for (const fs::path& dir : {leaf_dir.parent_path(), leaf_dir}) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno_error(errno));
  }
  return {};
}

// Syncs the folders on a blob's path (`ab/cd/`, `ab/`, the blob folder), so that the entries
// leading to it survive a power loss, whoever made them and however.
Result<void> sync_blob_folders(const fs::path& blob) {
  const fs::path leaf = blob.parent_path();
  for (const fs::path& dir : {leaf, leaf.parent_path(), leaf.parent_path().parent_path()}) {
    if (auto r = fsync_dir(dir); !r) return r;
  }
  return {};
}

struct EvpDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// One blob being written: the temporary file is deleted on every path except a successful
// rename (and a failed rename, whose leftover the next open removes).
class BlobWriter {
 public:
  BlobWriter(const BlobWriter&) = delete;
  BlobWriter& operator=(const BlobWriter&) = delete;
  ~BlobWriter() { discard(); }

  static Result<std::unique_ptr<BlobWriter>> start(const BlobDirs& dirs, bool flush_to_disk) {
    auto w = std::unique_ptr<BlobWriter>(new BlobWriter(dirs, flush_to_disk));
    // A new file under a fresh name: whatever already lies at a name (a symbolic link planted
    // there, another writer's file) is never opened, truncated or followed.
    int err = EEXIST;
    // Only a name collision is retried, up to 16 times; another error ends the loop at once and is
    // returned.
    for (int attempt = 0; attempt < 16 && err == EEXIST; ++attempt) {
      const fs::path name = dirs.tmp / temp_name();
      w->fd_ = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      err = w->fd_ < 0 ? errno : 0;
      // Set only after the open succeeds, so discard() cannot unlink a file that this writer did
      // not create.
      if (w->fd_ >= 0) w->tmp_ = name;
    }
    if (w->fd_ < 0) return std::unexpected(errno_error(err));
    w->md_.reset(EVP_MD_CTX_new());
    if (!w->md_ || EVP_DigestInit_ex(w->md_.get(), EVP_sha256(), nullptr) != 1) {
      return std::unexpected(AppError::make(model::ErrorKind::Io, "sha-256 unavailable"));
    }
    w->buf_.reserve(kChunk);
    return w;
  }

  // Hashes and counts the chunk, then copies it into the buffer, which is emptied whenever it
  // reaches kChunk. With 65000 bytes buffered, a 1000-byte chunk fills the remaining 536, triggers
  // a flush and leaves 464 behind. After an error the writer must be dropped, as the hash already
  // covers bytes that may not be in the file.
  Result<void> write(std::span<const std::uint8_t> chunk) {
    EVP_DigestUpdate(md_.get(), chunk.data(), chunk.size());
    size_ += chunk.size();
    while (!chunk.empty()) {
      const std::size_t room = kChunk - buf_.size();
      const std::size_t n = std::min(room, chunk.size());
      buf_.insert(buf_.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
      chunk = chunk.subspan(n);
      if (buf_.size() == kChunk) {
        if (auto r = flush_buffer(); !r) return r;
      }
    }
    return {};
  }

  // Ends the blob, and may be called once: it closes the descriptor and finalises the digest. The
  // order matters: the data is flushed, and synced if asked, before the rename, so the final name
  // does not appear ahead of its contents.
  Result<BlobRef> finish() {
    if (auto r = flush_buffer(); !r) {
      return std::unexpected(AppError::make(model::ErrorKind::Io, r.error().message));
    }
    if (flush_to_disk_) {
      note_sync(*tmp_);
      if (::fsync(fd_) != 0) return std::unexpected(errno_error(errno));
    }
    // fd_ is cleared before close(), so the destructor cannot close the same number again. A close
    // error counts as a failed write, because some file systems report delayed write errors there.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return std::unexpected(errno_error(errno));

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(md_.get(), digest, &len);
    std::string hash;
    hash.reserve(len * 2);
    // Two lower-case digits per byte turn the 32-byte digest into a 64-character name.
    for (unsigned i = 0; i < len; ++i) fmt::format_to(std::back_inserter(hash), "{:02x}", digest[i]);

    const fs::path target = blob_path(dirs_, hash);
    std::error_code ec;
    // symlink_status does not follow links, so a link at the target does not count as a stored
    // blob. The rename below would then replace the link itself.
    if (fs::is_regular_file(fs::symlink_status(target, ec))) {
      discard();  // already stored
      // The earlier write may not have been durable: make the file and its path so now.
      if (flush_to_disk_) {
        if (auto r = fsync_path(target, 0); !r) return std::unexpected(std::move(r.error()));
        if (auto r = sync_blob_folders(target); !r) return std::unexpected(std::move(r.error()));
      }
      return BlobRef{std::move(hash), size_};
    }
    if (auto r = make_prefix_dirs(target.parent_path()); !r) {
      tmp_.reset();  // kept for the next open to remove
      return std::unexpected(std::move(r.error()));
    }
    fs::rename(*tmp_, target, ec);
    if (ec) return leave_tmp(ec);
    // The temporary name no longer belongs to this writer, so the destructor must not unlink it.
    tmp_.reset();
    if (flush_to_disk_) {
      // If this fails, the blob already stands at its final name. A later write of the same
      // contents with flushing on finds it there and repeats the syncs.
      if (auto r = sync_blob_folders(target); !r) return std::unexpected(std::move(r.error()));
    }
    return BlobRef{std::move(hash), size_};
  }

 private:
  BlobWriter(const BlobDirs& dirs, bool flush) : dirs_(dirs), flush_to_disk_(flush) {}

  // write() may accept fewer bytes than offered, so the loop goes on from off; an interrupted call
  // is simply repeated.
  Result<void> flush_buffer() {
    std::size_t off = 0;
    while (off < buf_.size()) {
      const ssize_t n = ::write(fd_, buf_.data() + off, buf_.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(errno_error(errno));
      }
      off += static_cast<std::size_t>(n);
    }
    buf_.clear();
    return {};
  }

  // A failed folder creation or rename keeps the temporary file for the next open to remove.
  Result<BlobRef> leave_tmp(std::error_code ec) {
    tmp_.reset();
    return std::unexpected(AppError::from_io(ec));
  }

  // Leaves fd_ and tmp_ empty, so it can run in finish() and again in the destructor.
  void discard() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    if (tmp_) {
      (void)::unlink(tmp_->c_str());
      tmp_.reset();
    }
  }

  BlobDirs dirs_;
  bool flush_to_disk_;
  // Holds a value only while there is a temporary file that this object must delete.
  std::optional<fs::path> tmp_;
  int fd_ = -1;
  std::vector<std::uint8_t> buf_;
  std::unique_ptr<EVP_MD_CTX, EvpDeleter> md_;
  std::uint64_t size_ = 0;
};

}  // namespace

void set_blob_test_hooks(std::optional<BlobTestHooks> hooks) {
  g_hooks.store(hooks ? std::make_shared<const BlobTestHooks>(std::move(*hooks)) : nullptr);
}

std::int64_t now_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // A clock set before 1970 gives 0 instead of a negative time.
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

// The source keeps a view, not a copy, so the bytes must outlive it. For 150000 bytes and a
// 65536-byte buffer it yields 65536, 65536, 18928 and then 0, and goes on yielding 0 once
// exhausted.
ByteSource bytes_source(std::span<const std::uint8_t> bytes) {
  return [bytes, off = std::size_t{0}](std::span<std::uint8_t> buf) mutable
             -> std::expected<std::size_t, std::error_code> {
    const std::size_t n = std::min(buf.size(), bytes.size() - off);
    if (n > 0) std::memcpy(buf.data(), bytes.data() + off, n);
    off += n;
    return n;
  };
}

// Maps "ab12cd34" to ab/12/ab12cd34 under the blob folder. A hash that is shorter than 8
// characters or not all hex maps to one fixed name, so separators or dots in it never reach the
// path. Letter case is kept, while the writer produces lower case.
fs::path blob_path(const BlobDirs& dirs, std::string_view hash) {
  bool ok = hash.size() >= 8;
  for (char c : hash) ok = ok && is_hex(c);
  if (!ok) return dirs.blobs / "invalid";
  const std::string h(hash);
  return dirs.blobs / h.substr(0, 2) / h.substr(2, 2) / h;
}

// Reads until the source returns 0, so an empty source stores an empty blob. On an error the
// writer goes out of scope and its destructor removes the temporary file.
Result<BlobRef> write_blob(const BlobDirs& dirs, const ByteSource& source, bool flush_to_disk) {
  auto w = BlobWriter::start(dirs, flush_to_disk);
  if (!w) return std::unexpected(std::move(w.error()));
  std::vector<std::uint8_t> buf(kChunk, 0);
  for (;;) {
    auto n = source(buf);
    if (!n) return std::unexpected(AppError::from_io(n.error()));
    if (*n == 0) break;
    // The min guards the span against a source that reports more bytes than the buffer holds.
    if (auto r = (*w)->write(std::span<const std::uint8_t>(buf.data(), std::min(*n, buf.size()))); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  return (*w)->finish();
}

bool blob_file_exists(const BlobDirs& dirs, std::string_view hash) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(blob_path(dirs, hash), ec));
}

std::optional<fs::path> cached_blob_path(const Store& store, std::string_view hash) {
  const BlobDirs dirs{store.blobs_dir(), store.blobs_tmp_dir()};
  if (!blob_file_exists(dirs, hash)) return std::nullopt;
  return blob_path(dirs, hash);
}

// Returns true only when the row is new, which lets callers count added bytes once per hash. For a
// known hash, last_access moves to now and the stored size stays as it was.
DbResult<bool> upsert_blob_row(Connection& conn, std::string_view hash, std::uint64_t size) {
  const std::int64_t now = now_ms();
  {
    auto st = conn.prepare_cached(
        "INSERT INTO blobs(hash, size, last_access, created_at) VALUES (?1, ?2, ?3, ?3) "
        "ON CONFLICT(hash) DO NOTHING");
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto r = (*st)->bind_all(hash, size, now); !r) return std::unexpected(std::move(r.error()));
    auto changed = (*st)->exec();
    if (!changed) return std::unexpected(std::move(changed.error()));
    if (*changed > 0) return true;
  }
  auto st = conn.prepare_cached("UPDATE blobs SET last_access = ?2 WHERE hash = ?1");
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto r = (*st)->bind_all(hash, now); !r) return std::unexpected(std::move(r.error()));
  if (auto r = (*st)->exec(); !r) return std::unexpected(std::move(r.error()));
  return false;
}

void touch_blob(Store& store, std::string_view hash) {
  auto& t = store.touched_blobs();
  const std::int64_t now = now_ms();
  std::lock_guard lock(t.mu);
  // At the cap the touch is dropped, even for a hash already in the map, which bounds the memory
  // used.
  if (t.map.size() >= kTouchedBlobsCap) return;
  t.map.insert_or_assign(std::string(hash), now);
}

std::map<std::string, std::int64_t> take_touched_blobs(Store& store) {
  auto& t = store.touched_blobs();
  std::lock_guard lock(t.mu);
  // Swapping under the lock means each touch lands either in the returned map or in the fresh one.
  // The store no longer holds the returned entries, so the caller has the only copy.
  return std::exchange(t.map, {});
}

Result<void> touch_blobs_job(Connection& conn, const std::map<std::string, std::int64_t>& touched) {
  for (const auto& [hash, at] : touched) {
    // These times were noted earlier, so max() keeps a newer value: a touch at 1000 leaves a
    // last_access of 1500 alone. A hash without a row changes nothing.
    auto st = conn.prepare_cached("UPDATE blobs SET last_access = max(last_access, ?2) WHERE hash = ?1");
    if (!st) return std::unexpected(map_sql_error(st.error()));
    if (auto r = (*st)->bind_all(hash, at); !r) return std::unexpected(map_sql_error(r.error()));
    if (auto r = (*st)->exec(); !r) return std::unexpected(map_sql_error(r.error()));
  }
  return {};
}

}  // namespace morvane::store
