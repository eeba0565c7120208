// The bridge between the pages and the program, with the real commands on the demo backend:
// answers and failures keep their shapes, a cancelled page fails as cancelled in its own window
// only, and backend events reach every window in order. (Synthetic bursts, raw bytes and the
// refusal of a message without the bridge's key are in tests/e2e/shell.)
#include <gtest/gtest.h>

#include "desktop.hpp"

namespace morvane::e2e {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Opens a window `label` on the page `url` and makes it current.
void open_message_window(ShellSession& s, const std::string& label, const std::string& url) {
  json options = {{"label", label}, {"url", url}, {"title", label}, {"width", 640}, {"height", 480}};
  ASSERT_EQ(s.invoke("plugin:webview|create_webview_window", {{"options", options}}), json::array({"ok", nullptr}));
  ASSERT_TRUE(s.switch_to(label, 30s));
}

TEST_F(Desktop, AnswersAndFailuresKeepTheirShapes) {
  struct Case {
    const char* what;
    const char* cmd;
    json args;
    json want;  // the whole answer, or for "ok" the keys every element has
  };
  const std::vector<Case> cases = {
      {"a JSON result", "account_list", json::object(), json::array({"ok", {"id", "email", "display_name"}})},
      {"an AppError", "message_get", {{"account_id", 1}, {"id", -5}},
       json::array({"err", {{"kind", "notfound"}, {"message", "message"}}})},
      // Argument errors are the dispatcher's plain text (the page's backend reads them as kind "io").
      {"a missing argument", "messages_page", json::object(),
       json::array({"err", "invalid args `req` for command `messages_page`: command messages_page missing required key req"})},
      {"a mistyped argument", "message_get", {{"account_id", "one"}, {"id", 1}},
       json::array({"err", "invalid args `account_id` for command `message_get`: invalid type: string \"one\", expected i64"})},
      {"a command the program lacks", "folder_create", {{"account_id", 1}, {"name", "x"}},
       json::array({"err", "Command folder_create not found"})},
      // Commands no page of the main window calls are refused to it.
      {"retrying a queued mail", "outbox_retry", {{"account_id", 1}, {"draft_id", 1}},
       json::array({"err", "Command outbox_retry not allowed by ACL"})},
      {"withdrawing a queued mail", "outbox_cancel", {{"account_id", 1}, {"draft_id", 1}},
       json::array({"err", "Command outbox_cancel not allowed by ACL"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const json got = invoke(c.cmd, c.args);
    if (c.want[0] == "ok") {
      ASSERT_EQ(got[0], "ok") << got;
      ASSERT_TRUE(got[1].is_array() && !got[1].empty()) << got;
      for (const auto& item : got[1])
        for (const auto& key : c.want[1]) EXPECT_TRUE(item.contains(key)) << key << " missing in " << item;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

// Answers of every size reach the page whole, several at once too: a large one is collected by
// the bridge's script over the ipc scheme, a small one comes in the message reply.
TEST_F(Desktop, AnswersOfEverySizeArriveWhole) {
  const auto script = R"(
    const [sizes] = arguments;
    (async () => {
      const out = [];
      for (const n of sizes) {
        const value = {n, text: 'r\u00e9sum\u00e9 \u4f60\ud83d\ude00 <>"\\'.repeat(n)};
        await morvaneBridge.invoke('e2e_json', {store: JSON.stringify(value)});
        const got = await Promise.all([1, 2, 3, 4].map(() => morvaneBridge.invoke('e2e_json', {})));
        out.push(got.every((v) => JSON.stringify(v) === JSON.stringify(value)));
      }
      return out;
    })().then(done, (e) => done(String(e)));)";
  // From a few bytes to past the largest message reply and far beyond.
  auto r = s().execute_async(script, json::array({json::array({0, 100, 1000, 1500, 50000})}));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value, json::array({true, true, true, true, true}));
}

// The program registers no rules commands: the rules panel opened from the command bar shows
// its empty state, and nothing is reported as an error on the page.
TEST_F(Desktop, TheRulesPanelShowsItsEmptyStateWithoutRulesCommands) {
  ASSERT_EQ(invoke("rules_get", {{"accountId", 1}}), json::array({"err", "Command rules_get not found"}));
  ASSERT_TRUE(wait_for_list());
  // In the bar, or in its overflow menu when the window is too narrow for every command.
  ASSERT_TRUE(s().wait_until("document.querySelector('button[aria-label=\"Rules\u2026\"], button[aria-label=\"More commands\"]')", 15s));
  if (!click("button[aria-label=\"Rules\u2026\"]")) {
    ASSERT_TRUE(click("button[aria-label=\"More commands\"]"));
    ASSERT_TRUE(s().wait_until("[...document.querySelectorAll('[role=menuitem]')].some((e) => e.textContent.trim() === 'Rules\u2026')", 15s));
    ASSERT_TRUE(s().execute("[...document.querySelectorAll('[role=menuitem]')].find((e) => e.textContent.trim() === 'Rules\u2026').click(); return true;").ok());
  }
  EXPECT_TRUE(s().wait_until("[...document.querySelectorAll('.rl-empty')].some((e) => e.textContent.startsWith('No rules yet.'))", 15s))
      << s().execute("const d = document.querySelector('[role=dialog]'); return d ? d.innerText : 'no dialog';").value;
}

// The message window runs an endless search stream under request id 77 while the main window
// cancels its own page of the same id: the page fails as cancelled, the stream goes on. (A
// message window may not search; the test feed registers its stream as the search does.)
TEST_F(LargeDesktop, ACancelledPageFailsAsCancelledInItsOwnWindowOnly) {
  const json inbox = largest_inbox();
  ASSERT_TRUE(wait_for_list());
  open_message_window(s(), "message-1-2", "message.html#account=1&id=2");
  auto started = s().execute_async(R"(
    window.__batches = [];
    const cb = morvaneBridge.registerCallback((m) => { if (m.payload.request_id === 77) window.__batches.push([m.payload.done, Date.now()]); });
    morvaneBridge.invoke('plugin:event|listen', {event: 'search://batch', target: {kind: 'Any'}, handler: cb})
      .then(() => morvaneBridge.invoke('e2e_search_feed', {request_id: 77, batches: 20, items: 5, endless: true}))
      .then(done, (e) => done(['err', e]));)");
  ASSERT_EQ(started.value, 77) << started.value;
  back_to_main();
  EXPECT_EQ(ok("request_cancel", {{"request_id", 77}}), false) << "the main window has no request 77";
  // The page and its cancel leave in one turn; a cancel that overtakes the page's registration
  // answers false, and the pair is sent again.
  json r;
  for (int attempt = 0; attempt < 20 && !(r.is_object() && r["cancel"] == true); ++attempt) {
    auto answer = s().execute_async(R"(
      const [inbox] = arguments;
      const page = morvaneBridge.invoke('messages_page', {request_id: 77,
          req: {account_id: inbox.account_id, folder_id: inbox.id, sort: ['date', 'desc'], offset: 0, limit: 1000}})
        .then((v) => ['ok', v.items.length], (e) => ['err', e]);
      const cancel = morvaneBridge.invoke('request_cancel', {request_id: 77});
      Promise.all([page, cancel]).then(([p, c]) => done({page: p, cancel: c}));)",
                                    json::array({inbox}));
    ASSERT_TRUE(answer.ok()) << answer.error();
    r = answer.value;
  }
  ASSERT_EQ(r["cancel"], true) << r;
  EXPECT_EQ(r["page"], json::array({"err", {{"kind", "cancelled"}, {"message", "cancelled"}}})) << r;
  const double cancelled_at = s().execute("return Date.now();").value.get<double>();
  ASSERT_TRUE(s().switch_to("message-1-2"));
  // Still running, batches after the main window's cancel, and the message window's to cancel.
  ASSERT_TRUE(s().wait_until("window.__batches.some(([, at]) => at > " + std::to_string(cancelled_at) + ")", 10s));
  EXPECT_EQ(ok("request_cancel", {{"request_id", 77}}), true);
}

TEST_F(Desktop, BackendEventsReachEveryWindowInOrder) {
  const std::string listen = R"(
    window.__events = [];
    const cb = morvaneBridge.registerCallback((m) => window.__events.push(m.event));
    Promise.all(['folder://changed', 'mail://new'].map((event) =>
        morvaneBridge.invoke('plugin:event|listen', {event, target: {kind: 'Any'}, handler: cb})))
      .then(() => done(true), (e) => done(e));)";
  ASSERT_EQ(s().execute_async(listen).value, true);
  open_message_window(s(), "message-1-3", "message.html#account=1&id=3");
  ASSERT_EQ(s().execute_async(listen).value, true);
  back_to_main();
  const json inbox = largest_inbox();
  const json first = ok("messages_page", {{"req",
                                           {{"account_id", inbox["account_id"]},
                                            {"folder_id", inbox["id"]},
                                            {"sort", {"date", "desc"}},
                                            {"offset", 0},
                                            {"limit", 1}}}})["items"][0];
  // A flag change (the folder's counts), new mail, the flag back.
  ok("messages_set_flags", {{"req", {inbox["account_id"], {first["id"]}, !first["read"].get<bool>(), nullptr}}});
  ok("e2e_mail_new", {{"ids", {first["id"]}}});
  ok("messages_set_flags", {{"req", {inbox["account_id"], {first["id"]}, first["read"].get<bool>(), nullptr}}});
  const json want = json::array({"folder://changed", "mail://new", "folder://changed"});
  for (const char* label : {"main", "message-1-3"}) {
    SCOPED_TRACE(label);
    ASSERT_TRUE(s().switch_to(label));
    // The page's own listeners may add events of these names too: only the order matters.
    ASSERT_TRUE(s().wait_until("window.__events.length >= 3", 15s)) << s().execute("return window.__events;").value;
    std::this_thread::sleep_for(300ms);
    auto got = s().execute("return window.__events;").value;
    json compact = json::array();
    for (const auto& e : got)
      if (compact.empty() || compact.back() != e) compact.push_back(e);
    EXPECT_EQ(compact, want) << got;
  }
}

}  // namespace
}  // namespace morvane::e2e
