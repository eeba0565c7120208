// Folder synchronisation against a private dovecot or Cyrus IMAP (MORVANE_IMAP_SERVER) on
// loopback: first sync and back-fill, new mail, changes made by another connection (QRESYNC,
// CONDSTORE only, neither), a new UIDVALIDITY, the sync window, the server's hierarchy
// delimiter, a kept session the server ended, and a sync killed at random points that must
// lose and duplicate nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <fcntl.h>
#include <fmt/format.h>

#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "morvane/engine/engine.hpp"
#include "morvane/engine/secrets.hpp"
#include "morvane/store/app_db.hpp"
#include "morvane/store/folders.hpp"
#include "morvane/store/message_changes.hpp"
#include "morvane/store/message_content.hpp"
#include "morvane/testing/temp_dir.hpp"

#include "dovecot_harness.hpp"
#include "driver_process.hpp"
#include "imap_channel/imap_channel.hpp"
#include "imap_channel/imap_moves.hpp"
#include "imap_channel/imap_rows.hpp"
#include "imap_channel/imap_sync.hpp"
#include "imap_channel/imap_sync_task.hpp"
#include "activesync/outgoing_mime.hpp"
#include "imap_servers.hpp"
#include "lanes/account_runtime.hpp"
#include "lanes/lanes.hpp"

// Set by the build (morvane_build_paths in CMake).
extern const char MORVANE_ENGINE_DRIVER[];

namespace morvane::engine {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace imap::testing;
using model::FolderKind;
using model::Result;

constexpr const char* kUser = "ann";
constexpr const char* kPassword = "pass word";

std::string message(std::uint32_t i) {
  return fmt::format(
      "From: \"Sender {0}\" <s{0}@example.com>\r\nTo: ann@example.com\r\nSubject: Message {0}\r\n"
      "Date: Mon, 1 Jan 2024 10:00:00 +0000\r\nMessage-ID: <m{0}@example.com>\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n\r\nBody of message {0}.\r\n",
      i);
}

// A server with one user, an account store with an inbox (and Projects/Reports), a channel
// to the server and the lanes the sync needs.
class SyncServer : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }

  void start(const ServerOptions& options) {
    const ServerKind kind = server_kind_from_env();
    if (auto why = server_unavailable_reason(kind); !why.empty()) GTEST_SKIP() << why;
    std::string why;
    server_ = start_server(kind, {{kUser, kPassword}}, &why, options);
    ASSERT_TRUE(server_) << why;
    open_store();
  }
  void open_store() {
    store::StoreOptions options;
    options.background = false;
    auto s = store::Store::open(1, dir_.path() / fmt::format("store{}", ++stores_), options);
    ASSERT_TRUE(s) << s.error().message;
    store_ = *s;
    auto ids = store::write_upsert_folders(*store_, {{"1", "Inbox", "0", 2, FolderKind::Inbox},
                                                     {"2", "Projects", "0", 12, FolderKind::User},
                                                     {"3", "Reports", "2", 12, FolderKind::User}});
    ASSERT_TRUE(ids) << ids.error().message;
    folders_ = *ids;
    channel_ = std::make_shared<ImapChannel>(server_->config(kUser, kPassword));
    if (!lanes_) {
      auto lanes = Lanes::build();
      ASSERT_TRUE(lanes);
      lanes_ = *lanes;
    }
  }
  void fill(std::uint32_t from, std::uint32_t to, std::optional<std::time_t> internal_date = std::nullopt) {
    std::vector<std::string> messages;
    for (std::uint32_t i = from; i <= to; ++i) messages.push_back(message(i));
    server_->add_messages(kUser, from, messages, internal_date);
  }

  Result<ImapSyncOutcome> pass(std::int64_t folder, std::uint32_t window, std::uint32_t chunks) {
    return sync(io_, [&]() -> asio::awaitable<Result<ImapSyncOutcome>> {
      auto g = co_await open_session(*channel_, SessionKind::Sync);
      if (!g) co_return model::fail(g.error());
      auto state = store::sync_state(*store_, folder);
      if (!state) co_return model::fail(state.error());
      auto cursor = read_imap_cursor(state->cursor);
      auto mailbox = mailbox_for_folder(*channel_, *store_, folder);
      if (!mailbox) co_return model::fail(mailbox.error());
      co_return g->discard_on_error(co_await sync_imap_folder(g->client(), cursor, *mailbox, *store_, folder, *state,
                                                              window, chunks, *lanes_));
    }());
  }
  std::string cursor(std::int64_t folder) { return store::sync_state(*store_, folder).value().cursor.value_or(""); }
  std::size_t rows(std::int64_t folder) {
    return store::message_ids_after(*store_, folder, std::nullopt, UINT32_MAX).value().size();
  }
  std::optional<std::int64_t> row(std::int64_t folder, std::uint32_t uid) {
    return store::message_id_by_server_id(*store_, folder, std::to_string(uid)).value();
  }
  // The mailbox's UIDVALIDITY and MESSAGES, asked in a session of their own.
  std::optional<imap::MailboxStatus> status(const std::string& mailbox) {
    auto c = sync(io_, imap::ImapClient::connect(server_->config(kUser, kPassword)));
    if (!c) return std::nullopt;
    auto st = sync(io_, c->status(mailbox));
    if (!st) return std::nullopt;
    return *st;
  }
  std::uint32_t uid_validity(const std::string& mailbox) {
    auto st = status(mailbox);
    return st ? st->uid_validity : 0;
  }
  // Another client's session, for changes made elsewhere.
  std::optional<imap::ImapClient> other(const std::string& mailbox) {
    auto c = sync(io_, imap::ImapClient::connect(server_->config(kUser, kPassword)));
    if (!c) return std::nullopt;
    if (!sync(io_, c->select(mailbox, false))) return std::nullopt;
    return std::move(*c);
  }

  asio::io_context io_;
  morvane::testing::TempDir dir_{"morvane-imap-sync"};
  std::unique_ptr<TestImapServer> server_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<ImapChannel> channel_;
  std::shared_ptr<Lanes> lanes_;
  std::vector<std::int64_t> folders_;
  int stores_ = 0;
};

