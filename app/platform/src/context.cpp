#include "morvane/platform/context.hpp"

#include <webkit2/webkit2.h>

namespace morvane::platform {

struct WebContext::Scheme {
  SchemeHandler handler;
};

namespace {

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* scheme = static_cast<WebContext::Scheme*>(data);
  scheme->handler(SchemeRequest(request));
}

}  // namespace

WebContext::WebContext(const ContextOptions& options) : automation_(options.automation) {
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", options.data_dir.c_str(), "base-cache-directory", options.cache_dir.c_str(),
      nullptr);
  context_ = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_set_automation_allowed(context_, options.automation ? TRUE : FALSE);
  if (options.automation) {
    g_signal_connect(context_, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
                       auto* self = static_cast<WebContext*>(data);
                       g_signal_connect(session, "create-web-view",
                                        G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                                          auto* ctx = static_cast<WebContext*>(d);
                                          return ctx->view_for_session_ ? ctx->view_for_session_() : nullptr;
                                        }),
                                        self);
                     }),
                     this);
  }
}

WebContext::~WebContext() {
  if (context_) g_object_unref(context_);
}

void WebContext::register_scheme(const std::string& scheme, SchemeHandler handler) {
  auto& entry = schemes_.emplace_back(std::make_unique<Scheme>(Scheme{std::move(handler)}));
  webkit_web_context_register_uri_scheme(context_, scheme.c_str(), on_scheme_request, entry.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

void WebContext::on_automation_session(std::function<WebKitWebViewPtr()> view_for_session) {
  view_for_session_ = std::move(view_for_session);
}

}  // namespace morvane::platform
