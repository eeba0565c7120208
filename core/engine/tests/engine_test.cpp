/*
 * Starts the engine inside the test process on a temporary data folder and checks what it does
 * through its runtimes, its event receivers, sync_status and the trace sink. The fixture writes
 * accounts and settings into the store first, because the engine reads them when it starts;
 * passwords sit in a secret store that test and engine share, so one added later is seen too. Two
 * secret stores of the file's own block, fail or lock on demand, to time the keyring against
 * start, shutdown and removal. Tests subscribe before the action they watch, and shut the engine
 * down before letting it go. The two table tests of error texts need no engine.
 */
#include "morvane/engine/engine.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "morvane/eas/error.hpp"
#include "morvane/runtime/trace.hpp"
#include "morvane/store/app_db.hpp"
#include "morvane/store/drafts.hpp"
#include "morvane/store/folders.hpp"
#include "morvane/store/open.hpp"
#include "morvane/store/sqlite.hpp"
#include "morvane/testing/run.hpp"
#include "morvane/testing/temp_dir.hpp"

#include "errors.hpp"
#include "lanes/account_runtime.hpp"
#include "lanes/lanes.hpp"

namespace morvane::engine {
namespace {

using model::AppError;
using model::ErrorKind;
using namespace std::chrono_literals;

// Collects the trace events while it lives.
class TraceLog {
 public:
  // The sink captures this object, so events reach it just while it lives. It is made before the
  // engine in the tests that use it, so the traces of the start itself are caught, and as a local
  // declared earlier it is destroyed after the engine. The lock is needed because the engine
  // traces from its own threads while the test reads.
  TraceLog() {
    runtime::set_trace_sink([this](const runtime::TraceEvent& ev) {
      std::lock_guard lock(mu_);
      events_.push_back(ev);
    });
  }
  ~TraceLog() { runtime::set_trace_sink({}); }
  // Returns copies taken under the lock, so the caller can walk them while other threads go on
  // tracing. The prefix must stand at the very start of the message; an empty prefix matches every
  // event, which the outbox test uses to get the whole log.
  std::vector<runtime::TraceEvent> with_prefix(std::string_view prefix) const {
    std::lock_guard lock(mu_);
    std::vector<runtime::TraceEvent> out;
    for (const auto& e : events_) {
      if (e.message.rfind(prefix, 0) == 0) out.push_back(e);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<runtime::TraceEvent> events_;
};

// Gives the value of the first field with that name. An absent field gives an empty string, so
// comparing with a real id also fails when the field was not traced at all.
std::string field(const runtime::TraceEvent& ev, std::string_view name) {
  for (const auto& [k, v] : ev.fields) {
    if (k == name) return v;
  }
  return {};
}

// A data folder with stored accounts, and the engine configuration over it.
class EngineTest : public ::testing::Test {
 protected:
  // Opens the application database just for this call, so it is closed again before the engine
  // opens the folder. No password is stored here: a test that wants the account to start must put
  // one into `secrets` under the returned id. The server address is on the loopback interface, so
  // no test depends on the network.
  std::int64_t add_account(std::string email,
                           std::optional<model::ImapSettings> imap = std::nullopt,
                           std::string protocol_version = "") {
    auto db = store::AppDb::open(dir.path());
    EXPECT_TRUE(db) << db.error().message;
    model::Account a;
    a.email = std::move(email);
    a.server_url = "https://127.0.0.1:9/Microsoft-Server-ActiveSync";
    a.protocol_version = std::move(protocol_version);
    a.imap = std::move(imap);
    auto id = (*db)->add_account(a, std::nullopt);
    EXPECT_TRUE(id) << id.error().message;
    return *id;
  }
  // Call it before the engine starts. An ASSERT in a helper ends the helper and not the calling
  // test, so a failure here is recorded while the test runs on.
  void store_settings(std::uint32_t max_server_requests) {
    auto db = store::AppDb::open(dir.path());
    ASSERT_TRUE(db);
    model::Settings s;
    s.max_server_requests = max_server_requests;
    ASSERT_TRUE((*db)->save_settings(s));
  }
  // Runs statements on a database behind the engine's back, to break it.
  static void damage(const std::filesystem::path& db, std::string_view sql) {
    auto conn = store::open_connection(db);
    ASSERT_TRUE(conn) << conn.error().message;
    ASSERT_TRUE(conn->exec(sql));
  }
  // The secret store is shared and not copied: a password the test sets after the start is found
  // by the next read of the engine.
  EngineConfig config() {
    EngineConfig c;
    c.data_dir = dir.path();
    c.app_version = "0.1.2";
    c.git_commit = "unknown";
    c.secrets = secrets;
    return c;
  }
  // An engine on `folder` whose keyring holds its answers back; tasks not started.
  EngineConfig held_config(const std::filesystem::path& folder, std::shared_ptr<SecretStore> held) {
    // The short secret_wait makes the start give up on a blocked keyring after 50 ms, so these
    // tests reach the waiting state quickly. With start_tasks off, the runtime that appears later
    // does no work of its own that would change the account's state.
    EngineConfig c = config();
    c.data_dir = folder;
    c.secrets = std::move(held);
    c.start_tasks = false;
    c.secret_wait = 50ms;
    return c;
  }
  // Returns null after a failed start, with the failure already recorded, which is why callers
  // assert the pointer before using it. With TaskStart::held the runtimes exist but their tasks
  // wait for release_tasks.
  std::shared_ptr<Engine> start(TaskStart tasks = TaskStart::now) {
    auto e = Engine::start(config(), tasks);
    EXPECT_TRUE(e) << e.error().message;
    return e ? *e : nullptr;
  }

  testing::TempDir dir{"morvane-engine"};
  std::shared_ptr<MemorySecrets> secrets = std::make_shared<MemorySecrets>();
};

TEST_F(EngineTest, WithNoAccountsItStartsAndRunsNoTask) {
  auto engine = start();
  ASSERT_TRUE(engine);
  EXPECT_TRUE(engine->runtimes().empty());
  EXPECT_EQ(engine->runtime(1).error(), account_not_found(1));
  engine->shutdown();
}

// The account without a password has the lower id and is stored first, so the test also shows that
// a failed account does not end the start of those after it. The reason goes to the trace, while
// runtime() just answers that the account is not found.
TEST_F(EngineTest, AnAccountWithoutPasswordIsTracedAndLeftOutWhileTheOthersStart) {
  auto missing = add_account("a@example.com");
  auto present = add_account("b@example.com");
  ASSERT_TRUE(secrets->set(present, "pw-b"));
  TraceLog log;
  auto engine = start();
  ASSERT_TRUE(engine);

  auto traced = log.with_prefix("account not started: ");
  ASSERT_EQ(traced.size(), 1u);
  EXPECT_EQ(traced[0].message, "account not started: no password in the keychain for this account");
  EXPECT_EQ(traced[0].level, runtime::TraceLevel::Warn);
  EXPECT_EQ(field(traced[0], "account"), std::to_string(missing));
  EXPECT_EQ(engine->runtime(missing).error(),
            AppError::make(ErrorKind::Notfound, "account " + std::to_string(missing)));
  ASSERT_TRUE(engine->runtime(present));
  EXPECT_EQ((*engine->runtime(present))->account_id, present);
  engine->shutdown();
}

// The event emitted before subscribe is not counted against the receiver. Of the 1100 that follow,
// 76 are reported lost, so 1024 were kept: numbers 0 to 75 are gone and the next one received is
// number 76. The loss is reported once, as an error, and reading then goes on with the oldest
// event still held.
TEST_F(EngineTest, AReceiverThatFallsBehindIsToldHowManyEventsItLost) {
  auto engine = start();
  ASSERT_TRUE(engine);
  engine->emit(backend::FoldersChanged{99});  // nobody listens: dropped
  auto rx = engine->subscribe();
  for (std::int64_t i = 0; i < 1100; ++i) engine->emit(backend::FolderChanged{1, i});
  auto first = rx.try_recv();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), (runtime::RecvError{runtime::RecvError::Lagged, 76}));
  auto next = rx.try_recv();
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, backend::CoreEvent(backend::FolderChanged{1, 76}));
  engine->shutdown();
}

// A secret store that fails, or answers only when let go (a locked keyring asking for its
// password, or one that hangs).
class HeldSecrets final : public SecretStore {
 public:
  // Blocks its caller until release(). The request is counted and announced first, so wait_asked()
  // can tell that a read is under way. Waiting on the condition variable gives up the mutex, which
  // lets release() and wait_asked() in meanwhile. A set error wins over the password, and neither
  // being set means that no password is stored.
  model::Result<std::optional<std::string>> get(std::int64_t) override {
    std::unique_lock lock(mu_);
    ++asked_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
    if (error_) return std::unexpected(*error_);
    return password_;
  }
  model::Result<void> set(std::int64_t, std::string_view) override { return {}; }
  model::Result<void> remove(std::int64_t) override { return {}; }
  // The release lasts: later reads return at once, it may come before the first read, and calling
  // it twice does no harm. Both directions share one condition variable, so notify_all is needed
  // to reach a blocked get() as well as a waiting test.
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Returns once a read has begun, even if it has finished since. Tests call it before acting on a
  // waiting account, so that they meet the pending read and not a moment before it.
  void wait_asked() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return asked_ > 0; });
  }
  // Tests fill these without taking the lock, so they must be set before the engine is started and
  // can call get().
  std::optional<std::string> password_;
  std::optional<AppError> error_;
  bool released_ = false;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int asked_ = 0;
};

