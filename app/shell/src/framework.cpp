#include "framework.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "morvane/commands/app_state.hpp"
#include "morvane/commands/path_grants.hpp"
#include "morvane/ipc/args.hpp"
#include "morvane/platform/bridge.hpp"
#include "morvane/shell/authority.hpp"
#include "morvane/shell/file_drop.hpp"

namespace morvane::shell {

using ipc::Value;

namespace {

// One call that hands a page its events, and who waits for the page to have run it.
struct Delivery {
  std::vector<std::function<void()>> waiting;
  bool done = false;
  void finish() {
    if (done) return;
    done = true;
    auto w = std::move(waiting);
    for (auto& f : w) f();
  }
};

}  // namespace

struct Framework::ViewState {
  std::string label;
  GtkWindow* window = nullptr;
  platform::WebView* view = nullptr;
  EventRegistry events;
  Value pending = Value::array();  // [[name, [[id, handler], …], payload text], …]
  std::shared_ptr<Delivery> next;  // the call that will carry `pending`
  std::deque<std::shared_ptr<Delivery>> in_flight;  // handed to the page, in order
  guint flush_source = 0;
  int last_x = INT32_MIN, last_y = INT32_MIN, last_w = -1, last_h = -1;
  // Native file drop in progress.
  bool drag_inside = false, drag_entered = false, drag_dropping = false;
  guint leave_source = 0;
};

namespace {

std::string str(std::string_view s) { return ipc::json_string(s); }

std::shared_ptr<commands::PathGrants> grants() {
  auto state = commands::managed();
  return state ? state->grants : nullptr;
}

const Value* member(const Value& body, const char* key) {
  if (!body.is_object()) return nullptr;
  auto it = body.find(key);
  return it == body.end() || it->is_null() ? nullptr : &*it;
}

std::optional<std::string> string_member(const Value& body, const char* key) {
  const Value* v = member(body, key);
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

std::optional<int> int_member(const Value& body, const char* key) {
  const Value* v = member(body, key);
  if (v && v->is_number()) return static_cast<int>(std::lround(v->get<double>()));
  return std::nullopt;
}

bool bool_member(const Value& body, const char* key, bool fallback) {
  const Value* v = member(body, key);
  return v && v->is_boolean() ? v->get<bool>() : fallback;
}

const Value& json_body(const ipc::Invoke& invoke) {
  static const Value empty = Value::object();
  const auto* v = std::get_if<Value>(&invoke.body);
  return v ? *v : empty;
}

std::string short_name(std::string_view command) {
  auto bar = command.find('|');
  return std::string(bar == std::string_view::npos ? command : command.substr(bar + 1));
}

bool label_valid(std::string_view label) {
  if (label.empty()) return false;
  for (char c : label) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
              c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// "*.ics" matching any case, for GTK's case-sensitive patterns.
std::string any_case_pattern(std::string_view ext) {
  std::string out = "*.";
  for (char c : ext) {
    if (g_ascii_isalpha(c)) {
      out += '[';
      out += g_ascii_tolower(c);
      out += g_ascii_toupper(c);
      out += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']') {
      return {};  // not an extension
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<std::string> string_list(const Value* v) {
  std::vector<std::string> out;
  if (v && v->is_string()) out.push_back(v->get<std::string>());
  if (v && v->is_array()) {
    for (const auto& e : *v) {
      if (e.is_string()) out.push_back(e.get<std::string>());
    }
  }
  return out;
}

// G_CALLBACK for a lambda (the macro would split the lambda's commas).
template <class F>
GCallback to_callback(F* f) {
  return reinterpret_cast<GCallback>(f);
}

// Runs `fn` once the current signal emission (a script message) has returned.
void later(std::function<void()> fn) {
  auto* job = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      job, +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Files dragged in from other programs; drags that start inside the program are the page's.
bool is_file_drag(GdkDragContext* dc) {
  if (gtk_drag_get_source_widget(dc)) return false;
  for (GList* t = gdk_drag_context_list_targets(dc); t; t = t->next) {
    gchar* name = gdk_atom_name(GDK_POINTER_TO_ATOM(t->data));
    bool uri_list = g_strcmp0(name, "text/uri-list") == 0;
    g_free(name);
    if (uri_list) return true;
  }
  return false;
}

}  // namespace

Framework::Framework(WindowHost& host, bool automation) : host_(host), automation_(automation) {}

Framework::~Framework() {
  for (auto& [label, v] : views_) {
    if (v->flush_source) g_source_remove(v->flush_source);
    if (v->leave_source) g_source_remove(v->leave_source);
  }
  if (drag_source_) {
    gtk_widget_destroy(drag_source_);
    g_object_unref(drag_source_);
  }
}

// ---- events ------------------------------------------------------------------------------------

void Framework::queue(const std::string& label, std::string_view name, std::string_view json) {
  auto it = views_.find(label);
  if (it == views_.end()) return;
  ViewState& v = *it->second;
  auto regs = v.events.matching(name, label);
  if (regs.empty()) return;
  Value list = Value::array();
  for (const auto& r : regs) list.push_back(Value::array({r.id, r.handler}));
  v.pending.push_back(Value::array({std::string(name), std::move(list), std::string(json)}));
  if (!v.next) v.next = std::make_shared<Delivery>();
  if (v.flush_source) return;
  // Events queued in one turn of the main loop go to the page in one call, in order.
  struct Job {
    Framework* self;
    std::string label;
  };
  v.flush_source = g_idle_add_full(
      G_PRIORITY_HIGH_IDLE,
      +[](gpointer data) -> gboolean {
        auto* job = static_cast<Job*>(data);
        job->self->flush(job->label);
        return G_SOURCE_REMOVE;
      },
      new Job{this, label}, +[](gpointer data) { delete static_cast<Job*>(data); });
}

void Framework::flush(const std::string& label) {
  auto it = views_.find(label);
  if (it == views_.end()) return;
  ViewState& v = *it->second;
  v.flush_source = 0;
  if (v.pending.empty()) return;
  std::string batch = v.pending.dump(-1, ' ', false, Value::error_handler_t::replace);
  v.pending = Value::array();
  auto delivery = std::move(v.next);
  if (!delivery) delivery = std::make_shared<Delivery>();
  while (!v.in_flight.empty() && v.in_flight.front()->done) v.in_flight.pop_front();
  v.in_flight.push_back(delivery);
  platform::deliver(*v.view, batch, [delivery] { delivery->finish(); });
}

void Framework::after_delivery(std::function<void()> then) {
  // The pages run their calls in order, so the last call of each view is the one to wait for.
  auto left = std::make_shared<std::size_t>(0);
  auto shared = std::make_shared<std::function<void()>>(std::move(then));
  for (auto& [label, v] : views_) {
    while (!v->in_flight.empty() && v->in_flight.back()->done) v->in_flight.pop_back();
    Delivery* last = v->next ? v->next.get() : v->in_flight.empty() ? nullptr : v->in_flight.back().get();
    if (!last) continue;
    ++*left;
    last->waiting.push_back([left, shared] {
      if (--*left == 0) (*shared)();
    });
  }
  if (*left == 0) (*shared)();
}

void Framework::emit_all(std::string_view name, std::string_view json) {
  if (!g_utf8_validate(json.data(), static_cast<gssize>(json.size()), nullptr) ||
      !g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr)) {
    std::fprintf(stderr, "morvane: event not sent: its text is not UTF-8\n");
    return;
  }
  for (auto& [label, v] : views_) queue(label, name, json);
}

bool Framework::listens(std::string_view name) const {
  for (const auto& [label, v] : views_) {
    if (v->events.listens(name)) return true;
  }
  return false;
}

void Framework::emit_to(const std::string& label, std::string_view name, std::string_view json) {
  queue(label, name, json);
}

// ---- windows -----------------------------------------------------------------------------------

int Framework::scale_of(const std::string& label) {
  GtkWindow* w = host_.gtk_window(label);
  return w ? std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(w))) : 1;
}

void Framework::attach(const std::string& label, GtkWindow* window, platform::WebView& view, bool drops) {
  auto state = std::make_unique<ViewState>();
  state->label = label;
  state->window = window;
  state->view = &view;
  ViewState* s = state.get();
  views_[label] = std::move(state);

  struct Ctx {
    Framework* self;
    ViewState* state;
  };
  auto* ctx = new Ctx{this, s};
  g_object_set_data_full(G_OBJECT(window), "morvane-framework", ctx, +[](gpointer p) { delete static_cast<Ctx*>(p); });
  g_signal_connect(window, "configure-event", to_callback(+[](GtkWidget* w, GdkEventConfigure*, gpointer data) -> gboolean {
                     auto* c = static_cast<Ctx*>(data);
                     ViewState& v = *c->state;
                     int scale = std::max(1, gtk_widget_get_scale_factor(w));
                     int x = 0, y = 0, width = 0, height = 0;
                     gtk_window_get_position(GTK_WINDOW(w), &x, &y);
                     gtk_window_get_size(GTK_WINDOW(w), &width, &height);
                     if (x != v.last_x || y != v.last_y) {
                       v.last_x = x;
                       v.last_y = y;
                       c->self->queue(v.label, "window://moved", Value{{"x", x * scale}, {"y", y * scale}}.dump());
                     }
                     if (width != v.last_w || height != v.last_h) {
                       v.last_w = width;
                       v.last_h = height;
                       c->self->queue(v.label, "window://resized",
                                      Value{{"width", width * scale}, {"height", height * scale}}.dump());
                     }
                     return FALSE;
                   }),
                   ctx);
  if (!drops) return;

  GtkWidget* widget = GTK_WIDGET(view.raw());  // the drag destination is the web view, not its frame
  g_signal_connect(widget, "drag-motion",
                   to_callback(+[](GtkWidget* w, GdkDragContext* dc, gint x, gint y, guint time, gpointer data) -> gboolean {
                     auto* c = static_cast<Ctx*>(data);
                     if (!is_file_drag(dc)) return FALSE;
                     ViewState& v = *c->state;
                     if (v.leave_source) {
                       // Left and came back within one turn: the earlier leave still counts.
                       g_source_remove(v.leave_source);
                       v.leave_source = 0;
                       c->self->drop_left(v.label);
                     }
                     if (!v.drag_inside) {
                       v.drag_inside = true;
                       v.drag_dropping = false;
                       gtk_drag_get_data(w, dc, gdk_atom_intern_static_string("text/uri-list"), time);
                     } else {
                       c->self->drop_moved(v.label, x, y);
                     }
                     g_object_set_data(G_OBJECT(w), "morvane-drop-x", GINT_TO_POINTER(x));
                     g_object_set_data(G_OBJECT(w), "morvane-drop-y", GINT_TO_POINTER(y));
                     gdk_drag_status(dc, GDK_ACTION_COPY, time);
                     return TRUE;
                   }),
                   ctx);
  g_signal_connect(widget, "drag-leave", to_callback(+[](GtkWidget* w, GdkDragContext* dc, guint, gpointer data) {
                     auto* c = static_cast<Ctx*>(data);
                     if (!is_file_drag(dc) || !c->state->drag_inside) return;
                     g_signal_stop_emission_by_name(w, "drag-leave");
                     // GTK sends a leave just before a drop: wait one turn to tell them apart.
                     ViewState& v = *c->state;
                     if (v.leave_source) return;
                     v.leave_source = g_idle_add(
                         +[](gpointer d) -> gboolean {
                           auto* cc = static_cast<Ctx*>(d);
                           cc->state->leave_source = 0;
                           cc->self->drop_left(cc->state->label);
                           return G_SOURCE_REMOVE;
                         },
                         c);
                   }),
                   ctx);
  g_signal_connect(widget, "drag-drop",
                   to_callback(+[](GtkWidget* w, GdkDragContext* dc, gint x, gint y, guint time, gpointer data) -> gboolean {
                     auto* c = static_cast<Ctx*>(data);
                     if (!is_file_drag(dc)) return FALSE;
                     ViewState& v = *c->state;
                     if (v.leave_source) {
                       g_source_remove(v.leave_source);
                       v.leave_source = 0;
                     }
                     v.drag_inside = true;
                     v.drag_dropping = true;
                     g_object_set_data(G_OBJECT(w), "morvane-drop-x", GINT_TO_POINTER(x));
                     g_object_set_data(G_OBJECT(w), "morvane-drop-y", GINT_TO_POINTER(y));
                     gtk_drag_get_data(w, dc, gdk_atom_intern_static_string("text/uri-list"), time);
                     return TRUE;
                   }),
                   ctx);
  g_signal_connect(widget, "drag-data-received",
                   to_callback(+[](GtkWidget* w, GdkDragContext* dc, gint x, gint y, GtkSelectionData* sel, guint,
                                  guint time, gpointer data) {
                     auto* c = static_cast<Ctx*>(data);
                     if (!is_file_drag(dc) || !c->state->drag_inside) return;
                     g_signal_stop_emission_by_name(w, "drag-data-received");
                     ViewState& v = *c->state;
                     gint length = gtk_selection_data_get_length(sel);
                     const guchar* bytes = gtk_selection_data_get_data(sel);
                     std::string text = length > 0 && bytes ? std::string(reinterpret_cast<const char*>(bytes), length) : "";
                     auto paths = local_paths_from_uri_list(text);
                     // x and y are not set for every protocol; the last motion's are.
                     if (x == 0 && y == 0) {
                       x = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(w), "morvane-drop-x"));
                       y = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(w), "morvane-drop-y"));
                     }
                     if (v.drag_dropping) {
                       c->self->drop_dropped(v.label, paths, x, y);
                       gtk_drag_finish(dc, !paths.empty(), FALSE, time);
                     } else if (!v.drag_entered) {
                       c->self->drop_entered(v.label, paths, x, y);
                     }
                   }),
                   ctx);
}

