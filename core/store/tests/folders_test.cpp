/*
 * Checks folders, their sync state and the small key and value table of the store. Folders arrive
 * in batches keyed by server id, and the row ids the store returns are what messages, sync states
 * and parent links refer to. The tests therefore look at what happens to those dependents when a
 * folder is renamed, deleted or part of a failing batch. Reads are checked for order, for defaults
 * and for rows that do not exist.
 */
#include "morvane/store/folders.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "morvane/store/open.hpp"
#include "morvane/store/reads.hpp"
#include "temp_dir.hpp"

namespace morvane::store {
namespace {

using model::FolderKind;
using model::Result;

// The store is opened by its member initializer, which uses the directory, so the directory has to
// be declared first.
struct FoldersFixture : ::testing::Test {
  testing::TempDir tmp;
  std::shared_ptr<Store> store = *Store::open(5, store_dir(tmp.path(), 5), testing::without_maintenance());

  void exec(std::string sql) {
    auto r = store->write(WriteQueue::Foreground, false, [sql](Connection& c) -> Result<int> {
      if (auto e = c.exec(sql); !e) return std::unexpected(map_sql_error(e.error()));
      return 0;
    });
    ASSERT_TRUE(r) << r.error().message;
  }
  // Runs as a job on the write queue, not on a reader connection. A failed query gives -1, which
  // no expected count can equal.
  std::int64_t count(std::string sql) {
    auto r = store->write(WriteQueue::Foreground, false, [sql](Connection& c) -> Result<std::int64_t> {
      return mapped(c.query_int(sql));
    });
    return r.value_or(-1);
  }
};

TEST_F(FoldersFixture, FolderSyncBatchSetsParentsInAnyOrderAndKeepsIdsOnRename) {
  // The entries hold server id, name, server id of the parent, type number and kind. The child
  // comes before its parent, so the link cannot be set from rows already inserted at that point. A
  // parent of "0" means top level and leaves the parent empty. Ids come back in the order of the
  // entries.
  auto ids = write_upsert_folders(*store, {{"child", "Child", "par", std::nullopt, FolderKind::User},
                                           {"par", "Parent", "0", 12, FolderKind::User},
                                           {"in", "Inbox", "0", 2, FolderKind::Inbox}});
  ASSERT_TRUE(ids) << ids.error().message;
  ASSERT_EQ(ids->size(), 3u);
  auto child = get_folder(*store, (*ids)[0]);
  ASSERT_TRUE(child);
  EXPECT_EQ(child->parent_id, (*ids)[1]);
  EXPECT_EQ(child->account_id, 5);
  EXPECT_FALSE(child->eas_type);
  auto parent = get_folder(*store, (*ids)[1]);
  EXPECT_FALSE(parent->parent_id);
  EXPECT_EQ(parent->eas_type, 12);

  // Saved before the rename so that the check below can tell an updated row from one deleted and
  // inserted again, which would have lost its sync state.
  ASSERT_TRUE(write_save_sync_state(*store, (*ids)[1], {"k1", "c", 3, 9, 77}));
  auto again = write_upsert_folders(*store, {{"par", "Renamed", "0", 12, FolderKind::Sent}});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, std::vector<std::int64_t>{(*ids)[1]});
  parent = get_folder(*store, (*ids)[1]);
  EXPECT_EQ(parent->name, "Renamed");
  EXPECT_EQ(parent->kind, FolderKind::Sent);
  EXPECT_EQ(sync_state(*store, (*ids)[1])->sync_key, "k1");