TEST_F(SyncServer, FirstSyncBackfillsInChunksThenNewMailAndChangesArrive) {
  fill(1, 1000);
  const std::int64_t inbox = folders_[0];
  auto first = pass(inbox, 0, 1);
  ASSERT_TRUE(first) << first.error().message;
  const std::uint32_t v = uid_validity("INBOX");
  const auto c1 = cursor(inbox);
  EXPECT_TRUE(c1.starts_with(fmt::format("imap:{}:", v))) << c1;
  EXPECT_TRUE(c1.ends_with(":901:1000")) << c1;
  EXPECT_NE(c1, fmt::format("imap:{}:0:901:1000", v));  // the server reports a mod-sequence
  EXPECT_TRUE(first->backfill_pending);
  EXPECT_TRUE(first->new_ids.empty());
  EXPECT_EQ(rows(inbox), 100u);

  auto second = pass(inbox, 0, 1);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_TRUE(cursor(inbox).ends_with(":401:1000")) << cursor(inbox);
  EXPECT_EQ(rows(inbox), 600u);
  EXPECT_FALSE(row(inbox, 400));
  EXPECT_TRUE(row(inbox, 401));
  auto state = store::sync_state(*store_, inbox).value();
  EXPECT_EQ(state.backfill_done, 600);
  EXPECT_EQ(state.backfill_total, 1000);

  fill(1001, 1003);
  auto fresh = pass(inbox, 0, 0);
  ASSERT_TRUE(fresh) << fresh.error().message;
  ASSERT_EQ(fresh->new_ids.size(), 3u);
  EXPECT_EQ(fresh->new_ids[0], *row(inbox, 1001));
  EXPECT_TRUE(cursor(inbox).ends_with(":401:1003")) << cursor(inbox);

  auto again = pass(inbox, 0, 20);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_TRUE(again->new_ids.empty());
  EXPECT_FALSE(again->backfill_pending);
  EXPECT_TRUE(cursor(inbox).ends_with(":1:1003")) << cursor(inbox);
  EXPECT_EQ(rows(inbox), 1003u);
}

