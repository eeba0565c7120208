/*
 * Checks the contact side of the store against a store opened in a temporary directory. A test
 * builds model contacts, writes them through the upsert or sync batch functions, and reads them
 * back by page, by id or by photo lookup. Some tests change a row with plain SQL in between, to
 * reach states that the write functions would not leave. Revisions, server ids and photos belong
 * to the stored row, so the calls inside a test depend on the ones before them.
 */
#include "morvane/store/contacts.hpp"

#include <gtest/gtest.h>

#include "morvane/store/blobs.hpp"
#include "morvane/store/sync_batch.hpp"
#include "temp_dir.hpp"

namespace morvane::store {
namespace {

// The directory is declared before the store, so on teardown the store handle is released first.
// Account id 6 comes back later as the account of contacts read and as part of the photo URL.
struct ContactFixture : ::testing::Test {
  testing::TempDir tmp;
  std::shared_ptr<Store> store;
  void SetUp() override {
    StoreOptions o;
    o.background = false;
    auto s = Store::open(6, tmp.path() / "s", o);
    ASSERT_TRUE(s) << s.error().message;
    store = *s;
    exec("INSERT INTO folders(id, name, kind) VALUES (1, 'Contacts', 'contacts'), (2, 'Other', 'contacts')");
  }
  // The statement is captured by value, so the queued job does not depend on the caller's string.
  // A failed ASSERT here leaves exec but not the test that called it.
  void exec(const std::string& sql) {
    auto r = store->write(WriteQueue::Foreground, false,
                          [sql](Connection& c) -> model::Result<void> { return mapped(c.exec(sql)); });
    ASSERT_TRUE(r) << r.error().message;
  }
  model::Contact contact(std::string name, std::vector<std::string> emails = {}, std::int64_t folder = 1) {
    model::Contact c;
    c.folder_id = folder;
    c.display_name = std::move(name);
    c.emails = std::move(emails);
    return c;
  }
  // ASSERT cannot be used in a function that returns a value, so a failed write is recorded with
  // EXPECT and 0 is returned; the test then goes on with that id.
  std::int64_t add(const model::Contact& c, std::optional<std::string> server_id = std::nullopt) {
    auto r = write_upsert_contact(*store, c, std::move(server_id));
    EXPECT_TRUE(r) << r.error().message;
    return r ? r->id : 0;
  }
  // Asks for one page of 100 from offset 0. The check of total against the item count holds only
  // while a test has no more than 100 matches.
  std::vector<std::string> names(std::optional<std::string> query, std::optional<std::int64_t> folder = {}) {
    auto page = contacts_page(*store, folder, std::move(query), 0, 100);
    EXPECT_TRUE(page) << page.error().message;
    std::vector<std::string> out;
    if (!page) return out;
    EXPECT_EQ(page->total, page->items.size());
    for (auto& c : page->items) out.push_back(c.display_name);
    return out;
  }
};

TEST_F(ContactFixture, SearchAndSortKeys) {
  model::Contact ann = contact("Ann Lee");
  ann.first_name = "Ann";
  ann.company = "Acme";
  ann.emails = {"Ann@Example.org"};
  // Display name, first name, company and address are joined in lower case with one space between
  // them; unset fields leave no extra space.
  EXPECT_EQ(contact_search_text(ann), "ann lee ann acme ann@example.org");
  model::Contact zed = contact("Aaron");
  zed.file_as = "  Zed ";
  // The filing name outranks the display name and is trimmed and lowercased. Without names the key
  // falls back to the address, and with nothing at all it is empty.
  EXPECT_EQ(contact_sort_key(zed), "zed");
  EXPECT_EQ(contact_sort_key(contact("", {"B@x.org"})), "b@x.org");
  EXPECT_EQ(contact_sort_key(contact("")), "");
}

TEST_F(ContactFixture, PagesFilterLiterallyAtWordStartsInSortOrder) {
  add(contact("Ann Lee"));
  add(contact("Lee Ann"));
  add(contact("Annlee"));
  add(contact("100% sure"));
  add(contact("a_b"));
  add(contact("axb"));
  add(contact("back\\slash"));
  add(contact("Same"));
  add(contact("Same"));
  add(contact("", {}, 2));
  model::Contact zed = contact("Aaron");
  zed.file_as = "Zed";
  add(zed);

  // Queries are trimmed, ignore case and match from the start of a word, so "lee" misses "Annlee".
  // Wildcards count as plain characters: "10%" would find "100% sure" as a pattern but finds
  // nothing, and "a_" finds "a_b" but not "axb". "zed" finds Aaron through the filing name.
  const std::vector<std::pair<std::optional<std::string>, std::vector<std::string>>> cases = {
      {"lee", {"Ann Lee", "Lee Ann"}},
      {"  LEE ", {"Ann Lee", "Lee Ann"}},
      {"%", {}},
      {"100%", {"100% sure"}},
      {"10%", {}},
      {"_", {}},
      {"a_", {"a_b"}},
      {"\\", {}},
      {"back\\", {"back\\slash"}},
      {"zed", {"Aaron"}},
  };
  for (const auto& [q, want] : cases) {
    SCOPED_TRACE(q.value_or("(none)"));
    EXPECT_EQ(names(q), want);
  }
  const auto all = names(std::nullopt);
  EXPECT_EQ(names("   "), all);
  ASSERT_EQ(all.size(), 11u);
  EXPECT_EQ(all.front(), "");  // the empty sort key first
  EXPECT_EQ(all.back(), "Aaron");  // filed as Zed
  EXPECT_EQ(names(std::nullopt, 2), std::vector<std::string>{""});
  // The space in "ann lee" sorts before the second l of "annlee"; "lee ann" matches by its second
  // word and comes last.
  EXPECT_EQ(names("ann", 1), (std::vector<std::string>{"Ann Lee", "Annlee", "Lee Ann"}));

  // The total counts both matches although the page holds one item.
  auto page = contacts_page(*store, std::nullopt, "same", 1, 1);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->total, 2u);
  ASSERT_EQ(page->items.size(), 1u);
  auto first = contacts_page(*store, std::nullopt, "same", 0, 1);
  EXPECT_LT(first->items[0].id, page->items[0].id);  // ties in id order
}

TEST_F(ContactFixture, RevisionsServerIdsAndConflicts) {
  auto c = contact("Bob");
  const auto id = add(c, "srv1");
  // add() took the contact by const reference, so c still has id 0 and the row can be found only
  // by folder and server id.
  auto second = write_upsert_contact(*store, c, "srv1");  // id 0, same (folder, server id)
  ASSERT_TRUE(second);
  EXPECT_EQ(second->id, id);
  EXPECT_EQ(second->rev, 2);
  EXPECT_NE(add(c), id);  // no server id: always a new row

  c.id = id;
  c.base_rev = 2;
  c.display_name = "Robert";
  auto third = write_upsert_contact(*store, c, std::nullopt);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->rev, 3);

