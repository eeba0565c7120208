// Flag changes, moves, deletion and the server search of folders the IMAP channel carries,
// through the engine's operations against a private dovecot or Cyrus IMAP (MORVANE_IMAP_SERVER)
// on loopback. Dovecot's raw log of the session shows the commands exactly as sent; Cyrus
// keeps none, so there the checks of the commands are left out and the outcomes remain.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "morvane/store/message_content.hpp"
#include "morvane/store/messages.hpp"

#include "activesync/pending_ops.hpp"
#include "dovecot_harness.hpp"
#include "eas_engine_fixture.hpp"
#include "imap_channel/imap_rows.hpp"
#include "imap_channel/imap_sync.hpp"
#include "imap_servers.hpp"
#include "mail/mail_changes.hpp"

namespace morvane::engine {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using eas::testing::Response;
using imap::testing::DovecotServer;
using imap::testing::ServerKind;
using imap::testing::ServerOptions;
using imap::testing::TestImapServer;
using model::FolderKind;

// The account's stored password has to equal the one the server is started with. The space in it
// means that the login cannot be sent as a bare IMAP atom.
constexpr const char* kUser = "ann";
constexpr const char* kPassword = "pass word";

// Builds a complete message with CRLF line ends. The number makes its sender, subject and
// Message-ID distinct, while the word "Message" stands in every subject, so the search test can
// match the whole mailbox.
std::string message(std::uint32_t i) {
  return fmt::format(
      "From: <s{0}@example.com>\r\nTo: ann@example.com\r\nSubject: Message {0}\r\n"
      "Date: Mon, 1 Jan 2024 10:00:00 +0000\r\nMessage-ID: <m{0}@example.com>\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n\r\nBody of message {0}.\r\n",
      i);
}

// An engine whose account reaches the server over its IMAP channel (and a fake ActiveSync server
// for the rest), with Inbox, Archive and Trash carried by IMAP and "Remote" by ActiveSync.
class ImapChanges : public testing::EasEngineTest {
 protected:
  void SetUp() override {
    testing::EasEngineTest::SetUp();
    // GTEST_SKIP returns from SetUp, so neither boot nor the test body runs when the chosen server
    // is not available.
    if (auto why = imap::testing::server_unavailable_reason(kind_); !why.empty()) GTEST_SKIP() << why;
    boot({});
  }

