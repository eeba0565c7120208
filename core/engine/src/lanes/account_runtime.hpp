// AccountRuntime: the live side of one started account, shared by the engine's account map,
// the account's long-running tasks and the operations that run for it: its ActiveSync client,
// its store, its optional IMAP channel, the server-request permits, one asynchronous lock per
// folder, the three wake signals of its tasks, the stop token, and the sync status the user
// interface reads.
//
// Threading: every member is safe to use from any thread. The status and the folder-lock map
// sit behind plain mutexes held for one update; nothing is held across a wait.
#pragma once

#include <atomic>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "morvane/eas/client.hpp"
#include "morvane/model/account.hpp"
#include "morvane/runtime/async_mutex.hpp"
#include "morvane/runtime/cancellation_token.hpp"
#include "morvane/runtime/semaphore.hpp"
#include "morvane/runtime/wake_signal.hpp"
#include "morvane/store/store.hpp"

#include "imap_channel/imap_channel.hpp"

namespace morvane::engine {

class Engine;

// Counts an account's running tasks, so that whoever stops the account can wait for them.
class TaskTracker {
 public:
  void started();
  void ended();
  // True once no task runs; false when `until` passed first.
  bool wait_idle(std::chrono::steady_clock::time_point until);
  std::size_t running() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::size_t running_ = 0;
};

class AccountRuntime {
 public:
  struct Parts {
    std::int64_t account_id = 0;
    std::shared_ptr<eas::EasClient> eas;
    std::shared_ptr<store::Store> store;
    std::shared_ptr<ImapChannel> imap;  // null: the account has no IMAP channel
    std::size_t max_server_requests = 3;
  };
  explicit AccountRuntime(Parts parts);
  AccountRuntime(const AccountRuntime&) = delete;
  AccountRuntime& operator=(const AccountRuntime&) = delete;

  const std::int64_t account_id;
  const std::shared_ptr<eas::EasClient> eas;
  const std::shared_ptr<store::Store> store;
  const std::shared_ptr<ImapChannel> imap;
  // Fired once when the account stops; every task of the account watches it.
  const runtime::CancellationToken stop;
  // Fired with `stop` unless the account is only restarting: an upload the server may be taking
  // is cut only then (a restart's new outbox task waits for the old one to end).
  const runtime::CancellationToken abandon;
  // max_server_requests permits (1 to 8); closed when the account stops.
  runtime::AsyncSemaphore request_permits;
  runtime::WakeSignal push_wake;
  runtime::WakeSignal imap_wake;
  runtime::WakeSignal outbox_wake;
  // Held by each bring-up of the account: two FolderSyncs on one key at once can make the
  // server restart the hierarchy.
  runtime::AsyncMutex bring_up_lock;
  // Items the server's answers brought (adds, changes, deletes), for the log's pass summaries.
  std::atomic<std::uint64_t> items_synced{0};

  // The folder's lock, made on first use and kept for the runtime's life; the same lock for
  // the same id.
  std::shared_ptr<runtime::AsyncMutex> folder_lock(std::int64_t folder_id);

  model::AccountSyncStatus status() const;
  // Stores the state, message and reason; on idle and pushing also the time of the last sync (on
  // every such call). Emits account_state through the engine only when one of the three changed.
  void set_state(Engine& engine, model::AccountState state, std::optional<std::string> message,
                 std::optional<model::AccountProblem> reason = std::nullopt);
  // Offline for a network failure, error for any other, with the error's text and its reason.
  void set_failed(Engine& engine, const model::AppError& error);
  // Offline or in error: whether the account is away from its server.
  bool away() const;
  // Changes the counters of the status (back-fill, outbox) under its lock.
  template <class F>
  void update_status(F&& f) {
    std::lock_guard lock(status_mu_);
    f(status_);
  }

  // Fires `stop` (and `abandon`, unless restarting) and closes the permits: the account's tasks
  // end at their next check.
  void shut_down(bool restarting = false);
  const std::shared_ptr<TaskTracker>& tasks() const { return tasks_; }

 private:
  mutable std::mutex status_mu_;
  model::AccountSyncStatus status_;
  std::mutex locks_mu_;
  std::unordered_map<std::int64_t, std::shared_ptr<runtime::AsyncMutex>> folder_locks_;
  std::shared_ptr<TaskTracker> tasks_ = std::make_shared<TaskTracker>();
};

// What the user is told an account's failure is about; none when it is none of the known kinds
// (its text then speaks for itself).
std::optional<model::AccountProblem> account_problem(const model::AppError& error);

// The account's device id for ActiveSync, "MORVANE" + 16 and 4 upper-case hex digits: the
// random part, then the account id's low 16 bits.
std::string format_device_id(std::uint64_t random, std::int64_t account_id);

// The stored "device_id", or a new one (64 bits from getrandom) stored under that key when none
// is stored. A failed read fails the call: a new id would cost the server partnership, the
// policy and every sync key. A failed store is traced and the new id used.
model::Result<std::string> load_or_create_device_id(store::Store& store, std::int64_t account_id);
// A new device id of that form from 64 bits of getrandom.
model::Result<std::string> random_device_id(std::int64_t account_id);

// Milliseconds since the Unix epoch; 0 for a clock set before 1970.
std::int64_t now_ms();

}  // namespace morvane::engine
