// The calendar range job on a real store: the first request is answered from the expansion and
// fills the instance cache afterwards, a request inside the window writes nothing, concurrent
// first requests leave every instance once, a damaged series is left out, a long series is
// capped, the cache and the expansion give the same answer, an event written between an
// answer and its cache write leaves no stale cache, and a repeated request answered again
// from the store's last answer sees every event write in between.
#include "calendar/calendar_range_job.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <future>
#include <set>
#include <thread>

#include "morvane/store/db_error.hpp"
#include "morvane/store/events.hpp"
#include "morvane/store/instances.hpp"
#include "morvane/store/writer.hpp"
#include "morvane/testing/temp_dir.hpp"

namespace morvane::engine {
namespace {

constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kJan1 = 1'704'067'200'000;  // 2024-01-01T00:00:00Z

constexpr std::int64_t kHourMs = 3'600'000;

// An hour from `hour`:00 on 2024-01-01.
std::string ics(std::string_view uid, std::string_view rrule, int hour = 9) {
  return fmt::format(
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nBEGIN:VEVENT\r\nUID:{}\r\n"
      "DTSTAMP:20240101T000000Z\r\nDTSTART:20240101T{:02}0000Z\r\nDTEND:20240101T{:02}0000Z\r\n{}SUMMARY:{}\r\n"
      "END:VEVENT\r\nEND:VCALENDAR\r\n",
      uid, hour, hour + 1, rrule.empty() ? std::string() : fmt::format("RRULE:{}\r\n", rrule), uid);
}

class CalendarRange : public ::testing::Test {
 protected:
  void SetUp() override {
    store::StoreOptions o;
    o.background = false;
    auto s = store::Store::open(4, dir.path() / "s", o);
    ASSERT_TRUE(s) << s.error().message;
    st = *s;
    exec("INSERT INTO folders(id, name, kind) VALUES (1, 'Calendar', 'calendar')");
  }
  void exec(const std::string& sql) { exec_on(*st, sql); }
  static void exec_on(store::Store& on, const std::string& sql) {
    auto r = on.write(store::WriteQueue::Foreground, false, [sql](store::Connection& c) -> model::Result<void> {
      if (auto e = c.exec(sql); !e) return std::unexpected(store::map_sql_error(e.error()));
      return {};
    });
    ASSERT_TRUE(r) << r.error().message;
  }
  // A stored event whose series text is `text`; a series' stored event carries its rule.
  std::int64_t add(std::string uid, std::string text, std::optional<std::int64_t> span_end,
                   std::optional<model::Freq> freq = std::nullopt) {
    return add_to(*st, std::move(uid), std::move(text), span_end, freq);
  }
  static std::int64_t add_to(store::Store& on, std::string uid, std::string text, std::optional<std::int64_t> span_end,
                             std::optional<model::Freq> freq = std::nullopt) {
    model::Event e;
    e.folder_id = 1;
    e.uid = uid;
    e.subject = uid;
    e.start = kJan1 + 9 * 3'600'000;
    e.end = e.start + 3'600'000;
    if (freq) {
      model::Recurrence rule;
      rule.freq = *freq;
      e.recurrence = rule;
    }
    auto r = store::write_upsert_event(on, e, std::nullopt, store::SeriesColumns{span_end, std::move(text), e.start, false},
                                       std::nullopt);
    EXPECT_TRUE(r) << r.error().message;
    return r ? r->id : 0;
  }
  // Waits for the cache writes queued by the ranges answered so far: the writer runs its jobs in
  // order.
  void cache_written() { exec("SELECT 1"); }
  // Rows written by the store's writer connection so far.
  std::int64_t writer_changes() {
    auto r = st->write(store::WriteQueue::Foreground, false, [](store::Connection& c) -> model::Result<std::int64_t> {
      auto q = c.prepare_cached("SELECT total_changes()");
      if (!q) return std::unexpected(store::map_sql_error(q.error()));
      auto row = (*q)->step();
      if (!row || !*row) return std::unexpected(model::AppError::make(model::ErrorKind::Io, "no row"));
      auto v = (*q)->get<std::int64_t>(0);
      (void)(*q)->reset();
      if (!v) return std::unexpected(store::map_sql_error(v.error()));
      return *v;
    });
    EXPECT_TRUE(r);
    return r ? *r : -1;
  }
  // The weekly series "weekly" of `count` from `hour`:00 on 2024-01-01 for an hour, as stored:
  // the event (carrying its rule) and its series columns.
  static model::Event weekly_event(int hour, std::uint32_t count, std::int64_t id = 0) {
    model::Event e;
    e.id = id;
    e.folder_id = 1;
    e.uid = "weekly";
    e.subject = "weekly";
    e.start = kJan1 + hour * kHourMs;
    e.end = e.start + kHourMs;
    model::Recurrence rule;
    rule.freq = model::Freq::Weekly;
    rule.count = count;
    e.recurrence = rule;
    return e;
  }
  static store::SeriesColumns weekly_columns(int hour, std::uint32_t count) {
    const std::int64_t first = kJan1 + hour * kHourMs;
    return store::SeriesColumns{first + (count - 1) * 7 * kDay + kHourMs,
                                ics("weekly", fmt::format("FREQ=WEEKLY;COUNT={}", count), hour), first, false};
  }
  // The weekly series of four (see add) moved from 09:00 to 11:00.
  static model::Event moved_weekly(std::int64_t id) { return weekly_event(11, 4, id); }
  static store::SeriesColumns moved_weekly_columns() { return weekly_columns(11, 4); }
  model::Result<model::EventList> range(std::int64_t start, std::int64_t end) {
    return calendar_range_job(std::nullopt, {st}, start, end);
  }

