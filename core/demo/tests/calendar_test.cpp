/*
 * Checks the mock calendar through the backend's operations: expanding series over a range,
 * editing, deleting, answering meetings and exporting iCalendar files. Each test gets a backend of
 * its own, without simulated latency and with exports going to the temporary folder. Events are
 * either created from a template input or looked up among the seeded ones by subject, then read
 * back through a range query and narrowed by id. Exports are checked both as raw text and through
 * libical, so that a mistake in the writer cannot hide behind a matching mistake in a reader.
 */
#include <gtest/gtest.h>

#include <libical/ical.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "backend_fixture.hpp"
#include "morvane/demo/mock_backend.hpp"

namespace morvane::demo {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using model::ErrorKind;
using model::Event;
using namespace std::chrono_literals;

// Event times are milliseconds since the Unix epoch, so a day is 24 * 3600 * 1000.
constexpr std::int64_t kDay = 86400000;
constexpr std::int64_t kHour = 3600000;

struct Calendar : testing::BackendFixture {
  void SetUp() override {
    // The base has to run first, since it creates the backend that the next lines configure.
    BackendFixture::SetUp();
    b->set_simulated_latency(0ns);
    b->set_export_dir(dir);
  }
  // A failed query is recorded as a test failure and gives an empty list, so the caller goes on to
  // its own checks. Tests that expect an error call calendar_range directly.
  std::vector<Event> range(std::int64_t start, std::int64_t end, std::optional<std::int64_t> account = 1) {
    auto r = run(b->calendar_range({account, std::nullopt, start, end}));
    EXPECT_TRUE(r) << r.error().message;
    return r ? r->vector() : std::vector<Event>{};
  }
  // Occurrences of a series carry the id of the series, so one id can match many entries. An
  // occurrence that was edited on its own has a new id and is not found under the old one.
  static std::vector<Event> with_id(const std::vector<Event>& list, std::int64_t id) {
    std::vector<Event> out;
    for (const auto& e : list)
      if (e.id == id) out.push_back(e);
    return out;
  }
  // Returns a copy from the first account, so a test must call it again to see a later change. An
  // unknown subject gives a default Event.
  Event sample(std::string_view subject) {
    return b->with_state([&](MockState& s) {
      for (const auto& e : s.accounts[0].events)
        if (e.subject == subject) return e;
      return Event{};
    });
  }
  // Has no id, scope or base revision; tests that update an event fill these in.
  model::EventInput input(std::int64_t start, std::optional<model::Recurrence> rec = std::nullopt) {
    model::EventInput in;
    in.account_id = 1;
    in.folder_id = 7;
    in.subject = "Created";
    in.start = start;
    in.end = start + kHour;
    in.recurrence = std::move(rec);
    return in;
  }
  static std::string read(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
};

TEST_F(Calendar, SampleSeriesExpandAsGiven) {
  auto standup = sample("NOC stand-up");
  ASSERT_NE(standup.id, 0);
  // The series starts on a Sunday, which is not one of its weekdays.
  auto first = with_id(range(standup.start - kDay, standup.start + 2 * kDay), standup.id);
  // The range ends two days after the Sunday start, exactly when Tuesday's occurrence begins. The
  // end is exclusive, so only Monday's is listed.
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].start, 1788183000000);  // Monday 2026-08-31 13:30 UTC
  EXPECT_EQ(first[0].occurrence_start, first[0].start);
  EXPECT_EQ(first[0].end - first[0].start, 15 * 60000);
  EXPECT_EQ(first[0].uid, standup.uid);

