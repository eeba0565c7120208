// Account maintenance, sync control, settings, the about box and the PIM drafts, on an engine
// whose account talks to a fake ActiveSync server on 127.0.0.1.
#include <fstream>
#include <functional>
#include <thread>

#include "morvane/store/folders.hpp"
#include "morvane/store/sqlite.hpp"
#include "morvane/testing/run.hpp"

#include "activesync/eas_sync.hpp"
#include "eas_engine_fixture.hpp"
#include "pim/pim_drafts.hpp"

namespace morvane::engine::testing {
namespace {

using namespace std::chrono_literals;
using model::AppError;
using model::ErrorKind;

// Tests drive one account through `engine`, `rt` and `secrets`. Those that only need single
// operations call start(); those about restarts, back-off or removal call start_running(), which
// puts a second engine with live tasks on the same data. `rt` names one particular runtime, so it
// has to be fetched again after an operation that restarts the account.
class AccountOps : public EasEngineTest {
 protected:
  // The fixture's engine again, this time with the account's tasks running.
  void start_running(const std::string& url) {
    // start() makes the account and its data folder; the path is copied before that engine stops,
    // and the second engine then opens the same folder with the same secrets.
    start(url);
    const auto folder = data;
    stop_engine();
    // start_tasks is left at its default here, which is what lets the tasks run; tests that want a
    // quiet engine set it to false.
    EngineConfig c;
    c.data_dir = folder;
    c.app_version = "0.1.2";
    c.git_commit = "abc123";
    c.secrets = secrets;
    c.extra_ca = eas::testing::shared_pki().ca_pem;
    auto e = Engine::start(std::move(c));
    ASSERT_TRUE(e) << e.error().message;
    engine = *e;
    rt = *engine->runtime(account);
  }
  // Polls every 20 ms. The condition is tested before the clock, so one that already holds returns
  // true even with a limit of zero, and a false result can come a little later than the limit.
  static bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  // value() throws when the read fails, so a broken settings_get ends the test instead of passing
  // for defaults.
  model::Settings settings() { return run(engine->settings_get()).value(); }
};

// With 503 for every command no sync pass can succeed, so running tasks stay in their back-off and
// no server data disturbs what a test wrote itself.
Response refuse_all(const std::string&, const Element&) { return {503, {}, ""}; }

// A restart shows as a different runtime pointer, so each update is followed by a look at which
// runtime the engine holds.
TEST_F(AccountOps, OnlyAPasswordOrImapChangeRestartsTheAccount) {
  FakeEas server(&refuse_all);
  start_running(server.url());
  // Holding the old runtime keeps its address from being reused, so the pointer comparisons mean
  // something, and its task count can still be read after it was replaced.
  auto before = rt;

  model::AccountUpdate rename;
  rename.id = account;
  rename.display_name = "Ann at work";
  auto renamed = run(engine->account_update(rename));
  ASSERT_TRUE(renamed) << renamed.error().message;
  EXPECT_EQ(renamed->display_name, "Ann at work");
  EXPECT_EQ(*engine->runtime(account), before) << "no restart";
  EXPECT_FALSE(before->stop.is_cancelled());

  model::AccountUpdate password;
  password.id = account;
  // 100000 characters against a limit of 4096: the update is refused and the running account is
  // left alone. The same request with a short password then goes through.
  password.password = std::string(100000, 'p');
  auto too_long = run(engine->account_update(password));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message, "That password is too long: servers take one of at most 4096 characters.");
  EXPECT_EQ(*engine->runtime(account), before) << "no restart";
  password.password = "n3w";
  auto changed = run(engine->account_update(password));
  ASSERT_TRUE(changed) << changed.error().message;
  // This update carried only a password, so the name from the first update must survive: an absent
  // field keeps the stored value.
  EXPECT_EQ(changed->display_name, "Ann at work");
  EXPECT_EQ(secrets->get(account).value(), "n3w");
  auto after = *engine->runtime(account);
  EXPECT_NE(after, before);
  EXPECT_EQ(before->tasks()->running(), 0u) << "the old tasks ended before the new ones";
  EXPECT_EQ(after->eas->config().password, "n3w");
  EXPECT_EQ(after->tasks()->running(), 2u);

