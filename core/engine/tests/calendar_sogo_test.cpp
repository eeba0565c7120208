// The calendar operations and meeting responses against a real SOGo on loopback: an event
// created here reads back through a second device, an edit of one occurrence arrives there as
// an exception, an invitation from a second user is answered with a REPLY mail (to the SMTP
// sink) or with a plain MeetingResponse, and a meeting moved as a whole keeps its cancelled and
// changed occurrences in SOGo's CalDAV and in the attendee's update.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <gmime/gmime.h>
#include <libical/ical.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#include "morvane/engine/engine.hpp"
#include "morvane/engine/secrets.hpp"
#include "morvane/store/app_db.hpp"
#include "morvane/store/events.hpp"
#include "morvane/store/drafts.hpp"
#include "morvane/store/folders.hpp"
#include "morvane/store/reads.hpp"
#include "morvane/testing/temp_dir.hpp"

#include "activesync/eas_sync.hpp"
#include "activesync/outbox.hpp"
#include "calendar/calendar_ops.hpp"
#include "lanes/account_runtime.hpp"
#include "lanes/lanes.hpp"
#include "sogo_dav.hpp"
#include "sogo_engine.hpp"
#include "sync_lookups.hpp"

namespace morvane::engine {
namespace {

namespace fs = std::filesystem;
using sogo::SogoHarness;

constexpr std::int64_t kHour = 3'600'000;
constexpr std::int64_t kDay = 24 * kHour;
constexpr std::int64_t kWeek = 7 * kDay;

// One engine for one harness user, in its own data folder: a device of its own.
struct Device {
  fs::path data;
  std::shared_ptr<Engine> engine;
  std::shared_ptr<AccountRuntime> rt;
  std::int64_t account = 0;
  std::int64_t calendar = 0;

  ~Device() {
    if (engine) engine->shutdown();
  }
  template <class T>
  T run(boost::asio::awaitable<T> op, std::chrono::seconds limit = std::chrono::seconds(120)) {
    return sogo::on_lane_within(*engine, *rt, std::move(op), limit);
  }
  store::Store& st() { return *rt->store; }
  // The stored events of the calendar with this UID.
  std::vector<model::Event> by_uid(const std::string& uid) {
    std::vector<model::Event> out;
    auto ids = st().reader_pool().lease();
    if (!ids) return out;
    auto rows = store::collect_rows(ids->conn(), "SELECT id FROM events WHERE uid = ?1",
                                    [](const store::Statement& s) { return s.get<std::int64_t>(0); }, uid);
    if (!rows) return out;
    for (std::int64_t id : *rows) {
      if (auto e = store::get_event(st(), id)) out.push_back(*e);
    }
    return out;
  }
  std::optional<calendar::Series> series_of(std::int64_t id) {
    auto row = store::event_series_row(st(), id);
    if (!row) return std::nullopt;
    return first_event_from_stored(row->series_json);
  }
  model::Result<void> sync_calendar() { return run(sync_folder(engine, rt, calendar)); }
};

// 08:00 UTC a week from today, so the series lies inside any sync window. The tests start their
// events up to nine hours after it and move them by an hour or two, all within one day: a start
// taken from the clock's next hour put a weekly series at 23:00 on a Monday when run after 15:00,
// and moving it by an hour took its weeks to Tuesday, off the rule's day.
std::int64_t next_week() {
  const std::int64_t now = now_ms();
  return (now / kDay) * kDay + kWeek + 8 * kHour;
}

class SogoCalendar : public sogo::SogoSuite<> {
 protected:
  std::unique_ptr<Device> device(const std::string& user, const std::string& name) {
    auto d = std::make_unique<Device>();
    d->data = dir.path() / name;
    fs::create_directories(d->data);
    {
      auto db = store::AppDb::open(d->data);
      EXPECT_TRUE(db);
      if (!db) return nullptr;
      model::Settings settings;
      settings.sync_window_days = 0;
      EXPECT_TRUE((*db)->save_settings(settings));
    }
    auto id = sogo::add_account(*harness, d->data, user, user, secrets.get());
    EXPECT_TRUE(id) << id.error().message;
    if (!id) return nullptr;
    d->account = *id;
    auto running = sogo::start_and_bring_up(*harness, d->data, secrets, d->account);
    EXPECT_TRUE(running) << running.error().message;
    if (!running) return nullptr;
    d->engine = running->engine;
    d->rt = running->rt;
    auto cal = store::folder_id_by_kind(d->st(), model::FolderKind::Calendar);
    EXPECT_TRUE(cal && *cal) << "no calendar folder";
    if (!cal || !*cal) return nullptr;
    d->calendar = **cal;
    auto synced = d->sync_calendar();
    EXPECT_TRUE(synced) << synced.error().message;
    return synced ? std::move(d) : nullptr;
  }

