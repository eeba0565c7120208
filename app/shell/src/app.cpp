#include "morvane/shell/app.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <expected>
#include <filesystem>
#include <map>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "framework.hpp"
#include "morvane/commands/handlers.hpp"
#include "morvane/commands/opened_copies.hpp"
#include "morvane/config/app_config.hpp"
#include "morvane/config/assets.hpp"
#include "morvane/demo/mock_backend.hpp"
#include "morvane/ipc/dispatch.hpp"
#include "morvane/platform/bridge.hpp"
#include "morvane/platform/context.hpp"
#include "morvane/platform/main_thread.hpp"
#include "morvane/platform/network_watch.hpp"
#include "morvane/platform/print.hpp"
#include "morvane/platform/tray.hpp"
#include "morvane/platform/view.hpp"
#include "morvane/runtime/broadcast.hpp"
#include "morvane/runtime/log_file.hpp"
#include "morvane/runtime/runtime.hpp"
#include "morvane/runtime/trace.hpp"
#include "morvane/shell/authority.hpp"
#include "morvane/shell/automation.hpp"
#include "morvane/shell/deep_link.hpp"
#include "morvane/shell/event_bridge.hpp"
#include "morvane/shell/font_stacks.hpp"
#include "morvane/shell/schemes.hpp"
#include "morvane/shell/setup.hpp"
#include "morvane/shell/window_state.hpp"
#include "morvane/updates/bundle.hpp"
#include "morvane/updates/check.hpp"

#ifdef MORVANE_UPDATE_TEST_PROGRAM
// The updater's test program trusts a key made for its build tree (app/shell/CMakeLists.txt).
extern const char MORVANE_TEST_UPDATE_PUBKEY[];
#endif

namespace morvane::shell {

namespace {

constexpr const char* kFallbackApplicationId = "org.morvane.Morvane";

// The program's log once it is started (see start_log); until then only standard error.
std::shared_ptr<runtime::LogFile> g_log;

void report_fatal(const std::string& message) {
  std::fprintf(stderr, "morvane: %s\n", message.c_str());
  std::fflush(stderr);
  if (g_log) {
    // The file keeps the reason for whoever looks into it later; standard error has it already.
    auto options = g_log->options();
    options.stderr_fd = -1;
    if (auto file = runtime::LogFile::open(options))
      (*file)->write({runtime::TraceLevel::Error, "shell", message, {}});
  }
}

[[noreturn]] void panic(const std::string& message) {
  report_fatal(message);
  std::_Exit(101);
}

// Tells the user why the program cannot start and waits until the dialog is closed. Under the
// end-to-end tests (MORVANE_E2E=1) its text also goes to standard error once it is on screen,
// and it closes itself a moment later.
void show_start_failure(const StartFailure& f) {
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s",
                                             f.headline.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Morvane cannot start");
  std::string body;
  if (!f.path.empty()) body += f.path + "\n\n";
  if (!f.advice.empty()) body += f.advice + "\n\n";
  body += "Details: " + f.message;
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", body.c_str());
  // The path and the details can be copied.
  GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
  GList* labels = gtk_container_get_children(GTK_CONTAINER(area));
  for (GList* l = labels; l; l = l->next) {
    if (GTK_IS_LABEL(l->data)) gtk_label_set_selectable(GTK_LABEL(l->data), TRUE);
  }
  g_list_free(labels);
  const char* e2e = std::getenv("MORVANE_E2E");
  if (e2e && std::string_view(e2e) == "1") {
    static std::string shown;
    shown = f.headline + "\n" + body;
    g_signal_connect(dialog, "map", G_CALLBACK(+[](GtkWidget* d, gpointer) {
                       std::fprintf(stderr, "morvane: start failure dialog shown: %s\n", shown.c_str());
                       std::fflush(stderr);
                       g_timeout_add(300, +[](gpointer w) -> gboolean {
                         gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_CLOSE);
                         return G_SOURCE_REMOVE;
                       }, d);
                     }),
                     nullptr);
  }
  // The dialog's own loop does not end on the program's quit: a polite end closes the dialog.
  std::vector<guint> signal_sources;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    signal_sources.push_back(g_unix_signal_add(sig, +[](gpointer d) -> gboolean {
      gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CLOSE);
      return G_SOURCE_CONTINUE;
    }, dialog));
  }
  gtk_dialog_run(GTK_DIALOG(dialog));
  for (guint source : signal_sources) g_source_remove(source);
  gtk_widget_destroy(dialog);
}

// One program window: its GTK window, web view and bridge.
struct Window {
  std::string label;
  GtkWindow* gtk = nullptr;
  std::unique_ptr<platform::WebView> view;
  std::unique_ptr<platform::Bridge> bridge;
  WindowGeometry geometry;  // kept current from the window's own events
};

class Shell : public WindowHost {
 public:
  static Shell& get() {
    static Shell shell;
    return shell;
  }

  int run(int argc, char** argv);

  void emit_all(std::string_view name, std::string_view json) {
    if (framework_) framework_->emit_all(name, json);
  }
  void after_delivery(std::function<void()> then) {
    if (framework_) {
      framework_->after_delivery(std::move(then));
    } else {
      then();
    }
  }

