/*
 * Keeps one account's folders in step over IMAP, pass after pass, until its stop token is
 * cancelled. A pass first chooses the folders, moving suitable ones over from ActiveSync, then
 * gives each a turn of sync_imap_folder in rounds until no back-fill is pending or a round fails.
 * Each turn reads the folder's state from the store again, so progress survives a failed turn or a
 * restart. The runner itself remembers the retry delay and the window for which each folder was
 * last filled. New mail and progress leave as events, and the outcome of the last round sets the
 * wait before the next pass.
 */
#include "imap_channel/imap_sync_task.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "morvane/engine/engine.hpp"
#include "morvane/runtime/run_blocking.hpp"
#include "morvane/runtime/trace.hpp"
#include "morvane/store/app_db.hpp"
#include "morvane/store/folders.hpp"

#include "imap_channel/imap_rows.hpp"
#include "imap_channel/imap_sync.hpp"
#include "lanes/account_runtime.hpp"
#include "lanes/account_tasks.hpp"
#include "lanes/lanes.hpp"
#include "lanes/wait.hpp"

namespace morvane::engine {

namespace asio = boost::asio;
using model::FolderKind;
using model::Result;

namespace {

constexpr std::string_view kTarget = "engine::imap";

// Takes a named closure: a closure made inside a co_await expression is a temporary that
// GCC 12 may destroy twice.
template <class F>
auto blocking(Lanes& lanes, F& f) {
  return runtime::run_blocking(lanes.runtime(lane::background).blocking(), std::move(f));
}

// Any other key is taken to mean that ActiveSync is already at work in the folder. The "imap" key
// fails this test too, so callers check carried_by_imap first.
bool not_started_by_activesync(const store::SyncState& s) {
  return s.sync_key.empty() || s.sync_key == "0" || s.sync_key == "-1";
}
// Looks at the prefix alone, so a folder that has just switched counts even though its cursor is
// still all zero.
bool carried_by_imap(const store::SyncState& s) { return s.cursor && s.cursor->starts_with("imap:"); }

}  // namespace

// Lower numbers are synchronised first. A kind without a number is left out of IMAP
// synchronisation altogether.
std::optional<int> imap_folder_priority(FolderKind kind) {
  switch (kind) {
    case FolderKind::Inbox:
      return 0;
    case FolderKind::Drafts:
    case FolderKind::Sent:
      return 1;
    case FolderKind::Trash:
    case FolderKind::Junk:
    case FolderKind::User:
      return 2;
    default:
      return std::nullopt;
  }
}

// A large folder switches whatever the window; a smaller one needs a window to be set. With a
// threshold of 5000, a Sent folder of 5001 messages switches, and one of 5000 does so with a
// window of 30 days but not with 0. Drafts switch by size alone.
bool should_switch_to_imap(FolderKind kind, std::uint32_t messages, std::uint32_t window_days,
                           std::uint32_t threshold) {
  if (!imap_folder_priority(kind)) return false;
  if (messages > threshold) return true;
  return window_days != 0 && kind != FolderKind::Drafts && kind != FolderKind::Outbox;
}

// With high_uid 100, a uid_next of 101 means no new mail and 102 means there may be some. The
// mod-sequence covers changes to messages already known.
bool folder_unchanged(const imap::MailboxStatus& status, const ImapCursor& cursor) {
  return status.uid_validity == cursor.uid_validity &&
         static_cast<std::uint64_t>(status.uid_next) <= std::uint64_t(cursor.high_uid) + 1 &&
         status.highest_modseq <= cursor.highest_modseq;
}

// After a success, failures in a row wait 5, 10, 20, 30 and then 30 seconds again. The next
// success goes back to 60 and resets the row.
std::chrono::seconds ImapSyncRunner::next_delay(bool failed) {
  if (!failed) {
    backoff_ = std::chrono::seconds(5);
    return std::chrono::seconds(60);
  }
  const auto delay = backoff_;
  // Bounded low, like the ActiveSync side: a server that comes back is found within 30 s.
  backoff_ = std::min(backoff_ * 2, std::chrono::seconds(30));
  return delay;
}

// True means the folder is carried by IMAP afterwards. A failed step gives false and leaves the
// stored state as it was, so a later pass can try again.
asio::awaitable<bool> ImapSyncRunner::try_switch(const store::FolderRow& folder, std::uint32_t window_days) {
  Lanes& lanes = *d_.lanes;
  store::Store& store = *d_.store;
  std::uint32_t messages = 0;
  {
    // The session lives in this block alone, so it is not held while the folder's lock is awaited
    // below.
    auto session = co_await open_session(*d_.channel, SessionKind::Sync);
    if (!session) co_return false;
    auto resolve = [&] { return mailbox_for_folder(*d_.channel, store, folder.id); };
    auto mailbox = co_await blocking(lanes, resolve);
    if (!mailbox) co_return false;
    auto status = session->discard_on_error(co_await session->client().status(*mailbox));
    if (!status) co_return false;
    messages = status->messages;
  }
  if (!should_switch_to_imap(folder.kind, messages, window_days, d_.switch_threshold)) co_return false;
  // Under the folder's lock, and on the state as it is now: ActiveSync may have just stored a
  // sync key, which the switch must not overwrite.
  auto lock = d_.folder_lock(folder.id);
  auto held = co_await lock->lock();
  if (!held) co_return false;
  auto switch_state = [&store, id = folder.id, messages]() -> bool {
    auto state = store::sync_state(store, id);
    if (!state) return false;
    // The folder may have been switched already; its cursor then holds progress that must not be
    // reset.
    if (carried_by_imap(*state)) return true;
    if (!not_started_by_activesync(*state)) return false;
    state->sync_key = "imap";
    // Has the prefix carried_by_imap looks for, while the zero UIDVALIDITY makes sync_imap_folder
    // treat the folder as never synchronised.
    state->cursor = "imap:0:0:0:0";
    state->backfill_done = 0;
    state->backfill_total = messages;
    return store::write_save_sync_state(store, id, *state).has_value();
  };
  co_return co_await blocking(lanes, switch_state);
}

asio::awaitable<std::vector<std::int64_t>> ImapSyncRunner::imap_folders(std::uint32_t window_days) {
  Lanes& lanes = *d_.lanes;
  store::Store& store = *d_.store;
  auto list_folders = [&store] { return store::folder_rows(store); };
  auto rows = co_await blocking(lanes, list_folders);
  std::vector<store::FolderRow> folders;
  if (rows) {
    // Besides folders without a server id this drops kinds without a priority, which is why the
    // sort below may dereference the optional.
    for (auto& f : *rows)
      if (f.server_id && imap_folder_priority(f.kind)) folders.push_back(std::move(f));
  }
  std::ranges::sort(folders, [](const store::FolderRow& a, const store::FolderRow& b) {
    // The id breaks ties, so folders of equal priority keep the same order in each pass.
    return std::pair(*imap_folder_priority(a.kind), a.id) < std::pair(*imap_folder_priority(b.kind), b.id);
  });
  std::vector<std::int64_t> out;
  for (const auto& f : folders) {
    // Returns what was gathered so far; run tests the token again before each folder.
    if (d_.stop.is_cancelled()) break;
    auto read_state = [&store, id = f.id] { return store::sync_state(store, id); };
    auto state = co_await blocking(lanes, read_state);
    if (!state) continue;
    if (carried_by_imap(*state)) {
      out.push_back(f.id);
    } else if (not_started_by_activesync(*state)) {
      if (co_await try_switch(f, window_days)) out.push_back(f.id);
    }
  }
  co_return out;
}

// Has three answers: an error, an empty optional when STATUS shows there is nothing to do, or the
// outcome of a full synchronisation. `state` and `cursor` are changed in place, and run reads the
// new counts from `state`.
asio::awaitable<Result<std::optional<ImapSyncOutcome>>> ImapSyncRunner::sync_one(std::int64_t folder_id,
                                                                                   store::SyncState& state,
                                                                                   ImapCursor& cursor, bool probe,
                                                                                   std::uint32_t window_days,
                                                                                   std::uint32_t budget) {
  Lanes& lanes = *d_.lanes;
  store::Store& store = *d_.store;
  ImapChannel& channel = *d_.channel;
  auto session = co_await open_session(channel, SessionKind::Sync);
  if (!session) co_return model::fail(std::move(session.error()));
  auto resolve = [&] { return mailbox_for_folder(channel, store, folder_id); };
  auto mailbox = co_await blocking(lanes, resolve);
  if (!mailbox) {
    session->discard();
    co_return model::fail(std::move(mailbox.error()));
  }
  if (probe) {
    auto status = co_await session->client().status(*mailbox);
    if (status && folder_unchanged(*status, cursor) && cursor.low_uid < 2) co_return std::nullopt;
    // A failed STATUS does not fail the turn. The session is given up and the full synchronisation
    // goes ahead on a newly opened one.
    if (!status) {
      session->discard();
      session = co_await open_session(channel, SessionKind::Sync);
      if (!session) co_return model::fail(std::move(session.error()));
    }
  }
  // On an error the session is discarded, so a connection in doubtful condition is not used for
  // the next folder.
  auto outcome = session->discard_on_error(
      co_await sync_imap_folder(session->client(), cursor, *mailbox, store, folder_id, state, window_days, budget, lanes));
  if (!outcome) co_return model::fail(std::move(outcome.error()));
  co_return std::optional<ImapSyncOutcome>(std::move(*outcome));
}

// Gives each folder one turn in the given order. An error is counted and traced, but the remaining
// folders still get their turn.
asio::awaitable<ImapSyncRunner::Run> ImapSyncRunner::run(const std::vector<std::int64_t>& folders,
                                                         std::uint32_t window_days, std::uint32_t budget) {
  Lanes& lanes = *d_.lanes;
  store::Store& store = *d_.store;
  ImapChannel& channel = *d_.channel;
  Run run;
  for (const auto folder_id : folders) {
    if (d_.stop.is_cancelled()) {
      run.stopped = true;
      co_return run;
    }
    auto read_state = [&store, folder_id] { return store::sync_state(store, folder_id); };
    auto state = co_await blocking(lanes, read_state);
    if (!state) continue;
    const auto parsed = state->cursor ? parse_imap_cursor(*state->cursor) : std::nullopt;
    // An unreadable cursor becomes all zero and so starts the folder from the beginning.
    ImapCursor cursor = parsed.value_or(ImapCursor{});
    // Must be read before sync_one, which updates the same state in place.
    const std::int64_t done_before = state->backfill_done;

    auto bw = backfill_window_.find(folder_id);
    const bool probe = parsed && cursor.uid_validity != 0 &&
                       (cursor.low_uid < 2 || (bw != backfill_window_.end() && bw->second == window_days));
    auto outcome = co_await sync_one(folder_id, *state, cursor, probe, window_days, budget);
    // The result holds a value, but the optional inside it is empty.
    if (outcome && !*outcome) {  // unchanged since the cursor
      ++run.synced;
      continue;
    }
    if (!outcome) {
      ++run.errors;
      // The server does not know this mailbox name. Dropping the cached path makes the next turn
      // build it again from the store's folders, which helps after a rename.
      if (outcome.error().message.find("[NONEXISTENT]") != std::string::npos) channel.forget_mailbox(folder_id);
      runtime::trace(
          runtime::TraceLevel::Warn, kTarget, fmt::format("IMAP sync: {}", outcome.error().message),
          {{"account", std::to_string(d_.account_id)}, {"folder", std::to_string(folder_id)}});
      run.failed = true;
      continue;
    }
    ImapSyncOutcome& done = **outcome;
    ++run.synced;
    // The difference is negative when a new UIDVALIDITY restarted the count: from 800 down to 100
    // adds 0 instead of wrapping round to a huge unsigned number.
    run.items += done.new_ids.size() + static_cast<std::uint64_t>(std::max<std::int64_t>(state->backfill_done - done_before, 0));
    const bool pending = done.backfill_pending;
    run.backfill_pending |= pending;
    // An entry means that back-fill is complete for that window, so it goes as soon as more is
    // pending.
    if (pending)
      backfill_window_.erase(folder_id);
    else
      backfill_window_[folder_id] = window_days;
    // Moves the ids out, so their number has to be added to run.items before this.
    if (!done.new_ids.empty()) d_.emit(backend::MailNew{d_.account_id, folder_id, std::move(done.new_ids)});
    // Silent when back-fill is still pending but added no message, as with a range of deleted
    // UIDs. A turn that completes the back-fill reports even without additions.
    if (!(pending && state->backfill_done == done_before)) {
      d_.emit(backend::FolderChanged{d_.account_id, folder_id});
      d_.emit(backend::SyncProgress{d_.account_id, folder_id, static_cast<std::uint64_t>(state->backfill_done),
                                    static_cast<std::uint64_t>(state->backfill_total)});
    }
  }
  co_return run;
}

asio::awaitable<ImapSyncRunner::PassResult> ImapSyncRunner::pass(std::uint32_t window_days) {
  PassResult result;
  const auto began = std::chrono::steady_clock::now();
  const auto folders = co_await imap_folders(window_days);
  result.folders = folders.size();
  // The first round allows one chunk per folder, so each gets its new mail and newest older
  // messages before a large folder takes up to 20 chunks a turn.
  std::uint32_t budget = 1;
  while (true) {
    const Run r = co_await run(folders, window_days, budget);
    result.items += r.items;
    result.errors += r.errors;
    if (r.stopped) {
      result.stopped = true;
      co_return result;
    }
    // Items and errors add up over the rounds, but these two describe the last round only;
    // otherwise a folder seen in three rounds would count as three.
    result.failed = r.failed;
    result.synced = r.synced;
    // A failed round ends the pass even with back-fill pending, so the retry delay applies before
    // the server is asked again.
    if (!r.backfill_pending || r.failed) break;
    budget = 20;
  }
  // One line per pass and account, with the counts the ActiveSync pass gives.
  runtime::trace(runtime::TraceLevel::Info, kTarget, result.failed ? "IMAP pass failed" : "IMAP pass done",
                 {{"account", std::to_string(d_.account_id)},
                  {"folders", fmt::format("{}/{}", result.synced, result.folders)},
                  {"items", std::to_string(result.items)},
                  {"errors", std::to_string(result.errors)},
                  {"ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - began).count())}});
  co_return result;
}

asio::awaitable<void> imap_sync_task(std::shared_ptr<Engine> engine, std::shared_ptr<AccountRuntime> rt) {
  if (!rt->imap) co_return;
  std::weak_ptr<Engine> weak = engine;
  ImapRunnerDeps deps;
  deps.account_id = rt->account_id;
  deps.store = rt->store;
  deps.channel = rt->imap;
  deps.lanes = engine->lanes_handle();
  deps.switch_threshold = engine->config().large_folder_messages;
  deps.stop = rt->stop;
  // Holds the engine weakly, so this closure does not keep it alive; an event that finds it gone
  // is dropped.
  deps.emit = [weak](backend::CoreEvent e) {
    if (auto en = weak.lock()) en->emit(std::move(e));
  };
  deps.folder_lock = [rt](std::int64_t id) { return rt->folder_lock(id); };
  // Created outside the loop because the retry delay and the record of filled windows must last
  // from one pass to the next.
  ImapSyncRunner runner(std::move(deps));
  while (!rt->stop.is_cancelled()) {
    // Read again before each pass, so a changed window takes effect without a restart. If the
    // settings cannot be read, 30 days are used.
    auto read_settings = [&] { return engine->stores().app_db().settings(); };
    auto settings = co_await blocking(engine->lanes(), read_settings);
    const std::uint32_t window = settings ? settings->sync_window_days : 30;
    const auto result = co_await runner.pass(window);
    if (result.stopped) co_return;
    const auto delay = runner.next_delay(result.failed);
    // Ends at the deadline, on a stop or on imap_wake. Anything but a stop leads straight into the
    // next pass, so a wake cuts the delay short.
    const auto woke = co_await wait_stop_timer_or_wake(rt->stop, std::chrono::steady_clock::now() + delay, rt->imap_wake);
    if (woke == WaitOutcome::Stop) co_return;
  }
}

}  // namespace morvane::engine
