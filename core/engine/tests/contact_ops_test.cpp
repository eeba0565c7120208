// The contact operations on real stores, writes against a scripted ActiveSync endpoint.
#include <gtest/gtest.h>

#include <regex>

#include "morvane/eas/contact.hpp"

#include "activesync/sync_apply.hpp"
#include "pim_fixture.hpp"
#include "sync_lookups.hpp"

namespace morvane::engine {
namespace {

using model::Contact;
using model::ErrorKind;
using testing::PimEngineTest;
namespace as = eas::tags::airsync;

// Only the name and the place are set; the other fields keep the defaults of Contact, so a test
// names just the fields it is about.
Contact person(std::string name, std::int64_t account, std::int64_t folder) {
  Contact c;
  c.account_id = account;
  c.folder_id = folder;
  c.display_name = std::move(name);
  return c;
}

// Each test starts with a running engine, one account and one contacts folder. An operation is
// then checked from both ends: sent() for the commands the scripted server took, rows() and the
// store reads for what was kept here. A command the server refused does not show up in sent(),
// which the counts in the tests below rely on.
class ContactOps : public PimEngineTest {
 protected:
  // The base fixture and the engine come before the folder, whose local id the helpers and tests
  // then file their contacts under.
  void SetUp() override {
    PimEngineTest::SetUp();
    start_pim();
    contacts = folder("c1", model::FolderKind::Contacts, 9);
  }

  // A stored row as the sync would have left it (server id given) or a local one.
  Contact stored(std::string name, std::optional<std::string> server_id) {
    // This writes to the store directly and not through the engine, so the setup itself sends
    // nothing and sent() holds only what the tested operation did.
    auto w = store::write_upsert_contact(st(), person(std::move(name), account, contacts), std::move(server_id));
    EXPECT_TRUE(w) << w.error().message;
    // Reading the row back gives the caller the id and revision the store assigned, which a later
    // edit needs for its id and base_rev.
    return *store::get_contact(st(), w->id);
  }
  // Counts the contacts of every folder in the first account's store, with no search text. It
  // takes the page's total and not the number of items, so the limit of 100 does not cap it.
  std::size_t rows() { return store::contacts_page(st(), std::nullopt, std::nullopt, 0, 100)->total; }

  std::int64_t contacts = 0;
};

TEST_F(ContactOps, CreateGoesToTheServerFirstAndStoresRevisionOne) {
  Contact c = person("Ann Lee", account, contacts);
  c.emails = {"ann@example.com"};
  auto made = op(engine->contact_create(c));
  ASSERT_TRUE(made) << made.error().message << fake->dump();
  EXPECT_EQ(made->rev, 1u);
  EXPECT_EQ(made->display_name, "Ann Lee");
  EXPECT_EQ(made->emails, c.emails);
  const auto s = sent();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].kind, "Add");
  EXPECT_EQ(s[0].collection, "c1");
  // An Add carries an id made on this side, a "c" and 13 digits, since the server's own id is
  // known only from its answer; that one is checked on the stored row below.
  EXPECT_TRUE(std::regex_match(s[0].id, std::regex("c[0-9]{13}"))) << s[0].id;
  EXPECT_EQ(eas::contact_from_eas(s[0].data).contact.display_name, "Ann Lee");
  EXPECT_EQ(contact_server_ref(st(), made->id)->server_id, "srv-1");
}