void Framework::detach(const std::string& label) {
  auto it = views_.find(label);
  if (it != views_.end()) {
    ViewState& v = *it->second;
    if (v.flush_source) g_source_remove(v.flush_source);
    if (v.leave_source) g_source_remove(v.leave_source);
    // Nobody waits for a page that is going.
    if (v.next) v.next->finish();
    for (auto& d : v.in_flight) d->finish();
    if (v.window) {
      gpointer ctx = g_object_get_data(G_OBJECT(v.window), "morvane-framework");
      if (ctx) {
        g_signal_handlers_disconnect_by_data(v.window, ctx);
        g_signal_handlers_disconnect_by_data(v.view->raw(), ctx);
        g_object_set_data(G_OBJECT(v.window), "morvane-framework", nullptr);
      }
    }
    views_.erase(it);
  }
  if (auto g = grants()) g->forget_window(label);
  if (auto state = commands::managed()) commands::forget_uploads(*state, label);
}

bool Framework::close_requested(const std::string& label) {
  auto it = views_.find(label);
  if (it == views_.end()) return false;
  if (it->second->events.matching("window://close-requested", label).empty()) return false;
  queue(label, "window://close-requested", "{}");
  return true;
}

// ---- file drops ----------------------------------------------------------------------------

void Framework::drop_entered(const std::string& label, const std::vector<std::string>& paths, int x, int y) {
  auto it = views_.find(label);
  if (it == views_.end()) return;
  it->second->drag_inside = true;
  it->second->drag_entered = true;
  int s = scale_of(label);
  queue(label, "window://drag-drop",
        Value{{"type", "enter"}, {"paths", paths}, {"position", {{"x", x * s}, {"y", y * s}}}}.dump());
}