  morvane::testing::TempDir dir{"morvane-calrange"};
  std::shared_ptr<store::Store> st;
};

TEST_F(CalendarRange, AFirstRequestFillsTheCacheAndASecondInsideWritesNothing) {
  const auto daily = add("daily", ics("daily", "FREQ=DAILY;COUNT=30"), kJan1 + 31 * kDay);
  add("broken", "BEGIN:VCALENDAR\r\nthis is not a calendar", kJan1 + 31 * kDay);
  ASSERT_FALSE(store::instance_window(*st).value());

  auto first = range(kJan1, kJan1 + 40 * kDay);
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_EQ(first->size(), 30u);
  for (std::size_t i = 0; i < first->size(); ++i) {
    EXPECT_EQ((*first)[i].id, daily);
    EXPECT_EQ((*first)[i].start, kJan1 + static_cast<std::int64_t>(i) * kDay + 9 * 3'600'000);
  }
  cache_written();
  const auto window = store::instance_window(*st).value();
  ASSERT_TRUE(window);
  EXPECT_EQ(window->zone, "UTC");
  auto cached = store::instances_in_range(*st, std::nullopt, kJan1, kJan1 + 40 * kDay).value();
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->size(), 30u);

  const auto before = writer_changes();
  auto second = range(kJan1 + 5 * kDay, kJan1 + 10 * kDay);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->size(), 5u);
  EXPECT_EQ(writer_changes(), before);
}

TEST_F(CalendarRange, ConcurrentFirstRequestsLeaveEveryInstanceOnce) {
  add("daily", ics("daily", "FREQ=DAILY;COUNT=200"), kJan1 + 201 * kDay);
  std::vector<std::thread> threads;
  std::vector<model::Result<model::EventList>> answers(4, model::EventList{});
  for (std::size_t i = 0; i < answers.size(); ++i) {
    threads.emplace_back([&, i] { answers[i] = range(kJan1 + static_cast<std::int64_t>(i) * 30 * kDay,
                                                     kJan1 + static_cast<std::int64_t>(i + 1) * 30 * kDay); });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < answers.size(); ++i) {
    ASSERT_TRUE(answers[i]) << answers[i].error().message;
    std::set<std::int64_t> starts;
    for (const auto& e : *answers[i]) EXPECT_TRUE(starts.insert(e.start).second) << "twice: " << e.start;
    EXPECT_EQ(starts.size(), 30u) << i;
  }
  auto all = range(kJan1, kJan1 + 200 * kDay);
  ASSERT_TRUE(all);
  std::set<std::int64_t> starts;
  for (const auto& e : *all) EXPECT_TRUE(starts.insert(e.start).second) << "twice: " << e.start;
  EXPECT_EQ(starts.size(), 200u);
}

