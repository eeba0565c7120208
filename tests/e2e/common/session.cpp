/*
 * Starts a shell binary under WebKitWebDriver and drives its windows for the end-to-end tests,
 * after putting the test program itself under a virtual display. A session spawns the driver as a
 * child process on a free port, opens a WebDriver session and sends its later requests under the
 * prefix_ it got. Ending goes the other way: session, driver, then shells still running for the
 * same data folder, found by their environment. Waits for windows and pages are bounded by
 * Patience, which stretches a limit with the machine's load.
 */
#include "session.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace morvane::e2e {

// Empty when the suite can run; otherwise the reason main() got from run_under_display().
std::string g_skip_reason;

std::vector<std::string> shell_environment(const std::filesystem::path& data_home) {
  // Matched as prefixes: "MORVANE_" drops the whole family, among it the MORVANE_E2E_DISPLAY set
  // by run_under_display(), the others one variable each. They are dropped before new values are
  // added, as a name listed twice would leave it to the reader which one counts.
  static const char* const kDropped[] = {"MORVANE_", "XDG_DATA_HOME=", "XDG_CONFIG_HOME=", "XDG_RUNTIME_DIR=",
                                         "NO_AT_BRIDGE=", "GTK_A11Y=", "GTK_THEME=",
                                         "WEBKIT_DISABLE_DMABUF_RENDERER=", "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS="};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    bool drop = false;
    for (const char* d : kDropped) drop = drop || v.starts_with(d);
    if (!drop) env.emplace_back(v);
  }
  for (const char* v : {"MORVANE_E2E=1", "MORVANE_BACKEND=mock", "MORVANE_SECRETS=memory", "NO_AT_BRIDGE=1",
                        "GTK_A11Y=none", "GTK_THEME=Adwaita"}) {
    env.emplace_back(v);
  }
  // What WebKitGTK needs under Xvfb and, in CI, as root; the program never sets these itself.
  env.emplace_back("WEBKIT_DISABLE_DMABUF_RENDERER=1");
  if (::geteuid() == 0) env.emplace_back("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1");
  env.push_back("XDG_DATA_HOME=" + data_home.string());
  // The desktop's choices (default applications) are the test's own too.
  env.push_back("XDG_CONFIG_HOME=" + (data_home / "config").string());
  // Runtime files (the demo's attachment files among them) are per session too: shells run side
  // by side and one saving a demo attachment must not take the file from under another.
  const auto run = data_home / "run";
  std::filesystem::create_directories(run);
  // The XDG rules want the runtime folder open to its owner alone, and create_directories leaves
  // the mode to the umask.
  std::filesystem::permissions(run, std::filesystem::perms::owner_all);
  env.push_back("XDG_RUNTIME_DIR=" + run.string());
  return env;
}

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::optional<std::filesystem::path>& log) {
  // The spawn call wants null-terminated arrays of plain pointers. These point into argv and env,
  // which stay alive until the call is over.
  std::vector<char*> a, e;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  e.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Only standard error goes to the log. Appending lets the drivers of repeated attempts share one
  // file.
  if (log) posix_spawn_file_actions_addopen(&fa, 2, log->c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // A pid_ of -1 marks a child that never started; wait_for() and stop() then do nothing.
  if (posix_spawnp(&pid_, a[0], &fa, nullptr, a.data(), e.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
}

Child::~Child() { stop(); }

// Collects the exit status once and keeps it in status_, since a collected pid may be given to
// another process. Without a value the child is still running or never started.
std::optional<int> Child::wait_for(std::chrono::milliseconds timeout) {
  if (status_ || pid_ < 0) return status_;
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Same numbering as a shell: exit(3) gives 3, death by SIGKILL gives 128 + 9 = 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    // Tested after waitpid, so a timeout of 0 still looks once.
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void Child::stop() {
  // Once the status is known no signal is sent, which makes a second stop() harmless to whoever
  // has the pid by then.
  if (pid_ < 0 || status_) return;
  ::kill(pid_, SIGTERM);
  if (!wait_for(std::chrono::seconds(5))) {
    ::kill(pid_, SIGKILL);
    // Collects the killed child so that it does not stay behind as a zombie.
    wait_for(std::chrono::seconds(5));
  }
}

std::vector<pid_t> shell_processes(const std::filesystem::path& data_home, const std::filesystem::path& binary) {
  std::vector<pid_t> out;
  const std::string marker = "XDG_DATA_HOME=" + data_home.string();
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // The kernel gives the resolved path, so binary has to be absolute and free of symbolic links
    // to match. Processes that have ended or may not be read give an error and are passed over.
    auto exe = std::filesystem::read_symlink(entry.path() / "exe", ec);
    if (ec || exe != binary) continue;
    std::ifstream in(entry.path() / "environ", std::ios::binary);
    std::stringstream buf;
    buf << in.rdbuf();
    std::string env = buf.str();
    for (std::size_t pos = 0; pos < env.size();) {
      auto end = env.find('\0', pos);
      if (end == std::string::npos) end = env.size();
      // Compares whole entries, so a data folder /tmp/a does not match a shell running on /tmp/ab.
      if (env.compare(pos, end - pos, marker) == 0) {
        out.push_back(std::stoi(name));
        break;
      }
      pos = end + 1;
    }
  }
  return out;
}

namespace {

bool on_path(const std::string& tool) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string p(path);
  // With <= an empty last entry is looked at too: for "/bin:" pos reaches 5, the size, and the
  // candidate is the bare tool name, meaning the current folder.
  for (std::size_t pos = 0; pos <= p.size();) {
    auto end = p.find(':', pos);
    if (end == std::string::npos) end = p.size();
    std::filesystem::path candidate = std::filesystem::path(p.substr(pos, end - pos)) / tool;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    pos = end + 1;
  }
  return false;
}

}  // namespace

// Binds to port 0 so that the kernel picks a free port, then reads the number back. Nothing
// reserves the port once the socket is closed.
int free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

ShellSession::ShellSession(std::filesystem::path data_home, std::string binary, std::vector<std::string> args,
                           std::optional<std::vector<std::string>> env, std::optional<std::filesystem::path> log)
    : data_home_(std::move(data_home)), binary_(binary), log_(std::move(log)) {
  // The driver and the browser's inspector each take a port that was free when asked; tests
  // running side by side can still take the same one between asking and binding, and then no
  // session starts. Such a start is tried again on new ports.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) {
      // The failed attempt may have left a driver or a shell behind, which would share the data
      // folder with the next one.
      driver_->stop();
      for (pid_t pid : shell_processes(data_home_, binary_)) ::kill(pid, SIGKILL);
    }
    failure_.clear();
    const int port = free_loopback_port();
    driver_.emplace(std::vector<std::string>{"WebKitWebDriver", "--port=" + std::to_string(port)},
                    env ? *env : shell_environment(data_home_), log_);
    client_.emplace(port);
    Patience patience(std::chrono::seconds(10));
    while (!client_->get("/status").ok()) {
      // A driver that has already exited, for example because its port was taken, ends the wait
      // without using up the limit.
      if (patience.expired() || driver_->wait_for(std::chrono::milliseconds(0))) {
        failure_ = "WebKitWebDriver did not start";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The break above left only the inner loop, so failure_ tells whether this attempt goes on.
    if (!failure_.empty()) continue;
    nlohmann::json caps = {
        {"capabilities",
         {{"alwaysMatch",
           {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", args}}}}}}}};
    auto session = client_->post("/session", caps);
    if (!session.ok()) {
      failure_ = "no session: " + session.error();
      continue;
    }
    // A prefix that is not empty marks a live session. After three failed attempts it stays empty
    // and failure_ holds the last reason.
    prefix_ = "/session/" + session.value["sessionId"].get<std::string>();
    return;
  }
}

// Returns an empty string in a process that already has its display and a reason when something is
// missing. When the restart succeeds it does not return at all.
std::string run_under_display(int argc, char** argv, const std::string& binary) {
  // Set just before the restart, so the second start stops here instead of opening a display
  // within the display.
  if (std::getenv("MORVANE_E2E_DISPLAY")) return "";
  std::string missing;
  for (const char* tool : {"xvfb-run", "xauth", "Xvfb", "dbus-run-session", "WebKitWebDriver"}) {
    if (!on_path(tool)) missing += std::string(missing.empty() ? "" : ", ") + tool;
  }
  if (!std::filesystem::exists(binary)) missing += std::string(missing.empty() ? "" : ", ") + binary;
  if (!missing.empty()) return "display tools missing: " + missing;
  ::setenv("MORVANE_E2E_DISPLAY", "1", 1);
  // -a lets xvfb-run pick a free display number for runs side by side. The link to the executable
  // is resolved now, because after the exec it would name another program.
  std::vector<std::string> args = {"xvfb-run", "-a", "-s", "-screen 0 1920x1200x24 -nolisten tcp", "dbus-run-session",
                                   "--", std::filesystem::read_symlink("/proc/self/exe").string()};
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  std::vector<char*> a;
  for (auto& arg : args) a.push_back(arg.data());
  a.push_back(nullptr);
  ::execvp(a[0], a.data());
  // Reached only when execvp failed.
  return "could not run xvfb-run";
}

// For callers without argc and argv: rebuilds them from the kernel's copy, where each argument
// ends in a null byte, so empty arguments survive.
std::string rerun_under_display(const std::string& binary) {
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string a; std::getline(cmdline, a, '\0');) args.push_back(a);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return run_under_display(static_cast<int>(args.size()), argv.data(), binary);
}

ShellSession::~ShellSession() {
  // Goes first, while the driver can still answer the request that closes the session.
  end();
  if (driver_) driver_->stop();
  // Whatever the driver left behind for this data folder.
  for (pid_t pid : shell_processes(data_home_, binary_)) ::kill(pid, SIGKILL);
}

void ShellSession::end() {
  if (prefix_.empty() || !client_) return;
  client_->del(prefix_);
  // Makes a second call do nothing, such as the destructor's after an explicit end().
  prefix_.clear();
}

WireReply ShellSession::execute(const std::string& script, const nlohmann::json& args) {
  return client_->post(prefix_ + "/execute/sync", {{"script", script}, {"args", args}});
}

std::optional<std::string> ShellSession::find_element(const std::string& css) {
  auto r = post("/element", {{"using", "css selector"}, {"value", css}});
  // A WebDriver element is an object whose one fixed key holds the id that send_keys() takes. No
  // match and a failed request both give nullopt.
  if (!r.ok() || !r.value.contains(kElementKey)) return std::nullopt;
  return r.value[kElementKey].get<std::string>();
}

bool ShellSession::send_keys(const std::string& element, const std::string& keys) {
  return post("/element/" + element + "/value", {{"text", keys}}).ok();
}

WireReply ShellSession::execute_async(const std::string& script, const nlohmann::json& args) {
  // WebDriver appends its callback after the caller's arguments, so it is the last one however
  // many args holds.
  std::string body = "const done = arguments[arguments.length - 1];\n" + script;
  return client_->post(prefix_ + "/execute/async", {{"script", body}, {"args", args}});
}

// Answers with a pair: "ok" and the value, "err" and what the promise was rejected with, or
// "driver" and the error when the script itself failed.
nlohmann::json ShellSession::invoke(const std::string& command, const nlohmann::json& args) {
  auto r = execute_async("morvaneBridge.invoke(arguments[0], arguments[1])"
                         ".then((v) => done(['ok', v]), (e) => done(['err', e]));",
                         nlohmann::json::array({command, args}));
  if (!r.ok()) return nlohmann::json::array({"driver", r.error()});
  return r.value;
}

bool ShellSession::switch_to(const std::string& label, std::chrono::milliseconds timeout) {
  Patience patience(timeout);
  last_timeout_.clear();
  do {
    // A label can only be read from inside its window, so each window is entered in turn; on
    // failure the session stays in the last one entered. Loading has the full timeout to itself,
    // so the call can last longer than timeout.
    for (const auto& h : get("/window/handles").value) {
      if (!post("/window", {{"handle", h}}).ok()) continue;
      auto r = execute("return window.morvaneBridge ? morvaneBridge.label : null;");
      if (r.ok() && r.value == label && wait_until("document.readyState === 'complete'", timeout)) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (!patience.expired());
  last_timeout_ = "no window " + label + " with its page loaded after " + patience.spent();
  return false;
}

nlohmann::json ShellSession::collected() {
  nlohmann::json out = nlohmann::json::object();
  auto handles = get("/window/handles").value;
  for (const auto& h : handles) {
    if (!post("/window", {{"handle", h}}).ok()) continue;
    auto r = execute(
        "const c = window.__morvaneE2E;"
        "return [window.morvaneBridge ? morvaneBridge.label : location.href,"
        "        c ? {violations: c.violations, errors: c.errors} : 'no collector'];");
    if (!r.ok()) continue;  // a window closing under us
    const auto& found = r.value[1];
    // Only windows with something to report are kept; the string 'no collector' is not an object
    // and so is reported too.
    if (!found.is_object() || !found["violations"].empty() || !found["errors"].empty())
      out[r.value[0].get<std::string>()] = found;
  }
  // The loop changed the current window; this goes to the first handle, not back to the window
  // that was current before.
  if (!handles.empty()) post("/window", {{"handle", handles.front()}});
  return out;
}

double load_stretch() {
  double load = 0;
  if (getloadavg(&load, 1) != 1) return 1.0;
  // The load average counts the whole machine's runnable tasks; a process held to a few of its
  // cores waits as if that load were on those few.
  cpu_set_t set;
  CPU_ZERO(&set);
  int cores = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
  if (cores <= 0) cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  // Load 12 on 4 cores gives 3; load 2 gives 0.5, raised to 1; load 40 gives 10, cut to 4.
  return std::clamp(load / cores, 1.0, 4.0);
}

Patience::Patience(std::chrono::milliseconds limit) : start_(std::chrono::steady_clock::now()), limit_(limit) {}

bool Patience::expired() {
  // Only ever grows, so a limit does not shrink when the load drops: 10 s at twice the load the
  // cores can take becomes 20 s and stays there.
  stretch_ = std::max(stretch_, load_stretch());
  return std::chrono::steady_clock::now() - start_ >= std::chrono::duration<double, std::milli>(limit_.count() * stretch_);
}

std::string Patience::spent() const {
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  double load = 0;
  getloadavg(&load, 1);
  std::ostringstream out;
  out.precision(1);
  out << std::fixed << seconds << " s (bound " << limit_.count() / 1000.0 << " s, stretched to "
      << limit_.count() / 1000.0 * stretch_ << " s; load " << load << ")";
  return out.str();
}

bool ShellSession::wait_until(const std::string& condition, std::chrono::milliseconds timeout) {
  Patience patience(timeout);
  last_timeout_.clear();
  for (;;) {
    // The condition is a JavaScript expression, made a plain boolean by the !!. It is tried before
    // the time is looked at, so it gets at least one try, and a failing script counts as not yet
    // true.
    auto r = execute("return !!(" + condition + ");");
    if (r.ok() && r.value == true) return true;
    if (patience.expired()) {
      last_timeout_ = "waited " + patience.spent() + " for: " + condition +
                      (r.ok() ? "" : " (the last try failed: " + r.error() + ")");
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace morvane::e2e
