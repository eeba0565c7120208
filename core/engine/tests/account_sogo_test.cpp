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

#include "morvane/eas/wbxml.hpp"
#include "morvane/engine/engine.hpp"
#include "morvane/store/folders.hpp"
#include "morvane/eas/tags.hpp"
#include "morvane/testing/temp_dir.hpp"

#include "accounts/account_add.hpp"
#include "activesync/eas_sync.hpp"
#include "lanes/account_runtime.hpp"
#include "lanes/lanes.hpp"
#include "sogo_engine.hpp"
#include "sogo_suite.hpp"

namespace morvane::engine {
namespace {

using namespace std::chrono_literals;
using eas::integration::SogoHarness;
using eas::integration::SogoSuite;

namespace asio = boost::asio;
using asio::ip::tcp;

// A TLS listener on 127.0.0.1 with the harness's own server certificate, in front of one of
// the harness's ports: plain (its IMAP) or TLS (its HTTPS). What clients send through it is
// kept, per connection, for the tests that check what the engine asked.
class TlsFront {
 public:
  // With `plain`, what the client sends is decrypted here and goes on over bare TCP; with `tls`,
  // it is encrypted again towards the upstream. Either way the recorded bytes are readable text.
  enum class Upstream { plain, tls };
  // Port 0 lets the system pick a free port. The acceptor is bound in the initializer list, so
  // port() gives the real number as soon as the object exists.
  TlsFront(const std::filesystem::path& harness_dir, std::uint16_t port, Upstream upstream = Upstream::plain)
      : tls_(asio::ssl::context::tls_server),
        client_tls_(asio::ssl::context::tls_client),
        acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}),
        port_(port),
        upstream_(upstream) {
    tls_.use_certificate_chain_file((harness_dir / "ca" / "server.pem").string());
    tls_.use_private_key_file((harness_dir / "ca" / "server.key").string(), asio::ssl::context::pem);
    client_tls_.set_verify_mode(asio::ssl::verify_none);  // the harness's own server on loopback
    // The loop is spawned before the thread starts: run() returns at once when the context has no
    // work, and nothing would then be accepted.
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // stop() makes run() return even while connections are open, and the join ends the thread's use
  // of the members before they are destroyed.
  ~TlsFront() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // What each connection sent since the last forget(), in order.
  std::vector<std::string> sent() {
    // The pumps append on the io thread while a test reads here, so the strings are copied out
    // under the lock.
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& c : sent_) out.push_back(*c);
    return out;
  }
  // Empties the strings but keeps the entries, because a running pump holds a pointer to its own
  // string. A connection that stays open goes on recording from here, and an idle one shows as an
  // empty string.
  void forget() {
    std::lock_guard lock(mu_);
    for (auto& c : sent_) c->clear();
  }

 private:
  using TlsStream = asio::ssl::stream<tcp::socket>;
  // Both sides of one connection, shared by its two pumps, so that neither stream is destroyed
  // while the other direction still uses it.
  struct Pair {
    TlsStream tls;
    TlsStream up;  // over its socket alone for a plain upstream
    // The error_code overloads let the second pump close the pair again without an exception.
    // Closing the sockets also fails the read the other direction is waiting in, which ends that
    // pump too.
    void close() {
      boost::system::error_code ec;
      tls.lowest_layer().close(ec);
      up.lowest_layer().close(ec);
    }
  };

