// The demo backend's search delivery: a detached coroutine that hands a planned search to its
// stream in batches, with a pause after each, and stops at the search's cancellation. Owns all
// it uses; shares only the token and the event sink with the rest of the backend.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "morvane/backend/search_stream.hpp"
#include "morvane/demo/mock_state.hpp"
#include "morvane/runtime/cancellation_token.hpp"
#include "morvane/runtime/channel.hpp"

namespace morvane::demo {

inline constexpr std::size_t kSearchChannelCapacity = 8;

using backend::SearchStream;

// A pause of the given length; true when it ran out, false when the awaiting coroutine was
// cancelled. It reports rather than throws: an exception unwinding a coroutine frame that holds
// by-value parameters corrupts memory with GCC 12. Tests inject their own clock here.
using SleepFn = std::function<boost::asio::awaitable<bool>(std::chrono::nanoseconds)>;
// Real time, on the awaiting coroutine's executor.
SleepFn steady_sleep();

// Called with a copy of every batch before it is queued (the search_batch event).
using BatchSink = std::function<void(const model::SearchBatch&)>;

boost::asio::awaitable<void> search_task(SearchPlan plan, runtime::ChannelSender<model::SearchBatch> tx,
                                         runtime::CancellationToken token, std::chrono::nanoseconds latency,
                                         BatchSink emit, SleepFn sleep);

// The token of the latest search. Safe from any thread.
class CurrentSearch {
 public:
  // Stores `next` and cancels the search it replaces.
  void replace(const runtime::CancellationToken& next);

 private:
  std::mutex mtx_;
  std::optional<runtime::CancellationToken> token_;
};

// Spawns the task of a planned search on `ex` under `token` (already stored in the
// CurrentSearch); returns the stream at once.
SearchStream spawn_search(boost::asio::any_io_executor ex, runtime::CancellationToken token, SearchPlan plan,
                          std::uint64_t request_id, std::chrono::nanoseconds latency, BatchSink emit,
                          SleepFn sleep);

}  // namespace morvane::demo
