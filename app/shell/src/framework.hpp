// The framework services of the program's pages: the "plugin:" commands (events, windows,
// dialogs, paths, opener, drag-out) behind the command authority, the window events (moved,
// resized, close requested) and native file drops of every view. Main thread only; made once by
// the shell, which must outlive it.
#pragma once

#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/ipc/invoke.hpp"
#include "morvane/platform/view.hpp"
#include "morvane/shell/event_registry.hpp"

typedef struct _GtkWindow GtkWindow;
typedef struct _GtkWidget GtkWidget;
typedef struct _GdkDragContext GdkDragContext;

namespace morvane::shell {

// A window the page asks for (or the configuration names).
struct WindowSpec {
  std::string label;
  std::string url;  // an address under the app origin, fragment kept
  std::string title;
  int width = 800, height = 600;  // logical pixels
  int min_width = 0, min_height = 0;
  std::optional<int> x, y;  // logical pixels
  bool center = false;
  bool maximized = false;
  bool drag_drop = true;
};

// What the services need of the shell's windows.
class WindowHost {
 public:
  virtual ~WindowHost() = default;
  virtual GtkWindow* gtk_window(std::string_view label) = 0;  // null when there is none
  virtual platform::WebView* web_view(std::string_view label) = 0;
  virtual std::vector<std::string> labels() = 0;
  // Makes the window and its view and calls attach(); the creation error's text on failure.
  virtual std::expected<void, std::string> create_window(const WindowSpec& spec) = 0;
};

class Framework {
 public:
  Framework(WindowHost& host, bool automation);
  ~Framework();
  Framework(const Framework&) = delete;
  Framework& operator=(const Framework&) = delete;

  // Answers a "plugin:" call of the page in `view`, refused by the authority or run.
  void call(platform::WebView& view, ipc::Invoke invoke);

  // A new window: its moves, resizes and (when `drops`) native file drops reach its page.
  void attach(const std::string& label, GtkWindow* window, platform::WebView& view, bool drops);
  // The window is going: its listeners, pending events and path grants go with it.
  void detach(const std::string& label);
  // The close button (or plugin:window|close): true when the page was sent the close request
  // and the window stays until the page destroys it.
  bool close_requested(const std::string& label);

  // Sends the event to every view that listens; `json` is the payload's JSON text.
  void emit_all(std::string_view name, std::string_view json);
  void emit_to(const std::string& label, std::string_view name, std::string_view json);
  // Whether a page of any window listens for `name`.
  bool listens(std::string_view name) const;
  // Calls `then` once every event queued so far has been run by its page (or its view has
  // gone); at once when none is on its way. Main thread only, like `then`.
  void after_delivery(std::function<void()> then);

  // Automation mode only: the test hooks "e2e_drop", "e2e_dialog_answers", "e2e_grants",
  // "e2e_emit_burst", "e2e_splice_burst"; false for any other name.
  bool answer_test_command(ipc::Invoke& invoke);

  // Native file drops of one view (the GTK handlers and the automation hook share these).
  void drop_entered(const std::string& label, const std::vector<std::string>& paths, int x, int y);
  void drop_moved(const std::string& label, int x, int y);
  void drop_left(const std::string& label);
  void drop_dropped(const std::string& label, const std::vector<std::string>& paths, int x, int y);

  struct ViewState;

 private:
  void run(platform::WebView& view, ipc::Invoke& invoke);
  void queue(const std::string& label, std::string_view name, std::string_view json);
  void flush(const std::string& label);
  int scale_of(const std::string& label);

  void create_webview_window(const std::string& caller, ipc::Invoke& invoke);
  void window_command(const std::string& caller, std::string_view op, ipc::Invoke& invoke);
  void dialog_open(const std::string& caller, ipc::Invoke& invoke, bool save);
  void dialog_message(const std::string& caller, ipc::Invoke& invoke);
  void open_url(ipc::Invoke& invoke);
  void start_drag(const std::string& caller, ipc::Invoke& invoke);
  void dialog_result(const std::string& caller, ipc::Resolver resolver, bool save, bool directory, bool multiple,
                     std::optional<std::vector<std::string>> chosen);

  WindowHost& host_;
  bool automation_;
  std::map<std::string, std::unique_ptr<ViewState>, std::less<>> views_;
  std::deque<ipc::Value> dialog_answers_;  // automation mode: what the "user" chooses next
  GtkWidget* drag_source_ = nullptr;
  std::string drag_uris_;
};

}  // namespace morvane::shell
