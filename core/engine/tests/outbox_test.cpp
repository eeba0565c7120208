// Sending queued mail against a scripted ActiveSync endpoint on 127.0.0.1, and the outbox task's
// pass with an injected clock and sender.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <map>
#include <mutex>

#include "morvane/eas/sendmail.hpp"
#include "morvane/runtime/trace.hpp"
#include "morvane/model/blob_url.hpp"
#include "morvane/store/blobs.hpp"
#include "morvane/store/drafts.hpp"
#include "morvane/store/message_changes.hpp"
#include "morvane/store/message_content.hpp"
#include "morvane/store/messages.hpp"

#include "activesync/outbox.hpp"
#include "eas_engine_fixture.hpp"
#include "send_matrix.hpp"

namespace morvane::engine {
namespace {

namespace fs = std::filesystem;
using eas::Element;
using testing::EasEngineTest;
using testing::FakeEas;
using eas::testing::Response;

// The code page passed with a token to name an element of a compose command in the checks below:
// 0x11 carries the send id, 0x0B is the Source with the original's folder in 0x0C and its item in
// 0x0D, and 0x09 is ReplaceMime.
constexpr std::uint8_t kCompose = testing::kComposePage;
using testing::compose_status;

// Fixture for sends that reach the scripted server. A test calls serve() first, since that starts
// the engine on the fake's address, then fills folders and queues mail, and finally runs either
// send_outbox_item for one draft or outbox_pass for the whole outbox. The difference matters: the
// pass also records the verb on the original and removes the sent row and its draft, while the
// single send leaves the row in place.
class Outbox : public EasEngineTest {
 protected:
  // The fake has to exist before start(), because the engine is given its URL. A second call
  // within one test replaces the fake and starts again with the new address.
  void serve(FakeEas::Handler h) {
    fake = std::make_unique<FakeEas>(std::move(h));
    start(fake->url());
  }
  // Fills in only what the caller left out, so a test states just the fields it is about. The
  // account is overwritten in every case. Plain text is added even when the draft has HTML, which
  // is why such a mail goes out with both forms. Returns 0 after a failed expectation, so the test
  // runs on and reports it.
  std::int64_t queue(model::Draft d = {}) {
    d.account_id = account;
    if (d.to.empty()) d.to = {model::Addr::make("Bob", "bob@example.com")};
    if (d.subject.empty()) d.subject = "Greetings";
    if (!d.text) d.text = "Hello Bob";
    auto q = store::queue_draft(st(), d);
    EXPECT_TRUE(q) << q.error().message;
    return q ? q->draft_id : 0;
  }
  // Stores one message and returns its row id, or 0 after a failed expectation. Pass no server id
  // for a message that exists only here, as in a local folder; an answer to such a message has
  // nothing to name to the server.
  std::int64_t add_message(std::int64_t folder, std::optional<std::string> server_id) {
    store::MessageUpsert m;
    m.server_id = std::move(server_id);
    m.from = model::Addr::make("", "carl@example.com");
    m.subject = "Original";
    m.date = 1700000000000;
    auto ids = store::save_messages(st(), folder, {m}, false, std::nullopt);
    EXPECT_TRUE(ids && ids->size() == 1);
    return ids && !ids->empty() ? ids->front() : 0;
  }
  // Writes the folder row by SQL through the store's write queue, with `local` set to 1. A reply
  // to a message in it is the case that must end as failed, not be retried.
  std::int64_t local_folder() {
    auto id = st().write(store::WriteQueue::Foreground, true, [](store::Connection& c) -> model::Result<std::int64_t> {
      if (auto r = c.exec("INSERT INTO folders(name, kind, local) VALUES ('Keep', 'user', 1)"); !r) {
        return model::fail(model::ErrorKind::Io, "insert");
      }
      return c.last_insert_rowid();
    });
    EXPECT_TRUE(id);
    return id ? *id : 0;
  }
  // A spool directory that was never created counts as empty, so the check also holds for a test
  // in which nothing was spooled.
  bool spool_empty() {
    const fs::path spool = data / "spool";
    return !fs::exists(spool) || fs::is_empty(spool);
  }
  // Cuts the MIME text out of a raw request, after checking that the request ends with two 0x01
  // bytes, the WBXML END tokens that close the MIME element and the command around it. A body cut
  // short or followed by stray bytes fails here. `raw` must hold at least two bytes.
  static std::string mime_of(const std::string& raw) {
    EXPECT_EQ(raw.substr(raw.size() - 2), std::string("\x01\x01", 2));
    return testing::compose_mime(raw);
  }
  // Sets only the wall clock and the sender. A test that moves time by hand must replace both
  // now_ms and steady_ms, or the two clocks drift apart during the test.
  OutboxDeps real_send() {
    OutboxDeps d;
    // The outbox as the engine runs it; the scripted server files copies at the real time too.
    d.now_ms = [] { return engine::now_ms(); };
    d.send = send_outbox_item;
    return d;
  }
  // The outbox's log lines of one pass as the engine runs it.
  std::vector<runtime::TraceEvent> logged_pass() {
    std::mutex mu;
    std::vector<runtime::TraceEvent> lines;
    // The sink refers to `mu` and `lines` on this stack frame, so the previous sink must be put
    // back before the function returns. Events are copied, as the reference is only good for the
    // call, and those of other targets are dropped.
    auto prev = runtime::set_trace_sink([&](const runtime::TraceEvent& e) {
      std::lock_guard lock(mu);
      if (e.target == "engine::outbox") lines.push_back(e);
    });
    // A fresh memory for each call: nothing an earlier pass remembered about interrupted or sent
    // mails has a part in this one.
    OutboxMemory memory;
    run(outbox_pass(engine, rt, real_send(), memory));
    runtime::set_trace_sink(prev);
    return lines;
  }
  // Reads the id stored with the queued row. Once a pass has sent the mail the row is gone and
  // there is nothing left to read, so tests that run a pass fetch the id before it.
  std::string send_id(std::int64_t draft) {
    auto key = store::outbox_send_key(st(), draft);
    EXPECT_TRUE(key && *key);
    return key && *key ? (*key)->send_id : std::string();
  }
  std::unique_ptr<FakeEas> fake;
};

std::string eas_date(std::int64_t ms) {
  const std::time_t secs = ms / 1000;
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.000Z", &tm);
  return buf;
}

// Builds the answer to a fetch of one item, nested from the inside out: body, properties, fetch,
// response, command. Type 4 declares the data to be the MIME source, and Truncated 0 says that it
// is whole. The item's id is not repeated in the answer, so it fits only a request for a single
// item.
Element item_ops_mime(const std::string& mime) {
  namespace asb = eas::tags::airsyncbase;
  Element props = Element(20, 0x0B).with(
      Element(asb::Body).with_text(asb::Type, "4").with_text(asb::Data, mime).with_text(asb::Truncated, "0"));
  Element fetch = Element(20, 0x06).with_text(20, 0x0D, "1");
  fetch.push(std::move(props));
  return Element(20, 0x05).with_text(20, 0x0D, "1").with(Element(20, 0x0E).with(std::move(fetch)));
}

// The send matrix with Sent over ActiveSync: the fake serves Sent by Sync (every message filed
// since the last Sync) and each message's MIME source by ItemOperations.
class EasSentMatrix : public testing::SendMatrix {
 protected:
  // One mail in the fake's Sent folder. The date is kept in the form that Sync sends, so it is
  // converted once, at filing.
  struct Filed {
    std::string server_id, date, mime;
  };
  // The list and the position in it are reset together. If delivered_ kept its old value, Sync
  // would skip that many mails at the front of the new list.
  void prepare_sent() override {
    {
      std::lock_guard lock(sent_mu_);
      filed_.clear();
      delivered_ = 0;
    }
    add_folder("f-sent", "Sent", model::FolderKind::Sent, 5);
  }
  void file_in_sent(const std::string& mime) override {
    // Filed as a server files it: at its own (real) time unless the message says otherwise.
    std::int64_t date = engine::now_ms();
    // Looks for the header at the start of a line, then steps over the line break and the name: 2
    // + 5 = 7 characters, and any spaces. The zone after the seconds is not read, so the fields
    // are taken as UTC: "Tue, 14 Nov 2023 22:13:20" gives 1700000000000. Without a header, or with
    // one that does not parse, the time of filing stays.
    if (auto at = mime.find("\r\nDate:"); at != std::string::npos) {
      for (at += 7; mime[at] == ' ';) ++at;
      std::tm tm{};
      if (::strptime(mime.c_str() + at, "%a, %d %b %Y %H:%M:%S", &tm)) date = std::int64_t{::timegm(&tm)} * 1000;
    }
    std::lock_guard lock(sent_mu_);
    // Ids count up from s-1 with the length of the list. They stay unique because the list only
    // grows until prepare_sent clears it.
    filed_.push_back({fmt::format("s-{}", filed_.size() + 1), eas_date(date), mime});
  }
  // Plays the server's side of a look into Sent. Key 0 opens the folder and gets key 1 with no
  // items; each later Sync gets the mails filed since the one before. ItemOperations then returns
  // the source of the item asked for. Whatever falls through, an unknown item included, is
  // answered with a 500.
  Response sent_command(const std::string& cmd, const Element& body) override {
    namespace em = eas::tags::email;
    std::lock_guard lock(sent_mu_);
    if (cmd == "Sync") {
      const std::string key = testing::collection_key(body);
      if (key == "0") return testing::wbxml(testing::sync_answer("f-sent", {"1"}));
      std::vector<Element> items;
      // Advances the shared position itself, so a mail is announced in one Sync answer only. With
      // three mails filed and two delivered, the next answer holds s-3 alone, and the one after it
      // is empty unless something was filed in between.
      for (; delivered_ < filed_.size(); ++delivered_) {
        const Filed& f = filed_[delivered_];
        items.push_back(testing::mail_add(f.server_id, {Element::leaf(em::Subject, "Sent mail"),
                                                        Element::leaf(em::DateReceived, f.date)}));
      }
      // The new key is the old one plus one, so the key sent by the engine has to be a number.
      return testing::wbxml(testing::sync_answer("f-sent", {std::to_string(std::stoi(key) + 1), "1", false, std::move(items)}));
    }
    if (cmd == "ItemOperations") {
      const Element* fetch = body.find_path({{20, 0x06}});
      const std::string item = fetch ? fetch->child_text(eas::tags::airsync::ServerId).value_or("") : "";
      for (const Filed& f : filed_) {
        if (f.server_id == item) return testing::wbxml(item_ops_mime(f.mime));
      }
    }
    return Response{500, {}, ""};
  }
  // Guards the two members below, which filing, Sync and fetches all use.
  std::mutex sent_mu_;
  std::vector<Filed> filed_;
  // Index in filed_ of the first mail that no Sync answer has carried yet; equal to the list's
  // length when Sync is up to date.
  std::size_t delivered_ = 0;
};

// Runs a cell for each pair of verb and fault. The cells themselves are inherited; what this class
// adds is the Sent folder they look in, through the three overrides above.
TEST_F(EasSentMatrix, EveryFaultEndsWithOneCopyAndAnEmptyOutbox) {
  for (const testing::SendVerb& v : testing::send_verbs()) {
    for (const testing::SendFault& f : testing::send_faults(500)) run_cell(f, v);
  }
}

TEST_F(EasSentMatrix, EveryFaultAfterAnEarlierLookInSentEndsWithOneCopy) {
  // Set before the first cell so that it holds for all of them. GoogleTest builds a new fixture
  // for each test, so the flag does not reach the other tests of the matrix.
  looked_in_sent_before = true;
  for (const testing::SendVerb& v : testing::send_verbs()) {
    for (const testing::SendFault& f : testing::send_faults(500)) run_cell(f, v);
  }
}

TEST_F(EasSentMatrix, AnAccountRestartedDuringTheUploadSendsOnce) {
  for (const testing::SendVerb& v : testing::send_verbs()) run_restart_cells(v);
}

TEST_F(Outbox, ANewMailGoesAsSendMailAndTheSpoolIsEmptiedAfterwards) {
  // An empty 200 is how the server accepts a SendMail; a failure would come as a body with a
  // status in it.
  serve([](const std::string&, const Element&) { return Response{200, {}, ""}; });
  model::Draft d;
  // Only HTML is given here, and queue() adds the plain text. The two together are what makes the
  // multipart/alternative expected below.
  d.html = "<p>Hello <b>Bob</b></p>";
  d.bcc = {model::Addr::make("", "hidden@example.com")};
  const std::int64_t id = queue(d);
  const std::uint64_t revision = store::get_draft(st(), id)->revision;
  // Sends the one draft without a pass around it, so its row is still there afterwards and
  // send_id(id) can be compared with the request.
  auto r = run(send_outbox_item(engine, rt, id));
  ASSERT_TRUE(r) << r.error().message;
  // A new mail answers nothing, so there is no verb to record on another message.
  EXPECT_EQ(r->verb, std::nullopt);
  const auto sent = fake->seen("SendMail");
  ASSERT_EQ(sent.size(), 1u) << fake->dump();
  const Element& body = sent[0].body;
  EXPECT_EQ(body.child_text(kCompose, 0x11), send_id(id)) << "revision " << revision;
  EXPECT_NE(body.child(kCompose, 0x08), nullptr);
  EXPECT_EQ(body.child(kCompose, 0x0B), nullptr);
  const std::string mime = mime_of(sent[0].raw);
  // The Bcc line has to be in the upload: SendMail takes its recipients from the MIME headers, so
  // without it the server would not know of the hidden one.
  EXPECT_TRUE(mime.starts_with("From: ann@example.com\r\nTo: Bob <bob@example.com>\r\nBcc: hidden@example.com\r\n"))
      << mime;
  EXPECT_NE(mime.find("multipart/alternative"), std::string::npos);
  EXPECT_NE(mime.find("\r\nMessage-ID: <" + send_id(id) + "@127.0.0.1>\r\n"), std::string::npos)
      << "the Message-ID is the queued mail's, on the server's host";
  EXPECT_TRUE(spool_empty());
}

TEST_F(Outbox, AnAnswerCarriesItsSourceAndOnlyAReplyCutsTheQuote) {
  serve([](const std::string&, const Element&) { return compose_status(1); });
  const std::int64_t inbox = add_folder("f-in", "Inbox", model::FolderKind::Inbox, 2);
  const std::int64_t original = add_message(inbox, "item-7");
  // A forward goes whole (quote included) with ReplaceMime, so the server adds nothing to it.
  struct Case {
    model::ComposeMode mode;
    std::string cmd;
    model::LastVerb verb;
    bool whole;
  };
  // The two replies share a command and differ only in the verb that is left on the original; the
  // forward is the one case that carries its quote.
  const std::vector<Case> cases{
      {model::ComposeMode::Reply, "SmartReply", model::LastVerb::ReplyToSender, false},
      {model::ComposeMode::ReplyAll, "SmartReply", model::LastVerb::ReplyToAll, false},
      {model::ComposeMode::Forward, "SmartForward", model::LastVerb::Forward, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    model::Draft d;
    d.mode = c.mode;
    d.source_message_id = original;
    // The attribute on the div marks where the quote begins. For a reply the text inside must not
    // be in the upload, because the server appends the original to a SmartReply and the recipient
    // would see it twice.
    d.html = "<p>mine</p><div data-morvane-quote>their words</div>";
    const std::int64_t id = queue(d);
    OutboxMemory memory;
    // Runs a whole pass, not the single send, because the checks on last_verb, on the deleted
    // draft and on the empty outbox concern what the pass does after a successful send.
    run(outbox_pass(engine, rt, real_send(), memory));
    // The fake keeps the requests of earlier cases, and the first two both use SmartReply, so the
    // latest one is the one to look at.
    const auto sent = fake->seen(c.cmd);
    ASSERT_FALSE(sent.empty()) << fake->dump();
    const Element* source = sent.back().body.child(kCompose, 0x0B);
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->child_text(kCompose, 0x0C), "f-in");
    EXPECT_EQ(source->child_text(kCompose, 0x0D), "item-7");
    EXPECT_EQ(sent.back().body.child(kCompose, 0x09) != nullptr, c.whole) << "ReplaceMime";
    const std::string mime = mime_of(sent.back().raw);
    EXPECT_NE(mime.find("mine"), std::string::npos);
    EXPECT_EQ(mime.find("their words") != std::string::npos, c.whole);
    // All cases answer the same original, so each must overwrite the verb that the case before it
    // left there.
    EXPECT_EQ(store::message_detail(st(), original)->summary.last_verb, c.verb);
    EXPECT_EQ(store::get_draft(st(), id).error().kind, model::ErrorKind::Notfound) << "the draft goes with the row";
    EXPECT_TRUE(store::outbox_list(st())->empty());
  }
  EXPECT_TRUE(spool_empty());
}

// An answer whose original is gone (its row deleted, or the server no longer knowing it, as for
// a message of an IMAP-carried folder that it moved away) goes as a new mail, quote kept, once,
// with a line in the log; nothing is recorded on the original.
TEST_F(Outbox, AnAnswerWhoseOriginalIsGoneGoesAsANewMailWithItsQuote) {
  // Only SendMail succeeds. Any attempt to send the answer as SmartReply or SmartForward is turned
  // down, so a mail can get out only by the fallback to a new message.
  serve([](const std::string& cmd, const Element&) {
    return cmd == "SendMail" ? compose_status(1) : compose_status(150);
  });
  const std::int64_t inbox = add_folder("f-in", "Inbox", model::FolderKind::Inbox, 2);
  const std::int64_t carried = add_folder("f-arch", "Archive", model::FolderKind::User, 12);
  store::SyncState by_imap;
  by_imap.sync_key = "imap";
  by_imap.cursor = "imap:0:0:0:0";
  // The saved sync state is all that sets this folder apart from the inbox: its key says that its
  // messages came by IMAP, so their ids are not ones the ActiveSync server knows.
  ASSERT_TRUE(store::write_save_sync_state(st(), carried, by_imap));
  struct Case {
    const char* what;
    model::ComposeMode mode;
    std::int64_t folder;
    bool row_deleted;  // else the server answers that it has no such item
    std::string why;
  };
  const std::vector<Case> cases = {
      {"a reply, its original deleted here", model::ComposeMode::Reply, inbox, true, "the original is gone"},
      {"a forward, its original deleted here", model::ComposeMode::Forward, inbox, true, "the original is gone"},
      {"a reply the server turns down", model::ComposeMode::ReplyAll, inbox, false,
       "the server no longer has the original"},
      {"a forward the server turns down", model::ComposeMode::Forward, inbox, false,
       "the server no longer has the original"},
      {"a reply to a message of an IMAP folder", model::ComposeMode::Reply, carried, false,
       "the server no longer has the original"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::int64_t original = add_message(c.folder, "41");
    // Deleted before the draft is queued, so the draft names a row that no longer exists and the
    // missing original is noticed here, without the server's word.
    if (c.row_deleted) {
      ASSERT_TRUE(store::delete_messages(st(), {original}));
    }
    model::Draft d;
    d.mode = c.mode;
    d.source_message_id = original;
    d.html = "<p>mine</p><div data-morvane-quote>their words</div>";
    const std::int64_t id = queue(d);
    // Taken before the pass, which removes the row that holds the id.
    const std::string message_id = send_id(id) + "@127.0.0.1";
    // Requests add up over the cases, so the count beforehand is what shows that this case sent
    // exactly one more.
    const std::size_t sent_before = fake->count("SendMail");
    const std::vector<runtime::TraceEvent> lines = logged_pass();
    EXPECT_TRUE(store::outbox_list(st())->empty()) << "sent, not left in the outbox";
    const auto sent = fake->seen("SendMail");
    ASSERT_EQ(sent.size(), sent_before + 1) << fake->dump();
    EXPECT_EQ(sent.back().body.child(kCompose, 0x0B), nullptr) << "no Source";
    const std::string mime = mime_of(sent.back().raw);
    EXPECT_NE(mime.find("mine"), std::string::npos);
    EXPECT_NE(mime.find("their words"), std::string::npos) << "the quote goes with it";
    const auto said = std::find_if(lines.begin(), lines.end(), [&](const runtime::TraceEvent& e) {
      return e.message == c.why + ": sent as a new message";
    });
    ASSERT_NE(said, lines.end());
    const std::map<std::string, std::string> fields(said->fields.begin(), said->fields.end());
    EXPECT_EQ(fields.at("message_id"), message_id);
    // With the original deleted there is no row to read the verb from. Where it still exists it
    // must stay unmarked, since the mail went out as a new one.
    if (!c.row_deleted) {
      EXPECT_EQ(store::message_detail(st(), original)->summary.last_verb, std::nullopt);
    }
  }
}

// Three mails of one pass: each line of the log names its mail by Message-ID and kind.
TEST_F(Outbox, TheLogNamesEachMailByItsMessageIdAndKind) {
  serve([](const std::string&, const Element&) { return compose_status(1); });
  const std::int64_t inbox = add_folder("f-in", "Inbox", model::FolderKind::Inbox, 2);
  const std::int64_t original = add_message(inbox, "item-7");
  std::vector<std::pair<std::int64_t, std::string>> queued;  // draft, kind
  // A reply to all is logged under the same kind as a plain reply, and only the new mail goes
  // without a source.
  for (const auto& [mode, kind] : std::vector<std::pair<model::ComposeMode, std::string>>{
           {model::ComposeMode::New, "new"}, {model::ComposeMode::ReplyAll, "reply"}, {model::ComposeMode::Forward, "forward"}}) {
    model::Draft d;
    d.mode = mode;
    if (mode != model::ComposeMode::New) d.source_message_id = original;
    queued.emplace_back(queue(d), kind);
  }
  std::map<std::string, std::string> ids;  // draft -> its Message-ID, before the rows go
  for (const auto& [id, kind] : queued) ids[std::to_string(id)] = send_id(id) + "@127.0.0.1";
  const std::vector<runtime::TraceEvent> lines = logged_pass();
  std::map<std::string, std::string> sent;  // Message-ID -> kind, from the "sent" lines
  for (const auto& e : lines) {
    std::map<std::string, std::string> f(e.fields.begin(), e.fields.end());
    // Looks up the Message-ID by the draft the line names, so a line that pairs one mail's draft
    // with another's id fails. A line that carries neither field compares empty with empty and
    // passes.
    ASSERT_EQ(f["message_id"], ids[f["draft"]]) << e.message;
    if (e.message == "sent") sent[f["message_id"]] = f["kind"];
  }
  std::map<std::string, std::string> want;
  for (const auto& [id, kind] : queued) want[ids[std::to_string(id)]] = kind;
  // Comparing whole maps also catches a mail without a "sent" line, or one logged under the wrong
  // kind.
  EXPECT_EQ(sent, want);
}

// The source's attachments are copied into the forward's draft, as the compose window does; the
// one the user removes stays out, and each other is sent once under its own name and type.
TEST_F(Outbox, AForwardSendsTheSourcesAttachmentsOnceUnderTheirNames) {
  serve([](const std::string&, const Element&) { return compose_status(1); });
  const std::int64_t inbox = add_folder("f-in", "Inbox", model::FolderKind::Inbox, 2);
  struct Source {
    std::string name, mime, bytes;
  };
  // The third file is the one the user removes again further down; its name must not turn up in
  // the upload.
  const std::vector<Source> sources{{"Q3 report.pdf", "application/pdf", "%PDF-1.4 quarterly"},
                                    {"notes.txt", "text/plain", "remember the milk"},
                                    {"drop.zip", "application/zip", "PK unwanted"}};
  store::MessageUpsert m;
  m.server_id = "item-9";
  m.from = model::Addr::make("", "carl@example.com");
  m.subject = "Figures";
  m.date = 1700000000000;
  m.has_attachments = true;
  for (const Source& s : sources) {
    store::AttachmentUpsert a;
    a.name = s.name;
    a.mime = s.mime;
    a.size = static_cast<std::int64_t>(s.bytes.size());
    m.attachments.push_back(a);
  }
  auto ids = store::save_messages(st(), inbox, {m}, false, std::nullopt);
  ASSERT_TRUE(ids && ids->size() == 1);
  const std::int64_t original = ids->front();
  const auto stored = store::message_detail(st(), original)->attachments;
  ASSERT_EQ(stored.size(), sources.size());
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const std::string& b = sources[i].bytes;
    // Puts the bytes into the store in advance. The scripted server here answers every command
    // with a bare status, so an attachment that had to be fetched could not be had. The source is
    // a view on the string in `sources`, which outlives the call.
    ASSERT_TRUE(store::cache_attachment(
        st(), stored[i].id,
        store::bytes_source(std::span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()))));
  }