  // WindowHost
  GtkWindow* gtk_window(std::string_view label) override {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second->gtk;
  }
  platform::WebView* web_view(std::string_view label) override {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second->view.get();
  }
  std::vector<std::string> labels() override {
    std::vector<std::string> out;
    for (const auto& [label, w] : windows_) out.push_back(label);
    return out;
  }
  std::expected<void, std::string> create_window(const WindowSpec& spec) override {
    if (windows_.contains(spec.label)) return std::unexpected("a window with label `" + spec.label + "` already exists");
    open_window(spec);
    return {};
  }

 private:
  bool start(const std::vector<std::string>& args);
  // The reason on standard error and in the log, the windows gone, the dialog; then the end.
  [[noreturn]] void fail_start(const StartFailure& failure);
  void on_second_instance(const std::vector<std::string>& args);
  void focus_main_window();
  void open_outside(const std::string& url);
  void deliver_start_links(std::vector<std::string> payloads);
  Window& open_window(const WindowSpec& wc);
  void record_geometry(Window& w);
  void save_window_states();
  void on_call(platform::WebView& view, platform::BridgeCall call, platform::BridgeReply reply);
  void start_updates();
  void show_tray_icon();
  void print_window(const std::string& label, platform::PrintDone done);

  static gint on_command_line(GApplication* app, GApplicationCommandLine* cmd, gpointer);
  static void on_shutdown(GApplication*, gpointer);

  GtkApplication* app_ = nullptr;
  bool started_ = false;
  bool automation_ = false;
  unsigned main_raised_ = 0;  // times the main window was brought forward (seen by e2e_focus)
  // Why the web views run without WebKit's sandbox; told once, in the first main window.
  std::optional<platform::SandboxRefusal> sandbox_off_;
  bool sandbox_told_ = false;
  std::filesystem::path app_data_dir_;
  std::optional<std::filesystem::path> resource_dir_;
  std::shared_ptr<runtime::Runtime> runtime_;
  // Raw-bytes calls (the chunks of an upload, several in flight) start in the order they came.
  std::optional<boost::asio::strand<boost::asio::any_io_executor>> raw_calls_;
  std::unique_ptr<platform::WebContext> context_;
  // The user style sheet of the interface's font stacks (interface_font_style), found while the
  // start goes on and taken by the first window.
  std::future<std::string> font_style_;
  std::string font_style_text_;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
  std::unique_ptr<Framework> framework_;
  std::unique_ptr<platform::TrayIcon> tray_;
  std::unique_ptr<platform::NetworkWatch> network_;
  WindowStates states_;
  std::vector<std::string> startup_args_;
  std::shared_ptr<commands::AppState> state_;
  // Registration points of the program's later services.
  std::optional<runtime::BroadcastReceiver<backend::CoreEvent>> events_;
  std::function<void()> install_on_exit_;
  // Set by an install with relaunch: the new program started once the loop has ended.
  std::optional<std::filesystem::path> relaunch_;
  bool relaunch_requested_ = false;
  std::vector<std::function<void()>> at_exit_;  // the engine's shutdown
};

std::optional<std::filesystem::path> resolve_resource_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  auto dir = exe.parent_path().parent_path() / "share" / "morvane";
  if (!std::filesystem::is_directory(dir, ec)) return std::nullopt;
  return dir;
}

// Builds the compiled-in configuration and asset table on a thread of its own with an 8 MiB
// stack (the generated tables are large) and waits for it.
void build_configuration() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (pthread_attr_setstacksize(&attr, 8u * 1024 * 1024) != 0) panic("unable to create thread with 8MiB stack");
  pthread_t thread;
  auto body = +[](void*) -> void* {
    try {
      (void)config::app_config();
      (void)config::embedded_assets();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "morvane: the generated context panicked during creation: %s\n", e.what());
      std::fflush(stderr);
      std::_Exit(101);
    }
    return nullptr;
  };
  if (pthread_create(&thread, &attr, body, nullptr) != 0) panic("unable to create thread with 8MiB stack");
  pthread_setname_np(thread, "gen-context");
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// The user style sheet that starts the program's pages with the interface's font stacks less
// the families fontconfig does not have (font_stacks.hpp); "" when none is missing.
std::string interface_font_style() {
  const auto t0 = std::chrono::steady_clock::now();
  auto json = config::embedded_assets().get("/font-stacks.json");
  auto stacks = json ? parse_font_stacks(*json) : std::nullopt;
  if (!stacks) {
    runtime::trace(runtime::TraceLevel::Info, "shell", "the front-end has no font stacks: its pages keep theirs", {});
    return {};
  }
  std::string style =
      font_stacks_style(*stacks, [](const std::string& family) { return fontconfig_has_family(nullptr, family); });
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  runtime::trace(runtime::TraceLevel::Debug, "shell", "font stacks", {{"ms", std::to_string(ms.count())}, {"style", style}});
  return style;
}

void emit_to_windows(std::string_view name, std::string_view json) { Shell::get().emit_all(name, json); }

// Kept by the main window's signals on the main thread.
MainWindowFocus& main_window_focus() {
  static MainWindowFocus focus;
  return focus;
}

