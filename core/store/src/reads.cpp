/*
 * Turns SQLite rows into typed structs, runs small queries and builds pieces of SQL text. The row
 * readers take columns by fixed position, so the column order of each SELECT must match the reader
 * it is used with, and the first column that fails to convert ends the row with its error. The
 * collect functions pass such a reader to collect_rows, together with the values to bind.
 * SearchProgress stands apart: while it lives, a cancelled token stops the statements running on
 * its connection.
 */
#include "morvane/store/reads.hpp"

#include <sqlite3.h>

#include "morvane/model/json.hpp"
#include "morvane/store/blobs.hpp"

namespace morvane::store {

namespace {

// The count is checked before anything is bound, because SQLite reads an unbound parameter as NULL
// and the query would run with a wrong meaning instead of failing.
DbResult<void> bind_params(Statement& st, std::span<const SqlParam> params) {
  if (st.parameter_count() != static_cast<int>(params.size())) {
    return std::unexpected(DbError::other("wrong number of parameters: the statement takes " +
                                          std::to_string(st.parameter_count()) + ", " +
                                          std::to_string(params.size()) + " given"));
  }
  int i = 0;
  for (const auto& p : params) {
    // SQLite numbers parameters from 1, so the index is raised before it is used.
    ++i;
    auto r = std::visit([&](const auto& v) { return st.bind(i, v); }, p);
    if (!r) return r;
  }
  return {};
}

// Steps once and reads column 0 of the first row; later rows are ignored. No row gives an empty
// optional, which read_count and read_id then treat differently.
DbResult<std::optional<std::int64_t>> read_first_int(Connection& conn, std::string_view sql,
                                                     std::span<const SqlParam> params) {
  auto st = conn.prepare_cached(sql);
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto r = bind_params(**st, params); !r) return std::unexpected(std::move(r.error()));
  auto more = (*st)->step();
  if (!more) return std::unexpected(std::move(more.error()));
  if (!*more) return std::optional<std::int64_t>{};
  auto v = (*st)->get<std::int64_t>(0);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::optional<std::int64_t>(*v);
}

// Leaves var as the whole result, so the value is read as *var. It expands to two statements and
// returns from the enclosing function, so it cannot be the body of an if without braces.
#define MV_TRY(var, expr)                                       \
  auto var = (expr);                                            \
  if (!var) return std::unexpected(std::move(var.error()))

// Covers the spaces beyond ASCII too, such as the no-break space U+00A0 and the ideographic space
// U+3000. The zero-width space U+200B lies just outside the 0x2000 to 0x200a range and does not
// split words.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// Decodes one UTF-8 sequence at i (the text is valid UTF-8, read from a TEXT column).
char32_t next_cp(std::string_view s, std::size_t& i) {
  // The first byte gives the length and each later byte adds six bits. For C3 A9, len is 2, c
  // starts as 3, and (3 << 6) | 0x29 gives U+00E9. The caller must make sure that i is inside the
  // text.
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
  // A sequence cut off at the end is shortened, so the loop does not read past the text and i
  // stops at its size.
  if (i + len > s.size()) len = s.size() - i;
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  i += len;
  return c;
}

}  // namespace

// For queries that must yield a row, such as a COUNT: here no row is an error, while read_id
// passes it on as an empty optional.
DbResult<std::int64_t> read_count(Connection& conn, std::string_view sql, std::span<const SqlParam> params) {
  MV_TRY(v, read_first_int(conn, sql, params));
  if (!*v) return std::unexpected(DbError::no_row());
  return **v;
}

DbResult<std::optional<std::int64_t>> read_id(Connection& conn, std::string_view sql,
                                              std::span<const SqlParam> params) {
  return read_first_int(conn, sql, params);
}