  model::Draft d;
  d.account_id = account;
  d.mode = model::ComposeMode::Forward;
  d.source_message_id = original;
  d.to = {model::Addr::make("Bob", "bob@example.com")};
  d.subject = "Fw: Figures";
  d.html = "<p>see below</p><div data-morvane-quote=\"forward\"><p>the figures</p></div>";
  // Saved first, because attaching needs the id of a stored draft.
  auto saved = run(engine->draft_save(d));
  ASSERT_TRUE(saved) << saved.error().message;
  std::vector<model::DraftAttachment> copies;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    SCOPED_TRACE(sources[i].name);
    model::DraftAttachmentSource src{model::DraftAttachmentSource::Message{original, stored[i].id}};
    auto att = run(engine->draft_attach(account, saved->id, src));
    ASSERT_TRUE(att) << att.error().message;
    EXPECT_EQ(att->name, sources[i].name);
    EXPECT_EQ(att->mime, sources[i].mime);
    EXPECT_FALSE(att->inline_);
    copies.push_back(*att);
  }
  // Takes out drop.zip by the id of the draft's copy; the original message keeps its own
  // attachment.
  ASSERT_TRUE(run(engine->draft_detach(account, saved->id, copies[2].id)));
  // Read back after the detach, so that what is queued is the stored list of two attachments and
  // not the draft `d`, which never had any.
  auto draft = store::get_draft(st(), saved->id);
  ASSERT_TRUE(draft);
  ASSERT_TRUE(store::queue_draft(st(), *draft));