  // Each connection is served by a coroutine of its own, so a slow handshake does not hold up the
  // next accept.
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }
  template <class From, class To>
  asio::awaitable<void> pump(std::shared_ptr<Pair> pair, From& from, To& to, std::shared_ptr<std::string> keep) {
    // `from` and `to` refer to streams inside the pair. The pair is therefore taken by value: the
    // coroutine's own copy of the pointer keeps them alive across every suspension.
    char buf[8192];
    for (;;) {
      auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      // Recorded before it is forwarded, so once the upstream can have answered a request, that
      // request is already in sent(). The lock's scope ends before the next co_await, so the mutex
      // is not held while suspended.
      if (keep) {
        std::lock_guard lock(mu_);
        keep->append(buf, n);
      }
      auto [wec, w] = co_await asio::async_write(to, asio::buffer(buf, n), asio::as_tuple(asio::use_awaitable));
      if (wec) break;
    }
    // Whichever direction ends first takes the whole connection down.
    pair->close();
  }
  template <class Up>
  void pump_both(const std::shared_ptr<Pair>& pair, Up& up) {
    // Only the direction from the client gets this buffer; the upstream's answers are pumped with
    // a null one and are not kept.
    auto keep = std::make_shared<std::string>();
    {
      std::lock_guard lock(mu_);
      // Entered before the pumps start, so entries follow the order in which connections reached
      // their upstream. A connection that failed a handshake or the connect has no entry.
      sent_.push_back(keep);
    }
    asio::co_spawn(io_, pump(pair, pair->tls, up, keep), asio::detached);
    asio::co_spawn(io_, pump(pair, up, pair->tls, nullptr), asio::detached);
  }
  // Handshakes with the client first, then connects upstream, then starts the pumps. Each early
  // return drops the only reference to the pair, which closes both sockets.
  asio::awaitable<void> serve(tcp::socket socket) {
    auto pair = std::make_shared<Pair>(Pair{TlsStream(std::move(socket), tls_), TlsStream(io_, client_tls_)});
    auto [hec] = co_await pair->tls.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (hec) co_return;
    auto [cec] = co_await pair->up.lowest_layer().async_connect({asio::ip::make_address("127.0.0.1"), port_},
                                                                asio::as_tuple(asio::use_awaitable));
    if (cec) co_return;
    if (upstream_ == Upstream::plain) {
      // next_layer() is the TCP socket under the unused TLS stream, so the bytes leave unencrypted
      // for the plain port.
      pump_both(pair, pair->up.next_layer());
      co_return;
    }
    auto [uec] = co_await pair->up.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (uec) co_return;
    pump_both(pair, pair->up);
  }

  asio::io_context io_;
  asio::ssl::context tls_;
  asio::ssl::context client_tls_;
  tcp::acceptor acceptor_;
  std::uint16_t port_;
  Upstream upstream_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::shared_ptr<std::string>> sent_;  // under mu_
};

// The ActiveSync requests in what one connection sent: the command and the decoded body.
struct SentRequest {
  // In lower case, as http_requests() lowers the whole head: "foldersync", not "FolderSync".
  std::string command;
  // Stays default-constructed when the request had no body or the body did not decode.
  eas::Element body;
};