// Fills a key the caller can reuse from row to row, which saves allocations. A negative count
// gives an empty key. After an error the key may be partly filled and should not be used.
DbResult<void> read_sort_key_into(const Statement& row, int first, int count, SortKey& key) {
  key.resize(static_cast<std::size_t>(std::max(count, 0)));
  for (int i = 0; i < count; ++i) {
    const int c = first + i;
    // SQLite leaves the result undefined for a column index outside the row, so this has to be
    // caught before the raw calls below.
    if (c < 0 || c >= row.column_count()) {
      return std::unexpected(DbError::other("column index " + std::to_string(c) + " out of range"));
    }
    SortValue& v = key[static_cast<std::size_t>(i)];
    sqlite3_stmt* st = row.raw();
    // The type is asked first because reading a column can convert it, and its reported type is
    // then undefined.
    switch (sqlite3_column_type(st, c)) {
      case SQLITE_NULL:
        v = std::monostate{};
        break;
      case SQLITE_INTEGER:
        v = static_cast<std::int64_t>(sqlite3_column_int64(st, c));
        break;
      case SQLITE_FLOAT:
        v = sqlite3_column_double(st, c);
        break;
      case SQLITE_TEXT: {
        // The text is fetched before its length, so that the byte count belongs to the UTF-8 form.
        // Using the length also keeps text with embedded zero bytes whole.
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
        const auto n = static_cast<std::size_t>(sqlite3_column_bytes(st, c));
        const std::string_view view = text ? std::string_view(text, n) : std::string_view();
        // Keeps the string's buffer when the slot already holds text. Key texts are only
        // compared as bytes and bound back, so they are not checked for UTF-8 here.
        if (auto* s = std::get_if<std::string>(&v)) {
          s->assign(view);
        } else {
          v = std::string(view);
        }
        break;
      }
      // Only blobs are left here.
      default: {
        MV_TRY(b, row.get<std::vector<std::uint8_t>>(c));
        v = std::move(*b);
      }
    }
  }
  return {};
}

// Allocates a new key for each call; loops over many rows can keep one key and use
// read_sort_key_into.
DbResult<SortKey> row_sort_key(const Statement& row, int first, int count) {
  SortKey key;
  if (auto r = read_sort_key_into(row, first, count, key); !r) return std::unexpected(std::move(r.error()));
  return key;
}

DbResult<AttachmentRow> attachment_from_row(const Statement& row, const BlobDirs& blobs) {
  AttachmentRow a;
  MV_TRY(id, row.get<std::int64_t>(0));
  MV_TRY(name, row.get<std::string>(1));
  MV_TRY(mime, row.get<std::string>(2));
  MV_TRY(size, row.get<std::int64_t>(3));
  MV_TRY(inl, row.get<bool>(4));
  MV_TRY(cid, row.get<std::optional<std::string>>(5));
  MV_TRY(fref, row.get<std::optional<std::string>>(6));
  MV_TRY(hash, row.get<std::optional<std::string>>(7));
  a.id = *id;
  a.name = std::move(*name);
  a.mime = std::move(*mime);
  a.size = *size;
  a.inline_ = *inl;
  a.content_id = std::move(*cid);
  a.file_reference = std::move(*fref);
  // The path is set only if the row has a hash and the blob file is there at this moment. A hash
  // without a file leaves cached_path unset and is no error.
  if (*hash && blob_file_exists(blobs, **hash)) a.cached_path = blob_path(blobs, **hash);
  return a;
}

DbResult<BodyRow> body_from_row(const Statement& row) {
  MV_TRY(kind, row.get<std::string>(0));
  MV_TRY(hash, row.get<std::string>(1));
  return BodyRow{std::move(*kind), std::move(*hash)};
}

// The four address lists must be present, while meeting and headers may be NULL. The JSON is
// passed on as text and not parsed here.
DbResult<MessageDetailsRow> message_details_from_row(const Statement& row) {
  MessageDetailsRow d;
  MV_TRY(to, row.get<std::string>(0));
  MV_TRY(cc, row.get<std::string>(1));
  MV_TRY(bcc, row.get<std::string>(2));
  MV_TRY(rt, row.get<std::string>(3));
  MV_TRY(meeting, row.get<std::optional<std::string>>(4));
  MV_TRY(headers, row.get<std::optional<std::string>>(5));
  d.to_json = std::move(*to);
  d.cc_json = std::move(*cc);
  d.bcc_json = std::move(*bcc);
  d.reply_to_json = std::move(*rt);
  d.meeting_json = std::move(*meeting);
  d.headers_json = std::move(*headers);
  return d;
}