  auto r = run(send_outbox_item(engine, rt, saved->id));
  ASSERT_TRUE(r) << r.error().message;
  const auto sent = fake->seen("SmartForward");
  ASSERT_EQ(sent.size(), 1u) << fake->dump();
  EXPECT_NE(sent[0].body.child(kCompose, 0x09), nullptr) << "ReplaceMime";
  const std::string mime = mime_of(sent[0].raw);
  // Counts the places where the text occurs, moving on by one character after each find. An exact
  // count is needed because a part sent twice would still satisfy a plain search.
  const auto count = [&](const std::string& needle) {
    std::size_t n = 0;
    for (auto at = mime.find(needle); at != std::string::npos; at = mime.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("Content-Disposition: attachment"), 2u) << mime;
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(sources[i].name);
    // The name is expected on a folded line of its own after the type. Starting the search at
    // Content-Type keeps it from matching the filename of the disposition header, which is counted
    // separately.
    EXPECT_EQ(count(fmt::format("Content-Type: {};\r\n name=\"{}\"", sources[i].mime, sources[i].name)), 1u) << mime;
    EXPECT_EQ(count(fmt::format("filename=\"{}\"", sources[i].name)), 1u);
  }
  EXPECT_EQ(mime.find("drop.zip"), std::string::npos);
  EXPECT_NE(mime.find("the figures"), std::string::npos) << "the quote goes with the forward";
  EXPECT_TRUE(spool_empty());
}