// Walks requests that follow each other on one connection, each being a head up to the blank line
// and then as many bytes as its Content-Length says. An empty stream gives an empty list.
std::vector<SentRequest> http_requests(const std::string& stream) {
  std::vector<SentRequest> out;
  std::size_t at = 0;
  while (at < stream.size()) {
    const std::size_t head_end = stream.find("\r\n\r\n", at);
    if (head_end == std::string::npos) {
      ADD_FAILURE() << "a request cut short";
      break;
    }
    std::string head = stream.substr(at, head_end - at);
    // Header names are case-insensitive, so the search is done in lower case. The body is cut from
    // the untouched stream below, since lowering would damage binary WBXML.
    for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(head.find("transfer-encoding"), std::string::npos) << "bodies are sent with their length";
    std::size_t length = 0;
    if (const auto cl = head.find("\r\ncontent-length:"); cl != std::string::npos) {
      // 17 is the length of the searched text: 2 for CRLF, 14 for the name, 1 for the colon. stoul
      // skips the space after it and stops at the next CR.
      length = std::stoul(head.substr(cl + 17));
    }
    const std::string body = stream.substr(head_end + 4, length);
    at = head_end + 4 + length;
    SentRequest r;
    if (const auto cmd = head.find("cmd="); cmd != std::string::npos) {
      // For "post /x?cmd=sync&user=u" the match is at 8 and the "&" at 16, so 16 - 8 - 4 = 4
      // characters are taken: "sync".
      r.command = head.substr(cmd + 4, head.find_first_of("& ", cmd) - cmd - 4);
    }
    if (!body.empty()) {
      auto e = eas::wbxml::decode(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
      if (e) r.body = std::move(*e);
    }
    out.push_back(std::move(r));
  }
  return out;
}

class SogoAccountAdd : public SogoSuite<> {
 protected:
  void SetUp() override {
    SogoSuite::SetUp();
    // A skipped test leaves `engine` null, which is why TearDown checks it.
    if (!harness_ready()) return;
    EngineConfig c;
    c.data_dir = dir.path();
    c.app_version = "0.1.2";
    c.git_commit = "unknown";
    c.secrets = secrets;
    // The server's certificate comes from the harness's private CA, which the system's own roots
    // do not include.
    c.extra_ca = harness->ca_pem();
    engine = Engine::start(std::move(c)).value();
  }
  void TearDown() override {
    if (engine) engine->shutdown();
  }
  template <class T>
  T run(boost::asio::awaitable<T> op) {
    // The operation runs on the engine's interactive lane while the test thread blocks on the
    // future. An exception thrown inside it comes out of get().
    auto f = boost::asio::co_spawn(engine->lanes().executor(lane::interactive), std::move(op),
                                   boost::asio::use_future);
    EXPECT_EQ(f.wait_for(120s), std::future_status::ready);
    return f.get();
  }

  // Declared before the engine, so it is destroyed after the fixture's reference to the engine
  // that keeps its data there.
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
  // A missing IMAP listener is not an error: the account is added without IMAP settings.
  EXPECT_FALSE(added->imap) << "nothing answers IMAPS on port 993 of the endpoint's host";

  auto rt = engine->runtime(added->id);
  ASSERT_TRUE(rt);
  // The folder list arrives in the background after account_add has returned, so the store is
  // polled. A failed read counts as no folders and is tried again.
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
  // The harness's IMAP port speaks plain text, so the front supplies the TLS side that the
  // engine's trial connects to.
  TlsFront imaps(harness->dir(), harness->port("IMAP_PORT"));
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
  // The list gives back the same account that the add returned, IMAP settings included.
  EXPECT_EQ(run(engine->account_list()).value(), std::vector<model::Account>{*added});
}

TEST_F(SogoAccountAdd, AWrongPasswordIsAuthAndLeavesNoAccount) {
  auto added = run(engine->account_add({SogoHarness::address("bob"), "wrong", harness->url(), "bob"}));
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().kind, model::ErrorKind::Auth) << added.error().message;
  // The refused account must not stay behind as a row.
  EXPECT_TRUE(run(engine->account_list()).value().empty());
}

// The engine's own requests, seen through a front before SOGo, after the account's password is
// given again: while it runs (a password change), and after a start without a password (the
// password put back). Every FolderSync and Sync then sends the key stored before, never 0, so
// nothing is downloaded again.
class SogoAccountKeys : public SogoSuite<> {
 protected:
  morvane::testing::TempDir dir{"morvane-sogo-keys"};
};

