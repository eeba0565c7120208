/*
 * Tests for AppDb on real app.db files in temporary folders: accounts, settings, the folder id,
 * file modes and the files it refuses to open. Most go through a fixture that opens one AppDb on a
 * fresh data folder. State that AppDb's own calls would not produce is planted with SQL over a
 * second connection, then observed through the open AppDb or after a reopen. A test that reopens a
 * folder first releases the earlier AppDb, so the second open starts from what was stored. The
 * mode and damage tests build their own folders, as they shape the files before or between opens.
 */
#include "morvane/store/app_db.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "temp_dir.hpp"

namespace morvane::store {
namespace {

namespace fs = std::filesystem;

// Only the address and the sort order vary between callers. The id is left unset, since
// add_account hands it out.
model::Account account(std::string email, std::int32_t order) {
  model::Account a;
  a.email = std::move(email);
  a.server_url = "https://eas.example.org/Microsoft-Server-ActiveSync";
  a.protocol_version = "16.1";
  a.sort_order = order;
  return a;
}

// Member order matters: data is built from tmp, and db comes last so that it is released before
// tmp is destroyed.
struct AppDbFixture : ::testing::Test {
  testing::TempDir tmp;
  fs::path data = tmp.path() / "data";
  std::shared_ptr<AppDb> db;
  void SetUp() override {
    auto d = AppDb::open(data);
    // A fatal failure in SetUp makes gtest skip the test body, so the tests may use db without
    // checking it.
    ASSERT_TRUE(d) << d.error().message;
    db = *d;
  }
  // Runs SQL over a connection of its own, so it works whether or not db is open. It follows the
  // current value of data, which a test may point at another folder. A failed ASSERT here leaves
  // only this helper; the calling test goes on.
  void raw(std::string_view sql) {
    auto c = Connection::open(data / "app.db", open_flags::readwrite);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->exec(sql)) << sql;
  }
};

TEST_F(AppDbFixture, AFreshFolderHasTheSchemaNoAccountsAndTheDefaultSettings) {
  auto c = Connection::open(data / "app.db", open_flags::readonly);
  // The -1 stands for a failed query and cannot be mistaken for the expected version.
  EXPECT_EQ(c->query_int("PRAGMA user_version").value_or(-1), 1);
  EXPECT_TRUE(fs::is_directory(data / "transfers" / "blobs" / "tmp"));
  EXPECT_TRUE(db->list_accounts()->empty());
  const auto s = db->settings();
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, model::Settings::defaults());
  // 2 GiB, or 2 * 1024 * 1024 * 1024, which is one more than a signed 32-bit integer can hold.
  EXPECT_EQ(s->cache_budget_bytes, 2147483648u);
  EXPECT_EQ(s->max_server_requests, 3u);

  // The stream is a temporary, so the file is closed by the end of this statement. It must be gone
  // after the next open, which clears the folder for unfinished blobs.
  std::ofstream(data / "transfers" / "blobs" / "tmp" / "left-over") << "x";
  db.reset();
  ASSERT_TRUE(AppDb::open(data));
  EXPECT_TRUE(fs::is_empty(data / "transfers" / "blobs" / "tmp"));
}

TEST_F(AppDbFixture, UnreadableStoredSettingsGiveTheDefaults) {
  // Two of these are objects that lack fields, one is not JSON and one is an array. Each gives the
  // full defaults and not an error, so a bad row cannot keep settings() from answering.
  for (std::string text : {"{}", "not json", "{\"theme\":\"dark\"}", "[]"}) {
    ASSERT_TRUE(db->set_setting("settings", text));
    EXPECT_EQ(*db->settings(), model::Settings::defaults()) << text;
  }
  ASSERT_TRUE(db->set_setting("settings",
                              R"({"theme":"dark","density":"compact","reading_pane":"off","remote_content":"allow_all",)"
                              R"("sync_window_days":7,"max_server_requests":5})"));
  auto s = *db->settings();
  EXPECT_EQ(s.theme, model::Theme::Dark);
  // An absent optional field reads as nullopt. It is not filled in from the defaults, which would
  // give 2 GiB here.
  EXPECT_EQ(s.cache_budget_bytes, std::nullopt);
  EXPECT_EQ(s.data_dir, std::nullopt);

  model::Settings a;
  a.sync_window_days = 90;
  model::Settings b = a;
  b.sync_window_days = 14;
  ASSERT_TRUE(db->save_settings(a));
  // The second save replaces the first under the same key, so the count below stays at one row.
  ASSERT_TRUE(db->save_settings(b));
  EXPECT_EQ(*db->settings(), b);
  auto c = Connection::open(data / "app.db", open_flags::readonly);
  EXPECT_EQ(c->query_int("SELECT count(*) FROM settings WHERE key = 'settings'").value_or(-1), 1);
}

