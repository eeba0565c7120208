#include "morvane/backend/request_registry.hpp"

namespace morvane::backend {

void RequestRegistry::enter(std::uint64_t id, const runtime::CancellationToken& token) {
  std::lock_guard lock(mtx_);
  auto [it, inserted] = requests_.try_emplace(id, token);
  if (!inserted) {
    // The front-end reused an id: the earlier request ends cancelled.
    it->second.cancel();
    it->second = token;
  }
}

void RequestRegistry::release(std::uint64_t id, const runtime::CancellationToken& own) {
  std::lock_guard lock(mtx_);
  auto it = requests_.find(id);
  if (it == requests_.end()) return;
  // Keep the entry only when it belongs to a newer request with the same id that still runs:
  // then this request's token was fired by the replacement and the stored one was not.
  if (it->second.is_cancelled() || !own.is_cancelled()) requests_.erase(it);
}

bool RequestRegistry::cancel(std::uint64_t request_id) {
  std::lock_guard lock(mtx_);
  auto it = requests_.find(request_id);
  if (it == requests_.end()) return false;
  it->second.cancel();
  requests_.erase(it);
  return true;
}

}  // namespace morvane::backend
