/*
 * Keeps mail drafts and their attachments in the database and reads them back as model objects.
 * Writes run as jobs on the store's foreground queue, while reads lease a connection from the
 * reader pool. A save carries the revision its editor last saw; when the row has moved past it,
 * the edit is stored as a second draft instead of overwriting. Attachment bytes go to the blob
 * store before the row that names them by hash is inserted. A draft with an outbox entry is kept
 * from deletion and left out of the saved list.
 */
#include "morvane/store/drafts.hpp"

#include <fstream>
#include <mutex>

#include "morvane/model/json.hpp"
#include "morvane/store/blobs.hpp"
#include "morvane/store/reads.hpp"

namespace morvane::store {

namespace {

// The order is a contract with draft_from_row, which reads by position: id is 0 and saved_at is
// 18. A column put in the middle shifts the later indexes there.
constexpr std::string_view kDraftColumns =
    "id, account_id, to_json, cc_json, bcc_json, subject, html, text, mode, source_message_id, importance, "
    "read_receipt, ui_open, selection_start, selection_end, focus, window_json, revision, saved_at";

// The stored scale is 0 for low, 1 for normal and 2 for high; whatever is neither low nor high is
// stored as 1.
std::int64_t importance_number(model::Importance i) {
  switch (i) {
    case model::Importance::Low: return 0;
    case model::Importance::High: return 2;
    default: return 1;
  }
}

// Inverse of importance_number for 0, 1 and 2. An unexpected number such as 7 reads as Normal
// instead of failing the row.
model::Importance importance_from_number(std::int64_t n) {
  if (n == 0) return model::Importance::Low;
  if (n == 2) return model::Importance::High;
  return model::Importance::Normal;
}

// Text that doesn't parse gives an empty list, so one damaged address column doesn't keep the
// whole draft from loading.
std::vector<model::Addr> addrs_from_json(const std::string& text) {
  auto v = model::json::from_text<std::vector<model::Addr>>(text);
  return v ? std::move(*v) : std::vector<model::Addr>{};
}

// T has to be spelled out at each call, since nothing in the argument lets the compiler deduce it.
template <class T>
model::Result<T> err(DbError e) {
  return std::unexpected(map_sql_error(e));
}

// Gives the draft `to` a row of its own of each attachment of the draft `from`.
model::Result<void> copy_draft_attachments(Connection& conn, std::int64_t from, std::int64_t to) {
  // Copies rows, not file contents: the new rows carry the same blob_hash as the old ones, so both
  // drafts refer to the same stored bytes. ORDER BY id inserts them in the source draft's order.
  auto st = conn.prepare_cached(
      "INSERT INTO draft_attachments(draft_id, name, mime, size, inline, content_id, blob_hash)\n"
      "SELECT ?2, name, mime, size, inline, content_id, blob_hash FROM draft_attachments WHERE draft_id = ?1 ORDER BY id");
  if (!st) return err<void>(st.error());
  if (auto bound = (*st)->bind_all(from, to); !bound) return err<void>(bound.error());
  if (auto r = (*st)->exec(); !r) return err<void>(r.error());
  return {};
}

}  // namespace

// Expects a row selected with kDraftColumns. All columns are fetched before any is used, so the
// dereferences further down are reached only when each fetch succeeded. Attachments aren't part of
// the row; callers load them by draft id.
DbResult<model::Draft> draft_from_row(const Statement& row) {
  model::Draft d;
  auto id = row.get<std::int64_t>(0);
  auto account = row.get<std::int64_t>(1);
  auto to = row.get<std::string>(2);
  auto cc = row.get<std::string>(3);
  auto bcc = row.get<std::string>(4);
  auto subject = row.get<std::string>(5);
  auto html = row.get<std::optional<std::string>>(6);
  auto text = row.get<std::optional<std::string>>(7);
  auto mode = row.get<std::string>(8);
  auto source = row.get<std::optional<std::int64_t>>(9);
  auto importance = row.get<std::int64_t>(10);
  auto receipt = row.get<std::int64_t>(11);
  auto open = row.get<std::int64_t>(12);
  auto sel_start = row.get<std::int64_t>(13);
  auto sel_end = row.get<std::int64_t>(14);
  auto focus = row.get<std::optional<std::string>>(15);
  auto window = row.get<std::optional<std::string>>(16);
  auto revision = row.get<std::int64_t>(17);
  auto saved_at = row.get<std::int64_t>(18);
  // A fetch that worked contributes a null pointer and a failed one the address of its error, so
  // the loop reports the failure of the leftmost bad column.
  for (const DbError* e : {id ? nullptr : &id.error(), account ? nullptr : &account.error(), to ? nullptr : &to.error(),
                           cc ? nullptr : &cc.error(), bcc ? nullptr : &bcc.error(),
                           subject ? nullptr : &subject.error(), html ? nullptr : &html.error(),
                           text ? nullptr : &text.error(), mode ? nullptr : &mode.error(),
                           source ? nullptr : &source.error(), importance ? nullptr : &importance.error(),
                           receipt ? nullptr : &receipt.error(), open ? nullptr : &open.error(),
                           sel_start ? nullptr : &sel_start.error(), sel_end ? nullptr : &sel_end.error(),
                           focus ? nullptr : &focus.error(), window ? nullptr : &window.error(),
                           revision ? nullptr : &revision.error(), saved_at ? nullptr : &saved_at.error()}) {
    if (e) return std::unexpected(*e);
  }
  d.id = *id;
  d.account_id = *account;
  d.to = addrs_from_json(*to);
  d.cc = addrs_from_json(*cc);
  d.bcc = addrs_from_json(*bcc);
  d.subject = std::move(*subject);
  d.html = std::move(*html);
  d.text = std::move(*text);
  d.mode = model::compose_mode_from_stored(*mode);
  d.source_message_id = *source;
  d.importance = importance_from_number(*importance);
  d.read_receipt = *receipt != 0;
  d.ui.open = *open != 0;
  // Going through 64 unsigned bits keeps the low 32 bits of the stored number: 4294967297 would
  // read as 1.
  d.ui.selection_start = static_cast<std::uint32_t>(static_cast<std::uint64_t>(*sel_start));
  d.ui.selection_end = static_cast<std::uint32_t>(static_cast<std::uint64_t>(*sel_end));
  d.ui.focus = std::move(*focus);
  // A NULL column and text that doesn't parse both leave the draft without window geometry;
  // neither is an error.
  if (*window) {
    if (auto g = model::json::from_text<model::WindowGeometry>(**window)) d.ui.window = *g;
  }
  d.revision = static_cast<std::uint64_t>(*revision);
  d.saved_at = *saved_at;
  return d;
}

// Has three outcomes. A draft without an id is inserted at revision 1, one whose row is not ahead
// of it is updated in place, and one whose row is ahead is inserted as a new draft. The revision
// is read first and raised afterwards, so no other save of the same draft may come between the
// two; save_draft sees to that with its lock.
model::Result<SavedDraftRow> save_draft_row(Connection& conn, const model::Draft& d) {
  const std::int64_t now = now_ms();
  std::optional<std::string> window_json;
  if (d.ui.window) window_json = model::json::to_string(*d.ui.window);
  const std::string to = model::json::to_string(d.to);
  const std::string cc = model::json::to_string(d.cc);
  const std::string bcc = model::json::to_string(d.bcc);
  const std::string mode(model::json::name_of(d.mode));
  const std::int64_t importance = importance_number(d.importance);

  if (d.id) {
    auto st = conn.prepare_cached("SELECT revision FROM drafts WHERE id = ?1");
    if (!st) return err<SavedDraftRow>(st.error());
    if (auto b = (*st)->bind_all(*d.id); !b) return err<SavedDraftRow>(b.error());
    auto rev = (*st)->query_row([](Statement& s) { return s.get<std::int64_t>(0); });
    // An id without a row means the draft is gone. The save then fails with not found instead of
    // inserting the draft again.
    if (!rev) {
      if (rev.error().kind == DbError::Kind::NoRow) return std::unexpected(model::AppError::not_found("draft"));
      return err<SavedDraftRow>(rev.error());
    }
    // Saved by another editor since this one last read or saved it: that version stays, and
    // this edit becomes a draft of its own, with the attachments (below).
    const bool stale = d.revision > 0 && static_cast<std::uint64_t>(*rev) > d.revision;
    // With the row at revision 5, an edit based on 4 is stale and goes on to the insert below,
    // while one based on 5 updates the row to 6. A draft that carries revision 0 is never stale,
    // so it overwrites whatever revision the row holds.
    if (!stale) {
      const std::int64_t next = *rev + 1;
      // The CASE sees the row as it was before the update: a draft without a server_id is marked
      // local, one in conflict stays in conflict, and the others become dirty. The account isn't
      // in the SET list, so an existing draft keeps the one it was created with.
      auto up = conn.prepare_cached(
          "UPDATE drafts SET to_json = ?2, cc_json = ?3, bcc_json = ?4, subject = ?5, html = ?6, text = ?7, mode = ?8,\n"
          "source_message_id = ?9, importance = ?10, read_receipt = ?11, ui_open = ?12, selection_start = ?13,\n"
          "selection_end = ?14, focus = ?15, window_json = ?16, revision = ?17, saved_at = ?18,\n"
          "sync_state = CASE WHEN server_id IS NULL THEN 'local' WHEN sync_state = 'conflict' THEN 'conflict' ELSE "
          "'dirty' END\n"
          "WHERE id = ?1");
      if (!up) return err<SavedDraftRow>(up.error());
      // Bound by position: the id is ?1, the values follow in the order of the SET list, and the
      // save time is ?18. A column added to the SQL needs its argument at the same place here.
      if (auto b = (*up)->bind_all(*d.id, to, cc, bcc, d.subject, d.html, d.text, mode, d.source_message_id,
                                   importance, d.read_receipt, d.ui.open, d.ui.selection_start, d.ui.selection_end,
                                   d.ui.focus, window_json, next, now);
          !b) {
        return err<SavedDraftRow>(b.error());
      }
      if (auto r = (*up)->exec(); !r) return err<SavedDraftRow>(r.error());
      return SavedDraftRow{*d.id, static_cast<std::uint64_t>(next), now, std::nullopt};
    }
  }

  // Reached by new drafts and by stale edits. The account takes the place that the id has in the
  // UPDATE, so ?2 to ?16 carry the same values in both statements. The revision is the literal 1,
  // which makes the save time ?17.
  auto ins = conn.prepare_cached(
      "INSERT INTO drafts(account_id, to_json, cc_json, bcc_json, subject, html, text, mode, source_message_id, "
      "importance,\n"
      "read_receipt, ui_open, selection_start, selection_end, focus, window_json, revision, saved_at)\n"
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, 1, ?17) RETURNING id");
  if (!ins) return err<SavedDraftRow>(ins.error());
  if (auto b = (*ins)->bind_all(d.account_id, to, cc, bcc, d.subject, d.html, d.text, mode, d.source_message_id,
                                importance, d.read_receipt, d.ui.open, d.ui.selection_start, d.ui.selection_end,
                                d.ui.focus, window_json, now);
      !b) {
    return err<SavedDraftRow>(b.error());
  }
  auto id = (*ins)->query_row([](Statement& s) { return s.get<std::int64_t>(0); });
  if (!id) return err<SavedDraftRow>(id.error());
  // Step to the end so the RETURNING statement completes before it goes back to the cache.
  (void)(*ins)->step();
  // A draft that had no id has no earlier row to copy attachments from. The save doesn't look at
  // d.attachments; those rows come in through add_draft_attachment.
  if (!d.id) return SavedDraftRow{*id, 1, now, std::nullopt};
  if (auto copied = copy_draft_attachments(conn, *d.id, *id); !copied) return std::unexpected(std::move(copied.error()));
  // The first id is the new copy's, the last is the draft it split from, which keeps its content
  // and its own attachments.
  return SavedDraftRow{*id, 1, now, *d.id};
}

model::Result<model::DraftSaveResult> save_draft(Store& store, const model::Draft& draft) {
  // Held until the write has returned its result, so saves through here run one after the other.
  // If two editors both hold revision 3, the first save makes it 4, and the second finds 4 ahead
  // of 3 and gets a draft of its own.
  std::lock_guard lock(store.draft_lock());
  auto r = store.write(WriteQueue::Foreground, true,
                       [draft](Connection& conn) -> model::Result<SavedDraftRow> { return save_draft_row(conn, draft); });
  if (!r) return std::unexpected(std::move(r.error()));
  return model::DraftSaveResult{r->id, r->revision, r->saved_at, r->conflict_copy_id};
}

// Works in two stages: the file is streamed into the blob store by the calling thread, then a
// short write job records the blob and the attachment row. The copying of a large file therefore
// doesn't occupy the write queue.
model::Result<model::DraftAttachment> add_draft_attachment(Store& store, std::int64_t draft_id,
                                                           const std::filesystem::path& path, std::string mime,
                                                           bool inline_, std::optional<std::string> content_id,
                                                           std::optional<std::string> given_name) {
  std::string name = "attachment";
  // The path is consulted only when no name was passed. An empty given name yields "attachment"
  // even if the path ends in report.pdf, whereas no given name yields "report.pdf". A path ending
  // in a dot component also falls back to "attachment".
  if (given_name) {
    if (!given_name->empty()) name = std::move(*given_name);
  } else if (path.has_filename() && path.filename() != ".." && path.filename() != ".") {
    name = path.filename().string();
  }
  // Invalid UTF-8 in the name becomes U+FFFD through the JSON text round trip.
  if (auto v = model::json::from_text<std::string>(model::json::to_string(name))) name = *v;
  std::ifstream in(path, std::ios::binary);
  // A failed stream open isn't bound to set errno, so a zero there is reported as ENOENT rather
  // than as success.
  if (!in) return std::unexpected(model::AppError::from_errno(errno ? errno : ENOENT));
  const BlobDirs dirs{store.blobs_dir(), store.blobs_tmp_dir()};
  // Hands out the file one buffer at a time. The last, short read sets the end and fail bits but
  // not the bad bit, so its bytes still go out, and later calls return 0. It refers to the local
  // stream, so it must not be used after this function ends.
  ByteSource source = [&in](std::span<std::uint8_t> buf) -> std::expected<std::size_t, std::error_code> {
    in.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(buf.size()));
    if (in.bad()) return std::unexpected(std::make_error_code(std::errc::io_error));
    return static_cast<std::size_t>(in.gcount());
  };
  auto blob = write_blob(dirs, source, true);
  in.close();
  if (!blob) return std::unexpected(std::move(blob.error()));
  // Checked before the database is touched, so that no row is inserted for content that isn't in
  // place.
  if (!blob_file_exists(dirs, blob->hash)) return std::unexpected(model::AppError::not_found("attachment content"));
  auto id = store.write(WriteQueue::Foreground, true,
                        [draft_id, name, mime, inline_, content_id, b = *blob](Connection& conn) -> model::Result<std::int64_t> {
                          // An upsert, because content that was attached before may already have
                          // its row. It comes ahead of the attachment row that names the hash, and
                          // an error here ends the job before that insert.
                          if (auto r = upsert_blob_row(conn, b.hash, b.size); !r) return err<std::int64_t>(r.error());
                          auto st = conn.prepare_cached(
                              "INSERT INTO draft_attachments(draft_id, name, mime, size, inline, content_id, blob_hash)\n"
                              "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) RETURNING id");
                          if (!st) return err<std::int64_t>(st.error());
                          if (auto r = (*st)->bind_all(draft_id, name, mime, b.size, inline_, content_id, b.hash); !r) {
                            return err<std::int64_t>(r.error());
                          }
                          auto id = (*st)->query_row([](Statement& s) { return s.get<std::int64_t>(0); });
                          if (!id) return err<std::int64_t>(id.error());
                          (void)(*st)->step();
                          return *id;
                        });
  if (!id) return std::unexpected(std::move(id.error()));
  // The job captured its own copies of these values, so the locals can be moved out now.
  return model::DraftAttachment{*id, name, std::move(mime), blob->size, inline_, std::move(content_id)};
}

