// The draft, send, outbox, calendar, meeting, contact and suggestion commands against a
// recording backend: the payload, the operation it reaches, the answer; and how a request id
// cancels a read while it runs but a send only until it starts.
#include <fstream>
#include <functional>

#include "harness.hpp"
#include "morvane/ipc/writers.hpp"

namespace morvane::commands::testing {
namespace {

// The whole reply text as show() renders it. The tests compare complete strings, so a change to
// the wording or to the key order of the error object fails them.
constexpr const char* kCancelled = R"(err {"kind":"cancelled","message":"cancelled"})";

// Dereferences the write result without checking it, so pass it only values whose writer succeeds.
std::string ok(ipc::WriteResult w) { return "ok " + *w; }
// An argument error is a bare JSON string, not an object with a kind and a message as backend and
// policy errors are. Passing it through json_string escapes inner quotes, so the expected text
// `string "1"` matches the reply's `string \"1\"`.
std::string arg_err(const std::string& text) { return "err " + ipc::json_string(text); }
// Expected calls hold arguments as JSON, so building them from the same model value keeps a row in
// step with the serializer instead of a hand-written copy.
template <class T>
std::string js(const T& v) {
  return model::json::to_string(v);
}

// Works on its own copy of the text, so the table's strings stay as written. The searched text
// must not be empty: an empty match is found at every position and the loop would not end.
std::string replace_all(std::string s, std::string_view from, const std::string& to) {
  // The search resumes behind the inserted text, so a replacement that itself contains the
  // searched text is not expanded again.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// One command call and everything expected of it. The fields are filled by position, so their
// order must match the table below.
struct Row {
  const char* command;
  std::string body;    // "$D": the test folder
  // Left empty where the command must answer before it reaches the backend, as with bad arguments
  // or a refused path.
  std::string calls;   // the operations reached, in their JSON argument forms
  std::string answer;  // show() of the reply
  // Sets the backend's answers before the call. Rows that leave it out get the backend's default
  // answers.
  std::function<void(RecordingBackend&)> script = {};
};

// The files really exist on disk, so the refusal of secret.txt comes from the missing grant and
// not from a missing file.
struct ComposeTable : ::testing::Test {
  morvane::testing::TempDir dir{"morvane-compose-table"};
  // Resolves links in the temporary path, so that the grants, the request bodies and the expected
  // calls all use one spelling. It reads dir, so it must stay declared after it.
  std::string d = std::filesystem::canonical(dir.path()).native();
  void SetUp() override {
    // The temporary stream closes at the end of the statement, so the content is written before
    // the test body runs.
    std::ofstream(d + "/chosen.pdf") << "%PDF";
    std::ofstream(d + "/secret.txt") << "not for mail";
  }
};

TEST_F(ComposeTable, EachCommandReachesItsOperationAndAnswers) {
  // Must describe the same draft as draft_in below. Fields not set here keep their defaults, and
  // parsing draft_in has to arrive at those same defaults for the recorded call to match.
  model::Draft draft;
  draft.account_id = 1;
  draft.to = {model::Addr{std::nullopt, "a@example.org"}};
  draft.subject = "Hi";
  const std::string draft_in =
      R"({"account_id":1,"to":[{"name":null,"email":"a@example.org"}],"cc":[],"bcc":[],"subject":"Hi","mode":"new"})";
  // Differs from a valid draft by the absent mode, which shows that the field is required: saving
  // and sending must both refuse it before any backend call.
  const std::string draft_no_mode =
      R"({"account_id":1,"to":[],"cc":[],"bcc":[],"subject":"Hi"})";
  // Default values serve as both input and expected call, so these rows check that a value
  // survives parsing and writing unchanged.
  const std::string ev = js(model::EventInput{});
  const std::string meeting = js(model::MeetingRespondReq{});
  const std::string contact = js(model::Contact{});
  // The single answer for a source that fits neither form, whether a key is absent, has the wrong
  // type, or the source is an array or null. A body with no source key at all gets the missing-key
  // text instead.
  const std::string untagged = "data did not match any variant of untagged enum DraftAttachmentSource";
  const std::string policy = R"(err {"kind":"policy","message":"the path was not chosen in this window"})";

  // Rows worth knowing before a change: in draft_attach a string path wins and the message ids
  // beside it are dropped, while a path of 3 does not fit the file form and the message form is
  // used. An absent account_id and a null one both reach outbox_list as null. The limit 4294967296
  // is one more than a u32 holds, so it is refused rather than wrapped to 0.
  const std::vector<Row> rows = {
      // drafts
      {"draft_save", R"({"draft":)" + draft_in + R"(,"request_id":4})", "draft_save(" + js(draft) + ")",
       ok(ipc::draft_save_result_response_json({7, 2, 1700, std::nullopt})),
       [](RecordingBackend& b) {
         b.then_draft_save = [](model::Draft) -> model::Result<model::DraftSaveResult> {
           return model::DraftSaveResult{7, 2, 1700, std::nullopt};
         };
       }},
      {"draft_save", R"({"draft":)" + draft_no_mode + "}", "",
       arg_err("invalid args `draft` for command `draft_save`: missing field `mode`")},
      {"draft_get", R"({"account_id":1,"draft_id":2})", "draft_get(1,2)", ok(ipc::draft_response_json({}))},
      {"draft_get", R"({"account_id":1})", "",
       arg_err("invalid args `draft_id` for command `draft_get`: command draft_get missing required key draft_id")},
      {"drafts_open", "{}", "drafts_open()", "ok []"},
      // draft_attach: the file form (only a path this window was given), the message form, one text
      {"draft_attach", R"({"account_id":1,"draft_id":2,"source":{"path":"$D/chosen.pdf"}})",
       R"(draft_attach(1,2,{"path":"$D/chosen.pdf","inline":null}))", ok(ipc::draft_attachment_response_json({}))},
      {"draft_attach", R"({"account_id":1,"draft_id":2,"source":{"path":"$D/chosen.pdf","inline":null}})",
       R"(draft_attach(1,2,{"path":"$D/chosen.pdf","inline":null}))", ok(ipc::draft_attachment_response_json({}))},
      {"draft_attach",
       R"({"account_id":1,"draft_id":2,"source":{"path":"$D/chosen.pdf","inline":true,"message_id":5,"attachment_id":6}})",
       R"(draft_attach(1,2,{"path":"$D/chosen.pdf","inline":true}))", ok(ipc::draft_attachment_response_json({}))},
      {"draft_attach", R"({"account_id":1,"draft_id":2,"source":{"path":"$D/secret.txt"}})", "", policy},
      {"draft_attach", R"({"account_id":1,"draft_id":2,"source":{"path":"$D/../secret.txt"}})", "", policy},
      {"draft_attach", R"({"account_id":1,"draft_id":2,"source":{"path":"/etc/passwd"}})", "", policy},
      {"draft_attach", R"({"account_id":1,"draft_id":2,"source":{"message_id":5,"attachment_id":6}})",
       R"(draft_attach(1,2,{"message_id":5,"attachment_id":6}))", ok(ipc::draft_attachment_response_json({}))},
      {"draft_attach", R"({"account_id":1,"draft_id":2,"source":{"path":3,"message_id":5,"attachment_id":6}})",
       R"(draft_attach(1,2,{"message_id":5,"attachment_id":6}))", ok(ipc::draft_attachment_response_json({}))},
      {"draft_attach", R"({"account_id":1,"draft_id":2,"source":{"message_id":5}})", "",
       arg_err("invalid args `source` for command `draft_attach`: " + untagged)},
      {"draft_attach", R"({"account_id":1,"draft_id":2,"source":{"message_id":"5","attachment_id":6}})", "",
       arg_err("invalid args `source` for command `draft_attach`: " + untagged)},
      {"draft_attach", R"({"account_id":1,"draft_id":2,"source":[5,6]})", "",
       arg_err("invalid args `source` for command `draft_attach`: " + untagged)},
      {"draft_attach", R"({"account_id":1,"draft_id":2,"source":null})", "",
       arg_err("invalid args `source` for command `draft_attach`: " + untagged)},
      {"draft_attach", R"({"account_id":1,"draft_id":2})", "",
       arg_err("invalid args `source` for command `draft_attach`: command draft_attach missing required key source")},
      {"draft_detach", R"({"account_id":1,"draft_id":2,"attachment_id":3})", "draft_detach(1,2,3)", "ok null"},
      {"draft_close", R"({"account_id":1,"draft_id":2,"keep":false})", "draft_close(1,2,false)", "ok null"},
      {"draft_close", R"({"account_id":1,"draft_id":2})", "",
       arg_err("invalid args `keep` for command `draft_close`: command draft_close missing required key keep")},
      {"draft_close", R"({"account_id":1,"draft_id":2,"keep":null})", "",
       arg_err("invalid args `keep` for command `draft_close`: invalid type: null, expected a boolean")},
      {"draft_delete", R"({"account_id":1,"draft_id":2})", "draft_delete(1,2)",
       R"(err {"kind":"invalid","message":"draft is in the outbox"})",
       [](RecordingBackend& b) {
         // The operation is still recorded although it fails, and its kind and message must reach
         // the reply unchanged.
         b.then_draft_delete = [](std::int64_t, std::int64_t) -> model::Result<void> {
           return model::fail(model::ErrorKind::Invalid, "draft is in the outbox");
         };
       }},
      // sending and the outbox
      {"compose_send", R"({"draft":)" + draft_in + "}", "compose_send(" + js(draft) + ")",
       R"(ok {"account_id":1,"draft_id":9})",
       [](RecordingBackend& b) {
         b.then_compose_send = [](model::Draft) -> model::Result<model::SendQueued> {
           return model::SendQueued{1, 9};
         };
       }},
      {"compose_send", R"({"draft":)" + draft_no_mode + "}", "",
       arg_err("invalid args `draft` for command `compose_send`: missing field `mode`")},
      {"outbox_list", "{}", "outbox_list(null)", "ok []"},
      {"outbox_list", R"({"account_id":null})", "outbox_list(null)", "ok []"},
      {"outbox_list", R"({"account_id":3})", "outbox_list(3)",
       R"(ok [{"account_id":3,"draft_id":4,"subject":"s","state":"failed","attempts":2,"next_attempt":null,"error":"boom","sending_since":null}])",
       [](RecordingBackend& b) {
         // Ignores the account it is given; that the argument arrived is checked through the
         // recorded call. The empty optionals must appear as null in the answer, not be left out.
         b.then_outbox_list = [](std::optional<std::int64_t>) -> model::Result<std::vector<model::OutboxEntry>> {
           return std::vector<model::OutboxEntry>{{3, 4, "s", model::OutboxState::Failed, 2, std::nullopt, "boom", std::nullopt}};
         };
       }},
      {"outbox_retry", R"({"account_id":1,"draft_id":2})", "outbox_retry(1,2)", "ok null"},
      {"outbox_retry", R"({"account_id":1})", "",
       arg_err("invalid args `draft_id` for command `outbox_retry`: command outbox_retry missing required key draft_id")},
      {"outbox_cancel", R"({"account_id":1,"draft_id":2})", "outbox_cancel(1,2)", "ok null"},
      {"outbox_cancel", R"({"account_id":"1","draft_id":2})", "",
       arg_err("invalid args `account_id` for command `outbox_cancel`: invalid type: string \"1\", expected i64")},
      // calendar and meetings
      {"calendar_range", R"({"req":{"start":0,"end":86400}})",
       R"(calendar_range({"account_id":null,"folder_id":null,"start":0,"end":86400}))", "ok []"},
      {"calendar_range", R"({"request_id":1})", "",
       arg_err("invalid args `req` for command `calendar_range`: command calendar_range missing required key req")},
      {"event_create", R"({"ev":)" + ev + "}", "event_create(" + ev + ")", ok(ipc::event_response_json({}))},
      {"event_update", R"({"ev":)" + ev + "}", "event_update(" + ev + ")",
       R"(err {"kind":"conflict","message":"changed elsewhere"})",
       [](RecordingBackend& b) {
         b.then_event_update = [](model::EventInput) -> model::Result<model::Event> {
           return model::fail(model::ErrorKind::Conflict, "changed elsewhere");
         };
       }},
      {"event_update", R"({"req":)" + ev + "}", "",
       arg_err("invalid args `ev` for command `event_update`: command event_update missing required key ev")},
      {"event_delete", R"({"account_id":1,"id":5})", "event_delete(1,5)", "ok null"},
      {"occurrence_delete", R"({"account_id":1,"id":5,"occurrence_start":1700000000})",
       "occurrence_delete(1,5,1700000000)", "ok null"},
      {"occurrence_delete", R"({"account_id":1,"id":5})", "",
       arg_err("invalid args `occurrence_start` for command `occurrence_delete`: command occurrence_delete missing "
               "required key occurrence_start")},
      {"meeting_respond", R"({"req":)" + meeting + "}", "meeting_respond(" + meeting + ")", "ok null"},
      // contacts and suggestions
      {"contacts_page", R"({"req":{"offset":0,"limit":10}})",
       R"(contacts_page({"account_id":null,"folder_id":null,"folder_ids":[],"query":null,"offset":0,"limit":10}))",
       R"(ok {"total":3,"items":[]})",
       [](RecordingBackend& b) {
         // A total of 3 with no items shows that the total is passed on from the backend and not
         // counted from the page.
         b.then_contacts_page = [](model::ContactsPageReq) -> model::Result<model::Page<model::Contact>> {
           return model::Page<model::Contact>{3, {}};
         };
       }},
      {"contacts_page", R"({"req":{"offset":0}})", "",
       arg_err("invalid args `req` for command `contacts_page`: missing field `limit`")},
      {"recipients_suggest", R"({"req":{"query":"an","account_id":null,"limit":5}})",
       R"(recipients_suggest({"query":"an","account_id":null,"limit":5}))", "ok []"},
      {"recipients_suggest", R"({"req":{"query":"an","account_id":null,"limit":4294967296}})", "",
       arg_err("invalid args `req` for command `recipients_suggest`: invalid value: integer `4294967296`, expected "
               "u32")},
      {"contact_create", R"({"c":)" + contact + "}", "contact_create(" + contact + ")",
       ok(ipc::contact_response_json({}))},
      {"contact_create", R"({"c":{"account_id":1}})", "",
       arg_err("invalid args `c` for command `contact_create`: missing field `id`")},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.command) + " " + row.body);
    // A fresh harness for each row keeps grants, scripts and recorded calls from leaking into the
    // next one.
    Harness h;
    // These rows call as the window "main", so chosen.pdf is accepted. Granting secret.txt to a
    // different window proves that a grant counts for its own window, not for the whole
    // application.
    h.state->grants->grant_read("main", d + "/chosen.pdf");
    h.state->grants->grant_read("compose-2", d + "/secret.txt");  // another window's grant
    // Must come before the call. Calling an empty std::function throws, hence the test.
    if (row.script) row.script(*h.fake);
    std::string answer = h.call(row.command, replace_all(row.body, "$D", d));
    std::string calls;
    // Joins all recorded calls, so a second, unexpected operation shows up as a mismatch and no
    // call at all gives the empty string.
    for (const auto& c : h.fake->recorded()) calls += (calls.empty() ? "" : "; ") + c;
    EXPECT_EQ(calls, replace_all(row.calls, "$D", d));
    EXPECT_EQ(answer, replace_all(row.answer, "$D", d));
    // No request may stay registered after its answer, whether it succeeded, failed or was
    // refused; the first row carries a request id.
    EXPECT_EQ(h.state->requests->size(), 0u);
  }
}

// The pointer is shared with the call in progress. An empty optional means that no reply has come
// yet, so this can be used between polls.
std::string shown(const std::shared_ptr<std::optional<ipc::Reply>>& r) { return *r ? show(**r) : "pending"; }

TEST(ComposeCancel, ReissuingAReadUnderItsIdCancelsTheFirst) {
  for (const char* command : {"contacts_page", "recipients_suggest"}) {
    SCOPED_TRACE(command);
    Harness h;
    runtime::CancellationToken gate;
    // Keeps the first read unanswered, so that the second arrives while it is still running.
    h.fake->hold(gate);
    // Compares as std::string because comparing two const char pointers would compare addresses.
    // Both bodies carry the id 6, which is what links the two calls.
    const std::string body = std::string(command) == "contacts_page"
                                 ? R"({"req":{"offset":0,"limit":10},"request_id":6})"
                                 : R"({"req":{"query":"a","limit":5},"request_id":6})";
    auto first = h.start(command, body);
    h.poll();
    auto second = h.start(command, body);
    h.poll();
    // Checked while the hold is still on: the first read is answered by the cancellation itself,
    // without waiting for the backend.
    EXPECT_EQ(shown(first), kCancelled);
    EXPECT_EQ(shown(second), "pending");
    h.fake->release_hold();
    h.run();
    // The two commands answer in different shapes, so this shared check just rules out that the
    // newer read was cancelled along with the older.
    EXPECT_NE(shown(second), kCancelled);
    EXPECT_EQ(h.state->requests->size(), 0u);
  }
}

// Once the send has started, neither request_cancel nor a newer request under its id makes it
// answer "cancelled": the page would send the mail a second time.
TEST(ComposeCancel, ASendThatStartedAnswersItsQueueingWhateverCancelsCome) {
  Harness h;
  // The account comes from the draft and 11 from here, so the final reply proves that this very
  // send was answered.
  h.fake->then_compose_send = [](model::Draft d) -> model::Result<model::SendQueued> {
    return model::SendQueued{d.account_id, 11};
  };
  runtime::CancellationToken gate;
  h.fake->hold(gate);
  const std::string body =
      R"({"draft":{"account_id":2,"to":[],"cc":[],"bcc":[{"name":null,"email":"b@example.org"}],"subject":"s","mode":"new"},"request_id":9})";
  auto sent = h.start("compose_send", body);
  h.poll();
  // Makes sure the send has reached the backend before the cancels are issued. Otherwise they
  // would arrive too early and test the opposite case, so the test stops here if it fails.
  ASSERT_EQ(h.fake->calls(), std::vector<std::string>{"compose_send"});
  auto cancel = h.start("request_cancel", R"({"request_id":9})");
  // The second way to cancel: a new request that reuses the id 9. A read would be displaced by
  // this, as the test above shows.
  auto reissued = h.start("outbox_list", R"({"request_id":9})");
  h.poll();
  // False tells the page that the cancel did not take effect, so it should go on waiting for the
  // send's own answer.
  EXPECT_EQ(shown(cancel), "ok false");
  h.fake->release_hold();
  h.run();
  EXPECT_EQ(shown(sent), R"(ok {"account_id":2,"draft_id":11})");
  // Sharing an id with a running send does not harm the newer request, which gets its normal
  // answer.
  EXPECT_EQ(shown(reissued), "ok []");

  // Before it started, a cancel still stops it and nothing is queued.
  Harness early;
  // There is no poll between the two starts, so the cancel is handed over before the send has had
  // a chance to run.
  auto stopped = early.start("compose_send", body);
  early.start("request_cancel", R"({"request_id":9})");
  early.run();
  EXPECT_EQ(shown(stopped), kCancelled);
  // The reply alone would not prove that nothing was queued; the empty record shows that the
  // backend was not reached.
  EXPECT_TRUE(early.fake->recorded().empty());
}

}  // namespace
}  // namespace morvane::commands::testing
