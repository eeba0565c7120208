/*
 * Opens app.db, which holds the account list and the settings, and serves both over a single
 * connection. open checks, creates and migrates the file, finds or makes the data folder's id and
 * prepares the transfer directories, and builds the object only when the needed steps have
 * succeeded. Each later call takes the mutex for as long as it uses the connection, so calls from
 * several threads run one after another. SQLite failures are turned into application errors on the
 * way out.
 */
#include "morvane/store/app_db.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include <fmt/format.h>

#include "morvane/model/json.hpp"
#include "morvane/store/blobs.hpp"
#include "morvane/store/open.hpp"

namespace morvane::store {

namespace fs = std::filesystem;
using model::AppError;
using model::Result;

namespace {

// Runs one statement with its parameters and returns how many rows it changed; callers use a count
// of 0 to tell that nothing matched or that an insert was ignored. It takes no lock, so the caller
// must have the connection to itself.
template <class... P>
Result<std::int64_t> exec_one(Connection& conn, std::string_view sql, const P&... params) {
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(map_sql_error(st.error()));
  if (auto r = st->bind_all(params...); !r) return std::unexpected(map_sql_error(r.error()));
  return mapped(st->exec());
}

// Both keys live in the same table as the settings document, each in its own row.
constexpr std::string_view kFolderIdKey = "data_folder_id";
constexpr std::string_view kUntaggedUptoKey = "keyring_untagged_upto";

// Makes 16 random bytes into 32 hex digits; a byte of 10 becomes "0a", so the length is fixed.
Result<std::string> random_folder_id() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    // getrandom may return fewer bytes than asked for or be interrupted by a signal, so the loop
    // goes on from where it stopped.
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(AppError::make(model::ErrorKind::Io, "no random bytes for the data folder's id"));
    }
    got += static_cast<std::size_t>(n);
  }
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// The data folder's id, and the highest account id that may own a keyring entry without it; 0
// admits no account.
struct FolderId {
  std::string id;
  std::int64_t untagged_upto = 0;
};

// A key that is not there gives an empty optional, not an error; a value that cannot be read as
// text is an error.
Result<std::optional<std::string>> setting_text(Connection& conn, std::string_view key) {
  auto st = conn.prepare("SELECT value FROM settings WHERE key = ?1");
  if (!st) return std::unexpected(map_sql_error(st.error()));
  if (auto r = st->bind_all(key); !r) return std::unexpected(map_sql_error(r.error()));
  auto more = st->step();
  if (!more) return std::unexpected(map_sql_error(more.error()));
  if (!*more) return std::optional<std::string>();
  auto v = st->get<std::string>(0);
  if (!v) return std::unexpected(map_sql_error(v.error()));
  return std::optional<std::string>(std::move(*v));
}

// The stored id, or a new one stored first; two opens racing keep the first one written. With
// a new id goes the highest account id the file holds then: only those accounts can own a
// keyring entry written before entries carried the id. A new file holds none; a file that has
// an id but no such record (ids were once made without it) counts as holding none as well.
Result<FolderId> load_or_make_folder_id(Connection& conn) {
  auto fresh = random_folder_id();
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  // Takes the write lock at once, so no other process can add an account between storing the id
  // and recording the highest account id.
  if (auto r = conn.exec("BEGIN IMMEDIATE"); !r) return std::unexpected(map_sql_error(r.error()));
  auto made = exec_one(conn, "INSERT OR IGNORE INTO settings(key, value) VALUES (?1, ?2)", kFolderIdKey, *fresh);
  // A count of 0 means an id was already there, and its record must stay as it is: written again
  // now, it would also admit accounts added since. With accounts 1, 2 and 5, a new id records "5";
  // with none, max is NULL and it records "0".
  if (made && *made > 0) {
    made = exec_one(conn,
                    "INSERT OR REPLACE INTO settings(key, value) "
                    "SELECT ?1, CAST(coalesce(max(id), 0) AS TEXT) FROM accounts",
                    kUntaggedUptoKey);
  }
  if (!made) {
    (void)conn.exec("ROLLBACK");
    return std::unexpected(std::move(made.error()));
  }
  // A COMMIT that fails, for instance on a busy file, can leave the transaction open; the rollback
  // ends it so the connection can still be used.
  if (auto r = conn.exec("COMMIT"); !r) {
    (void)conn.exec("ROLLBACK");
    return std::unexpected(map_sql_error(r.error()));
  }
  // Read back rather than taken from `fresh`, because the insert is ignored when another open
  // stored its id first.
  auto id = setting_text(conn, kFolderIdKey);
  if (!id) return std::unexpected(std::move(id.error()));
  if (!*id) return std::unexpected(AppError::make(model::ErrorKind::Io, "app.db: the data folder's id was not stored"));
  FolderId out{std::move(**id), 0};
  // Unreadable or absent: no account may take an untagged entry.
  if (auto upto = setting_text(conn, kUntaggedUptoKey); upto && *upto) {
    try {
      // Text that is not a number, or is too large for the type, throws and counts as 0; a
      // negative number is raised to 0.
      out.untagged_upto = std::max<std::int64_t>(std::stoll(**upto), 0);
    } catch (const std::exception&) {
      out.untagged_upto = 0;
    }
  }
  return out;
}

