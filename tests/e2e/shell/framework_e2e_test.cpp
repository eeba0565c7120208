// The framework services in the real web view: windows, events, close requests, drops, dialogs,
// the opener and the geometry, driven through WebDriver over the real program.
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "morvane/testing/temp_dir.hpp"
#include "session.hpp"

namespace morvane::e2e {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A file that doesn't exist yet reads as an empty string rather than an error, which lets the
// opener test poll for its record file with this.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class Framework : public ::testing::Test {
 protected:
  // Kept apart from start() so that derived fixtures can change the environment before the program
  // is launched.
  void SetUp() override {
    if (!g_skip_reason.empty()) GTEST_SKIP() << g_skip_reason;
    start();
  }
  // A failed ASSERT leaves only this function, but gtest counts it as a fatal failure in SetUp and
  // doesn't run the test body.
  void start() {
    session_.emplace(data_.path());
    ASSERT_EQ(session_->failure(), "");
    // Every helper below calls through morvaneBridge, so nothing may be invoked until the page has
    // loaded and the bridge is there.
    ASSERT_TRUE(session_->wait_until("document.readyState === 'complete' && window.morvaneBridge", 30s));
    // Taken while the first window is still the current one. back_to_main() relies on it after a
    // test has moved to another window or closed one.
    main_handle_ = s().get("/window").value.get<std::string>();
  }

  ShellSession& s() { return *session_; }

  // A call from the current window's page: ["ok", value] or ["err", value].
  json invoke(const std::string& cmd, const json& args = json::object()) {
    // Both outcomes of the promise go through done, so a refused command comes back as an ordinary
    // value such as ["err", "Not allowed to drag /etc/passwd"], and r.ok() is false only if the
    // script call itself failed.
    auto r = s().execute_async(
        "morvaneBridge.invoke(arguments[0], arguments[1]).then((v) => done(['ok', v]), (e) => done(['err', e]));",
        json::array({cmd, args}));
    EXPECT_TRUE(r.ok()) << cmd << ": " << r.error();
    return r.value;
  }

  // A call that ends the current window: WebDriver's answer would race the window's end, so the
  // effect is what the caller checks.
  void invoke_and_leave(const std::string& cmd) {
    // The timer lets the script return true first and makes the call 100 ms later. The promise's
    // result is dropped, so a refusal shows only as a missing effect.
    auto r = s().execute("setTimeout(() => morvaneBridge.invoke(arguments[0]), 100); return true;", json::array({cmd}));
    EXPECT_TRUE(r.ok()) << cmd << ": " << r.error();
  }

  // Keys in extra replace the defaults: the geometry test passes width 420 and height 300 and gets
  // those instead of 640 by 480.
  json open_window(const std::string& label, const std::string& url, const json& extra = json::object()) {
    json options = {{"label", label}, {"url", url}, {"title", label}, {"width", 640}, {"height", 480}};
    options.update(extra);
    return invoke("plugin:webview|create_webview_window", {{"options", options}});
  }

