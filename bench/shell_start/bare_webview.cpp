// The floor of the cold-start benchmark: the least a WebKitGTK program does to show a page from
// a file:// folder, drivable by WebKitWebDriver like the program (one window, one view).
// With --scheme-dir=DIR it also answers floor://localhost/<path> with the file DIR/<path>, read
// on the main thread when asked and handed over from memory: the least a program does to serve
// a page's resources over a custom scheme.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

namespace {
WebKitWebView* g_view = nullptr;
std::string g_scheme_dir;

void serve_floor(WebKitURISchemeRequest* request, gpointer) {
  const std::string path = webkit_uri_scheme_request_get_path(request);
  gchar* data = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  if (path.find("..") != std::string::npos ||
      !g_file_get_contents((g_scheme_dir + path).c_str(), &data, &size, &error)) {
    if (!error) error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GBytes* bytes = g_bytes_new_take(data, size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  const bool jpeg = path.size() > 4 && path.compare(path.size() - 4, 4, ".jpg") == 0;
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size),
                                   jpeg ? "image/jpeg" : nullptr);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}
}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  std::string page;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("file://", 0) == 0) page = a;
    if (a.rfind("--scheme-dir=", 0) == 0) g_scheme_dir = a.substr(13);
  }
  WebKitWebContext* context = webkit_web_context_new();
  if (!g_scheme_dir.empty())
    webkit_web_context_register_uri_scheme(context, "floor", serve_floor, nullptr, nullptr);
  webkit_web_context_set_automation_allowed(context, TRUE);
  g_signal_connect(context, "automation-started", G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* s, gpointer) {
                     g_signal_connect(s, "create-web-view",
                                      G_CALLBACK(+[](WebKitAutomationSession*, gpointer) { return g_view; }), nullptr);
                   }),
                   nullptr);
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_allow_file_access_from_file_urls(settings, TRUE);
  g_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings,
                                        "is-controlled-by-automation", TRUE, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(g_view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect(g_view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer w) { gtk_widget_destroy(GTK_WIDGET(w)); }),
                   window);
  webkit_web_view_load_uri(g_view, page.c_str());
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
