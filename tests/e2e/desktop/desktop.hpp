// The front-end in the real program: a session on the demo backend whose every open window's
// page-side collector must be empty when the test ends, and a loopback HTTP server standing in
// for the outside world.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "morvane/testing/temp_dir.hpp"
#include "session.hpp"

namespace morvane::e2e {

// Serves `body` (as `type`) for every GET on 127.0.0.1 and writes down each request line.
class LoopbackServer {
 public:
  LoopbackServer(std::string body, std::string type);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  int port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> requests() const;

 private:
  void serve();
  int fd_ = -1, port_ = 0;
  std::string body_, type_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mtx_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

class Desktop : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the program with `extra` environment entries on top of the harness's own.
  void start(const std::vector<std::string>& extra = {});
  // Starts the program on the data folder `home` with exactly the environment `env`; with `log`,
  // its standard error goes to that file.
  void start_session(const std::filesystem::path& home, const std::vector<std::string>& env,
                     const std::optional<std::filesystem::path>& log = std::nullopt);
  // The environment entries every test of the fixture adds (MORVANE_MOCK_SCALE and such).
  virtual std::vector<std::string> extra_env() { return {}; }

  ShellSession& s() { return *session_; }
  nlohmann::json invoke(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object()) {
    return s().invoke(cmd, args);
  }
  // The command's value; a failure is reported.
  nlohmann::json ok(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object());
  void back_to_main();
  // A real click (or key press, with `keys`) on the first element matching `css` in the current
  // window; false when there is none.
  bool click(const std::string& css);
  bool send_keys(const std::string& css, const std::string& keys);
  // A real click on the element the script expression `element` gives in the current window;
  // false when it gives none.
  bool click_on(const std::string& element);
  // Keys typed into the element the script expression `element` gives; false when it gives none.
  bool send_keys_on(const std::string& element, const std::string& keys);
  // A key pressed and released where the focus is (a WebDriver key such as "\uE007", Enter).
  bool press(const std::string& key);
  // Selects the main list's row `index` with a click and waits for the reading pane to show the
  // message with the subject `subject`.
  bool read_row(int index, const std::string& subject);
  // Moves the driver into the reading pane's body frame, the one shown now; false when there is
  // none. Leave it with s().post("/frame/parent", {}).
  bool enter_body_frame();
  // Every window's collector starts over (after a test provoked what it records).
  void clear_collectors();
  // The largest inbox of the demo accounts.
  nlohmann::json largest_inbox();
  // The newest message (its summary) of that inbox, the first row of the main list.
  nlohmann::json newest_in_largest_inbox();
  // Waits for the main window's message list to show rows.
  bool wait_for_list(std::chrono::milliseconds timeout = std::chrono::seconds(30));

  testing::TempDir data_{"morvane-desktop"};
  // Shared: a suite may keep one program running across its cases.
  std::shared_ptr<ShellSession> session_;
  std::string main_handle_;
};

// The same at the 100,000-message scale.
class LargeDesktop : public Desktop {
 protected:
  std::vector<std::string> extra_env() override { return {"MORVANE_MOCK_SCALE=5"}; }
};

}  // namespace morvane::e2e
