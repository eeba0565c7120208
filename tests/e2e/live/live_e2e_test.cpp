// A user's first hour with the real program against the loopback servers: adding the account in
// Settings, reading, writing and replying, sorting mail, push, and each result seen on the
// servers themselves (IMAP as the users, the SMTP sink's spool, SOGo's DAV). The cases run in
// order and build on each other; see live.hpp.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <thread>

#include "live.hpp"

namespace morvane::e2e::live {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

bool has_flag(const json& m, const std::string& flag) {
  for (const auto& f : m["flags"])
    if (f == flag) return true;
  return false;
}

// The messages of `list` in `mailbox`.
std::vector<json> in_box(const std::vector<json>& list, const std::string& mailbox) {
  std::vector<json> out;
  for (const auto& m : list)
    if (m["mailbox"] == mailbox) out.push_back(m);
  return out;
}

std::string dump(const std::vector<json>& list) { return json(list).dump(); }

std::string plain(const std::string& from, const std::string& to, const std::string& subject, const std::string& extra = "") {
  return "From: " + from + "\r\nTo: " + to + "\r\nSubject: " + subject + "\r\nDate: Wed, 16 Dec 2026 09:00:00 +0000\r\n" + extra +
         "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nThe text of " + subject + ".\r\n";
}

// A: Settings, Accounts, the form filled in as a user types it; the folders of the server show and
// the inbox with its mail.
TEST_F(Live, AddingAnAccountInSettingsShowsItsFoldersAndTheInbox) {
  // The mail waiting when the account is added.
  deliver("From: News Letter <news@example.org>\r\nTo: Alice Tester <alice@example.test>\r\nSubject: Newsletter with pictures\r\n"
          "Date: Wed, 16 Dec 2026 08:00:00 +0000\r\nMessage-ID: <newsletter-1@example.org>\r\nMIME-Version: 1.0\r\n"
          "Content-Type: text/html; charset=utf-8\r\n\r\n"
          "<html><body><p>NEWSLETTERMARK</p><script>document.title = 'scripted'; top.__hit = 1;</script>"
          "<img id=\"pic\" src=\"" + world().remote->origin() + "/pixel.gif\" width=\"1\" height=\"1\"></body></html>\r\n");
  deliver(plain("Bob Tester <bob@example.test>", "Alice Tester <alice@example.test>", "Plans for Friday",
                "Cc: Bench Tester <bench@example.test>\r\nMessage-ID: <plans-friday@example.test>\r\n"));
  for (const char* subject : {"Item to flag", "Item to move", "Item to delete", "Item to junk"})
    deliver(plain("Carol <carol@example.org>", "alice@example.test", subject));
  ASSERT_TRUE(eventually([&] { return messages("alice", "Item to junk").size() == 1; }, 30s)) << "the mail was not delivered" << why();
  launch();
  const auto& h = *world().harness;
  submit_account("alice", h.url(), "a-form-filled");
  if (HasFatalFailure()) return;
  // Added: its row in the dialog, or (the first account) the dialog closed on its folder tree.
  const bool added = s().wait_until(
      "[...document.querySelectorAll('ul.mv-accounts li')].some((l) => l.textContent.includes('alice@example.test')) || "
      "document.querySelector('[data-add-error]') || "
      "(!document.querySelector('[role=dialog][aria-label=Settings]') && "
      "[...document.querySelectorAll('nav.mv-folder-pane [role=treeitem]')].some((e) => e.textContent.includes('alice@example.test')))",
      90s);
  ASSERT_TRUE(added) << "the account was neither added nor refused" << why();
  ASSERT_FALSE(s().execute("return !!document.querySelector('[data-add-error]');").value.get<bool>())
      << "adding the account failed: " << s().execute("return document.querySelector('[data-add-error]').textContent;").value << why();
  screenshot("a-account-added");
  world().account_added = true;
  auto accounts = ok("account_list");
  ASSERT_EQ(accounts.size(), 1u) << accounts;
  world().account_id = accounts[0]["id"].get<int>();

  // The dialog stays open after adding: a user closes it.
  if (s().execute("return !!document.querySelector('[role=dialog][aria-label=Settings]');").value == true) {
    std::cout << "[ NOTE     ] the Settings dialog stayed open after the account was added: closed with its Close button\n";
    ASSERT_TRUE(click("[role=dialog][aria-label=Settings] button.mv-dialog-close")) << why();
  }
  ASSERT_TRUE(s().wait_until("!document.querySelector('[role=dialog]')", 10s)) << why();
  // The server's folders in the tree.
  const std::string tree_has = "[...document.querySelectorAll('nav.mv-folder-pane [role=treeitem] .mv-row-name')].map((e) => e.textContent)";
  ASSERT_TRUE(s().wait_until(tree_has + ".includes('Sent') && " + tree_has + ".includes('Trash') && " + tree_has + ".includes('Junk')", 60s))
      << "the folders did not appear: " << s().execute("return " + tree_has + ";").value << why();
  // The inbox and its mail; picked by hand when the program did not show it by itself.
  if (!s().wait_until(row("Plans for Friday"), 20s)) {
    std::cout << "[ NOTE     ] the inbox was not shown after the account was added: picked in the folder tree\n";
    ASSERT_TRUE(click_on("[...document.querySelectorAll('nav.mv-folder-pane [role=treeitem][data-folder]')].find((e) => "
                         "/^inbox$/i.test(e.querySelector('.mv-row-name')?.textContent ?? ''))?.querySelector('[data-row]')"))
        << "no Inbox in the tree: " << s().execute("return " + tree_has + ";").value << why();
  }
  ASSERT_TRUE(s().wait_until(row("Plans for Friday"), 120s) && s().wait_until(row("Newsletter with pictures"), 30s))
      << "the inbox's mail did not show" << why();
  screenshot("a-inbox");
}

// B: the HTML message shows its text without its script and without the remote picture, until the
// sender's remote content is allowed.
TEST_F(Live, AnHtmlMessageShowsSanitisedAndItsRemoteContentOnRequest) {
  if (!need_account()) return;
  fresh_start();
  ASSERT_TRUE(open_row("Newsletter with pictures")) << why();
  // The body frame has an origin of its own: its document is read from inside it.
  const auto frame_holds = [&](const std::string& expr, std::chrono::seconds within) {
    return eventually([&] {
      if (!enter_body_frame()) return false;
      const auto r = s().execute("return !!(" + expr + ");");
      s().post("/frame/parent", json::object());
      return r.ok() && r.value == true;
    }, within);
  };
  ASSERT_TRUE(frame_holds("document.body && document.body.innerText.includes('NEWSLETTERMARK')", 30s))
      << "the body did not show" << why();
  // The frame runs one script of the program's; the message's own is gone and did not run.
  EXPECT_TRUE(frame_holds("![...document.scripts].some((e) => e.textContent.includes('__hit')) && document.title !== 'scripted'", 5s))
      << "the message's script is in the body frame";
  EXPECT_EQ(s().execute("return window.__hit === undefined ? null : window.__hit;").value, nullptr) << "the message's script ran";
  ASSERT_TRUE(s().wait_until("document.querySelector('.mv-remote-banner')", 15s)) << "no remote-content notice" << why();
  // Once the frame has loaded (its pictures included), a picture it would fetch has been asked for.
  ASSERT_TRUE(frame_holds("document.readyState === 'complete'", 30s)) << "the body frame did not finish loading" << why();
  EXPECT_EQ(world().remote->requests(), std::vector<std::string>{}) << "the blocked picture was fetched";
  screenshot("b-blocked");
  ASSERT_TRUE(click_on("[...document.querySelectorAll('.mv-remote-banner button')].find((b) => b.textContent.startsWith('Always show from'))"))
      << why();
  EXPECT_TRUE(eventually([&] { return !world().remote->requests().empty(); }, 30s)) << "the allowed picture was not fetched" << why();
  EXPECT_TRUE(s().wait_until("!document.querySelector('.mv-remote-banner')", 15s)) << why();
  screenshot("b-allowed");
  // The allowed body's frame may be refused by the app's own policy for what it loads.
  clear_collectors();
}

// C: a new mail, a reply and a reply to all: each reaches each recipient once, replies with their
// thread headers, and the original carries the reply on the server.
TEST_F(Live, NewMailReplyAndReplyAllArriveOnceWithTheirHeaders) {
  if (!need_account()) return;
  fresh_start();
  ASSERT_TRUE(click(".mv-command-bar button[aria-label=\"New mail\"]")) << why();
  ASSERT_FALSE(compose_window().empty()) << "no compose window opened" << why();
  send_current({"bob@example.test"}, "Hello from the live suite", "A first line from Alice.");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(eventually([&] { return !messages("bob", "Hello from the live suite").empty(); }, 90s))
      << "the new mail did not reach bob" << why();
  ASSERT_TRUE(outbox_empty(world().account_id)) << "the outbox did not empty after the new mail" << why();
  auto got = messages("bob", "Hello from the live suite");
  EXPECT_EQ(got.size(), 1u) << dump(got);
  EXPECT_EQ(spooled("Hello from the live suite", "bob@example.test"), 1);
  EXPECT_TRUE(eventually([&] { return in_box(messages("alice", "Hello from the live suite"), "Sent").size() == 1; }, 30s))
      << "no single copy in alice's Sent: " << dump(messages("alice", "Hello from the live suite"));

  // Reply to bob's message.
  ASSERT_TRUE(open_row("Plans for Friday")) << why();
  ASSERT_TRUE(command("Reply")) << why();
  ASSERT_FALSE(compose_window().empty()) << "no compose window for the reply" << why();
  send_current({}, "", "Friday suits me.");
  if (HasFatalFailure()) return;
  const std::string re = "Re: Plans for Friday";
  ASSERT_TRUE(eventually([&] { return !messages("bob", re).empty(); }, 90s)) << "the reply did not reach bob" << why();
  ASSERT_TRUE(outbox_empty(world().account_id)) << "the outbox did not empty after the reply" << why();
  got = messages("bob", re);
  ASSERT_EQ(got.size(), 1u) << dump(got);
  EXPECT_EQ(got[0]["in_reply_to"], "<plans-friday@example.test>") << got[0];
  EXPECT_NE(got[0]["references"].get<std::string>().find("<plans-friday@example.test>"), std::string::npos) << got[0];
  EXPECT_EQ(messages("bench", re).size(), 0u) << "a plain reply went to the Cc too";
  EXPECT_TRUE(eventually([&] {
    auto orig = in_box(messages("alice", "Plans for Friday"), "INBOX");
    return orig.size() == 1 && has_flag(orig[0], "\\Answered");
  }, 60s)) << "the original is not \\Answered on the server: " << dump(messages("alice", "Plans for Friday"));

  // Reply to all: bob and bench.
  ASSERT_TRUE(open_row("Plans for Friday")) << why();
  ASSERT_TRUE(command("Reply all")) << why();
  ASSERT_FALSE(compose_window().empty()) << "no compose window for the reply to all" << why();
  send_current({}, "", "Adding Bench as well.");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(eventually([&] { return messages("bench", re).size() == 1 && messages("bob", re).size() == 2; }, 90s))
      << "the reply to all did not reach bob and bench: bob " << dump(messages("bob", re)) << " bench " << dump(messages("bench", re)) << why();
  ASSERT_TRUE(outbox_empty(world().account_id)) << "the outbox did not empty after the reply to all" << why();
  EXPECT_EQ(messages("bob", re).size(), 2u);
  got = messages("bench", re);
  ASSERT_EQ(got.size(), 1u) << dump(got);
  EXPECT_EQ(got[0]["in_reply_to"], "<plans-friday@example.test>") << got[0];
  EXPECT_EQ(spooled(re, "bench@example.test"), 1);
  EXPECT_EQ(spooled(re, "bob@example.test"), 2);
  screenshot("c-after-replies");
}

// D: each command of the bar on a message, seen in its flags or its mailbox on the server.
TEST_F(Live, FlagReadUnreadMoveDeleteAndJunkReachTheServer) {
  if (!need_account()) return;
  fresh_start();
  auto inbox_copy = [&](const std::string& subject) {
    auto list = in_box(messages("alice", subject), "INBOX");
    return list.size() == 1 ? list[0] : json();
  };
  const std::string item = "Item to flag";
  ASSERT_TRUE(open_row(item)) << why();
  ASSERT_TRUE(command("Flag")) << why();
  EXPECT_TRUE(eventually([&] { auto m = inbox_copy(item); return !m.is_null() && has_flag(m, "\\Flagged"); }, 60s))
      << "not \\Flagged on the server: " << inbox_copy(item) << why();

  // Shown in the reading pane, it is marked read after a moment; then Mark unread and Mark read
  // again.
  ASSERT_TRUE(s().wait_until("document.querySelector('.mv-command-bar button[aria-label=\"Mark unread\"]')", 60s))
      << "the message shown in the pane was not marked read" << why();
  EXPECT_TRUE(eventually([&] { auto m = inbox_copy(item); return !m.is_null() && has_flag(m, "\\Seen"); }, 60s))
      << "not \\Seen on the server: " << inbox_copy(item) << why();
  ASSERT_TRUE(command("Mark unread")) << why();
  EXPECT_TRUE(eventually([&] { auto m = inbox_copy(item); return !m.is_null() && !has_flag(m, "\\Seen"); }, 60s))
      << "still \\Seen on the server after Mark unread: " << inbox_copy(item) << why();
  ASSERT_TRUE(s().wait_until("document.querySelector('.mv-command-bar button[aria-label=\"Mark read\"]')", 30s))
      << "Mark unread did not turn the command into Mark read" << why();
  ASSERT_TRUE(command("Mark read")) << why();
  EXPECT_TRUE(eventually([&] { auto m = inbox_copy(item); return !m.is_null() && has_flag(m, "\\Seen"); }, 60s))
      << "not \\Seen again on the server after Mark read: " << inbox_copy(item) << why();

  // Move to Templates through the move dialog.
  ASSERT_TRUE(open_row("Item to move")) << why();
  ASSERT_TRUE(command("Move to")) << why();
  ASSERT_TRUE(s().wait_until("document.querySelector('.mv-move-list [role=option]')", 15s)) << "no move dialog" << why();
  ASSERT_TRUE(click_on("[...document.querySelectorAll('.mv-move-list [role=option]')].find((o) => o.textContent.trim() === 'Templates')"))
      << "no Templates in the move dialog" << why();
  ASSERT_TRUE(click_on("[...document.querySelectorAll('.mv-dialog-buttons button')].find((b) => b.textContent.trim() === 'Move')")) << why();
  EXPECT_TRUE(eventually([&] {
    auto all = messages("alice", "Item to move");
    return all.size() == 1 && all[0]["mailbox"] == "Templates";
  }, 60s)) << "not moved on the server: " << dump(messages("alice", "Item to move")) << why();

  // Delete: into Trash.
  ASSERT_TRUE(open_row("Item to delete")) << why();
  ASSERT_TRUE(command("Delete")) << why();
  EXPECT_TRUE(eventually([&] {
    auto all = messages("alice", "Item to delete");
    return in_box(all, "Trash").size() == 1 && (in_box(all, "INBOX").empty() || has_flag(in_box(all, "INBOX")[0], "\\Deleted"));
  }, 60s)) << "not in Trash on the server: " << dump(messages("alice", "Item to delete")) << why();

  // Junk: into Junk.
  ASSERT_TRUE(open_row("Item to junk")) << why();
  ASSERT_TRUE(command("Junk")) << why();
  EXPECT_TRUE(eventually([&] {
    auto all = messages("alice", "Item to junk");
    return in_box(all, "Junk").size() == 1 && (in_box(all, "INBOX").empty() || has_flag(in_box(all, "INBOX")[0], "\\Deleted"));
  }, 60s)) << "not in Junk on the server: " << dump(messages("alice", "Item to junk")) << why();
  // None of them is left in the list.
  EXPECT_TRUE(s().wait_until("!(" + row("Item to delete") + ") && !(" + row("Item to junk") + ") && !(" + row("Item to move") + ")", 30s))
      << why();
  screenshot("d-after-commands");
}

// E: mail delivered to the server shows in the open inbox with no click.
TEST_F(Live, PushedMailAppearsInTheListWithoutAClick) {
  if (!need_account()) return;
  fresh_start();
  const auto delivered = std::chrono::steady_clock::now();
  deliver(plain("Carol <carol@example.org>", "alice@example.test", "Pushed while watching"));
  ASSERT_TRUE(s().wait_until(row("Pushed while watching"), 60s)) << "the pushed message did not appear within 60 s" << why();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - delivered).count();
  std::cout << "[ LATENCY  ] push: delivered to shown in " << ms << " ms\n";
}


