// Meeting responses against a scripted ActiveSync endpoint: the plain MeetingResponse and how
// its answer is judged, the refusals from a message, and the answer through the calendar item
// with the REPLY mail read back with GMime and libical.
#include <gtest/gtest.h>

#include <libical/ical.h>

#include "morvane/runtime/trace.hpp"
#include "activesync/outbox.hpp"
#include "calendar_engine_fixture.hpp"
#include "meeting_mail.hpp"
#include "morvane/store/db_error.hpp"
#include "morvane/store/drafts.hpp"

namespace morvane::engine {
namespace {

using eas::Element;
using eas::testing::Response;
using testing::kDay;
using testing::kHour;
using testing::kJan1;
using testing::kWeek;
using testing::read_mail;
using testing::ReadMail;

// WBXML code pages: a tag number below means something only together with its page.
constexpr std::uint8_t kMeetingPage = 8;
constexpr std::uint8_t kComposePage = 21;

// Builds an answer with a single result for "srv-m". Passing nullopt leaves the status element out
// altogether, which is a different answer from one with an empty status.
Element meeting_result(std::optional<std::string> status) {
  Element result(kMeetingPage, 0x0A);
  result.push(Element::leaf(kMeetingPage, 0x08, "srv-m"));
  if (status) result.push(Element::leaf(kMeetingPage, 0x0B, *status));
  return Element(kMeetingPage, 0x07).with(std::move(result));
}

// The PARTSTAT of every ATTENDEE of the REPLY's VEVENTs, with METHOD, as libical reads them.
std::string reply_partstats(const std::string& ics) {
  icalcomponent* cal = icalparser_parse_string(ics.c_str());
  // A calendar that does not parse becomes a plain value, so the caller's comparison fails with
  // readable text instead of a crash on a null component.
  if (!cal) return "unparsed";
  // The method comes first, then a space and address=PARTSTAT for each attendee. One attendee who
  // accepted gives "REPLY mailto:ann@x=ACCEPTED"; an attendee without the parameter shows as
  // "none".
  std::string out = icalproperty_method_to_string(icalcomponent_get_method(cal));
  for (icalcomponent* ev = icalcomponent_get_first_component(cal, ICAL_VEVENT_COMPONENT); ev;
       ev = icalcomponent_get_next_component(cal, ICAL_VEVENT_COMPONENT)) {
    for (icalproperty* a = icalcomponent_get_first_property(ev, ICAL_ATTENDEE_PROPERTY); a;
         a = icalcomponent_get_next_property(ev, ICAL_ATTENDEE_PROPERTY)) {
      icalparameter* p = icalproperty_get_first_parameter(a, ICAL_PARTSTAT_PARAMETER);
      out += std::string(" ") + icalproperty_get_attendee(a) + "=" +
             (p ? icalparameter_enum_to_string(icalparameter_get_partstat(p)) : "none");
    }
  }
  // The properties and the address strings belong to cal, so it is freed only once out holds its
  // own copies.
  icalcomponent_free(cal);
  return out;
}

// Tests put an event or a message straight into the store, answer it through respond, and then
// compare the stored rows with the requests the fake server saw. Mail is a separate step: respond
// only queues it, and send_outbox has to run before sent_mails can show it.
class MeetingOps : public testing::CalendarEngineTest {
 protected:
  // A weekly meeting that boss@example.com organises and the account is invited to, stored
  // as a sync would have left it, with server id "srv-m".
  std::int64_t seed_invitation(bool with_organizer = true, std::string server_id = "srv-m") {
    model::EventInput in;
    in.account_id = account;
    in.folder_id = calendar;
    in.subject = "Board";
    // The tests compute occurrence times from this start, for example kJan1 + kWeek + 14 * kHour
    // for the second one, so a change here has to be made there too.
    in.start = kJan1 + 14 * kHour;
    in.end = in.start + kHour;
    // The only attendee is the account itself, not yet answered, so an ACCEPTED in a reply can
    // only come from the response under test.
    in.attendees = {model::Attendee{model::Addr::make("Ann", email), model::AttendeeStatus::NotResponded,
                                    model::AttendeeKind::Required}};
    model::Recurrence r;
    r.freq = model::Freq::Weekly;
    r.by_day = {model::Weekday::Mon};
    in.recurrence = r;
    auto s = calendar::Series::from_input(in, nullptr, "board@example.com", std::nullopt);
    EXPECT_TRUE(s);
    s->is_meeting = 2;
    // Leaving the organizer out gives an event for which no REPLY can be built; the failure test
    // depends on that.
    if (with_organizer) s->organizer = model::Addr::make("Boss", "boss@example.com");
    const model::Event ev = event_for_series(*s, account, calendar);
    auto w = store::write_upsert_event(st(), ev, server_id, series_columns(*s), std::nullopt);
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and this method
    // returns an id. The streamed error is evaluated only when the check fails, so a successful w
    // is never asked for its error.
    EXPECT_TRUE(w) << w.error().message;
    return w ? w->id : 0;
  }
  model::Result<void> respond(std::int64_t id, model::MeetingResponse response, bool send,
                              std::optional<std::string> comment, std::optional<std::int64_t> occurrence = {},
                              bool from_message = false) {
    model::MeetingRespondReq req;
    req.account_id = account;
    req.id = id;
    req.response = response;
    req.send = send;
    req.comment = std::move(comment);
    // Without a value the answer is for the whole series; with one it is for the occurrence that
    // starts then.
    req.occurrence_start = occurrence;
    // When this is set, id is the row of a message and not of an event.
    req.from_message = from_message;
    return run(engine->meeting_respond(req));
  }
  // Stores an inbox message with server id "m1" and its details in one write. With an event_id the
  // message stands for the invitation to that event, and its Message-ID is what a reply mail
  // should refer to.
  std::int64_t seed_message(std::optional<std::string> message_id_hdr, std::optional<std::int64_t> event_id) {
    // Doubled braces are fmt's escape for literal ones: event 7 gives
    // {"start":0,"end":0,"event_id":7}. Without an event the column holds the JSON text null.
    const std::string meeting = event_id ? fmt::format("{{\"start\":0,\"end\":0,\"event_id\":{}}}", *event_id) : "null";
    auto id = st().write(store::WriteQueue::Foreground, false,
                         [=, this](store::Connection& c) -> model::Result<std::int64_t> {
                           auto ins = c.prepare(
                               "INSERT INTO messages(folder_id, server_id, date, message_id_hdr) VALUES (?1, ?2, ?3, ?4)");
                           if (!ins) return std::unexpected(store::map_sql_error(ins.error()));
                           if (auto b = ins->bind_all(inbox, std::string("m1"), kJan1, message_id_hdr); !b)
                             return std::unexpected(store::map_sql_error(b.error()));
                           if (auto r = ins->exec(); !r) return std::unexpected(store::map_sql_error(r.error()));
                           // Read before the next INSERT, which can change the connection's last
                           // row id; the details row needs the id of the message.
                           const std::int64_t row = c.last_insert_rowid();
                           auto det = c.prepare("INSERT INTO message_details(message_id, meeting_json) VALUES (?1, ?2)");
                           if (!det) return std::unexpected(store::map_sql_error(det.error()));
                           if (auto b = det->bind_all(row, meeting); !b) return std::unexpected(store::map_sql_error(b.error()));
                           if (auto r = det->exec(); !r) return std::unexpected(store::map_sql_error(r.error()));
                           return row;
                         });
    EXPECT_TRUE(id) << id.error().message;
    return id ? *id : 0;
  }
  std::vector<std::string> sent_mails() {
    std::vector<std::string> out;
    // The fake keeps its requests for the whole test, so callers compare the count with an earlier
    // one and read the last entry.
    for (const auto& s : fake->seen("SendMail")) {
      const Element* mime = s.body.child(kComposePage, 0x10);
      if (mime) {
        const eas::Bytes b = mime->bytes();
        out.emplace_back(b.begin(), b.end());
      }
    }
    return out;
  }
  // One pass of the account's outbox, as its task makes it.
  void send_outbox() {
    OutboxDeps deps;
    // The outbox as the engine runs it, on the real clock: the server dates what it files.
    deps.now_ms = [] { return engine::now_ms(); };
    deps.send = send_outbox_item;
    // A fresh memory for each call, so nothing from an earlier pass affects this one.
    OutboxMemory memory;
    run(outbox_pass(engine, rt, deps, memory));
  }
  bool spool_empty() {
    std::error_code ec;
    // A spool directory that does not exist counts as empty. The error_code overloads keep a
    // filesystem error from being thrown through the test.
    return !std::filesystem::exists(data / "spool", ec) || std::filesystem::is_empty(data / "spool", ec);
  }
  void SetUp() override {
    // The base has to run first: the folder is added to what it sets up.
    CalendarEngineTest::SetUp();
    inbox = add_folder("inbox1", "Inbox", model::FolderKind::Inbox, 2);
  }
  // Row id of the Inbox folder, 0 until SetUp has run; seed_message files its messages there.
  std::int64_t inbox = 0;
};

// With send set and no real comment the answer is one MeetingResponse request and nothing else.
// Status 1, or a result without a status, counts as success; other statuses, an empty body and an
// answer without a result each give their own error.
TEST_F(MeetingOps, APlainAnswerSendsMeetingResponseAndIsJudgedByItsFirstResult) {
  const std::int64_t id = seed_invitation();
  // Taken before the first answer; the same revision after each case shows that the stored event
  // was left alone, on success and on failure.
  const auto rev = store::get_event(st(), id)->rev;
  struct Case {
    const char* name;
    model::MeetingResponse response;
    std::optional<std::string> comment;
    std::optional<std::int64_t> occurrence;
    Response answer;
    model::Result<void> expected;
  };
  // The series starts on kJan1 at 14:00 and repeats weekly, so this is its second occurrence.
  const std::int64_t second = kJan1 + kWeek + 14 * kHour;
  const std::vector<Case> cases = {
      {"accept", model::MeetingResponse::Accept, std::nullopt, std::nullopt, testing::wbxml(meeting_result("1")), {}},
      {"blank comment, one occurrence", model::MeetingResponse::Tentative, std::string(" \t\n"), second,
       testing::wbxml(meeting_result(std::nullopt)), {}},
      {"refused", model::MeetingResponse::Decline, std::nullopt, std::nullopt, testing::wbxml(meeting_result("2")),
       model::fail(model::ErrorKind::Server, "MeetingResponse failed with status 2")},
      {"provisioning", model::MeetingResponse::Accept, std::nullopt, std::nullopt, testing::wbxml(meeting_result("142")),
       model::fail(model::ErrorKind::Policy, "the server requires provisioning")},
      {"empty", model::MeetingResponse::Accept, std::nullopt, std::nullopt, Response{200, {}, ""},
       model::fail(model::ErrorKind::Server, "protocol: empty MeetingResponse")},
      {"no result", model::MeetingResponse::Accept, std::nullopt, std::nullopt,
       testing::wbxml(Element(kMeetingPage, 0x07)),
       model::fail(model::ErrorKind::Server, "protocol: MeetingResponse has no Result")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The scripted answer is shared with the fake server, so it is changed under mu, and the
      // lock is gone before the request is made.
      std::lock_guard lock(mu);
      meeting_answer = c.answer;
    }
    const std::size_t before = fake->count("MeetingResponse");
    EXPECT_EQ(respond(id, c.response, true, c.comment, c.occurrence), c.expected);
    const auto seen = fake->seen("MeetingResponse");
    // Exactly one new request, which makes back() the one of this case; a silent retry would fail
    // here.
    ASSERT_EQ(seen.size(), before + 1);
    const Element* request = seen.back().body.child(kMeetingPage, 0x09);
    ASSERT_NE(request, nullptr);
    // The number sent is the enumerator's value plus one, so an enumerator of value 0 goes out as
    // "1". The order of the enum is therefore part of the protocol.
    EXPECT_EQ(request->child_text(kMeetingPage, 0x0C), std::to_string(static_cast<int>(c.response) + 1));
    EXPECT_EQ(request->child_text(kMeetingPage, 0x06), "cal1");
    EXPECT_EQ(request->child_text(kMeetingPage, 0x08), "srv-m");
    // The element for the occurrence must be absent, not empty, when the whole series is answered.
    EXPECT_EQ(request->child(kMeetingPage, 0x0E) != nullptr, c.occurrence.has_value());
    EXPECT_EQ(store::get_event(st(), id)->rev, rev) << "nothing is written locally";
  }
  EXPECT_EQ(fake->count("SendMail"), 0u);
  EXPECT_EQ(sync_commands(), 0u);
  EXPECT_TRUE(spool_empty());
}

TEST_F(MeetingOps, FromAMessageOnlyThePlainAnswerIsOffered) {
  const std::int64_t msg = seed_message(std::string("<inv@example.com>"), std::nullopt);
  // The two pairs are the two refusals: no notification wanted, and a notification with a comment.
  // Either one alone is enough.
  for (const auto& [send, comment] : {std::pair{false, std::optional<std::string>()},
                                      std::pair{true, std::optional<std::string>("see you")}}) {
    EXPECT_EQ(respond(msg, model::MeetingResponse::Accept, send, comment, std::nullopt, true),
              model::fail(model::AppError::invalid("respond from the calendar item to add a comment or skip the notification")));
  }
  // seen() without a name covers every command, so the refusal must come before any traffic, not
  // just before MeetingResponse.
  EXPECT_TRUE(fake->seen().empty()) << "no request went out" << fake->dump();
  {
    std::lock_guard lock(mu);
    meeting_answer = testing::wbxml(meeting_result("1"));
  }
  ASSERT_TRUE(respond(msg, model::MeetingResponse::Accept, true, std::nullopt, std::nullopt, true));
  const auto seen = fake->seen("MeetingResponse");
  ASSERT_EQ(seen.size(), 1u);
  const Element* request = seen[0].body.child(kMeetingPage, 0x09);
  ASSERT_NE(request, nullptr);
  // The request names the message's own folder and server id, where an answer from the calendar
  // names "cal1" and the event.
  EXPECT_EQ(request->child_text(kMeetingPage, 0x06), "inbox1");
  EXPECT_EQ(request->child_text(kMeetingPage, 0x08), "m1");
}

// With send off the answer goes the other way round: it is written to the stored series and pushed
// by Sync, and no MeetingResponse is sent. An answer to one occurrence becomes an override and
// leaves the series' own response as it was.
TEST_F(MeetingOps, WithoutNotificationTheResponseIsRecordedPushedAndNoMailGoes) {
  const std::int64_t id = seed_invitation();
  const std::int64_t second = kJan1 + kWeek + 14 * kHour;
  const std::int64_t between = kJan1 + 3 * kDay;  // no occurrence of the series
  // The order matters: the first answer sets the series, the next two hit the same occurrence so
  // the later must win, and the last is for a time the weekly rule does not produce.
  ASSERT_TRUE(respond(id, model::MeetingResponse::Decline, false, std::nullopt));
  ASSERT_TRUE(respond(id, model::MeetingResponse::Tentative, false, std::nullopt, second));
  ASSERT_TRUE(respond(id, model::MeetingResponse::Accept, false, std::nullopt, second));
  ASSERT_TRUE(respond(id, model::MeetingResponse::Accept, false, std::nullopt, between));
  auto series = stored_series(id);
  ASSERT_TRUE(series);
  EXPECT_EQ(series->response, model::MeetingResponse::Decline);
  ASSERT_EQ(series->overrides.size(), 2u) << "the second answer to one occurrence changes its override";
  // Returns a pointer into series->overrides, or null when there is none for that start; it is
  // good only while series is unchanged.
  const auto at = [&](std::int64_t rid) -> const calendar::Override* {
    for (const auto& o : series->overrides)
      if (o.recurrence_id == rid) return &o;
    return nullptr;
  };
  // Both must exist before the checks below dereference them.
  ASSERT_TRUE(at(second) && at(between));
  EXPECT_EQ(at(second)->start, second);
  EXPECT_EQ(at(second)->response, model::MeetingResponse::Accept);
  EXPECT_FALSE(at(second)->summary) << "the master's values apply";
  EXPECT_EQ(at(between)->start, between);
  EXPECT_EQ(at(between)->end, between + kHour) << "the master's duration";
  // Four answers, each raising the revision by one, take the event to 5; the four sync commands
  // below are one push per answer.
  EXPECT_EQ(store::get_event(st(), id)->rev, 5u);
  EXPECT_EQ(sync_commands(), 4u);
  EXPECT_EQ(fake->count("SendMail"), 0u);
  EXPECT_EQ(fake->count("MeetingResponse"), 0u);
}

// A comment turns the answer into a REPLY mail to the organizer instead of a MeetingResponse
// request. The mail refers to the stored invitation only if that has a usable Message-ID.
TEST_F(MeetingOps, ACommentSendsAReplyMailToTheOrganizer) {
  const std::int64_t id = seed_invitation();
  struct Case {
    const char* name;
    std::optional<std::string> invitation_id;
    std::string in_reply_to;
  };
  // The damaged id holds a line break and a Bcc header. It has to be dropped whole: a reply that
  // copied it would gain a recipient.
  const Case cases[] = {
      {"invitation with a good id", "<inv-1@example.com>", "<inv-1@example.com>"},
      {"invitation with a damaged id", "<bad id\r\nBcc: eve@example.com>", ""},
      {"no invitation stored", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous case's invitation, which belongs to the same event and would otherwise
    // still be found, above all in the last case, which stores none.
    ASSERT_TRUE(st().write(store::WriteQueue::Foreground, false, [](store::Connection& conn) -> model::Result<void> {
      if (!conn.exec("DELETE FROM messages")) return model::fail(model::ErrorKind::Io, "delete");
      return {};
    }));
    if (c.invitation_id) seed_message(c.invitation_id, id);
    const std::size_t before = sent_mails().size();
    ASSERT_TRUE(respond(id, model::MeetingResponse::Accept, true, std::string("Glad to come")));
    EXPECT_EQ(sent_mails().size(), before) << "the reply waits in the outbox";
    EXPECT_EQ(store::outbox_list(st())->size(), 1u);
    send_outbox();
    EXPECT_TRUE(store::outbox_list(st())->empty());
    const auto mails = sent_mails();
    ASSERT_EQ(mails.size(), before + 1);
    const ReadMail m = read_mail(mails.back());
    EXPECT_EQ(m.subject, "Accepted: Board");
    EXPECT_EQ(m.to, "boss@example.com");
    EXPECT_EQ(m.in_reply_to, c.in_reply_to);
    EXPECT_EQ(m.references, c.in_reply_to);
    // Position 0 means the comment opens the text part; other text may follow it.
    EXPECT_EQ(m.text.find("Glad to come"), 0u) << m.text;
    EXPECT_EQ(m.calendar_method, "REPLY");
    // The whole string is compared, so a second attendee or a second VEVENT in the reply would
    // fail too.
    EXPECT_EQ(reply_partstats(m.calendar), "REPLY mailto:" + email + "=ACCEPTED") << m.calendar;
    // Searches the raw mail and not the parsed fields, so the address would be noticed in any
    // header, including those ReadMail does not hold.
    EXPECT_EQ(mails.back().find("eve@example.com"), std::string::npos);
    EXPECT_TRUE(spool_empty());
  }
  EXPECT_EQ(stored_series(id)->response, model::MeetingResponse::Accept);
  EXPECT_EQ(fake->count("MeetingResponse"), 0u);
}

// A reply the server refuses stays in the outbox as failed, with why; the response stays
// recorded.
TEST_F(MeetingOps, AFailedReplyKeepsTheResponseAndLeavesNoSpoolFile) {
  const std::int64_t id = seed_invitation();
  {
    std::lock_guard lock(mu);
    // Scripts a SendMail answer with status 120, which must turn up in the outbox row's error
    // text.
    send_answer = testing::wbxml(Element(kComposePage, 0x05).with_text(kComposePage, 0x12, "120"));
  }
  ASSERT_TRUE(respond(id, model::MeetingResponse::Decline, true, std::string("Sorry")));
  std::vector<std::string> kinds;  // of the outbox's log lines about the mail
  auto prev = runtime::set_trace_sink([&](const runtime::TraceEvent& e) {
    std::lock_guard lock(mu);
    for (const auto& [name, value] : e.fields) {
      if (e.target == "engine::outbox" && name == "kind") kinds.push_back(value);
    }
  });
  send_outbox();
  // The sink refers to the local kinds, so the previous one is put back before that vector can go
  // out of scope.
  runtime::set_trace_sink(prev);
  // Without this check the loop below would pass on an empty list.
  EXPECT_FALSE(kinds.empty());
  for (const auto& kind : kinds) EXPECT_EQ(kind, "meeting");
  auto rows = store::outbox_list(st());
  ASSERT_TRUE(rows && rows->size() == 1);
  EXPECT_EQ(rows->front().state, model::OutboxState::Failed);
  EXPECT_EQ(rows->front().error, "SendMail failed with status 120");
  EXPECT_EQ(stored_series(id)->response, model::MeetingResponse::Decline);
  EXPECT_TRUE(spool_empty());
  ASSERT_TRUE(store::cancel_outbox(st(), rows->front().draft_id, 0));

  // A server id of its own keeps this event apart from the first one, which is still stored.
  const std::int64_t orphan = seed_invitation(false, "srv-o");
  const auto rev = store::get_event(st(), orphan)->rev;
  EXPECT_EQ(respond(orphan, model::MeetingResponse::Accept, true, std::string("hi")).error(),
            model::AppError::invalid("invalid: REPLY needs an ORGANIZER"));
  EXPECT_EQ(store::get_event(st(), orphan)->rev, rev + 1) << "the response is recorded before the reply is built";
}

}  // namespace
}  // namespace morvane::engine
