// The program beside the mail clients people use, each started from exec under the same Xvfb
// and window manager (every window maximised at 1440×900) and measured from outside the window:
// - window mapped: the first top-level window of the started process tree is viewable;
// - first page painted: the first screen frame in which the list shows messages, read off the
//   screen by OCR (tesseract) and matched against the folder's subjects, and its time after the
//   window was mapped;
// - PSS of the whole process tree 10 s after exec, idle, with the folder open: every process
//   started for the program, the session bus and what it starts (and what forked away) included.
// The folder is one 20,000-message Inbox of generated mail. Thunderbird and Evolution sync it
// from a private dovecot in one untimed run each (configured from files written here), and are
// then measured offline, from their own caches; Morvane's store holds the same messages, written
// through the store's write path, and its account is not connected. So each shows a synced
// folder from its local copy.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "dovecot_harness.hpp"
#include "mail_corpus.hpp"
#include "morvane/testing/temp_dir.hpp"
#include "proc_status.hpp"
#include "ratio.hpp"
#include "session.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using morvane::e2e::Child;

constexpr int kMessages = 20000;
constexpr int kWidth = 1440, kHeight = 900;
constexpr auto kIdleAt = 10s;    // when the process tree's PSS is read
constexpr auto kWatchFor = 20s;  // how long the screen is recorded after exec
constexpr int kRowsToRead = 4;   // subjects that must be legible for the page to count as painted
constexpr const char* kUser = "bench";
constexpr const char* kPassword = "bench-password";
constexpr const char* kAddress = "bench@example.com";
// Nothing listens there, and with no password kept the engine leaves the account unstarted.
constexpr const char* kServer = "https://127.0.0.1:9/Microsoft-Server-ActiveSync";

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

bool on_path(const std::string& tool) {
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

std::string run_output(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// ---- Processes ----------------------------------------------------------------------------

// Processes whose environment holds `marker` ("HOME=…"): the program's, those that forked away
// from its tree (daemons, services the session bus started) included.
std::vector<pid_t> processes_with(const std::string& marker) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "environ", std::ios::binary);
    for (std::string v; std::getline(in, v, '\0');)
      if (v == marker) {
        out.push_back(std::stoi(name));
        break;
      }
  }
  return out;
}

void kill_tree(pid_t root, int sig) {
  for (pid_t p : morvane::bench::process_tree(root)) ::kill(p, sig);
}

// ---- Dovecot without a login ----------------------------------------------------------------

// Serves IMAP on a loopback port by running dovecot's imap process per connection, already
// logged in (PREAUTH): Thunderbird and Evolution then need no password from a keyring or a
// prompt. Dovecot's imap refuses a socket as its standard input, so bytes are relayed through
// pipes.
class PreauthImap {
 public:
  PreauthImap(fs::path config, fs::path home) : config_(std::move(config)), home_(std::move(home)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    accept_ = std::thread([this] { accept_loop(); });
  }
  ~PreauthImap() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (accept_.joinable()) accept_.join();
    ::close(fd_);
    std::lock_guard lock(mu_);
    for (auto& t : sessions_) t.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  void accept_loop() {
    while (!stop_) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::lock_guard lock(mu_);
      sessions_.emplace_back([this, c] { serve(c); });
    }
  }
  void serve(int c) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return (void)::close(c);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      const std::string user = std::string("USER=") + kUser, home = "HOME=" + home_.string();
      const std::string cfg = config_.string();
      char* const argv[] = {const_cast<char*>("/usr/lib/dovecot/imap"), const_cast<char*>("-c"),
                            const_cast<char*>(cfg.c_str()), nullptr};
      char* const envp[] = {const_cast<char*>(user.c_str()), const_cast<char*>(home.c_str()),
                            const_cast<char*>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"), nullptr};
      ::execve("/usr/lib/dovecot/imap", argv, envp);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    pollfd fds[2] = {{c, POLLIN, 0}, {out[0], POLLIN, 0}};
    char buf[65536];
    for (bool open = true; open && !stop_;) {
      if (::poll(fds, 2, 200) <= 0) continue;
      for (int i = 0; i < 2 && open; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        const int to = i == 0 ? in[1] : c;
        open = n > 0;
        for (ssize_t done = 0; open && done < n;) {
          const ssize_t w = ::write(to, buf + done, static_cast<std::size_t>(n - done));
          open = w > 0;
          done += std::max<ssize_t>(w, 0);
        }
      }
    }
    ::close(in[1]);
    ::close(out[0]);
    ::close(c);
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }

  fs::path config_, home_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accept_;
  std::mutex mu_;
  std::vector<std::thread> sessions_;
};

