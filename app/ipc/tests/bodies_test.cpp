/*
 * Checks how or_cancel races an operation against the cancellation of its request. Each test
 * starts a body on an io_context that it steps by hand, so it decides in which order registration,
 * completion and cancellation happen. FakeOperation stands for the backend call, and
 * WindowRequests is the shared registry through which the tests cancel. An empty result slot means
 * that the body has not answered yet.
 */
#include "morvane/ipc/bodies.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace morvane::ipc {
namespace {

namespace asio = boost::asio;
using model::ErrorKind;
using model::Result;

// Runs all ready handlers without blocking. The restart is needed because an io_context that ran
// out of work stays stopped and would ignore new handlers.
void drain(asio::io_context& ctx) {
  ctx.restart();
  while (ctx.poll() > 0) {
  }
}

// A stand-in for one Backend operation: counts its calls and completes when the test says.
struct FakeOperation {
  // Used as a gate: cancelling this token lets the operation finish and does not cancel the
  // request.
  runtime::CancellationToken finish;
  int calls = 0;
  Result<int> outcome = 0;

  asio::awaitable<Result<int>> run(int value) {
    ++calls;
    co_await finish.cancelled();
    // Only an error in `outcome` matters; on success the caller's own value is returned.
    if (!outcome) co_return std::unexpected(outcome.error());
    co_return value;
  }
};

struct Bodies : ::testing::Test {
  asio::io_context ctx;
  WindowRequests requests;

  // Queues a body and returns the slot for its answer. Nothing runs until the context is stepped.
  // The fake is held by reference, so it must outlive the body.
  std::shared_ptr<std::optional<Result<int>>> start(std::string window,
                                                    std::optional<std::uint64_t> id,
                                                    FakeOperation& fake, int value) {
    auto out = std::make_shared<std::optional<Result<int>>>();
    RequestScope scope{&requests, std::move(window), id};
    asio::co_spawn(ctx,
                   or_cancel<int>(std::move(scope), [&fake, value] { return fake.run(value); }),
                   [out](std::exception_ptr e, Result<int> r) {
                     // Rethrown out of the context's run or poll call, so that an unexpected
                     // exception fails the test.
                     if (e) std::rethrow_exception(e);
                     out->emplace(std::move(r));
                   });
    return out;
  }
};

void expect_cancelled(const std::optional<Result<int>>& r) {
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error().kind, ErrorKind::Cancelled);
  EXPECT_EQ(r->error().message, "cancelled");
}

TEST_F(Bodies, CancelledBeforeTheFirstResumeNeverCallsTheBackend) {
  FakeOperation fake;
  auto r = start("main", 7, fake, 1);
  ctx.run_one();  // the body has registered; the operation has not had its turn
  EXPECT_TRUE(requests.cancel("main", 7));
  drain(ctx);
  expect_cancelled(*r);
  EXPECT_EQ(fake.calls, 0);
  EXPECT_EQ(requests.size(), 0u);
}

TEST_F(Bodies, CancelledWhileWaitingAnswersCancelled) {
  FakeOperation fake;
  auto r = start("main", 7, fake, 1);
  drain(ctx);
  EXPECT_EQ(fake.calls, 1);
  EXPECT_FALSE(r->has_value());
  EXPECT_TRUE(requests.cancel("main", 7));
  drain(ctx);
  expect_cancelled(*r);
  // The first cancel removed the entry, so a second one finds nothing.
  EXPECT_FALSE(requests.cancel("main", 7));
}