// The event bridge's view of the windows, from the run time's threads: every call is carried to
// the main context in order, so a notification is shown before the event that follows it.
class DesktopWindows : public Windows {
 public:
  explicit DesktopWindows(GApplication* app) : app_(app) {}
  void emit_all(std::string_view name, std::string json) override { emit(std::string(name), std::move(json)); }
  std::optional<bool> main_window_focused() override { return main_window_focus().get(); }
  void notify(std::string_view title, std::string_view body) override {
    on_main([app = app_, t = std::string(title), b = std::string(body)] {
      GNotification* n = g_notification_new(t.c_str());
      g_notification_set_body(n, b.c_str());
      g_application_send_notification(app, "new-mail", n);
      g_object_unref(n);
    });
  }

 private:
  static void on_main(std::function<void()> fn) {
    platform::invoke_on_main(
        +[](gpointer data) -> gboolean {
          std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(data));
          (*f)();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(fn)));
  }
  GApplication* app_;
};

int Shell::run(int argc, char** argv) {
  build_configuration();
  const auto& cfg = config::app_config();
  std::string id = g_application_id_is_valid(cfg.identifier.c_str()) ? cfg.identifier : kFallbackApplicationId;
  app_ = gtk_application_new(id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  if (!app_) panic("error while building Morvane: the application could not be created");
  g_set_prgname(cfg.executable.c_str());
  g_set_application_name(cfg.product_name.c_str());
  g_signal_connect(app_, "command-line", G_CALLBACK(on_command_line), nullptr);
  g_signal_connect(app_, "shutdown", G_CALLBACK(on_shutdown), nullptr);
  // A polite end (logout, kill) ends the loop normally, so the windows are saved.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(sig, +[](gpointer app) -> gboolean {
      g_application_quit(G_APPLICATION(app));
      return G_SOURCE_CONTINUE;
    }, app_);
  }
  int status = g_application_run(G_APPLICATION(app_), argc, argv);
  // The exit run event: windows saved (shutdown), the engine's accounts stopped, then a staged
  // update installed.
  for (auto& f : at_exit_) f();
  at_exit_.clear();
  if (state_) commands::sweep_opened_copies(state_->open_dir, commands::kOpenedCopyLifetime);
  if (install_on_exit_) install_on_exit_();
  network_.reset();
  tray_.reset();
  windows_.clear();
  g_object_unref(app_);
  if (relaunch_requested_ && relaunch_) {
    std::vector<std::string> args(argv, argv + argc);
    if (!args.empty()) args[0] = relaunch_->string();
    std::vector<char*> raw;
    for (auto& a : args) raw.push_back(a.data());
    raw.push_back(nullptr);
    ::execv(relaunch_->c_str(), raw.data());
    std::fprintf(stderr, "morvane: the updated program could not be started: %s\n", std::strerror(errno));
  }
  return status;
}

gint Shell::on_command_line(GApplication*, GApplicationCommandLine* cmd, gpointer) {
  auto& self = get();
  gint argc = 0;
  gchar** argv = g_application_command_line_get_arguments(cmd, &argc);
  std::vector<std::string> args(argv, argv + argc);
  g_strfreev(argv);
  if (!g_application_command_line_get_is_remote(cmd) && !self.started_) {
    self.started_ = true;
    return self.start(args) ? 0 : 1;
  }
  self.on_second_instance(args);
  return 0;
}

void Shell::on_shutdown(GApplication*, gpointer) { get().save_window_states(); }