// ---- The screen ------------------------------------------------------------------------------

struct Frame {
  double at = 0;  // seconds after exec
  std::vector<std::uint8_t> bgrx;
};

// The whole screen, or nothing when the display cannot be read.
std::optional<std::vector<std::uint8_t>> grab(Display* d) {
  XImage* img = XGetImage(d, DefaultRootWindow(d), 0, 0, kWidth, kHeight, AllPlanes, ZPixmap);
  if (!img) return std::nullopt;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(img->data);
  std::vector<std::uint8_t> out(bytes,
                                bytes + static_cast<std::size_t>(img->bytes_per_line) * kHeight);
  XDestroyImage(img);
  return out;
}

std::optional<Frame> grab(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return std::nullopt;
  auto pixels = grab(d);
  XCloseDisplay(d);
  if (!pixels) return std::nullopt;
  return Frame{0, std::move(*pixels)};
}

// Records the screen while a program starts: each frame that differs from the one before, and
// when the first top-level window of the process tree became viewable.
class Recorder {
 public:
  Recorder(const std::string& display, pid_t root, Clock::time_point t0, Clock::duration length)
      : thread_([=, this] { run(display, root, t0, length); }) {}
  ~Recorder() { wait(); }
  void wait() {
    if (thread_.joinable()) thread_.join();
  }
  const std::vector<Frame>& frames() const { return frames_; }
  std::optional<double> mapped() const { return mapped_; }

 private:
  void run(const std::string& display, pid_t root, Clock::time_point t0, Clock::duration length) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return;
    const Window rootw = DefaultRootWindow(d);
    const Atom clients = XInternAtom(d, "_NET_CLIENT_LIST", False),
               wm_pid = XInternAtom(d, "_NET_WM_PID", False);
    std::set<pid_t> tree;
    auto next_tree = Clock::now();
    while (Clock::now() - t0 < length) {
      const double at = seconds_since(t0);
      if (!mapped_) {
        if (Clock::now() >= next_tree) {
          const auto t = morvane::bench::process_tree(root);
          tree = {t.begin(), t.end()};
          next_tree = Clock::now() + 100ms;
        }
        if (window_of(d, rootw, clients, wm_pid, tree)) mapped_ = at;
      }
      if (auto pixels = grab(d); pixels && (frames_.empty() || frames_.back().bgrx != *pixels))
        frames_.push_back({at, std::move(*pixels)});
      std::this_thread::sleep_for(20ms);
    }
    XCloseDisplay(d);
  }

  // A viewable window of at least 640×400 that one of `tree` owns.
  static bool window_of(Display* d, Window root, Atom clients, Atom wm_pid,
                        const std::set<pid_t>& tree) {
    Atom type;
    int format;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, root, clients, 0, 1024, False, XA_WINDOW, &type, &format, &n, &after,
                           &data) != Success ||
        !data)
      return false;
    std::vector<Window> list(reinterpret_cast<Window*>(data), reinterpret_cast<Window*>(data) + n);
    XFree(data);
    for (Window w : list) {
      unsigned char* p = nullptr;
      unsigned long pn = 0;
      if (XGetWindowProperty(d, w, wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &pn, &after,
                             &p) != Success ||
          !p)
        continue;
      const auto pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(p));
      XFree(p);
      XWindowAttributes attr;
      if (tree.contains(pid) && XGetWindowAttributes(d, w, &attr) && attr.map_state == IsViewable &&
          attr.width >= 640 && attr.height >= 400)
        return true;
    }
    return false;
  }

  std::vector<Frame> frames_;
  std::optional<double> mapped_;
  std::thread thread_;
};

std::string lowercase(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

void write_ppm(const Frame& f, const fs::path& path) {
  std::string ppm = "P6\n" + std::to_string(kWidth) + " " + std::to_string(kHeight) + "\n255\n";
  const std::size_t stride = f.bgrx.size() / kHeight;
  ppm.reserve(ppm.size() + std::size_t{kWidth} * kHeight * 3);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      const std::uint8_t* px = f.bgrx.data() + y * stride + x * 4;
      ppm += static_cast<char>(px[2]);
      ppm += static_cast<char>(px[1]);
      ppm += static_cast<char>(px[0]);
    }
  write_file(path, ppm);
}