// Flags changed and a message expunged by another connection, as each server kind reports
// them: QRESYNC (both), CONDSTORE only (the flags; the expunged row stays), neither (only new
// mail).
TEST_F(SyncServer, ChangesMadeElsewhereByServerKind) {
  struct Case {
    std::string name;
    ServerOptions options;
    bool flags_seen, expunge_seen;
  } cases[] = {
      {"QRESYNC", {}, true, true},
      {"CONDSTORE only", {.hidden_capabilities = {"QRESYNC"}}, true, false},
      {"neither", {.hidden_capabilities = {"QRESYNC", "CONDSTORE"}}, false, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    server_.reset();
    store_.reset();
    start(k.options);
    fill(1, 20);
    const std::int64_t inbox = folders_[0];
    auto first = pass(inbox, 0, 20);
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_EQ(rows(inbox), 20u);
    auto steady = pass(inbox, 0, 20);  // the mod-sequence is stored
    ASSERT_TRUE(steady) << steady.error().message;

    auto o = other("INBOX");
    ASSERT_TRUE(o);
    std::vector<std::string> flags{"\\Flagged", "\\Seen", "$Work"};
    ASSERT_TRUE(sync(io_, o->uid_store("5", flags, true)));
    std::vector<std::string> deleted{"\\Deleted"};
    ASSERT_TRUE(sync(io_, o->uid_store("9", deleted, true)));
    ASSERT_TRUE(sync(io_, o->command("UID EXPUNGE 9")));
    fill(21, 21);

    auto r = pass(inbox, 0, 20);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->new_ids.size(), 1u);
    auto five = store::message_summary(*store_, *row(inbox, 5)).value();
    EXPECT_EQ(five.flagged, k.flags_seen);
    EXPECT_EQ(five.read, k.flags_seen);
    EXPECT_EQ(row(inbox, 9).has_value(), !k.expunge_seen);
    EXPECT_EQ(rows(inbox), k.expunge_seen ? 20u : 21u);
    if (k.name == "neither") {
      EXPECT_TRUE(cursor(inbox).starts_with(fmt::format("imap:{}:0:", uid_validity("INBOX"))));
    }
  }
}

// The folder deleted and made again on the server (so under a new UIDVALIDITY) with the same
// messages: the old rows go, the new ones come in as a fresh back-fill.
TEST_F(SyncServer, NewUidValidityEmptiesAndRefills) {
  const auto refill = [&] {
    for (std::uint32_t i = 1; i <= 30; ++i) ASSERT_TRUE(server_->append(kUser, "Projects", message(i)));
  };
  ASSERT_TRUE(server_->create_mailbox(kUser, "Projects"));
  refill();
  const std::int64_t projects = folders_[1];
  auto first = pass(projects, 0, 20);
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_EQ(rows(projects), 30u);
  const std::uint32_t old_validity = uid_validity("Projects");
  // The kept session moves to the inbox first: Cyrus ends a session whose selected mailbox
  // is deleted under it.
  ASSERT_TRUE(pass(folders_[0], 0, 20));
  // A local mark that only the old row carries (the server's message is not flagged).
  ASSERT_TRUE(store::set_message_flags(*store_, {*row(projects, 1)}, std::nullopt, true));
  ASSERT_TRUE(server_->delete_mailbox(kUser, "Projects"));
  ASSERT_TRUE(server_->create_mailbox(kUser, "Projects"));
  refill();
  const std::uint32_t validity = uid_validity("Projects");
  ASSERT_NE(validity, old_validity);
  auto r = pass(projects, 0, 20);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->new_ids.empty());
  EXPECT_TRUE(cursor(projects).starts_with(fmt::format("imap:{}:", validity))) << cursor(projects);
  EXPECT_EQ(rows(projects), 30u);
  EXPECT_FALSE(store::message_summary(*store_, *row(projects, 1)).value().flagged);  // refilled, not kept
  auto state = store::sync_state(*store_, projects).value();
  EXPECT_EQ(state.backfill_done, 30);  // counted from 0 again
  EXPECT_EQ(state.backfill_total, 30);
}

TEST_F(SyncServer, WindowBackfillsOnlyRecentMail) {
  // The first 150 arrived 60 days ago.
  // The sync window counts back from the engine's real clock, so the ages do too.
  fill(1, 150, std::time(nullptr) - 60 * 86400);
  fill(151, 400);
  const std::int64_t inbox = folders_[0];
  auto first = pass(inbox, 30, 1);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(first->backfill_pending);
  auto state = store::sync_state(*store_, inbox).value();
  EXPECT_EQ(state.backfill_done, 100);
  EXPECT_EQ(state.backfill_total, 250);  // done 0 + 250 hits at the first search
  EXPECT_TRUE(cursor(inbox).ends_with(":301:400")) << cursor(inbox);
  auto second = pass(inbox, 30, 20);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_FALSE(second->backfill_pending);
  state = store::sync_state(*store_, inbox).value();
  EXPECT_EQ(state.backfill_done, 250);
  EXPECT_EQ(state.backfill_total, 250);
  EXPECT_TRUE(cursor(inbox).ends_with(":151:400")) << cursor(inbox);
  EXPECT_EQ(rows(inbox), 250u);
  EXPECT_FALSE(row(inbox, 150));
}

