#include "morvane/platform/view.hpp"

#include <cstdio>
#include <cstring>

#include <webkit2/webkit2.h>

namespace morvane::platform {

namespace {

constexpr const char* kOwnerKey = "morvane-web-view";

// Sub-frames may show about:blank and about:srcdoc documents (the mail display); everything
// else must be the program's own origin.
bool navigation_allowed(const char* uri) {
  if (!uri) return false;
  std::string u(uri);
  return is_app_uri(u) || u.rfind("about:", 0) == 0;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (navigation_allowed(uri)) return FALSE;  // the default: use
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      // Never a second web view. Sandboxed frames may not open windows at all, so this comes from
      // a program page's own document.
      auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      bool gesture = webkit_navigation_action_is_user_gesture(action);
      webkit_policy_decision_ignore(decision);
      if (uri) static_cast<WebView*>(data)->new_window_requested(uri, gesture);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
      // What the view cannot show would become a download: refused.
      if (webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision))) return FALSE;
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

// window.open asks for a web view this way (a link's target="_blank" by the new-window policy
// above): none is made; the URL takes the same path.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri) static_cast<WebView*>(data)->new_window_requested(uri, webkit_navigation_action_is_user_gesture(action));
  return nullptr;
}

// WebKit's own context menu, cut down to editing and copying: the program's menus offer the
// rest, and items such as "Download Linked File" or "Open Image in New Window" would bypass them.
void filter_context_menu(WebKitContextMenu* menu) {
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  bool last_separator = true;  // no separator at the top
  for (GList* l = items; l; l = l->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
    if (webkit_context_menu_item_is_separator(item)) {
      if (last_separator) webkit_context_menu_remove(menu, item);
      last_separator = true;
      continue;
    }
    if (!context_menu_action_kept(webkit_context_menu_item_get_stock_action(item))) {
      webkit_context_menu_remove(menu, item);
      continue;
    }
    if (WebKitContextMenu* sub = webkit_context_menu_item_get_submenu(item)) filter_context_menu(sub);
    last_separator = false;
  }
  g_list_free(items);
  if (GList* last = g_list_last(webkit_context_menu_get_items(menu))) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(last->data);
    if (webkit_context_menu_item_is_separator(item)) webkit_context_menu_remove(menu, item);
  }
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
  filter_context_menu(menu);
  return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;  // TRUE: no menu at all
}

const char* termination_text(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "ran out of memory";
    default:
      return "was ended";
  }
}

// The page is gone: the user is told and offered a reload. No reload happens by itself, so a
// page that brings its process down every time does not do so over and over.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* self = static_cast<WebView*>(data);
  std::fprintf(stderr, "morvane: the web process of window \"%s\" %s\n", self->label().c_str(),
               termination_text(reason));
  self->show_crash_notice(termination_text(reason));
}

void on_crash_bar_response(GtkInfoBar*, gint response, gpointer data) {
  auto* self = static_cast<WebView*>(data);
  if (response == GTK_RESPONSE_ACCEPT) self->reload_after_crash();
}

// Automated runs only: the page's policy violations and console errors, kept for the test to read
// from window.__morvaneE2E (a user script, so the page's own policy does not stop it).
constexpr const char* kCollectorScript = R"((() => {
  const seen = {violations: [], errors: []};
  Object.defineProperty(window, '__morvaneE2E', {value: seen});
  document.addEventListener('securitypolicyviolation', (e) => {
    seen.violations.push({directive: e.effectiveDirective, blocked: e.blockedURI, source: e.sourceFile,
                          line: e.lineNumber, sample: e.sample, policy: e.originalPolicy});
  }, true);
  const text = (v) => {
    if (v instanceof Error) return v.name + ': ' + v.message;
    if (typeof v === 'string') return v;
    try { return JSON.stringify(v); } catch { return String(v); }
  };
  const error = console.error;
  console.error = function (...args) {
    seen.errors.push(args.map(text).join(' '));
    return error.apply(this, args);
  };
  window.addEventListener('error', (e) => {
    if (e instanceof ErrorEvent) seen.errors.push('uncaught ' + e.message + ' at ' + e.filename + ':' + e.lineno);
  }, true);
  window.addEventListener('unhandledrejection', (e) => seen.errors.push('unhandled rejection ' + text(e.reason)));
})();)";