// The screen's text as tesseract reads it, lower case.
std::string read_screen(const Frame& f, const fs::path& scratch) {
  write_ppm(f, scratch);
  return lowercase(run_output("tesseract " + scratch.string() + " stdout 2>/dev/null"));
}

struct Harness;
// Clicks (`clicks` times) the middle of the first word on the screen that reads `word`: false
// when there is none.
bool click_word(const Harness& h, const Frame& f, const std::string& word, int clicks);

// ---- The folder --------------------------------------------------------------------------------

// The first three words of each subject, lower case, without "Re: ": a row on the screen shows
// at least these.
std::vector<std::string> subject_heads(const std::vector<morvane::bench::Mail>& mails) {
  std::set<std::string> heads;
  for (const auto& m : mails) {
    std::istringstream words(m.subject.rfind("Re: ", 0) == 0 ? m.subject.substr(4) : m.subject);
    std::string w, head;
    for (int i = 0; i < 3 && words >> w; ++i) head += (i ? " " : "") + w;
    if (head.size() >= 12) heads.insert(lowercase(head));
  }
  return {heads.begin(), heads.end()};
}

int rows_read(const std::string& text, const std::vector<std::string>& heads) {
  int found = 0;
  for (const auto& h : heads) found += text.find(h) != std::string::npos;
  return found;
}

// ---- The run
// -------------------------------------------------------------------------------------

struct Program {
  std::string name;
  std::vector<std::string> argv;  // after dbus-run-session --
  fs::path home;
  std::vector<std::string> extra_env;
  std::function<void(bool offline)>
      prepare;  // rewrites the settings for a synced or a measured run
  bool quits_on_ctrl_q = true;
};

struct Harness {
  std::string skip;
  std::unique_ptr<morvane::testing::TempDir> work;
  std::unique_ptr<Child> xvfb_child, wm;
  std::string display;
  std::unique_ptr<morvane::imap::testing::DovecotServer> dovecot;
  std::unique_ptr<PreauthImap> imap;
  std::vector<std::string> heads;
  std::map<std::string, Program> programs;
};

std::vector<std::string> base_env(const Harness& h, const fs::path& home) {
  static const char* const kDropped[] = {
      "DISPLAY=", "HOME=",        "XDG_",     "DBUS_SESSION_BUS_ADDRESS=", "MORVANE_",
      "WEBKIT_",  "NO_AT_BRIDGE", "GTK_A11Y", "WAYLAND_DISPLAY="};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    if (std::none_of(std::begin(kDropped), std::end(kDropped),
                     [&](const char* d) { return v.starts_with(d); }))
      env.emplace_back(v);
  }
  env.push_back("DISPLAY=" + h.display);
  env.push_back("HOME=" + home.string());
  // The same for every program: no accessibility bridge in the toolkit, and what WebKitGTK
  // needs under Xvfb and as root (Evolution's message view is WebKitGTK too).
  env.emplace_back("NO_AT_BRIDGE=1");
  env.emplace_back("GTK_A11Y=none");
  env.emplace_back("WEBKIT_DISABLE_DMABUF_RENDERER=1");
  if (::geteuid() == 0) env.emplace_back("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1");
  const fs::path run = home / "run";
  fs::create_directories(run);
  fs::permissions(run, fs::perms::owner_all);
  env.push_back("XDG_RUNTIME_DIR=" + run.string());
  return env;
}

struct Run {
  std::optional<double> mapped, painted;
  long pss_kib = 0;
  std::string breakdown;  // PSS by program name, largest first
  int processes = 0;
  std::string failure;
};

void quit(const Harness& h, const Program& p, pid_t root, Child& child) {
  if (p.quits_on_ctrl_q) {
    const auto env = base_env(h, p.home);
    Child key({"xdotool", "key", "ctrl+q"}, env);
    key.wait_for(5s);
  } else {
    for (pid_t q : morvane::bench::process_tree(root))
      if (q != root) ::kill(q, SIGTERM);
  }
  if (!child.wait_for(30s)) kill_tree(root, SIGTERM);
  if (!child.wait_for(5s)) kill_tree(root, SIGKILL);
  child.wait_for(5s);
  // Whatever left the tree on its own goes too, so that no run shares pages with the one before.
  for (pid_t q : processes_with("HOME=" + p.home.string())) ::kill(q, SIGKILL);
  std::this_thread::sleep_for(500ms);
}

