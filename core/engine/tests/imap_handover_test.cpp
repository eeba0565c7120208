// An account with an IMAP channel beside ActiveSync: which mail folders the channel takes over
// at their first synchronisation, how the Ping cycle decides which of them it watches as
// triggers, and the channel's mailbox paths after the folder tree changed. The ActiveSync
// server and the IMAP server are both scripted on loopback.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <fmt/format.h>

#include "activesync/eas_sync.hpp"
#include "eas_engine_fixture.hpp"
#include "fake_server.hpp"
#include "imap_channel/imap_channel.hpp"
#include "imap_channel/imap_rows.hpp"
#include "morvane/store/message_content.hpp"
#include "sync_lookups.hpp"

namespace morvane::engine {
namespace {

using namespace testing;
using model::FolderKind;
namespace it = imap::testing;

// Both statics are built once per process, so the certificate the IMAP server presents and the one
// whose hash goes into the account's pin are the same. A fresh leaf on each call would make the
// pin and the server disagree.
const it::TestCert& leaf() {
  static const it::TestCert ca = it::make_ca();
  static const it::TestCert c = it::make_leaf(ca, "IP:127.0.0.1");
  return c;
}

// STATUS answers the MESSAGES count set for the mailbox (NO for one without a count); every
// other command gets OK. Every Sync gets a fresh key and no items; Pings come from a script.
class ImapBeside : public EasEngineTest {
 protected:
  void SetUp() override {
    EasEngineTest::SetUp();
    // The fake server binds to io_ before the thread below starts running it. Its callback goes to
    // answer(), away from the thread of the test body, which is why the shared maps and lists are
    // guarded by mu_.
    imap_.emplace(io_, leaf(), "* OK ready\r\n",
                  [this](const std::string& tag, const std::string& cmd) { return answer(tag, cmd); });
    io_thread_ = std::thread([this] { io_.run(); });
    model::ImapSettings s;
    s.enabled = true;
    s.host = "127.0.0.1";
    s.port = imap_->port();
    s.tls_pin_sha256 = leaf().sha256_hex;
    // The settings are only stored here; each test calls start() itself, so it can still change or
    // remove them first.
    imap_settings = s;
    eas_ = std::make_unique<FakeEas>([this](const std::string& cmd, const Element& body) -> Response {
      if (cmd == "FolderSync") return wbxml(folder_sync_answer("1", "f1"));
      if (cmd == "Ping") {
        std::lock_guard lock(mu_);
        // A Ping beyond the script gets an HTTP 500 instead of a made-up success, so a test has to
        // script the answers it relies on.
        if (pings_.empty()) return {500, {}, "script ended"};
        Response r = pings_.front();
        pings_.erase(pings_.begin());
        return r;
      }
      // The keys run "s1", "s2" and so on across all folders. A stored key that starts with "s"
      // therefore proves that this server answered a Sync for the folder, as the seeded keys ("0",
      // "k7", "imap") never start that way.
      SyncAnswer a{"s" + std::to_string(++syncs_)};
      // The Sync with key "0" only hands out a key, so a message can come with the next one at the
      // earliest. Its id depends on the collection alone: "inbox" gets "m-inbox" each time.
      if (deliver_ && collection_key(body) != "0") {
        a.commands.push_back(mail_add("m-" + collection_id(body), {Element::leaf(eas::tags::email::Subject, "s")}));
      }
      return wbxml(sync_answer(collection_id(body), std::move(a)));
    });
  }
  void TearDown() override {
    EasEngineTest::TearDown();
    // Dropping the guard and stopping the context lets run() return, so that join() can finish.
    // The join must happen before the members are destroyed, because destroying a joinable
    // std::thread terminates the process.
    work_.reset();
    io_.stop();
    io_thread_.join();
  }