TEST_F(ContactOps, AnEmptyFolderOnKeyMinusOneTakesTheCreateAfterItsSync) {
  // The last argument puts the folder on the key "-1" from the start. Two creates follow in a row,
  // so that the second shows whether the first left the folder in a state that still takes a push.
  const std::int64_t empty = folder("c2", model::FolderKind::Contacts, 14, "-1");
  auto made = op(engine->contact_create(person("First", account, empty)));
  ASSERT_TRUE(made) << made.error().message << fake->dump();
  auto second = op(engine->contact_create(person("Second", account, empty)));
  ASSERT_TRUE(second) << second.error().message << fake->dump();
  const auto syncs = fake->seen("Sync");
  ASSERT_FALSE(syncs.empty());
  EXPECT_EQ(testing::collection_of(syncs.front().body)->child(as::Commands), nullptr) << "the sync first";
  int pushes = 0;
  for (std::size_t i = 0; i < syncs.size(); ++i) {
    if (testing::collection_of(syncs[i].body)->child(as::Commands) == nullptr) continue;
    ++pushes;
    EXPECT_EQ(testing::collection_key(syncs[i].body), "-1") << "never on the key the server did not keep";
    // An assertion that ends the test, because the next line reads entry i + 1.
    ASSERT_LT(i + 1, syncs.size()) << "a pulling sync follows the push on \"-1\"";
    EXPECT_EQ(testing::collection_of(syncs[i + 1].body)->child(as::Commands), nullptr);
  }
  // This counts requests with commands, while sent() counts the commands themselves. Two of each
  // means that neither create was pushed again by the sync that followed it.
  EXPECT_EQ(pushes, 2);
  EXPECT_EQ(sent().size(), 2u) << "each Add once";
}

TEST_F(ContactOps, AKeyTheServerRefusesStartsTheFolderOverAndTheChangeGoesOnceMore) {
  const Contact c = stored("Kim", "srv-k");
  store::SyncState stale;
  stale.sync_key = "stale";
  // Replaces the folder's stored key, so the next push goes out on one the server is scripted to
  // refuse.
  ASSERT_TRUE(store::write_save_sync_state(st(), contacts, stale));
  // Starting over brings the contact in again as the server holds it, under a new revision.
  std::vector<eas::Element> held;
  // The Add has the server id of the row already stored, so the restart updates that row and does
  // not make a second one.
  held.push_back(eas::Element(as::Add).with_text(as::ServerId, "srv-k").with(eas::contact_to_eas(c)));
  refuse_key("stale", std::move(held));
  Contact edit = c;
  edit.display_name = "Kim Park";
  // This is the revision from before the restart. The restart stores the contact again as revision
  // 2 and the edit makes it 3, so the edit has to go through although its base_rev is behind by
  // the time it is sent again.
  edit.base_rev = c.rev;
  auto done = op(engine->contact_update(edit));
  ASSERT_TRUE(done) << done.error().message << fake->dump();
  EXPECT_EQ(done->display_name, "Kim Park");
  EXPECT_EQ(done->rev, 3u) << "the edit lands on the row the restart stored";
  const auto s = sent();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].kind, "Change");
  std::vector<std::string> keys;
  for (const auto& seen : fake->seen("Sync")) keys.push_back(testing::collection_key(seen.body));
  // At least three syncs: the refused push, the restart on "0", and one on the new key. How many
  // follow the restart is left open, so only the last key is looked at after the first two.
  ASSERT_GE(keys.size(), 3u);
  EXPECT_EQ(keys[0], "stale");
  EXPECT_EQ(keys[1], "0") << "the folder starts over";
  EXPECT_NE(keys.back(), "stale");
}

TEST_F(ContactOps, ACreateTheServerRefusesLeavesNoRow) {
  refuse_command(1);
  auto made = op(engine->contact_create(person("Refused", account, contacts)));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().kind, ErrorKind::Server);
  // The row is written only once the server has accepted the Add, so there is nothing to take back
  // after a refusal.
  EXPECT_EQ(rows(), 0u);
  // An unknown account fails before anything is sent.
  EXPECT_EQ(op(engine->contact_create(person("X", account + 7, contacts))).error(),
            model::AppError::not_found("account " + std::to_string(account + 7)));
}

