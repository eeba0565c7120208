/*
 * Checks drafts, their attachments and the outbox, using a store in a temporary directory. Saving
 * a draft without an id creates a row, and later saves with that id raise its revision. Queuing a
 * draft adds an outbox entry, which then moves between queued, sending, retrying and failed until
 * it is cancelled or its sent draft is removed. While the entry exists it protects the draft from
 * deletion, so the order of queue, cancel and delete calls matters. The last test closes the store
 * and opens it again to see what is kept on disk.
 */
#include "morvane/store/drafts.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "morvane/store/blobs.hpp"
#include "temp_dir.hpp"

namespace morvane::store {
namespace {

// The store is declared after the directory and so is released before it. The reopen test further
// down repeats the account id 4 and the path "s" used here and has to stay in step with them.
struct DraftFixture : ::testing::Test {
  testing::TempDir tmp;
  std::shared_ptr<Store> store;
  void SetUp() override {
    StoreOptions o;
    o.background = false;
    auto s = Store::open(4, tmp.path() / "s", o);
    ASSERT_TRUE(s) << s.error().message;
    store = *s;
  }
  void exec(const std::string& sql) {
    auto r = store->write(WriteQueue::Foreground, false, [sql](Connection& c) -> model::Result<void> {
      return mapped(c.exec(sql));
    });
    ASSERT_TRUE(r) << r.error().message;
  }
  // The draft has no id, so saving it twice would make two rows; tests that want an update set the
  // id from the first save.
  model::Draft draft(std::string subject, bool open = true) {
    model::Draft d;
    d.account_id = 4;
    d.subject = std::move(subject);
    d.to = {model::Addr{std::string("Ann"), "ann@example.org"}};
    d.ui.open = open;
    return d;
  }
  std::int64_t save(const model::Draft& d) {
    auto r = save_draft(*store, d);
    EXPECT_TRUE(r) << r.error().message;
    return r ? r->id : 0;
  }
  // The stream is a temporary, so the file is flushed and closed at the end of that statement,
  // before the path is handed out. Binary mode keeps the size equal to the length of the content.
  std::filesystem::path file(const std::string& name, const std::string& content) {
    auto p = tmp.path() / name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
};

TEST_F(DraftFixture, RevisionsCountUpWhateverTheCallerSends) {
  auto d = draft("hello");
  // The store does its own counting: the 40 sent here is ignored and the first save gives revision
  // 1.
  d.revision = 40;
  d.html = "<p>hi</p>";
  d.importance = model::Importance::High;
  d.ui.window = model::WindowGeometry{-5, 10, 800, 600, true};
  d.ui.selection_start = 3;
  auto first = save_draft(*store, d);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->revision, 1u);
  EXPECT_FALSE(first->conflict_copy_id);
  d.id = first->id;
  d.revision = 1;
  // A save replaces the whole draft, so leaving the window out removes the stored one.
  d.ui.window.reset();
  auto second = save_draft(*store, d);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->id, first->id);
  EXPECT_EQ(second->revision, 2u);

  auto got = get_draft(*store, first->id);
  ASSERT_TRUE(got) << got.error().message;
  // The expected draft is what was sent plus the two values the store sets itself, revision and
  // save time, so comparing the whole draft would show a lost field.
  model::Draft want = d;
  want.revision = 2;
  want.saved_at = second->saved_at;
  EXPECT_EQ(*got, want);  // the window is gone too
}

TEST_F(DraftFixture, SavingADeletedDraftFailsAndCreatesNothing) {
  auto d = draft("x");
  d.id = save(d);
  ASSERT_TRUE(write_delete_draft(*store, *d.id));
  // The draft still carries the id of the deleted row. A save with an id updates or fails; it does
  // not bring the draft back under a new row.
  auto r = save_draft(*store, d);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, model::ErrorKind::Notfound);
  EXPECT_EQ(r.error().message, "draft");
  auto open = open_drafts(*store);
  ASSERT_TRUE(open);
  EXPECT_TRUE(open->empty());
  auto missing = get_draft(*store, *d.id);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "not found");
}

