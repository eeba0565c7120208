// The floor of the cold-start benchmark: the least a WebKitGTK program does to show a page from
// a file:// folder, drivable by WebKitWebDriver like the program (one window, one view).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

namespace {
WebKitWebView* g_view = nullptr;
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  std::string page;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("file://", 0) == 0) page = a;
  }
  WebKitWebContext* context = webkit_web_context_new();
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