// Its tables may mean something else to the newer build: neither read nor written here.
AppError newer_app_db(std::int64_t version) {
  return AppError::make(model::ErrorKind::Invalid, fmt::format("app DB schema v{} is newer than this build", version));
}

}  // namespace

// The order of the steps matters: damage is looked for before anything could create or change the
// file, and the version is checked before the schema is touched. A failure returns early and
// closes whatever was opened so far.
Result<std::shared_ptr<AppDb>> AppDb::open(const fs::path& data_dir) {
  if (auto r = create_private_dirs(data_dir); !r) return std::unexpected(std::move(r.error()));
  // Addresses, user names, server URLs and settings: for the user alone, like account.db.
  const fs::path db_path = data_dir / "app.db";
  // An empty or cut-off file is never taken for a new one: the account list would be gone.
  if (const StoreDamage d = check_db_file(db_path); d != StoreDamage::none) {
    return std::unexpected(AppError::make(model::ErrorKind::Io, d == StoreDamage::empty
                                                                    ? "db: the database file is empty"
                                                                    : "db: database disk image is malformed (the file is cut short)"));
  }
  if (std::error_code ec; !fs::exists(db_path, ec) && !ec) {
    // Made whole or not at all: a first start cut short must not leave a damaged app.db.
    if (auto r = create_db_whole(db_path, "", schema::kAppMigrations); !r) return std::unexpected(std::move(r.error()));
  }
  if (auto r = create_private_db_file(db_path); !r) return std::unexpected(std::move(r.error()));
  auto conn = open_connection(db_path);
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto stored = conn->query_int("PRAGMA user_version");
  if (!stored) return std::unexpected(map_sql_error(stored.error()));
  if (*stored > schema::kAppVersion) return std::unexpected(newer_app_db(*stored));
  if (auto r = conn->set_busy_timeout(std::chrono::seconds(5)); !r) return std::unexpected(map_sql_error(r.error()));
  // foreign_keys is off by default and holds for this connection only, so it is set on each open.
  // synchronous=FULL syncs the log at every commit, so a confirmed change survives a power cut. A
  // negative cache_size is in KiB: 1024 KiB here.
  if (auto r = conn->exec(
          "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON; PRAGMA cache_size=-1024;");
      !r) {
    return std::unexpected(map_sql_error(r.error()));
  }
  auto reached = run_migrations(*conn, schema::kAppMigrations);
  if (!reached) return std::unexpected(std::move(reached.error()));
  // Checked again because another process running a newer build may have migrated the file after
  // the version was first read.
  if (*reached > schema::kAppVersion) return std::unexpected(newer_app_db(*reached));
  // Without it only the keyring's entries are out of reach; the rest of app.db still serves.
  auto folder_id = load_or_make_folder_id(*conn);
  if (!folder_id) folder_id = FolderId{};
  const fs::path transfers = data_dir / "transfers";
  if (auto r = create_private_dirs(transfers); !r) return std::unexpected(std::move(r.error()));
  auto blobs = prepare_blob_dirs(transfers / "blobs");
  if (!blobs) return std::unexpected(std::move(blobs.error()));
  return std::make_shared<AppDb>(Token{}, std::move(*blobs), transfers, std::move(*conn), std::move(folder_id->id),
                                 folder_id->untagged_upto);
}

// Shared by both list methods. The id settles ties in sort_order, so accounts with the same value
// keep a steady order.
constexpr std::string_view kListAccounts =
    "SELECT id, email, display_name, server_url, protocol_version, signature_html, sort_order, username, "
    "imap_json FROM accounts ORDER BY sort_order, id";

// Lists every account with its id, and keeps a row that cannot be read as an error in its place,
// so one bad account does not hide the others. Only a failing statement or an unreadable id fails
// the whole call.
Result<std::vector<std::pair<std::int64_t, Result<AccountRow>>>> AppDb::list_account_entries() {
  std::lock_guard lock(mu_);
  auto st = conn_.prepare(kListAccounts);
  if (!st) return std::unexpected(map_sql_error(st.error()));
  std::vector<std::pair<std::int64_t, Result<AccountRow>>> out;
  for (;;) {
    auto more = st->step();
    if (!more) return std::unexpected(map_sql_error(more.error()));
    if (!*more) return out;
    auto id = st->get<std::int64_t>(0);
    if (!id) return std::unexpected(map_sql_error(id.error()));
    auto row = account_from_row(*st);
    out.emplace_back(*id, row ? Result<AccountRow>(std::move(*row))
                              : Result<AccountRow>(std::unexpected(map_sql_error(row.error()))));
  }
}

