// The message window in the real program: Enter on a list row opens it as
// "message-{account}-{id}", opening it again brings back the same window, Escape closes it, and
// its Print goes to a PDF with the message's header rows.
#include <cstdio>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "desktop.hpp"

namespace morvane::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kEnter = "\xEE\x80\x87";   // U+E007
constexpr const char* kEscape = "\xEE\x80\x8C";  // U+E00C

// The text of a PDF, with the ligatures its fonts drew written out.
std::string pdf_text(const fs::path& pdf) {
  std::string out;
  if (FILE* p = ::popen(("pdftotext -q -layout '" + pdf.string() + "' -").c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  for (const auto& [lig, letters] : {std::pair{"\xEF\xAC\x81", "fi"}, std::pair{"\xEF\xAC\x82", "fl"},
                                     std::pair{"\xEF\xAC\x80", "ff"}}) {
    for (auto at = out.find(lig); at != std::string::npos; at = out.find(lig, at)) out.replace(at, 3, letters);
  }
  return out;
}

class MessageWindow : public Desktop {
 protected:
  std::vector<std::string> extra_env() override {
    fs::create_directories(prints());
    return {"MORVANE_E2E_PRINT_DIR=" + prints().string()};
  }
  fs::path prints() const { return data_.path() / "prints"; }

  json labels() {
    auto r = invoke("plugin:window|get_all_windows");
    return r[0] == "ok" ? r[1] : json();
  }
  bool wait_for_labels(const json& want) {
    for (int i = 0; i < 100; ++i) {
      if (labels() == want) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  // The summary of the main list's row `index`, as the backend has it.
  json row(int index) {
    const json inbox = largest_inbox();
    return ok("messages_page", {{"req",
                                 {{"account_id", inbox["account_id"]},
                                  {"folder_id", inbox["id"]},
                                  {"sort", {"date", "desc"}},
                                  {"offset", index},
                                  {"limit", 1}}}})["items"][0];
  }
  // Enter on the list's row 0 (selected with a click first).
  void enter_on_first_row(const json& m) {
    ASSERT_TRUE(read_row(0, m["subject"]));
    ASSERT_TRUE(press(kEnter));
  }
};

TEST_F(MessageWindow, EnterOpensItOnceAndEscapeClosesIt) {
  const json m = row(0);
  const std::string label = "message-" + m["account_id"].dump() + "-" + m["id"].dump();
  enter_on_first_row(m);
  ASSERT_TRUE(wait_for_labels(json::array({"main", label}))) << labels();
  ASSERT_TRUE(s().switch_to(label, 30s));
  EXPECT_TRUE(s().wait_until("document.body.innerText.includes(" + m["subject"].dump() + ")", 15s));
  EXPECT_TRUE(s().wait_until("document.title === " + m["subject"].dump(), 15s)) << s().get("/title").value;
  const auto handles = s().get("/window/handles").value.size();

  // Again from the main window: the same window, no second one.
  back_to_main();
  ASSERT_TRUE(press(kEnter));
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(labels(), json::array({"main", label}));
  EXPECT_EQ(s().get("/window/handles").value.size(), handles);

  ASSERT_TRUE(s().switch_to(label));
  // The window may end before the driver's answer: what counts is that it went.
  press(kEscape);
  back_to_main();
  EXPECT_TRUE(wait_for_labels(json::array({"main"}))) << labels();
}

// A message window gets the commands its page calls and no others: its bar works, the settings,
// account and sending commands are refused and change nothing, and it cannot open a main window.
TEST_F(MessageWindow, CallsOnlyTheCommandsOfItsPage) {
  const json m = row(0);
  const std::string label = "message-" + m["account_id"].dump() + "-" + m["id"].dump();
  const json settings = ok("settings_get");
  const json accounts = ok("account_list");
  enter_on_first_row(m);
  ASSERT_TRUE(s().switch_to(label, 30s));
  ASSERT_TRUE(s().wait_until("document.body.innerText.includes(" + m["subject"].dump() + ")", 15s));
  ASSERT_TRUE(s().wait_until("document.querySelector('[role=toolbar] button[aria-label=Flag]:not([disabled]), "
                             "[role=toolbar] button[aria-label=Unflag]:not([disabled])')", 15s));
  const bool flagged = m["flagged"].get<bool>();
  ASSERT_TRUE(click(flagged ? "[role=toolbar] button[aria-label=Unflag]" : "[role=toolbar] button[aria-label=Flag]"));
  EXPECT_TRUE(s().wait_until(std::string("document.querySelector('[role=toolbar] button[aria-label=") +
                             (flagged ? "Flag" : "Unflag") + "]')", 10s));

  json changed = settings;
  changed["theme"] = settings["theme"] == "dark" ? "light" : "dark";
  struct Case {
    const char* cmd;
    json args;
  };
  const Case refused[] = {
      {"settings_set", {{"s", changed}}},
      {"account_remove", {{"account_id", m["account_id"]}}},
      {"account_update", {{"req", {{"id", m["account_id"]}, {"sort_order", 9}}}}},
      {"compose_send", {{"draft", json::object()}}},
      {"messages_page", {{"req", {{"account_id", m["account_id"]}, {"folder_id", m["folder_id"]}, {"sort", {"date", "desc"}},
                                  {"offset", 0}, {"limit", 1}}}}},
      {"import_commit", {{"preview", json::object()}}},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.cmd);
    EXPECT_EQ(invoke(c.cmd, c.args), json::array({"err", std::string("Command ") + c.cmd + " not allowed by ACL"}));
  }
  EXPECT_EQ(ok("message_get", {{"account_id", m["account_id"]}, {"id", m["id"]}})["summary"]["id"], m["id"]);
  json options = {{"label", "main"}, {"url", "index.html"}, {"title", "main"}, {"width", 640}, {"height", 480}};
  EXPECT_EQ(invoke("plugin:webview|create_webview_window", {{"options", options}})[0], "err");

  back_to_main();
  EXPECT_EQ(ok("settings_get"), settings);
  EXPECT_EQ(ok("account_list"), accounts);
}

TEST_F(MessageWindow, PrintGivesAPdfWithTheHeaderRows) {
  const json m = row(0);
  const std::string label = "message-" + m["account_id"].dump() + "-" + m["id"].dump();
  enter_on_first_row(m);
  ASSERT_TRUE(s().switch_to(label, 30s));
  ASSERT_TRUE(s().wait_until("document.body.innerText.includes(" + m["subject"].dump() + ")", 15s));
  ASSERT_TRUE(s().wait_until("document.querySelector('[role=toolbar] button[aria-label=Print]:not([disabled])')", 15s));
  ASSERT_TRUE(click("[role=toolbar] button[aria-label=Print]"));
  fs::path pdf;
  for (int i = 0; i < 200 && pdf.empty(); ++i) {
    std::this_thread::sleep_for(100ms);
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(prints(), ec))
      if (e.path().filename().string().starts_with(label + "-")) pdf = e.path();
  }
  ASSERT_FALSE(pdf.empty()) << "no PDF in " << prints();
  std::string text;
  for (int i = 0; i < 100 && text.find("Subject:") == std::string::npos; ++i) {
    std::this_thread::sleep_for(100ms);
    text = pdf_text(pdf);
  }
  for (const char* rowname : {"From:", "Sent:", "To:", "Subject:"}) EXPECT_NE(text.find(rowname), std::string::npos) << rowname << " in\n" << text;
  EXPECT_NE(text.find(m["subject"].get<std::string>()), std::string::npos) << text;
  EXPECT_NE(text.find(m["from"]["email"].get<std::string>()), std::string::npos) << text;
}

}  // namespace
}  // namespace morvane::e2e
