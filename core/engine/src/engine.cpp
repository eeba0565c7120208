/*
 * Brings up the mail accounts of one data folder, runs their tasks and takes them down again.
 * Engine::start opens the stores and lanes and passes the account rows to start_accounts; from
 * there each account goes through start_with_password into build_runtime, which registers a
 * runtime in accounts_, and spawn_tasks puts its coroutines on the lanes. unstarted_ keeps the
 * reason for an account that could not start, unless the engine was shut down or the account
 * removed. accounts_mu_ guards these maps and the shutdown flag and is let go before events are
 * sent or tasks waited for, while lifecycle_mu_ is held over a whole build. Running tasks own the
 * engine through a shared pointer, so the destructor cannot run until they have ended.
 */
#include "morvane/engine/engine.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "morvane/runtime/trace.hpp"
#include "morvane/store/open.hpp"
#include "morvane/store/options.hpp"

#include "activesync/outbox.hpp"
#include "errors.hpp"
#include "lanes/account_runtime.hpp"
#include "lanes/account_tasks.hpp"
#include "lanes/lanes.hpp"

namespace morvane::engine {

namespace asio = boost::asio;
using model::AppError;
using model::ErrorKind;

namespace {

constexpr std::string_view kTarget = "engine";

// The wording of this and the next error matters: start_with_password recognises both by message,
// so another start failure with the same text would go unreported.
AppError engine_dropped() { return AppError::make(ErrorKind::Io, "engine dropped"); }
AppError account_removed() { return AppError::not_found("the account was removed"); }

// Runs one account task; the references it was given are gone before the tracker hears of its
// end, so a waiter that has heard of every end holds the last references itself.
asio::awaitable<void> run_account_task(AccountTask task, std::shared_ptr<Engine> engine,
                                       std::shared_ptr<AccountRuntime> rt,
                                       std::shared_ptr<TaskTracker> tracker) {
  // A destructor does the reporting so that the end is counted when the task throws as well; a
  // missed end would make every later wait_idle on this tracker run to its deadline.
  struct Ended {
    std::shared_ptr<TaskTracker> tracker;
    ~Ended() { tracker->ended(); }
  } ended{std::move(tracker)};
  // Moved, not copied: the parameters are left empty, so this frame keeps neither the engine nor
  // the runtime alive once the task has finished.
  co_await task(std::move(engine), std::move(rt));
}

// The outbox task with the default sender; its pass logs each attempt and its outcome.
asio::awaitable<void> sending_outbox_task(std::shared_ptr<Engine> engine, std::shared_ptr<AccountRuntime> rt) {
  // Default dependencies, filled in here so that the function has the two-argument shape of an
  // AccountTask and spawn_tasks can pass it like the others.
  OutboxDeps deps;
  auto task = run_outbox_task(std::move(engine), std::move(rt), std::move(deps));
  co_await std::move(task);
}

}  // namespace

model::Result<std::shared_ptr<Engine>> Engine::start(EngineConfig config, TaskStart tasks) {
  // Checked first because the secret store is dereferenced a few lines down and again for each
  // password read.
  if (!config.secrets) return std::unexpected(AppError::invalid("engine: no secret store"));
  auto stores = store::Stores::open_all(config.data_dir, store::StoreOptions{});
  if (!stores) return std::unexpected(std::move(stores.error()));
  // Has to come after the stores are open, which supply both values, and before start_accounts
  // reads the first password.
  config.secrets->use_data_folder((*stores)->app_db().data_folder_id(), (*stores)->app_db().untagged_keyring_upto());
  // Where answers past the memory budget wait; without it such answers fail, and are retried.
  if (auto made = store::create_private_dirs(config.data_dir / "tmp"); !made) {
    runtime::trace(runtime::TraceLevel::Warn, kTarget,
                   fmt::format("no folder for temporary files: {}", made.error().message), {});
  }
  auto lanes = Lanes::build();
  if (!lanes) return std::unexpected(std::move(lanes.error()));
  auto fonts =
      std::make_shared<const sanitize::FontMap>(sanitize::FontMap::load(config.fontmap_path));

  // Must be owned by a shared_ptr, since spawn_tasks calls shared_from_this. config, the stores
  // and the lanes are moved from here on; use the engine's members instead.
  auto engine = std::make_shared<Engine>(Token{}, std::move(config), std::move(*stores),
                                         std::move(*lanes), std::move(fonts), tasks);
  auto accounts = engine->stores_->app_db().list_accounts();
  if (!accounts) {
    engine->shutdown();
    return std::unexpected(std::move(accounts.error()));
  }
  start_accounts(engine, std::move(*accounts));
  return engine;
}

namespace {

void trace_not_started(std::int64_t id, const model::Result<void>& r) {
  if (r) return;
  runtime::trace(runtime::TraceLevel::Warn, kTarget, fmt::format("account not started: {}", r.error().message),
                 {{"account", std::to_string(id)}});
}

}  // namespace

// The passwords come from one thread of their own, one account after another (a locked
// keyring asks once): a keyring that asks for its password or hangs holds neither the start
// nor the window. What is read within secret_wait starts here, as before; the rest starts on
// that thread when the keyring answers, and says meanwhile that it waits.
void Engine::start_accounts(const std::shared_ptr<Engine>& engine, std::vector<store::AccountRow> rows) {
  if (rows.empty()) return;
  // Shared by this function and the reader thread, and owned by both, because the thread may still
  // be blocked in the keyring long after this function has returned.
  struct Reads {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<store::AccountRow> rows;  // not changed once the reader runs
    std::vector<model::Result<std::optional<std::string>>> passwords;  // under mu
    bool given_up = false;  // under mu: the reader starts the rest itself
  };
  auto reads = std::make_shared<Reads>();
  reads->rows = std::move(rows);
  // Holds the engine only weakly, so a keyring that never answers does not keep it alive; the
  // secret store is held strongly because it is used without the engine.
  auto reader = [reads, secrets = engine->config_.secrets, weak = std::weak_ptr<Engine>(engine)] {
    pthread_setname_np(pthread_self(), "secret-read");
    for (const auto& row : reads->rows) {
      auto password = secrets->get(row.account.id);
      {
        std::lock_guard lock(reads->mu);
        // given_up is tested under the same lock that sets it, so each password goes exactly one
        // way: into the list for the caller to start, or straight to a start on this thread.
        // Entries are pushed in row order, so passwords[i] belongs to rows[i].
        if (!reads->given_up) {
          reads->passwords.push_back(std::move(password));
          reads->cv.notify_all();
          continue;
        }
      }
      auto e = weak.lock();
      if (!e) return;
      trace_not_started(row.account.id, e->start_with_password(row.account, row.username, std::move(password)));
    }
  };
  try {
    std::thread(reader).detach();
  } catch (const std::system_error&) {
    // Runs on the caller with given_up still false, so every password lands in the list and the
    // wait below finds its condition met at once.
    reader();  // no thread to be had: read here
  }
  std::size_t ready = 0;
  {
    std::unique_lock lock(reads->mu);
    reads->cv.wait_for(lock, engine->config_.secret_wait,
                       [&] { return reads->passwords.size() == reads->rows.size(); });
    // From here on the reader appends nothing more, which fixes the split: with three rows and one
    // answer in time, ready is 1, row 0 is started below, and rows 1 and 2 are shown as waiting
    // and left to the reader.
    reads->given_up = true;
    ready = reads->passwords.size();
    // Said before the reader can start them, so that a late answer is never overwritten.
    for (std::size_t i = ready; i < reads->rows.size(); ++i) {
      const std::int64_t id = reads->rows[i].account.id;
      runtime::trace(runtime::TraceLevel::Info, kTarget, std::string(kWaitingForKeychain),
                     {{"account", std::to_string(id)}});
      engine->set_unstarted(id, model::AccountState::Offline, std::string(kWaitingForKeychain));
    }
  }
  // Reads the list without the lock; that holds because given_up stops the reader from touching it
  // again. The starts stay outside the lock so that the reader can go on meanwhile.
  for (std::size_t i = 0; i < ready; ++i) {
    const auto& row = reads->rows[i];
    trace_not_started(row.account.id,
                      engine->start_with_password(row.account, row.username, std::move(reads->passwords[i])));
  }
}

// answers_ is built from config_, not from the moved-from parameter, so config_ must stay declared
// ahead of answers_ in the class.
Engine::Engine(Token, EngineConfig config, std::shared_ptr<store::Stores> stores,
               std::shared_ptr<Lanes> lanes, std::shared_ptr<const sanitize::FontMap> fonts,
               TaskStart tasks)
    : config_(std::move(config)),
      stores_(std::move(stores)),
      lanes_(std::move(lanes)),
      fonts_(std::move(fonts)),
      answers_(std::make_shared<eas::AnswerBudget>(config_.answer_memory, config_.data_dir / "tmp")),
      tasks_held_(tasks == TaskStart::held) {}

Engine::~Engine() {
  // The runtimes (clients bound to lane executors) before the lanes; the lanes off their own
  // threads.
  accounts_.clear();
  held_.clear();
  Lanes::release(std::move(lanes_));
}

// Hands out a shared reference, so a caller can finish with the runtime even if stop_account or a
// restart takes it out of the map meanwhile.
model::Result<std::shared_ptr<AccountRuntime>> Engine::runtime(std::int64_t account_id) const {
  std::shared_lock lock(accounts_mu_);
  auto it = accounts_.find(account_id);
  if (it == accounts_.end()) return std::unexpected(account_not_found(account_id));
  return it->second;
}

// A snapshot: accounts started or stopped afterwards do not show in it, and the caller can walk it
// without holding the lock.
std::vector<std::shared_ptr<AccountRuntime>> Engine::runtimes() const {
  std::shared_lock lock(accounts_mu_);
  std::vector<std::shared_ptr<AccountRuntime>> out;
  out.reserve(accounts_.size());
  for (const auto& [id, rt] : accounts_) out.push_back(rt);
  return out;
}

void Engine::emit(backend::CoreEvent event) { events_.send(std::move(event)); }

morvane::runtime::BroadcastReceiver<backend::CoreEvent> Engine::subscribe() {
  return events_.subscribe();
}

// Reads the keyring on the calling thread and may block there. The shutdown test comes first to
// spare that read, and its lock is dropped before it; build_runtime tests again, as a shutdown can
// fall in between.
model::Result<void> Engine::start_account(const model::Account& account,
                                          std::optional<std::string> username) {
  {
    std::shared_lock lock(accounts_mu_);
    if (shut_down_) return std::unexpected(engine_dropped());
  }
  return start_with_password(account, std::move(username), config_.secrets->get(account.id));
}

model::Result<void> Engine::start_with_password(const model::Account& account, std::optional<std::string> username,
                                                model::Result<std::optional<std::string>> password) {
  // Without a password the next Send/Receive reads the keyring again: it may be unlocked, or
  // the password put back, by then.
  const bool no_password = !password || !*password;
  auto started = build_runtime(account, std::move(username), std::move(password));
  // A shut down engine or a removed account has nobody to show a state to, so these two errors are
  // only returned. Recording them would bring a removed account back into unstarted_.
  if (!started && started.error().message != engine_dropped().message &&
      started.error().message != account_removed().message) {
    if (no_password) {
      std::unique_lock lock(accounts_mu_);
      if (!shut_down_) password_retries_.insert(account.id);
    }
    set_unstarted(account.id, model::AccountState::Error, started.error().message, account_problem(started.error()));
  }
  return started;
}

// Records why an account is not running and announces it once: the same state, message and reason
// again send no event. After shutdown nothing is recorded or sent.
void Engine::set_unstarted(std::int64_t account_id, model::AccountState state, std::string message,
                           std::optional<model::AccountProblem> reason) {
  {
    std::unique_lock lock(accounts_mu_);
    if (shut_down_) return;
    auto& slot = unstarted_[account_id];
    if (slot.account_id == account_id && slot.state == state && slot.message == message && slot.reason == reason)
      return;
    slot = model::AccountSyncStatus{};
    slot.account_id = account_id;
    slot.state = state;
    slot.message = message;
    slot.reason = reason;
  }
  // Sent after the lock is released, so a receiver that calls back into the engine does not meet a
  // held accounts_mu_.
  emit(backend::AccountStateChanged{account_id, state, std::move(message), reason});
}

// Takes the marks away as it reads them, so two callers do not retry the same account; a retry
// that fails again for want of a password sets the mark anew. Without an id all marks are taken,
// otherwise at most the one asked for.
std::set<std::int64_t> Engine::take_password_retries(std::optional<std::int64_t> account_id) {
  std::unique_lock lock(accounts_mu_);
  std::set<std::int64_t> out;
  if (!account_id) {
    out.swap(password_retries_);
  } else if (password_retries_.erase(*account_id) > 0) {
    out.insert(*account_id);
  }
  return out;
}

std::vector<model::AccountSyncStatus> Engine::unstarted() const {
  std::shared_lock lock(accounts_mu_);
  std::vector<model::AccountSyncStatus> out;
  for (const auto& [id, status] : unstarted_) out.push_back(status);
  return out;
}

void Engine::forget_unstarted(std::int64_t account_id) {
  std::unique_lock lock(accounts_mu_);
  unstarted_.erase(account_id);
  password_retries_.erase(account_id);
}

// Builds everything for one account first and registers it last, so an error on the way leaves a
// runtime already registered for the account in place.
model::Result<void> Engine::build_runtime(const model::Account& account, std::optional<std::string> username,
                                          model::Result<std::optional<std::string>> password) {
  // Held to the end, including the wait for the old tasks, so two starts of one account cannot
  // overlap and run their tasks side by side. Starts of different accounts queue up here too.
  std::lock_guard lifecycle(lifecycle_mu_);
  {
    std::shared_lock lock(accounts_mu_);
    if (shut_down_) return std::unexpected(engine_dropped());
  }
  const std::int64_t id = account.id;
  // Removed while its start waited: nothing of it is made again.
  if (auto listed = stores_->app_db().list_accounts();
      listed && std::none_of(listed->begin(), listed->end(), [&](const store::AccountRow& r) { return r.account.id == id; })) {
    return std::unexpected(account_removed());
  }
  // Opened before the password is looked at, so a store error is reported ahead of a keyring
  // error.
  auto st = stores_->open_account(id);
  if (!st) return std::unexpected(std::move(st.error()));

  if (!password) return std::unexpected(std::move(password.error()));
  if (!*password)
    return std::unexpected(
        AppError::make(ErrorKind::Auth, "no password in the keychain for this account"));
  runtime::trace_credentials(username ? *username : account.email, **password);
  if (account.imap && account.imap->username) runtime::trace_credentials(*account.imap->username, **password);

  auto settings = stores_->app_db().settings();
  // Falls back to 3 when the settings cannot be read. The same number limits the client's
  // connections and is given to the runtime.
  const std::uint32_t permits = settings ? model::effective_max_server_requests(*settings) : 3;

  std::shared_ptr<ImapChannel> imap;
  if (account.imap && account.imap->enabled) {
    imap::ImapConnectConfig ic;
    ic.host = account.imap->host;
    ic.port = account.imap->port;
    // The most specific name wins: the IMAP user name, then the account's user name, then the
    // e-mail address.
    ic.username = account.imap->username ? *account.imap->username
                  : username             ? *username
                                         : account.email;
    // Copied here, because the ActiveSync configuration below moves the password out.
    ic.password = **password;
    ic.extra_ca_pem = config_.extra_ca;
    ic.tls_pin_sha256 = account.imap->tls_pin_sha256;
    ic.read_timeout = config_.imap_read_timeout;
    imap = std::make_shared<ImapChannel>(std::move(ic));
  }

  // The id is kept in the account's own store, and a start fails rather than going on without one.
  auto device_id = load_or_create_device_id(**st, id);
  if (!device_id) return std::unexpected(std::move(device_id.error()));

  eas::EasConfig ec;
  ec.url = account.server_url;
  ec.user = username ? *username : account.email;
  ec.password = std::move(**password);
  ec.device_id = std::move(*device_id);
  ec.device_type = "Morvane";
  ec.user_agent = fmt::format("Morvane/{}", config_.app_version);
  // An empty stored version leaves the default of EasConfig in force instead of overwriting it
  // with an empty text.
  if (!account.protocol_version.empty()) ec.protocol_version = account.protocol_version;
  ec.extra_ca_pem = config_.extra_ca;
  ec.timeout = std::chrono::seconds(120);
  ec.max_connections = permits;
  // One budget object for all accounts, so the memory limit applies to their answers together and
  // not to each.
  ec.answer_budget = answers_;
  auto client = eas::EasClient::create(lanes_->executor(lane::background), std::move(ec));
  if (!client) return std::unexpected(eas::from_eas(client.error()));

  auto rt = std::make_shared<AccountRuntime>(
      AccountRuntime::Parts{id, std::move(*client), std::move(*st), std::move(imap), permits});
  std::shared_ptr<AccountRuntime> old;
  bool hold = false;
  bool was_unstarted = false;
  {
    std::unique_lock lock(accounts_mu_);
    // Tested under the same lock that registers the runtime. shutdown sets the flag and copies the
    // map under it as well, so a runtime is either refused here or seen and stopped there.
    if (shut_down_) return std::unexpected(engine_dropped());
    auto& slot = accounts_[id];
    old = std::exchange(slot, rt);
    was_unstarted = unstarted_.erase(id) > 0;
    password_retries_.erase(id);
    // Read together with the registration, so the tasks are started once: either release_tasks
    // finds the runtime in held_, or the flag was already down and this call starts them.
    hold = tasks_held_;
    if (hold && config_.start_tasks) held_.push_back(rt);
  }
  if (old) {
    // Two push tasks on one device id would confuse the server: the old ones end first.
    old->shut_down(true);
    // A wait that runs out is only traced; the new runtime still starts its tasks.
    if (!old->tasks()->wait_idle(std::chrono::steady_clock::now() + kTaskStopWait)) {
      runtime::trace(runtime::TraceLevel::Warn, kTarget, "account tasks did not stop in time",
                     {{"account", std::to_string(id)}});
    }
  }
  // The reason shown until now goes; the tasks say what follows.
  if (was_unstarted) emit(backend::AccountStateChanged{id, model::AccountState::Idle, std::nullopt, std::nullopt});
  if (!config_.start_tasks || hold) return {};
  spawn_tasks(rt);
  return {};
}

void Engine::spawn_tasks(const std::shared_ptr<AccountRuntime>& rt) {
  auto self = shared_from_this();
  auto spawn = [&](LaneId lane, AccountTask task) {
    // Counted before the coroutine is handed over. The other way round, a fast task could end
    // before it was counted, or wait_idle could see no tasks while one was about to run.
    rt->tasks()->started();
    lanes_->spawn(lane, run_account_task(task, self, rt, rt->tasks()));
  };
  spawn(lane::background, &push_task);
  // Runtimes without an enabled IMAP part get two tasks, the others three.
  if (rt->imap) spawn(lane::background, &imap_sync_task);
  spawn(lane::interactive, &sending_outbox_task);
}

void Engine::release_tasks() {
  std::vector<std::shared_ptr<AccountRuntime>> ready;
  {
    std::unique_lock lock(accounts_mu_);
    // Works once: later calls return here, and accounts built after the first call start their
    // tasks in build_runtime.
    if (!tasks_held_) return;
    tasks_held_ = false;
    for (auto& weak : held_) {
      auto rt = weak.lock();
      // Only runtimes still registered: a replaced one was stopped.
      if (!rt || shut_down_) continue;
      auto it = accounts_.find(rt->account_id);
      // Compares the pointer and not just the id, because a restarted account has a new runtime
      // under the same id.
      if (it != accounts_.end() && it->second == rt) ready.push_back(std::move(rt));
    }
    held_.clear();
  }
  for (const auto& rt : ready) spawn_tasks(rt);
}

// Unregisters the account first, so no new caller can get the runtime, then stops it and waits.
// True means that no tasks are left, also when the account was not running; false means that some
// may still be using the runtime and its store. The unstarted_ entry is not touched, which is the
// part of forget_unstarted.
bool Engine::stop_account(std::int64_t account_id, std::chrono::milliseconds wait) {
  std::shared_ptr<AccountRuntime> rt;
  {
    std::unique_lock lock(accounts_mu_);
    auto it = accounts_.find(account_id);
    if (it == accounts_.end()) return true;
    rt = std::move(it->second);
    accounts_.erase(it);
  }
  rt->shut_down();
  if (!rt->tasks()->wait_idle(std::chrono::steady_clock::now() + wait)) {
    runtime::trace(runtime::TraceLevel::Warn, kTarget, "account tasks did not stop in time",
                   {{"account", std::to_string(account_id)}});
    return false;
  }
  return true;
}

void Engine::shutdown() {
  std::map<std::int64_t, std::shared_ptr<AccountRuntime>> accounts;
  {
    std::unique_lock lock(accounts_mu_);
    shut_down_ = true;
    held_.clear();
    // A copy, so the runtimes can still be looked up while their tasks wind down; the map itself
    // is cleared at the end.
    accounts = accounts_;
  }
  // All are told to stop before any is waited for, and they share one deadline, so ten slow
  // accounts take no longer than kTaskStopWait in all, not ten times that.
  for (auto& [id, rt] : accounts) rt->shut_down();
  const auto until = std::chrono::steady_clock::now() + kTaskStopWait;
  for (auto& [id, rt] : accounts) {
    if (!rt->tasks()->wait_idle(until)) {
      runtime::trace(runtime::TraceLevel::Warn, kTarget, "account tasks did not stop in time",
                     {{"account", std::to_string(id)}});
    }
  }
  accounts.clear();
  std::unique_lock lock(accounts_mu_);
  accounts_.clear();
}

}  // namespace morvane::engine