  model::AccountUpdate imap;
  imap.id = account;
  imap.imap = model::ImapSettings{true, "127.0.0.1", 1993, std::nullopt, std::nullopt};
  auto with_imap = run(engine->account_update(imap));
  ASSERT_TRUE(with_imap) << with_imap.error().message;
  EXPECT_EQ(with_imap->imap, imap.imap);
  ASSERT_TRUE((*engine->runtime(account))->imap);
  EXPECT_EQ((*engine->runtime(account))->imap->config().port, 1993);

  // The first rename request is sent again, now that an IMAP channel is stored; its own imap field
  // was never set.
  auto unchanged = run(engine->account_update(rename));
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(unchanged->imap, imap.imap) << "an absent imap keeps the stored channel";
}

TEST_F(AccountOps, APasswordChangeKeepsEverySyncKey) {
  // The fake server accepts whatever key it is sent and answers with that key plus "+", so "k9"
  // becomes "k9+". A wrong key is therefore not refused here; it shows only in the recorded
  // requests.
  FakeEas server([](const std::string& cmd, const Element& body) -> Response {
    if (cmd == "Sync") return wbxml(sync_answer(collection_id(body), {collection_key(body) + "+"}));
    return {503, {}, ""};
  });
  start(server.url());
  store::SyncState synced;
  synced.sync_key = "k9";
  synced.backfill_done = 40;
  synced.backfill_total = 40;
  std::vector<std::int64_t> folders;
  for (auto [sid, kind, type] : {std::tuple{"inbox", model::FolderKind::Inbox, 2},
                                 std::tuple{"cal", model::FolderKind::Calendar, 8}}) {
    folders.push_back(add_folder(sid, sid, kind, type));
    ASSERT_TRUE(store::write_save_sync_state(st(), folders.back(), synced));
  }
  // The key for the folder list is kept apart from the per-folder states, so it needs a check of
  // its own.
  ASSERT_TRUE(store::kv_set(st(), std::string(kFolderSyncKey), "f3"));

  model::AccountUpdate password;
  password.id = account;
  password.password = "n3w";
  ASSERT_TRUE(run(engine->account_update(password)));
  // The password change replaced the runtime, and the syncs below have to run on the new one.
  rt = *engine->runtime(account);
  for (auto id : folders) {
    // Compared before the folder syncs, because a successful sync moves the stored key on from
    // "k9".
    EXPECT_EQ(store::sync_state(st(), id).value(), synced);
    ASSERT_TRUE(run(sync_folder(engine, rt, id)));
  }
  EXPECT_EQ(store::kv_get(st(), std::string(kFolderSyncKey)).value(), "f3");
  const auto syncs = server.seen("Sync");
  // Exactly one request per folder. A folder that had lost its state would begin with key 0
  // instead of "k9".
  ASSERT_EQ(syncs.size(), 2u);
  for (const auto& s : syncs) EXPECT_EQ(collection_key(s.body), "k9") << "no folder starts over";
}

// The password is stored before the account row is looked up, so a not-found error does not mean
// that nothing was written: the secret for id 999 stays.
TEST_F(AccountOps, UpdatingAMissingAccountFailsAfterStoringThePassword) {
  FakeEas server(&refuse_all);
  start(server.url());
  model::AccountUpdate u;
  u.id = 999;
  u.password = "pw";
  auto r = run(engine->account_update(u));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AppError::not_found("account"));
  EXPECT_EQ(secrets->get(999).value(), "pw");
}

