// WebView: one WebKitWebView of a program window, on the shared context, with the settings a
// mail client needs (no plugins, media stream, fullscreen or modal dialogs; developer extras
// only in debug builds), navigation held to the program's own origin and no second web view.
// WebKit's context menu holds only copying and editing items, and nothing becomes a download.
// A link clicked in the top document of a program page that leads outside (http, https, mailto,
// tel) and a new window the page asks for during a user's click are handed to `open_outside`;
// sub-frames (the sandboxed mail display) can do neither.
// When the page's web process ends (a crash, out of memory) a notice above the view tells the
// user and offers a reload. Main thread only; the view widget is owned by its GTK window,
// this object by the shell's window.
#pragma once

#include <functional>
#include <string>

#include "morvane/platform/context.hpp"
#include "morvane/platform/gtk_types.hpp"

namespace morvane::platform {

// The origin of the program's own pages; nothing else may be navigated to at top level, and
// only pages under it may call the program.
inline constexpr const char* kAppOrigin = "morvane-app://localhost/";

// Whether `uri` lies under the program's own origin.
bool is_app_uri(const std::string& uri);

// Whether WebKit's context menu keeps an item of this action (a WebKitContextMenuAction): only
// copying, editing, spelling and input methods; opening, downloading, reloading, media and
// inspecting are removed.
bool context_menu_action_kept(int action);

struct ViewOptions {
  std::string label;               // the window's label ("main", "compose-…")
  // Automated runs: the page also records its policy violations and console errors in
  // window.__morvaneE2E ({violations, errors}).
  bool controlled_by_automation = false;
  // Receives the URL of a user-initiated new window or outside link from a program page; the
  // receiver decides whether and how to open it. Null: such requests are dropped.
  std::function<void(const std::string& url)> open_outside;
  // A user style sheet for the program's own pages (top frame only), there before the first
  // layout; "" for none.
  std::string user_style;
};

class WebView {
 public:
  WebView(WebContext& context, ViewOptions options);
  ~WebView();
  WebView(const WebView&) = delete;
  WebView& operator=(const WebView&) = delete;

  WebKitWebViewPtr raw() const { return view_; }
  // What the window packs: the view with the notice bar above it.
  GtkWidgetPtr widget() const;
  const std::string& label() const { return label_; }

  void load(const std::string& uri);
  // The view's current URI ("" before the first load).
  std::string uri() const;

  // A new window the page asked for: handed to `open_outside` when a user's click made it.
  void new_window_requested(const std::string& url, bool user_gesture);

  // The WebView that owns `view`, or null.
  static WebView* from(WebKitWebViewPtr view);

  // The page's process ended `what` ("crashed", ...): the notice with its Reload button.
  void show_crash_notice(const std::string& what);
  bool crash_notice_shown() const;
  // The notice's Reload: hides it and loads the page again.
  void reload_after_crash();

  // A warning above the page until the user closes it; notice_text() is its text while shown.
  void show_notice(const std::string& text);
  // Closes that warning as its close button does.
  void close_notice();
  std::string notice_text() const;

 private:
  WebKitWebViewPtr view_ = nullptr;
  GtkWidgetPtr frame_ = nullptr, crash_bar_ = nullptr, crash_label_ = nullptr;
  GtkWidgetPtr notice_bar_ = nullptr, notice_label_ = nullptr;
  std::string label_;
  std::function<void(const std::string&)> open_outside_;
  unsigned long policy_handler_ = 0, create_handler_ = 0, menu_handler_ = 0, crash_handler_ = 0, bar_handler_ = 0;
};

}  // namespace morvane::platform