Run start_once(Harness& h, const Program& p, bool measure) {
  p.prepare(measure);
  auto env = base_env(h, p.home);
  env.insert(env.end(), p.extra_env.begin(), p.extra_env.end());
  std::vector<std::string> argv = {"dbus-run-session", "--"};
  argv.insert(argv.end(), p.argv.begin(), p.argv.end());
  if (measure && p.name == "evolution") argv.push_back("--offline");
  Run r;
  const auto t0 = Clock::now();
  Child child(argv, env, p.home / (p.name + ".log"));
  const pid_t root = child.pid();
  if (!measure) {
    // The untimed sync: until the folder's total shows 20,000 (as "20,000" or "20000").
    bool synced = false, opened = p.name != "thunderbird";
    for (auto end = Clock::now() + 600s; !synced && Clock::now() < end;) {
      std::this_thread::sleep_for(3s);
      const auto frame = grab(h.display);
      if (!frame) continue;
      std::string text = read_screen(*frame, h.work->path() / "sync.ppm");
      std::erase(text, ',');
      synced = text.find(std::to_string(kMessages)) != std::string::npos;
      // A first start can show the account's page: open its Inbox, which later starts reopen.
      if (!synced && !opened) {
        if (text.find("inbox") == std::string::npos)
          click_word(h, *frame, kAddress, 2);
        else
          opened = click_word(h, *frame, "Inbox", 1);
      }
    }
    if (!synced)
      r.failure = p.name + " did not show the synced folder of " + std::to_string(kMessages);
    std::this_thread::sleep_for(5s);
    quit(h, p, root, child);
    return r;
  }
  {
    Recorder rec(h.display, root, t0, kWatchFor);
    std::this_thread::sleep_until(t0 + kIdleAt);
    std::set<pid_t> tree;
    for (pid_t q : morvane::bench::process_tree(root)) tree.insert(q);
    for (pid_t q : processes_with("HOME=" + p.home.string())) tree.insert(q);
    r.processes = static_cast<int>(tree.size());
    std::map<std::string, long> by_name;
    for (pid_t q : tree) {
      std::ifstream comm("/proc/" + std::to_string(q) + "/comm");
      std::string c;
      std::getline(comm, c);
      const long kib = std::max(0L, morvane::bench::rollup_kib(q, "Pss"));
      by_name[c] += kib;
      r.pss_kib += kib;
    }
    std::vector<std::pair<long, std::string>> order;
    for (const auto& [c, kib] : by_name) order.emplace_back(kib, c);
    std::sort(order.rbegin(), order.rend());
    for (const auto& [kib, c] : order) r.breakdown += " " + c + " " + std::to_string(kib / 1024);
    rec.wait();
    r.mapped = rec.mapped();
    const auto& frames = rec.frames();
    // Once the list shows its rows it keeps showing rows: the first frame that reads as a page.
    const fs::path scratch = h.work->path() / (p.name + ".ppm");
    auto painted = [&](std::size_t i) {
      return rows_read(read_screen(frames[i], scratch), h.heads) >= kRowsToRead;
    };
    if (frames.empty() || !painted(frames.size() - 1)) {
      r.failure =
          p.name + ": no message rows were read on the screen within " +
          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kWatchFor).count()) +
          " s";
    } else {
      std::size_t lo = 0, hi = frames.size() - 1;
      while (lo < hi) {
        const std::size_t mid = (lo + hi) / 2;
        painted(mid) ? hi = mid : lo = mid + 1;
      }
      r.painted = frames[lo].at;
      // With MORVANE_BENCH_FRAMES set, the frame found and the one before it are kept there, named
      // by their time after exec, and the times of the frames up to it are printed.
      if (const char* keep = std::getenv("MORVANE_BENCH_FRAMES")) {
        static int kept = 0;
        const std::string stem = std::string(keep) + "/" + p.name + "-" + std::to_string(++kept);
        auto at = [&](std::size_t i) {
          return std::to_string(static_cast<int>(frames[i].at * 1000)) + "ms.ppm";
        };
        write_ppm(frames[lo], stem + "-painted-" + at(lo));
        if (lo > 0) write_ppm(frames[lo - 1], stem + "-before-" + at(lo - 1));
        std::string changes;
        for (std::size_t i = 0; i <= lo; ++i) changes += " " + std::to_string(static_cast<int>(frames[i].at * 1000));
        std::printf("%s: the screen changed at (ms after exec):%s\n", p.name.c_str(), changes.c_str());
      }
    }
  }
  quit(h, p, root, child);
  return r;
}