TEST_F(AccountOps, RemovalStopsTheTasksAndLeavesNoRowFolderOrSecret) {
  FakeEas server(&refuse_all);
  start_running(server.url());
  const auto folder = data / "accounts" / std::to_string(account);
  ASSERT_TRUE(std::filesystem::exists(folder));

  // An operation that holds the store while the removal starts still completes its write.
  auto store = rt->store;
  std::promise<model::Result<void>> written;
  // The thread has its own copy of the store handle and writes 300 ms later, when the removal is
  // meant to be under way. The lambda is mutable because it resets that copy, and the promise
  // carries the write's result back.
  std::thread holder([&, store]() mutable {
    std::this_thread::sleep_for(300ms);
    written.set_value(store::kv_set(*store, "note", "kept until done"));
    store.reset();
  });
  auto tasks = rt->tasks();
  // The test gives up its own reference so that it does not keep the runtime alive through the
  // removal; the task group was taken first so its count can still be read.
  rt.reset();
  auto removed = run(engine->account_remove(account));
  // Joined before the first ASSERT: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the whole process.
  holder.join();
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_TRUE(written.get_future().get()) << "the holder's write met no I/O error";
  EXPECT_EQ(tasks->running(), 0u);
  EXPECT_FALSE(engine->runtime(account));
  EXPECT_TRUE(run(engine->account_list()).value().empty());
  // A missing secret is a successful read of nothing, not an error.
  EXPECT_EQ(secrets->get(account).value(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_FALSE(engine->stores().get(account));

  // Removing twice is harmless, but id 0 is refused: it is the Local Folders store, not an
  // account.
  EXPECT_TRUE(run(engine->account_remove(4242))) << "an unknown id is already gone";
  EXPECT_EQ(run(engine->account_remove(0)).error(),
            AppError::invalid("the Local Folders store can't be removed"));
}

// Each case goes the same way: damage the file while no engine runs, start, read the error from
// the status, rebuild, then check that the account runs and the old file is still there.
TEST_F(AccountOps, ADamagedStoreIsToldInTheStatusAndRebuiltFromTheServerKeepingTheFile) {
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> damage;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"empty", [](const std::filesystem::path& db) { std::filesystem::resize_file(db, 0); },
       "The local data is damaged: its database file is empty"},
      {"random bytes",
       [](const std::filesystem::path& db) {
         // These bytes lack the header every SQLite file begins with, so the file is not taken for
         // a database at all. The file cut in half keeps its header, and so gets a different
         // message.
         std::ofstream(db, std::ios::binary | std::ios::trunc) << std::string(16384, '\x5a');
       },
       "The local data is damaged: its database file is not a database"},
      {"cut in half",
       [](const std::filesystem::path& db) { std::filesystem::resize_file(db, std::filesystem::file_size(db) / 2); },
       "The local data is damaged: its database file is cut short or malformed"},
      {"a newer schema",
       [](const std::filesystem::path& db) {
         // The file itself stays sound; only its schema number is beyond what the engine knows.
         // The connection closes when the lambda returns, before the engine opens the file.
         auto c = store::Connection::open(db, store::open_flags::readwrite);
         ASSERT_TRUE(c && c->exec("PRAGMA user_version = 99"));
       },
       "The local data was written by a newer version of Morvane"},
  };
  FakeEas server(&refuse_all);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(server.url());
    const auto db = data / "accounts" / std::to_string(account) / "account.db";
    stop_engine();
    c.damage(db);
    // Taken after the damage, so the kept copy is compared with the damaged file: 0 bytes in the
    // first case, 16384 in the second.
    const auto damaged_size = std::filesystem::file_size(db);
    EngineConfig config;
    config.data_dir = data;
    config.secrets = secrets;
    // Without tasks, the error state below can only come from opening the store, not from a failed
    // pass against the server.
    config.start_tasks = false;
    auto e = Engine::start(std::move(config));
    // One damaged account does not stop the engine from starting; that account just has no
    // runtime.
    ASSERT_TRUE(e) << e.error().message;
    engine = *e;
    EXPECT_FALSE(engine->runtime(account)) << "never an empty account without a word";

    auto status = run(engine->sync_status());
    ASSERT_TRUE(status) << status.error().message;
    ASSERT_EQ(status->accounts.size(), 1u);
    const auto& told = status->accounts[0];
    EXPECT_EQ(told.account_id, account);
    EXPECT_EQ(told.state, model::AccountState::Error);
    EXPECT_EQ(told.message, c.message);
    EXPECT_EQ(told.damaged_store, db.string());

    auto copy = run(engine->account_rebuild(account));
    ASSERT_TRUE(copy) << copy.error().message;
    EXPECT_EQ(std::filesystem::path(*copy).parent_path(), db.parent_path());
    EXPECT_EQ(std::filesystem::file_size(*copy), damaged_size) << "the damaged file is kept as it was";
    ASSERT_TRUE(engine->runtime(account)) << "the account runs on its new store";
    auto after = run(engine->sync_status());
    ASSERT_TRUE(after);
    ASSERT_EQ(after->accounts.size(), 1u);
    EXPECT_EQ(after->accounts[0].damaged_store, std::nullopt);
    // A second rebuild finds a healthy store and is refused, so a repeated call cannot discard
    // good data.
    EXPECT_EQ(run(engine->account_rebuild(account)).error().kind, ErrorKind::Conflict) << "a sound store stays";
  }
}

