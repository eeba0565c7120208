#include "morvane/commands/search.hpp"

#include <cstddef>
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "morvane/backend/core_event.hpp"
#include "morvane/runtime/cancellable.hpp"

namespace morvane::commands {

namespace asio = boost::asio;

namespace {

// Batches taken without a suspension before the loop lets other tasks run.
constexpr std::size_t kBatchesPerTurn = 8;

// Owns the stream: when the race abandons it, the stream goes with its frame.
asio::awaitable<model::Result<void>> forward_loop(EmitAll emit, runtime::CancellationToken token,
                                                  backend::SearchStream stream) {
  std::size_t this_turn = 0;
  for (;;) {
    std::optional<model::SearchBatch> batch = stream.batches.try_recv();
    if (!batch) {
      this_turn = 0;
      batch = co_await stream.batches.recv();
      if (!batch) co_return model::Result<void>{};
    } else if (++this_turn == kBatchesPerTurn) {
      this_turn = 0;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    // Cancellation comes first: a batch already waiting is not emitted once the token fired.
    if (token.is_cancelled()) co_return model::Result<void>{};
    const bool done = batch->done;
    if (emit) {
      try {
        emit("search://batch", backend::to_json(backend::CoreEvent{std::move(*batch)}));
      } catch (const std::exception&) {
        // That batch is lost for the windows; the next one is still sent.
      }
    }
    batch.reset();
    if (done) co_return model::Result<void>{};
  }
}

}  // namespace

asio::awaitable<void> search_forward_task(EmitAll emit, std::shared_ptr<ipc::WindowRequests> requests,
                                          ipc::WindowRequests::Entry entry, backend::SearchStream stream) {
  const runtime::CancellationToken token = entry.token();
  // The search's own token: fired here as soon as forwarding ends, so the producers stop even
  // while an abandoned loop is still unwinding.
  const runtime::CancellationToken search = stream.token;
  (void)co_await runtime::with_cancellation(token, forward_loop(std::move(emit), token, std::move(stream)));
  search.cancel();
  // The entry leaves the registry here, unless a newer request has taken the id since.
  { auto released = std::move(entry); }
  requests.reset();
}

}  // namespace morvane::commands
