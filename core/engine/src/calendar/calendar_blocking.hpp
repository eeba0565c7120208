// Store and app-database work of the calendar and meeting operations, moved off the run
// time's threads onto the interactive lane's blocking pool.
#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "morvane/engine/engine.hpp"
#include "morvane/runtime/run_blocking.hpp"
#include "morvane/store/app_db.hpp"

#include "engine_utils.hpp"
#include "errors.hpp"
#include "lanes/account_runtime.hpp"
#include "lanes/lanes.hpp"

namespace morvane::engine::detail {

// A throw becomes {Io, "task failed: …"} rather than unwinding the operation.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> calendar_store_call(Engine& engine, F f) {
  try {
    co_return co_await runtime::run_blocking(engine.lanes().runtime(lane::interactive).blocking(), std::move(f));
  } catch (const std::exception& e) {
    co_return std::unexpected(task_failed(e.what()));
  }
}

// The account as the app database lists it; {Notfound, "account"} when it is not listed.
inline boost::asio::awaitable<model::Result<model::Account>> listed_account(Engine& engine, std::int64_t account_id) {
  auto accounts = co_await calendar_store_call(engine, [&] { return engine.stores().app_db().list_accounts(); });
  if (!accounts) co_return model::fail(std::move(accounts.error()));
  std::optional<model::Account> found;
  for (const store::AccountRow& row : *accounts) {
    if (row.account.id == account_id) found = row.account;
  }
  co_return require_account(std::move(found));
}

}  // namespace morvane::engine::detail