TEST_F(CalendarRange, ASeriesContributesAtMostTenThousandOccurrences) {
  add("daily", ics("daily", "FREQ=DAILY"), std::nullopt);
  auto r = range(kJan1, kJan1 + 12'000 * kDay);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->size(), kMaxOccurrences);
  EXPECT_EQ(r->front().start, kJan1 + 9 * 3'600'000);
  EXPECT_EQ(r->back().start, kJan1 + static_cast<std::int64_t>(kMaxOccurrences - 1) * kDay + 9 * 3'600'000);
}

// Answered from the cache or expanded directly (the cache refuses every row), a single event
// has no occurrence start and each occurrence of a series has its own.
TEST_F(CalendarRange, BothPathsGiveOccurrenceStartsOnlyToOccurrencesOfASeries) {
  const auto single = add("single", ics("single", ""), kJan1 + 10 * 3'600'000);
  auto w = store::write_upsert_event(*st, weekly_event(9, 3), std::nullopt, weekly_columns(9, 3), std::nullopt);
  ASSERT_TRUE(w) << w.error().message;

  for (const bool cached : {true, false}) {
    SCOPED_TRACE(cached ? "from the cache" : "expanded directly");
    if (!cached) {
      exec("DELETE FROM event_instances");
      exec("DELETE FROM kv WHERE key IN ('cal.window', 'cal.zone')");
      exec("CREATE TRIGGER refuse_fill BEFORE INSERT ON event_instances BEGIN SELECT RAISE(ABORT, 'refused'); END");
    }
    auto r = range(kJan1, kJan1 + 20 * kDay);
    ASSERT_TRUE(r) << r.error().message;
    cache_written();
    EXPECT_EQ(store::instance_window(*st).value().has_value(), cached);
    if (cached) {
      r = range(kJan1, kJan1 + 20 * kDay);
      ASSERT_TRUE(r) << r.error().message;
    }
    ASSERT_EQ(r->size(), 4u);
    for (const auto& ev : *r) {
      if (ev.id == single) {
        EXPECT_FALSE(ev.occurrence_start);
      } else {
        EXPECT_EQ(ev.id, w->id);
        EXPECT_EQ(ev.occurrence_start, ev.start);
      }
    }
  }
}

// A weekly series with an excluded date and a moved, renamed occurrence, beside a single event
// at the same start: the answer expanded on a miss is the answer the cache gives, row for row.
TEST_F(CalendarRange, TheExpansionAndTheCacheGiveTheSameAnswer) {
  const std::string weekly_ics =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\n"
      "BEGIN:VEVENT\r\nUID:weekly\r\nDTSTAMP:20240101T000000Z\r\nDTSTART:20240101T090000Z\r\n"
      "DTEND:20240101T100000Z\r\nRRULE:FREQ=WEEKLY;COUNT=5\r\nEXDATE:20240108T090000Z\r\nSUMMARY:weekly\r\n"
      "LOCATION:Room 1\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:weekly\r\nDTSTAMP:20240101T000000Z\r\nRECURRENCE-ID:20240115T090000Z\r\n"
      "DTSTART:20240115T110000Z\r\nDTEND:20240115T113000Z\r\nSUMMARY:Moved\r\nEND:VEVENT\r\n"
      "END:VCALENDAR\r\n";
  const auto weekly = add("weekly", weekly_ics, kJan1 + 30 * kDay, model::Freq::Weekly);
  add("single", ics("single", ""), kJan1 + 10 * 3'600'000);

  auto direct = range(kJan1, kJan1 + 40 * kDay);
  ASSERT_TRUE(direct) << direct.error().message;
  cache_written();
  ASSERT_TRUE(store::instance_window(*st).value());
  const auto before = writer_changes();
  auto cached = range(kJan1, kJan1 + 40 * kDay);
  ASSERT_TRUE(cached) << cached.error().message;
  EXPECT_EQ(writer_changes(), before) << "answered from the cache";

  ASSERT_EQ(direct->size(), 5u);
  ASSERT_EQ(cached->size(), direct->size());
  for (std::size_t i = 0; i < direct->size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*direct)[i], (*cached)[i]);
  }
  EXPECT_EQ((*direct)[0].start, (*direct)[1].start) << "the single event and the first occurrence";
  const model::Event& moved = (*direct)[2];
  EXPECT_EQ(moved.id, weekly);
  EXPECT_EQ(moved.subject, "Moved");
  EXPECT_EQ(moved.start, kJan1 + 14 * kDay + 11 * 3'600'000);
  EXPECT_EQ(moved.occurrence_start, kJan1 + 14 * kDay + 9 * 3'600'000);
}

