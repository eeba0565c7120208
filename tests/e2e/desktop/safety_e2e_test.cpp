// What a hostile page or message cannot do in the real program: a frame of another origin
// calls nothing, a message body runs no script, and blocked remote content loads nothing.
#include <gtest/gtest.h>

#include "desktop.hpp"

namespace morvane::e2e {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// From inside a frame: every way it has to the program, and what each gave.
constexpr const char* kFrameAttempts = R"(
  const out = {};
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.morvane;
  const post = (m) => handler ? handler.postMessage(m).then((v) => String(v), (e) => 'threw ' + e) : Promise.resolve('no handler');
  const parentBridge = () => { try { return window.parent.morvaneBridge || null; } catch (e) { return null; } };
  (async () => {
    out.post = await post({cmd: 'account_list', json: '{}'});
    out.postWithKey = await post({cmd: 'account_list', json: '{}', key: 'guessed'});
    out.own = window.morvaneBridge ? await window.morvaneBridge.invoke('account_list').then(() => 'answered', () => 'refused') : 'none';
    const p = parentBridge();
    out.parent = p ? await p.invoke('account_list').then(() => 'answered', () => 'refused') : 'unreachable';
    return out;
  })().then(done, (e) => done({error: String(e)}));)";

// A frame of another origin than the app's (an opaque one: sandboxed without same-origin) is
// put in the main page; its scripts run (the driver's), and none of them reaches a command. The
// same frame with the app's origin does reach the bridge, which shows the attempts can succeed.
TEST_F(Desktop, AFrameOfAnotherOriginCannotCallAnyCommand) {
  struct Case {
    const char* sandbox;
    bool same_origin;
  };
  for (const Case c : {Case{"allow-scripts", false}, Case{"allow-scripts allow-same-origin", true}}) {
    SCOPED_TRACE(c.sandbox);
    back_to_main();
    auto made = s().execute(R"(
      document.getElementById('e2e-frame')?.remove();
      const f = document.createElement('iframe');
      f.id = 'e2e-frame';
      f.setAttribute('sandbox', arguments[0]);
      f.srcdoc = '<!DOCTYPE html><p>framed</p>';
      document.body.append(f);
      return true;)",
                            json::array({c.sandbox}));
    ASSERT_TRUE(made.ok()) << made.error();
    ASSERT_TRUE(s().wait_until("document.getElementById('e2e-frame').contentWindow && "
                               "document.getElementById('e2e-frame').contentWindow.length === 0"));
    std::this_thread::sleep_for(200ms);
    auto frame = s().execute("return document.getElementById('e2e-frame');");
    ASSERT_TRUE(frame.ok()) << frame.error();
    ASSERT_TRUE(s().post("/frame", {{"id", frame.value}}).ok());
    auto r = s().execute_async(kFrameAttempts);
    ASSERT_TRUE(s().post("/frame/parent", json::object()).ok());
    ASSERT_TRUE(r.ok()) << r.error();
    const json& got = r.value;
    for (const char* way : {"post", "postWithKey"}) {
      const std::string answer = got[way];
      EXPECT_TRUE(answer == "no handler" || answer == "0\"ipc refused outside the app origin\"") << way << ": " << got;
    }
    EXPECT_EQ(got["own"], "none") << got;
    EXPECT_EQ(got["parent"], c.same_origin ? "answered" : "unreachable") << got;
  }
  s().execute("document.getElementById('e2e-frame')?.remove(); return true;");
}

class Hostile : public Desktop {
 protected:
  // The first message of the main list, read in the reading pane with `html` as its body.
  void read_first_with_body(const std::string& html) {
    ASSERT_TRUE(wait_for_list());
    first_ = newest_in_largest_inbox();
    ok("e2e_message_html", {{"account_id", first_["account_id"]}, {"id", first_["id"]}, {"html", html}});
    ASSERT_TRUE(read_row(0, first_["subject"].get<std::string>())) << "the reading pane did not show " << first_;
    // Read from inside the frame, as its content sees itself.
    bool shown = false;
    for (int i = 0; i < 75 && !shown; ++i) {
      if (enter_body_frame()) {
        auto text = s().execute("return document.body ? document.body.innerText : '';");
        shown = text.ok() && text.value.is_string() && text.value.get<std::string>().find("BODYMARK") != std::string::npos;
        s().post("/frame/parent", json::object());
      }
      if (!shown) std::this_thread::sleep_for(200ms);
    }
    ASSERT_TRUE(shown) << "the body frame did not show the message";
  }
  json first_;
};

TEST_F(Hostile, AMessageBodyRunsNoScriptAndCallsNothing) {
  const std::string html =
      "<p>BODYMARK</p>"
      "<script>top.__hit = 'script'; parent.morvaneBridge.invoke('messages_delete', {})</script>"
      "<img src=\"x:nothing\" onerror=\"top.__hit = 'onerror'\">"
      "<svg onload=\"top.__hit = 'svg'\"></svg>"
      "<body onload=\"top.__hit = 'body'\"><div onmouseover=\"top.__hit = 'hover'\" id=h>hover</div>"
      "<a id=j href=\"javascript:top.__hit='link'\">link</a>"
      "<iframe srcdoc=\"&lt;script&gt;top.__hit='inner'&lt;/script&gt;\"></iframe>";
  read_first_with_body(html);
  // The frame's own elements, driven for real: a hover and a click.
  ASSERT_TRUE(enter_body_frame()) << "could not enter the body frame";
  click("#h");
  click("#j");
  ASSERT_TRUE(s().post("/frame/parent", json::object()).ok());
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(s().execute("return window.__hit === undefined ? null : window.__hit;").value, nullptr);
  // The message is still there: nothing was called.
  auto again = invoke("message_get", {{"account_id", first_["account_id"]}, {"id", first_["id"]}});
  EXPECT_EQ(again[0], "ok") << again;
  EXPECT_EQ(s().get("/url").value, "morvane-app://localhost/index.html");
}

