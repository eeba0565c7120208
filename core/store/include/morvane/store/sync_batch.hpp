// The store side of one answer of a folder's synchronisation: new and changed rows, read and
// flag changes, removals and the folder's new sync state, written by one writer job so that
// they commit together or not at all. A crash or a failed write therefore never leaves a new
// sync key stored without the changes the server sent with it (the server would not send them
// again), nor the changes without the key.
//
// Blocking: call from a blocking-pool thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "morvane/model/error.hpp"
#include "morvane/store/contacts.hpp"
#include "morvane/store/events.hpp"
#include "morvane/store/folders.hpp"
#include "morvane/store/message_content.hpp"
#include "morvane/store/messages.hpp"
#include "morvane/store/store.hpp"
#include "morvane/store/writer.hpp"

namespace morvane::store {

// A read or flag change of a stored message named by its server id; an absent value stays.
struct SyncFlagChange {
  std::string server_id;
  std::optional<bool> read;
  std::optional<bool> flagged;
};

// Where an answer stands in a listing of the folder from the sync key "0" (a first sync, or a
// fresh start after the key was given up). The items the listing names are written as usual;
// what the folder held before and the listing does not name is removed only when the listing
// has ended, so a listing cut short removes nothing it has not reached yet.
enum class ListingStep {
  within,  // any other answer: the items it names count as listed
  begins,  // the answer to the key "0": the folder's items with a server id wait to be listed
  ends,    // an answer without more to come: the items still waiting are gone from the server
};
struct Listing {
  ListingStep step = ListingStep::within;
  std::vector<std::string> named;  // the server ids the answer names (its adds and changes)
};

// A body that came whole with the item of `rows[row]`: stored with the row, as not truncated.
struct SyncBody {
  std::size_t row = 0;
  BodyKind kind = BodyKind::Text;
  std::string data;
};

struct MailSyncBatch {
  std::vector<MessageUpsert> rows;
  std::vector<SyncBody> bodies;
  std::vector<SyncFlagChange> flags;  // server ids that match no message are skipped
  std::vector<std::string> removed;     // server ids; those that match no message are skipped
  std::optional<SyncState> state;
  Listing listing;
  // Inserted rows go into the rule queue (new mail).
  bool arrival = false;
  // Background for bulk fills, so that the user's writes go first.
  WriteQueue queue = WriteQueue::Foreground;
};

// The ids of the rows that were inserted (not updated), in row order.
model::Result<std::vector<std::int64_t>> save_mail_sync_batch(Store& store, std::int64_t folder_id,
                                                              MailSyncBatch batch);

struct EventSyncRow {
  model::Event event;  // account and folder set
  std::string server_id;
  SeriesColumns series;
  // What the series does not hold of the server's item (event_server_unread); replaces what the
  // row kept before.
  std::optional<std::vector<std::uint8_t>> unread;
};
// Upserts by (folder, server id), removes by server id, follows the listing, stores the state:
// one job.
model::Result<void> save_calendar_sync_batch(Store& store, std::int64_t folder_id, std::vector<EventSyncRow> rows,
                                             std::vector<std::string> removed, std::optional<SyncState> state,
                                             Listing listing = {});

struct ContactSyncRow {
  model::Contact contact;  // account and folder set
  std::string server_id;
  // A picture already written as a blob (store_photo_blob) and its size.
  std::optional<std::string> photo_hash;
  std::int64_t photo_size = 0;
  // What the contact does not hold of the server's item (contact_server_unread); replaces
  // what the row kept before.
  std::optional<std::vector<std::uint8_t>> unread;
};
model::Result<void> save_contact_sync_batch(Store& store, std::int64_t folder_id, std::vector<ContactSyncRow> rows,
                                            std::vector<std::string> removed, std::optional<SyncState> state,
                                            Listing listing = {});

}  // namespace morvane::store
