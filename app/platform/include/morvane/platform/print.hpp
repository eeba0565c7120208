// Printing a web view's page, and the WebKitGTK versions the about box names. print_page runs
// on the main thread only; the version texts are safe from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "morvane/platform/gtk_types.hpp"

struct _GtkWindow;

namespace morvane::platform {

// Called once when a print is over: nothing when its pages have gone or the dialog was
// cancelled, the reason when it failed.
using PrintDone = std::function<void(std::optional<std::string>)>;

// Prints the view's current page. With `pdf`, the page goes straight into that file without a
// dialog (automated test runs); otherwise the print dialog opens over `parent`. Returns once the
// operation is under way or the dialog has closed; the view renders the pages after that, and
// `done` is called (on the main thread) once it has.
void print_page(WebKitWebViewPtr view, _GtkWindow* parent, const std::optional<std::filesystem::path>& pdf,
                PrintDone done);

// "WebKitGTK {major}.{minor}.{micro}" of the headers the program was built with.
std::string webkit_build_version();
// "{major}.{minor}.{micro}" of the WebKitGTK library running now.
std::string webkit_running_version();

}  // namespace morvane::platform
