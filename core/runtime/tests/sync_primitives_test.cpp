/*
 * Tests the coroutine synchronisation types: a semaphore, a mutex, a wake signal that keeps one
 * wake-up, and a notification that keeps none. Everything runs on one thread: waits are started on
 * an io_context, and drain() marks the points where queued completions may run. That makes the
 * narrow cases repeatable, such as a cancellation arriving between a grant and the waiter's
 * resumption. Permits and guards are owned objects, so clearing a vector or resetting an optional
 * is how the tests release them.
 */
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "morvane/runtime/async_mutex.hpp"
#include "morvane/runtime/notification.hpp"
#include "morvane/runtime/semaphore.hpp"
#include "morvane/runtime/wake_signal.hpp"
#include "test_util.hpp"

namespace morvane::runtime {
namespace {

namespace asio = boost::asio;
using testing::drain;

// Starts `a` on ctx with `sig` as its cancellation slot; the slot holds its value once done.
template <class T>
std::shared_ptr<std::optional<T>> start_cancellable(asio::io_context& ctx,
                                                    asio::cancellation_signal& sig,
                                                    asio::awaitable<T> a) {
  // Shared between the caller and the handler, so it outlives whichever lets go first. An
  // exception from the coroutine is rethrown out of poll() inside drain() and fails the test
  // there. `sig` must outlive the coroutine; the tests emit `terminal`, the type that a co_spawned
  // coroutine honours by default.
  auto out = std::make_shared<std::optional<T>>();
  asio::co_spawn(ctx, std::move(a),
                 asio::bind_cancellation_slot(sig.slot(), [out](std::exception_ptr e, T v) {
                   if (e) std::rethrow_exception(e);
                   out->emplace(std::move(v));
                 }));
  return out;
}

// Takes a permit, records `name` in `order` and keeps the permit in `held`.
asio::awaitable<bool> take(AsyncSemaphore& sem, std::string name, std::vector<std::string>& order,
                           std::vector<SemaphorePermit>& held) {
  // `name` is a by-value parameter so that the coroutine frame owns it across this suspension,
  // while sem, order and held must outlive the wait. A failed acquire leaves both vectors
  // untouched.
  auto p = co_await sem.acquire();
  if (!p) co_return false;
  order.push_back(std::move(name));
  held.push_back(std::move(*p));
  co_return true;
}

TEST(AsyncSemaphore, TryTakesFreePermitsAndDroppingAPermitReturnsIt) {
  AsyncSemaphore sem(2);
  auto a = sem.try_acquire();
  auto b = sem.try_acquire();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(sem.try_acquire());
  EXPECT_EQ(sem.available(), 0u);
  // Two ways to give a permit back: destroying it here, and release() below, which leaves an empty
  // permit object. The count goes 0, 1, 2, and the second release() does not make it 3.
  a.reset();
  EXPECT_EQ(sem.available(), 1u);
  b->release();
  b->release();  // idempotent
  EXPECT_EQ(sem.available(), 2u);
}

TEST(AsyncSemaphore, WaitersGetPermitsInArrivalOrderAndATryNeverOvertakesThem) {
  asio::io_context ctx;
  AsyncSemaphore sem(1);
  auto first = sem.try_acquire();
  std::vector<std::string> order;
  std::vector<SemaphorePermit> held;
  // The context runs the coroutines in the order they were spawned, so the queue is a, b, c.
  for (const char* n : {"a", "b", "c"}) testing::start(ctx, take(sem, n, order, held));
  drain(ctx);
  EXPECT_EQ(sem.waiting(), 3u);

  // The permit is assigned at the release, before "a" has resumed, which is why the try fails
  // although nobody has recorded it yet.
  first.reset();  // handed to "a"
  EXPECT_FALSE(sem.try_acquire()) << "a try must not take a permit that a waiter is owed";
  drain(ctx);
  ASSERT_EQ(order, (std::vector<std::string>{"a"}));
  // `held` contains one permit at a time, so each clear() hands it to exactly one successor.
  held.clear();  // "a" lets go: "b" next
  drain(ctx);
  held.clear();
  drain(ctx);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
  held.clear();
  EXPECT_EQ(sem.available(), 1u);
}

TEST(AsyncSemaphore, ACancelledWaiterLeavesTheQueueWithoutAPermit) {
  asio::io_context ctx;
  AsyncSemaphore sem(1);
  auto first = sem.try_acquire();
  asio::cancellation_signal sig;
  std::vector<std::string> order;
  std::vector<SemaphorePermit> held;
  auto a = start_cancellable(ctx, sig, take(sem, "a", order, held));
  testing::start(ctx, take(sem, "b", order, held));
  drain(ctx);
  sig.emit(asio::cancellation_type::terminal);
  drain(ctx);
  ASSERT_TRUE(a->has_value());
  // acquire() reports the cancellation as an error value, so take() returns false and does not
  // throw.
  EXPECT_FALSE(**a);
  EXPECT_EQ(sem.waiting(), 1u);
  first.reset();
  drain(ctx);
  EXPECT_EQ(order, (std::vector<std::string>{"b"}));
  // Back at 1: the cancelled wait neither kept a permit nor added one.
  held.clear();
  EXPECT_EQ(sem.available(), 1u);
}

TEST(AsyncSemaphore, APermitGrantedInTheTurnItsWaiterIsCancelledIsNotLost) {
  asio::io_context ctx;
  AsyncSemaphore sem(1);
  auto first = sem.try_acquire();
  asio::cancellation_signal sig;
  std::vector<std::string> order;
  std::vector<SemaphorePermit> held;
  auto a = start_cancellable(ctx, sig, take(sem, "a", order, held));
  drain(ctx);
  first.reset();                                // granted; the completion is queued
  sig.emit(asio::cancellation_type::terminal);  // too late to leave the queue
  drain(ctx);
  // The waiter may have received the permit or given it up; this test accepts both. Clearing
  // `held` returns it in the first case, and the count has to be 1 in either.
  held.clear();
  EXPECT_EQ(sem.available(), 1u);
}

TEST(AsyncSemaphore, APermitInACompletionThatNeverRunsComesBack) {
  AsyncSemaphore sem(1);
  {
    // Declared first in the block and so destroyed last, taking the queued completion and the
    // permit inside it along. `sem` sits outside the block because the permit is returned to it
    // during that destruction.
    asio::io_context ctx;
    auto first = sem.try_acquire();
    std::vector<std::string> order;
    std::vector<SemaphorePermit> held;
    testing::start(ctx, take(sem, "a", order, held));
    drain(ctx);
    first.reset();  // granted, but ctx goes before the waiter runs
  }
  EXPECT_EQ(sem.available(), 1u);
}

TEST(AsyncSemaphore, CloseFailsWaitersAndLaterAcquiresWhileHeldPermitsStillReturn) {
  asio::io_context ctx;
  AsyncSemaphore sem(1);
  auto first = sem.try_acquire();
  auto waiter = testing::start(ctx, sem.acquire());
  drain(ctx);
  sem.close();
  drain(ctx);
  ASSERT_TRUE(waiter->has_value());
  EXPECT_EQ(**waiter, std::unexpected(AcquireError::Closed));
  auto later = testing::start(ctx, sem.acquire());
  drain(ctx);
  EXPECT_EQ(**later, std::unexpected(AcquireError::Closed));
  // The permit held across close() still raises the count to 1, yet the next try fails:
  // available() alone does not tell whether an acquire can succeed.
  first.reset();
  EXPECT_EQ(sem.available(), 1u);
  EXPECT_FALSE(sem.try_acquire());
}

TEST(AsyncMutex, LocksInArrivalOrderAndACancelledWaiterNeverHoldsIt) {
  asio::io_context ctx;
  AsyncMutex mu;
  auto g = mu.try_lock();
  ASSERT_TRUE(g);
  EXPECT_FALSE(mu.try_lock());
  std::vector<std::string> order;
  std::vector<AsyncMutexGuard> guards;
  // The coroutines reach mu, order and guards through this closure, so it has to stay in scope
  // until they finish. `name` is copied into the frame.
  auto locker = [&](std::string name) -> asio::awaitable<void> {
    auto guard = co_await mu.lock();
    if (!guard) co_return;
    order.push_back(name);
    guards.push_back(std::move(*guard));
  };
  asio::cancellation_signal sig;
  testing::start(ctx, locker("a"));
  // start_cancellable() stores a value of type T, which awaitable<void> does not have, so the
  // wrapper supplies one.
  auto cancellable_b = [&]() -> asio::awaitable<bool> {
    co_await locker("b");
    co_return true;
  };
  start_cancellable(ctx, sig, cancellable_b());
  testing::start(ctx, locker("c"));
  drain(ctx);
  EXPECT_EQ(mu.waiting(), 3u);
  // "b" is cancelled while "a" is still ahead of it, then the unlock hands the mutex to "a".
  // Clearing the guards must next reach "c", skipping "b".
  sig.emit(asio::cancellation_type::terminal);
  g.reset();
  drain(ctx);
  guards.clear();
  drain(ctx);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "c"}));
  guards.clear();
  EXPECT_FALSE(mu.is_locked());
}

