// The maintenance thread of a store ("store-bg-{id}"): samples the list anchors of folders
// opened at their top, feeds the full-text index in small batches, writes recorded blob reads
// back every 2 s and runs upkeep every 60 s, all on the writer's background queue, pausing
// while foreground writes wait. It holds the store only weakly between cycles, so it never
// keeps a closed store alive.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "morvane/model/error.hpp"

namespace morvane::store {

class Store;

struct MaintenanceConfig {
  using Clock = std::chrono::steady_clock;
  // Monotonic time and sleeping; tests inject a virtual clock.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  std::function<void(std::chrono::milliseconds)> sleep;  // std::this_thread::sleep_for when empty
  // One indexing pass with the batch size: rows handed to the writer, or an error (treated as
  // idle). The full-text indexer plugs in here; the default has nothing to index.
  std::function<model::Result<std::size_t>(Store&, unsigned)> index_batch;
};

// Starts the thread for the store; a thread that cannot be started is fatal.
void spawn_maintenance(const std::shared_ptr<Store>& store, MaintenanceConfig config = {});

void maintenance_loop(std::shared_ptr<std::atomic<bool>> stop_flag, std::weak_ptr<Store> store,
                      MaintenanceConfig config);

// Vacuum, full-text merge, recount of evictable bytes, passive checkpoint; stops at the first
// failure and returns it.
model::Result<void> upkeep(Store& store);
// A checkpoint on a connection of its own (busy timeout 200 ms): TRUNCATE or PASSIVE.
model::Result<void> checkpoint_wal(Store& store, bool truncate);

// Writer jobs (background queue, not durable).
class Connection;
model::Result<void> vacuum_job(Connection& conn);
model::Result<void> fts_merge_job(Connection& conn);

}  // namespace morvane::store
