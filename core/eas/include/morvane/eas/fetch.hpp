// Attachment fetch through ItemOperations into a file: plain or multipart answers, streamed
// into a uniquely named ".part" file beside the target and moved into place only when whole.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "morvane/eas/client.hpp"

namespace morvane::eas {

// (done, total) bytes of the content; at most one call per 4 MiB plus the final one.
using FetchProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

struct FetchSink;

// Reads an ItemOperations Fetch answer as its body arrives (plain WBXML with the content in
// base64, or multipart with the content in the part the Fetch names) into a ".part" file beside
// `target`, moved to `target` when whole. Removed on failure or when dropped unfinished.
class FetchReader {
 public:
  // With `most`, an answer whose content is larger is refused as soon as that shows.
  FetchReader(std::filesystem::path target, FetchProgress progress = {},
              std::optional<std::uint64_t> most = std::nullopt);
  ~FetchReader();
  FetchReader(const FetchReader&) = delete;
  FetchReader& operator=(const FetchReader&) = delete;

  // False once the answer is refused (then error() says why); the rest is not read.
  bool on_data(const HttpResponse& head, std::span<const std::uint8_t> data);
  const std::optional<EasError>& error() const;
  // After the whole body (`head` for an empty one): the content's size.
  EasResult<std::uint64_t> finish(const HttpResponse& head);

 private:
  std::filesystem::path target_;
  FetchProgress progress_;
  std::unique_ptr<FetchSink> sink_;
};

// The caller chooses `target`; nothing the server sends names a path. On failure or
// cancellation `target` is untouched and no partial file remains.
boost::asio::awaitable<EasResult<std::uint64_t>> fetch_attachment(
    std::shared_ptr<EasClient> client, std::string file_reference, std::filesystem::path target,
    FetchProgress progress = {}, std::optional<std::uint64_t> most = std::nullopt);

}  // namespace morvane::eas
