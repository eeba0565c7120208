// account_add against a real SOGo on 127.0.0.1 (behind nginx with the harness's private CA).
// Skipped where the servers are absent or the test does not run as root.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <thread>

#include "morvane/engine/engine.hpp"
#include "morvane/store/folders.hpp"
#include "morvane/testing/temp_dir.hpp"

#include "accounts/account_add.hpp"
#include "lanes/account_runtime.hpp"
#include "lanes/lanes.hpp"
#include "sogo_suite.hpp"

namespace morvane::engine {
namespace {

using namespace std::chrono_literals;
using eas::integration::SogoHarness;
using eas::integration::SogoSuite;

namespace asio = boost::asio;
using asio::ip::tcp;

// An IMAPS listener on 127.0.0.1 in front of the harness's plain IMAP port, with the harness's
// own server certificate.
class ImapsFront {
 public:
  ImapsFront(const std::filesystem::path& harness_dir, std::uint16_t imap_port)
      : tls_(asio::ssl::context::tls_server),
        acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}),
        imap_port_(imap_port) {
    tls_.use_certificate_chain_file((harness_dir / "ca" / "server.pem").string());
    tls_.use_private_key_file((harness_dir / "ca" / "server.key").string(), asio::ssl::context::pem);
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ImapsFront() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  using TlsStream = asio::ssl::stream<tcp::socket>;
  struct Pair {
    TlsStream tls;
    tcp::socket plain;
    void close() {
      boost::system::error_code ec;
      tls.lowest_layer().close(ec);
      plain.close(ec);
    }
  };

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }
  template <class From, class To>
  static asio::awaitable<void> pump(std::shared_ptr<Pair> pair, From& from, To& to) {
    char buf[8192];
    for (;;) {
      auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      auto [wec, w] = co_await asio::async_write(to, asio::buffer(buf, n), asio::as_tuple(asio::use_awaitable));
      if (wec) break;
    }
    pair->close();
  }
  asio::awaitable<void> serve(tcp::socket socket) {
    auto pair = std::make_shared<Pair>(Pair{TlsStream(std::move(socket), tls_), tcp::socket(io_)});
    auto [hec] = co_await pair->tls.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (hec) co_return;
    auto [cec] = co_await pair->plain.async_connect({asio::ip::make_address("127.0.0.1"), imap_port_},
                                                    asio::as_tuple(asio::use_awaitable));
    if (cec) co_return;
    asio::co_spawn(io_, pump(pair, pair->tls, pair->plain), asio::detached);
    asio::co_spawn(io_, pump(pair, pair->plain, pair->tls), asio::detached);
  }

  asio::io_context io_;
  asio::ssl::context tls_;
  tcp::acceptor acceptor_;
  std::uint16_t imap_port_;
  std::thread thread_;
};

class SogoAccountAdd : public SogoSuite<> {
 protected:
  void SetUp() override {
    SogoSuite::SetUp();
    if (!harness_ready()) return;
    EngineConfig c;
    c.data_dir = dir.path();
    c.app_version = "0.1.2";
    c.git_commit = "unknown";
    c.secrets = secrets;
    c.extra_ca = harness->ca_pem();
    engine = Engine::start(std::move(c)).value();
  }
  void TearDown() override {
    if (engine) engine->shutdown();
  }
  template <class T>
  T run(boost::asio::awaitable<T> op) {
    auto f = boost::asio::co_spawn(engine->lanes().executor(lane::interactive), std::move(op),
                                   boost::asio::use_future);
    EXPECT_EQ(f.wait_for(120s), std::future_status::ready);
    return f.get();
  }

  morvane::testing::TempDir dir{"morvane-sogo-account"};
  std::shared_ptr<MemorySecrets> secrets = std::make_shared<MemorySecrets>();
  std::shared_ptr<Engine> engine;
};

TEST_F(SogoAccountAdd, TheHarnessAccountIsAddedAndSyncsItsFolders) {
  const auto began = std::chrono::steady_clock::now();
  auto added = run(engine->account_add({SogoHarness::address("alice"), SogoHarness::password("alice"),
                                        harness->url(), "alice"}));
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(added) << added.error().message;
  std::printf("account start time: %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_LT(took, 30s) << "the IMAP trial is bounded";
  EXPECT_FALSE(added->protocol_version.empty());
  EXPECT_FALSE(added->imap) << "nothing answers IMAPS on port 993 of the endpoint's host";

  auto rt = engine->runtime(added->id);
  ASSERT_TRUE(rt);
  const auto until = std::chrono::steady_clock::now() + 60s;
  std::size_t folders = 0;
  while (std::chrono::steady_clock::now() < until) {
    folders = store::folder_rows(*(*rt)->store).value_or(std::vector<store::FolderRow>{}).size();
    if (folders > 0) break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_GT(folders, 0u) << "the started account synchronised its folder list";
}

TEST_F(SogoAccountAdd, AnImapsListenerOnTheEndpointsHostGivesTheAccountItsImapChannel) {
  ImapsFront imaps(harness->dir(), harness->port("IMAP_PORT"));
  AccountAddOptions options;
  options.imap_port = imaps.port();
  auto added = run(add_account(engine, {SogoHarness::address("bob"), SogoHarness::password("bob"),
                                        harness->url(), "bob"},
                               options));
  ASSERT_TRUE(added) << added.error().message;
  ASSERT_TRUE(added->imap);
  EXPECT_EQ(added->imap, (model::ImapSettings{true, "127.0.0.1", imaps.port(), "bob", std::nullopt}));
  auto rt = engine->runtime(added->id);
  ASSERT_TRUE(rt);
  EXPECT_TRUE((*rt)->imap) << "the started account has its IMAP channel";
  EXPECT_EQ(run(engine->account_list()).value(), std::vector<model::Account>{*added});
}

TEST_F(SogoAccountAdd, AWrongPasswordIsAuthAndLeavesNoAccount) {
  auto added = run(engine->account_add({SogoHarness::address("bob"), "wrong", harness->url(), "bob"}));
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().kind, model::ErrorKind::Auth) << added.error().message;
  EXPECT_TRUE(run(engine->account_list()).value().empty());
}

}  // namespace
}  // namespace morvane::engine