bool Shell::start(const std::vector<std::string>& args) {
  startup_args_ = args;
  automation_ = automation_requested(args, process_env("MORVANE_E2E"));
  auto data = resolve_app_data_dir(process_env);
  if (!data) {
    fail_start({data.error(), "Morvane cannot find where to keep its data.", {},
                "Set HOME, or XDG_DATA_HOME, to a folder you own."});
  }
  app_data_dir_ = *data;
  if (auto made = create_private_dirs(app_data_dir_); !made) {
    fail_start({made.error(), "The application data folder cannot be created.", app_data_dir_.string(),
                "Make sure the folder can be created and written by your user, or set XDG_DATA_HOME to a folder you "
                "can write to."});
  }
  if (const int err = folder_write_error(app_data_dir_); err != 0) {
    fail_start({app_data_dir_.string() + ": " + std::strerror(err), "The application data folder is read-only.",
                app_data_dir_.string(),
                "Make the folder writable for your user, or set XDG_DATA_HOME to a folder you can write to."});
  }
  {
    auto log = start_log(app_data_dir_, process_env);
    g_log = log.log;
    if (log.file_error) std::fprintf(stderr, "morvane: the log file cannot be written: %s\n", log.file_error->c_str());
    const auto level = process_env("MORVANE_LOG");
    runtime::trace(
        runtime::TraceLevel::Info, "shell", "starting",
        {{"version", config::app_config().version},
         {"log_level", std::string(runtime::trace_level_name(runtime::log_level_from(level)))}});
  }
  // Found while the web context is made; the first window waits for it before its page loads.
  font_style_ = std::async(std::launch::async, interface_font_style);
  resource_dir_ = resolve_resource_dir();
  runtime_ = std::make_shared<runtime::Runtime>("morvane-shell", 2, 2);

  for (const char* sub : {"web/data", "web/cache"}) {
    if (auto made = create_private_dirs(app_data_dir_ / sub); !made) {
      fail_start({made.error(), "The application data folder cannot be written.", (app_data_dir_ / sub).string(),
                  "Make the folder writable for your user, or set XDG_DATA_HOME to a folder you can write to."});
    }
  }
  // The backend (the demo mailbox, or the engine and its stores) is made on a thread of its own
  // while the web context and the windows are: the web process's start is driven from this
  // thread's main loop. It is joined before the loop runs again, so before any page can call a
  // command. Its callbacks touch members this thread leaves alone until then.
  SetupInput input;
  input.resource_dir = resource_dir_;
  input.app_version = config::app_config().version;
  input.on_events = [this](runtime::BroadcastReceiver<backend::CoreEvent> rx) { events_.emplace(std::move(rx)); };
  input.at_exit = [this](std::function<void()> f) { at_exit_.push_back(std::move(f)); };
  input.executor = runtime_->executor();
  input.blocking = std::shared_ptr<runtime::BlockingPool>(runtime_, &runtime_->blocking());
  BackendFactory factory;
  factory.engine = start_engine;
  factory.mock = [this](double scale) -> std::shared_ptr<backend::Backend> {
    return std::make_shared<demo::MockBackend>(scale, runtime_->blocking());
  };
  auto started_setup = std::async(std::launch::async, [&input, &factory] { return setup(input, factory); });
  // Without the sandbox the web processes run as before, in the program's namespaces.
  platform::WebSandbox sandbox;
  sandbox_off_ = platform::web_sandbox_unavailable();
  if (sandbox_off_) {
    runtime::trace(runtime::TraceLevel::Warn, "shell", "the web views run without WebKit's sandbox",
                   {{"reason", sandbox_off_->reason}});
  } else {
    sandbox.enabled = true;
    if (resource_dir_) sandbox.read_only.push_back(*resource_dir_);
    runtime::trace(runtime::TraceLevel::Info, "shell", "the web views run in WebKit's sandbox", {});
  }
  context_ = std::make_unique<platform::WebContext>(platform::ContextOptions{
      app_data_dir_ / "web" / "data", app_data_dir_ / "web" / "cache", automation_}, sandbox);
  // Services registered in order; those of later work are registration points here.
  // single instance: GApplication; deep link: on_second_instance and startup_args_; window
  // state: states_; notification, dialog, opener, drag-out, updater: not yet present.
  SchemeEnv scheme_env;
  scheme_env.executor = runtime_->executor();
  scheme_env.blocking = &runtime_->blocking();
  scheme_env.resource_dir = resource_dir_;
  context_->register_scheme("morvane", [env = std::move(scheme_env)](platform::SchemeRequest r) {
    serve_morvane_scheme(std::move(r), env);
  });
  context_->register_scheme("morvane-app", [](platform::SchemeRequest r) {
    r.respond(app_scheme_reply(r.uri(), r.path()));
  });
  // Raw-bytes calls: the window's own bridge decides, by the view that sent the request.
  context_->register_scheme(platform::kIpcScheme, [this](platform::SchemeRequest r) {
    for (auto& [label, w] : windows_) {
      if (w->view && w->bridge && w->view->raw() == r.view()) {
        w->bridge->serve(std::move(r));
        return;
      }
    }
    r.respond(platform::text_reply(403, std::string(platform::kRefusedOutsideOrigin)));
  });
  if (automation_) {
    context_->on_automation_session([this]() -> WebKitWebView* {
      auto it = windows_.find("main");
      return it == windows_.end() ? nullptr : it->second->view->raw();
    });
  }

  states_ = load_window_states(app_data_dir_ / kWindowStateFile);
  framework_ = std::make_unique<Framework>(*this, automation_);
  for (const auto& wc : config::app_config().windows) {
    WindowSpec spec;
    spec.label = wc.label;
    spec.url = std::string(platform::kAppOrigin) + wc.page;
    spec.title = wc.title;
    spec.width = wc.width;
    spec.height = wc.height;
    spec.min_width = wc.min_width;
    spec.min_height = wc.min_height;
    spec.center = wc.centered;
    open_window(spec);
  }
  show_tray_icon();

  auto state = started_setup.get();
  if (!state) fail_start(state.error());
  state_ = *state;
  // Set before the main loop runs again, so before any page can call a command.
  state_->emit = [](std::string_view name, std::string json) { emit(std::string(name), std::move(json)); };
  state_->after_delivery = [](std::function<void()> then) { morvane::shell::after_delivery(std::move(then)); };
  state_->resource_dir = resource_dir_;
  state_->shell_version = platform::webkit_build_version();
  state_->webview_version = &platform::webkit_running_version;
  state_->web_sandbox = sandbox_off_ ? "off: " + sandbox_off_->reason : "on";
  state_->print = [this](const std::string& label, platform::PrintDone done) { print_window(label, std::move(done)); };
  start_updates();
  // A changed network wakes every account: one that is away tries its server at once, and a
  // parked Ping that may have died with the old link is replaced.
  network_ = platform::NetworkWatch::start([this] {
    if (state_ && state_->backend)
      boost::asio::co_spawn(runtime_->executor(), state_->backend->sync_now(std::nullopt), boost::asio::detached);
  });
  if (events_) {
    static DesktopWindows windows(G_APPLICATION(app_));
    boost::asio::co_spawn(runtime_->executor(), run_event_bridge(windows, std::move(*events_)), boost::asio::detached);
    events_.reset();
  }
  deliver_start_links(mailto_payloads(command_line_urls(args)));
  // Copies opened on an earlier day are no longer needed by the application they went to.
  boost::asio::post(runtime_->blocking().get_executor(),
                    [dir = state_->open_dir] { commands::sweep_opened_copies(dir, commands::kOpenedCopyLifetime); });
  return true;
}

