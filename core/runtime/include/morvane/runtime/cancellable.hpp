// The conventions of asynchronous operations, and with_cancellation, which races one operation
// against an explicit token.
//
// An operation is a boost::asio::awaitable<model::Result<T>>: it starts no work before it is
// awaited, and it is cancelled either through the awaiting coroutine's cancellation slot
// (terminal cancellation, e.g. when a parallel group or with_cancellation abandons it) or by
// an explicit CancellationToken it was handed. Once its slot has fired, an operation unwinds at
// its next suspension point (Asio throws operation_aborted there); what it already did stays
// done, so it must keep its state consistent at every suspension point. No other exception
// leaves an operation: errors are values.
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "morvane/model/error.hpp"
#include "morvane/runtime/cancellation_token.hpp"
#include "morvane/runtime/detail/waiters.hpp"

namespace morvane::runtime {

namespace detail {

// The AppError for an exception that escaped an operation (a fault of the operation).
model::AppError error_from_exception(std::exception_ptr e);

template <class T>
struct Race {
  std::mutex mtx;
  std::optional<model::Result<T>> result;
  bool op_ended = false;  // the operation returned, threw, or never started
  WaitQueue waiter;       // the racing coroutine
  // Used only on the operation's strand.
  boost::asio::cancellation_signal op_signal;
  bool op_ended_on_strand = false;

  void end(std::optional<model::Result<T>> r) {
    std::optional<WaitHandler> h;
    {
      std::lock_guard lock(mtx);
      if (r) result = std::move(r);
      op_ended = true;
      h = waiter.pop_front();
    }
    complete(std::move(h));
  }
  bool ended() {
    std::lock_guard lock(mtx);
    return op_ended;
  }
  void wake() {
    std::optional<WaitHandler> h;
    {
      std::lock_guard lock(mtx);
      h = waiter.pop_front();
    }
    complete(std::move(h));
  }
};

}  // namespace detail

// Runs `op` until it completes or `token` fires, whichever the awaiting coroutine sees first
// when it wakes; fails with AppError::cancelled() when the token (or the awaiting coroutine's
// own slot) won.
//
// - The operation starts at the next turn of a strand of the awaiting coroutine's executor, and
//   only if the token has not fired by then: a token fired before that never lets it run.
// - A result that is ready is returned even if the token fired in the same turn: a change that
//   was made must not be reported as cancelled, since the caller could repeat it.
// - Otherwise cancellation wins at once: the operation is abandoned (terminal cancellation on
//   its strand) and unwinds on its own; this call does not wait for it.
template <class T>
boost::asio::awaitable<model::Result<T>> with_cancellation(CancellationToken token,
                                                            boost::asio::awaitable<model::Result<T>> op) {
  namespace asio = boost::asio;
  co_await asio::this_coro::throw_if_cancelled(false);
  auto outer = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(outer);
  auto race = std::make_shared<detail::Race<T>>();

  // Weak: the token (which may outlive the race) must not keep the race alive.
  std::uint64_t waker = detail::TokenAccess::add_waker(token, [weak = std::weak_ptr(race)](detail::ErrorCode) {
    if (auto r = weak.lock()) r->wake();
  });

  // Stops whatever is still pending when this coroutine ends or unwinds: the operation (if it
  // has not ended) and the token wait.
  // Stops whatever is still pending when this coroutine ends or unwinds: the token's waker,
  // and the operation if it has not ended (on its strand, where its slot lives).
  struct Cleanup {
    std::shared_ptr<detail::Race<T>> race;
    asio::strand<asio::any_io_executor> strand;
    CancellationToken token;
    std::uint64_t waker;
    ~Cleanup() {
      detail::TokenAccess::remove_waker(token, waker);
      asio::post(strand, [race = std::move(race)] {
        if (!race->op_ended_on_strand) race->op_signal.emit(asio::cancellation_type::terminal);
      });
    }
  } cleanup{race, strand, token, waker};

  asio::co_spawn(
      strand,
      [race, token, op = std::move(op)]() mutable -> asio::awaitable<void> {
        // The first wake-up: a cancel that lands between the start of the race and here
        // keeps the operation from ever running.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        if (token.is_cancelled()) co_return;
        model::Result<T> r = co_await std::move(op);
        race->end(std::move(r));
      },
      asio::bind_cancellation_slot(race->op_signal.slot(),
                                   asio::bind_executor(strand, [race](std::exception_ptr e) {
                                     race->op_ended_on_strand = true;
                                     // Ignored once the race is over (the unwinding of an
                                     // abandoned operation); before that, a fault.
                                     std::optional<model::Result<T>> r;
                                     if (e) r.emplace(std::unexpected(detail::error_from_exception(e)));
                                     race->end(std::move(r));
                                   })));

  auto raw = race.get();
  auto ready = [raw, t = token] { return raw->result.has_value() || raw->op_ended || t.is_cancelled(); };
  auto [ec] = co_await detail::async_wait_on(race, &detail::Race<T>::waiter, std::move(ready),
                                             asio::as_tuple(asio::use_awaitable));
  (void)ec;

  auto take = [&] {
    std::optional<model::Result<T>> out;
    std::lock_guard lock(race->mtx);
    if (race->result) out = std::move(race->result);
    return out;
  };
  auto out = take();
  if (!out && !race->ended()) {
    // Woken by cancellation: let a completion that is already queued on the operation's
    // strand land first, so a result produced in the same turn is not lost.
    co_await asio::post(strand, asio::use_awaitable);
    out = take();
  }
  if (out) co_return std::move(*out);
  co_return std::unexpected(model::AppError::cancelled());
}

}  // namespace morvane::runtime
