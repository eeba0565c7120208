// The updater in the real program run from a bundle folder: a copy of the program's test build
// (which trusts the key pair its build tree made, see app/shell/CMakeLists.txt) in a temporary
// bundle, an update served by nginx over HTTPS on loopback, its state and events as the page
// sees them, the install when the program closes and the new program started by update_restart.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "https_server.hpp"
#include "morvane/testing/temp_dir.hpp"
#include "session.hpp"

// Set by the build (morvane_build_paths in CMake).
extern const char MORVANE_BROTLI[];
extern const char MORVANE_TEST_UPDATE_KEYS[];
extern const char MORVANE_UPDATE_TEST_BINARY[];

namespace morvane::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using updates::testing::HttpsServer;
using updates::testing::KeyPair;
using updates::testing::read_file;
using updates::testing::sh;
using updates::testing::write_file;

constexpr const char* kNewVersion = "9.0.0";

class Updater : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_skip_reason.empty()) GTEST_SKIP() << g_skip_reason;
    ASSERT_TRUE(server_.up()) << server_.error_log();
    // The running bundle: the program (its test build), share/ and the marker.
    fs::create_directories(prefix() / "bin");
    fs::create_directories(prefix() / "share");
    fs::copy_file(MORVANE_UPDATE_TEST_BINARY, prefix() / "bin" / "morvane");
    write_file(prefix() / "morvane.bundle", "old");
    // The update: a bundle whose program writes down the arguments it was started with.
    const fs::path next = root_.path() / "next";
    fs::create_directories(next / "bin");
    fs::create_directories(next / "share");
    write_file(next / "morvane.bundle", kNewVersion);
    const std::string seen = relaunched().string();
    write_file(next / "bin" / "morvane",
               "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + seen + ".part' && mv '" + seen + ".part' '" + seen + "'\n");
    fs::permissions(next / "bin" / "morvane", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const fs::path archive = server_.www() / "bundle.tar.br";
    sh("tar --format=ustar -C " + next.string() + " -cf - bin share morvane.bundle | " + MORVANE_BROTLI + " -c > " +
       archive.string());
    // minisign's own default comment names the file; the version and platform are added to it.
    const std::string sig = key_.sign(archive, std::string("timestamp:1765800000\tfile:bundle.tar.br\thashed version:") +
                                                   kNewVersion + " platform:linux-x86_64");
    write_file(server_.www() / "feed.json",
               json{{"version", kNewVersion},
                    {"notes", "New things"},
                    {"platforms", {{"linux-x86_64", {{"url", server_.url("/bundle.tar.br")}, {"signature", sig}}}}}}
                   .dump());
    auto env = shell_environment(data_.path());
    env.push_back("MORVANE_UPDATE_URL=" + server_.url("/feed.json"));
    env.push_back("MORVANE_EXTRA_CA=" + server_.ca_file().string());
    session_.emplace(data_.path(), binary().string(), std::vector<std::string>{"--automation"},
                     env);
    ASSERT_EQ(session_->failure(), "");
    ASSERT_TRUE(session_->wait_until("document.readyState === 'complete' && window.morvaneBridge", 30s));
  }

  fs::path prefix() const { return root_.path() / "app"; }
  fs::path binary() const { return prefix() / "bin" / "morvane"; }
  fs::path relaunched() const { return root_.path() / "relaunched.txt"; }
  ShellSession& s() { return *session_; }

  // The statuses the page's listener of "app://update" receives go to window.__updates.
  void listen() {
    auto r = s().execute_async(R"(
      window.__updates = [];
      const cb = morvaneBridge.registerCallback((m) => window.__updates.push(m.payload));
      morvaneBridge.invoke('plugin:event|listen', {event: 'app://update', target: {kind: 'Any'}, handler: cb})
        .then((id) => done(id), (e) => done(e));
    )");
    ASSERT_TRUE(r.value.is_number()) << r.value;
  }

  // Checks now; the program downloads, verifies and stages the update.
  json check_to_ready() {
    auto r = s().invoke("update_check_now");
    EXPECT_EQ(r[0], "ok") << r;
    EXPECT_EQ(r[1]["state"], "ready") << r;
    EXPECT_EQ(r[1]["version"], kNewVersion);
    EXPECT_EQ(r[1]["self_update"], true);
    return r[1];
  }

  bool wait_for(const std::function<bool()>& done, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  morvane::testing::TempDir root_{"morvane-e2e-updates"};
  morvane::testing::TempDir data_{"morvane-e2e-updates-data"};
  HttpsServer server_{root_.path()};
  KeyPair key_ = KeyPair::in(MORVANE_TEST_UPDATE_KEYS, "update");
  std::optional<ShellSession> session_;
};

TEST_F(Updater, CheckFromThePageThenLaterThenInstalledWhenTheProgramCloses) {
  listen();
  const json ready = check_to_ready();
  EXPECT_EQ(ready["later"], false);
  // The page's listener got the same status.
  ASSERT_TRUE(s().wait_until("window.__updates.some((u) => u.state === 'ready')", 20s))
      << s().execute("return window.__updates;").value;
  const json events = s().execute("return window.__updates;").value;
  json last_ready;
  for (const auto& e : events) {
    if (e["state"] == "ready") last_ready = e;
  }
  EXPECT_EQ(last_ready, ready);
  EXPECT_EQ(events.front()["state"], "checking") << events;

  auto later = s().invoke("update_later");
  ASSERT_EQ(later[0], "ok") << later;
  EXPECT_EQ(later[1]["state"], "ready");
  EXPECT_EQ(later[1]["later"], true);
  EXPECT_EQ(read_file(prefix() / "morvane.bundle"), "old") << "nothing installed while running";

  // Closing the program installs the staged update, without starting it.
  s().end();
  // Once installed, the running program's file is in the old folder.
  const fs::path moved = root_.path() / "app.old" / "bin" / "morvane";
  ASSERT_TRUE(wait_for([&] { return shell_processes(data_.path(), binary()).empty() &&
                                    shell_processes(data_.path(), moved).empty(); }, 60s));
  EXPECT_EQ(read_file(prefix() / "morvane.bundle"), kNewVersion);
  EXPECT_EQ(read_file(root_.path() / "app.old" / "morvane.bundle"), "old");
  EXPECT_FALSE(fs::exists(relaunched()));
}

TEST_F(Updater, RestartInstallsAndStartsTheNewProgramWithTheSameArguments) {
  check_to_ready();
  const auto pids = shell_processes(data_.path(), binary());
  ASSERT_EQ(pids.size(), 1u);
  std::vector<std::string> args;
  {
    std::ifstream in("/proc/" + std::to_string(pids[0]) + "/cmdline", std::ios::binary);
    const std::string raw{std::istreambuf_iterator<char>(in), {}};
    for (std::size_t at = 0; at < raw.size();) {
      const auto end = raw.find('\0', at);
      args.push_back(raw.substr(at, end - at));
      at = end == std::string::npos ? raw.size() : end + 1;
    }
  }
  ASSERT_FALSE(args.empty());
  // The page goes with the program: the command is sent without waiting for its answer, and the
  // script's own reply may be lost when the program ends first.
  (void)s().execute("morvaneBridge.invoke('update_restart'); return true;");
  ASSERT_TRUE(wait_for([&] { return fs::exists(relaunched()); }, 60s)) << "the new program did not start";
  std::string expected;
  for (std::size_t i = 1; i < args.size(); ++i) expected += args[i] + "\n";
  EXPECT_EQ(read_file(relaunched()), expected);
  EXPECT_EQ(read_file(prefix() / "morvane.bundle"), kNewVersion);
  EXPECT_EQ(read_file(root_.path() / "app.old" / "morvane.bundle"), "old");
}

}  // namespace
}  // namespace morvane::e2e