// The id ties keyring entries to this folder: it must survive a reopen and a settings save,
// differ between folders, and be made for an app.db written before ids existed.
TEST_F(AppDbFixture, TheDataFolderIdIsMadeOnceAndDiffersBetweenFolders) {
  const std::string id = db->data_folder_id();
  // 32 lowercase hex digits, which is 128 bits at four bits a digit.
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  ASSERT_TRUE(db->save_settings(model::Settings::defaults()));
  db.reset();
  auto again = AppDb::open(data);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->data_folder_id(), id);
  // The arrow reaches through the Result to the shared_ptr, so this releases the AppDb while the
  // Result itself stays.
  again->reset();

  auto other = AppDb::open(tmp.path() / "other");
  ASSERT_TRUE(other);
  EXPECT_NE((*other)->data_folder_id(), id);

  // Without its row the folder looks like one from before ids: the next open makes a new id, not
  // the old one again, and stores it once.
  raw("DELETE FROM settings WHERE key = 'data_folder_id'");
  auto older = AppDb::open(data);
  ASSERT_TRUE(older);
  EXPECT_EQ((*older)->data_folder_id().size(), 32u);
  EXPECT_NE((*older)->data_folder_id(), id);
  auto c = Connection::open(data / "app.db", open_flags::readonly);
  EXPECT_EQ(c->query_int("SELECT count(*) FROM settings WHERE key = 'data_folder_id'").value_or(-1), 1);
}

// Which accounts may own a keyring entry from before entries carried the folder's id: those an
// app.db held when it was given its id. One made with its id holds none, nor does one that got
// its id without this record; accounts added later never count.
TEST_F(AppDbFixture, OnlyAccountsHeldBeforeTheFolderIdMayOwnUntaggedKeyringEntries) {
  struct Case {
    const char* what;
    const char* before_reopen;  // SQL run on the file before it is opened again
    // The highest account id that may own an untagged entry; 0 means none may.
    std::int64_t upto;
  };
  // The three accounts added below get the ids 1 to 3, hence 3 when both rows are gone. If an id
  // is present but its record is missing or unreadable, the answer is 0, so no account is granted
  // old entries on a guess.
  const Case cases[] = {
      {"made with its id", "", 0},
      {"from before ids", "DELETE FROM settings WHERE key IN ('data_folder_id', 'keyring_untagged_upto')", 3},
      {"an id without the record", "DELETE FROM settings WHERE key = 'keyring_untagged_upto'", 0},
      {"an unreadable record", "UPDATE settings SET value = 'x' WHERE key = 'keyring_untagged_upto'", 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Moving the fixture's data path sends raw() to this case's folder too. The AppDb from SetUp
    // stays open on the first folder.
    data = tmp.path() / ("folder-" + std::to_string(++n));
    auto made = AppDb::open(data);
    ASSERT_TRUE(made);
    EXPECT_EQ((*made)->untagged_keyring_upto(), 0) << "a new file never held untagged entries";
    for (const char* email : {"a@x.org", "b@x.org", "c@x.org"}) ASSERT_TRUE((*made)->add_account(account(email, 0), std::nullopt));
    made->reset();
    if (*c.before_reopen) raw(c.before_reopen);
    auto reopened = AppDb::open(data);
    ASSERT_TRUE(reopened);
    EXPECT_EQ((*reopened)->untagged_keyring_upto(), c.upto);
    // A fourth account shows that the limit is stored and not worked out at each open: counted
    // afresh, the "from before ids" case would give 4 and not 3.
    ASSERT_TRUE((*reopened)->add_account(account("d@x.org", 0), std::nullopt));
    reopened->reset();
    auto again = AppDb::open(data);
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)->untagged_keyring_upto(), c.upto) << "kept, and later accounts do not count";
  }
}