  // Syncs until the UID is stored (SOGo may take a moment to file an invitation).
  std::vector<model::Event> wait_for(Device& d, const std::string& uid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      auto found = d.by_uid(uid);
      if (!found.empty() || std::chrono::steady_clock::now() > deadline) return found;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      (void)d.sync_calendar();
    }
  }

  model::EventInput weekly(const Device& d, std::string subject, std::int64_t start) {
    model::EventInput in;
    in.account_id = d.account;
    in.folder_id = d.calendar;
    in.subject = std::move(subject);
    in.start = start;
    in.end = start + kHour;
    model::Recurrence r;
    r.freq = model::Freq::Weekly;
    r.count = 5;
    in.recurrence = r;
    return in;
  }

  morvane::testing::TempDir dir{"morvane-sogo-cal"};
  std::shared_ptr<MemorySecrets> secrets = std::make_shared<MemorySecrets>();
};

TEST_F(SogoCalendar, ACreatedEventAndAnEditedOccurrenceReadBackOnASecondDevice) {
  auto here = device("alice", "here");
  ASSERT_TRUE(here);
  auto there = device("alice", "there");
  ASSERT_TRUE(there);

  const std::int64_t start = next_week();
  auto created = here->run(here->engine->event_create(weekly(*here, fmt::format("Sync check {}", ::getpid()), start)));
  ASSERT_TRUE(created) << created.error().message;
  auto arrived = wait_for(*there, created->uid);
  ASSERT_EQ(arrived.size(), 1u) << "the other device did not receive the event";
  EXPECT_EQ(arrived[0].subject, created->subject);
  EXPECT_EQ(arrived[0].start, start);
  ASSERT_TRUE(arrived[0].recurrence);
  EXPECT_EQ(arrived[0].recurrence->freq, model::Freq::Weekly);
  // SOGo's keys are the second of the answer and it lists the changes made after that second:
  // an edit within the second of the other device's last sync would never reach it.
  const std::int64_t there_synced = now_ms() / 1000;
  while (now_ms() / 1000 <= there_synced) std::this_thread::sleep_for(std::chrono::milliseconds(20));

  // This device syncs between the create and the edit, as it would in use.
  ASSERT_TRUE(here->sync_calendar());
  const std::int64_t third = start + 2 * kWeek;
  model::EventInput edit = weekly(*here, "Moved once", third + 2 * kHour);
  edit.id = created->id;
  edit.recurrence.reset();
  edit.occurrence_start = third;
  edit.scope = model::EditScope::Occurrence;
  edit.base_rev = created->rev;
  auto edited = here->run(here->engine->event_update(edit));
  ASSERT_TRUE(edited) << edited.error().message;
  EXPECT_EQ(edited->occurrence_start, third);

  std::optional<calendar::Override> exception;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!exception && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(there->sync_calendar());
    if (auto s = there->series_of(arrived[0].id)) {
      for (const auto& o : s->overrides)
        if (o.recurrence_id == third) exception = o;
    }
    if (!exception) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ASSERT_TRUE(exception) << "the edited occurrence did not arrive as an exception";
  EXPECT_EQ(exception->start, third + 2 * kHour);
  EXPECT_EQ(exception->summary.value_or(""), "Moved once");

  ASSERT_TRUE(here->sync_calendar());
  ASSERT_TRUE(here->run(here->engine->event_delete(here->account, created->id)));
}

// The mail of the harness's SMTP sink that names the UID and the method, once it is there.
std::optional<std::string> sink_mail_with(const fs::path& spool, const std::string& needle,
                                          const std::string& method = "REPLY") {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(spool, ec)) {
      if (!e.is_regular_file() || e.path().extension() != ".eml") continue;
      std::ifstream in(e.path(), std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (text.find(needle) != std::string::npos && text.find(method) != std::string::npos) return text;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return std::nullopt;
}

// GMime's reading of the mail's text/calendar part, decoded.
std::string calendar_part(const std::string& eml) {
  g_mime_init();
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(eml.data(), eml.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  GMimeMessage* msg = g_mime_parser_construct_message(parser, nullptr);
  g_object_unref(parser);
  g_object_unref(stream);
  if (!msg) return {};
  std::string out;
  GMimePartIter* it = g_mime_part_iter_new(GMIME_OBJECT(msg));
  const auto visit = [&](GMimeObject* part) {
    if (!GMIME_IS_PART(part) || !g_mime_content_type_is_type(g_mime_object_get_content_type(part), "text", "calendar"))
      return;
    GMimeStream* mem = g_mime_stream_mem_new();
    g_mime_data_wrapper_write_to_stream(g_mime_part_get_content(GMIME_PART(part)), mem);
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem));
    out.assign(reinterpret_cast<const char*>(bytes->data), bytes->len);
    g_object_unref(mem);
  };
  if (GMIME_IS_MULTIPART(g_mime_message_get_mime_part(msg))) {
    do visit(g_mime_part_iter_get_current(it));
    while (g_mime_part_iter_next(it));
  } else {
    visit(g_mime_message_get_mime_part(msg));
  }
  g_mime_part_iter_free(it);
  g_object_unref(msg);
  return out;
}

std::string partstat_of(const std::string& ics, const std::string& attendee) {
  icalcomponent* cal = icalparser_parse_string(ics.c_str());
  if (!cal) return "unparsed";
  std::string out = icalproperty_method_to_string(icalcomponent_get_method(cal));
  icalcomponent* ev = icalcomponent_get_first_component(cal, ICAL_VEVENT_COMPONENT);
  for (icalproperty* a = ev ? icalcomponent_get_first_property(ev, ICAL_ATTENDEE_PROPERTY) : nullptr; a;
       a = icalcomponent_get_next_property(ev, ICAL_ATTENDEE_PROPERTY)) {
    const std::string who = icalproperty_get_attendee(a);
    icalparameter* p = icalproperty_get_first_parameter(a, ICAL_PARTSTAT_PARAMETER);
    if (who.find(attendee) != std::string::npos && p) out += std::string(" ") + icalparameter_enum_to_string(icalparameter_get_partstat(p));
  }
  icalcomponent_free(cal);
  return out;
}

TEST_F(SogoCalendar, AnInvitationIsAnsweredWithAReplyMailOrAPlainMeetingResponse) {
  auto bob = device("bob", "bob");
  ASSERT_TRUE(bob);
  auto alice = device("alice", "alice-invited");
  ASSERT_TRUE(alice);

  const std::int64_t start = next_week() + 3 * kHour;
  model::EventInput in = weekly(*bob, fmt::format("Planning {}", ::getpid()), start);
  in.attendees = {model::Attendee{model::Addr::make("Alice", SogoHarness::address("alice")),
                                  model::AttendeeStatus::NotResponded, model::AttendeeKind::Required}};
  auto invited = bob->run(bob->engine->event_create(in));
  ASSERT_TRUE(invited) << invited.error().message;
  auto received = wait_for(*alice, invited->uid);
  ASSERT_EQ(received.size(), 1u) << "SOGo did not file the invitation in the attendee's calendar";
  ASSERT_TRUE(received[0].organizer);
  EXPECT_EQ(received[0].organizer->email, SogoHarness::address("bob"));

  // SOGo files the meeting in Alice's calendar but mails nobody: the invitation waits in Bob's
  // outbox and goes out as his own mail.
  auto queued = store::outbox_list(bob->st());
  ASSERT_TRUE(queued) << queued.error().message;
  ASSERT_EQ(queued->size(), 1u);
  auto sent = bob->run(send_outbox_item(bob->engine, bob->rt, (*queued)[0].draft_id));
  ASSERT_TRUE(sent) << sent.error().message;
  auto request = sink_mail_with(harness->smtp_spool(), invited->uid, "REQUEST");
  ASSERT_TRUE(request) << "no REQUEST reached the SMTP sink";
  EXPECT_EQ(partstat_of(calendar_part(*request), SogoHarness::address("alice")), "REQUEST NEEDS-ACTION");

  model::MeetingRespondReq plain;
  plain.account_id = alice->account;
  plain.id = received[0].id;
  plain.response = model::MeetingResponse::Tentative;
  plain.send = true;
  auto answered = alice->run(alice->engine->meeting_respond(plain));
  ASSERT_TRUE(answered) << answered.error().message;
  EXPECT_EQ(store::outbox_list(alice->st()).value().size(), 0u) << "no reply mail";

  model::MeetingRespondReq reply = plain;
  reply.response = model::MeetingResponse::Accept;
  reply.comment = "Count me in";
  auto replied = alice->run(alice->engine->meeting_respond(reply));
  ASSERT_TRUE(replied) << replied.error().message;
  // The reply waits in Alice's outbox and goes out like any of her mail.
  auto replies = store::outbox_list(alice->st());
  ASSERT_TRUE(replies) << replies.error().message;
  ASSERT_EQ(replies->size(), 1u);
  auto reply_sent = alice->run(send_outbox_item(alice->engine, alice->rt, (*replies)[0].draft_id));
  ASSERT_TRUE(reply_sent) << reply_sent.error().message;
  auto mail = sink_mail_with(harness->smtp_spool(), invited->uid);
  ASSERT_TRUE(mail) << "no REPLY reached the SMTP sink";
  const std::string ics = calendar_part(*mail);
  ASSERT_FALSE(ics.empty()) << *mail;
  EXPECT_EQ(partstat_of(ics, SogoHarness::address("alice")), "REPLY ACCEPTED") << ics;
  std::error_code ec;
  EXPECT_TRUE(!fs::exists(alice->data / "spool", ec) || fs::is_empty(alice->data / "spool", ec));
  EXPECT_EQ(alice->series_of(received[0].id)->response, model::MeetingResponse::Accept);

  ASSERT_TRUE(bob->sync_calendar());
  ASSERT_TRUE(bob->run(bob->engine->event_delete(bob->account, invited->id)));
}

// The series of an iCalendar text with the UID: the master's start and EXDATEs and the
// overrides' RECURRENCE-IDs with their summaries, in milliseconds since the epoch (libical's
// reading, zones resolved against the text's own VTIMEZONEs).
struct IcsSeries {
  std::optional<std::int64_t> start;
  std::vector<std::int64_t> exdates;
  std::vector<std::pair<std::int64_t, std::string>> overrides;
  std::string method;
  int sequence = -1;
};

IcsSeries ics_series(const std::string& ics, const std::string& uid) {
  IcsSeries out;
  icalcomponent* cal = icalparser_parse_string(ics.c_str());
  if (!cal) return out;
  if (icalcomponent_get_method(cal) != ICAL_METHOD_NONE) out.method = icalproperty_method_to_string(icalcomponent_get_method(cal));
  const auto ms = [](icalproperty* p, icalcomponent* c) {
    const icaltimetype t = icalproperty_get_datetime_with_component(p, c);
    return static_cast<std::int64_t>(icaltime_as_timet_with_zone(t, t.zone ? t.zone : icaltimezone_get_utc_timezone())) * 1000;
  };
  for (icalcomponent* ev = icalcomponent_get_first_component(cal, ICAL_VEVENT_COMPONENT); ev;
       ev = icalcomponent_get_next_component(cal, ICAL_VEVENT_COMPONENT)) {
    if (uid != icalcomponent_get_uid(ev)) continue;
    icalproperty* rid = icalcomponent_get_first_property(ev, ICAL_RECURRENCEID_PROPERTY);
    if (rid) {
      const char* summary = icalcomponent_get_summary(ev);
      out.overrides.emplace_back(ms(rid, ev), summary ? summary : "");
      continue;
    }
    out.start = ms(icalcomponent_get_first_property(ev, ICAL_DTSTART_PROPERTY), ev);
    out.sequence = icalcomponent_get_sequence(ev);
    for (icalproperty* x = icalcomponent_get_first_property(ev, ICAL_EXDATE_PROPERTY); x;
         x = icalcomponent_get_next_property(ev, ICAL_EXDATE_PROPERTY))
      out.exdates.push_back(ms(x, ev));
  }
  icalcomponent_free(cal);
  return out;
}

TEST_F(SogoCalendar, AMovedMeetingKeepsItsCancelledAndChangedOccurrences) {
  auto alice = device("alice", "alice-moves");
  ASSERT_TRUE(alice);
  const std::int64_t start = next_week() + 5 * kHour;
  model::EventInput in = weekly(*alice, fmt::format("Standing {}", ::getpid()), start);
  in.attendees = {model::Attendee{model::Addr::make("Bob", SogoHarness::address("bob")),
                                  model::AttendeeStatus::NotResponded, model::AttendeeKind::Required}};
  auto created = alice->run(alice->engine->event_create(in));
  ASSERT_TRUE(created) << created.error().message;
  const std::string uid = created->uid;
  const std::int64_t id = created->id;
  const auto rev = [&] { return store::get_event(alice->st(), id).value().rev; };

  // The second week cancelled, the third one renamed.
  ASSERT_TRUE(alice->run(alice->engine->occurrence_delete(alice->account, id, start + kWeek)));
  model::EventInput renamed = weekly(*alice, "Standing, with guests", start + 2 * kWeek);
  renamed.id = id;
  renamed.recurrence.reset();
  renamed.occurrence_start = start + 2 * kWeek;
  renamed.scope = model::EditScope::Occurrence;
  renamed.attendees = in.attendees;
  renamed.base_rev = rev();
  ASSERT_TRUE(alice->run(alice->engine->event_update(renamed)));

  // The whole series one hour later.
  model::EventInput moved = in;
  moved.id = id;
  moved.start = start + kHour;
  moved.end = start + 2 * kHour;
  moved.base_rev = rev();
  auto after = alice->run(alice->engine->event_update(moved));
  ASSERT_TRUE(after) << after.error().message;

  auto stored = sogo::caldav_object_with(*harness, "alice", "Calendar/personal/", uid);
  ASSERT_TRUE(stored) << "the meeting is not in SOGo's calendar";
  const IcsSeries there = ics_series(*stored, uid);
  EXPECT_EQ(there.start, start + kHour) << *stored;
  EXPECT_EQ(there.exdates, (std::vector<std::int64_t>{start + kWeek + kHour})) << "the cancelled week, moved\n" << *stored;
  const std::vector<std::pair<std::int64_t, std::string>> renamed_week{{start + 2 * kWeek + kHour, "Standing, with guests"}};
  EXPECT_EQ(there.overrides, renamed_week) << *stored;

  // Bob's update: every queued mail goes out; the last REQUEST carries the same.
  auto queued = store::outbox_list(alice->st());
  ASSERT_TRUE(queued) << queued.error().message;
  for (const auto& q : *queued) ASSERT_TRUE(alice->run(send_outbox_item(alice->engine, alice->rt, q.draft_id)));
  const int sequence = static_cast<int>(alice->series_of(id).value().sequence);
  std::optional<IcsSeries> update;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!update && std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(harness->smtp_spool(), ec)) {
      if (!e.is_regular_file() || e.path().extension() != ".eml") continue;
      std::ifstream file(e.path(), std::ios::binary);
      const std::string ics = calendar_part(std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>()));
      if (ics.find(uid) == std::string::npos) continue;
      IcsSeries s = ics_series(ics, uid);
      if (s.method == "REQUEST" && s.sequence == sequence) update = std::move(s);
    }
    if (!update) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(update) << "no update with SEQUENCE " << sequence << " reached the SMTP sink";
  EXPECT_EQ(update->start, start + kHour);
  EXPECT_EQ(update->exdates, (std::vector<std::int64_t>{start + kWeek + kHour}));
  EXPECT_EQ(update->overrides, renamed_week);

  ASSERT_TRUE(alice->sync_calendar());
  ASSERT_TRUE(alice->run(alice->engine->event_delete(alice->account, id)));
}