// As the compose window does: the source's pictures are copied into the answer's draft and the
// quote is pointed at the copies that come back inline. The forward goes whole, so each picture
// must go once as a related part that the quote names by cid:, and nothing may point at the
// local blob addresses, which the recipient cannot load. The reply's quote is cut.
TEST_F(Outbox, AnAnswersQuotedPicturesGoAsRelatedPartsTheHtmlNamesByCid) {
  serve([](const std::string&, const Element&) { return compose_status(1); });
  const std::int64_t inbox = add_folder("f-in", "Inbox", model::FolderKind::Inbox, 2);
  struct Source {
    std::string name, mime, bytes;
    std::optional<std::string> content_id;
    bool inline_;
  };
  // The PDF has a content id too, as some servers give every part one; the HTML does not show it.
  const std::vector<Source> sources{{"chart.png", "image/png", "PNG chart bytes", "<chart.1@example.com>", true},
                                    {"plan.pdf", "application/pdf", "%PDF-1.4 plan", "plan.2@example.com", false}};
  store::MessageUpsert m;
  m.server_id = "item-11";
  m.from = model::Addr::make("", "carl@example.com");
  m.subject = "Chart";
  m.date = 1700000000000;
  m.has_attachments = true;
  for (const Source& s : sources) {
    store::AttachmentUpsert a;
    a.name = s.name;
    a.mime = s.mime;
    a.size = static_cast<std::int64_t>(s.bytes.size());
    a.content_id = s.content_id;
    a.inline_ = s.inline_;
    m.attachments.push_back(a);
  }
  auto ids = store::save_messages(st(), inbox, {m}, false, std::nullopt);
  ASSERT_TRUE(ids && ids->size() == 1);
  const std::int64_t original = ids->front();
  const auto bytes = [](const std::string& b) {
    return store::bytes_source(std::span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
  };
  // The body is stored because it decides which attachment is a picture shown in the text:
  // chart.png is named by its cid there, plan.pdf is not.
  ASSERT_TRUE(store::attach_body(st(), original, store::BodyKind::Html,
                                 bytes("<p>the chart</p>\n<img src=\"cid:chart.1@example.com\">\n"), false));
  const auto stored = store::message_detail(st(), original)->attachments;
  ASSERT_EQ(stored.size(), sources.size());
  for (std::size_t i = 0; i < sources.size(); ++i) {
    ASSERT_TRUE(store::cache_attachment(st(), stored[i].id, bytes(sources[i].bytes)));
  }
  // The quote as message_get shows it: the picture at the source's blob address.
  const std::string source_picture = model::blob_url(account, original, stored[0].id);

  struct Case {
    model::ComposeMode mode;
    std::string cmd;
    std::vector<std::size_t> carried;  // the forward takes every attachment, a reply its pictures
  };
  // The forward runs first and takes both files; the reply takes only the picture, and its upload
  // is checked only for what must be absent.
  for (const Case& c : std::vector<Case>{{model::ComposeMode::Forward, "SmartForward", {0, 1}},
                                         {model::ComposeMode::Reply, "SmartReply", {0}}}) {
    SCOPED_TRACE(c.cmd);
    model::Draft d;
    d.account_id = account;
    d.mode = c.mode;
    d.source_message_id = original;
    d.to = {model::Addr::make("Bob", "bob@example.com")};
    d.subject = "Chart";
    d.html = fmt::format(
        "<p>mine</p>\n<div data-morvane-quote=\"x\">\n<p>the chart</p>\n<img src=\"{}\">\n</div>\n", source_picture);
    auto saved = run(engine->draft_save(d));
    ASSERT_TRUE(saved) << saved.error().message;
    for (const std::size_t i : c.carried) {
      SCOPED_TRACE(sources[i].name);
      model::DraftAttachmentSource src{model::DraftAttachmentSource::Message{original, stored[i].id}};
      auto att = run(engine->draft_attach(account, saved->id, src));
      ASSERT_TRUE(att) << att.error().message;
      EXPECT_EQ(att->name, sources[i].name);
      EXPECT_EQ(att->inline_, i == 0) << "only the picture the HTML shows is inline";
      // A copy keeps a content id only if it is inline. The PDF had one at the source and must
      // lose it here, or a part that nothing names would go out with an id.
      EXPECT_EQ(att->content_id.has_value(), att->inline_);
      if (att->inline_) {
        // The draft's id goes in negated where a message's id would stand, so draft 5 is addressed
        // as -5 and cannot be mistaken for message 5.
        const std::string copy = model::blob_url(account, -saved->id, att->id);
        // Searches from the front again after each replacement. That ends because the address of
        // the copy does not contain the address of the source.
        for (auto at = d.html->find(source_picture); at != std::string::npos; at = d.html->find(source_picture))
          d.html->replace(at, source_picture.size(), copy);
      }
    }
    // `d` has the edited HTML but came into being without an id or attachments. Both are taken
    // over from the stored draft before queueing, otherwise the quote would name copies that the
    // queued mail does not list.
    d.id = saved->id;
    auto draft = store::get_draft(st(), saved->id);
    ASSERT_TRUE(draft);
    d.attachments = draft->attachments;
    ASSERT_TRUE(store::queue_draft(st(), d));

    auto r = run(send_outbox_item(engine, rt, saved->id));
    ASSERT_TRUE(r) << r.error().message;
    const auto sent = fake->seen(c.cmd);
    ASSERT_FALSE(sent.empty()) << fake->dump();
    const std::string mime = mime_of(sent.back().raw);
    const auto count = [&](const std::string& needle) {
      std::size_t n = 0;
      for (auto at = mime.find(needle); at != std::string::npos; at = mime.find(needle, at + 1)) ++n;
      return n;
    };
    EXPECT_EQ(count("morvane:"), 0u) << mime;
    EXPECT_EQ(count("blob/"), 0u) << mime;
    if (c.mode != model::ComposeMode::Forward) {
      EXPECT_EQ(count("the chart"), 0u) << "the reply's quote is cut";
      EXPECT_EQ(count("plan.pdf"), 0u);
      continue;
    }
    EXPECT_EQ(count("multipart/related"), 1u) << mime;
    EXPECT_EQ(count("Content-Disposition: inline"), 1u) << mime;
    EXPECT_EQ(count("filename=\"chart.png\""), 1u) << mime;
    const auto cid_at = mime.find("Content-ID: <");
    ASSERT_NE(cid_at, std::string::npos) << mime;
    const auto cid_end = mime.find('>', cid_at);
    ASSERT_NE(cid_end, std::string::npos);
    // 13 is the length of "Content-ID: <", so this is the bare id. It is read from the part and
    // not assumed to be the original's; what counts is that the HTML names the very id that was
    // sent.
    const std::string cid = mime.substr(cid_at + 13, cid_end - cid_at - 13);
    EXPECT_EQ(count("Content-ID:"), 1u) << mime;
    EXPECT_EQ(count(fmt::format("<img src=\"cid:{}\">", cid)), 1u) << "the quote names the part\n" << mime;
    // The related container has to open before the picture, since a cid is looked up among the
    // parts of the same container.
    EXPECT_LT(mime.find("Content-Type: multipart/related"), mime.find("filename=\"chart.png\""));
    EXPECT_EQ(count("Content-Disposition: attachment"), 1u) << mime;
    EXPECT_EQ(count("filename=\"plan.pdf\""), 1u) << mime;
  }
  EXPECT_TRUE(spool_empty());
}

TEST_F(Outbox, EveryAttemptOfAMailSharesOneIdAndEveryQueuedMailHasItsOwn) {
  std::atomic<int> answers{0};
  // The first request fails with a 500, those after it succeed. The answer says nothing about
  // whether the mail was taken, which is what makes the repeat a delicate case.
  serve([&](const std::string&, const Element&) {
    return answers++ == 0 ? Response{500, {}, ""} : Response{200, {}, ""};
  });
  // Starts at the real time the rows were queued with; the test moves it on by hand.
  std::int64_t clock = engine::now_ms();
  OutboxDeps deps = real_send();
  deps.now_ms = [&] { return clock; };
  // Both clocks are now the same variable, so one change to `clock` moves them together.
  deps.steady_ms = deps.now_ms;
  OutboxMemory memory;
  const std::int64_t first = queue();
  const std::string first_id = send_id(first);
  run(outbox_pass(engine, rt, deps, memory));
  ASSERT_EQ(store::outbox_list(st())->front().state, model::OutboxState::Sending) << "a 500 waits for Sent";
  clock += 30000;
  run(outbox_pass(engine, rt, deps, memory));
  // This account has no Sent folder in which a copy could be found, so after the wait the mail is
  // sent again and then leaves the outbox.
  ASSERT_TRUE(store::outbox_list(st())->empty());
  const std::int64_t second = queue();
  // Because ids are used again, a send id made from the draft id alone would give two different
  // mails the same one, and the server could drop the second as a repeat.
  EXPECT_EQ(second, first) << "the store gives a deleted draft's id to the next draft";
  const std::string second_id = send_id(second);
  run(outbox_pass(engine, rt, deps, memory));

  const auto sent = fake->seen("SendMail");
  ASSERT_EQ(sent.size(), 3u) << fake->dump();
  const auto message_id = [&](std::size_t i) {
    const std::string mime = mime_of(sent[i].raw);
    return mime_message_id(mime).value_or("");
  };
  EXPECT_NE(first_id, second_id);
  // Three requests in all: the refused and the repeated one of the first mail share an id, and the
  // second mail brings its own, in the command as well as in the Message-ID.
  for (const auto& [i, id] : std::vector<std::pair<std::size_t, std::string>>{{0, first_id}, {1, first_id},
                                                                              {2, second_id}}) {
    EXPECT_EQ(sent[i].body.child_text(kCompose, 0x11), id) << "request " << i;
    EXPECT_EQ(message_id(i), id + "@127.0.0.1") << "request " << i;
  }
}

// A send cut off by a crash: the row stays `sending` through the restart, and the copy the
// server filed in Sent, known by the Message-ID every attempt shares, decides whether it goes
// again. The answered message is marked either way.
TEST_F(Outbox, AnInterruptedSendGoesOutExactlyOnce) {
  for (const bool filed : {true, false}) {
    SCOPED_TRACE(filed ? "the server had filed it" : "the server never had it");
    // Guards copy_id, which the handler refers to but which can be set only after the draft is
    // queued, when the server is already running.
    std::mutex mu;
    std::string copy_id;
    // The filed copy's date is near the send, as a server's would be.
    const std::string date = eas_date(engine::now_ms());
    serve([&](const std::string& cmd, const Element& body) {
      namespace em = eas::tags::email;
      if (cmd == "Sync") {
        if (testing::collection_key(body) == "0") return testing::wbxml(testing::sync_answer("f-sent", {"1"}));
        std::vector<Element> items;
        // Two copies with the same subject and date, so the list alone cannot tell them apart and
        // their sources have to be read.
        for (const char* item : {"s-other", "s-copy"}) {
          items.push_back(testing::mail_add(item, {Element::leaf(em::Subject, "Re: Original"),
                                                   Element::leaf(em::DateReceived, date)}));
        }
        return testing::wbxml(testing::sync_answer("f-sent", {"2", "1", false, std::move(items)}));
      }
      if (cmd == "ItemOperations") {
        const Element* fetch = body.find_path({{20, 0x06}});
        const std::string item = fetch ? fetch->child_text(eas::tags::airsync::ServerId).value_or("") : "";
        std::lock_guard lock(mu);
        const std::string id = item == "s-copy" && filed ? copy_id : "other." + item;
        // Written to be hard to read on purpose: the header name is in lower case, its value
        // stands on a folded line, and the body quotes the id being looked for. Only a match in
        // the header counts; taking the body's would find a copy in both rounds.
        return testing::wbxml(item_ops_mime("Received: by sogo\r\nmessage-id:\r\n <" + id +
                                            "@127.0.0.1>\r\nSubject: Re: Original\r\n\r\nMessage-ID: <" +
                                            copy_id + "@127.0.0.1> quoted in the body\r\n"));
      }
      return compose_status(1);
    });
    const std::int64_t inbox = add_folder("f-in", "Inbox", model::FolderKind::Inbox, 2);
    add_folder("f-sent", "Sent", model::FolderKind::Sent, 5);
    const std::int64_t original = add_message(inbox, "item-7");
    model::Draft d;
    d.mode = model::ComposeMode::Reply;
    d.source_message_id = original;
    d.subject = "Re: Original";
    const std::int64_t id = queue(d);
    {
      std::lock_guard lock(mu);
      copy_id = send_id(id);
    }
    // The attempt starts, and the program dies before it ends.
    ASSERT_TRUE(store::update_outbox_state(st(), id, model::OutboxState::Sending, std::nullopt, std::nullopt));
    restart();
    // An ASSERT inside restart() ends only that helper, so the test has to stop itself before it
    // uses an engine that did not come up.
    if (HasFatalFailure()) return;

    // Starts at the real time the rows were queued with; the test moves it on by hand.
    std::int64_t clock = engine::now_ms();
    OutboxDeps deps = real_send();
    deps.now_ms = [&] { return clock; };
    deps.steady_ms = deps.now_ms;
    OutboxMemory memory;
    // The attempt began just now (real time): what is left of its time-out.
    const std::chrono::milliseconds settle = run(outbox_pass(engine, rt, deps, memory));
    // The row was marked a moment ago on the real clock, so nearly the whole time-out must be
    // left. The ten seconds below it allow for the time the restart took.
    EXPECT_LE(settle, kSendTimeoutBase) << "the server is given time to finish what it got";
    EXPECT_GE(settle, kSendTimeoutBase - std::chrono::seconds(10));
    EXPECT_EQ(fake->count("SmartReply"), 0u);
    EXPECT_EQ(store::outbox_list(st())->front().state, model::OutboxState::Sending);
    // Moves on by exactly the wait the pass asked for, so the second pass has to act and not wait
    // once more.
    clock += settle.count();
    run(outbox_pass(engine, rt, deps, memory));

    const auto sent = fake->seen("SmartReply");
    // With the copy in Sent nothing is sent again; without it, one request goes out, under the
    // same id as the attempt that was cut off.
    ASSERT_EQ(sent.size(), filed ? 0u : 1u) << fake->dump();
    if (!filed) {
      EXPECT_EQ(sent[0].body.child_text(kCompose, 0x11), copy_id);
      EXPECT_EQ(mime_message_id(mime_of(sent[0].raw)), copy_id + "@127.0.0.1");
    }
    const auto fetched = fake->seen("ItemOperations");
    ASSERT_FALSE(fetched.empty()) << "the copies in Sent are read from their MIME source";
    // The fetch must ask for type 4, the MIME source. Any other form of the body would lack the
    // headers that hold the Message-ID.
    const Element* pref = fetched[0].body.find_path({{20, 0x06}, {20, 0x08}, eas::tags::airsyncbase::BodyPreference});
    ASSERT_NE(pref, nullptr);
    EXPECT_EQ(pref->child_text(eas::tags::airsyncbase::Type), "4");
    EXPECT_TRUE(store::outbox_list(st())->empty());
    EXPECT_EQ(store::get_draft(st(), id).error().kind, model::ErrorKind::Notfound);
    EXPECT_EQ(store::message_detail(st(), original)->summary.last_verb, model::LastVerb::ReplyToSender);
    EXPECT_TRUE(memory.interrupted.empty());

    // What was read is kept: a later look at Sent reads no source again.
    const std::size_t reads = fake->count("ItemOperations");
    auto sent_folder = store::folder_id_by_kind(st(), model::FolderKind::Sent);
    ASSERT_TRUE(sent_folder && *sent_folder);
    // The look is keyed on the time of the send, which ran on the real clock.
    auto again = run(find_sent_copy(engine, rt, store::OutboxSendKey{copy_id, engine::now_ms(), std::nullopt}));
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(*again, filed);
    EXPECT_EQ(fake->count("ItemOperations"), reads);
  }
}

TEST_F(Outbox, RefusalsEndTheEntryAsFailedAndPassingFailuresRetry) {
  // Changed while the test runs, so the same server first refuses a mail for good and later turns
  // requests away before it takes them.
  std::atomic<int> status{120};
  serve([&](const std::string&, const Element&) {
    if (status == 401) return Response{401, {}, ""};
    return compose_status(static_cast<std::uint32_t>(status.load()));
  });
  const std::int64_t refused = queue();
  OutboxMemory memory;
  OutboxDeps deps = real_send();
  run(outbox_pass(engine, rt, deps, memory));
  auto rows = store::outbox_list(st());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].state, model::OutboxState::Failed);
  EXPECT_EQ((*rows)[0].error, "SendMail failed with status 120");
  EXPECT_EQ((*rows)[0].attempts, 1u);

  // A reply whose source sits in a local folder cannot go as SmartReply: final.
  model::Draft local;
  // The server would answer 401 by the time this one is due, and that leads to a retry. Ending as
  // failed therefore shows that the folder itself decided the outcome.
  local.mode = model::ComposeMode::Reply;
  local.source_message_id = add_message(local_folder(), std::nullopt);
  const std::int64_t local_id = queue(local);
  status = 401;  // refused before the server took anything
  const std::int64_t busy = queue();
  // One fixed instant from here on, started where the queued rows' real stamps are.
  const std::int64_t now = engine::now_ms();
  deps.now_ms = [now] { return now; };
  deps.steady_ms = deps.now_ms;
  run(outbox_pass(engine, rt, deps, memory));
  const auto after = store::outbox_list(st());
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), 3u);
  // Rows are found by draft id, so nothing depends on the order of the list. The mail refused in
  // the first pass must still be there and still be failed, as a later pass does not take it up
  // again.
  for (const model::OutboxEntry& e : *after) {
    if (e.draft_id == refused) {
      EXPECT_EQ(e.state, model::OutboxState::Failed);
    }
    if (e.draft_id == local_id) {
      EXPECT_EQ(e.state, model::OutboxState::Failed);
      EXPECT_EQ(e.error, "source message is in a local folder");
    }
    if (e.draft_id == busy) {
      EXPECT_EQ(e.state, model::OutboxState::Retrying);
      // The first failure waits 30 seconds, counted from the fixed instant.
      EXPECT_EQ(e.next_attempt, now + 30000);
    }
  }
  EXPECT_TRUE(spool_empty());
}

