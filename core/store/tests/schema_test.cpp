/*
 * Applies chosen ranges of account schema migrations to a fresh SQLite database and checks how the
 * resulting tables, indexes, triggers and foreign keys behave when rows change. A test picks its
 * steps with apply(), plants rows with exec() and reads one integer back with value(), so
 * conditions on several columns are folded into a single SQL expression. Two tests stop at an
 * earlier step, insert rows and then apply later steps, which checks what a migration does to
 * existing data. The fixture opens a new database for each test, so tests share no rows.
 */
#include "morvane/store/schema.hpp"

#include <gtest/gtest.h>

#include <set>

#include "morvane/store/sqlite.hpp"
#include "temp_dir.hpp"

namespace morvane::store {
namespace {

// The helpers use ASSERT inside void functions, so a failure there leaves only the helper. The
// test body carries on, and later checks may fail merely as a consequence of the first one.
class SchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = Connection::open(dir_.path() / "account.db", open_flags::readwrite | open_flags::create);
    ASSERT_TRUE(c);
    conn_ = std::make_unique<Connection>(std::move(*c));
    ASSERT_TRUE(conn_->exec("PRAGMA foreign_keys=ON"));
  }

  // Both bounds are inclusive: apply(1, 3) runs versions 1, 2 and 3. Steps run in the order
  // kAccountMigrations lists them, without sorting, and a range that matches no version passes
  // silently.
  void apply(std::int64_t from, std::int64_t to) {
    for (const auto& m : schema::kAccountMigrations) {
      if (m.version >= from && m.version <= to) {
        ASSERT_TRUE(conn_->exec(m.sql)) << "step " << m.version;
      }
    }
  }