void Framework::drop_moved(const std::string& label, int x, int y) {
  auto it = views_.find(label);
  if (it == views_.end() || !it->second->drag_entered) return;
  int s = scale_of(label);
  queue(label, "window://drag-drop", Value{{"type", "over"}, {"position", {{"x", x * s}, {"y", y * s}}}}.dump());
}

void Framework::drop_left(const std::string& label) {
  auto it = views_.find(label);
  if (it == views_.end()) return;
  ViewState& v = *it->second;
  bool was = v.drag_entered;
  v.drag_inside = v.drag_entered = v.drag_dropping = false;
  if (was) queue(label, "window://drag-drop", R"({"type":"leave"})");
}

void Framework::drop_dropped(const std::string& label, const std::vector<std::string>& paths, int x, int y) {
  auto it = views_.find(label);
  if (it == views_.end()) return;
  ViewState& v = *it->second;
  v.drag_inside = v.drag_entered = v.drag_dropping = false;
  if (auto g = grants()) {
    for (const auto& p : paths) g->grant_read(label, p);
  }
  int s = scale_of(label);
  queue(label, "window://drag-drop",
        Value{{"type", "drop"}, {"paths", paths}, {"position", {{"x", x * s}, {"y", y * s}}}}.dump());
}

// ---- commands ----------------------------------------------------------------------------------