namespace {

// Runs one statement with one or two integers as a write job. Pass b exactly when the SQL has a
// ?2. The number of changed rows isn't reported, so an id that matches nothing still succeeds.
model::Result<void> exec_job(Store& store, std::string sql, std::int64_t a, std::optional<std::int64_t> b = {}) {
  return store.write(WriteQueue::Foreground, true, [sql = std::move(sql), a, b](Connection& conn) -> model::Result<void> {
    auto st = conn.prepare_cached(sql);
    if (!st) return err<void>(st.error());
    auto bound = b ? (*st)->bind_all(a, *b) : (*st)->bind_all(a);
    if (!bound) return err<void>(bound.error());
    if (auto r = (*st)->exec(); !r) return err<void>(r.error());
    return {};
  });
}

}  // namespace

// With keep, only the open mark is cleared. Without it the draft is deleted, except that one with
// an outbox entry is passed over and the call still succeeds, unlike write_delete_draft, which
// answers with an error.
model::Result<void> write_close_draft(Store& store, std::int64_t draft_id, bool keep) {
  return exec_job(store,
                  keep ? "UPDATE drafts SET ui_open = 0 WHERE id = ?1"
                       : "DELETE FROM drafts WHERE id = ?1 AND id NOT IN (SELECT draft_id FROM outbox)",
                  draft_id);
}

