/*
 * Checks how saved messages become rows and what else moves with them: folder counts, the rule
 * queue, the full text state, the anchor changes and the sync state. The fixture opens a fresh
 * store with one inbox, builds messages from a common template and reads the results back with
 * plain SQL. The tests save a message, save it again with some fields altered, and compare what
 * was replaced, kept or queued. Failures are provoked by a trigger that aborts on one server id,
 * which shows how much of a batch or backfill survives.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "morvane/store/messages.hpp"
#include "morvane/store/open.hpp"
#include "temp_dir.hpp"

namespace morvane::store {
namespace {

using model::Addr;
using model::Result;

// Builds a sync state with only its key set; the other fields keep their defaults.
SyncState sk(std::string key) {
  SyncState s;
  s.sync_key = std::move(key);
  return s;
}

struct UpsertFixture : ::testing::Test {
  testing::TempDir tmp;
  std::shared_ptr<Store> store = *Store::open(3, store_dir(tmp.path(), 3), testing::without_maintenance());
  std::int64_t folder = 0;

  // Creates the inbox through the store's own call and keeps its row id, which the tests pass as
  // the target folder.
  void SetUp() override {
    auto ids = write_upsert_folders(*store, {{"inbox", "Inbox", "0", 2, model::FolderKind::Inbox}});
    ASSERT_TRUE(ids);
    folder = (*ids)[0];
  }
  void exec(std::string sql) {
    auto r = store->write(WriteQueue::Foreground, false, [sql](Connection& c) -> Result<int> {
      if (auto e = c.exec(sql); !e) return std::unexpected(map_sql_error(e.error()));
      return 0;
    });
    ASSERT_TRUE(r) << r.error().message;
  }
  // Reads one integer, going through the write queue so that it runs on the writing side. An SQL
  // error gives -99, which no expected value here equals, so it shows as a failed comparison.
  std::int64_t num(std::string sql) {
    return store->write(WriteQueue::Foreground, false, [sql](Connection& c) { return mapped(c.query_int(sql)); })
        .value_or(-99);
  }
  // Reads one text value and keeps three outcomes apart: the text, "<null>" for an SQL NULL, and
  // "<error>" for a failed query or a column that does not hold text.
  std::string text(std::string sql) {
    auto r = store->write(WriteQueue::Foreground, false, [sql](Connection& c) -> Result<std::string> {
      auto st = c.prepare(sql);
      if (!st) return std::unexpected(map_sql_error(st.error()));
      return mapped(st->query_row([](Statement& s) {
        return s.is_null(0) ? DbResult<std::string>("<null>") : s.get<std::string>(0);
      }));
    });
    return r.value_or("<error>");
  }
  // The template for the tests. Two calls with the same server id give equal messages, so a test
  // changes only the field it is about.
  static MessageUpsert msg(std::string sid, std::string subject = "Hello") {
    MessageUpsert m;
    m.server_id = std::move(sid);
    m.from = Addr::make("Ann", "ann@x.org");
    m.subject = std::move(subject);
    m.date = 1000;
    m.size = 10;
    return m;
  }
};

TEST_F(UpsertFixture, DuplicateServerIdInOneBatchInsertsOnceAndUpdatesOnce) {
  // The second copy of s1 differs in subject and read flag, so the stored row shows that the later
  // entry of the batch won.
  auto a = msg("s1", "first");
  auto b = msg("s1", "second");
  b.read = true;
  auto ids = save_messages(*store, folder, {a, b, msg("s2")}, true, sk("7"));
  ASSERT_TRUE(ids) << ids.error().message;
  // One id comes back per input, in input order, even when two inputs share a row.
  ASSERT_EQ(ids->size(), 3u);
  EXPECT_EQ((*ids)[0], (*ids)[1]);
  EXPECT_NE((*ids)[0], (*ids)[2]);
  EXPECT_EQ(num("SELECT count(*) FROM messages"), 2);
  EXPECT_EQ(text(fmt::format("SELECT subject FROM messages WHERE id = {}", (*ids)[0])), "second");
  // Total 2 and unread 1 give 21: s1 ended up read through its second copy, and s2 is unread.
  EXPECT_EQ(num("SELECT total * 10 + unread FROM folder_counts"), 21);
  EXPECT_EQ(num("SELECT count(*) FROM rule_queue"), 2);  // inserted rows only
  EXPECT_EQ(sync_state(*store, folder)->sync_key, "7");

  // With the flag off, a newly inserted message does not enter the rule queue, so its count stays
  // at 2.
  ASSERT_TRUE(save_messages(*store, folder, {msg("s3")}, false, std::nullopt));
  EXPECT_EQ(num("SELECT count(*) FROM rule_queue"), 2);
}

TEST_F(UpsertFixture, AnchorChangesOnlyWhenASortColumnChangesAndIndexStateResetsOnHeaderChange) {
  auto first = save_messages_noting(*store, folder, {msg("s1")}, false, std::nullopt);
  ASSERT_TRUE(first.ids);
  const std::int64_t id = first.ids->front();
  // An insert reports a single change with delta 1, while an update of a sort column reports two:
  // the old row with -1, then the new one with 1.
  ASSERT_EQ(first.changes.changes.size(), 1u);
  EXPECT_EQ(first.changes.changes[0].delta, 1);
  EXPECT_EQ(first.changes.changes[0].row.id, id);
  EXPECT_EQ(first.changes.touched, std::vector<std::int64_t>{folder});
  // Moves the state away from 0 so that a reset back to 0 can be seen.
  exec(fmt::format("UPDATE messages SET fts_state = 2 WHERE id = {}", id));

  struct Case {
    const char* what;
    void (*edit)(MessageUpsert&);
    std::size_t changes;
    bool reindex;
  };
  // The two effects are independent. Flag and date move the row without reindexing, the sender
  // address reindexes without moving it, and the subject does both.
  const Case cases[] = {
      {"unchanged", [](MessageUpsert&) {}, 0, false},
      {"read only", [](MessageUpsert& m) { m.read = true; }, 0, false},
      {"preview and recipients", [](MessageUpsert& m) { m.preview = "p"; m.to = {Addr::make("", "t@x")}; }, 0, false},
      {"flagged", [](MessageUpsert& m) { m.flagged = true; }, 2, false},
      {"date", [](MessageUpsert& m) { m.date = 5; }, 2, false},
      {"subject", [](MessageUpsert& m) { m.subject = "Other"; }, 2, true},
      {"sender address only", [](MessageUpsert& m) { m.from = Addr::make("Ann", "ann@y.org"); }, 0, true},
  };
  for (const auto& c : cases) {
    // Puts the row back to the template before each case, since the previous one may have changed
    // it. Without this the date case would leave 5 behind, and the next case would report that
    // difference as its own.
    exec(fmt::format("UPDATE messages SET fts_state = 2, subject = 'Hello', subject_key = 'hello', "
                     "from_email = 'ann@x.org', date = 1000, flagged = 0 WHERE id = {}; DELETE FROM fts_body_queue",
                     id));
    auto m = msg("s1");
    c.edit(m);
    auto r = save_messages_noting(*store, folder, {m}, true, std::nullopt);
    ASSERT_TRUE(r.ids) << c.what;
    ASSERT_EQ(r.changes.changes.size(), c.changes) << c.what;
    if (c.changes == 2) {
      EXPECT_EQ(r.changes.changes[0].delta, -1) << c.what;
      // The first change carries the old row: in the date case it still says 1000 although the
      // message now has 5.
      EXPECT_EQ(r.changes.changes[0].row.date, 1000) << c.what;
      EXPECT_EQ(r.changes.changes[1].delta, 1) << c.what;
      EXPECT_EQ(r.changes.changes[1].row.id, id) << c.what;
    }
    EXPECT_EQ(num(fmt::format("SELECT fts_state FROM messages WHERE id = {}", id)), c.reindex ? 0 : 2) << c.what;
    EXPECT_EQ(num("SELECT count(*) FROM fts_body_queue"), c.reindex ? 1 : 0) << c.what;
  }
  // The loop saves with the rule flag on, so the empty queue shows that updates are skipped, not
  // that queueing was off.
  EXPECT_EQ(num("SELECT count(*) FROM rule_queue"), 0);  // updates never enter it
}

TEST_F(UpsertFixture, StoredTextsPreviewsAndKeptColumns) {
  auto m = msg("s1");
  // Seven recipients exceed the five that the preview names. The second has no name, so its
  // address stands in; the sixth and seventh are reduced to the ellipsis.
  for (int i = 0; i < 7; ++i) m.to.push_back(i == 1 ? Addr::make("", "b@x") : Addr::make(fmt::format("N{}", i), "a@x"));
  // 300 characters, of which the first 255 are kept.
  m.preview = std::string(299, 'a') + "\u00e9";
  m.keywords = {"$label1", "work"};
  m.last_verb = model::LastVerb::Forward;
  m.message_id_hdr = "<id@x>";
  m.conversation_id = "conv";
  m.meeting = model::MeetingInfo{1, 2, std::nullopt, std::nullopt, true, std::nullopt, std::nullopt};
  m.attachments = {{"a.txt", "text/plain", "ref1", std::nullopt, 5, false}};
  auto id = save_messages(*store, folder, {m}, false, std::nullopt)->front();
  const auto col = [&](const char* c) { return text(fmt::format("SELECT {} FROM messages WHERE id = {}", c, id)); };
  EXPECT_EQ(col("to_preview"), "N0, b@x, N2, N3, N4, \u2026");
  EXPECT_EQ(col("preview"), std::string(255, 'a'));
  EXPECT_EQ(col("keywords"), "$label1 work");
  EXPECT_EQ(text("SELECT meeting_json FROM message_details"),
            R"({"start":1,"end":2,"location":null,"organizer":null,"all_day":true,"event_id":null,"response":null})");

  // The same message again without keywords, verb, header id, conversation or meeting. The checks
  // below tell the columns an update keeps when the value is absent from those it clears.
  auto u = msg("s1");
  u.to = {Addr::make("Only", "o@x")};
  // 255 characters but 256 bytes, since the last one takes two. It is stored whole, so the limit
  // counts characters; a byte limit would have lost it.
  u.preview = std::string(254, 'b') + "\u00e9";
  u.attachments = {{"other.bin", "application/octet-stream", std::nullopt, std::nullopt, 1, false}};
  ASSERT_TRUE(save_messages(*store, folder, {u}, false, std::nullopt));
  EXPECT_EQ(col("to_preview"), "Only");
  EXPECT_EQ(col("preview"), std::string(254, 'b') + "\u00e9");
  EXPECT_EQ(col("keywords"), "$label1 work");
  EXPECT_EQ(col("last_verb"), "<error>");  // integer column
  EXPECT_EQ(num(fmt::format("SELECT last_verb FROM messages WHERE id = {}", id)), 3);
  EXPECT_EQ(col("message_id_hdr"), "<id@x>");
  // Unlike the keywords, the verb and the header id, the conversation id follows the update and is
  // cleared when absent.
  EXPECT_EQ(col("conversation_id"), "<null>");
  EXPECT_EQ(text("SELECT meeting_json FROM message_details"), "<null>");
  EXPECT_EQ(text("SELECT to_json FROM message_details"), R"([{"name":"Only","email":"o@x"}])");
  // Attachments are written with the insert only; the update's other.bin is ignored.
  EXPECT_EQ(text("SELECT group_concat(name) FROM attachments"), "a.txt");

  // No addresses, meeting or headers: the details row stays.
  ASSERT_TRUE(save_messages(*store, folder, {msg("s1")}, false, std::nullopt));
  EXPECT_EQ(text("SELECT to_json FROM message_details"), R"([{"name":"Only","email":"o@x"}])");
  // Exactly at the limit of five, so every recipient is listed and no ellipsis follows.
  auto exactly5 = msg("s9");
  exactly5.to = std::vector<Addr>(5, Addr::make("", "e@x"));
  auto id5 = save_messages(*store, folder, {exactly5}, false, std::nullopt)->front();
  EXPECT_EQ(text(fmt::format("SELECT to_preview FROM messages WHERE id = {}", id5)), "e@x, e@x, e@x, e@x, e@x");
}

TEST_F(UpsertFixture, AServerIdNamesOneMessageOfItsFolderAndNoServerIdAlwaysANewOne) {
  auto other = (*write_upsert_folders(*store, {{"f2", "F2", "0", std::nullopt, model::FolderKind::User}}))[0];
  // The same message without a server id is put into one batch twice; with nothing to match on,
  // each copy becomes its own row.
  MessageUpsert local = msg("x");
  local.server_id.reset();
  auto a = save_messages(*store, folder, {msg("s1", "in inbox"), local, local}, false, std::nullopt);
  auto b = save_messages(*store, other, {msg("s1", "in f2")}, false, std::nullopt);
  auto c = save_messages(*store, folder, {msg("s1", "changed")}, false, std::nullopt);
  ASSERT_TRUE(a && b && c);
  EXPECT_NE((*a)[1], (*a)[2]);
  EXPECT_NE((*a)[0], (*b)[0]);
  EXPECT_EQ((*a)[0], (*c)[0]);
  // Three rows in the inbox, s1 and the two without a server id, plus s1 of the other folder; the
  // third save only updated.
  EXPECT_EQ(num("SELECT count(*) FROM messages"), 4);
  EXPECT_EQ(text(fmt::format("SELECT subject FROM messages WHERE id = {}", (*a)[0])), "changed");
  EXPECT_EQ(text(fmt::format("SELECT subject FROM messages WHERE id = {}", (*b)[0])), "in f2");
  EXPECT_EQ(num(fmt::format("SELECT total FROM folder_counts WHERE folder_id = {}", folder)), 3);
}

TEST_F(UpsertFixture, AFailedMessageLeavesNoneOfTheBatch) {
  // The trigger lets the first message of the batch in and aborts on the second, so the failure
  // comes after rows have already been written.
  exec("CREATE TRIGGER no_bad BEFORE INSERT ON messages WHEN NEW.server_id = 'bad' BEGIN SELECT RAISE(ABORT, 'boom'); END");
  auto r = save_messages(*store, folder, {msg("ok"), msg("bad")}, true, sk("9"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "db: boom");
  // The row of "ok", the folder counts, the rule queue and the sync key all go back together, so
  // the same batch can be sent again from the old key.
  EXPECT_EQ(num("SELECT count(*) FROM messages"), 0);
  EXPECT_EQ(num("SELECT total + unread FROM folder_counts"), 0);
  EXPECT_EQ(num("SELECT count(*) FROM rule_queue"), 0);
  EXPECT_EQ(sync_state(*store, folder)->sync_key, "0");
}

TEST_F(UpsertFixture, BackfillInChunksStoresSyncStateOnlyWhenEveryChunkCommitted) {
  std::vector<MessageUpsert> all;
  for (int i = 0; i < 450; ++i) all.push_back(msg(fmt::format("m{}", i)));
  auto ok = save_backfill_chunk(*store, folder, all, SyncState{"k", "c", 450, 450, std::nullopt});
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->size(), 450u);
  EXPECT_EQ(sync_state(*store, folder)->sync_key, "k");
  EXPECT_EQ(num("SELECT count(*) FROM rule_queue"), 0);
  EXPECT_EQ(num("SELECT count(*) FROM temp.backfill_marks"), 0);  // the last chunk clears the call's marks

  auto f2 = (*write_upsert_folders(*store, {{"f2", "F2", "0", std::nullopt, model::FolderKind::User}}))[0];
  exec("CREATE TRIGGER no_bad BEFORE INSERT ON messages WHEN NEW.server_id = 'bad' BEGIN SELECT RAISE(ABORT, 'boom'); END");
  // Index 250 lies past the first 200 messages, so whole chunks are committed before the failing
  // one.
  all[250].server_id = "bad";
  auto failed = save_backfill_chunk(*store, f2, all, SyncState{"k2", std::nullopt, 450, 450, std::nullopt});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "db: boom");
  // Messages 0 to 199 stay; those from 200 to 249 shared a chunk with the bad one and are rolled
  // back with it.
  EXPECT_EQ(num(fmt::format("SELECT count(*) FROM messages WHERE folder_id = {}", f2)), 200);
  // The key stays at its old value, so a backfill that stopped halfway is not recorded as done.
  EXPECT_EQ(sync_state(*store, f2)->sync_key, "0");

  // With no messages there is still a state to store, and it is stored.
  auto empty = save_backfill_chunk(*store, f2, {}, sk("k3"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(sync_state(*store, f2)->sync_key, "k3");
}

// Cuts fall between characters, never inside one: two characters of the first text are three
// bytes, and one emoji is four. A text shorter than the limit is returned whole.
TEST(UpsertTexts, FirstCharsCountsScalarValues) {
  EXPECT_EQ(first_chars("h\u00e9llo", 2), "h\u00e9");
  EXPECT_EQ(first_chars("\U0001F600\U0001F600", 1), "\U0001F600");
  EXPECT_EQ(first_chars("abc", 5), "abc");
  EXPECT_EQ(list_preview(std::string(), {Addr::make("x", "y")}), "");
}

}  // namespace
}  // namespace morvane::store
