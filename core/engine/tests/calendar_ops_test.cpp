// The calendar operations on a real store against a scripted ActiveSync endpoint: ranges and
// their instance cache, server-first creates, updates by scope, deletions, and the stored
// iCalendar text as libical reads it.
#include <gtest/gtest.h>

#include <libical/ical.h>

#include <regex>

#include "morvane/calendar/ics.hpp"
#include "morvane/store/db_error.hpp"
#include "morvane/store/instances.hpp"

#include "activesync/sync_apply.hpp"
#include "calendar_engine_fixture.hpp"
#include "sync_lookups.hpp"

namespace morvane::engine {
namespace {

using testing::kDay;
using testing::kHour;
using testing::kJan1;
using testing::kWeek;
using eas::Element;
namespace as = eas::tags::airsync;
using testing::collection_of;

class CalendarOps : public testing::CalendarEngineTest {
 protected:
  model::Result<model::EventList> range(std::int64_t start, std::int64_t end) {
    model::CalendarRangeReq req;
    req.account_id = account;
    req.start = start;
    req.end = end;
    return run(engine->calendar_range(req));
  }
  // Waits for the cache writes the ranges answered so far queued: the writer runs jobs in order.
  void cache_written() { (void)writer_changes(); }
  // SQLite's total_changes() counts the rows its connection has changed since it was opened. Asked
  // through the write queue, it runs after the jobs queued before it and on the writer's own
  // connection. Two equal results therefore mean that nothing was written in between; -1 marks a
  // failed read.
  std::int64_t writer_changes() {
    auto r = st().write(store::WriteQueue::Foreground, false, [](store::Connection& c) -> model::Result<std::int64_t> {
      auto n = store::read_integer(c, "SELECT total_changes()");
      if (!n) return std::unexpected(store::map_sql_error(n.error()));
      return *n;
    });
    EXPECT_TRUE(r);
    return r ? *r : -1;
  }
  // Turns an event into an edit that changes nothing yet. Scope, occurrence_start, base_rev and
  // confirm_orphans stay unset, so each test sets just the one it is about.
  model::EventInput edit_of(const model::Event& ev) {
    model::EventInput in;
    in.account_id = account;
    in.id = ev.id;
    in.folder_id = ev.folder_id;
    in.subject = ev.subject;
    in.start = ev.start;
    in.end = ev.end;
    in.recurrence = ev.recurrence;
    return in;
  }
};

TEST_F(CalendarOps, ARangeListsEveryOccurrenceSortedAndARepeatExpandsNothing) {
  {
    model::CalendarRangeReq bad;
    bad.account_id = 999;  // not even looked up
    bad.start = bad.end = kJan1;
    EXPECT_EQ(run(engine->calendar_range(bad)).error(), model::AppError::invalid("end must be after start"));
  }
  const model::Event weekly = create_weekly();
  model::EventInput single;
  single.account_id = account;
  single.folder_id = calendar;
  single.subject = "Lunch";
  single.start = kJan1 + 9 * kDay + 12 * kHour;  // Wednesday 10 January
  single.end = single.start + kHour;
  auto lunch = run(engine->event_create(single));
  ASSERT_TRUE(lunch) << lunch.error().message;

  struct Case {
    const char* month;
    std::int64_t start, end;
    std::size_t mondays;
    bool lunch;
  };
  // The Mondays are 1, 8, 15, 22 and 29 January, then 5, 12, 19 and 26 February. 2024 is a leap
  // year, so day 60 after 1 January is 1 March and the second range covers all 29 days of
  // February.
  const Case cases[] = {
      {"January 2024", kJan1, kJan1 + 31 * kDay, 5, true},
      {"February 2024", kJan1 + 31 * kDay, kJan1 + 60 * kDay, 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.month);
    auto got = range(c.start, c.end);
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_EQ(got->size(), c.mondays + (c.lunch ? 1 : 0));
    std::size_t mondays = 0;
    for (std::size_t i = 0; i < got->size(); ++i) {
      const model::Event& e = (*got)[i];
      if (i > 0) {
        EXPECT_LE((*got)[i - 1].start, e.start) << "sorted by start";
      }
      EXPECT_GE(e.end, c.start);
      EXPECT_LT(e.start, c.end);
      if (e.id == weekly.id) {
        ++mondays;
        // Every occurrence starts a whole number of weeks after Monday 1 January 09:00.
        EXPECT_EQ((e.start - (kJan1 + 9 * kHour)) % kWeek, 0);
        EXPECT_EQ(e.occurrence_start, e.start);
      } else {
        EXPECT_EQ(e.id, lunch->id);
        EXPECT_EQ(e.subject, "Lunch");
      }
    }
    EXPECT_EQ(mondays, c.mondays);

    // Reading the counter also waits for the cache writes that the first range queued; otherwise
    // they could land later and be blamed on the repeated request.
    const auto before = writer_changes();
    const auto window = store::instance_window(st()).value();
    auto again = range(c.start, c.end);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->size(), got->size());
    EXPECT_EQ(writer_changes(), before) << "a request inside the cached window writes nothing";
    EXPECT_EQ(store::instance_window(st()).value(), window);
  }
}

TEST_F(CalendarOps, CreateSendsTheUidAsClientIdAndStoresRevisionOne) {
  model::EventInput in;
  in.account_id = account;
  in.folder_id = calendar;
  in.subject = "Planning";
  in.start = kJan1 + 9 * kHour;
  in.end = in.start + kHour;
  // The attendee is what makes this a meeting; the organizer checks below depend on it.
  in.attendees = {model::Attendee{model::Addr::make("Bob", "bob@example.com"), model::AttendeeStatus::Unknown,
                                  model::AttendeeKind::Required}};
  model::Recurrence weekly;
  weekly.freq = model::Freq::Weekly;
  in.recurrence = weekly;
  auto created = run(engine->event_create(in));
  ASSERT_TRUE(created) << created.error().message << fake->dump();
  const model::Event ev = *created;
  ASSERT_NE(ev.id, 0);
  EXPECT_EQ(ev.rev, 1u);
  EXPECT_EQ(ev.account_id, account);
  EXPECT_EQ(ev.folder_id, calendar);
  EXPECT_FALSE(ev.occurrence_start);
  std::smatch m;
  // The uid is a time in milliseconds, a dash and the account id, followed by "@morvane".
  ASSERT_TRUE(std::regex_match(ev.uid, m, std::regex("([0-9]+)-([0-9]+)@morvane"))) << ev.uid;
  EXPECT_EQ(m[2].str(), std::to_string(account));
  // The uid carries the engine's own (real) clock at the create.
  EXPECT_NEAR(static_cast<double>(std::stoll(m[1].str())), static_cast<double>(now_ms()), 60'000.0);
  ASSERT_TRUE(ev.organizer) << "a meeting is organised by the account";
  EXPECT_EQ(ev.organizer->email, email);
  EXPECT_TRUE(ev.is_meeting);

  const std::string xml = fake->dump();
  // The Add carries the uid as its ClientId, which the server echoes so that its answer can be
  // matched to the new item.
  EXPECT_NE(xml.find("<ClientId>" + ev.uid + "</ClientId>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("Planning"), std::string::npos) << xml;

  auto ref = store::get_event(st(), ev.id);
  ASSERT_TRUE(ref) << ref.error().message;
  EXPECT_EQ(ref->rev, 1u);
  auto server = event_server_ref(st(), ev.id);
  ASSERT_TRUE(server);
  // The server's id was stored with the row; it is the first Add that the endpoint accepted.
  EXPECT_EQ(server->server_id, "srv-1");
  auto series = stored_series(ev.id);
  ASSERT_TRUE(series);
  EXPECT_EQ(series->uid, ev.uid);
  EXPECT_TRUE(series->rrule);
}

TEST_F(CalendarOps, TheScopeTableChoosesTheEdit) {
  // Monday 15 January 09:00, the third occurrence of the weekly series.
  const std::int64_t third = kJan1 + 2 * kWeek + 9 * kHour;
  enum class Edit { Occurrence, Series, Refused };
  struct Case {
    const char* name;
    std::optional<model::EditScope> scope;
    std::optional<std::int64_t> occurrence;
    Edit edit;
  };
  // An explicit scope decides; without one, the presence of a start does. The Occurrence scope
  // without a start is the only refused pair, while the Series scope ignores a start that is
  // given.
  const Case cases[] = {
      {"occurrence scope with a start", model::EditScope::Occurrence, third, Edit::Occurrence},
      {"occurrence scope without start", model::EditScope::Occurrence, std::nullopt, Edit::Refused},
      {"no scope with a start", std::nullopt, third, Edit::Occurrence},
      {"no scope, no start", std::nullopt, std::nullopt, Edit::Series},
      {"series scope with a start", model::EditScope::Series, third, Edit::Series},
      {"series scope without start", model::EditScope::Series, std::nullopt, Edit::Series},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const model::Event ev = create_weekly("Original");
    // Counted after the create, so its Add is not taken for a push by the edit.
    const std::size_t pushes = sync_commands();
    model::EventInput in = edit_of(ev);
    in.scope = c.scope;
    in.occurrence_start = c.occurrence;
    in.subject = "Edited";
    if (c.edit == Edit::Occurrence) {
      // Only the occurrence edit moves the time; the series edits change the subject alone.
      in.start = third + kHour;  // moved an hour later
      in.end = in.start + kHour;
    }
    auto got = run(engine->event_update(in));
    auto series = stored_series(ev.id);
    ASSERT_TRUE(series);
    switch (c.edit) {
      case Edit::Refused:
        EXPECT_EQ(got.error(), model::AppError::invalid("occurrence_start is required to edit one occurrence"));
        EXPECT_EQ(sync_commands(), pushes) << "nothing sent";
        // The refused edit has not touched the row either: it still has the revision the create
        // gave it.
        EXPECT_EQ(store::get_event(st(), ev.id)->rev, 1u);
        break;
      case Edit::Occurrence:
        ASSERT_TRUE(got) << got.error().message;
        // occurrence_start keeps the scheduled time, 09:00, while start shows the new one, 10:00.
        // The scheduled time is what identifies the occurrence, so the override below carries it
        // as its recurrence_id.
        EXPECT_EQ(got->occurrence_start, third);
        EXPECT_EQ(got->start, third + kHour);
        EXPECT_EQ(got->subject, "Edited");
        EXPECT_EQ(got->rev, 2u);
        // The master keeps its subject; the change lives in the single override.
        EXPECT_EQ(series->summary, "Original");
        ASSERT_EQ(series->overrides.size(), 1u);
        EXPECT_EQ(series->overrides[0].recurrence_id, third);
        EXPECT_EQ(sync_commands(), pushes + 1);
        break;
      case Edit::Series:
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_FALSE(got->occurrence_start);
        EXPECT_EQ(got->subject, "Edited");
        EXPECT_EQ(got->rev, 2u);
        EXPECT_EQ(series->summary, "Edited");
        // The given start is ignored: no override appears for the third week.
        EXPECT_TRUE(series->overrides.empty());
        EXPECT_EQ(series->uid, ev.uid) << "the series keeps its UID";
        EXPECT_EQ(sync_commands(), pushes + 1);
        break;
    }
  }
}

TEST_F(CalendarOps, ASecondEditOfOneOccurrenceReplacesItsOverride) {
  const model::Event ev = create_weekly();
  // Monday 8 January 09:00. Both edits name this same scheduled start, so the second must find the
  // first one's override and take its place.
  const std::int64_t second = kJan1 + kWeek + 9 * kHour;
  for (const char* subject : {"First change", "Second change"}) {
    model::EventInput in = edit_of(ev);
    in.occurrence_start = second;
    in.subject = subject;
    in.start = second;
    in.end = second + 2 * kHour;
    ASSERT_TRUE(run(engine->event_update(in)));
  }
  auto series = stored_series(ev.id);
  ASSERT_TRUE(series);
  ASSERT_EQ(series->overrides.size(), 1u);
  EXPECT_EQ(series->overrides[0].summary, "Second change");
  // The range runs from 08:00 to 12:00 that day. A leftover scheduled occurrence or a second
  // override would show up as an extra event.
  auto got = range(second - kHour, second + 3 * kHour);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].subject, "Second change");
  EXPECT_EQ((*got)[0].end, second + 2 * kHour);
}

TEST_F(CalendarOps, AStaleBaseRevisionConflictsBeforeAnyRequest) {
  const model::Event ev = create_weekly();
  model::EventInput bump = edit_of(ev);
  bump.subject = "Changed elsewhere";
  // This edit carries no base_rev and goes through, which leaves revision 1 out of date.
  ASSERT_TRUE(run(engine->event_update(bump)));  // now rev 2
  for (const std::optional<std::int64_t> occurrence : {std::optional<std::int64_t>(), std::optional(ev.start)}) {
    SCOPED_TRACE(occurrence ? "occurrence edit" : "series edit");
    const std::size_t requests = fake->count("Sync");
    model::EventInput in = edit_of(ev);
    in.occurrence_start = occurrence;
    in.base_rev = 1;
    in.subject = "Mine";
    EXPECT_EQ(run(engine->event_update(in)).error(),
              model::AppError::make(model::ErrorKind::Conflict, "this event was changed elsewhere since you opened it"));
    // The revision is compared before anything is sent, so the server cannot end up with a change
    // that the store refused.
    EXPECT_EQ(fake->count("Sync"), requests);
    EXPECT_EQ(stored_series(ev.id)->summary, "Changed elsewhere");
  }
  model::EventInput fresh = edit_of(ev);
  // With the current revision the same kind of edit is accepted and moves the row from 2 to 3.
  fresh.base_rev = 2;
  fresh.subject = "Mine";
  auto ok = run(engine->event_update(fresh));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->rev, 3u);
}

// A series edit that leaves a cancelled date off its new schedule names it and saves nothing
// until it is confirmed; then the date is dropped. A move takes the date along and asks nothing.
TEST_F(CalendarOps, AnEditLeavingACancelledDateOffTheScheduleAsksFirst) {
  const model::Event ev = create_weekly();
  // Monday 15 January 09:00, the date cancelled in the next step.
  const std::int64_t third = ev.start + 2 * kWeek;
  ASSERT_TRUE(run(engine->occurrence_delete(account, ev.id, third)));
  const std::size_t requests = fake->count("Sync");

  model::EventInput shorter = edit_of(ev);
  // A count of 2 leaves only 1 and 8 January, so the cancelled 15 January has no place on the new
  // schedule.
  shorter.recurrence->count = 2;
  EXPECT_EQ(run(engine->event_update(shorter)).error(),
            model::AppError::invalid("occurrences off the new schedule: " + std::to_string(third)));
  EXPECT_EQ(fake->count("Sync"), requests);
  // The refused edit left the cancelled date where it was.
  EXPECT_EQ(stored_series(ev.id)->exdates, std::vector<std::int64_t>{third});

  model::EventInput later = edit_of(ev);
  later.start += kHour;
  later.end += kHour;
  auto moved = run(engine->event_update(later));
  ASSERT_TRUE(moved) << moved.error().message;
  // The cancelled date moves with the series, from 09:00 to 10:00. Left at 09:00 it would no
  // longer match an occurrence, and the cancelled week would come back.
  EXPECT_EQ(stored_series(ev.id)->exdates, std::vector<std::int64_t>{third + kHour});

  // Built from the moved event, as an edit made from `ev` would carry the old 09:00 start.
  shorter = edit_of(*moved);
  shorter.recurrence->count = 2;
  shorter.confirm_orphans = true;
  auto saved = run(engine->event_update(shorter));
  ASSERT_TRUE(saved) << saved.error().message;
  const auto after = stored_series(ev.id);
  ASSERT_TRUE(after && after->rrule);
  // The confirmed edit drops the orphaned date instead of keeping an exclusion that matches
  // nothing.
  EXPECT_TRUE(after->exdates.empty());
  EXPECT_EQ(after->rrule->end.kind, calendar::RRuleEnd::Kind::Count);
}

TEST_F(CalendarOps, ARefusedPushLeavesTheStoreUnchanged) {
  const model::Event ev = create_weekly();
  // Comparing the stored text itself catches any change to the series, not only to the fields
  // checked one by one.
  const auto text_before = store::event_series_row(st(), ev.id)->series_json;
  {
    // The endpoint reads these under the same mutex. The two values differ, so each expected
    // message shows which status it was built from.
    std::lock_guard lock(mu);
    add_status = 6;
    change_status = 7;
  }
  // The operations return different types; each is reduced to a Result<void> so that one loop can
  // compare them all.
  struct Case {
    const char* name;
    std::function<model::Result<void>()> op;
    std::string error;
  };
  model::EventInput create;
  create.account_id = account;
  create.folder_id = calendar;
  create.subject = "Refused";
  create.start = kJan1;
  create.end = kJan1 + kHour;
  const std::vector<Case> cases = {
      {"create", [&] { auto r = run(engine->event_create(create)); return r ? model::Result<void>{} : model::fail(r.error()); },
       "the server rejected the item (status 6)"},
      {"series edit",
       [&] {
         model::EventInput in = edit_of(ev);
         in.subject = "Refused";
         auto r = run(engine->event_update(in));
         return r ? model::Result<void>{} : model::fail(r.error());
       },
       "the server rejected the change (status 7)"},
      {"occurrence edit",
       [&] {
         model::EventInput in = edit_of(ev);
         in.occurrence_start = ev.start;
         auto r = run(engine->event_update(in));
         return r ? model::Result<void>{} : model::fail(r.error());
       },
       "the server rejected the change (status 7)"},
      {"occurrence delete", [&] { return run(engine->occurrence_delete(account, ev.id, ev.start)); },
       "the server rejected the change (status 7)"},
      {"delete", [&] { return run(engine->event_delete(account, ev.id)); }, "the server rejected the change (status 7)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.op(), model::fail(model::ErrorKind::Server, c.error));
    auto row = store::get_event(st(), ev.id);
    ASSERT_TRUE(row) << "the event is still there";
    EXPECT_EQ(row->rev, 1u);
    EXPECT_EQ(store::event_series_row(st(), ev.id)->series_json, text_before);
    // From 31 December to 3 January only the occurrence of 1 January falls inside. A row left by
    // the refused create, at 00:00 on that day, would make it two.
    auto all = range(kJan1 - kDay, kJan1 + 2 * kDay);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 1u) << "no new row";
    EXPECT_EQ((*all)[0].id, ev.id);
  }
}

TEST_F(CalendarOps, AWrittenEventIsInTheNextRangeInsideTheCachedWindow) {
  auto empty = range(kJan1, kJan1 + 42 * kDay);  // fills the window
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // The window is saved by a queued write, so it must be waited for before it is read.
  cache_written();
  ASSERT_TRUE(store::instance_window(st()).value());

  const model::Event ev = create_weekly();
  auto first = range(kJan1, kJan1 + 42 * kDay);
  ASSERT_TRUE(first) << first.error().message;
  // The 42 days end on 12 February at 00:00, so the Mondays inside are 1, 8, 15, 22 and 29 January
  // and 5 February. An answer taken from the empty window cached before would have none.
  EXPECT_EQ(first->size(), 6u) << "the created series is answered at once";
  cache_written();
  EXPECT_TRUE(store::instance_window(st()).value()) << "and the window is filled again";

  model::EventInput moved = edit_of(ev);
  moved.start += 2 * kHour;
  moved.end += 2 * kHour;
  ASSERT_TRUE(run(engine->event_update(moved)));
  auto second = range(kJan1, kJan1 + 42 * kDay);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->size(), 6u);
  // The start moved from 09:00 to 11:00, so each occurrence lies 11 hours into a Monday. A stale
  // cache would still give 9.
  for (const model::Event& e : *second) EXPECT_EQ((e.start - kJan1) % kWeek, 11 * kHour);