// Gives a test several independent data folders below the fixture's one. A new folder has its own
// database and numbers its accounts from 1.
std::int64_t add_account_in(const std::filesystem::path& folder, std::string email) {
  auto db = store::AppDb::open(folder);
  EXPECT_TRUE(db) << db.error().message;
  model::Account a;
  a.email = std::move(email);
  a.server_url = "https://127.0.0.1:9/Microsoft-Server-ActiveSync";
  return (*db)->add_account(a, std::nullopt).value();
}

// Runs the sync_status coroutine to its end on an io_context of its own, so the test thread can
// simply wait for the answer. No value means that the account is not reported; a failed call gives
// no value too, but is also recorded as a test failure.
std::optional<model::AccountSyncStatus> status_of(Engine& engine, std::int64_t id) {
  boost::asio::io_context io;
  auto st = morvane::testing::run_on(io, engine.sync_status());
  EXPECT_TRUE(st) << st.error().message;
  if (!st) return std::nullopt;
  for (const auto& a : st->accounts) {
    if (a.account_id == id) return a;
  }
  return std::nullopt;
}

// An account that could not start is still in sync_status, with why: the window shows it
// instead of an account that silently has nothing.
TEST_F(EngineTest, AnAccountThatCannotStartReportsWhyUntilItStarts) {
  // One answer of the secret store and what the account must then report. A store_error stands for
  // a keyring that refused, which differs from a keyring that answered and had no password.
  struct Case {
    const char* what;
    std::optional<std::string> password;
    std::optional<AppError> store_error;
    model::AccountState state;
    std::optional<std::string> message;
  };
  const Case cases[] = {
      {"no password stored", std::nullopt, std::nullopt, model::AccountState::Error,
       "no password in the keychain for this account"},
      {"the keyring refuses", std::nullopt, AppError::make(ErrorKind::Io, "keychain: the collection is locked"),
       model::AccountState::Error, "keychain: the collection is locked"},
      {"the password is there", "pw", std::nullopt, model::AccountState::Idle, std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto folder = dir.path() / fmt::format("case-{}", ++n);
    const auto id = add_account_in(folder, "a@example.com");
    auto held = std::make_shared<HeldSecrets>();
    held->password_ = c.password;
    held->error_ = c.store_error;
    // Released before the start, so the read is answered at once: this test is about what the
    // answer leads to, not about waiting for it.
    held->release();
    auto cfg = config();
    cfg.data_dir = folder;
    cfg.secrets = held;
    cfg.start_tasks = false;
    auto engine = Engine::start(std::move(cfg)).value();
    auto st = status_of(*engine, id);
    ASSERT_TRUE(st) << "the account is missing from sync_status";
    EXPECT_EQ(st->state, c.state);
    EXPECT_EQ(st->message, c.message);
    engine->shutdown();
  }

  // Once it starts (here: the password given again), the reason goes.
  const auto id = add_account("b@example.com");
  // The second half uses the fixture's own folder and store, which still lack a password for this
  // account, so the first status is an error. The password is then added and the account started
  // by hand with its stored row, which is what must clear the reason.
  auto cfg = config();
  cfg.start_tasks = false;
  auto engine = Engine::start(std::move(cfg)).value();
  ASSERT_EQ(status_of(*engine, id)->state, model::AccountState::Error);
  ASSERT_TRUE(secrets->set(id, "pw"));
  auto db = store::AppDb::open(dir.path());
  auto rows = (*db)->list_accounts().value();
  ASSERT_TRUE(engine->start_account(rows.back().account, std::nullopt));
  auto st = status_of(*engine, id);
  ASSERT_TRUE(st);
  EXPECT_NE(st->state, model::AccountState::Error);
  EXPECT_EQ(st->message, std::nullopt);
  boost::asio::io_context io;
  ASSERT_TRUE(morvane::testing::run_on(io, engine->account_remove(id)));
  EXPECT_FALSE(status_of(*engine, id)) << "a removed account is not reported";
  engine->shutdown();
}

// The keyring asks for its password (or hangs): the start goes on without it, the account says
// it waits, and starts when the keyring answers; a shutdown meanwhile does not wait for it.
TEST_F(EngineTest, AKeyringThatDoesNotAnswerHoldsNeitherTheStartNorTheShutdown) {
  // Both passes reach the same waiting state. In the first the keyring answers and the account
  // starts; in the second it is still blocked when shutdown is called, which must return all the
  // same.
  for (const bool answers : {true, false}) {
    SCOPED_TRACE(answers ? "the keyring answers later" : "it never answers before the end");
    const auto folder = dir.path() / (answers ? "answers" : "silent");
    const auto id = add_account_in(folder, "a@example.com");
    auto held = std::make_shared<HeldSecrets>();
    held->password_ = "pw";
    auto cfg = held_config(folder, held);
    // A start that waited for the keyring would never return: the bound only catches that.
    auto starting = std::async(std::launch::async, [&] { return Engine::start(std::move(cfg)); });
    ASSERT_EQ(starting.wait_for(60s), std::future_status::ready) << "the start waits for the keyring";
    auto engine = starting.get().value();
    // The start has returned, and this makes sure that the read it left behind is really under
    // way. The account must now be Offline with the waiting text and must not have a runtime yet.
    held->wait_asked();
    auto st = status_of(*engine, id);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->state, model::AccountState::Offline);
    EXPECT_EQ(st->message, std::string(kWaitingForKeychain));
    EXPECT_FALSE(engine->runtime(id));
    if (answers) {
      // Subscribe before the release: the account may start right after it, and an event sent
      // while nobody listens is dropped.
      auto rx = engine->subscribe();
      held->release();
      std::optional<backend::CoreEvent> ev;
      // Polls for the first event for at most 60 seconds. The bound is just a safety net for a
      // start that does not come; normally the loop ends on the first event received.
      for (auto until = std::chrono::steady_clock::now() + 60s; !ev && std::chrono::steady_clock::now() < until;) {
        if (auto got = rx.try_recv()) {
          ev = std::move(*got);
        } else {
          std::this_thread::sleep_for(5ms);
        }
      }
      ASSERT_TRUE(ev) << "no word that the account started";
      EXPECT_EQ(*ev, backend::CoreEvent(backend::AccountStateChanged{id, model::AccountState::Idle, std::nullopt, std::nullopt}));
      EXPECT_TRUE(engine->runtime(id)) << "the account starts once the keyring answers";
      EXPECT_NE(status_of(*engine, id)->state, model::AccountState::Offline);
    }
    // Run on another thread so that a shutdown stuck behind the keyring shows as a failed bound.
    // In the silent pass get() is still blocked here, and the release after it is what lets that
    // read return; in the answering pass the second release changes nothing.
    auto stopping = std::async(std::launch::async, [&] { engine->shutdown(); });
    ASSERT_EQ(stopping.wait_for(60s), std::future_status::ready) << "the shutdown waits for the keyring";
    held->release();
  }
}