  // Sets up server, account and engine from nothing. A test may call it again for other server
  // options; the counter then gives the new run its own raw log and data folder, so commands and
  // rows of the earlier run do not reach its checks.
  void boot(ServerOptions options) {
    // The engine goes first, while the server it holds sessions with is still up.
    stop_engine();
    server_.reset();
    rawlog_ = rawlogs_.path() / fmt::format("rawlog{}", ++boots_);
    std::string why;
    if (kind_ == ServerKind::Dovecot) options.dovecot_config += DovecotServer::rawlog_config(rawlog_);
    server_ = imap::testing::start_server(kind_, {{kUser, kPassword}}, &why, options);
    ASSERT_TRUE(server_) << why;
    ASSERT_TRUE(server_->create_mailbox(kUser, "Archive"));
    ASSERT_TRUE(server_->create_mailbox(kUser, "Trash"));
    // The handler looks at eas_answer on each request, so a test can set it after boot. Until then
    // every ActiveSync command is answered with a 500.
    fake_ = std::make_unique<testing::FakeEas>(
        [this](const std::string& cmd, const eas::Element& body) { return eas_answer ? eas_answer(cmd, body) : Response{500, {}, ""}; });

    data = dir.path() / fmt::format("data{}", boots_);
    fs::create_directories(data);
    auto db = store::AppDb::open(data);
    ASSERT_TRUE(db);
    model::Account a;
    a.email = "ann@example.com";
    a.server_url = fake_->url();
    // These settings give the account its IMAP channel. The account and its password have to be
    // stored before Engine::start, and `rt->imap` is checked below.
    a.imap = server_->channel_settings(kUser);
    auto id = (*db)->add_account(a, std::nullopt);
    ASSERT_TRUE(id) << id.error().message;
    account = *id;
    ASSERT_TRUE(secrets->set(account, kPassword));
    // Closes the test's own handle before the engine is started on the same data folder.
    db->reset();
    EngineConfig c;
    c.data_dir = data;
    c.app_version = "0.1.2";
    c.secrets = secrets;
    c.extra_ca = eas::testing::shared_pki().ca_pem;
    // The engine's own tasks stay off, so a folder is synced when a test calls sync_folder.
    c.start_tasks = false;
    auto e = Engine::start(std::move(c));
    ASSERT_TRUE(e) << e.error().message;
    engine = *e;
    rt = engine->runtime(account).value();
    ASSERT_TRUE(rt->imap);
    // The folder rows are written directly instead of being synced. No mailbox named "Remote" is
    // made on the IMAP server, which leaves that folder to ActiveSync. Its server id "4" is the
    // prefix of the message ids "4:1" and "4+r1" used further down.
    auto ids = store::write_upsert_folders(st(), {{"1", "Inbox", "0", 2, FolderKind::Inbox},
                                                  {"2", "Archive", "0", 12, FolderKind::User},
                                                  {"3", "Trash", "0", 4, FolderKind::Trash},
                                                  {"4", "Remote", "0", 12, FolderKind::User}});
    ASSERT_TRUE(ids);
    inbox = (*ids)[0], archive = (*ids)[1], trash = (*ids)[2], remote = (*ids)[3];
  }

  // Puts message i at UID i of a fresh Inbox. The tests rely on the two numbers being the same.
  void fill(std::uint32_t from, std::uint32_t to) {
    for (std::uint32_t i = from; i <= to; ++i) server_->add_message(kUser, i, message(i));
  }
  // Brings the folder in step with its mailbox on the Sync session.
  void sync_folder(std::int64_t folder) {
    // The lambda is a temporary that lives until the end of this full expression. That is long
    // enough for its captures, because `run` returns only with the coroutine's result.
    auto r = run([&]() -> asio::awaitable<model::Result<ImapSyncOutcome>> {
      auto g = co_await open_session(*rt->imap, SessionKind::Sync);
      if (!g) co_return model::fail(g.error());
      // State and cursor are read from the store on each call, so a second sync goes on from what
      // the first one saved.
      auto state = store::sync_state(st(), folder);
      if (!state) co_return model::fail(state.error());
      auto cursor = read_imap_cursor(state->cursor);
      auto mailbox = mailbox_for_folder(*rt->imap, st(), folder);
      if (!mailbox) co_return model::fail(mailbox.error());
      co_return g->discard_on_error(
          co_await sync_imap_folder(g->client(), cursor, *mailbox, st(), folder, *state, 0, 50, engine->lanes()));
    }());
    ASSERT_TRUE(r) << r.error().message;
  }
  // Rows of IMAP folders are stored with the decimal UID as their server id. A missing row fails
  // the test without ending it, and the 0 returned then stands for no message.
  std::int64_t row(std::int64_t folder, std::uint32_t uid) {
    auto id = store::message_id_by_server_id(st(), folder, std::to_string(uid)).value();
    EXPECT_TRUE(id) << "uid " << uid;
    return id.value_or(0);
  }
  // value() throws when the row is gone, so a test that expects a row to be missing asks the store
  // directly.
  model::MessageSummary summary(std::int64_t id) { return store::message_summary(st(), id).value(); }
  // The server's flags of one message, as the server shows them.
  std::string flags(const std::string& mailbox, std::uint32_t uid) { return server_->flags(kUser, mailbox, uid); }
  std::size_t count(const std::string& mailbox) { return server_->count(kUser, mailbox); }
  // Whether the server logs the commands it receives (dovecot's raw log).
  bool logs_commands() const { return kind_ == ServerKind::Dovecot; }
  // Every command the client sent so far, one per line.
  std::vector<std::string> sent() { return DovecotServer::rawlog_commands(rawlog_); }
  // Compares whole lines, so a command with one more UID or another order of UIDs does not match.
  // The log is read anew on each call and covers everything since the last boot, the syncs
  // included.
  bool was_sent(const std::string& command) {
    const auto lines = sent();
    return std::find(lines.begin(), lines.end(), command) != lines.end();
  }
  // Adds up booleans, each line that starts with the prefix counting as one.
  std::size_t sent_starting(const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& l : sent()) n += l.starts_with(prefix);
    return n;
  }
  std::string dump() {
    std::string out;
    for (const auto& l : sent()) out += l + "\n";
    return out;
  }