  void exec(std::string_view sql) {
    auto r = conn_->exec(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().message;
  }

  // A failed query is reported and then yields -1, which none of the expected values here equals,
  // so the comparison at the caller fails too.
  std::int64_t value(std::string_view sql) {
    auto v = conn_->query_int(sql);
    EXPECT_TRUE(v) << sql << ": " << v.error().message;
    return v.value_or(-1);
  }

  // Returns a set, so creation order does not matter. The filters remove SQLite's own objects,
  // such as automatic indexes, and the shadow tables FTS5 creates behind messages_fts, leaving the
  // names the schema itself declares.
  std::set<std::string> names(std::string_view type) {
    std::set<std::string> out;
    auto st = conn_->prepare(
        "SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE 'sqlite_%' "
        "AND name NOT IN ('messages_fts_data', 'messages_fts_idx', 'messages_fts_content', "
        "'messages_fts_docsize', 'messages_fts_config')");
    EXPECT_TRUE(st);
    EXPECT_TRUE(st->bind_all(type));
    while (*st->step()) out.insert(*st->get<std::string>(0));
    return out;
  }

  // Every folder's kept counts agree with the messages it holds.
  void expect_counts_consistent(const char* after) {
    // Counts the folders whose stored totals differ from a fresh count, so 0 means agreement. It
    // starts from folder_counts and therefore cannot notice a folder that has no row there.
    EXPECT_EQ(value("SELECT count(*) FROM folder_counts c WHERE "
                    "c.total <> (SELECT count(*) FROM messages m WHERE m.folder_id = c.folder_id) OR "
                    "c.unread <> (SELECT count(*) FROM messages m WHERE m.folder_id = c.folder_id "
                    "AND m.read = 0)"),
              0)
        << after;
    // Covers that gap: the left join finds folders without a counts row.
    EXPECT_EQ(value("SELECT count(*) FROM folders f LEFT JOIN folder_counts c ON c.folder_id = f.id "
                    "WHERE c.folder_id IS NULL"),
              0)
        << after;
  }

  testing::TempDir dir_;
  // Declared after dir_ so that it is destroyed first: the connection closes before the directory
  // object holding its database file goes away.
  std::unique_ptr<Connection> conn_;
};

TEST_F(SchemaTest, FullSchemaHasEveryObjectAndChecksClean) {
  apply(1, 3);
  // The sets are compared exactly, so an unexpected object fails just as a missing one does. A
  // change to what steps 1 to 3 create has to be mirrored in these lists.
  EXPECT_EQ(names("table"),
            (std::set<std::string>{"folders", "folder_counts", "sync_state", "kv", "messages",
                                   "message_details", "bodies", "attachments", "blobs",
                                   "messages_fts", "fts_body_queue", "rule_queue", "rule_sets",
                                   "remote_content", "contacts", "events", "event_instances",
                                   "drafts", "draft_attachments", "outbox"}));
  EXPECT_EQ(names("index"),
            (std::set<std::string>{
                "folders_parent", "messages_server", "messages_by_date", "messages_by_from",
                "messages_by_subject", "messages_by_size", "messages_by_flag",
                "messages_by_importance", "messages_flagged", "messages_unread", "messages_conv",
                "messages_fts_todo", "messages_msgid", "bodies_blob", "attachments_msg",
                "attachments_blob", "blobs_lru", "contacts_server", "contacts_sort",
                "contacts_sort_all", "events_server", "events_uid", "events_start",
                "events_span_bounded", "events_span_open", "event_instances_start", "drafts_open",
                "draft_attachments_draft", "draft_attachments_blob"}));
  // messages_ai belongs here because only steps 1 to 3 have run; step 10 removes it, as a later
  // test checks.
  EXPECT_EQ(names("trigger"),
            (std::set<std::string>{"folders_ai", "folders_ad", "messages_ai", "messages_ad",
                                   "messages_au_read", "messages_au_folder", "bodies_ai",
                                   "bodies_ad", "messages_au_local", "events_ad_instances"}));
  // A sound database gives the single row 'ok', so counting the other rows gives 0.
  EXPECT_EQ(value("SELECT count(*) FROM pragma_integrity_check WHERE integrity_check <> 'ok'"), 0);
  EXPECT_EQ(value("SELECT count(*) FROM pragma_foreign_key_check"), 0);
  EXPECT_EQ(value("SELECT count(*) FROM pragma_table_info('messages') WHERE name = 'keywords'"), 1);

  // The ranking is set: a subject hit (weight 10) ranks above a body hit (weight 1).
  exec("INSERT INTO messages_fts(rowid, subject, sender, recipients, preview, body) VALUES "
       "(1, 'zebra', '', '', '', ''), (2, '', '', '', '', 'zebra')");
  // FTS5 gives better matches a lower rank, so ascending order puts the best first. Both rows hold
  // one token, which leaves the column weight as the difference between them.
  EXPECT_EQ(value("SELECT rowid FROM messages_fts WHERE messages_fts MATCH 'zebra' ORDER BY rank LIMIT 1"), 1);
  // Diacritics are folded and 2-character prefixes are indexed.
  exec("INSERT INTO messages_fts(rowid, subject, sender, recipients, preview, body) VALUES "
       "(3, 'Café', '', '', '', '')");
  EXPECT_EQ(value("SELECT rowid FROM messages_fts WHERE messages_fts MATCH 'cafe'"), 3);
  EXPECT_EQ(value("SELECT count(*) FROM messages_fts WHERE messages_fts MATCH 'ze*'"), 2);
}

TEST_F(SchemaTest, KeptCountsEqualCountsAfterEveryKindOfChange) {
  apply(1, 3);
  exec("INSERT INTO folders(id, name, kind) VALUES (1, 'Inbox', 'inbox'), (2, 'Archive', 'user')");
  // Inserting a folder must create its zeroed counts row through a trigger; the later updates need
  // a row to adjust.
  EXPECT_EQ(value("SELECT count(*) FROM folder_counts WHERE total = 0 AND unread = 0"), 2);

  // The steps build on each other. After the first, folder 1 has 3 messages with 2 unread and
  // folder 2 has 1 with 1 unread; after message 2 moves, they stand at 2 with 1 and 2 with 2. The
  // order therefore matters when a step is added.
  const char* steps[] = {
      "INSERT INTO messages(id, folder_id, date, read) VALUES (1, 1, 10, 0), (2, 1, 20, 0), "
      "(3, 1, 30, 1), (4, 2, 40, 0)",
      "UPDATE messages SET read = 1 WHERE id = 1",
      "UPDATE messages SET read = 0 WHERE id = 3",
      "UPDATE messages SET read = 0 WHERE id = 3",  // no change
      "UPDATE messages SET folder_id = 2 WHERE id = 2",
      "UPDATE messages SET folder_id = 1, read = 1 WHERE id = 4",  // move and read in one UPDATE
      "UPDATE messages SET folder_id = 2, read = 0 WHERE id = 1",  // move and unread in one UPDATE
      "UPDATE messages SET read = 1 - read",
      "DELETE FROM messages WHERE id = 3",
      "INSERT INTO messages(id, folder_id, date) VALUES (5, 2, 50)",
      "DELETE FROM messages WHERE folder_id = 2",
  };
  for (const char* sql : steps) {
    exec(sql);
    // Checking after each statement names the first one that breaks the counts; a single check at
    // the end could miss two errors that cancel out.
    expect_counts_consistent(sql);
  }
}

// Counts an older build kept through the insert trigger stay as they were once the trigger is
// gone, and the triggers that remain go on keeping them.
TEST_F(SchemaTest, DroppingTheInsertTriggerKeepsTheCountsItFinds) {
  // Stops before step 10 so that the rows below are still counted by the insert trigger.
  apply(1, 9);
  exec("INSERT INTO folders(id, name, kind) VALUES (1, 'Inbox', 'inbox'), (2, 'Archive', 'user');"
       "INSERT INTO messages(id, folder_id, date, read) VALUES (1, 1, 10, 0), (2, 1, 20, 1), (3, 2, 30, 0)");
  apply(10, 10);
  EXPECT_FALSE(names("trigger").contains("messages_ai"));
  expect_counts_consistent("after the step");
  // Packs both counts into one number: folder 1 holds 2 messages, 1 of them unread, so 2 * 10 + 1
  // = 21.
  EXPECT_EQ(value("SELECT total * 10 + unread FROM folder_counts WHERE folder_id = 1"), 21);
  // Covers a read change, a move and a delete, but no insert: with messages_ai gone, inserting a
  // row no longer updates the counts by trigger.
  for (const char* sql : {"UPDATE messages SET read = 1 WHERE id = 1", "UPDATE messages SET folder_id = 2 WHERE id = 2",
                          "DELETE FROM messages WHERE id = 3"}) {
    exec(sql);
    expect_counts_consistent(sql);
  }
}

// One UPDATE touches both columns that have count triggers. Folder 2 must end with 1 message and 0
// unread, giving 10; subtracting the unread message a second time would leave -1 and give 9.
TEST_F(SchemaTest, MoveAndReadInOneUpdateIsCountedOnce) {
  apply(1, 3);
  exec("INSERT INTO folders(id, name, kind) VALUES (1, 'A', 'inbox'), (2, 'B', 'user');"
       "INSERT INTO messages(id, folder_id, date, read) VALUES (1, 1, 1, 0);"
       "UPDATE messages SET folder_id = 2, read = 1 WHERE id = 1;");
  EXPECT_EQ(value("SELECT total * 10 + unread FROM folder_counts WHERE folder_id = 1"), 0);
  EXPECT_EQ(value("SELECT total * 10 + unread FROM folder_counts WHERE folder_id = 2"), 10);
}

// Message 1 sits in the subfolder, so deleting folder 1 has to cascade through folder 2 to the
// message and on to its details, body and attachment. Foreign keys cannot reach the FTS5 virtual
// table, so that row has to be removed by a trigger, which SQLite also fires for cascaded deletes.
TEST_F(SchemaTest, DeletingAFolderRemovesEverythingUnderIt) {
  apply(1, 3);
  exec(R"(
    INSERT INTO folders(id, name, kind) VALUES (1, 'Top', 'inbox');
    INSERT INTO folders(id, parent_id, name, kind) VALUES (2, 1, 'Sub', 'user');
    INSERT INTO folders(id, name, kind) VALUES (3, 'Other', 'user');
    INSERT INTO sync_state(folder_id) VALUES (1), (2);
    INSERT INTO messages(id, folder_id, date, fts_state) VALUES (1, 2, 1, 2), (2, 3, 1, 1);
    INSERT INTO message_details(message_id) VALUES (1);
    INSERT INTO blobs(hash, size, last_access, created_at) VALUES ('aa', 1, 0, 0);
    INSERT INTO bodies(message_id, kind, blob_hash, fetched_at) VALUES (1, 'html', 'aa', 0);
    INSERT INTO attachments(message_id, name) VALUES (1, 'a.txt');
    INSERT INTO messages_fts(rowid, subject, sender, recipients, preview, body)
      VALUES (1, 'one', '', '', '', ''), (2, 'two', '', '', '', '');
    INSERT INTO fts_body_queue VALUES (1);
    INSERT INTO rule_queue VALUES (1, 0);
    INSERT INTO contacts(folder_id, display_name, sort_key) VALUES (2, 'C', 'c');
    INSERT INTO events(id, folder_id, uid, start, end) VALUES (1, 2, 'u', 0, 1);
    INSERT INTO event_instances(event_id, recurrence_id, start, end) VALUES (1, 0, 0, 1);
    DELETE FROM folders WHERE id = 1;
  )");
  // Whole tables are counted where each planted row belonged to the deleted tree. The others are
  // filtered by id because folder 3 and its message must survive.
  for (const char* sql :
       {"SELECT count(*) FROM folders WHERE id IN (1, 2)", "SELECT count(*) FROM folder_counts WHERE folder_id IN (1, 2)",
        "SELECT count(*) FROM sync_state", "SELECT count(*) FROM messages WHERE id = 1",
        "SELECT count(*) FROM message_details", "SELECT count(*) FROM bodies",
        "SELECT count(*) FROM attachments", "SELECT count(*) FROM messages_fts WHERE rowid = 1",
        "SELECT count(*) FROM fts_body_queue", "SELECT count(*) FROM rule_queue",
        "SELECT count(*) FROM contacts", "SELECT count(*) FROM events",
        "SELECT count(*) FROM event_instances"}) {
    EXPECT_EQ(value(sql), 0) << sql;
  }
  EXPECT_EQ(value("SELECT count(*) FROM messages_fts WHERE rowid = 2"), 1);
  EXPECT_EQ(value("SELECT count(*) FROM pragma_foreign_key_check"), 0);
}

// Deletes messages in index states 0, 1 and 2 with one statement. The delete trigger runs per row
// and must remove index rows 2 and 3 but not 1.
TEST_F(SchemaTest, IndexEntryLeavesWithItsMessageOnlyWhenIndexed) {
  apply(1, 3);
  exec(R"(
    INSERT INTO folders(id, name, kind) VALUES (1, 'A', 'inbox');
    INSERT INTO messages(id, folder_id, date, fts_state) VALUES (1, 1, 1, 0), (2, 1, 1, 1), (3, 1, 1, 2);
    INSERT INTO messages_fts(rowid, subject, sender, recipients, preview, body)
      VALUES (1, 'stale', '', '', '', ''), (2, 'b', '', '', '', ''), (3, 'c', '', '', '', '');
    DELETE FROM messages;
  )");
  // State 0 claims "not indexed", so its row (here a planted stale one) is left alone.
  EXPECT_EQ(value("SELECT group_concat(rowid) = '1' FROM messages_fts"), 1);
}

// The two NULL server ids in one folder must be accepted, while a repeated 's1' must not. Blobs b1
// to b4 are each held by a different table: bodies, attachments, contacts and draft_attachments.
TEST_F(SchemaTest, ConstraintsRefuseDuplicateServerIdsAndDanglingBlobs) {
  apply(1, 3);
  exec(R"(
    INSERT INTO folders(id, name, kind) VALUES (1, 'A', 'inbox');
    INSERT INTO messages(folder_id, server_id, date) VALUES (1, 's1', 1), (1, NULL, 1), (1, NULL, 1);
    INSERT INTO blobs(hash, size, last_access, created_at) VALUES ('b1', 1, 0, 0), ('b2', 1, 0, 0),
      ('b3', 1, 0, 0), ('b4', 1, 0, 0), ('b5', 1, 0, 0);
    INSERT INTO bodies(message_id, kind, blob_hash, fetched_at) VALUES (1, 'html', 'b1', 0);
    INSERT INTO attachments(message_id, name, blob_hash) VALUES (1, 'a', 'b2');
    INSERT INTO contacts(folder_id, display_name, sort_key, photo_blob) VALUES (1, 'c', 'c', 'b3');
    INSERT INTO drafts(id, account_id, saved_at) VALUES (1, 1, 0);
    INSERT INTO draft_attachments(draft_id, name, mime, size, blob_hash) VALUES (1, 'd', 'text/plain', 1, 'b4');
  )");
  EXPECT_FALSE(conn_->exec("INSERT INTO messages(folder_id, server_id, date) VALUES (1, 's1', 2)"));
  for (const char* hash : {"b1", "b2", "b3", "b4"}) {
    auto r = conn_->exec(std::string("DELETE FROM blobs WHERE hash = '") + hash + "'");
    ASSERT_FALSE(r) << hash;
    // Checks the message as well, so that a delete failing for another reason does not pass as a
    // refused reference.
    EXPECT_EQ(map_sql_error(r.error()).message, "db: FOREIGN KEY constraint failed");
  }
  // Nothing refers to b5, so its deletion must succeed; this shows that the refusals above come
  // from the references.
  exec("DELETE FROM blobs WHERE hash = 'b5'");
}

TEST_F(SchemaTest, LocalFlagOfBlobsFollowsTheFoldersOfTheirBodies) {
  apply(1, 3);
  exec(R"(
    INSERT INTO folders(id, name, kind, local) VALUES (1, 'Local', 'user', 1), (2, 'Remote', 'inbox', 0);
    INSERT INTO messages(id, folder_id, date) VALUES (1, 1, 1);
    INSERT INTO blobs(hash, size, last_access, created_at) VALUES ('h', 1, 0, 0);
    INSERT INTO bodies(message_id, kind, blob_hash, fetched_at) VALUES (1, 'html', 'h', 0);
  )");
  EXPECT_EQ(value("SELECT local FROM blobs"), 1);
  exec("UPDATE messages SET folder_id = 2 WHERE id = 1");
  EXPECT_EQ(value("SELECT local FROM blobs"), 0);
  // Moves the message back so that the flag is 1 again and deleting the body has something to
  // clear.
  exec("UPDATE messages SET folder_id = 1 WHERE id = 1");
  EXPECT_EQ(value("SELECT local FROM blobs"), 1);
  exec("DELETE FROM bodies");
  EXPECT_EQ(value("SELECT local FROM blobs"), 0);
}

// Events stored at step 1 must gain spans later: the single event gets 100 to 200, while the
// recurring one starts at 300 and has a NULL end, meaning open. The old instance row must be gone
// after the upgrade.
TEST_F(SchemaTest, StepTwoGivesOldEventsTheirSpansAndANewInstanceCache) {
  apply(1, 1);
  exec(R"(
    INSERT INTO folders(id, name, kind) VALUES (1, 'Cal', 'calendar');
    INSERT INTO events(id, folder_id, uid, start, end) VALUES (1, 1, 'single', 100, 200);
    INSERT INTO events(id, folder_id, uid, start, end, recurrence_json) VALUES (2, 1, 'series', 300, 400, '{}');
    INSERT INTO event_instances(event_id, start, end) VALUES (2, 300, 400);
  )");
  apply(2, 3);
  EXPECT_EQ(value("SELECT span_start = 100 AND span_end = 200 FROM events WHERE id = 1"), 1);
  EXPECT_EQ(value("SELECT span_start = 300 AND span_end IS NULL FROM events WHERE id = 2"), 1);
  EXPECT_EQ(value("SELECT count(*) FROM event_instances"), 0);
  // Two instances of one event, so that the delete below must clear more than a single row.
  exec("INSERT INTO event_instances(event_id, recurrence_id, start, end) VALUES (2, 300, 300, 400), (2, 400, 400, 500)");
  exec("DELETE FROM events WHERE id = 2");
  EXPECT_EQ(value("SELECT count(*) FROM event_instances"), 0);
}

}  // namespace
}  // namespace morvane::store
