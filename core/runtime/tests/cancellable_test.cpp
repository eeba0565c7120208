/*
 * Tests with_cancellation, which races an operation against a token. In most tests the operation
 * is a GatedOp, which waits on a token of its own, so the test decides when it may finish and can
 * see whether it started, was abandoned or lost its frame. On a single-threaded context, drain()
 * separates the steps and fixes their order. The last test gives up that control and runs many
 * races on a Runtime.
 */
#include "morvane/runtime/cancellable.hpp"

#include <atomic>
#include <future>
#include <random>
#include <stdexcept>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "morvane/runtime/runtime.hpp"
#include "test_util.hpp"

namespace morvane::runtime {
namespace {

namespace asio = boost::asio;
using model::ErrorKind;
using model::Result;
using testing::drain;
using testing::start;

// An operation that waits until the test opens its gate.
struct GatedOp {
  // Firing this lets the operation finish; the token that cancels the race is a different one.
  CancellationToken gate;
  bool started = false;
  bool abandoned = false;
  bool frame_gone = false;

  asio::awaitable<Result<int>> run(int value) {
    // The destructor runs when the body ends and also when a suspended frame is destroyed, so
    // frame_gone covers both.
    struct OnExit {
      bool* flag;
      ~OnExit() { *flag = true; }
    } on_exit{&frame_gone};
    started = true;
    co_await gate.cancelled();
    // cancelled() returns normally even if the wait itself was cancelled, so only the gate's flag
    // tells the two apart.
    if (!gate.is_cancelled()) abandoned = true;
    co_return value;
  }
};

TEST(WithCancellation, ReturnsTheResultOfAnOperationThatCompletes) {
  asio::io_context ctx;
  GatedOp op;
  CancellationToken token;
  auto r = start(ctx, with_cancellation(token, op.run(5)));
  drain(ctx);
  EXPECT_TRUE(op.started);
  // The operation is waiting at its gate, so the race must still be open.
  EXPECT_FALSE(r->has_value());
  op.gate.cancel();
  drain(ctx);
  ASSERT_TRUE(r->has_value());
  // The first star reaches the optional that start() fills, the second the Result inside it.
  EXPECT_EQ(**r, Result<int>(5));
  token.cancel();  // too late to matter
  drain(ctx);
  EXPECT_TRUE(op.frame_gone);
}

TEST(WithCancellation, CancellationWinsWhileTheOperationIsPendingAndAbandonsIt) {
  asio::io_context ctx;
  GatedOp op;
  CancellationToken token;
  auto r = start(ctx, with_cancellation(token, op.run(5)));
  drain(ctx);
  // The gate stays shut, so the race can end only through this token.
  token.cancel();
  drain(ctx);
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(**r, Result<int>(std::unexpected(model::AppError::cancelled())));
  EXPECT_TRUE(op.abandoned);
  EXPECT_TRUE(op.frame_gone);
}

TEST(WithCancellation, ATokenFiredBeforeTheOperationsFirstResumeNeverStartsIt) {
  asio::io_context ctx;
  GatedOp op;
  CancellationToken token;
  auto r = start(ctx, with_cancellation(token, op.run(5)));
  // One step: the race starts and hands the operation to its strand, which has not run it.
  ctx.run_one();
  // Shows that the token fires in the gap between the start of the race and the operation's first
  // line.
  EXPECT_FALSE(op.started);
  token.cancel();
  drain(ctx);
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->error().kind, ErrorKind::Cancelled);
  EXPECT_FALSE(op.started);
}

TEST(WithCancellation, AResultReadyInTheSameTurnAsTheCancelIsReturned) {
  // Both tokens fire before drain() runs anything, so the result and the cancellation are pending
  // together. The value must win in either order.
  for (bool cancel_first : {false, true}) {
    asio::io_context ctx;
    GatedOp op;
    CancellationToken token;
    auto r = start(ctx, with_cancellation(token, op.run(9)));
    drain(ctx);
    if (cancel_first) token.cancel();
    op.gate.cancel();
    if (!cancel_first) token.cancel();
    drain(ctx);
    ASSERT_TRUE(r->has_value());
    // The streamed flag tells which order failed.
    EXPECT_EQ(**r, Result<int>(9)) << cancel_first;
  }
}

TEST(WithCancellation, TheAwaitingCoroutinesSlotAlsoCancels) {
  asio::io_context ctx;
  GatedOp op;
  CancellationToken token;
  // Cancels through Asio's own slot; the token never fires, as the last check confirms.
  asio::cancellation_signal sig;
  bool ended = false;
  asio::co_spawn(ctx, with_cancellation(token, op.run(1)),
                 asio::bind_cancellation_slot(sig.slot(), [&](std::exception_ptr, Result<int> r) {
                   ended = true;
                   EXPECT_EQ(r.error().kind, ErrorKind::Cancelled);
                 }));
  drain(ctx);
  sig.emit(asio::cancellation_type::terminal);
  drain(ctx);
  EXPECT_TRUE(ended);
  EXPECT_TRUE(op.abandoned);
  EXPECT_FALSE(token.is_cancelled());
}

TEST(WithCancellation, AnExceptionThatEscapesTheOperationBecomesAnError) {
  asio::io_context ctx;
  CancellationToken token;
  auto op = []() -> asio::awaitable<Result<int>> {
    throw std::logic_error("broken invariant");
    // Never reached, but it makes the lambda a coroutine. Without it, op() would throw at the
    // call, before the race begins.
    co_return 0;
  };
  auto r = start(ctx, with_cancellation(token, op()));
  drain(ctx);
  ASSERT_TRUE(r->has_value());
  ASSERT_FALSE(r->value().has_value());
  EXPECT_EQ(r->value().error().kind, ErrorKind::Io);
  // The prefix and the what() text, as error_from_exception joins them.
  EXPECT_EQ(r->value().error().message, "internal error: broken invariant");
}

// Races on a multi-threaded run time, cancelled at random moments: each ends exactly once,
// either with the operation's value or cancelled, and no state outlives its race.
TEST(WithCancellation, ConcurrentRacesOnAMultiThreadedRuntimeEndExactlyOnce) {
  constexpr int kRaces = 500;
  Runtime rt("morvane-stress", 4, 1);
  std::atomic<int> values{0}, cancelled{0};
  std::promise<void> all_done;
  std::atomic<int> remaining{kRaces};
  // A fixed seed repeats the delays and the choice of cancelled races; the timing of the threads
  // still varies.
  std::mt19937 rng(12345);

  for (int i = 0; i < kRaces; ++i) {
    CancellationToken token;
    int delay_us = static_cast<int>(rng() % 200);
    // The delay is a parameter, not a capture: the lambda object dies with this iteration, while
    // the coroutine's frame keeps its own copy of the parameter.
    auto op = [](int us) -> asio::awaitable<Result<int>> {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::microseconds(us));
      co_await t.async_wait(asio::use_awaitable);
      co_return us;
    };
    asio::co_spawn(rt.executor(), with_cancellation(token, op(delay_us)), [&](std::exception_ptr e, Result<int> r) {
      EXPECT_FALSE(e);
      if (r)
        ++values;
      else if (r.error().kind == ErrorKind::Cancelled)
        ++cancelled;
      // The decrement is atomic, so just one callback sees zero and the promise is set once.
      if (--remaining == 0) all_done.set_value();
    });
    // About half the races get a cancel. With timers of 0 to 199 microseconds, it may come before,
    // during or after the end of the operation.
    if (rng() % 2) {
      asio::post(rt.executor(), [token] { token.cancel(); });
    }
  }
  // A race that never ended would leave the promise unset; the time limit turns that hang into a
  // failure.
  ASSERT_EQ(all_done.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // An error of another kind adds to neither counter, so the sum would fall short of kRaces.
  EXPECT_EQ(values + cancelled, kRaces);
  // Both outcomes must occur, or the run has not exercised the race from both sides.
  EXPECT_GT(cancelled.load(), 0);
  EXPECT_GT(values.load(), 0);
}

}  // namespace
}  // namespace morvane::runtime
