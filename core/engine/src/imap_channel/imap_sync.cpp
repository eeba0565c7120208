/*
 * Brings one mailbox up to date by selecting it, applying changes to known messages, fetching
 * upwards from high_uid and then downwards from low_uid. Those two UIDs bound the range already
 * handled, while the mod-sequence marks how far flag changes have been read. Fetched messages are
 * turned into rows on the coroutine and written on a blocking pool. The cursor text goes into the
 * state before each save, so a pass that breaks off resumes from the last stored position. During
 * back-fill one chunk may still be unsaved while the next is being fetched.
 */
#include "imap_channel/imap_sync.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <exception>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "morvane/imap/formats.hpp"
#include "morvane/runtime/run_blocking.hpp"
#include "morvane/store/message_changes.hpp"
#include "morvane/store/message_content.hpp"
#include "morvane/store/messages.hpp"

#include "imap_channel/imap_rows.hpp"
#include "lanes/account_runtime.hpp"

namespace morvane::engine {

namespace {

namespace asio = boost::asio;
using model::Result;

// Takes a named closure: a closure made inside a co_await expression is a temporary that
// GCC 12 may destroy twice.
template <class F>
auto blocking(Lanes& lanes, F& f) {
  // The closure is moved from, so a caller must not use it again after this call.
  return runtime::run_blocking(lanes.runtime(lane::background).blocking(), std::move(f));
}

// IMAP system flags are case-insensitive, so "\SEEN" must match "\Seen".
bool has_flag(const std::vector<std::string>& flags, std::string_view flag) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::ranges::any_of(flags, [&](const std::string& f) {
    return std::ranges::equal(f, flag, [&](char a, char b) { return lower(a) == lower(b); });
  });
}

std::vector<store::MessageUpsert> to_rows(const std::vector<imap::FetchedMessage>& fetched) {
  std::vector<store::MessageUpsert> rows;
  rows.reserve(fetched.size());
  for (const auto& m : fetched) rows.push_back(fetch_item_to_message_row(m));
  return rows;
}

std::vector<std::string> uid_texts(const imap::UidSet& set) {
  std::vector<std::string> out;
  // The counter is 64 bits wide because a range may end at 4294967295, where a 32-bit one would
  // wrap to 0 and never leave the loop.
  for (const auto& r : set.ranges())
    for (std::uint64_t u = r.first; u <= r.last; ++u) out.push_back(std::to_string(u));
  return out;
}

}  // namespace

// The order of the fields is the stored format. The "imap:" prefix is also what the sync task
// looks for to tell that IMAP carries a folder.
std::string format_imap_cursor(const ImapCursor& c) {
  return fmt::format("imap:{}:{}:{}:{}", c.uid_validity, c.highest_modseq, c.low_uid, c.high_uid);
}

ImapCursor read_imap_cursor(const std::optional<std::string>& text) {
  if (!text) return {};
  return parse_imap_cursor(*text).value_or(ImapCursor{});
}

