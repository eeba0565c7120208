#include "morvane/commands/app_state.hpp"

namespace morvane::commands {
namespace {
std::mutex g_mutex;
std::shared_ptr<AppState> g_state;
}  // namespace

bool manage(std::shared_ptr<AppState> state) {
  std::lock_guard lock(g_mutex);
  if (g_state) return false;
  g_state = std::move(state);
  return true;
}

std::shared_ptr<AppState> managed() {
  std::lock_guard lock(g_mutex);
  return g_state;
}

}  // namespace morvane::commands