  const ServerKind kind_ = imap::testing::server_kind_from_env();
  std::unique_ptr<TestImapServer> server_;
  std::unique_ptr<testing::FakeEas> fake_;
  testing::FakeEas::Handler eas_answer;
  morvane::testing::TempDir rawlogs_{"morvane-rawlog"};
  fs::path rawlog_;
  int boots_ = 0;
  std::int64_t inbox = 0, archive = 0, trash = 0, remote = 0;
};

TEST_F(ImapChanges, FlagsGoOutAsOneStorePerFolderAndFlag) {
  fill(1, 12);
  sync_folder(inbox);
  // The higher UID comes first on purpose: the command below must list 12,7, in the order of the
  // request.
  const auto a = row(inbox, 12), b = row(inbox, 7);
  // Subscribed after the sync, so its events are not counted below.
  auto rx = engine->subscribe();
  auto r = run(engine->messages_set_flags({account, {a, b}, true, std::nullopt}));
  ASSERT_TRUE(r) << r.error().message;
  if (logs_commands()) {
    EXPECT_TRUE(was_sent("UID STORE 12,7 +FLAGS.SILENT (\\Seen)")) << dump();
    EXPECT_EQ(sent_starting("UID STORE"), 1u) << dump();
  }
  EXPECT_NE(flags("INBOX", 7).find("\\Seen"), std::string::npos);
  EXPECT_NE(flags("INBOX", 12).find("\\Seen"), std::string::npos);
  EXPECT_TRUE(summary(a).read && summary(b).read);
  std::size_t changed = 0;
  for (auto& ev : testing::drain(rx)) changed += std::holds_alternative<backend::FolderChanged>(ev);
  // Two messages changed in one folder, but the folder is announced once.
  EXPECT_EQ(changed, 1u);
  // The server has already taken the change, so nothing is left queued for later.
  EXPECT_TRUE(load_pending_ops(*rt).empty());

  // Clears the read flag and sets the other one in a single request. IMAP cannot add and remove
  // flags in one STORE, so this takes two commands, and the test fixes their order: \Seen first.
  r = run(engine->messages_set_flags({account, {a, b}, false, true}));
  ASSERT_TRUE(r) << r.error().message;
  if (logs_commands()) {
    const auto lines = sent();
    const auto unseen = std::find(lines.begin(), lines.end(), "UID STORE 12,7 -FLAGS.SILENT (\\Seen)");
    const auto flagged = std::find(lines.begin(), lines.end(), "UID STORE 12,7 +FLAGS.SILENT (\\Flagged)");
    ASSERT_NE(unseen, lines.end()) << dump();
    ASSERT_NE(flagged, lines.end()) << dump();
    EXPECT_LT(unseen, flagged);
  }
  EXPECT_EQ(flags("INBOX", 7).find("\\Seen"), std::string::npos);
  EXPECT_NE(flags("INBOX", 7).find("\\Flagged"), std::string::npos);
  EXPECT_FALSE(summary(a).read);
  EXPECT_TRUE(summary(a).flagged);
}

