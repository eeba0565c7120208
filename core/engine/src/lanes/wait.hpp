// wait_stop_timer_or_wake: how an account task sleeps between its rounds. It ends with the
// first of the account's stop token firing, the deadline passing and the task's wake signal;
// when several hold at once (or when one wake-up reveals several), the outcome is drawn at
// random among them, so none of the three can starve the others. Wake takes the wake-up it
// reports; the others leave a kept wake-up for the next wait.
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "morvane/runtime/cancellation_token.hpp"
#include "morvane/runtime/wake_signal.hpp"

namespace morvane::engine {

enum class WaitOutcome { Stop, Timer, Wake };

// Also Stop when the awaiting coroutine is cancelled through its slot.
boost::asio::awaitable<WaitOutcome> wait_stop_timer_or_wake(
    runtime::CancellationToken stop, std::chrono::steady_clock::time_point deadline,
    runtime::WakeSignal& wake);

}  // namespace morvane::engine
