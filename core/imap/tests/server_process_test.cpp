#include "server_process.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>

namespace morvane::imap::testing {
namespace {

namespace ip = boost::asio::ip;

TEST(ServerProcess, OnlyTheProcessHoldingTheListenerOwnsThePort) {
  boost::asio::io_context io;
  ip::tcp::acceptor acceptor(io, {ip::make_address("127.0.0.1"), 0});
  const std::uint16_t port = acceptor.local_endpoint().port();
  ip::tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  ip::tcp::socket accepted = acceptor.accept();

  EXPECT_TRUE(listens_on(getpid(), port));
  EXPECT_FALSE(listens_on(1, port));  // another process
  EXPECT_FALSE(listens_on(getpid(), free_port()));

  // Holding the port by another process is told apart from a server that ended or never bound.
  const auto always = [] { return true; };
  EXPECT_EQ(wait_for_listener([] { return pid_t{1}; }, always, port, std::chrono::seconds(5)), ListenOutcome::Taken);
  EXPECT_EQ(wait_for_listener([] { return getpid(); }, always, port, std::chrono::seconds(5)), ListenOutcome::Ours);
  EXPECT_EQ(wait_for_listener([] { return getpid(); }, [] { return false; }, port, std::chrono::seconds(5)),
            ListenOutcome::Gone);

  // An open connection on the port is not a listener.
  acceptor.close();
  EXPECT_FALSE(listens_on(getpid(), port));
  EXPECT_EQ(wait_for_listener([] { return getpid(); }, always, port, std::chrono::milliseconds(300)),
            ListenOutcome::TimedOut);
}

}  // namespace
}  // namespace morvane::imap::testing
