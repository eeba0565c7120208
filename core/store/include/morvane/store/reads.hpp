// Typed reads of store rows: list reads (every row through one row reader, all or nothing),
// single-row reads (no row is DbError::no_row, which each caller turns into an absent value or
// Notfound), the column-by-column row readers of the records built here, and small helpers of
// the mail reads. Every read runs on the thread that holds its connection; results are plain
// values.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "morvane/model/account.hpp"
#include "morvane/model/compose.hpp"
#include "morvane/model/mail.hpp"
#include "morvane/runtime/cancellation_token.hpp"
#include "morvane/store/open.hpp"
#include "morvane/store/sqlite.hpp"

namespace morvane::store {

// ---------------------------------------------------------------------------------------------
// List and single-row reads

// Binds `params` as ?1.. (count checked), steps every row through `row` and keeps the order.
template <class F, class... P>
auto collect_rows(Connection& conn, std::string_view sql, F&& row, const P&... params)
    -> DbResult<std::vector<typename std::invoke_result_t<F&, const Statement&>::value_type>> {
  using T = typename std::invoke_result_t<F&, const Statement&>::value_type;
  auto st = conn.prepare_cached(sql);
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto r = (*st)->bind_all(params...); !r) return std::unexpected(std::move(r.error()));
  std::vector<T> out;
  for (;;) {
    auto more = (*st)->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return out;
    auto rec = row(**st);
    if (!rec) return std::unexpected(std::move(rec.error()));
    out.push_back(std::move(*rec));
  }
}

// The first row through `row`; further rows are ignored; no row is DbError::no_row().
template <class F, class... P>
auto read_row(Connection& conn, std::string_view sql, F&& row, const P&... params)
    -> std::invoke_result_t<F&, const Statement&> {
  auto st = conn.prepare_cached(sql);
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto r = (*st)->bind_all(params...); !r) return std::unexpected(std::move(r.error()));
  auto more = (*st)->step();
  if (!more) return std::unexpected(std::move(more.error()));
  if (!*more) return std::unexpected(DbError::no_row());
  return row(**st);
}

// A single-row read whose missing row means "absent".
template <class T>
DbResult<std::optional<T>> optional_row(DbResult<T>&& r) {
  if (r) return std::optional<T>(std::move(*r));
  if (r.error().kind == DbError::Kind::NoRow) return std::optional<T>{};
  return std::unexpected(std::move(r.error()));
}

// One integer column (counts, ids, revisions, totals).
template <class... P>
DbResult<std::int64_t> read_integer(Connection& conn, std::string_view sql, const P&... params) {
  return read_row(conn, sql, [](const Statement& s) { return s.get<std::int64_t>(0); }, params...);
}
// Values of any storage class bound in order.
using SqlParam = std::variant<std::nullptr_t, std::int64_t, double, std::string, std::vector<std::uint8_t>>;
DbResult<std::int64_t> read_count(Connection& conn, std::string_view sql, std::span<const SqlParam> params);
DbResult<std::optional<std::int64_t>> read_id(Connection& conn, std::string_view sql,
                                              std::span<const SqlParam> params);

// ---------------------------------------------------------------------------------------------
// Sort keys of list rows

// One stored value exactly as SQLite holds it.
using SortValue = std::variant<std::monostate, std::int64_t, double, std::string, std::vector<std::uint8_t>>;
using SortKey = std::vector<SortValue>;
DbResult<SortKey> row_sort_key(const Statement& row, int first, int count);
// The same into `key`, reusing its storage (for scans that read a key per row).
DbResult<void> read_sort_key_into(const Statement& row, int first, int count, SortKey& key);

// ---------------------------------------------------------------------------------------------
// Records of the mail reads

struct AttachmentRow {
  std::int64_t id = 0;
  std::string name;
  std::string mime;
  std::int64_t size = 0;
  bool inline_ = false;
  std::optional<std::string> content_id;
  std::optional<std::string> file_reference;
  std::optional<std::filesystem::path> cached_path;
  friend bool operator==(const AttachmentRow&, const AttachmentRow&) = default;
};
// id, name, mime, size, inline, content_id, file_reference, blob_hash (-> cached_path when the
// blob file exists under `blobs`).
DbResult<AttachmentRow> attachment_from_row(const Statement& row, const BlobDirs& blobs);

