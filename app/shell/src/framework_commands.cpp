/*
 * Answers the framework commands a page sends. A call is checked against its window's label and
 * its page's address, then matched by command text and either handled on the spot or passed to the
 * method for windows, dialogs, links or drags. Replies and refusals go back as JSON text through
 * the call's resolver. Event listeners live in the calling view's own registry, found by label in
 * views_. The test commands are a separate entry that reports whether it took the call, and one of
 * them fills the queue that the dialog methods empty under automation.
 */
#include "framework.hpp"

#include "framework_parts.hpp"

namespace morvane::shell {

using namespace framework_detail;

// ---- commands ----------------------------------------------------------------------------------

void Framework::call(platform::WebView& view, ipc::Invoke invoke) {
  // A value here is the refusal text, and an empty result lets the call through. The check comes
  // before any part of the body is read.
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
  // json_body gives an empty object for a bytes payload, so without this test such a call would
  // pass for one with no arguments, and a command that needs none would be answered. The error
  // carries the short name: `plugin:path|join` becomes `join`.
  if (std::holds_alternative<ipc::Bytes>(invoke.body)) {
    invoke.resolver.reject(str(ipc::arg_error("args", short_name(cmd), "the call used a bytes payload")));
    return;
  }
  if (cmd == "plugin:event|listen") {
    auto event = string_member(body, "event");
    const Value* handler = member(body, "handler");
    // The unsigned test must come before the get below, since a negative or fractional number is
    // no callback id. The error names `event` when that is missing, otherwise `handler`.
    if (!event || !handler || !handler->is_number_unsigned()) {
      invoke.resolver.reject(str(ipc::arg_error(event ? "handler" : "event", "listen", "a string event and a callback id")));
      return;
    }
    EventTarget target;
    // A target that is missing, null or not an object leaves the default target, just as kind
    // `Any` does. {kind: "Window", label: "main"} narrows it to that window, and an unknown kind
    // is refused rather than widened to the default.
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
    // The caller must have an entry in views_, as at() throws otherwise. The id goes out as a bare
    // number, which is already valid JSON, and it is the kind of value unlisten takes as
    // `eventId`.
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
  // The prefix is 14 characters long, so `plugin:window|show` passes on `show`. The view points
  // into invoke.command and is good only while the invoke lives.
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
      // An absolute part replaces what was joined before it: "/a" and "b" give "/a/b", but "/a"
      // and "/b" give "/b". Parts such as ".." stay as written, and an empty list gives an empty
      // text.
      joined /= p.get<std::string>();
    }
    invoke.resolver.resolve(Value(joined.string()).dump());
    return;
  }
  // A command that passed the check in call but matches no branch here still gets an answer.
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
  // The label inside the options wins over one beside them. With neither, the label is empty,
  // which label_valid refuses.
  spec.label = string_member(*options, "label").value_or(string_member(body, "label").value_or(""));
  if (!label_valid(spec.label)) {
    invoke.resolver.reject(
        str("Window labels must only include alphanumeric characters, `-`, `/`, `:` and `_`."));
    return;
  }
  // The main window is the program's own; a page may open only windows of a smaller command set.
  if (window_kind(spec.label) == WindowKind::main) {
    invoke.resolver.reject(str("a window with label `main` is made by the program only"));
    return;
  }
  // A missing url means the index page. An empty result means the url was not accepted as a page
  // of the program.
  auto url = app_page_url(string_member(*options, "url").value_or("index.html"), platform::kAppOrigin);
  if (!url) {
    invoke.resolver.reject(str("a window may only show a page of the program"));
    return;
  }
  spec.url = *url;
  spec.title = string_member(*options, "title").value_or("");
  // Sizes are clamped, not refused: a width of 0 or -5 becomes 1 and a missing one becomes 800,
  // while a minimum of -5 becomes 0.
  spec.width = std::max(1, int_member(*options, "width").value_or(800));
  spec.height = std::max(1, int_member(*options, "height").value_or(600));
  spec.min_width = std::max(0, int_member(*options, "minWidth").value_or(0));
  spec.min_height = std::max(0, int_member(*options, "minHeight").value_or(0));
  // The position stays optional, so that "not given" can be told from a real 0.
  spec.x = int_member(*options, "x");
  spec.y = int_member(*options, "y");
  spec.center = bool_member(*options, "center", false);
  spec.maximized = bool_member(*options, "maximized", false);
  spec.drag_drop = bool_member(*options, "dragDropEnabled", true);
  // Labels are the key by which windows are looked up, so a second window may not take one that is
  // in use.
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
  // The lookup comes before the operation is matched, so get_all_windows, too, is refused once the
  // caller's window is gone.
  GtkWindow* w = host_.gtk_window(label);
  if (!w) {
    invoke.resolver.reject(str("window not found"));
    return;
  }
  // GTK counts in logical pixels while the page is given device pixels, so positions and sizes
  // below are multiplied by this factor. At scale 2 an 800 wide window is reported as 1600.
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
    // The answer goes out first, because the window that asked is the one about to go away.
    invoke.resolver.resolve("null");
    bool destroy = op == "destroy";
    // Closing waits until the current script message has returned, so the view is not torn down
    // inside its own signal. The label is copied and looked up again, as the window may be gone by
    // then. Destroy removes the window outright, while close only asks, as the title bar button
    // does, and a delete-event handler can still stop it.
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
    // With scale 2, a window at 100,50 is reported as 200,100.
    invoke.resolver.resolve(Value{{"x", x * s}, {"y", y * s}}.dump());
  } else if (op == "inner_size") {
    int width = 0, height = 0;
    gtk_window_get_size(w, &width, &height);
    invoke.resolver.resolve(Value{{"width", width * s}, {"height", height * s}}.dump());
  } else if (op == "is_maximized") {
    invoke.resolver.resolve(gtk_window_is_maximized(w) ? "true" : "false");
  } else {
    // The refusal carries the full command text, not the shortened operation.
    invoke.resolver.reject(str(acl_refusal(invoke.command)));
  }
}