TEST_F(DraftFixture, ConcurrentSavesOfOneDraftGetDistinctIncreasingRevisions) {
  auto d = draft("x");
  d.id = save(d);
  // Futures from std::async wait for their task when destroyed. The vector is declared after the
  // draft, so even an early return from the test waits for the tasks before the draft they use
  // goes away.
  std::vector<std::future<model::Result<model::DraftSaveResult>>> saves;
  for (int i = 0; i < 8; ++i) {
    // The loop counter is captured by value because it changes while the tasks run; each task
    // edits its own copy of the draft.
    saves.push_back(std::async(std::launch::async, [&, i] {
      auto c = d;
      c.subject = "s" + std::to_string(i);
      return save_draft(*store, c);
    }));
  }
  std::vector<std::uint64_t> revs;
  for (auto& f : saves) {
    auto r = f.get();
    ASSERT_TRUE(r);
    revs.push_back(r->revision);
  }
  // The futures are read in start order, which need not be the order of the writes. The first save
  // made revision 1, so eight more must give 2 to 9 without gaps or repeats.
  std::sort(revs.begin(), revs.end());
  EXPECT_EQ(revs, (std::vector<std::uint64_t>{2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(get_draft(*store, *d.id)->revision, 9u);
}

TEST_F(DraftFixture, AWindowWithoutAPlaceKeepsItsSize) {
  // Wayland reports no position: the size is kept and the place stays unknown, while a place
  // stored by an earlier run still reads back.
  auto d = draft("w");
  d.ui.window = model::WindowGeometry{std::nullopt, std::nullopt, 820, 640, false};
  const auto id = save(d);
  auto got = get_draft(*store, id);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->ui.window, d.ui.window);
  exec(R"(UPDATE drafts SET window_json = '{"x":-5,"y":10,"width":800,"height":600,"maximized":true}' WHERE id = )" +
       std::to_string(id));
  got = get_draft(*store, id);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->ui.window, (model::WindowGeometry{-5, 10, 800, 600, true}));
}

TEST_F(DraftFixture, StoredValuesOutsideTheNamesReadAsDefaults) {
  const auto id = save(draft("x"));
  // Unknown names, an unknown importance and broken JSON read as defaults instead of failing the
  // draft. The selection end is 2^32 + 1, of which the low 32 bits are kept, giving 1.
  exec("UPDATE drafts SET mode = 'weird', importance = 7, to_json = 'not json', window_json = '{' , "
       "selection_end = 4294967297 WHERE id = " + std::to_string(id));
  auto d = get_draft(*store, id);
  ASSERT_TRUE(d) << d.error().message;
  EXPECT_EQ(d->mode, model::ComposeMode::New);
  EXPECT_EQ(d->importance, model::Importance::Normal);
  EXPECT_TRUE(d->to.empty());
  EXPECT_FALSE(d->ui.window);
  EXPECT_EQ(d->ui.selection_end, 1u);
  // The save time has no default to fall back on, so text in that column makes the whole read
  // fail.
  exec("UPDATE drafts SET saved_at = 'x' WHERE id = " + std::to_string(id));
  EXPECT_FALSE(get_draft(*store, id));
}

TEST_F(DraftFixture, CloseKeepDeleteAndAttachments) {
  const auto a = save(draft("a"));
  const auto b = save(draft("b"));
  auto att1 = add_draft_attachment(*store, b, file("one.txt", "first"), "text/plain", false, std::nullopt);
  ASSERT_TRUE(att1) << att1.error().message;
  EXPECT_EQ(att1->name, "one.txt");
  EXPECT_EQ(att1->size, 5u);
  auto att2 = add_draft_attachment(*store, b, file("two.png", "second"), "image/png", true, "cid1");
  ASSERT_TRUE(att2);

  auto open = open_drafts(*store);
  ASSERT_TRUE(open);
  ASSERT_EQ(open->size(), 2u);
  EXPECT_EQ(*(*open)[0].id, a);
  EXPECT_TRUE((*open)[0].attachments.empty());
  // Attachments come back in the order they were added and equal the values returned when adding
  // them.
  EXPECT_EQ((*open)[1].attachments, (std::vector<model::DraftAttachment>{*att1, *att2}));

  auto path = draft_attachment_blob(*store, b, att2->id);
  ASSERT_TRUE(path);
  std::ifstream in(*path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "second");
  // The attachment exists but belongs to draft b, so asking for it through draft a finds nothing.
  EXPECT_FALSE(draft_attachment_blob(*store, a, att2->id));

  // The right attachment id with another draft's id removes nothing.
  ASSERT_TRUE(write_remove_draft_attachment(*store, att1->id, a));
  EXPECT_EQ(get_draft(*store, b)->attachments.size(), 2u);
  ASSERT_TRUE(write_remove_draft_attachment(*store, att1->id, b));
  EXPECT_EQ(get_draft(*store, b)->attachments.size(), 1u);

  // The last argument says whether to keep the draft. With true the row stays but leaves the list
  // of open drafts, so only b is listed; with false the row is deleted.
  ASSERT_TRUE(write_close_draft(*store, a, true));
  EXPECT_TRUE(get_draft(*store, a));
  EXPECT_EQ(open_drafts(*store)->size(), 1u);
  ASSERT_TRUE(write_close_draft(*store, a, false));
  EXPECT_FALSE(get_draft(*store, a));
}

// A received attachment's cached file is named after its content; the copy takes the name given.
TEST_F(DraftFixture, AGivenNameOutranksTheFileName) {
  const auto id = save(draft("fw"));
  const auto cached = file("c234e13d45b522d7", "bytes");
  // An empty given name is not the same as none: "" becomes "attachment", while no name falls back
  // to the name of the file on disk.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases{
      {"Q3 report.pdf", "Q3 report.pdf"},
      {"", "attachment"},
      {std::nullopt, "c234e13d45b522d7"}};
  for (const auto& [given, name] : cases) {
    SCOPED_TRACE(name);
    auto att = add_draft_attachment(*store, id, cached, "application/pdf", false, std::nullopt, given);
    ASSERT_TRUE(att) << att.error().message;
    EXPECT_EQ(att->name, name);
    EXPECT_EQ(att->mime, "application/pdf");
    // The same file is attached to the same draft on each pass, so the newest attachment is the
    // last one.
    EXPECT_EQ(get_draft(*store, id)->attachments.back().name, name);
  }
}