// iCalendar UTC form of an instant in milliseconds.
std::string ics_utc(std::int64_t ms) {
  const std::time_t t = ms / 1000;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// The event input that edits stored event `ev` as it is.
model::EventInput edit_of(const Device& d, const model::Event& ev) {
  model::EventInput in;
  in.account_id = d.account;
  in.id = ev.id;
  in.folder_id = ev.folder_id;
  in.subject = ev.subject;
  in.location = ev.location;
  in.start = ev.start;
  in.end = ev.end;
  in.all_day = ev.all_day;
  in.timezone = ev.timezone;
  in.attendees = ev.attendees;
  in.recurrence = ev.recurrence;
  in.reminder_minutes = ev.reminder_minutes;
  in.busy_status = ev.busy_status;
  in.body_text = ev.body_text;
  in.sensitivity = ev.sensitivity;
  in.base_rev = ev.rev;
  return in;
}

// The content lines of an iCalendar text in one form whatever the writer's habits: parameters
// sorted, the default role and the alarm's VALUE=DURATION left out, a time in Etc/UTC as UTC,
// commas and semicolons of a value unescaped.
std::vector<std::string> normal_lines(const std::string& text) {
  std::vector<std::string> out;
  for (const std::string& line : sogo::content_lines(text)) {
    std::size_t colon = std::string::npos;
    bool quoted = false;
    for (std::size_t i = 0; i < line.size() && colon == std::string::npos; ++i) {
      if (line[i] == '"') quoted = !quoted;
      else if (line[i] == ':' && !quoted) colon = i;
    }
    if (colon == std::string::npos) {
      out.push_back(line);
      continue;
    }
    std::vector<std::string> params;
    std::string name, value;
    bool utc = false;
    std::istringstream head(line.substr(0, colon));
    for (std::string p; std::getline(head, p, ';');) {
      if (name.empty()) name = p;
      else if (p == "TZID=Etc/UTC") utc = true;
      else if (p != "ROLE=REQ-PARTICIPANT" && p != "VALUE=DURATION") params.push_back(p);
    }
    std::sort(params.begin(), params.end());
    for (std::size_t i = colon + 1; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size() && (line[i + 1] == ',' || line[i + 1] == ';')) continue;
      value += line[i];
    }
    if (utc) value += 'Z';
    for (const std::string& p : params) name += ";" + p;
    out.push_back(name + ":" + value);
  }
  return out;
}