bool click_word(const Harness& h, const Frame& f, const std::string& word, int clicks) {
  const fs::path scratch = h.work->path() / "click.ppm";
  read_screen(f, scratch);
  std::istringstream tsv(run_output("tesseract " + scratch.string() + " stdout tsv 2>/dev/null"));
  for (std::string line; std::getline(tsv, line);) {
    std::vector<std::string> cols;
    std::istringstream fields(line);
    for (std::string c; std::getline(fields, c, '\t');) cols.push_back(c);
    if (cols.size() < 12 || lowercase(cols[11]) != lowercase(word)) continue;
    const int x = std::stoi(cols[6]) + std::stoi(cols[8]) / 2,
              y = std::stoi(cols[7]) + std::stoi(cols[9]) / 2;
    Child click({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "--repeat",
                 std::to_string(clicks), "1"},
                base_env(h, h.work->path()));
    return click.wait_for(5s).has_value();
  }
  return false;
}

// ---- Set-up
// --------------------------------------------------------------------------------------

std::string thunderbird_prefs(std::uint16_t port, bool offline) {
  std::string s;
  auto pref = [&](const std::string& k, const std::string& v) {
    s += "user_pref(\"" + k + "\", " + v + ");\n";
  };
  auto str = [](const std::string& v) { return "\"" + v + "\""; };
  pref("mail.accountmanager.accounts", str("account1,account2"));
  pref("mail.accountmanager.defaultaccount", str("account1"));
  pref("mail.accountmanager.localfoldersserver", str("server2"));
  pref("mail.account.account1.server", str("server1"));
  pref("mail.account.account1.identities", str("id1"));
  pref("mail.account.account2.server", str("server2"));
  pref("mail.identity.id1.fullName", str("Bench"));
  pref("mail.identity.id1.useremail", str(kAddress));
  pref("mail.identity.id1.valid", "true");
  pref("mail.server.server1.type", str("imap"));
  pref("mail.server.server1.hostname", str("127.0.0.1"));
  pref("mail.server.server1.port", std::to_string(port));
  pref("mail.server.server1.userName", str(kUser));
  pref("mail.server.server1.name", str(kAddress));
  pref("mail.server.server1.socketType", "0");
  pref("mail.server.server1.authMethod", "3");
  pref("mail.server.server2.type", str("none"));
  pref("mail.server.server2.hostname", str("Local Folders"));
  pref("mail.server.server2.userName", str("nobody"));
  pref("mail.server.server2.name", str("Local Folders"));
  // No first-run pages, no network of its own, no update or telemetry; online only to sync.
  for (const char* k :
       {"mail.shell.checkDefaultClient", "mail.provider.enabled", "mailnews.start_page.enabled",
        "app.update.enabled", "app.update.auto", "datareporting.policy.dataSubmissionEnabled",
        "datareporting.healthreport.uploadEnabled", "toolkit.telemetry.enabled",
        "extensions.update.enabled", "offline.autoDetect", "network.manage-offline-status",
        "network.connectivity-service.enabled", "network.captive-portal-service.enabled",
        "calendar.integration.notify"})
    pref(k, "false");
  for (const char* k : {"mail.spotlight.firstRunDone", "mail.winsearch.firstRunDone"})
    pref(k, "true");
  pref("mail.rights.version", "1");
  pref("network.proxy.type", "0");
  pref("network.trr.mode", "5");
  pref("offline.startup_state", offline ? "3" : "2");
  pref("mail.server.server1.login_at_startup", offline ? "false" : "true");
  return s;
}

