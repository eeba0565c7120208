#include "morvane/store/message_content.hpp"

#include <gtest/gtest.h>

#include "morvane/store/open.hpp"
#include "temp_dir.hpp"

namespace morvane::store {
namespace {

using model::Result;

struct ContentFixture : ::testing::Test {
  testing::TempDir tmp;
  std::shared_ptr<Store> store = *Store::open(8, store_dir(tmp.path(), 8), StoreOptions{});

  void exec(std::string sql) {
    auto r = store->write(WriteQueue::Foreground, false, [sql](Connection& c) -> Result<int> {
      if (auto e = c.exec(sql); !e) return std::unexpected(map_sql_error(e.error()));
      return 0;
    });
    ASSERT_TRUE(r) << r.error().message;
  }
};

TEST_F(ContentFixture, RemoteContentPrefersTheAddressThenTheDomainCaseInsensitively) {
  ASSERT_TRUE(write_set_remote_content(*store, "@example.org", true));
  ASSERT_TRUE(write_set_remote_content(*store, "no@example.org", false));
  ASSERT_TRUE(write_set_remote_content(*store, "solo", true));
  struct Case {
    const char* sender;
    bool allowed;
  };
  const Case cases[] = {
      {"  Ann@Example.ORG \t", true},   // the domain row
      {"NO@example.org", false},       // the address row wins over the domain
      {"x@y@EXAMPLE.org", true},       // the part after the last "@"
      {"someone@other.org", false},    // no row
      {" SOLO ", true},                // no "@": the address key alone
      {"example.org", false},
      {"\u00c9mile@example.org", true},
  };
  for (const auto& c : cases) EXPECT_EQ(remote_content_allowed(*store, c.sender), Result<bool>(c.allowed)) << c.sender;
  ASSERT_TRUE(write_set_remote_content(*store, "no@example.org", true));
  EXPECT_EQ(remote_content_allowed(*store, "no@example.org"), Result<bool>(true));
}

TEST_F(ContentFixture, SmallMessageReads) {
  exec("INSERT INTO folders(id, name, kind) VALUES (1, 'F', 'inbox'), (2, 'G', 'user')");
  exec("INSERT INTO messages(id, folder_id, server_id, date, subject) VALUES (3, 1, 'a', 1, 'S'), (5, 1, 'b', 2, ''), "
       "(9, 1, NULL, 3, ''), (4, 2, 'a', 4, '')");
  auto s = message_summary(*store, 3);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->subject, "S");
  EXPECT_EQ(s->account_id, 8);
  auto missing = message_summary(*store, 77);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "not found");
  EXPECT_EQ(message_id_by_server_id(*store, 2, "a"), Result<std::optional<std::int64_t>>(4));
  EXPECT_EQ(message_id_by_server_id(*store, 2, "b"), Result<std::optional<std::int64_t>>(std::nullopt));
  EXPECT_EQ(message_ids_after(*store, 1, std::nullopt, 2), Result<std::vector<std::int64_t>>({3, 5}));
  EXPECT_EQ(message_ids_after(*store, 1, 5, 10), Result<std::vector<std::int64_t>>(std::vector<std::int64_t>{9}));
  EXPECT_EQ(message_ids_after(*store, 1, std::nullopt, 0), Result<std::vector<std::int64_t>>({}));
}

}  // namespace
}  // namespace morvane::store
