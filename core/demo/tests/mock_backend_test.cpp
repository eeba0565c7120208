/*
 * Drives the mock backend through its coroutine operations and checks both what a caller gets back
 * and what subscribers are sent. A test starts an operation with run, then empties a receiver with
 * drain or looks into the shared state through with_state. Receivers have to be subscribed before
 * the operation under test, since earlier events are not kept for them. The simulated latency is
 * set to zero where waiting adds nothing, and to an hour where an operation has to be caught in
 * its pause.
 */
#include <gtest/gtest.h>

#include <fstream>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "backend_fixture.hpp"
#include "morvane/demo/mock_backend.hpp"

namespace morvane::demo {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Backend : testing::BackendFixture {
};

TEST_F(Backend, EventsReachOnlyReceiversThatExist) {
  ASSERT_TRUE(run(b->sync_now(1)));  // nobody listens: lost
  auto r1 = b->subscribe();
  auto r2 = b->subscribe();
  ASSERT_TRUE(run(b->sync_now(std::nullopt)));
  auto e1 = drain(r1);
  EXPECT_EQ(drain(r2), e1);
  // Two accounts give five events apiece, account 1 first. Index 7, for example, is account 2 with
  // done = (7 % 5) * 25 = 50 of 100.
  ASSERT_EQ(e1.size(), 10u);
  for (std::size_t i = 0; i < 10; ++i) {
    auto p = std::get<backend::SyncProgress>(e1[i]);
    EXPECT_EQ(p.account_id, i < 5 ? 1 : 2);
    EXPECT_EQ(p.done, (i % 5) * 25);
    EXPECT_EQ(p.total, 100u);
  }
  // Account 9 does not exist here: the call still succeeds, but publishes nothing.
  ASSERT_TRUE(run(b->sync_now(9)));
  EXPECT_TRUE(drain(r1).empty());
}

TEST_F(Backend, ChangesPublishFolderChangedAfterTheChange) {
  auto rx = b->subscribe();
  auto page = run(b->messages_page({1, 1, {}, 0, 2}));
  ASSERT_TRUE(page);
  std::vector<std::int64_t> ids{page->items[0].id, page->items[1].id};
  ASSERT_TRUE(run(b->messages_move({1, ids, 7})));
  auto ev = drain(rx);
  // A move touches two folders, so it publishes twice: the source folder 1 first, then the target
  // 7.
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(std::get<backend::FolderChanged>(ev[0]), (backend::FolderChanged{1, 1}));
  EXPECT_EQ(std::get<backend::FolderChanged>(ev[1]), (backend::FolderChanged{1, 7}));
  ASSERT_TRUE(run(b->messages_set_flags({1, {}, true, std::nullopt})));
  EXPECT_TRUE(drain(rx).empty());
  // With an empty id list, setting flags is silent, while a delete still publishes one event.
  ASSERT_TRUE(run(b->messages_delete({1, {}, false})));
  EXPECT_EQ(drain(rx).size(), 1u);
  ASSERT_TRUE(run(b->messages_junk({1, ids, true})));
  EXPECT_EQ(drain(rx).size(), 2u);
  // A move into an unknown folder must fail without an event, and must leave the two junked
  // messages where they are for the folder total below.
  auto bad = run(b->messages_move({1, ids, 10000002}));
  EXPECT_EQ(bad.error(), model::AppError::not_found("target folder"));
  EXPECT_TRUE(drain(rx).empty());
  auto folders = run(b->folders_list(1));
  EXPECT_EQ(folders->at(4).total, 2u + 2u);
}

TEST_F(Backend, FirstIdsAndAccounts) {
  b->set_simulated_latency(0ns);
  auto a = run(b->account_add({"new@x.example", "pw", {}, {}}));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->id, 100000001);
  // New ids count upwards by one, and both additions join the two generated accounts, which makes
  // four.
  EXPECT_EQ(run(b->account_add({"n2@x.example", "pw", {}, {}}))->id, 100000002);
  EXPECT_EQ(run(b->account_list())->size(), 4u);
  EXPECT_EQ(run(b->settings_get()).value(), model::Settings{});
  EXPECT_EQ(run(b->folders_list(5)).error(), model::AppError::not_found("account"));
}

