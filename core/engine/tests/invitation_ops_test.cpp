// The mail a meeting's organizer sends to its attendees, against a scripted ActiveSync endpoint:
// the REQUEST a created or changed meeting queues in the outbox, the CANCEL of a deleted one,
// and the cases that queue nothing. Each queued mail is then sent through the outbox's own
// send path and read back with GMime and libical.
#include <gtest/gtest.h>

#include <libical/ical.h>

#include <algorithm>

#include "morvane/store/drafts.hpp"

#include "activesync/outbox.hpp"
#include "calendar_engine_fixture.hpp"
#include "meeting_mail.hpp"

namespace morvane::engine {
namespace {

using eas::Element;
using testing::kDay;
using testing::kHour;
using testing::kJan1;
using testing::kWeek;

// WBXML code page that send_queued looks in for tag 0x10, the element its failure message calls
// Mime.
constexpr std::uint8_t kComposePage = 21;

// One VEVENT of a mail's calendar part as libical reads it.
struct ReadEvent {
  std::string uid;
  int sequence = 0;
  bool recurrence_id = false;
  bool cancelled = false;
  bool alarm = false;
  bool own_state = false;  // an X-MORVANE property
  std::string organizer;
  std::vector<std::string> attendees;  // "mailto:x" plus ";RSVP" when asked to answer
};

// Both members stay empty when the text does not parse. Events keep the order they have in the
// calendar, and the tests rely on it: a changed meeting is read as the series at index 0 and its
// moved occurrence at index 1.
struct ReadCalendar {
  std::string method;
  std::vector<ReadEvent> events;
};

// Walks the VEVENTs of one calendar text and flattens each into plain values that outlive the
// libical tree. Text libical cannot parse gives an empty ReadCalendar, so a test then fails on its
// method or event count.
ReadCalendar read_calendar(const std::string& ics) {
  ReadCalendar out;
  icalcomponent* cal = icalparser_parse_string(ics.c_str());
  if (!cal) return out;
  out.method = icalproperty_method_to_string(icalcomponent_get_method(cal));
  for (icalcomponent* ev = icalcomponent_get_first_component(cal, ICAL_VEVENT_COMPONENT); ev;
       ev = icalcomponent_get_next_component(cal, ICAL_VEVENT_COMPONENT)) {
    ReadEvent e;
    // A VEVENT without a UID yields a null pointer, which must not reach std::string.
    e.uid = icalcomponent_get_uid(ev) ? icalcomponent_get_uid(ev) : "";
    e.sequence = icalcomponent_get_sequence(ev);
    // RECURRENCE-ID ties a VEVENT to a single occurrence. Its absence means the event stands for
    // the whole series.
    e.recurrence_id = icalcomponent_get_first_property(ev, ICAL_RECURRENCEID_PROPERTY) != nullptr;
    e.cancelled = icalcomponent_get_status(ev) == ICAL_STATUS_CANCELLED;
    e.alarm = icalcomponent_get_first_component(ev, ICAL_VALARM_COMPONENT) != nullptr;
    // libical keeps the position of a first/next walk inside the component itself. The X property
    // walk and the attendee walk below both move the cursor of ev, so they run one after the
    // other; the outer loop uses the cursor of cal and is not disturbed.
    for (icalproperty* x = icalcomponent_get_first_property(ev, ICAL_X_PROPERTY); x;
         x = icalcomponent_get_next_property(ev, ICAL_X_PROPERTY)) {
      if (std::string(icalproperty_get_x_name(x)).starts_with("X-MORVANE")) e.own_state = true;
    }
    if (icalproperty* o = icalcomponent_get_first_property(ev, ICAL_ORGANIZER_PROPERTY)) e.organizer = icalproperty_get_organizer(o);
    for (icalproperty* a = icalcomponent_get_first_property(ev, ICAL_ATTENDEE_PROPERTY); a;
         a = icalcomponent_get_next_property(ev, ICAL_ATTENDEE_PROPERTY)) {
      std::string who = icalproperty_get_attendee(a);
      icalparameter* rsvp = icalproperty_get_first_parameter(a, ICAL_RSVP_PARAMETER);
      if (rsvp && icalparameter_get_rsvp(rsvp) == ICAL_RSVP_TRUE) who += ";RSVP";
      e.attendees.push_back(who);
    }
    out.events.push_back(std::move(e));
  }
  // The strings libical handed out belong to this tree, so it can be freed only now that they have
  // been copied into out.
  icalcomponent_free(cal);
  return out;
}

// A queued mail as the outbox sends it.
struct SentMail {
  // The calendar member is parsed from the calendar text held in mail, so the tests print
  // mail.calendar when an assertion on the parsed form fails.
  testing::ReadMail mail;
  ReadCalendar calendar;
};

// Adds to the calendar fixture a standard meeting and a way to drain the outbox. A test runs an
// operation, calls send_queued to get the mails it caused, and can then start the next step with
// those mails gone from the queue.
class InvitationOps : public testing::CalendarEngineTest {
 protected:
  static model::Attendee attendee(std::string name, std::string address,
                                  model::AttendeeKind kind = model::AttendeeKind::Required) {
    return model::Attendee{model::Addr::make(std::move(name), std::move(address)), model::AttendeeStatus::NotResponded,
                           kind};
  }
  // A weekly meeting on Mondays 09:00-10:00 UTC with Bob, Carol and the account itself.
  model::EventInput meeting() {
    model::EventInput in;
    in.account_id = account;
    in.folder_id = calendar;
    in.subject = "Planning";
    in.start = kJan1 + 9 * kHour;
    in.end = in.start + kHour;
    // Set so that the check for a missing alarm in the sent mail has something to prove.
    in.reminder_minutes = 15;
    // The order matters to the tests: one drops Carol by her index 1, and another compares the
    // attendee lines in this order. The account is listed as well, to show that it stays an
    // attendee in the calendar without being a recipient of the mail.
    in.attendees = {attendee("Bob", "bob@example.com"), attendee("Carol", "carol@example.com", model::AttendeeKind::Optional),
                    attendee("Me", email)};
    model::Recurrence r;
    r.freq = model::Freq::Weekly;
    r.by_day = {model::Weekday::Mon};
    in.recurrence = r;
    return in;
  }
  // Turns a copy of the input into an edit of the whole series of ev. Only the id and the scope
  // are set here; a test that needs a base revision sets it on the result.
  model::EventInput edit_of(const model::Event& ev, model::EventInput in) {
    in.id = ev.id;
    in.scope = model::EditScope::Series;
    return in;
  }
  // A failed read is recorded as a test failure and gives an empty list, so callers need no error
  // path of their own.
  std::vector<model::OutboxEntry> queued() {
    auto rows = store::outbox_list(st());
    EXPECT_TRUE(rows) << rows.error().message;
    return rows ? *rows : std::vector<model::OutboxEntry>{};
  }
  // Sends every queued mail, oldest first, and reads them back.
  std::vector<SentMail> send_queued() {
    std::vector<SentMail> out;
    // The loop runs over the list read at its start, so removing drafts from the store inside it
    // does not disturb the iteration.
    for (const model::OutboxEntry& e : queued()) {
      // Counted before each send, because the fake keeps the requests of earlier mails. Exactly
      // one more afterwards shows that this draft caused one SendMail and that the last one seen
      // belongs to it.
      const std::size_t before = fake->count("SendMail");
      auto sent = run(send_outbox_item(engine, rt, e.draft_id));
      EXPECT_TRUE(sent) << sent.error().message;
      // Without this the same draft would be listed again by the next call, and tests that count
      // the mails of each step would count the old ones too.
      EXPECT_TRUE(store::remove_sent_draft(st(), e.draft_id));
      const auto seen = fake->seen("SendMail");
      // A draft that cannot be read back is skipped after recording the failure, so the list
      // returned is shorter than the queue was.
      if (seen.size() != before + 1) {
        ADD_FAILURE() << "no SendMail for draft " << e.draft_id;
        continue;
      }
      const Element* mime = seen.back().body.child(kComposePage, 0x10);
      if (!mime) {
        ADD_FAILURE() << "SendMail without Mime";
        continue;
      }
      const eas::Bytes b = mime->bytes();
      SentMail m;
      m.mail = testing::read_mail(std::string(b.begin(), b.end()));
      m.calendar = read_calendar(m.mail.calendar);
      out.push_back(std::move(m));
    }
    return out;
  }
};

// Checks the queue before anything is sent, then the mail itself. The recipients and the ATTENDEE
// lines differ on purpose: the account is missing from To but is still listed in the calendar
// part, where all three are asked to answer.
TEST_F(InvitationOps, CreatingAMeetingQueuesOneRequestToItsAttendees) {
  auto created = run(engine->event_create(meeting()));
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_EQ(fake->count("SendMail"), 0u) << "queued, not sent by the operation";
  ASSERT_EQ(queued().size(), 1u);
  EXPECT_EQ(queued()[0].subject, "Invitation: Planning");

  const auto sent = send_queued();
  ASSERT_EQ(sent.size(), 1u);
  const SentMail& m = sent[0];
  EXPECT_EQ(m.mail.subject, "Invitation: Planning");
  EXPECT_NE(m.mail.to.find("bob@example.com"), std::string::npos) << m.mail.to;
  EXPECT_NE(m.mail.to.find("carol@example.com"), std::string::npos) << m.mail.to;
  EXPECT_EQ(m.mail.to.find(email), std::string::npos) << "not to the organizer: " << m.mail.to;
  EXPECT_EQ(m.mail.calendar_method, "REQUEST");
  EXPECT_EQ(m.calendar.method, "REQUEST") << m.mail.calendar;
  ASSERT_EQ(m.calendar.events.size(), 1u) << m.mail.calendar;
  const ReadEvent& e = m.calendar.events[0];
  EXPECT_EQ(e.uid, created->uid);
  EXPECT_EQ(e.sequence, 0);
  EXPECT_EQ(e.organizer, "mailto:" + email);
  EXPECT_EQ(e.attendees, (std::vector<std::string>{"mailto:bob@example.com;RSVP", "mailto:carol@example.com;RSVP",
                                                   "mailto:" + email + ";RSVP"}));
  EXPECT_FALSE(e.alarm) << "the organizer's reminder is not sent";
  EXPECT_FALSE(e.own_state);
  EXPECT_FALSE(e.cancelled);
}

// Each case restarts the engine and tries to create a meeting that differs only in its attendees,
// the protocol or the server's answer. Where creation succeeds the event is deleted too, since a
// missing invitation must be matched by a missing cancellation.
TEST_F(InvitationOps, AnEventNobodyElseAttendsOrWhoseServerMailsItselfQueuesNothing) {
  struct Case {
    const char* name;
    std::string protocol;
    std::vector<model::Attendee> attendees;
    int add_status;
  };
  const Case cases[] = {
      {"no attendees", "", {}, 1},
      {"the organizer alone", "", {attendee("Me", "ANN@example.com")}, 1},
      {"a 16.1 server sends it", "16.1", {attendee("Bob", "bob@example.com")}, 1},
      {"the server refuses the event", "", {attendee("Bob", "bob@example.com")}, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(fake->url(), c.protocol);
    // The inherited calendar id is replaced for each start, because meeting() puts it into the
    // input. The saved key lets the push go out without a first sync of the folder.
    calendar = add_folder("cal1", "Calendar", model::FolderKind::Calendar, 8);
    store::SyncState s;
    s.sync_key = "k1";
    ASSERT_TRUE(store::write_save_sync_state(st(), calendar, s));
    {
      std::lock_guard lock(mu);
      add_status = c.add_status;
    }
    model::EventInput in = meeting();
    in.attendees = c.attendees;
    auto created = run(engine->event_create(in));
    // Status 1 is the only one in the table that accepts the event. With 6 the creation fails, and
    // no invitation may be queued for a meeting the server does not hold.
    EXPECT_EQ(created.has_value(), c.add_status == 1);
    EXPECT_TRUE(queued().empty());
    if (created) {
      ASSERT_TRUE(run(engine->event_delete(account, created->id)));
      EXPECT_TRUE(queued().empty()) << "no cancellation either";
    }
  }
}

// Follows one meeting through two edits. The sequence is 0 on creation, 1 after the series moves
// and 2 after one occurrence moves, so attendees can tell the newer mail from the older.
TEST_F(InvitationOps, ChangesQueueRequestsWithHigherSequencesAndDroppedAttendeesACancel) {
  auto created = run(engine->event_create(meeting()));
  ASSERT_TRUE(created) << created.error().message;
  (void)send_queued();

  // Carol is taken off and the series moves an hour.
  model::EventInput moved = edit_of(*created, meeting());
  moved.start += kHour;
  moved.end += kHour;
  // Index 1 is Carol; Bob and the account remain.
  moved.attendees.erase(moved.attendees.begin() + 1);
  auto updated = run(engine->event_update(moved));
  ASSERT_TRUE(updated) << updated.error().message;
  auto sent = send_queued();
  // The update comes first and the cancellation second. Both carry sequence 1, and the CANCEL
  // names Carol alone, in To as well as in its attendee list.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].mail.subject, "Updated invitation: Planning");
  EXPECT_EQ(sent[0].calendar.method, "REQUEST");
  EXPECT_EQ(sent[0].mail.to.find("carol@example.com"), std::string::npos) << sent[0].mail.to;
  EXPECT_NE(sent[0].mail.to.find("bob@example.com"), std::string::npos) << sent[0].mail.to;
  ASSERT_EQ(sent[0].calendar.events.size(), 1u);
  EXPECT_EQ(sent[0].calendar.events[0].sequence, 1);
  EXPECT_EQ(sent[1].mail.subject, "Cancelled: Planning");
  EXPECT_EQ(sent[1].calendar.method, "CANCEL");
  EXPECT_EQ(sent[1].mail.to, "Carol <carol@example.com>");
  ASSERT_EQ(sent[1].calendar.events.size(), 1u);
  EXPECT_EQ(sent[1].calendar.events[0].attendees, std::vector<std::string>{"mailto:carol@example.com"});
  EXPECT_EQ(sent[1].calendar.events[0].sequence, 1);

  // One occurrence moves: the whole meeting goes out again, its changed occurrence included.
  model::EventInput once = moved;
  once.scope = model::EditScope::Occurrence;
  // An occurrence is named by its start in the series as it now stands. The series moved from
  // 09:00 to 10:00, so the second occurrence is kJan1 plus one week plus 10 hours; the edit puts
  // it at 13:00 to 14:00.
  once.occurrence_start = kJan1 + kWeek + 10 * kHour;
  // The input describes a single occurrence, so it carries no rule of its own.
  once.recurrence.reset();
  once.start = *once.occurrence_start + 3 * kHour;
  once.end = once.start + kHour;
  ASSERT_TRUE(run(engine->event_update(once)));
  sent = send_queued();
  // Carol was already gone from the edited input, so no second CANCEL follows.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].calendar.method, "REQUEST");
  ASSERT_EQ(sent[0].calendar.events.size(), 2u) << sent[0].mail.calendar;
  EXPECT_FALSE(sent[0].calendar.events[0].recurrence_id);
  EXPECT_TRUE(sent[0].calendar.events[1].recurrence_id);
  EXPECT_EQ(sent[0].calendar.events[0].sequence, 2);
  EXPECT_EQ(sent[0].calendar.events[1].sequence, 2);
}

// The change reached the server, then the event's store write failed (a sync rewrote the event
// meanwhile): the attendees still hear of what the server holds.
TEST_F(InvitationOps, AChangeWhoseStoreWriteFailsAfterThePushStillQueuesItsMail) {
  auto created = run(engine->event_create(meeting()));
  ASSERT_TRUE(created) << created.error().message;
  (void)send_queued();
  // Installed after the creation so that only the update meets it. It writes the stored event back
  // unchanged in content while the change is being pushed, standing in for a sync that gets there
  // first.
  on_push = [this, id = created->id] {
    auto series = stored_series(id);
    auto ev = store::get_event(st(), id);
    ASSERT_TRUE(series && ev);
    ASSERT_TRUE(store::write_upsert_event(st(), *ev, std::string("srv-1"), series_columns(*series), std::nullopt));
  };

  model::EventInput moved = edit_of(*created, meeting());
  // The edit names the revision it started from. The rewrite in on_push makes that revision out of
  // date, which is what turns the store write into a Conflict.
  moved.base_rev = created->rev;
  moved.start += kHour;
  moved.end += kHour;
  auto updated = run(engine->event_update(moved));
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().kind, model::ErrorKind::Conflict) << updated.error().message;
  auto sent = send_queued();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].mail.subject, "Updated invitation: Planning");
  ASSERT_EQ(sent[0].calendar.events.size(), 1u);
  EXPECT_EQ(sent[0].calendar.events[0].sequence, 1);
}

