/*
 * Opens an account's store and controls its lifetime. Store::open opens the database, hands that
 * connection to a writer, builds the store with separate reader and search pools, and can start
 * background maintenance. Shutdown runs the other way: it signals stop, waits for the maintenance
 * thread, then closes the writer.
 */
#include "morvane/store/store.hpp"

#include "morvane/store/drafts.hpp"
#include "morvane/store/fts_index.hpp"
#include "morvane/store/instances.hpp"
#include "morvane/store/maintenance.hpp"
#include "morvane/store/open.hpp"

namespace morvane::store {

model::Result<std::shared_ptr<Store>> Store::open(std::int64_t account_id, const std::filesystem::path& dir,
                                                  const StoreOptions& options) {
  auto db = open_account_db(dir, options);
  if (!db) return std::unexpected(std::move(db.error()));
  auto writer = Writer::spawn(std::move(db->conn), "store-writer-" + std::to_string(account_id),
                              options.batch_window, options.wal_truncate_bytes, options.busy_timeout);
  if (!writer) return std::unexpected(std::move(writer.error()));
  auto store = std::make_shared<Store>(Token{}, account_id, dir, db->db_path, db->blob_dirs.blobs,
                                       db->blob_dirs.tmp, options, std::move(*writer), db->evictable_bytes);
  // Started last because maintenance needs the finished shared_ptr.
  if (options.background) {
    MaintenanceConfig maintenance;
    maintenance.index_batch = fts_index_batch;
    spawn_maintenance(store, std::move(maintenance));
  }
  return store;
}

// Members initialise in the order the class declares them, not in the order listed here. writer_
// must therefore be declared before anchors_, which reads its commits, and db_path_ and options_
// before the two pools.
Store::Store(Token, std::int64_t account_id, std::filesystem::path dir, std::filesystem::path db_path,
             std::filesystem::path blobs_dir, std::filesystem::path blobs_tmp_dir, StoreOptions options,
             Writer writer, std::uint64_t evictable_bytes)
    : account_id_(account_id),
      dir_(std::move(dir)),
      db_path_(std::move(db_path)),
      blobs_dir_(std::move(blobs_dir)),
      blobs_tmp_dir_(std::move(blobs_tmp_dir)),
      options_(options),
      evictable_bytes_(evictable_bytes),
      stop_flag_(std::make_shared<std::atomic<bool>>(false)),
      calendar_memo_(std::make_unique<CalendarMemo>()),
      writer_(std::move(writer)),
      anchors_(std::make_shared<Anchors>(writer_.commits())),
      reader_pool_(db_path_, options_, options_.readers, options_.reader_cache_kib),
      search_pool_(db_path_, options_, options_.search_readers, options_.search_reader_cache_kib) {}

Store::~Store() { shutdown(); }

void Store::shutdown() {
  // Held throughout, so a second caller waits until the first has finished and then returns at
  // once.
  std::lock_guard once(shutdown_mu_);
  if (shut_down_) return;
  shut_down_ = true;
  stop_flag_->store(true, std::memory_order_release);
  std::thread maintenance;
  {
    std::lock_guard lock(maintenance_mu_);
    // The handle is moved out under the lock, so the join below does not hold maintenance_mu_.
    maintenance = std::move(maintenance_);
  }
  if (maintenance.joinable()) {
    if (maintenance.get_id() == std::this_thread::get_id()) {
      maintenance.detach();  // the maintenance thread let go of the last reference itself
    } else {
      maintenance.join();
    }
  }
  writer_.close();
}

void Store::set_maintenance_thread(std::thread thread) {
  std::lock_guard lock(maintenance_mu_);
  // Assigning to a std::thread that is still joinable would terminate the process, so an earlier
  // thread is let go first.
  if (maintenance_.joinable()) maintenance_.detach();
  maintenance_ = std::move(thread);
}

}  // namespace morvane::store