DbResult<SyncStateRow> sync_state_from_row(const Statement& row) {
  MV_TRY(key, row.get<std::string>(0));
  MV_TRY(cursor, row.get<std::optional<std::string>>(1));
  MV_TRY(done, row.get<std::int64_t>(2));
  MV_TRY(total, row.get<std::int64_t>(3));
  MV_TRY(last, row.get<std::optional<std::int64_t>>(4));
  return SyncStateRow{std::move(*key), std::move(*cursor), *done, *total, *last};
}

// Writes a JSON array: ids 3 and 17 become [3,17], and an empty span becomes []. The reserve is
// only an estimate, and longer ids make the string grow.
std::string ids_json(std::span<const std::int64_t> ids) {
  std::string list;
  list.reserve(ids.size() * 8 + 2);
  list += '[';
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) list += ',';
    list += std::to_string(ids[i]);
  }
  list += ']';
  return list;
}

// Splits at Unicode spaces and drops empty pieces, but keeps order and duplicates. For "red  blue"
// with two spaces, "red" is cut at offset 3, the second space finds no open word, and "blue"
// starts at 5.
std::vector<std::string> split_keywords(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  std::size_t item_start = std::string_view::npos;
  while (i < text.size()) {
    // next_cp moves i past the character, so its start is kept for cutting the word.
    const std::size_t at = i;
    const char32_t c = next_cp(text, i);
    if (is_unicode_space(c)) {
      if (item_start != std::string_view::npos) {
        out.emplace_back(text.substr(item_start, at - item_start));
        item_start = std::string_view::npos;
      }
    } else if (item_start == std::string_view::npos) {
      item_start = at;
    }
  }
  // A word that runs to the end of the text has no space after it to close it.
  if (item_start != std::string_view::npos) out.emplace_back(text.substr(item_start));
  return out;
}

std::string local_server_id(const Statement& row) {
  return model::local_message_key(row.get<std::int64_t>(0).value_or(0));
}

// The window is cut from the hits first and skip is applied afterwards, so the result can be
// shorter than limit, and offsets count skipped hits as well.
std::vector<std::int64_t> hits_in_rank_order(std::span<const RankedHit> hits, std::size_t offset,
                                             std::size_t limit, const std::unordered_set<std::int64_t>& skip) {
  std::vector<std::int64_t> out;
  if (limit == 0 || offset >= hits.size()) return out;
  // Subtracting before taking the minimum avoids overflow with a very large limit. With 10 hits,
  // offset 8 and limit 5, the minimum is 2 and end is 10.
  const std::size_t end = offset + std::min(limit, hits.size() - offset);
  for (std::size_t i = offset; i < end; ++i) {
    if (!skip.contains(hits[i].message_id)) out.push_back(hits[i].message_id);
  }
  return out;
}

void insert_message_ids(std::unordered_set<std::int64_t>& ids, std::span<const model::MessageSummary> list) {
  for (const auto& m : list) ids.insert(m.id);
}

// Columns date and id become "m.date, m.id", so the query must use m as the table's alias. Names
// go into the SQL unquoted and must be plain column names, not user text.
std::string qualified_sort_columns(std::span<const std::string_view> columns) {
  std::string out;
  for (auto c : columns) {
    if (!out.empty()) out += ", ";
    out += "m.";
    out += c;
  }
  return out;
}

// Gives every column the same direction, as in "m.date DESC, m.id DESC". No columns gives an empty
// string, which cannot follow ORDER BY.
std::string order_by_terms(std::span<const std::string_view> columns, bool descending) {
  std::string out;
  for (auto c : columns) {
    if (!out.empty()) out += ", ";
    out += "m.";
    out += c;
    out += descending ? " DESC" : " ASC";
  }
  return out;
}