// Deletes first one occurrence and then the rest. Each deletion raises the sequence, giving 1 and
// then 2, and RECURRENCE-ID tells the two cancellations apart.
TEST_F(InvitationOps, DeletingAMeetingOrOneOccurrenceQueuesACancel) {
  auto created = run(engine->event_create(meeting()));
  ASSERT_TRUE(created) << created.error().message;
  (void)send_queued();

  // The third occurrence: two weeks after the first, at the series' 09:00 start.
  ASSERT_TRUE(run(engine->occurrence_delete(account, created->id, kJan1 + 2 * kWeek + 9 * kHour)));
  auto sent = send_queued();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].calendar.method, "CANCEL");
  ASSERT_EQ(sent[0].calendar.events.size(), 1u) << sent[0].mail.calendar;
  EXPECT_TRUE(sent[0].calendar.events[0].recurrence_id) << "only that occurrence";
  EXPECT_TRUE(sent[0].calendar.events[0].cancelled);
  EXPECT_EQ(sent[0].calendar.events[0].sequence, 1);

  ASSERT_TRUE(run(engine->event_delete(account, created->id)));
  sent = send_queued();
  ASSERT_EQ(sent.size(), 1u);
  const SentMail& m = sent[0];
  EXPECT_EQ(m.mail.subject, "Cancelled: Planning");
  EXPECT_EQ(m.mail.calendar_method, "CANCEL");
  EXPECT_NE(m.mail.to.find("bob@example.com"), std::string::npos) << m.mail.to;
  EXPECT_NE(m.mail.to.find("carol@example.com"), std::string::npos) << m.mail.to;
  EXPECT_EQ(m.mail.to.find(email), std::string::npos) << m.mail.to;
  ASSERT_EQ(m.calendar.events.size(), 1u) << m.mail.calendar;
  EXPECT_EQ(m.calendar.events[0].uid, created->uid);
  EXPECT_FALSE(m.calendar.events[0].recurrence_id) << "the whole series";
  EXPECT_TRUE(m.calendar.events[0].cancelled);
  EXPECT_EQ(m.calendar.events[0].sequence, 2);
}

