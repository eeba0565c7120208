// An engine with one account, a synchronised calendar folder "cal1" and a scripted ActiveSync
// endpoint that takes calendar Sync commands (each Add gets server id "srv-N"), answers
// MeetingResponse and SendMail as the test sets, and keeps every request.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "morvane/calendar/series.hpp"
#include "morvane/store/events.hpp"

#include "calendar/calendar_ops.hpp"
#include "eas_engine_fixture.hpp"

namespace morvane::engine::testing {

// Times and durations are in milliseconds, the times counted from the Unix epoch.
inline constexpr std::int64_t kHour = 3'600'000;
inline constexpr std::int64_t kDay = 86'400'000;
inline constexpr std::int64_t kWeek = 7 * kDay;
inline constexpr std::int64_t kJan1 = 1'704'067'200'000;  // Monday 2024-01-01T00:00:00Z

class CalendarEngineTest : public EasEngineTest {
 protected:
  void SetUp() override {
    EasEngineTest::SetUp();
    // The endpoint must exist before the engine starts, as start() needs its URL.
    fake = std::make_unique<FakeEas>([this](const std::string& cmd, const Element& body) { return answer(cmd, body); });
    start(fake->url());
    calendar = add_folder("cal1", "Calendar", model::FolderKind::Calendar, 8);
    store::SyncState s;
    // The stored key makes the folder one that has already synchronised. `key` starts at 1 to
    // match, so the first Sync answer carries "k2".
    s.sync_key = "k1";
    ASSERT_TRUE(store::write_save_sync_state(st(), calendar, s));
  }

  Response answer(const std::string& cmd, const Element& body) {
    // Called before `mu` is taken, so the hook may lock it to change the answers; the mutex is not
    // recursive. It runs only for a Sync that carries Commands, not for a plain poll.
    if (on_push && cmd == "Sync" && collection_of(body) && collection_of(body)->child(as::Commands)) on_push();
    std::lock_guard lock(mu);
    if (cmd == "MeetingResponse") return meeting_answer;
    if (cmd == "SendMail") return send_answer;
    if (cmd != "Sync") return Response{200, {}, ""};
    Element responses(as::Responses);
    if (const Element* col = collection_of(body)) {
      if (const Element* cmds = col->child(as::Commands)) {
        for (const auto& n : cmds->children) {
          const Element* e = n.element();
          if (!e) continue;
          if (e->page == as::Add.page && e->token == as::Add.token) {
            Element r = Element(as::Add).with_text(as::ClientId, e->child_text(as::ClientId).value_or(""));
            // Only an accepted Add gets a server id and uses up a number, so the first accepted
            // one is "srv-1" even after refusals.
            if (add_status == 1) r.push(Element::leaf(as::ServerId, fmt::format("srv-{}", ++added)));
            r.push(Element::leaf(as::Status, std::to_string(add_status)));
            responses.push(std::move(r));
          } else {
            // Any other command, such as Change or Delete, is echoed under its own tag with its
            // server id and `change_status`.
            responses.push(Element(e->page, e->token)
                               .with_text(as::ServerId, e->child_text(as::ServerId).value_or(""))
                               .with_text(as::Status, std::to_string(change_status)));
          }
        }
      }
    }
    Element root = sync_answer("cal1", {fmt::format("k{}", ++key)});
    // `root` is a local, non-const object, so casting away the const of the returned pointer is
    // allowed.
    Element* col = const_cast<Element*>(root.find_path({as::Collections, as::Collection}));
    col->push(std::move(responses));
    return wbxml(root);
  }

  // A weekly series on Mondays 09:00-10:00 UTC from 2024-01-01, created through the engine.
  model::Event create_weekly(std::string subject = "Standup") {
    // Goes through event_create, so each call also sends an Add. On failure the test is marked
    // failed and a default Event comes back, as ASSERT cannot be used in a function that returns a
    // value.
    model::EventInput in;
    in.account_id = account;
    in.folder_id = calendar;
    in.subject = std::move(subject);
    in.start = kJan1 + 9 * kHour;
    in.end = in.start + kHour;
    model::Recurrence r;
    r.freq = model::Freq::Weekly;
    r.by_day = {model::Weekday::Mon};
    in.recurrence = r;
    auto ev = run(engine->event_create(in));
    EXPECT_TRUE(ev) << ev.error().message << fake->dump();
    return ev ? *ev : model::Event{};
  }

  // Reads the series from the stored text rather than from an operation's answer; nullopt means
  // that there is no row.
  std::optional<calendar::Series> stored_series(std::int64_t id) {
    auto row = store::event_series_row(st(), id);
    if (!row) return std::nullopt;
    return first_event_from_stored(row->series_json);
  }

  // Counts only Syncs that push item changes, so polls do not disturb a before-and-after
  // comparison.
  std::size_t sync_commands() {
    std::size_t n = 0;
    for (const auto& s : fake->seen("Sync")) {
      const Element* col = collection_of(s.body);
      if (col && col->child(as::Commands)) ++n;
    }
    return n;
  }

  // answer() holds it while reading the statuses and answers below; a test that changes them after
  // setup takes it too.
  std::mutex mu;
  // 1 is ActiveSync's success status; another value makes the endpoint refuse Adds, and
  // `change_status` does the same for the other commands.
  int add_status = 1;
  int change_status = 1;
  int added = 0;
  int key = 1;
  Response meeting_answer{200, {}, ""};
  Response send_answer{200, {}, ""};
  std::unique_ptr<FakeEas> fake;
  std::int64_t calendar = 0;
  // Runs as the server takes an item change, before it answers.
  std::function<void()> on_push;
};

}  // namespace morvane::engine::testing
