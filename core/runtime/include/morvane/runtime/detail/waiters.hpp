// Suspended waiters of the runtime's primitives (token, channel, broadcast), and the one way
// they are woken: their completion is posted to the waiter's own executor, never run by the
// thread that wakes it. A WaitQueue is guarded by its owner's mutex.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <functional>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

namespace morvane::runtime::detail {

using ErrorCode = boost::system::error_code;
// A suspended waiter, called once: it posts the waiter's completion handler to the handler's
// own executor.
using WaitHandler = std::move_only_function<void(ErrorCode)>;

// The handler's cancellation slot is cleared on its executor just before the call, so a
// canceller never outlives its wait.
template <class Handler>
WaitHandler make_waiter(Handler handler) {
  return [h = std::move(handler)](ErrorCode ec) mutable {
    auto ex = boost::asio::get_associated_executor(h);
    boost::asio::post(ex, [h = std::move(h), ec]() mutable {
      boost::asio::get_associated_cancellation_slot(h).clear();
      std::move(h)(ec);
    });
  };
}

inline void post_completion(WaitHandler h, ErrorCode ec) { h(ec); }

class WaitQueue {
 public:
  std::uint64_t push(WaitHandler h) {
    std::uint64_t id = next_id_++;
    entries_.push_back({id, std::move(h)});
    return id;
  }
  std::optional<WaitHandler> remove(std::uint64_t id) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->id == id) {
        WaitHandler h = std::move(it->handler);
        entries_.erase(it);
        return h;
      }
    }
    return std::nullopt;
  }
  std::optional<WaitHandler> pop_front() {
    if (entries_.empty()) return std::nullopt;
    WaitHandler h = std::move(entries_.front().handler);
    entries_.pop_front();
    return h;
  }
  std::vector<WaitHandler> take_all() {
    std::vector<WaitHandler> out;
    out.reserve(entries_.size());
    for (auto& e : entries_) out.push_back(std::move(e.handler));
    entries_.clear();
    return out;
  }
  bool empty() const { return entries_.empty(); }

 private:
  struct Entry {
    std::uint64_t id;
    WaitHandler handler;
  };
  std::list<Entry> entries_;
  std::uint64_t next_id_ = 1;
};

inline void complete_all(std::vector<WaitHandler> hs, ErrorCode ec = {}) {
  for (auto& h : hs) post_completion(std::move(h), ec);
}
inline void complete(std::optional<WaitHandler> h, ErrorCode ec = {}) {
  if (h) post_completion(std::move(*h), ec);
}

// Waits until `ready()` holds (tested under state->mtx) or until woken through `queue`. The
// wait completes with operation_aborted when the handler's cancellation slot fires first.
// State must have a std::mutex `mtx`; the queue must be a member of State.
template <class State, class Ready, class CompletionToken>
auto async_wait_on(std::shared_ptr<State> state, WaitQueue State::*queue, Ready ready,
                   CompletionToken&& token) {
  return boost::asio::async_initiate<CompletionToken, void(ErrorCode)>(
      [](auto handler, std::shared_ptr<State> st, WaitQueue State::*q, Ready rd) {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        std::unique_lock lock(st->mtx);
        if (rd()) {
          lock.unlock();
          post_completion(make_waiter(std::move(handler)), {});
          return;
        }
        std::uint64_t id = ((*st).*q).push(make_waiter(std::move(handler)));
        if (slot.is_connected()) {
          // Installed under the lock: whoever wakes the waiter takes the same lock first.
          slot.assign([st, q, id](boost::asio::cancellation_type) {
            std::optional<WaitHandler> h;
            {
              std::lock_guard g(st->mtx);
              h = ((*st).*q).remove(id);
            }
            complete(std::move(h), boost::asio::error::operation_aborted);
          });
        }
      },
      token, std::move(state), queue, std::move(ready));
}

}  // namespace morvane::runtime::detail