  auto board = sample("Board meeting");
  auto all = with_id(range(board.start - kDay, board.start + 1000 * kDay), board.id);
  // The last of 24 starts lies 23 * 28 = 644 days after the first, so the count ends the list and
  // not the 1000-day range.
  ASSERT_EQ(all.size(), 24u);
  EXPECT_EQ(all.front().start, 1785510000000);  // Friday 2026-07-31 15:00 UTC
  EXPECT_EQ(all.back().start, 1841151600000);   // Friday 2028-05-05 15:00 UTC
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].start, board.start + static_cast<std::int64_t>(i) * 28 * kDay);
    // Day 0 of the epoch was a Thursday, so adding 4 makes Sunday 0 and Friday 5. The first
    // occurrence falls on day 20665, and 20669 % 7 is 5.
    EXPECT_EQ((all[i].start / kDay + 4) % 7, 5);
  }
}

TEST_F(Calendar, CountUntilAndRangeBoundaries) {
  const std::int64_t t0 = 1790000000000;
  // The positional values start with frequency, interval, count and until: every day, three times.
  model::Recurrence three{model::Freq::Daily, 1, 3u, std::nullopt, {}, {}, {}, {}};
  auto counted = run(b->event_create(input(t0, three)));
  ASSERT_TRUE(counted);
  // Two of the three occurrences lie before the range.
  auto later = with_id(range(t0 + 2 * kDay, t0 + 30 * kDay), counted->id);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].start, t0 + 2 * kDay);

  model::Recurrence until{model::Freq::Daily, 2, std::nullopt, t0 + 4 * kDay, {}, {}, {}, {}};
  auto bounded = run(b->event_create(input(t0, until)));
  auto got = with_id(range(t0, t0 + 30 * kDay), bounded->id);
  // Every second day gives starts on days 0, 2 and 4; day 6 is past the limit.
  ASSERT_EQ(got.size(), 3u);  // the candidate equal to until is made
  EXPECT_EQ(got.back().start, t0 + 4 * kDay);

  // A plain event: one that ends at the range start is out, one that overlaps it is in.
  auto single = run(b->event_create(input(t0)));
  EXPECT_TRUE(with_id(range(t0 + kHour, t0 + 2 * kHour), single->id).empty());
  // An event that starts exactly at the range end is out too.
  EXPECT_TRUE(with_id(range(t0 - kHour, t0), single->id).empty());
  EXPECT_EQ(with_id(range(t0 + kHour / 2, t0 + 2 * kHour), single->id).size(), 1u);

  // A series that began long ago still counts what it made before the range.
  model::Recurrence old{model::Freq::Daily, 1, 1000u, std::nullopt, {}, {}, {}, {}};
  auto ancient = run(b->event_create(input(t0 - 999 * kDay, old)));
  auto tail = with_id(range(t0 - kHour, t0 + 10 * kDay), ancient->id);
  // The 1000 daily starts run from day -999 to day 0, so t0 is the last. A count begun afresh at
  // the range start would list further days.
  ASSERT_EQ(tail.size(), 1u);
  EXPECT_EQ(tail[0].start, t0);
}

