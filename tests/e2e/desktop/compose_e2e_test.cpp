// Writing a message in the real program: "New mail" opens a compose window of the default size,
// typing is saved to the draft within about a second, and the title bar's close keeps the draft
// and ends the window. (Staging a file in chunks and attaching only what was staged are in
// tests/e2e/shell/compose_e2e_test.cpp.)
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace morvane::e2e