void write_evolution(const fs::path& home, std::uint16_t port) {
  const fs::path sources = home / ".config/evolution/sources";
  write_file(
      sources / "bench.source",
      "[Data Source]\nDisplayName=" + std::string(kAddress) +
          "\nEnabled=true\nParent=\n\n"
          "[Mail "
          "Account]\nBackendName=imapx\nIdentityUid=bench-identity\nNeedsInitialSetup=false\n\n"
          "[Authentication]\nHost=127.0.0.1\nMethod=PLAIN\nPort=" +
          std::to_string(port) + "\nRememberPassword=true\nUser=" + kUser +
          "\n\n[Security]\nMethod=none\n\n"
          "[Refresh]\nEnabled=true\nIntervalMinutes=60\n");
  write_file(sources / "bench-identity.source",
             "[Data Source]\nDisplayName=" + std::string(kAddress) +
                 "\nEnabled=true\nParent=bench\n\n"
                 "[Mail Identity]\nAddress=" +
                 kAddress + "\nName=Bench\n\n[Mail Submission]\nTransportUid=bench-transport\n");
  write_file(sources / "bench-transport.source",
             "[Data Source]\nDisplayName=" + std::string(kAddress) +
                 "\nEnabled=true\nParent=bench\n\n[Mail Transport]\nBackendName=sendmail\n");
  // The folder shown at start.
  write_file(home / ".config/evolution/mail/state.ini",
             "[Folder Tree]\nSelected=folder://bench/INBOX\n");
}

Harness& harness() {
  static Harness h = [] {
    Harness r;
    if (::geteuid() != 0) {
      r.skip = "the private dovecot needs root";
      return r;
    }
    for (const char* tool : {"Xvfb", "openbox", "dbus-run-session", "thunderbird", "evolution",
                             "tesseract", "xdotool"})
      if (!on_path(tool)) {
        r.skip = std::string(tool) + " is not installed (scripts/setup bench installs it)";
        return r;
      }
    if (auto why = morvane::imap::testing::DovecotServer::unavailable_reason(); !why.empty()) {
      r.skip = why;
      return r;
    }
    r.work = std::make_unique<morvane::testing::TempDir>("morvane-peers");
    const fs::path w = r.work->path();

    // A display of our own: its size is the screen the frames are read from.
    int pipefd[2];
    if (::pipe(pipefd) != 0) throw std::runtime_error("pipe");
    r.xvfb_child = std::make_unique<Child>(
        std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(pipefd[1]), "-screen", "0",
                                 std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24",
                                 "-nolisten", "tcp"},
        base_env(r, w), w / "xvfb.log");
    ::close(pipefd[1]);
    char num[16] = {};
    const ssize_t n = ::read(pipefd[0], num, sizeof num - 1);
    ::close(pipefd[0]);
    if (n <= 0) {
      r.skip = "Xvfb did not start";
      return r;
    }
    r.display = ":" + std::string(num, static_cast<std::size_t>(n - (num[n - 1] == '\n')));
    write_file(w / "openbox/rc.xml",
               "<?xml version=\"1.0\"?>\n<openbox_config "
               "xmlns=\"http://openbox.org/3.4/rc\"><applications>"
               "<application class=\"*\" "
               "type=\"normal\"><maximized>yes</maximized><decor>no</decor></application>"
               "</applications></openbox_config>\n");
    r.wm = std::make_unique<Child>(
        std::vector<std::string>{"openbox", "--config-file", (w / "openbox/rc.xml").string()},
        base_env(r, w), w / "openbox.log");

    // The folder: the same generated messages in dovecot's Maildir and in Morvane's store.
    morvane::bench::Generator gen(20261217);
    const auto mails = morvane::bench::generate_mail(gen, kMessages);
    r.heads = subject_heads(mails);
    std::string why;
    r.dovecot = morvane::imap::testing::DovecotServer::start(
        {{kUser, kPassword}}, &why, "mail_uid = 65534\nmail_gid = 65534\n");
    if (!r.dovecot) {
      r.skip = "dovecot: " + why;
      return r;
    }
    for (int i = 0; i < kMessages; ++i) {
      r.dovecot->add_message(kUser, static_cast<std::uint32_t>(i),
                             morvane::bench::rfc822(mails[i], i));
      r.dovecot->set_message_time(kUser, static_cast<std::uint32_t>(i), mails[i].date_ms / 1000);
    }
    r.imap =
        std::make_unique<PreauthImap>(r.dovecot->config_path(), r.dovecot->dir() / "home" / kUser);

    const fs::path morvane_home = w / "morvane";
    morvane::bench::add_account(morvane_home / "data", kAddress, kServer);
    morvane::bench::with_account_store(morvane_home / "data", [&](morvane::store::Store& s) {
      morvane::bench::write_inbox(s, mails);
      morvane::bench::index_all(s, morvane::store::StoreOptions{}.fts_batch);
    });

    // Passwords in memory: none is kept, so the account stays unstarted.
    r.programs["morvane"] = {
        "morvane",
        {morvane::e2e::kShellBinary},
        morvane_home,
        {"MORVANE_SECRETS=memory", "MORVANE_DATA_DIR=" + (morvane_home / "data").string()},
        [](bool) {},
        false};

    const fs::path tb = w / "thunderbird", profile = tb / "profile";
    const std::uint16_t port = r.imap->port();
    r.programs["thunderbird"] = {"thunderbird",
                                 {"thunderbird", "--no-remote", "--profile", profile.string()},
                                 tb,
                                 {},
                                 [profile, port](bool offline) {
                                   write_file(profile / "user.js",
                                              thunderbird_prefs(port, offline));
                                 },
                                 true};
    const fs::path evo = w / "evolution";
    write_evolution(evo, port);
    r.programs["evolution"] = {"evolution", {"evolution"}, evo, {}, [](bool) {}, true};
    for (const char* name : {"thunderbird", "evolution"}) {
      const auto t = Clock::now();
      const Run sync = start_once(r, r.programs[name], false);
      if (!sync.failure.empty()) {
        r.skip = sync.failure;
        return r;
      }
      std::printf("%s synced the %d-message folder in %.0f s (untimed)\n", name, kMessages,
                  seconds_since(t));
    }
    return r;
  }();
  return h;
}

