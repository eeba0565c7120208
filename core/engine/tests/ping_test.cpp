// The Ping cycle and the push task against a fake ActiveSync server on 127.0.0.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "activesync/eas_sync.hpp"
#include "eas_engine_fixture.hpp"
#include "lanes/account_tasks.hpp"

namespace morvane::engine {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using model::FolderKind;
namespace pt = eas::tags::ping;

TEST(Heartbeat, StoredTextsAndBounds) {
  const std::vector<std::pair<std::optional<std::string_view>, std::uint32_t>> table = {
      {"+300", 300}, {"300", 300}, {"abc", 900}, {"-5", 900}, {"+", 900}, {"4294967296", 900},
      {"0", 900}, {std::nullopt, 900}, {"3540", 3540}, {"3541", 3540}, {"4294967295", 3540}};
  for (const auto& [text, expected] : table) {
    EXPECT_EQ(read_heartbeat(text), expected) << (text ? std::string(*text) : "(none)");
  }
}

// A server that is down but for its port: every connection is taken and closed at once, and
// counted.
class Dropper {
 public:
  explicit Dropper(unsigned short port) : acceptor_(io_) {
    namespace ip = boost::asio::ip;
    acceptor_.open(ip::tcp::v4());
    acceptor_.set_option(ip::tcp::acceptor::reuse_address(true));
    acceptor_.bind({ip::make_address("127.0.0.1"), port});
    acceptor_.listen();
    thread_ = std::thread([this] {
      for (;;) {
        boost::system::error_code ec;
        auto s = acceptor_.accept(ec);
        if (ec || stopping_) return;
        ++taken_;
      }
    });
  }
  ~Dropper() {
    stopping_ = true;
    boost::asio::ip::tcp::socket s(io_);
    boost::system::error_code ec;
    s.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  int taken() const { return taken_; }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> taken_{0};
  std::thread thread_;
};

// Pings answered from a script; every Sync answered with a fresh key and no items.
class PingCycle : public EasEngineTest {
 protected:
  void serve(std::vector<Response> pings) {
    pings_ = std::move(pings);
    server_ = std::make_unique<FakeEas>(script());
    start(server_->url());
  }
  FakeEas::Handler script() {
    return [this](const std::string& cmd, const Element& body) -> Response {
      if (cmd == "Ping") {
        const std::size_t i = ping_count_++;
        return i < pings_.size() ? pings_[i] : Response{500, {}, "script ended"};
      }
      if (cmd == "FolderSync") {
        if (refuse_password_) return Response{401, {}, ""};
        return wbxml(folder_sync_answer("1", "f1"));
      }
      return wbxml(sync_answer(collection_id(body), {"s" + std::to_string(++sync_count_)}));
    };
  }
  // Runs the push task; the returned flag turns true once the task has ended.
  std::shared_ptr<std::atomic<bool>> spawn_push_task() {
    auto ended = std::make_shared<std::atomic<bool>>(false);
    boost::asio::co_spawn(engine->lanes().executor(lane::background), push_task(engine, rt),
                          [ended](std::exception_ptr) { *ended = true; });
    return ended;
  }
  // Stops the account and waits for its push task, which holds the engine: it must end before
  // the fixture goes, or the engine's threads outlive the test.
  void end_push_task(const std::shared_ptr<std::atomic<bool>>& ended) {
    rt->shut_down();
    for (int i = 0; i < 1000 && !*ended; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(*ended);
  }
  template <class F>
  bool wait_until(F done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  std::int64_t folder(const std::string& sid, FolderKind kind) {
    const auto id = add_folder(sid, sid, kind, 12);
    store::SyncState s;
    s.sync_key = "k" + sid;
    EXPECT_TRUE(store::write_save_sync_state(st(), id, s));
    return id;
  }
  std::vector<Seen> pings() { return server_->seen("Ping"); }
  std::vector<std::string> synced() {
    std::vector<std::string> out;
    for (const auto& s : server_->seen("Sync")) out.push_back(collection_id(s.body));
    return out;
  }

  std::vector<Response> pings_;
  std::atomic<std::size_t> ping_count_{0};
  std::atomic<int> sync_count_{0};
  std::atomic<bool> refuse_password_{false};
  std::unique_ptr<FakeEas> server_;
};

TEST_F(PingCycle, Status5IsAnsweredOnceWithTheServersHeartbeatWhichIsThenStored) {
  serve({wbxml(ping_answer("5", {}, "600")), wbxml(ping_answer("1"))});
  folder("inbox", FolderKind::Inbox);
  auto outcome = run(ping_loop(engine, rt));
  EXPECT_EQ(outcome.kind, StepOutcome::Kind::done);
  const auto sent = pings();
  ASSERT_EQ(sent.size(), 2u) << server_->dump();
  EXPECT_EQ(sent[0].body.child_text(pt::HeartbeatInterval), "900");
  EXPECT_EQ(sent[1].body.child_text(pt::HeartbeatInterval), "600");
  EXPECT_EQ(store::kv_get(st(), "heartbeat").value(), "600");
  EXPECT_TRUE(synced().empty());
}

TEST_F(PingCycle, Status5TwiceFailsAndKeepsTheStoredHeartbeat) {
  serve({wbxml(ping_answer("5", {}, "600")), wbxml(ping_answer("5", {}, "700"))});
  ASSERT_TRUE(store::kv_set(st(), "heartbeat", "+300"));
  folder("inbox", FolderKind::Inbox);
  auto outcome = run(ping_loop(engine, rt));
  ASSERT_EQ(outcome.kind, StepOutcome::Kind::failed);
  EXPECT_EQ(outcome.error->message, "Ping failed with status 5");
  EXPECT_EQ(pings().at(0).body.child_text(pt::HeartbeatInterval), "300");
  EXPECT_EQ(store::kv_get(st(), "heartbeat").value(), "+300");
}

TEST_F(PingCycle, Status6KeepsTheServersLimitForTheNextCycles) {
  serve({wbxml(ping_answer("6", {}, std::nullopt, "100")), wbxml(ping_answer("1"))});
  for (int i = 0; i < 150; ++i) folder(fmt::format("u{:03}", i), FolderKind::User);
  auto outcome = run(ping_loop(engine, rt));
  ASSERT_EQ(outcome.kind, StepOutcome::Kind::failed);
  EXPECT_EQ(outcome.error->message, "protocol: server allows at most 100 pushed folders");
  outcome = run(ping_loop(engine, rt));
  EXPECT_EQ(outcome.kind, StepOutcome::Kind::done);
  const auto sent = pings();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(pinged_ids(sent[0].body).size(), 150u);
  EXPECT_EQ(pinged_ids(sent[1].body).size(), 100u);
}

TEST_F(PingCycle, WatchesWhatMayBeWatchedAndSyncsOnlyTheNamedFolders) {
  serve({wbxml(ping_answer("2", {"sent", "no-such-folder"}))});
  folder("inbox", FolderKind::Inbox);
  folder("sent", FolderKind::Sent);
  folder("cal", FolderKind::Calendar);
  folder("outbox", FolderKind::Outbox);
  folder("tasks", FolderKind::Tasks);
  auto outcome = run(ping_loop(engine, rt));
  EXPECT_EQ(outcome.kind, StepOutcome::Kind::done);
  const auto sent = pings();
  ASSERT_EQ(sent.size(), 1u);
  std::vector<std::pair<std::string, std::string>> watched;
  for (const Element* f : sent[0].body.child(pt::Folders)->children_with(pt::Folder)) {
    watched.emplace_back(f->child_text(pt::Id).value_or(""), f->child_text(pt::Class).value_or(""));
  }
  std::sort(watched.begin(), watched.end());
  EXPECT_EQ(watched, (std::vector<std::pair<std::string, std::string>>{
                         {"cal", "Calendar"}, {"inbox", "Email"}, {"sent", "Email"}}));
  EXPECT_EQ(synced(), (std::vector<std::string>{"sent"}));
}

TEST_F(PingCycle, AnAccountWithNothingToWatchStillPingsWithAnEmptyFolderList) {
  serve({wbxml(ping_answer("1"))});
  folder("outbox", FolderKind::Outbox);
  EXPECT_EQ(run(ping_loop(engine, rt)).kind, StepOutcome::Kind::done);
  const auto sent = pings();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(sent[0].body.child(pt::Folders));
  EXPECT_TRUE(pinged_ids(sent[0].body).empty());
}

TEST_F(PingCycle, AWakeUpAbandonsTheParkedPingAndSyncsEveryWatchedFolder) {
  Response parked{200, {}, "never sent"};
  parked.stall_after = 0;
  serve({parked});
  folder("inbox", FolderKind::Inbox);
  folder("sent", FolderKind::Sent);
  std::thread waker([&] {
    while (server_->count("Ping") == 0) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(100ms);
    rt->push_wake.notify();
  });
  const auto began = std::chrono::steady_clock::now();
  auto outcome = run(ping_loop(engine, rt));
  waker.join();
  EXPECT_EQ(outcome.kind, StepOutcome::Kind::done);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  auto got = synced();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"inbox", "sent"}));
  server_->stop();
}

// A server that refuses every Ping: the task must back off instead of starting pass after pass.
TEST_F(PingCycle, APingThatAlwaysFailsBacksTheTaskOff) {
  retry_first_wait = 200ms;
  retry_longest_wait = 800ms;
  std::vector<Response> refusals(20, Response{500, {}, ""});
  serve(std::move(refusals));
  folder("inbox", FolderKind::Inbox);
  const auto began = std::chrono::steady_clock::now();
  auto ended = spawn_push_task();
  // Passes at about 0, 0.2 and 0.6 s (each wait up to a quarter shorter); without the back-off
  // there would be one every few ms. A busy machine only makes them later, so the third pass is
  // waited for and must not come early.
  wait_until([&] { return server_->count("FolderSync") >= 3; }, 30s);
  const auto third = std::chrono::steady_clock::now() - began;
  const std::size_t passes = server_->count("FolderSync");
  wait_until([&] { return rt->status().state == model::AccountState::Pushing; }, 10s);
  const auto state = rt->status().state;
  end_push_task(ended);
  EXPECT_EQ(passes, 3u);
  EXPECT_GE(third, 450ms);
  EXPECT_EQ(state, model::AccountState::Pushing);
}

// A fault that stops folders (a full disk, the server demanding provisioning by HTTP 449 or
// Status 142) puts the account in error with plain words and the technical text after them,
// and the next pass that goes through clears it; a fault of one folder of two does too.
TEST_F(PingCycle, AFaultThatStopsFoldersShowsTheAccountInErrorUntilAPassGoesThrough) {
  namespace as = eas::tags::airsync;
  retry_first_wait = 100ms;
  retry_longest_wait = 400ms;
  auth_retry_wait = 400ms;
  struct Case {
    const char* name;
    const char* fault;  // "full", "449" or "142"
    bool every_folder;
    const char* plain;   // the words before the technical text
    const char* detail;  // the technical text, in parentheses
    std::optional<model::AccountProblem> reason;
  };
  const char* kProvision = "the server asks this device to accept its security policy again: it is tried again shortly";
  const std::vector<Case> cases = {
      {"disk full", "full", true, "the disk is full: free some space, then choose Send/Receive",
       "db: database or disk is full", std::nullopt},
      {"HTTP 449", "449", true, kProvision, "the server requires provisioning", model::AccountProblem::Refused},
      {"Status 142", "142", true, kProvision, "the server requires provisioning", model::AccountProblem::Refused},
      {"Status 142 on one folder of two", "142", false, kProvision, "the server requires provisioning",
       model::AccountProblem::Refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> faulty{true};
    server_ = std::make_unique<FakeEas>([&](const std::string& cmd, const Element& body) -> Response {
      if (cmd == "FolderSync") return wbxml(folder_sync_answer("1", "f1"));
      if (cmd == "Ping") return Response{500, {}, ""};
      // Provisioning goes through; the server goes on asking for it.
      if (cmd == "Provision") {
        namespace pv = eas::tags::provision;
        return wbxml(Element(pv::Provision)
                         .with_text(pv::Status, "1")
                         .with(Element(pv::Policies)
                                   .with(Element(pv::Policy)
                                             .with_text(pv::PolicyType, "MS-EAS-Provisioning-WBXML")
                                             .with_text(pv::Status, "1")
                                             .with_text(pv::PolicyKey, "1307199584"))));
      }
      const std::string id = collection_id(body);
      const std::string key = "s" + std::to_string(++sync_count_);
      if (!faulty || (!c.every_folder && id != "sent")) return wbxml(sync_answer(id, {key}));
      if (std::string_view(c.fault) == "449") return Response{449, {}, ""};
      if (std::string_view(c.fault) == "142") return wbxml(Element(as::Sync).with_text(as::Status, "142"));
      // New mail the store has no room for.
      SyncAnswer a{key};
      for (int i = 0; i < 200; ++i) {
        a.commands.push_back(mail_add(fmt::format("{}-{}", key, i),
                                      {Element::leaf(eas::tags::email::Subject, std::string(2000, 'x')),
                                       Element::leaf(eas::tags::email::From, "carl@example.com"),
                                       Element::leaf(eas::tags::email::DateReceived, "2026-12-01T10:00:00.000Z")}));
      }
      return wbxml(sync_answer(id, std::move(a)));
    });
    start(server_->url());
    folder("inbox", FolderKind::Inbox);
    folder("sent", FolderKind::Sent);
    // A stored hierarchy key: a listing from "0" would drop the folders the fake does not list.
    ASSERT_TRUE(store::kv_set(st(), "foldersync_key", "f0"));
    const auto page_limit = [&](std::uint64_t pages) {
      // The limit cannot go below the store's size: 1 leaves it no room to grow.
      ASSERT_TRUE(st().write(store::WriteQueue::Foreground, true, [&](store::Connection& conn) -> model::Result<void> {
        if (!conn.exec(fmt::format("PRAGMA max_page_count = {}", pages))) return model::fail(model::ErrorKind::Io, "pragma");
        return {};
      }));
    };
    if (std::string_view(c.fault) == "full") page_limit(1);
    auto ended = spawn_push_task();
    const bool in_error = wait_until([&] { return rt->status().state == model::AccountState::Error; }, 10s);
    const model::AccountSyncStatus failed = rt->status();
    faulty = false;
    if (std::string_view(c.fault) == "full") page_limit(1073741823);
    const bool cleared = wait_until([&] { return rt->status().state == model::AccountState::Pushing; }, 10s);
    const model::AccountSyncStatus after = rt->status();
    end_push_task(ended);
    ASSERT_TRUE(in_error) << "state " << static_cast<int>(failed.state) << ": " << failed.message.value_or("");
    ASSERT_TRUE(failed.message);
    EXPECT_EQ(*failed.message, fmt::format("{} ({})", c.plain, c.detail));
    EXPECT_EQ(failed.reason, c.reason);
    EXPECT_TRUE(cleared) << after.message.value_or("");
    EXPECT_EQ(after.message, std::nullopt);
  }
}

TEST(RetryWaits, JitterOnlyShortensAndByAtMostAQuarter) {
  const std::vector<std::tuple<std::chrono::milliseconds, std::uint64_t, std::chrono::milliseconds>> table = {
      {30000ms, 0, 30000ms}, {30000ms, 7500, 22500ms}, {30000ms, 7501, 30000ms},
      {1000ms, 250, 750ms},  {3ms, 5, 3ms},            {0ms, 9, 0ms}};
  for (const auto& [wait, draw, expected] : table) {
    EXPECT_EQ(jittered(wait, draw), expected) << wait.count() << " ms, draw " << draw;
  }
}

// The server goes away under a parked Ping and comes back a while later: the account is shown
// offline, and not answering, meanwhile, tries again at waits that never pass the longest, and
// is pushing again within that bound of the server's return.
TEST_F(PingCycle, AfterAnOutageTheAccountPushesAgainWithinTheLongestWait) {
  retry_first_wait = 100ms;
  retry_longest_wait = 1000ms;
  Response parked{200, {}, "never sent"};
  parked.stall_after = 0;
  serve(std::vector<Response>(10, parked));
  folder("inbox", FolderKind::Inbox);
  auto events = engine->subscribe();
  std::vector<model::AccountState> seen;
  auto ended = spawn_push_task();
  ASSERT_TRUE(wait_until([&] { return server_->count("Ping") >= 1; }, 10s));
  // Parked longer than the longest wait: its failure is not a quick refusal.
  std::this_thread::sleep_for(1200ms);
  const unsigned short port = server_->port();
  server_.reset();
  auto down = std::make_unique<Dropper>(port);
  std::this_thread::sleep_for(3s);
  const auto away = rt->status();
  const int tries = down->taken();
  down.reset();
  server_ = std::make_unique<FakeEas>(script(), port);
  const auto back = std::chrono::steady_clock::now();
  const bool pushing = wait_until([&] { return server_->count("Ping") >= 1; }, 20s);
  const auto after = std::chrono::steady_clock::now() - back;
  const auto state = rt->status().state;
  end_push_task(ended);

  EXPECT_EQ(away.state, model::AccountState::Offline);
  EXPECT_EQ(away.reason, model::AccountProblem::Unreachable);
  ASSERT_TRUE(away.message);
  EXPECT_THAT(*away.message, ::testing::StartsWith("network: "));
  // 3 s of waits of 0.1, 0.2, 0.4, 0.8 and then 1 s, each up to a quarter shorter: some six
  // tries, with no state change between them.
  EXPECT_GE(tries, 3);
  EXPECT_LE(tries, 12);
  for (const auto& ev : drain(events)) {
    // The failure's text may change between tries (a refused handshake, a reset): one state.
    const auto* s = std::get_if<backend::AccountStateChanged>(&ev);
    if (s && (seen.empty() || seen.back() != s->state)) seen.push_back(s->state);
  }
  using enum model::AccountState;
  EXPECT_EQ(seen, (std::vector<model::AccountState>{Syncing, Pushing, Syncing, Offline, Syncing, Pushing}));
  ASSERT_TRUE(pushing);
  EXPECT_LT(after, 2500ms);
  EXPECT_EQ(server_->count("FolderSync"), 1u);
  EXPECT_EQ(state, model::AccountState::Pushing);
}

// A refused password waits long, since only the user can mend it; Send/Receive ends the wait.
TEST_F(PingCycle, ARefusedPasswordWaitsUntilSendReceive) {
  retry_first_wait = 100ms;
  retry_longest_wait = 200ms;
  Response parked{200, {}, "never sent"};
  parked.stall_after = 0;
  refuse_password_ = true;
  serve({parked});
  folder("inbox", FolderKind::Inbox);
  auto ended = spawn_push_task();
  ASSERT_TRUE(wait_until([&] { return rt->status().state == model::AccountState::Error; }, 10s));
  std::this_thread::sleep_for(600ms);
  const auto refused = rt->status();
  const std::size_t tries = server_->count("FolderSync");
  refuse_password_ = false;
  ASSERT_TRUE(run(engine->sync_now(std::nullopt)));
  const bool pushing = wait_until([&] { return server_->count("Ping") >= 1; }, 3s);
  end_push_task(ended);
  server_->stop();

  EXPECT_EQ(refused.reason, model::AccountProblem::Password);
  EXPECT_EQ(refused.message, "the server rejected the user name or password");
  EXPECT_EQ(tries, 1u);
  EXPECT_TRUE(pushing);
}

}  // namespace
}  // namespace morvane::engine
