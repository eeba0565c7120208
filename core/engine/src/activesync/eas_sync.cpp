#include "activesync/eas_sync.hpp"

#include <algorithm>
#include <set>
#include <unordered_set>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "morvane/eas/commands.hpp"
#include "morvane/eas/discovery.hpp"
#include "morvane/eas/email.hpp"
#include "morvane/engine/engine.hpp"
#include "morvane/runtime/trace.hpp"
#include "morvane/store/folders.hpp"

#include "activesync/eas_blocking.hpp"
#include "activesync/pending_ops.hpp"
#include "activesync/sync_apply.hpp"
#include "errors.hpp"
#include "imap_channel/imap_channel.hpp"
#include "imap_channel/imap_rows.hpp"
#include "imap_channel/imap_sync_task.hpp"
#include "lanes/account_runtime.hpp"
#include "lanes/lanes.hpp"

namespace morvane::engine {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using boost::asio::awaitable;
using detail::blocking;
using model::AppError;
using model::ErrorKind;
using model::FolderKind;
using model::Result;

constexpr std::string_view kTarget = "engine";
constexpr int kMaxCycles = 100'000;
constexpr int kMaxTriggerExchanges = 64;
// A rejected SyncKey starts the folder over; a server that keeps rejecting gets a few more
// tries in one call, with a growing pause before each, and then waits for the next pass.
constexpr int kMaxKeyResets = 3;
constexpr auto kResetBackoff = std::chrono::milliseconds(500);
// MoreAvailable answers in a row that bring nothing (no command, or no new key) before the
// call leaves the rest of the folder to the next pass.
constexpr int kMaxIdleMoreAvailable = 5;

bool is_mail_kind(FolderKind kind) { return static_cast<int>(kind) < 7; }

// Where a folder's back-fill stands between runs: "<key> more" once an answer handing out <key>
// said MoreAvailable, "<key> sent" once a request with that key left. A run that finds "sent"
// for the stored key lost that request's answer, and the server may have moved past it.
std::string backfill_mark_name(std::int64_t folder_id) { return "eas.backfill." + std::to_string(folder_id); }

bool real_key(const std::string& key) { return !key.empty() && key != "0" && key != "-1"; }

// Whether every Add of the answer names a message the folder already holds.
Result<bool> adds_all_stored(store::Store& st, std::int64_t folder_id, const eas::SyncResponse& answer) {
  for (const auto& add : answer.adds) {
    auto id = store::message_id_by_server_id(st, folder_id, add.server_id);
    if (!id) return model::fail(std::move(id.error()));
    if (!*id) return false;
  }
  return !answer.adds.empty();
}

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    out += items[i];
    out += '"';
  }
  return out + "]";
}

// The exchange, or none when the account stopped first.
template <class T>
awaitable<std::optional<T>> unless_stopped(const AccountRuntime& rt, awaitable<T> op) {
  auto r = co_await (rt.stop.cancelled() || std::move(op));
  if (r.index() == 0) co_return std::nullopt;
  co_return std::move(std::get<1>(r));
}

}  // namespace

Result<bool> backfill_under_way(store::Store& st, std::int64_t folder_id, const std::string& key) {
  if (!real_key(key)) return false;
  auto mark = store::kv_get(st, backfill_mark_name(folder_id));
  if (!mark) return model::fail(std::move(mark.error()));
  return *mark && (**mark == key + " more" || **mark == key + " sent");
}

bool sync_key_rejected(const eas::EasError& error) {
  const auto* s = error.get<eas::EasError::Status>();
  return s && ((s->command == "FolderSync" && s->status == 9) || (s->command == "Sync" && s->status == 3));
}

bool sync_request_unread(const eas::EasError& error) {
  const auto* s = error.get<eas::EasError::Status>();
  return s && s->command == "Sync" && s->status == 13;
}

bool hierarchy_refresh_needed(const eas::EasError& error) {
  const auto* s = error.get<eas::EasError::Status>();
  return s && ((s->command == "Sync" && (s->status == 8 || s->status == 12)) ||
               (s->command == "Ping" && s->status == 7));
}

std::string trigger_key_name(std::int64_t folder_id) { return fmt::format("eas_trigger:{}", folder_id); }

