/*
 * Streams a prepared search plan to a receiver: the local batches first, with one latency after
 * each, then the server batch if the plan has one. The caller gets the receiving end at once while
 * a detached coroutine does the sending. A shared cancellation token ties the two together: it
 * cuts the pauses short and is checked before each local batch.
 */
#include "morvane/demo/search_task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace morvane::demo {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// True when the pause ran out, false when the token fired first.
asio::awaitable<bool> pause(const SleepFn& sleep, std::chrono::nanoseconds d,
                            const runtime::CancellationToken& token) {
  if (token.is_cancelled()) co_return false;
  auto r = co_await (sleep(d) || token.cancelled());
  // The token is read again because it may fire in the same turn in which the sleep ends; that
  // counts as cancelled.
  co_return r.index() == 0 && std::get<0>(r) && !token.is_cancelled();
}

}  // namespace

SleepFn steady_sleep() {
  return [](std::chrono::nanoseconds d) -> asio::awaitable<bool> {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  };
}

asio::awaitable<void> search_task(SearchPlan plan, runtime::ChannelSender<model::SearchBatch> tx,
                                  runtime::CancellationToken token, std::chrono::nanoseconds latency,
                                  BatchSink emit, SleepFn sleep) {
  for (auto& batch : plan.local) {
    if (token.is_cancelled()) co_return;
    // The sink must see the batch before the send moves it away.
    emit(batch);
    // A full channel holds the task here even when cancelled; a gone receiver ends it.
    if (!co_await tx.send(std::move(batch))) co_return;
    if (!co_await pause(sleep, latency, token)) co_return;
  }
  if (!plan.server) co_return;
  // This comes on top of the pause after the last local batch: with a latency of 5 ms it adds 200
  // ms.
  if (!co_await pause(sleep, latency * 40, token)) co_return;
  emit(*plan.server);
  co_await tx.send(std::move(*plan.server));
}

void CurrentSearch::replace(const runtime::CancellationToken& next) {
  std::optional<runtime::CancellationToken> previous;
  {
    std::lock_guard lock(mtx_);
    previous = std::exchange(token_, next);
  }
  // Cancelling happens outside the lock, so nothing it sets off runs while mtx_ is held.
  if (previous) previous->cancel();
}

SearchStream spawn_search(asio::any_io_executor ex, runtime::CancellationToken token, SearchPlan plan,
                          std::uint64_t request_id, std::chrono::nanoseconds latency, BatchSink emit,
                          SleepFn sleep) {
  // Dropping the receiver fires the search's token too; the task notices at its next check.
  auto [tx, rx] = runtime::make_channel<model::SearchBatch>(kSearchChannelCapacity, token);
  asio::co_spawn(ex,
                 search_task(std::move(plan), std::move(tx), token, latency, std::move(emit), std::move(sleep)),
                 asio::detached);
  return SearchStream{std::move(rx), token, request_id};
}

}  // namespace morvane::demo