// A message we write, delivered to the server and synchronised back: every attachment name,
// the subject and the display name come out as written, whichever way the server reports the
// RFC 2231 pieces.
TEST_F(SyncServer, OurMessageNamesComeBackFromTheServerAsWritten) {
  std::string long_name;
  while (long_name.size() < 400) long_name += "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xC3\xBC ";
  long_name += "end.pdf";
  const std::vector<std::string> names = {"plain.pdf", "R\xC3\xA9sum\xC3\xA9 \"2026\".pdf", long_name,
                                          "=?utf-8?q?fake?=.pdf", "two  blanks\tand a tab.pdf",
                                          "back\\slash \xF0\x9F\x8E\x89.txt"};
  const std::string subject = "Gr\xC3\xBC\xC3\x9F" "e =?utf-8?q?fake?= " + long_name;
  OutgoingMessage m;
  m.date = 1700000000000;
  m.from = model::Addr::make("J\xC3\xBCrgen \"JJ\" M\xC3\xBCller", "juergen@example.com");
  m.to = {model::Addr::make("", "ann@example.com")};
  m.subject = subject;
  m.text = "names";
  const fs::path bytes = dir_.path() / "a.bin";
  std::ofstream(bytes, std::ios::binary) << "attachment bytes";
  for (const std::string& n : names) m.attachments.push_back({bytes, n, "application/pdf", std::nullopt});
  const fs::path eml = dir_.path() / "names.eml";
  ASSERT_TRUE(write_mime_file(std::move(m), eml, "example.com"));
  std::ifstream in(eml, std::ios::binary);
  server_->add_messages(kUser, 1, {std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())});

  const std::int64_t inbox = folders_[0];
  auto r = pass(inbox, 30, 1);
  ASSERT_TRUE(r) << r.error().message;
  auto id = row(inbox, 1);
  ASSERT_TRUE(id);
  auto detail = store::message_detail(*store_, *id);
  ASSERT_TRUE(detail) << detail.error().message;
  EXPECT_EQ(detail->summary.subject, subject);
  EXPECT_EQ(detail->summary.from, model::Addr::make("J\xC3\xBCrgen \"JJ\" M\xC3\xBCller", "juergen@example.com"));
  std::vector<std::string> got;
  for (const auto& a : detail->attachments) got.push_back(a.name);
  EXPECT_EQ(got, names);
}

// A dovecot that keeps a rawlog (one file pair per logged-in connection): restarted with
// `options` and the rawlog folder; the folder. Cyrus keeps no such log: skipped there.
class RawlogDovecot : public SyncServer {
 protected:
  void SetUp() override {}
  void start_with_rawlog(ServerOptions options) {
    if (server_kind_from_env() != ServerKind::Dovecot) GTEST_SKIP() << "reads dovecot's raw log";
    rawlog_ = rawlogs_.path() / "log";
    fs::create_directories(rawlog_);
    ::chmod(rawlogs_.path().c_str(), 0755);  // dovecot's mail user writes here
    ::chmod(rawlog_.c_str(), 0777);
    options.dovecot_config += "\nprotocol imap {\n  rawlog_dir = " + rawlog_.string() + "\n}\n";
    start(options);
  }
  std::size_t logins() const {
    std::size_t n = 0;
    for (const auto& f : fs::directory_iterator(rawlog_)) n += f.path().extension() == ".in";
    return n;
  }
  // The commands each connection sent, without their tags, one list per connection.
  std::vector<std::vector<std::string>> sent() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& f : fs::directory_iterator(rawlog_)) {
      if (f.path().extension() != ".in") continue;
      std::ifstream in(f.path(), std::ios::binary);
      auto& lines = out.emplace_back();
      for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // "{seconds}.{micros} {tag} {command}"
        std::string_view rest = line;
        for (int token = 0; token < 2; ++token) {
          const auto space = rest.find(' ');
          rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
        }
        lines.emplace_back(rest);
      }
    }
    return out;
  }
  std::size_t sent_starting(std::string_view prefix) const {
    std::size_t n = 0;
    for (const auto& connection : sent())
      for (const auto& l : connection) n += l.starts_with(prefix);
    return n;
  }
  std::size_t messages(const std::string& mailbox) {
    auto out = server_->dovecot()->doveadm(fmt::format("mailbox status -u {} messages {}", kUser, mailbox));
    return std::stoul(out.substr(out.find('=') + 1));
  }

  morvane::testing::TempDir rawlogs_{"morvane-imap-rawlog"};
  fs::path rawlog_;
};

