// Writing a message in the real program: "New mail" opens a compose window of the default size,
// typing is saved to the draft within about a second, and the title bar's close keeps the draft
// and ends the window; files come from the attach dialog (answered by the shell's test hook) and
// from native drops, a file the core cannot attach shows as a failed upload, and a reply quotes
// its message with the inline picture. (Staging a file in chunks and the core's refusal of paths
// the window was not given are in tests/e2e/shell/compose_e2e_test.cpp.)
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iostream>

#include "desktop.hpp"

namespace morvane::e2e {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A draft's body, HTML and plain text together.
std::string text_of(const json& draft) {
  std::string out;
  for (const char* key : {"html", "text"})
    if (draft.contains(key) && draft[key].is_string()) out += draft[key].get<std::string>();
  return out;
}

class Compose : public Desktop {
 protected:
  // Clicks "New mail" and makes the compose window that opens current: its label.
  std::string new_mail() {
    if (!s().wait_until("document.querySelector('button[aria-label=\"New mail\"]')", 30s)) return "";
    if (!click("button[aria-label=\"New mail\"]")) return "";
    for (int i = 0; i < 100; ++i) {
      auto all = invoke("plugin:window|get_all_windows");
      if (all[0] == "ok")
        for (const auto& l : all[1])
          if (l.get<std::string>().starts_with("compose-") && s().switch_to(l, 30s)) return l;
      std::this_thread::sleep_for(100ms);
    }
    return "";
  }
  // The open draft whose text has `mark`, waited for up to `limit`; null if none.
  json saved_draft(const std::string& mark, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    do {
      for (const auto& d : open_drafts())
        if (text_of(d).find(mark) != std::string::npos) return d;
      std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < end);
    return nullptr;
  }
  // The only open draft, waited for until `ready` holds for it (null when it never does).
  template <class Pred>
  json open_draft_when(Pred ready, std::chrono::milliseconds limit = 15s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    do {
      const json all = open_drafts();
      if (all.size() == 1 && ready(all[0])) return all[0];
      std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < end);
    return nullptr;
  }
  static bool has_attachment(const json& draft, const std::string& name) {
    for (const auto& a : draft.value("attachments", json::array()))
      if (a["name"] == name) return true;
    return false;
  }
  // A file of the test's own, outside every folder of the program.
  std::string file_of(const std::string& name, const std::string& bytes) {
    const auto path = data_.path() / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }
  // The label of the first compose window, waited for up to `limit`; empty if none opens.
  std::string compose_window(std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    do {
      auto all = invoke("plugin:window|get_all_windows");
      if (all[0] == "ok")
        for (const auto& l : all[1])
          if (l.get<std::string>().starts_with("compose-")) return l;
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < end);
    return "";
  }
  // Opens `draft` from its account's Drafts folder in the main window (its row found by `mark`)
  // and gives the program time to open a window it should not: the compose windows then open.
  std::vector<std::string> compose_windows_after_opening_from_drafts(const json& draft, const std::string& mark) {
    back_to_main();
    const std::string account = draft["account_id"].dump();
    std::string drafts;
    for (const auto& f : ok("folders_list", {{"account_id", draft["account_id"]}}))
      if (f["kind"] == "drafts") drafts = f["id"].dump();
    EXPECT_FALSE(drafts.empty()) << "the account has no Drafts folder";
    EXPECT_TRUE(click("[role=treeitem][data-account='" + account + "'] [role=treeitem][data-folder='" + drafts + "'] [data-row]"));
    const std::string row = "[...document.querySelectorAll('[role=listbox][aria-label=Messages] [role=option]')].find((e) => e.textContent.includes(" +
                            json(mark).dump() + "))";
    EXPECT_TRUE(s().wait_until(row, 15s)) << "the draft is not listed in Drafts";
    EXPECT_TRUE(click_on(row));
    EXPECT_TRUE(press("\uE007"));  // Enter opens the selected row
    std::this_thread::sleep_for(2s);
    const json all = invoke("plugin:window|get_all_windows");
    EXPECT_EQ(all[0], "ok") << all;
    std::vector<std::string> compose;
    for (const auto& l : all[1])
      if (l.get<std::string>().starts_with("compose-")) compose.push_back(l);
    return compose;
  }
  // The open drafts as the backend has them, asked from the main window.
  json open_drafts() {
    const auto here = s().get("/window").value;
    back_to_main();
    json d = ok("drafts_open");
    s().post("/window", {{"handle", here}});
    return d;
  }
};

TEST_F(Compose, NewMailOpensAComposeWindowAndTypingIsSavedWithinASecond) {
  const std::string label = new_mail();
  ASSERT_FALSE(label.empty()) << "no compose window opened";
  auto rect = s().get("/window/rect").value;
  EXPECT_EQ(rect["width"], 900) << rect;
  EXPECT_EQ(rect["height"], 720) << rect;
  ASSERT_TRUE(s().wait_until("document.querySelector('[aria-label=\"Message body\"]')", 30s));
  ASSERT_TRUE(send_keys("[aria-label=\"Message body\"]", "Typed in the shell 4711"));
  const auto typed = std::chrono::steady_clock::now();
  const json found = saved_draft("4711");
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - typed);
  ASSERT_FALSE(found.is_null()) << "the text never reached the draft: " << open_drafts().dump() << "\n"
                                << s().execute("const e = document.querySelector('[aria-label=\"Message body\"]');"
                                               "return [e.tagName, e.value, e.innerText, document.activeElement.outerHTML.slice(0, 200)];")
                                       .value;
  // About a second, with room for the driver's own round trips on a loaded machine.
  EXPECT_LT(took.count(), 1800) << took.count() << " ms";
}