// The answer is read, then the series is moved by a write the writer runs before the answer's
// cache write: that cache write would hold the old times, so it writes nothing and the next
// range answers with the new ones.
TEST_F(CalendarRange, AnEventWrittenBeforeTheCacheWriteLeavesNoStaleCache) {
  const auto id = add("weekly", ics("weekly", "FREQ=WEEKLY;COUNT=4"), kJan1 + 30 * kDay, model::Freq::Weekly);
  constexpr std::int64_t kHour = 3'600'000;

  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  auto held = st->submit(store::WriteQueue::Foreground, false, [gate](store::Connection&) -> model::Result<void> {
    gate.wait();
    return {};
  });
  const model::Event moved = moved_weekly(id);
  auto edit = st->submit(store::WriteQueue::Foreground, false,
                         [moved, columns = moved_weekly_columns()](
                             store::Connection& c) { return store::upsert_event_job(c, moved, std::nullopt, columns, std::nullopt); });

  // Read while the edit waits behind the held job; its cache write queues behind the edit.
  auto before = range(kJan1, kJan1 + 30 * kDay);
  open.set_value();
  ASSERT_TRUE(held.wait());
  auto written = edit.wait();
  ASSERT_TRUE(written) << written.error().message;
  ASSERT_TRUE(before) << before.error().message;
  ASSERT_EQ(before->size(), 4u);
  for (const auto& e : *before) EXPECT_EQ((e.start - kJan1) % (7 * kDay), 9 * kHour) << "read before the edit";

  cache_written();
  for (const char* pass : {"after the edit", "again"}) {
    SCOPED_TRACE(pass);
    auto after = range(kJan1, kJan1 + 30 * kDay);
    ASSERT_TRUE(after) << after.error().message;
    ASSERT_EQ(after->size(), 4u);
    for (const auto& e : *after) EXPECT_EQ((e.start - kJan1) % (7 * kDay), 11 * kHour);
    cache_written();
  }
  EXPECT_TRUE(store::instance_window(*st).value()) << "the range after the edit filled the cache";
}