// Logins counted where the server sees them. Two Operations holders at once share one log-in;
// Sync beside Operations makes two.
TEST_F(RawlogDovecot, SessionLoginsAreCountedInTheServersRawlog) {
  start_with_rawlog({});
  if (HasFatalFailure() || IsSkipped()) return;
  const auto hold = [](ImapChannel& channel, SessionKind kind, int& done) -> asio::awaitable<void> {
    auto g = co_await open_session(channel, kind);
    EXPECT_TRUE(g.has_value()) << g.error().message;
    if (!g) co_return;
    auto r = co_await g->client().command("NOOP");
    EXPECT_TRUE(r.has_value());
    ++done;
  };
  int done = 0;
  sync(io_, [&]() -> asio::awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    auto a = asio::co_spawn(ex, hold(*channel_, SessionKind::Operations, done), asio::use_awaitable);
    auto b = asio::co_spawn(ex, hold(*channel_, SessionKind::Operations, done), asio::use_awaitable);
    co_await std::move(a);
    co_await std::move(b);
    co_return 0;
  }());
  EXPECT_EQ(done, 2);
  EXPECT_EQ(logins(), 1u) << "two Operations holders at once";

  auto fresh = std::make_shared<ImapChannel>(server_->config(kUser, kPassword));
  sync(io_, [&]() -> asio::awaitable<int> {
    auto s = co_await open_session(*fresh, SessionKind::Sync);
    auto o = co_await open_session(*fresh, SessionKind::Operations);  // while Sync is held
    EXPECT_TRUE(s && o);
    co_return 0;
  }());
  EXPECT_EQ(logins(), 3u) << "Sync beside Operations";
}

// Without MOVE a move is COPY, STORE \Deleted and UID EXPUNGE of exactly those UIDs, in that
// order; a message another client marked \Deleted stays.
TEST_F(RawlogDovecot, AMoveWithoutMoveExpungesOnlyWhatItCopied) {
  start_with_rawlog({.hidden_capabilities = {"MOVE"}});
  if (HasFatalFailure() || IsSkipped()) return;
  ASSERT_TRUE(server_->create_mailbox(kUser, "Archive"));
  fill(1, 5);
  {
    auto o = other("INBOX");
    ASSERT_TRUE(o);
    ASSERT_TRUE(sync(io_, o->command("UID STORE 5 +FLAGS.SILENT (\\Deleted)")));
  }
  auto pairs = sync(io_, [&]() -> asio::awaitable<Result<std::vector<UidPair>>> {
    auto g = co_await open_session(*channel_, SessionKind::Operations);
    if (!g) co_return model::fail(g.error());
    auto selected = co_await g->client().select("INBOX", false);
    if (!selected) co_return model::fail(selected.error());
    std::vector<std::uint32_t> uids{2, 4};
    co_return g->discard_on_error(co_await move_uids(g->client(), std::move(uids), "Archive"));
  }());
  ASSERT_TRUE(pairs) << pairs.error().message;
  EXPECT_EQ(pairs->size(), 2u);
  std::vector<std::string> changes;
  for (const auto& connection : sent()) {
    if (std::find(connection.begin(), connection.end(), "UID COPY 2,4 \"Archive\"") == connection.end()) continue;
    for (const auto& l : connection)
      if (l.starts_with("UID COPY") || l.starts_with("UID STORE") || l.find("EXPUNGE") != std::string::npos)
        changes.push_back(l);
  }
  EXPECT_EQ(changes, (std::vector<std::string>{"UID COPY 2,4 \"Archive\"", "UID STORE 2,4 +FLAGS.SILENT (\\Deleted)",
                                               "UID EXPUNGE 2,4"}));
  EXPECT_EQ(messages("INBOX"), 3u) << "the other \\Deleted message must stay";
  EXPECT_EQ(messages("Archive"), 2u);
}

