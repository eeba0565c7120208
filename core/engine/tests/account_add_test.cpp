// Adding an account against scripted HTTPS servers on 127.0.0.1. Host names other than
// 127.0.0.1 reach their servers through a CONNECT proxy of the test (the environment's
// https_proxy), which also records every host a connection was asked for.
#include "accounts/account_add.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "eas_engine_fixture.hpp"
#include "errors.hpp"

namespace morvane::engine {
namespace {

using namespace std::chrono_literals;
using eas::testing::Request;
using eas::testing::TestServer;
using model::ErrorKind;
using eas::Element;
namespace pv = eas::tags::provision;

// Made once, on first use, and then shared. The names cover the hosts the tests route through the
// proxy: "mail.example.test" and "autodiscover.example.test" match the wildcard, while
// "example.test" needs its own entry.
const eas::testing::Pki& named_pki() {
  static const eas::testing::Pki p = eas::testing::Pki::make(
      "IP:127.0.0.1,DNS:example.test,DNS:*.example.test,DNS:evil.test,DNS:other.test");
  return p;
}

// Tunnels "CONNECT host:443" to the local port the host is mapped to; others get 502.
class ConnectProxy {
 public:
  explicit ConnectProxy(std::map<std::string, unsigned short> routes)
      : routes_(std::move(routes)), acceptor_(io_) {
    namespace ip = boost::asio::ip;
    acceptor_.open(ip::tcp::v4());
    acceptor_.set_option(ip::tcp::acceptor::reuse_address(true));
    // Port 0 lets the system pick a free port, which port() then reads back for the https_proxy
    // address.
    acceptor_.bind({ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    // The thread starts in the constructor's body, when the members declared after it, such as
    // tunnels_ and mu_, already exist for it to use.
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~ConnectProxy() {
    // Must be set before the waking connection is made: accept_loop checks it as soon as accept
    // returns, and otherwise would start another tunnel and block again.
    stopping_ = true;
    {
      // Wakes the blocking accept.
      boost::asio::ip::tcp::socket s(io_);
      boost::system::error_code ec;
      s.connect({boost::asio::ip::make_address("127.0.0.1"), port()}, ec);
    }
    // The accept thread goes first because it alone appends to tunnels_; once it has ended, the
    // vector can be walked without a lock.
    thread_.join();
    for (auto& t : tunnels_) t.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  // Returns a copy made under the lock, since tunnel threads may still be appending while a test
  // reads the list.
  std::vector<std::string> hosts() {
    std::lock_guard lock(mu_);
    return hosts_;
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      boost::system::error_code ec;
      auto s = acceptor_.accept(ec);
      if (ec || stopping_) return;
      // release() gives up the socket's ownership of the descriptor, so the tunnel thread has to
      // close it on each of its ways out.
      tunnels_.emplace_back([this, fd = s.release()] { tunnel(fd); });
    }
  }
  // Reads the request head, answers it, then copies bytes both ways until one side ends. The head
  // is read one byte at a time so that nothing after the blank line is swallowed: those bytes
  // already belong to the tunnelled connection.
  void tunnel(int client) {
    std::string head;
    char c = 0;
    while (head.find("\r\n\r\n") == std::string::npos && ::read(client, &c, 1) == 1) head.push_back(c);
    // For "CONNECT example.test:443 HTTP/1.1" the space is at 7 and the colon at 20, so the host
    // is the 12 characters from 8. A head without a space or colon gives an empty host.
    const auto sp = head.find(' '), colon = head.find(':', sp + 1);
    std::string host = sp == std::string::npos || colon == std::string::npos ? std::string()
                                                                              : head.substr(sp + 1, colon - sp - 1);
    for (char& ch : host) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));  // names have no case
    {
      // Recorded before the route is looked up, so hosts() also shows names that were then
      // refused.
      std::lock_guard lock(mu_);
      hosts_.push_back(host);
    }
    // No lock is needed here: routes_ is not changed after construction.
    auto route = routes_.find(host);
    int server = -1;
    if (route != routes_.end()) {
      server = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      // The route supplies only the port. The connection goes to the loopback address whatever the
      // host name, so no name is resolved here.
      a.sin_port = htons(route->second);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(server);
        // A mapped port that refuses the connection is answered like an unmapped host, with 502.
        server = -1;
      }
    }
    const std::string answer = server < 0 ? "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n"
                                          : "HTTP/1.1 200 Connection established\r\n\r\n";
    // After a 502 there is nothing to tunnel, so the function ends here, as it does when the
    // client is already gone.
    if (::write(client, answer.data(), answer.size()) < 0 || server < 0) {
      ::close(client);
      if (server >= 0) ::close(server);
      return;
    }
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    char buf[16384];
    // The 100 ms timeout makes an idle tunnel look at stopping_ regularly; without it the
    // destructor's join could wait forever on a quiet connection.
    while (!stopping_ && ::poll(fds, 2, 100) >= 0) {
      bool done = false;
      for (int i = 0; i < 2 && !done; ++i) {
        // Hang-ups and errors go on to read as well: it returns 0 or -1 then, which ends the
        // tunnel.
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        // Index 1 - i is the opposite side. End of input, a read error or a short write ends the
        // whole tunnel, not just one direction.
        done = n <= 0 || ::write(fds[1 - i].fd, buf, static_cast<std::size_t>(n)) != n;
      }
      if (done) break;
    }
    ::close(client);
    ::close(server);
  }

