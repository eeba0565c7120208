#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <random>

#include "morvane/demo/mock_state.hpp"

namespace morvane::demo {
namespace {

namespace fs = std::filesystem;
using model::AppError;
using model::fail;

std::uint32_t crc32(std::string_view data) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void put32(std::string& s, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((v >> shift) & 0xFF);
}

void chunk(std::string& out, std::string_view type, std::string_view data) {
  put32(out, static_cast<std::uint32_t>(data.size()));
  std::string body(type);
  body.append(data);
  out += body;
  put32(out, crc32(body));
}

Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(AppError::from_errno(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Makes `dir` if missing and checks that it is a real folder of ours that nobody else can enter.
Result<void> ensure_private_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(AppError::from_errno(errno));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return fail(AppError::from_errno(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return fail(model::ErrorKind::Io, "placeholder folder " + dir.string() + " is not a private folder");
  return {};
}

Result<void> make_dirs(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) return fail(AppError::from_io(ec));
  return {};
}

}  // namespace

fs::path default_placeholder_root() {
  // The per-user runtime folder is private by definition; otherwise a folder of our own,
  // named by the user id, under the temporary folder.
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run == '/') return fs::path(run) / "morvane-mock";
  const char* tmp = std::getenv("TMPDIR");
  fs::path base = tmp && *tmp == '/' ? fs::path(tmp) : fs::path("/tmp");
  return base / ("morvane-mock-" + std::to_string(::geteuid()));
}

std::string safe_file_name(std::string_view name) {
  std::string out;
  for (char c : name) out += (c == '/' || c == '\0' || c == '\\') ? '_' : c;
  if (out.empty() || out == "." || out == "..") out = "attachment";
  return out;
}

std::string placeholder_png() {
  // A 64 x 64 picture (the size the demo's HTML shows it at): a white envelope on a blue rounded
  // square, in a three-colour palette with a transparent background.
  constexpr int kSide = 64;
  auto near_segment = [](double px, double py, double ax, double ay, double bx, double by) {
    const double dx = bx - ax, dy = by - ay;
    double t = ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy);
    t = t < 0 ? 0 : (t > 1 ? 1 : t);
    const double ex = px - (ax + t * dx), ey = py - (ay + t * dy);
    return ex * ex + ey * ey <= 2.25;
  };
  auto pixel = [&](int x, int y) -> char {
    const double cx = x + 0.5, cy = y + 0.5;
    // Rounded corners of radius 12.
    const double qx = cx < 12 ? 12 - cx : (cx > 52 ? cx - 52 : 0);
    const double qy = cy < 12 ? 12 - cy : (cy > 52 ? cy - 52 : 0);
    if (qx * qx + qy * qy > 144) return 0;
    const bool frame = cx >= 12 && cx <= 52 && cy >= 18 && cy <= 46 && (cx < 15 || cx > 49 || cy < 21 || cy > 43);
    const bool flap = near_segment(cx, cy, 13.5, 19.5, 32, 34) || near_segment(cx, cy, 32, 34, 50.5, 19.5);
    return frame || flap ? 2 : 1;
  };
  std::string raw;
  raw.reserve(kSide * (kSide + 1));
  for (int y = 0; y < kSide; ++y) {
    raw += '\0';  // filter: none
    for (int x = 0; x < kSide; ++x) raw += pixel(x, y);
  }
  // A zlib stream of one stored block, so no compressor is needed.
  std::string z = "\x78\x01";
  z += '\x01';  // final block, stored
  const auto len = static_cast<std::uint16_t>(raw.size());
  z += static_cast<char>(len & 0xff);
  z += static_cast<char>(len >> 8);
  z += static_cast<char>(~len & 0xff);
  z += static_cast<char>((~len >> 8) & 0xff);
  z += raw;
  std::uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  put32(z, (b << 16) | a);