// A carried folder that has not changed costs one STATUS a pass and nothing else.
TEST_F(RawlogDovecot, AnUnchangedFolderCostsOneStatusPerPass) {
  start_with_rawlog({});
  if (HasFatalFailure() || IsSkipped()) return;
  fill(1, 50);
  const std::int64_t inbox = folders_[0];
  {
    store::SyncState st;
    st.sync_key = "imap";
    st.cursor = "imap:0:0:0:0";
    ASSERT_TRUE(store::write_save_sync_state(*store_, inbox, st));
  }
  ImapRunnerDeps deps;
  deps.account_id = 1;
  deps.store = store_;
  deps.channel = channel_;
  deps.lanes = lanes_;
  deps.emit = [](backend::CoreEvent) {};
  deps.folder_lock = [](std::int64_t) { return std::make_shared<runtime::AsyncMutex>(); };
  ImapSyncRunner runner(std::move(deps));
  sync(io_, runner.pass(0));
  ASSERT_EQ(rows(inbox), 50u) << "the first pass fills the folder";
  const auto inbox_commands = [&] {
    std::size_t n = 0;
    for (const auto& connection : sent())
      for (const auto& l : connection) n += l.find("INBOX") != std::string::npos || l.starts_with("UID FETCH");
    return n;
  };
  const std::size_t before = inbox_commands();
  const std::size_t status_before = sent_starting("STATUS \"INBOX\"");
  for (std::size_t n = 1; n <= 2; ++n) {
    sync(io_, runner.pass(0));
    EXPECT_EQ(sent_starting("STATUS \"INBOX\"") - status_before, n) << "pass " << n;
    EXPECT_EQ(inbox_commands() - before, n) << "pass " << n << " sent more than the STATUS for the inbox";
  }
}

// A nested folder's path takes the delimiter the server names: "." on dovecot, "/" on Cyrus.
TEST_F(SyncServer, NestedFolderWithTheServersDelimiter) {
  const std::string d = server_->kind() == ServerKind::Cyrus ? "/" : ".";
  ASSERT_TRUE(server_->create_mailbox(kUser, "Projects/Reports"));
  auto o = other("Projects" + d + "Reports");
  ASSERT_TRUE(o) << "the server should name the nested folder with \"" << d << "\"";
  const std::int64_t reports = folders_[2];
  auto r = pass(reports, 0, 1);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(channel_->delimiter(), d);
  EXPECT_EQ(channel_->cached_mailbox(reports), "Projects" + d + "Reports");
  EXPECT_TRUE(cursor(reports).starts_with(fmt::format("imap:{}:", uid_validity("Projects" + d + "Reports"))));
}

// A kept session that the server ended while it sat idle (as at its idle time-out) is found
// by the NOOP before reuse: the next pass logs in again and succeeds, with nothing lost.
TEST_F(SyncServer, AKeptSessionTheServerEndedIsReplaced) {
  fill(1, 10);
  const std::int64_t inbox = folders_[0];
  ASSERT_TRUE(pass(inbox, 0, 20));
  ASSERT_EQ(rows(inbox), 10u);
  server_->drop_sessions(kUser);
  fill(11, 12);
  channel_->set_idle_check_after(std::chrono::milliseconds(0));
  auto r = pass(inbox, 0, 20);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->new_ids.size(), 2u);
  EXPECT_EQ(rows(inbox), 12u);
}

// The sync, run in a child process, is killed with SIGKILL at random points of back-fill and
// of new-mail batches; after each restart it goes on from what was stored. In the end the
// folder holds every message once, back-fill counted each once, and no message was reported
// new twice.
int child_sync(const fs::path& store_dir, const imap::ImapConnectConfig& config, const fs::path& log, int rounds) {
  auto lanes = Lanes::build();
  store::StoreOptions options;
  options.background = false;
  auto store = store::Store::open(1, store_dir, options);
  if (!lanes || !store) return 2;
  auto folders = store::folder_rows(**store);
  if (!folders) return 2;
  std::int64_t inbox = 0;
  for (const auto& f : *folders)
    if (f.kind == FolderKind::Inbox) inbox = f.id;
  ImapChannel channel(config);
  asio::io_context io;
  const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
  int status = 3;
  for (int round = 0; round < rounds; ++round) {
    auto r = sync(io, [&]() -> asio::awaitable<Result<ImapSyncOutcome>> {
      auto g = co_await open_session(channel, SessionKind::Sync);
      if (!g) co_return model::fail(g.error());
      auto state = store::sync_state(**store, inbox);
      if (!state) co_return model::fail(state.error());
      auto cursor = read_imap_cursor(state->cursor);
      co_return co_await sync_imap_folder(g->client(), cursor, "INBOX", **store, inbox, *state, 0, 3, **lanes);
    }());
    if (!r) return 4;
    std::string line;
    for (auto id : r->new_ids) line += std::to_string(id) + "\n";
    if (!line.empty() && ::write(fd, line.data(), line.size()) < 0) return 5;
    if (rounds == 1 || (!r->backfill_pending && r->new_ids.empty() && round > 0)) {
      status = 0;
      break;
    }
  }
  ::close(fd);
  return status;
}

