/*
 * Checks the cache of expanded calendar occurrences and the series they come from. A write
 * replaces part of the cache and records which window of time it covers; a read inside that window
 * returns a list, and one outside it returns no list at all, which is different from an empty one.
 * Writing an event drops the coverage and raises a generation number, so results worked out from
 * older events can be recognised.
 */
#include "morvane/store/instances.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "morvane/store/events.hpp"
#include "morvane/store/folders.hpp"
#include "temp_dir.hpp"

namespace morvane::store {
namespace {

// Exactly two signed 64-bit numbers around one comma. A leading blank, a double sign, a third
// field and overflow are refused, but the order isn't checked: "+5,-7" is accepted with its end
// before its start.
TEST(InstanceWindowValue, Parsing) {
  using P = std::optional<std::pair<std::int64_t, std::int64_t>>;
  const std::vector<std::pair<std::string, P>> cases = {
      {"5", std::nullopt},     {"5,x", std::nullopt},   {"+5,-7", P({5, -7})}, {"1,2,3", std::nullopt},
      {" 1,2", std::nullopt},  {"+-1,2", std::nullopt}, {",", std::nullopt},   {"0,100", P({0, 100})},
      {"99999999999999999999,1", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_window_value(text), want) << text;
  // Six parameters a row, numbered on across rows, so the second row starts at ?7.
  EXPECT_EQ(instances_insert_sql(2),
            "INSERT OR REPLACE INTO event_instances(event_id, recurrence_id, start, end, all_day, event_json) VALUES "
            "(?1, ?2, ?3, ?4, ?5, ?6),(?7, ?8, ?9, ?10, ?11, ?12)");
}

struct InstanceFixture : ::testing::Test {
  testing::TempDir tmp;
  std::shared_ptr<Store> store;
  std::int64_t ev1 = 0, ev2 = 0;
  void SetUp() override {
    StoreOptions o;
    o.background = false;
    auto s = Store::open(9, tmp.path() / "s", o);
    ASSERT_TRUE(s) << s.error().message;
    store = *s;
    exec("INSERT INTO folders(id, name, kind) VALUES (1, 'A', 'calendar'), (2, 'B', 'calendar')");
    // ev1 runs from 0 to 5000; ev2 starts at 300 and has no end, which nullopt stands for.
    ev1 = add(1, "one", SeriesColumns{5000, "S1", 0, false});
    ev2 = add(2, "two", SeriesColumns{std::nullopt, "S2", 300, true});
  }
  std::int64_t add(std::int64_t folder, std::string subject, SeriesColumns series) {
    model::Event e;
    e.folder_id = folder;
    // Copied before the move in the next line empties subject.
    e.uid = subject;
    e.subject = std::move(subject);
    auto r = write_upsert_event(*store, e, std::nullopt, std::move(series), std::nullopt);
    EXPECT_TRUE(r) << r.error().message;
    return r ? r->id : 0;
  }
  void exec(const std::string& sql) {
    auto r = store->write(WriteQueue::Foreground, false,
                          [sql](Connection& c) -> model::Result<void> { return mapped(c.exec(sql)); });
    ASSERT_TRUE(r) << r.error().message;
  }
  // {-1} stands for a failed read and for a range the cache doesn't cover; an empty vector would
  // mean covered but without instances. The order is kept as read, so the comparisons also check
  // sorting by start.
  std::vector<std::int64_t> starts(std::optional<std::int64_t> folder, std::int64_t a, std::int64_t b) {
    auto r = instances_in_range(*store, folder, a, b);
    EXPECT_TRUE(r) << r.error().message;
    std::vector<std::int64_t> out;
    if (!r || !*r) return {-1};
    for (const auto& e : **r) out.push_back(e.start);
    return out;
  }
};

TEST_F(InstanceFixture, ReplaceAndReadRanges) {
  EXPECT_EQ(instance_window(*store).value(), std::nullopt);
  EXPECT_EQ(starts(std::nullopt, 0, 10), std::vector<std::int64_t>{-1});

  model::Event moved;
  moved.subject = "moved";
  moved.folder_id = 1;
  // Given out of order, and the last row names an event that doesn't exist: it must be passed over
  // without failing the rest.
  std::vector<InstanceFill> rows = {
      {ev1, 100, 100, 200, false, std::nullopt},
      {ev1, 400, 450, 500, false, moved},       // an override
      {ev2, 300, 300, 900, false, std::nullopt},  // the longest: 600
      {ev1, 950, 950, 1000, false, std::nullopt},
      {ev1 + 100, 150, 150, 160, false, std::nullopt},  // no such event
  };
  ASSERT_TRUE(write_replace_instance_window(*store, 0, 1000, "UTC", {}, rows));
  EXPECT_EQ(instance_window(*store).value(), (InstanceWindow{0, 1000, "UTC"}));

  EXPECT_EQ(starts(std::nullopt, 0, 1000), (std::vector<std::int64_t>{100, 300, 450, 950}));
  EXPECT_EQ(starts(std::nullopt, -1, 1000), std::vector<std::int64_t>{-1});  // not covered
  EXPECT_EQ(starts(std::nullopt, 200, 950), (std::vector<std::int64_t>{300, 450}));  // end == start, start == end
  // The search by start has to reach back by the longest duration: 800 - 600 = 200, so the
  // instance that began at 300 is found.
  EXPECT_EQ(starts(std::nullopt, 800, 900), (std::vector<std::int64_t>{300}));  // started before, within max_dur
  EXPECT_EQ(starts(1, 0, 1000), (std::vector<std::int64_t>{100, 450, 950}));

  // An override keeps its place in the series: it starts at 450 but reports 400 as its occurrence,
  // and takes its id from the cache row, since moved has none set.
  auto all = instances_in_range(*store, std::nullopt, 400, 500).value().value();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].subject, "moved");
  EXPECT_EQ(all[1].occurrence_start, 400);
  EXPECT_EQ(all[1].id, ev1);
  EXPECT_EQ(all[0].subject, "two");
  EXPECT_EQ(all[0].occurrence_start, 300);