  // Makes the window labelled `label` WebDriver's current one, once its page is up.
  bool switch_to(const std::string& label) {
    // Handles say nothing about labels, so each pass enters every window and asks its page. The
    // pauses alone allow about 10 s for a new window to appear. After a false return the current
    // window may be any of those tried.
    for (int attempt = 0; attempt < 100; ++attempt) {
      for (const auto& h : s().get("/window/handles").value) {
        // A window may close between the listing and the switch, so a handle that can't be entered
        // is passed over.
        if (!s().post("/window", {{"handle", h}}).ok()) continue;
        // Null while the bridge isn't there yet. It equals no label, so the window is tried again
        // on the next pass.
        auto r = s().execute("return window.morvaneBridge ? morvaneBridge.label : null;");
        if (r.ok() && r.value == label && s().wait_until("document.readyState === 'complete'", 10s)) return true;
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  // Needed after the current window has closed, because WebDriver commands, and so invoke(), need
  // a window that still exists.
  void back_to_main() { ASSERT_TRUE(s().post("/window", {{"handle", main_handle_}}).ok()); }

  // Asked through the current window's page. An error becomes a JSON null, which equals no
  // expected list, so wait_for_labels() keeps polling.
  json labels() {
    auto r = invoke("plugin:window|get_all_windows");
    return r[0] == "ok" ? r[1] : json();
  }
  // Windows close asynchronously, hence up to 100 tries 50 ms apart, about 5 s. The comparison is
  // exact, order included.
  bool wait_for_labels(const json& want) {
    for (int i = 0; i < 100; ++i) {
      if (labels() == want) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Declared before session_ so that it is destroyed after it: the session goes first, then the
  // folder it was started on.
  testing::TempDir data_{"morvane-e2e"};
  std::optional<ShellSession> session_;
  std::string main_handle_;
};

TEST_F(Framework, WindowsOpenAreListedAndClose) {
  EXPECT_EQ(open_window("message-1-2", "message.html#account=1&id=2"), json::array({"ok", nullptr}));
  // The same label again is an error, and the first window stays as it is. The list below, with
  // one entry for it, confirms that.
  EXPECT_EQ(open_window("message-1-2", "message.html#account=1&id=2"),
            json::array({"err", "a window with label `message-1-2` already exists"}));
  // An address outside the app is refused, and the list that follows shows that no window was left
  // behind for it.
  EXPECT_EQ(open_window("message-3-4", "https://example.com/")[0], "err");
  EXPECT_EQ(labels(), json::array({"main", "message-1-2"}));

  ASSERT_TRUE(switch_to("message-1-2"));
  // The relative address given at opening is resolved against the app's own origin, with its
  // fragment kept.
  EXPECT_EQ(s().get("/url").value, "morvane-app://localhost/message.html#account=1&id=2");
  EXPECT_EQ(invoke("plugin:window|set_title", {{"value", "Re: hello"}}), json::array({"ok", nullptr}));
  EXPECT_EQ(s().get("/title").value.is_string(), true);
  invoke_and_leave("plugin:window|close");
  back_to_main();
  EXPECT_TRUE(wait_for_labels(json::array({"main"})));
  // The label list is the program's view and the handles are WebDriver's. Checking both shows that
  // the web view went away too.
  EXPECT_EQ(s().get("/window/handles").value.size(), 1u);
}

TEST_F(Framework, CloseRequestHandlersDecide) {
  // The page's close-request wrapper: the window is destroyed after the handler unless the
  // handler stopped it or failed.
  const std::string wrapper = R"(
    const mode = arguments[0];
    window.__closeAsked = 0;
    const cb = morvaneBridge.registerCallback(async () => {
      window.__closeAsked++;
      let prevented = false;
      try {
        if (mode === 'throw') throw new Error('the draft could not be closed');
        if (mode === 'prevent') prevented = true;
      } catch (e) {
        return;
      }
      if (!prevented) await morvaneBridge.invoke('plugin:window|destroy');
    });
    morvaneBridge.invoke('plugin:event|listen',
        {event: 'window://close-requested', target: {kind: 'Window', label: morvaneBridge.label}, handler: cb})
      .then(() => done(true), (e) => done(e));
  )";
  // Each round must end with only main open, since the next one compares the whole list. In
  // "prevent" the flag stops the destroy call, in "throw" the catch returns before it, and in
  // "complete" the handler destroys the window itself.
  for (const std::string mode : {"prevent", "throw", "complete"}) {
    SCOPED_TRACE(mode);
    // A compose window's rights, on a page with no close handler of its own (the compose page
    // has one).
    const std::string label = "compose-" + mode;
    ASSERT_EQ(open_window(label, "message.html#account=1&id=2"), json::array({"ok", nullptr}));
    ASSERT_TRUE(switch_to(label));
    // The script answers true only once the listener is registered, so the close request below
    // can't come before it.
    ASSERT_EQ(s().execute_async(wrapper, json::array({mode})).value, true);
    invoke_and_leave("plugin:window|close");
    // The window is gone in this mode, and its __closeAsked counter with it, so only the list of
    // labels can be checked.
    if (mode == "complete") {
      back_to_main();
      EXPECT_TRUE(wait_for_labels(json::array({"main"})));
      continue;
    }
    EXPECT_TRUE(s().wait_until("window.__closeAsked === 1"));
    // The window must still be there after the handler has run. The pause gives a wrong, late
    // destruction time to show.
    std::this_thread::sleep_for(300ms);
    back_to_main();
    // The later window comes first here because the list is expected in label order:
    // "compose-prevent" sorts before "main".
    EXPECT_EQ(labels(), json::array({label, "main"}));
    ASSERT_TRUE(switch_to(label));
    // Destroy ends the window without the handler having a say; a close would be stopped again by
    // the same handler.
    invoke_and_leave("plugin:window|destroy");
    back_to_main();
    EXPECT_TRUE(wait_for_labels(json::array({"main"})));
  }
}

TEST_F(Framework, EventsReachEveryListenerOnceAndInOrder) {
  const std::string listen = R"(
    window.__got = [];
    const cb = morvaneBridge.registerCallback((m) => window.__got.push(m));
    morvaneBridge.invoke('plugin:event|listen', {event: 'test://x', target: {kind: 'Any'}, handler: cb})
      .then((id) => done(id), (e) => done(e));
  )";
  // A successful listen resolves to a numeric id, the one unlisten takes. An error would arrive
  // through the same done but not as a number.
  ASSERT_TRUE(s().execute_async(listen).value.is_number());
  ASSERT_EQ(open_window("message-5-6", "message.html#account=5&id=6"), json::array({"ok", nullptr}));
  ASSERT_TRUE(switch_to("message-5-6"));
  ASSERT_TRUE(s().execute_async(listen).value.is_number());
  // An unsubscription made before its listen resolved: undone as soon as it resolves.
  auto early = s().execute_async(R"(
    window.__early = 0;
    const cb = morvaneBridge.registerCallback(() => window.__early++);
    let cancelled = false, undo = null;
    morvaneBridge.invoke('plugin:event|listen', {event: 'test://x', handler: cb}).then((eventId) => {
      undo = () => morvaneBridge.invoke('plugin:event|unlisten', {event: 'test://x', eventId});
      if (cancelled) undo().then(() => done(true), (e) => done(e));
    });
    cancelled = true;  // the page's unsubscribe, called at once
  )");
  // The flag is set in the same run of the script, before any then callback can start, so the
  // callback finds it set and unsubscribes at once. True arrives only after unlisten has resolved,
  // so the emit below comes after the removal.
  ASSERT_EQ(early.value, true) << early.value;

  // The payload is sent as JSON text and must reach the listeners parsed, as the object {"n": 1}.
  EXPECT_EQ(invoke("e2e_emit", {{"name", "test://x"}, {"json", R"({"n":1})"}}), json::array({"ok", nullptr}));
  ASSERT_TRUE(s().wait_until("window.__got.length >= 1"));
  // The wait above ends at the first event. This pause lets a duplicate arrive, so that the size
  // check can catch it.
  std::this_thread::sleep_for(200ms);
  auto got = s().execute("return [window.__got, window.__early];").value;
  ASSERT_EQ(got[0].size(), 1u) << got;
  EXPECT_EQ(got[0][0]["event"], "test://x");
  EXPECT_EQ(got[0][0]["payload"], json({{"n", 1}}));
  EXPECT_EQ(got[1], 0);
  back_to_main();
  ASSERT_TRUE(s().wait_until("window.__got.length >= 1"));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(s().execute("return window.__got.map((m) => m.payload);").value, json::array({{{"n", 1}}}));

  // A burst arrives whole and in order.
  EXPECT_EQ(invoke("e2e_emit_burst", {{"name", "test://x"}, {"count", 1000}, {"size", 20}})[0], "ok");
  // One event from before plus the 1000 of the burst.
  ASSERT_TRUE(s().wait_until("window.__got.length >= 1001"));
  // slice(1) drops the earlier {"n": 1}, so the burst's seq values 0 to 999 must match their
  // indexes. The expression gives the length if the order holds and false if not, so one
  // comparison checks both order and count.
  EXPECT_EQ(s().execute("return window.__got.slice(1).every((m, i) => m.payload.seq === i) && window.__got.length;").value,
            1001);
  ASSERT_TRUE(switch_to("message-5-6"));
  ASSERT_TRUE(s().wait_until("window.__got.length >= 1001"));
  // Zero means that the order holds and the cancelled listener never ran. A wrong order gives
  // false, which doesn't equal 0 in a JSON comparison.
  EXPECT_EQ(s().execute("return window.__got.slice(1).every((m, i) => m.payload.seq === i) && window.__early;").value, 0);
}

TEST_F(Framework, ADropReportsItsFilesAndGrantsThemToThatWindowOnly) {
  testing::TempDir files{"morvane-drop"};
  // Paths are compared as text, so links in the temporary folder's path are resolved first.
  auto dir = std::filesystem::canonical(files.path());
  std::ofstream(dir / "one.ics") << "BEGIN:VCALENDAR\r\n";
  std::ofstream(dir / "two words.vcf") << "BEGIN:VCARD\r\n";
  json paths = json::array({(dir / "one.ics").string(), (dir / "two words.vcf").string()});
  auto r = s().execute_async(R"(
    window.__drops = [];
    const cb = morvaneBridge.registerCallback((m) => window.__drops.push(m.payload));
    morvaneBridge.invoke('plugin:event|listen',
        {event: 'window://drag-drop', target: {kind: 'WebviewWindow', label: 'main'}, handler: cb})
      .then(() => morvaneBridge.invoke('e2e_drop', {paths: arguments[0], x: 30, y: 40}))
      .then(() => done(true), (e) => done(e));
  )",
                             json::array({paths}));
  ASSERT_EQ(r.value, true) << r.value;
  // Waits for at least three, then the size check below rejects any extra one.
  ASSERT_TRUE(s().wait_until("window.__drops.length >= 3"));
  auto drops = s().execute("return window.__drops;").value;
  ASSERT_EQ(drops.size(), 3u) << drops;
  // One simulated drop gives three events, each one pixel further on: 30,40 then 31,41 then 32,42.
  // The "over" event carries no paths.
  EXPECT_EQ(drops[0], json({{"type", "enter"}, {"paths", paths}, {"position", {{"x", 30}, {"y", 40}}}}));
  EXPECT_EQ(drops[1], json({{"type", "over"}, {"position", {{"x", 31}, {"y", 41}}}}));
  EXPECT_EQ(drops[2], json({{"type", "drop"}, {"paths", paths}, {"position", {{"x", 32}, {"y", 42}}}}));
  EXPECT_EQ(invoke("e2e_grants", {{"label", "main"}}), json::array({"ok", paths}));
  // No window with this label is open here; the answer is an empty list, not an error.
  EXPECT_EQ(invoke("e2e_grants", {{"label", "compose-1"}}), json::array({"ok", json::array()}));
}

TEST_F(Framework, DialogsAnswerAndGrantWhatWasChosen) {
  testing::TempDir files{"morvane-dialog"};
  auto dir = std::filesystem::canonical(files.path());
  std::ofstream(dir / "a.txt") << "a";
  std::ofstream(dir / "b.txt") << "b";
  const std::string a = (dir / "a.txt").string(), b = (dir / "b.txt").string(), out = (dir / "out.pdf").string();
  // Answers are used up in order, one per dialog, so the six dialogs below must keep this
  // sequence: two files, one file, a save path, a cancel, then true and false for the two
  // questions.
  ASSERT_EQ(invoke("e2e_dialog_answers", {{"answers", json::array({json::array({a, b}), json::array({a}), out, nullptr,
                                                                   true, false})}})[0],
            "ok");
  EXPECT_EQ(invoke("plugin:dialog|open", {{"options", {{"title", "Attach files"}, {"multiple", true}}}}),
            json::array({"ok", json::array({a, b})}));
  // Without "multiple" the result is a bare string, although the scripted answer is a list of one.
  EXPECT_EQ(invoke("plugin:dialog|open", {{"options", {{"title", "One"}}}}), json::array({"ok", a}));
  EXPECT_EQ(invoke("plugin:dialog|save", {{"options", {{"title", "Save attachment"}, {"defaultPath", "out.pdf"}}}}),
            json::array({"ok", out}));
  // A cancelled dialog is a success with null, not an error.
  EXPECT_EQ(invoke("plugin:dialog|open", {{"options", {{"multiple", true}}}}), json::array({"ok", nullptr}));
  json ask = {{"title", "This attachment can run programs"},
              {"message", "Open it?"},
              {"kind", "warning"},
              {"buttons", {{"OkCancelCustom", {"Open anyway", "Cancel"}}}}};
  // The page gets the label of the chosen button rather than a boolean: true gives "Open anyway",
  // false gives "Cancel".
  EXPECT_EQ(invoke("plugin:dialog|message", ask), json::array({"ok", "Open anyway"}));
  EXPECT_EQ(invoke("plugin:dialog|message", ask), json::array({"ok", "Cancel"}));
  // The file a was chosen twice but is listed once, and the save path isn't among the grants.
  EXPECT_EQ(invoke("e2e_grants", {{"label", "main"}}), json::array({"ok", json::array({a, b})}));
  EXPECT_EQ(invoke("plugin:path|join", {{"paths", {dir.string(), "c.txt"}}}),
            json::array({"ok", (dir / "c.txt").string()}));
}

TEST_F(Framework, EveryOtherFrameworkCommandIsRefused) {
  for (const char* cmd : {"plugin:window|minimize", "plugin:window|maximize", "plugin:window|hide",
                          "plugin:opener|open_path", "plugin:updater|check", "plugin:image|from_path"}) {
    EXPECT_EQ(invoke(cmd), json::array({"err", std::string("Command ") + cmd + " not allowed by ACL"}));
  }
  // A drag-out of a file the window was never given.
  EXPECT_EQ(invoke("plugin:drag|start_drag", {{"item", {"/etc/passwd"}}, {"image", "/etc/passwd"}, {"options", json::object()}}),
            json::array({"err", "Not allowed to drag /etc/passwd"}));
}

// The opener hands allowed URLs to the desktop's handler: a recording one, made the default in a
// private data folder.
class Opener : public Framework {
 protected:
  void SetUp() override {
    if (!g_skip_reason.empty()) GTEST_SKIP() << g_skip_reason;
    auto apps = data_.path() / "applications";
    auto config = data_.path() / "config";
    std::filesystem::create_directories(apps);
    std::filesystem::create_directories(config);
    record_ = data_.path() / "opened.txt";
    auto script = data_.path() / "record.sh";
    // printf '%s' adds no newline, so the record can be compared with the address exactly. The
    // temporary stream closes at the end of the statement, before anything runs the script.
    std::ofstream(script) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << record_.string() << "'\n";
    ::chmod(script.c_str(), 0700);
    std::ofstream(apps / "morvane-e2e-recorder.desktop")
        << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << script.string()
        << " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;\nNoDisplay=true\n";
    // xdg-mime finds the desktop entry in the applications folder under XDG_DATA_HOME and writes
    // the default under XDG_CONFIG_HOME, so the user's own settings stay untouched.
    std::string cmd = "XDG_DATA_HOME='" + data_.path().string() + "' XDG_CONFIG_HOME='" + config.string() +
                      "' xdg-mime default morvane-e2e-recorder.desktop x-scheme-handler/https";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // Copied into a string because the setenv below may invalidate the pointer that getenv
    // returned.
    const char* old = std::getenv("XDG_CONFIG_HOME");
    if (old) old_config_ = old;
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    start();
  }
  void TearDown() override {
    if (old_config_) {
      ::setenv("XDG_CONFIG_HOME", old_config_->c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
  }
  std::filesystem::path record_;
  std::optional<std::string> old_config_;
};

TEST_F(Opener, AllowedUrlsReachTheDefaultHandlerAndOthersAreRefused) {
  EXPECT_EQ(invoke("plugin:opener|open_url", {{"url", "file:///etc/passwd"}}),
            json::array({"err", "Not allowed to open url file:///etc/passwd"}));
  EXPECT_EQ(invoke("plugin:opener|open_url", {{"url", "javascript:alert(1)"}}),
            json::array({"err", "Not allowed to open url javascript:alert(1)"}));
  EXPECT_EQ(invoke("plugin:opener|open_url", {{"url", "https://example.invalid/"}}), json::array({"ok", nullptr}));
  // The command answers without waiting for the handler, so the record is polled for up to about 5
  // s.
  for (int i = 0; i < 100 && read_file(record_).empty(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(read_file(record_), "https://example.invalid/");
}

// Geometry in physical pixels, at scale 1 and with GDK_SCALE=2.
class Geometry : public Framework, public ::testing::WithParamInterface<int> {
 protected:
  // GTK reads GDK_SCALE when it starts, so it has to be set before start().
  void SetUp() override {
    if (!g_skip_reason.empty()) GTEST_SKIP() << g_skip_reason;
    ::setenv("GDK_SCALE", std::to_string(GetParam()).c_str(), 1);
    start();
  }
  // The environment belongs to the whole test process, so a scale left behind would reach the
  // programs of later tests.
  void TearDown() override { ::unsetenv("GDK_SCALE"); }
};

TEST_P(Geometry, IsReportedInPhysicalPixels) {
  const int scale = GetParam();
  // Size and position are given in logical pixels. At scale 2 the window must report 840 by 600 at
  // 120,100.
  ASSERT_EQ(open_window("message-7-8", "message.html#account=7&id=8",
                        {{"width", 420}, {"height", 300}, {"x", 60}, {"y", 50}}),
            json::array({"ok", nullptr}));
  ASSERT_TRUE(switch_to("message-7-8"));
  EXPECT_EQ(invoke("plugin:window|scale_factor"), json::array({"ok", scale}));
  EXPECT_EQ(invoke("plugin:window|inner_size"), json::array({"ok", {{"width", 420 * scale}, {"height", 300 * scale}}}));
  EXPECT_EQ(invoke("plugin:window|outer_position"), json::array({"ok", {{"x", 60 * scale}, {"y", 50 * scale}}}));
  EXPECT_EQ(invoke("plugin:window|is_maximized"), json::array({"ok", false}));
}

INSTANTIATE_TEST_SUITE_P(Scales, Geometry, ::testing::Values(1, 2));

}  // namespace
}  // namespace morvane::e2e
