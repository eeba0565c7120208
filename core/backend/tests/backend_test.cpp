/*
 * Checks the Backend defaults, the FakeBackend the other tests rely on, and the fake together with
 * RequestRegistry. The tests run on one thread: start() spawns an operation on an io_context and
 * returns a slot for its result, and nothing moves until drain() runs the context. An empty slot
 * therefore means that the operation has not finished.
 */
#include "morvane/backend/backend.hpp"

#include <exception>
#include <memory>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "morvane/backend/request_registry.hpp"
#include "morvane/backend/testing/fake_backend.hpp"
#include "morvane/runtime/broadcast.hpp"

namespace morvane::backend {
namespace {

namespace asio = boost::asio;
using model::ErrorKind;
using model::Result;
using testing::FakeBackend;

// A context that ran out of work is stopped, and poll() would return 0 at once without the
// restart. The loop ends when no handler is ready, so a held operation stays suspended and does
// not block the test.
void drain(asio::io_context& ctx) {
  ctx.restart();
  while (ctx.poll() > 0) {
  }
}

// The completion handler shares ownership of the slot, so either side may go first. An exception
// from the operation is rethrown out of poll() and fails the test there.
template <class T>
std::shared_ptr<std::optional<Result<T>>> start(asio::io_context& ctx, Op<T> op) {
  auto out = std::make_shared<std::optional<Result<T>>>();
  asio::co_spawn(ctx, std::move(op), [out](std::exception_ptr e, Result<T> r) {
    if (e) std::rethrow_exception(e);
    out->emplace(std::move(r));
  });
  return out;
}

TEST(Backend, PhotoDefaultsFailAtOnceWithNotfoundPhoto) {
  asio::io_context ctx;
  FakeBackend fake;
  Backend& backend = fake;
  auto contact = start(ctx, backend.contact_photo(1, 2));
  auto gal = start(ctx, backend.gal_photo("someone@example.org"));
  drain(ctx);
  for (auto* r : {&contact, &gal}) {
    // The outer optional says that the operation finished, the inner result whether it succeeded.
    ASSERT_TRUE((*r)->has_value());
    ASSERT_FALSE((*r)->value().has_value());
    EXPECT_EQ((*r)->value().error(), model::AppError::make(ErrorKind::Notfound, "photo"));
  }
  EXPECT_TRUE(fake.calls().empty());  // nothing else was done
}

TEST(Backend, AnOperationDoesNothingUntilAwaited) {
  asio::io_context ctx;
  FakeBackend fake;
  int handled = 0;
  fake.on_sync_now = [&](std::optional<std::int64_t>) -> Result<void> {
    ++handled;
    return {};
  };
  {
    // Destroying an Op that was not awaited frees its coroutine without running the body.
    auto pending = fake.sync_now(std::nullopt);  // made, then abandoned unawaited
  }
  auto pending = fake.sync_now(4);
  drain(ctx);
  EXPECT_TRUE(fake.calls().empty());
  EXPECT_EQ(handled, 0);

  auto r = start(ctx, std::move(pending));
  drain(ctx);
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(fake.calls(), std::vector<std::string>{"sync_now"});
  ASSERT_TRUE(r->has_value());
  EXPECT_TRUE(r->value().has_value());
}

TEST(Backend, FakeAnswersWithItsScriptAndReportsWhatIsNot) {
  asio::io_context ctx;
  FakeBackend fake;
  fake.on_outbox_list = [](std::optional<std::int64_t> account) -> Result<std::vector<model::OutboxEntry>> {
    model::OutboxEntry e;
    // Maps an absent account to -1, so the test can tell that nullopt reached the handler.
    e.account_id = account.value_or(-1);
    return std::vector<model::OutboxEntry>{e};
  };
  auto all = start(ctx, fake.outbox_list(std::nullopt));
  auto one = start(ctx, fake.outbox_list(6));
  auto unscripted = start(ctx, fake.account_list());
  drain(ctx);
  EXPECT_EQ((*all)->value().at(0).account_id, -1);
  EXPECT_EQ((*one)->value().at(0).account_id, 6);
  EXPECT_EQ((*unscripted)->error(), model::AppError::make(ErrorKind::Invalid, "fake backend: account_list not scripted"));
  EXPECT_EQ(fake.calls(), (std::vector<std::string>{"outbox_list", "outbox_list", "account_list"}));
}

TEST(Backend, EachSubscriberGetsEveryLaterEventInOrder) {
  FakeBackend fake;
  EXPECT_EQ(fake.emit(FoldersChanged{1}), 0u);  // nobody listens: lost
  auto a = fake.subscribe();
  fake.emit(FoldersChanged{2});
  // b joins after FoldersChanged{2}, so it gets only the MailNew, while a gets both.
  auto b = fake.subscribe();
  fake.emit(MailNew{2, 3, {7}});

  EXPECT_EQ(a.try_recv(), CoreEvent(FoldersChanged{2}));
  EXPECT_EQ(a.try_recv(), CoreEvent(MailNew{2, 3, {7}}));
  EXPECT_EQ(b.try_recv(), CoreEvent(MailNew{2, 3, {7}}));
  EXPECT_EQ(b.try_recv().error().kind, runtime::RecvError::Empty);
}

TEST(Backend, AHeldOperationCancelledThroughTheRegistryNeverAnswers) {
  asio::io_context ctx;
  FakeBackend fake;
  RequestRegistry registry;
  bool saved = false;
  fake.on_settings_set = [&](model::Settings) -> Result<void> {
    saved = true;
    return {};
  };
  fake.hold(runtime::CancellationToken());
  auto r = start(ctx, registry.run<void>(17, fake.settings_set(model::Settings{})));
  // Runs the operation up to the gate: it is logged, but its handler has not been called.
  drain(ctx);
  EXPECT_EQ(fake.calls(), std::vector<std::string>{"settings_set"});
  EXPECT_TRUE(registry.cancel(17));
  drain(ctx);
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->error().kind, ErrorKind::Cancelled);
  // Opening the gate after the cancel shows that the abandoned operation does not go on to save.
  fake.release_hold();
  drain(ctx);
  EXPECT_FALSE(saved);
}

}  // namespace
}  // namespace morvane::backend