// An account removed while its start waits for the keyring is not started when the keyring
// answers: no runtime, no store folder, nothing in the sync status.
TEST_F(EngineTest, AnAccountRemovedWhileItsStartWaitsForTheKeyringStaysRemoved) {
  const auto folder = dir.path() / "removed";
  const auto id = add_account_in(folder, "a@example.com");
  auto held = std::make_shared<HeldSecrets>();
  held->password_ = "pw";
  auto engine = Engine::start(held_config(folder, held)).value();
  // Without this the removal could run before the keyring was asked, and the test would not cover
  // a password that arrives after its account is gone.
  held->wait_asked();
  ASSERT_TRUE(status_of(*engine, id)) << "the account says it waits";
  boost::asio::io_context io;
  ASSERT_TRUE(morvane::testing::run_on(io, engine->account_remove(id)));
  const auto store_folder = store::store_dir(folder, id);
  // The baseline for the later check: the folder is absent after the removal, so if it exists at
  // the end, the late answer made it.
  ASSERT_FALSE(std::filesystem::exists(store_folder));
  auto rx = engine->subscribe();
  held->release();
  // The answer is taken up on the keyring's thread: give it time to do what it would.
  for (int i = 0; i < 100 && !engine->runtime(id) && !rx.try_recv(); ++i) std::this_thread::sleep_for(10ms);
  // The loop above waits up to 100 times 10 ms, one second, and ends early if a runtime or an
  // event appears. This further pause gives a wrong start time to leave its other traces, such as
  // the store folder, before they are looked for.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(engine->runtime(id)) << "a runtime for the removed account";
  EXPECT_FALSE(std::filesystem::exists(store_folder)) << "its store folder made again";
  EXPECT_FALSE(status_of(*engine, id)) << "it is in the sync status";
  engine->shutdown();
}