  std::map<std::string, unsigned short> routes_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::vector<std::thread> tunnels_;
  std::mutex mu_;
  std::vector<std::string> hosts_;
};

// Status appears twice, once for the whole command and once for the single policy, and both report
// success.
Element provision_answer(const std::string& key) {
  return Element(pv::Provision)
      .with_text(pv::Status, "1")
      .with(Element(pv::Policies)
                .with(Element(pv::Policy)
                          .with_text(pv::PolicyType, "MS-EAS-Provisioning-WBXML")
                          .with_text(pv::Status, "1")
                          .with_text(pv::PolicyKey, key)));
}

// A whole ActiveSync server: OPTIONS with the given versions, Provision, FolderSync "0".
eas::testing::Response eas_answer(const std::string& cmd, const std::string& versions) {
  // The version list is what the tests vary: "14.0,14.1" leads to an account on 14.1, while
  // "2.5,12.0,12.1" is refused. A command not handled here gets a 500, so an unexpected request
  // shows up as a failed add.
  if (cmd == "OPTIONS") return {200, {{"MS-ASProtocolVersions", versions}, {"MS-ASProtocolCommands", "Sync,FolderSync,Provision"}}, ""};
  if (cmd == "Provision") return testing::wbxml(provision_answer("1307199584"));
  if (cmd == "FolderSync") {
    return testing::wbxml(testing::folder_sync_answer(
        "1", "1", {testing::folder_entry(eas::tags::folder::Add, "inbox", "Inbox", 2)}));
  }
  return {500, {}, "unexpected"};
}

// The 9 is the length of "DeviceId=". In "?DeviceId=AB&x" the match is at 1 and the "&" at 12, so
// 12 - 1 - 9 = 2 characters are taken. When no "&" follows, the count becomes huge and substr
// stops at the end of the text.
std::string device_id_of(const std::string& target) {
  const auto at = target.find("DeviceId=");
  if (at == std::string::npos) return {};
  return target.substr(at + 9, target.find('&', at) - at - 9);
}

// The address is pasted in as it is, so it must not contain characters that XML would need
// escaped.
std::string autodiscover_reply(const std::string& url) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?><Autodiscover><Response><Action><Settings>"
         "<Server><Type>MobileSync</Type><Url>" + url + "</Url></Server></Settings></Action></Response></Autodiscover>";
}

// Every request a server saw, for servers that are not ActiveSync fakes.
class Recorder {
 public:
  using Handler = std::function<eas::testing::Response(const Request&)>;
  // handler_ is declared before server_, so it exists before the server can call it and is
  // destroyed only after the server has gone.
  explicit Recorder(Handler h, const eas::testing::Pki* pki = &named_pki())
      : handler_(std::move(h)), server_([this](const Request& r, TestServer&) { return handler_(r); }, pki) {}
  std::vector<Request> requests() { return server_.requests(); }
  unsigned short port() const { return server_.port(); }
  std::string base() const { return server_.base(); }