TEST_F(DraftFixture, AttachmentFailures) {
  const auto id = save(draft("a"));
  auto missing = add_draft_attachment(*store, id, tmp.path() / "nope", "a/b", false, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, model::ErrorKind::Io);
  // A missing draft is reported as an Io error, the same kind as a missing source file, and not as
  // Notfound.
  auto no_draft = add_draft_attachment(*store, id + 100, file("f", "x"), "a/b", false, std::nullopt);
  ASSERT_FALSE(no_draft);
  EXPECT_EQ(no_draft.error().kind, model::ErrorKind::Io);
  auto lease = store->reader_pool().lease();
  EXPECT_EQ(*lease->conn().query_int("SELECT count(*) FROM blobs"), 0);  // rolled back with the job
}

TEST_F(DraftFixture, QueuedDraftsCannotBeDeletedOrClosedAway) {
  auto d = draft("send me");
  // The draft was not saved before; queuing stores it and creates its outbox entry in one call. It
  // also marks the draft as not open, and attachments can still be added afterwards.
  auto q = queue_draft(*store, d);
  ASSERT_TRUE(q) << q.error().message;
  EXPECT_EQ(q->account_id, 4);
  auto att = add_draft_attachment(*store, q->draft_id, file("a", "x"), "a/b", false, std::nullopt);
  ASSERT_TRUE(att);
  EXPECT_TRUE(get_draft(*store, q->draft_id));
  EXPECT_FALSE(get_draft(*store, q->draft_id)->ui.open);

  auto del = write_delete_draft(*store, q->draft_id);
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().kind, model::ErrorKind::Invalid);
  EXPECT_EQ(del.error().message, "draft is in the outbox");
  // Closing without keeping reports success here but leaves the draft in place, unlike the delete
  // above, which returns an error.
  ASSERT_TRUE(write_close_draft(*store, q->draft_id, false));
  EXPECT_TRUE(get_draft(*store, q->draft_id));

  // Cancelling takes the entry out of the outbox, and after that the delete goes through and takes
  // the attachment row with it.
  ASSERT_TRUE(cancel_outbox(*store, q->draft_id, 0));
  ASSERT_TRUE(write_delete_draft(*store, q->draft_id));
  auto lease = store->reader_pool().lease();
  EXPECT_EQ(*lease->conn().query_int("SELECT count(*) FROM draft_attachments"), 0);
}

// Outbox

struct OutboxFixture : DraftFixture {
  // Reads the list afresh on each call, so a test sees the current state. If the id is absent the
  // failure is recorded and an empty entry returned, so the comparison that follows fails too.
  model::OutboxEntry entry(std::int64_t id) {
    auto list = outbox_list(*store);
    EXPECT_TRUE(list);
    for (auto& e : *list) {
      if (e.draft_id == id) return e;
    }
    ADD_FAILURE() << "no outbox entry " << id;
    return {};
  }
  std::int64_t queue(const std::string& subject) {
    auto q = queue_draft(*store, draft(subject));
    EXPECT_TRUE(q);
    return q ? q->draft_id : 0;
  }
  std::size_t count() { return outbox_list(*store)->size(); }
};

