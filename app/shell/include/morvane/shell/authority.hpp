// The command authority of the program's pages: which framework commands ("plugin:{plugin}|
// {command}") a window may call, and which URLs the opener may hand to the desktop. Fixed at
// build time; pure and safe from any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "morvane/ipc/dispatch.hpp"

namespace morvane::shell {

inline constexpr std::string_view kFrameworkPrefix = "plugin:";

// The framework commands the front-end calls; every other "plugin:" name is refused.
std::span<const std::string_view> framework_commands();

bool is_framework_command(std::string_view command);

// A glob over a window label: "*" matches any run of characters, the empty one included.
bool label_matches(std::string_view pattern, std::string_view label);

// Whether a window with this label may call framework commands ("main", "compose-*",
// "message-*").
bool window_label_allowed(std::string_view label);

// The kind of window a label names: "main", "compose-*", "message-*"; any other label is none.
enum class WindowKind { main, compose, message, none };
WindowKind window_kind(std::string_view label);

// Whether a page in the window `label` may call the program's command `command`: the main window
// every one, a compose or message window those its page calls, any other window none. Refused
// calls are answered acl_refusal(name).
bool core_command_allowed(ipc::Command command, std::string_view label);

// "Command {name} not allowed by ACL".
std::string acl_refusal(std::string_view command);

// The refusal text when a page on the app origin (`app_origin`) in the window `label` may not
// call the framework command `command`; nothing when it may.
std::optional<std::string> check_framework_command(std::string_view command, std::string_view label,
                                                   bool app_origin);

// Whether the opener may hand `url` to the desktop's default handler: a parsed URL whose scheme
// is mailto or tel, or http or https with a host. Never matched as text.
bool opener_url_allowed(std::string_view url);

// "Not allowed to open url {url}".
std::string opener_refusal(std::string_view url);

// The address of a page a window may be created with: `url` is a path relative to the app
// origin (fragment and query kept) or an address already under it; nothing for anything else
// (another scheme, a host, a NUL or a line break).
std::optional<std::string> app_page_url(std::string_view url, std::string_view app_origin);

}  // namespace morvane::shell