awaitable<Result<void>> eas_bring_up(std::shared_ptr<Engine> engine, std::shared_ptr<AccountRuntime> rt) {
  auto account_lock = co_await rt->bring_up_lock.lock();
  if (!account_lock) co_return model::fail(AppError::cancelled());
  auto permit = co_await rt->request_permits.acquire();
  if (!permit) co_return model::fail(AppError::cancelled());
  store::Store& st = *rt->store;

  auto provisioned = co_await blocking(*engine, [&] { return store::kv_get(st, kProvisionedKey); });
  if (!provisioned || !*provisioned) {
    auto info = co_await rt->eas->options();
    if (!info) co_return model::fail(eas::from_eas(info.error()));
    const auto& configured = rt->eas->config().protocol_version;
    if (!configured || configured->empty()) {
      auto version = eas::choose_protocol_version(info->versions);
      if (!version) {
        co_return model::fail(eas::from_eas(eas::EasError::protocol(fmt::format(
            "server only supports EAS {}; Morvane needs 14.0 or later", debug_list(info->versions)))));
      }
      rt->eas->set_protocol_version(*version);
    }
    auto provision = co_await rt->eas->provision();
    if (!provision) co_return model::fail(eas::from_eas(provision.error()));
    (void)co_await blocking(*engine, [&] { return store::kv_set(st, std::string(kProvisionedKey), "1"); });
  }

  auto stored_key = co_await blocking(*engine, [&] { return store::kv_get(st, kFolderSyncKey); });
  if (!stored_key) co_return model::fail(std::move(stored_key.error()));
  std::string key = *stored_key ? **stored_key : "0";
  auto answer = co_await eas::folder_sync(rt->eas, key);
  if (!answer && sync_key_rejected(answer.error())) {
    key = "0";
    answer = co_await eas::folder_sync(rt->eas, key);
  }
  if (!answer) co_return model::fail(eas::from_eas(answer.error()));
  const bool from_start = key == "0";

  auto rows = collect_foldersync_changes(answer->adds, answer->updates);
  std::vector<std::string> removed = answer->deletes;
  if (from_start) {
    // A full listing: server folders it does not name are gone from the server.
    std::unordered_set<std::string> listed;
    for (const auto& e : answer->adds) listed.insert(e.server_id);
    for (const auto& e : answer->updates) listed.insert(e.server_id);
    auto folders = co_await blocking(*engine, [&] { return store::folder_rows(st); });
    if (!folders) co_return model::fail(std::move(folders.error()));
    for (const auto& f : *folders) {
      if (f.local || !f.server_id || listed.contains(*f.server_id)) continue;
      if (std::find(removed.begin(), removed.end(), *f.server_id) == removed.end()) removed.push_back(*f.server_id);
    }
  }
  if (!rows.empty()) {
    auto written = co_await blocking(*engine, [&] { return store::write_upsert_folders(st, to_store_folder_entries(rows)); });
    if (!written) co_return model::fail(std::move(written.error()));
  }
  if (!removed.empty()) {
    auto deleted = co_await blocking(*engine, [&] { return store::delete_folders(st, removed); });
    if (!deleted) co_return model::fail(std::move(deleted.error()));
  }
  // An answer without a key keeps the stored one: storing "" would restart the hierarchy.
  if (!answer->sync_key.empty()) {
    auto saved = co_await blocking(
        *engine, [&] { return store::kv_set(st, std::string(kFolderSyncKey), answer->sync_key); });
    if (!saved) co_return model::fail(std::move(saved.error()));
  }
  if (!rows.empty() || !removed.empty()) {
    if (rt->imap) rt->imap->clear_mailboxes();
    rt->imap_wake.notify();
    engine->emit(backend::FoldersChanged{rt->account_id});
  }
  co_return Result<void>{};
}

eas::SyncRequest new_sync_request(std::string collection_id, std::string sync_key) {
  eas::SyncRequest r;
  r.collection_id = std::move(collection_id);
  r.sync_key = std::move(sync_key);
  r.window_size = 512;
  r.get_changes = true;
  r.deletes_as_moves = true;
  return r;
}

std::uint8_t filter_type_for_days(std::uint32_t days) {
  if (days == 0) return 0;
  if (days == 1) return 1;
  if (days <= 3) return 2;
  if (days <= 7) return 3;
  if (days <= 14) return 4;
  if (days <= 30) return 5;
  if (days <= 90) return 6;
  if (days <= 180) return 7;
  return 0;
}

