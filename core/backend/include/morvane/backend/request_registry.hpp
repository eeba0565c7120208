// RequestRegistry: the running requests that the front-end can cancel, by its own request id.
// The command layer runs each Backend operation that was given an id through run(); the
// request_cancel command calls cancel(). One registry per application, shared by reference
// counting; safe to use from any thread. Its lock is held only for one map operation at a
// time, never while anything is awaited.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "morvane/model/error.hpp"
#include "morvane/runtime/cancellable.hpp"
#include "morvane/runtime/cancellation_token.hpp"

namespace morvane::backend {

class RequestRegistry {
 public:
  RequestRegistry() = default;
  RequestRegistry(const RequestRegistry&) = delete;
  RequestRegistry& operator=(const RequestRegistry&) = delete;

  // Runs `op` (not yet started) and returns its result, or AppError::cancelled() when the
  // request was cancelled first. Without an id nothing is registered and the call cannot be
  // cancelled. With an id that is already registered, the earlier request is cancelled.
  // A result the operation has already produced is returned even when the cancel came in the
  // same turn: a change that was made is never reported as cancelled.
  template <class T>
  boost::asio::awaitable<model::Result<T>> run(std::optional<std::uint64_t> request_id,
                                                boost::asio::awaitable<model::Result<T>> op) {
    if (!request_id) co_return co_await std::move(op);
    runtime::CancellationToken token;
    enter(*request_id, token);
    // Released also when this coroutine is abandoned and unwinds.
    struct Release {
      RequestRegistry* self;
      std::uint64_t id;
      runtime::CancellationToken token;
      ~Release() { self->release(id, token); }
    } release{this, *request_id, token};
    co_return co_await runtime::with_cancellation(token, std::move(op));
  }

  // Fires and removes the token registered under the id; whether there was one.
  bool cancel(std::uint64_t request_id);

 private:
  void enter(std::uint64_t id, const runtime::CancellationToken& token);
  void release(std::uint64_t id, const runtime::CancellationToken& own);

  std::mutex mtx_;
  std::unordered_map<std::uint64_t, runtime::CancellationToken> requests_;
};

}  // namespace morvane::backend