// A range far into a series gives the same occurrences as the tail of a range from its start.
TEST_F(Calendar, LateRangesMatchTheTailOfTheWholeSeries) {
  const std::int64_t t0 = 1790000000000;
  // One rule ends by count over chosen weekdays, one by its until time and one by count in months,
  // so each way of skipping ahead has to keep its place.
  const model::Recurrence rules[] = {
      {model::Freq::Weekly, 1, 20u, std::nullopt, {model::Weekday::Mon, model::Weekday::Wed, model::Weekday::Fri}, {}, {}, {}},
      {model::Freq::Daily, 3, std::nullopt, t0 + 90 * kDay, {}, {}, {}, {}},
      {model::Freq::Monthly, 2, 9u, std::nullopt, {}, {}, {}, {}},
  };
  for (const auto& rule : rules) {
    auto series = run(b->event_create(input(t0, rule)));
    auto whole = with_id(range(t0, t0 + 3000 * kDay), series->id);
    // The shortest rule makes nine occurrences, so index 5 below is valid and distinct from the
    // last index.
    ASSERT_GE(whole.size(), 8u);
    for (std::size_t from : {std::size_t{5}, whole.size() - 1}) {
      auto late = with_id(range(whole[from].start, t0 + 3000 * kDay), series->id);
      EXPECT_EQ(late, std::vector<Event>(whole.begin() + static_cast<std::ptrdiff_t>(from), whole.end()));
    }
    // The range begins at the exclusive end of the last occurrence, so neither that one nor a new
    // one may appear.
    EXPECT_TRUE(with_id(range(whole.back().end, whole.back().end + 3000 * kDay), series->id).empty());
  }
  // The open stand-up keeps its weekdays and time of day years later.
  auto standup = sample("NOC stand-up");
  const std::int64_t later = standup.start + 1456 * kDay;  // 208 weeks on, a Sunday
  auto week = with_id(range(later, later + 7 * kDay), standup.id);
  // Seven days from a Sunday hold Monday to Friday on days 1 to 5, which the loop checks by
  // offset.
  ASSERT_EQ(week.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(week[i].start, later + static_cast<std::int64_t>(i + 1) * kDay);
}

TEST_F(Calendar, RangeErrors) {
  EXPECT_EQ(run(b->calendar_range({1, {}, 5, 5})).error(), model::AppError::invalid("end must be after start"));
  // The span between these two limits does not fit in 64 signed bits, so subtracting start from
  // end would overflow; an Invalid error is expected instead.
  auto huge = run(b->calendar_range({std::nullopt, {}, std::numeric_limits<std::int64_t>::min(),
                                     std::numeric_limits<std::int64_t>::max()}));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().kind, ErrorKind::Invalid);
  // An unknown account is not an error for a range query, just an empty list.
  EXPECT_TRUE(range(0, kDay, 999).empty());
}

TEST_F(Calendar, DeletedOccurrencesAndExceptions) {
  auto board = sample("Board meeting");
  const std::int64_t second = board.start + 28 * kDay, third = board.start + 56 * kDay;
  ASSERT_TRUE(run(b->occurrence_delete(1, board.id, second)));
  auto after = with_id(range(board.start, board.start + 100 * kDay), board.id);
  // Starts fall on days 0, 28, 56 and 84 of the 100-day range; without day 28 three remain.
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0].start, board.start);
  EXPECT_EQ(after[1].start, third);

  auto plain = run(b->event_create(input(board.start)));
  EXPECT_EQ(run(b->occurrence_delete(1, plain->id, plain->start)).error(),
            model::AppError::not_found("recurring event"));

  // Naming the series by id and one occurrence by its original start changes that occurrence
  // alone. The result is a separate event with its own id, which keeps the series' uid and the
  // original start, even though it now begins an hour later.
  auto edit = input(third + kHour);
  edit.id = board.id;
  edit.occurrence_start = third;
  edit.subject = "Board meeting (moved)";
  auto ex = run(b->event_update(edit));
  ASSERT_TRUE(ex) << ex.error().message;
  EXPECT_NE(ex->id, board.id);
  EXPECT_EQ(ex->uid, board.uid);
  EXPECT_EQ(ex->occurrence_start, third);
  EXPECT_FALSE(ex->recurrence);
  auto listed = range(board.start, board.start + 100 * kDay);
  // Day 28 was deleted and day 56 is now the exception, which leaves days 0 and 84.
  EXPECT_EQ(with_id(listed, board.id).size(), 2u);
  auto moved = with_id(listed, ex->id);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].start, third + kHour);
  // Neither deleting an occurrence nor splitting one off counts as a revision of the series.
  EXPECT_EQ(sample("Board meeting").rev, 1u);

  edit.id = ex->id;
  EXPECT_EQ(run(b->event_update(edit)).error(), model::AppError::invalid("not a recurring event"));
  edit.scope = model::EditScope::Occurrence;
  edit.occurrence_start.reset();
  // The exception is not recurring either, yet the missing occurrence_start is what gets reported,
  // so that check comes first.
  EXPECT_EQ(run(b->event_update(edit)).error(),
            model::AppError::invalid("occurrence_start required for scope occurrence"));
  edit.id.reset();
  // With both values missing, the id is reported before occurrence_start.
  EXPECT_EQ(run(b->event_update(edit)).error(), model::AppError::invalid("id required"));
}

