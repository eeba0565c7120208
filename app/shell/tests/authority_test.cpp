// The command authority of the pages, the opener's scope and the pages a window may show.
#include <gtest/gtest.h>

#include "morvane/shell/authority.hpp"

namespace morvane::shell {
namespace {

// The labels are matched whole and by case: compose- and message- take any ending, even none, but
// need the dash, while main must stand alone.
TEST(Authority, WindowLabelPatterns) {
  struct Case {
    const char* label;
    bool allowed;
  };
  const Case cases[] = {
      {"main", true},         {"mainx", false},       {"compose-", true},    {"compose", false},
      {"compose-7f3a", true}, {"message-1-2", true},  {"message-", true},    {"Main", false},
      {"", false},            {"xmain", false},       {"main-1", false},     {"messages-1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(window_label_allowed(c.label), c.allowed) << c.label;
}

// The first argument is the pattern, the second the label. axxbyy fails because the pattern must
// reach the end of the label with its c, and in a** both stars stand for nothing.
TEST(Authority, GlobStarMatchesAnyRun) {
  EXPECT_TRUE(label_matches("a*b*c", "abc"));
  EXPECT_TRUE(label_matches("a*b*c", "axxbyyc"));
  EXPECT_FALSE(label_matches("a*b*c", "axxbyy"));
  EXPECT_TRUE(label_matches("*", ""));
  EXPECT_FALSE(label_matches("", "x"));
  EXPECT_TRUE(label_matches("a**", "a"));
}

// check_framework_command() gives nullopt when the call may go on and the refusal text otherwise.
// Label and origin must both be right: each is made wrong in turn with the other kept good.
TEST(Authority, OnlyTheFrontEndsCommandsAreAllowed) {
  for (auto cmd : framework_commands()) {
    for (const char* label : {"main", "compose-1", "message-3-4"}) {
      EXPECT_EQ(check_framework_command(cmd, label, true), std::nullopt) << cmd << " " << label;
    }
    // Not from a window outside the patterns, nor from a page of another origin.
    EXPECT_EQ(check_framework_command(cmd, "other", true), acl_refusal(cmd));
    EXPECT_EQ(check_framework_command(cmd, "main", false), acl_refusal(cmd));
  }
  // Pins the size of the list, so a command added to it fails here until the number is changed on
  // purpose.
  EXPECT_EQ(framework_commands().size(), 20u);
  // Besides commands left off the list, near misses: a trailing space, a capital letter and the
  // bare prefix show that names are compared exactly.
  const char* refused[] = {
      "plugin:window|maximize", "plugin:window|set_size", "plugin:window|hide", "plugin:window|minimize",
      "plugin:window|center", "plugin:opener|open_path", "plugin:opener|reveal_item_in_dir",
      "plugin:updater|check", "plugin:updater|download", "plugin:updater|install",
      "plugin:updater|download_and_install", "plugin:image|from_path", "plugin:webview|internal_toggle_devtools",
      "plugin:event|emit", "plugin:notification|notify", "plugin:tray|new", "plugin:path|resolve",
      "plugin:event|listen ", "plugin:Event|listen", "plugin:",
  };
  for (const char* cmd : refused) {
    // Spelled out rather than taken from acl_refusal(), so that the wording itself is checked.
    EXPECT_EQ(check_framework_command(cmd, "main", true), std::string("Command ") + cmd + " not allowed by ACL");
  }
  // The prefix alone decides, whether or not such a command exists, and its case counts.
  EXPECT_TRUE(is_framework_command("plugin:x|y"));
  EXPECT_FALSE(is_framework_command("messages_page"));
  EXPECT_FALSE(is_framework_command("Plugin:window|close"));
}

TEST(Authority, EachWindowKindCallsOnlyItsPagesCommands) {
  using enum ipc::Command;
  struct Case {
    const char* label;
    ipc::Command command;
    bool allowed;
  };
  // Labels outside the patterns, such as compose, messages-1 and the empty one, are refused even
  // commands that a window with a proper label may call.
  const Case cases[] = {
      {"message-1-2", message_get, true},          {"message-1-2", messages_move, true},
      {"message-1-2", attachment_save, true},      {"message-1-2", remote_content_allow, true},
      {"message-1-2", settings_get, true},         {"message-1-2", settings_set, false},
      {"message-1-2", account_add, false},         {"message-1-2", account_update, false},
      {"message-1-2", account_remove, false},      {"message-1-2", compose_send, false},
      {"message-1-2", import_commit, false},       {"message-1-2", update_restart, false},
      {"message-1-2", search, false},              {"message-", contact_delete, false},
      {"compose-7f3a", draft_save, true},          {"compose-7f3a", compose_send, true},
      {"compose-7f3a", compose_stage_bytes, true}, {"compose-7f3a", recipients_suggest, true},
      {"compose-7f3a", settings_set, false},       {"compose-7f3a", account_remove, false},
      {"compose-7f3a", messages_delete, false},    {"compose-7f3a", attachment_open, false},
      {"compose", draft_save, false},              {"messages-1", message_get, false},
      {"mainx", account_list, false},              {"other", account_list, false},
      {"", message_get, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core_command_allowed(c.command, c.label), c.allowed) << c.label << " " << ipc::command_name(c.command);
  }
  // The main window: every command its page calls, which is all but the two no page calls.
  for (std::size_t i = 0; i < ipc::kCommandCount; ++i) {
    // Goes through the commands by value, so a new one is expected to be open to the main window
    // unless it is added to the exceptions below.
    auto c = static_cast<ipc::Command>(i);
    const bool called = c != outbox_retry && c != outbox_cancel;
    EXPECT_EQ(core_command_allowed(c, "main"), called) << ipc::command_name(c);
    if (!called) {
      EXPECT_FALSE(core_command_allowed(c, "compose-1")) << ipc::command_name(c);
      EXPECT_FALSE(core_command_allowed(c, "message-1-2")) << ipc::command_name(c);
    }
  }
}

TEST(Authority, OpenerScope) {
  struct Case {
    const char* url;
    bool allowed;
  };
  // The table lets four schemes through: http, https, mailto and tel, with HTTP in capitals too.
  // The web ones need // and a host, and a space in front or inside the host refuses the address.
  const Case cases[] = {
      {"https://example.com/a?b#c", true},
      {"HTTP://EXAMPLE.COM/", true},
      {"http://127.0.0.1:8080/", true},
      {"mailto:a@example.com?subject=x", true},
      {"tel:+441234567", true},
      {"https://user:pw@example.com/", true},  // a user part is still an https URL
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"data:text/html,<b>x</b>", false},
      {"example.com/path", false},  // no scheme
      {"//example.com/", false},
      {"https:example.com", false},  // no host
      {"https://", false},
      {" https://example.com/", false},
      {"https://exa mple.com/", false},
      {"ftp://example.com/", false},
      {"mailto", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(opener_url_allowed(c.url), c.allowed) << c.url;
  EXPECT_EQ(opener_refusal("file:///etc/passwd"), "Not allowed to open url file:///etc/passwd");
}

TEST(Authority, WindowsShowOnlyTheProgramsPages) {
  constexpr std::string_view origin = "morvane-app://localhost/";
  struct Case {
    const char* url;
    std::optional<std::string> page;
  };
  const Case cases[] = {
      {"message.html#account=1&id=2", "morvane-app://localhost/message.html#account=1&id=2"},
      {"/compose.html#req=%7B%7D", "morvane-app://localhost/compose.html#req=%7B%7D"},
      {"morvane-app://localhost/index.html", "morvane-app://localhost/index.html"},
      {"https://example.com/", std::nullopt},
      {"//example.com/x", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"morvane://localhost/blob", std::nullopt},
      {"index.html\nx", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(app_page_url(c.url, origin), c.page) << c.url;
}

}  // namespace
}  // namespace morvane::shell
