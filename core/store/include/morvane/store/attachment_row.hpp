// Attachment rows of a stored message: one read alone (what a request for one part needs when
// the part is cached, without the whole message's detail), and several parts cached together.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "morvane/model/error.hpp"
#include "morvane/store/blobs.hpp"
#include "morvane/store/reads.hpp"
#include "morvane/store/store.hpp"

namespace morvane::store {

// The attachment `attachment_id` of message `message_id` (in a folder of this store), as
// message_detail lists it; none when the message has no such attachment or is not stored.
model::Result<std::optional<AttachmentRow>> message_attachment(Store& store, std::int64_t message_id,
                                                               std::int64_t attachment_id);

// cache_attachment for several attachments, their rows updated in one write: each part's
// cached path, or its error (an unknown attachment id is Notfound "attachment").
std::vector<model::Result<std::filesystem::path>> cache_attachments(
    Store& store, std::span<const std::pair<std::int64_t, ByteSource>> parts);

// An attachment whose content is not cached, as resize_attachments offers it.
struct UncachedAttachment {
  std::int64_t id = 0;
  std::string mime;
  std::int64_t size = 0;
  std::optional<std::string> file_reference;
};

// In one write: the kv entry `key` set to `value`, then every attachment whose content is not
// cached passed to `resize`, its size set to what that gives (none keeps it).
model::Result<void> resize_attachments(Store& store, std::string key, std::string value,
                                       std::function<std::optional<std::int64_t>(const UncachedAttachment&)> resize);
// The size of one attachment set to `size`.
model::Result<void> set_attachment_size(Store& store, std::int64_t attachment_id, std::int64_t size);

}  // namespace morvane::store
