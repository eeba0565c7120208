// The draft, compose and outbox operations against a real account store (the account's tasks
// are held, so nothing is sent).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <limits>

#include "morvane/store/drafts.hpp"

#include "activesync/outbox.hpp"
#include "eas_engine_fixture.hpp"
#include "mail/draft_rows.hpp"

namespace morvane::engine {
namespace {

using testing::EasEngineTest;

class DraftOps : public EasEngineTest {
 protected:
  void SetUp() override {
    EasEngineTest::SetUp();
    start("https://127.0.0.1:9/Microsoft-Server-ActiveSync");
  }
  model::Draft draft(std::vector<model::Addr> to = {model::Addr::make("", "bob@example.com")}) {
    model::Draft d;
    d.account_id = account;
    d.to = std::move(to);
    d.subject = "s";
    d.text = "t";
    d.ui.open = true;
    return d;
  }
  model::OutboxEntry entry(std::int64_t draft_id) {
    auto all = run(engine->outbox_list(account));
    EXPECT_TRUE(all);
    for (auto& e : *all) {
      if (e.draft_id == draft_id) return e;
    }
    ADD_FAILURE() << "no outbox entry for " << draft_id;
    return {};
  }
  // Moves the entry through `attempts` failed sends, the last one final.
  void fail_times(std::int64_t id, int attempts) {
    for (int i = 0; i < attempts; ++i) {
      ASSERT_TRUE(store::update_outbox_state(st(), id, model::OutboxState::Sending, std::nullopt, std::nullopt));
      ASSERT_TRUE(store::update_outbox_state(st(), id, model::OutboxState::Failed, std::nullopt, "boom"));
    }
  }
};

TEST_F(DraftOps, SavesCountRevisionsAndAnUnknownIdIsRefused) {
  auto first = run(engine->draft_save(draft()));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->revision, 1u);
  EXPECT_EQ(first->conflict_copy_id, std::nullopt);
  model::Draft again = draft();
  again.id = first->id;
  again.revision = 77;  // the record's own revision is not looked at
  auto second = run(engine->draft_save(again));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->id, first->id);
  EXPECT_EQ(second->revision, 2u);

  model::Draft ghost = draft();
  ghost.id = 9999;
  EXPECT_EQ(run(engine->draft_save(ghost)).error(), model::AppError::not_found("draft"));
  EXPECT_EQ(run(engine->draft_get(account, 9999)).error(), model::AppError::not_found("not found"));
  model::Draft elsewhere = draft();
  elsewhere.account_id = 4242;
  EXPECT_EQ(run(engine->draft_save(elsewhere)).error().kind, model::ErrorKind::Notfound);

  auto open = run(engine->drafts_open());
  ASSERT_TRUE(open);
  ASSERT_EQ(open->size(), 1u);
  EXPECT_EQ((*open)[0].id, first->id);
  ASSERT_TRUE(run(engine->draft_close(account, first->id, true)));
  EXPECT_TRUE(run(engine->drafts_open())->empty());
  EXPECT_TRUE(run(engine->draft_get(account, first->id)));
}