// A button of the current window by its text (a script expression for the element), within `scope`.
std::string button(const std::string& text, const std::string& scope = "document") {
  return "[..." + scope + ".querySelectorAll('button')].find((b) => b.textContent.trim() === " + json(text).dump() + ")";
}

// The input of a labelled field of the topmost dialog.
std::string field(const std::string& label) {
  return "[...document.querySelectorAll('[role=dialog] label.pk-field')].find((l) => l.querySelector('.pk-field-label')?.textContent === " +
         json(label).dump() + ")?.querySelector('input, select, textarea')";
}

// The sidebar of the current view ("My address books", "My calendars") lists the account's
// sources: what a user waits for before making something in one of them. "" once it does, else
// what the sidebar reads.
std::string unlisted_sources(ShellSession& s, const std::string& sidebar) {
  if (s.wait_until("document.querySelector('nav.pim-sources[aria-label=" + json(sidebar).dump() + "] .pim-source-row')", 120s)) return "";
  return s.execute("return document.querySelector('nav.pim-sources')?.innerText ?? 'no sidebar';").value.dump();
}

// Whether any object of a DAV collection's data has every one of `parts`.
bool any_has(const json& objects, const std::vector<std::string>& parts) {
  for (const auto& [href, data] : objects.items()) {
    bool all = true;
    for (const auto& p : parts) all = all && data.get<std::string>().find(p) != std::string::npos;
    if (all) return true;
  }
  return false;
}