DbResult<ExistingMessage> existing_message_from_row(const Statement& row) {
  MV_TRY(id, row.get<std::int64_t>(0));
  MV_TRY(subject, row.get<std::string>(1));
  MV_TRY(from, row.get<std::string>(2));
  return ExistingMessage{*id, std::move(*subject), std::move(*from)};
}

// The message id comes from the caller; the row starts with the folder at column 0.
DbResult<MessageSortKeys> message_sort_keys_from_row(const Statement& row, std::int64_t message_id) {
  MV_TRY(folder, row.get<std::int64_t>(0));
  MV_TRY(date, row.get<std::int64_t>(1));
  MV_TRY(from_key, row.get<std::string>(2));
  MV_TRY(subject_key, row.get<std::string>(3));
  MV_TRY(size, row.get<std::int64_t>(4));
  MV_TRY(flagged, row.get<bool>(5));
  MV_TRY(importance, row.get<std::int64_t>(6));
  return MessageSortKeys{message_id, *folder, *date, std::move(*from_key), std::move(*subject_key),
                         *size,      *flagged, *importance};
}

DbResult<FtsHeaderRow> fts_header_from_row(const Statement& row, const AddressesText& addresses_text) {
  MV_TRY(id, row.get<std::int64_t>(0));
  MV_TRY(subject, row.get<std::string>(1));
  MV_TRY(sender, row.get<std::string>(2));
  MV_TRY(to_preview, row.get<std::string>(3));
  MV_TRY(preview, row.get<std::string>(4));
  FtsHeaderRow r{*id, std::move(*subject), std::move(*sender), std::move(*to_preview), std::move(*preview)};
  // Columns 5 to 7 hold optional address lists as JSON. An empty list is the two characters [], so
  // only longer text is expanded, and the space keeps its words apart from what stands before.
  for (int c = 5; c <= 7; ++c) {
    MV_TRY(list, row.get<std::optional<std::string>>(c));
    if (*list && (*list)->size() > 2) {
      r.recipients += ' ';
      if (addresses_text) r.recipients += addresses_text(**list);
    }
  }
  return r;
}

// Leaves bodies empty; collect_body_candidates fills them with a second query.
DbResult<FtsBodyRow> fts_body_from_row(const Statement& row) {
  MV_TRY(id, row.get<std::int64_t>(0));
  MV_TRY(subject, row.get<std::string>(1));
  MV_TRY(sender, row.get<std::string>(2));
  MV_TRY(to_preview, row.get<std::string>(3));
  MV_TRY(preview, row.get<std::string>(4));
  return FtsBodyRow{*id, std::move(*subject), std::move(*sender), std::move(*to_preview), std::move(*preview), {}};
}

// Takes rows that are already read and runs bodies_sql once for each, with its message id bound.
// One failed query fails the whole call, so no partly filled list is returned.
DbResult<std::vector<FtsBodyRow>> collect_body_candidates(Connection& conn, std::vector<FtsBodyRow> rows,
                                                          std::string_view bodies_sql) {
  for (auto& r : rows) {
    MV_TRY(bodies, collect_rows(conn, bodies_sql, body_from_row, r.message_id));
    r.bodies = std::move(*bodies);
  }
  return rows;
}

DbResult<std::int64_t> query_count_cached(CachedStatement& st, std::int64_t value) {
  // The statement is reused between calls. SQLite refuses to bind on a statement that is still
  // running, so it is reset before the new value goes in.
  st->reset();
  st->clear_bindings();
  if (auto r = st->bind_all(value); !r) return std::unexpected(std::move(r.error()));
  auto v = st->query_row([](Statement& s) { return s.get<std::int64_t>(0); });
  // The count is already in v. Without this reset, the statement could stay active and hold its
  // read transaction open.
  st->reset();
  return v;
}

