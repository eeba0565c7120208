// The Ping cycle and the push task against a fake ActiveSync server on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>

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

// Pings answered from a script; every Sync answered with a fresh key and no items.
class PingCycle : public EasEngineTest {
 protected:
  void serve(std::vector<Response> pings) {
    pings_ = std::move(pings);
    server_ = std::make_unique<FakeEas>([this](const std::string& cmd, const Element& body) -> Response {
      if (cmd == "Ping") {
        const std::size_t i = ping_count_++;
        return i < pings_.size() ? pings_[i] : Response{500, {}, "script ended"};
      }
      if (cmd == "FolderSync") return wbxml(folder_sync_answer("1", "f1"));
      return wbxml(sync_answer(collection_id(body), {"s" + std::to_string(++sync_count_)}));
    });
    start(server_->url());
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
  std::vector<Response> refusals(20, Response{500, {}, ""});
  serve(std::move(refusals));
  folder("inbox", FolderKind::Inbox);
  const auto began = std::chrono::steady_clock::now();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  boost::asio::co_spawn(engine->lanes().executor(lane::background), push_task(engine, rt),
                        [ended](std::exception_ptr) { *ended = true; });
  // Passes at about 0, 5 and 15 s; without the back-off there would be one every few ms. A busy
  // machine only makes them later, so the third pass is waited for and must not come early.
  while (server_->count("FolderSync") < 3 && std::chrono::steady_clock::now() - began < 60s)
    std::this_thread::sleep_for(10ms);
  const auto third = std::chrono::steady_clock::now() - began;
  const std::size_t passes = server_->count("FolderSync");
  for (int i = 0; i < 1000 && rt->status().state != model::AccountState::Pushing; ++i) std::this_thread::sleep_for(10ms);
  const auto state = rt->status().state;
  rt->shut_down();
  // The task holds the engine: it must end before the fixture goes, or the engine's threads
  // outlive the test.
  for (int i = 0; i < 1000 && !*ended; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(*ended);
  EXPECT_EQ(passes, 3u);
  EXPECT_GE(third, 14s);
  EXPECT_EQ(state, model::AccountState::Pushing);
}

}  // namespace
}  // namespace morvane::engine
