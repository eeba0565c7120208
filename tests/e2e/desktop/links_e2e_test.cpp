// Links that leave the program: clicked in a program page, web and tel: links reach the desktop's
// handler (a recording one, made the default in the private data folder), a mailto: link opens
// compose, and neither a script's window.open without a click nor a file: link reaches anything.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "desktop.hpp"

namespace morvane::e2e {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class OutsideLinks : public Desktop {
 protected:
  void SetUp() override {
    if (!g_skip_reason.empty()) GTEST_SKIP() << g_skip_reason;
    auto apps = data_.path() / "applications";
    auto config = data_.path() / "config";
    std::filesystem::create_directories(apps);
    std::filesystem::create_directories(config);
    record_ = data_.path() / "opened.txt";
    auto script = data_.path() / "record.sh";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << record_.string() << "'\n";
    ::chmod(script.c_str(), 0700);
    std::ofstream(apps / "morvane-e2e-recorder.desktop")
        << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << script.string()
        << " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;x-scheme-handler/tel;"
           "x-scheme-handler/file;\nNoDisplay=true\n";
    for (const char* type : {"x-scheme-handler/https", "x-scheme-handler/http", "x-scheme-handler/tel"}) {
      std::string cmd = "XDG_DATA_HOME='" + data_.path().string() + "' XDG_CONFIG_HOME='" + config.string() +
                        "' XDG_CURRENT_DESKTOP= DE= xdg-mime default morvane-e2e-recorder.desktop " + type;
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    start();
  }

  // Waits until the recorder has written `lines` lines (or a generous bound passes).
  std::string recorded_after(std::size_t lines) {
    std::string got;
    for (int i = 0; i < 200; ++i) {
      got = read_all(record_);
      if (static_cast<std::size_t>(std::count(got.begin(), got.end(), '\n')) >= lines) break;
      std::this_thread::sleep_for(50ms);
    }
    return got;
  }

  // The label of the first compose window to open, or "" when none does.
  std::string compose_window() {
    for (int i = 0; i < 300; ++i) {
      auto all = invoke("plugin:window|get_all_windows");
      if (all[0] == "ok")
        for (const auto& l : all[1])
          if (l.get<std::string>().starts_with("compose-")) return l;
      std::this_thread::sleep_for(100ms);
    }
    return "";
  }

  std::filesystem::path record_;
};

TEST_F(OutsideLinks, ClickedLinksReachTheirHandlerAndNothingElseDoes) {
  // The markup of a contact's web address, an event's location, a phone number, a mail address,
  // and a file link, in the main page's own document.
  auto added = s().execute(R"(
    const box = document.createElement('div');
    box.style.cssText = 'position:fixed;top:0;left:0;z-index:2147483647;background:#fff;display:flex;gap:8px';
    box.innerHTML =
      '<a id="e2e-web" href="https://example.invalid/contact" target="_blank" rel="noreferrer noopener">web</a>' +
      '<a id="e2e-place" href="https://example.invalid/room?id=4" target="_blank" rel="noopener noreferrer">place</a>' +
      '<a id="e2e-tel" href="tel:+15550100">phone</a>' +
      '<a id="e2e-file" href="file:///etc/passwd" target="_blank">file</a>' +
      '<a id="e2e-mail" href="mailto:someone@example.invalid?subject=From%20a%20link">mail</a>';
    document.body.appendChild(box);
    return true;)");
  ASSERT_TRUE(added.ok()) << added.error();

  // A script opening a window by itself, and a file: link, come before the clicks that must
  // arrive; the recorder's list at the end shows neither.
  ASSERT_TRUE(s().execute("window.open('https://example.invalid/scripted', '_blank'); return true;").ok());
  ASSERT_TRUE(click("#e2e-file"));
  ASSERT_TRUE(click("#e2e-web"));
  EXPECT_EQ(recorded_after(1), "https://example.invalid/contact\n");
  ASSERT_TRUE(click("#e2e-place"));
  ASSERT_TRUE(click("#e2e-tel"));
  EXPECT_EQ(recorded_after(3), "https://example.invalid/contact\nhttps://example.invalid/room?id=4\ntel:+15550100\n");
  // The page stayed where it was.
  EXPECT_EQ(s().execute("return location.protocol;").value, "morvane-app:");

  // mailto: is written here: a compose window for the address.
  ASSERT_TRUE(click("#e2e-mail"));
  const std::string label = compose_window();
  ASSERT_FALSE(label.empty()) << "no compose window opened";
  ASSERT_TRUE(s().switch_to(label, 30s));
  EXPECT_TRUE(s().wait_until("document.body.innerText.includes('someone@example.invalid')", 30s));
  back_to_main();
  EXPECT_EQ(read_all(record_), "https://example.invalid/contact\nhttps://example.invalid/room?id=4\ntel:+15550100\n");
}

// The same from a message body, a frame of an origin of its own: its clicks reach the page as the
// frame's messages, a web link the handler and a mailto: link a compose window.
TEST_F(OutsideLinks, LinksInAMessageBodyLeaveTheProgramTheSameWay) {
  ASSERT_TRUE(wait_for_list());
  const json first = newest_in_largest_inbox();
  ok("e2e_message_html", {{"account_id", first["account_id"]}, {"id", first["id"]},
                          {"html", "<p><a id=web href=\"https://example.invalid/in-mail\">web</a> "
                                   "<a id=mail href=\"mailto:reader@example.invalid\">mail</a> "
                                   "<a id=file href=\"file:///etc/passwd\">file</a></p>"}});
  ASSERT_TRUE(read_row(0, first["subject"].get<std::string>()));
  ASSERT_TRUE(enter_body_frame());
  ASSERT_TRUE(s().wait_until("document.getElementById('web') !== null", 15s));
  ASSERT_TRUE(click("#file"));
  ASSERT_TRUE(click("#web"));
  EXPECT_EQ(recorded_after(1), "https://example.invalid/in-mail\n");
  ASSERT_TRUE(click("#mail"));
  ASSERT_TRUE(s().post("/frame/parent", json::object()).ok());
  EXPECT_EQ(s().execute("return location.href;").value, "morvane-app://localhost/index.html");
  const std::string label = compose_window();
  ASSERT_FALSE(label.empty()) << "no compose window opened";
  ASSERT_TRUE(s().switch_to(label, 30s));
  EXPECT_TRUE(s().wait_until("document.body.innerText.includes('reader@example.invalid')", 30s));
  back_to_main();
  EXPECT_EQ(read_all(record_), "https://example.invalid/in-mail\n");
}

}  // namespace
}  // namespace morvane::e2e
