// SearchStream: what Backend::search hands back, the receiving end of one running search.
// The search's batches arrive on a bounded channel with room for 64; the stream ends when the
// channel closes. Firing the token stops the search, and so does dropping the stream (its
// channel fires the same token when its receiver goes). Move-only; one reader at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "morvane/model/requests.hpp"
#include "morvane/runtime/cancellation_token.hpp"
#include "morvane/runtime/channel.hpp"

namespace morvane::backend {

inline constexpr std::size_t kSearchStreamCapacity = 64;

struct SearchStream {
  runtime::ChannelReceiver<model::SearchBatch> batches;
  runtime::CancellationToken token;
  std::uint64_t request_id = 0;
};

// A stream for the search `request_id` stopped by `token`, and the sending end its producers
// write to (send_blocking from blocking-pool threads).
inline std::pair<runtime::ChannelSender<model::SearchBatch>, SearchStream> make_search_stream(
    std::uint64_t request_id, runtime::CancellationToken token = runtime::CancellationToken()) {
  auto [tx, rx] = runtime::make_channel<model::SearchBatch>(kSearchStreamCapacity, token);
  return {std::move(tx), SearchStream{std::move(rx), std::move(token), request_id}};
}

}  // namespace morvane::backend