// F: a contact made, changed and removed in People, each seen in SOGo's address book; compose
// suggests it as a recipient.
TEST_F(Live, ContactsMadeChangedAndRemovedInPeopleReachTheAddressBook) {
  if (!need_account()) return;
  fresh_start();
  const std::string book = "Contacts/personal";
  ASSERT_TRUE(click(".mv-rail button[aria-label=People]")) << why();
  ASSERT_TRUE(s().wait_until(button("New contact"), 30s)) << "no People view" << why();
  ASSERT_EQ(unlisted_sources(s(), "My address books"), "") << "no address book listed" << why();
  ASSERT_TRUE(click_on(button("New contact"))) << why();
  ASSERT_TRUE(s().wait_until(field("First name"), 15s)) << "no contact editor" << why();
  ASSERT_TRUE(send_keys_on(field("First name"), "Dora")) << why();
  ASSERT_TRUE(send_keys_on(field("Last name"), "Explorer")) << why();
  if (s().execute("return !(" + field("Email 1") + ");").value == true) {
    ASSERT_TRUE(click_on(button("Add email", "document.querySelector('[role=dialog]')"))) << why();
  }
  ASSERT_TRUE(send_keys_on(field("Email 1"), "dora@example.org")) << why();
  // The address books may still be being listed when the editor opens; the default one is chosen
  // as soon as they are.
  const std::string chosen_book = "(" + field("Address book") + ")?.value";
  ASSERT_TRUE(s().wait_until(chosen_book, 120s))
      << "no address book chosen in the editor; its selector offers: "
      << s().execute("const s = " + field("Address book") +
                     "; return s ? [...s.options].map((o) => (o.value || '(none)') + ' ' + o.textContent).join(' | ') : 'no selector';")
             .value
      << "; the sidebar reads: "
      << s().execute("return document.querySelector('nav.pim-sources')?.innerText ?? 'no sidebar';").value
      << why();
  screenshot("f-new-contact");
  ASSERT_TRUE(click_on(button("Save", "document.querySelector('[role=dialog]')"))) << why();
  ASSERT_TRUE(s().wait_until("!document.querySelector('[role=dialog]')", 30s)) << "the editor stayed open" << why();
  EXPECT_TRUE(eventually([&] { return any_has(dav(book), {"dora@example.org", "Explorer"}); }, 90s))
      << "the new contact is not in SOGo's address book: " << dav(book).dump() << why();

  // Changed: a company added.
  const std::string contact_row = "[...document.querySelectorAll('.ct-row')].find((r) => r.textContent.includes('Dora'))";
  ASSERT_TRUE(s().wait_until(contact_row, 30s)) << "the contact is not in the list" << why();
  ASSERT_TRUE(click_on(contact_row)) << why();
  ASSERT_TRUE(s().wait_until(button("Edit", "(document.querySelector('.ct-card') ?? document)"), 15s)) << why();
  ASSERT_TRUE(click_on(button("Edit", "document.querySelector('.ct-card')"))) << why();
  ASSERT_TRUE(s().wait_until(field("Company"), 15s)) << why();
  ASSERT_TRUE(send_keys_on(field("Company"), "Maps Limited")) << why();
  ASSERT_TRUE(click_on(button("Save", "document.querySelector('[role=dialog]')"))) << why();
  ASSERT_TRUE(s().wait_until("!document.querySelector('[role=dialog]')", 30s)) << "the editor stayed open" << why();
  EXPECT_TRUE(eventually([&] { return any_has(dav(book), {"dora@example.org", "Maps Limited"}); }, 90s))
      << "the change is not in SOGo's address book: " << dav(book).dump() << why();

  // Suggested in compose.
  ASSERT_TRUE(click(".mv-rail button[aria-label=Mail]")) << why();
  ASSERT_TRUE(s().wait_until("document.querySelector('.mv-command-bar button[aria-label=\"New mail\"]')", 15s)) << why();
  ASSERT_TRUE(click(".mv-command-bar button[aria-label=\"New mail\"]")) << why();
  ASSERT_FALSE(compose_window().empty()) << "no compose window opened" << why();
  ASSERT_TRUE(s().wait_until("document.querySelector('input.cf-input')", 30s)) << why();
  ASSERT_TRUE(send_keys("input.cf-input", "Dor")) << why();
  EXPECT_TRUE(s().wait_until("[...document.querySelectorAll('.cf-suggestions [role=option]')].some((o) => o.textContent.includes('dora@example.org'))", 15s))
      << "compose does not suggest the contact" << why();
  screenshot("f-suggestion");
  s().del("/window");
  ASSERT_TRUE(back_to_only_main(30s)) << "the compose window stayed" << why();

  // Removed.
  ASSERT_TRUE(click(".mv-rail button[aria-label=People]")) << why();
  ASSERT_TRUE(s().wait_until(contact_row, 30s)) << why();
  ASSERT_TRUE(click_on(contact_row)) << why();
  ASSERT_TRUE(s().wait_until(button("More", "(document.querySelector('.ct-card') ?? document.createElement('p'))"), 15s)) << why();
  ASSERT_TRUE(click_on(button("More", "document.querySelector('.ct-card')"))) << why();
  ASSERT_TRUE(s().wait_until("document.querySelector('.ct-card [role=menuitem]')", 15s)) << "no menu" << why();
  ASSERT_TRUE(click_on("[...document.querySelectorAll('.ct-card [role=menuitem]')].find((m) => m.textContent.trim() === 'Delete')")) << why();
  ASSERT_TRUE(s().wait_until(button("Delete", "(document.querySelector('[role=dialog]') ?? document.createElement('p'))"), 15s)) << "no confirmation" << why();
  ASSERT_TRUE(click_on(button("Delete", "document.querySelector('[role=dialog]')"))) << why();
  EXPECT_TRUE(eventually([&] { return !any_has(dav(book), {"dora@example.org"}); }, 90s))
      << "the contact is still in SOGo's address book: " << dav(book).dump() << why();
  ASSERT_TRUE(click(".mv-rail button[aria-label=Mail]")) << why();
}

