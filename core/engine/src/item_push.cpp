/*
 * Sends a folder's local item changes to the server in one ActiveSync Sync request and stores what
 * comes back. A folder without a usable key is synchronised first; then, under the folder's lock,
 * the state is read, the request sent, the answer applied and the item statuses checked. The sync
 * key links these steps: it is read and replaced under the same lock, so two pushes to one folder
 * run one after the other.
 */
#include "morvane/engine/item_push.hpp"

#include <fmt/format.h>

#include "eas_blocking.hpp"
#include "morvane/eas/commands.hpp"
#include "morvane/engine/account_runtime.hpp"
#include "morvane/engine/eas_sync.hpp"
#include "morvane/engine/engine.hpp"
#include "morvane/engine/sync_apply.hpp"
#include "morvane/store/folders.hpp"

namespace morvane::engine {

namespace {

bool usable_key(const std::string& key) { return !key.empty() && key != "0" && key != "-1"; }

}  // namespace

// On success the value is the server id of the added item, or none when the answer has no add
// response or that response has no id.
boost::asio::awaitable<model::Result<std::optional<std::string>>> push_item_change(
    std::shared_ptr<Engine> engine, std::shared_ptr<AccountRuntime> rt, std::int64_t folder_id,
    std::vector<eas::SyncCommand> commands) {
  store::Store& st = *rt->store;
  auto first = co_await detail::blocking(*engine, [&] { return store::sync_state(st, folder_id); });
  if (!first) co_return std::unexpected(first.error());
  if (!usable_key(first->sync_key)) {
    // Runs before the folder lock is taken. The key it leaves is not taken from here but read
    // again under the lock.
    auto syncing = sync_folder(engine, rt, folder_id);
    auto synced = co_await std::move(syncing);
    if (!synced) co_return std::unexpected(synced.error());
  }

  // The local shared pointer keeps the mutex alive for as long as `held` is in use.
  std::shared_ptr<runtime::AsyncMutex> lock = rt->folder_lock(folder_id);
  auto held = co_await lock->lock();
  if (!held) co_return std::unexpected(model::AppError::cancelled());
  // The first read was made without the lock, so its key may be out of date by now; only this one
  // goes into the request.
  auto state = co_await detail::blocking(*engine, [&] { return store::sync_state(st, folder_id); });
  if (!state) co_return std::unexpected(state.error());
  auto folder = co_await detail::blocking(*engine, [&] { return store::get_folder(st, folder_id); });
  if (!folder) co_return std::unexpected(folder.error());
  if (!folder->server_id) co_return model::fail(model::ErrorKind::Invalid, "local folder");
  // On key "0" the server would take the commands for nothing and the push would seem done.
  // "-1" is only a reason to synchronise first: SOGo answers it as the key of an empty folder.
  if (state->sync_key.empty() || state->sync_key == "0") {
    co_return model::fail(model::ErrorKind::Server, "the folder could not be synchronised");
  }

  eas::SyncRequest request;
  request.collection_id = *folder->server_id;
  request.sync_key = state->sync_key;
  request.window_size = 512;
  // The request does not ask for the server's own changes, yet any that arrive in the answer are
  // still applied and announced below.
  request.get_changes = false;
  request.deletes_as_moves = true;
  request.commands = std::move(commands);

  // A failed acquire ends the push as cancelled, before anything is sent.
  auto permit = co_await rt->request_permits.acquire();
  if (!permit) co_return std::unexpected(model::AppError::cancelled());
  auto exchange = eas::sync_collection(rt->eas, request);
  auto answer = co_await std::move(exchange);
  // Given back before the store work, so that a slow write does not hold up the account's other
  // server requests.
  permit->release();
  if (!answer) co_return std::unexpected(eas::from_eas(answer.error()));

  // The new key and whatever the server sent with it, in one job. An answer without a key
  // keeps the stored one: an empty key would start the folder over.
  store::SyncState after = *state;
  if (!answer->sync_key.empty()) after.sync_key = answer->sync_key;
  const model::FolderKind kind = folder->kind;
  auto applied = co_await detail::blocking(*engine, [&] {
    // The lambda uses this coroutine's locals by reference; they stay alive because the coroutine
    // waits for the job. Kinds other than calendar and contacts are applied as mail.
    if (kind == model::FolderKind::Calendar) return apply_calendar_sync_batch(*engine, *rt, folder_id, *answer, after);
    if (kind == model::FolderKind::Contacts) return apply_contacts_sync_batch(*engine, *rt, folder_id, *answer, after);
    return apply_email_sync_batch(*engine, *rt, folder_id, *answer, after, after);
  });
  if (!applied) co_return std::unexpected(applied.error());
  if (!answer->adds.empty() || !answer->changes.empty() || !answer->deletes.empty()) {
    engine->emit(backend::FolderChanged{rt->account_id, folder_id});
  }

  // Statuses are looked at only after the answer has been applied. A rejected item therefore fails
  // the call but does not hold back the new sync key, which the next request needs.
  if (!answer->add_responses.empty()) {
    const eas::SyncAddResponse& add = answer->add_responses.front();
    if (add.status != 1) {
      co_return model::fail(model::ErrorKind::Server, fmt::format("the server rejected the item (status {})", add.status));
    }
    if (add.server_id.empty()) co_return std::optional<std::string>();
    co_return std::optional<std::string>(add.server_id);
  }
  for (const eas::SyncItemResponse& r : answer->responses) {
    if (r.status != 1) {
      co_return model::fail(model::ErrorKind::Server, fmt::format("the server rejected the change (status {})", r.status));
    }
  }
  co_return std::optional<std::string>();
}

}  // namespace morvane::engine
