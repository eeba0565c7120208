/*
 * Answers requests for blob and contact photo URLs with a status, headers and a body.
 * blob_or_photo_response picks the route by URL; both routes ask the backend for a file path, read
 * that file through run_blocking, then choose a media type and build the reply. Blobs take their
 * type from the file extension or the type stored with the mail and support byte ranges, while
 * photos are typed by their leading bytes and sent whole. Failures on the way become plain text
 * replies with an error status. The limit on concurrent fetches covers only the wait for a blob's
 * path, not the file read.
 */
#include "morvane/shell/blob_protocol.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <limits>

#include "morvane/commands/attachment_catalog.hpp"
#include "morvane/runtime/run_blocking.hpp"

namespace morvane::shell {

namespace {

using boost::asio::awaitable;
using model::ErrorKind;

// Doubles as the mark for "type unknown": blob_response compares against it to decide whether to
// look up the mail's own type.
constexpr std::string_view kOctetStream = "application/octet-stream";

// Works on ASCII alone, whatever the locale; other bytes pass through unchanged.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

struct ExtensionType {
  std::string_view extension;
  std::string_view type;
};
// Used in two ways: mime_for_path goes from extension to type, and known_media_type treats the
// type column as the list of types that may be sent. The returned views point at these literals,
// so they outlive the path or string that was looked up.
constexpr std::array<ExtensionType, 16> kExtensionTypes{{
    {"png", "image/png"},   {"jpg", "image/jpeg"},   {"jpeg", "image/jpeg"},    {"gif", "image/gif"},
    {"bmp", "image/bmp"},   {"svg", "image/svg+xml"}, {"ico", "image/x-icon"},  {"webp", "image/webp"},
    {"avif", "image/avif"}, {"mp4", "video/mp4"},    {"m4v", "video/mp4"},      {"webm", "video/webm"},
    {"mp3", "audio/mpeg"},  {"ogg", "audio/ogg"},    {"wav", "audio/wav"},      {"", ""},
}};

// One or more ASCII digits after an optional '+', within 64 bits.
std::optional<std::uint64_t> read_unsigned(std::string_view s) {
  // from_chars takes no '+', so one is dropped here; "+5" gives 5, while "++5" fails the digit
  // test.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // With only digits left, the failure to expect is overflow, as for 18446744073709551616, one
  // above the 64-bit maximum.
  if (r.ec != std::errc{} || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Visible ASCII and horizontal tabs only; anything else makes the header count as absent.
bool usable_header_value(std::string_view v) {
  // An empty value passes, so an empty Range header reaches parse_range and ends in 416 instead of
  // counting as absent.
  for (char ch : v) {
    auto c = static_cast<unsigned char>(ch);
    if (c != 0x09 && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

// Content-Type must stay first: blob_response inserts its own header right behind it. The nosniff
// line keeps a browser from replacing the type given here by a guess.
std::vector<std::pair<std::string, std::string>> media_headers(std::string_view type) {
  return {{"Content-Type", std::string(type)},
          {"Cache-Control", "private, max-age=3600"},
          {"X-Content-Type-Options", "nosniff"},
          {"Content-Security-Policy", std::string(MEDIA_CSP)}};
}

// Reads up to `length` bytes at `offset` into `out` (already sized); false on an error or an
// early end of file.
bool read_exact(int fd, char* out, std::uint64_t length, std::uint64_t offset) {
  std::uint64_t done = 0;
  while (done < length) {
    // pread may deliver less than asked, so the loop goes on from offset + done.
    ssize_t n = ::pread(fd, out + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ends before the window does, for instance because it shrank after its
    // size was taken.
    if (n <= 0) return false;
    done += static_cast<std::uint64_t>(n);
  }
  return true;
}

// Owns one descriptor and closes it on every way out of a function. A negative value from a failed
// open is held but not closed, and copying is barred because two owners would close the same
// descriptor twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Asks the open descriptor, not the path, so the size belongs to the file being read even if the
// path is replaced meanwhile.
std::optional<std::uint64_t> fstat_size(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// The window of the blob file that the request asks for, or the error reply.
struct BlobRead {
  // Must be checked first: when set, the other fields may be half filled, such as a status of 206
  // after a failed read.
  std::optional<SchemeResponse> error;
  int status = 200;
  // Both ends are inclusive, as in a Content-Range header.
  ByteRange range;
  // Size of the whole file, not of the window.
  std::uint64_t size = 0;
  std::string body;
};

// Settles the window from the size before it allocates or reads anything. It does blocking file
// calls, so blob_response runs it through run_blocking.
BlobRead read_blob(const std::filesystem::path& path, const std::optional<std::string>& range_header,
                   const BlobFileHooks& hooks) {
  BlobRead out;
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    out.error = text_response(404, "blob missing");
    return out;
  }
  // A size that cannot be read is a failed read, not an empty file.
  auto size = hooks.file_size ? hooks.file_size(fd.get()) : fstat_size(fd.get());
  if (!size) {
    out.error = text_response(500, "read failed");
    return out;
  }
  out.size = *size;
  std::uint64_t first = 0, last = 0;
  if (range_header && usable_header_value(*range_header)) {
    // An empty file has no valid range, so a range request on it gives 416, while a plain request
    // gives 200 with an empty body.
    auto r = parse_range(*range_header, out.size);
    if (!r) {
      out.error = text_response(416, "bad range");
      return out;
    }
    out.status = 206;
    first = r->first;
    // Shortens a long window instead of refusing it. If the limit were 1000, a request for 200 to
    // 5000 would become 200 to 1199, exactly 1000 bytes; Content-Range reports the shortened end,
    // so the client can ask for the rest.
    last = r->last - r->first >= MAX_RANGE_REPLY ? r->first + (MAX_RANGE_REPLY - 1) : r->last;
  } else {
    // A 200 reply promises the whole file, so a large one is refused instead of cut.
    if (out.size > MAX_WHOLE_REPLY) {
      out.error = text_response(413, "use a Range request");
      return out;
    }
    // Size 0 is handled apart because 0 - 1 would wrap to the largest 64-bit value.
    last = out.size == 0 ? 0 : out.size - 1;
  }
  out.range = {first, last};
  // With first and last both 0, an empty file would otherwise count as one byte.
  const std::uint64_t length = out.size == 0 ? 0 : last - first + 1;
  // Runs when the window is fixed but nothing is read yet, so a change to the file made here meets
  // a window based on the old size.
  if (hooks.before_read) hooks.before_read();
  if (length > 0) {
    bool ok = true;
    // Only the window is read, into a buffer of its size.
    out.body.resize_and_overwrite(length, [&](char* p, std::size_t n) {
      ok = read_exact(fd.get(), p, n, first);
      return n;
    });
    if (!ok) {
      out.body.clear();
      out.error = text_response(500, "read failed");
    }
  }
  return out;
}

// The whole photo file, at most MAX_PHOTO_BYTES; the error reply otherwise.
std::expected<std::string, SchemeResponse> read_photo(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // Any failure to open counts as missing, not only an absent file.
  if (fd.get() < 0) return std::unexpected(text_response(404, "photo missing"));
  auto size = fstat_size(fd.get());
  if (!size) return std::unexpected(text_response(404, "photo missing"));
  if (*size > MAX_PHOTO_BYTES) return std::unexpected(text_response(413, "photo too large"));
  std::string bytes;
  // Bounded by the size test above, so the file cannot force a large allocation.
  bytes.reserve(*size);
  // Read to the end, not to the size first seen: a file that grew meanwhile is still capped.
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(text_response(404, "photo missing"));
    if (n == 0) break;
    // Tested before the append, so the string does not grow past the limit.
    if (bytes.size() + static_cast<std::size_t>(n) > MAX_PHOTO_BYTES)
      return std::unexpected(text_response(413, "photo too large"));
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  return bytes;
}

// The MIME type the mail gave the attachment: from the catalog, else from the stored message.
awaitable<std::optional<std::string>> stored_mime(std::shared_ptr<backend::Backend> backend,
                                                  std::shared_ptr<commands::AttachmentCatalog> catalog,
                                                  model::BlobRef ref) {
  // A catalog hit is final and spares the backend call.
  if (catalog) {
    if (auto record = catalog->find(ref.account_id, ref.message_id, ref.attachment_id)) co_return record->mime;
  }
  if (ref.message_id < 0) {
    // A draft's attachment (the draft id negated): the type given when it was attached.
    if (ref.message_id == std::numeric_limits<std::int64_t>::min()) co_return std::nullopt;
    // Message id -42 asks for draft 42. The smallest 64-bit value was turned away above because
    // its negation does not fit the type.
    auto draft = co_await backend->draft_get(ref.account_id, -ref.message_id);
    if (!draft) co_return std::nullopt;
    for (const auto& a : draft->attachments)
      if (a.id == ref.attachment_id) co_return a.mime;
    co_return std::nullopt;
  }
  auto content = co_await backend->message_get(ref.account_id, ref.message_id);
  if (!content) co_return std::nullopt;
  // Hands over the message's whole attachment list, so later lookups for its other attachments can
  // be met by the catalog.
  if (catalog) catalog->record(ref.account_id, ref.message_id, content->attachments);
  for (const auto& a : content->attachments)
    if (a.id == ref.attachment_id) co_return a.mime;
  co_return std::nullopt;
}

// Arguments are taken by value because the coroutine still uses them after it has been suspended,
// when a caller's references might be gone.
awaitable<SchemeResponse> blob_response(std::shared_ptr<backend::Backend> backend, model::BlobRef ref,
                                        std::optional<std::string> range, BlobServices services) {
  // Declared outside the block so that the permit lasts until the backend has answered. Without a
  // semaphore in services.fetches, no limit applies.
  std::optional<runtime::SemaphorePermit> turn;
  if (services.fetches) {
    auto permit = co_await services.fetches->acquire();
    if (!permit) co_return text_response(503, "closing");
    turn.emplace(std::move(*permit));
  }
  // What a page shows loads by itself: only small parts are fetched for it.
  auto path = co_await backend->attachment_display_path(ref.account_id, ref.message_id, ref.attachment_id);
  // Given back before the file is read, so a slow disk does not keep other fetches waiting.
  turn.reset();
  if (!path) {
    // Policy becomes 413 because the backend declined to fetch the part for display; other errors
    // count as an upstream failure, 502.
    const ErrorKind kind = path.error().kind;
    co_return text_response(kind == ErrorKind::Notfound ? 404 : kind == ErrorKind::Policy ? 413 : 502,
                            path.error().message);
  }

  // The task owns copies of all it uses. The path is copied, not moved, since its extension is
  // needed below.
  auto work = [p = *path, r = std::move(range), hooks = services.hooks] { return read_blob(p, r, hooks); };
  // services.blocking must be set; unlike fetches and catalog, it is used without a test.
  BlobRead read = co_await runtime::run_blocking(*services.blocking, std::move(work));
  if (read.error) co_return std::move(*read.error);

  // Engine blob files carry no extension: then the type the mail declared counts, when it is
  // one this scheme would also give by extension.
  std::string_view type = mime_for_path(*path);
  if (type == kOctetStream) {
    auto mime = co_await stored_mime(backend, services.catalog, ref);
    if (mime) {
      // Takes the table's spelling, not the mail's: "IMAGE/PNG" is sent as "image/png", and
      // "text/html" stays application/octet-stream. It also keeps the view valid after mime goes
      // out of scope.
      if (auto known = known_media_type(*mime)) type = *known;
    }
  }

  SchemeResponse out;
  out.status = read.status;
  out.headers = media_headers(type);
  // Sent with 200 replies too, so the client learns that it may ask for ranges.
  out.headers.insert(out.headers.begin() + 1, {"Accept-Ranges", "bytes"});
  // The first 500 bytes of a 2000-byte file read "bytes 0-499/2000".
  if (read.status == 206) {
    out.headers.emplace_back("Content-Range", "bytes " + std::to_string(read.range.first) + "-" +
                                                  std::to_string(read.range.last) + "/" + std::to_string(read.size));
  }
  out.body = std::move(read.body);
  co_return out;
}

}  // namespace

// One semaphore for the whole process, created on the first call, so the limit holds across all
// callers that use it.
std::shared_ptr<runtime::AsyncSemaphore> blob_fetches() {
  static const auto fetches = std::make_shared<runtime::AsyncSemaphore>(MAX_BLOB_FETCHES);
  return fetches;
}

// Returns the first match, ignoring case. The view points into this response and must not outlive
// it or a change to its headers.
std::optional<std::string_view> SchemeResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return std::string_view(v);
  return std::nullopt;
}

SchemeResponse text_response(int status, std::string_view message) {
  SchemeResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "text/plain");
  r.body = std::string(message);
  return r;
}

// Accepts "first-last", "first-" and "-count" after the prefix. For 1000 bytes, "bytes=200-5000"
// gives 200 to 999 and "bytes=-300" gives 700 to 999. A result lies inside the file; otherwise the
// caller answers 416.
std::optional<ByteRange> parse_range(std::string_view value, std::uint64_t size) {
  constexpr std::string_view kPrefix = "bytes=";
  if (!value.starts_with(kPrefix)) return std::nullopt;
  std::string_view first_range = value.substr(kPrefix.size());
  // Only the first of several ranges is served: "bytes=0-9,20-29" gives 0 to 9.
  if (auto comma = first_range.find(','); comma != std::string_view::npos) first_range = first_range.substr(0, comma);
  while (!first_range.empty() && is_blank(first_range.front())) first_range.remove_prefix(1);
  while (!first_range.empty() && is_blank(first_range.back())) first_range.remove_suffix(1);
  auto dash = first_range.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view start = first_range.substr(0, dash);
  std::string_view end = first_range.substr(dash + 1);
  // Must come before size - 1, which would wrap for an empty file.
  if (size == 0) return std::nullopt;
  std::uint64_t first = 0, last = size - 1;
  if (start.empty()) {
    if (end.empty()) return std::nullopt;
    auto n = read_unsigned(end);
    if (!n) return std::nullopt;
    // A count beyond the file size means the whole file. A count of 0 puts first at size, which
    // the last test refuses.
    first = *n > size ? 0 : size - *n;
  } else {
    auto f = read_unsigned(start);
    if (!f) return std::nullopt;
    first = *f;
    if (!end.empty()) {
      auto e = read_unsigned(end);
      if (!e) return std::nullopt;
      last = std::min(*e, size - 1);
    }
  }
  // Refuses a start past the end and reversed ranges such as "5-2".
  if (first >= size || last < first) return std::nullopt;
  return ByteRange{first, last};
}

// Judges by content, so the name of a photo file plays no part. The size tests come first in each
// line because they guard the direct indexing.
std::optional<std::string_view> sniff_image_type(std::span<const std::uint8_t> b) {
  auto at = [&](std::size_t off, std::string_view s) {
    if (b.size() < off + s.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i)
      if (b[off + i] != static_cast<std::uint8_t>(s[i])) return false;
    return true;
  };
  if (b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return "image/jpeg";
  if (b.size() >= 4 && at(0, "GIF8")) return "image/gif";
  if (b.size() >= 4 && b[0] == 0x89 && at(1, "PNG")) return "image/png";
  // RIFF also wraps other formats such as WAV, so the tag at byte 8 decides; bytes 4 to 7 hold a
  // length and are skipped.
  if (b.size() >= 12 && at(0, "RIFF") && at(8, "WEBP")) return "image/webp";
  if (b.size() >= 2 && at(0, "BM")) return "image/bmp";
  return std::nullopt;
}

std::string_view mime_for_path(const std::filesystem::path& path) {
  std::string_view s = path.native();
  if (auto slash = s.rfind('/'); slash != std::string_view::npos) s = s.substr(slash + 1);
  // Its last dot is not at position 0, so the test for leading dots below would miss it.
  if (s == "..") return kOctetStream;
  auto dot = s.rfind('.');
  // A leading dot marks a hidden file, not an extension: ".png" has no type, while "a.b.PNG" is
  // image/png.
  if (dot == std::string_view::npos || dot == 0) return kOctetStream;
  std::string_view ext = s.substr(dot + 1);
  // Every extension of the table is ASCII, so bytes that are not valid UTF-8 never match.
  for (const auto& e : kExtensionTypes)
    if (!e.extension.empty() && iequals(e.extension, ext)) return e.type;
  return kOctetStream;
}

// Compares the whole string, so a value with parameters, such as "image/png; name=x", is not
// found.
std::optional<std::string_view> known_media_type(std::string_view mime) {
  for (const auto& e : kExtensionTypes)
    if (!e.type.empty() && iequals(e.type, mime)) return e.type;
  return std::nullopt;
}

awaitable<SchemeResponse> photo_response(std::shared_ptr<backend::Backend> backend, model::ContactPhotoRef ref,
                                         BlobServices services) {
  model::Result<std::filesystem::path> path;
  if (auto* c = std::get_if<model::ContactPhotoRef::Contact>(&ref.ref)) {
    path = co_await backend->contact_photo(c->account_id, c->contact_id);
  } else {
    path = co_await backend->gal_photo(std::get<model::ContactPhotoRef::Email>(ref.ref).email);
  }
  if (!path) {
    // Invalid also answers 404 here, whereas blob_response turns it into 502.
    const auto kind = path.error().kind;
    co_return text_response(kind == ErrorKind::Notfound || kind == ErrorKind::Invalid ? 404 : 502,
                            path.error().message);
  }
  auto work = [p = *path] { return read_photo(p); };
  auto bytes = co_await runtime::run_blocking(*services.blocking, std::move(work));
  if (!bytes) co_return std::move(bytes.error());
  auto type = sniff_image_type(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
  // Only the formats sniff_image_type knows are served; an SVG photo, for example, ends here.
  if (!type) co_return text_response(415, "not an image");
  SchemeResponse out;
  out.headers = media_headers(*type);
  out.body = std::move(*bytes);
  co_return out;
}

awaitable<SchemeResponse> blob_or_photo_response(std::shared_ptr<backend::Backend> backend,
                                                 SchemeRequestInfo request, BlobServices services) {
  // The range header is passed on for blobs only; a photo request ignores it.
  if (auto photo = model::parse_photo_url(request.uri)) {
    co_return co_await photo_response(std::move(backend), std::move(*photo), std::move(services));
  }
  if (auto blob = model::parse_blob_url(request.uri)) {
    co_return co_await blob_response(std::move(backend), *blob, std::move(request.range), std::move(services));
  }
  co_return text_response(404, "not a blob url");
}

}  // namespace morvane::shell