void Shell::fail_start(const StartFailure& failure) {
  report_fatal("Failed to setup app: error encountered during setup hook: " + failure.message);
  for (auto& [label, w] : windows_) {
    if (w->gtk) gtk_widget_hide(GTK_WIDGET(w->gtk));
  }
  show_start_failure(failure);
  std::_Exit(101);
}

// The notification-area icon, from the compiled-in glyph. A desktop without one only logs it.
void Shell::show_tray_icon() {
  const auto& cfg = config::app_config().tray_icon;
  const auto& image = config::tray_icon_image();
  platform::TrayOptions o;
  o.id = cfg.id;
  o.tooltip = cfg.tooltip;
  o.title = cfg.title;
  o.width = image.width;
  o.height = image.height;
  o.rgba = image.rgba;
  o.icon_dir = app_data_dir_ / "tray";
  std::expected<std::unique_ptr<platform::TrayIcon>, std::string> tray = std::unexpected(std::string());
  if (auto made = create_private_dirs(o.icon_dir); !made) {
    tray = std::unexpected(made.error());
  } else {
    tray = platform::TrayIcon::create(o);
  }
  if (!tray) {
    runtime::trace(runtime::TraceLevel::Warn, "shell", "the notification-area icon is not shown",
                   {{"error", tray.error()}});
    return;
  }
  tray_ = std::move(*tray);
}

// Hands the print of the window's page to the main loop; `done` is told when the print is over
// (at once when the window has gone meanwhile). In automated runs with MORVANE_E2E_PRINT_DIR the
// page goes without a dialog into "{label}-{n}.pdf" in that folder.
void Shell::print_window(const std::string& label, platform::PrintDone done) {
  static std::atomic<unsigned> printed{0};
  struct Job {
    std::string label;
    std::optional<std::filesystem::path> pdf;
    platform::PrintDone done;
  };
  auto* job = new Job{label, std::nullopt, std::move(done)};
  if (automation_) {
    if (auto dir = process_env("MORVANE_E2E_PRINT_DIR"))
      job->pdf = std::filesystem::path(*dir) / (label + "-" + std::to_string(printed++) + ".pdf");
  }
  platform::invoke_on_main(
      +[](gpointer data) -> gboolean {
        std::unique_ptr<Job> j(static_cast<Job*>(data));
        Shell& shell = Shell::get();
        platform::WebView* view = shell.web_view(j->label);
        if (view) {
          platform::print_page(view->raw(), shell.gtk_window(j->label), j->pdf, std::move(j->done));
        } else if (j->done) {
          j->done(std::nullopt);
        }
        return G_SOURCE_REMOVE;
      },
      job);
}

// The update manager: on for bundles and override endpoints as the environment says; a program
// that is no writable bundle only announces new releases.
void Shell::start_updates() {
  const auto& cfg = config::app_config();
  updates::UpdatesOptions o;
  o.getenv = process_env;
  o.development_build = MORVANE_DEVELOPMENT_BUILD != 0;
  o.app_data_dir = resolve_app_data_dir(process_env);
  o.current_version = cfg.version;
  if (!cfg.updater.endpoint.empty()) o.settings.endpoints.push_back(cfg.updater.endpoint);
#ifdef MORVANE_UPDATE_TEST_PROGRAM
  // Only in the updater's test program (app/shell/CMakeLists.txt), never in the program itself.
  const std::string pubkey = MORVANE_TEST_UPDATE_PUBKEY;
#else
  const std::string pubkey = cfg.updater.pubkey;
#endif
  o.settings.pubkey = pubkey;
  o.settings.require_signed_version = cfg.updater.require_signed_version;
  o.settings.download_page = MORVANE_DOWNLOAD_PAGE;
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  const auto prefix = ec ? std::nullopt : updates::find_bundle_prefix(exe);
  const auto key = updates::parse_public_key(pubkey);
  if (prefix && key) {
    o.self_update = true;
    o.installer = updates::bundle_installer(*prefix, *key, cfg.updater.require_signed_version);
    relaunch_ = *prefix / "bin" / "morvane";
  }
  o.emit = [](std::string_view name, std::string json) { emit(std::string(name), std::move(json)); };
  o.create_dir = create_private_dirs;
  o.request_restart = [this] {
    platform::invoke_on_main(
        +[](gpointer) -> gboolean {
          auto& self = get();
          self.relaunch_requested_ = true;
          g_application_quit(G_APPLICATION(self.app_));
          return G_SOURCE_REMOVE;
        },
        nullptr);
  };
  auto u = updates::Updates::create(std::move(o));

  updates::CheckEnv env;
  env.executor = runtime_->executor();
  env.blocking = std::shared_ptr<runtime::BlockingPool>(runtime_, &runtime_->blocking());
  env.user_agent = "morvane-updater/" + cfg.version;
  if (auto ca = process_env("MORVANE_EXTRA_CA")) {
    std::ifstream in(*ca, std::ios::binary);
    if (in) env.extra_ca_pem = std::string(std::istreambuf_iterator<char>(in), {});
  }
  state_->updates = std::make_shared<updates::UpdateService>(updates::UpdateService{u, env});
  updates::start_checks(u.clone(), env);
  install_on_exit_ = [u]() mutable { u.install_on_exit(); };
}