// The mailbox goes away underneath: its rows get their old flags back, the ActiveSync half of
// the batch is queued all the same, and the operation reports the server's refusal.
TEST_F(ImapChanges, ARefusedStoreIsTakenBackAndTheActiveSyncHalfStillQueued) {
  fill(1, 3);
  // The copies get UIDs 1 to 3 in the empty Archive. They are synced before the mailbox is
  // deleted, so the engine holds rows that the server no longer has.
  ASSERT_TRUE(server_->copy(kUser, "INBOX", "Archive", "1:3"));
  sync_folder(archive);
  const auto kept = row(archive, 2);
  store::MessageUpsert m;
  m.server_id = "4:1";
  m.subject = "remote";
  const auto far = store::save_messages(st(), remote, {m}, false, std::nullopt).value().front();
  ASSERT_TRUE(server_->delete_mailbox(kUser, "Archive"));

  auto rx = engine->subscribe();
  // One request spans both channels: `kept` lies in an IMAP folder, `far` in the ActiveSync one.
  auto r = run(engine->messages_set_flags({account, {kept, far}, true, true}));
  ASSERT_FALSE(r);
  EXPECT_FALSE(summary(kept).read);
  EXPECT_FALSE(summary(kept).flagged);
  EXPECT_TRUE(summary(far).read);
  // The ActiveSync change stays applied locally and waits in the queue, while the IMAP rows went
  // back to unread and unflagged.
  EXPECT_EQ(load_pending_ops(*rt), (std::vector<PendingOp>{PendingFlags{remote, "4:1", true, true}}));
  std::vector<std::int64_t> changed;
  for (auto& ev : testing::drain(rx)) {
    if (auto* f = std::get_if<backend::FolderChanged>(&ev)) changed.push_back(f->folder_id);
  }
  ASSERT_FALSE(changed.empty());
  // Archive has to be the last folder announced. Otherwise a listener could go on showing the
  // flags that were taken back.
  EXPECT_EQ(changed.back(), archive);
}

TEST_F(ImapChanges, MovesWithAndWithoutTheMoveCommand) {
  // The second round hides the MOVE capability, so the engine has to copy and then expunge. The
  // command looked for is UID EXPUNGE with exactly the two UIDs, which leaves other messages
  // marked as deleted alone.
  for (const auto& [name, options, command] :
       {std::tuple{"MOVE", ServerOptions{}, "UID MOVE 2,4 \"Archive\""},
        std::tuple{"no MOVE", ServerOptions{.hidden_capabilities = {"MOVE"}}, "UID EXPUNGE 2,4"}}) {
    SCOPED_TRACE(name);
    boot(options);
    fill(1, 5);
    sync_folder(inbox);
    sync_folder(archive);
    const auto a = row(inbox, 2), b = row(inbox, 4);
    auto r = run(engine->messages_move({account, {a, b}, archive}));
    ASSERT_TRUE(r) << r.error().message << "\n" << dump();
    if (logs_commands()) {
      EXPECT_TRUE(was_sent(command)) << dump();
    }
    EXPECT_EQ(count("INBOX"), 3u);
    EXPECT_EQ(count("Archive"), 2u);
    // The rows keep their ids and change folder and key. Archive was empty, so UID 2 becomes 1
    // there and UID 4 becomes 2.
    EXPECT_EQ(summary(a).folder_id, archive);
    EXPECT_EQ(summary(a).key, "1");
    EXPECT_EQ(summary(b).key, "2");
  }
}