TEST(WakeSignal, AWakeGivenWhileNobodyWaitsEndsOnlyTheNextWaitAtOnce) {
  asio::io_context ctx;
  WakeSignal wake;
  wake.notify();
  wake.notify();  // folded into the one kept
  auto first = testing::start(ctx, wake.wait());
  drain(ctx);
  ASSERT_TRUE(first->has_value());
  EXPECT_TRUE(**first);
  auto second = testing::start(ctx, wake.wait());
  drain(ctx);
  // Had the two early notifies been counted separately, this wait would have ended as well.
  EXPECT_FALSE(second->has_value());
  wake.notify();
  drain(ctx);
  ASSERT_TRUE(second->has_value());
  EXPECT_FALSE(wake.pending()) << "the wake-up went to the waiter, none is kept";
}

TEST(WakeSignal, ACancelledWaitLeavesNoWaiterAndKeepsLaterWakes) {
  asio::io_context ctx;
  WakeSignal wake;
  asio::cancellation_signal sig;
  auto w = start_cancellable(ctx, sig, wake.wait());
  drain(ctx);
  sig.emit(asio::cancellation_type::terminal);
  drain(ctx);
  ASSERT_TRUE(w->has_value());
  EXPECT_FALSE(**w);
  // If the cancelled wait were still registered, this wake-up would go to it and pending() would
  // be false.
  wake.notify();
  EXPECT_TRUE(wake.pending());
  EXPECT_TRUE(wake.try_take());
}

