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
constexpr std::string_view kByServerIdSql = "SELECT id FROM messages WHERE folder_id = ?1 AND server_id = ?2";
constexpr std::string_view kIdsAfterSql = "SELECT id FROM messages WHERE folder_id = ?1 AND id > ?2 ORDER BY id LIMIT ?3";
constexpr std::string_view kAllowSql = "SELECT allow FROM remote_content WHERE sender = ?1";
constexpr std::string_view kSetAllowSql =
    "INSERT INTO remote_content(sender, allow) VALUES (?1, ?2) ON CONFLICT(sender) DO UPDATE SET allow = excluded.allow";

}  // namespace

model::Result<model::MessageSummary> message_summary(Store& store, std::int64_t message_id) {
  auto lease = store.reader_pool().lease();
  if (!lease) return std::unexpected(std::move(lease.error()));
  const std::int64_t account = store.account_id();
  return mapped(read_row(
      lease->conn(), kSummarySql, [&](const Statement& s) { return message_summary_from_row(s, account); },
      message_id));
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