 private:
  Handler handler_;
  TestServer server_;
};

// Fails only when a password is written, so an add gets through its talk with the server and then
// breaks while storing the secret.
class RefusingSecrets final : public SecretStore {
 public:
  model::Result<std::optional<std::string>> get(std::int64_t) override { return std::nullopt; }
  model::Result<void> set(std::int64_t, std::string_view) override {
    return std::unexpected(model::AppError::make(ErrorKind::Io, "keychain: locked"));
  }
  model::Result<void> remove(std::int64_t) override { return {}; }
};

// Stores passwords but cannot read them back, so the account cannot start.
class WriteOnlySecrets final : public SecretStore {
 public:
  model::Result<std::optional<std::string>> get(std::int64_t) override {
    return std::unexpected(model::AppError::make(ErrorKind::Io, "keychain: read refused"));
  }
  model::Result<void> set(std::int64_t, std::string_view) override { return {}; }
  model::Result<void> remove(std::int64_t) override { return {}; }
};

class AccountAdd : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      ::unsetenv(v);
    }
  }
  void TearDown() override {
    ::unsetenv("https_proxy");
    // The engine is null when a test never started one or its start failed.
    if (engine) engine->shutdown();
  }

  // Both certificate authorities are passed, so a test can mix servers holding either certificate.
  // The default store is the fixture's own, which lets tests read saved passwords back through
  // `secrets`; a store passed in replaces it.
  void start(std::shared_ptr<SecretStore> store = nullptr,
             std::string ca = named_pki().ca_pem + eas::testing::shared_pki().ca_pem) {
    EngineConfig c;
    c.data_dir = dir.path() / "data";
    c.app_version = "0.1.2";
    c.git_commit = "unknown";
    c.secrets = store ? store : secrets;
    c.extra_ca = ca;
    c.start_tasks = false;
    auto e = Engine::start(std::move(c));
    // ASSERT_TRUE can only be used in a function returning void, which is why the engine is handed
    // over through the member.
    ASSERT_TRUE(e) << e.error().message;
    engine = *e;
  }
  // Call this before the add whose connections should be tunnelled. Hosts missing from the map get
  // 502, and the variable is set only once the proxy is listening. TearDown removes the variable
  // again.
  void route(std::map<std::string, unsigned short> routes) {
    proxy = std::make_unique<ConnectProxy>(std::move(routes));
    ::setenv("https_proxy", ("http://127.0.0.1:" + std::to_string(proxy->port())).c_str(), 1);
  }

  // Runs the coroutine on the engine's interactive lane and blocks the test thread for the result,
  // so it must not be called from that lane.
  model::Result<model::Account> add(model::AccountAdd req, AccountAddOptions options = {}) {
    // The IMAP trial goes to a port where nothing listens, unless the test says otherwise.
    if (options.imap_port == 993) options.imap_port = closed_port();
    auto f = boost::asio::co_spawn(engine->lanes().executor(lane::interactive),
                                   add_account(engine, std::move(req), options), boost::asio::use_future);
    // A miss of the 60 seconds is only recorded as a failure; get() below still waits for the
    // coroutine to finish.
    EXPECT_EQ(f.wait_for(60s), std::future_status::ready);
    return f.get();
  }
  // Binding to port 0 yields a number that was free a moment ago. With the acceptor gone, a
  // connection to it is refused at once instead of timing out.
  static std::uint16_t closed_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();  // closed again when `a` goes
  }
  // A failed listing is recorded and comes back as an empty vector, so the caller's own comparison
  // can still run.
  std::vector<model::Account> listed() {
    auto f = boost::asio::co_spawn(engine->lanes().executor(lane::interactive), engine->account_list(),
                                   boost::asio::use_future);
    auto r = f.get();
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : std::vector<model::Account>{};
  }
  // The password is fixed to "s3cret" here; a test that needs another one overwrites the field
  // afterwards.
  static model::AccountAdd req(std::string email, std::optional<std::string> server = std::nullopt,
                               std::optional<std::string> username = std::nullopt) {
    return {std::move(email), "s3cret", std::move(server), std::move(username)};
  }

  // Members are destroyed in reverse order, so the directory is declared first to outlast the
  // engine that keeps its data in it.
  morvane::testing::TempDir dir{"morvane-account-add"};
  std::shared_ptr<MemorySecrets> secrets = std::make_shared<MemorySecrets>();
  std::shared_ptr<Engine> engine;
  std::unique_ptr<ConnectProxy> proxy;
};

TEST_F(AccountAdd, AnAddressWithoutServiceNamesEachCandidateOnceAndOldServersAreRefused) {
  start();
  Recorder absent([](const Request&) { return eas::testing::Response{404, {}, ""}; });
  const std::string addr = "127.0.0.1:" + std::to_string(absent.port());
  // The blanks around the address are dropped, but its trailing slash survives into the error
  // text, as the expected message shows.
  auto r = add(req("ann@example.test", "  " + addr + "/ "));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Server);
  EXPECT_EQ(r.error().message,
            "protocol: no ActiveSync service at " + addr + "/ (tried https://" + addr +
                "/Microsoft-Server-ActiveSync, https://" + addr + "/SOGo/Microsoft-Server-ActiveSync)");
  // One request for each of the two paths the message names: a 404 moves on to the next candidate
  // and is not tried again.
  EXPECT_EQ(absent.requests().size(), 2u);

  testing::FakeEas old([](const std::string& cmd, const Element&) { return eas_answer(cmd, "2.5,12.0,12.1"); });
  auto o = add(req("ann@example.test", old.url()));
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error(), model::AppError::make(ErrorKind::Server, "the server doesn't support EAS 14 or later"));
  // The versions come with the OPTIONS answer, so an old server is turned down before any
  // Provision is sent.
  EXPECT_EQ(old.count("Provision"), 0u);
  EXPECT_TRUE(listed().empty());
}

