// What the framework's parts share: a view's state, the deliveries of events to pages, and the
// small readers of command bodies. Only the framework's sources include this.
#pragma once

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

#include "framework.hpp"

namespace morvane::shell {

using ipc::Value;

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

namespace framework_detail {

inline std::string str(std::string_view s) { return ipc::json_string(s); }

inline std::shared_ptr<commands::PathGrants> grants() {
  auto state = commands::managed();
  return state ? state->grants : nullptr;
}

inline const Value* member(const Value& body, const char* key) {
  if (!body.is_object()) return nullptr;
  auto it = body.find(key);
  return it == body.end() || it->is_null() ? nullptr : &*it;
}

inline std::optional<std::string> string_member(const Value& body, const char* key) {
  const Value* v = member(body, key);
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

inline std::optional<int> int_member(const Value& body, const char* key) {
  const Value* v = member(body, key);
  if (v && v->is_number()) return static_cast<int>(std::lround(v->get<double>()));
  return std::nullopt;
}

inline bool bool_member(const Value& body, const char* key, bool fallback) {
  const Value* v = member(body, key);
  return v && v->is_boolean() ? v->get<bool>() : fallback;
}

inline const Value& json_body(const ipc::Invoke& invoke) {
  static const Value empty = Value::object();
  const auto* v = std::get_if<Value>(&invoke.body);
  return v ? *v : empty;
}

inline std::string short_name(std::string_view command) {
  auto bar = command.find('|');
  return std::string(bar == std::string_view::npos ? command : command.substr(bar + 1));
}

inline bool label_valid(std::string_view label) {
  if (label.empty()) return false;
  for (char c : label) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
              c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// "*.ics" matching any case, for GTK's case-sensitive patterns.
inline std::string any_case_pattern(std::string_view ext) {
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

inline std::vector<std::string> string_list(const Value* v) {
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
inline GCallback to_callback(F* f) {
  return reinterpret_cast<GCallback>(f);
}

// Runs `fn` once the current signal emission (a script message) has returned.
inline void later(std::function<void()> fn) {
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
inline bool is_file_drag(GdkDragContext* dc) {
  if (gtk_drag_get_source_widget(dc)) return false;
  for (GList* t = gdk_drag_context_list_targets(dc); t; t = t->next) {
    gchar* name = gdk_atom_name(GDK_POINTER_TO_ATOM(t->data));
    bool uri_list = g_strcmp0(name, "text/uri-list") == 0;
    g_free(name);
    if (uri_list) return true;
  }
  return false;
}

}  // namespace framework_detail

}  // namespace morvane::shell
