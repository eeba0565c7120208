// Forward declarations of the GTK and WebKit types the platform headers name, so that those
// headers do not pull GTK into the files that include them.
#pragma once

struct _GtkWidget;
struct _WebKitWebContext;
struct _WebKitWebView;
struct _WebKitURISchemeRequest;
struct _WebKitScriptMessageReply;
struct _JSCContext;

namespace morvane::platform {
using GtkWidgetPtr = _GtkWidget*;
using WebKitWebContextPtr = _WebKitWebContext*;
using WebKitWebViewPtr = _WebKitWebView*;
}  // namespace morvane::platform