TEST_F(Backend, WaitingOperationCancelledDuringItsPauseChangesNothing) {
  // An hour cannot pass during the test, so the operation can end only through the cancellation.
  b->set_simulated_latency(1h);
  asio::cancellation_signal cancel;
  bool finished = false;
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    // A named argument: GCC 12 mishandles temporaries that live across a co_await.
    model::AccountAdd req{"late@x.example", "pw", {}, {}};
    auto r = co_await b->account_add(std::move(req));
    EXPECT_EQ(r.error(), model::AppError::cancelled());
    finished = true;
  }, asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  // poll runs what is ready without waiting, which leaves the coroutine suspended in its pause.
  while (ctx.poll()) {
  }
  cancel.emit(asio::cancellation_type::terminal);
  // run would return at once on a stopped context, so that state is cleared first.
  ctx.restart();
  ctx.run();
  EXPECT_TRUE(finished);
  // Both the account count and the id counter are checked: a cancelled add must not use up an id
  // either.
  EXPECT_EQ(b->with_state([](MockState& s) { return s.accounts.size(); }), 2u);
  EXPECT_EQ(b->with_state([](MockState& s) { return s.next_id; }), kFirstNextId);
}

TEST_F(Backend, AttachmentSaveMovesThePlaceholder) {
  auto [msg, att] = b->with_state([](MockState& s) {
    for (const auto& m : s.accounts[0].messages)
      for (const auto& a : s.accounts[0].extras.at(m.id).attachments) return std::pair{m.id, a.id};
    // The pair type is spelled out so that both returns of the lambda deduce the same type. A zero
    // id means that no attachment was found, and the assertion below stops the test.
    return std::pair<std::int64_t, std::int64_t>{0, 0};
  });
  ASSERT_NE(msg, 0);
  auto dest = (dir / "out.bin").string();
  ASSERT_TRUE(run(b->attachment_save(1, msg, att, dest, backend::SaveMode::Replace)));
  EXPECT_TRUE(fs::exists(dest));
  auto again = (dir / "again.bin").string();
  // The first save moved the file away, so this one works only if the placeholder is produced
  // again.
  ASSERT_TRUE(run(b->attachment_save(1, msg, att, again, backend::SaveMode::NewName)));
  EXPECT_TRUE(fs::exists(again));
  auto missing = run(b->attachment_save(1, msg, att, (dir / "no" / "x").string(), backend::SaveMode::NewName));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, model::ErrorKind::Io);
  auto path = run(b->attachment_path(1, msg, att));
  ASSERT_TRUE(path);
  EXPECT_TRUE(fs::exists(*path));  // the failed save left the placeholder in place
  EXPECT_TRUE(run(b->attachment_fetch(1, msg, att)));
  EXPECT_EQ(run(b->attachment_fetch(1, msg, 999)).error(), model::AppError::not_found("attachment"));
}

TEST_F(Backend, SearchStreamsBatchesAndEvents) {
  b->set_simulated_latency(0ns);
  auto rx = b->subscribe();
  model::SearchQuery q;
  q.request_id = 12;
  q.account_id = 2;
  auto stream = run(b->search(q));
  ASSERT_TRUE(stream);
  std::vector<model::SearchBatch> got;
  // recv yields an empty value once the stream has ended, which ends the loop. The lambda is kept
  // in a variable because its coroutine reads the captures from it while running.
  auto collect = [&]() -> asio::awaitable<void> {
    while (auto batch = co_await stream->batches.recv()) got.push_back(std::move(*batch));
  };
  run(collect());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got.back().done);
  auto ev = drain(rx);
  ASSERT_EQ(ev.size(), 2u);
  // The batches also go out as events, in the same order as on the stream.
  EXPECT_EQ(std::get<model::SearchBatch>(ev[1]), got[1]);
}

TEST_F(Backend, ThroughTheInterface) {
  backend::Backend& api = *b;
  EXPECT_EQ(run(api.contact_photo(1, 500000)).error(), model::AppError::not_found("photo"));
  EXPECT_EQ(run(api.gal_photo("a@b")).error(), model::AppError::not_found("photo"));
  EXPECT_EQ(run(api.compose_send(model::Draft{})).error(), model::AppError::invalid("add at least one recipient"));
  // A default range does not have its end after its start, so it is refused.
  EXPECT_EQ(run(api.calendar_range({})).error(), model::AppError::invalid("end must be after start"));
  EXPECT_TRUE(run(api.pim_draft_list())->empty());
  auto about = run(api.app_about());
  EXPECT_EQ(about->git_commit, "mock");
  auto status = run(api.sync_status());
  EXPECT_EQ(status->accounts.size(), 2u);
}

}  // namespace
}  // namespace morvane::demo
