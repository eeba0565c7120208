/*
 * Checks the writes that change messages already stored: moves, deletes, flags, keywords and the
 * last verb. The tests start from the same four messages in two folders, and rows() and counts()
 * print the tables as one string to compare. The noting variants also return the folders touched
 * and the anchor changes they caused, where a row leaves its old place with -1 and enters its new
 * one with +1. Ids that match no message are skipped and don't make the call fail.
 */
#include "morvane/store/message_changes.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "morvane/store/open.hpp"
#include "temp_dir.hpp"

namespace morvane::store {
namespace {

using model::Result;

struct ChangesFixture : ::testing::Test {
  testing::TempDir tmp;
  std::shared_ptr<Store> store = *Store::open(6, store_dir(tmp.path(), 6), testing::without_maintenance());

  void SetUp() override {
    exec("INSERT INTO folders(id, server_id, name, kind) VALUES (1, 'a', 'A', 'inbox'), (2, 'b', 'B', 'user')");
    exec("INSERT INTO messages(id, folder_id, server_id, date, read, flagged) VALUES "
         "(10, 1, 's10', 100, 0, 0), (11, 1, 's11', 110, 0, 1), (12, 1, 's12', 120, 1, 0), (20, 2, 'x', 200, 0, 0)");
    // Makes the folder counts match the plain inserts above: 3 messages with 2 unread, and 1 with
    // 1.
    exec(testing::kRecountFolders);
  }
  void exec(std::string sql) {
    auto r = store->write(WriteQueue::Foreground, false, [sql](Connection& c) -> Result<int> {
      if (auto e = c.exec(sql); !e) return std::unexpected(map_sql_error(e.error()));
      return 0;
    });
    ASSERT_TRUE(r) << r.error().message;
  }
  // One entry a message, as id:folder:server id:read and flagged, so 11:1:s11:01 is unread and
  // flagged; a NULL server id shows as "-".
  std::string rows() {
    auto r = store->write(WriteQueue::Foreground, false, [](Connection& c) -> Result<std::string> {
      auto st = c.prepare(
          "SELECT group_concat(id || ':' || folder_id || ':' || coalesce(server_id, '-') || ':' || read || flagged, ' ') "
          "FROM (SELECT * FROM messages ORDER BY id)");
      if (!st) return std::unexpected(map_sql_error(st.error()));
      auto v = mapped(st->query_row([](Statement& s) { return s.get<std::optional<std::string>>(0); }));
      if (!v) return std::unexpected(v.error());
      return v->value_or("");
    });
    return r.value_or("<error>");
  }
  // One entry a folder, as folder=total/unread.
  std::string counts() {
    auto r = store->write(WriteQueue::Foreground, false, [](Connection& c) -> Result<std::string> {
      auto st = c.prepare("SELECT group_concat(folder_id || '=' || total || '/' || unread, ' ') FROM folder_counts");
      if (!st) return std::unexpected(map_sql_error(st.error()));
      return mapped(st->query_row([](Statement& s) { return s.get<std::string>(0); }));
    });
    return r.value_or("<error>");
  }
};

TEST_F(ChangesFixture, MovesSkipMissingAndSameFolderRowsAndTakeNewServerIds) {
  // New server ids go by position, and a skipped message uses up its place: 11 gets "n11", while
  // 20 is already in folder 2 and keeps "x". The nullopt for 12 clears its server id.
  auto out = move_messages_noting(*store, {10, 99, 20, 11, 12}, 2,
                                  std::vector<std::optional<std::string>>{"n10", "n99", "n20", "n11", std::nullopt});
  ASSERT_TRUE(out.result) << out.result.error().message;
  EXPECT_EQ(rows(), "10:2:n10:00 11:2:n11:01 12:2:-:10 20:2:x:00");
  EXPECT_EQ(counts(), "1=0/0 2=4/3");
  // Three messages moved, each with a -1 for the old folder and a +1 for the new.
  ASSERT_EQ(out.changes.changes.size(), 6u);
  EXPECT_EQ(out.changes.touched, (std::vector<std::int64_t>{2, 1}));
  EXPECT_EQ(out.changes.changes[0], (AnchorChange{{"", "", 10, 100, 0, 1, false}, 1, -1}));
  EXPECT_EQ(out.changes.changes[1], (AnchorChange{{"", "", 10, 100, 0, 1, false}, 2, +1}));

  // Without a list the server id is kept, here "n10".
  ASSERT_TRUE(move_messages(*store, {10}, 1, std::nullopt));
  EXPECT_EQ(rows(), "10:1:n10:00 11:2:n11:01 12:2:-:10 20:2:x:00");
}

TEST_F(ChangesFixture, AShortServerIdListIsRefusedAndAFailedMoveKeepsEveryRow) {
  // One server id for two messages is refused, and no row changes.
  auto shortlist = move_messages(*store, {10, 11}, 2, std::vector<std::optional<std::string>>{"n"});
  ASSERT_FALSE(shortlist);
  EXPECT_EQ(shortlist.error().kind, model::ErrorKind::Invalid);
  const std::string before = rows();
  EXPECT_EQ(before, "10:1:s10:00 11:1:s11:01 12:1:s12:10 20:2:x:00");
  // The second message would take a server id that folder 2 already has.
  auto dup = move_messages_noting(*store, {10, 11}, 2, std::vector<std::optional<std::string>>{"n", "x"});
  ASSERT_FALSE(dup.result);
  EXPECT_EQ(dup.result.error().kind, model::ErrorKind::Io);
  // Message 10 could have moved, but the write is undone as a whole. touched still names both
  // folders after the failure.
  EXPECT_EQ(rows(), before);
  EXPECT_EQ(dup.changes.touched, (std::vector<std::int64_t>{2, 1}));
}

TEST_F(ChangesFixture, DeletesByIdAndServerIdDropCounts) {
  ASSERT_TRUE(delete_messages(*store, {12, 77}));
  // 12 was read, so the total falls from 3 to 2 and unread stays 2.
  EXPECT_EQ(counts(), "1=2/2 2=1/1");
  // "x" exists in folder 2 alone, and the lookup is limited to folder 1, so message 20 stays.
  auto out = delete_messages_by_server_id_noting(*store, 1, {"nope", "s10", "x"});
  ASSERT_TRUE(out.result);
  EXPECT_EQ(rows(), "11:1:s11:01 20:2:x:00");
  EXPECT_EQ(counts(), "1=1/1 2=1/1");
  ASSERT_EQ(out.changes.changes.size(), 1u);
  EXPECT_EQ(out.changes.changes[0].row.id, 10);
  EXPECT_EQ(out.changes.changes[0].delta, -1);
}

TEST_F(ChangesFixture, FlagsRecordAnchorChangesOnlyWhenFlaggedChanges) {
  struct Case {
    std::optional<bool> read, flagged;
    std::size_t changes;
    const char* after;
  };
  // The cases build on one another. nullopt leaves a flag as it is, and a message whose flagged
  // value really changes gives two entries, old row out and new row in: the last case unflags 10
  // and 11, hence 4.
  const Case cases[] = {
      {true, std::nullopt, 0, "10:1:s10:10 11:1:s11:11 12:1:s12:10 20:2:x:00"},
      {std::nullopt, true, 2, "10:1:s10:11 11:1:s11:11 12:1:s12:10 20:2:x:00"},  // 11 already flagged
      {std::nullopt, std::nullopt, 0, "10:1:s10:11 11:1:s11:11 12:1:s12:10 20:2:x:00"},
      {false, false, 4, "10:1:s10:00 11:1:s11:00 12:1:s12:10 20:2:x:00"},
  };
  for (const auto& c : cases) {
    auto out = set_message_flags_noting(*store, {10, 11}, c.read, c.flagged);
    ASSERT_TRUE(out.result);
    EXPECT_EQ(out.changes.changes.size(), c.changes);
    EXPECT_EQ(rows(), c.after);
    if (c.changes) {
      // The first entry holds the old value and the second the new. The cases with changes all
      // have a flagged value, so it can be read here.
      EXPECT_EQ(out.changes.changes[0].row.flagged, !*c.flagged);
      EXPECT_EQ(out.changes.changes[1].row.flagged, *c.flagged);
    }
  }
  EXPECT_EQ(counts(), "1=3/2 2=1/1");
  // A repeated id changes and moves once; an unknown one is passed over.
  auto out = set_message_flags_noting(*store, {12, 12, 404}, false, true);
  ASSERT_TRUE(out.result);
  EXPECT_EQ(out.changes.changes.size(), 2u);
  EXPECT_EQ(rows(), "10:1:s10:00 11:1:s11:00 12:1:s12:01 20:2:x:00");
  // Marking 12 unread raises the count from 2 to 3, once, though it was listed twice.
  EXPECT_EQ(counts(), "1=3/3 2=1/1");
}

TEST_F(ChangesFixture, KeywordsAndLastVerb) {
  const auto col = [&](const char* sql) {
    std::string s(sql);
    return store->write(WriteQueue::Foreground, false, [s](Connection& c) -> Result<std::string> {
      auto st = c.prepare(s);
      if (!st) return std::unexpected(map_sql_error(st.error()));
      auto v = mapped(st->query_row([](Statement& r) { return r.get<std::optional<std::string>>(0); }));
      if (!v) return std::unexpected(v.error());
      return v->value_or("<null>");
    }).value_or("<error>");
  };
  ASSERT_TRUE(set_keywords(*store, 1, "s10", {"a", "b"}));
  EXPECT_EQ(col("SELECT keywords FROM messages WHERE id = 10"), "a b");
  // An empty list is stored as NULL, not as an empty string.
  ASSERT_TRUE(set_keywords(*store, 1, "s10", {}));
  EXPECT_EQ(col("SELECT keywords FROM messages WHERE id = 10"), "<null>");
  ASSERT_TRUE(set_keywords(*store, 1, "none", {"a"}));
  ASSERT_TRUE(write_set_last_verb(*store, 10, model::LastVerb::ReplyToAll));
  // Cast to text because col reads a string; ReplyToAll is stored as 2.
  EXPECT_EQ(col("SELECT CAST(last_verb AS TEXT) FROM messages WHERE id = 10"), "2");
  ASSERT_TRUE(write_set_last_verb(*store, 404, model::LastVerb::Forward));
}

}  // namespace
}  // namespace morvane::store