void Framework::call(platform::WebView& view, ipc::Invoke invoke) {
  if (auto refused = check_framework_command(invoke.command, view.label(), platform::is_app_uri(view.uri()))) {
    invoke.resolver.reject(str(*refused));
    return;
  }
  run(view, invoke);
}

void Framework::run(platform::WebView& view, ipc::Invoke& invoke) {
  const std::string& cmd = invoke.command;
  const std::string& caller = view.label();
  const Value& body = json_body(invoke);
  if (std::holds_alternative<ipc::Bytes>(invoke.body)) {
    invoke.resolver.reject(str(ipc::arg_error("args", short_name(cmd), "the call used a bytes payload")));
    return;
  }
  if (cmd == "plugin:event|listen") {
    auto event = string_member(body, "event");
    const Value* handler = member(body, "handler");
    if (!event || !handler || !handler->is_number_unsigned()) {
      invoke.resolver.reject(str(ipc::arg_error(event ? "handler" : "event", "listen", "a string event and a callback id")));
      return;
    }
    EventTarget target;
    if (const Value* t = member(body, "target"); t && t->is_object()) {
      auto kind = string_member(*t, "kind").value_or("Any");
      if (kind == "Window" || kind == "WebviewWindow") {
        target.kind = kind == "Window" ? EventTarget::Kind::Window : EventTarget::Kind::WebviewWindow;
        target.label = string_member(*t, "label").value_or("");
      } else if (kind != "Any") {
        invoke.resolver.reject(str(ipc::arg_error("target", "listen", "unknown target kind " + kind)));
        return;
      }
    }
    auto id = views_.at(caller)->events.listen(*event, std::move(target), handler->get<std::uint64_t>());
    invoke.resolver.resolve(std::to_string(id));
    return;
  }
  if (cmd == "plugin:event|unlisten") {
    auto event = string_member(body, "event");
    const Value* id = member(body, "eventId");
    if (!event || !id || !id->is_number_unsigned()) {
      invoke.resolver.reject(str(ipc::arg_error(event ? "eventId" : "event", "unlisten", "a string event and an id")));
      return;
    }
    views_.at(caller)->events.unlisten(*event, id->get<std::uint64_t>());
    invoke.resolver.resolve("null");
    return;
  }
  if (cmd == "plugin:webview|create_webview_window") return create_webview_window(caller, invoke);
  if (cmd.starts_with("plugin:window|")) return window_command(caller, std::string_view(cmd).substr(14), invoke);
  if (cmd == "plugin:dialog|open") return dialog_open(caller, invoke, false);
  if (cmd == "plugin:dialog|save") return dialog_open(caller, invoke, true);
  if (cmd == "plugin:dialog|message") return dialog_message(caller, invoke);
  if (cmd == "plugin:opener|open_url") return open_url(invoke);
  if (cmd == "plugin:drag|start_drag") return start_drag(caller, invoke);
  if (cmd == "plugin:path|join") {
    const Value* paths = member(body, "paths");
    if (!paths || !paths->is_array()) {
      invoke.resolver.reject(str(ipc::arg_error("paths", "join", "a list of path texts")));
      return;
    }
    std::filesystem::path joined;
    for (const auto& p : *paths) {
      if (!p.is_string()) {
        invoke.resolver.reject(str(ipc::arg_error("paths", "join", "a list of path texts")));
        return;
      }
      joined /= p.get<std::string>();
    }
    invoke.resolver.resolve(Value(joined.string()).dump());
    return;
  }
  invoke.resolver.reject(str(acl_refusal(cmd)));
}