Window& Shell::open_window(const WindowSpec& wc) {
  auto w = std::make_unique<Window>();
  w->label = wc.label;
  GtkWidget* win = gtk_application_window_new(app_);
  w->gtk = GTK_WINDOW(win);
  gtk_window_set_title(w->gtk, wc.title.c_str());
  GdkGeometry hints{};
  hints.min_width = wc.min_width;
  hints.min_height = wc.min_height;
  gtk_window_set_geometry_hints(w->gtk, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_default_size(w->gtk, wc.width, wc.height);
  if (wc.center) gtk_window_set_position(w->gtk, GTK_WIN_POS_CENTER);
  if (wc.x && wc.y) {
    gtk_window_set_position(w->gtk, GTK_WIN_POS_NONE);
    gtk_window_move(w->gtk, *wc.x, *wc.y);
  }
  if (wc.maximized) gtk_window_maximize(w->gtk);
  if (resource_dir_) {
    auto icon = *resource_dir_ / "icons" / "morvane.png";
    gtk_window_set_icon_from_file(w->gtk, icon.c_str(), nullptr);
  }
  w->geometry.width = wc.width;
  w->geometry.height = wc.height;
  if (auto it = states_.find(window_state_label(wc.label)); it != states_.end()) {
    const WindowGeometry& g = it->second;
    w->geometry = g;
    gtk_window_set_default_size(w->gtk, std::max(g.width, wc.min_width), std::max(g.height, wc.min_height));
    // Only X11 gives a window its position; Wayland places windows itself.
    if (g.has_position && GDK_IS_X11_DISPLAY(gdk_display_get_default())) {
      gtk_window_set_position(w->gtk, GTK_WIN_POS_NONE);
      gtk_window_move(w->gtk, g.x, g.y);
    }
    gtk_window_set_decorated(w->gtk, g.decorated);
    if (g.maximized) gtk_window_maximize(w->gtk);
    if (g.fullscreen) gtk_window_fullscreen(w->gtk);
  }

  if (font_style_.valid()) font_style_text_ = font_style_.get();
  w->view = std::make_unique<platform::WebView>(
      *context_, platform::ViewOptions{wc.label, automation_, [this](const std::string& url) { open_outside(url); },
                                       font_style_text_});
  w->bridge = std::make_unique<platform::Bridge>(
      *w->view, [this](platform::WebView& v, platform::BridgeCall c, platform::BridgeReply r) {
        on_call(v, std::move(c), std::move(r));
      });
  gtk_container_add(GTK_CONTAINER(win), w->view->widget());
  // window.close() from the page, or a driver closing the browsing context.
  g_signal_connect(w->view->raw(), "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                     gtk_window_close(static_cast<GtkWindow*>(data));
                   }),
                   win);

  Window* raw = w.get();
  if (wc.label == "main" && sandbox_off_ && !sandbox_told_) {
    sandbox_told_ = true;
    w->view->show_notice("Mail and pages run without WebKit's sandbox: " + sandbox_off_->reason + ". " +
                         sandbox_off_->remedy);
  }
  if (wc.label == "main") {
    g_signal_connect(win, "notify::is-active", G_CALLBACK(+[](GObject* o, GParamSpec*, gpointer) {
                       main_window_focus().set(gtk_window_is_active(GTK_WINDOW(o)));
                     }),
                     nullptr);
    g_signal_connect(win, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { main_window_focus().forget(); }), nullptr);
    main_window_focus().set(gtk_window_is_active(w->gtk));
  }
  g_signal_connect(win, "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     get().record_geometry(*static_cast<Window*>(data));
                     return FALSE;
                   }),
                   raw);
  g_signal_connect(win, "window-state-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, gpointer data) -> gboolean {
                     auto* w = static_cast<Window*>(data);
                     w->geometry.maximized = (e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
                     w->geometry.fullscreen = (e->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
                     return FALSE;
                   }),
                   raw);
  g_signal_connect(win, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto& self = get();
                     auto* w = static_cast<Window*>(data);
                     // A page that listens for the close request decides; it destroys the window.
                     if (self.framework_ && self.framework_->close_requested(w->label)) return TRUE;
                     self.record_geometry(*w);
                     self.states_[window_state_label(w->label)] = w->geometry;
                     self.save_window_states();
                     return FALSE;
                   }),
                   raw);
  g_signal_connect(win, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto& self = get();
                     auto* w = static_cast<Window*>(data);
                     if (self.framework_) self.framework_->detach(w->label);
                     self.windows_.erase(w->label);
                   }),
                   raw);

  framework_->attach(wc.label, w->gtk, *w->view, wc.drag_drop);
  w->view->load(wc.url);
  // A window saved hidden starts hidden, its page loaded; a later start of the program brings
  // the main window back (focus_main_window).
  gtk_widget_show_all(w->view->widget());
  if (w->geometry.visible) gtk_widget_show(win);
  auto& ref = *w;
  windows_[wc.label] = std::move(w);
  return ref;
}

