// AsyncSemaphore: a counting semaphore for coroutines. try_acquire takes a permit without
// waiting; acquire waits in arrival order (a released permit goes to the longest waiter, and a
// try never overtakes a waiter); close fails every waiter and every later acquire, while
// permits already held stay valid and are returned as usual.
//
// A permit is a move-only SemaphorePermit that returns itself when dropped. A permit granted to
// a waiter travels inside its completion, so it comes back even when that completion is
// destroyed unrun (its run time going away) or the waiter was cancelled in the same turn.
// Safe to use from any thread; waiters resume on their own executors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace morvane::runtime {

namespace detail {
struct SemaphoreState;
}

class SemaphorePermit {
 public:
  SemaphorePermit() = default;  // holds nothing
  SemaphorePermit(SemaphorePermit&& o) noexcept : st_(std::move(o.st_)) {}
  SemaphorePermit& operator=(SemaphorePermit&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  SemaphorePermit(const SemaphorePermit&) = delete;
  SemaphorePermit& operator=(const SemaphorePermit&) = delete;
  ~SemaphorePermit() { release(); }

  explicit operator bool() const noexcept { return st_ != nullptr; }
  // Returns the permit now (to the longest waiter, if any); idempotent.
  void release();

 private:
  friend class AsyncSemaphore;
  explicit SemaphorePermit(std::shared_ptr<detail::SemaphoreState> st) : st_(std::move(st)) {}
  std::shared_ptr<detail::SemaphoreState> st_;
};

namespace detail {

struct SemaphoreState {
  explicit SemaphoreState(std::size_t n) : available(n) {}

  using Grant = std::move_only_function<void(boost::system::error_code, SemaphorePermit)>;
  struct Waiter {
    std::uint64_t id;
    Grant grant;
  };

  std::mutex mtx;
  std::size_t available;
  bool closed = false;
  std::list<Waiter> waiters;
  std::uint64_t next_id = 1;
};

}  // namespace detail

enum class AcquireError {
  Closed,     // the semaphore was closed before a permit came
  Cancelled,  // the awaiting coroutine was cancelled
};

class AsyncSemaphore {
 public:
  explicit AsyncSemaphore(std::size_t permits);
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  // A permit when one is free, nobody waits and the semaphore is open.
  std::optional<SemaphorePermit> try_acquire();

  // Waits for a permit in arrival order.
  boost::asio::awaitable<std::expected<SemaphorePermit, AcquireError>> acquire();

  // The same wait for any completion token: void(error_code, SemaphorePermit); the code is
  // operation_aborted when the token's cancellation slot fired first and shut_down when the
  // semaphore is closed (the permit is then empty).
  template <class CompletionToken>
  auto async_acquire(CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken,
                                       void(boost::system::error_code, SemaphorePermit)>(
        [](auto handler, std::shared_ptr<detail::SemaphoreState> st) {
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          auto grant = [h = std::move(handler)](boost::system::error_code ec,
                                                SemaphorePermit p) mutable {
            auto ex = boost::asio::get_associated_executor(h);
            boost::asio::post(ex, [h = std::move(h), ec, p = std::move(p)]() mutable {
              boost::asio::get_associated_cancellation_slot(h).clear();
              std::move(h)(ec, std::move(p));
            });
          };
          std::unique_lock lock(st->mtx);
          if (st->closed) {
            lock.unlock();
            grant(boost::asio::error::shut_down, SemaphorePermit());
            return;
          }
          if (st->available > 0 && st->waiters.empty()) {
            --st->available;
            lock.unlock();
            grant({}, SemaphorePermit(st));
            return;
          }
          std::uint64_t id = st->next_id++;
          st->waiters.push_back({id, std::move(grant)});
          if (slot.is_connected()) {
            slot.assign([st, id](boost::asio::cancellation_type) {
              std::optional<detail::SemaphoreState::Grant> g;
              {
                std::lock_guard l(st->mtx);
                for (auto it = st->waiters.begin(); it != st->waiters.end(); ++it) {
                  if (it->id == id) {
                    g = std::move(it->grant);
                    st->waiters.erase(it);
                    break;
                  }
                }
              }
              if (g) (*g)(boost::asio::error::operation_aborted, SemaphorePermit());
            });
          }
        },
        token, st_);
  }

  // Fails every waiter with Closed, and every later acquire and try.
  void close();
  bool is_closed() const;
  // Free permits (not counting those on their way to a waiter).
  std::size_t available() const;
  // Coroutines waiting for a permit.
  std::size_t waiting() const;

 private:
  std::shared_ptr<detail::SemaphoreState> st_;
};

}  // namespace morvane::runtime