void Framework::create_webview_window(const std::string&, ipc::Invoke& invoke) {
  const Value& body = json_body(invoke);
  const Value* options = member(body, "options");
  if (!options || !options->is_object()) {
    invoke.resolver.reject(str(ipc::arg_error("options", "create_webview_window", "the window options")));
    return;
  }
  WindowSpec spec;
  spec.label = string_member(*options, "label").value_or(string_member(body, "label").value_or(""));
  if (!label_valid(spec.label)) {
    invoke.resolver.reject(
        str("Window labels must only include alphanumeric characters, `-`, `/`, `:` and `_`."));
    return;
  }
  auto url = app_page_url(string_member(*options, "url").value_or("index.html"), platform::kAppOrigin);
  if (!url) {
    invoke.resolver.reject(str("a window may only show a page of the program"));
    return;
  }
  spec.url = *url;
  spec.title = string_member(*options, "title").value_or("");
  spec.width = std::max(1, int_member(*options, "width").value_or(800));
  spec.height = std::max(1, int_member(*options, "height").value_or(600));
  spec.min_width = std::max(0, int_member(*options, "minWidth").value_or(0));
  spec.min_height = std::max(0, int_member(*options, "minHeight").value_or(0));
  spec.x = int_member(*options, "x");
  spec.y = int_member(*options, "y");
  spec.center = bool_member(*options, "center", false);
  spec.maximized = bool_member(*options, "maximized", false);
  spec.drag_drop = bool_member(*options, "dragDropEnabled", true);
  if (host_.gtk_window(spec.label)) {
    invoke.resolver.reject(str("a window with label `" + spec.label + "` already exists"));
    return;
  }
  if (auto made = host_.create_window(spec); !made) {
    invoke.resolver.reject(str(made.error()));
    return;
  }
  invoke.resolver.resolve("null");
}

void Framework::window_command(const std::string& caller, std::string_view op, ipc::Invoke& invoke) {
  const Value& body = json_body(invoke);
  // Bringing forward names its window; the page's own window is the default (and the only one
  // the other commands act on).
  std::string label = caller;
  if (op == "unminimize" || op == "show" || op == "set_focus") label = string_member(body, "label").value_or(caller);
  GtkWindow* w = host_.gtk_window(label);
  if (!w) {
    invoke.resolver.reject(str("window not found"));
    return;
  }
  int s = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(w)));
  if (op == "get_all_windows") {
    invoke.resolver.resolve(Value(host_.labels()).dump());
  } else if (op == "unminimize") {
    gtk_window_deiconify(w);
    invoke.resolver.resolve("null");
  } else if (op == "show") {
    gtk_widget_show(GTK_WIDGET(w));
    invoke.resolver.resolve("null");
  } else if (op == "set_focus") {
    gtk_window_present(w);
    invoke.resolver.resolve("null");
  } else if (op == "close" || op == "destroy") {
    invoke.resolver.resolve("null");
    bool destroy = op == "destroy";
    later([this, label, destroy] {
      if (GtkWindow* win = host_.gtk_window(label)) {
        if (destroy) {
          gtk_widget_destroy(GTK_WIDGET(win));
        } else {
          gtk_window_close(win);
        }
      }
    });
  } else if (op == "set_title") {
    auto value = string_member(body, "value");
    if (!value) {
      invoke.resolver.reject(str(ipc::arg_error("value", "set_title", "a title text")));
      return;
    }
    gtk_window_set_title(w, value->c_str());
    invoke.resolver.resolve("null");
  } else if (op == "scale_factor") {
    invoke.resolver.resolve(Value(static_cast<double>(s)).dump());
  } else if (op == "outer_position") {
    // Wayland tells no client where its window is: null, never a made-up 0,0.
    if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) {
      invoke.resolver.resolve("null");
      return;
    }
    int x = 0, y = 0;
    gtk_window_get_position(w, &x, &y);
    invoke.resolver.resolve(Value{{"x", x * s}, {"y", y * s}}.dump());
  } else if (op == "inner_size") {
    int width = 0, height = 0;
    gtk_window_get_size(w, &width, &height);
    invoke.resolver.resolve(Value{{"width", width * s}, {"height", height * s}}.dump());
  } else if (op == "is_maximized") {
    invoke.resolver.resolve(gtk_window_is_maximized(w) ? "true" : "false");
  } else {
    invoke.resolver.reject(str(acl_refusal(invoke.command)));
  }
}