eas::SyncRequest folder_sync_request(std::string collection_id, std::string sync_key, FolderKind kind,
                                     std::uint32_t window_days) {
  eas::SyncRequest r = new_sync_request(std::move(collection_id), std::move(sync_key));
  eas::SyncBodyPreference pref;
  pref.body_type = 1;
  if (is_mail_kind(kind)) {
    pref.truncation_size = 255;
    r.filter_type = filter_type_for_days(window_days);
    // Servers that ignore TruncationSize still cut by this (1: about 4 KB); the list needs only
    // a preview, the whole body is fetched when the message is opened.
    r.mime_truncation = 1;
  } else {
    pref.truncation_size = 32768;
  }
  r.body_preferences.push_back(pref);
  return r;
}

// Whether the IMAP channel carries the folder. A mail folder never synchronised over ActiveSync
// goes to the channel when the sync window applies to it or its mailbox is large; the rule is
// the IMAP task's own. Runs under the folder's lock; every failure answers false.
awaitable<bool> imap_handover(std::shared_ptr<Engine> engine, std::shared_ptr<AccountRuntime> rt,
                              std::int64_t folder_id, FolderKind kind) {
  store::Store& st = *rt->store;
  auto state = co_await blocking(*engine, [&] { return store::sync_state(st, folder_id); });
  if (!state) co_return false;
  if (state->cursor && state->cursor->size() >= 5 && state->cursor->rfind("imap:", 0) == 0) co_return true;
  // A folder keeps the channel it started on.
  if (!state->sync_key.empty() && state->sync_key != "0" && state->sync_key != "-1") co_return false;
  auto mailbox = co_await blocking(*engine, [&] { return mailbox_for_folder(*rt->imap, st, folder_id); });
  if (!mailbox) co_return false;
  const std::uint32_t days = co_await blocking(*engine, [&] { return setting_sync_window_days(*engine); });
  auto count = co_await unless_stopped(*rt, folder_status(*rt->imap, std::move(*mailbox)));
  if (!count || !*count) co_return false;
  if (!should_switch_to_imap(kind, **count, days, engine->config().large_folder_messages)) co_return false;
  store::SyncState carried;
  carried.sync_key = "imap";
  carried.cursor = "imap:0:0:0:0";
  carried.backfill_done = 0;
  carried.backfill_total = **count;
  carried.last_sync = state->last_sync;
  auto saved = co_await blocking(*engine, [&] { return store::write_save_sync_state(st, folder_id, carried); });
  co_return saved.has_value();
}