TEST_F(SogoAccountKeys, AfterThePasswordIsGivenAgainEveryFolderGoesOnFromItsStoredKey) {
  namespace as = eas::tags::airsync;
  namespace fh = eas::tags::folder;
  // One front serves both rounds. It decrypts and records what the engine asks, then encrypts it
  // again for the harness's HTTPS port.
  TlsFront front(harness->dir(), harness->port("HTTPS_PORT"), TlsFront::Upstream::tls);
  for (const bool missing_first : {false, true}) {
    SCOPED_TRACE(missing_first ? "no password at the start, then put back" : "the password changed while it runs");
    // Each round has its own data directory, so the second cannot find keys stored by the first.
    const auto data = dir.path() / (missing_first ? "put-back" : "changed");
    auto secrets = std::make_shared<MemorySecrets>();
    std::int64_t id = 0;
    {
      std::filesystem::create_directories(data);
      // The account is written straight into the database, with the front's port in its URL, so
      // that every request passes the front. The block closes this handle before the engine opens
      // the same directory.
      auto db = store::AppDb::open(data);
      ASSERT_TRUE(db) << db.error().message;
      model::Account a;
      a.email = SogoHarness::address("alice");
      a.server_url = "https://127.0.0.1:" + std::to_string(front.port()) + "/Microsoft-Server-ActiveSync";
      id = (*db)->add_account(a, "alice").value();
      ASSERT_TRUE(secrets->set(id, SogoHarness::password("alice")));
    }
    auto engine = sogo::start_engine(*harness, data, secrets).value();
    // An ASSERT in a lambda returns from the lambda only, hence the HasFatalFailure() check after
    // each call.
    auto pass = [&](std::shared_ptr<AccountRuntime> rt) {
      auto outcome = sogo::on_lane_within(*engine, *rt, folder_sync_pass(engine, rt));
      ASSERT_EQ(outcome.kind, StepOutcome::Kind::done) << (outcome.error ? outcome.error->message : "stopped");
    };
    pass(engine->runtime(id).value());
    if (HasFatalFailure()) return;

    // The keys the first pass stored, by collection id.
    auto st = engine->runtime(id).value()->store;
    const std::string folder_key = store::kv_get(*st, std::string(kFolderSyncKey)).value().value_or("");
    std::map<std::string, std::string> keys;
    const auto folders = store::folder_rows(*st).value();
    for (const auto& f : folders) {
      auto state = store::sync_state(*st, f.id);
      // Only folders that have moved past the initial key can show whether they go on or start
      // over.
      if (f.server_id && state && !state->sync_key.empty() && state->sync_key != "0") keys[*f.server_id] = state->sync_key;
    }
    // Gives up the test's own reference to the store before the engine may be shut down and
    // started on the same directory.
    st.reset();
    ASSERT_FALSE(folder_key.empty());
    ASSERT_NE(folder_key, "0");
    // With no stored keys the comparisons below would have nothing to compare.
    ASSERT_FALSE(keys.empty());

    if (missing_first) {
      engine->shutdown();
      secrets = std::make_shared<MemorySecrets>();  // the keyring lost it
      engine = sogo::start_engine(*harness, data, secrets).value();
      ASSERT_FALSE(engine->runtime(id)) << "it cannot start without its password";
    }
    // From here the record holds only what is asked after the password is given again.
    front.forget();
    model::AccountUpdate update;
    update.id = id;
    // The harness password itself does not change; giving the same one again still goes through
    // account_update.
    update.password = SogoHarness::password("alice");
    auto updated = sogo::on_lane(*engine, engine->account_update(update));
    ASSERT_TRUE(updated) << updated.error().message;
    // The runtime is looked up again, as the second round had none before the update.
    pass(engine->runtime(id).value());
    if (HasFatalFailure()) return;

    std::size_t folder_syncs = 0;
    std::size_t syncs = 0;
    for (const auto& stream : front.sent()) {
      for (const auto& r : http_requests(stream)) {
        if (r.command == "foldersync") {
          ++folder_syncs;
          EXPECT_EQ(r.body.child_text(fh::SyncKey).value_or(""), folder_key) << "FolderSync starts over";
        }
        if (r.command != "sync") continue;
        const eas::Element* collections = r.body.child(as::Collections);
        ASSERT_TRUE(collections);
        for (const eas::Element* c : collections->children_with(as::Collection)) {
          ++syncs;
          const std::string collection = c->child_text(as::CollectionId).value_or("");
          const std::string key = c->child_text(as::SyncKey).value_or("");
          EXPECT_NE(key, "0") << "collection " << collection << " starts over";
          // A folder without a key from the first pass has no expected value; it must only not
          // send 0.
          if (keys.contains(collection)) {
            EXPECT_EQ(key, keys[collection]) << "collection " << collection;
          }
        }
      }
    }
    EXPECT_GT(folder_syncs, 0u);
    // `syncs` counts collections, not requests, as one Sync can ask for several folders.
    EXPECT_GE(syncs, keys.size()) << "every synced folder was asked for again";
    engine->shutdown();
  }
}

}  // namespace
}  // namespace morvane::engine