  // The occurrence is named by its start on the moved schedule, 8 January 11:00; its removal
  // leaves five of the six.
  ASSERT_TRUE(run(engine->occurrence_delete(account, ev.id, kJan1 + kWeek + 11 * kHour)));
  auto third = range(kJan1, kJan1 + 42 * kDay);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->size(), 5u);

  ASSERT_TRUE(run(engine->event_delete(account, ev.id)));
  auto gone = range(kJan1, kJan1 + 42 * kDay);
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->empty());
  EXPECT_EQ(fake->dump().find("<Delete>"), fake->dump().rfind("<Delete>")) << "one Delete went out";
}

TEST_F(CalendarOps, AnExcludedDateIsExcludedOnce) {
  const model::Event ev = create_weekly();
  const std::int64_t second = kJan1 + kWeek + 9 * kHour;
  // The second delete finds the date already excluded. It still succeeds and must not add it
  // again.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(run(engine->occurrence_delete(account, ev.id, second)));
  auto series = stored_series(ev.id);
  ASSERT_TRUE(series);
  EXPECT_EQ(series->exdates, std::vector<std::int64_t>{second});
  auto got = range(second - kDay, second + kDay);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());

  // Every date excluded: the series is still stored, represented by its master.
  model::EventInput once;
  once.account_id = account;
  once.folder_id = calendar;
  once.subject = "Once";
  // Thursday 4 January; the rule gives one occurrence, so deleting this date leaves none.
  once.start = kJan1 + 3 * kDay;
  once.end = once.start + kHour;
  once.recurrence = model::Recurrence{model::Freq::Daily, 1, 1u, std::nullopt, {}, std::nullopt, std::nullopt, std::nullopt};
  auto single = run(engine->event_create(once));
  ASSERT_TRUE(single) << single.error().message;
  ASSERT_TRUE(run(engine->occurrence_delete(account, single->id, once.start)));
  auto s = stored_series(single->id);
  ASSERT_TRUE(s);
  // The master stands for the series with its own subject and start. It has no occurrence_start,
  // as it is no occurrence, and its id is 0 because the call is given no row id.
  const model::Event master = event_for_series(*s, account, calendar);
  EXPECT_EQ(master.subject, "Once");
  EXPECT_EQ(master.start, once.start);
  EXPECT_FALSE(master.recurrence);
  EXPECT_FALSE(master.occurrence_start);
  EXPECT_EQ(master.id, 0);
}

