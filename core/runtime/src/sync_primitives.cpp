/*
 * Coroutine waits and notifiers for a mutex, an epoch-counted notification and a sticky wake-up
 * flag. The mutex guard is built from a semaphore permit. Both notifiers change their state and
 * take the waiting handlers under one lock, then complete them after unlocking.
 */
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "morvane/runtime/async_mutex.hpp"
#include "morvane/runtime/notification.hpp"
#include "morvane/runtime/wake_signal.hpp"

namespace morvane::runtime {

namespace asio = boost::asio;

asio::awaitable<std::optional<AsyncMutexGuard>> AsyncMutex::lock() {
  auto r = co_await sem_.acquire();
  // The wait was cancelled or the semaphore closed, so the lock is not held.
  if (!r) co_return std::nullopt;
  co_return std::move(*r);
}

void Notification::notify_all() {
  std::vector<detail::WaitHandler> waiters;
  {
    std::lock_guard lock(st_->mtx);
    ++st_->epoch;
    waiters = st_->waiters.take_all();
  }
  detail::complete_all(std::move(waiters));
}

std::uint64_t Notification::epoch() const {
  std::lock_guard lock(st_->mtx);
  return st_->epoch;
}

asio::awaitable<bool> Notification::wait() {
  // The epoch is read first, so a notify_all before the wait is registered shows as a changed
  // count.
  auto [ec] = co_await async_wait(epoch(), asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

void WakeSignal::notify() {
  std::vector<detail::WaitHandler> waiters;
  {
    std::lock_guard lock(st_->mtx);
    st_->pending = true;
    waiters = st_->waiters.take_all();
  }
  detail::complete_all(std::move(waiters));
}

bool WakeSignal::try_take() {
  std::lock_guard lock(st_->mtx);
  // Several notifies before a take count as one: the next take returns false.
  return std::exchange(st_->pending, false);
}

bool WakeSignal::pending() const {
  std::lock_guard lock(st_->mtx);
  return st_->pending;
}

asio::awaitable<bool> WakeSignal::wait() {
  // Being woken does not claim the flag. notify() wakes all waiters, one takes the flag, and the
  // others find it gone and wait again.
  for (;;) {
    if (try_take()) co_return true;
    auto [ec] = co_await async_wait_pending(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
  }
}

}  // namespace morvane::runtime
