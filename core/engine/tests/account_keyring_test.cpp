// account_remove against a real Secret Service: run by keyring_session.sh with the keyring
// tests, it skips any other way.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "morvane/engine/engine.hpp"
#include "morvane/store/app_db.hpp"
#include "morvane/testing/run.hpp"
#include "morvane/testing/temp_dir.hpp"

#include "lanes/account_runtime.hpp"
#include "lanes/lanes.hpp"

namespace morvane::engine {
namespace {

// The exit status of `secret-tool lookup service Morvane user account-{id}`: 0 when found.
int secret_tool_status(std::int64_t id) {
  const std::string cmd = "secret-tool lookup service Morvane user account-" + std::to_string(id) + " >/dev/null 2>&1";
  const int status = std::system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(KeyringSessionAccounts, RemovingAnAccountLeavesNoEntryInTheKeyring) {
  const char* mode = std::getenv("MORVANE_KEYRING_MODE");
  if (!mode || std::string(mode) != "session") GTEST_SKIP() << "runs under keyring_session.sh";
  morvane::testing::TempDir dir{"morvane-account-keyring"};
  auto secrets = std::make_shared<KeyringSecrets>();
  std::int64_t id = 0;
  {
    auto db = store::AppDb::open(dir.path());
    ASSERT_TRUE(db);
    model::Account a;
    a.email = "ann@example.test";
    a.server_url = "https://127.0.0.1:9/Microsoft-Server-ActiveSync";
    id = (*db)->add_account(a, std::nullopt).value();
  }
  ASSERT_TRUE(secrets->set(id, "s3cret"));
  ASSERT_EQ(secret_tool_status(id), 0);
  EngineConfig c;
  c.data_dir = dir.path();
  c.app_version = "0.1.2";
  c.git_commit = "unknown";
  c.secrets = secrets;
  c.start_tasks = false;
  auto engine = Engine::start(std::move(c)).value();
  boost::asio::io_context io;
  auto removed = morvane::testing::run_on(io, engine->account_remove(id));
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_NE(secret_tool_status(id), 0) << "the entry is gone";
  engine->shutdown();
}

}  // namespace
}  // namespace morvane::engine