TEST_F(Calendar, WholeUpdatesCountRevisionsAndDetectConflicts) {
  auto board = sample("Board meeting");
  model::MeetingRespondReq accept{1, board.id, model::MeetingResponse::Accept, false, {}, true, {}};
  ASSERT_TRUE(run(b->meeting_respond(accept)));
  EXPECT_EQ(sample("Board meeting").response, model::MeetingResponse::Accept);

  auto edit = input(board.start);
  edit.id = board.id;
  // The subject stays the same so that sample can still find the event afterwards.
  edit.subject = "Board meeting";
  edit.scope = model::EditScope::Series;
  edit.occurrence_start = board.start;  // ignored with scope series
  // This revision was read before the meeting was accepted and still matches, so answering does
  // not raise it.
  edit.base_rev = board.rev;
  auto first = run(b->event_update(edit));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->rev, board.rev + 1);
  EXPECT_EQ(first->uid, board.uid);
  EXPECT_EQ(first->organizer, demo_user());
  // A whole update drops the earlier answer and the meeting flag, while the uid stays.
  EXPECT_FALSE(first->response);
  EXPECT_FALSE(first->is_meeting);
  // The same base revision is now one behind. If the event was opened at 1, the first update made
  // it 2, and this one, still naming 1, is refused without changing anything.
  auto second = run(b->event_update(edit));
  EXPECT_EQ(second.error(), (model::AppError{ErrorKind::Conflict, "this event was changed elsewhere since you opened it"}));
  EXPECT_EQ(sample("Board meeting").rev, board.rev + 1);
  // Without a base revision there is nothing to compare, so the update goes through and counts as
  // the second.
  edit.base_rev.reset();
  EXPECT_EQ(run(b->event_update(edit))->rev, board.rev + 2);
}

TEST_F(Calendar, CreateUsesUpItsIdAndDeleteRemovesTheEvent) {
  auto one = run(b->event_create(input(1790000000000)));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->uid, std::to_string(one->id) + "@orvix-desktop");
  EXPECT_EQ(one->rev, 1u);
  auto bad = input(1790000000000);
  bad.account_id = 999;
  EXPECT_EQ(run(b->event_create(bad)).error(), model::AppError::not_found("account"));
  // The refused create also took an id, so the next event is two further on and not one.
  EXPECT_EQ(run(b->event_create(input(1790000000000)))->id, one->id + 2);
  ASSERT_TRUE(run(b->event_delete(1, one->id)));
  // Deleting an event that is already gone succeeds, so a repeated request does no harm.
  ASSERT_TRUE(run(b->event_delete(1, one->id)));
  EXPECT_TRUE(with_id(range(1790000000000 - kDay, 1790000000000 + kDay), one->id).empty());
  model::MeetingRespondReq gone{1, one->id, model::MeetingResponse::Decline, false, {}, true, {}};
  EXPECT_EQ(run(b->meeting_respond(gone)).error(), model::AppError::not_found("event"));
  // An answer given from a message is accepted even though the calendar no longer holds the event.
  gone.from_message = true;
  EXPECT_TRUE(run(b->meeting_respond(gone)));
}

