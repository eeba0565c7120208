#include "activesync/item_push.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "morvane/eas/commands.hpp"
#include "morvane/engine/engine.hpp"
#include "morvane/store/folders.hpp"

#include "activesync/eas_blocking.hpp"
#include "activesync/eas_sync.hpp"
#include "activesync/sync_apply.hpp"
#include "lanes/account_runtime.hpp"
#include "lanes/lanes.hpp"

namespace morvane::engine {

namespace {

bool usable_key(const std::string& key) { return !key.empty() && key != "0" && key != "-1"; }

// The server's verdict on the pushed commands: the first Add response when there is one, else
// the first change or delete response that is not Status 1.
model::Result<std::optional<std::string>> judge_answer(const eas::SyncResponse& answer) {
  if (!answer.add_responses.empty()) {
    const eas::SyncAddResponse& add = answer.add_responses.front();
    if (add.status != 1) {
      return model::fail(model::ErrorKind::Server, fmt::format("the server rejected the item (status {})", add.status));
    }
    if (add.server_id.empty()) return std::optional<std::string>();
    return std::optional<std::string>(add.server_id);
  }
  for (const eas::SyncItemResponse& r : answer.responses) {
    if (r.status != 1) {
      return model::fail(model::ErrorKind::Server, fmt::format("the server rejected the change (status {})", r.status));
    }
  }
  return std::optional<std::string>();
}

// After commands sent on "-1": one pulling exchange on "-1" under the folder's lock, so the
// server keeps the key stored here. The pushed items come back in it; their callers write them
// themselves, so they are left out (their revisions stay the callers'). A failure leaves "-1"
// for the next sync: the push itself is done.
boost::asio::awaitable<void> pull_after_unkept_key(std::shared_ptr<Engine> engine, std::shared_ptr<AccountRuntime> rt,
                                                   store::FolderRow folder, std::uint32_t days,
                                                   std::vector<std::string> pushed, store::SyncState state) {
  if (folder.kind != model::FolderKind::Calendar && folder.kind != model::FolderKind::Contacts) co_return;
  eas::SyncRequest request = folder_sync_request(*folder.server_id, "-1", folder.kind, days);
  auto permit = co_await rt->request_permits.acquire();
  if (!permit) co_return;
  auto exchange = eas::sync_collection(rt->eas, request);
  auto answer = co_await std::move(exchange);
  permit->release();
  if (!answer || answer->sync_key.empty()) co_return;
  const auto is_pushed = [&](const eas::SyncItem& item) {
    return std::find(pushed.begin(), pushed.end(), item.server_id) != pushed.end();
  };
  std::erase_if(answer->adds, is_pushed);
  std::erase_if(answer->changes, is_pushed);
  state.sync_key = answer->sync_key;
  state.last_sync = now_ms();
  state = count_backfill(state, *answer);
  const std::int64_t folder_id = folder.id;
  auto applied = co_await detail::blocking(*engine, [&] {
    if (folder.kind == model::FolderKind::Calendar) return apply_calendar_sync_batch(*engine, *rt, folder_id, *answer, state);
    return apply_contacts_sync_batch(*engine, *rt, folder_id, *answer, state);
  });
  if (applied && (!answer->adds.empty() || !answer->changes.empty() || !answer->deletes.empty())) {
    engine->emit(backend::FolderChanged{rt->account_id, folder_id});
  }
}

}  // namespace

boost::asio::awaitable<model::Result<std::optional<std::string>>> push_item_change(
    std::shared_ptr<Engine> engine, std::shared_ptr<AccountRuntime> rt, std::int64_t folder_id,
    std::vector<eas::SyncCommand> commands) {
  store::Store& st = *rt->store;
  // A refused key refuses the whole collection, commands unapplied: the folder starts over
  // from "0" and the commands go once more.
  for (int attempt = 0;; ++attempt) {
    auto first = co_await detail::blocking(*engine, [&] { return store::sync_state(st, folder_id); });
    if (!first) co_return std::unexpected(first.error());
    // Commands on a key the back-fill still stands on would move the key on without the rest of
    // the back-fill, or past an answer that was lost: the back-fill ends first.
    auto filling = co_await detail::blocking(*engine, [&] { return backfill_under_way(st, folder_id, first->sync_key); });
    if (!filling) co_return std::unexpected(filling.error());
    if (!usable_key(first->sync_key) || *filling) {
      auto syncing = sync_folder(engine, rt, folder_id);
      auto synced = co_await std::move(syncing);
      if (!synced) co_return std::unexpected(synced.error());
    }

    std::shared_ptr<runtime::AsyncMutex> lock = rt->folder_lock(folder_id);
    auto held = co_await lock->lock();
    if (!held) co_return std::unexpected(model::AppError::cancelled());
    auto state = co_await detail::blocking(*engine, [&] { return store::sync_state(st, folder_id); });
    if (!state) co_return std::unexpected(state.error());
    auto folder = co_await detail::blocking(*engine, [&] { return store::get_folder(st, folder_id); });
    if (!folder) co_return std::unexpected(folder.error());
    if (!folder->server_id) co_return model::fail(model::ErrorKind::Invalid, "local folder");
    // On key "0" the server would take the commands for nothing and the push would seem done.
    // "-1" is worth a sync first, but once synchronised it is a real key: SOGo gives it to an
    // empty folder.
    if (state->sync_key.empty() || state->sync_key == "0") {
      co_return model::fail(model::ErrorKind::Server, "the folder could not be synchronised");
    }

    const std::uint32_t days = co_await detail::blocking(*engine, [&] { return setting_sync_window_days(*engine); });
    eas::SyncRequest request;
    request.collection_id = *folder->server_id;
    request.sync_key = state->sync_key;
    request.window_size = 512;
    request.get_changes = false;
    request.deletes_as_moves = true;
    request.commands = attempt == 0 ? commands : std::move(commands);

    auto permit = co_await rt->request_permits.acquire();
    if (!permit) co_return std::unexpected(model::AppError::cancelled());
    auto exchange = eas::sync_collection(rt->eas, request);
    auto answer = co_await std::move(exchange);
    if (!answer && sync_request_unread(answer.error())) {
      auto again = eas::sync_collection(rt->eas, request);
      answer = co_await std::move(again);
    }
    permit->release();
    if (!answer && attempt == 0 && sync_key_rejected(answer.error())) {
      store::SyncState restart = *state;
      restart.sync_key = "0";
      auto saved = co_await detail::blocking(*engine, [&] { return store::write_save_sync_state(st, folder_id, restart); });
      if (!saved) co_return std::unexpected(saved.error());
      held->release();
      continue;
    }
    if (!answer) co_return std::unexpected(eas::from_eas(answer.error()));

    // The new key and whatever the server sent with it, in one job. An answer without a key
    // keeps the stored one: an empty key would start the folder over.
    store::SyncState after = *state;
    // SOGo answers commands sent on "-1" (its key of an empty folder) with a key it does not
    // keep and refuses next time: "-1" stays until the pull below.
    if (!answer->sync_key.empty() && state->sync_key != "-1") after.sync_key = answer->sync_key;
    const model::FolderKind kind = folder->kind;
    auto applied = co_await detail::blocking(*engine, [&] {
      if (kind == model::FolderKind::Calendar) return apply_calendar_sync_batch(*engine, *rt, folder_id, *answer, after);
      if (kind == model::FolderKind::Contacts) return apply_contacts_sync_batch(*engine, *rt, folder_id, *answer, after);
      return apply_email_sync_batch(*engine, *rt, folder_id, *answer, after, after);
    });
    if (!applied) co_return std::unexpected(applied.error());
    if (!answer->adds.empty() || !answer->changes.empty() || !answer->deletes.empty()) {
      engine->emit(backend::FolderChanged{rt->account_id, folder_id});
    }

    model::Result<std::optional<std::string>> judged = judge_answer(*answer);
    if (state->sync_key == "-1") {
      std::vector<std::string> pushed;
      for (const eas::SyncCommand& c : request.commands) {
        if (const auto* ch = std::get_if<eas::SyncCommand::Change>(&c.value)) pushed.push_back(ch->server_id);
        if (const auto* d = std::get_if<eas::SyncCommand::Delete>(&c.value)) pushed.push_back(d->server_id);
      }
      for (const eas::SyncAddResponse& a : answer->add_responses) pushed.push_back(a.server_id);
      auto pulling = pull_after_unkept_key(engine, rt, *folder, days, std::move(pushed), after);
      co_await std::move(pulling);
    }
    co_return judged;
  }
}

}  // namespace morvane::engine
