/*
 * Runs the search task on an io_context with replaceable pauses and checks the order of batches,
 * events and pauses, and how a search ends. The fixture's start registers a token as the current
 * search, plans the query and spawns the task, while drain spawns a reader for its stream. Nothing
 * moves until a test polls or runs the context, so a test can stop between two steps and look at
 * the state. Tasks and readers run on the test's own thread, which is why the shared vectors need
 * no lock.
 */
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "morvane/demo/search_task.hpp"

namespace morvane::demo {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A clock that only records: every pause ends at once.
struct RecordingClock {
  std::vector<std::chrono::nanoseconds> pauses;
  // The returned function keeps a pointer to this clock, so the clock has to outlive the task that
  // pauses on it.
  SleepFn fn() {
    return [this](std::chrono::nanoseconds d) -> asio::awaitable<bool> {
      pauses.push_back(d);
      // Posting gives the context a turn, so a waiting reader can run between two batches even
      // though no time passes.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      co_return true;
    };
  }
};

// Real pauses, long enough that a loaded machine still polls the first batch out before the
// pause ends (the search's own pauses are a few milliseconds).
SleepFn held_sleep() {
  // The requested length is ignored in favour of 500ms. A cancelled wait arrives as an error code
  // instead of an exception and turns into false, meaning that the pause was cut short.
  return [](std::chrono::nanoseconds) -> asio::awaitable<bool> {
    asio::steady_timer t(co_await asio::this_coro::executor, 500ms);
    auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  };
}

// The ended flag tells a closed stream from one that is merely quiet for now.
struct Drained {
  std::vector<model::SearchBatch> batches;
  bool ended = false;
};

// The reader keeps references to the stream and the output, so both must live until it has
// finished.
void drain(asio::io_context& ctx, SearchStream& s, Drained& out) {
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    while (auto b = co_await s.batches.recv()) out.batches.push_back(std::move(*b));
    out.ended = true;
  }, asio::detached);
}

struct SearchTask : ::testing::Test {
  asio::io_context ctx;
  MockState state = MockState::generate(0.02);  // 521 and 53 messages
  CurrentSearch current;
  std::vector<model::SearchBatch> events;
  BatchSink sink() {
    return [this](const model::SearchBatch& b) { events.push_back(b); };
  }
  SearchStream start(const model::SearchQuery& q, SleepFn sleep) {
    runtime::CancellationToken token;
    // Registering the new token cancels the one registered before it, which is how a second search
    // stops the first.
    current.replace(token);
    return spawn_search(ctx.get_executor(), token, plan_search(q, state.search_groups(q)), q.request_id, 3ms,
                        sink(), std::move(sleep));
  }
};

TEST_F(SearchTask, BatchesThenEndWithOnePauseAfterEach) {
  RecordingClock clock;
  model::SearchQuery q;
  q.request_id = 4;
  auto stream = start(q, clock.fn());
  EXPECT_EQ(stream.request_id, 4u);
  Drained d;
  drain(ctx, stream, d);
  ctx.run();
  ASSERT_TRUE(d.ended);
  std::vector<std::size_t> sizes;
  for (const auto& b : d.batches) sizes.push_back(b.items.size());
  // Account 1 delivers 200 of its 521 hits as four batches, account 2 all 53 as 50 and 3.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{50, 50, 50, 50, 50, 3}));
  for (std::size_t i = 0; i < d.batches.size(); ++i) EXPECT_EQ(d.batches[i].done, i + 1 == d.batches.size());
  EXPECT_EQ(events, d.batches);
  // The last batch is followed by a pause too, hence six pauses for six batches.
  EXPECT_EQ(clock.pauses, std::vector<std::chrono::nanoseconds>(6, 3ms));
}

TEST_F(SearchTask, ServerBatchComesAfterTheLongPause) {
  RecordingClock clock;
  model::SearchQuery q;
  q.server = true;
  q.account_id = 2;
  auto stream = start(q, clock.fn());
  Drained d;
  drain(ctx, stream, d);
  ctx.run();
  ASSERT_EQ(d.batches.size(), 3u);
  EXPECT_FALSE(d.batches[1].done);
  EXPECT_EQ(d.batches[2].source, model::SearchSource::Server);
  EXPECT_TRUE(d.batches[2].done);
  // Two local batches (50 and 3) have their short pauses, then the long one precedes the server
  // batch, after which there is none. The done mark moves to the server batch.
  EXPECT_EQ(clock.pauses, (std::vector<std::chrono::nanoseconds>{3ms, 3ms, 120ms}));
}

TEST_F(SearchTask, StopsAtEightUnreadBatches) {
  RecordingClock clock;
  model::SearchQuery q;
  q.account_id = 1;
  q.limit = 1000;  // 521 hits: 11 batches
  auto stream = start(q, clock.fn());
  // Runs handlers until none is ready. The restart is needed because a context that ran out of
  // work would ignore further polls.
  auto settle = [&] {
    ctx.restart();
    while (ctx.poll()) {
    }
  };
  settle();  // nobody reads: the task waits for room
  EXPECT_EQ(events.size(), 9u);  // the ninth went out as an event and waits to be queued
  // Taking one batch lets the waiting ninth into the queue; the task then emits the tenth and is
  // held up again.
  ASSERT_TRUE(stream.batches.try_recv());
  settle();
  EXPECT_EQ(events.size(), 10u);
  // Dropping the stream ends the task at its next send.
  { auto gone = std::move(stream.batches); }
  ctx.restart();
  ctx.run();
  // The task was waiting to queue the tenth batch, so an eleventh event would mean that it carried
  // on without a reader.
  EXPECT_EQ(events.size(), 10u);
}

TEST_F(SearchTask, SecondSearchCancelsTheFirst) {
  model::SearchQuery q1;
  q1.request_id = 1;
  auto first = start(q1, held_sleep());  // the first waits after its first batch
  Drained d1;
  drain(ctx, first, d1);
  // Polling does not wait for the timer, so the first search stays in its 500ms pause while the
  // second one starts.
  while (ctx.poll()) {
  }
  ASSERT_EQ(d1.batches.size(), 1u);
  ASSERT_FALSE(d1.ended);

  RecordingClock clock;
  model::SearchQuery q2;
  q2.request_id = 2;
  auto second = start(q2, clock.fn());
  Drained d2;
  drain(ctx, second, d2);
  ctx.run();
  EXPECT_TRUE(first.token.is_cancelled());
  // A cancelled search closes its stream without a batch marked done, so a reader has to accept
  // the end of the stream as a finish as well.
  EXPECT_TRUE(d1.ended);
  EXPECT_EQ(d1.batches.size(), 1u);
  for (const auto& b : d1.batches) EXPECT_FALSE(b.done);
  ASSERT_TRUE(d2.ended);
  EXPECT_EQ(d2.batches.size(), 6u);
  EXPECT_TRUE(d2.batches.back().done);
}

TEST_F(SearchTask, CancelThroughTheStreamHandle) {
  model::SearchQuery q;
  auto stream = start(q, held_sleep());
  Drained d;
  drain(ctx, stream, d);
  while (ctx.poll()) {
  }
  // The token in the stream handle shares its state with the task's, so the search ends after one
  // batch instead of six.
  stream.token.cancel();
  ctx.run();
  EXPECT_TRUE(d.ended);
  EXPECT_EQ(d.batches.size(), 1u);
}

}  // namespace
}  // namespace morvane::demo