// libical reads every sample event of the export with its stamp, its times and its rule.
TEST_F(Calendar, EveryExportedSampleEventCarriesStampAndRule) {
  const auto events = b->with_state([](MockState& s) { return s.accounts[0].events; });
  model::ExportReq req{{}, (dir / "samples.ics").string()};
  for (const auto& e : events) req.items.push_back({1, e.id});
  ASSERT_TRUE(run(b->export_events(req)));
  icalcomponent* cal = icalparser_parse_string(read(req.dest_path).c_str());
  ASSERT_NE(cal, nullptr);
  std::size_t i = 0, stamped = 0, rules = 0;
  for (icalcomponent* ev = icalcomponent_get_first_component(cal, ICAL_VEVENT_COMPONENT); ev;
       ev = icalcomponent_get_next_component(cal, ICAL_VEVENT_COMPONENT), ++i) {
    // Guards the index below. Pairing by position relies on the export keeping the order of the
    // requested items.
    ASSERT_LT(i, events.size());
    const Event& want = events[i];
    SCOPED_TRACE(want.uid);
    // libical records a property it cannot parse as an error inside the component rather than
    // failing the whole parse.
    EXPECT_EQ(icalcomponent_count_errors(ev), 0);
    if (icalcomponent_get_first_property(ev, ICAL_DTSTAMP_PROPERTY)) ++stamped;
    const icaltimetype start = icalcomponent_get_dtstart(ev);
    // An all-day event has to be written as a bare date, without a time of day.
    EXPECT_EQ(static_cast<bool>(icaltime_is_date(start)), want.all_day);
    // libical counts in seconds and the model in milliseconds.
    EXPECT_EQ(icaltime_as_timet_with_zone(start, icaltimezone_get_utc_timezone()) * 1000, want.start);
    EXPECT_EQ(icaltime_as_timet_with_zone(icalcomponent_get_dtend(ev), icaltimezone_get_utc_timezone()) * 1000, want.end);
    EXPECT_STREQ(icalcomponent_get_summary(ev), want.subject.c_str());
    icalproperty* rp = icalcomponent_get_first_property(ev, ICAL_RRULE_PROPERTY);
    EXPECT_EQ(rp != nullptr, want.recurrence.has_value());
    if (rp) ++rules;
  }
  EXPECT_EQ(i, events.size());
  EXPECT_EQ(stamped, events.size());
  EXPECT_EQ(rules, 2u);
  // The caller owns the parsed tree.
  icalcomponent_free(cal);
  // The stand-up's rule: every weekday; the board meeting's: the second Tuesday, 24 times.
  EXPECT_NE(read(req.dest_path).find("\r\nRRULE:FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR\r\n"), std::string::npos);
  EXPECT_NE(read(req.dest_path).find("\r\nRRULE:FREQ=MONTHLY;BYDAY=2TU;COUNT=24\r\n"), std::string::npos);
}

