// The state every command handler reads: the one backend, the per-window request registry, the
// staging folder, the staged uploads, the paths each window may name, the attachments the
// windows were shown, the opener, and where the handlers run. The shell's set-up builds it once
// and hands it over with manage(); it lives until the process ends. Fields other than the
// guarded maps are fixed after manage().
#pragma once

#include <compare>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "morvane/backend/backend.hpp"
#include "morvane/ipc/window_requests.hpp"

namespace morvane::runtime {
class BlockingPool;
class Runtime;
}  // namespace morvane::runtime

namespace morvane::updates {
struct UpdateService;
}  // namespace morvane::updates

namespace morvane::commands {

class PathGrants;         // path_grants.hpp
class AttachmentCatalog;  // attachment_catalog.hpp
class Opener;             // opener.hpp

struct AppState {
  std::filesystem::path staging_dir;
  std::shared_ptr<backend::Backend> backend;
  std::shared_ptr<ipc::WindowRequests> requests;

  // Files staged by the compose upload command, keyed by the calling window and the upload:
  // its x-upload-id when the page sent one, else its decoded name.
  struct UploadKey {
    std::string window;
    bool by_id = false;
    std::string key;  // the upload id, or the name
    friend auto operator<=>(const UploadKey&, const UploadKey&) = default;
  };
  std::mutex uploads_mutex;
  std::map<UploadKey, std::filesystem::path> uploads;
  // The chunks of a staged file handed over and not yet answered, while there are any; its
  // appends are made one at a time, in offset order. Guarded by uploads_mutex.
  struct StageQueue;
  std::map<std::filesystem::path, std::shared_ptr<StageQueue>> stage_queues;

  std::shared_ptr<PathGrants> grants;
  std::shared_ptr<AttachmentCatalog> attachments;
  std::shared_ptr<Opener> opener;
  // The update manager of the update commands; null: not managed (they answer the state text).
  std::shared_ptr<updates::UpdateService> updates;

  // The resource folder installed with the program (licence texts); none: it cannot be found.
  std::optional<std::filesystem::path> resource_dir;
  // The web view the about box names: the WebKitGTK the program was built with
  // ("WebKitGTK 2.40.5"), and the version of the library running now, asked at each call.
  // Empty: "unknown".
  std::string shell_version;
  std::function<std::string()> webview_version;
  // The web processes' sandbox for the about box: "on", or "off: {reason}"; empty: not known.
  std::string web_sandbox;
  // Prints the window's page and calls `done` once, from any thread, when that print is over:
  // nothing when its pages have gone or the user cancelled, the reason when it could not be
  // handed over or failed. The page keeps its print document until then, since the view renders
  // the pages after the request. Empty: printing is not available.
  std::function<void(const std::string& window, std::function<void(std::optional<std::string>)> done)> print;

  // Sends a window event (name, payload JSON text) to every open window, from any thread; a
  // failure is the sender's to ignore. Empty: events go nowhere.
  std::function<void(std::string_view, std::string)> emit;
  // Calls its argument (from any thread) once every event emitted before the call has been run
  // by the windows' pages, so a sender can keep pace with them. Empty: no waiting.
  std::function<void(std::function<void()>)> after_delivery;

  // Where attachment_open puts the private copies it opens (one 0700 folder per copy).
  // Empty: "opened" beside staging_dir (a per-user folder in the temporary folder without one).
  std::filesystem::path open_dir;

  // The run time the handlers' coroutines run on, and the pool for their blocking file work.
  // Empty: fill_defaults starts a small run time of the commands' own.
  boost::asio::any_io_executor executor;
  std::shared_ptr<runtime::BlockingPool> blocking;
  std::shared_ptr<runtime::Runtime> own_runtime;  // set by fill_defaults only
};

// Gives every member left empty its default: a fresh WindowRequests, PathGrants and
// AttachmentCatalog (4,096 entries), the GIO opener, open_dir beside staging_dir, and a run
// time of two workers and two blocking threads ("morvane-cmd"). Members already set are kept.
void fill_defaults(AppState& state);

// The window closed: its entries of the upload table go (their files stay until the next start).
void forget_uploads(AppState& state, const std::string& window);

// Removes every staged upload of earlier runs from the staging folder (they can no longer be
// continued); links are removed, never followed. Run once at start, before any page can call.
// Returns how many entries went; failures are skipped.
std::size_t clear_staging(const std::filesystem::path& staging_dir);

// Registers the state once, after fill_defaults; a second call is ignored (returns false).
bool manage(std::shared_ptr<AppState> state);
// The registered state, or null before set-up has run.
std::shared_ptr<AppState> managed();

}  // namespace morvane::commands