TEST_F(ContactOps, UpdateChecksTheRevisionBeforeTheServer) {
  const Contact on_server = stored("Bob", "srv-b");
  ASSERT_EQ(on_server.rev, 1u);

  Contact stale = on_server;
  stale.display_name = "Bob stale";
  // The stored revision is 1, so a base_rev ahead of it is a conflict just as one behind it would
  // be.
  stale.base_rev = 5;
  EXPECT_EQ(op(engine->contact_update(stale)).error(),
            model::AppError::make(ErrorKind::Conflict, "this contact was changed elsewhere since you opened it"));
  EXPECT_TRUE(sent().empty()) << "nothing went to the server";

  Contact edit = on_server;
  edit.display_name = "Bob Brown";
  edit.base_rev = 1;
  edit.folder_id = contacts + 100;  // the contact stays where it is stored
  auto done = op(engine->contact_update(edit));
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(done->rev, 2u);
  EXPECT_EQ(done->display_name, "Bob Brown");
  EXPECT_EQ(done->folder_id, contacts);
  // One command in all: the conflicting edit above never left, and the accepted one went as a
  // single Change.
  const auto s = sent();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].kind, "Change");
  EXPECT_EQ(s[0].id, "srv-b");

  // The server's refusal leaves the row as it was.
  refuse_command(2);
  edit = *done;
  edit.display_name = "Never";
  // The base matches the stored revision 2, so the edit passes the revision check and its failure
  // can only come from the server.
  edit.base_rev = 2;
  ASSERT_FALSE(op(engine->contact_update(edit)));
  EXPECT_EQ(store::get_contact(st(), on_server.id)->display_name, "Bob Brown");
  EXPECT_EQ(store::get_contact(st(), on_server.id)->rev, 2u);
}

// A server item with fields the contact has no place for: the sync keeps them beside the row
// and an edit here sends them back unchanged after the contact's own fields.
TEST_F(ContactOps, AChangeSendsBackWhatTheServerItemHeldBeyondTheContact) {
  const eas::Element spouse = eas::Element::leaf(1, 0x34, "Pat");
  const eas::Element children = eas::Element(1, 0x17).with_text(1, 0x18, "Kim").with_text(1, 0x18, "Lee");
  eas::SyncResponse answer;
  answer.sync_key = "k2";
  // Four fields: the name and tag 0x28, which the contact reads as its job title, and the two
  // elements above, which it has no field for.
  answer.adds = {{"p1", eas::Element(as::ApplicationData)
                            .with_text(1, 0x1E, "Ann Lee")
                            .with(eas::Element(spouse))
                            .with_text(1, 0x28, "Analyst")
                            .with(eas::Element(children))}};
  store::SyncState state;
  state.sync_key = "k2";
  // The answer is applied directly, without a request, so sent() later holds the edit alone.
  ASSERT_TRUE(apply_contacts_sync_batch(*engine, *rt, contacts, answer, state));
  Contact ann = store::contacts_page(st(), contacts, std::nullopt, 0, 10).value().items.at(0);

  ann.job_title = "Principal";
  ann.base_rev = ann.rev;
  auto done = op(engine->contact_update(ann));
  ASSERT_TRUE(done) << done.error().message;
  const auto s = sent();
  ASSERT_EQ(s.size(), 1u);
  // Equality covers the order too: the contact's own fields as stored, then the two kept elements
  // in the order the server gave them. It also rules out an old "Analyst" sent along beside the
  // new title.
  EXPECT_EQ(s[0].data, eas::contact_to_eas(*done).with(eas::Element(spouse)).with(eas::Element(children)));
  EXPECT_EQ(s[0].data.child_text(eas::Tag{1, 0x28}), "Principal");
}

TEST_F(ContactOps, LocalOnlyContactsChangeOnlyTheStore) {
  const Contact local = stored("Local", std::nullopt);
  Contact edit = local;
  edit.notes = "kept here";
  auto done = op(engine->contact_update(edit));
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(done->notes, "kept here");
  ASSERT_TRUE(op(engine->contact_delete(account, local.id)));
  EXPECT_EQ(rows(), 0u);
  EXPECT_TRUE(sent().empty());
  // sent() shows only commands, so this also rules out a sync that merely pulls.
  EXPECT_EQ(fake->count("Sync"), 0u);
}

