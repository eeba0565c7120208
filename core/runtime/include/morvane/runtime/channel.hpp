// A bounded multi-producer, single-consumer channel between coroutines and blocking threads.
// Senders wait for room, blocking (send_blocking, for blocking-pool threads) or suspending
// (send, for coroutines). The receiver gets the items in the order they were accepted, and
// nullopt once every sender is gone and the queue is empty.
//
// Dropping the receiver closes the channel: queued items are destroyed, every waiting sender is
// freed (its send fails) and the channel's token fires, so that a producer learns its consumer
// is gone. Both ends are safe to use from any thread; one receiver, used by one task at a time.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "morvane/runtime/cancellation_token.hpp"
#include "morvane/runtime/detail/waiters.hpp"

namespace morvane::runtime {

template <class T>
class ChannelSender;
template <class T>
class ChannelReceiver;

namespace detail {

template <class T>
struct ChannelState {
  ChannelState(std::size_t cap, CancellationToken tok) : capacity(std::max<std::size_t>(cap, 1)), token(std::move(tok)) {}

  std::mutex mtx;
  std::condition_variable room;  // blocking senders
  std::deque<T> queue;
  std::size_t capacity;
  std::size_t senders = 1;
  bool receiver_alive = true;
  WaitQueue send_waiters;  // suspended senders
  WaitQueue recv_waiters;  // the suspended receiver
  CancellationToken token;

  bool has_room() const { return queue.size() < capacity || !receiver_alive; }
  bool readable() const { return !queue.empty() || senders == 0; }
};

}  // namespace detail

template <class T>
class ChannelSender {
 public:
  ChannelSender(const ChannelSender& o) : st_(o.st_) { add_ref(); }
  ChannelSender(ChannelSender&& o) noexcept = default;
  ChannelSender& operator=(ChannelSender o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~ChannelSender() { release(); }

  // Blocks the calling thread until there is room; false (and the item dropped) when the
  // receiver is gone. Never call it on a run-time thread.
  bool send_blocking(T item) {
    std::unique_lock lock(st_->mtx);
    st_->room.wait(lock, [&] { return st_->has_room(); });
    return push(lock, std::move(item));
  }

  // Suspends until there is room; false when the receiver is gone or the awaiting coroutine
  // was cancelled (the item is then dropped).
  boost::asio::awaitable<bool> send(T item) {
    for (;;) {
      {
        std::unique_lock lock(st_->mtx);
        if (st_->has_room()) co_return push(lock, std::move(item));
      }
      auto raw = st_.get();
      auto [ec] = co_await detail::async_wait_on(st_, &detail::ChannelState<T>::send_waiters,
                                                 [raw] { return raw->has_room(); },
                                                 boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return false;
    }
  }

  // Without waiting: false when the channel is full or the receiver is gone.
  bool try_send(T item) {
    std::unique_lock lock(st_->mtx);
    if (st_->queue.size() >= st_->capacity && st_->receiver_alive) return false;
    return push(lock, std::move(item));
  }

  bool is_closed() const {
    std::lock_guard lock(st_->mtx);
    return !st_->receiver_alive;
  }
  // Fires when the receiver is dropped.
  const CancellationToken& token() const { return st_->token; }

 private:
  template <class U>
  friend std::pair<ChannelSender<U>, ChannelReceiver<U>> make_channel(std::size_t, CancellationToken);

  explicit ChannelSender(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}

  bool push(std::unique_lock<std::mutex>& lock, T&& item) {
    if (!st_->receiver_alive) return false;
    st_->queue.push_back(std::move(item));
    auto waiter = st_->recv_waiters.pop_front();
    lock.unlock();
    detail::complete(std::move(waiter));
    return true;
  }
  void add_ref() {
    std::lock_guard lock(st_->mtx);
    ++st_->senders;
  }
  void release() {
    if (!st_) return;
    std::optional<detail::WaitHandler> waiter;
    {
      std::lock_guard lock(st_->mtx);
      if (--st_->senders == 0) waiter = st_->recv_waiters.pop_front();
    }
    detail::complete(std::move(waiter));
    st_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> st_;
};

template <class T>
class ChannelReceiver {
 public:
  ChannelReceiver(ChannelReceiver&& o) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&& o) noexcept {
    if (this != &o) {
      close();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ChannelReceiver(const ChannelReceiver&) = delete;
  ChannelReceiver& operator=(const ChannelReceiver&) = delete;
  ~ChannelReceiver() { close(); }

  // The next item; nullopt once every sender is gone and the queue is empty, or when the
  // awaiting coroutine is cancelled.
  boost::asio::awaitable<std::optional<T>> recv() {
    for (;;) {
      if (auto item = try_recv()) co_return item;
      {
        std::lock_guard lock(st_->mtx);
        if (st_->senders == 0 && st_->queue.empty()) co_return std::nullopt;
      }
      auto raw = st_.get();
      auto [ec] = co_await detail::async_wait_on(st_, &detail::ChannelState<T>::recv_waiters,
                                                 [raw] { return raw->readable(); },
                                                 boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return std::nullopt;
    }
  }

  // The next item if one is queued.
  std::optional<T> try_recv() {
    std::optional<T> out;
    std::optional<detail::WaitHandler> waiter;
    {
      std::lock_guard lock(st_->mtx);
      if (st_->queue.empty()) return std::nullopt;
      out.emplace(std::move(st_->queue.front()));
      st_->queue.pop_front();
      waiter = st_->send_waiters.pop_front();
    }
    st_->room.notify_one();
    detail::complete(std::move(waiter));
    return out;
  }

  const CancellationToken& token() const { return st_->token; }

 private:
  template <class U>
  friend std::pair<ChannelSender<U>, ChannelReceiver<U>> make_channel(std::size_t, CancellationToken);

  explicit ChannelReceiver(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}

  void close() {
    if (!st_) return;
    std::deque<T> dropped;
    std::vector<detail::WaitHandler> senders;
    {
      std::lock_guard lock(st_->mtx);
      st_->receiver_alive = false;
      dropped.swap(st_->queue);
      senders = st_->send_waiters.take_all();
    }
    st_->room.notify_all();
    detail::complete_all(std::move(senders));
    st_->token.cancel();
    st_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> st_;
};

// A channel with room for `capacity` items (at least one). `token` fires when the receiver is
// dropped; by default a fresh one.
template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel(std::size_t capacity,
                                                              CancellationToken token = CancellationToken()) {
  auto st = std::make_shared<detail::ChannelState<T>>(capacity, std::move(token));
  return {ChannelSender<T>(st), ChannelReceiver<T>(st)};
}

}  // namespace morvane::runtime