struct BodyRow {
  std::string kind;
  std::string blob_hash;
  friend bool operator==(const BodyRow&, const BodyRow&) = default;
};
DbResult<BodyRow> body_from_row(const Statement& row);

struct MessageDetailsRow {
  std::string to_json, cc_json, bcc_json, reply_to_json;
  std::optional<std::string> meeting_json, headers_json;
  friend bool operator==(const MessageDetailsRow&, const MessageDetailsRow&) = default;
};
DbResult<MessageDetailsRow> message_details_from_row(const Statement& row);

struct SyncStateRow {
  std::string sync_key;
  std::optional<std::string> cursor;
  std::int64_t backfill_done = 0;
  std::int64_t backfill_total = 0;
  std::optional<std::int64_t> last_sync;
  friend bool operator==(const SyncStateRow&, const SyncStateRow&) = default;
};
DbResult<SyncStateRow> sync_state_from_row(const Statement& row);

// The keywords column split at Unicode white space, without empty items.
std::vector<std::string> split_keywords(std::string_view text);
// The ids as a JSON array ("[3,1,2]"), for one statement over a whole list through json_each.
std::string ids_json(std::span<const std::int64_t> ids);
// "local:" and column 0 of the row (0 when it is not an integer).
std::string local_server_id(const Statement& row);
// Hits from `offset`, at most `limit`, leaving out (but counting) ids in `skip`.
struct RankedHit {
  double rank = 0;
  std::int64_t message_id = 0;
};
std::vector<std::int64_t> hits_in_rank_order(std::span<const RankedHit> hits, std::size_t offset,
                                             std::size_t limit, const std::unordered_set<std::int64_t>& skip);
void insert_message_ids(std::unordered_set<std::int64_t>& ids, std::span<const model::MessageSummary> list);

// The key columns of a sort order ("m." and each column, joined with ", "), and its ORDER BY
// terms with one direction for every column.
std::string qualified_sort_columns(std::span<const std::string_view> columns);
std::string order_by_terms(std::span<const std::string_view> columns, bool descending);

struct ExistingMessage {
  std::int64_t id = 0;
  std::string subject;
  std::string from_email;
  friend bool operator==(const ExistingMessage&, const ExistingMessage&) = default;
};
DbResult<ExistingMessage> existing_message_from_row(const Statement& row);

struct MessageSortKeys {
  std::int64_t message_id = 0;  // the id asked for, not a column
  std::int64_t folder_id = 0;
  std::int64_t date = 0;
  std::string from_key;
  std::string subject_key;
  std::int64_t size = 0;
  bool flagged = false;
  std::int64_t importance = 0;
  friend bool operator==(const MessageSortKeys&, const MessageSortKeys&) = default;
};
// folder_id, date, from_key, subject_key, size, flagged, importance.
DbResult<MessageSortKeys> message_sort_keys_from_row(const Statement& row, std::int64_t message_id);

// The text of one stored JSON address list, for the full-text index.
using AddressesText = std::function<std::string(std::string_view json)>;
struct FtsHeaderRow {
  std::int64_t id = 0;
  std::string subject;
  std::string sender;
  std::string recipients;
  std::string preview;
  friend bool operator==(const FtsHeaderRow&, const FtsHeaderRow&) = default;
};
// m.id, m.subject, sender, m.to_preview, m.preview, d.to_json, d.cc_json, d.bcc_json: the
// recipients are to_preview, then " " and the text of each address list longer than "[]".
DbResult<FtsHeaderRow> fts_header_from_row(const Statement& row, const AddressesText& addresses_text);

struct FtsBodyRow {
  std::int64_t message_id = 0;
  std::string subject;
  std::string sender;
  std::string to_preview;
  std::string preview;
  std::vector<BodyRow> bodies;
  friend bool operator==(const FtsBodyRow&, const FtsBodyRow&) = default;
};
DbResult<FtsBodyRow> fts_body_from_row(const Statement& row);
// Fills every row's bodies with the kinds and hashes that `bodies_sql` (?1 = message id) lists.
DbResult<std::vector<FtsBodyRow>> collect_body_candidates(Connection& conn, std::vector<FtsBodyRow> rows,
                                                          std::string_view bodies_sql);

