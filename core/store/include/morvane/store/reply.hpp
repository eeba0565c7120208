// A one-shot reply channel: room for exactly one Result<T>, one sender, one receiver. The sender
// never blocks; the receiver blocks until the answer arrives or the sender is gone. Safe to use
// the two ends from different threads.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "morvane/model/error.hpp"

namespace morvane::store {

namespace detail {
template <class T>
struct ReplyState {
  std::mutex mu;
  std::condition_variable ready;
  std::optional<model::Result<T>> value;
  bool closed = false;  // sent, or the sender is gone
};
}  // namespace detail

template <class T>
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<detail::ReplyState<T>> state) : state_(std::move(state)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  // Dropping the sender without sending tells the receiver that no answer will come.
  ~ReplySender() { close(); }

  // Sends the one answer; dropped when the receiver is gone.
  void send(model::Result<T> value) {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mu);
      state_->value.emplace(std::move(value));
      state_->closed = true;
    }
    state_->ready.notify_all();
    state_.reset();
  }

 private:
  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mu);
      state_->closed = true;
    }
    state_->ready.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::ReplyState<T>> state_;
};

template <class T>
class ReplyReceiver {
 public:
  explicit ReplyReceiver(std::shared_ptr<detail::ReplyState<T>> state) : state_(std::move(state)) {}
  ReplyReceiver(ReplyReceiver&&) noexcept = default;
  ReplyReceiver& operator=(ReplyReceiver&&) noexcept = default;
  ReplyReceiver(const ReplyReceiver&) = delete;
  ReplyReceiver& operator=(const ReplyReceiver&) = delete;

  // Blocks until the answer arrives; nullopt when the channel closed without one.
  std::optional<model::Result<T>> recv() {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mu);
    state_->ready.wait(lock, [&] { return state_->closed; });
    std::optional<model::Result<T>> out = std::move(state_->value);
    state_->value.reset();
    return out;
  }

  // recv, with a closed channel reported as Io "store writer stopped".
  model::Result<T> wait() {
    auto v = recv();
    if (!v) return std::unexpected(model::AppError::make(model::ErrorKind::Io, "store writer stopped"));
    return std::move(*v);
  }

 private:
  std::shared_ptr<detail::ReplyState<T>> state_;
};

template <class T>
std::pair<ReplySender<T>, ReplyReceiver<T>> make_reply_channel() {
  auto state = std::make_shared<detail::ReplyState<T>>();
  return {ReplySender<T>(state), ReplyReceiver<T>(state)};
}

}  // namespace morvane::store
