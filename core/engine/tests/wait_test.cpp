/*
 * Checks a wait that ends on a stop request, a deadline or a wake-up, and the outcome it reports.
 * One test lets each end the wait alone; the other makes all three hold at once and counts how
 * often each is chosen.
 */
#include "lanes/wait.hpp"

#include <map>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "morvane/testing/run.hpp"

namespace morvane::engine {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

TEST(WaitStopTimerOrWake, EachAloneEndsTheWaitWithItsOwnOutcome) {
  asio::io_context io;
  runtime::WakeSignal wake;
  runtime::CancellationToken stop;

  // Notified before the wait begins: the signal keeps the wake-up, so the wait ends despite a
  // deadline an hour away.
  wake.notify();
  EXPECT_EQ(testing::run_on(io, wait_stop_timer_or_wake(stop, clock_type::now() + 1h, wake)),
            WaitOutcome::Wake);
  EXPECT_FALSE(wake.pending()) << "the wake-up it reports is taken";

  auto t0 = clock_type::now();
  EXPECT_EQ(testing::run_on(io, wait_stop_timer_or_wake(stop, t0 + 30ms, wake)),
            WaitOutcome::Timer);
  EXPECT_GE(clock_type::now() - t0, 30ms);

  // A wake and a stop that arrive while it waits.
  asio::steady_timer later(io, 20ms);
  later.async_wait([&](boost::system::error_code) { wake.notify(); });
  EXPECT_EQ(testing::run_on(io, wait_stop_timer_or_wake(stop, clock_type::now() + 1h, wake)),
            WaitOutcome::Wake);
  later.expires_after(20ms);
  // Stop comes last because the token stays cancelled and would compete with any later wait.
  later.async_wait([&](boost::system::error_code) { stop.cancel(); });
  EXPECT_EQ(testing::run_on(io, wait_stop_timer_or_wake(stop, clock_type::now() + 1h, wake)),
            WaitOutcome::Stop);
}

TEST(WaitStopTimerOrWake, ThreeEventsThatHoldAtOnceAreDrawnWithoutFavouringOne) {
  asio::io_context io;
  runtime::WakeSignal wake;
  runtime::CancellationToken stop;
  stop.cancel();
  const auto past = clock_type::now() - 1s;
  std::map<WaitOutcome, int> seen;
  // Each outcome is expected 100 times, with a standard deviation of sqrt(300 * 1/3 * 2/3), about
  // 8.2; 100 - 5 * 8.2 is about 59.
  constexpr int kRounds = 300;
  for (int i = 0; i < kRounds; ++i) {
    // Renewed each round, since a Wake outcome used up the last one.
    wake.notify();
    auto outcome = testing::run_on(io, wait_stop_timer_or_wake(stop, past, wake));
    ++seen[outcome];
    // Only a Wake outcome takes the kept wake-up.
    EXPECT_EQ(wake.pending(), outcome != WaitOutcome::Wake);
  }
  // Each would come a third of the time; 60 lies five standard deviations below.
  for (auto o : {WaitOutcome::Stop, WaitOutcome::Timer, WaitOutcome::Wake}) {
    EXPECT_GE(seen[o], 60) << "outcome " << static_cast<int>(o) << " came " << seen[o]
                           << " times of " << kRounds;
  }
}

}  // namespace
}  // namespace morvane::engine