// The content lines of `before` that `after` no longer holds, both in one form (normal_lines),
// leaving out those that start with one of `rewritten`.
std::vector<std::string> lost_lines(const std::string& before, const std::string& after,
                                    std::initializer_list<const char*> rewritten) {
  const auto lines = normal_lines(after);
  std::vector<std::string> lost;
  for (const std::string& l : normal_lines(before)) {
    if (std::any_of(rewritten.begin(), rewritten.end(), [&](const char* p) { return l.starts_with(p); })) continue;
    if (std::find(lines.begin(), lines.end(), l) == lines.end()) lost.push_back(l);
  }
  return lost;
}

// A meeting another client wrote into SOGo over CalDAV, with more than this program shows, moved
// by an hour here: every property SOGo held is still there, the times moved.
TEST_F(SogoCalendar, AMeetingFromCalDavKeepsWhatItHeldWhenMovedHere) {
  const std::int64_t start = next_week() + 7 * kHour;
  const std::string uid = fmt::format("keep-meeting-{}", ::getpid());
  const std::string people =
      "ORGANIZER;CN=alice:mailto:alice@example.test\r\n"
      "ATTENDEE;CN=Bob;ROLE=REQ-PARTICIPANT;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:bob@example.test\r\n";
  const std::string ics =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Another Client//EN\r\nBEGIN:VEVENT\r\nUID:" + uid +
      "\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:" + ics_utc(start) + "\r\nDTEND:" + ics_utc(start + kHour) +
      "\r\nRRULE:FREQ=WEEKLY;COUNT=5\r\nEXDATE:" + ics_utc(start + kWeek) +
      "\r\nSUMMARY:Keep review\r\nLOCATION:Room 4\r\nDESCRIPTION:Bring the figures\r\nCATEGORIES:Projects\r\n"
      "CLASS:PUBLIC\r\nTRANSP:OPAQUE\r\nURL:https://example.org/review\r\nX-ANOTHER-CLIENT:kept\r\n" + people +
      "SEQUENCE:0\r\nBEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:Reminder\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\n"
      "END:VEVENT\r\nBEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTAMP:20260101T000000Z\r\nRECURRENCE-ID:" +
      ics_utc(start + 2 * kWeek) + "\r\nDTSTART:" + ics_utc(start + 2 * kWeek) + "\r\nDTEND:" +
      ics_utc(start + 2 * kWeek + kHour) + "\r\nSUMMARY:Keep review, with guests\r\n" + people +
      "END:VEVENT\r\nEND:VCALENDAR\r\n";
  ASSERT_TRUE(sogo::dav(*harness, "alice", "PUT", "Calendar/personal/" + uid + ".ics", "text/calendar; charset=utf-8", ics));
  auto before = sogo::caldav_object_with(*harness, "alice", "Calendar/personal/", uid);
  ASSERT_TRUE(before);

  // A device made after the put: SOGo lists a change only to a sync key of an earlier second.
  auto alice = device("alice", "alice-caldav");
  ASSERT_TRUE(alice);
  auto found = wait_for(*alice, uid);
  ASSERT_EQ(found.size(), 1u) << "the meeting did not arrive";
  const model::Event& ev = found[0];
  model::EventInput moved = edit_of(*alice, ev);
  moved.start = ev.start + kHour;
  moved.end = ev.end + kHour;
  auto after_edit = alice->run(alice->engine->event_update(moved));
  ASSERT_TRUE(after_edit) << after_edit.error().message;
  auto after = sogo::caldav_object_with(*harness, "alice", "Calendar/personal/", uid);
  ASSERT_TRUE(after);

  // The times moved, the cancelled and the renamed week with them.
  const IcsSeries there = ics_series(*after, uid);
  EXPECT_EQ(there.start, start + kHour);
  EXPECT_EQ(there.exdates, (std::vector<std::int64_t>{start + kWeek + kHour}));
  EXPECT_EQ(there.overrides, (std::vector<std::pair<std::int64_t, std::string>>{
                                 {start + 2 * kWeek + kHour, "Keep review, with guests"}}));
  // Every other line is still there as it was. SOGo writes the times, the rule, the alarm's
  // trigger and the people in forms of its own (a zone for UTC, BYDAY, VALUE=DURATION, the
  // default role left out), so those are looked at apart.
  const auto lines = sogo::content_lines(*after);
  const auto has = [&](const std::string& part) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
  };
  EXPECT_EQ(lost_lines(*before, *after,
                       {"DTSTART", "DTEND", "EXDATE", "RECURRENCE-ID", "SEQUENCE", "DTSTAMP", "RRULE", "TRIGGER",
                        "ATTENDEE", "ORGANIZER", "SUMMARY"}),
            std::vector<std::string>{})
      << *after;
  EXPECT_TRUE(has("RRULE:FREQ=WEEKLY;COUNT=5")) << *after;
  EXPECT_TRUE(has("TRIGGER") && has(":-PT15M")) << *after;
  EXPECT_TRUE(has("PARTSTAT=NEEDS-ACTION") && has("mailto:bob@example.test")) << *after;

  ASSERT_TRUE(alice->sync_calendar());
  ASSERT_TRUE(alice->run(alice->engine->event_delete(alice->account, ev.id)));
}

