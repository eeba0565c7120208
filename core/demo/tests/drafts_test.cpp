/*
 * Follows drafts through the mock backend: saving, attaching files, closing, sending, and the
 * outbox in between, with the folder counters and events that go with it. A stored draft can be
 * opened like a message under its negated id, so draft 7 is message -7, and its attachments are
 * served under that id too. Most tests run without latency, so a send goes through in one call;
 * the last two hold compose_send in its pause with a timer and then either abandon it or cancel
 * its outbox entry.
 */
#include <gtest/gtest.h>

#include <fstream>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "backend_fixture.hpp"
#include "morvane/demo/mock_backend.hpp"

namespace morvane::demo {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using model::ErrorKind;
using namespace std::chrono_literals;

struct Drafts : testing::BackendFixture {
  void SetUp() override {
    BackendFixture::SetUp();
    b->set_simulated_latency(0ns);
  }
  // Fills the file with size bytes of x. The temporary stream is closed at the end of its
  // statement, so the file is complete on disk before its path is returned.
  fs::path file_of(std::string name, std::size_t size) {
    fs::path p = dir / name;
    std::ofstream(p, std::ios::binary) << std::string(size, 'x');
    return p;
  }
  static model::Draft draft_to(std::string email) {
    model::Draft d;
    d.account_id = 1;
    d.to.push_back(model::Addr::make("", email));
    d.subject = "Hello";
    d.ui.open = true;
    return d;
  }
  model::Draft stored(std::int64_t id) { return *run(b->draft_get(1, id)); }
  std::int64_t sent_folder() {
    // Both returns must be std::int64_t for the lambda's return type to be deduced. A result of 0
    // means there is no such folder.
    return b->with_state([](MockState& s) {
      for (const auto& f : s.accounts[0].folders)
        if (f.kind == model::FolderKind::Sent) return f.id;
      return std::int64_t{0};
    });
  }
  model::Folder folder(std::int64_t id) {
    auto list = run(b->folders_list(1));
    for (const auto& f : *list)
      if (f.id == id) return f;
    return {};
  }
};

// A saved draft is a row of the Drafts folder, before its messages, until it is sent or deleted.
TEST_F(Drafts, ASavedDraftIsListedInTheDraftsFolder) {
  const std::int64_t drafts = b->with_state([](MockState& s) {
    for (const auto& f : s.accounts[0].folders)
      if (f.kind == model::FolderKind::Drafts) return f.id;
    return std::int64_t{0};
  });
  ASSERT_NE(drafts, 0);
  const auto page = [&](std::uint32_t offset = 0) {
    model::MessagesPageReq req{1, drafts, {model::SortField::Subject, model::SortDir::Asc}, offset, 50};
    return *run(b->messages_page(req));
  };
  const model::Page<model::MessageSummary> before = page();
  model::Draft d = draft_to("bob@example.com");
  d.subject = "Re: rack plan";
  d.text = "Fine by me";
  auto saved = run(b->draft_save(d));
  ASSERT_TRUE(saved);
  auto after = page();
  EXPECT_EQ(after.total, before.total + 1);
  ASSERT_FALSE(after.items.empty());
  EXPECT_EQ(after.items[0].id, -saved->id);
  EXPECT_EQ(after.items[0].subject, "Re: rack plan");
  EXPECT_EQ(after.items[0].to_preview, "bob@example.com");
  EXPECT_EQ(after.items[0].folder_id, drafts);
  // The offset counts draft rows and messages as one list: skipping one row passes over the draft
  // and leaves the old page.
  EXPECT_EQ(page(1).items.size(), before.items.size());
  EXPECT_EQ(folder(drafts).total, before.total + 1);
  auto opened = run(b->message_get(1, -saved->id));
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->summary.subject, "Re: rack plan");
  EXPECT_EQ(opened->text, std::optional<std::string>("Fine by me"));
  // With the id set, the send uses up the stored draft, so its row and its count in the folder go
  // away together.
  d.id = saved->id;
  ASSERT_TRUE(run(b->compose_send(d)));
  EXPECT_EQ(page().total, before.total);
  EXPECT_EQ(folder(drafts).total, before.total);
}

