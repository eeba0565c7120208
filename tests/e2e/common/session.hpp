// The program under test: a WebKitWebDriver of its own on a free loopback port, one session
// whose browser is the real morvane binary in automation mode on the demo backend, with its data
// in a private temporary folder. Everything it starts is ended when it goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "webdriver.hpp"

// Set by the build (morvane_build_paths in CMake).
extern const char MORVANE_BINARY[];

namespace morvane::e2e {

// Set by main: empty when the display tools are present and the suite runs under them, else
// why the cases are skipped.
extern std::string g_skip_reason;

// Runs this program again under xvfb-run and dbus-run-session (does not return) when the tools
// are present and it is not already under them; otherwise returns why not ("" when it already
// is). `binary` must exist too.
std::string run_under_display(int argc, char** argv, const std::string& binary);

// run_under_display for a program whose main is not its own (a benchmark's): its arguments are
// read from /proc/self/cmdline.
std::string rerun_under_display(const std::string& binary);

// The morvane binary of this build.
inline const char* const kShellBinary = MORVANE_BINARY;

// True in the front-end's main page once its message list shows a row of its first page.
inline const char* const kMessageListPainted =
    "document.querySelector('[role=listbox][aria-label=Messages] [role=option] .mv-msg-subject')";

// The environment morvane runs with in the tests, for the data folder `data_home` (also
// XDG_DATA_HOME, with XDG_CONFIG_HOME in its "config" folder).
std::vector<std::string> shell_environment(const std::filesystem::path& data_home);

// The key of an element reference in WebDriver's answers.
inline constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

// A child process the test started.
class Child {
 public:
  // With `log`, its standard error (and its children's) is appended to that file.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
        const std::optional<std::filesystem::path>& log = std::nullopt);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }
  // The exit status, or nothing if it is still running after `timeout`.
  std::optional<int> wait_for(std::chrono::milliseconds timeout);
  void stop();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A free TCP port on 127.0.0.1 (free when asked).
int free_loopback_port();

// The pids of running processes of `binary` whose data folder is `data_home`.
std::vector<pid_t> shell_processes(const std::filesystem::path& data_home,
                                   const std::filesystem::path& binary = kShellBinary);

// How loaded the cores this process may run on are: runnable tasks (the load average) per such
// core, between 1 and 4. Under `taskset` those are fewer than the machine's.
double load_stretch();

// A wait's bound stretched by how loaded the machine is: `limit` at most one runnable task per
// core, up to four times `limit` at four or more; the stretch is the largest seen while waiting.
class Patience {
 public:
  explicit Patience(std::chrono::milliseconds limit);
  bool expired();
  // For a failure message: "24.6 s (bound 10.0 s, stretched to 24.6 s; load 30.1)".
  std::string spent() const;

 private:
  std::chrono::steady_clock::time_point start_;
  std::chrono::milliseconds limit_;
  double stretch_ = 1.0;
};

class ShellSession {
 public:
  // A session whose browser is `binary` (the program by default) started with `args`, the
  // driver and the program with `env` (by default shell_environment(data_home)); with `log`,
  // the driver's and the program's standard error go to that file.
  explicit ShellSession(std::filesystem::path data_home, std::string binary = kShellBinary,
                        std::vector<std::string> args = {"--automation"},
                        std::optional<std::vector<std::string>> env = std::nullopt,
                        std::optional<std::filesystem::path> log = std::nullopt);
  ~ShellSession();
  ShellSession(const ShellSession&) = delete;
  ShellSession& operator=(const ShellSession&) = delete;

  // Empty when the session is up, else why not.
  const std::string& failure() const { return failure_; }

  WireReply execute(const std::string& script, const nlohmann::json& args = nlohmann::json::array());
  // The script gets a `done` function as its last argument.
  WireReply execute_async(const std::string& script, const nlohmann::json& args = nlohmann::json::array());
  // The WebDriver id of the first element matching `css` in the current window.
  std::optional<std::string> find_element(const std::string& css);
  // Keys typed into the element with the WebDriver id `element`.
  bool send_keys(const std::string& element, const std::string& keys);
  // Polls `condition` (a script expression) until it is true or `timeout` passes, stretched while
  // the machine is loaded (see `Patience`).
  bool wait_until(const std::string& condition, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // What the last wait_until (or switch_to) waited for and how long, when it ran out; "" when it
  // did not.
  const std::string& last_timeout() const { return last_timeout_; }
  // `command` called from the current window's page: ["ok", value] or ["err", value].
  nlohmann::json invoke(const std::string& command, const nlohmann::json& args = nlohmann::json::object());
  // Makes the window labelled `label` the current one, once its page is up.
  bool switch_to(const std::string& label, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // What the page-side collector of each open window holds ({violations, errors}), by label, for
  // the windows where it is not empty. Leaves the first window current.
  nlohmann::json collected();
  WireReply get(const std::string& what) { return client_->get(prefix_ + what); }
  WireReply post(const std::string& what, const nlohmann::json& body) { return client_->post(prefix_ + what, body); }
  WireReply del(const std::string& what) { return client_->del(prefix_ + what); }
  // Ends the session: the driver closes the window and the program ends.
  void end();

  const std::filesystem::path& data_home() const { return data_home_; }

 private:
  std::filesystem::path data_home_;
  std::string binary_;
  std::optional<std::filesystem::path> log_;
  std::optional<Child> driver_;
  std::optional<WebDriverClient> client_;
  std::string prefix_;
  std::string failure_;
  std::string last_timeout_;
};

}  // namespace morvane::e2e