TEST_F(Compose, TheTitleBarCloseKeepsTheDraftAndEndsTheWindow) {
  const std::string label = new_mail();
  ASSERT_FALSE(label.empty()) << "no compose window opened";
  ASSERT_TRUE(s().wait_until("document.querySelector('[aria-label=\"Message body\"]')", 30s));
  ASSERT_TRUE(send_keys("[aria-label=\"Message body\"]", "Kept on close 0815"));
  const json draft = saved_draft("0815");
  ASSERT_FALSE(draft.is_null());
  // The driver's close is the window manager's: a close request the page answers.
  s().del("/window");
  back_to_main();
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = invoke("plugin:window|get_all_windows") == json::array({"ok", json::array({"main"})});
    if (!gone) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(gone) << "the compose window stayed";
  // Closed, not open any more, and the text is in the saved draft.
  EXPECT_EQ(ok("drafts_open"), json::array());
  const json kept = ok("draft_get", {{"account_id", draft["account_id"]}, {"draft_id", draft["id"]}});
  EXPECT_NE(text_of(kept).find("Kept on close 0815"), std::string::npos) << kept;
}

// A new message's window is its draft's: opened from the Drafts folder while that window is
// open, the draft brings it forward instead of opening a second window on it.
TEST_F(Compose, ANewMessageOpenedFromTheDraftsFolderBringsItsWindowForward) {
  const std::string label = new_mail();
  ASSERT_FALSE(label.empty()) << "no compose window opened";
  ASSERT_TRUE(s().wait_until("document.querySelector('[aria-label=\"Message body\"]')", 30s));
  ASSERT_TRUE(send_keys("input.mv-subject", "Opened twice 2718"));
  ASSERT_TRUE(send_keys("[aria-label=\"Message body\"]", "Body 2718"));
  const json draft = saved_draft("Body 2718");
  ASSERT_FALSE(draft.is_null()) << open_drafts();
  ASSERT_EQ(draft["subject"], "Opened twice 2718") << draft;
  const std::string account = draft["account_id"].dump();
  EXPECT_EQ(label, "compose-draft-" + account + "-" + draft["id"].dump());
  EXPECT_EQ(compose_windows_after_opening_from_drafts(draft, "2718"), std::vector<std::string>{label});
}