  std::string png = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  put32(ihdr, kSide);
  put32(ihdr, kSide);
  ihdr += std::string("\x08\x03\x00\x00\x00", 5);  // 8-bit palette indices
  chunk(png, "IHDR", ihdr);
  chunk(png, "PLTE", std::string("\x00\x00\x00\x0f\x6c\xbd\xff\xff\xff", 9));
  chunk(png, "tRNS", std::string("\x00", 1));  // entry 0 transparent, the others opaque
  chunk(png, "IDAT", z);
  chunk(png, "IEND", "");
  return png;
}

Result<std::string> write_placeholder(const fs::path& root, std::int64_t account_id, std::int64_t message_id,
                                      const AttachmentInfo& info) {
  if (auto r = ensure_private_dir(root); !r) return fail(r.error());
  fs::path dir = root / std::to_string(account_id) / std::to_string(message_id);
  if (auto r = make_dirs(dir); !r) return fail(r.error());
  fs::path file = dir / safe_file_name(info.name);
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return file.string();  // an earlier placeholder, left as it is
    return fail(AppError::from_errno(errno));
  }
  std::string content = info.mime == "image/png"
                            ? placeholder_png()
                            : "Morvane mock attachment " + info.name + " (" + std::to_string(info.size) +
                                  " bytes on the server)\n";
  auto w = write_all(fd, content);
  int close_err = ::close(fd) == 0 ? 0 : errno;
  if (!w || close_err) {
    ::unlink(file.c_str());  // no half-written placeholder is reused later
    return fail(w ? AppError::from_errno(close_err) : w.error());
  }
  return file.string();
}

Result<void> replace_file(const fs::path& target, mode_t mode, const std::function<Result<void>(int fd)>& fill) {
  // A fresh name beside the target: never a file (or a planted link) that is already there,
  // and never the temporary of a concurrent write of the same target.
  std::random_device rd;
  fs::path tmp;
  int out = -1;
  int err = EEXIST;
  for (int attempt = 0; attempt < 16 && err == EEXIST; ++attempt) {
    tmp = target;
    tmp += ".part-" + std::to_string(rd());
    out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    err = out < 0 ? errno : 0;
  }
  if (out < 0) return fail(AppError::from_errno(err));
  Result<void> result = fill(out);
  if (result && ::fsync(out) != 0) result = fail(AppError::from_errno(errno));
  if (::close(out) != 0 && result) result = fail(AppError::from_errno(errno));
  if (result && ::rename(tmp.c_str(), target.c_str()) != 0) result = fail(AppError::from_errno(errno));
  if (!result) {
    ::unlink(tmp.c_str());
    return result;
  }
  // The rename itself is made durable with the folder that holds it.
  const fs::path parent = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  if (int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    const int rc = ::fsync(dir);
    const int sync_err = errno;
    ::close(dir);
    if (rc != 0) return fail(AppError::from_errno(sync_err));
  }
  return {};
}

Result<void> write_text_file(const fs::path& path, std::string_view text) {
  // Exports hold the user's events and contacts: private to the user.
  return replace_file(path, 0600, [text](int fd) { return write_all(fd, text); });
}

namespace {

// Copies `from` into a fresh file beside `to`, flushed and renamed into place.
Result<void> copy_file(const fs::path& from, const fs::path& to, mode_t mode) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(AppError::from_errno(errno));
  auto copied = replace_file(to, mode, [in](int out) -> Result<void> {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(in, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(AppError::from_errno(errno));
      if (n == 0) return {};
      if (auto w = write_all(out, std::string_view(buf, static_cast<std::size_t>(n))); !w) return w;
    }
  });
  ::close(in);
  return copied;
}

}  // namespace

Result<void> move_file(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  if (errno != EXDEV) return fail(AppError::from_errno(errno));
  // Another file system: copy, and only then drop the source.
  if (auto copied = copy_file(from, to, 0644); !copied) return copied;
  ::unlink(from.c_str());
  return {};
}

Result<std::string> keep_draft_file(const fs::path& root, std::int64_t account_id, std::int64_t draft_id,
                                    const fs::path& from, std::string_view name) {
  if (auto r = ensure_private_dir(root); !r) return fail(r.error());
  const fs::path parent = root / std::to_string(account_id) / ("-" + std::to_string(draft_id));
  if (auto r = make_dirs(parent); !r) return fail(r.error());
  std::string dir = (parent / "XXXXXX").string();
  if (!::mkdtemp(dir.data())) return fail(AppError::from_errno(errno));
  const fs::path file = fs::path(dir) / safe_file_name(name);
  if (auto copied = copy_file(from, file, 0600); !copied) {
    ::rmdir(dir.c_str());
    return fail(copied.error());
  }
  return file.string();
}

void drop_draft_file(const fs::path& file) {
  ::unlink(file.c_str());
  ::rmdir(file.parent_path().c_str());
}

}  // namespace morvane::demo