TEST_F(Outbox, FilesOf4GibAreRefusedUnsent) {
  serve([](const std::string&, const Element&) { return Response{200, {}, ""}; });
  const fs::path big = dir.path() / "big.eml";
  // Sets the length without writing any data, so the file system needs no 4 GB for it. Each call
  // cuts the file to nothing first.
  const auto sparse = [&](std::uint64_t size) {
    const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
  };
  sparse(kMaxEasMime);
  // The refusal is the function's own: the count after it shows that no request was made, though
  // the server would have accepted one.
  auto r = run(send_mime_file(rt->eas, SendMailCommand{}, "k1d1r1", true, big));
  EXPECT_EQ(r.error(), model::AppError::invalid("message larger than 4 GB cannot be sent over EAS"));
  EXPECT_EQ(fake->count("SendMail"), 0u);
  // One byte less fits: its length is a 5-byte multi-byte integer.
  sparse(kMaxEasMime - 1);
  auto body = eas::mime_upload_body(Element(kCompose, 0x05).with_text(kCompose, 0x11, "c"), big);
  ASSERT_TRUE(body);
  auto head = (*body)->next();
  ASSERT_TRUE(head && *head);
  const eas::Bytes& h = ***head;
  ASSERT_GE(h.size(), 7u);
  // The last seven bytes before the content: two that open it as opaque data, then the length in
  // groups of seven bits, the high bit set on all but the last. 0x0F followed by four times 0x7F
  // is 4294967295, the largest value of 32 bits and one less than the refused size.
  EXPECT_EQ(eas::Bytes(h.end() - 7, h.end()), (eas::Bytes{0x50, 0xC3, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F}));
}

