/*
 * Checks a staged update and puts it in the place of the installed program. The function made by
 * bundle_installer runs verify_file, which hashes the whole file and rewinds it, and then
 * install_bundle on the same descriptor. That one has unpack_bundle fill a fresh folder with the
 * tar entries it pulls through BrotliReader, and exchanges the folders last. Until the exchange
 * the installed folder is not touched, so a failure only has to remove the fresh one. Errors
 * travel upwards as finished texts.
 */
#include "morvane/updates/bundle.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <brotli/decode.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace morvane::updates {

namespace fs = std::filesystem;

namespace {

// Reads errno, so it has to run before another call can overwrite the failure's value.
std::string errno_text(std::string_view what, const fs::path& p) {
  return fmt::format("{} {}: {}", what, p.string(), std::strerror(errno));
}

// The decompressed bytes of a Brotli stream read from a file descriptor.
class BrotliReader {
 public:
  // The descriptor is borrowed: reading starts at its current offset, and the destructor frees
  // only the decoder.
  explicit BrotliReader(int fd) : fd_(fd), state_(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)) {}
  ~BrotliReader() { BrotliDecoderDestroyInstance(state_); }
  BrotliReader(const BrotliReader&) = delete;
  BrotliReader& operator=(const BrotliReader&) = delete;

  // Exactly `n` bytes into `out`; false at a clean or broken end (see error()).
  bool read(std::uint8_t* out, std::size_t n) {
    // A request may span several refills, for instance a header whose first bytes end one decoded
    // chunk and whose rest starts the next. When this returns false, part of `out` may already be
    // written.
    while (n > 0) {
      if (avail_out_ == 0 && !fill()) return false;
      const std::size_t take = std::min(n, avail_out_);
      std::memcpy(out, out_.data() + out_pos_, take);
      out_pos_ += take;
      avail_out_ -= take;
      out += take;
      n -= take;
    }
    return true;
  }
  const std::string& error() const { return error_; }
  // True when the compressed stream ended properly.
  bool finished() const { return BrotliDecoderIsFinished(state_); }

 private:
  // Runs only once out_ is used up, because the decoder writes over it from the start. It loops
  // until at least one byte is there, or sets error_ and gives up.
  bool fill() {
    for (;;) {
      // The caller still wants bytes here, so even a proper end of the Brotli stream means that
      // tar data is missing.
      if (finished()) {
        error_ = "the update archive is truncated";
        return false;
      }
      std::size_t avail_out = out_.size();
      std::uint8_t* next_out = out_.data();
      const std::uint8_t* next_in = in_.data() + in_pos_;
      std::size_t avail_in = in_len_ - in_pos_;
      const auto r = BrotliDecoderDecompressStream(state_, &avail_in, &next_in, &avail_out, &next_out, nullptr);
      // The decoder lowers avail_in by what it took; the rest stays in in_ for the next call.
      in_pos_ = in_len_ - avail_in;
      const std::size_t produced = out_.size() - avail_out;
      if (r == BROTLI_DECODER_RESULT_ERROR) {
        error_ = fmt::format("the update archive is not valid Brotli: {}",
                             BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state_)));
        return false;
      }
      // One call can both produce bytes and ask for input, so the output is handed over before any
      // further read.
      if (produced > 0) {
        out_pos_ = 0;
        avail_out_ = produced;
        return true;
      }
      if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
        const ssize_t got = ::read(fd_, in_.data(), in_.size());
        if (got < 0) {
          if (errno == EINTR) continue;
          error_ = fmt::format("reading the update: {}", std::strerror(errno));
          return false;
        }
        if (got == 0) {
          error_ = "the update archive is truncated";
          return false;
        }
        // Brotli asks for more only after taking all it was given, so nothing unread in in_ is
        // lost.
        in_pos_ = 0;
        in_len_ = static_cast<std::size_t>(got);
      }
    }
  }

  int fd_;
  BrotliDecoderState* state_;
  std::array<std::uint8_t, 65536> in_{};
  std::size_t in_pos_ = 0, in_len_ = 0;
  std::array<std::uint8_t, 65536> out_{};
  std::size_t out_pos_ = 0, avail_out_ = 0;
  std::string error_;
};

