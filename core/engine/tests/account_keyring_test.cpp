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
    secrets->use_data_folder((*db)->data_folder_id());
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

EngineConfig keyring_config(const std::filesystem::path& dir) {
  EngineConfig c;
  c.data_dir = dir;
  c.app_version = "0.1.2";
  c.git_commit = "unknown";
  c.secrets = std::make_shared<KeyringSecrets>();
  c.start_tasks = false;
  return c;
}

// Two data folders (two XDG_DATA_HOME of one user), each with its account 1, on one keyring.
TEST(KeyringSessionAccounts, TwoDataFoldersKeepTheirPasswordsThroughAddRemoveAndRestart) {
  const char* mode = std::getenv("MORVANE_KEYRING_MODE");
  if (!mode || std::string(mode) != "session") GTEST_SKIP() << "runs under keyring_session.sh";
  morvane::testing::TempDir first{"morvane-folder-a"};
  morvane::testing::TempDir second{"morvane-folder-b"};
  auto add = [](const std::filesystem::path& dir, const char* email) {
    auto db = store::AppDb::open(dir);
    EXPECT_TRUE(db);
    model::Account a;
    a.email = email;
    a.server_url = "https://127.0.0.1:9/Microsoft-Server-ActiveSync";
    return (*db)->add_account(a, std::nullopt).value();
  };
  const std::int64_t id_a = add(first.path(), "alice@example.test");
  const std::int64_t id_b = add(second.path(), "bob@example.test");
  ASSERT_EQ(id_a, id_b) << "both folders number their first account alike";

  boost::asio::io_context io;
  // The add: each engine stores its account's password, as account_add does.
  for (auto [dir, pw] : {std::pair{first.path(), "alice's password"}, std::pair{second.path(), "bob's password"}}) {
    auto engine = Engine::start(keyring_config(dir)).value();
    ASSERT_TRUE(engine->config().secrets->set(id_a, pw));
    engine->shutdown();
  }
  {
    auto engine = Engine::start(keyring_config(first.path())).value();
    EXPECT_TRUE(engine->runtime(id_a)) << "alice's account starts after the second folder's add";
    auto got = engine->config().secrets->get(id_a);
    ASSERT_TRUE(got && *got);
    EXPECT_TRUE(**got == "alice's password") << "the second folder's add replaced the first's password";
    engine->shutdown();
  }
  {
    auto engine = Engine::start(keyring_config(second.path())).value();
    EXPECT_TRUE(engine->runtime(id_a));
    auto removed = morvane::testing::run_on(io, engine->account_remove(id_a));
    ASSERT_TRUE(removed) << removed.error().message;
    engine->shutdown();
  }
  {
    auto engine = Engine::start(keyring_config(first.path())).value();
    EXPECT_TRUE(engine->runtime(id_a)) << "removing bob's account took alice's password";
    auto got = engine->config().secrets->get(id_a);
    ASSERT_TRUE(got && *got);
    EXPECT_TRUE(**got == "alice's password");
    ASSERT_TRUE(morvane::testing::run_on(io, engine->account_remove(id_a)));
    engine->shutdown();
  }
  EXPECT_NE(secret_tool_status(id_a), 0) << "no entry is left behind";
}

}  // namespace
}  // namespace morvane::engine