// A keyring that can be locked and unlocked while the engine runs.
class LockableSecrets final : public SecretStore {
 public:
  // A locked keyring refuses before the read is counted, so `reads` covers just the reads that got
  // through, including those that found no password. Unlike get(), set() and remove() ignore the
  // lock, so a test can change passwords at any time.
  model::Result<std::optional<std::string>> get(std::int64_t id) override {
    if (locked) return std::unexpected(AppError::make(ErrorKind::Io, "keychain: the collection is locked"));
    ++reads;
    return held.get(id);
  }
  model::Result<void> set(std::int64_t id, std::string_view pw) override { return held.set(id, pw); }
  model::Result<void> remove(std::int64_t id) override { return held.remove(id); }
  // Atomic because the test changes and reads them while engine threads may be inside get().
  std::atomic<bool> locked = false;
  std::atomic<int> reads = 0;
  MemorySecrets held;
};

// Send/Receive tries again the start of an account that had no password to start with, once
// the keyring is unlocked or the password is back; an account that cannot start yet still says
// why, and one that runs is left running.
TEST_F(EngineTest, SendReceiveStartsAnAccountWhosePasswordWasMissingOnceItIsThere) {
  // `locked_at_start` chooses why the account could not start: the keyring refused, or it answered
  // without a password. `asked_for` chooses between a Send/Receive of one account and of all of
  // them.
  struct Case {
    const char* what;
    bool locked_at_start;
    std::optional<std::int64_t> asked_for;  // sync_now's account; absent: all
  };
  const Case cases[] = {
      {"no password at start, put back since", false, std::nullopt},
      {"the keyring was locked, unlocked since", true, std::nullopt},
      {"Send/Receive of that account alone", true, 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto folder = dir.path() / fmt::format("case-{}", ++n);
    const auto id = add_account_in(folder, "a@example.com");
    const auto running = add_account_in(folder, "b@example.com");
    // The third case names account 1 literally, so the account to be started must have been given
    // that id. The account that keeps running is added second for the same reason.
    ASSERT_EQ(id, 1);
    auto keys = std::make_shared<LockableSecrets>();
    ASSERT_TRUE(keys->set(running, "pw-b"));
    keys->locked = c.locked_at_start;
    auto cfg = config();
    cfg.data_dir = folder;
    cfg.secrets = keys;
    cfg.start_tasks = false;
    auto engine = Engine::start(std::move(cfg)).value();
    boost::asio::io_context io;
    // A keyring locked at the start stops both accounts. After unlocking, giving the second one
    // its password again starts it, so each case goes on from the same place: one account running
    // and one not.
    if (c.locked_at_start) {
      keys->locked = false;
      model::AccountUpdate again;  // the other account is given its password again
      again.id = running;
      again.password = "pw-b";
      ASSERT_TRUE(morvane::testing::run_on(io, engine->account_update(again)));
    }
    const auto before = engine->runtime(running);
    ASSERT_TRUE(before);
    ASSERT_FALSE(engine->runtime(id));

    // Still nothing to start with: it says so, and is tried again at the next Send/Receive.
    ASSERT_TRUE(morvane::testing::run_on(io, engine->sync_now(c.asked_for)));
    ASSERT_FALSE(engine->runtime(id));
    // In the locked cases the reason was another one at the start. Finding the missing password
    // named here shows that Send/Receive really asked the keyring again and did not just leave the
    // old text.
    ASSERT_EQ(status_of(*engine, id)->message, std::optional<std::string>("no password in the keychain for this account"));

    ASSERT_TRUE(keys->set(id, "pw-a"));
    // Taken after the password is back and before the start that uses it. The two calls of
    // sync_now that follow may add one read in total: the first starts the account, and the second
    // finds it running and has no need of its password. A read for the account that was running
    // already would show here as well.
    const int reads = keys->reads;
    ASSERT_TRUE(morvane::testing::run_on(io, engine->sync_now(c.asked_for)));
    auto rt = engine->runtime(id);
    ASSERT_TRUE(rt) << "Send/Receive did not start the account";
    EXPECT_EQ((*rt)->eas->config().password, "pw-a");
    EXPECT_NE(status_of(*engine, id)->state, model::AccountState::Error);
    // Compares the runtime pointers, so a restart would be noticed even if the new runtime had the
    // same settings.
    EXPECT_EQ(*engine->runtime(running), *before) << "a running account is not restarted";

    ASSERT_TRUE(morvane::testing::run_on(io, engine->sync_now(c.asked_for)));
    EXPECT_EQ(keys->reads, reads + 1) << "a started account's password is not read again";
    engine->shutdown();
  }
}

// `what` also becomes part of the test's name, so it may hold just letters, digits and
// underscores, without spaces.
struct PermitCase {
  const char* what;
  std::optional<std::uint32_t> stored;  // absent: the settings cannot be read
  std::size_t permits;
};

class EnginePermits : public EngineTest, public ::testing::WithParamInterface<PermitCase> {};

TEST_P(EnginePermits, ServerRequestPermitsFollowTheClampedSetting) {
  auto id = add_account("a@example.com");
  ASSERT_TRUE(secrets->set(id, "pw"));
  if (GetParam().stored) {
    store_settings(*GetParam().stored);
  } else {
    // Renaming the one table makes reading the settings fail while the account in the same
    // database stays readable, so the account still starts and its fallback can be seen.
    damage(dir.path() / "app.db", "ALTER TABLE settings RENAME TO settings_gone");
  }
  // Tasks held: a running push task would hold a permit of its own while the count is read.
  auto engine = start(TaskStart::held);
  ASSERT_TRUE(engine);
  auto rt = engine->runtime(id);
  ASSERT_TRUE(rt) << rt.error().message;
  // The number of permits and the connection limit of the ActiveSync client must agree, as both
  // come from the same setting.
  EXPECT_EQ((*rt)->request_permits.available(), GetParam().permits);
  EXPECT_EQ((*rt)->eas->config().max_connections, GetParam().permits);
  engine->shutdown();
}

// A stored value is brought into the range 1 to 8: 0 becomes 1, 20 becomes 8, and 5 stays 5.
// Settings that cannot be read give 3 and do not keep the account from starting.
INSTANTIATE_TEST_SUITE_P(Engine, EnginePermits,
                         ::testing::Values(PermitCase{"zero", 0, 1}, PermitCase{"twenty", 20, 8},
                                           PermitCase{"five", 5, 5},
                                           PermitCase{"unreadable", std::nullopt, 3}),
                         [](const auto& info) { return std::string(info.param.what); });

// Tasks are held so that the events seen come from the calls made here and not from a push task
// reporting its own state.
TEST_F(EngineTest, SetStateEmitsOnlyWhenTheStateOrItsTextChanges) {
  auto id = add_account("a@example.com");
  ASSERT_TRUE(secrets->set(id, "pw"));
  auto engine = start(TaskStart::held);
  ASSERT_TRUE(engine);
  auto rt = *engine->runtime(id);
  auto rx = engine->subscribe();
  // Takes out what has arrived so far, so each check sees just the events since the one before it.
  // The loop ends at the first receive without an event.
  auto drain = [&] {
    std::vector<backend::CoreEvent> out;
    while (auto ev = rx.try_recv()) out.push_back(*ev);
    return out;
  };
  using model::AccountState;
  rt->set_state(*engine, AccountState::Syncing, std::nullopt);
  rt->set_state(*engine, AccountState::Syncing, std::nullopt);
  EXPECT_EQ(drain(), (std::vector<backend::CoreEvent>{
                         backend::AccountStateChanged{id, AccountState::Syncing, std::nullopt, std::nullopt}}));
  EXPECT_FALSE(rt->status().last_sync);

  // The state stays Syncing, so the text alone decides: of these three calls the first and the
  // last change it, and the repeated "slow" between them sends nothing.
  rt->set_state(*engine, AccountState::Syncing, "slow");
  rt->set_state(*engine, AccountState::Syncing, "slow");
  rt->set_state(*engine, AccountState::Syncing, "slower");
  EXPECT_EQ(drain(), (std::vector<backend::CoreEvent>{
                         backend::AccountStateChanged{id, AccountState::Syncing, "slow", std::nullopt},
                         backend::AccountStateChanged{id, AccountState::Syncing, "slower", std::nullopt}}));

  // last_sync is stamped with the engine's real clock.
  auto before = now_ms();
  // Going to Pushing is what stamps last_sync; the calls with Syncing above left it unset. The
  // clock was read just before, so the stamp can be equal to it but not earlier.
  rt->set_state(*engine, AccountState::Pushing, std::nullopt);
  ASSERT_TRUE(rt->status().last_sync);
  EXPECT_GE(*rt->status().last_sync, before);
  EXPECT_EQ(rt->status().state, AccountState::Pushing);
  engine->shutdown();
}

// The failures an account meets, from the texts their layers give them, and what the user is
// told they are about.
TEST(AccountProblems, EachFailureIsToldByWhatItIsAbout) {
  using model::AccountProblem;
  using eas::EasError;
  using eas::HttpError;
  // Sends the protocol errors through from_eas first, so the table checks the text and kind given
  // by that step together with the sorting done by account_problem.
  const auto from = [](EasError e) { return eas::from_eas(e); };
  // The wording counts as well as the kind: "db: database disk image is malformed" and "db:
  // database or disk is full" are both Io errors, yet the first is Damaged and the second has no
  // problem of its own. Whoever rewords such a text in its layer must see that it is still
  // recognised. No value means that the message is shown for itself.
  const std::vector<std::pair<AppError, std::optional<AccountProblem>>> table = {
      {from(EasError::from_http({HttpError::Kind::Connect, "Connection refused"})), AccountProblem::Unreachable},
      {from(EasError::from_http({HttpError::Kind::Timeout, "Operation timed out"})), AccountProblem::Unreachable},
      {from(EasError::from_http({HttpError::Kind::Body, "Recv failure"})), AccountProblem::Unreachable},
      {from(EasError::Unauthorized{}), AccountProblem::Password},
      {from(EasError::from_http({HttpError::Kind::Untrusted,
                                 "the server's certificate is not trusted (SHA-256 AB:CD; self-signed "
                                 "certificate): add its CA with MORVANE_EXTRA_CA or to the system trust store"})),
       AccountProblem::Certificate},
      {from(EasError::from_http({HttpError::Kind::Untrusted, "the server's certificate has expired (SHA-256 AB)"})),
       AccountProblem::Certificate},
      {from(EasError::Wbxml{eas::WbxmlError::malformed("attributes are not used by EAS")}), AccountProblem::Unreadable},
      {from(EasError::Wbxml{eas::WbxmlError::unexpected_end()}), AccountProblem::Unreadable},
      {from(EasError::protocol("FolderSync response has no Status")), AccountProblem::Unreadable},
      {from(EasError::from_http({HttpError::Kind::TooLarge, "the answer is larger than 8 bytes"})),
       AccountProblem::Unreadable},
      {from(EasError::Forbidden{}), AccountProblem::Refused},
      {from(EasError::ProvisionRequired{}), AccountProblem::Refused},
      {from(EasError::http(500)), AccountProblem::Server},
      {from(EasError::status("FolderSync", 110)), AccountProblem::Server},
      {from(EasError::busy(std::nullopt)), AccountProblem::Server},
      {AppError::make(ErrorKind::Io, "db: database disk image is malformed"), AccountProblem::Damaged},
      {AppError::make(ErrorKind::Io, "db: file is not a database"), AccountProblem::Damaged},
      // Told by their own words: a full disk, a missing password, an unusable address.
      {AppError::make(ErrorKind::Io, "db: database or disk is full"), std::nullopt},
      {AppError::make(ErrorKind::Auth, "no password in the keychain for this account"), std::nullopt},
      {from(EasError::from_http({HttpError::Kind::Build, "bad URL"})), std::nullopt},
      {from(EasError::io(std::make_error_code(std::errc::no_space_on_device))), std::nullopt},
  };
  for (const auto& [error, expected] : table) {
    EXPECT_EQ(account_problem(error), expected) << error.to_string();
  }
}

// The store's and the IMAP layer's texts are told in plain words, what to do first and the
// technical text kept after them; the texts that are plain already stay as they are.
TEST(AccountMessage, TechnicalTextsBecomePlainWordsWithTheTextKept) {
  using eas::EasError;
  const auto from = [](EasError e) { return eas::from_eas(e); };
  const std::string full = "the disk is full: free some space, then choose Send/Receive";
  // In the rewritten rows the plain words come first and the technical text follows in brackets,
  // so it can still be searched for. The disk-full rows tell the user what to do; the others say
  // that a retry follows. In the last group the text must come back unchanged.
  const std::vector<std::pair<AppError, std::string>> table = {
      {AppError::make(ErrorKind::Io, "db: database or disk is full"), full + " (db: database or disk is full)"},
      {from(EasError::io(std::make_error_code(std::errc::no_space_on_device))),
       full + " (" + from(EasError::io(std::make_error_code(std::errc::no_space_on_device))).message + ")"},
      {AppError::make(ErrorKind::Io, "db: attempt to write a readonly database"),
       "the account's local data could not be written: it is tried again shortly (db: attempt to write a readonly "
       "database)"},
      {AppError::make(ErrorKind::Network, "imap: connection closed mid-literal"),
       "the mail server closed the connection: it is tried again shortly (imap: connection closed mid-literal)"},
      {from(EasError::ProvisionRequired{}),
       "the server asks this device to accept its security policy again: it is tried again shortly (the server "
       "requires provisioning)"},
      // Told by their reason, or plain already.
      {AppError::make(ErrorKind::Io, "db: database disk image is malformed"), "db: database disk image is malformed"},
      {from(EasError::Forbidden{}), from(EasError::Forbidden{}).message},
      {from(EasError::RemoteWipe{}), from(EasError::RemoteWipe{}).message},
      {from(EasError::status("FolderSync", 110)), from(EasError::status("FolderSync", 110)).message},
      {AppError::make(ErrorKind::Auth, "no password in the keychain for this account"),
       "no password in the keychain for this account"},
  };
  for (const auto& [error, expected] : table) {
    EXPECT_EQ(model::plain_message(error, model::Retry::by_itself), expected) << error.to_string();
  }
}

TEST_F(EngineTest, AFailureIsReportedWithItsReasonAndASuccessClearsIt) {
  auto id = add_account("a@example.com");
  ASSERT_TRUE(secrets->set(id, "pw"));
  auto engine = start(TaskStart::held);
  ASSERT_TRUE(engine);
  auto rt = *engine->runtime(id);
  auto rx = engine->subscribe();
  using model::AccountProblem;
  using model::AccountState;
  const AppError refused = eas::from_eas(eas::EasError::Unauthorized{});
  const AppError down = AppError::make(ErrorKind::Network, "network: could not connect: refused");
  // Four calls give three events, because the same failure reported twice is sent once. The error
  // decides the state: a refused login is Error with the Password problem, while a network failure
  // is Offline and Unreachable. The change to Pushing then clears both the text and the problem.
  rt->set_failed(*engine, refused);
  rt->set_failed(*engine, refused);
  rt->set_failed(*engine, down);
  rt->set_state(*engine, AccountState::Pushing, std::nullopt);
  std::vector<backend::CoreEvent> got;
  while (auto ev = rx.try_recv()) got.push_back(*ev);
  EXPECT_EQ(got, (std::vector<backend::CoreEvent>{
                     backend::AccountStateChanged{id, AccountState::Error, refused.message, AccountProblem::Password},
                     backend::AccountStateChanged{id, AccountState::Offline, down.message, AccountProblem::Unreachable},
                     backend::AccountStateChanged{id, AccountState::Pushing, std::nullopt, std::nullopt}}));
  EXPECT_EQ(rt->status().reason, std::nullopt);
  engine->shutdown();
}

TEST_F(EngineTest, TheDeviceIdSurvivesARestartAndAnUnreadableOneRefusesTheAccount) {
  auto a = add_account("a@example.com");
  auto b = add_account("b@example.com");
  ASSERT_TRUE(secrets->set(a, "pw-a"));
  ASSERT_TRUE(secrets->set(b, "pw-b"));
  std::string first;
  {
    auto engine = start();
    ASSERT_TRUE(engine);
    first = (*engine->runtime(a))->eas->config().device_id;
    // 27 characters are the 7 of "MORVANE", 16 in the middle and 4 hexadecimal digits of the
    // account id, which start at position 23; account 1 ends in 0001. The check of the character
    // set below therefore allows the letters of the prefix besides the hexadecimal digits.
    ASSERT_EQ(first.size(), 27u);
    EXPECT_EQ(first.substr(0, 7), "MORVANE");
    EXPECT_EQ(first.substr(23), fmt::format("{:04X}", a));
    EXPECT_EQ(first.find_first_not_of("MORVANE0123456789ABCDEF"), std::string::npos);
    // The id must be in the account's own store and not just in memory, since the next start takes
    // it from there.
    auto stored = store::kv_get(*(*engine->runtime(a))->store, "device_id");
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(**stored, first);
    EXPECT_NE((*engine->runtime(b))->eas->config().device_id, first);
    engine->shutdown();
  }
  {
    auto engine = start();
    ASSERT_TRUE(engine);
    EXPECT_EQ((*engine->runtime(a))->eas->config().device_id, first);
    engine->shutdown();
  }
  // The key/value table is gone: the read fails, and a new id must not replace the old one.
  damage(store::store_dir(dir.path(), a) / "account.db", "ALTER TABLE kv RENAME TO kv_gone");
  // Made after the two good runs, so it holds the traces of the third start alone. The other
  // account must still start, and the traced reason must name the table that could not be read.
  TraceLog log;
  auto engine = start();
  ASSERT_TRUE(engine);
  EXPECT_FALSE(engine->runtime(a));
  EXPECT_TRUE(engine->runtime(b));
  auto traced = log.with_prefix("account not started: ");
  ASSERT_EQ(traced.size(), 1u);
  EXPECT_EQ(field(traced[0], "account"), std::to_string(a));
  EXPECT_NE(traced[0].message.find("kv"), std::string::npos) << traced[0].message;
  engine->shutdown();
}

TEST_F(EngineTest, TheRuntimeFollowsTheStoredAccount) {
  model::ImapSettings empty_user{true, "127.0.0.1", 1993, std::string(), std::nullopt};
  model::ImapSettings disabled{false, "127.0.0.1", 1993, std::nullopt, std::nullopt};
  auto with_imap = add_account("imap@example.com", empty_user, "16.1");
  auto without = add_account("plain@example.com", disabled);
  for (auto id : {with_imap, without}) ASSERT_TRUE(secrets->set(id, "pw"));
  auto engine = start();
  ASSERT_TRUE(engine);
  auto a = *engine->runtime(with_imap);
  ASSERT_TRUE(a->imap);
  EXPECT_EQ(a->imap->config().username, "") << "an empty IMAP user name is used as it is";
  EXPECT_EQ(a->imap->config().port, 1993);
  EXPECT_EQ(a->imap->config().read_timeout, 300s);
  EXPECT_EQ(a->eas->protocol_version(), "16.1");
  EXPECT_EQ(a->eas->config().user, "imap@example.com");
  EXPECT_EQ(a->eas->config().user_agent, "Morvane/0.1.2");
  EXPECT_EQ(a->eas->config().device_type, "Morvane");
  // An account has a push task and an outbox task, and an enabled IMAP channel adds a third. The
  // count is taken right after the start, so the tasks must be counted as running before start
  // returns.
  EXPECT_EQ(a->tasks()->running(), 3u) << "push, IMAP sync and outbox";

  auto b = *engine->runtime(without);
  EXPECT_FALSE(b->imap) << "a disabled IMAP channel makes none";
  // No protocol version was passed for this account, and 14.1 is what its client then uses; the
  // other account keeps the 16.1 stored with it.
  EXPECT_EQ(b->eas->protocol_version(), "14.1");
  EXPECT_EQ(b->tasks()->running(), 2u) << "push and outbox";
  // Asking twice for the same folder must give the same lock, or two holders would not exclude
  // each other. Another folder gets its own, so work on one does not hold up the other.
  EXPECT_EQ(b->folder_lock(5), b->folder_lock(5));
  EXPECT_NE(b->folder_lock(5), b->folder_lock(6));
  engine->shutdown();
}

TEST_F(EngineTest, HeldTasksStartOnlyWhenReleasedSoTheFirstSubscriberMissesNothing) {
  auto id = add_account("a@example.com");
  ASSERT_TRUE(secrets->set(id, "pw"));
  auto engine = start(TaskStart::held);
  ASSERT_TRUE(engine);
  auto rt = *engine->runtime(id);
  // The runtime is already there, with no task running. That gap is where a subscriber can be
  // added before the tasks send their first events.
  EXPECT_EQ(rt->tasks()->running(), 0u);
  auto rx = engine->subscribe();
  engine->release_tasks();
  EXPECT_EQ(rt->tasks()->running(), 2u);
  engine->release_tasks();  // once only
  EXPECT_EQ(rt->tasks()->running(), 2u);
  engine->shutdown();
  EXPECT_EQ(rt->tasks()->running(), 0u);
}

TEST_F(EngineTest, RestartingAnAccountEndsTheOldTasksBeforeTheNewOnesStart) {
  auto id = add_account("a@example.com");
  ASSERT_TRUE(secrets->set(id, "pw"));
  auto engine = start();
  ASSERT_TRUE(engine);
  // Holding the old runtime keeps it readable after the engine has replaced it, so the test can
  // check that it was ended.
  auto old = *engine->runtime(id);
  ASSERT_EQ(old->tasks()->running(), 2u);
  model::Account account;
  account.id = id;
  account.email = "a@example.com";
  account.server_url = "https://127.0.0.1:9/Microsoft-Server-ActiveSync";
  // Starting an account that already runs replaces it. When the call returns the old runtime must
  // be cancelled, have no task left and have its permits closed, all checked without waiting, so
  // old and new tasks do not work on the same store together. The device id stays the same.
  ASSERT_TRUE(engine->start_account(account, std::nullopt));
  EXPECT_TRUE(old->stop.is_cancelled());
  EXPECT_EQ(old->tasks()->running(), 0u);
  EXPECT_TRUE(old->request_permits.is_closed());
  auto fresh = *engine->runtime(id);
  EXPECT_NE(fresh, old);
  EXPECT_EQ(fresh->tasks()->running(), 2u);
  EXPECT_EQ(fresh->eas->config().device_id, old->eas->config().device_id);

  engine->stop_account(id);
  EXPECT_FALSE(engine->runtime(id));
  EXPECT_EQ(fresh->tasks()->running(), 0u);
  engine->shutdown();
}

// Lists the threads of this process by the names the kernel keeps under /proc, so it works on
// Linux only. Just the two prefixes count, which leaves out the test's own threads. A name that
// cannot be read, as when a thread ends meanwhile, stays empty and is not counted.
std::vector<std::string> engine_threads() {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(e.path() / "comm");
    std::string name;
    std::getline(in, name);
    if (name.rfind("morvane-", 0) == 0 || name.rfind("store-", 0) == 0) out.push_back(name);
  }
  return out;
}