// Any result other than 0 makes SQLite stop the running statement with an interrupt error.
int search_progress_check(const runtime::CancellationToken& token) { return token.is_cancelled() ? 1 : 0; }

// SQLite keeps a bare pointer to the token, so the token lives on the heap, where its address does
// not depend on this object. The handler runs about every 1000 virtual machine steps. A connection
// has just one handler, so a second SearchProgress on it would replace the first, and the
// connection must outlive this object.
SearchProgress::SearchProgress(Connection& conn, runtime::CancellationToken token)
    : conn_(&conn), token_(std::make_unique<runtime::CancellationToken>(std::move(token))) {
  sqlite3_progress_handler(
      conn_->raw(), 1000,
      [](void* t) { return search_progress_check(*static_cast<const runtime::CancellationToken*>(t)); },
      token_.get());
}

// Removes the handler while the token still exists, since members are destroyed after this body.
// Otherwise a later statement on the connection would call it with a dangling pointer.
SearchProgress::~SearchProgress() { sqlite3_progress_handler(conn_->raw(), 0, nullptr, nullptr); }

DbResult<AccountRow> account_from_row(const Statement& row) {
  AccountRow r;
  MV_TRY(id, row.get<std::int64_t>(0));
  MV_TRY(email, row.get<std::string>(1));
  MV_TRY(name, row.get<std::string>(2));
  MV_TRY(url, row.get<std::string>(3));
  MV_TRY(version, row.get<std::string>(4));
  MV_TRY(sig, row.get<std::optional<std::string>>(5));
  MV_TRY(order, row.get<std::int32_t>(6));
  MV_TRY(imap_text, row.get<std::optional<std::string>>(8));
  MV_TRY(user, row.get<std::optional<std::string>>(7));
  r.account.id = *id;
  r.account.email = std::move(*email);
  r.account.display_name = std::move(*name);
  r.account.server_url = std::move(*url);
  r.account.protocol_version = std::move(*version);
  r.account.signature_html = std::move(*sig);
  r.account.sort_order = *order;
  if (*imap_text) {
    // Settings that do not parse do not fail the account: imap is then not set here, but the raw
    // text is still handed on in imap_json. Parsing has to come before that text is moved away
    // below.
    if (auto imap = model::json::from_text<model::ImapSettings>(**imap_text)) r.account.imap = std::move(*imap);
  }
  r.username = std::move(*user);
  r.imap_json = std::move(*imap_text);
  return r;
}

DbResult<ContactPhotoRow> contact_photo_from_row(const Statement& row) {
  MV_TRY(blob, row.get<std::string>(0));
  MV_TRY(emails, row.get<std::string>(1));
  return ContactPhotoRow{std::move(*blob), std::move(*emails)};
}

// Here the end may be NULL, while instance_from_row needs an end in every row.
DbResult<SeriesRow> series_from_row(const Statement& row) {
  MV_TRY(id, row.get<std::int64_t>(0));
  MV_TRY(folder, row.get<std::int64_t>(1));
  MV_TRY(start, row.get<std::int64_t>(2));
  MV_TRY(end, row.get<std::optional<std::int64_t>>(3));
  MV_TRY(floating, row.get<bool>(4));
  MV_TRY(json, row.get<std::optional<std::string>>(5));
  return SeriesRow{*id, *folder, *start, *end, *floating, std::move(*json)};
}

DbResult<InstanceRow> instance_from_row(const Statement& row) {
  MV_TRY(event, row.get<std::int64_t>(0));
  MV_TRY(rid, row.get<std::int64_t>(1));
  MV_TRY(start, row.get<std::int64_t>(2));
  MV_TRY(end, row.get<std::int64_t>(3));
  MV_TRY(all_day, row.get<bool>(4));
  MV_TRY(json, row.get<std::optional<std::string>>(5));
  return InstanceRow{*event, *rid, *start, *end, *all_day, std::move(*json)};
}