// A tar text field ends at a NUL or at its full width, so a name that fills all 100 bytes has no
// terminator. The view points into the header buffer and holds only until the next header is read.
std::string_view field(const std::uint8_t* h, std::size_t at, std::size_t len) {
  const char* p = reinterpret_cast<const char*>(h + at);
  std::size_t n = 0;
  while (n < len && p[n] != '\0') ++n;
  return {p, n};
}

// Reads a number of octal digits, after optional leading spaces, up to a NUL or space:
// "00000001750" gives 1000. A field without digits gives none, not 0.
std::optional<std::uint64_t> octal(const std::uint8_t* h, std::size_t at, std::size_t len) {
  if (h[at] & 0x80) return std::nullopt;  // base-256 sizes: far beyond any cap
  std::uint64_t v = 0;
  bool digits = false;
  for (std::size_t i = 0; i < len; ++i) {
    const char c = static_cast<char>(h[at + i]);
    if (c == ' ' && !digits) continue;
    if (c == '\0' || c == ' ') break;
    if (c < '0' || c > '7') return std::nullopt;
    // Above this bound, v * 8 would no longer fit in 64 bits.
    if (v > (UINT64_MAX >> 3)) return std::nullopt;
    v = v * 8 + static_cast<std::uint64_t>(c - '0');
    digits = true;
  }
  if (!digits) return std::nullopt;
  return v;
}

