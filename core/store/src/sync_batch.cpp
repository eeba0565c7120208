/*
 * Writes what one answer of a server sync changed in a folder, be it messages, events or contacts,
 * as a single write job, so that rows, deletions and the new sync state go in together. Calendar
 * and contacts share one template and differ in the small upsert and remove functions they pass;
 * mail has its own job because it also handles bodies, flags and anchor changes. Each job ends
 * with the listing's bookkeeping, which finds items that a full listing over several answers no
 * longer names, and then saves the sync state.
 */
#include "morvane/store/sync_batch.hpp"

#include <chrono>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "morvane/store/blobs.hpp"
#include "morvane/store/db_error.hpp"
#include "morvane/store/message_changes.hpp"
#include "morvane/store/reads.hpp"

namespace morvane::store {
namespace {

constexpr std::string_view kLookupSql = "SELECT id FROM messages WHERE folder_id = ?1 AND server_id = ?2";

std::int64_t clock_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // A system clock set before 1970 would give a negative time; it counts as 0.
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

// The listing's bookkeeping for one answer, inside its transaction (see Listing). `table` holds
// the folder's items; `remove` takes away the items of the given server ids.
template <class Remove>
model::Result<void> follow_listing_job(Connection& conn, std::string_view table, std::int64_t folder_id,
                                       const Listing& listing, Remove remove) {
  // Finds deletions by elimination. If the folder holds a, b and c, the first answer notes all
  // three; an answer naming a strikes a, the last one naming c strikes c, and the remaining b is
  // removed. Old notes are deleted first, as a listing that was broken off may have left some.
  if (listing.step == ListingStep::begins) {
    if (auto r = exec_bound(conn, "DELETE FROM relist_unseen WHERE folder_id = ?1", folder_id); !r) {
      return std::unexpected(map_sql_error(r.error()));
    }
    // A table name can't be a bound parameter, so it is formatted in; the callers pass fixed
    // names. Items without a server id are left out, since no listing could name them and they
    // would be taken for removed.
    const std::string fill = fmt::format(
        "INSERT INTO relist_unseen(folder_id, server_id) SELECT folder_id, server_id FROM {} "
        "WHERE folder_id = ?1 AND server_id IS NOT NULL",
        table);
    if (auto r = exec_bound(conn, fill, folder_id); !r) return std::unexpected(map_sql_error(r.error()));
  }
  for (const auto& sid : listing.named) {
    if (auto r = exec_bound(conn, "DELETE FROM relist_unseen WHERE folder_id = ?1 AND server_id = ?2", folder_id, sid);
        !r) {
      return std::unexpected(map_sql_error(r.error()));
    }
  }
  if (listing.step != ListingStep::ends) return {};
  // The ids are read into memory first, as remove then changes tables over the same connection.
  auto unseen = collect_rows(
      conn, "SELECT server_id FROM relist_unseen WHERE folder_id = ?1",
      [](const Statement& s) { return s.get<std::string>(0); }, folder_id);
  if (!unseen) return std::unexpected(map_sql_error(unseen.error()));
  if (unseen->empty()) return {};
  if (auto r = remove(conn, *unseen); !r) return r;
  if (auto r = exec_bound(conn, "DELETE FROM relist_unseen WHERE folder_id = ?1", folder_id); !r) {
    return std::unexpected(map_sql_error(r.error()));
  }
  return {};
}

// One folder's synchronised calendar or contact items in one transaction: each row written by
// `upsert`, then the items the server removed by `remove`, then the listing's bookkeeping, then
// the folder's new sync state.
template <class Row, class Upsert, class Remove>
model::Result<void> save_item_sync_batch(Store& store, std::int64_t folder_id, std::vector<Row> rows,
                                         std::vector<std::string> removed, std::optional<SyncState> state,
                                         Listing listing, std::string_view table, Upsert upsert, Remove remove) {
  auto r = store.write(WriteQueue::Foreground, false,
                       [folder_id, rows = std::move(rows), removed = std::move(removed), state = std::move(state),
                        listing = std::move(listing), table, upsert, remove](Connection& conn) -> model::Result<bool> {
                         // Rows come before removals, so an id found in both ends up deleted. New
                         // rows are also in the table when a beginning listing takes its notes, so
                         // they count as unseen unless `listing.named` has their ids.
                         for (const auto& row : rows) {
                           if (auto w = upsert(conn, row); !w) return std::unexpected(std::move(w.error()));
                         }
                         for (const auto& sid : removed) {
                           if (auto d = remove(conn, folder_id, sid); !d) {
                             return std::unexpected(std::move(d.error()));
                           }
                         }
                         auto gone = [&](Connection& c, const std::vector<std::string>& sids) -> model::Result<void> {
                           for (const auto& sid : sids) {
                             if (auto d = remove(c, folder_id, sid); !d) return d;
                           }
                           return {};
                         };
                         if (auto l = follow_listing_job(conn, table, folder_id, listing, gone); !l) {
                           return std::unexpected(std::move(l.error()));
                         }
                         // Saved last and in the same job, so the stored state can't run ahead of
                         // the items it stands for. Without a new state the old one stays.
                         if (state) {
                           if (auto s = save_sync_state(conn, folder_id, *state); !s) {
                             return std::unexpected(std::move(s.error()));
                           }
                         }
                         return true;
                       });
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

}  // namespace

// Returns the ids of the rows that the batch inserted, not of those it updated.
model::Result<std::vector<std::int64_t>> save_mail_sync_batch(Store& store, std::int64_t folder_id,
                                                              MailSyncBatch batch) {
  // Carries the anchor changes out of the job, since they are applied after the write has ended.
  // The job and this function each hold a reference, and the mutex guards the hand-over between
  // them.
  struct Slot {
    std::mutex mu;
    AnchorChangeSet set;
  };
  auto slot = std::make_shared<Slot>();
  // Read out beforehand, as batch is moved into the job within the same argument list.
  const WriteQueue queue = batch.queue;
  // The bodies' files are written before the job, outside the writer, as attach_body does.
  std::vector<BlobRef> blobs;
  blobs.reserve(batch.bodies.size());
  for (const auto& b : batch.bodies) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(b.data.data());
    auto blob = write_blob({store.blobs_dir(), store.blobs_tmp_dir()}, bytes_source(std::span(data, b.data.size())),
                           false);
    if (!blob) return std::unexpected(std::move(blob.error()));
    // The first failure ends the call, so blobs[i] belongs to bodies[i] whenever the job runs.
    blobs.push_back(std::move(*blob));
  }
  auto ids = store.write(
      queue, false,
      [slot, anchors = store.anchors(), folder_id, blobs = std::move(blobs), evictable = &store.evictable_bytes(),
       batch = std::move(batch)](Connection& conn) -> model::Result<std::vector<std::int64_t>> {
        AnchorChangeSet changes;
        changes.anchors = anchors;
        // Noted before the first write, so the folder is in the change set even if the job fails
        // halfway.
        note_anchor_change(changes, {folder_id});
        // An inner function, so that its many early returns still pass through the hand-over to
        // the slot below.
        auto body = [&]() -> model::Result<std::vector<std::int64_t>> {
          auto upserted = upsert_messages_job(conn, folder_id, batch.rows, changes,
                                              batch.arrival ? std::optional<std::int64_t>(clock_ms()) : std::nullopt);
          if (!upserted) return std::unexpected(std::move(upserted.error()));
          std::vector<std::int64_t> inserted;
          for (const auto& r : *upserted) {
            if (r.inserted) inserted.push_back(r.id);
          }
          for (std::size_t i = 0; i < batch.bodies.size(); ++i) {
            const SyncBody& b = batch.bodies[i];
            // b.row is an index into the batch's rows; with 3 rows, a body for row 3 or beyond has
            // no message and is skipped.
            if (b.row >= upserted->size()) continue;
            if (auto r = record_body_job(conn, (*upserted)[b.row].id, b.kind, blobs[i], false, *evictable); !r) {
              return std::unexpected(std::move(r.error()));
            }
          }
          for (const auto& f : batch.flags) {
            auto id = optional_row(read_integer(conn, kLookupSql, folder_id, f.server_id));
            if (!id) return std::unexpected(map_sql_error(id.error()));
            // A flag change for a message this folder doesn't hold is passed over, not treated as
            // an error. Messages inserted above are found, as the lookup runs after them.
            if (!*id) continue;
            const std::vector<std::int64_t> one{**id};
            if (auto r = set_message_flags_job(conn, one, f.read, f.flagged, changes); !r) {
              return std::unexpected(std::move(r.error()));
            }
          }
          if (!batch.removed.empty()) {
            if (auto r = delete_messages_by_server_id_job(conn, folder_id, batch.removed, changes); !r) {
              return std::unexpected(std::move(r.error()));
            }
          }
          auto gone = [&](Connection& c, const std::vector<std::string>& sids) {
            return delete_messages_by_server_id_job(c, folder_id, sids, changes);
          };
          if (auto r = follow_listing_job(conn, "messages", folder_id, batch.listing, gone); !r) {
            return std::unexpected(std::move(r.error()));
          }
          if (batch.state) {
            if (auto r = save_sync_state(conn, folder_id, *batch.state); !r) {
              return std::unexpected(std::move(r.error()));
            }
          }
          return inserted;
        };
        auto out = body();
        std::lock_guard lock(slot->mu);
        slot->set = std::move(changes);
        return out;
      });
  AnchorChangeSet changes;
  {
    std::lock_guard lock(slot->mu);
    changes = std::move(slot->set);
  }
  // Runs after a failed write too and is told the outcome. If the job didn't get to run, the set
  // is still the empty one the slot began with.
  apply_anchor_changes(changes, ids.has_value());
  return ids;
}

model::Result<void> save_calendar_sync_batch(Store& store, std::int64_t folder_id, std::vector<EventSyncRow> rows,
                                             std::vector<std::string> removed, std::optional<SyncState> state,
                                             Listing listing) {
  return save_item_sync_batch(
      store, folder_id, std::move(rows), std::move(removed), std::move(state), std::move(listing), "events",
      [](Connection& conn, const EventSyncRow& row) -> model::Result<void> {
        const std::optional<std::string> sid = row.server_id;
        auto w = upsert_event_job(conn, row.event, sid, row.series, std::nullopt);
        if (!w) return std::unexpected(std::move(w.error()));
        // Written by a statement of its own, because the row's id is known only from the upsert.
        return mapped(exec_bound(conn, "UPDATE events SET server_unread = ?2 WHERE id = ?1", w->id, row.unread));
      },
      [](Connection& conn, std::int64_t folder, const std::string& sid) {
        return delete_event_by_server_id_job(conn, folder, sid);
      });
}

model::Result<void> save_contact_sync_batch(Store& store, std::int64_t folder_id, std::vector<ContactSyncRow> rows,
                                            std::vector<std::string> removed, std::optional<SyncState> state,
                                            Listing listing) {
  return save_item_sync_batch(
      store, folder_id, std::move(rows), std::move(removed), std::move(state), std::move(listing), "contacts",
      [](Connection& conn, const ContactSyncRow& row) -> model::Result<void> {
        const std::optional<std::string> sid = row.server_id;
        auto w = upsert_contact_job(conn, row.contact, sid);
        if (!w) return std::unexpected(std::move(w.error()));
        if (auto u = mapped(exec_bound(conn, "UPDATE contacts SET server_unread = ?2 WHERE id = ?1", w->id,
                                       row.unread));
            !u) {
          return u;
        }
        // The photo is tied to the contact's id, so it has to follow the upsert. A row without a
        // hash sets no photo.
        if (row.photo_hash) {
          if (auto p = set_contact_photo_job(conn, *row.photo_hash, row.photo_size, w->id); !p) {
            return std::unexpected(std::move(p.error()));
          }
        }
        return {};
      },
      [](Connection& conn, std::int64_t folder, const std::string& sid) {
        return delete_contact_by_server_id_job(conn, folder, sid);
      });
}

}  // namespace morvane::store