TEST_F(CalendarOps, EditsOfUnknownOrOneOffEventsFailClearly) {
  model::EventInput in;
  in.account_id = account;
  in.subject = "x";
  // The default id of 0 is refused as invalid input, while an id with no row gives Notfound below.
  EXPECT_EQ(run(engine->event_update(in)).error(), model::AppError::invalid("id required"));
  in.id = 4242;
  auto missing = run(engine->event_update(in));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, model::ErrorKind::Notfound);
  EXPECT_TRUE(missing.error().message.starts_with("event: ")) << missing.error().message;

  // A row without series text (as an older sync may have left it).
  model::Event bare;
  bare.folder_id = calendar;
  bare.uid = "bare";
  bare.subject = "Bare";
  bare.start = kJan1;
  bare.end = kJan1 + kHour;
  // The row gets neither a server id nor series text, which is what the checks below rely on.
  auto w = store::write_upsert_event(st(), bare, std::nullopt, store::SeriesColumns{kJan1 + kHour, std::nullopt, kJan1, false},
                                     std::nullopt);
  ASSERT_TRUE(w);
  in.id = w->id;
  in.occurrence_start = kJan1;
  // Without series text there is no rule to take an occurrence from, so both calls that name one
  // are refused.
  EXPECT_EQ(run(engine->event_update(in)).error(), model::AppError::invalid("not a recurring event"));
  EXPECT_EQ(run(engine->occurrence_delete(account, w->id, kJan1)).error(), model::AppError::invalid("not a recurring event"));
  // Local only: no server id, so nothing is sent.
  in.occurrence_start.reset();
  in.start = kJan1;
  in.end = kJan1 + kHour;
  const std::size_t requests = fake->count("Sync");
  auto local = run(engine->event_update(in));
  ASSERT_TRUE(local) << local.error().message;
  // The update gives the row a uid made from its id, in place of the "bare" it was written with.
  EXPECT_EQ(local->uid, fmt::format("{}@morvane", w->id));
  ASSERT_TRUE(run(engine->event_delete(account, w->id)));
  // The count was taken before the update, so this covers both the update and the delete.
  EXPECT_EQ(fake->count("Sync"), requests);
}