bool checksum_ok(const std::uint8_t* h) {
  auto stored = octal(h, 148, 8);
  if (!stored) return false;
  std::uint64_t sum = 0;
  // The sum is defined with the checksum's own eight bytes read as spaces, so they add 8 * 32 =
  // 256 whatever they hold.
  for (std::size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : h[i];
  return sum == *stored;
}

// The entry's relative path: no absolute name, no "..", no empty name.
std::optional<fs::path> safe_relative(std::string_view name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  fs::path out;
  while (!name.empty()) {
    auto slash = name.find('/');
    auto part = name.substr(0, slash);
    if (part == "..") return std::nullopt;
    // "./share//a.svg" becomes "share/a.svg".
    if (!part.empty() && part != ".") out /= std::string(part);
    if (slash == std::string_view::npos) break;
    name.remove_prefix(slash + 1);
  }
  // A name made only of dots and slashes, such as "./", leaves nothing to create.
  if (out.empty()) return std::nullopt;
  return out;
}

// Syncing a folder stores the names in it, which syncing the files themselves does not ensure.
bool fsync_path(const fs::path& p, int flags) {
  const int fd = ::open(p.c_str(), flags | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// Creates the folders of `rel` below `root` that are missing (none of them may be a file).
std::expected<void, std::string> make_dirs(const fs::path& root, const fs::path& rel, std::vector<fs::path>& made) {
  fs::path at = root;
  for (const auto& part : rel) {
    // Growing the path part by part creates parents first and also lists them first in `made`, an
    // order the final sync relies on.
    at /= part;
    if (::mkdir(at.c_str(), 0755) == 0) {
      made.push_back(at);
      continue;
    }
    struct stat st {};
    // An existing name is accepted only if it is a real folder; lstat does not follow a link that
    // points to one.
    if (errno != EEXIST || ::lstat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return std::unexpected(errno_text("creating the folder", at));
    }
  }
  return {};
}

}  // namespace

std::optional<fs::path> find_bundle_prefix(const fs::path& exe) {
  const fs::path bin = exe.parent_path();
  // For /opt/app/bin/app the prefix is /opt/app.
  if (bin.filename() != "bin") return std::nullopt;
  const fs::path prefix = bin.parent_path();
  struct stat st {};
  if (::lstat((prefix / kBundleMarker).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // The parent must be writable too, because install_bundle creates the fresh folder there and
  // renames within it.
  if (::access(prefix.c_str(), W_OK) != 0 || ::access(prefix.parent_path().c_str(), W_OK) != 0) return std::nullopt;
  return prefix;
}

std::expected<void, std::string> unpack_bundle(int fd, const fs::path& into, const BundleLimits& limits) {
  BrotliReader in(fd);
  std::array<std::uint8_t, 512> h{};
  // The root comes first in the list and is therefore synced last.
  std::vector<fs::path> dirs{into};
  std::uint64_t total = 0;
  std::size_t entries = 0;
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    if (!in.read(h.data(), h.size())) return std::unexpected(in.error());
    if (std::all_of(h.begin(), h.end(), [](std::uint8_t b) { return b == 0; })) break;  // the end blocks
    if (!checksum_ok(h.data())) return std::unexpected("the update archive has a damaged header");
    const auto magic = field(h.data(), 257, 6);
    if (!magic.starts_with("ustar")) return std::unexpected("the update archive is not a ustar archive");
    // ustar splits long names in two: prefix "share/icons" and name "a.svg" give
    // "share/icons/a.svg".
    std::string name(field(h.data(), 345, 155));
    if (!name.empty()) name += '/';
    name += field(h.data(), 0, 100);
    const char type = static_cast<char>(h[156]);
    auto size = octal(h.data(), 124, 12);
    auto mode = octal(h.data(), 100, 8);
    if (!size || !mode) return std::unexpected("the update archive has a damaged header");
    if (++entries > limits.max_entries) {
      return std::unexpected(fmt::format("the update archive holds more than {} entries", limits.max_entries));
    }
    // This has to come before safe_relative, which gives none for such a name.
    if (type == '5' && (name == "./" || name == ".")) continue;  // the archive's own root
    auto rel = safe_relative(name);
    if (!rel) return std::unexpected(fmt::format("the update archive holds an unsafe name: {}", name));
    if (type == '5') {
      if (auto ok = make_dirs(into, *rel, dirs); !ok) return ok;
      if (*size != 0) return std::unexpected("the update archive has a damaged header");
      continue;
    }
    if (type != '0' && type != '\0') {
      return std::unexpected(fmt::format("the update archive holds an entry that is not a file or folder: {}", name));
    }
    if (*size > limits.max_file) {
      return std::unexpected(fmt::format("the update archive holds a file larger than {} bytes: {}", limits.max_file, name));
    }
    // The sizes come from the header and are checked before the file is created, so an entry over
    // a limit writes nothing.
    total += *size;
    if (total > limits.max_total) {
      return std::unexpected(fmt::format("the update archive unpacks to more than {} bytes", limits.max_total));
    }
    // An archive may hold a file without an earlier entry for its folder.
    if (rel->has_parent_path()) {
      if (auto ok = make_dirs(into, rel->parent_path(), dirs); !ok) return ok;
    }
    const fs::path path = into / *rel;
    // Drops set-id bits and write access for others, and keeps the owner able to read and write:
    // 0777 becomes 0755, 0444 becomes 0644.
    const auto perms = static_cast<mode_t>((*mode & 0755) | 0600);
    // With O_EXCL a second entry of the same name fails instead of overwriting the first.
    const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perms);
    if (out < 0) return std::unexpected(errno_text("creating", path));
    // Closes the file on each way out of this iteration, the error returns included.
    std::unique_ptr<int, void (*)(int*)> closer(new int(out), [](int* f) {
      ::close(*f);
      delete f;
    });
    for (std::uint64_t left = *size; left > 0;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
      if (!in.read(buf.data(), n)) return std::unexpected(in.error());
      // write may take fewer bytes than offered, so it goes on from where it stopped.
      for (std::size_t off = 0; off < n;) {
        const ssize_t w = ::write(out, buf.data() + off, n - off);
        if (w < 0) {
          if (errno == EINTR) continue;
          return std::unexpected(errno_text("writing", path));
        }
        off += static_cast<std::size_t>(w);
      }
      left -= n;
    }
    // The mode given to open is cut by the umask; fchmod sets it exactly.
    if (::fchmod(out, perms) != 0 || ::fsync(out) != 0) return std::unexpected(errno_text("writing", path));
    // The data is padded to whole blocks.
    const std::size_t pad = static_cast<std::size_t>((512 - *size % 512) % 512);
    // A file of 1000 bytes is followed by 24 bytes of padding, one of 1024 by none. Unless they
    // are skipped, the next header would be read from the wrong place.
    if (pad && !in.read(buf.data(), pad)) return std::unexpected(in.error());
  }
  // Backwards, so that subfolders are synced before the folders that hold them.
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
    if (!fsync_path(*it, O_RDONLY | O_DIRECTORY)) return std::unexpected(errno_text("syncing", *it));
  }
  return {};
}

std::expected<void, std::string> install_bundle(int fd, const fs::path& prefix, const BundleLimits& limits) {
  const fs::path parent = prefix.parent_path();
  // A sibling of `prefix` is normally on the same file system, which the exchange by rename
  // requires.
  std::string tmpl = (parent / ("." + prefix.filename().string() + ".new-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) return std::unexpected(errno_text("creating a folder in", parent));
  const fs::path fresh = tmpl;
  // An error while removing the folder is ignored, so the caller gets the text of the first
  // failure.
  auto discard = [&](std::string text) -> std::expected<void, std::string> {
    std::error_code ec;
    fs::remove_all(fresh, ec);
    return std::unexpected(std::move(text));
  };
  if (auto ok = unpack_bundle(fd, fresh, limits); !ok) return discard(ok.error());
  struct stat st {};
  const fs::path exe = fresh / "bin" / "morvane";
  // The owner's execute bit is required as well, since a program without it could not be started.
  if (::lstat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR)) {
    return discard("the update bundle has no bin/morvane program");
  }
  if (::lstat((fresh / kBundleMarker).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return discard(fmt::format("the update bundle has no {} file", kBundleMarker));
  }
  // mkdtemp makes the folder 0700, which would shut other users out of the installed program.
  if (::chmod(fresh.c_str(), 0755) != 0) return discard(errno_text("preparing", fresh));
  // The previous install's old folder goes now, so that this one can take its name.
  const fs::path old = parent / (prefix.filename().string() + ".old");
  std::error_code ec;
  fs::remove_all(old, ec);
  // Both names exist throughout, so `prefix` is at no moment missing. If the exchange is refused,
  // it still holds the old program and `fresh` the new one, which is discarded.
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, prefix.c_str(), RENAME_EXCHANGE) != 0) {
    return discard(errno_text("exchanging the program folder", prefix));
  }
  // `fresh` now holds the old program; keeping it is not essential to the install.
  (void)::rename(fresh.c_str(), old.c_str());
  // Stores the renames on disk. The new program is already in place, so a failure here does not
  // fail the install.
  fsync_path(parent, O_RDONLY | O_DIRECTORY);
  return {};
}

std::expected<void, std::string> verify_file(int fd, const PublicKey& key, const StagedUpdate& staged,
                                             bool require_version) {
  auto sig = parse_signature(staged.signature);
  if (!sig) return std::unexpected(sig.error());
  // The digest must cover the file from its first byte, wherever the descriptor stands.
  if (::lseek(fd, 0, SEEK_SET) != 0) return std::unexpected(errno_text("reading", staged.file));
  FileDigest digest;
  std::vector<std::uint8_t> buf(1 << 20);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text("reading", staged.file));
    }
    if (n == 0) break;
    digest.update(std::span(buf.data(), static_cast<std::size_t>(n)));
  }
  // The file and platform were held against the signature when it was downloaded.
  std::optional<SignedFor> signed_for;
  // Only the version is set; the fields left empty are not compared.
  if (require_version) signed_for = SignedFor{.version = staged.version};
  if (auto ok = verify_signature(key, *sig, digest.finish(), signed_for); !ok) return ok;
  // Hashing left the descriptor at the end, and install_bundle reads from the current position.
  if (::lseek(fd, 0, SEEK_SET) != 0) return std::unexpected(errno_text("reading", staged.file));
  return {};
}

// The returned function keeps its own copies of the prefix, key and limits, so it can outlive the
// caller's. It ignores the relaunch flag; starting the program again is left to its caller.
Installer bundle_installer(fs::path prefix, PublicKey key, bool require_version, BundleLimits limits) {
  return [prefix = std::move(prefix), key, require_version, limits](const StagedUpdate& staged, int fd,
                                                                    bool) -> std::expected<void, std::string> {
    if (auto ok = verify_file(fd, key, staged, require_version); !ok) return ok;
    return install_bundle(fd, prefix, limits);
  };
}

}  // namespace morvane::updates