// Also run under LeakSanitizer (the asan preset): the engine and its runtimes must be freed.
TEST_F(EngineTest, ShutdownEndsEveryTaskAndNoEngineThreadOutlivesTheEngine) {
  auto a = add_account("a@example.com");
  auto b = add_account("b@example.com",
                       model::ImapSettings{true, "127.0.0.1", 1993, std::nullopt, std::nullopt});
  ASSERT_TRUE(secrets->set(a, "pw-a"));
  ASSERT_TRUE(secrets->set(b, "pw-b"));
  // Declared outside the block so that they outlast the engine: the weak pointer tells whether
  // anything still owns it, and the trackers can be read after shutdown without keeping a runtime
  // alive.
  std::weak_ptr<Engine> weak;
  std::vector<std::shared_ptr<TaskTracker>> trackers;
  {
    auto engine = start();
    ASSERT_TRUE(engine);
    weak = engine;
    for (auto id : {a, b}) trackers.push_back((*engine->runtime(id))->tasks());
    // Two tasks for the first account and three for the one with IMAP make five.
    EXPECT_EQ(trackers[0]->running() + trackers[1]->running(), 5u);
    // Shows that the search does find the engine's threads while it runs; otherwise the empty list
    // expected at the end would prove nothing.
    EXPECT_FALSE(engine_threads().empty());
    engine->shutdown();
    EXPECT_EQ(trackers[0]->running() + trackers[1]->running(), 0u);
    EXPECT_TRUE(engine->runtimes().empty());
    // After shutdown a start is refused with an error, even for a blank account, so no new tasks
    // can appear behind the back of an engine that has ended.
    EXPECT_EQ(engine->start_account(model::Account{}, std::nullopt).error(),
              AppError::make(ErrorKind::Io, "engine dropped"));
  }
  EXPECT_TRUE(weak.expired()) << "a task still holds the engine";
  // Checked once the block has dropped the last handle of the test. A thread still listed here
  // would mean that the engine was destroyed without waiting for it to end.
  EXPECT_EQ(engine_threads(), std::vector<std::string>{});
}

