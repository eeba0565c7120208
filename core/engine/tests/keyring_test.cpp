// KeyringSecrets against a real Secret Service. keyring_session.sh runs this program twice:
// inside a private D-Bus session with gnome-keyring holding an unlocked login collection
// (MORVANE_KEYRING_MODE=session), and with no session bus at all (MORVANE_KEYRING_MODE=nobus).
// Run any other way, every case skips.
#include <cstdio>
#include <cstdlib>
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

class KeyringSession : public ::testing::Test {
 protected:
  void SetUp() override {
    if (mode() != "session")
      GTEST_SKIP() << "runs under keyring_session.sh (a D-Bus session with gnome-keyring)";
  }
  KeyringSecrets secrets;
};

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