void Shell::record_geometry(Window& w) {
  w.geometry.visible = gtk_widget_get_visible(GTK_WIDGET(w.gtk));
  w.geometry.decorated = gtk_window_get_decorated(w.gtk);
  // The size and position to come back to are those of the normal, unmaximized window.
  if (w.geometry.maximized || w.geometry.fullscreen) return;
  int width = 0, height = 0;
  gtk_window_get_size(w.gtk, &width, &height);
  if (width > 0 && height > 0) {
    w.geometry.width = width;
    w.geometry.height = height;
  }
  if (GDK_IS_X11_DISPLAY(gdk_display_get_default())) {
    gtk_window_get_position(w.gtk, &w.geometry.x, &w.geometry.y);
    w.geometry.has_position = true;
  }
}

void Shell::save_window_states() {
  if (app_data_dir_.empty()) return;
  for (auto& [label, w] : windows_) {
    record_geometry(*w);
    states_[window_state_label(label)] = w->geometry;
  }
  if (auto saved = morvane::shell::save_window_states(app_data_dir_ / kWindowStateFile, states_); !saved) {
    std::fprintf(stderr, "morvane: the window state was not saved: %s\n", saved.error().c_str());
  }
}

void Shell::on_second_instance(const std::vector<std::string>& args) {
  // Any later start brings the main window forward, whatever it was given.
  focus_main_window();
  for (const auto& payload : mailto_payloads(command_line_urls(args))) emit_all("app://mailto", payload);
}

// The links of the first start wait for a page that listens, so a slow first load loses none.
// The main window is not brought forward for them.
void Shell::deliver_start_links(std::vector<std::string> payloads) {
  if (payloads.empty()) return;
  struct Pending {
    std::vector<std::string> payloads;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  };
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 100,
      +[](gpointer data) -> gboolean {
        auto* p = static_cast<Pending*>(data);
        auto& self = get();
        auto since = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - p->start);
        if (!start_links_due(since, self.framework_ && self.framework_->listens("app://mailto"))) return G_SOURCE_CONTINUE;
        for (const auto& payload : p->payloads) self.emit_all("app://mailto", payload);
        return G_SOURCE_REMOVE;
      },
      new Pending{std::move(payloads)}, +[](gpointer data) { delete static_cast<Pending*>(data); });
}

void Shell::focus_main_window() {
  auto it = windows_.find("main");
  if (it == windows_.end()) return;
  GtkWindow* w = it->second->gtk;
  ++main_raised_;
  gtk_window_deiconify(w);
  gtk_widget_show(GTK_WIDGET(w));
  gtk_window_present(w);
}

// A link clicked in a program page that leads outside: mailto: links are written here, as a
// mailto: start link is; web and tel: links go to the desktop's handler; anything else is dropped.
void Shell::open_outside(const std::string& url) {
  if (is_mailto_url(url)) {
    focus_main_window();
    for (const auto& payload : mailto_payloads({url})) emit_all("app://mailto", payload);
    return;
  }
  if (!opener_url_allowed(url)) {
    std::fprintf(stderr, "morvane: a link to %s was not opened\n", url.substr(0, url.find(':')).c_str());
    return;
  }
  g_app_info_launch_default_for_uri_async(url.c_str(), nullptr, nullptr,
                                          +[](GObject*, GAsyncResult* result, gpointer) {
                                            GError* err = nullptr;
                                            if (!g_app_info_launch_default_for_uri_finish(result, &err)) {
                                              std::fprintf(stderr, "morvane: a link could not be opened: %s\n",
                                                           err ? err->message : "no handler");
                                              if (err) g_error_free(err);
                                            }
                                          },
                                          nullptr);
}

