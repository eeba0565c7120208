// AppDb: the app-wide database `app.db` (accounts and settings) beside the account stores. One
// connection behind one lock serves every call; each statement is its own durable transaction.
//
// Threading: every member function may be called from any thread; calls run one at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/model/account.hpp"
#include "morvane/model/error.hpp"
#include "morvane/store/open.hpp"
#include "morvane/store/reads.hpp"
#include "morvane/store/schema.hpp"
#include "morvane/store/sqlite.hpp"

namespace morvane::store {

namespace schema {

// The one migration step of app.db. Account ids are never reused (AUTOINCREMENT): an id names
// the account's folder and its credential entry.
inline constexpr std::string_view kAppStep1 = R"sql(
CREATE TABLE accounts (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  email TEXT NOT NULL,
  display_name TEXT NOT NULL DEFAULT '',
  server_url TEXT NOT NULL,
  username TEXT,
  protocol_version TEXT NOT NULL DEFAULT '',
  signature_html TEXT,
  sort_order INTEGER NOT NULL DEFAULT 0,
  imap_json TEXT,
  created_at INTEGER NOT NULL
);
CREATE TABLE settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
) WITHOUT ROWID;
CREATE TABLE transfers (
  id INTEGER PRIMARY KEY,
  mode TEXT NOT NULL,
  target TEXT NOT NULL,
  route TEXT NOT NULL,
  state TEXT NOT NULL,
  origin TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  last_error TEXT,
  undone INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX transfers_state ON transfers(state);
CREATE TABLE transfer_items (
  transfer_id INTEGER NOT NULL REFERENCES transfers(id) ON DELETE CASCADE,
  seq INTEGER NOT NULL,
  source TEXT NOT NULL,
  state TEXT NOT NULL,
  sha256 TEXT,
  size INTEGER,
  message_id_header TEXT,
  dest_key TEXT,
  attempts INTEGER NOT NULL DEFAULT 0,
  last_error TEXT,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (transfer_id, seq)
);
CREATE INDEX transfer_items_state ON transfer_items(state);
CREATE TABLE rule_ledger (
  account_id INTEGER NOT NULL,
  rule_id TEXT NOT NULL,
  msg_key TEXT NOT NULL,
  action_index INTEGER NOT NULL,
  action TEXT NOT NULL,
  phase TEXT NOT NULL,
  result TEXT,
  subject TEXT,
  at INTEGER NOT NULL,
  PRIMARY KEY (account_id, rule_id, msg_key, action_index)
);
CREATE INDEX rule_ledger_at ON rule_ledger(account_id, at);
)sql";

inline constexpr std::array<Migration, 1> kAppMigrations = {{{1, kAppStep1}}};
inline constexpr std::int64_t kAppVersion = 1;

}  // namespace schema

class AppDb {
  struct Token {};

 public:
  // Creates the data folder, opens and migrates app.db and prepares transfers/blobs.
  static model::Result<std::shared_ptr<AppDb>> open(const std::filesystem::path& data_dir);

  AppDb(Token, BlobDirs transfer_blobs, std::filesystem::path transfers_dir, Connection conn, std::string folder_id,
        std::int64_t untagged_upto)
      : transfer_blobs_(std::move(transfer_blobs)),
        transfers_dir_(std::move(transfers_dir)),
        folder_id_(std::move(folder_id)),
        untagged_upto_(untagged_upto),
        conn_(std::move(conn)) {}

  // Ordered by sort_order, then id.
  model::Result<std::vector<AccountRow>> list_accounts();
  // The same list with each row read on its own: a row that does not read carries its error
  // under its id instead of failing the whole list.
  model::Result<std::vector<std::pair<std::int64_t, model::Result<AccountRow>>>> list_account_entries();
  // Inserts the account (its id is ignored) and returns the new id.
  model::Result<std::int64_t> add_account(const model::Account& account, std::optional<std::string_view> username);
  // Changes the given display name, signature and sort order; Notfound "account" for no row.
  model::Result<void> update_account(const model::AccountUpdate& update);
  model::Result<void> set_imap_settings(std::int64_t id, std::optional<std::string_view> imap_json);
  model::Result<void> delete_account(std::int64_t id);
  // The stored settings; the defaults when none are stored or the text does not read.
  model::Result<model::Settings> settings();
  model::Result<void> save_settings(const model::Settings& settings);
  model::Result<void> set_setting(std::string_view key, std::string_view value);
  // This data folder's id (32 hex digits, random), made when app.db is first opened and kept
  // under the settings key "data_folder_id": it tells this folder's keyring entries from those
  // of another data folder of the same user. Empty when app.db could not store one.
  const std::string& data_folder_id() const { return folder_id_; }
  // The highest account id this app.db held when its id was made (settings key
  // "keyring_untagged_upto"): only accounts up to it may have a keyring entry from before
  // entries carried the id. 0 for an app.db made with its id, which never held such entries.
  std::int64_t untagged_keyring_upto() const { return untagged_upto_; }

  const BlobDirs& transfer_blobs() const { return transfer_blobs_; }
  const std::filesystem::path& transfers_dir() const { return transfers_dir_; }

 private:
  BlobDirs transfer_blobs_;
  std::filesystem::path transfers_dir_;
  const std::string folder_id_;
  const std::int64_t untagged_upto_;
  std::mutex mu_;
  Connection conn_;
};

}  // namespace morvane::store