TEST_F(Drafts, SavesGiveOneIdAndGrowingRevisionsAndKeepStoredAttachments) {
  auto d = draft_to("a@x.example");
  // The revision and the attachment sent in the draft are both ignored: the first save gives
  // revision 1, and the stored attachment list starts empty.
  d.revision = 77;
  d.attachments.push_back({5, "ignored", "text/plain", 3, false, std::nullopt});
  auto first = run(b->draft_save(d));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id, kFirstNextId + 1);
  EXPECT_EQ(first->revision, 1u);
  EXPECT_FALSE(first->conflict_copy_id);
  EXPECT_TRUE(stored(first->id).attachments.empty());

  auto file = file_of("notes.txt", 12);
  model::DraftAttachmentSource src{model::DraftAttachmentSource::Path{file.string(), true, std::nullopt}};
  auto att = run(b->draft_attach(1, first->id, src));
  ASSERT_TRUE(att);
  // d still carries the made-up attachment, yet the second save must keep the stored list with
  // just the attached file.
  d.id = first->id;
  auto second = run(b->draft_save(d));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->id, first->id);
  EXPECT_EQ(second->revision, 2u);
  EXPECT_GE(second->saved_at, first->saved_at);
  auto kept = stored(first->id);
  ASSERT_EQ(kept.attachments.size(), 1u);
  EXPECT_EQ(kept.attachments[0], *att);
  EXPECT_EQ(kept.subject, "Hello");

  // An id that no stored draft has is taken as given.
  auto foreign = draft_to("b@x.example");
  foreign.id = 42;
  auto third = run(b->draft_save(foreign));
  ASSERT_TRUE(third);
  EXPECT_EQ(third->id, 42);
  EXPECT_EQ(third->revision, 1u);
}

TEST_F(Drafts, SaveForAMissingAccountUsesUpTheNewId) {
  auto d = draft_to("a@x.example");
  d.account_id = 999;
  auto r = run(b->draft_save(d));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), model::AppError::not_found("account"));
  d.account_id = 1;
  // The refused save already took kFirstNextId + 1, so the next one gets + 2.
  EXPECT_EQ(run(b->draft_save(d))->id, kFirstNextId + 2);
}

TEST_F(Drafts, AttachFromFileAndFromStoredMessage) {
  auto id = run(b->draft_save(draft_to("a@x.example")))->id;
  auto file = file_of("plan.pdf", 321);
  model::DraftAttachmentSource inline_src{model::DraftAttachmentSource::Path{file.string(), true, std::nullopt}};
  auto a = run(b->draft_attach(1, id, inline_src));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->name, "plan.pdf");
  EXPECT_EQ(a->mime, "application/pdf");
  EXPECT_EQ(a->size, 321u);
  EXPECT_TRUE(a->inline_);
  // The content id is built from the new attachment's id, so attachment 12 would get
  // att12@morvane. The plain attachment below gets none.
  EXPECT_EQ(a->content_id, "att" + std::to_string(a->id) + "@morvane");

  model::DraftAttachmentSource plain{model::DraftAttachmentSource::Path{file.string(), std::nullopt, std::nullopt}};
  auto p = run(b->draft_attach(1, id, plain));
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->inline_);
  EXPECT_FALSE(p->content_id);

  // Takes the first stored message with an attachment and copies both values out of the state. The
  // id 0 marks that none was found. The check below that the copy is not inline relies on this
  // sample attachment not being inline itself.
  auto [msg, source] = b->with_state([](MockState& s) {
    for (const auto& [mid, ex] : s.accounts[0].extras)
      if (!ex.attachments.empty()) return std::pair{mid, ex.attachments[0]};
    return std::pair{std::int64_t{0}, model::MessageAttachment{}};
  });
  ASSERT_NE(msg, 0);
  model::DraftAttachmentSource from_msg{model::DraftAttachmentSource::Message{msg, source.id}};
  auto m = run(b->draft_attach(1, id, from_msg));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->name, source.name);
  EXPECT_EQ(m->mime, source.mime);
  EXPECT_EQ(m->size, source.size);
  EXPECT_FALSE(m->inline_);
  EXPECT_FALSE(m->content_id);
  EXPECT_EQ(stored(id).attachments.size(), 3u);

  // Detaching an id the draft does not carry changes nothing; a real one goes.
  ASSERT_TRUE(run(b->draft_detach(1, id, 1)));
  EXPECT_EQ(stored(id).attachments.size(), 3u);
  ASSERT_TRUE(run(b->draft_detach(1, id, p->id)));
  auto left = stored(id).attachments;
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].id, a->id);
  EXPECT_EQ(left[1].id, m->id);
  // Three attaches and two detaches later the revision is still 1, so it counts saves and not
  // changes to the attachments.
  EXPECT_EQ(stored(id).revision, 1u);
}

