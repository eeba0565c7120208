// The session slots against a scripted TLS server on loopback.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "fake_server.hpp"
#include "imap_channel/imap_channel.hpp"

namespace morvane::engine {
namespace {

namespace asio = boost::asio;
using namespace imap::testing;
using namespace boost::asio::experimental::awaitable_operators;
using model::AppError;
using model::ErrorKind;

// Made once, on first use, and kept until the process ends, so the reference stays valid for every
// Rig.
const TestCert& ca() {
  static const TestCert c = make_ca();
  return c;
}
// Calling ca() here makes sure the issuer exists first. The address in the certificate is the one
// that Rig connects to.
const TestCert& leaf() {
  static const TestCert c = make_leaf(ca(), "IP:127.0.0.1");
  return c;
}

// The client's tag must be echoed, because IMAP pairs a command with its completion by the tag.
Reply ok(const std::string& tag) { return {tag + " OK done\r\n"}; }

// One scripted server and one channel pointed at it. The member order matters: members are
// destroyed in reverse, so the channel and its connections go before the io_context they run on.
struct Rig {
  asio::io_context io;
  FakeServer server;
  std::unique_ptr<ImapChannel> channel;
  // The handler scripts the replies. A test that wants to answer LOGIN itself passes false for
  // login, as the wrong-password test does.
  explicit Rig(FakeServer::Handler h, std::string caps = "* CAPABILITY IMAP4rev1\r\n", bool login = true,
               std::string greeting = "* OK ready\r\n")
      : server(io, leaf(), std::move(greeting), std::move(h), std::move(caps), login) {
    imap::ImapConnectConfig c;
    c.host = "127.0.0.1";
    c.port = server.port();
    c.username = "user";
    c.password = "s3cret";
    // The issuer is made up for the test, so the client is given the leaf's fingerprint to
    // recognise.
    c.tls_pin_sha256 = leaf().sha256_hex;
    // Must stay well above the 100 ms timer of the cancellation test, or the command could time
    // out before the timer cancels it.
    c.read_timeout = std::chrono::milliseconds(2000);
    channel = std::make_unique<ImapChannel>(c);
  }
  // Counts lines, over all connections of this server, that contain the text anywhere; case
  // matters.
  std::size_t count(std::string_view command) const {
    std::size_t n = 0;
    for (const auto& line : server.received())
      if (line.find(command) != std::string::npos) ++n;
    return n;
  }
};

FakeServer::Handler always_ok() {
  return [](const std::string& tag, const std::string&) { return ok(tag); };
}

TEST(ImapSession, OneSlotIsSharedInTurn) {
  Rig rig(always_ok());
  std::vector<int> order;
  run(rig.io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // The lambda object holds the captures that its coroutines use, so it has to outlive both; the
    // co_await below keeps this frame alive until they finish.
    auto holder = [&](int id) -> asio::awaitable<void> {
      auto g = co_await open_session(*rig.channel, SessionKind::Operations);
      EXPECT_TRUE(g.has_value()) << g.error().message;
      // gtest's ASSERT macros use a plain return, which a coroutine does not allow, hence EXPECT
      // and a co_return by hand.
      if (!g) co_return;
      order.push_back(id);
      // This round trip suspends the holder while it has the guard. If the slot were not locked,
      // the other holder would get in here and the order would be 1, 2, 1, 2.
      auto r = co_await g->client().command("NOOP");
      EXPECT_TRUE(r.has_value());
      order.push_back(id);
    };
    co_await (asio::co_spawn(ex, holder(1), asio::use_awaitable) &&
              asio::co_spawn(ex, holder(2), asio::use_awaitable));
  });
  EXPECT_EQ(order, (std::vector<int>{1, 1, 2, 2}));  // never interleaved
  // The second holder takes over the logged-in client, and the two NOOPs are the holders' own: a
  // session just used is handed on without an extra check.
  EXPECT_EQ(rig.server.connections(), 1);
  EXPECT_EQ(rig.count("LOGIN"), 1u);
  EXPECT_EQ(rig.count("NOOP"), 2u);
}

TEST(ImapSession, SyncAndOperationsHaveTheirOwnConnections) {
  Rig rig(always_ok());
  run(rig.io, [&]() -> asio::awaitable<void> {
    auto s = co_await open_session(*rig.channel, SessionKind::Sync);
    // With a single shared slot this would wait forever, since s is held to the end of the
    // coroutine.
    auto o = co_await open_session(*rig.channel, SessionKind::Operations);  // while Sync is held
    EXPECT_TRUE(s && o);
  });
  EXPECT_EQ(rig.server.connections(), 2);
  EXPECT_EQ(rig.count("LOGIN"), 2u);
}

TEST(ImapSession, FailedOpeningLeavesTheSlotEmpty) {
  // QRESYNC advertised but ENABLE refused: the opening fails; the next one tries again.
  Rig rig([](const std::string& tag, const std::string&) { return Reply{tag + " NO not now\r\n"}; },
          "* CAPABILITY IMAP4rev1 QRESYNC\r\n");
  // The second round proves that the first left nothing behind: a lock still held would block it,
  // and a half-opened client would be reused.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto g = sync(rig.io, open_session(*rig.channel, SessionKind::Sync));
    ASSERT_FALSE(g.has_value());
    // The error text is the server's reply without its tag.
    EXPECT_EQ(g.error(), (AppError{ErrorKind::Server, "imap: NO not now"}));
    EXPECT_FALSE(rig.channel->slot(SessionKind::Sync).client);
    EXPECT_FALSE(rig.channel->slot(SessionKind::Sync).lock.is_locked());
  }
  EXPECT_EQ(rig.server.connections(), 2);
}