// G: a weekly event made in Calendar, one occurrence changed, then the series deleted: each in
// SOGo's calendar over CalDAV.
TEST_F(Live, AWeeklyEventAndOneChangedOccurrenceReachTheCalendar) {
  if (!need_account()) return;
  fresh_start();
  const std::string cal = "Calendar/personal";
  ASSERT_TRUE(click(".mv-rail button[aria-label=Calendar]")) << why();
  ASSERT_TRUE(s().wait_until(button("New event"), 30s)) << "no Calendar view" << why();
  ASSERT_EQ(unlisted_sources(s(), "My calendars"), "") << "no calendar listed" << why();
  ASSERT_TRUE(click_on(button("New event"))) << why();
  const std::string title = "document.querySelector('[role=dialog] input[aria-label=Title]')";
  ASSERT_TRUE(s().wait_until(title, 15s)) << "no event editor" << why();
  ASSERT_TRUE(send_keys_on(title, "Weekly sync")) << why();
  ASSERT_TRUE(click_on(field("Repeat") + "?.querySelector('option[value=weekly]')")) << "no weekly repeat" << why();
  screenshot("g-new-event");
  ASSERT_TRUE(click_on(button("Save", "document.querySelector('[role=dialog]')"))) << why();
  ASSERT_TRUE(s().wait_until("!document.querySelector('[role=dialog]')", 30s)) << "the editor stayed open" << why();
  EXPECT_TRUE(eventually([&] { return any_has(dav(cal), {"SUMMARY:Weekly sync", "RRULE:FREQ=WEEKLY"}); }, 90s))
      << "the series is not in SOGo's calendar: " << dav(cal).dump() << why();

  // One occurrence: the one shown, opened as just this one and renamed.
  const std::string chip = "[...document.querySelectorAll('.cal-main [aria-label]')].find((c) => c.getAttribute('aria-label').includes('Weekly sync'))";
  ASSERT_TRUE(s().wait_until(chip, 30s)) << "the event does not show" << why();
  ASSERT_TRUE(click_on(chip)) << why();
  ASSERT_TRUE(s().wait_until("document.querySelector('.cal-card button[aria-label=Edit]')", 15s)) << "no event card" << why();
  ASSERT_TRUE(click(".cal-card button[aria-label=Edit]")) << why();
  ASSERT_TRUE(s().wait_until(button("Just this one"), 15s)) << "no choice of occurrence or series" << why();
  ASSERT_TRUE(click_on(button("Just this one"))) << why();
  ASSERT_TRUE(s().wait_until(title, 15s)) << "no occurrence editor" << why();
  ASSERT_TRUE(send_keys_on(title, " moved")) << why();
  ASSERT_TRUE(click_on(button("Save", "document.querySelector('[role=dialog]')"))) << why();
  ASSERT_TRUE(s().wait_until("!document.querySelector('[role=dialog]')", 30s)) << "the editor stayed open" << why();
  EXPECT_TRUE(eventually([&] { return any_has(dav(cal), {"SUMMARY:Weekly sync\n", "RRULE:FREQ=WEEKLY", "RECURRENCE-ID", "SUMMARY:Weekly sync moved"}); }, 90s))
      << "the changed occurrence is not in SOGo's calendar: " << dav(cal).dump() << why();
  screenshot("g-occurrence");

  // The series deleted.
  ASSERT_TRUE(s().wait_until(chip, 30s)) << why();
  ASSERT_TRUE(click_on(chip)) << why();
  ASSERT_TRUE(s().wait_until("document.querySelector('.cal-card button[aria-label=Delete]')", 15s)) << "no event card" << why();
  ASSERT_TRUE(click(".cal-card button[aria-label=Delete]")) << why();
  ASSERT_TRUE(s().wait_until(button("Delete the series"), 15s)) << "no choice of occurrence or series" << why();
  ASSERT_TRUE(click_on(button("Delete the series"))) << why();
  EXPECT_TRUE(eventually([&] { return !any_has(dav(cal), {"Weekly sync"}); }, 90s))
      << "the series is still in SOGo's calendar: " << dav(cal).dump() << why();
  ASSERT_TRUE(click(".mv-rail button[aria-label=Mail]")) << why();
}