void BM_StartFromExec(benchmark::State& state, const std::string& name) {
  Harness& h = harness();
  if (!h.skip.empty()) return state.SkipWithError(h.skip.c_str());
  const Program& p = h.programs.at(name);
  for (auto _ : state) {
    const Run r = start_once(h, p, true);
    if (!r.failure.empty()) return state.SkipWithError(r.failure.c_str());
    state.SetIterationTime(*r.painted);
    state.counters["mapped_s"] = r.mapped.value_or(-1);
    state.counters["painted_s"] = *r.painted;
    state.counters["pss_mib"] = static_cast<double>(r.pss_kib) / 1024;
    state.counters["processes"] = r.processes;
    std::printf("%s: mapped %.2f s, painted %.2f s (%.2f s after the window), PSS %.0f MiB:%s\n", name.c_str(),
                r.mapped.value_or(-1), *r.painted, *r.painted - r.mapped.value_or(0),
                static_cast<double>(r.pss_kib) / 1024, r.breakdown.c_str());
    static std::map<std::string, std::vector<Run>> runs;
    auto& mine = runs[name];
    mine.push_back(r);
    const auto& ours = runs["morvane"];
    if (name == "morvane" || ours.size() < mine.size()) continue;
    const Run& o = ours[mine.size() - 1];
    morvane::bench::report("first page painted, morvane vs " + name, *r.painted / *o.painted);
    morvane::bench::report("window mapped, morvane vs " + name,
                           r.mapped.value_or(0) / o.mapped.value_or(1));
    // From the window on the screen to the first page in it.
    if (r.mapped && o.mapped && *o.painted > *o.mapped)
      morvane::bench::report("window to first page, morvane vs " + name,
                             (*r.painted - *r.mapped) / (*o.painted - *o.mapped));
    morvane::bench::report("PSS at 10 s, morvane vs " + name,
                           static_cast<double>(r.pss_kib) / static_cast<double>(o.pss_kib));
  }
}

// Each program's repetitions (three by default) run together; a peer's ratios pair each of its
// runs with Morvane's run of the same number.
void register_all() {
  for (const char* name : {"morvane", "thunderbird", "evolution"})
    benchmark::RegisterBenchmark((std::string("BM_StartFromExec/") + name).c_str(),
                                 [name](benchmark::State& s) { BM_StartFromExec(s, name); })
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
}
const int registered = (register_all(), 0);

}  // namespace