TEST_F(AccountAdd, AProvenAccountIsStoredStartedAndAnnouncedWithAFreshDeviceIdEachTime) {
  start();
  testing::FakeEas server([](const std::string& cmd, const Element&) { return eas_answer(cmd, "14.0,14.1"); });
  // Subscribed before the add, because the announcement is made while the add runs.
  auto rx = engine->subscribe();
  // The no-break space after the address is trimmed like an ordinary blank, and a user name of
  // blanks alone does not stop the add.
  auto first = add(req(" ann@example.test\u00A0", server.url(), "  "));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->email, "ann@example.test");
  EXPECT_EQ(first->display_name, "ann");
  EXPECT_EQ(first->server_url, server.url());
  // The higher of the two versions offered is the one stored.
  EXPECT_EQ(first->protocol_version, "14.1");
  EXPECT_EQ(first->sort_order, 0);
  EXPECT_FALSE(first->imap) << "nothing answers IMAP there";
  EXPECT_EQ(secrets->get(first->id).value(), "s3cret");
  EXPECT_TRUE(engine->runtime(first->id));
  bool announced = false;
  // Other kinds of event may come as well, so the loop looks only for a folder announcement that
  // carries the new account's id.
  for (const auto& ev : testing::drain(rx)) {
    if (auto* f = std::get_if<backend::FoldersChanged>(&ev)) announced = announced || f->account_id == first->id;
  }
  EXPECT_TRUE(announced);

  // With a server address given no discovery is needed, so "bob" passes here although it would
  // fail without one.
  auto second = add(req("bob", server.url(), "bob-login"));
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->display_name, "bob") << "no domain is needed with a server address";
  EXPECT_EQ(second->sort_order, 1);
  EXPECT_EQ(listed(), (std::vector<model::Account>{*first, *second}));

  // Two accounts were added, and each had to go through all three commands.
  for (const auto& cmd : {"OPTIONS", "Provision", "FolderSync"}) EXPECT_GE(server.count(cmd), 2u) << cmd;
}

TEST_F(AccountAdd, AnImapPortThatNeverAnswersCostsOnlyTheTrialDeadline) {
  start();
  testing::FakeEas server([](const std::string& cmd, const Element&) { return eas_answer(cmd, "14.1"); });
  // Connections complete in the backlog, but no greeting (nor TLS answer) ever comes.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  AccountAddOptions options;
  options.imap_port = silent.local_endpoint().port();
  // The gap between the 700 ms deadline and the 10 s bound below leaves room for a slow machine,
  // while still catching a trial that ignores the deadline.
  options.imap_deadline = 700ms;
  const auto began = std::chrono::steady_clock::now();
  auto r = add(req("ann@example.test", server.url()), options);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->imap);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
}

TEST_F(AccountAdd, EachAddUsesItsOwnDeviceId) {
  start();
  // The handler fills the list while the server answers and the test reads it afterwards, so both
  // take the lock.
  std::mutex mu;
  std::vector<std::string> device_ids;
  Recorder server([&](const Request& r) {
    const std::string cmd = r.method == "OPTIONS" ? "OPTIONS" : testing::command_of(r.target);
    // An add may send Provision more than once. The first entry still belongs to the first add and
    // the last to the second, which is why front and back are compared rather than neighbours.
    if (cmd == "Provision") {
      std::lock_guard lock(mu);
      device_ids.push_back(device_id_of(r.target));
    }
    return eas_answer(cmd, "14.1");
  });
  const std::string url = server.base() + "/Microsoft-Server-ActiveSync";
  ASSERT_TRUE(add(req("ann@example.test", url)));
  ASSERT_TRUE(add(req("bob@example.test", url)));
  std::lock_guard lock(mu);
  ASSERT_GE(device_ids.size(), 2u);
  EXPECT_NE(device_ids.front(), device_ids.back());
  // The prefix has 7 characters, which leaves 20 for the part that differs: 7 + 20 = 27.
  for (const auto& id : device_ids) EXPECT_TRUE(id.starts_with("MORVANE") && id.size() == 27) << id;
}