TEST(OutboxRules, RetryDelaysAndTheHostOfTheMessageId) {
  // The delay is 30 seconds doubled for each earlier attempt: 5 gives 30000 * 32 = 960000. From 6
  // on it stays at 30000 * 64 = 1920000, so a count of 40 neither overflows nor waits for years.
  for (const auto& [attempts, delay] : std::vector<std::pair<std::uint32_t, std::int64_t>>{
           {0, 30000}, {1, 60000}, {5, 960000}, {6, 1920000}, {40, 1920000}}) {
    EXPECT_EQ(next_retry_at(1000, attempts), 1000 + delay) << attempts;
  }
  EXPECT_EQ(host_from_url("https://mail.example.com:8443/Microsoft-Server-ActiveSync"), "mail.example.com");
  // Without a scheme the text is not read as a URL, and localhost stands in. A URL with a scheme
  // but no host gives the empty string instead.
  EXPECT_EQ(host_from_url("mail.example.com/x"), "localhost");
  EXPECT_EQ(host_from_url("https://"), "");
  // The header name is matched in any case, with space before the colon, on a folded line and with
  // a comment after the id; bare line feeds are accepted as well. A longer name that ends the same
  // way, a line in the body and empty brackets give no id.
  for (const auto& [mime, id] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"From: a@b\r\nMessage-ID: <x1@h.example>\r\n\r\n", "x1@h.example"},
           {"Message-Id:\r\n\t<x2@h>\r\nSubject: s\r\n\r\n", "x2@h"},
           {"MESSAGE-ID : <x3@h> (comment)\nTo: b@c\n\n", "x3@h"},
           {"X-Message-ID: <no@h>\r\n\r\nMessage-ID: <body@h>\r\n", std::nullopt},
           {"Message-ID: <>\r\n\r\n", std::nullopt},
           {"", std::nullopt}}) {
    EXPECT_EQ(mime_message_id(mime), id) << mime;
  }
  // The time allowed is the base of 120 seconds up to just under 50 MiB and has doubled to 240
  // seconds at 100 MiB.
  EXPECT_EQ(send_timeout(0), std::chrono::milliseconds(120000));
  EXPECT_EQ(send_timeout((50u << 20) - 1), std::chrono::milliseconds(120000));
  EXPECT_EQ(send_timeout(100u << 20), std::chrono::milliseconds(240000));
  // Two errors of the same kind come out differently here: a status the server gave to the command
  // is final, an HTTP 500 is not. The message text is what tells them apart, so a change to its
  // wording can turn a refusal into endless retries.
  EXPECT_TRUE(is_final_send_failure(model::AppError::make(model::ErrorKind::Server, "SendMail failed with status 3")));
  EXPECT_TRUE(is_final_send_failure(model::AppError::not_found("x")));
  EXPECT_FALSE(is_final_send_failure(model::AppError::make(model::ErrorKind::Server, "http 500")));
  EXPECT_FALSE(is_final_send_failure(model::AppError::make(model::ErrorKind::Network, "down")));
}