// The outbox check and the delete share one job and one connection. An id without a draft row
// succeeds, as the DELETE's row count isn't examined.
model::Result<void> write_delete_draft(Store& store, std::int64_t draft_id) {
  return store.write(WriteQueue::Foreground, true, [draft_id](Connection& conn) -> model::Result<void> {
    auto st = conn.prepare_cached("SELECT 1 FROM outbox WHERE draft_id = ?1");
    if (!st) return err<void>(st.error());
    if (auto b = (*st)->bind_all(draft_id); !b) return err<void>(b.error());
    // True means that a row came back, so the draft is queued; the selected value itself plays no
    // part.
    auto row = (*st)->step();
    if (!row) return err<void>(row.error());
    if (*row) return std::unexpected(model::AppError::invalid("draft is in the outbox"));
    auto del = conn.prepare_cached("DELETE FROM drafts WHERE id = ?1");
    if (!del) return err<void>(del.error());
    if (auto b = (*del)->bind_all(draft_id); !b) return err<void>(b.error());
    if (auto r = (*del)->exec(); !r) return err<void>(r.error());
    return {};
  });
}

// Both ids must match: an attachment paired with another draft's id removes nothing and still
// succeeds. Only the row goes, since rows of other drafts, such as a conflict copy, may name the
// same blob.
model::Result<void> write_remove_draft_attachment(Store& store, std::int64_t attachment_id, std::int64_t draft_id) {
  return exec_job(store, "DELETE FROM draft_attachments WHERE id = ?1 AND draft_id = ?2", attachment_id, draft_id);
}

