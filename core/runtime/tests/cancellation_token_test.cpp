/*
 * Checks a cancellation flag that its copies share and that coroutines can await. The
 * single-threaded cases start waits on an io_context and alternate firing with drain(), so an
 * expectation sees the state either before or after the posted continuations ran. The last case
 * leaves that harness and fires from a plain thread into a Runtime.
 */
#include "morvane/runtime/cancellation_token.hpp"

#include <future>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "morvane/runtime/runtime.hpp"
#include "test_util.hpp"

namespace morvane::runtime {
namespace {

namespace asio = boost::asio;
using testing::drain;
using testing::start;

TEST(CancellationToken, CopiesShareOneFlagThatStaysFired) {
  CancellationToken a;
  CancellationToken b = a;
  CancellationToken other;
  EXPECT_FALSE(a.is_cancelled());
  b.cancel();
  b.cancel();
  EXPECT_TRUE(a.is_cancelled());
  EXPECT_TRUE(b.is_cancelled());
  EXPECT_FALSE(other.is_cancelled());
}

TEST(CancellationToken, FiringWakesEveryWaiterWithoutRunningThemInline) {
  asio::io_context ctx;
  CancellationToken token;
  auto first = start(ctx, token.cancelled());
  auto second = start(ctx, token.cancelled());
  drain(ctx);
  EXPECT_FALSE(*first);
  EXPECT_FALSE(*second);

  token.cancel();
  // The continuations were posted, not run by the firing thread.
  EXPECT_FALSE(*first);
  EXPECT_FALSE(*second);
  drain(ctx);
  EXPECT_TRUE(*first);
  EXPECT_TRUE(*second);

  // A wait on a fired token completes at once.
  auto late = start(ctx, token.cancelled());
  drain(ctx);
  EXPECT_TRUE(*late);
}

TEST(CancellationToken, WaitEndsWhenTheAwaitingCoroutineIsCancelled) {
  asio::io_context ctx;
  CancellationToken token;
  asio::cancellation_signal sig;
  bool ended = false;
  // Spawned directly, since start() offers no way to bind a cancellation slot. The handler ignores
  // its exception_ptr, so `ended` says that the wait finished, not how.
  asio::co_spawn(ctx, token.cancelled(), asio::bind_cancellation_slot(sig.slot(), [&](std::exception_ptr) { ended = true; }));
  drain(ctx);
  EXPECT_FALSE(ended);
  sig.emit(asio::cancellation_type::terminal);
  drain(ctx);
  EXPECT_TRUE(ended);
  EXPECT_FALSE(token.is_cancelled());
  // The abandoned wait left nothing behind that a later firing would resume.
  token.cancel();
  drain(ctx);
}

TEST(CancellationToken, FiredFromAnotherThreadWakesAWaiterOnARuntime) {
  Runtime rt("morvane-test", 2, 1);
  CancellationToken token;
  std::promise<void> woke;
  asio::co_spawn(rt.executor(), token.cancelled(), [&](std::exception_ptr) { woke.set_value(); });
  // join() returns after cancel() has, so the five seconds cover just the wake-up on the runtime.
  // The wait may begin before or after the firing and has to end either way.
  std::thread([token] { token.cancel(); }).join();
  EXPECT_EQ(woke.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

}  // namespace
}  // namespace morvane::runtime