  // The row is at revision 3 by now, so a base of 2 is refused and "Robert" stays, as the read
  // below shows.
  c.base_rev = 2;
  c.display_name = "Stale";
  auto conflict = write_upsert_contact(*store, c, std::nullopt);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().kind, model::ErrorKind::Conflict);
  EXPECT_EQ(conflict.error().message, "contact changed (revision 3, edited from 2)");

  auto got = get_contact(*store, id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->display_name, "Robert");
  EXPECT_EQ(got->rev, 3u);
  EXPECT_EQ(got->account_id, 6);
  EXPECT_FALSE(got->base_rev);

  c.base_rev.reset();
  EXPECT_TRUE(write_upsert_contact(*store, c, std::nullopt));  // no base: no check
  ASSERT_TRUE(write_delete_contact_by_server_id(*store, 1, "srv1"));  // the server id was kept
  EXPECT_FALSE(get_contact(*store, id));

  // An id without a row is an error for the upsert and does not insert, while deleting such an id
  // succeeds.
  c.id = 9999;
  auto missing = write_upsert_contact(*store, c, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "contact");
  EXPECT_TRUE(write_delete_contact(*store, 9999));
}

TEST_F(ContactFixture, RowsWithoutUsableJsonReadFromColumns) {
  model::Contact c = contact("Cy", {"cy@x.org"});
  c.im = {"im"};
  c.nickname = "C";
  const auto id = add(c);
  auto with_json = get_contact(*store, id);
  ASSERT_TRUE(with_json);
  EXPECT_EQ(with_json->nickname, "C");
  // The text is cut off and cannot be parsed, so the read falls back to the columns. Name and
  // addresses have columns to come from; im and nickname come back empty.
  exec("UPDATE contacts SET contact_json = '{broken' WHERE id = " + std::to_string(id));
  auto cols = get_contact(*store, id);
  ASSERT_TRUE(cols) << cols.error().message;
  EXPECT_EQ(cols->display_name, "Cy");
  EXPECT_EQ(cols->emails, std::vector<std::string>{"cy@x.org"});
  EXPECT_TRUE(cols->im.empty());
  EXPECT_FALSE(cols->nickname);
}