// Takes a connection so that callers can stay on the lease they already hold. The blob hash isn't
// selected; draft_attachment_blob looks it up when the content is wanted.
DbResult<std::vector<model::DraftAttachment>> draft_attachments_of(Connection& conn, std::int64_t draft_id) {
  return collect_draft_attachments(
      conn, "SELECT id, name, mime, size, inline, content_id FROM draft_attachments WHERE draft_id = ?1 ORDER BY id",
      draft_id);
}

// Runs one further query per draft for its attachments. If one of them fails, the whole list fails
// rather than coming back incomplete.
model::Result<std::vector<model::Draft>> open_drafts(Store& store) {
  auto lease = store.reader_pool().lease();
  if (!lease) return std::unexpected(std::move(lease.error()));
  const std::string sql = "SELECT " + std::string(kDraftColumns) + " FROM drafts WHERE ui_open = 1 ORDER BY id";
  auto drafts = collect_rows(lease->conn(), sql, draft_from_row);
  if (!drafts) return err<std::vector<model::Draft>>(drafts.error());
  for (auto& d : *drafts) {
    // The id can be dereferenced because draft_from_row sets it on each draft it returns.
    auto atts = draft_attachments_of(lease->conn(), *d.id);
    if (!atts) return err<std::vector<model::Draft>>(atts.error());
    d.attachments = std::move(*atts);
  }
  return std::move(*drafts);
}