// ---- dialogs -----------------------------------------------------------------------------------

void Framework::dialog_result(const std::string& caller, ipc::Resolver resolver, bool save, bool directory,
                              bool multiple, std::optional<std::vector<std::string>> chosen) {
  if (!chosen || chosen->empty()) {
    resolver.resolve("null");
    return;
  }
  if (auto g = grants()) {
    for (const auto& p : *chosen) {
      if (save) {
        g->grant_save(caller, p);
      } else if (directory) {
        g->grant_folder(caller, p);
      } else {
        g->grant_read(caller, p);
      }
    }
  }
  if (multiple && !save) {
    resolver.resolve(Value(*chosen).dump());
  } else {
    resolver.resolve(Value(chosen->front()).dump());
  }
}

void Framework::dialog_open(const std::string& caller, ipc::Invoke& invoke, bool save) {
  const Value& body = json_body(invoke);
  static const Value none = Value::object();
  const Value* o = member(body, "options");
  const Value& options = o && o->is_object() ? *o : none;
  bool directory = !save && bool_member(options, "directory", false);
  bool multiple = !save && bool_member(options, "multiple", false);
  if (automation_) {
    // The "user" of a test: the next queued answer (a path, a list, or null); none is a cancel.
    std::optional<std::vector<std::string>> chosen;
    if (!dialog_answers_.empty()) {
      Value a = std::move(dialog_answers_.front());
      dialog_answers_.pop_front();
      if (!a.is_null()) chosen = string_list(&a);
    }
    dialog_result(caller, invoke.resolver, save, directory, multiple, std::move(chosen));
    return;
  }
  GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                            : GTK_FILE_CHOOSER_ACTION_OPEN;
  auto title = string_member(options, "title").value_or("");
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(title.c_str(), host_.gtk_window(caller), action, nullptr, nullptr);
  GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_select_multiple(fc, multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
  if (const Value* filters = member(options, "filters"); filters && filters->is_array()) {
    for (const auto& f : *filters) {
      if (!f.is_object()) continue;
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, string_member(f, "name").value_or("").c_str());
      for (const auto& ext : string_list(member(f, "extensions"))) {
        if (auto pattern = any_case_pattern(ext); !pattern.empty()) gtk_file_filter_add_pattern(filter, pattern.c_str());
      }
      gtk_file_chooser_add_filter(fc, filter);
    }
  }
  if (auto def = string_member(options, "defaultPath"); def && !def->empty()) {
    std::filesystem::path p(*def);
    std::error_code ec;
    if (std::filesystem::is_directory(p, ec)) {
      gtk_file_chooser_set_current_folder(fc, p.c_str());
    } else {
      if (p.has_parent_path() && std::filesystem::is_directory(p.parent_path(), ec)) {
        gtk_file_chooser_set_current_folder(fc, p.parent_path().c_str());
      }
      if (save) gtk_file_chooser_set_current_name(fc, p.filename().c_str());
    }
  }
  struct Job {
    Framework* self;
    std::string caller;
    ipc::Resolver resolver;
    bool save, directory, multiple;
  };
  auto* job = new Job{this, caller, invoke.resolver, save, directory, multiple};
  g_signal_connect(chooser, "response", to_callback(+[](GtkNativeDialog* d, gint response, gpointer data) {
                     std::unique_ptr<Job> j(static_cast<Job*>(data));
                     std::optional<std::vector<std::string>> chosen;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       chosen.emplace();
                       GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                       for (GSList* n = names; n; n = n->next) {
                         chosen->emplace_back(static_cast<char*>(n->data));
                         g_free(n->data);
                       }
                       g_slist_free(names);
                     }
                     j->self->dialog_result(j->caller, j->resolver, j->save, j->directory, j->multiple, std::move(chosen));
                     g_object_unref(d);
                   }),
                   job);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void Framework::dialog_message(const std::string& caller, ipc::Invoke& invoke) {
  const Value& body = json_body(invoke);
  std::vector<std::string> labels;
  if (const Value* b = member(body, "buttons")) {
    if (b->is_object() && b->contains("OkCancelCustom")) labels = string_list(&(*b)["OkCancelCustom"]);
    else if (b->is_object() && b->contains("OkCustom")) labels = string_list(&(*b)["OkCustom"]);
    else if (b->is_string() && b->get<std::string>() == "OkCancel") labels = {"Ok", "Cancel"};
    else if (b->is_string() && b->get<std::string>() == "YesNo") labels = {"Yes", "No"};
  }
  if (labels.empty()) labels = {"Ok"};
  if (labels.size() > 2) labels.resize(2);
  auto answer = [labels](bool first) {
    return Value(first || labels.size() == 1 ? labels[0] : labels[1]).dump();
  };
  if (automation_) {
    bool first = false;
    if (!dialog_answers_.empty()) {
      first = dialog_answers_.front() == true;
      dialog_answers_.pop_front();
    }
    invoke.resolver.resolve(answer(first));
    return;
  }
  auto kind = string_member(body, "kind").value_or("info");
  GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING : kind == "error" ? GTK_MESSAGE_ERROR : GTK_MESSAGE_INFO;
  auto message = string_member(body, "message").value_or("");
  GtkWidget* dialog = gtk_message_dialog_new(host_.gtk_window(caller), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             type, GTK_BUTTONS_NONE, "%s", message.c_str());
  if (auto title = string_member(body, "title")) gtk_window_set_title(GTK_WINDOW(dialog), title->c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), labels[0].c_str(), GTK_RESPONSE_ACCEPT);
  if (labels.size() > 1) gtk_dialog_add_button(GTK_DIALOG(dialog), labels[1].c_str(), GTK_RESPONSE_REJECT);
  struct Job {
    ipc::Resolver resolver;
    std::function<std::string(bool)> answer;
  };
  g_signal_connect_data(dialog, "response", to_callback(+[](GtkDialog* d, gint response, gpointer data) {
                          auto* j = static_cast<Job*>(data);
                          j->resolver.resolve(j->answer(response == GTK_RESPONSE_ACCEPT));
                          gtk_widget_destroy(GTK_WIDGET(d));
                        }),
                        new Job{invoke.resolver, answer},
                        +[](gpointer data, GClosure*) { delete static_cast<Job*>(data); }, GConnectFlags{});
  gtk_widget_show(dialog);
}

