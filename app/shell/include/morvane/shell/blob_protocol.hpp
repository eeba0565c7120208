// The blob and photo answers of the morvane:// scheme: attachment files served whole or by one
// byte range, and pictures of contacts and directory entries. Every failure is an HTTP error
// reply with a short plain-text body; nothing here fails outward. The pure functions are safe
// from any thread; the coroutines run on the shell's run time and do their file work on the
// blocking pool they are given.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "morvane/backend/backend.hpp"
#include "morvane/model/blob_url.hpp"
#include "morvane/runtime/semaphore.hpp"

namespace morvane::runtime {
class BlockingPool;
}
namespace morvane::commands {
class AttachmentCatalog;
}

namespace morvane::shell {

// The most one partial (206) reply carries.
inline constexpr std::uint64_t MAX_RANGE_REPLY = 8388608;
// The largest file served whole to a request without a usable range; exactly this size still is.
inline constexpr std::uint64_t MAX_WHOLE_REPLY = 67108864;
// Photos are read whole, but no further than this.
inline constexpr std::uint64_t MAX_PHOTO_BYTES = 16777216;
// Blob requests that wait on the backend at once; the rest wait their turn in arrival order.
inline constexpr std::size_t MAX_BLOB_FETCHES = 8;
inline constexpr std::string_view MEDIA_CSP = "default-src 'none'; img-src data:; style-src 'unsafe-inline'; sandbox";

struct SchemeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (names compare without regard to ASCII case).
  std::optional<std::string_view> header(std::string_view name) const;
};

// What the protocol looks at of a request: its URI and its Range header when it had one.
// Method and body are never looked at.
struct SchemeRequestInfo {
  std::string uri;
  std::optional<std::string> range;
};

// Seams of the blob file read for tests: how the open file's size is read (empty: fstat;
// none: the size cannot be read), and a step between reading the size and reading the window.
struct BlobFileHooks {
  std::function<std::optional<std::uint64_t>(int fd)> file_size;
  std::function<void()> before_read;
};

// What the blob and photo branches need besides the backend: the pool for their file work
// (must outlive the request) and the attachment catalog, which may be null (before set-up has
// registered the command state).
struct BlobServices {
  runtime::BlockingPool* blocking = nullptr;
  std::shared_ptr<commands::AttachmentCatalog> catalog;
  BlobFileHooks hooks;
  // Shared by every request (null: no bound). The backend refuses fetch work its lane has no
  // room for, and a message with many inline images asks for all of them together.
  std::shared_ptr<runtime::AsyncSemaphore> fetches;
};

// The program's bound on blob requests: MAX_BLOB_FETCHES permits.
std::shared_ptr<runtime::AsyncSemaphore> blob_fetches();

// `status` with the one header Content-Type "text/plain" and `message` as body.
SchemeResponse text_response(int status, std::string_view message);

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// The first range of a "bytes=" header value for a file of `size` bytes; none when the value is
// unusable for that file.
std::optional<ByteRange> parse_range(std::string_view value, std::uint64_t size);

// The image type the leading bytes show (jpeg, gif, png, webp, bmp), or none.
std::optional<std::string_view> sniff_image_type(std::span<const std::uint8_t> bytes);

// The content type of the path's extension; "application/octet-stream" when it has none or an
// unknown one.
std::string_view mime_for_path(const std::filesystem::path& path);

// The content type of the table of mime_for_path that `mime` names (ASCII case ignored), or
// none: a stored type is trusted only when it is one of those.
std::optional<std::string_view> known_media_type(std::string_view mime);

// Classifies the URI (photo first, then blob) and answers it; 404 "not a blob url" otherwise.
boost::asio::awaitable<SchemeResponse> blob_or_photo_response(std::shared_ptr<backend::Backend> backend,
                                                              SchemeRequestInfo request, BlobServices services);

boost::asio::awaitable<SchemeResponse> photo_response(std::shared_ptr<backend::Backend> backend,
                                                      model::ContactPhotoRef ref, BlobServices services);

}  // namespace morvane::shell