namespace {
// Shared by the list and the count so that both apply the same condition. The leading space lets
// it follow a column list directly, and the ORDER BY in saved_drafts relies on the alias d.
constexpr std::string_view kNotQueued = " FROM drafts d WHERE NOT EXISTS (SELECT 1 FROM outbox o WHERE o.draft_id = d.id)";
}  // namespace

// Drafts still open in an editor are included, since ui_open isn't tested. The latest save comes
// first, and the higher id wins when two were saved in the same millisecond.
model::Result<std::vector<model::Draft>> saved_drafts(Store& store) {
  auto lease = store.reader_pool().lease();
  if (!lease) return std::unexpected(std::move(lease.error()));
  const std::string sql =
      "SELECT " + std::string(kDraftColumns) + std::string(kNotQueued) + " ORDER BY d.saved_at DESC, d.id DESC";
  auto drafts = collect_rows(lease->conn(), sql, draft_from_row);
  if (!drafts) return err<std::vector<model::Draft>>(drafts.error());
  for (auto& d : *drafts) {
    auto atts = draft_attachments_of(lease->conn(), *d.id);
    if (!atts) return err<std::vector<model::Draft>>(atts.error());
    d.attachments = std::move(*atts);
  }
  return std::move(*drafts);
}

// A read of its own, so the number can differ from an earlier saved_drafts list if a write lands
// in between.
model::Result<std::uint32_t> saved_draft_count(Store& store) {
  auto lease = store.reader_pool().lease();
  if (!lease) return std::unexpected(std::move(lease.error()));
  auto n = read_count(lease->conn(), "SELECT count(*)" + std::string(kNotQueued), {});
  if (!n) return err<std::uint32_t>(n.error());
  return static_cast<std::uint32_t>(*n);
}