TEST_F(ContactOps, DeleteGoesToTheServerFirst) {
  const Contact a = stored("A", "srv-a");
  const Contact b = stored("B", "srv-b");
  refuse_command(1);
  // The refusal meets only this first delete; the one of b below goes through, and so sent() ends
  // up with b alone.
  ASSERT_FALSE(op(engine->contact_delete(account, a.id)));
  EXPECT_EQ(rows(), 2u) << "the refused delete keeps the row";
  ASSERT_TRUE(op(engine->contact_delete(account, b.id)));
  EXPECT_EQ(rows(), 1u);
  const auto s = sent();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].kind, "Delete");
  EXPECT_EQ(s[0].id, "srv-b");
  // The row went with the first delete, so a second one is an error and not a silent success,
  // unlike deleting an unknown draft.
  auto missing = op(engine->contact_delete(account, b.id));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::Notfound);
  EXPECT_TRUE(missing.error().message.starts_with("contact: ")) << missing.error().message;
}

// Two account stores (and the empty Local Folders store), each with 35 contacts.
class ContactsPage : public ContactOps {
 protected:
  // The second account is added to the engine that is already running. Its rows are written
  // straight to its store, so no server has to answer for it.
  void SetUp() override {
    ContactOps::SetUp();
    model::Account second;
    second.email = "bea@example.com";
    second.server_url = "https://127.0.0.1:9/";
    auto id = engine->stores().app_db().add_account(second, std::nullopt);
    ASSERT_TRUE(id);
    other = *id;
    auto s = engine->stores().open_account(other);
    ASSERT_TRUE(s) << s.error().message;
    other_store = *s;
    store::FolderEntry e;
    e.server_id = "oc";
    e.name = "Contacts";
    e.parent_server_id = "0";
    e.eas_type = 9;
    e.kind = model::FolderKind::Contacts;
    ASSERT_TRUE(store::write_upsert_folders(*other_store, {e}));
    // Two steps: the first star takes the value of the result, the second the id from the optional
    // inside it.
    other_folder = **store::folder_id_by_server_id(*other_store, "oc");
    for (int i = 0; i < 35; ++i) {
      char name[16];
      // Two digits with a leading zero make the order of the names the order of the numbers: "a09"
      // comes before "a10".
      std::snprintf(name, sizeof name, "%02d", i);
      // Upper-case in one store: the merge sorts case-blind.
      ASSERT_TRUE(store::write_upsert_contact(st(), person(std::string("a") + name, account, contacts), std::nullopt));
      ASSERT_TRUE(
          store::write_upsert_contact(*other_store, person(std::string("B") + name, other, other_folder), std::nullopt));
    }
  }
  std::vector<std::string> names(const model::Page<Contact>& page) {
    std::vector<std::string> out;
    for (const auto& c : page.items) out.push_back(c.display_name);
    return out;
  }
  // The upper end is left out: run_of('a', 30, 35) gives a30 to a34.
  static std::vector<std::string> run_of(char letter, int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "%c%02d", letter, i);
      out.push_back(name);
    }
    return out;
  }

  std::int64_t other = 0;
  std::int64_t other_folder = 0;
  // Held here so that the tests can write to the second store directly.
  std::shared_ptr<store::Store> other_store;
};

