/*
 * Tracks cancellable requests by window and id under one mutex. Entering a request registers its
 * token, cancelling trips the token and drops the entry, and releasing drops it at the end. A
 * fresh generation number tells apart requests that reuse a key.
 */
#include "morvane/ipc/window_requests.hpp"

namespace morvane::ipc {

WindowRequests::Entry WindowRequests::enter(std::string window, std::uint64_t id) {
  runtime::CancellationToken token;
  std::uint64_t gen = 0;
  {
    std::lock_guard lock(mtx_);
    gen = ++next_generation_;
    auto [it, inserted] = requests_.try_emplace({window, id}, Slot{token, gen});
    if (!inserted) {
      // The window reused an id: its earlier request ends cancelled.
      it->second.token.cancel();
      it->second = Slot{token, gen};
    }
  }
  return Entry(this, std::move(window), id, gen, token);
}

bool WindowRequests::cancel(std::string_view window, std::uint64_t id) {
  std::lock_guard lock(mtx_);
  auto it = requests_.find(std::pair<std::string, std::uint64_t>(window, id));
  if (it == requests_.end()) return false;
  it->second.token.cancel();
  requests_.erase(it);
  return true;
}

void WindowRequests::release(const std::string& window, std::uint64_t id,
                             std::uint64_t generation) {
  std::lock_guard lock(mtx_);
  auto it = requests_.find(std::pair<std::string, std::uint64_t>(window, id));
  // A displaced request of generation 1 finds generation 2 here and must leave it alone; after a
  // cancel there is nothing left to find.
  if (it != requests_.end() && it->second.generation == generation) requests_.erase(it);
}

std::size_t WindowRequests::size() const {
  std::lock_guard lock(mtx_);
  return requests_.size();
}

}  // namespace morvane::ipc
