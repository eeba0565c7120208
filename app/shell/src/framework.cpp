/*
 * Carries events from the program to its pages and turns GTK window and drag signals into such
 * events. Each attached view has a ViewState holding its listeners, the batch being gathered, the
 * batches on their way and the state of a drag. An event goes through queue(), waits for an idle
 * callback, and leaves in flush() together with the others of that turn; a Delivery per batch lets
 * after_delivery() wait for the page. attach() must come before events can reach a view, and
 * detach() undoes it, cancelling callbacks before the state they use is freed.
 */
#include "framework.hpp"

#include "framework_parts.hpp"

namespace morvane::shell {

using namespace framework_detail;

Framework::Framework(WindowHost& host, bool automation) : host_(host), automation_(automation) {}

Framework::~Framework() {
  for (auto& [label, v] : views_) {
    // Pending idle callbacks hold raw pointers to this object or its views and must not run after
    // it is gone.
    if (v->flush_source) g_source_remove(v->flush_source);
    if (v->leave_source) g_source_remove(v->leave_source);
  }
  if (drag_source_) {
    // Destroying the widget does not release the reference held here, so that is dropped
    // separately.
    gtk_widget_destroy(drag_source_);
    g_object_unref(drag_source_);
  }
}

// ---- events ------------------------------------------------------------------------------------

void Framework::queue(const std::string& label, std::string_view name, std::string_view json) {
  auto it = views_.find(label);
  if (it == views_.end()) return;
  ViewState& v = *it->second;
  // Listeners are fixed at queueing time: one that registers before the flush does not get this
  // event, and without listeners nothing is queued.
  auto regs = v.events.matching(name, label);
  if (regs.empty()) return;
  Value list = Value::array();
  for (const auto& r : regs) list.push_back(Value::array({r.id, r.handler}));
  v.pending.push_back(Value::array({std::string(name), std::move(list), std::string(json)}));
  // Made with the first event of a batch, so after_delivery() can wait for a batch that has not
  // been sent yet.
  if (!v.next) v.next = std::make_shared<Delivery>();
  if (v.flush_source) return;
  // Events queued in one turn of the main loop go to the page in one call, in order.
  struct Job {
    Framework* self;
    std::string label;
  };
  // High idle priority comes before GTK's resizing and redrawing. The Job is freed by the destroy
  // notify, which runs whether the source fires or is removed early, and it carries the label so
  // that flush() looks the view up afresh.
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
  // The source ends when the callback returns. Clearing its id lets queue() schedule the next
  // flush and keeps detach() from removing a stale id.
  v.flush_source = 0;
  if (v.pending.empty()) return;
  // Invalid UTF-8 is replaced, since dump() would otherwise throw, here inside a GLib callback.
  // emit_all() checks its text beforehand, but emit_to() does not.
  std::string batch = v.pending.dump(-1, ' ', false, Value::error_handler_t::replace);
  v.pending = Value::array();
  // Moving leaves `next` null, so later events start a new batch with its own Delivery.
  auto delivery = std::move(v.next);
  if (!delivery) delivery = std::make_shared<Delivery>();
  while (!v.in_flight.empty() && v.in_flight.front()->done) v.in_flight.pop_front();
  v.in_flight.push_back(delivery);
  // The callback shares the Delivery and does not refer to the ViewState, so it can still run
  // after the view has been detached.
  platform::deliver(*v.view, batch, [delivery] { delivery->finish(); });
}

void Framework::after_delivery(std::function<void()> then) {
  // The pages run their calls in order, so the last call of each view is the one to wait for.
  auto left = std::make_shared<std::size_t>(0);
  auto shared = std::make_shared<std::function<void()>>(std::move(then));
  for (auto& [label, v] : views_) {
    while (!v->in_flight.empty() && v->in_flight.back()->done) v->in_flight.pop_back();
    // The batch still being gathered is the newest; failing that, the latest one in flight. Null
    // means the view has nothing outstanding.
    Delivery* last = v->next ? v->next.get() : v->in_flight.empty() ? nullptr : v->in_flight.back().get();
    if (!last) continue;
    // One count per view with work left; the callback that brings it to zero runs `then`, so it
    // runs once however many views there are.
    ++*left;
    last->waiting.push_back([left, shared] {
      if (--*left == 0) (*shared)();
    });
  }
  // No view had anything outstanding, so no callback would ever run it.
  if (*left == 0) (*shared)();
}

void Framework::emit_all(std::string_view name, std::string_view json) {
  // Checked once for all views; a bad name or payload drops the event everywhere instead of
  // reaching the pages altered.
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
  // Falls back to 1 when the label has no window, so positions can be multiplied without a check.
  return w ? std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(w))) : 1;
}