// read_integer on a statement kept out of the cache across calls (one integer parameter).
DbResult<std::int64_t> query_count_cached(CachedStatement& st, std::int64_t value);

// Interrupts whatever statement runs on the connection (about every 1000 instructions) once the
// token has fired; the read then fails with Cancelled "cancelled". Removed when dropped.
class SearchProgress {
 public:
  SearchProgress(Connection& conn, runtime::CancellationToken token);
  SearchProgress(const SearchProgress&) = delete;
  SearchProgress& operator=(const SearchProgress&) = delete;
  ~SearchProgress();

 private:
  Connection* conn_;
  std::unique_ptr<runtime::CancellationToken> token_;
};
// 1 once the token has fired, else 0.
int search_progress_check(const runtime::CancellationToken& token);

// ---------------------------------------------------------------------------------------------
// Records of the account, contact, event, draft and outbox reads

struct AccountRow {
  model::Account account;
  std::optional<std::string> username;
  std::optional<std::string> imap_json;  // exactly as stored
  friend bool operator==(const AccountRow&, const AccountRow&) = default;
};
// id, email, display_name, server_url, protocol_version, signature_html, sort_order, username,
// imap_json. An imap_json that does not read as ImapSettings leaves the account without one.
DbResult<AccountRow> account_from_row(const Statement& row);

struct ContactPhotoRow {
  std::string photo_blob;
  std::string emails_json;
  friend bool operator==(const ContactPhotoRow&, const ContactPhotoRow&) = default;
};
DbResult<ContactPhotoRow> contact_photo_from_row(const Statement& row);

struct SeriesRow {
  std::int64_t id = 0;
  std::int64_t folder_id = 0;
  std::int64_t span_start = 0;
  std::optional<std::int64_t> span_end;
  bool floating = false;
  std::optional<std::string> series_json;
  friend bool operator==(const SeriesRow&, const SeriesRow&) = default;
};
DbResult<SeriesRow> series_from_row(const Statement& row);

struct InstanceRow {
  std::int64_t event_id = 0;
  std::int64_t recurrence_id = 0;
  std::int64_t start = 0;
  std::int64_t end = 0;
  bool all_day = false;
  std::optional<std::string> event_json;
  friend bool operator==(const InstanceRow&, const InstanceRow&) = default;
};
DbResult<InstanceRow> instance_from_row(const Statement& row);

struct EventRevRow {
  std::int64_t id = 0;
  std::int64_t rev = 0;
  friend bool operator==(const EventRevRow&, const EventRevRow&) = default;
};
DbResult<EventRevRow> event_rev_from_row(const Statement& row);

// id, name, mime, size, inline, content_id.
DbResult<model::DraftAttachment> draft_attachment_from_row(const Statement& row);
// o.draft_id, d.subject, o.state (by exact name, else queued), o.attempts (low 32 bits),
// o.next_attempt, o.error; the account id is the reading store's.
DbResult<model::OutboxEntry> outbox_entry_from_row(const Statement& row, std::int64_t account_id);

// The list reads of these records, over the caller's statement text and parameters.
DbResult<std::vector<AccountRow>> collect_accounts(Connection& conn, std::string_view sql);
DbResult<std::vector<model::OutboxEntry>> collect_outbox_entries(Connection& conn, std::string_view sql,
                                                                  std::int64_t account_id);
DbResult<std::vector<model::DraftAttachment>> collect_draft_attachments(Connection& conn, std::string_view sql,
                                                                        std::int64_t draft_id);
DbResult<std::vector<SeriesRow>> collect_series_rows(Connection& conn, std::string_view sql,
                                                     std::int64_t range_start, std::int64_t range_end);
DbResult<std::vector<InstanceRow>> collect_instances(Connection& conn, std::string_view sql,
                                                     std::int64_t range_start, std::int64_t range_end);
// A stored key/value text; absent when the key is not stored.
DbResult<std::optional<std::string>> read_kv_value(Connection& conn, std::string_view key);

}  // namespace morvane::store