// The greeting decides: PREAUTH opens without a LOGIN; a BYE greeting fails the opening and
// leaves the slot empty for the next try.
TEST(ImapSession, PreauthSkipsLoginAndAByeGreetingLeavesTheSlotEmpty) {
  {
    // The server would accept a LOGIN here, so a count of 0 shows that the client did not send
    // one.
    Rig rig(always_ok(), "* CAPABILITY IMAP4rev1\r\n", true, "* PREAUTH welcome back\r\n");
    auto g = sync(rig.io, open_session(*rig.channel, SessionKind::Operations));
    ASSERT_TRUE(g.has_value()) << g.error().message;
    EXPECT_EQ(rig.count("LOGIN"), 0u);
    EXPECT_EQ(rig.count("CAPABILITY"), 1u);
  }
  Rig rig(always_ok(), "* CAPABILITY IMAP4rev1\r\n", true, "* BYE too many connections \r\n");
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto g = sync(rig.io, open_session(*rig.channel, SessionKind::Operations));
    ASSERT_FALSE(g.has_value());
    // The greeting is quoted whole, less the blank at its end.
    EXPECT_EQ(g.error(), (AppError{ErrorKind::Server, "imap: unexpected greeting: * BYE too many connections"}));
    EXPECT_FALSE(rig.channel->slot(SessionKind::Operations).client);
    EXPECT_FALSE(rig.channel->slot(SessionKind::Operations).lock.is_locked());
  }
  EXPECT_EQ(rig.server.connections(), 2);
  EXPECT_EQ(rig.count("LOGIN"), 0u);
}

TEST(ImapSession, WrongPasswordIsAnAuthErrorEachTime) {
  // LOGIN reaches this handler because the server is told not to answer it.
  Rig rig([](const std::string& tag, const std::string& cmd) {
            return cmd.starts_with("LOGIN") ? Reply{tag + " NO [AUTHENTICATIONFAILED] no\r\n"} : ok(tag);
          },
          "", false);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto g = sync(rig.io, open_session(*rig.channel, SessionKind::Operations));
    ASSERT_FALSE(g.has_value());
    // A refused LOGIN gets its own kind and a fixed text, unlike the refused ENABLE above, which
    // is a Server error quoting the reply.
    EXPECT_EQ(g.error(), (AppError{ErrorKind::Auth, "IMAP login failed"}));
  }
  EXPECT_EQ(rig.count("LOGIN"), 2u);
}

