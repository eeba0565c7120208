#include "morvane/store/maintenance.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "morvane/store/blobs.hpp"
#include "morvane/store/open.hpp"
#include "morvane/store/pages.hpp"
#include "morvane/store/store.hpp"
#include "thread_name.hpp"

namespace morvane::store {

using model::Result;
using namespace std::chrono_literals;

void spawn_maintenance(const std::shared_ptr<Store>& store, MaintenanceConfig config) {
  std::weak_ptr<Store> weak = store;
  auto stop = store->stop_flag();
  const std::string name = "store-bg-" + std::to_string(store->account_id());
  std::thread t;
  try {
    t = std::thread([stop, weak, name, config = std::move(config)]() mutable {
      set_current_thread_name(name);
      maintenance_loop(std::move(stop), std::move(weak), std::move(config));
    });
  } catch (const std::system_error&) {
    std::fputs("spawn store background thread\n", stderr);
    std::abort();
  }
  store->set_maintenance_thread(std::move(t));
}

void maintenance_loop(std::shared_ptr<std::atomic<bool>> stop_flag, std::weak_ptr<Store> weak,
                      MaintenanceConfig config) {
  auto sleep = [&](std::chrono::milliseconds d) {
    if (config.sleep) {
      config.sleep(d);
    } else {
      // In short slices, so that a closing store does not wait out a long nap.
      const auto until = std::chrono::steady_clock::now() + d;
      while (!stop_flag->load(std::memory_order_acquire)) {
        const auto left = until - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) break;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, 10ms));
      }
    }
  };
  auto last_flush = config.now();
  auto last_upkeep = last_flush;
  while (!stop_flag->load(std::memory_order_acquire)) {
    auto store = weak.lock();
    if (!store) return;
    if (store->writer().pending_foreground()->load(std::memory_order_acquire) > 0) {
      store.reset();
      sleep(10ms);
      continue;
    }
    // A folder just opened at its top: its order sampled now, before a deep page asks.
    if (auto wanted = store->anchors()->take_wanted()) (void)sample_folder_order(*store, wanted->first, wanted->second);
    std::size_t indexed = 0;
    if (config.index_batch) {
      if (auto n = config.index_batch(*store, store->options().fts_batch)) indexed = *n;
    }
    if (config.now() - last_flush > 2s) {
      auto touched = take_touched_blobs(*store);
      if (!touched.empty()) {
        (void)store->write(WriteQueue::Background, false,
                           [t = std::move(touched)](Connection& c) { return touch_blobs_job(c, t); });
      }
      last_flush = config.now();
    }
    if (config.now() - last_upkeep > 60s) {
      (void)upkeep(*store);
      last_upkeep = config.now();
    }
    store.reset();
    sleep(indexed > 0 ? 2ms : 250ms);
  }
}

Result<void> vacuum_job(Connection& conn) {
  return mapped(conn.exec("PRAGMA incremental_vacuum(1024); PRAGMA optimize;"));
}

Result<void> fts_merge_job(Connection& conn) {
  return mapped(conn.exec("INSERT INTO messages_fts(messages_fts, rank) VALUES ('merge', 200)"));
}

Result<void> upkeep(Store& store) {
  if (auto r = store.write(WriteQueue::Background, false, vacuum_job); !r) return r;
  if (auto r = store.write(WriteQueue::Background, false, fts_merge_job); !r) return r;
  {
    auto lease = store.reader_pool().lease();
    if (!lease) return std::unexpected(std::move(lease.error()));
    auto n = evictable_cache_bytes(lease->conn());
    if (!n) return std::unexpected(map_sql_error(n.error()));
    store.evictable_bytes().store(static_cast<std::uint64_t>(std::max<std::int64_t>(*n, 0)));
  }
  return checkpoint_wal(store, false);
}

Result<void> checkpoint_wal(Store& store, bool truncate) {
  auto conn = open_connection(store.db_path());
  if (!conn) return std::unexpected(std::move(conn.error()));
  if (auto r = conn->set_busy_timeout(200ms); !r) return std::unexpected(map_sql_error(r.error()));
  auto st = conn->prepare(truncate ? "PRAGMA wal_checkpoint(TRUNCATE)" : "PRAGMA wal_checkpoint(PASSIVE)");
  if (!st) return std::unexpected(map_sql_error(st.error()));
  auto row = st->step();
  if (!row) return std::unexpected(map_sql_error(row.error()));
  return {};
}

}  // namespace morvane::store
