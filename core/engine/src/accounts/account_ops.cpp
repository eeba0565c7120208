// The account list and its changes, sync control, the settings and the about box.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "morvane/engine/engine.hpp"
#include "morvane/runtime/trace.hpp"
#include "morvane/store/app_db.hpp"
#include "morvane/store/drafts.hpp"
#include "morvane/store/folders.hpp"
#include "morvane/store/message_changes.hpp"
#include "morvane/store/message_content.hpp"
#include "morvane/store/open.hpp"
#include "morvane/store/stores.hpp"

#include "accounts/account_add.hpp"
#include "activesync/eas_blocking.hpp"
#include "engine_utils.hpp"
#include "imap_channel/imap_sync_task.hpp"
#include "lanes/account_runtime.hpp"
#include "lanes/lanes.hpp"

namespace morvane::engine {

using model::AppError;
using model::ErrorKind;

namespace {

constexpr std::string_view kTarget = "engine::accounts";

// How long a removal or a restart waits for the account's tasks before it goes on.
constexpr std::chrono::seconds kAccountStopWait{10};

void wake_accounts(const Engine& engine, std::optional<std::int64_t> account_id) {
  for (const auto& rt : collect_account_runtimes_for(engine, account_id)) {
    rt->push_wake.notify();
    rt->imap_wake.notify();
    rt->outbox_wake.notify();
  }
}

// After the IMAP channel was switched on or off: each mail folder the other channel carried
// starts over on the channel that takes it now. Its rows go with its state, since each channel
// keys rows by its own ids and the old ones would stand beside the new. Runs while the
// account's tasks are stopped.
model::Result<std::size_t> move_mail_folders(store::Store& st, bool imap_on, std::uint32_t window_days) {
  auto folders = store::folder_rows(st);
  if (!folders) return std::unexpected(std::move(folders.error()));
  std::size_t moved = 0;
  for (const auto& f : *folders) {
    if (!f.server_id || !imap_folder_priority(f.kind)) continue;
    auto state = store::sync_state(st, f.id);
    if (!state) continue;
    const bool carried = state->cursor && state->cursor->starts_with("imap:");
    if (carried == imap_on) continue;
    const bool started = !state->sync_key.empty() && state->sync_key != "0" && state->sync_key != "-1";
    // A folder the channel would not take (no window, not known to be large) stays where it is.
    if (imap_on && (!started || !should_switch_to_imap(f.kind, 0, window_days, UINT32_MAX))) continue;
    auto ids = store::message_ids_after(st, f.id, std::nullopt, UINT32_MAX);
    if (!ids) return std::unexpected(std::move(ids.error()));
    if (!ids->empty()) {
      if (auto r = store::delete_messages(st, std::move(*ids)); !r) return std::unexpected(std::move(r.error()));
    }
    if (auto r = store::write_save_sync_state(st, f.id, store::SyncState{}); !r) {
      return std::unexpected(std::move(r.error()));
    }
    ++moved;
  }
  return moved;
}

// An account whose store did not open: what is wrong, and for a damaged file its path, which
// offers the rebuild.
model::AccountSyncStatus store_failure_status(std::int64_t account_id, const AppError& error,
                                              store::StoreDamage damage, const std::filesystem::path& db_path) {
  model::AccountSyncStatus s;
  s.account_id = account_id;
  s.state = model::AccountState::Error;
  switch (damage) {
    case store::StoreDamage::none:
      s.message = fmt::format("The local data cannot be opened: {}", error.message);
      return s;
    case store::StoreDamage::empty:
      s.message = "The local data is damaged: its database file is empty";
      break;
    case store::StoreDamage::not_a_database:
      s.message = "The local data is damaged: its database file is not a database";
      break;
    case store::StoreDamage::malformed:
      s.message = "The local data is damaged: its database file is cut short or malformed";
      break;
    case store::StoreDamage::newer_schema:
      s.message = "The local data was written by a newer version of Morvane";
      break;
  }
  s.damaged_store = db_path.string();
  return s;
}

}  // namespace

backend::Op<std::vector<model::Account>> Engine::account_list() {
  auto self = shared_from_this();
  auto rows = self->stores().app_db().list_accounts();
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  std::vector<model::Account> out;
  out.reserve(rows->size());
  for (auto& row : *rows) out.push_back(std::move(row.account));
  co_return out;
}

backend::Op<model::Account> Engine::account_update(model::AccountUpdate req) {
  auto self = shared_from_this();
  co_return co_await detail::blocking(*self, [&]() -> model::Result<model::Account> {
    auto& db = self->stores().app_db();
    if (req.password) {
      runtime::trace_secret(*req.password);
      if (auto refused = refused_password(*req.password)) return std::unexpected(std::move(*refused));
      if (auto saved = self->config().secrets->set(req.id, *req.password); !saved) {
        return std::unexpected(std::move(saved.error()));
      }
    }
    if (auto r = db.update_account(req); !r) return std::unexpected(std::move(r.error()));
    if (req.imap) {
      if (auto r = db.set_imap_settings(req.id, model::json::to_string(*req.imap)); !r) {
        return std::unexpected(std::move(r.error()));
      }
    }
    auto rows = db.list_accounts();
    if (!rows) return std::unexpected(std::move(rows.error()));
    auto it = std::find_if(rows->begin(), rows->end(), [&](const auto& r) { return r.account.id == req.id; });
    if (it == rows->end()) return std::unexpected(AppError::not_found("account"));
    if (!req.password && !req.imap) return std::move(it->account);
    // The old tasks end before the new ones log in with the new password or channel.
    self->stop_account(req.id, kAccountStopWait);
    if (req.imap) {
      const bool imap_on = req.imap->enabled;
      auto st = self->stores().open_account(req.id);
      if (!st) return std::unexpected(std::move(st.error()));
      auto settings = db.settings();
      auto moved = move_mail_folders(**st, imap_on, settings ? settings->sync_window_days : 30);
      if (!moved) return std::unexpected(std::move(moved.error()));
      runtime::trace(runtime::TraceLevel::Info, kTarget,
                     imap_on ? "IMAP channel on: mail folders move to it" : "IMAP channel off: mail folders move to ActiveSync",
                     {{"account", std::to_string(req.id)}, {"folders", std::to_string(*moved)}});
    }
    if (auto started = self->start_account(it->account, it->username); !started) {
      return std::unexpected(std::move(started.error()));
    }
    return std::move(it->account);
  });
}

backend::Op<void> Engine::account_remove(std::int64_t account_id) {
  auto self = shared_from_this();
  co_return co_await detail::blocking(*self, [&]() -> model::Result<void> {
    if (account_id == 0) return std::unexpected(AppError::invalid("the Local Folders store can't be removed"));
    std::lock_guard lifecycle(self->lifecycle_mu_);
    // No task of the account may still be writing when its folder goes.
    self->stop_account(account_id, kAccountStopWait);
    self->forget_unstarted(account_id);
    if (auto r = self->stores().remove(account_id); !r) return std::unexpected(std::move(r.error()));
    if (auto r = self->stores().app_db().delete_account(account_id); !r) {
      return std::unexpected(std::move(r.error()));
    }
    return self->config().secrets->remove(account_id);
  });
}

backend::Op<std::string> Engine::account_rebuild(std::int64_t account_id) {
  auto self = shared_from_this();
  co_return co_await detail::blocking(*self, [&]() -> model::Result<std::string> {
    auto rows = self->stores().app_db().list_accounts();
    if (!rows) return std::unexpected(std::move(rows.error()));
    auto it = std::find_if(rows->begin(), rows->end(), [&](const auto& r) { return r.account.id == account_id; });
    if (it == rows->end()) return std::unexpected(AppError::not_found("account"));
    auto copy = self->stores().rebuild(account_id);
    if (!copy) return std::unexpected(std::move(copy.error()));
    runtime::trace(runtime::TraceLevel::Warn, kTarget, "store rebuilt; the damaged file is kept",
                   {{"account", std::to_string(account_id)}, {"copy", copy->string()}});
    // The new store is there whatever comes next; an account that cannot start says why itself.
    if (auto started = self->start_account(it->account, it->username); !started) {
      runtime::trace(runtime::TraceLevel::Warn, kTarget,
                     fmt::format("account not started: {}", started.error().message),
                     {{"account", std::to_string(account_id)}});
    }
    self->emit(backend::FoldersChanged{account_id});
    return copy->string();
  });
}

backend::Op<void> Engine::sync_now(std::optional<std::int64_t> account_id) {
  auto self = shared_from_this();
  wake_accounts(*self, account_id);
  // An account that did not start for want of its password tries again, the keyring read off
  // this thread and bounded as at the program's start.
  auto retries = self->take_password_retries(account_id);
  if (retries.empty()) co_return model::Result<void>{};
  co_return co_await detail::blocking(*self, [&]() -> model::Result<void> {
    auto rows = self->stores().app_db().list_accounts();
    if (!rows) return std::unexpected(std::move(rows.error()));
    std::erase_if(*rows, [&](const store::AccountRow& r) { return !retries.contains(r.account.id); });
    start_accounts(self, std::move(*rows));
    return {};
  });
}

backend::Op<model::SyncStatus> Engine::sync_status() {
  auto self = shared_from_this();
  auto settings = self->stores().app_db().settings();
  if (!settings) co_return std::unexpected(std::move(settings.error()));
  model::SyncStatus out;
  for (const auto& rt : self->runtimes()) {
    model::AccountSyncStatus status = rt->status();
    status.backfill_done = 0;
    status.backfill_total = 0;
    auto folders = store::folder_rows(*rt->store);
    if (!folders) co_return std::unexpected(std::move(folders.error()));
    for (const auto& folder : *folders) {
      auto state = store::sync_state(*rt->store, folder.id);
      if (!state) continue;
      const auto done = static_cast<std::uint64_t>(std::max<std::int64_t>(state->backfill_done, 0));
      const auto total = static_cast<std::uint64_t>(std::max<std::int64_t>(state->backfill_total, 0));
      status.backfill_done += done;
      // A total below what is done (the server's count shrank) counts as done.
      status.backfill_total += std::max(done, total);
    }
    auto outbox = store::outbox_list(*rt->store);
    if (!outbox) co_return std::unexpected(std::move(outbox.error()));
    status.outbox_pending = static_cast<std::uint32_t>(outbox->size());
    out.accounts.push_back(std::move(status));
  }
  // Accounts whose store did not open have no runtime; they are told with what is wrong.
  std::set<std::int64_t> told;
  for (const auto& [id, error] : self->stores().account_errors()) {
    if (self->runtime(id)) continue;
    out.accounts.push_back(store_failure_status(id, error, self->stores().account_damage(id),
                                                store::store_dir(self->stores().data_dir(), id) / "account.db"));
    told.insert(id);
  }
  // The other stored accounts without a runtime, with why.
  for (auto& status : self->unstarted()) {
    if (!told.contains(status.account_id)) out.accounts.push_back(std::move(status));
  }
  std::sort(out.accounts.begin(), out.accounts.end(),
            [](const auto& a, const auto& b) { return a.account_id < b.account_id; });
  out.cache_bytes = self->stores().cache_usage();
  out.cache_budget = settings->cache_budget_bytes;
  co_return out;
}

backend::Op<model::Settings> Engine::settings_get() {
  auto self = shared_from_this();
  co_return self->stores().app_db().settings();
}

backend::Op<void> Engine::settings_set(model::Settings s) {
  auto self = shared_from_this();
  auto current = self->stores().app_db().settings();
  const std::uint32_t window = current ? current->sync_window_days : 30;
  if (auto r = self->stores().app_db().save_settings(s); !r) co_return std::unexpected(std::move(r.error()));
  // Every account's next pass fetches by the new window.
  if (s.sync_window_days != window) wake_accounts(*self, std::nullopt);
  co_return model::Result<void>{};
}

backend::Op<model::AboutInfo> Engine::app_about() {
  auto self = shared_from_this();
  auto rows = self->stores().app_db().list_accounts();
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  model::AboutInfo about;
  about.app_version = self->config().app_version;
  about.git_commit = self->config().git_commit;
  about.os = "linux";
  about.eas_protocol_version = "14.1";
  if (!rows->empty()) about.server = model::AboutServer{rows->front().account.server_url, std::nullopt};
  co_return about;
}

}  // namespace morvane::engine