// The same request twice from the cache, then one event write, then the same request: the
// write shows. A delete keeps the window (only the event's rows go), so only the generation
// tells the kept answer from the new one; an edit gives up the window.
TEST_F(CalendarRange, ARepeatedRequestSeesAnEventWrittenBetweenTwoAnswers) {
  constexpr std::int64_t kHour = 3'600'000;
  const std::int64_t from = kJan1, to = kJan1 + 30 * kDay;
  struct Case {
    const char* name;
    std::function<void(std::int64_t weekly, std::int64_t single)> write;
    std::size_t size;
    std::int64_t weekly_hour;
  };
  const std::vector<Case> cases = {
      {"the single event deleted",
       [&](std::int64_t, std::int64_t single) { ASSERT_TRUE(store::write_delete_event(*st, single)); }, 4, 9},
      {"the series moved",
       [&](std::int64_t weekly, std::int64_t) {
         ASSERT_TRUE(store::write_upsert_event(*st, moved_weekly(weekly), std::nullopt, moved_weekly_columns(),
                                               std::nullopt));
       },
       5, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM events");
    const auto weekly = add("weekly", ics("weekly", "FREQ=WEEKLY;COUNT=4"), kJan1 + 30 * kDay, model::Freq::Weekly);
    const auto single = add("single", ics("single", ""), kJan1 + 10 * kHour);
    ASSERT_TRUE(range(from, to));
    cache_written();
    auto first = range(from, to);
    ASSERT_TRUE(first) << first.error().message;
    auto second = range(from, to);
    ASSERT_TRUE(second) << second.error().message;
    ASSERT_EQ(first->size(), 5u);
    EXPECT_EQ(*second, *first);
    EXPECT_TRUE(second->shares(*first)) << "a repeated answer is the kept one, not a copy";
    auto other_folder = calendar_range_job(2, {st}, from, to);
    ASSERT_TRUE(other_folder) << other_folder.error().message;
    EXPECT_TRUE(other_folder->empty()) << "another folder's request is not this answer";

    c.write(weekly, single);
    for (const char* pass : {"after the write", "again"}) {
      SCOPED_TRACE(pass);
      auto after = range(from, to);
      ASSERT_TRUE(after) << after.error().message;
      EXPECT_EQ(after->size(), c.size);
      for (const auto& e : *after) {
        if (e.id == weekly) {
          EXPECT_EQ((e.start - kJan1) % (7 * kDay), c.weekly_hour * kHour);
        }
      }
      cache_written();
    }
  }
}

// Two stores, each answering from the expansion, from its cache, from its kept answer, or one
// kept and one expanded: the same answer, both stores' events merged by start.
TEST_F(CalendarRange, TwoStoresMergeByStartHoweverEachAnswers) {
  store::StoreOptions o;
  o.background = false;
  auto opened = store::Store::open(5, dir.path() / "t", o);
  ASSERT_TRUE(opened) << opened.error().message;
  std::shared_ptr<store::Store> other = *opened;
  exec_on(*other, "INSERT INTO folders(id, name, kind) VALUES (1, 'Calendar', 'calendar')");
  add("late", ics("late", "FREQ=DAILY;COUNT=5"), kJan1 + 5 * kDay);
  add_to(*other, "early", ics("early", "FREQ=DAILY;COUNT=5", 8), kJan1 + 5 * kDay);
  const auto both = [&] { return calendar_range_job(std::nullopt, {st, other}, kJan1, kJan1 + 10 * kDay); };

  auto first = both();
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_EQ(first->size(), 10u);
  for (std::size_t i = 0; i < first->size(); ++i) {
    const model::Event& e = (*first)[i];
    const auto day = static_cast<std::int64_t>(i / 2);
    EXPECT_EQ(e.account_id, i % 2 == 0 ? 5 : 4) << i;
    EXPECT_EQ(e.start, kJan1 + day * kDay + (i % 2 == 0 ? 8 : 9) * kHourMs) << i;
  }
  const auto written = [&] {
    cache_written();
    exec_on(*other, "SELECT 1");
  };
  written();
  const std::vector<std::pair<const char*, bool>> passes = {
      {"both from the cache", false}, {"both kept", false}, {"one kept, one expanded", true}};
  for (const auto& [pass, forget_other] : passes) {
    SCOPED_TRACE(pass);
    if (forget_other) exec_on(*other, "DELETE FROM kv WHERE key = 'cal.window'");
    auto again = both();
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(*again, *first);
    written();
  }
}

}  // namespace
}  // namespace morvane::engine
