/*
 * Exercises a bounded channel from both ends: senders try, suspend in a coroutine or block a
 * thread, while a single receiver polls or awaits. The end of the stream is driven by ownership,
 * so the scopes in these tests matter: the receiver finishes when the last sender is destroyed,
 * and senders fail once the receiver is. The last test runs blocking threads against a coroutine
 * on a real Runtime.
 */
#include "morvane/runtime/channel.hpp"

#include <future>
#include <map>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "morvane/runtime/runtime.hpp"
#include "test_util.hpp"

namespace morvane::runtime {
namespace {

namespace asio = boost::asio;
using testing::drain;
using testing::start;

// Collects until recv() yields an empty optional, which it does once the senders are gone and the
// queue is drained. rx is held by reference, so the receiver has to outlive the coroutine.
asio::awaitable<std::vector<int>> recv_all(ChannelReceiver<int>& rx) {
  std::vector<int> out;
  while (auto v = co_await rx.recv()) out.push_back(*v);
  co_return out;
}

TEST(Channel, DeliversInOrderAndEndsWhenEverySenderIsGone) {
  asio::io_context ctx;
  auto [tx, rx] = make_channel<int>(64);
  auto got = start(ctx, recv_all(rx));
  {
    // tx2 and `moved` die at the closing brace and tx has been moved from, so no sender is left
    // when drain() runs. One that survived the block would keep recv_all suspended and `got`
    // empty.
    auto tx2 = tx;
    EXPECT_TRUE(tx.try_send(1));
    EXPECT_TRUE(tx2.try_send(2));
    auto moved = std::move(tx);
    EXPECT_TRUE(moved.try_send(3));
  }
  drain(ctx);
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, (std::vector<int>{1, 2, 3}));
}

TEST(Channel, AsyncSendWaitsForRoom) {
  asio::io_context ctx;
  auto [tx, rx] = make_channel<int>(1);
  EXPECT_TRUE(tx.try_send(1));
  EXPECT_FALSE(tx.try_send(2));  // full
  auto sent = start(ctx, tx.send(2));
  drain(ctx);
  EXPECT_FALSE(sent->has_value());  // suspended: no room

  // Taking 1 frees the single slot, but the suspended send completes only when the drain runs its
  // continuation.
  EXPECT_EQ(rx.try_recv(), 1);
  drain(ctx);
  ASSERT_TRUE(sent->has_value());
  EXPECT_TRUE(**sent);
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_EQ(rx.try_recv(), std::nullopt);
}

TEST(Channel, DroppingTheReceiverFreesBlockedSendersDropsQueuedItemsAndFiresTheToken) {
  asio::io_context ctx;
  CancellationToken search_token;
  auto [tx, rx_] = make_channel<std::shared_ptr<int>>(2, search_token);
  // On the heap so that rx.reset() can end the receiver's life in mid-test while tx stays alive.
  auto rx = std::make_unique<ChannelReceiver<std::shared_ptr<int>>>(std::move(rx_));

  auto queued = std::make_shared<int>(1);
  // The channel gets the sole strong reference, so expiry after rx.reset() proves that the queue
  // was emptied although a sender still exists.
  std::weak_ptr<int> watch = queued;
  ASSERT_TRUE(tx.try_send(std::move(queued)));
  ASSERT_TRUE(tx.try_send(std::make_shared<int>(2)));

  // One sender blocked on a plain thread, one suspended in a coroutine.
  std::promise<bool> blocked_result;
  std::thread blocked([&, tx = tx] () mutable { blocked_result.set_value(tx.send_blocking(std::make_shared<int>(3))); });
  auto suspended = start(ctx, tx.send(std::make_shared<int>(4)));
  drain(ctx);
  auto fut = blocked_result.get_future();
  // Two items fill the capacity of 2, so silence for 50 ms is read as blocked. A thread that got
  // going late would not upset the later checks: send_blocking also returns false on a closed
  // channel.
  EXPECT_EQ(fut.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_FALSE(suspended->has_value());
  EXPECT_FALSE(tx.token().is_cancelled());

  rx.reset();
  EXPECT_EQ(fut.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(fut.get());
  blocked.join();
  drain(ctx);
  ASSERT_TRUE(suspended->has_value());
  EXPECT_FALSE(**suspended);

  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(search_token.is_cancelled());
  EXPECT_TRUE(tx.token().is_cancelled());
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.try_send(std::make_shared<int>(5)));
  EXPECT_FALSE(tx.send_blocking(std::make_shared<int>(6)));
}

TEST(Channel, BlockingProducersFeedAnAsyncConsumerWithoutLossOrReordering) {
  constexpr int kProducers = 4, kItems = 2000;
  Runtime rt("morvane-test", 2, 1);
  auto [tx, rx] = make_channel<std::pair<int, int>>(64);
  std::promise<std::map<int, std::vector<int>>> result;
  // The lambda is passed uncalled, so co_spawn keeps the closure, and with it the reference to rx,
  // alive across suspensions.
  asio::co_spawn(
      rt.executor(),
      [&rx = rx]() -> asio::awaitable<std::map<int, std::vector<int>>> {
        std::map<int, std::vector<int>> seen;
        while (auto v = co_await rx.recv()) seen[v->first].push_back(v->second);
        co_return seen;
      },
      [&](std::exception_ptr, std::map<int, std::vector<int>> seen) { result.set_value(std::move(seen)); });
  {
    std::vector<std::jthread> producers;
    for (int p = 0; p < kProducers; ++p)
      producers.emplace_back([p, tx = tx]() mutable {
        for (int i = 0; i < kItems; ++i) ASSERT_TRUE(tx.send_blocking({p, i}));
      });
    // Destroyed before `producers`, whose jthreads then join, and the copies of tx go with their
    // threads. After the block no sender remains, which ends the consumer's loop and sets
    // `result`.
    auto last = std::move(tx);
  }
  auto fut = result.get_future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto seen = fut.get();
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kProducers));
  for (auto& [p, items] : seen) {
    ASSERT_EQ(items.size(), static_cast<std::size_t>(kItems)) << p;
    // Order is promised per producer: the items of one must read 0 to 1999, while those of
    // different producers may interleave freely.
    for (int i = 0; i < kItems; ++i) ASSERT_EQ(items[i], i) << p;
  }
}

}  // namespace
}  // namespace morvane::runtime