TEST_F(Calendar, ExportsAreEscapedAndParse) {
  auto in = input(1790000000000);
  // The line break is followed by what would read as an attendee line if it were written raw; the
  // semicolon, comma and backslash also need escaping in iCalendar text.
  in.subject = "Plan\r\nATTENDEE:mailto:evil@x.example;, done\\";
  auto ev = run(b->event_create(in));
  auto path = run(b->export_event(1, ev->id));
  ASSERT_TRUE(path) << path.error().message;
  EXPECT_EQ(fs::path(*path), dir / ("morvane-event-" + std::to_string(ev->id) + ".ics"));
  std::string text = read(*path);
  EXPECT_NE(text.find("PRODID:-//Orvix//Morvane//EN\r\n"), std::string::npos);
  EXPECT_EQ(text.find("\r\nATTENDEE"), std::string::npos);

  auto board = sample("Board meeting");
  std::string dest = (dir / "all.ics").string();
  model::ExportReq req{{{1, ev->id}, {1, board.id}}, dest};
  ASSERT_EQ(run(b->export_events(req)), dest);
  icalcomponent* cal = icalparser_parse_string(read(dest).c_str());
  ASSERT_NE(cal, nullptr);
  EXPECT_EQ(icalcomponent_count_components(cal, ICAL_VEVENT_COMPONENT), 2);
  icalcomponent* first = icalcomponent_get_first_component(cal, ICAL_VEVENT_COMPONENT);
  // After parsing, the CR LF has become a single newline, and the other special characters come
  // back unchanged.
  EXPECT_STREQ(icalcomponent_get_summary(first), "Plan\nATTENDEE:mailto:evil@x.example;, done\\");
  EXPECT_EQ(icalcomponent_count_properties(first, ICAL_ATTENDEE_PROPERTY), 0);
  icalcomponent_free(cal);

  model::ExportReq none{{}, dest};
  ASSERT_TRUE(run(b->export_events(none)));
  // An export without items replaces the earlier file with a bare calendar wrapper.
  EXPECT_EQ(read(dest), "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Orvix//Morvane//EN\r\nEND:VCALENDAR\r\n");

  model::ExportReq missing{{{1, ev->id}, {1, 4242}}, dest};
  EXPECT_EQ(run(b->export_events(missing)).error(), model::AppError::not_found("event"));
  // The file still holds the empty calendar from the previous step, so the valid first item was
  // not written on its own before the second failed.
  EXPECT_EQ(read(dest).find("BEGIN:VEVENT"), std::string::npos);  // nothing written
  // The folder named no does not exist, and the export reports this rather than creating it.
  model::ExportReq bad_dir{{}, (dir / "no" / "such.ics").string()};
  EXPECT_EQ(run(b->export_events(bad_dir)).error().kind, ErrorKind::Io);
}

// An export is a new private file renamed into place: a link planted at a temporary's old,
// predictable name is not written through, the file is 0600 whatever the umask, and two
// exports to one path at once both land.
TEST_F(Calendar, ExportFilesArePrivateAndNeverWrittenThroughALink) {
  auto ev = run(b->event_create(input(1790000000000)));
  ASSERT_TRUE(ev);
  const fs::path target = dir / ("morvane-event-" + std::to_string(ev->id) + ".ics");
  const fs::path victim = dir / "victim";
  { std::ofstream(victim) << "keep"; }
  fs::path planted = target;
  planted += ".part";
  fs::create_symlink(victim, planted);
  // Under this umask a file requested with 0666 would end up as 0644, so the check for 0600 shows
  // that the mode is asked for explicitly. The umask belongs to the whole process and is put back
  // before any check can end the test.
  const mode_t old_mask = ::umask(022);
  auto path = run(b->export_event(1, ev->id));
  ::umask(old_mask);
  ASSERT_TRUE(path) << path.error().message;
  EXPECT_EQ(read(victim), "keep");
  ASSERT_FALSE(fs::is_symlink(target));
  EXPECT_NE(read(target).find("BEGIN:VEVENT"), std::string::npos);
  EXPECT_EQ(static_cast<unsigned>(fs::status(target).permissions()) & 0777u, 0600u);

  const fs::path shared = dir / "shared.ics";
  // Many rounds give the two threads a chance to overlap. Each writes its own result, and both are
  // joined before anything is read.
  for (int round = 0; round < 100; ++round) {
    model::Result<void> a, c;
    std::thread one([&] { a = write_text_file(shared, "first"); });
    std::thread two([&] { c = write_text_file(shared, "second"); });
    one.join();
    two.join();
    ASSERT_TRUE(a) << round << ": " << a.error().message;
    ASSERT_TRUE(c) << round << ": " << c.error().message;
    const std::string text = read(shared);
    // Either thread may rename last, but the content must come whole from one of them; a shared
    // temporary could mix the two or make one rename fail.
    ASSERT_TRUE(text == "first" || text == "second") << text;
  }
  // The planted link ends in .part without a dash, so it does not match this search.
  for (const auto& e : fs::directory_iterator(dir))
    EXPECT_EQ(e.path().filename().string().find(".part-"), std::string::npos) << e.path();  // none left
}

}  // namespace
}  // namespace morvane::demo
