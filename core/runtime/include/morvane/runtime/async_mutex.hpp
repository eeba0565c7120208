// AsyncMutex: a mutual-exclusion lock for coroutines that may be held across waits (a folder's
// synchronisation, an IMAP session slot). Waiters get the lock in arrival order; a waiter
// cancelled through its slot leaves the queue without taking it. The guard unlocks when
// dropped. Safe to use from any thread.
#pragma once

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "morvane/runtime/semaphore.hpp"

namespace morvane::runtime {

using AsyncMutexGuard = SemaphorePermit;

class AsyncMutex {
 public:
  AsyncMutex() : sem_(1) {}

  std::optional<AsyncMutexGuard> try_lock() { return sem_.try_acquire(); }

  // The guard, or nullopt when the awaiting coroutine was cancelled first.
  boost::asio::awaitable<std::optional<AsyncMutexGuard>> lock();

  bool is_locked() const { return sem_.available() == 0; }
  std::size_t waiting() const { return sem_.waiting(); }

 private:
  AsyncSemaphore sem_;
};

}  // namespace morvane::runtime
