#include "lanes/account_tasks.hpp"

#include "lanes/account_runtime.hpp"
#include "lanes/lanes.hpp"
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "morvane/eas/error.hpp"
#include "morvane/engine/engine.hpp"
#include "morvane/runtime/trace.hpp"

#include "activesync/eas_sync.hpp"
#include "lanes/wait.hpp"

namespace morvane::engine {

using namespace std::chrono_literals;

namespace {

using namespace boost::asio::experimental::awaitable_operators;

bool is_remote_wipe(const model::AppError& e) {
  return e.message == eas::from_eas(eas::EasError(eas::EasError::RemoteWipe{})).message;
}

std::uint64_t jitter_draw() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return gen();
}

}  // namespace

std::chrono::milliseconds jittered(std::chrono::milliseconds wait, std::uint64_t draw) {
  const auto span = static_cast<std::uint64_t>(std::max<std::int64_t>(wait.count() / 4, 0));
  return wait - std::chrono::milliseconds(static_cast<std::int64_t>(draw % (span + 1)));
}

// A pass, then a Ping cycle, again and again. A failed pass tries again after a short wait that
// doubles up to a bound of some seconds, so a server that comes back is found within that bound
// and push resumes with the pass that finds it; a refused password or device waits long, since
// only the user mends it. A Ping cycle that fails soon after it started waits as a failed pass
// does, so a server that refuses every Ping cannot drive the account into a loop of passes; one
// that was parked a while (the server went away under it) is followed by a pass at once. Every
// wait ends early on the push wake-up (Send/Receive, a network change).
boost::asio::awaitable<void> push_task(std::shared_ptr<Engine> engine,
                                       std::shared_ptr<AccountRuntime> rt) {
  const EngineConfig& config = engine->config();
  const std::chrono::milliseconds first = std::max(config.retry_first_wait, 1ms);
  const std::chrono::milliseconds longest = std::max(config.retry_longest_wait, first);
  std::chrono::milliseconds retry = first;
  for (;;) {
    if (rt->stop.is_cancelled()) co_return;
    // An account that is away stays so until its server answers (the pass says syncing then).
    if (!rt->away()) rt->set_state(*engine, model::AccountState::Syncing, std::nullopt);
    StepOutcome pass = co_await folder_sync_pass(engine, rt);
    if (pass.kind == StepOutcome::Kind::stopped) co_return;
    std::chrono::milliseconds delay = jittered(retry, jitter_draw());
    if (pass.kind == StepOutcome::Kind::done) {
      // A folder the pass went past keeps the account in error, saying why, while push goes on.
      if (pass.error) {
        rt->set_failed(*engine, *pass.error);
      } else {
        rt->set_state(*engine, model::AccountState::Pushing, std::nullopt);
      }
      const auto parked = std::chrono::steady_clock::now();
      auto raced = co_await (rt->stop.cancelled() || ping_loop(engine, rt));
      if (raced.index() == 0) co_return;
      StepOutcome ping = std::move(std::get<1>(raced));
      if (ping.kind == StepOutcome::Kind::stopped || rt->stop.is_cancelled()) co_return;
      if (ping.kind == StepOutcome::Kind::done) {
        retry = first;
        continue;
      }
      runtime::trace(runtime::TraceLevel::Info, "engine",
                     fmt::format("push: {}", ping.error->message),
                     {{"account", std::to_string(rt->account_id)}});
      if (std::chrono::steady_clock::now() - parked >= longest) {
        retry = first;
        continue;
      }
    } else {
      const model::AppError& e = *pass.error;
      rt->set_failed(*engine, e);
      if (is_remote_wipe(e)) {
        // Nothing local is deleted without the user; the account stops until it is changed.
        rt->shut_down();
        co_return;
      }
      if (e.kind == model::ErrorKind::Auth || e.kind == model::ErrorKind::Policy) delay = config.auth_retry_wait;
    }
    const WaitOutcome waited =
        co_await wait_stop_timer_or_wake(rt->stop, std::chrono::steady_clock::now() + delay, rt->push_wake);
    if (waited == WaitOutcome::Stop) co_return;
    retry = std::min(retry * 2, longest);
  }
}

}  // namespace morvane::engine
