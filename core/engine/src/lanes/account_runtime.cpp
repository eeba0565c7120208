/*
 * Keeps the shared state of a started account and decides how its failures are shown and how it
 * stops. Tasks report through set_state or set_failed; the latter derives state, text and reason
 * from an error and hands them to set_state, the source of the log line and the event. Status,
 * folder locks and task count have a mutex each, so work on one does not block the others.
 * shut_down only signals, so whoever needs the tasks gone must then wait on the TaskTracker. The
 * device id functions prefer the stored id and draw a random one only when there is none.
 */
#include "lanes/account_runtime.hpp"

#include <sys/random.h>

#include <cerrno>

#include <fmt/format.h>

#include "morvane/eas/error.hpp"
#include "morvane/engine/engine.hpp"
#include "morvane/runtime/trace.hpp"
#include "morvane/store/folders.hpp"

#include "lanes/lanes.hpp"

namespace morvane::engine {

void TaskTracker::started() {
  std::lock_guard lock(mu_);
  ++running_;
}

// Each call must pair with an earlier started(): the count is unsigned, so one call too many would
// wrap it and wait_idle would not see zero.
void TaskTracker::ended() {
  {
    std::lock_guard lock(mu_);
    --running_;
  }
  cv_.notify_all();
}

bool TaskTracker::wait_idle(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(mu_);
  // The count is tested before any waiting, so an idle tracker gives true even when `until` has
  // already passed.
  return cv_.wait_until(lock, until, [&] { return running_ == 0; });
}

std::size_t TaskTracker::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

AccountRuntime::AccountRuntime(Parts parts)
    : account_id(parts.account_id),
      eas(std::move(parts.eas)),
      store(std::move(parts.store)),
      imap(std::move(parts.imap)),
      request_permits(parts.max_server_requests) {
  status_.account_id = account_id;
}

std::shared_ptr<runtime::AsyncMutex> AccountRuntime::folder_lock(std::int64_t folder_id) {
  std::lock_guard lock(locks_mu_);
  // A new id gets a null slot, filled on the next line. Both steps happen under locks_mu_, so two
  // first callers for one folder share one lock.
  auto& slot = folder_locks_[folder_id];
  if (!slot) slot = std::make_shared<runtime::AsyncMutex>();
  return slot;
}

model::AccountSyncStatus AccountRuntime::status() const {
  std::lock_guard lock(status_mu_);
  return status_;
}

void AccountRuntime::set_state(Engine& engine, model::AccountState state,
                               std::optional<std::string> message,
                               std::optional<model::AccountProblem> reason) {
  bool changed;
  {
    std::lock_guard lock(status_mu_);
    // Compared before the assignments, which would otherwise make every call look unchanged. The
    // message is copied into the status because the log line and the event below still need it.
    changed = status_.state != state || status_.message != message || status_.reason != reason;
    status_.state = state;
    status_.message = message;
    status_.reason = reason;
    if (state == model::AccountState::Idle || state == model::AccountState::Pushing)
      status_.last_sync = now_ms();
  }
  // From here on status_mu_ is free, so a receiver of the event can call status() without a
  // deadlock.
  if (!changed) return;
  // The log keeps every change; failures stand out at warn.
  static constexpr const char* kNames[] = {"idle", "syncing", "pushing", "offline", "error"};
  const bool failed = state == model::AccountState::Offline || state == model::AccountState::Error;
  runtime::trace(failed ? runtime::TraceLevel::Warn : runtime::TraceLevel::Info, "engine::account",
                 message ? fmt::format("{}: {}", kNames[static_cast<std::size_t>(state)], *message)
                         : std::string(kNames[static_cast<std::size_t>(state)]),
                 {{"account", std::to_string(account_id)}});
  engine.emit(backend::AccountStateChanged{account_id, state, std::move(message), reason});
}

void AccountRuntime::set_failed(Engine& engine, const model::AppError& error) {
  set_state(engine,
            error.kind == model::ErrorKind::Network ? model::AccountState::Offline : model::AccountState::Error,
            model::plain_message(error, model::Retry::by_itself), account_problem(error));
}

bool AccountRuntime::away() const {
  std::lock_guard lock(status_mu_);
  return status_.state == model::AccountState::Offline || status_.state == model::AccountState::Error;
}

// The error kind alone is too coarse, so some cases also go by the message text. Changing the
// wording of those messages elsewhere changes the reason shown here.
std::optional<model::AccountProblem> account_problem(const model::AppError& error) {
  using model::AccountProblem;
  using model::ErrorKind;
  const std::string_view text = error.message;
  switch (error.kind) {
    case ErrorKind::Network:
      return AccountProblem::Unreachable;
    case ErrorKind::Auth:
      // Only the server's refusal: a password missing here is another story.
      if (text == eas::from_eas(eas::EasError(eas::EasError::Unauthorized{})).message) return AccountProblem::Password;
      return std::nullopt;
    case ErrorKind::Policy:
      return AccountProblem::Refused;
    case ErrorKind::Server:
      // The order matters: the special texts are tested first, and whatever Server error is left
      // falls through to the general reason.
      if (text.starts_with("the server's certificate")) return AccountProblem::Certificate;
      if (text == eas::from_eas(eas::EasError::from_http({eas::HttpError::Kind::Build, {}})).message) return std::nullopt;
      if (text.starts_with("WBXML: ") || text.starts_with("protocol: ")) return AccountProblem::Unreadable;
      return AccountProblem::Server;
    case ErrorKind::Io:
      // "db: file is not a database" gives Damaged, while "db: database is locked" gives no
      // reason, since the file itself may be fine.
      if (text.starts_with("db: ") &&
          (text.find("malformed") != std::string_view::npos || text.find("not a database") != std::string_view::npos))
        return AccountProblem::Damaged;
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

void AccountRuntime::shut_down(bool restarting) {
  stop.cancel();
  if (!restarting) abandon.cancel();
  // Closing the permits also ends operations that do not watch `stop`: push_item_change, for one,
  // returns cancelled when it cannot acquire one.
  request_permits.close();
}

// The id is always 27 characters long. Random 0x1F and account 65537 give
// "MORVANE000000000000001F0001"; account 1 has the same last four digits, so only the random part
// tells such accounts apart.
std::string format_device_id(std::uint64_t random, std::int64_t account_id) {
  return fmt::format("MORVANE{:016X}{:04X}", random,
                     static_cast<std::uint16_t>(account_id & 0xFFFF));
}

namespace {

model::Result<std::uint64_t> random_u64() {
  std::uint64_t v = 0;
  auto* p = reinterpret_cast<unsigned char*>(&v);
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal. After 3 bytes, say,
  // the next call asks for the other 5; an interrupted call is repeated, and any other error is
  // returned rather than a partly filled number.
  while (got < sizeof v) {
    ssize_t n = ::getrandom(p + got, sizeof v - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(model::AppError::from_errno(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  return v;
}

}  // namespace

model::Result<std::string> random_device_id(std::int64_t account_id) {
  auto random = random_u64();
  if (!random) return std::unexpected(std::move(random.error()));
  return format_device_id(*random, account_id);
}

model::Result<std::string> load_or_create_device_id(store::Store& store, std::int64_t account_id) {
  auto stored = store::kv_get(store, "device_id");
  // Two levels are told apart: a failed read ends the call, while a successful read that found
  // nothing goes on to make a new id.
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (*stored) return std::move(**stored);
  auto fresh = random_device_id(account_id);
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  std::string id = std::move(*fresh);
  // A failed write does not fail the call, but the id then lasts only as long as the caller keeps
  // it: a later call that still finds none stored draws a different one.
  if (auto w = store::kv_set(store, "device_id", id); !w) {
    runtime::trace(runtime::TraceLevel::Warn, "engine::account",
                   fmt::format("device id not stored: {}", w.error().message),
                   {{"account", std::to_string(account_id)}});
  }
  return id;
}

// Wall-clock time, which can jump when the clock is set, so it suits time stamps such as
// last_sync; waits use steady_clock.
std::int64_t now_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

}  // namespace morvane::engine
