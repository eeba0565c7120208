// ReaderPool: read-only connections to a store's account.db, lent to one borrower at a time as
// a ReaderLease. Connections open lazily up to the pool's size and are kept; the one returned
// last is lent first. In WAL mode readers run beside the writer and see each batch once it has
// committed.
//
// Threading: lease and lease_for_search may be called from any thread; a lease and its
// connection belong to one thread at a time. The pool's lock is never held while a connection
// opens or a statement runs. A lease may outlive its pool; its connection is then closed.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>

#include "morvane/model/error.hpp"
#include "morvane/store/options.hpp"
#include "morvane/store/sqlite.hpp"

namespace morvane::store {

namespace detail {
struct PoolState;
}

// Opens `db_path` read-only in effect (READWRITE, URI, NOMUTEX, no CREATE; query_only on),
// set up with `options` and a page cache of `cache_kib`.
model::Result<Connection> open_reader(const std::filesystem::path& db_path, const StoreOptions& options,
                                      std::int64_t cache_kib);

class ReaderLease {
 public:
  ReaderLease(std::shared_ptr<detail::PoolState> pool, Connection conn);
  ReaderLease(ReaderLease&& other) noexcept;
  ReaderLease& operator=(ReaderLease&& other) noexcept;
  ReaderLease(const ReaderLease&) = delete;
  ReaderLease& operator=(const ReaderLease&) = delete;
  ~ReaderLease() { release(); }

  Connection& conn() { return *conn_; }
  Connection& operator*() { return *conn_; }
  Connection* operator->() { return &*conn_; }

  // Gives the connection back (kept only when no transaction is left open on it and the pool
  // is not above its size; closed otherwise) and wakes one waiting lease. Idempotent.
  void release();

 private:
  std::shared_ptr<detail::PoolState> pool_;
  std::optional<Connection> conn_;
};

class ReaderPool {
 public:
  // No connection is opened yet. `size` is raised to at least 1.
  ReaderPool(std::filesystem::path db_path, StoreOptions options, unsigned size, std::int64_t cache_kib);
  ReaderPool(const ReaderPool&) = delete;
  ReaderPool& operator=(const ReaderPool&) = delete;
  // Closes the idle connections; connections still lent are closed when returned.
  ~ReaderPool();

  // An idle connection, else a new one while fewer than `size` are open, else waits: without
  // a deadline as long as needed, with one until it passes, then Server "store busy: no free
  // reader".
  model::Result<ReaderLease> lease(std::optional<std::chrono::milliseconds> deadline = std::nullopt);
  // lease with the deadline `wait`; when that fails for any reason, an extra connection beyond
  // the pool's size, closed again when it is returned while the pool is above its size.
  model::Result<ReaderLease> lease_for_search(std::chrono::milliseconds wait);

  unsigned size() const;
  // Connections open, idle or lent.
  unsigned opened() const;
  std::size_t idle() const;

 private:
  model::Result<ReaderLease> open_new();
  std::shared_ptr<detail::PoolState> state_;
};

}  // namespace morvane::store
