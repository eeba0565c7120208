// account_add against a real SOGo on 127.0.0.1 (behind nginx with the harness's private CA).
// Skipped where the servers are absent or the test does not run as root.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <thread>

#include "morvane/engine/engine.hpp"
#include "morvane/store/folders.hpp"
#include "morvane/testing/temp_dir.hpp"
#include "sogo_harness.hpp"

namespace morvane::engine {
namespace {

using namespace std::chrono_literals;
using eas::integration::SogoHarness;

class SogoAccountAdd : public ::testing::Test {
 protected:
  static inline std::unique_ptr<SogoHarness> harness;
  static inline std::optional<std::string> skip_reason;
  static inline std::string start_error;

  static void SetUpTestSuite() {
    for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(v);
    skip_reason = SogoHarness::unavailable();
    if (skip_reason) return;
    const char* shared = std::getenv("MORVANE_SOGO_DIR");
    auto started = shared ? SogoHarness::attach(shared) : SogoHarness::start();
    if (started) harness = std::move(*started);
    else start_error = started.error();
  }
  static void TearDownTestSuite() { harness.reset(); }

  void SetUp() override {
    if (skip_reason) GTEST_SKIP() << *skip_reason;
    ASSERT_TRUE(harness) << start_error;
    EngineConfig c;
    c.data_dir = dir.path();
    c.app_version = "0.1.2";
    c.git_commit = "unknown";
    c.secrets = secrets;
    c.extra_ca = harness->ca_pem();
    engine = Engine::start(std::move(c)).value();
  }
  void TearDown() override {
    if (engine) engine->shutdown();
  }
  template <class T>
  T run(boost::asio::awaitable<T> op) {
    auto f = boost::asio::co_spawn(engine->lanes().executor(lane::interactive), std::move(op),
                                   boost::asio::use_future);
    EXPECT_EQ(f.wait_for(120s), std::future_status::ready);
    return f.get();
  }

  morvane::testing::TempDir dir{"morvane-sogo-account"};
  std::shared_ptr<MemorySecrets> secrets = std::make_shared<MemorySecrets>();
  std::shared_ptr<Engine> engine;
};

TEST_F(SogoAccountAdd, TheHarnessAccountIsAddedAndSyncsItsFolders) {
  const auto began = std::chrono::steady_clock::now();
  auto added = run(engine->account_add({SogoHarness::address("alice"), SogoHarness::password("alice"),
                                        harness->url(), "alice"}));
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(added) << added.error().message;
  std::printf("account start time: %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_LT(took, 30s) << "the IMAP trial is bounded";
  EXPECT_FALSE(added->protocol_version.empty());
  EXPECT_FALSE(added->imap) << "nothing answers IMAPS on port 993 of the endpoint's host";

  auto rt = engine->runtime(added->id);
  ASSERT_TRUE(rt);
  const auto until = std::chrono::steady_clock::now() + 60s;
  std::size_t folders = 0;
  while (std::chrono::steady_clock::now() < until) {
    folders = store::folder_rows(*(*rt)->store).value_or(std::vector<store::FolderRow>{}).size();
    if (folders > 0) break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_GT(folders, 0u) << "the started account synchronised its folder list";
}

TEST_F(SogoAccountAdd, AWrongPasswordIsAuthAndLeavesNoAccount) {
  auto added = run(engine->account_add({SogoHarness::address("bob"), "wrong", harness->url(), "bob"}));
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().kind, model::ErrorKind::Auth) << added.error().message;
  EXPECT_TRUE(run(engine->account_list()).value().empty());
}

}  // namespace
}  // namespace morvane::engine