TEST_F(AccountOps, SyncNowAndANewWindowEndTheBackOffAtOnce) {
  FakeEas server(&refuse_all);
  start_running(server.url());
  ASSERT_TRUE(eventually([&] { return server.seen().size() >= 1; }, 10s));
  // The failed pass waits 5 s now.
  std::this_thread::sleep_for(300ms);
  // Counted after the pause, so that late requests of the first pass are not taken for the effect
  // of sync_now.
  auto seen = server.seen().size();
  ASSERT_TRUE(run(engine->sync_now(std::nullopt)));
  // The 4 s limit is shorter than the 5 s wait, even after the 300 ms already spent, so a request
  // seen in time was caused by sync_now and not by the timer.
  EXPECT_TRUE(eventually([&] { return server.seen().size() > seen; }, 4s)) << "no pass after sync_now";
  EXPECT_TRUE(run(engine->sync_now(4242))) << "an account that is not started is ignored";

  std::this_thread::sleep_for(300ms);
  seen = server.seen().size();
  model::Settings s = settings();
  ASSERT_TRUE(run(engine->settings_set(s)));
  // This silence proves something only while the back-off after the last pass outlasts the pauses;
  // if the waits are made shorter, these times must change too.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(server.seen().size(), seen) << "an unchanged window wakes nobody";
  s.sync_window_days += 7;
  ASSERT_TRUE(run(engine->settings_set(s)));
  EXPECT_TRUE(eventually([&] { return server.seen().size() > seen; }, 4s)) << "no pass after a new window";
  EXPECT_EQ(settings(), s);
}

TEST_F(AccountOps, SyncStatusCountsBackFillAndOutbox) {
  FakeEas server(&refuse_all);
  start(server.url());
  const auto inbox = add_folder("1", "Inbox", model::FolderKind::Inbox, 2);
  const auto sent = add_folder("2", "Sent", model::FolderKind::Sent, 5);
  // This folder gets no sync state and must add nothing to the sums.
  add_folder("3", "Notes", model::FolderKind::User, 1);
  store::SyncState shrunk;
  // More done than the total, 5 of 3. The total is raised to 5 for the sum, so with the other
  // folder's 2 of 10 the account shows 5 + 2 = 7 of 5 + 10 = 15.
  shrunk.backfill_done = 5;
  shrunk.backfill_total = 3;
  ASSERT_TRUE(store::write_save_sync_state(st(), inbox, shrunk));
  store::SyncState partial;
  partial.backfill_done = 2;
  partial.backfill_total = 10;
  ASSERT_TRUE(store::write_save_sync_state(st(), sent, partial));

  auto status = run(engine->sync_status());
  ASSERT_TRUE(status) << status.error().message;
  ASSERT_EQ(status->accounts.size(), 1u);
  EXPECT_EQ(status->accounts[0].account_id, account);
  EXPECT_EQ(status->accounts[0].backfill_done, 7u);
  EXPECT_EQ(status->accounts[0].backfill_total, 15u) << "5 of 3 counts as 5 of 5";
  EXPECT_EQ(status->accounts[0].outbox_pending, 0u);
  // The value is 2^31, one more than a signed 32-bit integer can hold.
  EXPECT_EQ(status->cache_budget, std::optional<std::uint64_t>(2147483648u));
}

