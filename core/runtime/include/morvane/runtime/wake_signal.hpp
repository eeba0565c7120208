// WakeSignal: a task's wake-up call. notify() wakes the task's wait, or, when nobody waits,
// keeps one wake-up for the next wait, which then ends at once; further calls before that are
// folded into the one kept. The wait honours the awaiting coroutine's cancellation slot.
// Safe to use from any thread; meant for one waiting task.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "morvane/runtime/detail/waiters.hpp"

namespace morvane::runtime {

class WakeSignal {
 public:
  WakeSignal() : st_(std::make_shared<State>()) {}
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  void notify();

  // Takes the kept wake-up, if there is one.
  bool try_take();
  bool pending() const;

  // Completes once a wake-up is kept, without taking it (for a wait that races other events
  // and decides afterwards); operation_aborted when the token's cancellation slot fires first.
  template <class CompletionToken>
  auto async_wait_pending(CompletionToken&& token) {
    std::shared_ptr<State> st = st_;
    return detail::async_wait_on(
        st, &State::waiters, [raw = st.get()] { return raw->pending; },
        std::forward<CompletionToken>(token));
  }

  // Waits for a wake-up and takes it; false when the awaiting coroutine was cancelled first.
  boost::asio::awaitable<bool> wait();

 private:
  struct State {
    std::mutex mtx;
    bool pending = false;
    detail::WaitQueue waiters;
  };
  std::shared_ptr<State> st_;
};

}  // namespace morvane::runtime