// Two editors of one draft: the one whose last known revision is behind the stored one does not
// overwrite the other's save; its edit becomes a draft of its own, with the attachments, which
// it goes on with, and the editor of the first draft hears of the conflict. Saves that carry the
// stored revision, or none (0), are no conflict.
TEST_F(DraftOps, ASaveOverANewerVersionBecomesADraftOfItsOwnAndSaysSo) {
  model::Draft first = draft();
  first.text = "opened";
  auto made = run(engine->draft_save(first));
  ASSERT_TRUE(made) << made.error().message;
  const auto path = dir.path() / "plan.txt";
  std::ofstream(path) << "plan";
  ASSERT_TRUE(run(engine->draft_attach(account, made->id,
                                       model::DraftAttachmentSource{model::DraftAttachmentSource::Path{path.string(), false, std::nullopt}})));

  // Both editors opened revision 1; the first saves (revision 2), then the second, still at 1.
  model::Draft theirs = draft();
  theirs.id = made->id;
  theirs.revision = made->revision;
  theirs.text = "edited in the first window";
  auto saved_theirs = run(engine->draft_save(theirs));
  ASSERT_TRUE(saved_theirs);
  EXPECT_EQ(saved_theirs->conflict_copy_id, std::nullopt);

  model::Draft mine = draft();
  mine.id = made->id;
  mine.revision = made->revision;
  mine.text = "edited in the second window";
  auto rx = engine->subscribe();
  auto saved_mine = run(engine->draft_save(mine));
  ASSERT_TRUE(saved_mine) << saved_mine.error().message;
  EXPECT_NE(saved_mine->id, made->id);
  EXPECT_EQ(saved_mine->revision, 1u);
  EXPECT_EQ(saved_mine->conflict_copy_id, made->id);
  std::vector<backend::DraftConflict> conflicts;
  for (auto& ev : testing::drain(rx))
    if (auto* c = std::get_if<backend::DraftConflict>(&ev)) conflicts.push_back(*c);
  EXPECT_EQ(conflicts, (std::vector<backend::DraftConflict>{{account, made->id, saved_mine->id}}));

  // Neither edit is lost, both stay open in their editors, each with the attachment.
  auto kept = run(engine->draft_get(account, made->id));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->text, "edited in the first window");
  EXPECT_EQ(kept->revision, 2u);
  auto copy = run(engine->draft_get(account, saved_mine->id));
  ASSERT_TRUE(copy) << copy.error().message;
  EXPECT_EQ(copy->text, "edited in the second window");
  EXPECT_TRUE(copy->ui.open);
  EXPECT_EQ(copy->to, mine.to);
  for (const auto* d : {&*kept, &*copy}) {
    ASSERT_EQ(d->attachments.size(), 1u);
    EXPECT_EQ(d->attachments[0].name, "plan.txt");
    EXPECT_EQ(d->attachments[0].size, 4u);
  }
  EXPECT_EQ(run(engine->drafts_open())->size(), 2u);

  // Going on with the copy at its revision, or without one, is no conflict.
  mine.id = saved_mine->id;
  for (const std::uint64_t revision : {saved_mine->revision, std::uint64_t{0}}) {
    mine.revision = revision;
    auto again = run(engine->draft_save(mine));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->id, saved_mine->id);
    EXPECT_EQ(again->conflict_copy_id, std::nullopt) << revision;
  }
}

// A saved draft, a reply's say, is a row of the Drafts folder until it is sent or deleted; the
// folder's count and its list say so, and the row opens as the draft.
TEST_F(DraftOps, ASavedDraftIsListedInTheDraftsFolder) {
  const std::int64_t drafts = add_folder("d1", "Drafts", model::FolderKind::Drafts, 3);
  const std::int64_t inbox = add_folder("i1", "Inbox", model::FolderKind::Inbox, 2);
  const auto list = [&](std::uint32_t offset = 0, std::uint32_t limit = 50) {
    model::MessagesPageReq req{account, drafts, {model::SortField::Subject, model::SortDir::Asc}, offset, limit};
    auto page = run(engine->messages_page(req));
    EXPECT_TRUE(page) << page.error().message;
    return page ? *page : model::Page<model::MessageSummary>{};
  };
  const auto drafts_total = [&] {
    auto folders = run(engine->folders_list(account));
    EXPECT_TRUE(folders);
    for (const auto& f : *folders)
      if (f.id == drafts) return f.total;
    return 0u;
  };
  EXPECT_EQ(list().total, 0u);

  model::Draft reply = draft({model::Addr::make("Bob Stone", "bob@example.com")});
  reply.mode = model::ComposeMode::Reply;
  reply.subject = "Re: rack plan";
  reply.html = "<p>Fine by me,</p>\n<p>  Ann</p>";
  reply.text.reset();
  auto rx = engine->subscribe();
  auto saved = run(engine->draft_save(reply));
  ASSERT_TRUE(saved) << saved.error().message;
  const auto events = testing::drain(rx);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<backend::FolderChanged>(events[0]), (backend::FolderChanged{account, drafts}));
  auto other = run(engine->draft_save(draft()));
  ASSERT_TRUE(other);

  auto page = list();
  EXPECT_EQ(page.total, 2u);
  ASSERT_EQ(page.items.size(), 2u);
  // Newest save first.
  EXPECT_EQ(page.items[0].id, -other->id);
  const model::MessageSummary& row = page.items[1];
  EXPECT_EQ(row.id, -saved->id);
  EXPECT_EQ(row.account_id, account);
  EXPECT_EQ(row.folder_id, drafts);
  EXPECT_EQ(row.subject, "Re: rack plan");
  EXPECT_EQ(row.to_preview, "Bob Stone");
  EXPECT_EQ(row.preview, "Fine by me, Ann");
  EXPECT_EQ(row.date, saved->saved_at);
  EXPECT_TRUE(row.read);
  EXPECT_EQ(drafts_total(), 2u);
  EXPECT_EQ(list(1, 1).items.size(), 1u);
  EXPECT_EQ(list(1, 1).items[0].id, -saved->id);
  EXPECT_EQ(list(2, 5).items.size(), 0u);
  // Other folders list only their messages.
  model::MessagesPageReq in{account, inbox, {model::SortField::Date, model::SortDir::Desc}, 0, 50};
  EXPECT_EQ(run(engine->messages_page(in))->total, 0u);

  auto opened = run(engine->message_get(account, row.id));
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(opened->summary.subject, "Re: rack plan");
  EXPECT_EQ(opened->to, reply.to);
  EXPECT_EQ(opened->html, reply.html);

  // Sent (queued) or deleted, a draft leaves the list.
  reply.id = saved->id;
  ASSERT_TRUE(run(engine->compose_send(reply)));
  ASSERT_TRUE(run(engine->draft_delete(account, other->id)));
  EXPECT_EQ(list().total, 0u);
  EXPECT_EQ(drafts_total(), 0u);
}

