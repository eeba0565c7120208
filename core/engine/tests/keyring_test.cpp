// KeyringSecrets against a real Secret Service. keyring_session.sh runs this program twice:
// inside a private D-Bus session with gnome-keyring holding an unlocked login collection
// (MORVANE_KEYRING_MODE=session), and with no session bus at all (MORVANE_KEYRING_MODE=nobus).
// Run any other way, every case skips.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "morvane/engine/secrets.hpp"

#include "command_output.hpp"

namespace morvane::engine {
namespace {

std::string mode() {
  const char* m = std::getenv("MORVANE_KEYRING_MODE");
  return m ? m : "";
}

// What `secret-tool lookup service Morvane user account-{id}` prints, and its exit status.
std::pair<std::string, int> secret_tool_lookup(std::int64_t id) {
  auto r = testing::run_command("secret-tool lookup service Morvane user account-" + std::to_string(id) +
                                " 2>/dev/null");
  return {std::move(r.out), r.status};
}

// Runs a shell command, feeding it `input`; its exit status.
int run_with_input(const std::string& cmd, const std::string& input) {
  FILE* p = ::popen(cmd.c_str(), "w");
  if (!p) return -1;
  std::fwrite(input.data(), 1, input.size(), p);
  int status = ::pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

using testing::command_output;

class KeyringSession : public ::testing::Test {
 protected:
  void SetUp() override {
    if (mode() != "session")
      GTEST_SKIP() << "runs under keyring_session.sh (a D-Bus session with gnome-keyring)";
    secrets.use_data_folder("folder-main", 0);
  }
  KeyringSecrets secrets;
};

std::optional<std::string> password_of(KeyringSecrets& s, std::int64_t id) {
  auto got = s.get(id);
  EXPECT_TRUE(got) << got.error().message;
  return got ? *got : std::nullopt;
}

// Two data folders of one user share the keyring and repeat account ids.
TEST_F(KeyringSession, TwoDataFoldersNeverReadOverwriteOrRemoveEachOthersEntries) {
  KeyringSecrets a;
  a.use_data_folder("folder-a", 0);
  KeyringSecrets b;
  b.use_data_folder("folder-b", 0);
  ASSERT_TRUE(a.set(21, "password of a"));
  ASSERT_TRUE(b.set(21, "password of b"));
  EXPECT_TRUE(password_of(a, 21) == "password of a") << "b's set must not replace a's entry";
  EXPECT_TRUE(password_of(b, 21) == "password of b");

  ASSERT_TRUE(b.remove(21));
  EXPECT_FALSE(password_of(b, 21));
  EXPECT_TRUE(password_of(a, 21) == "password of a") << "b's remove must not delete a's entry";

  KeyringSecrets a_again;  // a restart of folder a
  a_again.use_data_folder("folder-a", 0);
  EXPECT_TRUE(password_of(a_again, 21) == "password of a");
  ASSERT_TRUE(a.remove(21));
}

// Both folders held account 31 before they had ids, so either may own the untagged entry.
TEST_F(KeyringSession, AnEntryWithoutADataFolderIsFoundByTheFirstFolderAndTaggedForIt) {
  ASSERT_EQ(run_with_input("secret-tool store --label=old service Morvane user account-31", "old password"), 0);
  KeyringSecrets a;
  a.use_data_folder("folder-a", 31);
  KeyringSecrets b;
  b.use_data_folder("folder-b", 40);
  EXPECT_TRUE(password_of(a, 31) == "old password") << "the untagged entry is found";
  const std::string listed = command_output("secret-tool search --all service Morvane user account-31 2>&1");
  EXPECT_NE(listed.find("attribute.data-folder = folder-a"), std::string::npos) << listed;
  EXPECT_TRUE(password_of(a, 31) == "old password");
  EXPECT_FALSE(password_of(b, 31)) << "once claimed, another folder no longer sees it";

  ASSERT_TRUE(a.remove(31));
  EXPECT_NE(secret_tool_lookup(31).second, 0) << "the claimed entry is the one removed";
}

// An untagged entry is taken only by a folder that held the account before its id was made
// (untagged_upto at or above the account's id); any other folder neither reads, replaces nor
// removes it, so it is still there, untagged, for the folder it belongs to.
TEST_F(KeyringSession, OnlyAFolderThatHeldTheAccountBeforeItsIdTakesAnUntaggedEntry) {
  struct Case {
    const char* what;
    std::int64_t untagged_upto;
    bool takes;
  };
  const Case cases[] = {
      {"a folder made with its id (never held untagged entries)", 0, false},
      {"a folder whose accounts before its id ended below this one", 32, false},
      {"a folder that held this account before its id", 33, true},
      {"a folder that held later accounts too", 50, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(run_with_input("secret-tool store --label=old service Morvane user account-33", "old password"), 0);
    KeyringSecrets folder;
    folder.use_data_folder("folder-under-test", c.untagged_upto);
    EXPECT_EQ(password_of(folder, 33), c.takes ? std::optional<std::string>("old password") : std::nullopt);
    if (!c.takes) {
      ASSERT_TRUE(folder.set(33, "its own password"));
      EXPECT_TRUE(password_of(folder, 33) == "its own password");
      ASSERT_TRUE(folder.remove(33));
      EXPECT_FALSE(password_of(folder, 33));
    }
    const std::string listed = command_output("secret-tool search --all service Morvane user account-33 2>&1");
    EXPECT_EQ(listed.find("attribute.data-folder = folder-under-test") != std::string::npos, c.takes) << listed;
    KeyringSecrets owner;  // a folder that held account 33 before its id
    owner.use_data_folder("folder-owner", 40);
    EXPECT_EQ(password_of(owner, 33), c.takes ? std::nullopt : std::optional<std::string>("old password"))
        << "the untagged entry is left whole for the folder it belongs to";
    ASSERT_EQ(std::system("secret-tool clear service Morvane user account-33"), 0);
  }
}

TEST_F(KeyringSession, WithoutADataFolderEveryOperationIsRefused) {
  KeyringSecrets unbound;
  auto g = unbound.get(7);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message.rfind("keychain: ", 0), 0u) << g.error().message;
  EXPECT_FALSE(unbound.set(7, "pw"));
  EXPECT_FALSE(unbound.remove(7));
}

// Passwords are compared without being printed.
TEST_F(KeyringSession, SetTwiceKeepsTheSecondAndTheEntryIsTheSystemsOwn) {
  ASSERT_TRUE(secrets.set(7, "first password"));
  ASSERT_TRUE(secrets.set(7, "second password"));
  auto got = secrets.get(7);
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_TRUE(*got);
  EXPECT_TRUE(**got == "second password") << "the second password should be kept";

  auto [text, status] = secret_tool_lookup(7);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(text == "second password")
      << "secret-tool should find the entry under service Morvane, user account-7";

  auto other = secrets.get(8);
  ASSERT_TRUE(other) << other.error().message;
  EXPECT_FALSE(*other) << "another account's entry is separate";
}

TEST_F(KeyringSession, RemoveTakesTheEntryAwayAndRemovingAMissingOneSucceeds) {
  ASSERT_TRUE(secrets.set(9, "to be removed"));
  auto removed = secrets.remove(9);
  EXPECT_TRUE(removed) << removed.error().message;
  auto gone = secrets.get(9);
  ASSERT_TRUE(gone) << gone.error().message;
  EXPECT_FALSE(*gone);
  EXPECT_NE(secret_tool_lookup(9).second, 0);
  auto again = secrets.remove(9);
  EXPECT_TRUE(again) << again.error().message;
  auto never = secrets.remove(12345);
  EXPECT_TRUE(never) << never.error().message;
}

TEST(KeyringNoBus, EveryOperationFailsWithAKeychainError) {
  if (mode() != "nobus") GTEST_SKIP() << "runs under keyring_session.sh without a session bus";
  KeyringSecrets secrets;
  secrets.use_data_folder("folder-main", 0);
  auto g = secrets.get(7);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().kind, model::ErrorKind::Io);
  EXPECT_EQ(g.error().message.rfind("keychain: ", 0), 0u) << g.error().message;
  auto s = secrets.set(7, "pw");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message.rfind("keychain: ", 0), 0u) << s.error().message;
  auto r = secrets.remove(7);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.rfind("keychain: ", 0), 0u) << r.error().message;
}

}  // namespace
}  // namespace morvane::engine
