// Starts the loopback ActiveSync server of tests/integration/sogo-harness under a fresh
// temporary folder and stops it again: for the integration tests and the benchmark. The script
// runs with no inherited descriptors, its output in the folder's harness.log, and within a time
// limit; on time-out its process group is killed and the stop script runs.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

// Set by the build (morvane_build_paths in CMake), or as -D definitions by the benchmarks.
#ifndef MORVANE_SOGO_HARNESS
extern const char MORVANE_SOGO_HARNESS[];
#endif

namespace morvane::eas::integration {

class SogoHarness {
 public:
  // Why the harness cannot run here (not root, a server missing); none when it can.
  static std::optional<std::string> unavailable() {
    if (geteuid() != 0) return "the SOGo harness needs root";
    for (const char* tool : {"/usr/sbin/sogod", "/usr/sbin/dovecot", "/usr/sbin/nginx",
                             "/usr/bin/memcached", "/usr/lib/postgresql/15/bin/postgres",
                             "/usr/bin/curl", "/usr/bin/openssl", "/usr/bin/python3"}) {
      if (access(tool, X_OK) != 0) return std::string(tool) + " is not installed";
    }
    if (!std::filesystem::exists("/usr/lib/GNUstep/SOGo/ActiveSync.SOGo"))
      return "sogo-activesync is not installed";
    if (!std::filesystem::exists("/usr/lib/dovecot/lmtp")) return "dovecot-lmtpd is not installed";
    return std::nullopt;
  }

  // `fills` are "user=count" (messages written into that user's Inbox before the start).
  // Fails with the reason and the end of the harness log.
  static std::expected<std::unique_ptr<SogoHarness>, std::string> start(
      std::vector<std::string> fills = {},
      std::chrono::seconds limit = std::chrono::seconds(150), std::string imap_alias = {}) {
    char tmpl[] = "/tmp/morvane-sogo-XXXXXX";
    if (!mkdtemp(tmpl)) return std::unexpected(std::string("mkdtemp failed"));
    std::unique_ptr<SogoHarness> h(new SogoHarness(tmpl));
    std::vector<std::string> args{MORVANE_SOGO_HARNESS, "start", h->dir_.string()};
    for (auto& f : fills) {
      args.push_back("--fill");
      args.push_back(std::move(f));
    }
    if (!imap_alias.empty()) {
      args.push_back("--imap-alias");
      args.push_back(std::move(imap_alias));
    }
    if (int rc = h->run_script(args, limit); rc != 0) {
      return std::unexpected("sogo-harness start failed (" + std::to_string(rc) + "): " +
                             h->log_tail());
    }
    if (auto read = h->read_env(); !read) return std::unexpected(read.error());
    return h;
  }

  // A harness that runs already (started by CTest's fixture in `dir`); not stopped here.
  static std::expected<std::unique_ptr<SogoHarness>, std::string> attach(std::filesystem::path dir) {
    std::unique_ptr<SogoHarness> h(new SogoHarness(std::move(dir)));
    h->owned_ = false;
    if (auto read = h->read_env(); !read) return std::unexpected(read.error());
    return h;
  }

  ~SogoHarness() {
    if (!owned_) return;
    run_script({MORVANE_SOGO_HARNESS, "stop", dir_.string()}, std::chrono::seconds(60));
    if (std::getenv("MORVANE_KEEP_HARNESS") == nullptr) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }
  SogoHarness(const SogoHarness&) = delete;
  SogoHarness& operator=(const SogoHarness&) = delete;

 private:
  std::expected<void, std::string> read_env() {
    auto* h = this;
    std::ifstream env(h->dir_ / "ports.env");
    for (std::string line; std::getline(env, line);) {
      auto eq = line.find('=');
      if (eq != std::string::npos) h->env_[line.substr(0, eq)] = line.substr(eq + 1);
    }
    std::ifstream ca(h->value("CA_FILE"));
    std::ostringstream pem;
    pem << ca.rdbuf();
    h->ca_pem_ = pem.str();
    if (h->value("HTTPS_PORT").empty() || h->ca_pem_.empty())
      return std::unexpected("no ports.env or CA in " + dir_.string());
    return {};
  }

 public:

  const std::filesystem::path& dir() const { return dir_; }
  std::string value(const std::string& key) const {
    auto it = env_.find(key);
    return it == env_.end() ? std::string() : it->second;
  }
  std::uint16_t port(const std::string& key) const {
    return static_cast<std::uint16_t>(std::stoi(value(key)));
  }
  std::string url() const {
    return "https://127.0.0.1:" + value("HTTPS_PORT") + "/Microsoft-Server-ActiveSync";
  }
  const std::string& ca_pem() const { return ca_pem_; }
  std::filesystem::path smtp_spool() const { return value("SMTP_SPOOL"); }
  std::filesystem::path maildir(const std::string& user) const {
    return dir_ / "mail" / user / "Maildir";
  }
  static std::string password(const std::string& user) { return user + "-pw"; }
  static std::string address(const std::string& user) { return user + "@example.test"; }

  // Stops ("stop") or starts again ("start") the TLS front: the server is gone, then back, as
  // for a client. The script's exit status.
  int nginx(const std::string& action) const {
    return run_script({MORVANE_SOGO_HARNESS, "nginx", action, dir_.string()}, std::chrono::seconds(60));
  }

  std::string log_tail() const {
    std::ifstream in(dir_ / "harness.log");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return all.size() > 2000 ? all.substr(all.size() - 2000) : all;
  }

 private:
  explicit SogoHarness(std::filesystem::path dir) : dir_(std::move(dir)) {}

  // Runs the script in its own process group; kills the group after `limit`.
  int run_script(const std::vector<std::string>& args, std::chrono::seconds limit) const {
    const std::string log = (dir_ / "harness.log").string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return 127;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      pid_t done = waitpid(pid, &status, WNOHANG);
      if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      if (done < 0) return 126;
      if (std::chrono::steady_clock::now() > deadline) {
        kill(-pid, SIGKILL);
        waitpid(pid, &status, 0);
        if (args.size() > 1 && args[1] == "start")
          run_script({args[0], "stop", dir_.string()}, std::chrono::seconds(60));
        return 124;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  std::filesystem::path dir_;
  std::map<std::string, std::string> env_;
  std::string ca_pem_;
  bool owned_ = true;
};

}  // namespace morvane::eas::integration