// A file attached to a draft is served at the draft's address with its own type and bytes, also
// once the picked or staged file is gone; an attach that fails keeps no copy.
TEST_F(Drafts, AnAttachedFileIsServedAsItWasAttached) {
  auto id = run(b->draft_save(draft_to("a@x.example")))->id;
  const std::string bytes = "\x89PNG\r\n\x1a\nnot quite a picture";
  const fs::path picked = dir / "Dot.PNG";
  std::ofstream(picked, std::ios::binary) << bytes;
  model::DraftAttachmentSource src{model::DraftAttachmentSource::Path{picked.string(), true, std::nullopt}};
  auto a = run(b->draft_attach(1, id, src));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->mime, "image/png");
  // From here on the picked file is gone, so the bytes served below can only come from a copy made
  // while attaching.
  fs::remove(picked);
  auto served = run(b->attachment_path(1, -id, a->id));
  ASSERT_TRUE(served) << served.error().message;
  std::ifstream in(*served, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes);
  EXPECT_EQ(fs::status(*served).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  const fs::path other = file_of("notes.txt", 5);
  model::DraftAttachmentSource to_missing{model::DraftAttachmentSource::Path{other.string(), false, std::nullopt}};
  ASSERT_FALSE(run(b->draft_attach(1, id + 1000, to_missing)));
  // The copies of a draft lie under the account id and the negated draft id. A failed attach may
  // leave that directory behind, but nothing in it.
  const fs::path left = dir / "mock" / "1" / ("-" + std::to_string(id + 1000));
  EXPECT_TRUE(!fs::exists(left) || fs::is_empty(left)) << left;
}

// A file attached with a name (an exported contact in its temporary file) is named and typed
// after that name, and served under it.
TEST_F(Drafts, AFileAttachedWithANameTakesThatName) {
  auto id = run(b->draft_save(draft_to("a@x.example")))->id;
  // The file on disk ends in .txt, so text/vcard can only have come from the given name.
  const fs::path exported = file_of("morvane-contact-7.txt", 9);
  model::DraftAttachmentSource src{model::DraftAttachmentSource::Path{exported.string(), false, "Zoë Ünlü-Test.vcf"}};
  auto a = run(b->draft_attach(1, id, src));
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(a->name, "Zoë Ünlü-Test.vcf");
  EXPECT_EQ(a->mime, "text/vcard");
  EXPECT_EQ(stored(id).attachments.at(0).name, "Zoë Ünlü-Test.vcf");
  auto served = run(b->attachment_path(1, -id, a->id));
  ASSERT_TRUE(served) << served.error().message;
  EXPECT_EQ(fs::path(*served).filename(), "Zoë Ünlü-Test.vcf");
}

// A reply carries the message's inline picture into its draft: it stays inline there, so the
// quote can show the draft's copy.
TEST_F(Drafts, AMessagesInlinePictureStaysInlineInTheDraft) {
  auto id = run(b->draft_save(draft_to("a@x.example")))->id;
  auto [msg, logo] = b->with_state([](MockState& s) {
    for (const auto& [mid, ex] : s.accounts[0].extras)
      for (const auto& a : ex.attachments)
        if (a.inline_) return std::pair{mid, a};
    return std::pair{std::int64_t{0}, model::MessageAttachment{}};
  });
  ASSERT_NE(msg, 0) << "no message with an inline picture";
  model::DraftAttachmentSource src{model::DraftAttachmentSource::Message{msg, logo.id}};
  auto a = run(b->draft_attach(1, id, src));
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->inline_);
  EXPECT_EQ(a->mime, "image/png");
  // The draft's copy gets a content id of its own, made from its new id, so a quote has to refer
  // to that one and not to the message's.
  EXPECT_EQ(a->content_id, "att" + std::to_string(a->id) + "@morvane");
}

