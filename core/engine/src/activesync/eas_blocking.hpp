// Store work of the ActiveSync synchronisation, moved off the run time's threads onto the
// background lane's blocking pool.
#pragma once

#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "morvane/engine/engine.hpp"
#include "morvane/runtime/run_blocking.hpp"

#include "lanes/account_runtime.hpp"
#include "lanes/lanes.hpp"

namespace morvane::engine::detail {

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> blocking(Engine& engine, F f) {
  co_return co_await runtime::run_blocking(engine.lanes().runtime(lane::background).blocking(), std::move(f));
}

}  // namespace morvane::engine::detail
