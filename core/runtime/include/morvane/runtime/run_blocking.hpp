// run_blocking: runs blocking work on a BlockingPool and resumes the awaiting coroutine on its
// own executor with the work's result.
//
//   auto page = co_await run_blocking(pool, [&] { return store.page(q); });
//
// The wait deliberately ignores cancellation: the work may refer to the coroutine's frame (as
// above), so the coroutine stays suspended until the work has returned. A coroutine that was
// abandoned meanwhile unwinds at its next suspension point instead.
#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "morvane/runtime/blocking_pool.hpp"

namespace morvane::runtime {

namespace detail {

template <class R>
struct BlockingSignature {
  using type = void(std::exception_ptr, std::optional<R>);
};
template <>
struct BlockingSignature<void> {
  using type = void(std::exception_ptr);
};

// An exception thrown by the work is rethrown in the coroutine.
template <class F, class CompletionToken>
auto async_run_blocking(BlockingPool& pool, F&& f, CompletionToken&& token) {
  using R = std::invoke_result_t<std::decay_t<F>&>;
  return boost::asio::async_initiate<CompletionToken, typename BlockingSignature<R>::type>(
      [](auto handler, boost::asio::any_io_executor pool_ex, std::decay_t<F> work) {
        auto home = boost::asio::get_associated_executor(handler);
        auto guard = boost::asio::make_work_guard(home);
        boost::asio::post(pool_ex, [handler = std::move(handler), work = std::move(work),
                                    guard = std::move(guard)]() mutable {
          std::exception_ptr err;
          if constexpr (std::is_void_v<R>) {
            try {
              work();
            } catch (...) {
              err = std::current_exception();
            }
            auto home = guard.get_executor();
            boost::asio::post(home, [handler = std::move(handler), err]() mutable { std::move(handler)(err); });
          } else {
            std::optional<R> out;
            try {
              out.emplace(work());
            } catch (...) {
              err = std::current_exception();
            }
            auto home = guard.get_executor();
            boost::asio::post(home, [handler = std::move(handler), err, out = std::move(out)]() mutable {
              std::move(handler)(err, std::move(out));
            });
          }
          guard.reset();
        });
      },
      token, pool.get_executor(), std::forward<F>(f));
}

}  // namespace detail

template <class F>
boost::asio::awaitable<std::invoke_result_t<std::decay_t<F>&>> run_blocking(BlockingPool& pool, F f) {
  using R = std::invoke_result_t<std::decay_t<F>&>;
  if constexpr (std::is_void_v<R>) {
    co_await detail::async_run_blocking(pool, std::move(f), boost::asio::use_awaitable);
  } else {
    std::optional<R> out = co_await detail::async_run_blocking(pool, std::move(f), boost::asio::use_awaitable);
    co_return std::move(*out);
  }
}

}  // namespace morvane::runtime