// Bob and Carol stay in the attendee list, so the empty queue comes from the meeting having
// another organizer and not from a lack of recipients. The event is written straight to the store,
// because event_create would make the account its organizer.
TEST_F(InvitationOps, AnInvitationFromSomeoneElseIsChangedWithoutMail) {
  model::EventInput in = meeting();
  auto s = calendar::Series::from_input(in, nullptr, "board@example.com", std::nullopt);
  ASSERT_TRUE(s);
  s->is_meeting = 2;
  s->organizer = model::Addr::make("Boss", "boss@example.com");
  const model::Event ev = event_for_series(*s, account, calendar);
  auto w = store::write_upsert_event(st(), ev, std::string("srv-m"), series_columns(*s), std::nullopt);
  ASSERT_TRUE(w) << w.error().message;
  model::Event stored = ev;
  // The id is assigned by the store write, and edit_of copies it into the edit, so it has to be
  // filled in first.
  stored.id = w->id;

  model::EventInput edit = edit_of(stored, in);
  edit.subject = "My own note";
  ASSERT_TRUE(run(engine->event_update(edit)));
  ASSERT_TRUE(run(engine->event_delete(account, stored.id)));
  EXPECT_TRUE(queued().empty());
}

}  // namespace
}  // namespace morvane::engine
