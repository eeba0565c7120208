// Store and file work of the contacts, import and export operations, moved off the run time's
// threads onto the interactive lane's blocking pool; a throw becomes {Io, "task failed: …"}.
#pragma once

#include <exception>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "morvane/engine/engine.hpp"
#include "morvane/runtime/run_blocking.hpp"

#include "errors.hpp"
#include "lanes/account_runtime.hpp"
#include "lanes/lanes.hpp"

namespace morvane::engine::pim {

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> blocking(Engine& engine, F f) {
  try {
    co_return co_await runtime::run_blocking(engine.lanes().runtime(lane::interactive).blocking(), std::move(f));
  } catch (const std::exception& e) {
    co_return std::unexpected(task_failed(e.what()));
  }
}

}  // namespace morvane::engine::pim
