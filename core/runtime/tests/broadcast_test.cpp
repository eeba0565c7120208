/*
 * Tests the broadcast channel, a bounded buffer in which each receiver keeps its own place:
 * falling behind, subscribing late and losing the sender. Most reads use try_recv(); where recv()
 * may have to suspend, start() launches it and its holder is checked after drain().
 */
#include "morvane/runtime/broadcast.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "test_util.hpp"

namespace morvane::runtime {
namespace {

namespace asio = boost::asio;
using testing::drain;
using testing::start;

TEST(Broadcast, ReceiverThatFellBehindIsToldHowManyItLostThenGetsTheRestInOrder) {
  asio::io_context ctx;
  BroadcastSender<int> tx(1024);
  auto rx = tx.subscribe();
  // send returns the number of receivers it reached, here one.
  for (int i = 0; i < 1100; ++i) EXPECT_EQ(tx.send(i), 1u);

  auto first = start(ctx, rx.recv());
  drain(ctx);
  ASSERT_TRUE(first->has_value());
  ASSERT_FALSE(first->value().has_value());
  // 1100 values went into 1024 slots, so 0 to 75 are lost: 76 of them.
  EXPECT_EQ(first->value().error(), (RecvError{RecvError::Lagged, 76}));

  for (int i = 76; i < 1100; ++i) {
    // The report has moved the receiver to the oldest value kept, so reading goes on at 76 without
    // a gap.
    auto r = rx.try_recv();
    ASSERT_TRUE(r.has_value()) << i;
    ASSERT_EQ(*r, i);
  }
  EXPECT_EQ(rx.try_recv().error().kind, RecvError::Empty);
}

TEST(Broadcast, ReceiversAreIndependentAndOnlySeeLaterValues) {
  BroadcastSender<int> tx(4);
  EXPECT_EQ(tx.send(0), 0u);  // no receiver: lost
  auto a = tx.subscribe();
  EXPECT_EQ(tx.send(1), 1u);
  auto b = tx.subscribe();
  EXPECT_EQ(tx.send(2), 2u);

  EXPECT_EQ(a.try_recv(), 1);
  EXPECT_EQ(a.try_recv(), 2);
  EXPECT_EQ(b.try_recv(), 2);  // made after 1 was sent
  EXPECT_EQ(a.try_recv().error().kind, RecvError::Empty);

  // b falling behind does not affect a.
  for (int i = 3; i < 7; ++i) tx.send(i);
  // Four values just fill the buffer, and a had read everything before them, so it loses none.
  for (int i = 3; i < 7; ++i) EXPECT_EQ(a.try_recv(), i);
  for (int i = 7; i < 10; ++i) tx.send(i);
  for (int i = 7; i < 10; ++i) EXPECT_EQ(a.try_recv(), i);
  // b last read 2, and the four slots now hold 6 to 9, so 3, 4 and 5 are lost.
  EXPECT_EQ(b.try_recv().error(), (RecvError{RecvError::Lagged, 3}));
  for (int i = 6; i < 10; ++i) EXPECT_EQ(b.try_recv(), i);
}

TEST(Broadcast, SuspendedReceiversWakeOnSendAndSeeClosedWhenSendersAreGone) {
  asio::io_context ctx;
  auto tx = std::make_unique<BroadcastSender<std::string>>(8);
  auto a = tx->subscribe();
  auto b = tx->subscribe();
  auto ra = start(ctx, a.recv());
  auto rb = start(ctx, b.recv());
  drain(ctx);
  EXPECT_FALSE(ra->has_value());
  tx->send("mail");
  drain(ctx);
  ASSERT_TRUE(ra->has_value() && rb->has_value());
  EXPECT_EQ(ra->value(), "mail");
  EXPECT_EQ(rb->value(), "mail");

  tx->send("last");
  // The value was sent before this call, so it is delivered without a further send.
  auto again = start(ctx, a.recv());
  drain(ctx);
  EXPECT_EQ(again->value(), "last");
  auto pending = start(ctx, a.recv());
  drain(ctx);
  EXPECT_FALSE(pending->has_value());
  // Destroys the only sender while a is suspended; a must wake with Closed rather than wait for
  // ever.
  tx.reset();
  drain(ctx);
  ASSERT_TRUE(pending->has_value());
  EXPECT_EQ(pending->value().error().kind, RecvError::Closed);
  // b still gets what was sent before the end.
  EXPECT_EQ(b.try_recv(), "last");
  // Closed is reported only once the remaining values have been read.
  EXPECT_EQ(b.try_recv().error().kind, RecvError::Closed);
}

}  // namespace
}  // namespace morvane::runtime