void Framework::attach(const std::string& label, GtkWindow* window, platform::WebView& view, bool drops) {
  auto state = std::make_unique<ViewState>();
  state->label = label;
  state->window = window;
  state->view = &view;
  // Stays valid after the move into the map, because the map owns the ViewState through a pointer
  // and does not relocate it.
  ViewState* s = state.get();
  views_[label] = std::move(state);

  struct Ctx {
    Framework* self;
    ViewState* state;
  };
  auto* ctx = new Ctx{this, s};
  // The window owns the context: it is deleted when this data is replaced, as detach() does, or
  // when the window is finalised.
  g_object_set_data_full(G_OBJECT(window), "morvane-framework", ctx, +[](gpointer p) { delete static_cast<Ctx*>(p); });
  g_signal_connect(window, "configure-event", to_callback(+[](GtkWidget* w, GdkEventConfigure*, gpointer data) -> gboolean {
                     auto* c = static_cast<Ctx*>(data);
                     ViewState& v = *c->state;
                     int scale = std::max(1, gtk_widget_get_scale_factor(w));
                     int x = 0, y = 0, width = 0, height = 0;
                     gtk_window_get_position(GTK_WINDOW(w), &x, &y);
                     gtk_window_get_size(GTK_WINDOW(w), &width, &height);
                     // Configure events come for moves and resizes alike, so each value is
                     // compared with the last one to report only what changed. Comparison is in
                     // logical pixels, while the page gets physical ones: x = 100 at scale 2 is
                     // sent as 200.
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
                     // FALSE lets GTK's own handling of the event go on.
                     return FALSE;
                   }),
                   ctx);
  if (!drops) return;

  GtkWidget* widget = GTK_WIDGET(view.raw());  // the drag destination is the web view, not its frame
  g_signal_connect(widget, "drag-motion",
                   to_callback(+[](GtkWidget* w, GdkDragContext* dc, gint x, gint y, guint time, gpointer data) -> gboolean {
                     auto* c = static_cast<Ctx*>(data);
                     // Other drags, such as text, are left to the web view's own handlers.
                     if (!is_file_drag(dc)) return FALSE;
                     ViewState& v = *c->state;
                     if (v.leave_source) {
                       // Left and came back within one turn: the earlier leave still counts.
                       g_source_remove(v.leave_source);
                       v.leave_source = 0;
                       c->self->drop_left(v.label);
                     }
                     // The first motion only asks for the paths. They arrive later in
                     // "drag-data-received", which reports the enter; until then drop_moved()
                     // sends nothing.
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
                     // One pending leave is enough; a second would lose the id of the first.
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
                     // This leave belonged to the drop, so the page must not be told that the drag
                     // went away.
                     if (v.leave_source) {
                       g_source_remove(v.leave_source);
                       v.leave_source = 0;
                     }
                     // Set again because the delayed leave may already have cleared it, and the
                     // data handler ignores data that arrives with no drag inside.
                     v.drag_inside = true;
                     v.drag_dropping = true;
                     g_object_set_data(G_OBJECT(w), "morvane-drop-x", GINT_TO_POINTER(x));
                     g_object_set_data(G_OBJECT(w), "morvane-drop-y", GINT_TO_POINTER(y));
                     // Asks for the data anew; `drag_dropping` tells the handler that this answer
                     // completes the drop.
                     gtk_drag_get_data(w, dc, gdk_atom_intern_static_string("text/uri-list"), time);
                     return TRUE;
                   }),
                   ctx);
  g_signal_connect(widget, "drag-data-received",
                   to_callback(+[](GtkWidget* w, GdkDragContext* dc, gint x, gint y, GtkSelectionData* sel, guint,
                                  guint time, gpointer data) {
                     auto* c = static_cast<Ctx*>(data);
                     // Data that arrives after the drag has left is not for the page any more.
                     if (!is_file_drag(dc) || !c->state->drag_inside) return;
                     g_signal_stop_emission_by_name(w, "drag-data-received");
                     ViewState& v = *c->state;
                     gint length = gtk_selection_data_get_length(sel);
                     const guchar* bytes = gtk_selection_data_get_data(sel);
                     // The length is negative when the transfer failed, which becomes an empty
                     // text and so an empty path list.
                     std::string text = length > 0 && bytes ? std::string(reinterpret_cast<const char*>(bytes), length) : "";
                     auto paths = local_paths_from_uri_list(text);
                     // x and y are not set for every protocol; the last motion's are.
                     if (x == 0 && y == 0) {
                       x = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(w), "morvane-drop-x"));
                       y = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(w), "morvane-drop-y"));
                     }
                     if (v.drag_dropping) {
                       c->self->drop_dropped(v.label, paths, x, y);
                       // Reports success to the source only if a local path was found; FALSE means
                       // the source must not delete its files.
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
    // Both callbacks would otherwise run with a view that is erased below.
    if (v.flush_source) g_source_remove(v.flush_source);
    if (v.leave_source) g_source_remove(v.leave_source);
    // Nobody waits for a page that is going.
    if (v.next) v.next->finish();
    // Batches already sent are finished as well, or after_delivery() could wait for a page that
    // never answers.
    for (auto& d : v.in_flight) d->finish();
    if (v.window) {
      gpointer ctx = g_object_get_data(G_OBJECT(v.window), "morvane-framework");
      if (ctx) {
        // The handlers must go first, because clearing the window's data at the end deletes the
        // context they were given.
        g_signal_handlers_disconnect_by_data(v.window, ctx);
        g_signal_handlers_disconnect_by_data(v.view->raw(), ctx);
        g_object_set_data(G_OBJECT(v.window), "morvane-framework", nullptr);
      }
    }
    views_.erase(it);
  }
  // Outside the lookup, so grants and uploads of this label are dropped even if no view was
  // attached under it.
  if (auto g = grants()) g->forget_window(label);
  if (auto state = commands::managed()) commands::forget_uploads(*state, label);
}

