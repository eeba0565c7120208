// Sending through a real SOGo on loopback: a queued draft with an HTML body, an inline image and
// a 5 MiB attachment reaches the To and the Bcc recipient with the attachment's bytes intact; a
// reply goes as SmartReply and records the verb on its source; items pushed here read back on a
// second device; a send cut off before or after the server had it arrives once; and the sending
// engine killed at random points loses no mail and sends none twice.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "morvane/eas/calendar_item.hpp"
#include "morvane/eas/contact.hpp"
#include "morvane/store/drafts.hpp"
#include "morvane/store/folders.hpp"
#include "morvane/store/message_content.hpp"
#include "morvane/testing/temp_dir.hpp"

#include "activesync/eas_sync.hpp"
#include "activesync/item_push.hpp"
#include "activesync/outbox.hpp"
#include "driver_process.hpp"
#include "send_verbs.hpp"
#include "sogo_engine.hpp"

// Set by the build (morvane_build_paths in CMake).
extern const char MORVANE_ENGINE_DRIVER[];

namespace morvane::engine {
namespace {

namespace fs = std::filesystem;
using test_driver::file_size_or_zero;
using sogo::SogoHarness;

// Mail servers file a message some time after they accept it, so this looks again every 100 ms for
// up to 60 seconds. It returns the whole text of the first file that holds the needle anywhere,
// header or body, and nullopt once the time is up; callers assert on that with their own message.
std::optional<std::string> wait_for_file_with(const std::vector<fs::path>& folders, const std::string& needle) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& folder : folders) {
      // With an error code passed in, a folder that cannot be opened gives an empty loop instead
      // of an exception, so that round goes on to the next folder. A Maildir's new or cur may
      // therefore be missing at first.
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(folder, ec)) {
        std::ifstream in(e.path(), std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (text.find(needle) != std::string::npos) return text;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::nullopt;
}

// Python's reading of a delivered message: per leaf part, type|filename|SHA-256.
std::string parts_of(const fs::path& dir, const std::string& eml) {
  // The name is fixed, so each call overwrites the message written by the one before. The
  // temporary stream closes at the end of the statement, which puts the whole file on disk before
  // Python opens it.
  const fs::path p = dir / "delivered.eml";
  std::ofstream(p, std::ios::binary) << eml;
  // The shell gets the script between double quotes, so the Python code keeps to single quotes for
  // its strings. The path follows unquoted as the script's first argument and must hold no spaces
  // or shell characters.
  const std::string cmd =
      "/usr/bin/python3 -c \"import email,sys,hashlib,email.policy\n"
      "m=email.message_from_binary_file(open(sys.argv[1],'rb'),policy=email.policy.default)\n"
      "for part in m.walk():\n"
      "  if part.is_multipart(): continue\n"
      "  d=part.get_payload(decode=True) or b''\n"
      "  print(part.get_content_type()+'|'+str(part.get_filename())+'|'+hashlib.sha256(d).hexdigest())\n"
      "\" " + p.string();
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return {};
  char buf[4096];
  // A short read is still appended with its exact length; the loop ends when fread returns 0, at
  // the end of the output.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  ::pclose(f);
  return out;
}

// sha256sum prints 64 hex digits before the file name, so the first 64 characters are the digest.
// The 128-byte buffer holds them even when a long path cuts the line short. Python's hexdigest is
// lower-case hex too, so the two compare as text.
std::string sha256_of(const fs::path& file) {
  std::string out;
  FILE* f = ::popen(("sha256sum " + file.string()).c_str(), "r");
  char buf[128];
  if (f && std::fgets(buf, sizeof buf, f)) out = std::string(buf).substr(0, 64);
  if (f) ::pclose(f);
  return out;
}

// The fixed seed gives the same bytes on every run, so a failing hash can be reproduced. Different
// seeds keep two files of one test from having the same content.
void write_random_file(const fs::path& path, std::size_t bytes, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::ofstream out(path, std::ios::binary);
  std::vector<std::uint64_t> block(1 << 14);
  for (std::size_t done = 0; done < bytes;) {
    for (auto& v : block) v = rng();
    // The block is 16384 words of 8 bytes, 131072 bytes. A 5 MiB file takes 40 full blocks; a
    // 3000-byte file writes just the first 3000 bytes of one block, so the size comes out exact.
    const std::size_t n = std::min(bytes - done, block.size() * 8);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    done += n;
  }
}

// Each test starts with its own data folder and an account for alice in it, but no running engine.
// The test calls start_engine itself, so it can first change data and account, as the IMAP round
// of the interrupted-send test does.
class SendThroughSogo : public sogo::SogoSuite<> {
 protected:
  void SetUp() override {
    SogoSuite::SetUp();
    // The base SetUp may leave no harness to use, and everything below dereferences it, so the
    // fixture stops here.
    if (!harness_ready()) return;
    data = tmp.path() / "data";
    auto id = sogo::add_account(*harness, data, "alice", "Alice Tester", secrets.get());
    ASSERT_TRUE(id) << id.error().message;
    account = *id;
  }
  void TearDown() override {
    // The pointer is empty when a test was skipped, or when it already shut its engine down and
    // let go of it.
    if (engine) engine->shutdown();
  }

  // The engine on the data folder, its account brought up.
  void start_engine() {
    // Works on whatever data and account hold at the time of the call. An ASSERT leaves just this
    // function, not the test that called it, so callers check HasFatalFailure before they touch
    // engine or rt.
    auto e = sogo::start_engine(*harness, data, secrets);
    ASSERT_TRUE(e) << e.error().message;
    engine = *e;
    auto r = engine->runtime(account);
    ASSERT_TRUE(r) << r.error().message;
    rt = *r;
    // The operation's result is waited for here, so when this returns without a failure the
    // account is up and the test may look up folders or send.
    auto up = sogo::on_lane(*engine, eas_bring_up(engine, rt));
    ASSERT_TRUE(up) << up.error().message;
  }

  // One outbox pass; every row must have gone.
  void send_outbox() {
    OutboxDeps deps;
    // The outbox as the engine runs it, on the real clock: SOGo dates what it files.
    deps.now_ms = [] { return engine::now_ms(); };
    deps.send = send_outbox_item;
    OutboxMemory memory;
    // The wait the pass returns is dropped: there is no second pass, so a row that would need a
    // retry shows up as a failure below, with its stored error.
    sogo::on_lane(*engine, outbox_pass(engine, rt, deps, memory));
    auto left = store::outbox_list(*rt->store);
    ASSERT_TRUE(left);
    ASSERT_TRUE(left->empty()) << (left->front().error ? *left->front().error : "still queued");
  }

  // Declared first and so destroyed last: the folder is removed after the fixture has released its
  // engine and account runtime, which work on files inside it.
  morvane::testing::TempDir tmp{"morvane-send-sogo"};
  fs::path data;
  std::int64_t account = 0;
  // Shared by the account set-up and by every engine started later, so an engine started on
  // another data folder finds its password here as well.
  std::shared_ptr<MemorySecrets> secrets = std::make_shared<MemorySecrets>();
  std::shared_ptr<Engine> engine;
  std::shared_ptr<AccountRuntime> rt;
};

// The attachments are compared by hash at the receiving end, not by size or name alone, so any
// change made while encoding, uploading or delivering them shows up.
TEST_F(SendThroughSogo, AQueuedDraftReachesItsRecipientsWithTheSameBytes) {
  start_engine();
  if (HasFatalFailure()) return;
  const fs::path big = tmp.path() / "report.bin";
  const fs::path img = tmp.path() / "logo.png";
  write_random_file(big, 5u << 20, 11);
  write_random_file(img, 3000, 12);
  const std::string subject = "Outbox check 7c2a";
  model::Draft d;
  d.account_id = account;
  d.to = {model::Addr::make("Bob Tester", SogoHarness::address("bob"))};
  d.bcc = {model::Addr::make("", SogoHarness::address("bench"))};
  d.subject = subject;
  d.text = "See the figures.";
  // Queued once to get a draft id, because attachments are added to an existing draft. The second
  // queue_draft, with d.id set to that id, puts the HTML body on the same draft instead of making
  // a new one.
  auto q = store::queue_draft(*rt->store, d);
  ASSERT_TRUE(q) << q.error().message;
  // The content id given here must be the one the HTML names after "cid:", or the picture in the
  // body refers to no part.
  auto logo = store::add_draft_attachment(*rt->store, q->draft_id, img, "image/png", true, "logo1@morvane");
  auto report = store::add_draft_attachment(*rt->store, q->draft_id, big, "application/octet-stream", false,
                                            std::nullopt);
  ASSERT_TRUE(logo && report);
  d.id = q->draft_id;
  d.html = "<p>See <b>the figures</b>.</p><img src=\"cid:logo1@morvane\">";
  ASSERT_TRUE(store::queue_draft(*rt->store, d));
  send_outbox();
  if (HasFatalFailure()) return;

  const std::string needle = "Subject: " + subject;
  // Looking at the sink first tells two failures apart: the mail never left the server, or it left
  // and was not delivered to bob.
  ASSERT_TRUE(wait_for_file_with({harness->smtp_spool()}, needle)) << "the mail never reached the SMTP sink";
  const fs::path bob = harness->maildir("bob");
  // A Maildir keeps fresh mail in new and moves it to cur once a client has seen it, so both are
  // searched.
  auto at_bob = wait_for_file_with({bob / "new", bob / "cur"}, needle);
  ASSERT_TRUE(at_bob) << "bob never got it";
  const std::string parts = parts_of(tmp.path(), *at_bob);
  // One output line must hold type, file name and hash together; finding the three on different
  // parts would not pass.
  EXPECT_NE(parts.find("application/octet-stream|report.bin|" + sha256_of(big)), std::string::npos) << parts;
  EXPECT_NE(parts.find("image/png|logo.png|" + sha256_of(img)), std::string::npos) << parts;
  EXPECT_NE(parts.find("text/html|"), std::string::npos) << parts;
  const fs::path hidden = harness->maildir("bench");
  EXPECT_TRUE(wait_for_file_with({hidden / "new", hidden / "cur"}, needle)) << "the Bcc recipient never got it";
  // Recorded, not asserted: whether the server strips Bcc from the copy the To recipient gets.
  std::printf("the To recipient's copy %s\n",
              at_bob->find("\nBcc:") != std::string::npos ? "keeps the Bcc header" : "has no Bcc header");
  // A sent mail leaves nothing behind in the spool folder. is_empty throws if the folder does not
  // exist, so this also requires that the send made it or found it there.
  EXPECT_TRUE(fs::is_empty(data / "spool"));
}

TEST_F(SendThroughSogo, AReplyGoesAsSmartReplyAndRecordsTheVerbOnItsSource) {
  // The process id marks this run's mail. The harness's mailboxes may still hold messages from
  // other tests, and the subject is how the delivered message is found again.
  const std::string tag = std::to_string(::getpid());
  const std::string subject = "Lunch plans " + tag;
  const std::string original_text = "Shall we meet at noon? " + tag;
  const std::string message = "From: Bob Tester <" + SogoHarness::address("bob") + ">\r\nTo: " +
                              SogoHarness::address("alice") + "\r\nSubject: " + subject +
                              "\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\nMessage-ID: <lunch" + tag +
                              "@example.test>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
                              original_text + "\r\n";
  // The returned text starts with the server's reply code; 250 means the message was accepted.
  // Delivery comes before the sync, which has to find it in the inbox.
  ASSERT_EQ(sogo::lmtp_deliver(harness->port("LMTP_PORT"), SogoHarness::address("alice"), message).substr(0, 3),
            "250");
  start_engine();
  if (HasFatalFailure()) return;
  auto inbox = store::folder_id_by_kind(*rt->store, model::FolderKind::Inbox);
  ASSERT_TRUE(inbox && *inbox);
  auto synced = sogo::on_lane(*engine, sync_folder(engine, rt, **inbox));
  ASSERT_TRUE(synced) << synced.error().message;
  std::optional<std::int64_t> source;
  auto ids = store::message_ids_after(*rt->store, **inbox, std::nullopt, 100'000);
  ASSERT_TRUE(ids) << ids.error().message;
  // The store is asked for ids and each summary is compared by subject, since the test knows no id
  // for a message that came in over LMTP.
  for (const auto m : *ids) {
    auto summary = store::message_summary(*rt->store, m);
    if (summary && summary->subject == subject) source = m;
  }
  ASSERT_TRUE(source) << "the delivered message was not synchronised";

  model::Draft d;
  d.account_id = account;
  d.mode = model::ComposeMode::Reply;
  // The source is named by its id in the local store, the same row whose last_verb is read back
  // after the send.
  d.source_message_id = *source;
  d.to = {model::Addr::make("Bob Tester", SogoHarness::address("bob"))};
  d.subject = "Re: " + subject;
  d.text = "Noon suits me.";
  ASSERT_TRUE(store::queue_draft(*rt->store, d));
  send_outbox();
  if (HasFatalFailure()) return;

  const fs::path bob = harness->maildir("bob");
  auto at_bob = wait_for_file_with({bob / "new", bob / "cur"}, "Subject: Re: " + subject);
  ASSERT_TRUE(at_bob) << "bob never got the reply";
  EXPECT_NE(at_bob->find("Noon suits me."), std::string::npos);
  // SmartReply: the server answers the stored message itself, so it threads the reply onto it.
  EXPECT_NE(at_bob->find("<lunch" + tag + "@example.test>"), std::string::npos) << *at_bob;
  // Read again after the send, because the summary taken in the search loop predates the verb.
  auto after = store::message_summary(*rt->store, *source);
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(after->last_verb, model::LastVerb::ReplyToSender);
  EXPECT_TRUE(fs::is_empty(data / "spool"));
}

TEST_F(SendThroughSogo, AnEventAndAContactPushedHereReadBackOnASecondDevice) {
  start_engine();
  if (HasFatalFailure()) return;
  const std::string tag = std::to_string(::getpid());
  auto contacts = store::folder_id_by_kind(*rt->store, model::FolderKind::Contacts);
  auto calendar = store::folder_id_by_kind(*rt->store, model::FolderKind::Calendar);
  // Each lookup can fail, or succeed without finding a folder, so both the result and the optional
  // inside it are checked before the double dereference below.
  ASSERT_TRUE(contacts && *contacts && calendar && *calendar);

  model::Contact contact;
  contact.first_name = "Erin";
  contact.last_name = "Push" + tag;
  contact.emails = {"erin." + tag + "@example.org"};
  contact.company = "Pushers Ltd";
  std::vector<eas::SyncCommand> add_contact{{eas::SyncCommand::Add{"c" + tag, eas::contact_to_eas(contact)}}};
  // The push hands back the id the server chose for the new item. That id, not the name or
  // subject, picks the item out on the second device.
  auto contact_id = sogo::on_lane(*engine, push_item_change(engine, rt, **contacts, std::move(add_contact)));
  ASSERT_TRUE(contact_id) << contact_id.error().message;
  ASSERT_TRUE(*contact_id) << "the server gave the contact no id";

  calendar::EasCalendarItem event;
  event.time_zone = std::string(228, 'A') + "AA==";  // 172 zero bytes: UTC
  event.dt_stamp = "20270110T080000Z";
  event.start_time = "20270112T140000Z";
  event.end_time = "20270112T150000Z";
  event.subject = "Pushed review " + tag;
  event.location = "Room 7";
  event.uid = "pushed-" + tag + "@morvane";
  event.busy_status = 2;
  auto commands = eas::calendar_commands(*rt->eas, event, std::nullopt, *event.uid).commands;
  auto event_id = sogo::on_lane(*engine, push_item_change(engine, rt, **calendar, std::move(commands)));
  ASSERT_TRUE(event_id) << event_id.error().message;
  ASSERT_TRUE(*event_id) << "the server gave the event no id";

  boost::asio::io_context io;
  // This device has an id of its own and reads straight from the server, so what it sees cannot
  // come from the first engine's store.
  auto reader = sogo::second_device(io, *harness, "alice", "PUSHREADER" + tag);
  ASSERT_TRUE(reader) << reader.error().to_string();
  // The comparisons sit inside the loop and would not run at all if the item were missing; the
  // flag turns that case into a failure.
  bool contact_seen = false;
  for (const auto& item : sogo::read_all(io, *reader, sogo::collection_of_type(io, *reader, 9))) {
    if (item.server_id != **contact_id) continue;
    contact_seen = true;
    const model::Contact back = eas::contact_from_eas(item.data).contact;
    EXPECT_EQ(back.last_name, contact.last_name);
    EXPECT_EQ(back.emails, contact.emails);
    EXPECT_EQ(back.company, contact.company);
  }
  EXPECT_TRUE(contact_seen) << "the pushed contact is not on the second device";
  // The event gets the same treatment from the calendar collection: matched by the id the push
  // returned, then compared field by field, with the uid included.
  bool event_seen = false;
  for (const auto& item : sogo::read_all(io, *reader, sogo::collection_of_type(io, *reader, 8))) {
    if (item.server_id != **event_id) continue;
    event_seen = true;
    const calendar::EasCalendarItem back = eas::calendar_item_from_eas(item.data);
    EXPECT_EQ(back.subject, event.subject);
    EXPECT_EQ(back.location, event.location);
    EXPECT_EQ(back.start_time, event.start_time);
    EXPECT_EQ(back.end_time, event.end_time);
    EXPECT_EQ(back.uid, event.uid);
  }
  EXPECT_TRUE(event_seen) << "the pushed event is not on the second device";
}

// The mails at the SMTP sink whose header block has this subject.
int arrivals_with_subject(const fs::path& spool, const std::string& subject) {
  // Each file counts once at most, however often the subject occurs in it. The line end in the
  // needle makes the match exact at its tail: a subject ending in "-1" does not match a mail whose
  // subject ends in "-12".
  int n = 0;
  for (const auto& e : fs::directory_iterator(spool)) {
    if (e.path().extension() != ".eml") continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::string head(16384, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    // A mail shorter than the buffer leaves zero bytes at the end; cutting to the count actually
    // read drops them.
    head.resize(static_cast<std::size_t>(in.gcount()));
    n += head.find("Subject: " + subject + "\r\n") != std::string::npos;
  }
  return n;
}

// The message of the harness user bob mails to alice, with an attachment, to answer and forward.
std::string original_mail(const std::string& subject, const std::string& tag) {
  // Exactly one part is an attachment, which the test relies on when it asserts a count of one and
  // takes attachments[0]. The tag goes into the body and the Message-ID as well as the subject
  // that the caller builds.
  return "From: Bob Tester <" + SogoHarness::address("bob") + ">\r\nTo: " + SogoHarness::address("alice") +
         "\r\nSubject: " + subject + "\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\nMessage-ID: <plans" + tag +
         "@example.test>\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n--b1\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n\r\nThe plans " + tag + "\r\n--b1\r\n"
         "Content-Type: application/pdf; name=\"plan.pdf\"\r\n"
         "Content-Disposition: attachment; filename=\"plan.pdf\"\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQgcGxhbg==\r\n--b1--\r\n";
}

// Every kind of mail the outbox sends, cut off by a stop once after the server had it and once
// before, with Sent read over ActiveSync and over the IMAP channel: SOGo files each one in Sent
// under the Message-ID every attempt shares (a reply too, which it builds itself from the one it
// got), so the copy settles it and the mail arrives once either way.
TEST_F(SendThroughSogo, AnInterruptedSendArrivesOnceWhetherOrNotTheServerHadIt) {
  const std::string tag = std::to_string(::getpid());
  const std::string original_subject = "Plans " + tag;
  ASSERT_EQ(sogo::lmtp_deliver(harness->port("LMTP_PORT"), SogoHarness::address("alice"),
                               original_mail(original_subject, tag))
                .substr(0, 3),
            "250");
  // The order matters: the ActiveSync round uses the folder and account made by SetUp, and the
  // IMAP round then replaces both for the rest of the test.
  for (const bool imap : {false, true}) {
    const std::string channel = imap ? "IMAP Sent" : "ActiveSync Sent";
    SCOPED_TRACE(channel);
    if (imap) {
      // A second data folder whose account has the IMAP channel, on the harness's dovecot.
      if (engine) engine->shutdown();
      // The old engine is shut down and both pointers are dropped before data and account change,
      // so nothing below can reach the first folder by mistake.
      engine.reset();
      rt.reset();
      data = tmp.path() / "data-imap";
      fs::create_directories(data);
      // The database handle lives inside this block, so the test has let go of it before
      // start_engine opens the same folder.
      auto db = store::AppDb::open(data);
      ASSERT_TRUE(db) << db.error().message;
      // No sync window, so the inbox stays on ActiveSync; Sent is handed to the channel below.
      model::Settings no_window;
      no_window.sync_window_days = 0;
      ASSERT_TRUE((*db)->save_settings(no_window));
      model::Account a;
      a.email = SogoHarness::address("alice");
      a.display_name = "Alice Tester";
      a.server_url = harness->url();
      model::ImapSettings settings;
      settings.enabled = true;
      settings.host = "127.0.0.1";
      settings.port = harness->port("IMAPS_PORT");
      settings.username = "alice";
      a.imap = settings;
      auto id = (*db)->add_account(a, "alice");
      ASSERT_TRUE(id) << id.error().message;
      account = *id;
      // The password is stored under the new account's id, since this account did not go through
      // the set-up helper that SetUp uses.
      ASSERT_TRUE(secrets->set(account, SogoHarness::password("alice")));
    }
    start_engine();
    if (HasFatalFailure()) return;
    // Looked up anew in each round: the second data folder is a separate store, so the message ids
    // of the first mean nothing in it.
    auto inbox = store::folder_id_by_kind(*rt->store, model::FolderKind::Inbox);
    ASSERT_TRUE(inbox && *inbox);
    auto synced = sogo::on_lane(*engine, sync_folder(engine, rt, **inbox));
    ASSERT_TRUE(synced) << synced.error().message;
    auto ids = store::message_ids_after(*rt->store, **inbox, std::nullopt, 100'000);
    ASSERT_TRUE(ids) << ids.error().message;
    std::optional<std::int64_t> original;
    for (const auto m : *ids) {
      auto summary = store::message_summary(*rt->store, m);
      if (summary && summary->subject == original_subject) original = m;
    }
    ASSERT_TRUE(original) << "the delivered message was not synchronised";
    auto detail = store::message_detail(*rt->store, *original);
    ASSERT_TRUE(detail && detail->attachments.size() == 1);
    if (imap) {
      // Sent handed to the IMAP channel: the check asks dovecot, never the local copy.
      auto sent = store::folder_id_by_kind(*rt->store, model::FolderKind::Sent);
      // The state is written after bring-up, which is where the folder rows come from, and before
      // any mail of this round is queued.
      ASSERT_TRUE(sent && *sent);
      store::SyncState state;
      state.sync_key = "imap";
      state.cursor = "imap:0:0:0:0";
      ASSERT_TRUE(store::write_save_sync_state(*rt->store, **sent, state));
    }
    const std::vector<testing::SendVerb> verbs = testing::send_verbs();
    for (std::size_t n = 0; n < verbs.size(); ++n) {
      const testing::SendVerb& v = verbs[n];
      // Both cases end in the same stored state, a row marked Sending. They differ in whether the
      // server took the mail, and that is what the outbox has to find out for itself.
      for (const bool had : {true, false}) {
        SCOPED_TRACE(fmt::format("{}, cut {} the upload", v.name, had ? "after" : "before"));
        // Short enough for a header line of its own.
        const std::string subject =
            fmt::format("Cut {} {} {}-{}", had ? "after" : "before", imap ? "imap" : "eas", tag, n);
        // Outside the harness's mail domain: the sink keeps it and hands it to no mailbox.
        const testing::VerbMail mail{account, model::Addr::make("Sink", "crash-sink@example.org"), subject, *original,
                                     detail->attachments[0].id, tmp.path() / "notes.txt"};
        // The operation is moved in, not copied. The engine is read through this at each call, so
        // the lambda uses the one started for the current round.
        const auto on_lane = [this](auto op) { return sogo::on_lane(*engine, std::move(op)); };
        const std::int64_t draft = testing::queue_verb_mail(*engine, *rt->store, v, mail, on_lane);
        ASSERT_NE(draft, 0);
        if (had) {
          // Calls the send step directly, outside a pass, so the mail goes out but no pass acts on
          // the answer. Marking the row Sending afterwards gives the state of a process that
          // stopped just then.
          auto sent = sogo::on_lane(*engine, send_outbox_item(engine, rt, draft));
          ASSERT_TRUE(sent) << sent.error().message;
        }
        ASSERT_TRUE(
            store::update_outbox_state(*rt->store, draft, model::OutboxState::Sending, std::nullopt, std::nullopt));
        // Starts where SOGo's clock is (it dates the Sent copies); the test moves it on by hand.
        std::int64_t clock = engine::now_ms();
        OutboxDeps deps;
        deps.now_ms = [&] { return clock; };
        // Both clocks are the same variable, so moving it on ages the attempt by either measure,
        // without any real waiting.
        deps.steady_ms = deps.now_ms;
        deps.send = send_outbox_item;
        // One memory serves both passes, so the second carries on from what the first noted, as it
        // would in a running engine.
        OutboxMemory memory;
        // The first pass settles the cut attempt for what is left of its own time-out.
        const std::chrono::milliseconds settle = sogo::on_lane(*engine, outbox_pass(engine, rt, deps, memory));
        EXPECT_GE(settle.count(), kInterruptedSettleMs);
        // Moved on by exactly the wait the pass asked for. The second pass then has to settle the
        // row: remove it if the mail is found in Sent, or send it if not.
        clock += settle.count();
        sogo::on_lane(*engine, outbox_pass(engine, rt, deps, memory));
        auto left = store::outbox_list(*rt->store);
        ASSERT_TRUE(left);
        EXPECT_TRUE(left->empty()) << (left->empty() ? "" : left->front().error.value_or("still there"));
        ASSERT_TRUE(wait_for_file_with({harness->smtp_spool()}, "Subject: " + subject)) << "the mail never left";
        // Checked after the wait above, since the sink may get the mail a little later and an
        // early count would be 0. With the upload already done, 1 means the pass did not send
        // again; without it, 1 means the pass did send.
        EXPECT_EQ(arrivals_with_subject(harness->smtp_spool(), subject), 1);
        if (v.verb) {
          EXPECT_EQ(store::message_summary(*rt->store, *original)->last_verb, v.verb);
        }
      }
    }
  }
}

// The driver's log lines from `from` on: for each draft, its last step ("send", "answered",
// "removed") when the run ended.
std::map<std::int64_t, std::string> last_steps(const fs::path& log, std::size_t from) {
  // The log grows across runs, so reading starts at the size it had before the run in question,
  // which hides the lines of earlier drivers.
  std::ifstream in(log, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(from));
  // A later line for the same draft replaces the earlier one. With "send 7", "answered 7" and
  // "send 8" in the log, the result is 7 as answered and 8 as send.
  std::map<std::int64_t, std::string> steps;
  for (std::string line; std::getline(in, line);) {
    const auto space = line.find(' ');
    if (space == std::string::npos) continue;
    const std::string step = line.substr(0, space);
    if (step == "send" || step == "answered" || step == "removed")
      steps[std::atoll(line.c_str() + space + 1)] = step;
  }
  return steps;
}

// Callers pass the blank after the word, as in "send ", so that a longer word with the same
// beginning is not counted.
std::size_t count_lines(const fs::path& log, std::size_t from, const std::string& prefix) {
  std::ifstream in(log, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(from));
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) n += line.starts_with(prefix);
  return n;
}

TEST_F(SendThroughSogo, AKilledSenderLosesNoMailAndSendsNoneTwice) {
  constexpr int kMails = 20;
  constexpr int kKills = 10;
  const std::string tag = std::to_string(::getpid());
  const fs::path big = tmp.path() / "big.bin";
  const fs::path small = tmp.path() / "small.bin";
  // Mails 2, 7, 12 and 17 carry the 20 MiB file and the other sixteen the 40000-byte one, so kills
  // can fall into long uploads as well as short ones.
  write_random_file(big, 20u << 20, 21);
  write_random_file(small, 40'000, 22);
  std::map<std::int64_t, std::string> subjects;  // draft id -> subject
  start_engine();
  if (HasFatalFailure()) return;
  for (int i = 0; i < kMails; ++i) {
    model::Draft d;
    d.account_id = account;
    // Outside the harness's mail domain: the sink keeps it and hands it to no mailbox.
    d.to = {model::Addr::make("Sink", "crash-sink@example.org")};
    d.subject = "Crash mail " + tag + "-" + std::to_string(i);
    d.text = "Mail " + std::to_string(i);
    auto q = store::queue_draft(*rt->store, d);
    ASSERT_TRUE(q) << q.error().message;
    auto att = store::add_draft_attachment(*rt->store, q->draft_id, i % 5 == 2 ? big : small,
                                           "application/octet-stream", false, std::nullopt);
    ASSERT_TRUE(att) << att.error().message;
    subjects[q->draft_id] = d.subject;
  }
  // The driver is another process working on the same data folder, so this process gives up its
  // engine first. No pass has run yet, so all 20 mails are still queued.
  engine->shutdown();
  engine.reset();
  rt.reset();

  const fs::path log = tmp.path() / "driver.log";
  const fs::path ca = tmp.path() / "ca.pem";
  std::ofstream(ca) << harness->ca_pem();
  test_driver::DriverProcess driver(MORVANE_ENGINE_DRIVER, "outbox");
  driver.set("MORVANE_DATA_DIR", data.string());
  driver.set("MORVANE_DRIVER_ACCOUNT", std::to_string(account));
  driver.set("MORVANE_DRIVER_PASSWORD", SogoHarness::password("alice"));
  driver.set("MORVANE_DRIVER_CA", ca.string());
  driver.set("MORVANE_DRIVER_LOG", log.string());
  const auto spawn_driver = [&] { return driver.spawn(); };

  std::mt19937 rng(static_cast<unsigned>(::getpid()));
  std::map<std::int64_t, int> windows_hit;  // draft -> kills that fell while it was out
  std::map<std::int64_t, int> answered_hit;  // of those, after the server's answer
  for (int run = 0; run < kKills; ++run) {
    // Taken before the driver starts; taken later, it could skip the first lines of the run.
    const std::size_t from = file_size_or_zero(log);
    const pid_t pid = spawn_driver();
    ASSERT_GT(pid, 0);
    // A random point: after 1 to 3 more sends have started, then 0 to 2 s on.
    const std::size_t sends = std::uniform_int_distribution<std::size_t>(1, 3)(rng);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    bool ended = false;
    // If the deadline passes before enough sends have started, the loop just ends and the kill
    // goes ahead.
    while (count_lines(log, from, "send ") < sends && std::chrono::steady_clock::now() < deadline) {
      // This call also reaps a driver that has ended. Its process id may then belong to something
      // else, so the loop must not go on to the kill below.
      if (::waitpid(pid, nullptr, WNOHANG) == pid) {
        ended = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (ended) break;  // all sent before this kill
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 2000)(rng)));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // The driver has been waited for, so its log no longer changes. A draft whose last step is
    // send was out with no answer logged; one at answered had its answer but was not yet logged as
    // removed.
    for (const auto& [draft, step] : last_steps(log, from)) {
      if (step == "removed") continue;
      ++windows_hit[draft];
      if (step == "answered") ++answered_hit[draft];
    }
  }
  // One more run without a kill has to clear whatever the kills left behind. It is started even if
  // an earlier run already emptied the outbox, and must still exit with status 0.
  const std::size_t from = file_size_or_zero(log);
  const pid_t last = spawn_driver();
  ASSERT_GT(last, 0);
  int status = 0;
  ::waitpid(last, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the last run did not finish its outbox: " << count_lines(log, from, "done") << " done lines";

  // Every mail at the sink, counted by the subject in the first bytes of each spooled file.
  std::map<std::string, int> arrivals;
  const auto count_arrivals = [&] {
    arrivals.clear();
    for (const auto& e : fs::directory_iterator(harness->smtp_spool())) {
      if (e.path().extension() != ".eml") continue;
      std::ifstream in(e.path(), std::ios::binary);
      std::string head(16384, '\0');
      in.read(head.data(), static_cast<std::streamsize>(head.size()));
      head.resize(static_cast<std::size_t>(in.gcount()));
      // Each file is held against all the subjects, and clearing the map first means that calling
      // this again would not add to old counts.
      for (const auto& [draft, subject] : subjects) {
        if (head.find("Subject: " + subject + "\r\n") != std::string::npos) ++arrivals[subject];
      }
    }
  };
  count_arrivals();
  for (const auto& [draft, subject] : subjects) {
    const int hits = windows_hit[draft];
    // A subject that is not in the map is added with 0, so a lost mail fails the lower bound here
    // instead of being passed over.
    const int got = arrivals[subject];
    EXPECT_GE(got, 1) << subject << " was lost";
    EXPECT_LE(got, 1) << subject << " arrived " << got << " times with " << hits << " kills while it was out";
    if (got > 1) {
      std::printf("%s arrived %d times: %d kills while out, %d of them after the server's answer\n",
                  subject.c_str(), got, hits, answered_hit[draft]);
    }
  }
  std::size_t out_kills = 0;
  // Sums over drafts, so a kill adds one for each mail that was out at that moment.
  for (const auto& [draft, n] : windows_hit) out_kills += static_cast<std::size_t>(n);
  std::printf("%zu of the kills fell while a mail was out\n", out_kills);
  // Unlike the tests above, this one accepts a missing spool folder as well as an empty one, and
  // the check for existence comes first because is_empty throws on a missing path.
  EXPECT_TRUE(!fs::exists(data / "spool") || fs::is_empty(data / "spool")) << "spool files were left";
}

}  // namespace
}  // namespace morvane::engine