TEST_F(SyncServer, KilledAnywhereLosesAndDuplicatesNothing) {
  constexpr std::uint32_t kInitial = 5000, kLater = 1200;
  fill(1, kInitial);
  const fs::path store_dir = dir_.path() / "crash-store";
  const fs::path log = dir_.path() / "new.log";
  {
    store::StoreOptions options;
    options.background = false;
    auto s = store::Store::open(1, store_dir, options);
    ASSERT_TRUE(s);
    ASSERT_TRUE(store::write_upsert_folders(**s, {{"1", "Inbox", "0", 2, FolderKind::Inbox}}));
  }
  // Everything below runs in children, each building its own lanes and store; this process
  // lets its threads go first, so that no child is forked while another thread holds a lock.
  store_.reset();
  lanes_.reset();
  const auto config = server_->config(kUser, kPassword);
  auto run_child = [&](int rounds) {
    const pid_t pid = fork();
    if (pid == 0) _exit(child_sync(store_dir, config, log, rounds));
    return pid;
  };
  auto wait_ok = [](pid_t pid) {
    int wstatus = 0;
    ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
    ASSERT_TRUE(WIFEXITED(wstatus));
    ASSERT_EQ(WEXITSTATUS(wstatus), 0);
  };
  // One clean pass first, so that the cursor is stored and later arrivals are new mail.
  wait_ok(run_child(1));
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> delay_ms(30, 900);
  for (int run = 0; run < 10; ++run) {
    if (run == 4) fill(kInitial + 1, kInitial + kLater);  // new-mail batches for the later runs
    const pid_t pid = run_child(200);
    ASSERT_GE(pid, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(rng)));
    kill(pid, SIGKILL);
    int wstatus = 0;
    ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
  }
  wait_ok(run_child(200));

  store::StoreOptions options;
  options.background = false;
  auto s = store::Store::open(1, store_dir, options);
  ASSERT_TRUE(s);
  auto inbox = store::folder_id_by_kind(**s, FolderKind::Inbox).value().value();
  const auto ids = store::message_ids_after(**s, inbox, std::nullopt, UINT32_MAX).value();
  EXPECT_EQ(ids.size(), kInitial + kLater);
  for (std::uint32_t uid = 1; uid <= kInitial + kLater; ++uid)
    ASSERT_TRUE(store::message_id_by_server_id(**s, inbox, std::to_string(uid)).value()) << uid;
  const auto state = store::sync_state(**s, inbox).value();
  EXPECT_EQ(state.backfill_done, kInitial);
  EXPECT_TRUE(state.cursor->ends_with(fmt::format(":1:{}", kInitial + kLater))) << *state.cursor;

  std::ifstream in(log);
  std::set<std::int64_t> reported;
  for (std::int64_t id; in >> id;) EXPECT_TRUE(reported.insert(id).second) << "reported new twice: " << id;
  EXPECT_LE(reported.size(), kLater);
  // New mail is reported only for messages that arrived after the first pass.
  for (auto id : reported) EXPECT_TRUE(std::binary_search(ids.begin(), ids.end(), id));
}