TEST_F(ContactsPage, SeveralTargetsReadOffsetPlusLimitFromEachAndSumTheTotals) {
  struct Case {
    const char* name;
    model::ContactsPageReq req;
    std::uint32_t total;
    std::vector<std::string> items;
  };
  auto req = [](std::optional<std::int64_t> acct, std::optional<std::int64_t> fld, std::vector<model::FolderRef> refs,
                std::uint32_t offset, std::uint32_t limit) {
    model::ContactsPageReq r;
    r.account_id = acct;
    r.folder_id = fld;
    r.folder_ids = std::move(refs);
    r.offset = offset;
    r.limit = limit;
    return r;
  };
  // Read with offset 0 and limit 30 each, the a-run fills positions 10..29; a read of 20 each
  // would bring B00.. into the page, a read from offset 10 would start at a20.
  std::vector<std::string> a10_30 = run_of('a', 10, 30);
  // Offset 30 and limit 20 cross the border between the stores: the five contacts a30 to a34, then
  // B00 to B14, twenty in all.
  std::vector<std::string> tail = run_of('a', 30, 35);
  for (auto& b : run_of('B', 0, 15)) tail.push_back(b);
  // Each total counts all matches of the targets, whatever the page holds: 35 and 35 make 70. With
  // offset 33 and limit 5 only two of 35 are left, B33 and B34, and the page is simply shorter. A
  // folder id belongs to one store, so without an account it selects nothing.
  const std::vector<Case> cases = {
      {"two folders", req(std::nullopt, std::nullopt, {{account, contacts}, {other, other_folder}}, 10, 20), 70, a10_30},
      {"every store, folder id ignored", req(std::nullopt, contacts, {}, 10, 20), 70, a10_30},
      {"an account without a store adds nothing",
       req(std::nullopt, std::nullopt, {{other, other_folder}, {999, 1}, {account, contacts}}, 30, 20), 70, tail},
      {"one target pages in the store", req(other, std::nullopt, {}, 33, 5), 35, run_of('B', 33, 35)},
      {"one folder of the list", req(std::nullopt, std::nullopt, {{other, other_folder}}, 0, 2), 35, run_of('B', 0, 2)},
      {"a folder that holds nothing", req(std::nullopt, std::nullopt, {{other, contacts + 50}}, 0, 5), 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = op(engine->contacts_page(c.req));
    ASSERT_TRUE(page) << page.error().message;
    EXPECT_EQ(page->total, c.total);
    EXPECT_EQ(names(*page), c.items);
  }
  // An unknown account named on its own is an error, while the same account in a list of folders
  // is skipped and leaves an empty page.
  EXPECT_EQ(op(engine->contacts_page(req(4242, std::nullopt, {}, 0, 5))).error(),
            model::AppError::not_found("account 4242"));
  auto none = op(engine->contacts_page(req(std::nullopt, std::nullopt, {{4242, 1}}, 0, 5)));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->total, 0u);
  EXPECT_TRUE(none->items.empty());
}

TEST_F(ContactsPage, TheMergeSortsByFileAsElseNameAndKeepsTheStoreOrderOfEqualKeys) {
  // The assertion inside ends only this lambda, not the test; a row that was not written shows up
  // in the count of 74 below.
  auto add = [&](store::Store& s, std::int64_t acct, std::int64_t fld, std::string name, std::optional<std::string> file_as) {
    Contact c = person(std::move(name), acct, fld);
    c.file_as = std::move(file_as);
    ASSERT_TRUE(store::write_upsert_contact(s, c, std::nullopt));
  };
  add(st(), account, contacts, "Émile", std::nullopt);
  // The second store's twin is written first, so the order checked below cannot come from the
  // order of writing. It follows the order of the targets in folder_ids.
  add(*other_store, other, other_folder, "twin (second store)", "Same");
  add(st(), account, contacts, "twin (first store)", "same");
  add(*other_store, other, other_folder, "zz but empty file-as", "");
  model::ContactsPageReq r;
  r.folder_ids = {{account, contacts}, {other, other_folder}};
  r.query = "";
  r.offset = 0;
  r.limit = 100;
  auto page = op(engine->contacts_page(r));
  ASSERT_TRUE(page) << page.error().message;
  std::vector<std::string> got = names(*page);
  // Twice 35 and the four added here, all within the limit of 100, so the page is the whole merged
  // list.
  ASSERT_EQ(got.size(), 74u);
  // Sorted by its display name this contact would come near the end; its place at the front shows
  // that a file-as that is set is used as it is.
  EXPECT_EQ(got.front(), "zz but empty file-as");
  const auto first = std::find(got.begin(), got.end(), "twin (first store)");
  const auto second = std::find(got.begin(), got.end(), "twin (second store)");
  ASSERT_NE(first, got.end());
  // "same" and "Same" are one key when case is ignored, so the twins stand side by side, with the
  // first target's contact ahead.
  EXPECT_EQ(second, first + 1);
  // In UTF-8 the lower-case é starts with byte 0xC3, above every ASCII letter, so this name comes
  // after the a and b runs and the twins, and not among the names with e.
  EXPECT_EQ(got.back(), "Émile") << "Unicode lower case, compared as bytes";
}

}  // namespace
}  // namespace morvane::engine
