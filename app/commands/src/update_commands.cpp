// The update commands: the status, a check now, install and restart, later, the download page.
// None is a Backend command: no request id, nothing to cancel.
#include "update_commands.hpp"

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>

#include "morvane/commands/opener.hpp"
#include "morvane/runtime/run_blocking.hpp"
#include "morvane/runtime/trace.hpp"
#include "morvane/updates/check.hpp"

namespace morvane::commands::detail {

namespace {

using model::AppError;
using model::ErrorKind;

// The frame's state rejection, for the manager under the name `u`.
bool have_updates(Call& c) {
  if (c.s->updates) return true;
  // This rejection is already the call's answer, so a handler that gets false must return without
  // answering again.
  c.inv.resolver.reject(ipc::json_string(fmt::format(
      "state not managed for field `u` on command `{}`. You must call `.manage()` before using this command",
      c.name)));
  return false;
}

void answer_status(Call& c, const updates::UpdateStatus& s) { c.answer(s.serialize()); }

asio::awaitable<void> run_update_status(Call c) {
  if (!have_updates(c)) co_return;
  answer_status(c, c.s->updates->updates.snapshot());
}

asio::awaitable<void> run_update_check_now(Call c) {
  if (!have_updates(c)) co_return;
  auto service = c.s->updates;
  // Named first: GCC 12 may destroy a temporary argument inside co_await twice.
  updates::Updates u = service->updates.clone();
  // The coroutine waits for the whole check, so the page gets the status that came out of it, not
  // the one before.
  auto status = co_await updates::check_and_report(std::move(u), service->env);
  answer_status(c, status);
}

asio::awaitable<void> run_update_restart(Call c) {
  if (!have_updates(c)) co_return;
  auto service = c.s->updates;
  // Two kinds of failure are kept apart: an error string returned by the install is traced and the
  // status is still answered, while an exception fails the call with an Io error.
  std::expected<bool, std::string> installed = false;
  // Named first: GCC 12 may destroy a temporary inside co_await twice.
  auto install = [u = service->updates.clone()]() mutable { return u.install(true); };
  try {
    installed = co_await runtime::run_blocking(*c.s->blocking, std::move(install));
  } catch (const std::exception& e) {
    c.fail(AppError::make(ErrorKind::Io, e.what()));
    co_return;
  } catch (...) {
    c.fail(AppError::make(ErrorKind::Io, "the install task failed"));
    co_return;
  }
  // This tests whether a value is present, not what it is: an install that returns false is no
  // error and is not traced.
  if (!installed) {
    runtime::trace(runtime::TraceLevel::Warn, "morvane_lib", "updates: restart install failed",
                   {{"error", installed.error()}});
  }
  answer_status(c, service->updates.snapshot());
}

asio::awaitable<void> run_update_later(Call c) {
  if (!have_updates(c)) co_return;
  answer_status(c, c.s->updates->updates.set_later());
}

// Works without the update manager, so unlike the other four it does not ask have_updates first.
asio::awaitable<void> run_update_download(Call c) {
  auto opener = c.s->opener;
  std::string page = MORVANE_DOWNLOAD_PAGE;
  // Captures by reference: opener and page must outlive the blocking call, and both are locals of
  // this frame, which stays suspended meanwhile.
  auto open = [&] { return opener->open_uri(page); };
  auto refused = co_await runtime::run_blocking(*c.s->blocking, std::move(open));
  // A value here means failure; an empty result means the page was handed to the desktop.
  if (refused) {
    c.fail(AppError::make(ErrorKind::Io, fmt::format("could not open the browser: {}", refused->message)));
    co_return;
  }
  c.answer(ipc::null_response_json());
}

}  // namespace

// Like the four handlers below, it only moves the state and the invoke into spawn_call with the
// command's name; the work and the answer belong to the matching coroutine above.
void update_status(std::shared_ptr<AppState> s, ipc::Invoke inv) {
  spawn_call(std::move(s), std::move(inv), "update_status", &run_update_status);
}
void update_check_now(std::shared_ptr<AppState> s, ipc::Invoke inv) {
  spawn_call(std::move(s), std::move(inv), "update_check_now", &run_update_check_now);
}
void update_restart(std::shared_ptr<AppState> s, ipc::Invoke inv) {
  spawn_call(std::move(s), std::move(inv), "update_restart", &run_update_restart);
}
void update_later(std::shared_ptr<AppState> s, ipc::Invoke inv) {
  spawn_call(std::move(s), std::move(inv), "update_later", &run_update_later);
}
void update_download(std::shared_ptr<AppState> s, ipc::Invoke inv) {
  spawn_call(std::move(s), std::move(inv), "update_download", &run_update_download);
}

}  // namespace morvane::commands::detail