// The pass alone, with a fake sender and a fixed clock.
class OutboxPass : public EasEngineTest {
 protected:
  // The account gets an address but no server, since the sender below answers from `outcome`
  // alone. The wall clock is the steady clock plus an offset, which lets a test move one without
  // the other.
  void SetUp() override {
    EasEngineTest::SetUp();
    start("https://127.0.0.1:9/Microsoft-Server-ActiveSync");
    deps.now_ms = [this] { return clock + wall_moved; };
    deps.steady_ms = [this] { return clock; };
    deps.send = [this](std::shared_ptr<Engine>, std::shared_ptr<AccountRuntime>,
                       std::int64_t id) -> boost::asio::awaitable<SendResult<SendReceipt>> {
      // Noted before the outcome is looked at, so `sent` lists the failed attempts too.
      sent.push_back(id);
      if (outcome) co_return SendReceipt{};
      co_return std::unexpected(outcome.error());
    };
  }
  std::int64_t queue() {
    model::Draft d;
    d.account_id = account;
    d.to = {model::Addr::make("", "bob@example.com")};
    auto q = store::queue_draft(st(), d);
    EXPECT_TRUE(q);
    return q ? q->draft_id : 0;
  }
  std::chrono::milliseconds pass() { return run(outbox_pass(engine, rt, deps, memory)); }

  std::int64_t clock = 1'800'000'000'000;
  std::int64_t wall_moved = 0;  // the wall clock set back or forward by this
  // What the next sends return. It holds success until a test sets an error, which then stays for
  // all later passes until it is reset.
  model::Result<void> outcome;
  std::vector<std::int64_t> sent;
  OutboxDeps deps;
  OutboxMemory memory;
};

TEST_F(OutboxPass, TwoQueuedRowsGoInOrderWithOneEventEach) {
  EXPECT_EQ(pass(), std::chrono::milliseconds(600000)) << "an empty outbox sleeps 600 s";
  const std::int64_t a = queue();
  const std::int64_t b = queue();
  // Subscribed after the rows are queued, so that only events from the pass itself are counted.
  auto rx = engine->subscribe();
  EXPECT_EQ(pass(), std::chrono::milliseconds(600000));
  EXPECT_EQ(sent, (std::vector<std::int64_t>{a, b}));
  const auto events = testing::drain(rx);
  ASSERT_EQ(events.size(), 2u);
  // The count in each event is what is left after that mail: one after the first, none after the
  // second.
  EXPECT_EQ(std::get<backend::OutboxChanged>(events[0]).pending, 1u);
  EXPECT_EQ(std::get<backend::OutboxChanged>(events[1]).pending, 0u);
}

