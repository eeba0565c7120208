// The search forwarder: carries the batches of one running search to every window as
// "search://batch", until a batch marks the end, the stream closes, or the request's token
// fires (request_cancel, or a newer request under the same id in the same window). Ending in
// any way drops the stream, which stops the backend's search, and releases the entry.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "morvane/backend/search_stream.hpp"
#include "morvane/ipc/window_requests.hpp"

namespace morvane::commands {

using EmitAll = std::function<void(std::string_view, std::string)>;
// Calls its argument once the events emitted so far have reached the windows' pages.
using AfterDelivery = std::function<void(std::function<void()>)>;

// Batches emitted whose delivery the forwarder has not yet heard of: it waits below this many,
// so a search never runs ahead of its windows and a cancel leaves little on its way. With 4,
// nearly every batch went to the pages in a call of its own; with 12 or more, the batches still
// on their way after a cancel kept the windows busy well past 50 ms.
inline constexpr std::size_t kSearchBatchesInFlight = 8;

// `entry` was registered in `requests` before the search started (so a cancel sent right after
// the command finds it); `requests` is held so that it outlives the entry. A failing emit
// (one that throws) loses that batch only. With `after_delivery`, at most
// kSearchBatchesInFlight batches are on their way to the windows at any time.
boost::asio::awaitable<void> search_forward_task(EmitAll emit, std::shared_ptr<ipc::WindowRequests> requests,
                                                 ipc::WindowRequests::Entry entry, backend::SearchStream stream,
                                                 AfterDelivery after_delivery = {});

}  // namespace morvane::commands
