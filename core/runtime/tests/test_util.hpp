// Helpers for driving coroutines step by step on a single-threaded io_context.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace morvane::runtime::testing {

// Runs every handler that is ready, including the ones they post, then returns.
inline void drain(boost::asio::io_context& ctx) {
  ctx.restart();
  while (ctx.poll() > 0) {
  }
}

// Starts `a` on ctx; the returned slot holds its value once it has completed.
template <class T>
std::shared_ptr<std::optional<T>> start(boost::asio::io_context& ctx, boost::asio::awaitable<T> a) {
  auto out = std::make_shared<std::optional<T>>();
  boost::asio::co_spawn(ctx, std::move(a), [out](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out->emplace(std::move(v));
  });
  return out;
}

// For awaitable<void>: the flag is set once it has completed.
inline std::shared_ptr<bool> start(boost::asio::io_context& ctx, boost::asio::awaitable<void> a) {
  auto done = std::make_shared<bool>(false);
  boost::asio::co_spawn(ctx, std::move(a), [done](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
    *done = true;
  });
  return done;
}

}  // namespace morvane::runtime::testing