DbResult<EventRevRow> event_rev_from_row(const Statement& row) {
  MV_TRY(id, row.get<std::int64_t>(0));
  MV_TRY(rev, row.get<std::int64_t>(1));
  return EventRevRow{*id, *rev};
}

// The six columns have the same order as the first six of attachment_from_row; there is no file
// reference or hash.
DbResult<model::DraftAttachment> draft_attachment_from_row(const Statement& row) {
  model::DraftAttachment a;
  MV_TRY(id, row.get<std::int64_t>(0));
  MV_TRY(name, row.get<std::string>(1));
  MV_TRY(mime, row.get<std::string>(2));
  MV_TRY(size, row.get<std::int64_t>(3));
  MV_TRY(inl, row.get<bool>(4));
  MV_TRY(cid, row.get<std::optional<std::string>>(5));
  a.id = *id;
  a.name = std::move(*name);
  a.mime = std::move(*mime);
  a.size = static_cast<std::uint64_t>(*size);
  a.inline_ = *inl;
  a.content_id = std::move(*cid);
  return a;
}

DbResult<model::OutboxEntry> outbox_entry_from_row(const Statement& row, std::int64_t account_id) {
  model::OutboxEntry e;
  MV_TRY(draft, row.get<std::int64_t>(0));
  MV_TRY(subject, row.get<std::string>(1));
  MV_TRY(state, row.get<std::string>(2));
  MV_TRY(attempts, row.get<std::int64_t>(3));
  MV_TRY(next, row.get<std::optional<std::int64_t>>(4));
  MV_TRY(error, row.get<std::optional<std::string>>(5));
  MV_TRY(since, row.get<std::optional<std::int64_t>>(6));
  e.account_id = account_id;
  e.draft_id = *draft;
  e.subject = std::move(*subject);
  e.state = model::outbox_state_from_stored(*state);
  // Keeps the low 32 bits of the stored number: 5 stays 5, and 4294967297 would become 1.
  e.attempts = static_cast<std::uint32_t>(static_cast<std::uint64_t>(*attempts) & 0xffffffffu);
  e.next_attempt = *next;
  e.error = std::move(*error);
  // A time stored in a row with any other state is ignored, so sending_since is filled only for an
  // entry that is being sent.
  if (e.state == model::OutboxState::Sending) e.sending_since = *since;
  return e;
}

DbResult<std::vector<AccountRow>> collect_accounts(Connection& conn, std::string_view sql) {
  return collect_rows(conn, sql, account_from_row);
}

// account_id is written into each entry but not bound to the query, so sql itself must select the
// rows of that account.
DbResult<std::vector<model::OutboxEntry>> collect_outbox_entries(Connection& conn, std::string_view sql,
                                                                  std::int64_t account_id) {
  return collect_rows(conn, sql, [&](const Statement& s) { return outbox_entry_from_row(s, account_id); });
}

DbResult<std::vector<model::DraftAttachment>> collect_draft_attachments(Connection& conn, std::string_view sql,
                                                                        std::int64_t draft_id) {
  return collect_rows(conn, sql, draft_attachment_from_row, draft_id);
}

// The range values are handed to the query with the start first, so sql must number its parameters
// in that order; collect_instances does the same.
DbResult<std::vector<SeriesRow>> collect_series_rows(Connection& conn, std::string_view sql,
                                                     std::int64_t range_start, std::int64_t range_end) {
  return collect_rows(conn, sql, series_from_row, range_start, range_end);
}

DbResult<std::vector<InstanceRow>> collect_instances(Connection& conn, std::string_view sql,
                                                     std::int64_t range_start, std::int64_t range_end) {
  return collect_rows(conn, sql, instance_from_row, range_start, range_end);
}

// The optional lets a caller tell a missing key from a stored empty string.
DbResult<std::optional<std::string>> read_kv_value(Connection& conn, std::string_view key) {
  return optional_row(read_row(
      conn, "SELECT value FROM kv WHERE key = ?1", [](const Statement& s) { return s.get<std::string>(0); }, key));
}

}  // namespace morvane::store
