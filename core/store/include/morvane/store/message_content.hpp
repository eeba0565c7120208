// Small reads of one message and the per-sender remote-content allow list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/model/error.hpp"
#include "morvane/model/mail.hpp"
#include "morvane/store/store.hpp"

namespace morvane::store {

// A missing message fails with Notfound "not found".
model::Result<model::MessageSummary> message_summary(Store& store, std::int64_t message_id);
model::Result<std::optional<std::int64_t>> message_id_by_server_id(Store& store, std::int64_t folder_id,
                                                                   std::string_view server_id);
// The folder's ids above `after` (all when absent), ascending, at most `limit`.
model::Result<std::vector<std::int64_t>> message_ids_after(Store& store, std::int64_t folder_id,
                                                           std::optional<std::int64_t> after, std::uint32_t limit);

// The address row decides, else the "@domain" row, else false; trimmed and case-insensitive.
model::Result<bool> remote_content_allowed(Store& store, std::string_view sender);
// `key` is an address or "@domain", already trimmed and lower-cased.
model::Result<void> write_set_remote_content(Store& store, std::string key, bool allow);

}  // namespace morvane::store
