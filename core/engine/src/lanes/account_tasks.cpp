#include "lanes/account_tasks.hpp"

#include "lanes/account_runtime.hpp"
#include "lanes/lanes.hpp"
#include <algorithm>
#include <chrono>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "morvane/eas/error.hpp"
#include "morvane/engine/engine.hpp"
#include "morvane/runtime/trace.hpp"

#include "activesync/eas_sync.hpp"
#include "lanes/wait.hpp"

namespace morvane::engine {

namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

constexpr std::chrono::seconds kFirstBackoff = 5s;
constexpr std::chrono::seconds kMaxBackoff = 300s;
constexpr std::chrono::seconds kAuthWait = 600s;

bool is_remote_wipe(const model::AppError& e) {
  return e.message == eas::from_eas(eas::EasError(eas::EasError::RemoteWipe{})).message;
}

}  // namespace

// A pass, then a Ping cycle, again and again. A failed pass or a failed Ping cycle waits out the
// back-off (5 s doubling to 300 s; 600 s after Auth or Policy) before the next pass, so a server
// that refuses every Ping cannot drive the account into a loop of passes; a good Ping resets it.
boost::asio::awaitable<void> push_task(std::shared_ptr<Engine> engine,
                                       std::shared_ptr<AccountRuntime> rt) {
  std::chrono::seconds backoff = kFirstBackoff;
  for (;;) {
    if (rt->stop.is_cancelled()) co_return;
    rt->set_state(*engine, model::AccountState::Syncing, std::nullopt);
    StepOutcome pass = co_await folder_sync_pass(engine, rt);
    if (pass.kind == StepOutcome::Kind::stopped) co_return;
    std::chrono::seconds delay = backoff;
    if (pass.kind == StepOutcome::Kind::done) {
      rt->set_state(*engine, model::AccountState::Pushing, std::nullopt);
      auto raced = co_await (rt->stop.cancelled() || ping_loop(engine, rt));
      if (raced.index() == 0) co_return;
      StepOutcome ping = std::move(std::get<1>(raced));
      if (ping.kind == StepOutcome::Kind::stopped || rt->stop.is_cancelled()) co_return;
      if (ping.kind == StepOutcome::Kind::done) {
        backoff = kFirstBackoff;
        continue;
      }
      runtime::trace(runtime::TraceLevel::Info, "engine",
                     fmt::format("push: {}", ping.error->message),
                     {{"account", std::to_string(rt->account_id)}});
    } else {
      const model::AppError& e = *pass.error;
      if (is_remote_wipe(e)) {
        // Nothing local is deleted without the user; the account stops until it is changed.
        rt->set_state(*engine, model::AccountState::Error, e.message);
        rt->shut_down();
        co_return;
      }
      rt->set_state(*engine,
                    e.kind == model::ErrorKind::Network ? model::AccountState::Offline : model::AccountState::Error,
                    e.message);
      if (e.kind == model::ErrorKind::Auth || e.kind == model::ErrorKind::Policy) delay = kAuthWait;
    }
    const WaitOutcome waited =
        co_await wait_stop_timer_or_wake(rt->stop, std::chrono::steady_clock::now() + delay, rt->push_wake);
    if (waited == WaitOutcome::Stop) co_return;
    backoff = std::min(backoff * 2, kMaxBackoff);
  }
}

}  // namespace morvane::engine