TEST_F(AppDbFixture, AccountsAreOrderedBySortOrderThenIdAndIdsAreNeverReused) {
  // The sort orders are 1, 0 and 1, so b comes first, and the tie between a and c is settled by
  // the lower id.
  auto a = db->add_account(account("a@x.org", 1), std::nullopt);
  auto b = db->add_account(account("b@x.org", 0), "DOMAIN\\b");
  auto c = db->add_account(account("c@x.org", 1), std::nullopt);
  ASSERT_TRUE(a && b && c);
  auto rows = *db->list_accounts();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].account.id, *b);
  EXPECT_EQ(rows[0].username, "DOMAIN\\b");
  EXPECT_EQ(rows[1].account.id, *a);
  EXPECT_EQ(rows[2].account.id, *c);
  EXPECT_LT(*a, *c);

  // The row deleted is the one with the highest id. An id chosen as the largest present plus one
  // would now give *c out a second time.
  ASSERT_TRUE(db->delete_account(*c));
  auto d = db->add_account(account("d@x.org", 0), std::nullopt);
  ASSERT_TRUE(d);
  EXPECT_GT(*d, *c);
  // Deleting an unknown id succeeds, whereas updating one gives Notfound.
  EXPECT_TRUE(db->delete_account(9999));
}

TEST_F(AppDbFixture, UpdatesAndImapSettings) {
  auto with_imap = account("i@x.org", 0);
  with_imap.imap = model::ImapSettings{true, "imap.x.org", 993, "i", std::nullopt};
  with_imap.signature_html = "<b>me</b>";
  auto id = *db->add_account(with_imap, std::nullopt);
  auto rows = *db->list_accounts();
  // The row carries the IMAP settings twice, parsed in account.imap and as imap_json. Both are set
  // here, and both must be empty once the settings are cleared.
  EXPECT_EQ(rows[0].account.imap, with_imap.imap);
  EXPECT_TRUE(rows[0].imap_json);

  // An update that holds only an id succeeds and changes nothing.
  model::AccountUpdate none;
  none.id = id;
  ASSERT_TRUE(db->update_account(none));
  EXPECT_EQ(db->list_accounts()->at(0).account, rows[0].account);

  // Only the fields that are set get written, so the signature stored at the insert must still be
  // there afterwards.
  model::AccountUpdate u;
  u.id = id;
  u.display_name = "Ida";
  u.sort_order = 4;
  ASSERT_TRUE(db->update_account(u));
  auto after = db->list_accounts()->at(0).account;
  EXPECT_EQ(after.display_name, "Ida");
  EXPECT_EQ(after.sort_order, 4);
  EXPECT_EQ(after.signature_html, "<b>me</b>");

  u.id = id + 100;
  auto missing = db->update_account(u);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, model::ErrorKind::Notfound);
  EXPECT_EQ(missing.error().message, "account");

  ASSERT_TRUE(db->set_imap_settings(id, std::nullopt));
  auto cleared = db->list_accounts()->at(0);
  EXPECT_FALSE(cleared.account.imap);
  EXPECT_FALSE(cleared.imap_json);
}

// A fault at the insert's commit: a deferred foreign key is only checked when the statement
// finishes, after its RETURNING row was read.
TEST_F(AppDbFixture, AFailedCommitOfTheInsertGivesNoId) {
  // New rows default to owner 1 while owners is empty, so every insert breaks the key, but only at
  // the commit.
  raw("CREATE TABLE owners(id INTEGER PRIMARY KEY); "
      "ALTER TABLE accounts ADD COLUMN owner INTEGER DEFAULT 1 REFERENCES owners(id) DEFERRABLE INITIALLY DEFERRED");
  auto id = db->add_account(account("a@x.org", 0), std::nullopt);
  ASSERT_FALSE(id) << "an id " << *id << " was given for a row that is not there";
  EXPECT_EQ(id.error().kind, model::ErrorKind::Io);
  EXPECT_TRUE(db->list_accounts()->empty());
  // With owner 1 present the same kind of insert commits, which also shows that the failed one
  // left the connection usable.
  raw("INSERT INTO owners(id) VALUES (1)");
  auto ok = db->add_account(account("b@x.org", 0), std::nullopt);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(db->list_accounts()->at(0).account.id, *ok);
}