// A reply's window is its draft's from the start too: the draft is made (the message read and
// quoted) before the window opens, and opening it from Drafts brings that window forward.
TEST_F(Compose, AReplyOpenedFromTheDraftsFolderBringsItsWindowForward) {
  ASSERT_TRUE(wait_for_list());
  const json newest = newest_in_largest_inbox();
  ASSERT_TRUE(read_row(0, newest["subject"]));
  ASSERT_TRUE(click("button[aria-label=\"Reply\"]:not([disabled])"));
  const auto clicked = std::chrono::steady_clock::now();
  const std::string label = compose_window();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - clicked);
  ASSERT_FALSE(label.empty()) << "no compose window opened";
  // The message is read from the store and quoted before the window is asked for: still prompt.
  EXPECT_LT(took.count(), 2000) << took.count() << " ms";
  std::cerr << "reply window after " << took.count() << " ms\n";
  const json draft = open_draft_when([](const json& d) { return d["mode"] == "reply"; });
  ASSERT_FALSE(draft.is_null()) << open_drafts();
  EXPECT_EQ(label, "compose-draft-" + draft["account_id"].dump() + "-" + draft["id"].dump());
  EXPECT_EQ(compose_windows_after_opening_from_drafts(draft, draft["subject"]), std::vector<std::string>{label});
}

// A 1x1 PNG.
const std::string kDot = std::string(
    "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89\0\0\0\rIDATx\x9c" "c\xf8"
    "\xcf\xc0\xf0\x1f\0\x05\0\x01\xff\x89\x99=\x1d\0\0\0\0IEND\xae\x42\x60\x82",
    70);

// Attach asks the file dialog, which the shell's test hook answers: the answered file is attached.
// An answer naming no file is no path the dialog gave: the core refuses it, and its error shows
// as a failed upload.
TEST_F(Compose, TheAttachDialogAttachesItsFileAndARefusedPathShowsAsAFailedUpload) {
  const std::string label = new_mail();
  ASSERT_FALSE(label.empty()) << "no compose window opened";
  ASSERT_TRUE(s().wait_until("document.querySelector('button[title=\"Attach files\"]')", 30s));
  const std::string notes = file_of("notes.txt", "meeting notes");
  ASSERT_EQ(invoke("e2e_dialog_answers", {{"answers", json::array({json::array({notes})})}}), json::array({"ok", nullptr}));
  ASSERT_TRUE(click("button[title=\"Attach files\"]"));
  EXPECT_TRUE(s().wait_until("[...document.querySelectorAll('.mv-tray .mv-att:not([data-pending]) .mv-att-name')]"
                             ".some((e) => e.textContent === 'notes.txt')",
                             15s));
  const json draft = open_draft_when([](const json& d) { return has_attachment(d, "notes.txt"); });
  ASSERT_FALSE(draft.is_null()) << open_drafts();

  const std::string gone = file_of("gone.txt", "soon gone");
  std::filesystem::remove(gone);
  ASSERT_EQ(invoke("e2e_dialog_answers", {{"answers", json::array({json::array({gone})})}}), json::array({"ok", nullptr}));
  ASSERT_TRUE(click("button[title=\"Attach files\"]"));
  ASSERT_TRUE(s().wait_until("document.querySelector('.mv-att-failed[data-pending=\"gone.txt\"] .mv-att-error')", 15s));
  const auto shown = s().execute("return document.querySelector('.mv-att-failed .mv-att-error').textContent;").value;
  const json refused = invoke("draft_attach", {{"account_id", draft["account_id"]}, {"draft_id", draft["id"]}, {"source", {{"path", gone}}}});
  ASSERT_EQ(refused[0], "err") << refused;
  EXPECT_EQ(shown, refused[1]["message"]) << refused;
  const json after = open_draft_when([](const json&) { return true; });
  EXPECT_FALSE(has_attachment(after, "gone.txt")) << after;
}