  auto empty = write_upsert_folders(*store, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // A batch does not stand for the full folder list: neither the batch with one entry nor the
  // empty one removed the other folders.
  EXPECT_EQ(folder_rows(*store)->size(), 3u);
}

TEST_F(FoldersFixture, AFailingEntryLeavesNoneOfTheBatch) {
  // The trigger fails the second entry after the first has gone in, so a count of 0 shows that the
  // whole batch was rolled back.
  exec("CREATE TRIGGER no_bad BEFORE INSERT ON folders WHEN NEW.server_id = 'bad' BEGIN SELECT RAISE(ABORT, 'nope'); END");
  auto r = write_upsert_folders(*store, {{"good", "G", "0", std::nullopt, FolderKind::User},
                                         {"bad", "B", "0", std::nullopt, FolderKind::User}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, model::ErrorKind::Io);
  EXPECT_EQ(r.error().message, "db: nope");
  EXPECT_EQ(count("SELECT count(*) FROM folders"), 0);
}

TEST_F(FoldersFixture, DeletingAFolderTakesSubfoldersMessagesAndSyncStates) {
  auto ids = *write_upsert_folders(*store, {{"a", "A", "0", std::nullopt, FolderKind::User},
                                            {"b", "B", "a", std::nullopt, FolderKind::User},
                                            {"c", "C", "0", std::nullopt, FolderKind::User}});
  ASSERT_TRUE(write_save_sync_state(*store, ids[1], {"x", std::nullopt, 0, 0, std::nullopt}));
  exec(fmt::format("INSERT INTO messages(folder_id, date) VALUES ({0}, 1), ({1}, 2), ({2}, 3)", ids[0], ids[1], ids[2]));
  // Folder b goes because its parent a is deleted, along with its message and sync state. The
  // unknown server id is skipped without an error, and c keeps its message and counts.
  ASSERT_TRUE(delete_folders(*store, {"a", "nope"}));
  EXPECT_EQ(count("SELECT count(*) FROM folders"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM messages"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM sync_state"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM folder_counts"), 1);
  EXPECT_EQ(folder_id_by_server_id(*store, "a"), Result<std::optional<std::int64_t>>(std::nullopt));
  EXPECT_EQ(folder_id_by_server_id(*store, "c"), Result<std::optional<std::int64_t>>(ids[2]));
}

TEST_F(FoldersFixture, ReadsOrderKindsCountsAndMissingRows) {
  // Sort order comes first, so "first" with -1 leads; then names, with the local folder last
  // although "Local inbox" would sort before "zeta".
  exec("INSERT INTO folders(id, server_id, name, kind, local, sort_order) VALUES "
       "(1, NULL, 'Local inbox', 'inbox', 1, 0), (2, 's2', 'zeta', 'inbox', 0, 0), (3, 's3', 'Alpha', 'Inbox', 0, 0), "
       "(4, 's4', 'beta', 'trash', 0, 0), (5, 's5', 'first', '', 0, -1)");
  // Relies on the counts row that is already there once the folder is inserted. The total of -4
  // reads as 0, since counts are unsigned, and the unread count is kept.
  exec("UPDATE folder_counts SET total = -4, unread = 7 WHERE folder_id = 4");
  auto rows = folder_rows(*store);
  ASSERT_TRUE(rows) << rows.error().message;
  std::vector<std::int64_t> order;
  for (const auto& f : *rows) order.push_back(f.id);
  EXPECT_EQ(order, (std::vector<std::int64_t>{5, 3, 4, 2, 1}));
  EXPECT_EQ((*rows)[0].kind, FolderKind::User);
  EXPECT_EQ((*rows)[1].kind, FolderKind::User);  // "Inbox" is not a stored kind name
  EXPECT_EQ((*rows)[2].total, 0u);
  EXPECT_EQ((*rows)[2].unread, 7u);
  EXPECT_TRUE((*rows)[4].local);
  auto folders = list_folders(*store);
  ASSERT_TRUE(folders);
  EXPECT_EQ((*folders)[2], (model::Folder{4, 5, std::nullopt, "beta", FolderKind::Trash, 7, 0}));

  // Both folder 1 and folder 2 are inboxes; the local one is passed over although its id is lower.
  EXPECT_EQ(folder_id_by_kind(*store, FolderKind::Inbox), Result<std::optional<std::int64_t>>(2));
  EXPECT_EQ(folder_id_by_kind(*store, FolderKind::Junk), Result<std::optional<std::int64_t>>(std::nullopt));
  auto missing = get_folder(*store, 99);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, model::ErrorKind::Notfound);
  EXPECT_EQ(missing.error().message, "not found");
  // A folder without a saved state is not an error; it reads as the starting state with sync key
  // "0".
  EXPECT_EQ(sync_state(*store, 2), Result<SyncState>(SyncState{"0", std::nullopt, 0, 0, std::nullopt}));
}

TEST_F(FoldersFixture, SyncStateAndKeyValueRoundTrip) {
  exec("INSERT INTO folders(id, name, kind) VALUES (1, 'x', 'user')");
  const SyncState s{"42", "imap:7:9", 10, 20, 1234};
  ASSERT_TRUE(write_save_sync_state(*store, 1, s));
  EXPECT_EQ(sync_state(*store, 1), Result<SyncState>(s));
  EXPECT_GT(count("SELECT updated_at FROM sync_state WHERE folder_id = 1"), 0);
  // Saving replaces the whole state, so the values left out here must clear those stored just
  // before.
  const SyncState cleared{"43", std::nullopt, 0, 0, std::nullopt};
  ASSERT_TRUE(write_save_sync_state(*store, 1, cleared));
  EXPECT_EQ(sync_state(*store, 1), Result<SyncState>(cleared));

  EXPECT_EQ(kv_get(*store, "heartbeat"), Result<std::optional<std::string>>(std::nullopt));
  ASSERT_TRUE(kv_set(*store, "heartbeat", "600"));
  // A second write to the same key replaces the value instead of failing on the duplicate.
  ASSERT_TRUE(kv_set(*store, "heartbeat", "900"));
  EXPECT_EQ(kv_get(*store, "heartbeat"), Result<std::optional<std::string>>("900"));
  // Keys are values, not SQL.
  ASSERT_TRUE(kv_set(*store, "x'); DROP TABLE kv; --", "v"));
  EXPECT_EQ(kv_get(*store, "x'); DROP TABLE kv; --"), Result<std::optional<std::string>>("v"));
}

}  // namespace
}  // namespace morvane::store