TEST(ImapSession, KeptUntilDiscarded) {
  Rig rig(always_ok());
  run(rig.io, [&]() -> asio::awaitable<void> {
    {
      auto g = co_await open_session(*rig.channel, SessionKind::Operations);
      EXPECT_TRUE(g.has_value());
    }
    {
      auto g = co_await open_session(*rig.channel, SessionKind::Operations);
      EXPECT_TRUE(g.has_value());
      // Hands the result through unchanged, but a failure also drops the client, so the next
      // opening has to connect again.
      auto failed = g->discard_on_error(model::Result<void>(model::fail(ErrorKind::Notfound, "gone")));
      EXPECT_FALSE(failed);
    }
    EXPECT_FALSE(rig.channel->slot(SessionKind::Operations).client);
    auto g = co_await open_session(*rig.channel, SessionKind::Operations);
    EXPECT_TRUE(g.has_value());
  });
  // The first two openings share one connection and the third makes the second.
  EXPECT_EQ(rig.server.connections(), 2);
}

TEST(ImapSession, HolderCancelledMidCommandIsNotHandedOn) {
  // The server never answers the first FETCH; the second connection answers everything.
  Rig rig([](const std::string& tag, const std::string& cmd) {
    // An empty reply leaves the command waiting until the timer fires.
    if (cmd.starts_with("UID FETCH 7")) return Reply{};
    return Reply{"* 1 FETCH (UID 8 FLAGS ())\r\n" + tag + " OK done\r\n"};
  });
  run(rig.io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    {
      auto g = co_await open_session(*rig.channel, SessionKind::Operations);
      EXPECT_TRUE(g.has_value());
      asio::steady_timer timer(ex, std::chrono::milliseconds(100));
      // The || operator cancels the loser; index 0 would be the command, 1 is the timer. The
      // connection still owes an answer, which a later command could read as its own.
      auto r = co_await (g->client().command("UID FETCH 7 (FLAGS)") || timer.async_wait(asio::use_awaitable));
      EXPECT_EQ(r.index(), 1u);  // the timer won; the command was cancelled mid-answer
    }
    // Nobody called discard_on_error, so the slot itself must notice the unfinished command and
    // connect afresh.
    auto g = co_await open_session(*rig.channel, SessionKind::Operations);
    EXPECT_TRUE(g.has_value());
    if (!g) co_return;
    auto lines = co_await g->client().command("UID FETCH 8 (FLAGS)");
    EXPECT_TRUE(lines.has_value());
  });
  EXPECT_EQ(rig.server.connections(), 2);
}

TEST(ImapSession, FolderStatusCountsAndDiscardsOnFailure) {
  Rig rig([](const std::string& tag, const std::string& cmd) {
    if (cmd.starts_with("STATUS \"Gone\"")) return Reply{tag + " NO [NONEXISTENT] no such mailbox\r\n"};
    return Reply{"* STATUS \"INBOX\" (MESSAGES 17 UIDNEXT 40 UIDVALIDITY 3)\r\n" + tag + " OK done\r\n"};
  });
  auto count = sync(rig.io, folder_status(*rig.channel, "INBOX"));
  ASSERT_TRUE(count.has_value()) << count.error().message;
  // The result is MESSAGES, not the UIDNEXT of 40 in the same reply.
  EXPECT_EQ(*count, 17u);
  EXPECT_TRUE(rig.channel->slot(SessionKind::Sync).client);  // kept for the next pass
  auto gone = sync(rig.io, folder_status(*rig.channel, "Gone"));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().kind, ErrorKind::Server);
  EXPECT_FALSE(rig.channel->slot(SessionKind::Sync).client);
  EXPECT_EQ(sync(rig.io, folder_status(*rig.channel, "INBOX")).value(), 17u);
  // INBOX and Gone used the first connection; the failure dropped it, so the last call needed a
  // second.
  EXPECT_EQ(rig.server.connections(), 2);
}

}  // namespace
}  // namespace morvane::engine
