/*
 * Checks calendar events in the store, in a fresh temporary directory for each test. An event is
 * written together with its series columns and, if wanted, a server id and a base revision, then
 * read back as an event, as a series row or through counting queries. Writing or deleting an event
 * also affects its expanded instances. Several tests edit the tables directly to imitate older or
 * odd rows.
 */
#include "morvane/store/events.hpp"

#include <gtest/gtest.h>

#include "morvane/store/sync_batch.hpp"
#include "temp_dir.hpp"

namespace morvane::store {
namespace {

struct EventFixture : ::testing::Test {
  testing::TempDir tmp;
  std::shared_ptr<Store> store;
  void SetUp() override {
    StoreOptions o;
    o.background = false;
    auto s = Store::open(8, tmp.path() / "s", o);
    ASSERT_TRUE(s) << s.error().message;
    store = *s;
    exec("INSERT INTO folders(id, name, kind) VALUES (1, 'Calendar', 'calendar'), (2, 'Other', 'calendar')");
  }
  void exec(const std::string& sql) {
    auto r = store->write(WriteQueue::Foreground, false,
                          [sql](Connection& c) -> model::Result<void> { return mapped(c.exec(sql)); });
    ASSERT_TRUE(r) << r.error().message;
  }
  // Runs on a reader connection and returns one integer, so it serves to fetch an id as well as a
  // count.
  std::int64_t count(const std::string& sql) {
    auto lease = store->reader_pool().lease();
    return *lease->conn().query_int(sql);
  }
  model::Event event(std::string subject) {
    model::Event e;
    e.folder_id = 1;
    // The uid has to be built before the next line moves the subject away.
    e.uid = "uid-" + subject;
    e.subject = std::move(subject);
    e.start = 1000;
    e.end = 2000;
    e.organizer = model::Addr{std::string("Ann"), "ann@example.org"};
    e.response = model::MeetingResponse::Tentative;
    e.busy_status = model::BusyStatus::OutOfOffice;
    return e;
  }
  // The first value is the end of the span that the series covers. Passing no text stands for an
  // event without series data, which clears text stored earlier.
  SeriesColumns series(std::optional<std::string> text = "BEGIN:VCALENDAR") {
    return SeriesColumns{5000, std::move(text), 1000, false};
  }
};

TEST_F(EventFixture, RevisionsAndConflicts) {
  auto e = event("standup");
  auto first = write_upsert_event(*store, e, std::nullopt, series(), std::nullopt);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->rev, 1);
  e.id = first->id;
  auto second = write_upsert_event(*store, e, std::nullopt, series(), std::nullopt);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->id, first->id);
  EXPECT_EQ(second->rev, 2);

  // The last argument is the revision the edit started from. The row is at 2, so 1 is refused; the
  // write with 2 below gives 3, which shows that the refused one did not count.
  auto conflict = write_upsert_event(*store, e, std::nullopt, series(), 1);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().kind, model::ErrorKind::Conflict);
  EXPECT_EQ(conflict.error().message, "event changed (revision 2, edited from 1)");
  auto ok = write_upsert_event(*store, e, std::nullopt, series(), 2);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->rev, 3);

  // An id that has no row is an error and does not insert, while deleting the same id succeeds.
  e.id = 777;
  auto missing = write_upsert_event(*store, e, std::nullopt, series(), std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, model::ErrorKind::Notfound);
  EXPECT_EQ(missing.error().message, "event");
  EXPECT_TRUE(write_delete_event(*store, 777));
}

TEST_F(EventFixture, ServerIdsSeriesAndTheStoredRecord) {
  auto e = event("sync");
  // Both values belong to the caller's copy and must not be stored. The read returns the store's
  // own account 8 and no occurrence start.
  e.occurrence_start = 1234;
  e.account_id = 99;
  auto a = write_upsert_event(*store, e, "srv", series(), std::nullopt);
  ASSERT_TRUE(a);
  // The event has no row id here, so the base revision 1 is checked against the row found by
  // folder and server id.
  auto b = write_upsert_event(*store, e, "srv", series(std::nullopt), 1);  // same folder and server id
  ASSERT_TRUE(b);
  EXPECT_EQ(b->id, a->id);
  EXPECT_EQ(b->rev, 2);
  auto other = write_upsert_event(*store, e, "srv2", series(), std::nullopt);
  ASSERT_TRUE(other);
  EXPECT_NE(other->id, a->id);

  e.id = a->id;
  // Updates by row id without a server id. The row keeps "srv", which the delete at the end relies
  // on.
  ASSERT_TRUE(write_upsert_event(*store, e, std::nullopt, series(std::nullopt), std::nullopt));
  auto row = event_series_row(*store, a->id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->span_end, 5000);
  EXPECT_FALSE(row->series_json);  // an update without series text clears it
  EXPECT_EQ(count("SELECT count(*) FROM events WHERE event_json LIKE '%occurrence_start%1234%'"), 0);

  auto got = get_event(*store, a->id);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->account_id, 8);
  EXPECT_EQ(got->rev, 3u);
  EXPECT_FALSE(got->occurrence_start);
  EXPECT_EQ(got->subject, "sync");

  ASSERT_TRUE(write_delete_event_by_server_id(*store, 1, "srv"));  // the server id was kept
  EXPECT_FALSE(get_event(*store, a->id));
  EXPECT_FALSE(event_series_row(*store, a->id));
}