TEST(Notification, WakesEveryCurrentWaiterButKeepsNothingForLaterOnes) {
  asio::io_context ctx;
  Notification idle;
  auto a = testing::start(ctx, idle.wait());
  auto b = testing::start(ctx, idle.wait());
  drain(ctx);
  idle.notify_all();
  drain(ctx);
  ASSERT_TRUE(a->has_value() && b->has_value());
  EXPECT_TRUE(**a && **b);
  auto late = testing::start(ctx, idle.wait());
  drain(ctx);
  EXPECT_FALSE(late->has_value());

  // A wait from an epoch read before a firing ends at once.
  auto e = idle.epoch();
  idle.notify_all();
  // `late` is released by this same firing.
  drain(ctx);
  bool done = false;
  // notify_all() ran after `e` was read, so the wait completes without another firing.
  // bind_executor puts the handler on ctx, where drain() can run it; `done` stays false on an
  // error.
  idle.async_wait(e, asio::bind_executor(ctx, [&](boost::system::error_code ec) { done = !ec; }));
  drain(ctx);
  EXPECT_TRUE(done);

  asio::cancellation_signal sig;
  auto c = start_cancellable(ctx, sig, idle.wait());
  drain(ctx);
  sig.emit(asio::cancellation_type::terminal);
  drain(ctx);
  ASSERT_TRUE(c->has_value());
  EXPECT_FALSE(**c);
}

}  // namespace
}  // namespace morvane::runtime
