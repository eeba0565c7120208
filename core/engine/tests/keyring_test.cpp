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

namespace morvane::engine {
namespace {

std::string mode() {
  const char* m = std::getenv("MORVANE_KEYRING_MODE");
  return m ? m : "";
}

// What `secret-tool lookup service Morvane user account-{id}` prints, and its exit status.
std::pair<std::string, int> secret_tool_lookup(std::int64_t id) {
  std::string cmd =
      "secret-tool lookup service Morvane user account-" + std::to_string(id) + " 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {"", -1};
  std::string out;
  char buf[256];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int status = ::pclose(p);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// Runs a shell command, feeding it `input`; its exit status.
int run_with_input(const std::string& cmd, const std::string& input) {
  FILE* p = ::popen(cmd.c_str(), "w");
  if (!p) return -1;
  std::fwrite(input.data(), 1, input.size(), p);
  int status = ::pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string command_output(const std::string& cmd) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "";
  std::string out;
  char buf[256];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

class KeyringSession : public ::testing::Test {
 protected:
  void SetUp() override {
    if (mode() != "session")
      GTEST_SKIP() << "runs under keyring_session.sh (a D-Bus session with gnome-keyring)";
    secrets.use_data_folder("folder-main");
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
  a.use_data_folder("folder-a");
  KeyringSecrets b;
  b.use_data_folder("folder-b");
  ASSERT_TRUE(a.set(21, "password of a"));
  ASSERT_TRUE(b.set(21, "password of b"));
  EXPECT_TRUE(password_of(a, 21) == "password of a") << "b's set must not replace a's entry";
  EXPECT_TRUE(password_of(b, 21) == "password of b");

  ASSERT_TRUE(b.remove(21));
  EXPECT_FALSE(password_of(b, 21));
  EXPECT_TRUE(password_of(a, 21) == "password of a") << "b's remove must not delete a's entry";

  KeyringSecrets a_again;  // a restart of folder a
  a_again.use_data_folder("folder-a");
  EXPECT_TRUE(password_of(a_again, 21) == "password of a");
  ASSERT_TRUE(a.remove(21));
}

TEST_F(KeyringSession, AnEntryWithoutADataFolderIsFoundByTheFirstFolderAndTaggedForIt) {
  ASSERT_EQ(run_with_input("secret-tool store --label=old service Morvane user account-31", "old password"), 0);
  KeyringSecrets a;
  a.use_data_folder("folder-a");
  KeyringSecrets b;
  b.use_data_folder("folder-b");
  EXPECT_TRUE(password_of(a, 31) == "old password") << "the untagged entry is found";
  const std::string listed = command_output("secret-tool search --all service Morvane user account-31 2>&1");
  EXPECT_NE(listed.find("attribute.data-folder = folder-a"), std::string::npos) << listed;
  EXPECT_TRUE(password_of(a, 31) == "old password");
  EXPECT_FALSE(password_of(b, 31)) << "once claimed, another folder no longer sees it";

  ASSERT_TRUE(a.remove(31));
  EXPECT_NE(secret_tool_lookup(31).second, 0) << "the claimed entry is the one removed";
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
  secrets.use_data_folder("folder-main");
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