void Shell::on_call(platform::WebView& view, platform::BridgeCall call, platform::BridgeReply reply) {
  ipc::Invoke invoke;
  invoke.window_label = view.label();
  invoke.command = std::move(call.command);
  invoke.headers = std::move(call.headers);
  if (auto* text = std::get_if<std::string>(&call.payload)) {
    auto value = ipc::Value::parse(*text, nullptr, false);
    if (value.is_discarded()) {
      reply.reject(ipc::json_string("invalid JSON payload"));
      return;
    }
    invoke.body = std::move(value);
  } else {
    invoke.body = std::move(std::get<std::vector<std::uint8_t>>(call.payload));
  }
  invoke.resolver = ipc::Resolver([reply](ipc::Reply r) {
    if (r.ok) {
      reply.resolve(std::move(r.json));
    } else {
      reply.reject(std::move(r.json));
    }
  });
  if (automation_ && (answer_test_command(invoke, emit_to_windows) || framework_->answer_test_command(invoke))) return;
  if (automation_ && invoke.command == "e2e_mail_new") {
    // New mail of the given ids, published by the demo backend, so it takes the event bridge's path.
    auto demo = std::dynamic_pointer_cast<demo::MockBackend>(state_ ? state_->backend : nullptr);
    const auto* body = std::get_if<ipc::Value>(&invoke.body);
    if (!demo || !body || !body->contains("ids") || !(*body)["ids"].is_array()) {
      invoke.resolver.reject(ipc::json_string("e2e_mail_new takes {ids} on the demo backend"));
      return;
    }
    backend::MailNew ev{1, 1, {}};
    for (const auto& id : (*body)["ids"]) {
      if (!id.is_number_integer()) {
        invoke.resolver.reject(ipc::json_string("e2e_mail_new takes integer ids"));
        return;
      }
      ev.ids.push_back(id.get<std::int64_t>());
    }
    demo->publish_event(std::move(ev));
    invoke.resolver.resolve("null");
    return;
  }
  if (automation_ && invoke.command == "e2e_focus") {
    // {main_active, main_iconified, main_visible, active, main_raised}: what the event bridge
    // asks before a new-mail notification, whether the main window is minimised or shown, the
    // label of the active window, and how often the program has brought the main window forward.
    GtkWindow* main = gtk_window("main");
    GdkWindow* gdk = main ? gtk_widget_get_window(GTK_WIDGET(main)) : nullptr;
    ipc::Value out = {{"main_active", main && gtk_window_is_active(main)},
                      {"main_iconified", gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0},
                      {"main_visible", main && gtk_widget_get_visible(GTK_WIDGET(main))},
                      {"active", nullptr},
                      {"main_raised", main_raised_}};
    for (const auto& [label, w] : windows_)
      if (gtk_window_is_active(w->gtk)) out["active"] = label;
    invoke.resolver.resolve(out.dump());
    return;
  }
  if (automation_ && invoke.command == "e2e_notice") {
    // {label, close?}: the text of the warning shown above that window's page, or null; with
    // close the warning is then closed, as its close button does.
    const auto* body = std::get_if<ipc::Value>(&invoke.body);
    auto it = body && body->is_object() ? windows_.find(body->value("label", std::string())) : windows_.end();
    if (it == windows_.end()) {
      invoke.resolver.reject(ipc::json_string("e2e_notice takes {label} of an open window"));
      return;
    }
    const std::string text = it->second->view->notice_text();
    if (body->value("close", false)) it->second->view->close_notice();
    invoke.resolver.resolve(text.empty() ? "null" : ipc::Value(text).dump());
    return;
  }
  if (automation_ && invoke.command == "e2e_message_html") {
    // {account_id, id, html}: the demo message's body from now on.
    auto demo = std::dynamic_pointer_cast<demo::MockBackend>(state_ ? state_->backend : nullptr);
    const auto* body = std::get_if<ipc::Value>(&invoke.body);
    if (!demo || !body || !body->is_object() || !body->value("account_id", ipc::Value()).is_number_integer() ||
        !body->value("id", ipc::Value()).is_number_integer() || !body->value("html", ipc::Value()).is_string()) {
      invoke.resolver.reject(ipc::json_string("e2e_message_html takes {account_id, id, html} on the demo backend"));
      return;
    }
    demo->with_state([&](demo::MockState& st) {
      st.html_overrides[{(*body)["account_id"].get<std::int64_t>(), (*body)["id"].get<std::int64_t>()}] =
          (*body)["html"].get<std::string>();
    });
    invoke.resolver.resolve("null");
    return;
  }
  // Framework commands answer here, behind the command authority.
  if (is_framework_command(invoke.command)) {
    framework_->call(view, std::move(invoke));
    return;
  }
  if (auto command = ipc::match_command(invoke.command); command && !core_command_allowed(*command, view.label())) {
    invoke.resolver.reject(ipc::json_string(acl_refusal(invoke.command)));
    return;
  }
  ipc::Resolver resolver = invoke.resolver;
  const std::string name = invoke.command;
  runtime::Runtime* rt = runtime_.get();
  ipc::Spawn spawn = [rt](std::function<void()> task) { boost::asio::post(rt->executor(), std::move(task)); };
  if (std::holds_alternative<ipc::Bytes>(invoke.body)) {
    if (!raw_calls_) raw_calls_.emplace(boost::asio::make_strand(rt->executor()));
    spawn = [strand = *raw_calls_](std::function<void()> task) { boost::asio::post(strand, std::move(task)); };
  }
  if (!ipc::dispatch_command(std::move(invoke), commands::handler_table(), spawn)) {
    resolver.reject(ipc::not_found_json(name));
  }
}

}  // namespace

int run(int argc, char** argv) { return Shell::get().run(argc, argv); }

void emit(std::string name, std::string json_text) {
  auto* job = new std::pair<std::string, std::string>(std::move(name), std::move(json_text));
  platform::invoke_on_main(
      +[](gpointer data) -> gboolean {
        std::unique_ptr<std::pair<std::string, std::string>> j(static_cast<std::pair<std::string, std::string>*>(data));
        Shell::get().emit_all(j->first, j->second);
        return G_SOURCE_REMOVE;
      },
      job);
}

void after_delivery(std::function<void()> then) {
  // The same queue as emit's, so it comes after every event emitted before it.
  auto* job = new std::function<void()>(std::move(then));
  platform::invoke_on_main(
      +[](gpointer data) -> gboolean {
        std::unique_ptr<std::function<void()>> j(static_cast<std::function<void()>*>(data));
        Shell::get().after_delivery(std::move(*j));
        return G_SOURCE_REMOVE;
      },
      job);
}

}  // namespace morvane::shell
