// Runs one coroutine to completion on a single-threaded io_context.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <utility>

namespace morvane::testing {

// The completion handler stores the result or rethrows the coroutine's exception, which then
// leaves through io.run() to the caller.
template <class T>
T run_on(boost::asio::io_context& io, boost::asio::awaitable<T> op) {
  std::optional<T> result;
  boost::asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    result = std::move(value);
  });
  io.run();
  // Running out of work leaves io stopped; without this, a later run would return at once.
  io.restart();
  return std::move(*result);
}

}  // namespace morvane::testing
