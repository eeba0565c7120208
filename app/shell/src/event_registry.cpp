/*
 * Keeps a page's event listeners under ids handed out in rising order. An unlisten may arrive
 * before its listen, so ids not yet given out are remembered and cancelled on arrival.
 */
#include "morvane/shell/event_registry.hpp"

namespace morvane::shell {

namespace {
// An unlisten may run ahead of its listen by this many registrations; anything further is a
// page's mistake and is not remembered.
constexpr std::uint64_t kEarlyWindow = 1024;
}  // namespace

std::uint64_t EventRegistry::listen(std::string event, EventTarget target, std::uint64_t handler) {
  std::uint64_t id = next_++;
  // Already cancelled: the id is used up all the same, so that later ids keep their order, but
  // nothing is stored.
  if (early_unlistens_.erase(id) != 0) return id;
  events_[std::move(event)].emplace(id, Entry{std::move(target), handler});
  return id;
}

void EventRegistry::unlisten(std::string_view event, std::uint64_t id) {
  if (id >= next_) {
    // With next_ at 5, ids 5 to 1028 are remembered. The check above keeps this unsigned
    // subtraction from wrapping.
    if (id - next_ < kEarlyWindow) early_unlistens_.insert(id);
    return;
  }
  auto it = events_.find(event);
  if (it == events_.end()) return;
  it->second.erase(id);
  // listens() only looks for the key, so an event without listeners must not stay in the map.
  if (it->second.empty()) events_.erase(it);
}

std::vector<EventRegistry::Registration> EventRegistry::matching(std::string_view event,
                                                                 std::string_view view_label) const {
  std::vector<Registration> out;
  auto it = events_.find(event);
  if (it == events_.end()) return out;
  for (const auto& [id, e] : it->second) {
    if (e.target.kind != EventTarget::Kind::Any && e.target.label != view_label) continue;
    out.push_back({id, e.handler});
  }
  return out;
}

bool EventRegistry::listens(std::string_view event) const { return events_.find(event) != events_.end(); }

}  // namespace morvane::shell