// A native drop (the shell's test hook reports it as GTK would, from a text/uri-list) on the
// body: a document is attached, a picture goes into the text and loads from the draft's address.
TEST_F(Compose, FilesDroppedOnTheBodyAreAttachedAndPicturesShowInTheText) {
  const std::string label = new_mail();
  ASSERT_FALSE(label.empty()) << "no compose window opened";
  ASSERT_TRUE(s().wait_until("document.querySelector('.mv-body-area [aria-label=\"Message body\"]')", 30s));
  const std::string report = file_of("report.csv", "a,b\n1,2\n");
  const std::string dot = file_of("dot.png", kDot);
  const json at = s().execute(R"(
    const r = document.querySelector('.mv-body-area').getBoundingClientRect();
    return [Math.round((r.left + r.width / 2) * devicePixelRatio), Math.round((r.top + r.height / 2) * devicePixelRatio)];)").value;
  ASSERT_EQ(invoke("e2e_drop", {{"label", label}, {"paths", json::array({report, dot})}, {"x", at[0]}, {"y", at[1]}}),
            json::array({"ok", nullptr}));
  const json draft = open_draft_when([](const json& d) { return has_attachment(d, "report.csv") && has_attachment(d, "dot.png"); });
  ASSERT_FALSE(draft.is_null()) << open_drafts();
  for (const auto& a : draft["attachments"])
    if (a["name"] == "dot.png") {
      EXPECT_EQ(a["inline"], true) << a;
      EXPECT_EQ(a["mime"], "image/png") << a;
    }
  const std::string prefix = "morvane://localhost/blob/" + draft["account_id"].dump() + "/-" + draft["id"].dump() + "/";
  EXPECT_TRUE(s().wait_until("[...document.querySelectorAll('.mv-body-area img')].some((i) => i.complete && i.naturalWidth === 1 && "
                             "i.getAttribute('src').startsWith(" + json(prefix).dump() + "))",
                             15s))
      << s().execute("return [...document.querySelectorAll('.mv-body-area img')].map((i) => [i.getAttribute('src'), i.naturalWidth]);").value;
  EXPECT_TRUE(s().wait_until("[...document.querySelectorAll('.mv-tray .mv-att-name')].some((e) => e.textContent === 'report.csv')", 15s));
}