TEST_F(Drafts, AttachFailures) {
  auto id = run(b->draft_save(draft_to("a@x.example")))->id;
  // Holds the id counter before the failed attach. A file that cannot be read must take no id,
  // unlike the save for a missing account above.
  std::int64_t before = b->with_state([](MockState& s) { return s.next_id; });
  std::string missing = (dir / "nope.bin").string();
  model::DraftAttachmentSource src{model::DraftAttachmentSource::Path{missing, true, std::nullopt}};
  auto r = run(b->draft_attach(1, id, src));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Io);
  // Searching backwards from position 0 tests for a prefix. Only the path and the colon are fixed;
  // the text after them is left open.
  EXPECT_EQ(r.error().message.rfind(missing + ": ", 0), 0u) << r.error().message;
  EXPECT_EQ(b->with_state([](MockState& s) { return s.next_id; }), before);

  model::DraftAttachmentSource bad_msg{model::DraftAttachmentSource::Message{123, 4}};
  EXPECT_EQ(run(b->draft_attach(1, id, bad_msg)).error(), model::AppError::not_found("attachment"));
  auto file = file_of("a.txt", 1);
  model::DraftAttachmentSource ok{model::DraftAttachmentSource::Path{file.string(), false, std::nullopt}};
  EXPECT_EQ(run(b->draft_attach(1, 555, ok)).error(), model::AppError::not_found("draft"));
  EXPECT_EQ(run(b->draft_attach(999, id, ok)).error(), model::AppError::not_found("account"));
  EXPECT_TRUE(stored(id).attachments.empty());
}

TEST_F(Drafts, CloseKeepHidesFromOpenListButKeepsTheDraft) {
  EXPECT_TRUE(run(b->drafts_open())->empty());
  auto a = run(b->draft_save(draft_to("a@x.example")))->id;
  auto c = run(b->draft_save(draft_to("c@x.example")))->id;
  auto closed = draft_to("z@x.example");
  closed.ui.open = false;
  ASSERT_TRUE(run(b->draft_save(closed)));
  EXPECT_EQ(run(b->drafts_open())->size(), 2u);

  // The last argument is keep: true clears ui.open and leaves the draft stored, false removes it.
  ASSERT_TRUE(run(b->draft_close(1, a, true)));
  auto open = run(b->drafts_open());
  ASSERT_EQ(open->size(), 1u);
  EXPECT_EQ((*open)[0].id, c);
  EXPECT_FALSE(stored(a).ui.open);

  ASSERT_TRUE(run(b->draft_close(1, c, false)));
  EXPECT_EQ(run(b->draft_get(1, c)).error(), model::AppError::not_found("draft"));
  ASSERT_TRUE(run(b->draft_delete(1, a)));
  EXPECT_EQ(run(b->draft_get(1, a)).error(), model::AppError::not_found("draft"));
  // Missing drafts close and delete without complaint; missing accounts do not.
  EXPECT_TRUE(run(b->draft_close(1, 4242, true)));
  EXPECT_TRUE(run(b->draft_delete(1, 4242)));
  EXPECT_EQ(run(b->draft_delete(999, a)).error(), model::AppError::not_found("account"));
  EXPECT_EQ(run(b->draft_get(999, a)).error(), model::AppError::not_found("account"));
}

