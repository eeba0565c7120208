/*
 * Loops over two steps: test the three conditions in a freshly shuffled order and return the first
 * that holds, else sleep on all of them at once. What ended the sleep is discarded, because the
 * next round's tests alone decide the outcome.
 */
#include "lanes/wait.hpp"

#include <algorithm>
#include <array>
#include <random>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace morvane::engine {

namespace asio = boost::asio;

namespace {

// One generator per thread, seeded on first use, so waits on different threads share no state and
// need no lock.
std::minstd_rand& rng() {
  thread_local std::minstd_rand r{std::random_device{}()};
  return r;
}

}  // namespace

asio::awaitable<WaitOutcome> wait_stop_timer_or_wake(runtime::CancellationToken stop,
                                                     std::chrono::steady_clock::time_point deadline,
                                                     runtime::WakeSignal& wake) {
  // Keeps a slot cancellation from throwing at a later co_await; the loop reads it from the
  // cancellation state instead.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto ex = co_await asio::this_coro::executor;
  // The expiry is absolute, so further rounds do not extend the wait.
  asio::steady_timer timer(ex, deadline);
  std::array<WaitOutcome, 3> order = {WaitOutcome::Stop, WaitOutcome::Timer, WaitOutcome::Wake};
  for (;;) {
    // If two conditions hold, each is met first in half of the orders.
    std::shuffle(order.begin(), order.end(), rng());
    for (WaitOutcome o : order) {
      switch (o) {
        case WaitOutcome::Stop:
          if (stop.is_cancelled()) co_return o;
          break;
        case WaitOutcome::Timer:
          if (std::chrono::steady_clock::now() >= deadline) co_return o;
          break;
        case WaitOutcome::Wake:
          if (wake.try_take()) co_return o;
          break;
      }
    }
    // Checked after the conditions, so one that already holds wins over the cancellation, and
    // before sleeping again.
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return WaitOutcome::Stop;
    // Bound to this executor: inside a group a completion would otherwise go to the system
    // executor's threads.
    auto [which, stop_ec, timer_ec, wake_ec] =
        co_await asio::experimental::make_parallel_group(
            stop.async_wait(asio::bind_executor(ex, asio::deferred)),
            timer.async_wait(asio::deferred),
            wake.async_wait_pending(asio::bind_executor(ex, asio::deferred)))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)which;
    (void)stop_ec;
    (void)timer_ec;
    (void)wake_ec;
  }
}

}  // namespace morvane::engine