TEST(DraftsFolderPage, DraftRowsComeFirstThenTheStoredList) {
  const auto summary = [](std::int64_t id) {
    model::MessageSummary m;
    m.id = id;
    return m;
  };
  const auto rows = [&](std::vector<std::int64_t> ids) {
    std::vector<model::MessageSummary> out;
    for (auto id : ids) out.push_back(summary(id));
    return out;
  };
  struct Case {
    std::uint32_t offset, limit;
    StoredWindow window;
    std::vector<std::int64_t> ids;
  };
  // Two drafts (-1, -2) before a stored list of 10, 11, 12, ...
  const std::vector<Case> cases = {
      {0, 5, {0, 3}, {-1, -2, 10, 11, 12}},
      {1, 1, {0, 1}, {-2}},
      {0, 2, {0, 1}, {-1, -2}},
      {2, 2, {0, 2}, {10, 11}},
      {4, 3, {2, 3}, {12, 13, 14}},
  };
  for (const auto& c : cases) {
    const StoredWindow w = stored_window(2, c.offset, c.limit);
    EXPECT_EQ(std::pair(w.offset, w.limit), std::pair(c.window.offset, c.window.limit)) << c.offset << "+" << c.limit;
    model::Page<model::MessageSummary> stored;
    stored.total = 100;
    for (std::uint32_t i = 0; i < w.limit; ++i) stored.items.push_back(summary(10 + w.offset + i));
    auto page = drafts_folder_page(rows({-1, -2}), c.offset, c.limit, std::move(stored));
    std::vector<std::int64_t> ids;
    for (const auto& m : page.items) ids.push_back(m.id);
    EXPECT_EQ(ids, c.ids) << c.offset << "+" << c.limit;
    EXPECT_EQ(page.total, 102u);
  }
}

TEST_F(DraftOps, SendingQueuesOnceAndCountsEveryRowInTheEvent) {
  model::Draft none = draft({});
  none.account_id = 4242;  // refused before the account is looked up
  EXPECT_EQ(run(engine->compose_send(none)).error(), model::AppError::invalid("add at least one recipient"));

  auto first = run(engine->compose_send(draft()));
  ASSERT_TRUE(first) << first.error().message;
  fail_times(first->draft_id, 1);
  auto rx = engine->subscribe();
  model::Draft bcc_only = draft({});
  bcc_only.bcc = {model::Addr::make("", "hidden@example.com")};
  auto second = run(engine->compose_send(bcc_only));
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->account_id, account);
  const auto events = testing::drain(rx);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<backend::OutboxChanged>(events[0]), (backend::OutboxChanged{account, 2}));
  EXPECT_EQ(entry(second->draft_id).state, model::OutboxState::Queued);
  // A queued draft is closed: no longer reopened at start.
  EXPECT_TRUE(run(engine->drafts_open())->empty());
}

