/*
 * A one-shot flag with a list of wakers, both kept in shared state. Cancelling sets the flag and
 * takes the list under one lock, then completes the handlers outside it; a waker that comes later
 * runs at once.
 */
#include "morvane/runtime/cancellation_token.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace morvane::runtime {

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const {
  std::vector<detail::WaitHandler> waiters;
  {
    std::lock_guard lock(state_->mtx);
    if (state_->fired.exchange(true, std::memory_order_acq_rel)) return;
    waiters = state_->waiters.take_all();
  }
  detail::complete_all(std::move(waiters));
}

std::uint64_t CancellationToken::add_waker(detail::WaitHandler waker) const {
  {
    std::lock_guard lock(state_->mtx);
    // Checked under the lock that cancel() holds, so a waker either is in the list it takes or
    // sees the flag.
    if (!state_->fired.load(std::memory_order_relaxed)) return state_->waiters.push(std::move(waker));
  }
  waker({});
  return 0;
}

void CancellationToken::remove_waker(std::uint64_t id) const {
  // 0 is what add_waker returns for a waker it has already run.
  if (id == 0) return;
  // Outlives the lock below, so the handler is destroyed after unlocking.
  std::optional<detail::WaitHandler> removed;
  {
    std::lock_guard lock(state_->mtx);
    removed = state_->waiters.remove(id);
  }
}

boost::asio::awaitable<void> CancellationToken::cancelled() const {
  auto [ec] = co_await async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  (void)ec;
}

}  // namespace morvane::runtime
