// Store: one open account store (account id 0 is the Local Folders store): its writer, its
// folders, its tuning record and the small shared state of its operations. Shared by
// reference counting; dropping the last reference closes it: the maintenance thread is told to
// stop and awaited, then the writer runs what is queued, checkpoints and closes, then the
// readers' idle connections close.
//
// Threading: the record is read-only after open except for its atomic and lock-guarded parts;
// every member function may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "morvane/model/error.hpp"
#include "morvane/store/anchors.hpp"
#include "morvane/store/options.hpp"
#include "morvane/store/reader_pool.hpp"
#include "morvane/store/writer.hpp"

namespace morvane::store {

class CalendarMemo;  // instances.hpp

class Store {
  struct Token {};

 public:
  // Opens or creates the store in `dir` (see open_account_db) and starts its writer thread
  // "store-writer-{account_id}".
  static model::Result<std::shared_ptr<Store>> open(std::int64_t account_id, const std::filesystem::path& dir,
                                                    const StoreOptions& options);

  Store(Token, std::int64_t account_id, std::filesystem::path dir, std::filesystem::path db_path,
        std::filesystem::path blobs_dir, std::filesystem::path blobs_tmp_dir, StoreOptions options,
        Writer writer, std::uint64_t evictable_bytes);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // Runs `body` (model::Result<T>(Connection&)) on the writer and waits for its answer.
  template <class F>
  model::Result<detail::JobValue<F>> write(WriteQueue queue, bool durable, F body) {
    return writer_.write(queue, durable, std::move(body));
  }
  // Hands `body` to the writer and returns the receiving end of its reply channel.
  template <class F>
  ReplyReceiver<detail::JobValue<F>> submit(WriteQueue queue, bool durable, F body) {
    return writer_.submit(queue, durable, std::move(body));
  }

  std::int64_t account_id() const { return account_id_; }
  const std::filesystem::path& dir() const { return dir_; }
  const std::filesystem::path& db_path() const { return db_path_; }
  const std::filesystem::path& blobs_dir() const { return blobs_dir_; }
  const std::filesystem::path& blobs_tmp_dir() const { return blobs_tmp_dir_; }
  const StoreOptions& options() const { return options_; }
  Writer& writer() { return writer_; }
  // Ordinary reads, and the full-text search (through ReaderPool::lease_for_search).
  ReaderPool& reader_pool() { return reader_pool_; }
  ReaderPool& search_pool() { return search_pool_; }

  // Bytes of cached blobs that are neither local nor pinned.
  std::atomic<std::uint64_t>& evictable_bytes() { return evictable_bytes_; }
  // Set when the store closes; the maintenance thread ends when it sees it.
  const std::shared_ptr<std::atomic<bool>>& stop_flag() const { return stop_flag_; }
  // The list anchors, shared with the change sets of running message writes.
  const std::shared_ptr<Anchors>& anchors() const { return anchors_; }
  // Serialises draft saves and queueing.
  std::mutex& draft_lock() { return draft_lock_; }

  // Blob reads not yet written to the blobs table: hash -> time in ms.
  struct TouchedBlobs {
    std::mutex mu;
    std::map<std::string, std::int64_t> map;
  };
  TouchedBlobs& touched_blobs() { return touched_blobs_; }
  // The last calendar range answered from the instance cache.
  CalendarMemo& calendar_memo() { return *calendar_memo_; }

  // Keeps the maintenance thread's handle; closing the store waits for that thread unless the
  // close runs on it.
  void set_maintenance_thread(std::thread thread);

  // Stops the maintenance thread and closes the writer after it has run what is queued; later
  // writes fail with "store writer stopped". Idempotent; closing the store calls it.
  void shutdown();

 private:
  std::int64_t account_id_;
  std::filesystem::path dir_;
  std::filesystem::path db_path_;
  std::filesystem::path blobs_dir_;
  std::filesystem::path blobs_tmp_dir_;
  StoreOptions options_;
  std::atomic<std::uint64_t> evictable_bytes_;
  std::shared_ptr<std::atomic<bool>> stop_flag_;
  TouchedBlobs touched_blobs_;
  std::unique_ptr<CalendarMemo> calendar_memo_;
  std::mutex maintenance_mu_;
  std::thread maintenance_;
  std::mutex draft_lock_;
  std::mutex shutdown_mu_;
  bool shut_down_ = false;
  Writer writer_;
  std::shared_ptr<Anchors> anchors_;
  ReaderPool reader_pool_;
  ReaderPool search_pool_;
};

// One statement (see exec_bound) as a job of the writer on `queue`.
template <class... P>
model::Result<void> write_statement(Store& store, WriteQueue queue, bool durable, std::string sql, P... params) {
  return store.write(queue, durable, [sql = std::move(sql), params...](Connection& conn) -> model::Result<void> {
    return mapped(exec_bound(conn, sql, params...));
  });
}

}  // namespace morvane::store
