// The long-running tasks of a started account, each spawned on its lane when the account
// starts and ended by the account's stop token: the push task and the IMAP sync task on
// background, the outbox task on interactive. Each holds the engine and the runtime for as long
// as it runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace morvane::engine {

class Engine;
class AccountRuntime;

using AccountTask = boost::asio::awaitable<void> (*)(std::shared_ptr<Engine>,
                                                     std::shared_ptr<AccountRuntime>);

// `wait` less up to a quarter of it, by `draw`: retries of many accounts and programs after one
// outage spread out instead of arriving together.
std::chrono::milliseconds jittered(std::chrono::milliseconds wait, std::uint64_t draw);

boost::asio::awaitable<void> push_task(std::shared_ptr<Engine> engine,
                                       std::shared_ptr<AccountRuntime> rt);
boost::asio::awaitable<void> imap_sync_task(std::shared_ptr<Engine> engine,
                                            std::shared_ptr<AccountRuntime> rt);
boost::asio::awaitable<void> outbox_task(std::shared_ptr<Engine> engine,
                                         std::shared_ptr<AccountRuntime> rt);

}  // namespace morvane::engine
