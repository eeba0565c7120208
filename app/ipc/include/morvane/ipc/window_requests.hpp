// The front-end's cancellable requests, keyed by the sending window's label and the request id
// the page chose, so that one window can neither cancel nor displace another window's request.
// One per application; safe to use from any thread. Its lock is held for one map operation at a
// time, never while anything is awaited. It must outlive every Entry made from it.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "morvane/model/error.hpp"
#include "morvane/runtime/cancellable.hpp"
#include "morvane/runtime/cancellation_token.hpp"

namespace morvane::ipc {

class WindowRequests {
 public:
  WindowRequests() = default;
  WindowRequests(const WindowRequests&) = delete;
  WindowRequests& operator=(const WindowRequests&) = delete;

  // One registered request. Removed from the registry when the entry is destroyed, unless a
  // newer request of the same window has taken the id since.
  class Entry {
   public:
    Entry(Entry&& o) noexcept
        : owner_(std::exchange(o.owner_, nullptr)),
          window_(std::move(o.window_)),
          id_(o.id_),
          generation_(o.generation_),
          token_(o.token_) {}
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    Entry& operator=(Entry&&) = delete;
    ~Entry() {
      if (owner_) owner_->release(window_, id_, generation_);
    }
    const runtime::CancellationToken& token() const { return token_; }

   private:
    friend class WindowRequests;
    Entry(WindowRequests* owner, std::string window, std::uint64_t id, std::uint64_t gen,
          runtime::CancellationToken token)
        : owner_(owner),
          window_(std::move(window)),
          id_(id),
          generation_(gen),
          token_(std::move(token)) {}
    WindowRequests* owner_;
    std::string window_;
    std::uint64_t id_;
    std::uint64_t generation_;
    runtime::CancellationToken token_;
  };

  // Registers a fresh token under (window, id) at once; a request already registered under the
  // same key is cancelled and displaced. Use this when the id must be findable before the call
  // answers (search).
  Entry enter(std::string window, std::uint64_t id);

  // Fires and removes the token of (window, id); whether there was one.
  bool cancel(std::string_view window, std::uint64_t id);

  // Runs `op` (not yet started) under the request's cancellation. Without an id it is awaited
  // directly and cannot be cancelled. Fails with AppError::cancelled() when the token fired
  // before a result was there; a result already produced stands.
  template <class T>
  boost::asio::awaitable<model::Result<T>> run(std::string window, std::optional<std::uint64_t> id,
                                               boost::asio::awaitable<model::Result<T>> op) {
    if (!id) co_return co_await std::move(op);
    Entry entry = enter(std::move(window), *id);
    co_return co_await runtime::with_cancellation(entry.token(), std::move(op));
  }

  // Registered requests (for tests and diagnostics).
  std::size_t size() const;

 private:
  void release(const std::string& window, std::uint64_t id, std::uint64_t generation);

  struct Slot {
    runtime::CancellationToken token;
    std::uint64_t generation;
  };
  mutable std::mutex mtx_;
  std::uint64_t next_generation_ = 0;
  std::map<std::pair<std::string, std::uint64_t>, Slot, std::less<>> requests_;
};

}  // namespace morvane::ipc