  it::Reply answer(const std::string& tag, const std::string& cmd) {
    if (!cmd.starts_with("STATUS ")) return {tag + " OK done\r\n"};
    // The name lies between the 7 characters of "STATUS " and the " (" before the item list. For
    // "STATUS INBOX (MESSAGES)" the " (" is at 12, so 12 - 7 = 5 characters are taken: "INBOX".
    // Quotes are stripped next, so that counts_ is keyed by the bare name.
    std::string name = cmd.substr(7, cmd.find(" (") - 7);
    if (name.size() >= 2 && name.front() == '"') name = name.substr(1, name.size() - 2);
    std::lock_guard lock(mu_);
    // Recorded before the lookup, so a mailbox whose STATUS is refused still counts as asked.
    asked_.push_back(name);
    auto found = counts_.find(name);
    if (found == counts_.end()) return {tag + " NO [NONEXISTENT] no such mailbox\r\n"};
    return {fmt::format("* STATUS \"{}\" (MESSAGES {} UIDNEXT 1 UIDVALIDITY 7)\r\n{} OK done\r\n", name,
                        found->second, tag)};
  }
  void set_count(const std::string& mailbox, std::optional<std::uint32_t> count) {
    std::lock_guard lock(mu_);
    if (count) {
      counts_[mailbox] = *count;
    } else {
      counts_.erase(mailbox);
    }
  }
  void script_pings(std::vector<Response> pings) {
    std::lock_guard lock(mu_);
    pings_ = std::move(pings);
  }
  // Reading also empties the list, so each call reports just the names asked since the one before.
  // Tests call it once and ignore the result to set a starting point.
  std::vector<std::string> asked() {
    std::lock_guard lock(mu_);
    return std::exchange(asked_, {});
  }
  // Nothing is cleared here, unlike in asked(), so tests compare the size before and after a step.
  std::vector<std::string> synced() {
    std::vector<std::string> out;
    for (const auto& s : eas_->seen("Sync")) out.push_back(collection_id(s.body));
    return out;
  }
  // Writes the folder and its sync state straight to the store, so a test can begin at any key or
  // cursor without a FolderSync.
  std::int64_t folder_with(const std::string& sid, const std::string& name, FolderKind kind, store::SyncState state) {
    const auto id = add_folder(sid, name, kind, 12);
    EXPECT_TRUE(store::write_save_sync_state(st(), id, state));
    return id;
  }

