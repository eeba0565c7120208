// account_remove against a real Secret Service: run by keyring_session.sh with the keyring
// tests, it skips any other way.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "morvane/engine/engine.hpp"
#include "morvane/store/app_db.hpp"
#include "morvane/store/open.hpp"
#include "morvane/store/sqlite.hpp"
#include "morvane/testing/run.hpp"
#include "morvane/testing/temp_dir.hpp"

#include "command_output.hpp"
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
    secrets->use_data_folder((*db)->data_folder_id(), (*db)->untagged_keyring_upto());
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

using testing::command_output;

// A secret store whose keyring is locked and cannot be unlocked.
class LockedKeyring final : public SecretStore {
 public:
  model::Result<std::optional<std::string>> get(std::int64_t) override { return std::unexpected(locked()); }
  model::Result<void> set(std::int64_t, std::string_view) override { return std::unexpected(locked()); }
  model::Result<void> remove(std::int64_t) override { return std::unexpected(locked()); }
  static model::AppError locked() { return model::AppError::make(model::ErrorKind::Io, "keychain: the collection is locked"); }
};

enum class Profile { older, newer, memory };
enum class Entry { tagged, untagged, none, locked };
enum class Op { start, add, update, rebuild, remove };

// A data folder with account 1 ("ann@example.test"). An older one's app.db is from before data
// folder ids: it is given its id by the next open, as an upgrade does.
std::int64_t make_folder(const std::filesystem::path& dir, bool older) {
  std::int64_t id = 0;
  {
    auto db = store::AppDb::open(dir);
    EXPECT_TRUE(db) << db.error().message;
    model::Account a;
    a.email = "ann@example.test";
    a.server_url = "https://127.0.0.1:9/Microsoft-Server-ActiveSync";
    id = (*db)->add_account(a, std::nullopt).value();
  }
  if (older) {
    auto conn = store::open_connection(dir / "app.db");
    EXPECT_TRUE(conn && conn->exec("DELETE FROM settings WHERE key IN ('data_folder_id', 'keyring_untagged_upto')"));
  }
  return id;
}

// The folder's keyring store, as the engine binds it.
std::shared_ptr<KeyringSecrets> keyring_of(const std::filesystem::path& dir) {
  auto db = store::AppDb::open(dir);
  EXPECT_TRUE(db) << db.error().message;
  auto s = std::make_shared<KeyringSecrets>();
  s->use_data_folder((*db)->data_folder_id(), (*db)->untagged_keyring_upto());
  return s;
}

std::optional<model::AccountSyncStatus> status_of(Engine& engine, std::int64_t id) {
  boost::asio::io_context io;
  auto st = morvane::testing::run_on(io, engine.sync_status());
  EXPECT_TRUE(st) << st.error().message;
  for (const auto& a : st ? st->accounts : std::vector<model::AccountSyncStatus>{}) {
    if (a.account_id == id) return a;
  }
  return std::nullopt;
}

// The password the account's runtime logs in with; absent when it did not start. The runtime is
// not kept: it must go before the engine's lanes.
std::optional<std::string> running_password(Engine& engine, std::int64_t id) {
  auto rt = engine.runtime(id);
  return rt ? std::optional<std::string>((*rt)->eas->config().password) : std::nullopt;
}