// A missing row comes back as not found before attachments are looked up. Unlike saved_drafts,
// this also returns a draft that is in the outbox.
model::Result<model::Draft> get_draft(Store& store, std::int64_t id) {
  auto lease = store.reader_pool().lease();
  if (!lease) return std::unexpected(std::move(lease.error()));
  const std::string sql = "SELECT " + std::string(kDraftColumns) + " FROM drafts WHERE id = ?1";
  auto d = read_row(lease->conn(), sql, draft_from_row, id);
  if (!d) return err<model::Draft>(d.error());
  auto atts = draft_attachments_of(lease->conn(), id);
  if (!atts) return err<model::Draft>(atts.error());
  d->attachments = std::move(*atts);
  return std::move(*d);
}

// The attachment must belong to the given draft; a mismatched pair ends as not found, just like an
// unknown id. Whether the file exists isn't checked here.
model::Result<std::filesystem::path> draft_attachment_blob(Store& store, std::int64_t draft_id,
                                                           std::int64_t attachment_id) {
  auto lease = store.reader_pool().lease();
  if (!lease) return std::unexpected(std::move(lease.error()));
  auto hash = read_row(
      lease->conn(), "SELECT blob_hash FROM draft_attachments WHERE id = ?1 AND draft_id = ?2",
      [](const Statement& s) { return s.get<std::string>(0); }, attachment_id, draft_id);
  if (!hash) return err<std::filesystem::path>(hash.error());
  return blob_path(BlobDirs{store.blobs_dir(), store.blobs_tmp_dir()}, *hash);
}

}  // namespace morvane::store
