/*
 * Stores, finds and pages contacts and links them to photo blobs. Each write keeps the contact
 * twice, as JSON and as separate columns, along with a derived sort key and search text that
 * contacts_page relies on. Reads prefer the JSON and fall back to the columns, but take the id,
 * folder, revision and photo from the row. Functions ending in _job run on a connection inside a
 * write job already under way, while the write_ functions start their own. Photo bytes live in
 * blob files, and a contact row holds just the hash.
 */
#include "morvane/store/contacts.hpp"

#include <fmt/format.h>

#include "morvane/model/blob_url.hpp"
#include "morvane/model/json.hpp"
#include "morvane/store/blobs.hpp"
#include "morvane/store/reads.hpp"
#include "morvane/store/sortkey.hpp"

namespace morvane::store {

namespace {

// contact_from_row reads these columns by position, from id at 0 to rev at 14, so the two must
// change together.
constexpr std::string_view kContactColumns =
    "id, folder_id, display_name, first_name, last_name, company, job_title, emails_json, phones_json, "
    "addresses_json, birthday, notes, photo_blob, contact_json, rev";

template <class T>
model::Result<T> err(const DbError& e) {
  return std::unexpected(map_sql_error(e));
}

// A read error, a NULL and text that does not parse all give an empty value, so one damaged list
// does not make the whole contact unreadable.
template <class T>
T json_or_empty(const DbResult<std::optional<std::string>>& text) {
  if (!text || !*text) return T{};
  auto v = model::json::from_text<T>(**text);
  return v ? std::move(*v) : T{};
}

std::optional<std::string> opt_text(const Statement& row, int col) {
  auto v = row.get<std::optional<std::string>>(col);
  return v ? std::move(*v) : std::nullopt;
}

// Does not follow symbolic links: a link gives nullopt, as does a missing file or a failed status
// call.
std::optional<std::filesystem::path> regular_file(std::filesystem::path p) {
  std::error_code ec;
  if (std::filesystem::is_regular_file(std::filesystem::symlink_status(p, ec))) return p;
  return std::nullopt;
}

// Changes only A to Z and leaves other bytes, such as those of UTF-8 sequences, alone. SQLite's
// built-in lower() does the same, so both sides of the address search in contact_photo_by_email
// fold alike.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The result is a view into the argument, which must outlive it.
std::string_view ascii_trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// Joins the parts with single spaces, and contacts_page depends on those spaces to find where
// words begin. The display name "Ann Lee" with the company "Acme" gives "ann lee acme". The text
// is lower-cased and trimmed with the same functions as the query, so the two can be compared
// directly.
std::string contact_search_text(const model::Contact& c) {
  std::string text = c.display_name;
  for (const auto* part : {&c.first_name, &c.last_name, &c.nickname, &c.company, &c.file_as}) {
    if (*part) text += " " + **part;
  }
  for (const auto& e : c.emails) text += " " + e;
  return unicode_lower(trim_unicode(text));
}

// Takes the first non-empty one of file_as, the display name and the first e-mail address. A
// contact with none of them gets an empty key and sorts ahead of the others.
std::string contact_sort_key(const model::Contact& c) {
  std::string_view base;
  if (c.file_as && !c.file_as->empty()) {
    base = *c.file_as;
  } else if (!c.display_name.empty()) {
    base = c.display_name;
  } else if (!c.emails.empty()) {
    base = c.emails.front();
  }
  return unicode_lower(trim_unicode(base));
}

// Expects the column order of kContactColumns. A read error in the id, folder, photo, JSON or
// revision column fails the row, whereas errors in the fallback columns just leave those fields
// empty.
DbResult<model::Contact> contact_from_row(const Statement& row, std::int64_t account_id) {
  auto id = row.get<std::int64_t>(0);
  if (!id) return std::unexpected(id.error());
  auto photo = row.get<std::optional<std::string>>(12);
  if (!photo) return std::unexpected(photo.error());
  auto json = row.get<std::optional<std::string>>(13);
  if (!json) return std::unexpected(json.error());
  auto folder = row.get<std::int64_t>(1);
  if (!folder) return std::unexpected(folder.error());
  auto rev = row.get<std::int64_t>(14);
  if (!rev) return std::unexpected(rev.error());

  model::Contact c;
  bool from_json = false;
  if (*json) {
    if (auto parsed = model::json::from_text<model::Contact>(**json)) {
      c = std::move(*parsed);
      from_json = true;
    }
  }
  // Used when the JSON is NULL or does not parse. Fields without a column of their own, such as
  // nickname and file_as, stay unset here.
  if (!from_json) {
    c.display_name = opt_text(row, 2).value_or("");
    c.first_name = opt_text(row, 3);
    c.last_name = opt_text(row, 4);
    c.company = opt_text(row, 5);
    c.job_title = opt_text(row, 6);
    c.emails = json_or_empty<std::vector<std::string>>(row.get<std::optional<std::string>>(7));
    c.phones = json_or_empty<std::vector<model::Phone>>(row.get<std::optional<std::string>>(8));
    c.addresses = json_or_empty<std::vector<model::PostalAddress>>(row.get<std::optional<std::string>>(9));
    c.birthday = opt_text(row, 10);
    c.notes = opt_text(row, 11);
  }
  // The row overrides what the JSON says. A new contact's JSON is written before its id exists and
  // so holds 0, its revision is whatever the caller passed in, and a photo can be set without
  // rewriting the JSON.
  c.id = *id;
  c.account_id = account_id;
  c.folder_id = *folder;
  c.rev = static_cast<std::uint64_t>(*rev);
  c.base_rev.reset();
  c.photo_url.reset();
  if (*photo) c.photo_url = model::contact_photo_url(account_id, *id);
  return c;
}

model::Result<model::Contact> get_contact(Store& store, std::int64_t id) {
  auto lease = store.reader_pool().lease();
  if (!lease) return std::unexpected(std::move(lease.error()));
  const std::string sql = "SELECT " + std::string(kContactColumns) + " FROM contacts WHERE id = ?1";
  const auto account = store.account_id();
  return mapped(read_row(
      lease->conn(), sql, [account](const Statement& s) { return contact_from_row(s, account); }, id));
}

// Tells two cases apart: an unknown contact is a not-found error, while a contact whose column is
// NULL gives an empty optional.
model::Result<std::optional<std::vector<std::uint8_t>>> contact_server_unread(Store& store, std::int64_t id) {
  auto lease = store.reader_pool().lease();
  if (!lease) return std::unexpected(std::move(lease.error()));
  auto row = read_row(
      lease->conn(), "SELECT server_unread FROM contacts WHERE id = ?1",
      [](const Statement& s) { return s.get<std::optional<std::vector<std::uint8_t>>>(0); }, id);
  if (!row && row.error().kind == DbError::Kind::NoRow) return std::unexpected(model::AppError::not_found("contact"));
  return mapped(std::move(row));
}

// Returns one page and the total number of matches. A query that is empty after trimming filters
// nothing, and without a folder all folders are searched.
model::Result<model::Page<model::Contact>> contacts_page(Store& store, std::optional<std::int64_t> folder_id,
                                                         std::optional<std::string> query, std::uint32_t offset,
                                                         std::uint32_t limit) {
  std::string needle;
  if (query) needle = unicode_lower(trim_unicode(*query));
  auto lease = store.reader_pool().lease();
  if (!lease) return std::unexpected(std::move(lease.error()));

  // A condition that is true for each row, so the optional parts can all start with AND.
  std::string filter = "1";
  int next = 1;
  if (folder_id) {
    filter += " AND folder_id = ?1";
    ++next;
  }
  std::string prefix, word;
  if (!needle.empty()) {
    std::string escaped;
    for (char ch : needle) {
      // Escapes the LIKE wildcards and the escape character itself, so "50%_a" is searched
      // literally as "50\%\_a".
      if (ch == '\\' || ch == '%' || ch == '_') escaped += '\\';
      escaped += ch;
    }
    // The two patterns match at the start of the text or just after a space. The query "ann" finds
    // "ann lee" and "lee ann" but not "joann", and a query of several words must appear as one
    // phrase.
    prefix = escaped + "%";
    word = "% " + escaped + "%";
    // The numbers depend on the folder: with one, the patterns are ?2 and ?3 after the folder's
    // ?1; without one, they are ?1 and ?2.
    filter += fmt::format(" AND (search_text LIKE ?{} ESCAPE '\\' OR search_text LIKE ?{} ESCAPE '\\')", next,
                          next + 1);
  }
  // Shared by the count and the page query, which use the same filter. The order of values has to
  // follow the placeholder numbers given out above.
  auto bind = [&](Statement& st) -> DbResult<void> {
    if (folder_id && !needle.empty()) return st.bind_all(*folder_id, prefix, word);
    if (folder_id) return st.bind_all(*folder_id);
    if (!needle.empty()) return st.bind_all(prefix, word);
    return st.bind_all();
  };

  Connection& conn = lease->conn();
  auto count = conn.prepare("SELECT count(*) FROM contacts WHERE " + filter);
  if (!count) return err<model::Page<model::Contact>>(count.error());
  if (auto b = bind(*count); !b) return err<model::Page<model::Contact>>(b.error());
  auto total = count->query_row([](Statement& s) { return s.get<std::int64_t>(0); });
  if (!total) return err<model::Page<model::Contact>>(total.error());

  // Ties in sort_key are broken by id, so contacts with equal keys keep a fixed order from page to
  // page. Only the unsigned limit and offset and the fixed column list are formatted into the
  // text; user input is bound.
  auto page = conn.prepare(fmt::format("SELECT {} FROM contacts WHERE {} ORDER BY sort_key, id LIMIT {} OFFSET {}",
                                       kContactColumns, filter, limit, offset));
  if (!page) return err<model::Page<model::Contact>>(page.error());
  if (auto b = bind(*page); !b) return err<model::Page<model::Contact>>(b.error());
  model::Page<model::Contact> out;
  out.total = static_cast<std::uint32_t>(*total);
  for (;;) {
    auto more = page->step();
    if (!more) return err<model::Page<model::Contact>>(more.error());
    if (!*more) break;
    auto c = contact_from_row(*page, store.account_id());
    if (!c) return err<model::Page<model::Contact>>(c.error());
    out.items.push_back(std::move(*c));
  }
  return out;
}

// An unknown contact, a contact without a photo and a blob file that is gone all give an empty
// optional, not an error.
model::Result<std::optional<std::filesystem::path>> contact_photo(Store& store, std::int64_t id) {
  using R = std::optional<std::filesystem::path>;
  auto lease = store.reader_pool().lease();
  if (!lease) return std::unexpected(std::move(lease.error()));
  auto hash = read_row(
      lease->conn(), "SELECT photo_blob FROM contacts WHERE id = ?1",
      [](const Statement& s) { return s.get<std::optional<std::string>>(0); }, id);
  if (!hash) {
    if (hash.error().kind == DbError::Kind::NoRow) return R{};
    return err<R>(hash.error());
  }
  if (!*hash) return R{};
  return regular_file(blob_path(BlobDirs{store.blobs_dir(), store.blobs_tmp_dir()}, **hash));
}

// Searches in two steps: SQL narrows the rows by substring, then the parsed address lists are
// compared exactly, ignoring ASCII case and surrounding blanks.
model::Result<std::optional<std::filesystem::path>> contact_photo_by_email(Store& store, std::string_view address) {
  using R = std::optional<std::filesystem::path>;
  const std::string needle = ascii_lower(ascii_trim(address));
  auto lease = store.reader_pool().lease();
  if (!lease) return std::unexpected(std::move(lease.error()));
  // At most 20 candidate rows are looked at. A substring hit is not yet a match: a search for an
  // address starting with ann@ also brings up one starting with joann@ at the same domain.
  auto rows = collect_rows(
      lease->conn(),
      "SELECT photo_blob, emails_json FROM contacts WHERE photo_blob IS NOT NULL AND instr(lower(emails_json), ?1) > 0 "
      "LIMIT 20",
      contact_photo_from_row, needle);
  if (!rows) return err<R>(rows.error());
  for (const auto& row : *rows) {
    auto emails = model::json::from_text<std::vector<std::string>>(row.emails_json);
    // Rows whose address list does not parse are passed over, so they do not fail the search.
    if (!emails) continue;
    bool match = false;
    for (const auto& e : *emails) match = match || ascii_lower(ascii_trim(e)) == needle;
    if (!match) continue;
    // If this contact's file is missing, the search goes on to the next matching contact.
    if (auto p = regular_file(blob_path(BlobDirs{store.blobs_dir(), store.blobs_tmp_dir()}, row.photo_blob))) return p;
  }
  return R{};
}

// Updates or inserts one contact and returns its id and new revision. A nonzero id must name an
// existing row; otherwise a server id is looked up within the folder, and if nothing is found a
// new row is inserted. The lookup and the write use the same connection, so the revision check
// belongs to the same job as the change it guards.
model::Result<ContactWrite> upsert_contact_job(Connection& conn, const model::Contact& contact,
                                               const std::optional<std::string>& server_id) {
    struct Found {
      std::int64_t id = 0;
      std::int64_t rev = 0;
    };
    auto found_row = [](const Statement& s) -> DbResult<Found> {
      auto id = s.get<std::int64_t>(0);
      if (!id) return std::unexpected(id.error());
      auto rev = s.get<std::int64_t>(1);
      if (!rev) return std::unexpected(rev.error());
      return Found{*id, *rev};
    };
    std::optional<Found> found;
    if (contact.id != 0) {
      auto r = read_row(conn, "SELECT id, rev FROM contacts WHERE id = ?1", found_row, contact.id);
      if (!r) {
        if (r.error().kind == DbError::Kind::NoRow) return std::unexpected(model::AppError::not_found("contact"));
        return err<ContactWrite>(r.error());
      }
      found = *r;
    } else if (server_id) {
      auto r = read_row(conn, "SELECT id, rev FROM contacts WHERE folder_id = ?1 AND server_id = ?2", found_row,
                        contact.folder_id, *server_id);
      if (r) {
        // Finding no row is not an error on this path: found stays empty and the contact is
        // inserted.
        found = *r;
      } else if (r.error().kind != DbError::Kind::NoRow) {
        return err<ContactWrite>(r.error());
      }
    }
    // An edit based on revision 3 is refused once the row is at 4, while one based on 4 goes
    // through and makes it 5. Without a base_rev the row is overwritten unchecked.
    if (found && contact.base_rev && static_cast<std::int64_t>(*contact.base_rev) != found->rev) {
      return std::unexpected(model::AppError::make(
          model::ErrorKind::Conflict,
          fmt::format("{} changed (revision {}, edited from {})", "contact", found->rev, *contact.base_rev)));
    }
    model::Contact stored = contact;
    // base_rev belongs to this one edit request, so it is left out of the stored JSON.
    stored.base_rev.reset();
    const std::string json = model::json::to_string(stored);
    // The lists are also stored in columns of their own, for the fallback in contact_from_row and
    // for the address search in contact_photo_by_email.
    const std::string emails = model::json::to_string(contact.emails);
    const std::string phones = model::json::to_string(contact.phones);
    const std::string addresses = model::json::to_string(contact.addresses);
    const std::int64_t rev = found ? found->rev + 1 : 1;
    const std::string sort_key = contact_sort_key(contact);
    const std::string search = contact_search_text(contact);

    // In the UPDATE, coalesce keeps the stored server id when none is passed, so a local edit does
    // not cut the link to the server's copy. photo_blob is not in either statement, so an update
    // keeps the photo and a new contact gets its photo through a separate call.
    auto st = conn.prepare_cached(
        found ? "UPDATE contacts SET folder_id = ?1, server_id = coalesce(?2, server_id), display_name = ?3, sort_key = ?4,\n"
                "first_name = ?5, last_name = ?6, company = ?7, job_title = ?8, emails_json = ?9, phones_json = ?10,\n"
                "addresses_json = ?11, birthday = ?12, notes = ?13, search_text = ?14, contact_json = ?15, rev = ?16 WHERE id = ?17"
              : "INSERT INTO contacts(folder_id, server_id, display_name, sort_key, first_name, last_name, company, job_title,\n"
                "emails_json, phones_json, addresses_json, birthday, notes, search_text, contact_json, rev)\n"
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16) RETURNING id");
    if (!st) return err<ContactWrite>(st.error());
    // Both calls bind the same 16 values in the same order; the update adds the row id as the
    // 17th. A new column has to be added to both statements and both calls.
    auto b = found ? (*st)->bind_all(contact.folder_id, server_id, contact.display_name, sort_key, contact.first_name,
                                     contact.last_name, contact.company, contact.job_title, emails, phones, addresses,
                                     contact.birthday, contact.notes, search, json, rev, found->id)
                   : (*st)->bind_all(contact.folder_id, server_id, contact.display_name, sort_key, contact.first_name,
                                     contact.last_name, contact.company, contact.job_title, emails, phones, addresses,
                                     contact.birthday, contact.notes, search, json, rev);
    if (!b) return err<ContactWrite>(b.error());
    if (found) {
      if (auto r = (*st)->exec(); !r) return err<ContactWrite>(r.error());
      return ContactWrite{found->id, rev};
    }
    // The insert is run through query_row because RETURNING hands back the new id as a row.
    auto id = (*st)->query_row([](Statement& s) { return s.get<std::int64_t>(0); });
    if (!id) return err<ContactWrite>(id.error());
    return ContactWrite{*id, rev};
}

model::Result<ContactWrite> write_upsert_contact(Store& store, const model::Contact& contact,
                                                 std::optional<std::string> server_id) {
  return store.write(WriteQueue::Foreground, false,
                     [contact, server_id](Connection& conn) -> model::Result<ContactWrite> {
                       return upsert_contact_job(conn, contact, server_id);
                     });
}

// For use inside a larger write job. Deleting a server id that has no row in the folder counts as
// success.
model::Result<void> delete_contact_by_server_id_job(Connection& conn, std::int64_t folder_id,
                                                    const std::string& server_id) {
  return mapped(exec_bound(conn, "DELETE FROM contacts WHERE folder_id = ?1 AND server_id = ?2", folder_id, server_id));
}

// Records the blob row and then points the contact at it. The contact's revision and JSON are left
// alone; contact_from_row takes the photo from the column. The blob file must have been written
// beforehand, for example by store_photo_blob.
model::Result<void> set_contact_photo_job(Connection& conn, const std::string& hash, std::int64_t size,
                                          std::int64_t contact_id) {
  // A negative size is stored as 0, since the cast to unsigned would otherwise make it a huge
  // number.
  if (auto r = upsert_blob_row(conn, hash, static_cast<std::uint64_t>(size < 0 ? 0 : size)); !r) {
    return err<void>(r.error());
  }
  auto st = conn.prepare_cached("UPDATE contacts SET photo_blob = ?2 WHERE id = ?1");
  if (!st) return err<void>(st.error());
  if (auto b = (*st)->bind_all(contact_id, hash); !b) return err<void>(b.error());
  if (auto r = (*st)->exec(); !r) return err<void>(r.error());
  return {};
}

// Deletes by local id without a revision check. The photo's file is not touched here, as other
// contacts may share the same blob.
model::Result<void> write_delete_contact(Store& store, std::int64_t id) {
  return write_statement(store, WriteQueue::Foreground, false, "DELETE FROM contacts WHERE id = ?1", id);
}

model::Result<void> write_delete_contact_by_server_id(Store& store, std::int64_t folder_id, std::string server_id) {
  return write_statement(store, WriteQueue::Foreground, false, "DELETE FROM contacts WHERE folder_id = ?1 AND server_id = ?2",
                         folder_id, std::move(server_id));
}

// Takes the same steps as set_contact_photo_job but in a write job of its own, with the hash and
// numbers copied into it.
model::Result<void> write_set_contact_photo(Store& store, std::string hash, std::int64_t size, std::int64_t contact_id) {
  return store.write(WriteQueue::Foreground, false, [hash, size, contact_id](Connection& conn) -> model::Result<void> {
    if (auto r = upsert_blob_row(conn, hash, static_cast<std::uint64_t>(size < 0 ? 0 : size)); !r) {
      return err<void>(r.error());
    }
    auto st = conn.prepare_cached("UPDATE contacts SET photo_blob = ?2 WHERE id = ?1");
    if (!st) return err<void>(st.error());
    if (auto b = (*st)->bind_all(contact_id, hash); !b) return err<void>(b.error());
    if (auto r = (*st)->exec(); !r) return err<void>(r.error());
    return {};
  });
}

// Writes the photo file and then its blob row, and returns the hash to pass on when setting a
// contact's photo. With the file written first, a recorded row does not refer to a file still
// being written; if recording fails, the file stays on disk. The bytes need to last only for this
// call, since write_blob reads them before it returns.
model::Result<std::string> store_photo_blob(Store& store, std::span<const std::uint8_t> bytes) {
  auto blob = write_blob(BlobDirs{store.blobs_dir(), store.blobs_tmp_dir()}, bytes_source(bytes), false);
  if (!blob) return std::unexpected(std::move(blob.error()));
  // The job gets its own copy of the blob reference, which leaves blob->hash intact for the return
  // below.
  auto r = store.write(WriteQueue::Background, false, [b = *blob](Connection& conn) -> model::Result<void> {
    if (auto u = upsert_blob_row(conn, b.hash, b.size); !u) return err<void>(u.error());
    return {};
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return blob->hash;
}

}  // namespace morvane::store