TEST_F(EventFixture, RowsWithoutEventJsonReadFromColumns) {
  auto e = event("old");
  auto w = write_upsert_event(*store, e, std::nullopt, series(), std::nullopt);
  ASSERT_TRUE(w);
  // Without the JSON record the columns are used. An unknown busy status reads as busy, an unknown
  // response as none, and a JSON null for the attendees as an empty list.
  exec("UPDATE events SET event_json = NULL, busy_status = 'sleepy', attendees_json = 'null', response = 'maybe' "
       "WHERE id = " + std::to_string(w->id));
  auto got = get_event(*store, w->id);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->busy_status, model::BusyStatus::Busy);
  EXPECT_TRUE(got->attendees.empty());
  EXPECT_FALSE(got->response);
  EXPECT_EQ(got->organizer, e.organizer);
  EXPECT_EQ(got->status, model::EventStatus::Confirmed);
  EXPECT_EQ(got->sensitivity, model::Sensitivity::Normal);
  EXPECT_FALSE(got->body_html);
  exec("UPDATE events SET response = 'decline', busy_status = 'free' WHERE id = " + std::to_string(w->id));
  EXPECT_EQ(get_event(*store, w->id)->response, model::MeetingResponse::Decline);
  EXPECT_EQ(get_event(*store, w->id)->busy_status, model::BusyStatus::Free);
}

TEST_F(EventFixture, AnUpdateDropsInstancesAndTheWindowCoverage) {
  auto e = event("weekly");
  auto w = write_upsert_event(*store, e, std::nullopt, series(), std::nullopt);
  ASSERT_TRUE(w);
  const auto id = std::to_string(w->id);
  // One instance lies inside the covered window of 0 to 100 and one far outside it, so the update
  // has to drop both and not just those in the window.
  exec("INSERT INTO event_instances(event_id, recurrence_id, start, end) VALUES (" + id + ", 1, 1, 2), (" + id +
       ", 99999999, 99999999, 100000000); INSERT INTO kv(key, value) VALUES ('cal.window', '0,100')");
  e.id = w->id;
  // The event is written unchanged, and that is enough to drop the instances. The window entry
  // must go with them, or the range would still count as expanded with nothing in it.
  ASSERT_TRUE(write_upsert_event(*store, e, std::nullopt, series(), std::nullopt));
  EXPECT_EQ(count("SELECT count(*) FROM event_instances"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM kv WHERE key = 'cal.window'"), 0);

  exec("INSERT INTO event_instances(event_id, recurrence_id, start, end) VALUES (" + id + ", 1, 1, 2)");
  ASSERT_TRUE(write_delete_event(*store, w->id));
  EXPECT_EQ(count("SELECT count(*) FROM event_instances"), 0);
}

// What a server item held beyond the series stays with the row through local edits; the next
// copy from the server replaces it, also with nothing.
TEST_F(EventFixture, ServerUnreadKeptThroughLocalEditsReplacedBySync) {
  const std::vector<std::uint8_t> kept{3, 1, 0x6A, 0};
  const auto synced = [&](std::optional<std::vector<std::uint8_t>> unread) {
    std::vector<EventSyncRow> rows;
    rows.push_back({event("review"), "s1", series(), std::move(unread)});
    auto r = save_calendar_sync_batch(*store, 1, std::move(rows), {}, std::nullopt);
    ASSERT_TRUE(r) << r.error().message;
  };
  synced(kept);
  const std::int64_t id = count("SELECT id FROM events WHERE server_id = 's1'");
  const auto unread = [&] { return event_server_unread(*store, id).value(); };
  EXPECT_EQ(unread(), kept);
  // The new subject also gives this copy another uid. The next sync still updates the same row, as
  // the count of 1 shows, because the row is found by its server id.
  model::Event edited = event("review, moved");
  edited.id = id;
  ASSERT_TRUE(write_upsert_event(*store, edited, "s1", series(), std::nullopt));
  EXPECT_EQ(unread(), kept) << "a local edit keeps it";
  synced(std::nullopt);
  EXPECT_EQ(count("SELECT count(*) FROM events"), 1);
  EXPECT_EQ(unread(), std::nullopt);
  EXPECT_EQ(event_server_unread(*store, 999).error().kind, model::ErrorKind::Notfound);
}

}  // namespace
}  // namespace morvane::store
