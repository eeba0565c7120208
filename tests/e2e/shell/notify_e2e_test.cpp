// The program under a window manager, where focus is real: new-mail notifications (a mock
// notification daemon on the session bus records the Notify calls the program makes when new
// mail arrives while its main window is not focused), and second starts bringing the main
// window forward.
#include <chrono>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "morvane/testing/temp_dir.hpp"
#include "session.hpp"

namespace morvane::e2e {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::vector<std::string> notify_lines(const std::filesystem::path& log) {
  std::ifstream in(log);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);)
    if (line.find(" Notify ") != std::string::npos) out.push_back(line);
  return out;
}

// Polls `ready` every 50 ms for at most `limit`.
template <class F>
bool eventually(F ready, std::chrono::milliseconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (ready()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return ready();
}

// The program's own view of its windows: {main_active, main_iconified, active}.
json focus(ShellSession& s) {
  auto r = s.invoke("e2e_focus");
  return r.size() == 2 && r[0] == "ok" ? r[1] : json::object();
}

bool window_manager_up(const std::vector<std::string>& env) {
  return eventually(
      [&] {
        Child probe({"/usr/bin/xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, env);
        return probe.wait_for(10s) == 0;
      },
      30s);
}

// Minimised until the program sees its main window inactive (asked again while it is not: the
// window manager may still be mapping the window when the first request comes).
bool minimise_main(ShellSession& s) {
  return eventually(
      [&] {
        if (focus(s).value("main_active", true) == false) return true;
        s.post("/window/minimize", json::object());
        std::this_thread::sleep_for(200ms);
        return false;
      },
      60s);
}

// The main window is made inactive by minimising it under a window manager, and the test waits
// for the program itself to report it inactive before any mail arrives.
TEST(Notifications, NewMailWhileUnfocusedCallsNotifyOnce) {
  if (!g_skip_reason.empty()) GTEST_SKIP() << g_skip_reason;
  morvane::testing::TempDir data("morvane-e2e-notify");
  const auto env = shell_environment(data.path());
  const auto log = data.path() / "notify.log";
  Child daemon({"/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon", "-l", log.string()}, env);
  Child bus_name({"/usr/bin/gdbus", "wait", "--session", "--timeout", "60", "org.freedesktop.Notifications"}, env);
  ASSERT_EQ(bus_name.wait_for(70s), 0) << "the mock notification daemon did not come up";

  // The window manager first, so that it manages the main window from its start.
  Child wm({"openbox", "--sm-disable"}, env);
  ASSERT_TRUE(window_manager_up(env)) << "openbox did not start";

  ShellSession s(data.path());
  ASSERT_EQ(s.failure(), "");
  ASSERT_TRUE(s.wait_until("document.readyState === 'complete' && window.morvaneBridge", 30s));
  ASSERT_TRUE(minimise_main(s));

  ASSERT_TRUE(s.execute_async(R"(
      window.__mailNew = [];
      const cb = morvaneBridge.registerCallback((m) => window.__mailNew.push(m.payload));
      morvaneBridge.invoke('plugin:event|listen', {event: 'mail://new', handler: cb}).then(() => done(true), done);)")
                  .value == true);
  auto sent = s.invoke("e2e_mail_new", {{"ids", {4, 5, 6}}});
  ASSERT_EQ(sent, json::array({"ok", nullptr})) << sent;
  std::vector<std::string> lines;
  ASSERT_TRUE(eventually([&] { return !(lines = notify_lines(log)).empty(); }, 30s)) << "no Notify call";
  // The notification is asked for before "mail://new" is emitted, so with the event in the page
  // every notification of it has been sent.
  ASSERT_TRUE(s.wait_until("window.__mailNew.length === 1", 30s));
  lines = notify_lines(log);
  ASSERT_EQ(lines.size(), 1u) << lines.back();
  EXPECT_NE(lines[0].find("\"Morvane\" \"3 new messages\""), std::string::npos) << lines[0];
}

// Every later start brings the minimised main window forward; only a lone mailto: argument also
// reaches the page, once. One start per case, each in a program of its own.
struct SecondStartCase {
  const char* name;
  std::vector<std::string> args;  // after the program path
  json mailto;                    // what the page receives on "app://mailto"
};

void PrintTo(const SecondStartCase& c, std::ostream* os) { *os << c.name; }

class SecondStart : public ::testing::TestWithParam<SecondStartCase> {};

TEST_P(SecondStart, BringsTheMainWindowForward) {
  if (!g_skip_reason.empty()) GTEST_SKIP() << g_skip_reason;
  const SecondStartCase& c = GetParam();
  morvane::testing::TempDir data("morvane-e2e-focus");
  const auto env = shell_environment(data.path());
  Child wm({"openbox", "--sm-disable"}, env);
  ASSERT_TRUE(window_manager_up(env)) << "openbox did not start";
  ShellSession s(data.path());
  ASSERT_EQ(s.failure(), "");
  ASSERT_TRUE(s.wait_until("document.readyState === 'complete' && window.morvaneBridge", 30s));
  ASSERT_TRUE(s.execute_async(R"(
      window.__mailto = [];
      window.__marks = 0;
      const cb = morvaneBridge.registerCallback((m) => window.__mailto.push(m.payload));
      const mark = morvaneBridge.registerCallback(() => window.__marks++);
      Promise.all([morvaneBridge.invoke('plugin:event|listen', {event: 'app://mailto', handler: cb}),
                   morvaneBridge.invoke('plugin:event|listen', {event: 'e2e://mark', handler: mark})])
        .then(() => done(true), done);)")
                  .value == true);
  ASSERT_TRUE(minimise_main(s));
  std::vector<std::string> argv = {kShellBinary};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  Child second(argv, env);
  auto status = second.wait_for(30s);
  ASSERT_TRUE(status) << "the second start did not end";
  EXPECT_EQ(*status, 0);
  // For the mailto the page opens a compose window, which may take the focus from the main one.
  const bool mailto = !c.mailto.empty();
  json seen;
  EXPECT_TRUE(eventually(
      [&] {
        seen = focus(s);
        if (seen.value("main_active", false)) return true;
        const auto active = seen.value("active", json()).is_string() ? seen["active"].get<std::string>() : "";
        return mailto && seen.value("main_iconified", true) == false && active.starts_with("compose-");
      },
      30s))
      << "the main window was not brought forward: " << seen;
  // The second start has ended, so its links were emitted before this mark.
  ASSERT_EQ(s.invoke("e2e_emit", {{"name", "e2e://mark"}, {"json", "{}"}}), json::array({"ok", nullptr}));
  ASSERT_TRUE(s.wait_until("window.__marks === 1", 30s));
  EXPECT_EQ(s.execute("return window.__mailto;").value, c.mailto);
}

INSTANTIATE_TEST_SUITE_P(
    Starts, SecondStart,
    ::testing::Values(SecondStartCase{"NonMailtoUrl", {"https://example.org/"}, json::array()},
                      SecondStartCase{"TwoMailtoArguments", {"mailto:x@y", "mailto:z@w"}, json::array()},
                      SecondStartCase{"LoneMailto", {"MAILTO:A@b"}, json::array({{{"url", "MAILTO:A@b"}}})}),
    [](const ::testing::TestParamInfo<SecondStartCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace morvane::e2e