// H: with the server unreachable (its TLS front stopped), Send keeps the mail; once the server is
// back it goes, and arrives once.
TEST_F(Live, MailSentWhileTheServerIsDownArrivesOnceWhenItIsBack) {
  if (!need_account()) return;
  fresh_start();
  const auto& h = *world().harness;
  auto r = run({MORVANE_SOGO_HARNESS, "nginx", "stop", h.dir().string()});
  ASSERT_EQ(r.status, 0) << "stopping nginx: " << r.out;
  ASSERT_TRUE(click(".mv-command-bar button[aria-label=\"New mail\"]")) << why();
  ASSERT_FALSE(compose_window().empty()) << "no compose window opened" << why();
  send_current({"bob@example.test"}, "Sent while offline", "Written with the server away.");
  const bool sent_form = !HasFatalFailure();
  // Kept: the outbox holds it while the server is away.
  json kept;
  EXPECT_TRUE(eventually([&] {
    kept = ok("outbox_list", {{"account_id", world().account_id}});
    return kept.is_array() && kept.size() == 1;
  }, 60s)) << "the outbox does not hold the mail written offline: " << kept.dump() << why();
  EXPECT_EQ(spooled("Sent while offline", "bob@example.test"), 0) << "sent with the server down?";
  r = run({MORVANE_SOGO_HARNESS, "nginx", "start", h.dir().string()});
  ASSERT_EQ(r.status, 0) << "starting nginx again: " << r.out;
  ASSERT_TRUE(sent_form);
  const auto back = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return !messages("bob", "Sent while offline").empty(); }, 180s))
      << "the mail written offline never arrived" << why();
  std::cout << "[ LATENCY  ] offline send: server back to delivered in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - back).count() << " ms\n";
  ASSERT_TRUE(outbox_empty(world().account_id)) << "the outbox did not empty once the server was back" << why();
  EXPECT_EQ(messages("bob", "Sent while offline").size(), 1u) << dump(messages("bob", "Sent while offline"));
  EXPECT_EQ(spooled("Sent while offline", "bob@example.test"), 1);
}

// The ActiveSync requests SOGo logged after `offset` bytes of its log, from devices other than the
// harness's warm-up: {command, sync key} of each FolderSync and each Sync collection.
std::vector<std::pair<std::string, std::string>> eas_requests_after(const std::filesystem::path& log, std::uintmax_t offset) {
  std::ifstream in(log, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::pair<std::string, std::string>> out;
  const std::string mark = "EAS - request for device ";
  for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
    const std::size_t next_line = text.find("\nDec ", at), next_log = text.find(" sogod [", at + mark.size());
    const std::size_t end = std::min({next_line, next_log, text.size()});
    const std::string block = text.substr(at, end - at);
    if (block.find("harnesswarmup") != std::string::npos) continue;
    std::string command = block.find("<FolderSync") != std::string::npos ? "FolderSync"
                          : block.find("<Sync ") != std::string::npos || block.find("<Sync>") != std::string::npos ? "Sync"
                                                                                                                   : "";
    if (command.empty()) continue;
    for (std::size_t k = block.find("<SyncKey>"); k != std::string::npos; k = block.find("<SyncKey>", k + 1)) {
      const std::size_t e = block.find("</SyncKey>", k);
      out.emplace_back(command, block.substr(k + 9, e - k - 9));
    }
  }
  return out;
}

// I: the program ended and started again on the same data folder and keyring: the account comes
// back with its password from the Secret Service, the list paints from the store, and nothing is
// synchronised again from the start.
TEST_F(Live, ARestartComesBackFromTheKeyringAndTheStoreWithoutAFullSync) {
  if (!need_account()) return;
  fresh_start();
  quit();
  const auto sogo_log = world().harness->dir() / "sogo" / "sogo.log";
  const auto offset = std::filesystem::file_size(sogo_log);
  const auto exec = std::chrono::steady_clock::now();
  launch();
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(s().wait_until(row("Plans for Friday"), 60s)) << "the inbox did not paint after the restart" << why();
  const auto painted = std::chrono::steady_clock::now();
  auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  std::cout << "[ LATENCY  ] restart: start to list painted in " << ms(painted - exec) << " ms (window up to list painted in "
            << ms(painted - started) << " ms)\n";
  screenshot("i-after-restart");
  auto accounts = ok("account_list");
  ASSERT_EQ(accounts.size(), 1u) << accounts;
  EXPECT_EQ(accounts[0]["email"], "alice@example.test") << accounts;
  // The password works: new mail still comes in.
  deliver(plain("Carol <carol@example.org>", "alice@example.test", "After the restart"));
  EXPECT_TRUE(s().wait_until(row("After the restart"), 90s)) << "no new mail after the restart (the password from the keyring?)" << why();
  std::string fresh, first;
  for (const auto& [command, key] : eas_requests_after(sogo_log, offset))
    if (key == "0") fresh += command + " ";
  EXPECT_EQ(fresh, "") << "synchronised again from the start after the restart";
  // The control: the first start did begin from key 0, and the log shows it.
  for (const auto& [command, key] : eas_requests_after(sogo_log, 0))
    if (key == "0") first += command + " ";
  EXPECT_NE(first.find("FolderSync"), std::string::npos) << "SOGo's log shows no request of the first start: " << first;
}


