#include "morvane/shell/authority.hpp"

#include <algorithm>
#include <array>

#include <boost/url/parse.hpp>

namespace morvane::shell {

namespace {

constexpr std::array<std::string_view, 20> kAllowed = {
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:webview|create_webview_window",
    "plugin:window|get_all_windows",
    "plugin:window|unminimize",
    "plugin:window|show",
    "plugin:window|set_focus",
    "plugin:window|close",
    "plugin:window|destroy",
    "plugin:window|set_title",
    "plugin:window|scale_factor",
    "plugin:window|outer_position",
    "plugin:window|inner_size",
    "plugin:window|is_maximized",
    "plugin:dialog|open",
    "plugin:dialog|save",
    "plugin:dialog|message",
    "plugin:path|join",
    "plugin:opener|open_url",
    "plugin:drag|start_drag",
};

constexpr std::array<std::string_view, 3> kWindowPatterns = {"main", "compose-*", "message-*"};

using enum ipc::Command;

// The compose page: its draft, its attachments, the accounts it sends from and the addresses it
// suggests.
constexpr std::array kComposeCommands = {
    account_list, message_get,  draft_get,    draft_save,   draft_close,        draft_delete,       draft_attach,
    draft_detach, compose_send, outbox_list,  attachment_path, recipients_suggest, compose_stage_bytes,
};

// The message page: the shared state it starts from, its one message, the commands of its bar
// and its attachments. Replying opens a compose window, which has its own set.
constexpr std::array kMessageCommands = {
    account_list,       settings_get,    sync_status,     folders_list,    message_get,
    messages_set_flags, messages_move,   messages_delete, remote_content_allow, request_cancel,
    attachment_save,    attachment_path, attachment_open, app_print,
};

// The main page calls every command of the program but these: no page of the front-end offers
// retrying or withdrawing a queued mail, so no window is given them.
constexpr std::array kNoPageCommands = {outbox_retry, outbox_cancel};

template <std::size_t N>
bool in(const std::array<ipc::Command, N>& set, ipc::Command c) {
  return std::find(set.begin(), set.end(), c) != set.end();
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

std::span<const std::string_view> framework_commands() { return kAllowed; }

bool is_framework_command(std::string_view command) { return command.starts_with(kFrameworkPrefix); }

bool label_matches(std::string_view pattern, std::string_view label) {
  // Iterative glob with back-tracking to the last star.
  std::size_t p = 0, l = 0, star = std::string_view::npos, mark = 0;
  while (l < label.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = l;
    } else if (p < pattern.size() && pattern[p] == label[l]) {
      ++p;
      ++l;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      l = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool window_label_allowed(std::string_view label) {
  return std::any_of(kWindowPatterns.begin(), kWindowPatterns.end(),
                     [&](std::string_view p) { return label_matches(p, label); });
}

WindowKind window_kind(std::string_view label) {
  if (label == "main") return WindowKind::main;
  if (label_matches("compose-*", label)) return WindowKind::compose;
  if (label_matches("message-*", label)) return WindowKind::message;
  return WindowKind::none;
}

bool core_command_allowed(ipc::Command command, std::string_view label) {
  switch (window_kind(label)) {
    case WindowKind::main:
      return !in(kNoPageCommands, command);
    case WindowKind::compose:
      return in(kComposeCommands, command);
    case WindowKind::message:
      return in(kMessageCommands, command);
    case WindowKind::none:
      return false;
  }
  return false;
}

std::string acl_refusal(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

std::optional<std::string> check_framework_command(std::string_view command, std::string_view label,
                                                   bool app_origin) {
  bool known = std::find(kAllowed.begin(), kAllowed.end(), command) != kAllowed.end();
  if (!known || !app_origin || !window_label_allowed(label)) return acl_refusal(command);
  return std::nullopt;
}

bool opener_url_allowed(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return false;
  std::string_view scheme = parsed->scheme();
  if (iequals(scheme, "mailto") || iequals(scheme, "tel")) return true;
  if (iequals(scheme, "http") || iequals(scheme, "https")) {
    return parsed->has_authority() && !parsed->encoded_host().empty();
  }
  return false;
}

std::string opener_refusal(std::string_view url) { return "Not allowed to open url " + std::string(url); }

std::optional<std::string> app_page_url(std::string_view url, std::string_view app_origin) {
  if (url.starts_with(app_origin)) url.remove_prefix(app_origin.size());
  if (url.find_first_of(std::string_view("\0\r\n\\", 4)) != std::string_view::npos) return std::nullopt;
  auto ref = boost::urls::parse_relative_ref(url);
  if (!ref || ref->has_authority()) return std::nullopt;
  // A relative reference may still begin with a scheme-like segment ("javascript:x" is not a
  // relative reference, so it failed above).
  while (url.starts_with('/')) url.remove_prefix(1);
  return std::string(app_origin) + std::string(url);
}

}  // namespace morvane::shell
