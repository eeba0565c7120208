// Attachment fetch through ItemOperations into a file: plain or multipart answers, streamed
// into a uniquely named ".part" file beside the target and moved into place only when whole.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "morvane/eas/client.hpp"

namespace morvane::eas {

// (done, total) bytes of the content; at most one call per 4 MiB plus the final one.
using FetchProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// The caller chooses `target`; nothing the server sends names a path. On failure or
// cancellation `target` is untouched and no partial file remains.
boost::asio::awaitable<EasResult<std::uint64_t>> fetch_attachment(
    std::shared_ptr<EasClient> client, std::string file_reference, std::filesystem::path target,
    FetchProgress progress = {});

}  // namespace morvane::eas