TEST_F(AccountAdd, PlainHttpGoesOnlyToThisComputer) {
  start();
  // The null certificate set at the end makes this server speak plain http.
  Recorder plain([](const Request& r) {
    return eas_answer(r.method == "OPTIONS" ? "OPTIONS" : testing::command_of(r.target), "14.1");
  }, nullptr);
  auto refused = add(req("ann@example.test", "http://mail.example.test"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "protocol: the server address must use https; plain http is allowed only for this computer");
  auto local = add(req("ann@example.test", plain.base()));
  ASSERT_TRUE(local) << local.error().message;
  // An address given without a path is stored with the standard path that answered.
  EXPECT_EQ(local->server_url, plain.base() + "/Microsoft-Server-ActiveSync");
}

// The server accepts everything here, so the failure comes from saving the password. The store's
// own text reaches the caller, and no account row may remain.
TEST_F(AccountAdd, ASecretStoreThatRefusesLeavesNoAccount) {
  start(std::make_shared<RefusingSecrets>());
  testing::FakeEas server([](const std::string& cmd, const Element&) { return eas_answer(cmd, "14.1"); });
  auto r = add(req("ann@example.test", server.url()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "keychain: locked");
  EXPECT_TRUE(listed().empty());
}

// The password is saved but cannot be read back when the account starts. The add still succeeds,
// because the account is stored by then; the failure shows in its state and in the missing
// runtime.
TEST_F(AccountAdd, AnAccountThatFailsToStartIsStillReturnedListedAndShownInError) {
  start(std::make_shared<WriteOnlySecrets>());
  testing::FakeEas server([](const std::string& cmd, const Element&) { return eas_answer(cmd, "14.1"); });
  auto rx = engine->subscribe();
  auto r = add(req("ann@example.test", server.url()));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(engine->runtime(r->id));
  EXPECT_EQ(listed(), std::vector<model::Account>{*r}) << "a retry would add it twice";
  int shown = 0;
  for (const auto& ev : testing::drain(rx)) {
    if (auto* s = std::get_if<backend::AccountStateChanged>(&ev)) {
      EXPECT_EQ(s->account_id, r->id);
      // The comparison adds 1 for an Error state with the store's text and 0 for any other state,
      // so states on the way there do not disturb the count.
      shown += s->state == model::AccountState::Error &&
               s->message == std::optional<std::string>("keychain: read refused");
    }
  }
  EXPECT_EQ(shown, 1) << "the account's state is said once";
}

TEST_F(AccountAdd, AnAddressWithoutDomainFailsBeforeAnyRequest) {
  start();
  // The server address is blank, which counts as none, so a domain is needed for discovery. "ann@
  // " is left with an empty domain, and "ann@exa mple.test" has a blank inside it.
  for (const char* email : {"ann", "ann@", "ann@ ", "ann@exa mple.test"}) {
    auto r = add(req(email, "   "));
    ASSERT_FALSE(r) << email;
    EXPECT_EQ(r.error().message, "protocol: email address has no domain") << email;
  }
}

TEST_F(AccountAdd, DiscoveryAsksBothAutodiscoverHostsThenTheStandardAddresses) {
  start();
  Recorder domain([](const Request&) { return eas::testing::Response{404, {}, ""}; });
  // Answers 200 but names no server, so discovery has to go on to the standard addresses.
  Recorder autodiscover([](const Request& r) {
    if (r.target.starts_with("/autodiscover/")) return eas::testing::Response{200, {}, "<Autodiscover/>"};
    return eas::testing::Response{404, {}, ""};
  });
  Recorder mail([](const Request&) { return eas::testing::Response{404, {}, ""}; });
  route({{"example.test", domain.port()}, {"autodiscover.example.test", autodiscover.port()},
         {"mail.example.test", mail.port()}});
  // The mixed case shows what is normalised: the message and the host names use "example.test",
  // while the request body keeps the address as typed.
  auto r = add(req("Ann@Example.TEST"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "No ActiveSync service was found for example.test: enter the server address. Details: HTTP 404")
      << "the first failure";
  // The sizes are asserted before indexing, since reading past the end of the vector would crash
  // the test run instead of failing one test.
  ASSERT_GE(domain.requests().size(), 2u);
  EXPECT_EQ(domain.requests()[0].method, "POST");
  EXPECT_EQ(domain.requests()[0].target, "/autodiscover/autodiscover.xml");
  EXPECT_EQ(domain.requests()[0].headers["content-type"], "text/xml");
  EXPECT_NE(domain.requests()[0].body.find("<EMailAddress>Ann@Example.TEST</EMailAddress>"), std::string::npos);
  EXPECT_TRUE(domain.requests()[0].headers.contains("authorization"));
  ASSERT_EQ(autodiscover.requests().size(), 1u) << "asked even though the first answered";
  EXPECT_EQ(autodiscover.requests()[0].method, "POST");
  // The second request to the bare domain tries the standard path, and it comes only after the
  // autodiscover POST.
  EXPECT_EQ(domain.requests()[1].target, "/Microsoft-Server-ActiveSync");
  ASSERT_EQ(mail.requests().size(), 1u);
  EXPECT_EQ(mail.requests()[0].method, "OPTIONS");
}

TEST_F(AccountAdd, AnAutodiscoverReplyNamingAHostOutsideTheDomainIsRefused) {
  start();
  Recorder evil([](const Request&) { return eas::testing::Response{200, {}, ""}; });
  Recorder domain([](const Request&) {
    return eas::testing::Response{200, {}, autodiscover_reply("https://evil.test/Microsoft-Server-ActiveSync")};
  });
  // evil.test is given a working route on purpose: if the client did turn to it, the connection
  // would succeed and be recorded.
  route({{"example.test", domain.port()}, {"autodiscover.example.test", domain.port()},
         {"evil.test", evil.port()}, {"mail.example.test", domain.port()}});
  auto r = add(req("ann@example.test"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), model::AppError::make(
                           ErrorKind::Server,
                           "protocol: discovery named a server outside example.test; enter the server address"));
  // Two separate checks: no request arrived, and the proxy was never asked for the host. The
  // second would also catch a connection opened without a request.
  EXPECT_TRUE(evil.requests().empty());
  for (const auto& h : proxy->hosts()) EXPECT_NE(h, "evil.test");
}

TEST_F(AccountAdd, ARedirectToAnotherHostCarriesNoCredentials) {
  start();
  Recorder other([](const Request&) { return eas::testing::Response{404, {}, ""}; });
  Recorder domain([](const Request& r) {
    if (r.target.starts_with("/autodiscover/")) {
      return eas::testing::Response{302, {{"Location", "https://other.test/autodiscover/autodiscover.xml"}}, ""};
    }
    return eas::testing::Response{404, {}, ""};
  });
  route({{"example.test", domain.port()}, {"autodiscover.example.test", domain.port()},
         {"other.test", other.port()}, {"mail.example.test", domain.port()}});
  // The add has to fail in the end, because each address answers 404 once the redirect has been
  // followed.
  ASSERT_FALSE(add(req("ann@example.test")));
  ASSERT_FALSE(other.requests().empty()) << "the redirect is followed";
  for (const auto& q : other.requests()) EXPECT_FALSE(q.headers.contains("authorization"));
  // Shows that credentials do go to the account's own domain, so their absence on the other host
  // is due to the redirect.
  EXPECT_TRUE(domain.requests()[0].headers.contains("authorization"));
}

TEST_F(AccountAdd, InputsNoAccountCanHoldAreRefusedBeforeAnyRequest) {
  start();
  testing::FakeEas server([](const std::string& cmd, const Element&) { return eas_answer(cmd, "14.1"); });
  struct Case {
    const char* what;
    std::string email;
    std::optional<std::string> server;
    std::optional<std::string> username;
    std::string message;
  };
  const std::string not_address = "That is not an e-mail address: it contains a line break or a control character.";
  // The domain part "@example.test" has 13 characters, so 242 letters make 255, one over the
  // limit. The NUL case passes its length, 3 + 1 + 13 = 17, because the string would otherwise end
  // at the NUL. The bytes c2 85 are U+0085 and e2 80 a8 are U+2028, so control characters and line
  // breaks beyond ASCII are covered too.
  const std::vector<Case> cases = {
      {"100,013 characters", std::string(100000, 'a') + "@example.test", server.url(), {},
       "That is not an e-mail address: it is longer than 254 characters."},
      {"one past the limit", std::string(242, 'a') + "@example.test", server.url(), {},
       "That is not an e-mail address: it is longer than 254 characters."},
      {"CR LF and a control", "ali\r\nce@example.test\x01", server.url(), {}, not_address},
      {"a bare line feed", "ann\n@example.test", server.url(), {}, not_address},
      {"a NUL", std::string("ann\0@example.test", 17), server.url(), {}, not_address},
      {"DEL", "ann\x7f@example.test", server.url(), {}, not_address},
      {"a C1 control", "ann\xc2\x85@example.test", server.url(), {}, not_address},
      {"a line separator", "ann\xe2\x80\xa8@example.test", server.url(), {}, not_address},
      {"invalid UTF-8", "ann\xff@example.test", server.url(), {}, not_address},
      {"CR LF and no server", "ann\r\n@example.test", {}, {}, not_address},
      {"only blanks", " \t ", server.url(), {}, "Enter an e-mail address."},
      {"a server address with CR LF", "ann@example.test", server.url() + "\r\nHost: evil.test", {},
       "That is not a server address: it is too long or contains a control character."},
      {"a user name with CR LF", "ann@example.test", server.url(), "ann\r\nX-Injected: 1",
       "That is not a user name: it is too long or contains a control character."},
  };
  for (const auto& c : cases) {
    auto r = add(req(c.email, c.server, c.username));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), model::AppError::make(ErrorKind::Invalid, c.message)) << c.what;
  }
  // One count after the whole loop is enough: a single case that reached the server would make it
  // nonzero.
  EXPECT_EQ(server.count("OPTIONS"), 0u);
  EXPECT_TRUE(listed().empty());

  // 241 + 13 = 254, the longest address allowed, so the limit itself is included.
  auto longest = add(req(std::string(241, 'a') + "@example.test", server.url()));
  EXPECT_TRUE(longest) << "254 characters is an address: " << longest.error().message;

  // A password no server takes in its header is told so, not sent for a bare 400.
  const std::size_t options_sent = server.count("OPTIONS");
  auto too_long = req("bob@example.test", server.url());
  too_long.password = std::string(100000, 'p');
  auto refused = add(too_long);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), model::AppError::make(ErrorKind::Invalid, "That password is too long: servers take one "
                                                                       "of at most 4096 characters."));
  EXPECT_EQ(server.count("OPTIONS"), options_sent);
  // Exactly 4096 characters pass. The same address can be used again because the refused add
  // stored nothing.
  too_long.password = std::string(4096, 'p');
  auto longest_password = add(too_long);
  EXPECT_TRUE(longest_password) << longest_password.error().message;
}

