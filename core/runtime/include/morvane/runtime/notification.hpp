// Notification: wakes every coroutine waiting at the moment it is fired; nothing is kept for
// waits that begin later. A wait can start from an epoch read earlier, so that a firing that
// falls between a check and the wait is not missed:
//
//   auto e = idle.epoch();
//   if (busy()) co_await idle.async_wait(e, use_awaitable);  // also ends at once if fired since e
//
// Safe to use from any thread; waiters resume on their own executors.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "morvane/runtime/detail/waiters.hpp"

namespace morvane::runtime {

class Notification {
 public:
  Notification() : st_(std::make_shared<State>()) {}
  Notification(const Notification&) = delete;
  Notification& operator=(const Notification&) = delete;

  // Wakes every current waiter.
  void notify_all();

  // The number of firings so far.
  std::uint64_t epoch() const;

  // Completes once the notification has fired after `epoch` (at once when it already has);
  // operation_aborted when the token's cancellation slot fires first.
  template <class CompletionToken>
  auto async_wait(std::uint64_t epoch, CompletionToken&& token) {
    std::shared_ptr<State> st = st_;
    return detail::async_wait_on(
        st, &State::waiters, [raw = st.get(), epoch] { return raw->epoch != epoch; },
        std::forward<CompletionToken>(token));
  }

  // Waits for the next firing; false when the awaiting coroutine was cancelled first.
  boost::asio::awaitable<bool> wait();

 private:
  struct State {
    std::mutex mtx;
    std::uint64_t epoch = 0;
    detail::WaitQueue waiters;
  };
  std::shared_ptr<State> st_;
};

}  // namespace morvane::runtime
