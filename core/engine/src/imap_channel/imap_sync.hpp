// sync_imap_folder: one pass that brings a store folder in step with its IMAP mailbox (a
// changed UIDVALIDITY, flag changes and expunges through CONDSTORE/QRESYNC, new mail above the
// cursor, then back-fill below it in bounded chunks, newest first). Where the folder stands is
// the cursor text "imap:{uidvalidity}:{highestmodseq}:{low_uid}:{high_uid}" of its sync state.
//
// Threading: the pass runs on the caller's executor and holds the client it is given (the
// account's Sync session) throughout; store work goes to the background lane's blocking pool.
// It emits no event.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "morvane/imap/client.hpp"
#include "morvane/model/error.hpp"
#include "morvane/store/folders.hpp"
#include "morvane/store/store.hpp"

#include "lanes/lanes.hpp"
#include "sync_lookups.hpp"

namespace morvane::engine {

struct ImapSyncOutcome {
  std::vector<std::int64_t> new_ids;  // of this pass's new-mail batches, in batch and row order
  bool backfill_pending = false;
};

// Batch and chunk sizes of a pass.
inline constexpr std::uint32_t kNewMailBatch = 500;
inline constexpr std::uint32_t kFirstBackfillChunk = 100;
inline constexpr std::uint32_t kBackfillChunkUids = 500;

std::string format_imap_cursor(const ImapCursor& cursor);
// The stored cursor's numbers; a missing or unreadable cursor reads as all zero (never synced).
ImapCursor read_imap_cursor(const std::optional<std::string>& text);

// `cursor` and `state` are updated in place and stored: each new-mail batch together with the
// cursor advanced to its last UID, each back-fill chunk together with the whole cursor, and the
// state once more at the end. Any IMAP or store error ends the pass and is returned unchanged;
// what was stored before it stays.
boost::asio::awaitable<model::Result<ImapSyncOutcome>> sync_imap_folder(
    imap::ImapClient& client, ImapCursor& cursor, std::string mailbox, store::Store& store, std::int64_t folder_id,
    store::SyncState& state, std::uint32_t window_days, std::uint32_t max_chunks, Lanes& lanes);

}  // namespace morvane::engine