// A move of 1,100 messages goes in commands of at most 500 UIDs, with or without MOVE, each
// batch done reported as progress of the target folder; every message arrives and the rows follow.
TEST_F(ImapChanges, AThousandMessageMoveGoesInBatchesAndReportsEach) {
  for (const auto& [name, options, command] :
       {std::tuple{"MOVE", ServerOptions{}, "UID MOVE"}, std::tuple{"no MOVE", ServerOptions{.hidden_capabilities = {"MOVE"}}, "UID COPY"}}) {
    SCOPED_TRACE(name);
    boot(options);
    constexpr std::uint32_t kMany = 1100;
    std::vector<std::string> bodies;
    for (std::uint32_t i = 1; i <= kMany; ++i) bodies.push_back(message(i));
    server_->add_messages(kUser, 1, bodies);
    sync_folder(inbox);
    sync_folder(archive);
    std::vector<std::int64_t> ids;
    for (std::uint32_t uid = 1; uid <= kMany; ++uid) ids.push_back(row(inbox, uid));
    // Subscribed after both syncs, so the progress collected below belongs to the move.
    auto rx = engine->subscribe();
    auto r = run(engine->messages_move({account, ids, archive}));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(count("INBOX"), 0u);
    EXPECT_EQ(count("Archive"), kMany);
    std::size_t in_archive = 0;
    for (const auto id : ids) in_archive += summary(id).folder_id == archive;
    EXPECT_EQ(in_archive, kMany);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
    for (auto& ev : testing::drain(rx)) {
      if (auto* p = std::get_if<backend::SyncProgress>(&ev)) {
        EXPECT_EQ(p->folder_id, archive);
        progress.emplace_back(p->done, p->total);
      }
    }
    // The figures are running totals: 500, then 500 more, then the remaining 100 of the 1,100.
    EXPECT_EQ(progress, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{500, kMany}, {1000, kMany}, {kMany, kMany}}));
    if (logs_commands()) {
      // One command for each batch. On the path without MOVE only the copies are counted, not the
      // commands that remove the originals.
      EXPECT_EQ(sent_starting(command), 3u) << dump();
    }
  }
}

TEST_F(ImapChanges, EachSourceFolderIsOneGroupAndALaterFailureKeepsTheEarlierMoved) {
  fill(1, 4);
  ASSERT_TRUE(server_->copy(kUser, "INBOX", "Archive", "1:2"));
  for (auto f : {inbox, archive, trash}) sync_folder(f);
  // The two sources are an Inbox message that is not in Archive and one of the two Archive copies.
  const auto from_inbox = row(inbox, 3), from_archive = row(archive, 1);
  ASSERT_LT(inbox, archive);  // groups go in folder id order: the Archive group is the second
  ASSERT_TRUE(server_->delete_mailbox(kUser, "Archive"));
  // The Archive message is named first, yet the Inbox group is handled first because its folder id
  // is lower. The deleted mailbox then makes the second group fail.
  auto r = run(engine->messages_move({account, {from_archive, from_inbox}, trash}));
  ASSERT_FALSE(r);
  // The Inbox group is not undone by the later failure: one of four messages has left the Inbox
  // and is in Trash, while the Archive row stays where it was.
  EXPECT_EQ(summary(from_inbox).folder_id, trash);
  EXPECT_EQ(summary(from_archive).folder_id, archive);
  EXPECT_EQ(count("Trash"), 1u);
  EXPECT_EQ(count("INBOX"), 3u);
}

TEST_F(ImapChanges, DeletionMovesToTheTrashOrExpungesForGood) {
  fill(1, 5);
  for (auto f : {inbox, trash}) sync_folder(f);
  const auto moved = row(inbox, 1), gone = row(inbox, 3);
  // The last field chooses between the two kinds of deletion: false moves the message to Trash,
  // true removes it for good.
  auto to_trash = run(engine->messages_delete({account, {moved}, false}));
  ASSERT_TRUE(to_trash) << to_trash.error().message;
  EXPECT_EQ(summary(moved).folder_id, trash);
  EXPECT_EQ(count("Trash"), 1u);

  auto r = run(engine->messages_delete({account, {gone}, true}));
  ASSERT_TRUE(r) << r.error().message;
  if (logs_commands()) {
    // The message is first marked \Deleted and then expunged by its UID, so the expunge is limited
    // to this one message.
    EXPECT_TRUE(was_sent("UID STORE 3 +FLAGS.SILENT (\\Deleted)")) << dump();
    EXPECT_TRUE(was_sent("UID EXPUNGE 3")) << dump();
  }
  // The row is gone from the store as well. Of five Inbox messages one was moved and one expunged,
  // which leaves three.
  EXPECT_FALSE(store::message_summary(st(), gone));
  EXPECT_EQ(count("INBOX"), 3u);
  EXPECT_TRUE(load_pending_ops(*rt).empty());
}

