/*
 * Holds the one process-wide state behind a mutex. manage completes the state with fill_defaults
 * before publishing it, so a caller of managed sees either null or a state whose defaults are in
 * place. managed returns a shared pointer, which keeps the state alive for as long as its caller
 * holds it.
 */
#include "morvane/commands/app_state.hpp"

#include <unistd.h>

#include <string>

#include "morvane/commands/attachment_catalog.hpp"
#include "morvane/commands/opener.hpp"
#include "morvane/commands/path_grants.hpp"
#include "morvane/runtime/runtime.hpp"

namespace morvane::commands {
namespace {
std::mutex g_mutex;
std::shared_ptr<AppState> g_state;
}  // namespace

void fill_defaults(AppState& s) {
  if (!s.requests) s.requests = std::make_shared<ipc::WindowRequests>();
  if (!s.grants) s.grants = std::make_shared<PathGrants>();
  if (!s.attachments) s.attachments = std::make_shared<AttachmentCatalog>();
  if (!s.opener) s.opener = make_gio_opener();
  if (s.open_dir.empty()) {
    // A staging folder "/x/staging" gives "/x/opened"; without one, the user id in the name keeps
    // users of a shared temporary folder apart.
    s.open_dir = !s.staging_dir.empty()
                     ? s.staging_dir.parent_path() / "opened"
                     : std::filesystem::temp_directory_path() /
                           ("morvane-opened-" + std::to_string(::geteuid()));
  }
  if (!s.executor || !s.blocking) {
    if (!s.own_runtime) s.own_runtime = std::make_shared<runtime::Runtime>("morvane-cmd", 2, 2);
    if (!s.executor) s.executor = s.own_runtime->executor();
    // This pointer aims at the pool but shares ownership of the whole run time, so holding the
    // pool alone keeps its run time alive.
    if (!s.blocking)
      s.blocking = std::shared_ptr<runtime::BlockingPool>(s.own_runtime, &s.own_runtime->blocking());
  }
}

bool manage(std::shared_ptr<AppState> state) {
  std::lock_guard lock(g_mutex);
  if (g_state || !state) return false;
  fill_defaults(*state);
  g_state = std::move(state);
  return true;
}

std::shared_ptr<AppState> managed() {
  std::lock_guard lock(g_mutex);
  return g_state;
}

}  // namespace morvane::commands