// The strict form of the list: the first row that cannot be read fails the call, and the rows
// before it are not returned.
Result<std::vector<AccountRow>> AppDb::list_accounts() {
  std::lock_guard lock(mu_);
  auto st = conn_.prepare(kListAccounts);
  if (!st) return std::unexpected(map_sql_error(st.error()));
  std::vector<AccountRow> out;
  for (;;) {
    auto more = st->step();
    if (!more) return std::unexpected(map_sql_error(more.error()));
    if (!*more) return out;
    auto row = account_from_row(*st);
    if (!row) return std::unexpected(map_sql_error(row.error()));
    out.push_back(std::move(*row));
  }
}

// Stores the account and returns the id the database gave it. The IMAP settings are turned into
// JSON before the lock is taken, which keeps that work out of other callers' way.
Result<std::int64_t> AppDb::add_account(const model::Account& a, std::optional<std::string_view> username) {
  std::optional<std::string> imap;
  if (a.imap) imap = model::json::to_string(*a.imap);
  std::lock_guard lock(mu_);
  auto st = conn_.prepare(
      "INSERT INTO accounts(email, display_name, server_url, username, protocol_version, signature_html, "
      "sort_order, imap_json, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) RETURNING id");
  if (!st) return std::unexpected(map_sql_error(st.error()));
  if (auto r = st->bind_all(a.email, a.display_name, a.server_url, username, a.protocol_version, a.signature_html,
                            a.sort_order, imap, now_ms());
      !r) {
    return std::unexpected(map_sql_error(r.error()));
  }
  auto id = st->query_row([](Statement& s) { return s.get<std::int64_t>(0); });
  if (!id) return std::unexpected(map_sql_error(id.error()));
  // The insert commits when the statement finishes; a failed commit leaves no row, so no id.
  if (auto done = st->exec(); !done) return std::unexpected(map_sql_error(done.error()));
  return *id;
}

Result<void> AppDb::update_account(const model::AccountUpdate& u) {
  std::lock_guard lock(mu_);
  // coalesce keeps the stored value wherever the update binds NULL: an update with only sort_order
  // 3 leaves the name and signature alone. For the same reason this call cannot set a column to
  // NULL.
  auto changed = exec_one(conn_,
                          "UPDATE accounts SET display_name = coalesce(?2, display_name), signature_html = "
                          "coalesce(?3, signature_html), sort_order = coalesce(?4, sort_order) WHERE id = ?1",
                          u.id, u.display_name, u.signature_html, u.sort_order);
  if (!changed) return std::unexpected(std::move(changed.error()));
  // SQLite counts matched rows even when the values stay the same, so 0 means that no account has
  // this id.
  if (*changed == 0) return std::unexpected(AppError::not_found("account"));
  return {};
}

// Replaces the whole IMAP document. Unlike update_account, an unknown id changes nothing and still
// succeeds.
Result<void> AppDb::set_imap_settings(std::int64_t id, std::optional<std::string_view> imap_json) {
  std::lock_guard lock(mu_);
  auto r = exec_one(conn_, "UPDATE accounts SET imap_json = ?2 WHERE id = ?1", id, imap_json);
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

// Deleting an account that is not there succeeds, so the call can be repeated.
Result<void> AppDb::delete_account(std::int64_t id) {
  std::lock_guard lock(mu_);
  auto r = exec_one(conn_, "DELETE FROM accounts WHERE id = ?1", id);
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

// The lock covers only the read; the text is parsed after it is released. When no row is stored,
// the parser is given an empty optional.
Result<model::Settings> AppDb::settings() {
  std::optional<std::string> text;
  {
    std::lock_guard lock(mu_);
    auto st = conn_.prepare("SELECT value FROM settings WHERE key = 'settings'");
    if (!st) return std::unexpected(map_sql_error(st.error()));
    auto more = st->step();
    if (!more) return std::unexpected(map_sql_error(more.error()));
    if (*more) {
      auto v = st->get<std::string>(0);
      if (!v) return std::unexpected(map_sql_error(v.error()));
      text = std::move(*v);
    }
  }
  return model::settings_from_stored(text);
}

// Writes the settings as one document under a single key, replacing the old one whole. The lock is
// taken in set_setting, so it must not be taken here too.
Result<void> AppDb::save_settings(const model::Settings& s) { return set_setting("settings", model::json::to_string(s)); }

// Inserts the key, or overwrites its value in place when it exists, in one statement, so no reader
// can find the key missing in between.
Result<void> AppDb::set_setting(std::string_view key, std::string_view value) {
  std::lock_guard lock(mu_);
  auto r = exec_one(conn_,
                    "INSERT INTO settings(key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = "
                    "excluded.value",
                    key, value);
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

}  // namespace morvane::store