// Script placed in the body frame (by the driver, standing in for a fault of the engine's
// sandbox) reaches neither the page, its bridge nor any command, while the frame still draws in
// the app's faces and its links and Escape still work through the frame's messages.
TEST_F(Hostile, ScriptInTheBodyFrameReachesNothingOfTheApp) {
  read_first_with_body("<p id=bm>BODYMARK</p><p><a id=web href=\"https://example.invalid/x\">web</a></p>");
  ASSERT_TRUE(enter_body_frame());
  auto reach = s().execute(R"(
    const tries = {
      parentDocument: () => parent.document.title,
      topBridge: () => typeof top.morvaneBridge,
      parentLocation: () => parent.location.href,
      parentStorage: () => parent.localStorage.length,
      ownStorage: () => localStorage.length,
    };
    return Object.fromEntries(Object.entries(tries).map(([k, f]) => {
      try { return [k, 'reached ' + f()]; } catch (e) { return [k, 'refused']; }
    }));)");
  ASSERT_TRUE(reach.ok()) << reach.error();
  for (const auto& [way, got] : reach.value.items()) EXPECT_EQ(got, "refused") << way << ": " << reach.value;
  auto r = s().execute_async(kFrameAttempts);
  ASSERT_TRUE(r.ok()) << r.error();
  for (const char* way : {"post", "postWithKey"}) {
    const std::string answer = r.value[way];
    EXPECT_TRUE(answer == "no handler" || answer == "0\"ipc refused outside the app origin\"") << way << ": " << r.value;
  }
  EXPECT_EQ(r.value["own"], "none") << r.value;
  EXPECT_EQ(r.value["parent"], "unreachable") << r.value;
  // The app's faces load in the frame all the same.
  auto faces = s().execute_async(R"(
    document.fonts.ready.then(() => done({
      family: getComputedStyle(document.getElementById('bm')).fontFamily,
      loaded: [...document.fonts].filter((f) => f.status === 'loaded').map((f) => f.family),
      failed: [...document.fonts].filter((f) => f.status === 'error').map((f) => f.family),
    }));)");
  ASSERT_TRUE(faces.ok()) << faces.error();
  EXPECT_NE(faces.value["family"].get<std::string>().find("Morvane Calibri"), std::string::npos) << faces.value;
  EXPECT_FALSE(faces.value["loaded"].empty()) << faces.value;
  EXPECT_EQ(faces.value["failed"], json::array()) << faces.value;
  // Escape in the body goes back to the message list, told by the frame.
  ASSERT_TRUE(click("#bm"));
  ASSERT_TRUE(press("\uE00C"));
  ASSERT_TRUE(s().post("/frame/parent", json::object()).ok());
  EXPECT_TRUE(s().wait_until("document.activeElement && !!document.activeElement.closest('.mv-list-pane')", 10s))
      << s().execute("return document.activeElement ? document.activeElement.outerHTML.slice(0, 200) : null;").value;
  EXPECT_EQ(s().get("/url").value, "morvane-app://localhost/index.html");
}

TEST_F(Hostile, BlockedRemoteContentSendsNoRequest) {
  LoopbackServer remote("GIF89a", "image/gif");
  const std::string o = remote.origin();
  const std::string html = "<p>BODYMARK</p><img src=\"" + o + "/img.gif\">" +
                           "<div style=\"background:url(" + o + "/bg.gif);height:10px\"></div>" +
                           "<link rel=stylesheet href=\"" + o + "/s.css\">" + "<style>@import url(" + o +
                           "/i.css); p{background:url(" + o + "/p.gif)}</style>" + "<iframe src=\"" + o +
                           "/f.html\"></iframe><video poster=\"" + o + "/v.gif\"></video>" +
                           "<img srcset=\"" + o + "/set.gif 2x\"><object data=\"" + o + "/o.swf\"></object>";
  read_first_with_body(html);
  EXPECT_TRUE(s().wait_until("document.querySelector('.mv-remote-banner')")) << "no remote-content notice";
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(remote.requests(), std::vector<std::string>{});
  // The control: once the sender's remote content is allowed the same body does reach the server.
  auto allowed = invoke("remote_content_allow",
                        {{"account_id", first_["account_id"]}, {"req", {{"sender", first_["from"]["email"]}, {"allow", true}}}});
  if (allowed[0] == "ok") {
    ASSERT_TRUE(click("[role=listbox][aria-label=Messages] [role=option][data-index='1']"));
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(read_row(0, first_["subject"].get<std::string>()));
    for (int i = 0; i < 50 && remote.requests().empty(); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(remote.requests().empty()) << "the control reached nothing: the server is not being asked";
  } else {
    ADD_FAILURE() << "remote_content_allow: " << allowed;
  }
  clear_collectors();  // the allowed body's frame may be refused by the app's own policy
}

}  // namespace
}  // namespace morvane::e2e