awaitable<Result<void>> sync_folder(std::shared_ptr<Engine> engine, std::shared_ptr<AccountRuntime> rt,
                                    std::int64_t folder_id) {
  auto folder_lock = co_await rt->folder_lock(folder_id)->lock();
  if (!folder_lock) co_return model::fail(AppError::cancelled());
  store::Store& st = *rt->store;

  auto folder = co_await blocking(*engine, [&] { return store::get_folder(st, folder_id); });
  if (!folder) co_return model::fail(std::move(folder.error()));
  if (!folder->server_id) co_return model::fail(ErrorKind::Invalid, "local folder");
  const std::string server_id = *folder->server_id;
  const FolderKind kind = folder->kind;
  const bool mail = is_mail_kind(kind);

  auto loaded = co_await blocking(*engine, [&] { return store::sync_state(st, folder_id); });
  if (!loaded) co_return model::fail(std::move(loaded.error()));
  store::SyncState state = std::move(*loaded);
  if (mail && rt->imap && co_await imap_handover(engine, rt, folder_id, kind)) co_return Result<void>{};
  if (state.sync_key.empty()) state.sync_key = "0";

  const std::string mark_name = backfill_mark_name(folder_id);
  bool backfilling = false;
  if (real_key(state.sync_key)) {
    auto mark = co_await blocking(*engine, [&] { return store::kv_get(st, mark_name); });
    if (!mark) co_return model::fail(std::move(mark.error()));
    backfilling = *mark == state.sync_key + " more";
    if (*mark == state.sync_key + " sent") {
      // A back-fill cut after its request left: the server may answer the key again with other
      // mail, or with none and a key past the end, and what that answer skipped would never come.
      runtime::trace(runtime::TraceLevel::Warn, kTarget,
                     "the answer to a back-fill request was lost; listing the folder again from 0",
                     {{"account", std::to_string(rt->account_id)}, {"folder", std::to_string(folder_id)}});
      state.sync_key = "0";
      state.backfill_done = 0;
      state.last_sync.reset();
      auto saved = co_await blocking(*engine, [&] { return store::write_save_sync_state(st, folder_id, state); });
      if (!saved) co_return model::fail(std::move(saved.error()));
    }
  }

  int resets = 0;
  int idle_more = 0;
  for (int cycle = 0; cycle < kMaxCycles; ++cycle) {
    if (rt->stop.is_cancelled()) co_return Result<void>{};
    co_await engine->lanes().yield_to_foreground(std::chrono::seconds(2));

    const std::uint32_t days = co_await blocking(*engine, [&] { return setting_sync_window_days(*engine); });
    const std::string sent_key = state.sync_key;
    eas::SyncRequest request = folder_sync_request(server_id, sent_key, kind, days);
    std::vector<PendingOp> sent;
    if (mail && sent_key != "0" && sent_key != "-1") {
      auto queue = co_await blocking(*engine, [&] { return load_pending_ops(st); });
      for (auto& op : queue) {
        if (request.commands.size() >= kMaxCommandsPerSync) break;
        if (pending_op_folder(op) != folder_id) continue;
        if (const auto* f = std::get_if<PendingFlags>(&op)) {
          request.commands.push_back({eas::SyncCommand::Change{f->server_id, eas::flag_change_data(f->read, f->flagged)}});
        } else {
          const auto& d = std::get<PendingDelete>(op);
          request.commands.push_back({eas::SyncCommand::Delete{d.server_id}});
          request.deletes_as_moves = false;
        }
        sent.push_back(std::move(op));
      }
    }

    if (backfilling) {
      auto marked = co_await blocking(*engine, [&] { return store::kv_set(st, mark_name, sent_key + " sent"); });
      if (!marked) co_return model::fail(std::move(marked.error()));
    }
    auto permit = co_await rt->request_permits.acquire();
    if (!permit) co_return model::fail(AppError::cancelled());
    auto exchanged = co_await unless_stopped(*rt, eas::sync_collection(rt->eas, request));
    permit->release();
    if (!exchanged) co_return Result<void>{};
    eas::EasResult<eas::SyncResponse>& answer = *exchanged;

    // Starts the folder over from "0"; its items stay and are matched again by server id until
    // the new listing ends, which removes those it did not name.
    // Hands back the error that ends the call once the server has needed too many fresh starts.
    auto start_over = [&](std::int64_t listed, std::string_view why) -> awaitable<std::optional<AppError>> {
      state.sync_key = "0";
      state.backfill_done = 0;
      state.backfill_total = std::max(state.backfill_total, listed);
      state.last_sync.reset();
      auto saved = co_await blocking(*engine, [&] { return store::write_save_sync_state(st, folder_id, state); });
      if (!saved) co_return std::move(saved.error());
      if (++resets > kMaxKeyResets) co_return AppError::make(ErrorKind::Server, std::string(why));
      if (resets > 1) {
        boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, kResetBackoff * (resets - 1));
        (void)co_await (rt->stop.cancelled() || pause.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
      }
      co_return std::nullopt;
    };

    if (!answer) {
      if (sync_key_rejected(answer.error())) {
        runtime::trace(
            runtime::TraceLevel::Info, kTarget, "SyncKey rejected; resyncing from 0",
            {{"account", std::to_string(rt->account_id)}, {"folder", std::to_string(folder_id)}});
        if (auto failed = co_await start_over(state.backfill_total, "the server keeps rejecting the SyncKey")) {
          co_return model::fail(std::move(*failed));
        }
        continue;
      }
      if (backfilling && !eas::may_have_been_taken(answer.error())) {
        // The server cannot have seen the request (no connection, a clear refusal): the key is
        // still good to send again.
        auto marked = co_await blocking(*engine, [&] { return store::kv_set(st, mark_name, sent_key + " more"); });
        if (!marked) co_return model::fail(std::move(marked.error()));
      }
      if (hierarchy_refresh_needed(answer.error())) {
        folder_lock->release();
        co_return co_await eas_bring_up(engine, rt);
      }
      co_return model::fail(eas::from_eas(answer.error()));
    }

    if (!sent.empty()) {
      auto removed = co_await blocking(*engine, [&] { return remove_sent_pending_ops(st, sent); });
      if (!removed) co_return model::fail(std::move(removed.error()));
    }

    // A window of mail that is all stored already, reaching past what was listed since the
    // folder last started over: the server lost its place (a re-sent key answered with an
    // older window) and the key it hands out cannot be trusted to lead to the rest. A
    // re-listing after a fresh start brings stored mail too, but within the count listed
    // before it.
    const auto listed = state.backfill_done + static_cast<std::int64_t>(answer->adds.size());
    if (mail && answer->more_available && sent_key != "0" && sent_key != "-1" && listed > state.backfill_total) {
      auto repeated = co_await blocking(*engine, [&] { return adds_all_stored(st, folder_id, *answer); });
      if (!repeated) co_return model::fail(std::move(repeated.error()));
      if (*repeated) {
        runtime::trace(
            runtime::TraceLevel::Warn, kTarget, "the server repeated mail already stored; resyncing from 0",
            {{"account", std::to_string(rt->account_id)}, {"folder", std::to_string(folder_id)}});
        if (auto failed = co_await start_over(listed, "the server keeps repeating mail already stored")) {
          co_return model::fail(std::move(*failed));
        }
        continue;
      }
    }

    store::SyncState before = state;
    // An answer without a key keeps the stored one; an empty key would restart the collection.
    if (!answer->sync_key.empty()) before.sync_key = answer->sync_key;
    store::SyncState after = count_backfill(before, *answer);
    // The key-0 exchange brings no mail: the folder counts as synchronised from the next one on.
    if (sent_key != "0") after.last_sync = now_ms();
    // A listing from "0" ends with the first answer that has nothing more to come: what the
    // folder held when it began and the listing never named is gone from the server.
    const store::ListingStep step = sent_key == "0"          ? store::ListingStep::begins
                                    : !answer->more_available ? store::ListingStep::ends
                                                              : store::ListingStep::within;
    auto applied = co_await blocking(*engine, [&] {
      if (kind == FolderKind::Calendar) return apply_calendar_sync_batch(*engine, *rt, folder_id, *answer, after, step);
      if (kind == FolderKind::Contacts) return apply_contacts_sync_batch(*engine, *rt, folder_id, *answer, after, step);
      return apply_email_sync_batch(*engine, *rt, folder_id, *answer, before, after, step);
    });
    if (!applied) co_return model::fail(std::move(applied.error()));
    state = std::move(after);
    rt->items_synced += answer->adds.size() + answer->changes.size() + answer->deletes.size() + answer->soft_deletes.size();
    // The key-0 exchange starts the back-fill: its first window is as much at risk as the rest.
    if (backfilling || answer->more_available || sent_key == "0") {
      backfilling = answer->more_available || sent_key == "0";
      auto marked = co_await blocking(
          *engine, [&] { return store::kv_set(st, mark_name, backfilling ? state.sync_key + " more" : ""); });
      if (!marked) co_return model::fail(std::move(marked.error()));
    }

    if (!answer->adds.empty() || !answer->changes.empty() || !answer->deletes.empty()) {
      engine->emit(backend::FolderChanged{rt->account_id, folder_id});
      engine->emit(backend::SyncProgress{rt->account_id, folder_id, static_cast<std::uint64_t>(state.backfill_done),
                                         static_cast<std::uint64_t>(state.backfill_total)});
    }

    if (answer->more_available) {
      const bool brought = !answer->adds.empty() || !answer->changes.empty() || !answer->deletes.empty() ||
                           !answer->soft_deletes.empty();
      const bool moved_on = !answer->sync_key.empty() && answer->sync_key != sent_key;
      idle_more = brought && moved_on ? 0 : idle_more + 1;
      if (idle_more < kMaxIdleMoreAvailable) continue;
      runtime::trace(
          runtime::TraceLevel::Warn, kTarget,
          "folder sync: MoreAvailable without anything new; the rest waits for the next pass",
          {{"account", std::to_string(rt->account_id)}, {"folder", std::to_string(folder_id)}});
      co_return Result<void>{};
    }
    if (sent_key == "0") {
      if (state.sync_key == "0") co_return model::fail(ErrorKind::Server, "the server gave no SyncKey");
      continue;
    }
    if (!sent.empty()) {
      auto queue = co_await blocking(*engine, [&] { return load_pending_ops(st); });
      const bool more = std::any_of(queue.begin(), queue.end(),
                                    [&](const PendingOp& op) { return pending_op_folder(op) == folder_id; });
      if (more) continue;
    }
    co_return Result<void>{};
  }
  co_return Result<void>{};
}

