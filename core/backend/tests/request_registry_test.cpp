#include "morvane/backend/request_registry.hpp"

#include <exception>
#include <memory>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace morvane::backend {
namespace {

namespace asio = boost::asio;
using model::ErrorKind;
using model::Result;

void drain(asio::io_context& ctx) {
  ctx.restart();
  while (ctx.poll() > 0) {
  }
}

// An operation whose completion the test hands over: it runs until `finish` fires.
struct FakeOp {
  runtime::CancellationToken finish;
  int runs = 0;
  bool completed = false;

  asio::awaitable<Result<int>> op(int value) {
    ++runs;
    co_await finish.cancelled();
    completed = finish.is_cancelled();
    co_return value;
  }
};

struct Registry : ::testing::Test {
  asio::io_context ctx;
  RequestRegistry registry;

  std::shared_ptr<std::optional<Result<int>>> run(std::optional<std::uint64_t> id, asio::awaitable<Result<int>> op) {
    auto out = std::make_shared<std::optional<Result<int>>>();
    asio::co_spawn(ctx, registry.run(id, std::move(op)), [out](std::exception_ptr e, Result<int> r) {
      if (e) std::rethrow_exception(e);
      out->emplace(std::move(r));
    });
    return out;
  }
};

const Result<int> kCancelled = std::unexpected(model::AppError::cancelled());

TEST_F(Registry, CancelledBeforeTheFirstResumeTheOperationNeverRuns) {
  FakeOp fake;
  auto r = run(7, fake.op(1));
  ctx.run_one();  // registered; the operation's first turn is still queued
  EXPECT_TRUE(registry.cancel(7));
  drain(ctx);
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(**r, kCancelled);
  EXPECT_EQ((*r)->error().message, "cancelled");
  EXPECT_EQ(fake.runs, 0);
}

TEST_F(Registry, CancelAnswersTrueThenFalseAndAbandonsTheRunningOperation) {
  FakeOp fake;
  EXPECT_FALSE(registry.cancel(3));  // never registered
  auto r = run(3, fake.op(1));
  drain(ctx);
  EXPECT_EQ(fake.runs, 1);
  EXPECT_TRUE(registry.cancel(3));
  EXPECT_FALSE(registry.cancel(3));
  drain(ctx);
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(**r, kCancelled);
  EXPECT_FALSE(fake.completed);
}

TEST_F(Registry, TheSameIdTwiceCancelsTheFirstAndTheSecondOutlivesTheFirstsRelease) {
  FakeOp first, second;
  auto r1 = run(5, first.op(1));
  drain(ctx);
  auto r2 = run(5, second.op(2));
  drain(ctx);
  // The first ended at once and released its id; the entry is the second's.
  ASSERT_TRUE(r1->has_value());
  EXPECT_EQ(**r1, kCancelled);
  EXPECT_FALSE(r2->has_value());

  EXPECT_TRUE(registry.cancel(5));
  drain(ctx);
  ASSERT_TRUE(r2->has_value());
  EXPECT_EQ(**r2, kCancelled);
  EXPECT_FALSE(registry.cancel(5));
}

TEST_F(Registry, AResultReadyInTheSameTurnAsTheCancelIsReturned) {
  // Both orders within one turn: nothing runs between the two calls.
  for (bool cancel_first : {false, true}) {
    FakeOp fake;
    auto r = run(9, fake.op(42));
    drain(ctx);
    if (cancel_first) {
      EXPECT_TRUE(registry.cancel(9));
    }
    fake.finish.cancel();  // the operation's result is ready
    if (!cancel_first) {
      EXPECT_TRUE(registry.cancel(9));
    }
    drain(ctx);
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ(**r, Result<int>(42)) << "cancel first: " << cancel_first;
    EXPECT_FALSE(registry.cancel(9));
  }
}

TEST_F(Registry, ARequestThatFinishedOrHadNoIdCannotBeCancelled) {
  FakeOp with_id, without_id;
  auto r1 = run(11, with_id.op(1));
  auto r2 = run(std::nullopt, without_id.op(2));
  drain(ctx);
  EXPECT_FALSE(registry.cancel(0));  // the request without an id is not under any id
  with_id.finish.cancel();
  drain(ctx);
  EXPECT_EQ(**r1, Result<int>(1));
  EXPECT_FALSE(registry.cancel(11));  // released when it finished
  EXPECT_FALSE(r2->has_value());
  without_id.finish.cancel();
  drain(ctx);
  EXPECT_EQ(**r2, Result<int>(2));
}

}  // namespace
}  // namespace morvane::backend
