// The state every command handler reads: the one backend, the per-window request registry, the
// staging folder, the staged uploads, the paths each window may name, and the attachments the
// windows were shown. The shell's set-up builds it once and hands it over with manage(); it
// lives until the process ends. Fields other than the guarded maps are fixed after manage().
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "morvane/backend/backend.hpp"
#include "morvane/ipc/window_requests.hpp"

namespace morvane::commands {

class PathGrants;          // path_grants.hpp
class AttachmentCatalog;   // attachment_catalog.hpp
class Opener;              // opener.hpp

struct AppState {
  std::filesystem::path staging_dir;
  std::shared_ptr<backend::Backend> backend;
  std::shared_ptr<ipc::WindowRequests> requests;

  // Files staged by the compose upload command: (window label, upload name) -> path.
  std::mutex uploads_mutex;
  std::map<std::pair<std::string, std::string>, std::filesystem::path> uploads;

  std::shared_ptr<PathGrants> grants;
  std::shared_ptr<AttachmentCatalog> attachments;
  std::shared_ptr<Opener> opener;
};

// Registers the state once; a second call is ignored (returns false).
bool manage(std::shared_ptr<AppState> state);
// The registered state, or null before set-up has run.
std::shared_ptr<AppState> managed();

}  // namespace morvane::commands
