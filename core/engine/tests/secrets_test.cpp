/*
 * Takes one in-memory password store through reads, an overwrite and removals.
 */
#include "morvane/engine/secrets.hpp"

#include <gtest/gtest.h>

namespace morvane::engine {
namespace {

// The passwords are compared without being printed.
TEST(MemorySecrets, KeepsTheLastPasswordAndRemovingAMissingOneSucceeds) {
  MemorySecrets s;
  // The outer result says whether the call worked, the inner one whether a password exists, so an
  // unknown account is a success holding nothing.
  auto none = s.get(7);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  ASSERT_TRUE(s.set(7, "first"));
  ASSERT_TRUE(s.set(7, "second"));
  auto got = s.get(7);
  ASSERT_TRUE(got && *got);
  EXPECT_TRUE(**got == "second") << "the second password should be kept";
  auto other = s.get(8);
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
  EXPECT_TRUE(s.remove(8));
  EXPECT_TRUE(s.remove(7));
  auto gone = s.get(7);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
}

}  // namespace
}  // namespace morvane::engine
