// Applying one folder's Sync answer to the account store (mail; the calendar and contact
// forms follow the same rule), and the small lookups the synchronisation and the backend
// operations share: where messages live on the server, the cached directory photo, the sync
// window setting and whether the IMAP channel carries a folder.
//
// Every answer is written by one writer job: its new and changed rows, its read and flag
// changes, its removals and the folder's new sync state commit together, so a crash or a failed
// write never keeps a new key without the changes the server sent with it.
//
// Threading: every function blocks on the store (call it from a blocking-pool thread); none
// keeps state between calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "morvane/eas/sync.hpp"
#include "morvane/eas/wbxml.hpp"
#include "morvane/model/error.hpp"
#include "morvane/store/folders.hpp"
#include "morvane/store/message_content.hpp"
#include "morvane/store/messages.hpp"
#include "morvane/store/sync_batch.hpp"

#include "lanes/account_runtime.hpp"

namespace morvane::engine {

class Engine;

// A Change whose ApplicationData holds only Read, Categories, Flag, LastVerbExecuted and
// LastVerbExecutionTime elements (or none at all).
bool is_flag_only_change(const eas::Element& application_data);

// Whether the answer is written as part of a back-fill (no mail_new): it says more is coming,
// or it is the first answer after a new key (nothing counted yet, key not "0", no exchange on
// the key completed yet: no last_sync).
bool is_backfill_answer(const eas::SyncResponse& answer, const store::SyncState& state);

// The state after the answer: the Adds counted into backfill_done, backfill_total kept at least
// as large.
store::SyncState count_backfill(store::SyncState state, const eas::SyncResponse& answer);

// The row of a non-flag-only Change of a stored message: the item's own elements where its
// ApplicationData carries them, the stored values where it does not (a partial Change changes
// only what it names).
store::MessageUpsert merge_partial_change(std::string_view server_id, const eas::Element& application_data,
                                          const model::MessageSummary& stored,
                                          const std::vector<model::Addr>& stored_to,
                                          const std::vector<model::Addr>& stored_cc,
                                          const std::vector<model::Addr>& stored_reply_to, std::int64_t now);

// Each applier also follows the listing from the key "0" that the answer is part of (`step`,
// store::Listing): the items the answer names count as listed, and the answer that ends a
// listing removes what the folder held when it began and the listing never named.

// Writes the answer's mail and `state` (as the caller updated it: the new key, last_sync and
// the counts) in one job; a back-fill answer (is_backfill_answer on `state_before`, the state
// with the new key but before this answer's counts) goes on the background queue without
// mail_new, any other emits mail_new with the ids that arrived new. A Change for a message that
// is not stored is taken as an Add, unless it only carries flags.
model::Result<void> apply_email_sync_batch(Engine& engine, AccountRuntime& rt, std::int64_t folder_id,
                                           const eas::SyncResponse& answer, const store::SyncState& state_before,
                                           const store::SyncState& state,
                                           store::ListingStep step = store::ListingStep::within);

// The answer's events (Add, then Change) as series with their iCalendar text, the removals
// and `state`, in one job. An item that does not read as a series is traced ("calendar item {}
// not mapped: {}") and left out; the rest is stored.
model::Result<void> apply_calendar_sync_batch(Engine& engine, AccountRuntime& rt, std::int64_t folder_id,
                                              const eas::SyncResponse& answer, const store::SyncState& state,
                                              store::ListingStep step = store::ListingStep::within);
// The answer's contacts (pictures stored as blobs first), the removals and `state`, in one job.
model::Result<void> apply_contacts_sync_batch(Engine& engine, AccountRuntime& rt, std::int64_t folder_id,
                                              const eas::SyncResponse& answer, const store::SyncState& state,
                                              store::ListingStep step = store::ListingStep::within);

struct MessageLocation {
  std::string server_id;
  std::int64_t message_id = 0;
  std::int64_t folder_id = 0;
  std::string folder_server_id;
  friend bool operator==(const MessageLocation&, const MessageLocation&) = default;
};
// One location per message that has a server id in a folder that has one, in input order; the
// first store error (a missing message included) ends the call. The messages are read in one query.
model::Result<std::vector<MessageLocation>> resolve_message_locations(AccountRuntime& rt,
                                                                      std::span<const std::int64_t> ids);
// The same from places already read (store::message_places of `ids` or of more); an id without
// a place is Notfound "not found".
model::Result<std::vector<MessageLocation>> resolve_message_locations(std::span<const std::int64_t> ids,
                                                                      std::span<const store::MessagePlace> places);

struct GalPhotoCached {
  std::filesystem::path path;
};
struct GalPhotoKnownMissing {};
struct GalPhotoNotCached {};
using GalPhotoLookup = std::variant<GalPhotoCached, GalPhotoKnownMissing, GalPhotoNotCached>;
// "galphoto:{email}": a blob hash whose file exists, or "none:{ms}" younger than 7 days.
GalPhotoLookup cached_gal_photo(AccountRuntime& rt, std::string_view email, std::int64_t now_ms);

// sync_window_days of the settings; 30 when they cannot be read.
std::uint32_t setting_sync_window_days(Engine& engine);

// True when the account has an IMAP channel and the folder's cursor begins with "imap:".
bool folder_uses_imap(AccountRuntime& rt, std::int64_t folder_id);

}  // namespace morvane::engine