asio::awaitable<Result<ImapSyncOutcome>> sync_imap_folder(imap::ImapClient& client, ImapCursor& cursor,
                                                          std::string mailbox, store::Store& store,
                                                          std::int64_t folder_id, store::SyncState& state,
                                                          std::uint32_t window_days, std::uint32_t max_chunks,
                                                          Lanes& lanes) {
  const auto& caps = client.capabilities();
  const bool qresync = imap::has_capability(caps, "QRESYNC");
  // QRESYNC builds on CONDSTORE, so a server that announces just the former still counts as having
  // both.
  const bool condstore = qresync || imap::has_capability(caps, "CONDSTORE");

  // 1. Select, offering the stored pair for QRESYNC.
  const bool stored_pair = cursor.uid_validity != 0 && cursor.highest_modseq != 0;
  std::optional<imap::QresyncParams> params;
  if (stored_pair) params = imap::QresyncParams{cursor.uid_validity, cursor.highest_modseq};
  auto selected = co_await client.select(mailbox, false, params);
  if (!selected) co_return model::fail(std::move(selected.error()));
  const imap::SelectedMailbox& box = *selected;

  // 2. A new UIDVALIDITY makes every stored row meaningless.
  if (cursor.uid_validity != 0 && cursor.uid_validity != box.uid_validity) {
    auto remove_all = [&store, folder_id]() -> Result<void> {
      auto ids = store::message_ids_after(store, folder_id, std::nullopt, UINT32_MAX);
      if (!ids) return model::fail(std::move(ids.error()));
      if (ids->empty()) return {};
      return store::delete_messages(store, std::move(*ids));
    };
    auto removed = co_await blocking(lanes, remove_all);
    if (!removed) co_return model::fail(std::move(removed.error()));
    // Reset only after the rows are gone: if the delete fails, the stored cursor keeps the old
    // UIDVALIDITY and the next pass tries again. The zero value also leads into the
    // first-synchronisation branch below.
    cursor = ImapCursor{};
    // The re-fill counts from the start again, so progress never passes its total.
    state.backfill_done = 0;
    state.backfill_total = 0;
  }

  ImapSyncOutcome out;
  state.sync_key = "imap";

  if (cursor.uid_validity == 0) {
    // 4. First synchronisation: everything present is back-filled, nothing is new.
    cursor.uid_validity = box.uid_validity;
    // With uid_next 101 this gives high_uid 100 and low_uid 101, an empty handled range, so new
    // mail starts at 101 and back-fill at 100. A uid_next of 0 or 1 gives 0 and 1, which leaves
    // nothing to back-fill.
    cursor.high_uid = box.uid_next == 0 ? 0 : box.uid_next - 1;
    cursor.low_uid = cursor.high_uid + 1;
  } else {
    // 5. Flag changes and expunges. The SELECT answer is the whole change set only when the
    // QRESYNC parameters were really sent; otherwise its unsolicited FETCH lines are kept but
    // the CHANGEDSINCE fetch still runs, so the mod-sequence never passes unread changes.
    std::vector<imap::FlagUpdate> changes = box.changed;
    imap::UidSet vanished = box.vanished;
    // With CONDSTORE alone the changes are fetched here. With neither extension there is no such
    // request, and the SELECT answer is all there is to apply.
    if (!(stored_pair && qresync) && cursor.highest_modseq != 0 && condstore) {
      auto fetched = co_await client.fetch_changes(cursor.highest_modseq);
      if (!fetched) co_return model::fail(std::move(fetched.error()));
      changes.insert(changes.end(), fetched->changed.begin(), fetched->changed.end());
      std::vector<imap::UidRange> all = vanished.ranges();
      all.insert(all.end(), fetched->vanished.ranges().begin(), fetched->vanished.ranges().end());
      vanished = imap::UidSet(std::move(all));
    }
    if (!changes.empty() || !vanished.empty()) {
      // Stored rows carry the decimal UID as server_id, so changes and removals are both passed on
      // as text.
      std::vector<store::ServerFlagChange> ups;
      ups.reserve(changes.size());
      for (const auto& u : changes)
        ups.push_back({std::to_string(u.uid), has_flag(u.flags, "\\Seen"), has_flag(u.flags, "\\Flagged"),
                       imap::keyword_flags(u.flags)});
      auto gone = uid_texts(vanished);
      auto apply_changes = [&store, folder_id, ups = std::move(ups),
                                               gone = std::move(gone)]() mutable {
        return store::apply_server_changes_noting(store, folder_id, std::move(ups), std::move(gone)).result;
      };
      auto applied = co_await blocking(lanes, apply_changes);
      if (!applied) co_return model::fail(std::move(applied.error()));
    }

    // 6. New mail, each batch stored with the cursor advanced to its last UID, so a later
    // failure never reports it as new again.
    if (static_cast<std::uint64_t>(cursor.high_uid) + 1 < box.uid_next) {
      for (std::uint64_t start = std::uint64_t(cursor.high_uid) + 1; start < box.uid_next;) {
        // With high_uid 100 and uid_next 1301 the batches are 101:600, 601:1100 and 1101:1300.
        const std::uint64_t end = std::min<std::uint64_t>(box.uid_next - 1, start + kNewMailBatch - 1);
        auto fetched = co_await client.fetch_headers(fmt::format("{}:{}", start, end));
        if (!fetched) co_return model::fail(std::move(fetched.error()));
        // Moves to the end of the requested range, not to the last UID returned, so gaps left by
        // deleted messages are not requested again.
        cursor.high_uid = static_cast<std::uint32_t>(end);
        state.cursor = format_imap_cursor(cursor);
        auto save_batch = [&store, folder_id, rows = to_rows(*fetched), st = state]() mutable
                                       -> Result<std::vector<std::int64_t>> {
          // A range may hold no messages any more. Its cursor must be saved all the same, or the
          // next pass would ask for the empty range again.
          if (rows.empty()) {
            auto w = store::write_save_sync_state(store, folder_id, std::move(st));
            if (!w) return model::fail(std::move(w.error()));
            return std::vector<std::int64_t>{};
          }
          return store::save_messages(store, folder_id, std::move(rows), true, std::move(st));
        };
        auto saved = co_await blocking(lanes, save_batch);
        if (!saved) co_return model::fail(std::move(saved.error()));
        out.new_ids.insert(out.new_ids.end(), saved->begin(), saved->end());
        start = end + 1;
      }
    }
  }

  // 7. Record.
  cursor.highest_modseq = std::max(cursor.highest_modseq, box.highest_modseq);
  state.cursor = format_imap_cursor(cursor);
  state.backfill_total = std::max<std::int64_t>(state.backfill_total, box.exists);

  // 8. The window's candidates, newest first.
  std::optional<std::vector<std::uint32_t>> candidates;
  // Without a window the candidates stay unset and back-fill walks plain UID ranges down to 1.
  if (window_days > 0 && cursor.low_uid > 1) {
    // Widened before multiplying so that a large window cannot overflow. SINCE compares whole
    // days, so the time of day is lost in imap_date.
    const std::int64_t since = static_cast<std::int64_t>(std::time(nullptr)) - std::int64_t(window_days) * 86400;
    auto found = co_await client.uid_search("SINCE " + imap_date(since));
    if (!found) co_return model::fail(std::move(found.error()));
    std::vector<std::uint32_t> below;
    for (auto uid : *found)
      if (uid < cursor.low_uid) below.push_back(uid);
    // The descending order matters twice: unique removes adjacent duplicates only, and the last
    // UID of a chunk must be its lowest because it becomes low_uid.
    std::ranges::sort(below, std::greater<>());
    below.erase(std::unique(below.begin(), below.end()), below.end());
    // Replaces the mailbox count with what the window needs: 100 done and 250 candidates left give
    // a total of 350.
    state.backfill_total = state.backfill_done + static_cast<std::int64_t>(below.size());
    candidates = std::move(below);
  }
  std::size_t next_candidate = 0;
  // With candidates, the list decides and not low_uid: once it is used up nothing is pending, even
  // if older messages lie below the window.
  auto more = [&] {
    return candidates ? next_candidate < candidates->size() : cursor.low_uid > 1;
  };

  // 9. Back-fill, each chunk stored together with the cursor of that moment. A chunk is stored
  // while the next one is fetched; the next one's cursor is taken only once that store succeeded.
  struct Fetched {
    std::vector<store::MessageUpsert> rows;
    store::SyncState state;
  };
  std::optional<Fetched> unsaved;
  auto store_chunk = [&](Fetched chunk) {
    return [&store, folder_id, chunk = std::move(chunk)]() mutable {
      return store::save_backfill_chunk(store, folder_id, std::move(chunk.rows), std::move(chunk.state));
    };
  };
  // One extra round saves the last chunk. With max_chunks 2, the first round fetches A, the second
  // fetches B while A is saved, and the third saves B and leaves.
  for (std::uint32_t chunks = 0; unsaved || (more() && chunks < max_chunks); ++chunks) {
    if (!(more() && chunks < max_chunks)) {
      auto save_chunk = store_chunk(std::move(*unsaved));
      unsaved.reset();
      auto saved = co_await blocking(lanes, save_chunk);
      if (!saved) co_return model::fail(std::move(saved.error()));
      break;
    }
    // The smaller size holds until a message has been back-filled. From low_uid 1001 the ranges
    // are 901:1000, 401:900 and 1:400, provided the first one returns something.
    const std::uint32_t size = state.backfill_done == 0 ? kFirstBackfillChunk : kBackfillChunkUids;
    std::string set;
    std::uint32_t new_low = 0;
    std::size_t take = 0;
    if (!candidates) {
      const std::uint32_t hi = cursor.low_uid - 1;
      new_low = cursor.low_uid > size ? cursor.low_uid - size : 1;
      set = fmt::format("{}:{}", new_low, hi);
    } else {
      take = std::min<std::size_t>(size, candidates->size() - next_candidate);
      for (std::size_t i = 0; i < take; ++i) {
        if (!set.empty()) set += ',';
        set += std::to_string((*candidates)[next_candidate + i]);
      }
      // Candidates 90, 85 and 70 in one chunk move low_uid to 70, passing over the UIDs the search
      // left out.
      new_low = (*candidates)[next_candidate + take - 1];
    }
    Result<std::vector<imap::FetchedMessage>> fetched;
    if (unsaved) {
      auto save_chunk = store_chunk(std::move(*unsaved));
      unsaved.reset();
      auto ex = co_await asio::this_coro::executor;
      // Both operations are awaited to their end even if one fails, so neither outlives the client
      // and locals it refers to.
      auto [order, fetch_error, fetch_result, save_error, saved] =
          co_await asio::experimental::make_parallel_group(
              asio::co_spawn(ex, client.fetch_headers(set), asio::deferred),
              asio::co_spawn(ex, blocking(lanes, save_chunk), asio::deferred))
              .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
      (void)order;
      if (save_error) std::rethrow_exception(save_error);
      if (fetch_error) std::rethrow_exception(fetch_error);
      // A failed save ends the pass before the new chunk advances the cursor. The messages just
      // fetched are dropped and will be requested again.
      if (!saved) co_return model::fail(std::move(saved.error()));
      fetched = std::move(fetch_result);
    } else {
      fetched = co_await client.fetch_headers(set);
    }
    // The previous chunk is already stored here, so a failed fetch costs only its own chunk.
    if (!fetched) co_return model::fail(std::move(fetched.error()));
    cursor.low_uid = new_low;
    next_candidate += take;
    // Counts messages returned, not UIDs requested, so a range full of gaps may add nothing.
    state.backfill_done += static_cast<std::int64_t>(fetched->size());
    state.cursor = format_imap_cursor(cursor);
    state.last_sync = now_ms();
    // The chunk takes a copy of the state as it is now, so later updates cannot put a newer cursor
    // beside older rows.
    unsaved = Fetched{to_rows(*fetched), state};
    co_await lanes.yield_to_foreground(std::chrono::seconds(2));
  }

  // 10. Save.
  state.cursor = format_imap_cursor(cursor);
  auto save_state = [&store, folder_id, st = state]() mutable {
    return store::write_save_sync_state(store, folder_id, std::move(st));
  };
  auto written = co_await blocking(lanes, save_state);
  if (!written) co_return model::fail(std::move(written.error()));
  // True when max_chunks ended the loop before the candidates or UIDs ran out.
  out.backfill_pending = more();
  co_return out;
}

}  // namespace morvane::engine