TEST_F(Drafts, SendAnnouncesTheOutboxThenTheSentFolder) {
  // Subscribed before the save and drained only after the send, so the count of three also shows
  // that saving and attaching announce nothing.
  auto rx = b->subscribe();
  std::int64_t sent = sent_folder();
  ASSERT_NE(sent, 0);
  auto before = folder(sent);
  auto source = b->with_state([](MockState& s) { return s.accounts[0].messages[3]; });

  auto d = draft_to("x@x.example");
  d.to.push_back(model::Addr::make("Ann Bee", "ann@x.example"));
  d.to.push_back(model::Addr{std::string(), "noname@x.example"});  // an empty name is still a name
  d.cc.push_back(model::Addr::make("", "cc@x.example"));
  d.bcc.push_back(model::Addr::make("", "hidden@x.example"));
  d.mode = model::ComposeMode::Reply;
  d.source_message_id = source.id;
  d.importance = model::Importance::High;
  std::string text;
  // 300 letters of two bytes make 600 bytes. The preview keeps the first 510, which is 255 whole
  // letters, so the cut does not split one.
  for (int i = 0; i < 300; ++i) text += "\xC3\xA4";  // two bytes each
  d.text = text;
  auto id = run(b->draft_save(d))->id;
  for (std::size_t size : {100, 200}) {
    auto f = file_of("f" + std::to_string(size), size);
    model::DraftAttachmentSource src{model::DraftAttachmentSource::Path{f.string(), size == 100, std::nullopt}};
    ASSERT_TRUE(run(b->draft_attach(1, id, src)));
  }
  // d itself lists no attachments. With its id set, the sent message takes the two stored with the
  // draft.
  d.id = id;
  auto q = run(b->compose_send(d));
  ASSERT_TRUE(q) << q.error().message;
  EXPECT_EQ(*q, (model::SendQueued{1, id}));

  auto ev = drain(rx);
  ASSERT_EQ(ev.size(), 3u);
  // The entry is counted in and out of the outbox before the sent folder is announced: 1, then 0,
  // then the folder. No event names the Drafts folder.
  EXPECT_EQ(std::get<backend::OutboxChanged>(ev[0]), (backend::OutboxChanged{1, 1}));
  EXPECT_EQ(std::get<backend::OutboxChanged>(ev[1]), (backend::OutboxChanged{1, 0}));
  EXPECT_EQ(std::get<backend::FolderChanged>(ev[2]), (backend::FolderChanged{1, sent}));

  auto after = folder(sent);
  EXPECT_EQ(after.total, before.total + 1);
  EXPECT_EQ(after.unread, before.unread);
  EXPECT_TRUE(run(b->outbox_list(std::nullopt))->empty());
  EXPECT_EQ(run(b->draft_get(1, id)).error(), model::AppError::not_found("draft"));

  auto [m, ex, answered] = b->with_state([&](MockState& s) {
    auto& a = s.accounts[0];
    model::LastVerb* v = nullptr;
    for (auto& msg : a.messages)
      if (msg.id == source.id && msg.last_verb) v = &*msg.last_verb;
    return std::tuple{a.messages.back(), a.extras.at(a.messages.back().id), v ? std::optional(*v) : std::nullopt};
  });
  EXPECT_EQ(m.folder_id, sent);
  EXPECT_EQ(m.key, std::to_string(m.id));
  EXPECT_EQ(m.from, own_address(sample_work_account()));
  // The first recipient has no name and shows its address; the third has an empty name, which is
  // shown as it is and leaves the trailing separator.
  EXPECT_EQ(m.to_preview, "x@x.example, Ann Bee, ");
  EXPECT_EQ(m.preview, text.substr(0, 510));
  // 1000 plus the attachments' 100 and 200. The 600 bytes of text are not counted.
  EXPECT_EQ(m.size, 1300u);
  EXPECT_TRUE(m.has_attachments);
  EXPECT_TRUE(m.read);
  EXPECT_EQ(m.importance, model::Importance::High);
  ASSERT_EQ(ex.attachments.size(), 2u);
  EXPECT_EQ(ex.attachments[0].name, "f100");
  EXPECT_EQ(ex.attachments[0].size, 100u);
  EXPECT_TRUE(ex.attachments[0].inline_);
  EXPECT_EQ(ex.attachments[1].name, "f200");
  EXPECT_FALSE(ex.attachments[1].inline_);
  // Opened from Sent Items: the cards, and each one's file.
  auto content = run(b->message_get(1, m.id));
  ASSERT_TRUE(content);
  EXPECT_EQ(content->attachments, ex.attachments);
  auto file = b->with_state([&](MockState& s) { return s.find_attachment(1, m.id, ex.attachments[1].id); });
  ASSERT_TRUE(file) << file.error().message;
  EXPECT_FALSE(file->file.empty());
  EXPECT_EQ(ex.cc.size(), 1u);
  EXPECT_EQ(ex.to.size(), 3u);
  EXPECT_EQ(ex.html_style, 1);
  EXPECT_EQ(answered, model::LastVerb::ReplyToSender);
}

TEST_F(Drafts, SendRefusesADraftWithoutRecipientsAndAcceptsBccOnly) {
  auto rx = b->subscribe();
  auto d = draft_to("x@x.example");
  d.to.clear();
  EXPECT_EQ(run(b->compose_send(d)).error(), model::AppError::invalid("add at least one recipient"));
  // A refused send announces nothing and stores nothing, so the recipients are checked before the
  // draft enters the outbox.
  EXPECT_TRUE(drain(rx).empty());
  EXPECT_TRUE(run(b->drafts_open())->empty());

  d.bcc.push_back(model::Addr::make("", "hidden@x.example"));
  ASSERT_TRUE(run(b->compose_send(d)));
  auto [m, ex] = b->with_state([](MockState& s) {
    auto& a = s.accounts[0];
    return std::pair{a.messages.back(), a.extras.at(a.messages.back().id)};
  });
  // A recipient given only as bcc is enough to send but does not show in the preview.
  EXPECT_EQ(m.to_preview, "");
  EXPECT_EQ(m.preview, "");
  EXPECT_EQ(m.size, 1000u);
  EXPECT_FALSE(m.has_attachments);
  EXPECT_TRUE(ex.to.empty());
  EXPECT_TRUE(ex.cc.empty());
}