// How often `needle` occurs in `text`.
int occurrences(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The spooled messages of `list` that have `needle`.
std::vector<std::string> having(const std::vector<std::string>& list, const std::string& needle) {
  std::vector<std::string> out;
  for (const auto& m : list)
    if (m.find(needle) != std::string::npos) out.push_back(m);
  return out;
}

// J1: a forwarded message keeps its attachment, once, under its own name.
TEST_F(Live, AForwardArrivesWithTheAttachmentOnceUnderItsName) {
  if (!need_account()) return;
  fresh_start();
  launch();
  deliver("From: Carol <carol@example.org>\r\nTo: alice@example.test\r\nSubject: Quarterly figures\r\n"
          "Date: Wed, 16 Dec 2026 09:30:00 +0000\r\nMessage-ID: <figures-1@example.org>\r\nMIME-Version: 1.0\r\n"
          "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
          "The figures are attached.\r\n--b1\r\nContent-Type: text/csv; name=\"figures.csv\"\r\n"
          "Content-Disposition: attachment; filename=\"figures.csv\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
          "cXVhcnRlcixzYWxlcwpRMSwxMDAK\r\n--b1--\r\n");
  ASSERT_TRUE(open_row("Quarterly figures")) << why();
  ASSERT_TRUE(command("Forward")) << why();
  ASSERT_FALSE(compose_window().empty()) << "no compose window for the forward" << why();
  send_current({"bob@example.test"}, "", "See below.");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(eventually([&] { return !having(spool_for("bob@example.test"), "Quarterly figures").empty(); }, 90s))
      << "the forward did not reach bob" << why();
  ASSERT_TRUE(outbox_empty(world().account_id)) << "the outbox did not empty after the forward" << why();
  const auto got = having(spool_for("bob@example.test"), "Quarterly figures");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(occurrences(got[0], "filename=\"figures.csv\"") + occurrences(got[0], "filename=figures.csv"), 1) << got[0];
}

// J2: the program killed while its send is on the way: started again, the message arrives once.
TEST_F(Live, AProgramKilledDuringASendDeliversTheMessageOnceAfterARestart) {
  if (!need_account()) return;
  fresh_start();
  const auto sogo_log = world().harness->dir() / "sogo" / "sogo.log";
  for (int trial = 1; trial <= 3; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    launch();
    ASSERT_TRUE(s().wait_until(row("Plans for Friday"), 60s)) << why();
    const std::string subject = "Killed while sending " + std::to_string(trial);
    const auto offset = std::filesystem::file_size(sogo_log);
    ASSERT_TRUE(click(".mv-command-bar button[aria-label=\"New mail\"]")) << why();
    ASSERT_FALSE(compose_window().empty()) << "no compose window opened" << why();
    send_current({"bob@example.test"}, subject, "Sent once, whatever happens.");
    if (HasFatalFailure()) return;
    // Killed as soon as SOGo has the request.
    const bool seen = eventually([&] {
      std::ifstream in(sogo_log, std::ios::binary);
      in.seekg(static_cast<std::streamoff>(offset));
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      return text.find(subject) != std::string::npos;
    }, 60s);
    for (pid_t pid : shell_processes(world().home->path())) ::kill(pid, SIGKILL);
    world().program.reset();
    session_.reset();
    ASSERT_TRUE(seen) << "the send never reached SOGo" << why();
    launch();
    ASSERT_TRUE(eventually([&] { return !messages("bob", subject).empty(); }, 120s)) << "never arrived" << why();
    // Sent or found in Sent, the entry leaves the outbox: a second copy would be on its way before.
    ASSERT_TRUE(outbox_empty(world().account_id)) << "the outbox did not empty after the restart" << why();
    EXPECT_EQ(messages("bob", subject).size(), 1u) << dump(messages("bob", subject));
    quit();
  }
}

// J3: a meeting with bob as attendee: bob gets one invitation.
TEST_F(Live, AMeetingSendsTheAttendeeOneInvitation) {
  if (!need_account()) return;
  fresh_start();
  launch();
  ASSERT_TRUE(click(".mv-rail button[aria-label=Calendar]")) << why();
  ASSERT_TRUE(s().wait_until(button("New event"), 30s)) << "no Calendar view" << why();
  ASSERT_EQ(unlisted_sources(s(), "My calendars"), "") << "no calendar listed" << why();
  ASSERT_TRUE(click_on(button("New event"))) << why();
  const std::string title = "document.querySelector('[role=dialog] input[aria-label=Title]')";
  ASSERT_TRUE(s().wait_until(title, 15s)) << "no event editor" << why();
  ASSERT_TRUE(send_keys_on(title, "Planning meeting")) << why();
  ASSERT_TRUE(send_keys("[role=dialog] input[aria-label=\"Invite attendees\"]", "bob@example.test\uE007")) << why();
  screenshot("j-meeting");
  ASSERT_TRUE(click_on(button("Send", "document.querySelector('[role=dialog]')"))) << why();
  ASSERT_TRUE(s().wait_until("!document.querySelector('[role=dialog]')", 30s)) << "the editor stayed open" << why();
  auto invitations = [&] { return having(having(spool_for("bob@example.test"), "Planning meeting"), "METHOD:REQUEST"); };
  ASSERT_TRUE(eventually([&] { return !invitations().empty(); }, 90s)) << "bob got no invitation" << why();
  ASSERT_TRUE(outbox_empty(world().account_id)) << "the outbox did not empty after the invitation" << why();
  EXPECT_EQ(invitations().size(), 1u);
  const auto got = invitations();
  if (!got.empty()) {
    EXPECT_NE(got[0].find("text/calendar"), std::string::npos) << got[0];
  }
  ASSERT_TRUE(click(".mv-rail button[aria-label=Mail]")) << why();
}

// The PARTSTAT of the ATTENDEE line of `address` in the iCalendar text of `text` (lines unfolded).
std::string attendee_status(std::string text, const std::string& address) {
  for (std::size_t at; (at = text.find("\r\n ")) != std::string::npos;) text.erase(at, 3);
  for (std::size_t at; (at = text.find("\n ")) != std::string::npos;) text.erase(at, 2);
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::string low = line;
    std::transform(low.begin(), low.end(), low.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (!low.starts_with("attendee") || low.find("mailto:" + address) == std::string::npos) continue;
    const auto p = line.find("PARTSTAT=");
    if (p == std::string::npos) return "";
    return line.substr(p + 9, line.find_first_of(";:", p + 9) - p - 9);
  }
  return "";
}

// J4: bob invites alice to a meeting from his own calendar (over CalDAV, as another client of the
// server would); alice accepts it in her calendar with a comment: bob gets the iTIP REPLY.
TEST_F(Live, AnInvitationAcceptedWithACommentSendsTheOrganizerTheReply) {
  if (!need_account()) return;
  fresh_start();
  // Today, in the week the calendar opens on: the real program's calendar opens on the real today.
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char day_text[16];
  std::strftime(day_text, sizeof day_text, "%Y%m%d", &utc);
  const std::string day = day_text;
  put_event("bob", "Calendar/personal/live-invite-1.ics",
            "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Live suite//EN\r\nBEGIN:VEVENT\r\nUID:live-invite-1@example.test\r\n"
            "DTSTAMP:" + day + "T080000Z\r\nDTSTART:" + day + "T140000Z\r\nDTEND:" + day + "T150000Z\r\n"
            "SUMMARY:Review with Bob\r\nORGANIZER;CN=Bob Tester:mailto:bob@example.test\r\n"
            "ATTENDEE;CN=Bob Tester;PARTSTAT=ACCEPTED;ROLE=CHAIR:mailto:bob@example.test\r\n"
            "ATTENDEE;CN=Alice Tester;PARTSTAT=NEEDS-ACTION;RSVP=TRUE;ROLE=REQ-PARTICIPANT:mailto:alice@example.test\r\n"
            "END:VEVENT\r\nEND:VCALENDAR\r\n");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(eventually([&] { return any_has(dav("Calendar/personal"), {"Review with Bob"}); }, 30s))
      << "SOGo did not put bob's invitation into alice's calendar: " << dav("Calendar/personal").dump();

  ASSERT_TRUE(click(".mv-rail button[aria-label=Calendar]")) << why();
  const std::string chip = "[...document.querySelectorAll('.cal-main [aria-label]')].find((c) => c.getAttribute('aria-label').includes('Review with Bob'))";
  if (!s().wait_until(chip, 20s)) click("button[aria-label=\"Send/Receive\"]");
  ASSERT_TRUE(s().wait_until(chip, 90s)) << "the invitation does not show in the calendar" << why();
  ASSERT_TRUE(click_on(chip)) << why();
  ASSERT_TRUE(s().wait_until(button("Accept", "document.querySelector('.cal-card')"), 15s)) << "no meeting answers on the event's card" << why();
  ASSERT_TRUE(click_on(button("Accept", "document.querySelector('.cal-card')"))) << why();
  ASSERT_TRUE(s().wait_until("document.querySelector('.cal-card textarea.cal-meeting-comment')", 10s)) << why();
  ASSERT_TRUE(send_keys(".cal-card textarea.cal-meeting-comment", "See you there.")) << why();
  screenshot("j-accept");
  ASSERT_TRUE(click_on(button("Send response", "document.querySelector('.cal-card')"))) << why();

  auto replies = [&] { return having(having(spool_for("bob@example.test"), "Review with Bob"), "METHOD:REPLY"); };
  ASSERT_TRUE(eventually([&] { return !replies().empty(); }, 90s)) << "bob got no reply" << why();
  ASSERT_TRUE(outbox_empty(world().account_id)) << "the outbox did not empty after the reply" << why();
  const auto got = replies();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(attendee_status(got[0], "alice@example.test"), "ACCEPTED") << got[0];
  EXPECT_NE(got[0].find("See you there."), std::string::npos) << got[0];
  EXPECT_NE(got[0].find("Accepted: Review with Bob"), std::string::npos) << got[0];
  // Alice's copy on the server carries her answer.
  EXPECT_TRUE(eventually([&] {
    const json objects = dav("Calendar/personal");
    for (const auto& [href, data] : objects.items())
      if (data.get<std::string>().find("Review with Bob") != std::string::npos && attendee_status(data, "alice@example.test") == "ACCEPTED")
        return true;
    return false;
  }, 60s)) << dav("Calendar/personal").dump();
  ASSERT_TRUE(click(".mv-rail button[aria-label=Mail]")) << why();
}

// The lines of dovecot's log that have each of `parts`.
std::vector<std::string> dovecot_lines(const std::vector<std::string>& parts) {
  std::ifstream in(world().harness->dir() / "log" / "dovecot.log");
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);)
    if (std::all_of(parts.begin(), parts.end(), [&](const std::string& p) { return line.find(p) != std::string::npos; }))
      out.push_back(line);
  return out;
}

