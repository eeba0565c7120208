/*
 * Shows file choosers and message boxes for pages, opens links in the desktop's default program
 * and starts file drags out of a window. Answers of the file chooser, from the user or from the
 * test queue, meet in dialog_result, which records the chosen paths as grants for the calling
 * window before the page learns them. A drag out asks those same grants, so a path must be
 * readable for that window first. Native dialogs and link opening finish in a later callback, so
 * each keeps its own heap copy of the resolver.
 */
#include "framework.hpp"

#include "framework_parts.hpp"

namespace morvane::shell {

using namespace framework_detail;

// ---- dialogs -----------------------------------------------------------------------------------

void Framework::dialog_result(const std::string& caller, ipc::Resolver resolver, bool save, bool directory,
                              bool multiple, std::optional<std::vector<std::string>> chosen) {
  // A cancel and an empty choice look the same to the page: null. This also makes front() below
  // valid.
  if (!chosen || chosen->empty()) {
    resolver.resolve("null");
    return;
  }
  // Grants come before the answer, so a page that uses the path at once finds its right in place.
  // Without a grants object the page still gets the path, but no right is recorded.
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
  // With `multiple` the page gets a list even for one path, as in ["/a"]; otherwise it gets the
  // plain text "/a".
  if (multiple && !save) {
    resolver.resolve(Value(*chosen).dump());
  } else {
    resolver.resolve(Value(chosen->front()).dump());
  }
}

void Framework::dialog_open(const std::string& caller, ipc::Invoke& invoke, bool save) {
  const Value& body = json_body(invoke);
  // Static, so that the reference below can bind to it without a copy when the call has no options
  // object.
  static const Value none = Value::object();
  const Value* o = member(body, "options");
  const Value& options = o && o->is_object() ? *o : none;
  // A save dialog names one file, so both flags are forced off for it.
  bool directory = !save && bool_member(options, "directory", false);
  bool multiple = !save && bool_member(options, "multiple", false);
  if (automation_) {
    // The "user" of a test: the next queued answer (a path, a list, or null); none is a cancel.
    std::optional<std::vector<std::string>> chosen;
    if (!dialog_answers_.empty()) {
      Value a = std::move(dialog_answers_.front());
      dialog_answers_.pop_front();
      // A queued null leaves `chosen` unset, which is a cancel. A single text becomes a list of
      // one, and a value of another type becomes an empty list, which dialog_result also answers
      // with null.
      if (!a.is_null()) chosen = string_list(&a);
    }
    dialog_result(caller, invoke.resolver, save, directory, multiple, std::move(chosen));
    return;
  }
  GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                            : GTK_FILE_CHOOSER_ACTION_OPEN;
  auto title = string_member(options, "title").value_or("");
  // The chooser comes with one reference that belongs to this code; the response handler gives it
  // back. Null button texts let GTK use its own labels.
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
        // "ics" becomes "*.[iI][cC][sS]". An entry with wildcard characters gives an empty pattern
        // and is skipped.
        if (auto pattern = any_case_pattern(ext); !pattern.empty()) gtk_file_filter_add_pattern(filter, pattern.c_str());
      }
      // The chooser takes over the new filter's floating reference, so it is not released here.
      gtk_file_chooser_add_filter(fc, filter);
    }
  }
  // A folder is opened as it is. For "/home/u/a.txt" the chooser opens "/home/u", and a save
  // dialog also suggests "a.txt". The error code overloads keep an unreadable or missing path from
  // throwing.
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
  // All the response needs, held by value: the invoke and the caller reference may be gone when
  // the user answers. The Framework pointer is not owned and must stay valid until then.
  struct Job {
    Framework* self;
    std::string caller;
    ipc::Resolver resolver;
    bool save, directory, multiple;
  };
  auto* job = new Job{this, caller, invoke.resolver, save, directory, multiple};
  g_signal_connect(chooser, "response", to_callback(+[](GtkNativeDialog* d, gint response, gpointer data) {
                     // The handler takes ownership of the job and frees it on return, so it may
                     // run only once per chooser.
                     std::unique_ptr<Job> j(static_cast<Job*>(data));
                     std::optional<std::vector<std::string>> chosen;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       // Set before the names are read, so an accept without local paths is an
                       // empty list and is answered with null.
                       chosen.emplace();
                       // The list and each name in it belong to the caller, hence a g_free per
                       // name and then one for the list itself.
                       GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                       for (GSList* n = names; n; n = n->next) {
                         chosen->emplace_back(static_cast<char*>(n->data));
                         g_free(n->data);
                       }
                       g_slist_free(names);
                     }
                     j->self->dialog_result(j->caller, j->resolver, j->save, j->directory, j->multiple, std::move(chosen));
                     // This drops the reference from creation and must stay last, as the names
                     // above are read from the same object.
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
    // The contains test must come first, since reading a missing key from a const object is not
    // allowed.
    if (b->is_object() && b->contains("OkCancelCustom")) labels = string_list(&(*b)["OkCancelCustom"]);
    else if (b->is_object() && b->contains("OkCustom")) labels = string_list(&(*b)["OkCustom"]);
    else if (b->is_string() && b->get<std::string>() == "OkCancel") labels = {"Ok", "Cancel"};
    else if (b->is_string() && b->get<std::string>() == "YesNo") labels = {"Yes", "No"};
  }
  if (labels.empty()) labels = {"Ok"};
  // There are just two responses, accept and reject, so further labels are cut off.
  if (labels.size() > 2) labels.resize(2);
  // The page is told the text of the button, not its position: for `YesNo`, true gives "Yes" and
  // false gives "No". A lone label is the answer either way. The labels are captured by value
  // because the native dialog calls this after the method has returned.
  auto answer = [labels](bool first) {
    return Value(first || labels.size() == 1 ? labels[0] : labels[1]).dump();
  };
  if (automation_) {
    bool first = false;
    if (!dialog_answers_.empty()) {
      // Only a JSON true presses the first button. An empty queue or another value counts as the
      // second.
      first = dialog_answers_.front() == true;
      dialog_answers_.pop_front();
    }
    invoke.resolver.resolve(answer(first));
    return;
  }
  auto kind = string_member(body, "kind").value_or("info");
  GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING : kind == "error" ? GTK_MESSAGE_ERROR : GTK_MESSAGE_INFO;
  auto message = string_member(body, "message").value_or("");
  // The message is passed through "%s" so that a percent sign in it, as in "100% done", is not
  // read as a format. The dialog starts without buttons, as the labels are added below.
  GtkWidget* dialog = gtk_message_dialog_new(host_.gtk_window(caller), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             type, GTK_BUTTONS_NONE, "%s", message.c_str());
  if (auto title = string_member(body, "title")) gtk_window_set_title(GTK_WINDOW(dialog), title->c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), labels[0].c_str(), GTK_RESPONSE_ACCEPT);
  if (labels.size() > 1) gtk_dialog_add_button(GTK_DIALOG(dialog), labels[1].c_str(), GTK_RESPONSE_REJECT);
  struct Job {
    ipc::Resolver resolver;
    std::function<std::string(bool)> answer;
  };
  // The job is freed by the closure's notify and not by the handler, so it is also released when
  // the dialog is destroyed along with its parent.
  g_signal_connect_data(dialog, "response", to_callback(+[](GtkDialog* d, gint response, gpointer data) {
                          auto* j = static_cast<Job*>(data);
                          // Closing the box without a button arrives as some other response and
                          // counts as the second button.
                          j->resolver.resolve(j->answer(response == GTK_RESPONSE_ACCEPT));
                          // Destroying the dialog drops its handlers, and the job with them, so
                          // the job must not be used after this.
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
  // The check must stay ahead of the launch, which hands the text to whatever program the desktop
  // has set for it.
  if (!opener_url_allowed(*url)) {
    invoke.resolver.reject(str(opener_refusal(*url)));
    return;
  }
  // The launch ends after this method has returned, so the callback gets its own resolver and
  // frees it. The page is answered once the result of the launch is known.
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
  // string_list accepts a lone text and drops entries that are not texts. Comparing sizes catches
  // the second case: ["/a", 5] yields one name for two entries and is refused whole.
  if (!item || !item->is_array() || named.size() != item->size() || named.empty()) {
    invoke.resolver.reject(str(ipc::arg_error("item", "start_drag", "a list of file paths")));
    return;
  }
  auto g = grants();
  std::vector<std::string> uris;
  for (const auto& p : named) {
    // Each path is checked for the calling window before the drag begins, so one refusal stops the
    // whole list. Without a grants object nothing may be dragged. The URI is built from the path
    // the check returned, not from the page's text.
    auto ok = g ? g->check(caller, p, commands::PathGrants::Use::Read) : std::nullopt;
    if (!ok) {
      invoke.resolver.reject(str("Not allowed to drag " + p));
      return;
    }
    gchar* uri = g_filename_to_uri(ok->c_str(), nullptr, nullptr);
    // The conversion needs an absolute path and gives null on failure.
    if (!uri) {
      invoke.resolver.reject(str("Not allowed to drag " + p));
      return;
    }
    uris.emplace_back(uri);
    g_free(uri);
  }
  // One hidden widget is made on first use and kept for later drags, so its handler is connected
  // once. It must be realized, because a drag needs a window to start from. Having a source widget
  // also lets is_file_drag tell these drags from those of other programs.
  if (!drag_source_) {
    drag_source_ = gtk_invisible_new();
    g_object_ref_sink(drag_source_);
    gtk_widget_realize(drag_source_);
    g_signal_connect(drag_source_, "drag-data-get",
                     to_callback(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* sel, guint, guint, gpointer data) {
                       auto* self = static_cast<Framework*>(data);
                       std::vector<gchar*> list;
                       // This runs when the drop target asks for the data, after start_drag has
                       // returned, so it reads the member and not the local list.
                       std::string all = self->drag_uris_;
                       // "u1\nu2" splits into two entries; the last has no line break, so its end
                       // is the end of the text.
                       for (std::size_t pos = 0; pos < all.size();) {
                         auto end = all.find('\n', pos);
                         if (end == std::string::npos) end = all.size();
                         list.push_back(g_strndup(all.data() + pos, end - pos));
                         pos = end + 1;
                       }
                       // GTK expects a list that ends in null. It copies the texts, so they are
                       // freed right after.
                       list.push_back(nullptr);
                       gtk_selection_data_set_uris(sel, list.data());
                       for (gchar* s : list) g_free(s);
                     }),
                     this);
  }
  drag_uris_.clear();
  // A line break is a clear separator, as the URI conversion escapes one inside a file name as
  // %0A.
  for (const auto& u : uris) drag_uris_ += (drag_uris_.empty() ? "" : "\n") + u;
  GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_uri_targets(targets, 0);
  // Copy only: a drop elsewhere may never move (delete) the program's own file.
  GdkDragContext* dc = gtk_drag_begin_with_coordinates(drag_source_, targets, GDK_ACTION_COPY, 1, nullptr, -1, -1);
  // The drag holds its own reference, so this one is dropped whether or not the drag began.
  gtk_target_list_unref(targets);
  if (!dc) {
    invoke.resolver.reject(str("the drag could not start"));
    return;
  }
  // The icon of the file's type; the file's own bytes are not decoded for a drag image.
  gchar* type = g_content_type_guess(named.front().c_str(), nullptr, 0, nullptr);
  // The guess uses the first path's name alone, so a list of a.pdf and b.png shows the icon for
  // PDF files.
  GIcon* icon = type ? g_content_type_get_icon(type) : nullptr;
  if (icon) {
    gtk_drag_set_icon_gicon(dc, icon, 0, 0);
    g_object_unref(icon);
  } else {
    gtk_drag_set_icon_default(dc);
  }
  g_free(type);
  // This tells the page that the drag has begun, not that anything was dropped.
  invoke.resolver.resolve("null");
}

}  // namespace morvane::shell