// ---- opener and drag-out -------------------------------------------------------------------

void Framework::open_url(ipc::Invoke& invoke) {
  auto url = string_member(json_body(invoke), "url");
  if (!url) {
    invoke.resolver.reject(str(ipc::arg_error("url", "open_url", "a URL text")));
    return;
  }
  if (!opener_url_allowed(*url)) {
    invoke.resolver.reject(str(opener_refusal(*url)));
    return;
  }
  auto* job = new ipc::Resolver(invoke.resolver);
  g_app_info_launch_default_for_uri_async(url->c_str(), nullptr, nullptr,
                                          +[](GObject*, GAsyncResult* result, gpointer data) {
                                            std::unique_ptr<ipc::Resolver> r(static_cast<ipc::Resolver*>(data));
                                            GError* err = nullptr;
                                            if (g_app_info_launch_default_for_uri_finish(result, &err)) {
                                              r->resolve("null");
                                            } else {
                                              r->reject(ipc::json_string(err ? err->message : "the URL could not be opened"));
                                              if (err) g_error_free(err);
                                            }
                                          },
                                          job);
}

void Framework::start_drag(const std::string& caller, ipc::Invoke& invoke) {
  const Value& body = json_body(invoke);
  const Value* item = member(body, "item");
  auto named = string_list(item);
  if (!item || !item->is_array() || named.size() != item->size() || named.empty()) {
    invoke.resolver.reject(str(ipc::arg_error("item", "start_drag", "a list of file paths")));
    return;
  }
  auto g = grants();
  std::vector<std::string> uris;
  for (const auto& p : named) {
    auto ok = g ? g->check(caller, p, commands::PathGrants::Use::Read) : std::nullopt;
    if (!ok) {
      invoke.resolver.reject(str("Not allowed to drag " + p));
      return;
    }
    gchar* uri = g_filename_to_uri(ok->c_str(), nullptr, nullptr);
    if (!uri) {
      invoke.resolver.reject(str("Not allowed to drag " + p));
      return;
    }
    uris.emplace_back(uri);
    g_free(uri);
  }
  if (!drag_source_) {
    drag_source_ = gtk_invisible_new();
    g_object_ref_sink(drag_source_);
    gtk_widget_realize(drag_source_);
    g_signal_connect(drag_source_, "drag-data-get",
                     to_callback(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* sel, guint, guint, gpointer data) {
                       auto* self = static_cast<Framework*>(data);
                       std::vector<gchar*> list;
                       std::string all = self->drag_uris_;
                       for (std::size_t pos = 0; pos < all.size();) {
                         auto end = all.find('\n', pos);
                         if (end == std::string::npos) end = all.size();
                         list.push_back(g_strndup(all.data() + pos, end - pos));
                         pos = end + 1;
                       }
                       list.push_back(nullptr);
                       gtk_selection_data_set_uris(sel, list.data());
                       for (gchar* s : list) g_free(s);
                     }),
                     this);
  }
  drag_uris_.clear();
  for (const auto& u : uris) drag_uris_ += (drag_uris_.empty() ? "" : "\n") + u;
  GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_uri_targets(targets, 0);
  // Copy only: a drop elsewhere may never move (delete) the program's own file.
  GdkDragContext* dc = gtk_drag_begin_with_coordinates(drag_source_, targets, GDK_ACTION_COPY, 1, nullptr, -1, -1);
  gtk_target_list_unref(targets);
  if (!dc) {
    invoke.resolver.reject(str("the drag could not start"));
    return;
  }
  // The icon of the file's type; the file's own bytes are not decoded for a drag image.
  gchar* type = g_content_type_guess(named.front().c_str(), nullptr, 0, nullptr);
  GIcon* icon = type ? g_content_type_get_icon(type) : nullptr;
  if (icon) {
    gtk_drag_set_icon_gicon(dc, icon, 0, 0);
    g_object_unref(icon);
  } else {
    gtk_drag_set_icon_default(dc);
  }
  g_free(type);
  invoke.resolver.resolve("null");
}