TEST_F(OutboxPass, RetriesWaitTheirTurnAndAtLeastASecond) {
  const std::int64_t id = queue();
  outcome = model::fail(model::ErrorKind::Network, "down");
  EXPECT_EQ(pass(), std::chrono::milliseconds(30000));
  auto row = store::outbox_list(st())->front();
  EXPECT_EQ(row.state, model::OutboxState::Retrying);
  EXPECT_EQ(row.attempts, 1u);
  EXPECT_EQ(row.next_attempt, clock + 30000);
  EXPECT_EQ(row.error, "down");
  // Not due: not sent, and the wait runs to the due time.
  clock += 29600;
  // 30000 - 29600 leaves 400 ms, which is raised to the minimum of one second.
  EXPECT_EQ(pass(), std::chrono::milliseconds(1000)) << "due in 400 ms waits 1000 ms";
  EXPECT_EQ(sent.size(), 1u);
  clock += 400;
  EXPECT_EQ(pass(), std::chrono::milliseconds(60000)) << "the second failure doubles the delay";
  EXPECT_EQ(sent, (std::vector<std::int64_t>{id, id}));
  // A row in `sending` that no attempt of this task owns (a stop mid-send) is left while the
  // server settles; with no Sent folder to look in, it is then sent again.
  ASSERT_TRUE(store::update_outbox_state(st(), id, model::OutboxState::Sending, std::nullopt, std::nullopt));
  // Far beyond the old due time, yet the row is not sent: the settling time starts with the pass
  // that first sees the interrupted row, not with the time it was last due.
  clock += 10'000'000;
  EXPECT_EQ(pass(), std::chrono::milliseconds(kInterruptedSettleMs));
  EXPECT_EQ(sent.size(), 2u);
  // One millisecond short of the end, so the pass still holds back and asks for the one-second
  // minimum.
  clock += kInterruptedSettleMs - 1;
  EXPECT_EQ(pass(), std::chrono::milliseconds(1000));
  EXPECT_EQ(sent.size(), 2u);
  clock += 1;
  pass();
  // The sender still fails at this point, so the third entry stands for an attempt, not for a
  // delivered mail. The row is no longer counted as interrupted either way.
  EXPECT_EQ(sent, (std::vector<std::int64_t>{id, id, id}));
  EXPECT_TRUE(memory.interrupted.empty());
}

// A retry is due its delay after the failure, whichever way the wall clock is moved meanwhile.
TEST_F(OutboxPass, RetriesWaitTheirDelayWhateverTheWallClockDoes) {
  for (const std::int64_t moved : {-86400000ll, 86400000ll}) {
    SCOPED_TRACE(moved < 0 ? "set back a day" : "set forward a day");
    // The last pass of the round before delivered its mail, so with these three cleared each
    // direction starts from an empty outbox.
    wall_moved = 0;
    sent.clear();
    memory = {};
    const std::int64_t id = queue();
    outcome = model::fail(model::ErrorKind::Network, "down");
    EXPECT_EQ(pass(), std::chrono::milliseconds(30000));
    wall_moved = moved;
    clock += 10000;
    // 10 of the 30 seconds have passed on the steady clock. A due time compared with the wall
    // clock would give a day too much after the step back, and would send at once after the step
    // forward.
    EXPECT_EQ(pass(), std::chrono::milliseconds(20000));
    EXPECT_EQ(sent.size(), 1u) << "not sent before its time";
    clock += 20000;
    outcome = {};
    pass();
    EXPECT_EQ(sent, (std::vector<std::int64_t>{id, id}));
  }
}

// A server's refusal may quote the recipients: the row keeps its text for the window, the log
// lines carry no address.
TEST_F(OutboxPass, TheLogHoldsNoAddressAServersTextQuotes) {
  struct Case {
    model::AppError error;
    std::string line;
  };
  // One error of each outcome, since the two log different lines: the server's text leads to a
  // retry, the invalid input is given up. One address stands in angle brackets, the other is bare
  // with a dot in its name.
  const std::vector<Case> cases = {
      {model::AppError::make(model::ErrorKind::Server, "550 <bob@example.com>: recipient rejected"),
       "not sent, will retry: 550 <[redacted]>: recipient rejected"},
      {model::AppError::invalid("no such user carl.d@example.org"), "not sent, given up: no such user [redacted]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.message);
    const std::int64_t id = queue();
    outcome = std::unexpected(c.error);
    std::mutex mu;
    std::vector<std::string> lines;
    auto prev = runtime::set_trace_sink([&](const runtime::TraceEvent& e) {
      std::lock_guard lock(mu);
      if (e.target == "engine::outbox") lines.push_back(e.message);
    });
    pass();
    runtime::set_trace_sink(prev);
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end()) << ::testing::PrintToString(lines);
    for (const std::string& line : lines) EXPECT_EQ(line.find("@example."), std::string::npos) << line;
    auto rows = store::outbox_list(st());
    const auto row = std::find_if(rows->begin(), rows->end(), [&](const auto& r) { return r.draft_id == id; });
    ASSERT_NE(row, rows->end());
    // The stored text keeps the address; only the log is redacted.
    EXPECT_EQ(row->error, c.error.message);
    // Takes the row out, so the mail waiting for its retry does not come into the next case.
    ASSERT_TRUE(store::remove_sent_draft(st(), id));
  }
}

TEST_F(OutboxPass, AFailedRemovalIsRetriedFirstAndTheMailIsNotSentTwice) {
  const std::int64_t id = queue();
  int removals = 0;
  // Fails the first removal and does the real one afterwards, which leaves a mail that is sent
  // while its row is still in the store.
  deps.remove_sent = [&](std::int64_t d) -> model::Result<void> {
    if (++removals == 1) return model::fail(model::ErrorKind::Io, "disk full");
    return store::remove_sent_draft(st(), d);
  };
  EXPECT_EQ(pass(), std::chrono::milliseconds(30000));
  // The id is remembered in memory. That entry, not the state of the row, is what keeps the mail
  // from going out a second time.
  EXPECT_EQ(memory.sent_not_removed.count(id), 1u);
  // The store puts the row back for a retry (as after a restart): this run still sends it no more.
  ASSERT_TRUE(store::update_outbox_state(st(), id, model::OutboxState::Retrying, 0, std::nullopt));
  // A next attempt of 0 makes the row due at once, so this pass would send it if it went by the
  // store alone. It finishes the removal instead, and then sleeps as with an empty outbox.
  EXPECT_EQ(pass(), std::chrono::milliseconds(600000));
  EXPECT_EQ(sent, (std::vector<std::int64_t>{id}));
  EXPECT_TRUE(store::outbox_list(st())->empty());
  EXPECT_TRUE(memory.sent_not_removed.empty());
}

}  // namespace
}  // namespace morvane::engine

namespace morvane::engine {
namespace {

TEST(OutboxSpool, AStoppedProcessesFilesOfTheAccountAreRemovedAtStart) {
  morvane::testing::TempDir tmp("morvane-spool-clean");
  auto spool = ensure_spool_dir(tmp.path());
  ASSERT_TRUE(spool) << spool.error().message;
  // Compares all the permission bits, so any right for the group or others fails: the directory
  // holds whole mails in plain text.
  EXPECT_EQ(std::filesystem::status(*spool).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  // Account 3 owns the first two names. "a31-" begins with the same characters but belongs to
  // account 31, and the notes file has the right prefix without the form of a spooled mail; both
  // must stay.
  for (const char* name : {"a3-d5-r1.eml", "a3-d6-r9.eml", "a31-d5-r1.eml", "a3-notes.txt"}) {
    std::ofstream(*spool / name) << "x";
  }
  remove_stale_spool_files(tmp.path(), 3);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(*spool)) left.push_back(e.path().filename().string());
  // The order of a directory listing is unspecified. Sorted, "a3-" comes before "a31", as the
  // hyphen is lower than the digit.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"a3-notes.txt", "a31-d5-r1.eml"}));
}

}  // namespace
}  // namespace morvane::engine