// A pause that ends only when the test opens the gate.
struct GatedSend : Drafts {
  // Never expires by itself; the wait ends only when it is cancelled, either through the timer or
  // through the coroutine.
  asio::steady_timer gate{ctx, asio::steady_timer::time_point::max()};
  void SetUp() override {
    Drafts::SetUp();
    b->set_simulated_latency(1h);
    // Ignores the requested hour. True lets the send go on, false reports that it was abandoned.
    b->set_sleep([this](std::chrono::nanoseconds) -> asio::awaitable<bool> {
      boost::system::error_code ec;
      auto token = asio::redirect_error(asio::use_awaitable, ec);
      // Both ways of ending the wait give the same error, so ec only keeps it from being thrown.
      // The coroutine's cancellation state tells them apart: cancelling the timer alone leaves it
      // at none.
      co_await gate.async_wait(token);
      auto cs = co_await asio::this_coro::cancellation_state;
      co_return cs.cancelled() == asio::cancellation_type::none;
    });
  }
};

TEST_F(GatedSend, SendAbandonedDuringItsWaitLeavesAQueuedEntry) {
  auto d = draft_to("x@x.example");
  asio::cancellation_signal cancel;
  // Stays empty while the send is paused. The coroutine holds this and d by reference, so it has
  // to finish before the test returns.
  std::optional<Result<model::SendQueued>> out;
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    auto r = co_await b->compose_send(d);
    out.emplace(std::move(r));
  }, asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  while (ctx.poll()) {
  }
  ASSERT_FALSE(out);
  // A coroutine started by co_spawn reacts to terminal cancellation by default, and not to the
  // weaker kinds.
  cancel.emit(asio::cancellation_type::terminal);
  // run() returns at once on a stopped context, so the context is restarted first in case the
  // polling stopped it.
  ctx.restart();
  ctx.run();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->error(), model::AppError::cancelled());

  auto list = run(b->outbox_list(1));
  ASSERT_EQ(list->size(), 1u);
  auto entry = (*list)[0];
  EXPECT_EQ(entry.subject, "Hello");
  EXPECT_EQ(entry.state, model::OutboxState::Queued);
  EXPECT_EQ(entry.attempts, 0u);
  EXPECT_TRUE(run(b->outbox_list(999))->empty());
  ASSERT_TRUE(run(b->outbox_retry(1, entry.draft_id)));
  EXPECT_EQ(run(b->outbox_list(std::nullopt))->size(), 1u);
  EXPECT_EQ(run(b->outbox_retry(1, 4242)).error(), model::AppError::not_found("outbox item"));
  EXPECT_EQ(run(b->outbox_cancel(1, 4242)).error(), model::AppError::not_found("outbox item"));

  ASSERT_TRUE(run(b->outbox_cancel(1, entry.draft_id)));
  EXPECT_TRUE(run(b->outbox_list(1))->empty());
  // Cancelling turns the entry back into a draft, closed and at revision 1, although the test
  // never saved the draft itself.
  auto back = stored(entry.draft_id);
  EXPECT_FALSE(back.ui.open);
  EXPECT_EQ(back.revision, 1u);
}

TEST_F(GatedSend, OutboxCancelDuringTheWaitFailsTheSend) {
  auto d = draft_to("x@x.example");
  // Taken before the send, so that the last check can show that no copy reached the account's
  // messages.
  std::int64_t messages = b->with_state([](MockState& s) { return std::ssize(s.accounts[0].messages); });
  std::optional<Result<model::SendQueued>> out;
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    auto r = co_await b->compose_send(d);
    out.emplace(std::move(r));
  }, asio::detached);
  while (ctx.poll()) {
  }
  ASSERT_FALSE(out);
  auto list = b->with_state([](MockState& s) { return s.outbox_list(1); });
  ASSERT_EQ(list.size(), 1u);
  ASSERT_TRUE(b->with_state([&](MockState& s) { return s.outbox_cancel(1, list[0].draft_id); }));
  // Ends the pause without cancelling the coroutine, so the sleep returns true and the send
  // resumes as normal. It then finds its entry gone and fails with not_found instead of
  // delivering.
  gate.cancel();
  ctx.restart();
  ctx.run();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->error(), model::AppError::not_found("outbox item"));
  EXPECT_FALSE(stored(list[0].draft_id).ui.open);
  EXPECT_EQ(b->with_state([](MockState& s) { return std::ssize(s.accounts[0].messages); }), messages);
}

}  // namespace
}  // namespace morvane::demo