TEST_F(OutboxFixture, StateTable) {
  using S = model::OutboxState;
  const auto id = queue("m");
  // The values after the subject are state, attempts, time of the next attempt, error, and when
  // the current sending began.
  EXPECT_EQ(entry(id), (model::OutboxEntry{4, id, "m", S::Queued, 0, std::nullopt, std::nullopt, std::nullopt}));

  // An attempt is counted on entering sending, not when it ends: the entry shows 1 after the first
  // round and 2 after the second, and 3 further down while it is still sending.
  ASSERT_TRUE(update_outbox_state(*store, id, S::Sending, std::nullopt, std::nullopt));
  ASSERT_TRUE(update_outbox_state(*store, id, S::Retrying, 5000, std::string("timeout")));
  EXPECT_EQ(entry(id), (model::OutboxEntry{4, id, "m", S::Retrying, 1, 5000, "timeout", std::nullopt}));
  ASSERT_TRUE(update_outbox_state(*store, id, S::Sending, std::nullopt, std::nullopt));
  ASSERT_TRUE(update_outbox_state(*store, id, S::Failed, std::nullopt, std::string("rejected")));
  EXPECT_EQ(entry(id), (model::OutboxEntry{4, id, "m", S::Failed, 2, std::nullopt, "rejected", std::nullopt}));

  // Queuing again keeps the attempts and the place in the queue.
  const auto later = queue("later");
  auto again = draft("m");
  again.id = id;
  ASSERT_TRUE(queue_draft(*store, again));
  EXPECT_EQ(entry(id), (model::OutboxEntry{4, id, "m", S::Queued, 2, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(outbox_list(*store)->front().draft_id, id);
  EXPECT_EQ(count(), 2u);

  ASSERT_TRUE(update_outbox_state(*store, id, S::Failed, std::nullopt, std::string("e")));
  // For an entry that is not being sent the time bound does not matter, so 0 is enough. The retry
  // clears the error and keeps the 2 attempts.
  EXPECT_EQ(retry_outbox(*store, id, 0), model::Result<bool>(true));
  EXPECT_EQ(entry(id), (model::OutboxEntry{4, id, "m", S::Queued, 2, std::nullopt, std::nullopt, std::nullopt}));

  // An entry being sent keeps when its attempt began; re-queue leaves it alone, and so do retry
  // and cancel until that attempt began at their bound or earlier.
  ASSERT_TRUE(update_outbox_state(*store, id, S::Sending, std::nullopt, std::nullopt));
  const std::optional<std::int64_t> since = entry(id).sending_since;
  ASSERT_TRUE(since);
  // The bound tells milliseconds since the epoch from seconds, which would be about a thousand
  // times smaller.
  EXPECT_GT(*since, 1'700'000'000'000);
  // The bound lies one millisecond before the attempt began, so the attempt counts as too recent
  // and is left alone; with the bound equal to the start, the retry below succeeds.
  EXPECT_EQ(retry_outbox(*store, id, *since - 1), model::Result<bool>(false));
  // Queuing reports success even though the entry stays in sending, as the state check below
  // shows.
  ASSERT_TRUE(queue_draft(*store, again));
  EXPECT_EQ(cancel_outbox(*store, id, *since - 1), model::Result<bool>(false));
  EXPECT_EQ(entry(id).state, S::Sending);
  EXPECT_EQ(entry(id).attempts, 3u);
  ASSERT_TRUE(note_outbox_sending(*store, id, std::string("waiting for the server")));
  EXPECT_EQ(entry(id).error, "waiting for the server");
  EXPECT_EQ(retry_outbox(*store, id, *since), model::Result<bool>(true));
  EXPECT_EQ(entry(id), (model::OutboxEntry{4, id, "m", S::Queued, 3, std::nullopt, std::nullopt, std::nullopt}));
  ASSERT_TRUE(note_outbox_sending(*store, id, std::string("not sending")));
  EXPECT_EQ(entry(id).error, std::nullopt) << "a note is only for an entry in sending";

  // One send id for the queued mail, whatever happens to the entry.
  const auto key = outbox_send_key(*store, id);
  ASSERT_TRUE(key && *key);
  // The send id is 32 lowercase hex digits, which is 128 bits.
  EXPECT_EQ(key->value().send_id.size(), 32u);
  EXPECT_EQ(key->value().send_id.find_first_not_of("0123456789abcdef"), std::string::npos);
  ASSERT_TRUE(update_outbox_state(*store, id, S::Retrying, 0, std::nullopt));
  ASSERT_TRUE(queue_draft(*store, again));
  EXPECT_EQ(outbox_send_key(*store, id)->value().send_id, key->value().send_id) << "a re-queue keeps it";
  EXPECT_NE(outbox_send_key(*store, later)->value().send_id, key->value().send_id);
  EXPECT_FALSE(outbox_send_key(*store, id + 1000)->has_value()) << "no outbox row";

  ASSERT_TRUE(update_outbox_state(*store, later, S::Failed, std::nullopt, std::string("e")));
  // Cancelling removes the outbox entry only; the draft is still there to edit.
  EXPECT_EQ(cancel_outbox(*store, later, 0), model::Result<bool>(true));
  EXPECT_EQ(count(), 1u);
  EXPECT_TRUE(get_draft(*store, later));

  // The attachment is added so that the removal below has to clear all three: entry, draft and
  // attachment row.
  ASSERT_TRUE(add_draft_attachment(*store, id, file("a", "x"), "a/b", false, std::nullopt));
  ASSERT_TRUE(remove_sent_draft(*store, id));
  EXPECT_EQ(count(), 0u);
  EXPECT_FALSE(get_draft(*store, id));
  auto lease = store->reader_pool().lease();
  EXPECT_EQ(*lease->conn().query_int("SELECT count(*) FROM draft_attachments"), 0);
}

TEST_F(OutboxFixture, ListOrderAndUnknownState) {
  const auto a = queue("a");
  const auto b = queue("b");
  // Both entries could be queued within the same millisecond, so the times are set by hand, and
  // against the order of creation, to show that the list follows the queue time and not the id.
  exec("UPDATE outbox SET queued_at = 10 WHERE draft_id = " + std::to_string(b));
  exec("UPDATE outbox SET queued_at = 20, state = 'odd' WHERE draft_id = " + std::to_string(a));
  auto list = outbox_list(*store);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].draft_id, b);
  EXPECT_EQ((*list)[1].draft_id, a);
  // A state name that is not known reads as queued, so the entry stays in the list.
  EXPECT_EQ((*list)[1].state, model::OutboxState::Queued);
  // Operations on ids without a row succeed without effect.
  EXPECT_TRUE(update_outbox_state(*store, 999, model::OutboxState::Failed, std::nullopt, std::nullopt));
  EXPECT_EQ(retry_outbox(*store, 999, 0), model::Result<bool>(false));
  EXPECT_EQ(cancel_outbox(*store, 999, 0), model::Result<bool>(false));
  EXPECT_TRUE(remove_sent_draft(*store, 999));
}

}  // namespace
}  // namespace morvane::store