TEST_F(AccountOps, SettingsAndAbout) {
  FakeEas server(&refuse_all);
  start(server.url());
  // The fixture stored settings; a fresh app database reads as the defaults.
  ASSERT_TRUE(engine->stores().app_db().set_setting("settings", "not json"));
  // A stored value that does not parse gives the defaults, not an error.
  EXPECT_EQ(settings(), model::Settings::defaults());

  auto about = run(engine->app_about());
  ASSERT_TRUE(about) << about.error().message;
  EXPECT_EQ(about->os, "linux");
  EXPECT_EQ(about->app_version, "0.1.2");
  EXPECT_EQ(about->git_commit, "unknown");
  EXPECT_EQ(about->eas_protocol_version, "14.1");
  ASSERT_TRUE(about->server);
  EXPECT_EQ(about->server->url, server.url());
  EXPECT_EQ(about->server->version, std::nullopt);
}

// saved_at starts at 1 so that a larger value in the saved draft proves the engine replaced it.
model::PimDraft draft(std::string key, std::string payload, std::optional<std::int64_t> account = std::nullopt) {
  model::PimDraft d;
  d.key = std::move(key);
  d.kind = model::PimDraftKind::Contact;
  d.account_id = account;
  d.payload = std::move(payload);
  d.saved_at = 1;  // the engine sets its own
  return d;
}

TEST_F(AccountOps, PimDraftsKeepOnePerKeyNewestFirst) {
  FakeEas server(&refuse_all);
  start(server.url());
  // Drafts live together in store 0 under one key, whatever account a draft names.
  auto local = *engine->stores().get(0);
  EXPECT_TRUE(run(engine->pim_draft_list()).value().empty());

  auto a = run(engine->pim_draft_save(draft("a", "{\"first\":1}", 3))).value();
  EXPECT_GT(a.saved_at, 1);
  // The pauses keep the save times apart; without them the strict comparison and the newest-first
  // order could meet equal times.
  std::this_thread::sleep_for(5ms);
  auto b = run(engine->pim_draft_save(draft("b", "b1"))).value();
  std::this_thread::sleep_for(5ms);
  auto a2 = run(engine->pim_draft_save(draft("a", "second", 3))).value();
  EXPECT_GT(a2.saved_at, a.saved_at);
  auto list = run(engine->pim_draft_list()).value();
  // Three saves leave two drafts: the second save of "a" replaces the first and moves it ahead of
  // "b".
  EXPECT_EQ(list, (std::vector<model::PimDraft>{a2, b}));
  EXPECT_EQ(list[1].account_id, std::nullopt);
  // An absent account is written as an explicit null, not left out.
  EXPECT_NE(store::kv_get(*local, kPimDraftsKey).value()->find("\"account_id\":null"), std::string::npos);

  // Deleting an unknown key succeeds and changes nothing.
  ASSERT_TRUE(run(engine->pim_draft_delete("missing")));
  EXPECT_EQ(run(engine->pim_draft_list()).value().size(), 2u);
  ASSERT_TRUE(run(engine->pim_draft_delete("a")));
  EXPECT_EQ(run(engine->pim_draft_list()).value(), std::vector<model::PimDraft>{b});

  ASSERT_TRUE(store::kv_set(*local, std::string(kPimDraftsKey), "[1,2"));
  EXPECT_TRUE(run(engine->pim_draft_list()).value().empty()) << "garbage reads as no drafts";
  // Saving over the unreadable value starts a new list, so only "c" is there and "b" is gone.
  auto c = run(engine->pim_draft_save(draft("c", "c1"))).value();
  EXPECT_EQ(run(engine->pim_draft_list()).value(), std::vector<model::PimDraft>{c});
}

// All drafts share one stored value, so a save has to read the list, change it and write it back.
// If two saves overlapped, the later write would drop the other's draft and the count would fall
// below 20.
TEST_F(AccountOps, ConcurrentPimDraftSavesAreAllKept) {
  FakeEas server(&refuse_all);
  start(server.url());
  std::vector<std::thread> savers;
  for (int i = 0; i < 20; ++i) {
    // i is captured by value because the loop changes it while the threads run.
    savers.emplace_back([&, i] {
      // Each thread drives its save on its own io_context, so the saves really compete instead of
      // queueing on one loop.
      boost::asio::io_context io;
      EXPECT_TRUE(morvane::testing::run_on(io, engine->pim_draft_save(draft("k" + std::to_string(i), "p"))));
    });
  }
  for (auto& t : savers) t.join();
  EXPECT_EQ(run(engine->pim_draft_list()).value().size(), 20u);
}

}  // namespace
}  // namespace morvane::engine::testing