// The same through the engine's own driver program on a 20,000-message mailbox: the account's
// IMAP sync task is killed with SIGKILL at random points of back-fill and, after more mail
// arrives, of new-mail batches (ten runs). Afterwards the folder holds each message once, and
// no message was reported new twice.
TEST_F(SyncServer, TheSyncTaskKilledAtRandomThroughTheDriverLosesAndDuplicatesNothing) {
  // The engine's own crash safety, which the case above already checks on each server: the
  // long run (minutes on Cyrus) stays on dovecot alone.
  if (server_->kind() != ServerKind::Dovecot) GTEST_SKIP() << "run on dovecot only, for its length";
  constexpr std::uint32_t kInitial = 20000, kLater = 1500;
  fill(1, kInitial);
  const fs::path data = dir_.path() / "driver-data";
  std::int64_t account = 0, inbox = 0;
  {
    fs::create_directories(data);
    auto db = store::AppDb::open(data);
    ASSERT_TRUE(db) << db.error().message;
    model::Account a;
    a.email = "ann@example.com";
    a.server_url = "https://127.0.0.1:9/Microsoft-Server-ActiveSync";  // never asked
    a.imap = server_->channel_settings(kUser);
    auto id = (*db)->add_account(a, std::nullopt);
    ASSERT_TRUE(id) << id.error().message;
    account = *id;
    auto settings = (*db)->settings();
    ASSERT_TRUE(settings);
    settings->sync_window_days = 0;
    ASSERT_TRUE((*db)->save_settings(*settings));
  }
  const auto with_store = [&](auto body) {
    EngineConfig c;
    c.data_dir = data;
    c.app_version = "0.1.2";
    auto secrets = std::make_shared<MemorySecrets>();
    ASSERT_TRUE(secrets->set(account, kPassword));
    c.secrets = secrets;
    c.start_tasks = false;
    auto e = Engine::start(std::move(c));
    ASSERT_TRUE(e) << e.error().message;
    auto rt = (*e)->runtime(account);
    ASSERT_TRUE(rt) << rt.error().message;
    body(*(*rt)->store);
    (*e)->shutdown();
  };
  with_store([&](store::Store& st) {
    auto ids = store::write_upsert_folders(st, {{"1", "Inbox", "0", 2, FolderKind::Inbox}});
    ASSERT_TRUE(ids);
    inbox = ids->front();
    store::SyncState state;
    state.sync_key = "imap";
    state.cursor = "imap:0:0:0:0";
    ASSERT_TRUE(store::write_save_sync_state(st, inbox, state));
  });
  if (HasFatalFailure()) return;
  // Everything from here runs in the driver; this process lets go of its own threads first.
  store_.reset();
  lanes_.reset();

  const fs::path log = dir_.path() / "driver.log";
  test_driver::DriverProcess driver(MORVANE_ENGINE_DRIVER, "imap");
  driver.set("MORVANE_DATA_DIR", data.string());
  driver.set("MORVANE_DRIVER_ACCOUNT", std::to_string(account));
  driver.set("MORVANE_DRIVER_PASSWORD", kPassword);
  driver.set("MORVANE_DRIVER_LOG", log.string());
  driver.set("MORVANE_DRIVER_FOLDER", std::to_string(inbox));
  const auto spawn_driver = [&](std::uint32_t expect) {
    driver.set("MORVANE_DRIVER_EXPECT", std::to_string(expect));
    return driver.spawn();
  };
  const auto lines = [&](std::string_view prefix) {
    std::ifstream in(log);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.starts_with(prefix);
    return n;
  };

  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> delay_ms(100, 2500);
  std::uint32_t total = kInitial;
  for (int run = 0; run < 10; ++run) {
    if (run == 5) {
      fill(kInitial + 1, kInitial + kLater);  // new-mail batches for the later runs
      total += kLater;
    }
    const std::size_t started = lines("started");
    const pid_t pid = spawn_driver(total);
    ASSERT_GT(pid, 0);
    // The random point counts from the engine's start, not from the spawn.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (lines("started") == started && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(rng)));
    kill(pid, SIGKILL);
    int wstatus = 0;
    ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
  }
  const pid_t last = spawn_driver(total);
  int wstatus = 0;
  ASSERT_EQ(waitpid(last, &wstatus, 0), last);
  ASSERT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << "the last run did not finish";

  std::set<std::int64_t> later;  // the rows of the mail that arrived after run 5 began
  with_store([&](store::Store& st) {
    const auto ids = store::message_ids_after(st, inbox, std::nullopt, UINT32_MAX).value();
    EXPECT_EQ(ids.size(), kInitial + kLater);
    for (std::uint32_t uid = 1; uid <= kInitial + kLater; ++uid) {
      auto row = store::message_id_by_server_id(st, inbox, std::to_string(uid)).value();
      ASSERT_TRUE(row) << uid;
      if (uid > kInitial) later.insert(*row);
    }
  });
  std::ifstream in(log);
  std::set<std::int64_t> reported;
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("new ")) continue;
    const std::int64_t id = std::atoll(line.c_str() + 4);
    EXPECT_TRUE(reported.insert(id).second) << "reported new twice: " << id;
    EXPECT_TRUE(later.contains(id)) << "reported new but not new mail: " << id;
  }
  std::printf("%zu of the %u later messages were reported new\n", reported.size(), kLater);
}

}  // namespace
}  // namespace morvane::engine