// A link in a program page's top document that leads outside opens as a new window, so it takes
// the new-window path (with the click's user gesture) instead of being refused as a navigation.
// Links the page handles itself (default prevented) and every other scheme are left alone.
constexpr const char* kOutsideLinkScript = R"((() => {
  const outside = /^(?:https?|mailto|tel):/i;
  const follow = (e) => {
    if (!e.isTrusted || e.defaultPrevented) return;
    if (e.button !== (e.type === 'auxclick' ? 1 : 0)) return;
    const a = e.target instanceof Element ? e.target.closest('a[href], area[href]') : null;
    if (!a) return;
    let url;
    try { url = new URL(a.getAttribute('href'), document.baseURI).href; } catch { return; }
    if (!outside.test(url)) return;
    e.preventDefault();
    window.open(url, '_blank', 'noopener,noreferrer');
  };
  window.addEventListener('click', follow);
  window.addEventListener('auxclick', follow);
})();)";

}  // namespace

bool is_app_uri(const std::string& uri) { return uri.rfind(kAppOrigin, 0) == 0; }

bool context_menu_action_kept(int action) {
  switch (static_cast<WebKitContextMenuAction>(action)) {
    case WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION:  // separators
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_URL_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_VIDEO_LINK_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_AUDIO_LINK_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
    case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
    case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
    case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
      return true;
    default:
      return false;
  }
}

