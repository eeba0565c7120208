/*
 * Decides whether WebKit's bubblewrap sandbox can work on this machine, and builds the WebKit
 * context that web views share. The check returns nullopt when a trial run succeeds, otherwise a
 * reason with advice; the constructor does not run it and simply follows sandbox.enabled. Requests
 * for a registered scheme reach a C callback whose data pointer is the entry kept in schemes_.
 * Automation sessions get their web view through view_for_session_, which is set separately from
 * construction.
 */
#include "morvane/platform/context.hpp"

#include <cstdio>

#include <webkit2/webkit2.h>

namespace morvane::platform {

struct WebContext::Scheme {
  SchemeHandler handler;
};

namespace {

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* scheme = static_cast<WebContext::Scheme*>(data);
  scheme->handler(SchemeRequest(request));
}

// Nothing is downloaded behind the program's back: attachments are saved through their own
// command, which asks where and checks the file; a download WebKit starts itself is cancelled.
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  std::fprintf(stderr, "morvane: a download started by a web view was cancelled\n");
  webkit_download_cancel(download);
}

// Where WebKit looks for its helpers (it does not search PATH).
constexpr const char* kBubblewrap = "/usr/bin/bwrap";
constexpr const char* kDbusProxy = "/usr/bin/xdg-dbus-proxy";
constexpr const char* kWebKitNoSandbox = "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS";

}  // namespace

std::optional<SandboxRefusal> web_sandbox_unavailable() {
  // WebKit's own switch wins over the program's request.
  if (g_getenv(kWebKitNoSandbox)) {
    return SandboxRefusal{std::string(kWebKitNoSandbox) + " is set",
                          std::string("Start Morvane without ") + kWebKitNoSandbox + " in its environment."};
  }
  // The first missing tool is the one named: with both absent the reason mentions only
  // /usr/bin/bwrap, which is why the advice lists both packages.
  for (const char* tool : {kBubblewrap, kDbusProxy}) {
    if (!g_file_test(tool, G_FILE_TEST_IS_EXECUTABLE)) {
      return SandboxRefusal{std::string(tool) + " is not installed",
                            "Install bubblewrap and xdg-dbus-proxy, then start Morvane again."};
    }
  }
  const std::string namespaces =
      "Allow unprivileged user namespaces (for example sysctl kernel.unprivileged_userns_clone=1, or on "
      "Ubuntu kernel.apparmor_restrict_unprivileged_userns=0) and run Morvane as a normal user, then start it "
      "again.";
  // The namespaces WebKit asks for; as a normal user bubblewrap needs a user namespace for them.
  const gchar* argv[] = {kBubblewrap, "--unshare-pid", "--unshare-net", "--unshare-ipc", "--unshare-uts",
                         "--die-with-parent", "--ro-bind", "/", "/", "/bin/true", nullptr};
  gchar* err = nullptr;
  gint status = 0;
  GError* error = nullptr;
  // This blocks until the trial command exits. A false result means the process could not be run
  // at all; a bubblewrap that starts and then fails still returns true and is judged by status
  // below.
  if (!g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_STDOUT_TO_DEV_NULL, nullptr, nullptr,
                    nullptr, &err, &status, &error)) {
    std::string why = std::string("bubblewrap could not be started: ") + (error ? error->message : "unknown error");
    if (error) g_error_free(error);
    return SandboxRefusal{why, "Install bubblewrap and xdg-dbus-proxy, then start Morvane again."};
  }
  // Copied before the buffer is freed, since the text is needed for the refusal further down.
  std::string text = err ? err : "";
  g_free(err);
  if (g_spawn_check_wait_status(status, nullptr)) return std::nullopt;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  // With "bwrap: No permissions\n" on stderr, the newline is trimmed and the reason reads
  // "bubblewrap cannot make its namespaces: bwrap: No permissions"; with empty stderr the colon is
  // left out too.
  return SandboxRefusal{"bubblewrap cannot make its namespaces" + (text.empty() ? std::string() : ": " + text),
                        namespaces};
}

WebContext::WebContext(const ContextOptions& options, const WebSandbox& sandbox) : automation_(options.automation) {
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", options.data_dir.c_str(), "base-cache-directory", options.cache_dir.c_str(),
      nullptr);
  context_ = webkit_web_context_new_with_website_data_manager(manager);
  // The context keeps its own reference to the manager, so the local one is dropped here.
  g_object_unref(manager);
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_set_automation_allowed(context_, options.automation ? TRUE : FALSE);
  g_signal_connect(context_, "download-started", G_CALLBACK(on_download_started), nullptr);
  if (sandbox.enabled) {
    // WebKit requires this before any web process is started, so it belongs in the constructor.
    // The final TRUE for each path below makes it read-only inside the sandbox.
    webkit_web_context_set_sandbox_enabled(context_, TRUE);
    for (const auto& path : sandbox.read_only)
      webkit_web_context_add_path_to_sandbox(context_, path.c_str(), TRUE);
  }
  if (options.automation) {
    // Two steps: the session arrives first, then asks for its view. The callback is looked up at
    // that moment, so it may be set after construction; while it is empty the session gets
    // nullptr.
    g_signal_connect(context_, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
                       auto* self = static_cast<WebContext*>(data);
                       g_signal_connect(session, "create-web-view",
                                        G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                                          auto* ctx = static_cast<WebContext*>(d);
                                          return ctx->view_for_session_ ? ctx->view_for_session_() : nullptr;
                                        }),
                                        self);
                     }),
                     this);
  }
}

WebContext::~WebContext() {
  if (context_) g_object_unref(context_);
}

void WebContext::register_scheme(const std::string& scheme, SchemeHandler handler) {
  // Each entry is allocated on its own because WebKit keeps its raw address; growth of schemes_
  // moves the owning pointers but not the Scheme.
  auto& entry = schemes_.emplace_back(std::make_unique<Scheme>(Scheme{std::move(handler)}));
  webkit_web_context_register_uri_scheme(context_, scheme.c_str(), on_scheme_request, entry.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  // Secure keeps pages on HTTPS-like origins from treating this scheme as mixed content;
  // CORS-enabled lets cross-origin requests to it be made under the CORS rules.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

void WebContext::on_automation_session(std::function<WebKitWebViewPtr()> view_for_session) {
  view_for_session_ = std::move(view_for_session);
}

}  // namespace morvane::platform