namespace morvane::store {
namespace {

TEST_F(OutboxFixture, SavedDraftsAndInterruptedSendsSurviveAReopen) {
  const auto id = queue("m");
  const auto kept = save(draft("kept"));
  ASSERT_TRUE(update_outbox_state(*store, id, model::OutboxState::Sending, std::nullopt, std::nullopt));
  const auto key = outbox_send_key(*store, id);
  ASSERT_TRUE(key && *key);
  // The first store is shut down and its handle released before a second one is opened on the same
  // directory.
  store->shutdown();
  store.reset();
  StoreOptions o;
  o.background = false;
  auto s = Store::open(4, tmp.path() / "s", o);
  ASSERT_TRUE(s) << s.error().message;
  store = *s;
  EXPECT_EQ(get_draft(*store, kept)->subject, "kept");
  // The interrupted send is left to the outbox task, which settles it by the copy in Sent.
  const auto e = entry(id);
  EXPECT_EQ(e.state, model::OutboxState::Sending);
  // Reopening neither counts another attempt nor sets a time for one. The send id is also
  // unchanged, so a later attempt would go out under the same id.
  EXPECT_EQ(e.attempts, 1u);
  EXPECT_FALSE(e.next_attempt);
  EXPECT_EQ(outbox_send_key(*store, id)->value().send_id, key->value().send_id);
}

}  // namespace
}  // namespace morvane::store