// What a server item held beyond the contact stays with the row through local edits; the next
// copy from the server replaces it, also with nothing.
TEST_F(ContactFixture, ServerUnreadKeptThroughLocalEditsReplacedBySync) {
  // Both calls use server id "s1" in folder 1, so the second one updates the row that the first
  // one made.
  const auto synced = [&](std::optional<std::vector<std::uint8_t>> unread) {
    ContactSyncRow row;
    row.contact = contact("Ann");
    row.server_id = "s1";
    row.unread = std::move(unread);
    std::vector<ContactSyncRow> rows;
    rows.push_back(std::move(row));
    auto r = save_contact_sync_batch(*store, 1, std::move(rows), {}, std::nullopt);
    ASSERT_TRUE(r) << r.error().message;
  };
  synced(std::vector<std::uint8_t>{3, 1, 0x6A, 0});
  auto page = contacts_page(*store, 1, std::nullopt, 0, 10);
  ASSERT_TRUE(page && page->items.size() == 1u);
  model::Contact ann = page->items[0];
  const auto unread = [&] { return contact_server_unread(*store, ann.id).value(); };
  EXPECT_EQ(unread(), (std::vector<std::uint8_t>{3, 1, 0x6A, 0}));
  ann.job_title = "Engineer";
  // The contact carries its row id from the page, so this updates the row without naming a server
  // id.
  add(ann);
  EXPECT_EQ(unread(), (std::vector<std::uint8_t>{3, 1, 0x6A, 0})) << "a local edit keeps it";
  synced(std::nullopt);
  EXPECT_EQ(unread(), std::nullopt);
  // A row that holds nothing extra gives an empty optional; a row that does not exist gives an
  // error.
  EXPECT_EQ(contact_server_unread(*store, 999).error().kind, model::ErrorKind::Notfound);
}

TEST_F(ContactFixture, Photos) {
  // Joann's address ends with Ann's, so a lookup that compared only the end of the text would hand
  // Joann's photo to Ann.
  const auto joann = add(contact("Joann", {"joann@example.org"}));
  const auto ann = add(contact("Ann", {"ann@example.org"}));
  const std::vector<std::uint8_t> jpeg = {1, 2, 3};
  auto hash = store_photo_blob(*store, jpeg);
  ASSERT_TRUE(hash) << hash.error().message;
  // A photo takes two steps: the bytes are stored first and give a hash, then the contact is
  // pointed at that hash with the size, here 3 bytes.
  ASSERT_TRUE(write_set_contact_photo(*store, *hash, 3, joann));

  // Only the tail of Joann's address: no match.
  auto tail = contact_photo_by_email(*store, "ann@example.org");
  ASSERT_TRUE(tail);
  // The call succeeds and the optional inside is empty: having no photo is an answer, not an
  // error.
  EXPECT_FALSE(*tail);
  auto exact = contact_photo_by_email(*store, "  JoAnn@Example.ORG ");
  ASSERT_TRUE(exact);
  ASSERT_TRUE(*exact);
  EXPECT_EQ(**exact, blob_path(BlobDirs{store->blobs_dir(), store->blobs_tmp_dir()}, *hash));

  EXPECT_EQ(get_contact(*store, joann)->photo_url, "morvane://localhost/contact/6/" + std::to_string(joann));
  EXPECT_FALSE(get_contact(*store, ann)->photo_url);
  EXPECT_TRUE(contact_photo(*store, joann).value());
  EXPECT_FALSE(contact_photo(*store, ann).value());
  EXPECT_FALSE(contact_photo(*store, 12345).value());
  std::filesystem::remove(**exact);
  EXPECT_FALSE(contact_photo(*store, joann).value());  // a deleted file is no photo, not an error
}

}  // namespace
}  // namespace morvane::store
