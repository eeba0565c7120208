/*
 * Looks up attachment rows, stores attachment contents as blob files and corrects recorded sizes.
 * Lookups run on a leased reader connection, while changes go through store.write on the
 * foreground queue. Caching writes the files first and then records their hashes in one write job,
 * so that job spends no time reading sources. The input parts, the blob list and the result vector
 * share one index throughout.
 */
#include "morvane/store/attachment_row.hpp"

#include <string_view>

#include "morvane/store/db_error.hpp"
#include "morvane/store/folders.hpp"
#include "morvane/store/open.hpp"

namespace morvane::store {

namespace {

// Declares var as the whole expected, so the value is read as *var. It expands to several
// statements and therefore cannot be the body of an unbraced if.
#define MV_TRY(var, expr) \
  auto var = (expr);      \
  if (!var) return std::unexpected(std::move(var.error()))

constexpr std::string_view kAttachmentSql =
    "SELECT a.id, a.name, a.mime, a.size, a.inline, a.content_id, a.file_reference, a.blob_hash FROM attachments a "
    "JOIN messages m ON m.id = a.message_id JOIN folders f ON f.id = m.folder_id "
    "WHERE a.message_id = ?1 AND a.id = ?2";
constexpr std::string_view kSetAttachmentBlobSql = "UPDATE attachments SET blob_hash = ?1 WHERE id = ?2";
// resize_attachments reads these four columns by position. A NULL blob_hash marks an attachment
// with no recorded content.
constexpr std::string_view kUncachedSql =
    "SELECT id, mime, size, file_reference FROM attachments WHERE blob_hash IS NULL";
constexpr std::string_view kSetSizeSql = "UPDATE attachments SET size = ?1 WHERE id = ?2";

}  // namespace

model::Result<std::optional<AttachmentRow>> message_attachment(Store& store, std::int64_t message_id,
                                                               std::int64_t attachment_id) {
  const BlobDirs dirs{store.blobs_dir(), store.blobs_tmp_dir()};
  auto lease = store.reader_pool().lease();
  if (!lease) return std::unexpected(std::move(lease.error()));
  return mapped(optional_row(read_row(
      lease->conn(), kAttachmentSql, [&](const Statement& s) { return attachment_from_row(s, dirs); }, message_id,
      attachment_id)));
}

// Returns one result per part, in input order: the blob's path or that part's error. A source or
// file that fails does not stop the other parts, but a failed write job replaces each remaining
// success with the job's error.
std::vector<model::Result<std::filesystem::path>> cache_attachments(
    Store& store, std::span<const std::pair<std::int64_t, ByteSource>> parts) {
  const BlobDirs dirs{store.blobs_dir(), store.blobs_tmp_dir()};
  std::vector<model::Result<std::filesystem::path>> out;
  std::vector<std::optional<BlobRef>> blobs;
  for (const auto& [id, source] : parts) {
    auto blob = write_blob(dirs, source, false);
    if (blob) {
      // The path is built before the next line moves the hash away.
      out.emplace_back(blob_path(dirs, blob->hash));
      blobs.emplace_back(std::move(*blob));
    } else {
      out.emplace_back(std::unexpected(std::move(blob.error())));
      blobs.emplace_back();
    }
  }
  auto* evictable = &store.evictable_bytes();
  auto found = store.write(WriteQueue::Foreground, false,
                           [&](Connection& conn) -> model::Result<std::vector<bool>> {
                             std::vector<bool> set(parts.size(), false);
                             std::uint64_t added = 0;
                             for (std::size_t i = 0; i < parts.size(); ++i) {
                               if (!blobs[i]) continue;
                               auto inserted = upsert_blob_row(conn, blobs[i]->hash, blobs[i]->size);
                               if (!inserted) return std::unexpected(map_sql_error(inserted.error()));
                               if (auto e = exec_bound(conn, kSetAttachmentBlobSql, blobs[i]->hash, parts[i].first); !e)
                                 return std::unexpected(map_sql_error(e.error()));
                               // changes() reports on the latest statement, so it is read straight
                               // after the UPDATE. Zero means no attachment has this id; the blob
                               // row recorded above stays either way.
                               set[i] = conn.changes() != 0;
                               // Only a hash new to the table counts: two parts with the same 1000
                               // bytes add 1000, not 2000.
                               if (*inserted) added += blobs[i]->size;
                             }
                             evictable->fetch_add(added);
                             return set;
                           });
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (!out[i]) continue;
    if (!found) {
      // Copied rather than moved, because several entries may need the same error.
      out[i] = std::unexpected(found.error());
    } else if (!(*found)[i]) {
      out[i] = std::unexpected(model::AppError::make(model::ErrorKind::Notfound, "attachment"));
    }
  }
  return out;
}

// Saves the key and value and recomputes sizes in one write job. An empty answer from resize, or
// an unchanged size, causes no update.
model::Result<void> resize_attachments(Store& store, std::string key, std::string value,
                                       std::function<std::optional<std::int64_t>(const UncachedAttachment&)> resize) {
  return store.write(WriteQueue::Foreground, false, [&](Connection& conn) -> model::Result<void> {
    if (auto set = kv_set_job(conn, key, value); !set) return set;
    // The rows are collected before the first update, so the SELECT is no longer stepping while
    // the table changes.
    auto rows = mapped(collect_rows(conn, kUncachedSql, [](const Statement& s) -> DbResult<UncachedAttachment> {
      MV_TRY(id, s.get<std::int64_t>(0));
      MV_TRY(mime, s.get<std::string>(1));
      MV_TRY(size, s.get<std::int64_t>(2));
      MV_TRY(fref, s.get<std::optional<std::string>>(3));
      return UncachedAttachment{*id, std::move(*mime), *size, std::move(*fref)};
    }));
    if (!rows) return std::unexpected(std::move(rows.error()));
    for (const auto& row : *rows) {
      const auto size = resize(row);
      if (!size || *size == row.size) continue;
      if (auto e = exec_bound(conn, kSetSizeSql, *size, row.id); !e) return std::unexpected(map_sql_error(e.error()));
    }
    return {};
  });
}

model::Result<void> set_attachment_size(Store& store, std::int64_t attachment_id, std::int64_t size) {
  return store.write(WriteQueue::Foreground, false,
                     [&](Connection& conn) { return mapped(exec_bound(conn, kSetSizeSql, size, attachment_id)); });
}

}  // namespace morvane::store
