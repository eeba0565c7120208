// One real account store in a private folder, for the tests of the engine's store work.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "morvane/store/store.hpp"
#include "morvane/testing/temp_dir.hpp"

namespace morvane::engine::testing {

class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    store::StoreOptions options;
    options.background = false;
    auto s = store::Store::open(account_id_, dir_.path() / "store", options);
    ASSERT_TRUE(s) << s.error().message;
    store_ = *s;
  }

  std::int64_t account_id_ = 1;
  morvane::testing::TempDir dir_{"morvane-engine-store"};
  std::shared_ptr<store::Store> store_;
};

}  // namespace morvane::engine::testing
