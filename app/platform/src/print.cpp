/*
 * Prints a web view either straight to a PDF file or through the print dialog, and reports
 * WebKit's build and runtime versions. Printing is asynchronous: the operation and a
 * heap-allocated Outcome live until the "finished" signal, which reports the result and releases
 * both.
 */
#include "morvane/platform/print.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include <memory>

namespace morvane::platform {

namespace {

struct Outcome {
  PrintDone done;
  std::optional<std::string> error;
};

// The operation is dropped, and its outcome told, once its pages have gone (or failed to go) to
// the printer: "failed" comes before "finished".
void release_when_finished(WebKitPrintOperation* op, PrintDone done) {
  // Shared by both handlers but freed only by "finished"; "failed" just records its message, so
  // the callback runs once even when both signals fire.
  auto* outcome = new Outcome{std::move(done), std::nullopt};
  g_signal_connect(op, "failed", G_CALLBACK(+[](WebKitPrintOperation*, GError* e, gpointer data) {
                     static_cast<Outcome*>(data)->error = e && e->message ? e->message : "printing failed";
                   }),
                   outcome);
  g_signal_connect(op, "finished", G_CALLBACK(+[](WebKitPrintOperation* o, gpointer data) {
                     std::unique_ptr<Outcome> told(static_cast<Outcome*>(data));
                     if (told->done) told->done(std::move(told->error));
                     g_object_unref(o);
                   }),
                   outcome);
}

}  // namespace

void print_page(WebKitWebViewPtr view, GtkWindow* parent, const std::optional<std::filesystem::path>& pdf,
                PrintDone done) {
  WebKitPrintOperation* op = webkit_print_operation_new(view);
  if (pdf) {
    GtkPrintSettings* settings = gtk_print_settings_new();
    gtk_print_settings_set_printer(settings, "Print to File");
    gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
    // Null when the path cannot become a URI, for example when it is relative; the output setting
    // is then left out.
    gchar* uri = g_filename_to_uri(pdf->c_str(), nullptr, nullptr);
    if (uri) gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_URI, uri);
    g_free(uri);
    webkit_print_operation_set_print_settings(op, settings);
    g_object_unref(settings);
    // Connected before printing starts so that neither signal can be missed.
    release_when_finished(op, std::move(done));
    webkit_print_operation_print(op);
    return;
  }
  if (webkit_print_operation_run_dialog(op, parent) == WEBKIT_PRINT_OPERATION_RESPONSE_PRINT) {
    release_when_finished(op, std::move(done));
  } else {
    // No handlers were connected on this path, so the operation is released here. A dismissed
    // dialog reports nullopt, the same value as a successful print, so the callback cannot tell
    // them apart.
    g_object_unref(op);
    if (done) done(std::nullopt);
  }
}

std::string webkit_build_version() {
  return fmt::format("WebKitGTK {}.{}.{}", WEBKIT_MAJOR_VERSION, WEBKIT_MINOR_VERSION, WEBKIT_MICRO_VERSION);
}

std::string webkit_running_version() {
  return fmt::format("{}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(), webkit_get_micro_version());
}

}  // namespace morvane::platform
