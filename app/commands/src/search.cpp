#include "morvane/commands/search.hpp"

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "morvane/backend/core_event.hpp"
#include "morvane/runtime/cancellable.hpp"
#include "morvane/runtime/semaphore.hpp"

namespace morvane::commands {

namespace asio = boost::asio;

namespace {

// Batches taken without a suspension before the loop lets other tasks run.
constexpr std::size_t kBatchesPerTurn = 8;

// Owns the stream: when the race abandons it, the stream goes with its frame.
asio::awaitable<model::Result<void>> forward_loop(EmitAll emit, AfterDelivery after_delivery,
                                                  runtime::CancellationToken token, backend::SearchStream stream) {
  // One permit per batch on its way to the windows, given back once the pages have it. Taken
  // before the stream is read, so a search waits for its windows instead of piling up batches
  // that a cancel could no longer hold back.
  std::optional<runtime::AsyncSemaphore> in_flight;
  if (after_delivery) in_flight.emplace(kSearchBatchesInFlight);
  std::size_t this_turn = 0;
  for (;;) {
    runtime::SemaphorePermit permit;
    if (in_flight) {
      if (auto free = in_flight->try_acquire()) {
        permit = std::move(*free);
      } else {
        this_turn = 0;
        auto granted = co_await in_flight->acquire();
        if (!granted) co_return model::Result<void>{};
        permit = std::move(*granted);
      }
      if (token.is_cancelled()) co_return model::Result<void>{};
    }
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
    if (permit && !done) {
      auto held = std::make_shared<runtime::SemaphorePermit>(std::move(permit));
      after_delivery([held] { held->release(); });
    }
    batch.reset();
    if (done) co_return model::Result<void>{};
  }
}

}  // namespace

asio::awaitable<void> search_forward_task(EmitAll emit, std::shared_ptr<ipc::WindowRequests> requests,
                                          ipc::WindowRequests::Entry entry, backend::SearchStream stream,
                                          AfterDelivery after_delivery) {
  const runtime::CancellationToken token = entry.token();
  // The search's own token: fired here as soon as forwarding ends, so the producers stop even
  // while an abandoned loop is still unwinding.
  const runtime::CancellationToken search = stream.token;
  (void)co_await runtime::with_cancellation(token, forward_loop(std::move(emit), std::move(after_delivery), token, std::move(stream)));
  search.cancel();
  // The entry leaves the registry here, unless a newer request has taken the id since.
  { auto released = std::move(entry); }
  requests.reset();
}

}  // namespace morvane::commands