// Sending from the editor whose revision is behind the stored one goes as a save would: the
// other editor's version stays a draft, unsent, what is sent is a copy, and the other editor
// hears of it. Sending at the stored revision is no conflict.
TEST_F(DraftOps, ASendOverANewerVersionGoesAsACopyAndSaysSo) {
  auto made = run(engine->draft_save(draft()));
  ASSERT_TRUE(made) << made.error().message;
  model::Draft theirs = draft();
  theirs.id = made->id;
  theirs.revision = made->revision;
  theirs.text = "edited in the first window";
  auto saved_theirs = run(engine->draft_save(theirs));
  ASSERT_TRUE(saved_theirs) << saved_theirs.error().message;

  model::Draft mine = draft();
  mine.id = made->id;
  mine.revision = made->revision;
  mine.text = "sent from the second window";
  auto rx = engine->subscribe();
  auto sent = run(engine->compose_send(mine));
  ASSERT_TRUE(sent) << sent.error().message;
  EXPECT_NE(sent->draft_id, made->id);
  std::vector<backend::DraftConflict> conflicts;
  for (auto& ev : testing::drain(rx))
    if (auto* c = std::get_if<backend::DraftConflict>(&ev)) conflicts.push_back(*c);
  EXPECT_EQ(conflicts, (std::vector<backend::DraftConflict>{{account, made->id, sent->draft_id}}));

  auto kept = run(engine->draft_get(account, made->id));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->text, "edited in the first window");
  EXPECT_TRUE(kept->ui.open);
  EXPECT_EQ(run(engine->draft_get(account, sent->draft_id))->text, "sent from the second window");
  auto outbox = run(engine->outbox_list(account));
  ASSERT_TRUE(outbox);
  ASSERT_EQ(outbox->size(), 1u);
  EXPECT_EQ((*outbox)[0].draft_id, sent->draft_id);

  // The first editor sends its own version, at the revision it knows.
  theirs.revision = saved_theirs->revision;
  auto rx2 = engine->subscribe();
  auto sent_theirs = run(engine->compose_send(theirs));
  ASSERT_TRUE(sent_theirs) << sent_theirs.error().message;
  EXPECT_EQ(sent_theirs->draft_id, made->id);
  for (auto& ev : testing::drain(rx2)) EXPECT_FALSE(std::holds_alternative<backend::DraftConflict>(ev));
}

TEST_F(DraftOps, ResendingAFailedEntryKeepsItsAttempts) {
  auto queued = run(engine->compose_send(draft()));
  ASSERT_TRUE(queued);
  fail_times(queued->draft_id, 3);
  auto before = run(engine->draft_get(account, queued->draft_id));
  ASSERT_TRUE(before);
  model::Draft again = *before;
  ASSERT_TRUE(run(engine->compose_send(again)));
  const model::OutboxEntry e = entry(queued->draft_id);
  EXPECT_EQ(e.state, model::OutboxState::Queued);
  EXPECT_EQ(e.attempts, 3u);
  EXPECT_EQ(e.error, std::nullopt);
  EXPECT_EQ(e.next_attempt, std::nullopt);
  EXPECT_EQ(run(engine->draft_get(account, queued->draft_id))->revision, before->revision + 1);
  EXPECT_EQ(run(engine->outbox_list(account))->size(), 1u);
}

TEST_F(DraftOps, AQueuedDraftCannotBeDeletedAndClosingLeavesIt) {
  auto queued = run(engine->compose_send(draft()));
  ASSERT_TRUE(queued);
  EXPECT_EQ(run(engine->draft_delete(account, queued->draft_id)).error(),
            model::AppError::invalid("draft is in the outbox"));
  EXPECT_TRUE(run(engine->draft_close(account, queued->draft_id, false)));
  EXPECT_EQ(run(engine->outbox_list(account))->size(), 1u);
  EXPECT_TRUE(run(engine->draft_delete(account, 12345)));

  auto plain = run(engine->draft_save(draft()));
  ASSERT_TRUE(plain);
  EXPECT_TRUE(run(engine->draft_delete(account, plain->id)));
  EXPECT_EQ(run(engine->draft_get(account, plain->id)).error().kind, model::ErrorKind::Notfound);
}