TEST_F(Bodies, TieGoesToTheResultOnlyWhenItIsAlreadyThere) {
  {
    // The operation finishes and the cancel lands in the same turn: the result stands.
    FakeOperation fake;
    auto r = start("main", 1, fake, 42);
    drain(ctx);
    // Both signals are given before any handler runs, so the order of these two lines is what the
    // test is about.
    fake.finish.cancel();
    requests.cancel("main", 1);
    drain(ctx);
    ASSERT_TRUE(r->has_value());
    ASSERT_TRUE(r->value().has_value());
    // **r is a Result, and comparing it with a plain int is true only if it holds that value.
    EXPECT_EQ(**r, 42);
  }
  {
    // Cancelled first, the operation would have finished a turn later: cancelled.
    FakeOperation fake;
    auto r = start("main", 2, fake, 42);
    drain(ctx);
    requests.cancel("main", 2);
    ctx.restart();
    // A single handler runs, which lets the cancellation take effect before the operation is
    // allowed to finish.
    ctx.run_one();
    fake.finish.cancel();
    drain(ctx);
    expect_cancelled(*r);
  }
  {
    // Completed earlier: a later cancel of the id finds nothing and changes nothing.
    FakeOperation fake;
    auto r = start("main", 3, fake, 5);
    drain(ctx);
    fake.finish.cancel();
    drain(ctx);
    EXPECT_FALSE(requests.cancel("main", 3));
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ(**r, 5);
  }
}

TEST_F(Bodies, WindowsUsingTheSameIdDoNotInterfere) {
  FakeOperation a, b;
  auto ra = start("main", 9, a, 1);
  auto rb = start("compose-2", 9, b, 2);
  drain(ctx);
  EXPECT_EQ(requests.size(), 2u);
  // Entries are keyed by window and id together, so this leaves request 9 of "main" waiting.
  EXPECT_TRUE(requests.cancel("compose-2", 9));
  drain(ctx);
  expect_cancelled(*rb);
  EXPECT_FALSE(ra->has_value());
  a.finish.cancel();
  drain(ctx);
  ASSERT_TRUE(ra->has_value());
  EXPECT_EQ(**ra, 1);
  EXPECT_EQ(requests.size(), 0u);
}

TEST_F(Bodies, SameWindowSameIdDisplacesTheEarlierRequest) {
  FakeOperation first, second;
  auto r1 = start("main", 4, first, 1);
  drain(ctx);
  // The earlier request is displaced when this body runs and registers itself, which happens in
  // the drain below.
  auto r2 = start("main", 4, second, 2);
  drain(ctx);
  expect_cancelled(*r1);
  EXPECT_FALSE(r2->has_value());
  EXPECT_EQ(requests.size(), 1u);  // the first one's release left the newer entry alone
  second.finish.cancel();
  drain(ctx);
  ASSERT_TRUE(r2->has_value());
  EXPECT_EQ(**r2, 2);
  EXPECT_EQ(requests.size(), 0u);
}

// A request without an id is never registered. Id 0 is an ordinary id and does not stand for
// "none", so cancelling it finds nothing.
TEST_F(Bodies, WithoutARequestIdNothingCancelsIt) {
  FakeOperation fake;
  auto r = start("main", std::nullopt, fake, 3);
  drain(ctx);
  EXPECT_EQ(requests.size(), 0u);
  EXPECT_FALSE(requests.cancel("main", 0));
  fake.finish.cancel();
  drain(ctx);
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(**r, 3);
}

TEST_F(Bodies, BackendErrorPassesThrough) {
  FakeOperation fake;
  fake.outcome =
      std::unexpected(model::AppError{ErrorKind::Conflict, "event changed on the server"});
  auto r = start("main", 8, fake, 0);
  drain(ctx);
  fake.finish.cancel();
  drain(ctx);
  ASSERT_TRUE(r->has_value());
  // The slot is filled but holds an error: the body did answer, and Conflict is not turned into
  // Cancelled.
  ASSERT_FALSE(r->value().has_value());
  EXPECT_EQ(r->value().error().kind, ErrorKind::Conflict);
  EXPECT_EQ(r->value().error().message, "event changed on the server");
}

TEST_F(Bodies, EntryIsFindableBeforeTheCallAnswers) {
  auto entry = requests.enter("main", 11);
  EXPECT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests.cancel("other", 11));
  EXPECT_TRUE(requests.cancel("main", 11));
  // The entry's token shares its state with the registry's copy, so it sees the cancel even though
  // the registry has dropped its own.
  EXPECT_TRUE(entry.token().is_cancelled());
}

}  // namespace
}  // namespace morvane::ipc
