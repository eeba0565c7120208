// The update commands over a manager with a recording emitter and installer.
#include <fstream>

#include "harness.hpp"
#include "morvane/runtime/trace.hpp"
#include "morvane/updates/check.hpp"

namespace morvane::commands::testing {
namespace {

using updates::StagedUpdate;
using updates::Updates;

// Fixture whose fakes only record or count, so each test can compare an exact JSON answer with the
// exact side effects. Tests first pick whether a manager exists, then drive the commands through
// h.call, which answers "ok " or "err " followed by JSON.
struct UpdateCommands : ::testing::Test {
  Harness h;
  std::vector<std::string> events;
  // Guards events and traced, which the emit and trace callbacks append to.
  std::mutex mu;
  std::vector<runtime::TraceEvent> traced;
  runtime::TraceSink prev;
  int installs = 0;
  int restarts = 0;

  // The sink captures this, so TearDown has to put prev back before the fixture is destroyed.
  void SetUp() override {
    prev = runtime::set_trace_sink([this](const runtime::TraceEvent& e) {
      std::lock_guard lock(mu);
      traced.push_back(e);
    });
  }
  void TearDown() override { runtime::set_trace_sink(prev); }

  // Builds the manager on fakes and places it in h.state; until this runs, the update commands are
  // rejected. The returned handle shares its state with the one the commands use: make_ready(u)
  // changes what they answer.
  Updates manage_updates() {
    updates::UpdatesOptions o;
    o.getenv = [](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "MORVANE_UPDATE_URL") return "https://127.0.0.1:9/feed";
      return std::nullopt;
    };
    o.app_data_dir = h.dir.path() / "data";
    o.current_version = "0.1.2";
    o.settings.pubkey = "key";
    o.self_update = true;
    o.emit = [this](std::string_view name, std::string json) {
      std::lock_guard lock(mu);
      events.push_back(std::string(name) + " " + json);
    };
    o.installer = [this](const StagedUpdate&, int, bool) -> std::expected<void, std::string> {
      ++installs;
      return {};
    };
    o.request_restart = [this] { ++restarts; };
    // The fixed clock is where "checked_at":1000 in the expected JSON comes from.
    o.now_ms = [] { return std::int64_t{1000}; };
    auto u = Updates::create(std::move(o));
    h.state->updates = std::make_shared<updates::UpdateService>(updates::UpdateService{u, updates::CheckEnv{}});
    h.state->updates->env.executor = h.ctx.get_executor();
    return u;
  }

  // Walks the manager to ready in the order check, announce, stage. With with_file false the
  // staged path names a file that was never written. A failed ASSERT leaves only this helper, not
  // the calling test.
  void make_ready(Updates& u, bool with_file) {
    const auto file = h.dir.path() / "0.1.3.update";
    if (with_file) std::ofstream(file) << "bundle";
    ASSERT_TRUE(u.begin_check());
    ASSERT_TRUE(u.announce("0.1.3"));
    u.set_ready(StagedUpdate{"0.1.3", std::nullopt, "https://h/b", "sig", file});
  }

  std::vector<std::string> messages() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& e : traced) out.push_back(e.target + ": " + e.message);
    return out;
  }
};

// update_download is absent from the list because it works without a manager, as the last test
// shows.
TEST_F(UpdateCommands, WithoutTheManagerTheStateIsRejected) {
  for (const char* cmd : {"update_status", "update_restart", "update_later", "update_check_now"}) {
    EXPECT_EQ(h.call(cmd, "{}"),
              "err " + ipc::json_string(std::string("state not managed for field `u` on command `") + cmd +
                                        "`. You must call `.manage()` before using this command"));
  }
}

TEST_F(UpdateCommands, StatusAndLater) {
  auto u = manage_updates();
  const std::string idle =
      R"({"state":"idle","current_version":"0.1.2","version":null,"notes":null,"reason":null,"checked_at":null,"later":false,"self_update":true})";
  EXPECT_EQ(h.call("update_status", "{}"), "ok " + idle);
  EXPECT_EQ(h.call("update_later", "{}"), "ok " + idle) << "outside ready nothing changes";
  // One event after two calls: update_status sends none, update_later sends one even while idle.
  EXPECT_EQ(events, std::vector<std::string>{"app://update " + idle}) << "but the event is still sent";

  make_ready(u, true);
  const std::string later =
      R"({"state":"ready","current_version":"0.1.2","version":"0.1.3","notes":null,"reason":null,"checked_at":1000,"later":true,"self_update":true})";
  EXPECT_EQ(h.call("update_later", "{}"), "ok " + later);
  EXPECT_EQ(u.snapshot().state, "ready") << "the update stays staged";
}

TEST_F(UpdateCommands, CheckNowWhileCheckingAnswersAtOnce) {
  auto u = manage_updates();
  // Puts the manager in checking by hand, so the command meets a check already under way and
  // answers with that status.
  ASSERT_TRUE(u.begin_check());
  auto r = h.call("update_check_now", "{}");
  EXPECT_TRUE(r.starts_with(R"(ok {"state":"checking")")) << r;
}

TEST_F(UpdateCommands, RestartWithNothingStagedDoesNothing) {
  auto u = manage_updates();
  // Taken before the call, so equality proves that the command left the whole status unchanged.
  const auto before = u.snapshot().serialize();
  EXPECT_EQ(h.call("update_restart", "{}"), "ok " + before);
  EXPECT_EQ(installs, 0);
  EXPECT_EQ(restarts, 0);
  EXPECT_TRUE(messages().empty());
}

TEST_F(UpdateCommands, RestartInstallsAndAsksForTheRestart) {
  auto u = manage_updates();
  make_ready(u, true);
  auto r = h.call("update_restart", "{}");
  // The state stays at installing because the fake restart only counts and the process lives on to
  // answer.
  EXPECT_TRUE(r.starts_with(R"(ok {"state":"installing","current_version":"0.1.2","version":"0.1.3")")) << r;
  EXPECT_EQ(installs, 1);
  EXPECT_EQ(restarts, 1);
}

TEST_F(UpdateCommands, RestartWhoseFileVanishedAnswersTheFailedStatus) {
  auto u = manage_updates();
  make_ready(u, false);
  auto r = h.call("update_restart", "{}");
  // A failed install is still an "ok" answer: the failure travels in state and reason, and version
  // goes back to null.
  EXPECT_EQ(r,
            R"(ok {"state":"failed","current_version":"0.1.2","version":null,"notes":null,"reason":"installing 0.1.3 failed","checked_at":1000,"later":false,"self_update":true})");
  // Order matters: the updates layer traces first, then the command. The system's error text is in
  // the last event's first field, which messages() leaves out.
  EXPECT_EQ(messages(), (std::vector<std::string>{"morvane_lib::updates: updates: install failed",
                                                  "morvane_lib: updates: restart install failed"}));
  EXPECT_NE(traced.back().fields.at(0).second.find("No such file or directory"), std::string::npos);
  EXPECT_EQ(restarts, 0);
}

TEST_F(UpdateCommands, DownloadOpensThePageOrSaysWhyNot) {
  EXPECT_EQ(h.call("update_download", "{}"), "ok null");
  EXPECT_EQ(h.opener->opened(), std::vector<std::filesystem::path>{MORVANE_DOWNLOAD_PAGE});
  // From here on the opener fails. Its message reaches the answer, the number 15 does not.
  h.opener->refuse({"Operation not supported", 15});
  EXPECT_EQ(h.call("update_download", "{}"),
            R"(err {"kind":"io","message":"could not open the browser: Operation not supported"})");
}

}  // namespace
}  // namespace morvane::commands::testing