// The data folder and app.db are the user's alone, also when made under a wide umask or left
// wide by an earlier version.
TEST(AppDbModes, AppDbAndTheFoldersOfTheStoreArePrivate) {
  testing::TempDir tmp;
  const fs::path data = tmp.path() / "data";
  fs::create_directories(data / "transfers" / "blobs");
  // Set outright, because the modes create_directories gives depend on the umask in force.
  fs::permissions(data, fs::perms(0755));
  fs::permissions(data / "transfers", fs::perms(0755));
  fs::permissions(data / "transfers" / "blobs", fs::perms(0755));
  // Under this mask a plain create gives 0644 files and 0755 folders, so the 0600 and 0700
  // expected below cannot come from the mask.
  const mode_t old_mask = ::umask(022);
  auto mode = [](const fs::path& p) { return static_cast<unsigned>(fs::status(p).permissions()) & 0777u; };
  {
    auto db = AppDb::open(data);
    ASSERT_TRUE(db) << db.error().message;
    // The write makes sure the -wal and -shm files exist. They are looked at while db is open, as
    // SQLite normally removes them when the last connection closes.
    ASSERT_TRUE((*db)->add_account(account("a@x.org", 0), std::nullopt));
    for (const char* f : {"app.db", "app.db-wal", "app.db-shm"}) EXPECT_EQ(mode(data / f), 0600u) << f;
    // The empty name stands for the data folder itself.
    for (const char* d : {"", "transfers", "transfers/blobs", "transfers/blobs/tmp"})
      EXPECT_EQ(mode(data / d), 0700u) << d;
  }
  // Files and folders an earlier version left wide are tightened at the next open.
  for (const char* f : {"app.db", "app.db-wal", "app.db-shm"}) {
    if (!fs::exists(data / f)) std::ofstream(data / f).flush();  // an empty log is no log
    fs::permissions(data / f, fs::perms(0644));
  }
  fs::permissions(data, fs::perms(0755));
  {
    auto db = AppDb::open(data);
    ASSERT_TRUE(db) << db.error().message;
    for (const char* f : {"app.db", "app.db-wal", "app.db-shm"}) EXPECT_EQ(mode(data / f), 0600u) << f;
    EXPECT_EQ(mode(data), 0700u);
  }
  ::umask(old_mask);
}

TEST_F(AppDbFixture, ABrokenAccountRowFailsTheListWithIo) {
  ASSERT_TRUE(db->add_account(account("a@x.org", 0), std::nullopt));
  // One more than the largest 32-bit signed value. SQLite stores it without complaint, but
  // sort_order cannot hold it, and the list must fail as a whole rather than wrap it to
  // -2147483648 or drop the row.
  raw("UPDATE accounts SET sort_order = 2147483648");
  auto r = db->list_accounts();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, model::ErrorKind::Io);
  EXPECT_TRUE(r.error().message.starts_with("db: ")) << r.error().message;
}

TEST(AppDbOpen, AFileFromANewerBuildOrDamagedIsRefusedAndLeftAsItIs) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> damage;
    model::AppError error;
  };
  // A newer schema is Invalid, as the file itself is sound; the damaged files give Io with the
  // "db: " prefix. The whole error is compared, so a changed message breaks these cases.
  const std::vector<Case> cases = {
      {"a newer schema",
       [](const fs::path& db) {
         auto c = Connection::open(db, open_flags::readwrite);
         ASSERT_TRUE(c && c->exec("PRAGMA user_version = 99"));
       },
       model::AppError::make(model::ErrorKind::Invalid, "app DB schema v99 is newer than this build")},
      {"empty", [](const fs::path& db) { fs::resize_file(db, 0); },
       model::AppError::make(model::ErrorKind::Io, "db: the database file is empty")},
      {"cut in half", [](const fs::path& db) { fs::resize_file(db, fs::file_size(db) / 2); },
       model::AppError::make(model::ErrorKind::Io, "db: database disk image is malformed (the file is cut short)")},
      {"random bytes", [](const fs::path& db) { std::ofstream(db, std::ios::binary | std::ios::trunc) << std::string(8192, 'q'); },
       model::AppError::make(model::ErrorKind::Io, "db: file is not a database")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    const fs::path data = tmp.path() / "data";
    { ASSERT_TRUE(AppDb::open(data)); }
    c.damage(data / "app.db");
    // Measured after the damage, so an open that rebuilt or extended the file would show. The
    // emptied file, for one, must still have 0 bytes.
    const auto size = fs::file_size(data / "app.db");
    auto db = AppDb::open(data);
    ASSERT_FALSE(db) << "opened";
    EXPECT_EQ(db.error(), c.error);
    EXPECT_EQ(fs::file_size(data / "app.db"), size);
  }
}

}  // namespace
}  // namespace morvane::store