  // Drop by start only, replace an existing key, keep max_dur growing.
  ASSERT_TRUE(write_replace_instance_window(*store, 0, 2000, "UTC", {{50, 350}},
                                            {{ev1, 950, 960, 970, true, std::nullopt}}));
  // 100 and 300 start inside the dropped 50 to 350, so both go, although the second lasted until
  // 900. The row with key 950 is replaced by one that starts at 960.
  EXPECT_EQ(starts(std::nullopt, 0, 2000), (std::vector<std::int64_t>{450, 960}));
  auto lease = store->reader_pool().lease();
  // The 600 stays even though that instance is gone; a value too large just widens the search, one
  // too small would miss instances.
  EXPECT_EQ(*lease->conn().query_int("SELECT CAST(value AS INTEGER) FROM kv WHERE key = 'cal.max_dur'"), 600);
}

TEST_F(InstanceFixture, AnEventWriteGivesUpTheCoverage) {
  ASSERT_TRUE(write_replace_instance_window(*store, 0, 1000, "UTC", {}, {{ev1, 100, 100, 200, false, std::nullopt}}));
  EXPECT_EQ(starts(std::nullopt, 0, 1000), std::vector<std::int64_t>{100});
  // Its series falls inside the cached window, so a list served from the old rows would lack it.
  add(1, "new", SeriesColumns{600, "S3", 500, false});
  EXPECT_EQ(starts(std::nullopt, 0, 1000), std::vector<std::int64_t>{-1});  // the caller expands instead
}

// Every way an event is written, changed or removed raises the generation a planned cache write
// compares with; the snapshot reads it together with the series and their stored events.
TEST_F(InstanceFixture, EveryEventWriteRaisesTheGenerationTheSnapshotReads) {
  exec("UPDATE folders SET server_id = 'f2' WHERE id = 2");
  model::Event synced;
  synced.folder_id = 1;
  synced.uid = "synced";
  synced.subject = "synced";
  ASSERT_TRUE(write_upsert_event(*store, synced, std::string("s-1"), SeriesColumns{900, "S4", 800, false}, std::nullopt));
  const auto snapshot = [&] {
    auto r = calendar_snapshot(*store, 0, 1000);
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : CalendarSnapshot{};
  };
  const auto first = snapshot();
  // All three series touch 0 to 1000: ev1 from 0, ev2 from 300 on, and the synced one from 800 to
  // 900.
  ASSERT_EQ(first.rows.size(), 3u);
  for (const auto& row : first.rows) {
    EXPECT_EQ(row.event.id, row.series.id);
    EXPECT_EQ(row.event.folder_id, row.series.folder_id);
  }

  struct Case {
    const char* write;
    std::function<model::Result<void>()> run;
    std::size_t rows_after;
  };
  // The cases share one store and must run in this order: 3 rows become 4 with the new event, stay
  // 4 after the change, then fall to 3, 2 and finally 1, as ev2 goes with folder 2 and just the
  // new event is left.
  const Case cases[] = {
      {"an event added",
       [&]() -> model::Result<void> {
         if (add(1, "new", SeriesColumns{600, "S3", 500, false}) == 0) return model::fail(model::ErrorKind::Io, "add");
         return {};
       },
       4},
      {"an event changed",
       [&]() -> model::Result<void> {
         model::Event e;
         e.id = ev1;
         e.folder_id = 1;
         e.uid = "one";
         e.subject = "one again";
         auto r = write_upsert_event(*store, e, std::nullopt, SeriesColumns{5000, "S1b", 0, false}, std::nullopt);
         if (!r) return std::unexpected(r.error());
         return {};
       },
       4},
      {"an event deleted", [&] { return write_delete_event(*store, ev1); }, 3},
      {"an event deleted by server id", [&] { return write_delete_event_by_server_id(*store, 1, "s-1"); }, 2},
      {"its folder deleted",
       [&] {
         return store->write(WriteQueue::Foreground, false,
                             [](Connection& c) { return delete_folders_job(c, {std::string("f2")}); });
       },
       1},
  };
  std::int64_t gen = first.generation;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.write);
    auto r = c.run();
    ASSERT_TRUE(r) << r.error().message;
    const auto now = snapshot();
    EXPECT_GT(now.generation, gen);
    EXPECT_EQ(now.rows.size(), c.rows_after);
    gen = now.generation;
  }
}