// One attempt to send a queued mail is one line for the attempt and one for its outcome, each
// naming the account and the draft.
TEST_F(EngineTest, EachStepOfAnOutboxSendIsLoggedOnce) {
  auto a = add_account("a@example.com");
  ASSERT_TRUE(secrets->set(a, "pw-a"));
  TraceLog log;
  // Held so that the draft is in the queue before the outbox task first looks; the log is already
  // collecting by then.
  auto engine = start(TaskStart::held);
  ASSERT_TRUE(engine);
  auto rt = engine->runtime(a);
  ASSERT_TRUE(rt);
  model::Draft d;
  d.account_id = a;
  d.to = {model::Addr::make("Bob", "bob@example.com")};
  d.subject = "Greetings";
  d.text = "Hello Bob";
  auto queued = store::queue_draft(*(*rt)->store, d);
  ASSERT_TRUE(queued) << queued.error().message;
  const std::string draft = std::to_string(queued->draft_id);
  engine->release_tasks();
  // The server's address refuses connections: the attempt fails and is retried later.
  const auto of_draft = [&] {
    std::vector<runtime::TraceEvent> out;
    // The empty prefix takes every event, and the draft field then picks out those of this mail,
    // whichever part of the engine traced them.
    for (const auto& e : log.with_prefix("")) {
      if (field(e, "draft") == draft) out.push_back(e);
    }
    return out;
  };
  const auto named = [](const std::vector<runtime::TraceEvent>& events, std::string_view word) {
    return std::count_if(events.begin(), events.end(), [&](const runtime::TraceEvent& e) {
      return e.message.find(word) != std::string::npos;
    });
  };
  const auto until = std::chrono::steady_clock::now() + 60s;
  // Waits for the outcome line, at most 60 seconds. If it does not come, the counts below fail and
  // print the lines that did.
  while (named(of_draft(), "not sent") == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  // Shut down before the lines are collected, so no task can add another one between the two
  // counts. The failed attempt would be retried later, and the test relies on ending before that.
  engine->shutdown();
  const auto lines = of_draft();
  std::string all;
  for (const auto& e : lines) all += e.target + ": " + e.message + "\n";
  EXPECT_EQ(named(lines, "sending"), 1) << all;
  EXPECT_EQ(named(lines, "not sent"), 1) << all;
  for (const auto& e : lines) EXPECT_EQ(field(e, "account"), std::to_string(a)) << e.message;
}

}  // namespace
}  // namespace morvane::engine