// ---- automation hooks --------------------------------------------------------------------------

bool Framework::answer_test_command(ipc::Invoke& invoke) {
  // True means the call has been answered here; false leaves the resolver untouched, so the call
  // can still be handled elsewhere.
  const Value& body = json_body(invoke);
  if (invoke.command == "e2e_dialog_answers") {
    // {answers: [...]}: what the next dialogs answer, in order.
    if (const Value* a = member(body, "answers"); a && a->is_array()) {
      // Answers are appended, so those left from an earlier call are used first. Their type is not
      // checked here; each dialog reads them in its own way.
      for (const auto& v : *a) dialog_answers_.push_back(v);
    }
    invoke.resolver.resolve("null");
    return true;
  }
  if (invoke.command == "e2e_drop") {
    // {label, paths, x, y}: a native drop of these files as GTK reports it: enter, over, drop.
    auto label = string_member(body, "label").value_or(invoke.window_label);
    // The paths go through URI list text and back, so the handlers get them in the form that
    // conversion yields.
    auto paths = local_paths_from_uri_list(uri_list_from_paths(string_list(member(body, "paths"))));
    int x = int_member(body, "x").value_or(10), y = int_member(body, "y").value_or(10);
    // Each stage moves by one pixel: the default 10,10 enters, 11,11 moves and 12,12 drops.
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
    // With no grants object the answer is an empty list, not an error.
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
    // The clamp to 0 above matters here, as a negative size would turn into a huge unsigned
    // length. `size` counts the filler alone, and the other members come on top.
    std::string filler(static_cast<std::size_t>(size), 'x');
    bool splice = invoke.command == "e2e_splice_burst";
    for (int i = 0; i < count; ++i) {
      // The time is in milliseconds with a fraction, since GLib gives microseconds. The text is
      // built once per event, so all windows get the same bytes.
      std::string json = Value{{"seq", i}, {"t", g_get_real_time() / 1000.0}, {"fill", filler}}.dump();
      if (!splice) {
        emit_all(name, json);
        continue;
      }
      for (auto& [label, v] : views_) {
        // The guard lets a page that has no such function skip the call without a script error. No
        // callback is passed, so the reply below does not mean that the scripts have run.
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
