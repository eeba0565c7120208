/*
 * Fills the full-text index in two stages, headers first and bodies once no header is waiting.
 * Each call of fts_index_batch reads pending rows on a pooled reader, does the blob reading and
 * text extraction with no lease held, and passes finished rows to a background write job.
 * messages.fts_state carries the progress: 0 is not indexed, 1 is indexed without a body, 2 is
 * indexed with one. fts_body_queue lists the messages whose body is due. The jobs check the state
 * again, since a message may have been deleted or indexed between the read and the write.
 */
#include "morvane/store/fts_index.hpp"

#include <fstream>

#include "morvane/model/addr.hpp"
#include "morvane/model/json.hpp"
#include "morvane/model/utf8.hpp"
#include "morvane/store/blobs.hpp"

namespace morvane::store {

namespace {

// T has to be named at the call, since the error alone does not tell which Result type is wanted.
template <class T>
model::Result<T> err(const DbError& e) {
  return std::unexpected(map_sql_error(e));
}

// Changes only the bytes A to Z, so the copy has the same length and offsets as the input.
// html_to_index_text relies on this when it searches the copy and cuts from the original.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Cuts at the last character boundary at or below max bytes.
void cut_utf8(std::string& s, std::size_t max) {
  if (s.size() <= max) return;
  // s[end] is the first byte to be dropped; while it is a continuation byte, the cut would split a
  // character. For the bytes 61 C3 A9 and max 2, s[2] is A9, so end moves to 1, where C3 starts a
  // character, and only 61 is kept.
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  s.resize(end);
}

// The element start "<name" followed by the end of the name (so "<head" is not "<header").
bool starts_element(std::string_view lower, std::size_t at, std::string_view open) {
  if (lower.compare(at, open.size(), open) != 0) return false;
  const std::size_t after = at + open.size();
  // A name that ends exactly at the end of the input counts as complete, which happens when the
  // text was cut there.
  if (after >= lower.size()) return true;
  const char c = lower[after];
  return c == '>' || c == '/' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// Reads at most limit bytes in chunks that double from 64 KiB, so a small file does not cost a
// buffer of the full limit. An empty file gives an empty string; nullopt means the file could not
// be opened or read.
std::optional<std::string> read_prefix(const std::filesystem::path& path, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data;
  std::size_t chunk = std::min<std::size_t>(limit, 65536);
  while (data.size() < limit && chunk > 0) {
    const std::size_t want = std::min(chunk, limit - data.size());
    const std::size_t old = data.size();
    data.resize(old + want);
    in.read(data.data() + old, static_cast<std::streamsize>(want));
    // Trims the buffer to what arrived. A file of 100000 bytes fills 65536, grows to 196608 for
    // the second chunk, receives 34464 and ends at 100000.
    data.resize(old + static_cast<std::size_t>(in.gcount()));
    if (in.bad()) return std::nullopt;
    if (in.eof()) break;
    chunk *= 2;
  }
  return data;
}

std::string recipients_text(std::string to_preview, const std::optional<std::string>& to,
                            const std::optional<std::string>& cc, const std::optional<std::string>& bcc) {
  for (const auto* list : {&to, &cc, &bcc}) {
    // A size of two or less means an empty list such as [], which would add nothing but a space.
    if (*list && (*list)->size() > 2) to_preview += " " + addresses_text(**list);
  }
  return to_preview;
}

}  // namespace

// Text that does not parse gives an empty string, so a broken address list does not stop its
// message from being indexed. A missing name leaves just its separator: Ann with e1, followed by a
// nameless e2, becomes "Ann e1  e2".
std::string addresses_text(std::string_view json) {
  auto list = model::json::from_text<std::vector<model::Addr>>(json);
  if (!list) return {};
  std::string out;
  for (std::size_t i = 0; i < list->size(); ++i) {
    if (i > 0) out += ' ';
    out += (*list)[i].name.value_or("");
    out += ' ';
    out += (*list)[i].email;
  }
  return out;
}

// A single pass that keeps the text between tags. Each tag becomes a space so that the words
// around it do not run together: "<b>a</b>c" gives " a c". Output is not scanned again, so
// "&amp;lt;" stays the text "&lt;" and does not turn into a bracket.
std::string html_to_index_text(std::string_view html) {
  std::string out;
  out.reserve(html.size() / 2);
  const std::string lower = lower_ascii(html);
  std::size_t i = 0;
  while (i < html.size()) {
    const char c = html[i];
    if (c == '&') {
      const auto semi = html.find(';', i);
      // The limit allows names of up to eight characters. Without a semicolon that close, the
      // ampersand is copied as an ordinary character.
      if (semi != std::string_view::npos && semi - i <= 9) {
        const auto name = html.substr(i + 1, semi - i - 1);
        if (name == "lt") {
          out += '<';
        } else if (name == "gt") {
          out += '>';
        } else if (name == "amp") {
          out += '&';
        } else if (name == "quot") {
          out += '"';
        } else if (name == "apos" || name == "#39") {
          out += '\'';
        } else {
          // Entities not listed above, other numeric ones included, become a space, which still
          // separates words: "a&nbsp;b" gives "a b".
          out += ' ';
        }
        i = semi + 1;
      } else {
        out += '&';
        ++i;
      }
      continue;
    }
    if (c == '<') {
      // The content of these elements is not visible text. The scan jumps to the closing tag, and
      // the code after the loop then skips that tag like any other.
      for (auto [open, close] : {std::pair{"<script", "</script"}, {"<style", "</style"}, {"<head", "</head"}}) {
        if (starts_element(lower, i, open)) {
          const auto end = lower.find(close, i);
          // The input may be a prefix cut at the size limit, so an element can lack its end. The
          // text gathered so far is kept and the rest is dropped, as it is for an unfinished tag
          // below.
          if (end == std::string::npos) return out;
          i = end;
          break;
        }
      }
      const auto gt = html.find('>', i);
      if (gt == std::string_view::npos) return out;
      out += ' ';
      i = gt + 1;
      continue;
    }
    // Copies a whole run at once. The character at i is neither & nor <, so the run has at least
    // one byte and the loop advances.
    const auto next = html.find_first_of("&<", i);
    const auto end = next == std::string_view::npos ? html.size() : next;
    out.append(html.substr(i, end - i));
    i = end;
  }
  return out;
}

// Prefers text, then html, then mime, whatever order the bodies come in. nullopt means no usable
// body or an unreadable blob. An empty string is different: it counts as an indexed body and leads
// to fts_state 2.
std::optional<std::string> index_body_text(Store& store, const FtsBodyRow& candidate) {
  const BodyRow* chosen = nullptr;
  for (std::string_view kind : {"text", "html", "mime"}) {
    for (const auto& b : candidate.bodies) {
      if (b.kind == kind) {
        chosen = &b;
        break;
      }
    }
    if (chosen) break;
  }
  if (!chosen) return std::nullopt;
  const std::size_t max = store.options().fts_body_max_bytes;
  // Text and HTML are capped while being read. A MIME message gets 4 MiB, because headers and
  // encoded parts can precede or inflate the text; its extracted text is cut to max afterwards.
  const std::size_t limit = chosen->kind == "mime" ? 4194304 : max;
  auto bytes = read_prefix(blob_path(BlobDirs{store.blobs_dir(), store.blobs_tmp_dir()}, chosen->blob_hash), limit);
  if (!bytes) return std::nullopt;
  // The prefix may end in the middle of a character, so the bytes go through utf8_lossy before
  // they are used as text.
  if (chosen->kind == "text") return model::utf8_lossy(*bytes);
  if (chosen->kind == "html") return html_to_index_text(model::utf8_lossy(*bytes));
  // A message that cannot be parsed gives an empty body, not nullopt, so it is recorded as done.
  auto text = mime_body_text(std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()))
                  .value_or("");
  cut_utf8(text, max);
  return text;
}

// Returns how many rows were really added, which may be fewer than were passed in. The body column
// stays NULL until the body stage replaces the row.
model::Result<std::size_t> fts_index_headers_job(Connection& conn, const std::vector<FtsHeaderRow>& rows) {
  std::size_t count = 0;
  for (const auto& r : rows) {
    // Marked first, and indexed only when this marked it: a row deleted or indexed since it was
    // read is left alone, without a read of its state.
    auto up = conn.prepare_cached("UPDATE messages SET fts_state = 1 WHERE id = ?1 AND fts_state = 0");
    if (!up) return err<std::size_t>(up.error());
    if (auto b = (*up)->bind_all(r.id); !b) return err<std::size_t>(b.error());
    if (auto x = (*up)->exec(); !x) return err<std::size_t>(x.error());
    if (conn.changes() == 0) continue;
    // The message id serves as the rowid, which is how the body stage finds this row again.
    auto ins = conn.prepare_cached(
        "INSERT INTO messages_fts(rowid, subject, sender, recipients, preview, body) VALUES (?1, ?2, ?3, ?4, ?5, NULL)");
    if (!ins) return err<std::size_t>(ins.error());
    if (auto b = (*ins)->bind_all(r.id, r.subject, r.sender, r.recipients, r.preview); !b) return err<std::size_t>(b.error());
    if (auto x = (*ins)->exec(); !x) return err<std::size_t>(x.error());
    ++count;
  }
  return count;
}

// Takes ids whose message no longer exists, which only leave the queue, and items with their body
// text already extracted. Every item leaves the queue too, whether its message is still there or
// not, so it is not picked up again.
model::Result<void> fts_index_bodies_job(Connection& conn, const std::vector<std::int64_t>& orphans,
                                         const std::vector<FtsBodyItem>& items) {
  auto run = [&](std::string_view sql, const auto&... params) { return exec_bound(conn, sql, params...); };
  for (auto id : orphans) {
    if (auto r = run("DELETE FROM fts_body_queue WHERE message_id = ?1", id); !r) return err<void>(r.error());
  }
  for (const auto& item : items) {
    auto state = read_row(
        conn, "SELECT fts_state FROM messages WHERE id = ?1", [](const Statement& s) { return s.get<std::int64_t>(0); },
        item.message_id);
    // NoRow is no failure here: the message was deleted after the batch was read. Its queue entry
    // is still removed below before the loop moves on.
    if (!state && state.error().kind != DbError::Kind::NoRow) return err<void>(state.error());
    if (auto r = run("DELETE FROM fts_body_queue WHERE message_id = ?1", item.message_id); !r) return err<void>(r.error());
    if (!state) continue;
    // Any state above 0 means the index already has a row under this rowid, which has to go before
    // the insert below uses the rowid again.
    if (*state > 0) {
      if (auto r = run("DELETE FROM messages_fts WHERE rowid = ?1", item.message_id); !r) return err<void>(r.error());
    }
    struct Lists {
      std::optional<std::string> to, cc, bcc;
    };
    auto lists = read_row(
        conn, "SELECT to_json, cc_json, bcc_json FROM message_details WHERE message_id = ?1",
        [](const Statement& s) -> DbResult<Lists> {
          // A column that cannot be read is treated like NULL, so that one list is missing from
          // the index while the rest goes in.
          return Lists{s.get<std::optional<std::string>>(0).value_or(std::nullopt),
                       s.get<std::optional<std::string>>(1).value_or(std::nullopt),
                       s.get<std::optional<std::string>>(2).value_or(std::nullopt)};
        },
        item.message_id);
    // Without a details row, the short to_preview is the only recipient text.
    if (!lists && lists.error().kind != DbError::Kind::NoRow) return err<void>(lists.error());
    const std::string recipients =
        lists ? recipients_text(item.to_preview, lists->to, lists->cc, lists->bcc) : item.to_preview;
    if (auto r = run("INSERT INTO messages_fts(rowid, subject, sender, recipients, preview, body) VALUES (?1, ?2, ?3, ?4, "
                     "?5, ?6)",
                     item.message_id, item.subject, item.sender, recipients, item.preview, item.body);
        !r) {
      return err<void>(r.error());
    }
    // An item without a body ends in state 1, so the header stage will not pick it up, and with
    // its queue entry gone the body stage will not either until it is queued again.
    if (auto r = run("UPDATE messages SET fts_state = ?2 WHERE id = ?1", item.message_id,
                     std::int64_t{item.body ? 2 : 1});
        !r) {
      return err<void>(r.error());
    }
  }
  return {};
}

// Does one round of work and returns how many rows it picked up, not how many it indexed. Zero
// therefore means that neither stage found anything, and a caller can repeat the call until it
// sees that.
model::Result<std::size_t> fts_index_batch(Store& store, unsigned batch) {
  std::vector<FtsHeaderRow> headers;
  {
    auto lease = store.reader_pool().lease();
    if (!lease) return std::unexpected(std::move(lease.error()));
    const AddressesText text = [](std::string_view json) { return addresses_text(json); };
    // Naming the index makes SQLite reject the query if that index cannot be used, where it would
    // otherwise fall back to a scan of all messages.
    auto rows = collect_rows(
        lease->conn(),
        "SELECT m.id, m.subject, coalesce(m.from_name, '') || ' ' || m.from_email, m.to_preview, m.preview,\n"
        "d.to_json, d.cc_json, d.bcc_json\n"
        "FROM messages m INDEXED BY messages_fts_todo LEFT JOIN message_details d ON d.message_id = m.id\n"
        "WHERE m.fts_state = 0 LIMIT ?1",
        [&](const Statement& s) { return fts_header_from_row(s, text); }, std::int64_t{batch});
    if (!rows) return err<std::size_t>(rows.error());
    headers = std::move(*rows);
  }
  if (!headers.empty()) {
    const std::size_t n = headers.size();
    auto r = store.write(WriteQueue::Background, false,
                         [rows = std::move(headers)](Connection& conn) { return fts_index_headers_job(conn, rows); });
    if (!r) return std::unexpected(std::move(r.error()));
    return n;
  }

  std::vector<FtsBodyRow> candidates;
  {
    auto lease = store.reader_pool().lease();
    if (!lease) return std::unexpected(std::move(lease.error()));
    // Bodies come in smaller rounds, since each needs a blob read and a conversion. A batch of 200
    // takes 25, and a batch of 4 still takes 1.
    const std::int64_t n = std::max<std::int64_t>(1, batch / 8);
    auto rows = collect_rows(lease->conn(),
                             "SELECT q.message_id, m.subject, coalesce(m.from_name, '') || ' ' || m.from_email, "
                             "m.to_preview, m.preview\n"
                             "FROM fts_body_queue q JOIN messages m ON m.id = q.message_id LIMIT ?1",
                             fts_body_from_row, n);
    if (!rows) return err<std::size_t>(rows.error());
    auto filled = collect_body_candidates(lease->conn(), std::move(*rows),
                                          "SELECT kind, blob_hash FROM bodies WHERE message_id = ?1");
    if (!filled) return err<std::size_t>(filled.error());
    candidates = std::move(*filled);
  }
  std::vector<std::int64_t> orphans;
  {
    // The inner join above never returns entries whose message is gone, so without this query they
    // would stay in the queue for good.
    auto lease = store.reader_pool().lease();
    if (!lease) return std::unexpected(std::move(lease.error()));
    auto rows = collect_rows(lease->conn(),
                             "SELECT q.message_id FROM fts_body_queue q LEFT JOIN messages m ON m.id = q.message_id "
                             "WHERE m.id IS NULL LIMIT 100",
                             [](const Statement& s) { return s.get<std::int64_t>(0); });
    if (!rows) return err<std::size_t>(rows.error());
    orphans = std::move(*rows);
  }
  if (candidates.empty() && orphans.empty()) return std::size_t{0};
  std::vector<FtsBodyItem> items;
  // The blob work happens here, after the leases have ended and before the write is queued, so it
  // holds up neither readers nor the writer.
  for (const auto& c : candidates) {
    items.push_back(FtsBodyItem{c.message_id, c.subject, c.sender, c.to_preview, c.preview, index_body_text(store, c)});
  }
  const std::size_t n = orphans.size() + items.size();
  auto r = store.write(WriteQueue::Background, false,
                       [orphans = std::move(orphans), items = std::move(items)](Connection& conn) {
                         return fts_index_bodies_job(conn, orphans, items);
                       });
  if (!r) return std::unexpected(std::move(r.error()));
  return n;
}

}  // namespace morvane::store