TEST_F(AccountAdd, TheSameAddressOnTheSameServerIsRefusedOnItsSecondAdd) {
  start();
  testing::FakeEas server([](const std::string& cmd, const Element&) { return eas_answer(cmd, "14.1"); });
  testing::FakeEas other([](const std::string& cmd, const Element&) { return eas_answer(cmd, "14.1"); });
  auto first = add(req("ann@example.test", server.url()));
  ASSERT_TRUE(first) << first.error().message;
  // Taken after the first add, so an unchanged count at the end proves that neither repeat reached
  // Provision.
  const auto provisions = server.count("Provision");
  // Letter case and outer blanks do not make a new address, and the message quotes the stored
  // form, not the one typed.
  for (const std::string& again : {std::string("ann@example.test"), std::string(" ANN@Example.test ")}) {
    auto r = add(req(again, server.url()));
    ASSERT_FALSE(r) << again;
    EXPECT_EQ(r.error(), model::AppError::make(ErrorKind::Conflict, "ann@example.test is already set up on this server."))
        << again;
  }
  EXPECT_EQ(server.count("Provision"), provisions) << "refused before the credentials are proven again";
  auto elsewhere = add(req("ann@example.test", other.url()));
  ASSERT_TRUE(elsewhere) << "another server is another account: " << elsewhere.error().message;
  EXPECT_EQ(listed().size(), 2u);
}