// libical reads the stored text: one VEVENT for the master and one per override, the rule, the
// excluded date, the product id, a stamp and no METHOD; its own expansion agrees with ours.
TEST_F(CalendarOps, TheStoredTextParsesWithLibical) {
  model::EventInput in;
  in.account_id = account;
  in.folder_id = calendar;
  // iCalendar text must escape semicolons, commas and line breaks, so this subject fails to come
  // back whole if the writer misses one.
  in.subject = "Review; with, \"marks\"\nand a line";
  in.location = "Room 1";
  in.start = kJan1 + 9 * kHour;
  in.end = in.start + kHour;
  in.attendees = {model::Attendee{model::Addr::make("Bob", "bob@example.com"), model::AttendeeStatus::Unknown,
                                  model::AttendeeKind::Required}};
  model::Recurrence r;
  r.freq = model::Freq::Weekly;
  r.by_day = {model::Weekday::Mon};
  r.count = 6;
  in.recurrence = r;
  auto s = calendar::Series::from_input(in, nullptr, "uid-1@morvane", model::Addr::make("Ann", "ann@example.com"));
  ASSERT_TRUE(s);
  // 8 January is excluded, and the override below moves 15 January from 09:00 to 10:00.
  s->exdates.push_back(kJan1 + kWeek + 9 * kHour);
  calendar::Override o;
  o.recurrence_id = kJan1 + 2 * kWeek + 9 * kHour;
  o.start = o.recurrence_id + kHour;
  o.end = o.start + kHour;
  o.summary = "Moved";
  s->overrides.push_back(o);

  const std::string text = write_ics_stamped(*s);
  EXPECT_EQ(text.find("METHOD"), std::string::npos);
  icalcomponent* cal = icalparser_parse_string(text.c_str());
  ASSERT_NE(cal, nullptr) << text;
  // The property is checked for null first; a missing product id then shows as a failed comparison
  // with "" rather than a crash.
  EXPECT_STREQ(icalcomponent_get_first_property(cal, ICAL_PRODID_PROPERTY)
                   ? icalproperty_get_prodid(icalcomponent_get_first_property(cal, ICAL_PRODID_PROPERTY))
                   : "",
               "-//Orvix//Morvane//EN");
  std::vector<icalcomponent*> vevents;
  for (icalcomponent* c = icalcomponent_get_first_component(cal, ICAL_VEVENT_COMPONENT); c;
       c = icalcomponent_get_next_component(cal, ICAL_VEVENT_COMPONENT)) {
    vevents.push_back(c);
  }
  // One for the master and one for the override; the excluded date is a property of the master and
  // adds no component.
  ASSERT_EQ(vevents.size(), 2u) << text;
  icalcomponent* master = vevents[0];
  // libical undoes the escaping, so the text must equal the original subject.
  EXPECT_STREQ(icalcomponent_get_summary(master), in.subject.c_str());
  EXPECT_NE(icalcomponent_get_first_property(master, ICAL_DTSTAMP_PROPERTY), nullptr);
  icalproperty* rrule = icalcomponent_get_first_property(master, ICAL_RRULE_PROPERTY);
  ASSERT_NE(rrule, nullptr);
  ASSERT_NE(icalcomponent_get_first_property(master, ICAL_EXDATE_PROPERTY), nullptr);
  EXPECT_NE(icalcomponent_get_first_property(vevents[1], ICAL_RECURRENCEID_PROPERTY), nullptr);

  // libical's expansion of the master less the excluded date, against ours.
  std::vector<std::int64_t> theirs;
  const icaltimetype dtstart = icalcomponent_get_dtstart(master);
  // The iterator knows only the rule and the start. It sees neither the excluded date nor the
  // override, so the loop applies both by hand.
  icalrecur_iterator* it = icalrecur_iterator_new(icalproperty_get_rrule(rrule), dtstart);
  for (icaltimetype t = icalrecur_iterator_next(it); !icaltime_is_null_time(t); t = icalrecur_iterator_next(it)) {
    const std::int64_t ms = static_cast<std::int64_t>(icaltime_as_timet_with_zone(t, icaltimezone_get_utc_timezone())) * 1000;
    // Of the six Mondays, 8 January is skipped and 15 January is replaced by its moved start. That
    // leaves five: 1, 15 (at 10:00), 22 and 29 January and 5 February.
    if (ms != s->exdates[0]) theirs.push_back(ms == o.recurrence_id ? o.start : ms);
  }
  icalrecur_iterator_free(it);
  // The components and properties taken above belong to `cal`, so none of them may be used after
  // this.
  icalcomponent_free(cal);
  std::vector<std::int64_t> ours;
  // Ten weeks from 1 January hold all six dates of the rule, so the range cuts nothing off.
  for (const auto& occ : s->expand(kJan1, kJan1 + 10 * kWeek, calendar::Zone::utc())) ours.push_back(occ.start);
  EXPECT_EQ(ours, theirs);

  // The engine's own reader must also get back what its writer wrote, override and excluded date
  // included.
  auto back = first_event_from_ics(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->summary, s->summary);
  EXPECT_EQ(back->exdates, s->exdates);
  ASSERT_EQ(back->overrides.size(), 1u);
  EXPECT_EQ(back->overrides[0].summary, "Moved");
  EXPECT_FALSE(first_event_from_ics(std::string_view("BEGIN:VCALENDAR\r\nnot really")));
}

