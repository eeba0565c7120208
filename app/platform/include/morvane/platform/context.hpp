// WebContext: the one WebKitWebContext of the program, with its own website data and cache
// folders inside the program's folders, the custom schemes and, in automation mode, the hook
// through which a WebDriver session is handed the program's own view. Made once on the main
// thread at start; lives until the process ends. Main thread only.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "morvane/platform/gtk_types.hpp"
#include "morvane/platform/scheme.hpp"

namespace morvane::platform {

struct ContextOptions {
  std::filesystem::path data_dir;   // website data (local storage, IndexedDB)
  std::filesystem::path cache_dir;  // HTTP and compiled-code caches
  bool automation = false;          // lets WebKitWebDriver drive the program
};

// WebKit's sandbox for the web processes (bubblewrap namespaces and a seccomp filter). Turn it on
// only when web_sandbox_unavailable() found nothing in its way: else the web processes cannot
// start at all.
struct WebSandbox {
  bool enabled = false;
  // Folders the sandboxed web processes may read beside what WebKit grants them itself.
  std::vector<std::filesystem::path> read_only;
};

// Why WebKit's sandbox cannot start here and what would let it.
struct SandboxRefusal {
  std::string reason;
  std::string remedy;  // a sentence for the user
};

// Why WebKit's sandbox cannot start here (bubblewrap or the D-Bus proxy missing, or bubblewrap
// unable to make its namespaces: no user namespaces, or root without the capabilities), or
// nothing when it can. Runs bubblewrap once; call before the first web view.
std::optional<SandboxRefusal> web_sandbox_unavailable();

class WebContext {
 public:
  explicit WebContext(const ContextOptions& options, const WebSandbox& sandbox = {});
  ~WebContext();
  WebContext(const WebContext&) = delete;
  WebContext& operator=(const WebContext&) = delete;

  WebKitWebContextPtr raw() const { return context_; }
  bool automation() const { return automation_; }

  // Registers `scheme` (secure, CORS-enabled, so that module scripts load) answered by
  // `handler` on the main thread.
  void register_scheme(const std::string& scheme, SchemeHandler handler);

  // Automation mode: a new WebDriver session is given the view that `view_for_session`
  // returns (the main window's).
  void on_automation_session(std::function<WebKitWebViewPtr()> view_for_session);

 struct Scheme;

 private:
  WebKitWebContextPtr context_ = nullptr;
  bool automation_ = false;
  std::function<WebKitWebViewPtr()> view_for_session_;
  std::vector<std::unique_ptr<Scheme>> schemes_;
};

}  // namespace morvane::platform
