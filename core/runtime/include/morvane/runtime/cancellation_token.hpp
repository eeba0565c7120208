// CancellationToken: a flag that is fired once and stays fired. Copies share the one flag.
// Safe to use from any thread. Firing only sets the flag and wakes the waiters (their
// continuations are posted to their own executors); it runs none of their code, so it may be
// called under a lock.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "morvane/runtime/detail/waiters.hpp"

namespace morvane::runtime {

namespace detail {
struct TokenAccess;
}

class CancellationToken {
 public:
  // A fresh token that has not fired.
  CancellationToken();

  // Fires the token; idempotent.
  void cancel() const;
  bool is_cancelled() const noexcept { return state_->fired.load(std::memory_order_acquire); }

  // Completes once the token has fired (at once when it already has), or early when the
  // awaiting coroutine is cancelled through its slot; test is_cancelled() afterwards.
  boost::asio::awaitable<void> cancelled() const;

  // The same wait as an asynchronous operation, for any completion token. Completes with no
  // error when the token fires, with operation_aborted when its cancellation slot fires first.
  template <class CompletionToken>
  auto async_wait(CompletionToken&& token) const {
    std::shared_ptr<State> st = state_;
    return detail::async_wait_on(
        st, &State::waiters, [raw = st.get()] { return raw->fired.load(std::memory_order_acquire); },
        std::forward<CompletionToken>(token));
  }

 private:
  friend struct detail::TokenAccess;

  // Runtime-internal: `waker` is called on the firing thread, outside the lock, when the token
  // fires (it must only wake, e.g. post); at once when it already has, and then 0 is returned.
  std::uint64_t add_waker(detail::WaitHandler waker) const;
  void remove_waker(std::uint64_t id) const;

  struct State {
    std::mutex mtx;
    std::atomic<bool> fired{false};
    detail::WaitQueue waiters;
  };
  std::shared_ptr<State> state_;
};

namespace detail {
struct TokenAccess {
  static std::uint64_t add_waker(const CancellationToken& t, WaitHandler w) { return t.add_waker(std::move(w)); }
  static void remove_waker(const CancellationToken& t, std::uint64_t id) { t.remove_waker(id); }
};
}  // namespace detail

}  // namespace morvane::runtime