awaitable<StepOutcome> folder_sync_pass(std::shared_ptr<Engine> engine, std::shared_ptr<AccountRuntime> rt) {
  auto work = [](std::shared_ptr<Engine> engine, std::shared_ptr<AccountRuntime> rt) -> awaitable<StepOutcome> {
    auto up = co_await eas_bring_up(engine, rt);
    if (!up) co_return StepOutcome::failed(std::move(up.error()));
    if (rt->away()) rt->set_state(*engine, model::AccountState::Syncing, std::nullopt);
    auto rows = co_await blocking(*engine, [&] { return store::folder_rows(*rt->store); });
    if (!rows) co_return StepOutcome::failed(std::move(rows.error()));
    std::vector<store::FolderRow> folders;
    for (auto& f : *rows) {
      if (!f.server_id || f.kind == FolderKind::Outbox || f.kind == FolderKind::Tasks) continue;
      folders.push_back(std::move(f));
    }
    sort_folder_pass(folders);
    const std::uint64_t items_before = rt->items_synced;
    const auto began = std::chrono::steady_clock::now();
    std::size_t synced = 0, errors = 0;
    std::optional<model::AppError> first_error;
    // One line per pass and account: a day of passes stays a small part of the log.
    const auto summary = [&](std::string_view how) {
      runtime::trace(runtime::TraceLevel::Info, kTarget, fmt::format("sync pass {}", how),
                     {{"account", std::to_string(rt->account_id)},
                      {"folders", fmt::format("{}/{}", synced, folders.size())},
                      {"items", std::to_string(rt->items_synced - items_before)},
                      {"errors", std::to_string(errors)},
                      {"ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::steady_clock::now() - began).count())}});
    };
    for (const auto& f : folders) {
      if (rt->stop.is_cancelled()) co_return StepOutcome::done();
      auto r = co_await sync_folder(engine, rt, f.id);
      if (r) {
        ++synced;
        continue;
      }
      ++errors;
      if (!first_error) first_error = r.error();
      runtime::trace(
          runtime::TraceLevel::Warn, kTarget, fmt::format("folder sync: {}", r.error().message),
          {{"account", std::to_string(rt->account_id)}, {"folder", std::to_string(f.id)}});
      if (r.error().kind == ErrorKind::Auth || r.error().kind == ErrorKind::Network) {
        summary("stopped");
        co_return StepOutcome::failed(std::move(r.error()));
      }
    }
    // Not one folder could be synchronised: the pass failed, whatever the reason.
    if (synced == 0 && first_error) {
      summary("failed");
      co_return StepOutcome::failed(std::move(*first_error));
    }
    summary("done");
    StepOutcome done = StepOutcome::done();
    done.error = std::move(first_error);
    co_return done;
  };
  auto outcome = co_await unless_stopped(*rt, work(engine, rt));
  if (!outcome) co_return StepOutcome::stopped();
  co_return std::move(*outcome);
}

awaitable<Result<void>> trigger_sync(std::shared_ptr<Engine> engine, std::shared_ptr<AccountRuntime> rt,
                                     std::string server_id, std::int64_t folder_id) {
  store::Store& st = *rt->store;
  const std::string name = trigger_key_name(folder_id);
  auto stored = co_await blocking(*engine, [&] { return store::kv_get(st, name); });
  if (!stored) co_return model::fail(std::move(stored.error()));
  std::string key = (!*stored || **stored == "none") ? "0" : **stored;
  for (int i = 0; i < kMaxTriggerExchanges; ++i) {
    eas::SyncRequest request = new_sync_request(server_id, key);
    request.filter_type = 1;
    eas::SyncBodyPreference pref;
    pref.body_type = 1;
    pref.truncation_size = 1;
    request.body_preferences.push_back(pref);
    const std::string sent_key = key;

    auto permit = co_await rt->request_permits.acquire();
    if (!permit) co_return model::fail(AppError::cancelled());
    auto answer = co_await eas::sync_collection(rt->eas, request);
    permit->release();
    if (!answer) {
      if (sync_key_rejected(answer.error())) {
        key = "0";
        continue;
      }
      co_return model::fail(eas::from_eas(answer.error()));
    }
    if (!answer->sync_key.empty()) key = answer->sync_key;
    auto saved = co_await blocking(*engine, [&] { return store::kv_set(st, name, key); });
    if (!saved) co_return model::fail(std::move(saved.error()));
    if (!answer->more_available && sent_key != "0") co_return Result<void>{};
  }
  co_return Result<void>{};
}

}  // namespace morvane::engine
