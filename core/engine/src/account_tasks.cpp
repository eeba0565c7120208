#include "morvane/engine/account_tasks.hpp"

#include "morvane/engine/account_runtime.hpp"
#include "morvane/engine/engine.hpp"

namespace morvane::engine {

// Until the synchronisation and sending land, each task only keeps its place until the account
// stops.
boost::asio::awaitable<void> push_task(std::shared_ptr<Engine> engine,
                                       std::shared_ptr<AccountRuntime> rt) {
  (void)engine;
  co_await rt->stop.cancelled();
}

boost::asio::awaitable<void> outbox_task(std::shared_ptr<Engine> engine,
                                         std::shared_ptr<AccountRuntime> rt) {
  (void)engine;
  co_await rt->stop.cancelled();
}

}  // namespace morvane::engine