// Reply on a message with an inline picture: the compose quotes it, and the picture, copied to
// the draft, loads there.
TEST_F(Compose, AReplyQuotesTheMessageWithItsInlinePicture) {
  ASSERT_TRUE(wait_for_list());
  const json inbox = largest_inbox();
  const json page = ok("messages_page", {{"req",
                                          {{"account_id", inbox["account_id"]},
                                           {"folder_id", inbox["id"]},
                                           {"sort", {"date", "desc"}},
                                           {"offset", 0},
                                           {"limit", 60}}}});
  int index = -1;
  std::string subject;
  for (std::size_t i = 0; i < page["items"].size() && index < 0; ++i) {
    const json m = ok("message_get", {{"account_id", inbox["account_id"]}, {"id", page["items"][i]["id"]}});
    for (const auto& a : m.value("attachments", json::array()))
      if (a.value("inline", false) && a["mime"] == "image/png") {
        index = static_cast<int>(i);
        subject = page["items"][i]["subject"];
      }
  }
  ASSERT_GE(index, 0) << "no message with an inline picture near the top of the inbox";
  ASSERT_TRUE(read_row(index, subject));
  ASSERT_TRUE(click("button[aria-label=\"Reply\"]:not([disabled])"));
  const std::string label = compose_window();
  ASSERT_FALSE(label.empty()) << "no compose window opened";
  ASSERT_TRUE(s().switch_to(label, 30s));
  const json draft = open_draft_when([](const json& d) { return d["mode"] == "reply" && !d.value("attachments", json::array()).empty(); });
  ASSERT_FALSE(draft.is_null()) << open_drafts();
  const std::string prefix = "morvane://localhost/blob/" + draft["account_id"].dump() + "/-" + draft["id"].dump() + "/";
  // The quote is shown in a frame of its own inside the body, of an origin of its own: read from
  // inside it, and sized to its document by what the frame tells the page.
  ASSERT_TRUE(s().wait_until("document.querySelector('.mv-body-area iframe.mv-quote-frame')", 20s));
  auto frame = s().execute("return document.querySelector('.mv-body-area iframe.mv-quote-frame');");
  ASSERT_TRUE(frame.ok()) << frame.error();
  ASSERT_TRUE(s().post("/frame", {{"id", frame.value}}).ok());
  const bool shown = s().wait_until(
      "document.body && document.body.innerText.includes(" + json(subject).dump() + ") && [...document.querySelectorAll('blockquote img')].some((i) => "
      "i.complete && i.naturalWidth > 0 && i.getAttribute('src').startsWith(" + json(prefix).dump() + "))",
      20s);
  auto inside = s().execute("return [document.body.innerText.slice(0, 300), [...document.querySelectorAll('img')].map((i) => [i.getAttribute('src'), i.naturalWidth]), "
                            "document.documentElement.scrollHeight];");
  ASSERT_TRUE(s().post("/frame/parent", json::object()).ok());
  EXPECT_TRUE(shown) << inside.value;
  ASSERT_TRUE(inside.ok()) << inside.error();
  const int height = inside.value[2].get<int>();
  EXPECT_TRUE(s().wait_until("Math.abs(document.querySelector('.mv-body-area iframe.mv-quote-frame').getBoundingClientRect().height - " +
                                 std::to_string(std::max(60, height)) + ") <= 1",
                             10s))
      << s().execute("return document.querySelector('.mv-body-area iframe.mv-quote-frame').style.height;").value << " for " << height;
}

// A compose window takes the theme chosen in the main window's settings when it opens, then every
// change made there while it is open (light, the system's, dark).
TEST_F(Compose, TheWindowFollowsTheChosenTheme) {
  const auto choose = [&](const std::string& choice) {
    return click_on("[...document.querySelectorAll('[role=radiogroup][aria-label=Theme] label')].find((l) => l.textContent === '" +
                    choice + "')");
  };
  ASSERT_TRUE(s().wait_until("document.querySelector('button[aria-label=\"Settings\"]')", 30s));
  ASSERT_TRUE(click("button[aria-label=\"Settings\"]"));
  ASSERT_TRUE(s().wait_until("document.querySelector('[role=radiogroup][aria-label=Theme]')", 15s));
  ASSERT_TRUE(choose("Dark"));
  ASSERT_TRUE(press("\uE00C"));  // Escape closes the settings
  const std::string label = new_mail();
  ASSERT_FALSE(label.empty()) << "no compose window opened";
  const std::string look = "getComputedStyle(document.querySelector('.mv-compose')).backgroundColor";
  const std::string dark = "'rgb(31, 31, 31)'", light = "'rgb(255, 255, 255)'";
  const std::string system = "(matchMedia('(prefers-color-scheme: dark)').matches ? " + dark + " : " + light + ")";
  ASSERT_TRUE(s().wait_until("document.querySelector('.mv-compose') && " + look + " === " + dark, 30s))
      << s().execute("return " + look).value;
  const auto compose = s().get("/window").value;
  back_to_main();
  ASSERT_TRUE(click("button[aria-label=\"Settings\"]"));
  for (const std::string choice : {"Light", "System", "Dark"}) {
    SCOPED_TRACE(choice);
    back_to_main();
    ASSERT_TRUE(choose(choice));
    s().post("/window", {{"handle", compose}});
    const std::string want = choice == "Light" ? light : choice == "Dark" ? dark : system;
    EXPECT_TRUE(s().wait_until(look + " === " + want, 10s)) << s().execute("return " + look).value;
  }
}

}  // namespace
}  // namespace morvane::e2e
