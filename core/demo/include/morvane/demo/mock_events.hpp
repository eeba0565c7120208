// The events the demo backend publishes, until the shared event record of the backend
// interface takes their place. Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "morvane/model/requests.hpp"

namespace morvane::demo {

struct SyncProgress {
  std::int64_t account_id = 0;
  std::optional<std::int64_t> folder_id;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  friend bool operator==(const SyncProgress&, const SyncProgress&) = default;
};
struct FolderChanged {
  std::int64_t account_id = 0;
  std::int64_t folder_id = 0;
  friend bool operator==(const FolderChanged&, const FolderChanged&) = default;
};
struct OutboxChanged {
  std::int64_t account_id = 0;
  std::uint32_t pending = 0;
  friend bool operator==(const OutboxChanged&, const OutboxChanged&) = default;
};

using MockEvent = std::variant<SyncProgress, FolderChanged, OutboxChanged, model::SearchBatch>;

}  // namespace morvane::demo