// Quotes, a backslash and a line break never reach the server; the newest 100 of 150 hits
// come back; and the session the search examined takes a flag change right after.
TEST_F(ImapChanges, SearchSendsOneCleanCommandAndGivesTheNewestHits) {
  fill(1, 150);
  sync_folder(inbox);
  model::SearchQuery q;
  // With the quote, the backslash and the line break taken out, this reads "Message", the word in
  // every subject.
  q.text = "Mes\"sa\\ge\r\n";
  q.account_id = account;
  q.folder_id = inbox;
  // Above the 100 hits that come back, so the cap seen below is the search's own and not the one
  // asked for.
  q.limit = 500;
  auto hits = run(server_search(*engine, rt, q));
  ASSERT_TRUE(hits) << hits.error().message << "\n" << dump();
  if (logs_commands()) {
    EXPECT_TRUE(was_sent("UID SEARCH CHARSET UTF-8 TEXT \"Message\"")) << dump();
  }
  ASSERT_EQ(hits->size(), 100u);
  // Newest first: UIDs 150 down to 51 make exactly 100 hits.
  EXPECT_EQ(hits->front().key, "150");
  EXPECT_EQ(hits->back().key, "51");

  auto r = run(engine->messages_set_flags({account, {hits->front().id}, true, std::nullopt}));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_NE(flags("INBOX", 150).find("\\Seen"), std::string::npos);
}

// Without a folder the ActiveSync server is asked; its hit in a folder the IMAP channel carries
// is no UID and is not stored there.
TEST_F(ImapChanges, ActiveSyncHitsInImapFoldersAreNotStored) {
  fill(1, 2);
  sync_folder(inbox);
  // Answers only the Search command. The captureless handler builds the reply anew for each
  // request, and other commands still get the 500.
  eas_answer = [](const std::string& cmd, const eas::Element&) {
    if (cmd != "Search") return Response{500, {}, ""};
    constexpr eas::Tag kSearch{15, 0x05}, kStore{15, 0x07}, kStatus{15, 0x0C}, kResponse{15, 0x0D},
        kResult{15, 0x0E}, kProperties{15, 0x0F}, kLongId{15, 0x18};
    eas::Element store = eas::Element(kStore).with_text(kStatus, "1");
    // The part before the plus sign is the folder's server id: "1" is the Inbox, which IMAP
    // carries, and "4" is Remote.
    for (const char* id : {"1+AAMkAD", "4+r1"}) {
      store.push(eas::Element(kResult).with_text(kLongId, id).with(
          eas::Element(kProperties).with_text(eas::Tag{2, 0x14}, "hit")));
    }
    return testing::wbxml(
        eas::Element(kSearch).with_text(kStatus, "1").with(eas::Element(kResponse).with(std::move(store))));
  };
  // Neither an account nor a folder is set in the query, which is what sends the search to the
  // ActiveSync server.
  model::SearchQuery q;
  q.text = "hit";
  auto hits = run(server_search(*engine, rt, q));
  ASSERT_TRUE(hits) << hits.error().message;
  // Two results were sent and one comes back. Storing the Inbox hit would put a key that is no UID
  // among rows whose keys are read as UIDs.
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ(hits->front().folder_id, remote);
  EXPECT_FALSE(store::message_id_by_server_id(st(), inbox, "AAMkAD").value());
}

}  // namespace
}  // namespace morvane::engine