// A full event another client put over CalDAV, renamed here: every other property is still in
// SOGo's copy as it was, its cancelled and changed weeks included.
TEST_F(SogoCalendar, AFullEventFromCalDavKeepsEveryPropertyThroughARenameHere) {
  const std::int64_t start = next_week() + 9 * kHour;
  const std::string uid = fmt::format("full-event-{}", ::getpid());
  const std::string people =
      "ORGANIZER;CN=alice:mailto:alice@example.test\r\n"
      "ATTENDEE;CN=Bob;ROLE=REQ-PARTICIPANT;PARTSTAT=ACCEPTED:mailto:bob@example.test\r\n"
      "ATTENDEE;CN=Carol;ROLE=OPT-PARTICIPANT;PARTSTAT=TENTATIVE;RSVP=TRUE:mailto:carol@example.test\r\n";
  const std::string ics =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Another Client//EN\r\nBEGIN:VEVENT\r\nUID:" + uid +
      "\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:" + ics_utc(start) + "\r\nDTEND:" + ics_utc(start + 90 * 60'000) +
      "\r\nRRULE:FREQ=WEEKLY;COUNT=4\r\nEXDATE:" + ics_utc(start + kWeek) +
      "\r\nSUMMARY:Full review\r\nLOCATION:Room 7\r\nDESCRIPTION:First line\\nsecond line, with a comma\r\n"
      "CATEGORIES:Projects,Budget\r\nCLASS:PRIVATE\r\nTRANSP:TRANSPARENT\r\nPRIORITY:1\r\n"
      "URL:https://example.org/full\r\nGEO:48.85;2.35\r\nCOMMENT:Kept comment\r\nRESOURCES:Projector\r\n"
      "X-ANOTHER-CLIENT:kept\r\nX-ANOTHER-CLIENT-COLOUR;X-PARAM=1:blue\r\n" + people +
      "SEQUENCE:0\r\nBEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:Reminder\r\nTRIGGER:-PT30M\r\nEND:VALARM\r\n"
      "END:VEVENT\r\nBEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTAMP:20260101T000000Z\r\nRECURRENCE-ID:" +
      ics_utc(start + 2 * kWeek) + "\r\nDTSTART:" + ics_utc(start + 2 * kWeek + kHour) + "\r\nDTEND:" +
      ics_utc(start + 2 * kWeek + 2 * kHour) + "\r\nSUMMARY:Full review, later\r\nLOCATION:Hall\r\n" + people +
      "END:VEVENT\r\nEND:VCALENDAR\r\n";
  ASSERT_TRUE(sogo::dav(*harness, "alice", "PUT", "Calendar/personal/" + uid + ".ics", "text/calendar; charset=utf-8", ics));
  auto before = sogo::caldav_object_with(*harness, "alice", "Calendar/personal/", uid);
  ASSERT_TRUE(before);

  auto alice = device("alice", "alice-full");
  ASSERT_TRUE(alice);
  auto found = wait_for(*alice, uid);
  ASSERT_EQ(found.size(), 1u) << "the event did not arrive";
  const model::Event& ev = found[0];
  // What SOGo's item held beyond the series: stored beside the event, to go back with a change.
  auto kept = event_kept_server_part(alice->st(), ev.id);
  ASSERT_TRUE(kept) << kept.error().message;
  std::string kept_tags;
  if (*kept) {
    for (const eas::Node& n : (*kept)->children) {
      if (const eas::Element* e = n.element()) kept_tags += fmt::format(" {}/{:#x}", e->page, e->token);
    }
  }

  model::EventInput renamed = edit_of(*alice, ev);
  renamed.subject = "Full review, renamed";
  auto after_edit = alice->run(alice->engine->event_update(renamed));
  ASSERT_TRUE(after_edit) << after_edit.error().message;
  auto after = sogo::caldav_object_with(*harness, "alice", "Calendar/personal/", uid);
  ASSERT_TRUE(after);
  const auto normal_after = normal_lines(*after);
  const auto has = [&](const std::string& line) {
    return std::find(normal_after.begin(), normal_after.end(), line) != normal_after.end();
  };
  EXPECT_TRUE(has("SUMMARY:Full review, renamed")) << *after;
  EXPECT_TRUE(has("SUMMARY:Full review, later")) << "the changed week keeps its own\n" << *after;
  // SOGo adds BYDAY to the rule it stores.
  EXPECT_TRUE(std::any_of(normal_after.begin(), normal_after.end(),
                          [](const std::string& l) { return l.starts_with("RRULE:FREQ=WEEKLY;COUNT=4"); }))
      << *after;
  // Every other property as it was, times and exceptions included. SOGo takes attendees from a
  // change by address and name alone: it sets each one's PARTSTAT to NEEDS-ACTION and drops
  // ROLE whatever AttendeeStatus and AttendeeType say, so those lines are looked at apart.
  EXPECT_EQ(lost_lines(*before, *after, {"SUMMARY", "SEQUENCE", "DTSTAMP", "LAST-MODIFIED", "RRULE", "ATTENDEE"}),
            std::vector<std::string>{})
      << "kept from the item:" << kept_tags << "\n" << *after;
  for (const char* who : {"CN=Bob", "CN=Carol"}) {
    EXPECT_TRUE(std::any_of(normal_after.begin(), normal_after.end(), [&](const std::string& l) {
      return l.starts_with("ATTENDEE") && l.find(who) != std::string::npos;
    })) << who << "\n" << *after;
  }

  ASSERT_TRUE(alice->sync_calendar());
  ASSERT_TRUE(alice->run(alice->engine->event_delete(alice->account, ev.id)));
}

}  // namespace
}  // namespace morvane::engine
