/*
 * Tests where run_blocking runs its work and resumes the coroutine, how an exception travels back,
 * and what cancellation does while the work is running. The test thread drives the io_context
 * itself, so everything outside the pool happens on that one thread.
 */
#include "morvane/runtime/run_blocking.hpp"

#include <future>
#include <stdexcept>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "morvane/runtime/thread_name.hpp"

namespace morvane::runtime {
namespace {

namespace asio = boost::asio;

TEST(RunBlocking, RunsOnThePoolAndResumesOnTheCoroutinesOwnThread) {
  BlockingPool pool("store-blocking-pool", 2);
  asio::io_context ctx;
  std::thread::id home, worked_on, resumed_on;
  std::string worker_name;
  std::unique_ptr<int> moved_out;
  bool void_ran = false;

  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        home = std::this_thread::get_id();
        moved_out = co_await run_blocking(pool, [&] {
          worked_on = std::this_thread::get_id();
          worker_name = current_thread_name();
          // A unique_ptr cannot be copied, so the result has to be moved back to the coroutine.
          return std::make_unique<int>(42);
        });
        co_await run_blocking(pool, [&] { void_ran = true; });
        resumed_on = std::this_thread::get_id();
      },
      [](std::exception_ptr e) {
        // Thrown out of ctx.run(), which makes the test fail instead of hiding the error.
        if (e) std::rethrow_exception(e);
      });
  ctx.run();

  ASSERT_TRUE(moved_out);
  EXPECT_EQ(*moved_out, 42);
  EXPECT_TRUE(void_ran);
  EXPECT_NE(worked_on, home);
  EXPECT_EQ(resumed_on, home);
  // The pool's name cut to 15 bytes, the most that a Linux thread name holds.
  EXPECT_EQ(worker_name, "store-blocking-");
}

TEST(RunBlocking, AnExceptionOfTheWorkIsRethrownInTheCoroutine) {
  BlockingPool pool("blk", 1);
  asio::io_context ctx;
  std::string caught;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        // Catching runtime_error itself checks that the type survives the way from the pool
        // thread.
        try {
          co_await run_blocking(pool, []() -> int { throw std::runtime_error("disk on fire"); });
        } catch (const std::runtime_error& e) {
          caught = e.what();
        }
      },
      asio::detached_t{});
  ctx.run();
  EXPECT_EQ(caught, "disk on fire");
}

TEST(RunBlocking, ACancelledCoroutineStaysSuspendedUntilTheWorkReturns) {
  BlockingPool pool("blk", 1);
  asio::io_context ctx;
  std::promise<void> release;
  // Holds the pool thread inside the work until the test sets the promise.
  auto gate = release.get_future().share();
  asio::cancellation_signal sig;
  bool work_done = false, ended = false, work_done_when_ended = false;
  int frame_value = 0;

  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        int local = 0;  // the work writes into this frame
        co_await run_blocking(pool, [&] {
          gate.wait();
          local = 7;
          work_done = true;
        });
        frame_value = local;
      },
      asio::bind_cancellation_slot(sig.slot(), [&](std::exception_ptr) {
        ended = true;
        // Noted at the moment of completion, as work_done read after run() would not show which
        // came first.
        work_done_when_ended = work_done;
      }));
  // poll runs what is ready and returns, so the coroutine hands over the work and suspends. With
  // the gate shut, the work cannot complete yet.
  ctx.poll();
  sig.emit(asio::cancellation_type::terminal);
  ctx.poll();
  // Ending now would destroy the frame whose local the work has yet to write.
  EXPECT_FALSE(ended);
  release.set_value();
  ctx.run();
  EXPECT_TRUE(ended);
  EXPECT_TRUE(work_done_when_ended);
  EXPECT_EQ(frame_value, 7);
}

}  // namespace
}  // namespace morvane::runtime