bool Framework::close_requested(const std::string& label) {
  auto it = views_.find(label);
  if (it == views_.end()) return false;
  // Asks for listeners that match this very view; without one, false tells the caller that no page
  // will answer the request.
  if (it->second->events.matching("window://close-requested", label).empty()) return false;
  queue(label, "window://close-requested", "{}");
  return true;
}

// ---- file drops ----------------------------------------------------------------------------

void Framework::drop_entered(const std::string& label, const std::vector<std::string>& paths, int x, int y) {
  auto it = views_.find(label);
  if (it == views_.end()) return;
  // Set here as well as by the motion handler, since this can be called without a GTK drag before
  // it.
  it->second->drag_inside = true;
  it->second->drag_entered = true;
  int s = scale_of(label);
  queue(label, "window://drag-drop",
        Value{{"type", "enter"}, {"paths", paths}, {"position", {{"x", x * s}, {"y", y * s}}}}.dump());
}

void Framework::drop_moved(const std::string& label, int x, int y) {
  auto it = views_.find(label);
  // No "over" before the "enter" that gives the page its paths.
  if (it == views_.end() || !it->second->drag_entered) return;
  int s = scale_of(label);
  queue(label, "window://drag-drop", Value{{"type", "over"}, {"position", {{"x", x * s}, {"y", y * s}}}}.dump());
}

void Framework::drop_left(const std::string& label) {
  auto it = views_.find(label);
  if (it == views_.end()) return;
  ViewState& v = *it->second;
  // Remembered before the reset: a drag that left before its paths arrived was never announced, so
  // it gets no "leave" either.
  bool was = v.drag_entered;
  v.drag_inside = v.drag_entered = v.drag_dropping = false;
  if (was) queue(label, "window://drag-drop", R"({"type":"leave"})");
}

void Framework::drop_dropped(const std::string& label, const std::vector<std::string>& paths, int x, int y) {
  auto it = views_.find(label);
  if (it == views_.end()) return;
  ViewState& v = *it->second;
  v.drag_inside = v.drag_entered = v.drag_dropping = false;
  // Read access comes with the drop, not with the enter, and is granted before the event is queued
  // so that the page can open the files as soon as it hears of them.
  if (auto g = grants()) {
    for (const auto& p : paths) g->grant_read(label, p);
  }
  int s = scale_of(label);
  queue(label, "window://drag-drop",
        Value{{"type", "drop"}, {"paths", paths}, {"position", {{"x", x * s}, {"y", y * s}}}}.dump());
}

}  // namespace morvane::shell