// K: an account on a host that also serves IMAP on its standard port takes its mail over IMAP:
// its folders and messages come from there, and reading, moving and deleting reach dovecot
// through that connection, not through SOGo.
TEST_F(Live, AnAccountWhoseHostServesImapHasItsMailOverImap) {
  if (!need_account()) return;
  fresh_start();
  for (const char* subject : {"Over IMAP to read", "Over IMAP to move", "Over IMAP to delete"})
    deliver(plain("Carol <carol@example.org>", "Bob Tester <bob@example.test>", subject));
  ASSERT_TRUE(eventually([&] { return messages("bob", "Over IMAP to delete").size() == 1; }, 30s)) << "the mail was not delivered" << why();
  const auto& h = *world().harness;
  submit_account("bob", "https://" + std::string(kImapHost) + ":" + h.value("HTTPS_PORT") + "/Microsoft-Server-ActiveSync", "k-form-filled");
  if (HasFatalFailure()) return;
  const std::string in_tree = "[...document.querySelectorAll('nav.mv-folder-pane [role=treeitem][data-account]')].find((e) => "
                              "e.textContent.includes('bob@example.test'))";
  ASSERT_TRUE(s().wait_until("[...document.querySelectorAll('ul.mv-accounts li')].some((l) => l.textContent.includes('bob@example.test')) || "
                             "document.querySelector('[data-add-error]') || " + in_tree,
                             90s))
      << "the account was neither added nor refused" << why();
  ASSERT_FALSE(s().execute("return !!document.querySelector('[data-add-error]');").value.get<bool>())
      << "adding the account failed: " << s().execute("return document.querySelector('[data-add-error]').textContent;").value << why();
  json bob;
  for (const auto& a : ok("account_list"))
    if (a["email"] == "bob@example.test") bob = a;
  ASSERT_TRUE(bob.is_object()) << ok("account_list");
  ASSERT_TRUE(bob["imap"].is_object() && bob["imap"]["enabled"] == true) << "the account has no IMAP channel: " << bob;
  EXPECT_EQ(bob["imap"]["host"], kImapHost) << bob;
  // dovecot's log process writes the line a moment after the login.
  EXPECT_TRUE(eventually([&] { return !dovecot_lines({"Login: user=<bob>", std::string("lip=") + kImapHost}).empty(); }, 30s))
      << "no IMAP login of bob through " << kImapHost << " in dovecot's log";
  ASSERT_TRUE(close_dialogs()) << "a dialog stayed open" << why();

  // Its inbox, picked in the tree.
  ASSERT_TRUE(open_inbox_of("bob@example.test")) << "no Inbox under bob's account" << why();
  ASSERT_TRUE(open_row("Over IMAP to read")) << "the message did not list or open" << why();
  // The previews are text, not MIME (the inbox holds the multipart forward of an earlier case).
  const auto previews = s().execute("return [...document.querySelectorAll('[role=listbox][aria-label=Messages] .mv-msg-preview')]"
                                    ".map((p) => p.textContent);").value;
  for (const auto& p : previews) EXPECT_FALSE(p.get<std::string>().starts_with("--")) << "a MIME boundary as preview: " << p;
  EXPECT_TRUE(s().wait_until("document.querySelector('iframe.mv-body-frame')", 20s)) << why();
  screenshot("k-imap-inbox");
  // Read (the pane marks what it shows read after a moment): \Seen set through the IMAP connection.
  ASSERT_TRUE(s().wait_until("document.querySelector('.mv-command-bar button[aria-label=\"Mark unread\"]')", 60s))
      << "the message shown in the pane was not marked read" << why();
  EXPECT_TRUE(eventually([&] {
    auto m = messages("bob", "Over IMAP to read");
    return m.size() == 1 && has_flag(m[0], "\\Seen");
  }, 60s)) << "not \\Seen on the server: " << dump(messages("bob", "Over IMAP to read")) << why();

  // Moved to Templates.
  ASSERT_TRUE(open_row("Over IMAP to move")) << why();
  ASSERT_TRUE(command("Move to")) << why();
  ASSERT_TRUE(s().wait_until("document.querySelector('.mv-move-list [role=option]')", 15s)) << "no move dialog" << why();
  // bob's own Templates: the dialog lists the folders of every account.
  ASSERT_TRUE(click_on("[...document.querySelectorAll('.mv-move-list [role=option][data-folder^=\"" + std::to_string(bob["id"].get<int>()) +
                       ":\"]')].find((o) => o.textContent.trim() === 'Templates')"))
      << "no Templates of bob's in the move dialog" << why();
  ASSERT_TRUE(click_on("[...document.querySelectorAll('.mv-dialog-buttons button')].find((b) => b.textContent.trim() === 'Move')")) << why();
  EXPECT_TRUE(eventually([&] {
    auto all = messages("bob", "Over IMAP to move");
    return all.size() == 1 && all[0]["mailbox"] == "Templates";
  }, 60s)) << "not moved on the server: " << dump(messages("bob", "Over IMAP to move")) << why();

  // Deleted: into Trash.
  ASSERT_TRUE(open_row("Over IMAP to delete")) << why();
  ASSERT_TRUE(command("Delete")) << why();
  EXPECT_TRUE(eventually([&] {
    auto all = messages("bob", "Over IMAP to delete");
    return in_box(all, "Trash").size() == 1 && (in_box(all, "INBOX").empty() || has_flag(in_box(all, "INBOX")[0], "\\Deleted"));
  }, 60s)) << "not in Trash on the server: " << dump(messages("bob", "Over IMAP to delete")) << why();
  screenshot("k-after-commands");

  // Each change came through the program's IMAP connection on the second address.
  const std::string through = "imap(bob)<" + std::string(kImapHost) + ">";
  for (const char* subject : {"Over IMAP to read", "Over IMAP to move", "Over IMAP to delete"})
    EXPECT_TRUE(eventually([&] { return !dovecot_lines({through, subject}).empty(); }, 30s))
        << "the change of \"" << subject << "\" did not come over IMAP: dovecot's log has no line of " << through << " with it";
}

