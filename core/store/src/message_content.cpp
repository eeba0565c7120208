#include "morvane/store/message_content.hpp"

#include "morvane/store/pages.hpp"
#include "morvane/store/reads.hpp"
#include "morvane/store/sortkey.hpp"

namespace morvane::store {
namespace {

constexpr std::string_view kSummarySql =
    "SELECT m.id, m.folder_id, m.from_name, m.from_email, m.to_preview, m.subject, m.preview, m.date, m.read, "
    "m.flagged, m.has_attachments, m.importance, m.size, m.conversation_id, m.last_verb, m.keywords, m.server_id "
    "FROM messages m WHERE m.id = ?1";
constexpr std::string_view kPlacesSql =
    "SELECT m.id, m.folder_id, m.server_id, f.server_id, m.read, m.flagged FROM json_each(?1) j "
    "JOIN messages m ON m.id = j.value JOIN folders f ON f.id = m.folder_id ORDER BY j.key";
constexpr std::string_view kByServerIdSql = "SELECT id FROM messages WHERE folder_id = ?1 AND server_id = ?2";
constexpr std::string_view kIdsAfterSql = "SELECT id FROM messages WHERE folder_id = ?1 AND id > ?2 ORDER BY id LIMIT ?3";
constexpr std::string_view kAllowSql = "SELECT allow FROM remote_content WHERE sender = ?1";
constexpr std::string_view kSetAllowSql =
    "INSERT INTO remote_content(sender, allow) VALUES (?1, ?2) ON CONFLICT(sender) DO UPDATE SET allow = excluded.allow";

constexpr std::string_view kDetailRowSql =
    "SELECT m.id, m.folder_id, m.from_name, m.from_email, m.to_preview, m.subject, m.preview, m.date, m.read, "
    "m.flagged, m.has_attachments, m.importance, m.size, m.conversation_id, m.last_verb, m.keywords, m.server_id, "
    "m.server_id, f.local, m.message_id_hdr FROM messages m JOIN folders f ON f.id = m.folder_id WHERE m.id = ?1";
constexpr std::string_view kDetailsSql =
    "SELECT to_json, cc_json, bcc_json, reply_to_json, meeting_json, headers_json FROM message_details "
    "WHERE message_id = ?1";
constexpr std::string_view kAttachmentsSql =
    "SELECT id, name, mime, size, inline, content_id, file_reference, blob_hash FROM attachments "
    "WHERE message_id = ?1 ORDER BY id";
constexpr std::string_view kBodiesSql = "SELECT kind, blob_hash FROM bodies WHERE message_id = ?1";
constexpr std::string_view kLocalFlagSql =
    "SELECT f.local FROM messages m JOIN folders f ON f.id = m.folder_id WHERE m.id = ?1";
constexpr std::string_view kBodyUpsertSql =
    "INSERT INTO bodies(message_id, kind, blob_hash, truncated, fetched_at) VALUES (?1, ?2, ?3, ?4, ?5) "
    "ON CONFLICT(message_id, kind) DO UPDATE SET blob_hash = excluded.blob_hash, truncated = excluded.truncated, "
    "fetched_at = excluded.fetched_at";
constexpr std::string_view kBodyQueueSql = "INSERT OR IGNORE INTO fts_body_queue(message_id) VALUES (?1)";
constexpr std::string_view kBlobLocalSql = "SELECT local FROM blobs WHERE hash = ?1";
constexpr std::string_view kSetAttachmentBlobSql = "UPDATE attachments SET blob_hash = ?1 WHERE id = ?2";

BlobDirs dirs_of(const Store& store) { return {store.blobs_dir(), store.blobs_tmp_dir()}; }

std::vector<model::Addr> addrs_or_empty(const std::string& text) {
  return model::json::from_text<std::vector<model::Addr>>(text).value_or(std::vector<model::Addr>{});
}

}  // namespace

std::string_view body_kind_name(BodyKind kind) {
  switch (kind) {
    case BodyKind::Html:
      return "html";
    case BodyKind::Text:
      return "text";
    case BodyKind::Mime:
      break;
  }
  return "mime";
}

model::Result<MessageDetail> message_detail(Store& store, std::int64_t message_id) {
  const BlobDirs dirs = dirs_of(store);
  const std::int64_t account = store.account_id();
  MessageDetail d;
  std::vector<BodyRow> bodies;
  {
    auto lease = store.reader_pool().lease();
    if (!lease) return std::unexpected(std::move(lease.error()));
    Connection& conn = lease->conn();
    auto row = read_row(
        conn, kDetailRowSql,
        [&](const Statement& s) -> DbResult<bool> {
          auto summary = message_summary_from_row(s, account);
          if (!summary) return std::unexpected(summary.error());
          auto sid = s.get<std::optional<std::string>>(17);
          if (!sid) return std::unexpected(sid.error());
          auto local = s.get<bool>(18);
          if (!local) return std::unexpected(local.error());
          auto hdr = s.get<std::optional<std::string>>(19);
          if (!hdr) return std::unexpected(hdr.error());
          d.summary = std::move(*summary);
          d.server_id = std::move(*sid);
          d.local = *local;
          d.message_id_hdr = std::move(*hdr);
          return true;
        },
        message_id);
    if (!row) return std::unexpected(map_sql_error(row.error()));
    auto details = optional_row(read_row(conn, kDetailsSql, message_details_from_row, message_id));
    if (!details) return std::unexpected(map_sql_error(details.error()));
    if (*details) {
      const auto& x = **details;
      d.to = addrs_or_empty(x.to_json);
      d.cc = addrs_or_empty(x.cc_json);
      d.bcc = addrs_or_empty(x.bcc_json);
      d.reply_to = addrs_or_empty(x.reply_to_json);
      if (x.meeting_json) {
        if (auto m = model::json::from_text<model::MeetingInfo>(*x.meeting_json)) d.meeting = std::move(*m);
      }
      if (x.headers_json) {
        if (auto h = model::json::parse_value(*x.headers_json)) d.headers = std::move(*h);
      }
    }
    auto atts = collect_rows(
        conn, kAttachmentsSql, [&](const Statement& s) { return attachment_from_row(s, dirs); }, message_id);
    if (!atts) return std::unexpected(map_sql_error(atts.error()));
    d.attachments = std::move(*atts);
    auto b = collect_rows(conn, kBodiesSql, body_from_row, message_id);
    if (!b) return std::unexpected(map_sql_error(b.error()));
    bodies = std::move(*b);
  }
  for (const auto& b : bodies) {
    std::optional<std::filesystem::path>* slot = b.kind == "html"   ? &d.html_path
                                                 : b.kind == "text" ? &d.text_path
                                                 : b.kind == "mime" ? &d.mime_path
                                                                    : nullptr;
    if (!slot || !blob_file_exists(dirs, b.blob_hash)) continue;
    touch_blob(store, b.blob_hash);
    *slot = blob_path(dirs, b.blob_hash);
  }
  return d;
}

model::Result<BlobRef> attach_body(Store& store, std::int64_t message_id, BodyKind kind, const ByteSource& source,
                                   bool truncated) {
  bool flush = false;
  if (kind == BodyKind::Mime) {
    auto lease = store.reader_pool().lease();
    if (!lease) return std::unexpected(std::move(lease.error()));
    auto local = read_row(lease->conn(), kLocalFlagSql, [](const Statement& s) { return s.get<bool>(0); },
                          message_id);
    if (!local) return std::unexpected(map_sql_error(local.error()));
    flush = *local;
  }
  auto blob = write_blob(dirs_of(store), source, flush);
  if (!blob) return std::unexpected(std::move(blob.error()));
  auto* evictable = &store.evictable_bytes();
  auto r = store.write(WriteQueue::Foreground, false,
                       [ref = *blob, message_id, kind, truncated, evictable](Connection& conn) {
                         return record_body_job(conn, message_id, kind, ref, truncated, *evictable);
                       });
  if (!r) return std::unexpected(std::move(r.error()));
  return *blob;
}

model::Result<void> record_body_job(Connection& conn, std::int64_t message_id, BodyKind kind, const BlobRef& ref,
                                    bool truncated, std::atomic<std::uint64_t>& evictable) {
  auto inserted = upsert_blob_row(conn, ref.hash, ref.size);
  if (!inserted) return std::unexpected(map_sql_error(inserted.error()));
  if (auto e = exec_bound(conn, kBodyUpsertSql, message_id, body_kind_name(kind), ref.hash, truncated, now_ms()); !e) {
    return std::unexpected(map_sql_error(e.error()));
  }
  if (auto e = exec_bound(conn, kBodyQueueSql, message_id); !e) return std::unexpected(map_sql_error(e.error()));
  auto local = read_integer(conn, kBlobLocalSql, ref.hash);
  if (!local) return std::unexpected(map_sql_error(local.error()));
  if (*inserted && *local == 0) evictable.fetch_add(ref.size);
  return {};
}

model::Result<std::filesystem::path> cache_attachment(Store& store, std::int64_t attachment_id,
                                                      const ByteSource& source) {
  const BlobDirs dirs = dirs_of(store);
  auto blob = write_blob(dirs, source, false);
  if (!blob) return std::unexpected(std::move(blob.error()));
  auto* evictable = &store.evictable_bytes();
  auto r = store.write(WriteQueue::Foreground, false,
                       [ref = *blob, attachment_id, evictable](Connection& conn) -> model::Result<void> {
                         auto inserted = upsert_blob_row(conn, ref.hash, ref.size);
                         if (!inserted) return std::unexpected(map_sql_error(inserted.error()));
                         if (auto e = exec_bound(conn, kSetAttachmentBlobSql, ref.hash, attachment_id); !e) {
                           return std::unexpected(map_sql_error(e.error()));
                         }
                         if (conn.changes() == 0) {
                           return std::unexpected(model::AppError::make(model::ErrorKind::Notfound, "attachment"));
                         }
                         if (*inserted) evictable->fetch_add(ref.size);
                         return {};
                       });
  if (!r) return std::unexpected(std::move(r.error()));
  return blob_path(dirs, blob->hash);
}

model::Result<model::MessageSummary> message_summary(Store& store, std::int64_t message_id) {
  auto lease = store.reader_pool().lease();
  if (!lease) return std::unexpected(std::move(lease.error()));
  const std::int64_t account = store.account_id();
  return mapped(read_row(
      lease->conn(), kSummarySql, [&](const Statement& s) { return message_summary_from_row(s, account); },
      message_id));
}

model::Result<std::vector<MessagePlace>> message_places(Store& store, std::span<const std::int64_t> ids) {
  if (ids.empty()) return std::vector<MessagePlace>{};
  const std::string list = ids_json(ids);
  auto lease = store.reader_pool().lease();
  if (!lease) return std::unexpected(std::move(lease.error()));
  return mapped(collect_rows(
      lease->conn(), kPlacesSql,
      [](const Statement& s) -> DbResult<MessagePlace> {
        auto id = s.get<std::int64_t>(0);
        auto folder = s.get<std::int64_t>(1);
        auto sid = s.get<std::optional<std::string>>(2);
        auto folder_sid = s.get<std::optional<std::string>>(3);
        auto read = s.get<bool>(4);
        auto flagged = s.get<bool>(5);
        if (!id) return std::unexpected(std::move(id.error()));
        if (!folder) return std::unexpected(std::move(folder.error()));
        if (!sid) return std::unexpected(std::move(sid.error()));
        if (!folder_sid) return std::unexpected(std::move(folder_sid.error()));
        if (!read) return std::unexpected(std::move(read.error()));
        if (!flagged) return std::unexpected(std::move(flagged.error()));
        return MessagePlace{*id, *folder, std::move(*sid), std::move(*folder_sid), *read, *flagged};
      },
      list));
}

model::Result<std::optional<std::int64_t>> message_id_by_server_id(Store& store, std::int64_t folder_id,
                                                                   std::string_view server_id) {
  auto lease = store.reader_pool().lease();
  if (!lease) return std::unexpected(std::move(lease.error()));
  return mapped(optional_row(read_integer(lease->conn(), kByServerIdSql, folder_id, server_id)));
}

model::Result<std::vector<std::int64_t>> message_ids_after(Store& store, std::int64_t folder_id,
                                                           std::optional<std::int64_t> after, std::uint32_t limit) {
  auto lease = store.reader_pool().lease();
  if (!lease) return std::unexpected(std::move(lease.error()));
  return mapped(collect_rows(
      lease->conn(), kIdsAfterSql, [](const Statement& s) { return s.get<std::int64_t>(0); }, folder_id,
      after.value_or(0), static_cast<std::int64_t>(limit)));
}

model::Result<bool> remote_content_allowed(Store& store, std::string_view sender) {
  const std::string address = unicode_lower(trim_unicode(sender));
  std::optional<std::string> domain;
  if (auto at = address.rfind('@'); at != std::string::npos) domain = address.substr(at);
  auto lease = store.reader_pool().lease();
  if (!lease) return std::unexpected(std::move(lease.error()));
  const std::string* keys[] = {&address, domain ? &*domain : nullptr};
  for (const std::string* key : keys) {
    if (!key) continue;
    auto allow = optional_row(
        read_row(lease->conn(), kAllowSql, [](const Statement& s) { return s.get<bool>(0); }, *key));
    if (!allow) return std::unexpected(map_sql_error(allow.error()));
    if (*allow) return **allow;
  }
  return false;
}

model::Result<void> write_set_remote_content(Store& store, std::string key, bool allow) {
  return store.write(WriteQueue::Foreground, false, [key = std::move(key), allow](Connection& conn) -> model::Result<void> {
    auto st = conn.prepare_cached(kSetAllowSql);
    if (!st) return std::unexpected(map_sql_error(st.error()));
    if (auto r = (*st)->bind_all(key, allow); !r) return std::unexpected(map_sql_error(r.error()));
    if (auto r = (*st)->exec(); !r) return std::unexpected(map_sql_error(r.error()));
    return {};
  });
}

}  // namespace morvane::store