WebView::WebView(WebContext& context, ViewOptions options)
    : label_(std::move(options.label)), open_outside_(std::move(options.open_outside)) {
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_enable_media_stream(settings, FALSE);
  webkit_settings_set_enable_fullscreen(settings, FALSE);
  webkit_settings_set_allow_modal_dialogs(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_webaudio(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
#ifndef NDEBUG
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#else
  webkit_settings_set_enable_developer_extras(settings, FALSE);
#endif
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.raw(), "settings", settings,
                                       "user-content-manager", content, "is-controlled-by-automation",
                                       options.controlled_by_automation ? TRUE : FALSE, nullptr));
  if (options.controlled_by_automation) {
    WebKitUserScript* collector = webkit_user_script_new(kCollectorScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, collector);
    webkit_user_script_unref(collector);
  }
  {
    const std::string pattern = std::string(kAppOrigin) + "*";
    const gchar* app_pages[] = {pattern.c_str(), nullptr};
    WebKitUserScript* links = webkit_user_script_new(kOutsideLinkScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, app_pages, nullptr);
    webkit_user_content_manager_add_script(content, links);
    webkit_user_script_unref(links);
    if (!options.user_style.empty()) {
      WebKitUserStyleSheet* style =
          webkit_user_style_sheet_new(options.user_style.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                      WEBKIT_USER_STYLE_LEVEL_USER, app_pages, nullptr);
      webkit_user_content_manager_add_style_sheet(content, style);
      webkit_user_style_sheet_unref(style);
    }
  }
  g_object_unref(content);
  g_object_unref(settings);
  // The window that packs the view owns it; this object holds a reference of its own so the
  // view outlives every signal connection made here.
  g_object_ref_sink(view_);
  g_object_set_data(G_OBJECT(view_), kOwnerKey, this);
  policy_handler_ = g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  create_handler_ = g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
  menu_handler_ = g_signal_connect(view_, "context-menu", G_CALLBACK(on_context_menu), this);

  // The window packs `frame_`: the notice bar (hidden until the page's process ends) above the
  // view.
  frame_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  g_object_ref_sink(frame_);
  crash_bar_ = gtk_info_bar_new_with_buttons("_Reload", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_info_bar_set_message_type(GTK_INFO_BAR(crash_bar_), GTK_MESSAGE_ERROR);
  crash_label_ = gtk_label_new(nullptr);
  gtk_label_set_line_wrap(GTK_LABEL(crash_label_), TRUE);
  gtk_label_set_xalign(GTK_LABEL(crash_label_), 0);
  gtk_container_add(GTK_CONTAINER(gtk_info_bar_get_content_area(GTK_INFO_BAR(crash_bar_))), crash_label_);
  gtk_widget_show(crash_label_);
  gtk_widget_set_no_show_all(crash_bar_, TRUE);
  gtk_box_pack_start(GTK_BOX(frame_), crash_bar_, FALSE, FALSE, 0);
  notice_bar_ = gtk_info_bar_new();
  gtk_info_bar_set_message_type(GTK_INFO_BAR(notice_bar_), GTK_MESSAGE_WARNING);
  gtk_info_bar_set_show_close_button(GTK_INFO_BAR(notice_bar_), TRUE);
  notice_label_ = gtk_label_new(nullptr);
  gtk_label_set_line_wrap(GTK_LABEL(notice_label_), TRUE);
  gtk_label_set_xalign(GTK_LABEL(notice_label_), 0);
  gtk_label_set_selectable(GTK_LABEL(notice_label_), TRUE);
  gtk_container_add(GTK_CONTAINER(gtk_info_bar_get_content_area(GTK_INFO_BAR(notice_bar_))), notice_label_);
  gtk_widget_show(notice_label_);
  gtk_widget_set_no_show_all(notice_bar_, TRUE);
  g_signal_connect(notice_bar_, "response", G_CALLBACK(+[](GtkInfoBar* bar, gint, gpointer) {
                     gtk_widget_hide(GTK_WIDGET(bar));
                   }),
                   nullptr);
  gtk_box_pack_start(GTK_BOX(frame_), notice_bar_, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(frame_), GTK_WIDGET(view_), TRUE, TRUE, 0);
  bar_handler_ = g_signal_connect(crash_bar_, "response", G_CALLBACK(on_crash_bar_response), this);
  crash_handler_ = g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
}

WebView::~WebView() {
  g_signal_handler_disconnect(view_, policy_handler_);
  g_signal_handler_disconnect(view_, create_handler_);
  g_signal_handler_disconnect(view_, menu_handler_);
  g_signal_handler_disconnect(view_, crash_handler_);
  g_signal_handler_disconnect(crash_bar_, bar_handler_);
  g_object_set_data(G_OBJECT(view_), kOwnerKey, nullptr);
  g_object_unref(frame_);
  g_object_unref(view_);
}

GtkWidgetPtr WebView::widget() const { return frame_; }

void WebView::show_crash_notice(const std::string& what) {
  std::string text = "The page of this window " + what + ". Reload it to go on.";
  gtk_label_set_text(GTK_LABEL(crash_label_), text.c_str());
  gtk_widget_show(crash_bar_);
}

bool WebView::crash_notice_shown() const { return gtk_widget_get_visible(crash_bar_); }

void WebView::show_notice(const std::string& text) {
  gtk_label_set_text(GTK_LABEL(notice_label_), text.c_str());
  gtk_widget_show(notice_bar_);
}

void WebView::close_notice() {
  if (gtk_widget_get_visible(notice_bar_)) gtk_info_bar_response(GTK_INFO_BAR(notice_bar_), GTK_RESPONSE_CLOSE);
}

std::string WebView::notice_text() const {
  return gtk_widget_get_visible(notice_bar_) ? gtk_label_get_text(GTK_LABEL(notice_label_)) : "";
}

void WebView::reload_after_crash() {
  gtk_widget_hide(crash_bar_);
  webkit_web_view_reload(view_);
}

void WebView::load(const std::string& uri) { webkit_web_view_load_uri(view_, uri.c_str()); }

std::string WebView::uri() const {
  const char* u = webkit_web_view_get_uri(view_);
  return u ? u : "";
}

void WebView::new_window_requested(const std::string& url, bool user_gesture) {
  // A page's script may not open anything by itself, only during a click, and only from the
  // program's own page.
  if (!user_gesture || !open_outside_ || !is_app_uri(uri())) return;
  open_outside_(url);
}

WebView* WebView::from(WebKitWebViewPtr view) {
  return view ? static_cast<WebView*>(g_object_get_data(G_OBJECT(view), kOwnerKey)) : nullptr;
}

}  // namespace morvane::platform