TEST_F(DraftOps, RetryAndCancelFollowTheEntryState) {
  auto a = run(engine->compose_send(draft()));
  auto b = run(engine->compose_send(draft()));
  ASSERT_TRUE(a && b);
  fail_times(a->draft_id, 4);
  ASSERT_TRUE(run(engine->outbox_retry(account, a->draft_id)));
  const model::OutboxEntry e = entry(a->draft_id);
  EXPECT_EQ(e.state, model::OutboxState::Queued);
  EXPECT_EQ(e.attempts, 4u);
  EXPECT_EQ(e.error, std::nullopt);
  EXPECT_TRUE(run(engine->outbox_retry(account, 777)));
  EXPECT_EQ(run(engine->outbox_retry(4242, a->draft_id)).error(), account_not_found(4242));

  // An entry being sent is refused, with why, until its attempt began kManualSettleMs ago and
  // no upload of it runs (the user then decides: the mail may have gone); a failed one goes and
  // its draft stays.
  ASSERT_TRUE(store::update_outbox_state(st(), b->draft_id, model::OutboxState::Sending, std::nullopt, std::nullopt));
  const auto refused = [&](const model::Result<void>& r) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, model::ErrorKind::Invalid);
    EXPECT_NE(r.error().message.find("being sent"), std::string::npos) << r.error().message;
    EXPECT_EQ(entry(b->draft_id).state, model::OutboxState::Sending);
  };
  refused(run(engine->outbox_cancel(account, b->draft_id)));
  refused(run(engine->outbox_retry(account, b->draft_id)));
  ASSERT_TRUE(st().write(store::WriteQueue::Foreground, true, [&](store::Connection& c) -> model::Result<void> {
    if (!c.exec(fmt::format("UPDATE outbox SET sending_since = sending_since - {} WHERE draft_id = {}",
                            kManualSettleMs, b->draft_id))) {
      return model::fail(model::ErrorKind::Io, "update");
    }
    return {};
  }));
  engine->outbox_owner(account)->in_flight = b->draft_id;
  refused(run(engine->outbox_retry(account, b->draft_id)));
  engine->outbox_owner(account)->in_flight = 0;
  ASSERT_TRUE(run(engine->outbox_retry(account, b->draft_id)));
  EXPECT_EQ(entry(b->draft_id).state, model::OutboxState::Queued);
  EXPECT_EQ(entry(b->draft_id).sending_since, std::nullopt);
  fail_times(a->draft_id, 1);
  EXPECT_TRUE(run(engine->outbox_cancel(account, a->draft_id)));
  EXPECT_EQ(run(engine->outbox_list(account))->size(), 1u);
  EXPECT_TRUE(run(engine->draft_get(account, a->draft_id)));
  EXPECT_TRUE(run(engine->outbox_list(4242))->empty());
  EXPECT_EQ(run(engine->outbox_list(std::nullopt))->size(), 1u);
}

// Retry and cancel by hand of an attempt this process began wait on the steady clock: the wall
// clock moved back since does not hold the entry, nor does one moved forward free it early.
TEST_F(DraftOps, RetryByHandWaitsOnTheSteadyClockWhateverTheWallClockDoes) {
  struct Case {
    const char* name;
    std::int64_t began_ago, wall_moved;
    bool allowed;
  };
  const std::int64_t day = 86400000;
  for (const Case& c : {Case{"began long enough ago, wall clock set back a day", kManualSettleMs, -day, true},
                        Case{"just begun, wall clock set forward a day", 0, day, false}}) {
    SCOPED_TRACE(c.name);
    auto q = run(engine->compose_send(draft()));
    ASSERT_TRUE(q);
    ASSERT_TRUE(store::update_outbox_state(st(), q->draft_id, model::OutboxState::Sending, std::nullopt, std::nullopt));
    engine->outbox_owner(account)->attempt_began(q->draft_id, steady_now_ms() - c.began_ago);
    // The stamp as a clock now moved by `wall_moved` reads it.
    ASSERT_TRUE(st().write(store::WriteQueue::Foreground, true, [&](store::Connection& conn) -> model::Result<void> {
      if (!conn.exec(fmt::format("UPDATE outbox SET sending_since = sending_since - {} WHERE draft_id = {}",
                                 c.wall_moved, q->draft_id))) {
        return model::fail(model::ErrorKind::Io, "update");
      }
      return {};
    }));
    auto r = run(engine->outbox_retry(account, q->draft_id));
    EXPECT_EQ(static_cast<bool>(r), c.allowed) << (r ? "" : r.error().message);
    EXPECT_EQ(entry(q->draft_id).state, c.allowed ? model::OutboxState::Queued : model::OutboxState::Sending);
  }
}

