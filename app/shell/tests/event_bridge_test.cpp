// The event bridge against a fake set of windows and a real broadcast of the engine's capacity.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <thread>

#include "morvane/shell/event_bridge.hpp"

namespace morvane::shell {
namespace {

using backend::CoreEvent;

// Notifications and emitted events go into one log, so a test can check their order relative to
// each other as well as their content. A notification is stored under the name "notify" with its
// title and body joined by ": ".
struct FakeWindows : Windows {
  std::optional<bool> focused = false;
  std::vector<std::pair<std::string, std::string>> log;  // ("notify", body) or (event, payload)
  void emit_all(std::string_view name, std::string json) override { log.emplace_back(name, std::move(json)); }
  std::optional<bool> main_window_focused() override { return focused; }
  void notify(std::string_view title, std::string_view body) override {
    log.emplace_back("notify", std::string(title) + ": " + std::string(body));
  }
};

// Sends `events`, closes the channel, and runs the bridge to its end.
std::vector<std::pair<std::string, std::string>> bridge(std::vector<CoreEvent> events, std::optional<bool> focused = false) {
  // This outlives the task, which holds a reference to it, because io.run() below is finished
  // before the function returns.
  FakeWindows windows;
  windows.focused = focused;
  auto tx = std::make_unique<runtime::BroadcastSender<CoreEvent>>(1024);
  // The subscription comes before the sends, so the receiver has the whole backlog waiting when
  // the bridge starts. Nothing is read while the events are sent, which is why more than 1024 of
  // them overflow the channel.
  auto rx = tx->subscribe();
  for (auto& e : events) tx->send(std::move(e));
  // Destroying the sender closes the channel. The bridge still delivers what is queued and then
  // ends; with the sender alive it would go on waiting for more and `ended` would stay false.
  tx.reset();
  boost::asio::io_context io;
  bool ended = false;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> {
        // A detached completion drops an exception thrown by the task, so `ended` is what shows
        // that the bridge came back normally.
        co_await run_event_bridge(windows, std::move(rx));
        ended = true;
      },
      boost::asio::detached);
  io.run();
  EXPECT_TRUE(ended) << "a closed channel ends the task";
  return windows.log;
}

using Log = std::vector<std::pair<std::string, std::string>>;

TEST(EventBridge, EachVariantBecomesItsWindowEvent) {
  model::SearchBatch batch;
  batch.request_id = 9;
  batch.done = true;
  backend::AccountStateChanged state{4, model::AccountState::Offline, "no route", model::AccountProblem::Unreachable};
  auto log = bridge({backend::SyncProgress{3, std::nullopt, 5, 20}, backend::FolderChanged{1, 2},
                     backend::FoldersChanged{1}, batch, backend::FetchProgress{7, 1, 2}, backend::OutboxChanged{1, 3},
                     backend::DraftConflict{1, 10, 11}, state,
                     model::AppError::make(model::ErrorKind::Network, "down")});
  // The payloads are compared as exact text, so the order of the JSON keys counts too. An empty
  // optional is written as null, as with folder_id here, and enum values as lower-case words.
  EXPECT_EQ(log, (Log{
                     {"sync://progress", R"({"type":"sync_progress","account_id":3,"folder_id":null,"done":5,"total":20})"},
                     {"folder://changed", R"({"type":"folder_changed","account_id":1,"folder_id":2})"},
                     {"folders://changed", R"({"type":"folders_changed","account_id":1})"},
                     {"fetch://progress", R"({"type":"fetch_progress","request_id":7,"done":1,"total":2})"},
                     {"outbox://changed", R"({"type":"outbox_changed","account_id":1,"pending":3})"},
                     {"draft://conflict", R"({"type":"draft_conflict","account_id":1,"draft_id":10,"copy_id":11})"},
                     {"account://state", R"({"type":"account_state","account_id":4,"state":"offline","message":"no route","reason":"unreachable"})"},
                     {"app://error", R"({"type":"error","kind":"network","message":"down"})"},
                 }));
}

TEST(EventBridge, NewMailNotifiesOnlyWhenTheMainWindowIsNotFocused) {
  const std::string three = R"({"type":"mail_new","account_id":1,"folder_id":2,"ids":[5,6,7]})";
  const std::string one = R"({"type":"mail_new","account_id":1,"folder_id":2,"ids":[5]})";
  const std::string none = R"({"type":"mail_new","account_id":1,"folder_id":2,"ids":[]})";
  const CoreEvent e3 = backend::MailNew{1, 2, {5, 6, 7}}, e1 = backend::MailNew{1, 2, {5}}, e0 = backend::MailNew{1, 2, {}};
  // The notification comes before the event it belongs to. An empty id list still emits its event
  // but notifies nobody, and a single id takes the singular "message".
  EXPECT_EQ(bridge({e3, e1, e0}, false), (Log{{"notify", "Morvane: 3 new messages"}, {"mail://new", three},
                                              {"notify", "Morvane: 1 new message"}, {"mail://new", one},
                                              {"mail://new", none}}));
  EXPECT_EQ(bridge({e3}, true), (Log{{"mail://new", three}}));
  // No main window (or a failed query): notified.
  EXPECT_EQ(bridge({e1}, std::nullopt), (Log{{"notify", "Morvane: 1 new message"}, {"mail://new", one}}));
}

// What the focus signal last said is read without the main thread: the window's notify::is-active
// writes the flag on the main thread, the bridge reads it on a run-time thread.
TEST(EventBridge, TheMainWindowFocusIsReadFromAnyThreadAsTheWindowLastReportedIt) {
  MainWindowFocus focus;
  struct Step {
    const char* what;
    int action;  // 1 focused, 0 not focused, -1 window gone
    std::optional<bool> seen;
  };
  // The steps run on one object, so each starts from the state the step before left. After the
  // window is gone the answer is empty again, not the last value reported.
  const Step steps[] = {{"focused", 1, true}, {"left", 0, false}, {"back", 1, true}, {"closed", -1, std::nullopt}};
  EXPECT_EQ(focus.get(), std::nullopt) << "no window has reported yet";
  for (const auto& step : steps) {
    if (step.action < 0) {
      focus.forget();
    } else {
      focus.set(step.action == 1);
    }
    std::optional<bool> seen;
    std::thread reader([&] { seen = focus.get(); });
    // The join makes the reader's write to `seen` visible here and keeps the read ahead of the
    // next step's change.
    reader.join();
    EXPECT_EQ(seen, step.seen) << step.what;
  }
}

TEST(EventBridge, AFloodIsReportedOnceThenTheRestFollowInOrder) {
  std::vector<CoreEvent> flood;
  // The ids count up from 0, so each payload tells which event it was. With 1030 events in a
  // channel of 1024, the oldest six, ids 0 to 5, are lost.
  for (std::int64_t i = 0; i < 1030; ++i) flood.push_back(backend::FoldersChanged{i});
  auto log = bridge(std::move(flood));
  // One lag report and the 1024 surviving events make 1025 entries. The assertion stops the test
  // before the indexing below if the count differs.
  ASSERT_EQ(log.size(), 1025u);
  EXPECT_EQ(log[0], (std::pair<std::string, std::string>{"app://error",
                                                          R"({"kind":"io","message":"event bridge lagged by 6 events"})"}));
  for (std::size_t i = 1; i < log.size(); ++i) {
    // The first survivor has id 6 and sits at index 1, hence i + 5; the last, at index 1024, has
    // id 1029.
    ASSERT_EQ(log[i].second, R"({"type":"folders_changed","account_id":)" + std::to_string(i + 5) + "}") << i;
  }
}

}  // namespace
}  // namespace morvane::shell
