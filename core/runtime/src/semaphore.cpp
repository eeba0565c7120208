/*
 * A counting semaphore for coroutines. A released permit goes straight to the first waiter, or
 * back to the count if nobody waits; closing fails the waiters and makes try_acquire refuse.
 * Permits share the state, so one may outlive the semaphore. Grants run outside the lock, because
 * a handler may call back in.
 */
#include "morvane/runtime/semaphore.hpp"

namespace morvane::runtime {

void SemaphorePermit::release() {
  if (!st_) return;
  // Emptying st_ first makes a second release do nothing.
  auto st = std::move(st_);
  std::optional<detail::SemaphoreState::Grant> next;
  {
    std::lock_guard lock(st->mtx);
    if (!st->closed && !st->waiters.empty()) {
      // Handed on: the count stays as it is.
      next = std::move(st->waiters.front().grant);
      st->waiters.pop_front();
    } else {
      ++st->available;
    }
  }
  if (next) (*next)({}, SemaphorePermit(st));
}

AsyncSemaphore::AsyncSemaphore(std::size_t permits)
    : st_(std::make_shared<detail::SemaphoreState>(permits)) {}

std::optional<SemaphorePermit> AsyncSemaphore::try_acquire() {
  std::lock_guard lock(st_->mtx);
  // A newcomer is refused while others wait, so it cannot overtake them.
  if (st_->closed || st_->available == 0 || !st_->waiters.empty()) return std::nullopt;
  --st_->available;
  return SemaphorePermit(st_);
}

boost::asio::awaitable<std::expected<SemaphorePermit, AcquireError>> AsyncSemaphore::acquire() {
  auto [ec, permit] = co_await async_acquire(boost::asio::as_tuple(boost::asio::use_awaitable));
  if (!ec) co_return std::move(permit);
  // This code marks a cancelled wait; close() grants with shut_down, which falls through to
  // Closed.
  if (ec == boost::asio::error::operation_aborted)
    co_return std::unexpected(AcquireError::Cancelled);
  co_return std::unexpected(AcquireError::Closed);
}

void AsyncSemaphore::close() {
  std::list<detail::SemaphoreState::Waiter> waiters;
  {
    std::lock_guard lock(st_->mtx);
    st_->closed = true;
    // Taken under the lock, so release() can no longer hand a permit to a waiter that is failed
    // below.
    waiters.swap(st_->waiters);
  }
  for (auto& w : waiters) w.grant(boost::asio::error::shut_down, SemaphorePermit());
}

bool AsyncSemaphore::is_closed() const {
  std::lock_guard lock(st_->mtx);
  return st_->closed;
}

std::size_t AsyncSemaphore::available() const {
  std::lock_guard lock(st_->mtx);
  return st_->available;
}

std::size_t AsyncSemaphore::waiting() const {
  std::lock_guard lock(st_->mtx);
  return st_->waiters.size();
}

}  // namespace morvane::runtime