// ---- automation hooks --------------------------------------------------------------------------

bool Framework::answer_test_command(ipc::Invoke& invoke) {
  const Value& body = json_body(invoke);
  if (invoke.command == "e2e_dialog_answers") {
    // {answers: [...]}: what the next dialogs answer, in order.
    if (const Value* a = member(body, "answers"); a && a->is_array()) {
      for (const auto& v : *a) dialog_answers_.push_back(v);
    }
    invoke.resolver.resolve("null");
    return true;
  }
  if (invoke.command == "e2e_drop") {
    // {label, paths, x, y}: a native drop of these files as GTK reports it: enter, over, drop.
    auto label = string_member(body, "label").value_or(invoke.window_label);
    auto paths = local_paths_from_uri_list(uri_list_from_paths(string_list(member(body, "paths"))));
    int x = int_member(body, "x").value_or(10), y = int_member(body, "y").value_or(10);
    drop_entered(label, paths, x, y);
    drop_moved(label, x + 1, y + 1);
    drop_dropped(label, paths, x + 2, y + 2);
    invoke.resolver.resolve("null");
    return true;
  }
  if (invoke.command == "e2e_grants") {
    // {label}: the files that window may read.
    auto label = string_member(body, "label").value_or(invoke.window_label);
    Value out = Value::array();
    if (auto g = grants()) {
      for (const auto& p : g->readable(label)) out.push_back(p.string());
    }
    invoke.resolver.resolve(out.dump());
    return true;
  }
  if (invoke.command == "e2e_emit_burst" || invoke.command == "e2e_splice_burst") {
    // {name, count, size}: `count` events with a payload of about `size` bytes, to every window;
    // the splice form writes the payload into script text (the unsafe form, for comparison).
    auto name = string_member(body, "name").value_or("bench://x");
    int count = std::max(0, int_member(body, "count").value_or(1));
    int size = std::max(0, int_member(body, "size").value_or(200));
    std::string filler(static_cast<std::size_t>(size), 'x');
    bool splice = invoke.command == "e2e_splice_burst";
    for (int i = 0; i < count; ++i) {
      std::string json = Value{{"seq", i}, {"t", g_get_real_time() / 1000.0}, {"fill", filler}}.dump();
      if (!splice) {
        emit_all(name, json);
        continue;
      }
      for (auto& [label, v] : views_) {
        std::string script = "window.__benchSplice && window.__benchSplice(" + json + ");";
        webkit_web_view_evaluate_javascript(v->view->raw(), script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                            nullptr);
      }
    }
    invoke.resolver.resolve("null");
    return true;
  }
  return false;
}

}  // namespace morvane::shell