// A message from carol to `to` with a text attachment of about `megabytes` MiB: its forward is
// an upload long enough to be interrupted.
std::string with_large_attachment(const std::string& to, const std::string& subject, std::size_t megabytes) {
  std::string rows;
  rows.reserve(megabytes << 20);
  for (std::size_t i = 0; rows.size() < (megabytes << 20); ++i) {
    rows += "row " + std::to_string(i) + "," + std::to_string(i * 2654435761u) + "\r\n";
  }
  return "From: Carol <carol@example.org>\r\nTo: " + to + "\r\nSubject: " + subject +
         "\r\nDate: Thu, 17 Dec 2026 08:00:00 +0000\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"big\"\r\n\r\n--big\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
         "The table is attached.\r\n--big\r\nContent-Type: text/plain; name=\"table.txt\"\r\n"
         "Content-Disposition: attachment; filename=\"table.txt\"\r\n\r\n" + rows + "--big--\r\n";
}

}  // namespace

// K2 and K3: a forward of a 20 MiB attachment interrupted while it is being sent; it reaches
// carol once, and the outbox ends empty.
void Live::forward_interrupted(const std::string& email, const std::string& subject,
                               const std::function<void(int account_id)>& interrupt) {
  int id = 0;
  for (const auto& a : ok("account_list"))
    if (a["email"] == email) id = a["id"].get<int>();
  ASSERT_NE(id, 0) << email << " has no account here";
  const auto sending_now = [&] {
    for (const auto& e : ok("outbox_list", {{"account_id", id}}))
      if (e["state"] == "sending") return true;
    return false;
  };
  deliver(with_large_attachment(email, subject, 20));
  const std::string user = email.substr(0, email.find('@'));
  ASSERT_TRUE(eventually([&] { return messages(user, subject).size() == 1; }, 60s)) << "the mail was not delivered" << why();
  ASSERT_TRUE(open_inbox_of(email)) << "no Inbox under " << email << why();
  ASSERT_TRUE(open_row(subject)) << why();
  ASSERT_TRUE(command("Forward")) << why();
  ASSERT_FALSE(compose_window().empty()) << "no compose window for the forward" << why();
  send_current({"carol@example.org"}, "", "The table, once.");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(eventually(sending_now, 60s)) << "the forward was never being sent" << why();
  interrupt(id);
  if (HasFatalFailure()) return;
  const auto arrived = [&] { return having(spool_for("carol@example.org"), subject); };
  ASSERT_TRUE(eventually([&] { return !arrived().empty(); }, 180s)) << "the forward never arrived" << why();
  // Sent or found in Sent, the entry leaves the outbox: a second copy would be on its way before.
  ASSERT_TRUE(outbox_empty(id)) << "the outbox did not empty" << why();
  EXPECT_EQ(arrived().size(), 1u) << "copies carol got";
}

namespace {

// K2: the program killed during that upload on the account whose mail goes over IMAP (so its Sent
// is IMAP's): started again, the forward arrives once.
TEST_F(Live, AProgramKilledDuringALargeSendOverImapDeliversItOnce) {
  if (!need_account()) return;
  fresh_start();
  forward_interrupted("bob@example.test", "A large table for the IMAP account", [&](int) {
    for (pid_t pid : shell_processes(world().home->path())) ::kill(pid, SIGKILL);
    world().program.reset();
    session_.reset();
    launch();
  });
}

// K3: the password given again in Settings while that upload runs (the account restarts): the
// forward arrives once.
TEST_F(Live, APasswordChangeDuringALargeSendDeliversItOnce) {
  if (!need_account()) return;
  fresh_start();
  forward_interrupted("alice@example.test", "A large table for the restarted account", [&](int id) {
    ok("account_update", {{"req", {{"id", id}, {"password", Harness::password("alice")}}}});
  });
}

// L: the server's certificate swapped for one the program does not trust: adding an account there
// says so, with the certificate's fingerprint and what to do, and the status bar gives the same
// reason for the account already there; with the trusted certificate back it recovers.
TEST_F(Live, AnUntrustedCertificateIsNamedInTheDialogAndTheStatusBar) {
  if (!need_account()) return;
  fresh_start();
  const auto& h = *world().harness;
  const std::string harness = MORVANE_SOGO_HARNESS, dir = h.dir().string();
  ASSERT_EQ(run({harness, "nginx", "stop", dir}).status, 0);
  // The trusted front comes back whatever happens below.
  struct Restore {
    std::string harness, dir;
    ~Restore() {
      run({harness, "nginx", "stop", dir});
      run({harness, "nginx", "start", dir});
    }
  } restore{harness, dir};
  auto r = run({harness, "nginx", "start", dir, "--untrusted"});
  ASSERT_EQ(r.status, 0) << "starting nginx with the untrusted certificate: " << r.out;
  r = run({"openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", (h.dir() / "ca" / "untrusted.pem").string()});
  const auto eq = r.out.find('=');
  ASSERT_NE(eq, std::string::npos) << r.out;
  const std::string fingerprint = r.out.substr(eq + 1, r.out.find_first_of("\r\n", eq) - eq - 1);

  submit_account("bench", h.url(), "l-form-untrusted");
  if (HasFatalFailure()) return;
  // Both candidate addresses fail at the handshake; the bound allows for a slow machine.
  ASSERT_TRUE(s().wait_until("document.querySelector('[data-add-error]')", 120s))
      << "no error for the untrusted server; the form: "
      << s().execute("const f = document.querySelector('form.mv-add-account');"
                     "return f ? {busy: f.getAttribute('aria-busy'), button: f.querySelector('button[type=submit]')?.textContent,"
                     "fields: [...f.querySelectorAll('input')].map((i) => i.type === 'password' ? i.value.length : i.value),"
                     "errors: [...f.querySelectorAll('.mv-field-error')].map((e) => e.textContent),"
                     "toast: document.querySelector('.mv-toast')?.textContent ?? null} : 'no form';").value
      << why();
  const std::string said = s().execute("return document.querySelector('[data-add-error]').textContent;").value.get<std::string>();
  screenshot("l-dialog-untrusted");
  EXPECT_NE(said.find("not trusted"), std::string::npos) << said;
  EXPECT_NE(said.find(fingerprint), std::string::npos) << "no fingerprint " << fingerprint << " in: " << said;
  EXPECT_NE(said.find("MORVANE_EXTRA_CA"), std::string::npos) << "nothing the user can do in: " << said;
  EXPECT_EQ(said.find("network"), std::string::npos) << "told as a network fault: " << said;
  ASSERT_TRUE(close_dialogs()) << "a dialog stayed open" << why();

  // The account already there: its next exchange meets the certificate.
  const std::string state = "document.querySelector('footer.mv-status [data-account-state=\"" + std::to_string(world().account_id) + "\"]')";
  ASSERT_TRUE(click("button[aria-label=\"Send/Receive\"]")) << why();
  EXPECT_TRUE(s().wait_until(state + "?.textContent.includes('certificate is not trusted')", 90s))
      << "the status bar does not give the reason: " << s().execute("return " + state + "?.textContent ?? 'nothing';").value << why();
  screenshot("l-status-untrusted");

  run({harness, "nginx", "stop", dir});
  ASSERT_EQ(run({harness, "nginx", "start", dir}).status, 0);
  ASSERT_TRUE(click("button[aria-label=\"Send/Receive\"]")) << why();
  EXPECT_TRUE(s().wait_until("!(" + state + "?.textContent.includes('certificate'))", 90s))
      << "the account did not recover with the trusted certificate back" << why();
}

}  // namespace
}  // namespace morvane::e2e::live