// A file is named and typed after the name given with it, else after its own name.
TEST_F(DraftOps, AttachingAFileTakesItsTypeAndNamesInlineParts) {
  auto saved = run(engine->draft_save(draft()));
  ASSERT_TRUE(saved);
  struct Case {
    std::string file;
    bool inline_;
    std::string mime;
    std::optional<std::string> given;
    std::string name;
  };
  for (const Case& c : std::vector<Case>{
           {"Report.PDF", false, "application/pdf", std::nullopt, "Report.PDF"},
           {"notes.md", false, "application/octet-stream", "", "notes.md"},
           {"pic.png", true, "image/png", std::nullopt, "pic.png"},
           {"morvane-contact-1-7-0a1b.vcf", false, "text/vcard", "Zoë Ünlü-Test.vcf", "Zoë Ünlü-Test.vcf"},
           {"upload-3.tmp", false, "application/pdf", "../up/Plan.pdf", "Plan.pdf"}}) {
    SCOPED_TRACE(c.file);
    const auto path = dir.path() / c.file;
    std::ofstream(path) << "bytes of " << c.file;
    model::DraftAttachmentSource src{model::DraftAttachmentSource::Path{path.string(), c.inline_, c.given}};
    auto att = run(engine->draft_attach(account, saved->id, src));
    ASSERT_TRUE(att) << att.error().message;
    EXPECT_EQ(att->name, c.name);
    EXPECT_EQ(att->mime, c.mime);
    EXPECT_EQ(att->inline_, c.inline_);
    if (c.inline_) {
      ASSERT_TRUE(att->content_id);
      EXPECT_TRUE(att->content_id->starts_with("k" + std::to_string(saved->id) + "."));
      EXPECT_TRUE(att->content_id->ends_with("@morvane"));
    } else {
      EXPECT_EQ(att->content_id, std::nullopt);
    }
  }
  auto got = run(engine->draft_get(account, saved->id));
  ASSERT_TRUE(got);
  ASSERT_EQ(got->attachments.size(), 5u);
  EXPECT_EQ(got->attachments[3].name, "Zoë Ünlü-Test.vcf");
  ASSERT_TRUE(run(engine->draft_detach(account, saved->id, got->attachments[0].id)));
  EXPECT_EQ(run(engine->draft_get(account, saved->id))->attachments.size(), 4u);
  // The blob address of a draft attachment names the draft negated: its stored bytes, for this
  // draft only.
  const auto kept = got->attachments[1];
  auto blob = run(engine->attachment_path(account, -saved->id, kept.id));
  ASSERT_TRUE(blob) << blob.error().message;
  std::ifstream in(*blob, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "bytes of " + kept.name);
  auto other = run(engine->draft_save(draft()));
  ASSERT_TRUE(other);
  for (std::int64_t message : {-other->id, -(saved->id + 1000), std::numeric_limits<std::int64_t>::min()}) {
    SCOPED_TRACE(message);
    auto none = run(engine->attachment_path(account, message, kept.id));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind, model::ErrorKind::Notfound);
  }
  model::DraftAttachmentSource missing{model::DraftAttachmentSource::Path{(dir.path() / "nope").string(), false, std::nullopt}};
  EXPECT_EQ(run(engine->draft_attach(account, saved->id, missing)).error().kind, model::ErrorKind::Io);
}

}  // namespace
}  // namespace morvane::engine
