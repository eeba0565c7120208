// Cancellable command bodies: one Backend operation raced against the request's cancellation.
// The Backend is called only once the operation gets its first turn, so a request cancelled
// before that costs no Backend work; a result already produced is never reported as cancelled.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "morvane/ipc/window_requests.hpp"
#include "morvane/model/error.hpp"

namespace morvane::ipc {

// The request of one command call: the registry, the sending window (from the shell) and the
// optional request id the page gave. The registry must outlive the call.
struct RequestScope {
  WindowRequests* requests = nullptr;
  std::string window;
  std::optional<std::uint64_t> request_id;
};

// Runs the operation that `call()` makes under the scope's cancellation; `call` runs only when
// the operation starts, and what it captures (the shared Backend reference, the arguments) lives
// until the operation ends or is dropped.
template <class T, class Call>
boost::asio::awaitable<model::Result<T>> or_cancel(RequestScope scope, Call call) {
  auto op = [](Call c) -> boost::asio::awaitable<model::Result<T>> {
    co_return co_await c();
  }(std::move(call));
  if (!scope.requests || !scope.request_id) co_return co_await std::move(op);
  co_return co_await scope.requests->run<T>(std::move(scope.window), scope.request_id,
                                            std::move(op));
}

}  // namespace morvane::ipc
