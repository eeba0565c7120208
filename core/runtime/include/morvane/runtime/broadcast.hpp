// A broadcast channel: every receiver gets every value sent after it was made, in the order
// sent, independently of the other receivers. A value sent while no receiver exists is lost.
// The channel keeps the last `capacity` values; a receiver that falls further behind loses the
// oldest and is told how many it lost (RecvError::Lagged) before it gets the next value.
// Sending never waits. Both ends are safe to use from any thread; a receiver is used by one
// task at a time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "morvane/runtime/detail/waiters.hpp"

namespace morvane::runtime {

struct RecvError {
  enum Kind {
    Lagged,     // `missed` values were lost; the next receive continues with the oldest kept
    Closed,     // every sender is gone and nothing is left to receive
    Empty,      // try_recv only: nothing to receive yet
    Cancelled,  // the awaiting coroutine was cancelled
  };
  Kind kind;
  std::uint64_t missed = 0;

  friend bool operator==(const RecvError&, const RecvError&) = default;
};

template <class T>
class BroadcastSender;
template <class T>
class BroadcastReceiver;

namespace detail {

template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t cap) : ring(std::max<std::size_t>(cap, 1)) {}

  std::mutex mtx;
  std::vector<std::optional<T>> ring;  // value number n sits at n % ring.size()
  std::uint64_t head = 0;              // number of the next value sent
  std::size_t senders = 1;
  std::size_t receivers = 0;
  WaitQueue waiters;

  std::uint64_t oldest() const { return head > ring.size() ? head - ring.size() : 0; }
};

}  // namespace detail

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&& o) noexcept : st_(std::move(o.st_)), next_(o.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
      next_ = o.next_;
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { release(); }

  // The next value, the lag report, or Closed; Cancelled when the awaiting coroutine is.
  boost::asio::awaitable<std::expected<T, RecvError>> recv() {
    for (;;) {
      auto r = try_recv();
      if (r || r.error().kind != RecvError::Empty) co_return r;
      auto raw = st_.get();
      auto next = next_;
      auto [ec] = co_await detail::async_wait_on(
          st_, &detail::BroadcastState<T>::waiters, [raw, next] { return raw->head > next || raw->senders == 0; },
          boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return std::unexpected(RecvError{RecvError::Cancelled});
    }
  }

  std::expected<T, RecvError> try_recv() {
    std::lock_guard lock(st_->mtx);
    std::uint64_t oldest = st_->oldest();
    if (next_ < oldest) {
      std::uint64_t missed = oldest - next_;
      next_ = oldest;
      return std::unexpected(RecvError{RecvError::Lagged, missed});
    }
    if (next_ < st_->head) {
      const auto& slot = st_->ring[next_ % st_->ring.size()];
      ++next_;
      return *slot;
    }
    if (st_->senders == 0) return std::unexpected(RecvError{RecvError::Closed});
    return std::unexpected(RecvError{RecvError::Empty});
  }

 private:
  friend class BroadcastSender<T>;

  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> st, std::uint64_t next)
      : st_(std::move(st)), next_(next) {}

  void release() {
    if (!st_) return;
    std::lock_guard lock(st_->mtx);
    --st_->receivers;
    st_.reset();
  }

  std::shared_ptr<detail::BroadcastState<T>> st_;
  std::uint64_t next_;
};

template <class T>
class BroadcastSender {
 public:
  // A channel that keeps the last `capacity` values (at least one).
  explicit BroadcastSender(std::size_t capacity) : st_(std::make_shared<detail::BroadcastState<T>>(capacity)) {}
  BroadcastSender(const BroadcastSender& o) : st_(o.st_) {
    std::lock_guard lock(st_->mtx);
    ++st_->senders;
  }
  BroadcastSender(BroadcastSender&& o) noexcept = default;
  BroadcastSender& operator=(BroadcastSender o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~BroadcastSender() {
    if (!st_) return;
    std::vector<detail::WaitHandler> waiters;
    {
      std::lock_guard lock(st_->mtx);
      if (--st_->senders == 0) waiters = st_->waiters.take_all();
    }
    detail::complete_all(std::move(waiters));
  }

  // Sends to every current receiver; returns how many there were (0: the value is lost).
  std::size_t send(T value) {
    std::vector<detail::WaitHandler> waiters;
    std::optional<T> evicted;
    std::size_t receivers;
    {
      std::lock_guard lock(st_->mtx);
      receivers = st_->receivers;
      if (receivers == 0) return 0;
      auto& slot = st_->ring[st_->head % st_->ring.size()];
      evicted = std::move(slot);  // destroyed outside the lock
      slot.emplace(std::move(value));
      ++st_->head;
      waiters = st_->waiters.take_all();
    }
    detail::complete_all(std::move(waiters));
    return receivers;
  }

  // A receiver of every value sent from now on.
  BroadcastReceiver<T> subscribe() const {
    std::lock_guard lock(st_->mtx);
    ++st_->receivers;
    return BroadcastReceiver<T>(st_, st_->head);
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(st_->mtx);
    return st_->receivers;
  }

 private:
  std::shared_ptr<detail::BroadcastState<T>> st_;
};

}  // namespace morvane::runtime
