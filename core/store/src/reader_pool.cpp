/*
 * Lends out database connections that refuse writes and takes them back, keeping a set number open
 * in normal use. lease hands over an idle connection, opens a new one while a slot is free, or
 * waits; the ReaderLease it returns gives the connection back through release. Pool and leases
 * share one PoolState through shared_ptr, so a lease may outlive the pool. The mutex guards the
 * idle stack, the opened count and the closed flag, while connections are opened and closed
 * outside it.
 */
#include "morvane/store/reader_pool.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "morvane/store/open.hpp"
#include "morvane/store/search.hpp"

namespace morvane::store {

using model::AppError;
using model::ErrorKind;
using model::Result;

namespace detail {
struct PoolState {
  std::filesystem::path db_path;
  StoreOptions options;
  unsigned size;
  std::int64_t cache_kib;

  mutable std::mutex mu;
  std::condition_variable available;
  std::vector<Connection> idle;  // a stack: the last returned is lent first
  // Counts idle and lent connections plus those still being opened.
  unsigned opened = 0;
  bool closed = false;  // the pool is gone; returned connections are closed
};
}  // namespace detail

Result<Connection> open_reader(const std::filesystem::path& db_path, const StoreOptions& options,
                               std::int64_t cache_kib) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(db_path, ec);
  auto conn = Connection::open(ec ? db_path : absolute,
                               open_flags::readwrite | open_flags::uri | open_flags::nomutex);
  if (!conn) return std::unexpected(map_sql_error(conn.error()));
  if (auto r = configure_connection(*conn, options, cache_kib); !r) return std::unexpected(std::move(r.error()));
  if (auto r = register_term_list(*conn); !r) return std::unexpected(map_sql_error(r.error()));
  if (auto r = conn->exec("PRAGMA query_only=ON"); !r) return std::unexpected(map_sql_error(r.error()));
  return std::move(*conn);
}

// ---------------------------------------------------------------------------------------------
// ReaderLease

ReaderLease::ReaderLease(std::shared_ptr<detail::PoolState> pool, Connection conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

ReaderLease::ReaderLease(ReaderLease&& other) noexcept
    : pool_(std::move(other.pool_)), conn_(std::move(other.conn_)) {
  // A moved-from optional still holds a value, so without this both leases would try to return a
  // connection.
  other.conn_.reset();
}

ReaderLease& ReaderLease::operator=(ReaderLease&& other) noexcept {
  if (this != &other) {
    release();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
    other.conn_.reset();
  }
  return *this;
}

void ReaderLease::release() {
  if (!conn_) return;
  Connection conn = std::move(*conn_);
  conn_.reset();
  std::optional<Connection> to_close;
  {
    std::lock_guard lock(pool_->mu);
    // A connection left inside a transaction is not lent again. One beyond size is closed: with
    // size 4 and opened 5, this return brings opened to 4 and the next one goes to idle.
    if (conn.is_autocommit() && pool_->opened <= pool_->size && !pool_->closed) {
      pool_->idle.push_back(std::move(conn));
    } else {
      --pool_->opened;
      to_close.emplace(std::move(conn));
    }
  }
  pool_->available.notify_one();
  to_close.reset();  // closed outside the lock
  // May destroy the state with its mutex, so the lock must be gone by now.
  pool_.reset();
}

// ---------------------------------------------------------------------------------------------
// ReaderPool

ReaderPool::ReaderPool(std::filesystem::path db_path, StoreOptions options, unsigned size,
                       std::int64_t cache_kib)
    : state_(std::make_shared<detail::PoolState>()) {
  state_->db_path = std::move(db_path);
  state_->options = options;
  // With size 0, lease could never open a connection and would wait without end.
  state_->size = std::max(1u, size);
  state_->cache_kib = cache_kib;
}

ReaderPool::~ReaderPool() {
  std::vector<Connection> idle;
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    idle.swap(state_->idle);
    state_->opened -= static_cast<unsigned>(idle.size());
  }
  // idle closes here, outside the lock.
}

// The caller has already raised opened and must not hold the lock. A failed open gives that slot
// back.
Result<ReaderLease> ReaderPool::open_new() {
  auto conn = open_reader(state_->db_path, state_->options, state_->cache_kib);
  if (!conn) {
    {
      std::lock_guard lock(state_->mu);
      --state_->opened;
    }
    // Another waiter may try to open one itself.
    state_->available.notify_one();
    return std::unexpected(std::move(conn.error()));
  }
  return ReaderLease(state_, std::move(*conn));
}

Result<ReaderLease> ReaderPool::lease(std::optional<std::chrono::milliseconds> deadline) {
  std::optional<std::chrono::steady_clock::time_point> until;
  if (deadline) until = std::chrono::steady_clock::now() + *deadline;
  std::unique_lock lock(state_->mu);
  // Each wake-up looks again, since another thread may have been faster. Even with a deadline of 0
  // ms, an idle connection or free slot is used before the call fails.
  for (;;) {
    if (!state_->idle.empty()) {
      Connection conn = std::move(state_->idle.back());
      state_->idle.pop_back();
      return ReaderLease(state_, std::move(conn));
    }
    if (state_->opened < state_->size) {
      ++state_->opened;
      lock.unlock();
      return open_new();
    }
    if (!until) {
      state_->available.wait(lock);
    } else if (std::chrono::steady_clock::now() >= *until) {
      return std::unexpected(AppError::make(ErrorKind::Server, "store busy: no free reader"));
    } else {
      state_->available.wait_until(lock, *until);
    }
  }
}

// When lease fails, a search goes past size: at size 4 with 4 lent, opened becomes 5 until release
// closes the surplus.
Result<ReaderLease> ReaderPool::lease_for_search(std::chrono::milliseconds wait) {
  if (auto lease_ = lease(wait)) return lease_;
  {
    std::lock_guard lock(state_->mu);
    ++state_->opened;
  }
  return open_new();
}

unsigned ReaderPool::size() const { return state_->size; }

unsigned ReaderPool::opened() const {
  std::lock_guard lock(state_->mu);
  return state_->opened;
}

std::size_t ReaderPool::idle() const {
  std::lock_guard lock(state_->mu);
  return state_->idle.size();
}

}  // namespace morvane::store