// The same mailbox typed through another form of its server's address, or under another address
// with the same login, is refused; another user of that server is another account.
TEST_F(AccountAdd, TheSameMailboxThroughAnotherFormOfItsAddressIsRefused) {
  start();
  Recorder server([](const Request& r) {
    return eas_answer(r.method == "OPTIONS" ? "OPTIONS" : testing::command_of(r.target), "14.1");
  });
  // The proxy looks only at the host name, so the forms with and without ":443" end at this one
  // server.
  route({{"mail.example.test", server.port()}});
  auto first = add(req("ann@example.test", "https://mail.example.test/Microsoft-Server-ActiveSync"));
  ASSERT_TRUE(first) << first.error().message;
  // Marks where the repeats begin in the server's record; the first add's own Provision requests
  // lie before it.
  const std::size_t seen = server.requests().size();
  struct Case {
    std::string email;
    std::string server;
    std::optional<std::string> username;
  };
  // The first form differs in host case, default port and trailing slash, and the second leaves
  // out the path. The third has another address, but its user name equals the first account's
  // login, which is its address because no user name was given.
  const std::vector<Case> cases = {
      {"ann@example.test", "https://MAIL.Example.test:443/Microsoft-Server-ActiveSync/", {}},
      {"ann@example.test", "https://mail.example.test:443", {}},
      {"Ann.Smith@example.test", "https://mail.example.test/microsoft-server-activesync", "ANN@example.test"},
  };
  for (const Case& c : cases) {
    auto r = add(req(c.email, c.server, c.username));
    ASSERT_FALSE(r) << c.server;
    EXPECT_EQ(r.error(), model::AppError::make(ErrorKind::Conflict, "ann@example.test is already set up on this server."))
        << c.server;
  }
  const std::vector<Request> later = server.requests();
  // The repeats may still ask for OPTIONS to find the endpoint, so only Provision is ruled out.
  for (std::size_t i = seen; i < later.size(); ++i) {
    EXPECT_NE(testing::command_of(later[i].target), "Provision") << "refused before the credentials are proven again";
  }
  auto other_user = add(req("bob@example.test", "https://mail.example.test:443/Microsoft-Server-ActiveSync"));
  EXPECT_TRUE(other_user) << other_user.error().message;
  EXPECT_EQ(listed().size(), 2u);
}

TEST(SameMailbox, OneUserOnOneEndpointOrOneImapServer) {
  // Fills only the fields the cases vary; the rest of the row keeps its defaults.
  const auto row = [](std::string email, std::string url, std::optional<std::string> user = std::nullopt,
                      std::optional<model::ImapSettings> imap = std::nullopt) {
    store::AccountRow r;
    r.account.email = std::move(email);
    r.account.server_url = std::move(url);
    r.username = std::move(user);
    r.account.imap = std::move(imap);
    return r;
  };
  const auto imap = [](std::string host, std::uint16_t port, std::optional<std::string> user = std::nullopt) {
    return model::ImapSettings{true, std::move(host), port, std::move(user), std::nullopt};
  };
  const std::string eas = "https://host.test/Microsoft-Server-ActiveSync";
  struct Case {
    const char* what;
    store::AccountRow other;
    bool same;
  };
  const std::vector<Case> cases = {
      {"host case, default port, trailing slash", row("a@x.test", "https://HOST.test:443/Microsoft-Server-ActiveSync/"), true},
      {"a login in the address, a fragment", row("a@x.test", "https://u@host.test/Microsoft-Server-ActiveSync#x"), true},
      {"another port", row("a@x.test", "https://host.test:8443/Microsoft-Server-ActiveSync"), false},
      {"http's default port is not https's", row("a@x.test", "http://host.test:443/Microsoft-Server-ActiveSync"), false},
      {"another path", row("a@x.test", "https://host.test/eas"), false},
      {"the same login under another address", row("b@x.test", eas, "A@X.test"), true},
      {"another user", row("b@x.test", eas), false},
      {"one IMAP user on one IMAP server, host case aside",
       row("a@x.test", "https://other.test/Microsoft-Server-ActiveSync", std::nullopt, imap("IMAP.test", 993)), true},
      {"the IMAP server's other port", row("a@x.test", "https://other.test/Microsoft-Server-ActiveSync", std::nullopt,
                                           imap("imap.test", 1993)), false},
      {"another IMAP user", row("a@x.test", "https://other.test/Microsoft-Server-ActiveSync", std::nullopt,
                                imap("imap.test", 993, "someone")), false},
  };
  // Carries both an ActiveSync endpoint and an IMAP server, so one row can be compared with either
  // kind of case.
  const store::AccountRow added = row("a@x.test", eas, std::nullopt, imap("imap.test", 993, "A@x.test"));
  for (const Case& c : cases) {
    EXPECT_EQ(same_mailbox(added, c.other), c.same) << c.what;
    // The answer must not depend on which account was there first, so each pair is checked in both
    // orders.
    EXPECT_EQ(same_mailbox(c.other, added), c.same) << c.what << " (the other way round)";
  }
}