TEST_F(InstanceFixture, LargeFillsAndSeriesRanges) {
  std::vector<InstanceFill> rows;
  // Starts run down from 130 to 1, so the 130 keys differ and no row replaces another.
  for (int i = 0; i < 130; ++i) rows.push_back({ev1, 130 - i, 130 - i, 131 - i, false, std::nullopt});
  ASSERT_TRUE(write_replace_instance_window(*store, 0, 1000, "UTC", {}, rows));
  EXPECT_EQ(instances_in_range(*store, std::nullopt, 0, 1000).value()->size(), 130u);

  auto ids = [&](std::optional<std::int64_t> folder, std::int64_t a, std::int64_t b) {
    std::vector<std::int64_t> out;
    auto rows = series_in_range(*store, folder, a, b);
    EXPECT_TRUE(rows);
    for (const auto& s : *rows) out.push_back(s.id);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(ids(std::nullopt, 0, 100), std::vector<std::int64_t>{ev1});
  EXPECT_EQ(ids(std::nullopt, 200, 400), (std::vector<std::int64_t>{ev1, ev2}));  // open-ended from 300
  EXPECT_EQ(ids(2, 200, 400), std::vector<std::int64_t>{ev2});
  EXPECT_EQ(ids(std::nullopt, 5000, 6000), std::vector<std::int64_t>{ev2});  // bounded one ended at 5000
}

}  // namespace
}  // namespace morvane::store