  // io_ stands before work_ and imap_ because both are built from it and must be destroyed before
  // it.
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::optional<it::FakeServer> imap_;
  std::thread io_thread_;
  std::unique_ptr<FakeEas> eas_;
  std::mutex mu_;
  std::map<std::string, std::uint32_t> counts_;
  std::vector<std::string> asked_;
  std::vector<Response> pings_;
  std::atomic<int> syncs_{0};
  // Each Sync past "0" brings one message.
  std::atomic<bool> deliver_{false};
};

store::SyncState fresh_state() {
  store::SyncState s;
  s.sync_key = "0";
  // An arbitrary mark: the handover test expects to find it again, which shows that taking a
  // folder over keeps last_sync.
  s.last_sync = 1234;
  return s;
}

TEST_F(ImapBeside, AFreshMailFolderGoesToTheChannelByWindowOrSize) {
  struct Case {
    const char* what;
    std::uint32_t window;
    FolderKind kind;
    const char* name;
    std::string key;
    std::optional<std::string> cursor;
    std::optional<std::uint32_t> count;  // none: STATUS is refused
    bool reachable;
    bool handed_over;
    bool status_asked;
  };
  // The keys "0", "" and "-1" all count as not yet synchronised, while "k7" does not. Without a
  // window the message count decides, and 5000 still stays with ActiveSync while 5001 goes. Drafts
  // ignore the window but not the size. A cursor needs the "imap:" form to count as carried; plain
  // "imap" does not.
  const Case cases[] = {
      {"a window hands any inbox over", 30, FolderKind::Inbox, "Inbox", "0", {}, 10, true, true, true},
      {"no window, at the limit", 0, FolderKind::Inbox, "Inbox", "0", {}, 5000, true, false, true},
      {"no window, above the limit", 0, FolderKind::Inbox, "Inbox", "", {}, 5001, true, true, true},
      {"the window skips drafts", 30, FolderKind::Drafts, "Drafts", "0", {}, 10, true, false, true},
      {"large drafts still go", 30, FolderKind::Drafts, "Drafts", "-1", {}, 6000, true, true, true},
      {"a real key keeps ActiveSync", 30, FolderKind::Inbox, "Inbox", "k7", {}, 6000, true, false, false},
      {"a refused STATUS keeps ActiveSync", 30, FolderKind::User, "Projects", "0", {}, {}, true, false, true},
      {"an unreachable server keeps ActiveSync", 30, FolderKind::Inbox, "Inbox", "0", {}, 10, false, false, false},
      {"a carried folder asks nothing", 0, FolderKind::Inbox, "Inbox", "imap", "imap:5:9:1:40", 10, true, true, false},
      {"a four-letter cursor is not carried", 0, FolderKind::Inbox, "Inbox", "0", "imap", 10, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    window_days = c.window;
    if (!c.reachable) imap_settings->port = 1;  // nothing listens there
    start(eas_->url());
    // The engine has been started with the unreachable port by now, so putting the real one back
    // only affects the next case.
    imap_settings->port = imap_->port();
    // The inbox is asked for under its IMAP name "INBOX", whatever the folder is called. An empty
    // count removes one left by an earlier case.
    set_count(c.kind == FolderKind::Inbox ? "INBOX" : c.name, c.count);
    store::SyncState before = fresh_state();
    before.sync_key = c.key;
    before.cursor = c.cursor;
    const auto id = folder_with("f-" + std::string(c.name), c.name, c.kind, before);
    const auto syncs_before = synced().size();
    asked();

    auto r = run(sync_folder(engine, rt, id));
    ASSERT_TRUE(r) << r.error().message;
    const auto after = store::sync_state(st(), id).value();
    const bool sent_sync = synced().size() > syncs_before;
    EXPECT_EQ(!asked().empty(), c.status_asked);
    // A first handover writes a zeroed cursor and takes the STATUS count as the backfill total, so
    // 5001 messages give 0 of 5001 done. Each case that gets here has a count, so reading it is
    // valid.
    if (c.handed_over && !c.cursor) {
      store::SyncState want;
      want.sync_key = "imap";
      want.cursor = "imap:0:0:0:0";
      want.backfill_done = 0;
      want.backfill_total = *c.count;
      want.last_sync = 1234;
      EXPECT_EQ(after, want);
    } else if (c.handed_over) {
      // A folder that the channel already carries keeps its progress; starting over at
      // "imap:0:0:0:0" would lose it.
      EXPECT_EQ(after, before);
    } else {
      EXPECT_TRUE(after.sync_key.starts_with("s")) << after.sync_key;
    }
    EXPECT_EQ(sent_sync, !c.handed_over);
  }
}

TEST_F(ImapBeside, ThePingWatchesCarriedFoldersAsTriggersUnlessTheirMailboxIsLarge) {
  start(eas_->url());
  store::SyncState carried;
  carried.sync_key = "imap";
  carried.cursor = "imap:5:9:1:40";
  const auto inbox = folder_with("inbox", "Inbox", FolderKind::Inbox, carried);
  const auto big = folder_with("big", "Big", FolderKind::User, carried);
  const auto gone = folder_with("gone", "Gone", FolderKind::User, carried);  // STATUS refused
  store::SyncState eas_state;
  eas_state.sync_key = "k1";
  folder_with("sent", "Sent", FolderKind::Sent, eas_state);
  set_count("INBOX", 5000);
  set_count("Big", 5001);
  // The first answer names inbox as changed, the second reports no change.
  script_pings({wbxml(ping_answer("2", {"inbox"})), wbxml(ping_answer("1"))});

  ASSERT_EQ(run(ping_loop(engine, rt)).kind, StepOutcome::Kind::done);
  auto first = asked();
  // Sorted because the order of the STATUS commands is not part of what is tested.
  std::sort(first.begin(), first.end());
  EXPECT_EQ(first, (std::vector<std::string>{"Big", "Gone", "INBOX"}));
  const auto trigger = [&](std::int64_t id) { return store::kv_get(st(), fmt::format("eas_trigger:{}", id)).value(); };
  // The refusal is stored as a value of its own, so it differs from a folder that has not been
  // decided yet.
  EXPECT_EQ(trigger(big), "none");
  ASSERT_TRUE(trigger(inbox));
  ASSERT_TRUE(trigger(gone));  // an unknown size does not keep a folder from being watched
  // "sent" is pinged with its own ActiveSync key, the other two through their triggers. "big" must
  // be missing.
  auto pinged = pinged_ids(eas_->seen("Ping").at(0).body);
  std::sort(pinged.begin(), pinged.end());
  EXPECT_EQ(pinged, (std::vector<std::string>{"gone", "inbox", "sent"}));
  // The named trigger folder wakes the IMAP task and advances only its trigger key.
  EXPECT_TRUE(rt->imap_wake.try_take());
  auto got = synced();
  EXPECT_EQ(std::count(got.begin(), got.end(), "big"), 0);
  EXPECT_EQ(std::count(got.begin(), got.end(), "sent"), 0);
  EXPECT_EQ(std::count(got.begin(), got.end(), "inbox"), 3);  // key "0" and its follow-up, then the Ping's one
  // The Syncs made for the trigger must leave the channel's own key and cursor alone.
  EXPECT_EQ(store::sync_state(st(), inbox).value(), carried);

  // The stored decisions stand: the next cycle asks the IMAP server nothing.
  ASSERT_EQ(run(ping_loop(engine, rt)).kind, StepOutcome::Kind::done);
  EXPECT_TRUE(asked().empty());
  EXPECT_FALSE(rt->imap_wake.try_take());
}

TEST_F(ImapBeside, ATreeChangeDropsTheChannelsMailboxPaths) {
  std::atomic<int> n{0};
  // Replaces the server from SetUp, so it must happen before start() takes the URL. The answers
  // follow the number of FolderSyncs: add the folder, change nothing, rename it.
  eas_ = std::make_unique<FakeEas>([&](const std::string& cmd, const Element&) -> Response {
    if (cmd != "FolderSync") return {500, {}, ""};
    switch (n++) {
      case 0:
        return wbxml(folder_sync_answer("1", "f1", {folder_entry(fh::Add, "p", "Projects", 12)}));
      case 1:
        return wbxml(folder_sync_answer("1", "f2"));
      default:
        return wbxml(folder_sync_answer("1", "f3", {folder_entry(fh::Update, "p", "Archive", 12)}));
    }
  });
  start(eas_->url());
  ASSERT_TRUE(run(eas_bring_up(engine, rt)));
  const auto id = store::folder_id_by_server_id(st(), "p").value().value();
  // This lookup also fills the cache that the next checks read.
  EXPECT_EQ(mailbox_for_folder(*rt->imap, st(), id).value(), "Projects");
  ASSERT_TRUE(run(eas_bring_up(engine, rt)));  // nothing changed: the path stays cached
  EXPECT_EQ(rt->imap->cached_mailbox(id), "Projects");
  ASSERT_TRUE(run(eas_bring_up(engine, rt)));
  // The rename itself empties the entry; the lookup below then works out the new path.
  EXPECT_EQ(rt->imap->cached_mailbox(id), std::nullopt);
  EXPECT_EQ(mailbox_for_folder(*rt->imap, st(), id).value(), "Archive");
}

TEST_F(ImapBeside, SwitchingTheChannelOnOrOffMovesTheMailFoldersThatItTakes) {
  window_days = 30;
  // Copied before the reset, as update() needs the full settings to switch the channel on later.
  const model::ImapSettings channel = *imap_settings;
  imap_settings.reset();
  start(eas_->url());
  set_count("INBOX", 1);
  deliver_ = true;
  const auto inbox = folder_with("inbox", "Inbox", FolderKind::Inbox, fresh_state());
  const auto drafts = folder_with("drafts", "Drafts", FolderKind::Drafts, fresh_state());
  auto rows = [&](std::int64_t folder) { return store::message_ids_after(st(), folder, std::nullopt, 100).value().size(); };
  // The first Sync of a folder brings only a key, so the message needs a further one.
  for (int pass = 0; pass < 2; ++pass) {
    ASSERT_TRUE(run(sync_folder(engine, rt, inbox)));
    ASSERT_TRUE(run(sync_folder(engine, rt, drafts)));
  }
  ASSERT_EQ(rows(inbox), 1u);
  const auto drafts_state = store::sync_state(st(), drafts).value();

  auto update = [&](bool enabled) {
    model::AccountUpdate u;
    u.id = account;
    u.imap = channel;
    u.imap->enabled = enabled;
    auto r = run(engine->account_update(u));
    ASSERT_TRUE(r) << r.error().message;
    // The update can leave the account with another runtime, so rt is fetched again before it is
    // used.
    rt = *engine->runtime(account);
  };
  update(true);
  ASSERT_TRUE(rt->imap);
  // Checked before any further synchronisation, so the update alone must have removed the rows.
  EXPECT_EQ(rows(inbox), 0u) << "the ActiveSync rows go with the folder";
  // INBOX holds one message, far below the size limit, so it is the 30-day window that moves the
  // inbox.
  const auto syncs_before = synced().size();
  ASSERT_TRUE(run(sync_folder(engine, rt, inbox)));
  EXPECT_EQ(synced().size(), syncs_before) << "the inbox is no longer asked of ActiveSync";
  EXPECT_TRUE(is_imap_folder(st(), inbox));
  EXPECT_EQ(store::sync_state(st(), drafts).value(), drafts_state) << "drafts stay where the window leaves them";
  EXPECT_EQ(rows(drafts), 1u);

  update(false);
  EXPECT_FALSE(rt->imap);
  EXPECT_FALSE(is_imap_folder(st(), inbox));
  // Two passes again, because the inbox starts over from an initial key.
  for (int pass = 0; pass < 2; ++pass) ASSERT_TRUE(run(sync_folder(engine, rt, inbox)));
  const auto after = store::sync_state(st(), inbox).value();
  EXPECT_TRUE(after.sync_key.starts_with("s")) << after.sync_key;
  EXPECT_EQ(rows(inbox), 1u) << "filled again over ActiveSync";
}

}  // namespace
}  // namespace morvane::engine