// Each case: a data folder (older: its app.db predates folder ids; newer: made since; memory:
// MORVANE_SECRETS=memory) with account 1, beside another older data folder whose account 1 has
// its own tagged entry, and a keyring state for the folder's account 1 (its own tagged entry,
// an untagged one from before the ids, none, or a locked keyring). After the operation: the
// other folder's password is whole, an untagged entry is taken only by an older folder that
// read it, an account that started did so with its own password, and one that did not says why,
// also after a restart.
TEST(KeyringSessionAccounts, NoDataFolderReadsReplacesOrRemovesAnothersPasswordWhateverItDoes) {
  const char* mode = std::getenv("MORVANE_KEYRING_MODE");
  if (!mode || std::string(mode) != "session") GTEST_SKIP() << "runs under keyring_session.sh";
  struct Case {
    Profile profile;
    Entry entry;
    Op op;
    std::optional<std::string> runs_with;  // the password it started with; absent: not started
    const char* says;                      // the state's message when not started; null: not listed
    bool untagged_taken;                   // the untagged entry was taken by this folder
  };
  constexpr const char* kNoPassword = "no password in the keychain for this account";
  constexpr const char* kLocked = "keychain: the collection is locked";
  const Case cases[] = {
      {Profile::older, Entry::tagged, Op::start, "own password", "", false},
      {Profile::older, Entry::untagged, Op::start, "old password", "", true},
      {Profile::older, Entry::none, Op::start, std::nullopt, kNoPassword, false},
      {Profile::older, Entry::locked, Op::start, std::nullopt, kLocked, false},
      {Profile::older, Entry::untagged, Op::update, "new password", "", true},
      {Profile::older, Entry::untagged, Op::rebuild, "old password", "", true},
      {Profile::older, Entry::none, Op::rebuild, std::nullopt, kNoPassword, false},
      {Profile::older, Entry::tagged, Op::remove, std::nullopt, nullptr, false},
      {Profile::older, Entry::untagged, Op::remove, std::nullopt, nullptr, true},
      {Profile::newer, Entry::tagged, Op::start, "own password", "", false},
      {Profile::newer, Entry::untagged, Op::start, std::nullopt, kNoPassword, false},
      {Profile::newer, Entry::untagged, Op::add, "added password", "", false},
      {Profile::newer, Entry::untagged, Op::update, "new password", "", false},
      {Profile::newer, Entry::untagged, Op::rebuild, std::nullopt, kNoPassword, false},
      {Profile::newer, Entry::untagged, Op::remove, std::nullopt, nullptr, false},
      {Profile::newer, Entry::locked, Op::update, std::nullopt, kLocked, false},
      {Profile::newer, Entry::locked, Op::add, std::nullopt, nullptr, false},
      {Profile::memory, Entry::untagged, Op::start, std::nullopt, kNoPassword, false},
      {Profile::memory, Entry::untagged, Op::update, "new password", "", false},
      {Profile::memory, Entry::untagged, Op::remove, std::nullopt, nullptr, false},
  };
  boost::asio::io_context io;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "case " << n << ": profile " << static_cast<int>(c.profile) << ", entry "
                                      << static_cast<int>(c.entry) << ", op " << static_cast<int>(c.op));
    ++n;
    morvane::testing::TempDir other{"morvane-other-folder"};
    morvane::testing::TempDir dir{"morvane-folder"};
    // First: secret-tool's store replaces every entry that has its attributes, tagged ones too.
    if (c.entry == Entry::untagged) {
      ASSERT_EQ(std::system("printf %s 'old password' | secret-tool store --label=old service Morvane user account-1"), 0);
    }
    const std::int64_t other_id = make_folder(other.path(), true);
    auto other_keys = keyring_of(other.path());
    ASSERT_TRUE(other_keys->set(other_id, "other folder's password"));

    // An added account is made by the operation; every other one is there before.
    const std::int64_t id = c.op == Op::add ? 1 : make_folder(dir.path(), c.profile == Profile::older);
    if (c.op == Op::add) {
      ASSERT_TRUE(store::AppDb::open(dir.path()));
    }
    ASSERT_EQ(id, other_id) << "both folders number their first account alike";
    if (c.entry == Entry::tagged) {
      ASSERT_TRUE(keyring_of(dir.path())->set(id, "own password"));
    }
    if (c.op == Op::rebuild) {
      const auto db = store::store_dir(dir.path(), id) / "account.db";
      std::filesystem::create_directories(db.parent_path());
      std::ofstream(db, std::ios::binary) << std::string(8192, 'x');
    }
    auto secrets_for = [&]() -> std::shared_ptr<SecretStore> {
      if (c.profile == Profile::memory) return std::make_shared<MemorySecrets>();
      if (c.entry == Entry::locked) return std::make_shared<LockedKeyring>();
      return std::make_shared<KeyringSecrets>();
    };
    auto config = [&] {
      auto cfg = keyring_config(dir.path());
      cfg.secrets = secrets_for();
      return cfg;
    };

    auto engine = Engine::start(config()).value();
    switch (c.op) {
      case Op::start:
        break;
      case Op::add: {
        // What account_add does once the server accepted the account: the row, the password
        // (a keyring that refuses it takes the row away again), then the start.
        auto db = store::AppDb::open(dir.path()).value();
        model::Account a;
        a.email = "ann@example.test";
        a.server_url = "https://127.0.0.1:9/Microsoft-Server-ActiveSync";
        a.id = db->add_account(a, std::nullopt).value();
        ASSERT_EQ(a.id, id);
        if (engine->config().secrets->set(a.id, "added password")) {
          EXPECT_TRUE(engine->start_account(a, std::nullopt));
        } else {
          ASSERT_TRUE(db->delete_account(a.id));
        }
        break;
      }
      case Op::update: {
        model::AccountUpdate u;
        u.id = id;
        u.password = "new password";
        auto r = morvane::testing::run_on(io, engine->account_update(u));
        EXPECT_EQ(static_cast<bool>(r), c.runs_with.has_value()) << (r ? "" : r.error().message);
        break;
      }
      case Op::rebuild: {
        auto r = morvane::testing::run_on(io, engine->account_rebuild(id));
        EXPECT_TRUE(r) << r.error().message;
        break;
      }
      case Op::remove: {
        auto r = morvane::testing::run_on(io, engine->account_remove(id));
        EXPECT_EQ(static_cast<bool>(r), c.entry != Entry::locked) << (r ? "" : r.error().message);
        break;
      }
    }

    EXPECT_EQ(running_password(*engine, id), c.runs_with);
    auto st = status_of(*engine, id);
    if (!c.says) {
      EXPECT_FALSE(st) << "a removed account is not listed";
    } else if (!c.runs_with) {
      ASSERT_TRUE(st);
      EXPECT_EQ(st->state, model::AccountState::Error);
      EXPECT_EQ(st->message, std::optional<std::string>(c.says));
    }
    engine->shutdown();
    engine.reset();

    if (c.says) {
      // A restart finds what the operation left: the same password, or none (memory keeps none).
      auto again = Engine::start(config()).value();
      const auto restarted = running_password(*again, id);
      EXPECT_EQ(restarted, c.profile == Profile::memory ? std::nullopt : c.runs_with);
      if (!restarted) {
        EXPECT_EQ(status_of(*again, id)->state, model::AccountState::Error) << "it says why";
      }
      again->shutdown();
    }

    {
      // One entry at most for the folder's account: with two, a lookup may give the old one.
      const std::string folder_id = store::AppDb::open(dir.path()).value()->data_folder_id();
      const std::string listed = command_output("secret-tool search --all service Morvane user account-1 data-folder " +
                                                folder_id + " 2>/dev/null");
      std::size_t entries = 0;
      for (std::size_t at = listed.find("\n[/"); at != std::string::npos; at = listed.find("\n[/", at + 1)) ++entries;
      if (listed.starts_with("[/")) ++entries;
      EXPECT_LE(entries, 1u) << listed;
    }
    auto others = keyring_of(other.path())->get(other_id);
    ASSERT_TRUE(others) << others.error().message;
    EXPECT_EQ(*others, std::optional<std::string>("other folder's password")) << "the other folder's password";
    if (c.entry == Entry::untagged) {
      // A folder that held account 1 before its id, reading now: it finds the untagged entry
      // unless the folder under test took it.
      KeyringSecrets owner;
      owner.use_data_folder("an older folder", 1);
      auto left = owner.get(1);
      ASSERT_TRUE(left) << left.error().message;
      EXPECT_EQ(*left, c.untagged_taken ? std::nullopt : std::optional<std::string>("old password"));
    }
    ASSERT_EQ(std::system("secret-tool clear service Morvane || true"), 0);  // 1 when nothing was left
  }
}

}  // namespace
}  // namespace morvane::engine