// A server item with children its series has no place for: the sync keeps them beside the row,
// and every change made here (the series edited, one occurrence removed) sends them back
// unchanged after the item's own fields.
TEST_F(CalendarOps, AChangeSendsBackWhatTheServerItemHeldBeyondTheSeries) {
  // One leaf and one element with a child, so the test shows that nested content survives as well.
  // In the item below the leaf stands among the ordinary fields, not at the end.
  const Element no_new_time = Element::leaf(4, 0x33, "1");
  const Element later_field = Element(4, 0x3F).with_text(4, 0x0F, "nested");
  eas::SyncResponse answer;
  answer.sync_key = "k2";
  answer.adds = {{"s1", Element(as::ApplicationData)
                            .with_text(4, 0x06, "0")
                            .with_text(4, 0x12, "20240101T100000Z")
                            .with(Element(no_new_time))
                            .with_text(4, 0x26, "Review")
                            .with_text(4, 0x27, "20240101T090000Z")
                            .with_text(4, 0x28, "review-uid")
                            .with(Element(4, 0x1B).with_text(4, 0x1C, "1").with_text(4, 0x20, "2"))
                            .with(Element(later_field))}};
  store::SyncState state;
  state.sync_key = "k2";
  // The answer is applied directly, without a request, so each Sync the endpoint sees later comes
  // from the changes made here.
  ASSERT_TRUE(apply_calendar_sync_batch(*engine, *rt, calendar, answer, state));
  auto ids = st().reader_pool().lease()->conn().query_int("SELECT id FROM events WHERE server_id = 's1'");
  ASSERT_TRUE(ids);
  const model::Event ev = store::get_event(st(), *ids).value();

  // Gives the data of the latest Change sent. Each match overwrites the one before, and Syncs
  // without commands or with other commands are passed over.
  const auto last_change = [&]() -> std::optional<Element> {
    std::optional<Element> out;
    for (const auto& s : fake->seen("Sync")) {
      const Element* col = collection_of(s.body);
      const Element* cmds = col ? col->child(as::Commands) : nullptr;
      const Element* change = cmds ? cmds->child(as::Change) : nullptr;
      if (const Element* data = change ? change->child(as::ApplicationData) : nullptr) out = *data;
    }
    return out;
  };
  // The kept elements must be the last two children, equal to the originals and in their original
  // order.
  const auto ends_with_kept = [&](const Element& data) {
    const auto& c = data.children;
    return c.size() >= 2 && c[c.size() - 2] == eas::Node(no_new_time) && c.back() == eas::Node(later_field);
  };

  model::EventInput in = edit_of(ev);
  in.subject = "Review, moved";
  in.start = ev.start + kHour;
  in.end = ev.end + kHour;
  auto edited = run(engine->event_update(in));
  ASSERT_TRUE(edited) << edited.error().message << fake->dump();
  auto sent = last_change();
  ASSERT_TRUE(sent) << fake->dump();
  // The edited subject goes out in the same field that brought "Review" in.
  EXPECT_EQ(sent->child_text(eas::Tag{4, 0x26}), "Review, moved");
  EXPECT_TRUE(ends_with_kept(*sent)) << fake->dump();

  // The series now starts an hour later, so its second week is 8 January 10:00. This second change
  // shows that the kept elements were not used up by the first.
  ASSERT_TRUE(run(engine->occurrence_delete(account, ev.id, ev.start + kHour + kWeek)));
  sent = last_change();
  ASSERT_TRUE(sent);
  EXPECT_TRUE(sent->child(eas::Tag{4, 0x14})) << "the removed week goes out";
  EXPECT_TRUE(ends_with_kept(*sent)) << fake->dump();
}

}  // namespace
}  // namespace morvane::engine