TEST_F(AccountAdd, EachKindOfServerFailureIsSaidPlainlyWithTheClientsTextAsDetail) {
  start();
  Recorder bad_gateway([](const Request&) { return eas::testing::Response{502, {}, ""}; });
  Recorder header_too_large([](const Request&) { return eas::testing::Response{431, {}, ""}; });
  // Answers OPTIONS properly and fails only at Provision, which shows that errors after the first
  // step are worded the same way.
  testing::FakeEas failing_provision([](const std::string& cmd, const Element&) {
    return cmd == "Provision" ? eas::testing::Response{500, {}, ""} : eas_answer(cmd, "14.1");
  });
  // Takes the connection and never answers.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string closed = "127.0.0.1:" + std::to_string(closed_port());
  struct Case {
    std::string server;
    ErrorKind kind;
    std::string plain;
    std::string detail;
  };
  // Each entry fails in its own way: no answer, an HTTP status, an unknown name or a refused
  // connection. The last two share the client's text "could not connect" but need different
  // advice. Names under .invalid are reserved and never resolve, so that case does not depend on
  // the network.
  const std::vector<Case> cases = {
      {"127.0.0.1:" + std::to_string(silent.local_endpoint().port()), ErrorKind::Network,
       "The server is not answering: check the server address and your connection, or try again later.",
       "network: timed out"},
      {header_too_large.base(), ErrorKind::Server,
       "The server refused the request as too large: the user name or the password is too long for it.",
       "HTTP 431"},
      {bad_gateway.base(), ErrorKind::Server,
       "The server answered with an error (status 502): it may be down or overloaded; try again later.",
       "HTTP 502"},
      {failing_provision.url(), ErrorKind::Server,
       "The server answered with an error (status 500): it may be down or overloaded; try again later.",
       "HTTP 500"},
      {"https://no-such-host.invalid/Microsoft-Server-ActiveSync", ErrorKind::Network,
       "The server name is not known: check the spelling of the server address.", "network: could not connect"},
      {closed, ErrorKind::Network,
       "Nothing is listening at that server address: check the address and port, and that the server is running.",
       "network: could not connect"},
  };
  AccountAddOptions options;
  // Bounds the wait on the silent server; the other cases fail by themselves.
  options.probe_timeout = 800ms;
  for (const auto& c : cases) {
    auto r = add(req("ann@example.test", c.server), options);
    ASSERT_FALSE(r) << c.server;
    EXPECT_EQ(r.error().kind, c.kind) << c.server;
    // Only the beginning is compared, so the client's detail may go on with further text.
    EXPECT_TRUE(r.error().message.starts_with(c.plain + " Details: " + c.detail)) << r.error().message;
  }

  // The 401 comes after a good OPTIONS answer. The whole error is compared here, which also proves
  // that no "Details:" part is added.
  testing::FakeEas wrong_password([](const std::string& cmd, const Element&) {
    return cmd == "OPTIONS" ? eas_answer(cmd, "14.1") : eas::testing::Response{401, {}, ""};
  });
  auto unauthorized = add(req("ann@example.test", wrong_password.url()));
  ASSERT_FALSE(unauthorized);
  EXPECT_EQ(unauthorized.error(),
            model::AppError::make(ErrorKind::Auth, "the server rejected the user name or password"))
      << "already plain";
}

TEST(UrlHost, TakesTheHostOfAnyAddressForm) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"https://Mail.Example.TEST/Microsoft-Server-ActiveSync", "mail.example.test"},
      {"https://user:pw@host.test:8443/x?y#z", "host.test"},
      {"mail.example.test", "mail.example.test"},
      {"https://[::1]:443/", "::1"},
      {"https://[fe80::1", "fe80::1"},
      {"https://a@b@c.test/", "c.test"},
      {"host?x/y", "host"},
      {"https://", std::nullopt},
      {"https://:443/", std::nullopt},
  };
  for (const auto& [url, host] : cases) EXPECT_EQ(url_host(url), host) << url;
}

}  // namespace
}  // namespace morvane::engine
