/*
 * Checks the two-step import of calendar and contact files into the mock state, and the saved
 * drafts. import_file builds a preview and keeps a copy under its id; import_commit then takes the
 * caller's policy, account and folder and applies them to the kept items. A successful commit uses
 * the preview up, while a failed one leaves it for another try. The drafts test needs no generated
 * accounts and starts from an empty state.
 */
#include <gtest/gtest.h>


#include "morvane/demo/mock_state.hpp"

namespace morvane::demo {
namespace {

using model::DuplicatePolicy;
using model::ErrorKind;

// GoogleTest builds a new fixture for each test, so each one starts from the same generated state
// and may change it freely. The counters dereference find_account directly, so they may be called
// only with an account that exists.
struct Import : ::testing::Test {
  MockState s = MockState::generate(0.02);
  std::size_t events(std::int64_t account = 1) { return s.find_account(account)->events.size(); }
  std::size_t contacts(std::int64_t account = 1) { return s.find_account(account)->contacts.size(); }
};

TEST_F(Import, ExtensionDecidesTheKind) {
  struct Case {
    std::string path;
    std::optional<model::ImportKind> kind;
  };
  // Only the ending of the path counts, in either letter case, and the file need not exist. A bare
  // "ics" without a dot is refused.
  const Case cases[] = {{"/no/such/Cal.IcS", model::ImportKind::Ics}, {"people.VCF", model::ImportKind::Vcf},
                        {"notes.txt", std::nullopt},                 {"cal.ical", std::nullopt},
                        {"ics", std::nullopt}};
  for (const auto& c : cases) {
    std::int64_t before = s.next_id;
    auto p = s.import_file(c.path);
    if (c.kind) {
      ASSERT_TRUE(p) << c.path;
      EXPECT_EQ(p->kind, *c.kind) << c.path;
      // next_id holds the last id handed out, so the preview gets the one after it. A refused path
      // must not use up an id.
      EXPECT_EQ(p->preview_id, "imp-" + std::to_string(before + 1));
    } else {
      EXPECT_EQ(p.error(), model::AppError::invalid("only .ics and .vcf files can be imported")) << c.path;
      EXPECT_EQ(s.next_id, before);
    }
  }
}

TEST_F(Import, IcsPreviewOfTheSampleDataIsAllDuplicates) {
  auto p = s.import_file("/tmp/a.ics");
  ASSERT_TRUE(p);
  ASSERT_EQ(p->events.size(), 3u);
  // The preview is made from events the account already has, starting at index 2, which is why its
  // items count as duplicates.
  EXPECT_EQ(p->events[0], s.accounts[0].events[2]);
  EXPECT_EQ(p->event_duplicates, (std::vector<bool>{true, true, true}));
  EXPECT_TRUE(p->contacts.empty());
  EXPECT_EQ(p->duplicate_policy, DuplicatePolicy::Skip);
  EXPECT_EQ(p->target_account_id, 1);
  ASSERT_TRUE(p->target_folder_id);
  // Paths of one length give the same items under another id.
  auto q = s.import_file("/tmp/b.ics");
  EXPECT_EQ(q->events, p->events);
  EXPECT_NE(q->preview_id, p->preview_id);

  // Skip: every item is flagged, nothing comes in; the preview is used up.
  std::size_t before = events();
  EXPECT_EQ(s.import_commit(*p), 0u);
  EXPECT_EQ(events(), before);
  EXPECT_EQ(s.import_commit(*p).error(), model::AppError::not_found("import preview"));
}

TEST_F(Import, CopyAddsSuffixedUidsAndUpdateRaisesRevInPlace) {
  auto p = s.import_file("/tmp/a.ics");
  p->duplicate_policy = DuplicatePolicy::Copy;
  std::size_t before = events();
  // Read after import_file, because the preview takes an id of its own. The three copies then get
  // the next three.
  std::int64_t first_id = s.next_id + 1;
  EXPECT_EQ(s.import_commit(*p), 3u);
  ASSERT_EQ(events(), before + 3);
  const auto& added = s.accounts[0].events;
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& e = added[before + i];
    std::int64_t id = first_id + static_cast<std::int64_t>(i);
    EXPECT_EQ(e.id, id);
    // The id in the suffix keeps the uid of a copy different from its source and from other
    // copies.
    EXPECT_EQ(e.uid, p->events[i].uid + "-copy-" + std::to_string(id));
    EXPECT_EQ(e.folder_id, *p->target_folder_id);
  }

  auto u = s.import_file("/tmp/a.ics");
  u->duplicate_policy = DuplicatePolicy::Update;
  // Copied by value, since the commit overwrites this element and the old id and rev are needed
  // afterwards.
  const auto original = s.accounts[0].events[2];
  EXPECT_EQ(s.import_commit(*u), 3u);
  EXPECT_EQ(events(), before + 3);  // replaced in place
  EXPECT_EQ(s.accounts[0].events[2].id, original.id);
  EXPECT_EQ(s.accounts[0].events[2].rev, original.rev + 1);
}

TEST_F(Import, VcfPreviewCommitsIntoTheChosenAccount) {
  auto p = s.import_file("x.vcf");
  ASSERT_TRUE(p);
  ASSERT_EQ(p->contacts.size(), 3u);
  EXPECT_TRUE(p->contact_duplicates[0]);
  // The caller's own items are ignored: the stored copy is committed.
  auto sent = *p;
  sent.contacts.clear();
  // The preview marks its first contact as a duplicate. Copy brings it in all the same, so the
  // count is 3.
  sent.duplicate_policy = DuplicatePolicy::Copy;
  sent.target_account_id = 2;
  sent.target_folder_id = 77;
  std::size_t before = contacts(2);
  EXPECT_EQ(s.import_commit(sent), 3u);
  ASSERT_EQ(contacts(2), before + 3);
  const auto& c = s.find_account(2)->contacts.back();
  EXPECT_EQ(c.account_id, 2);
  // The folder comes from the caller's request and is stored as given, not taken from the
  // preview's default.
  EXPECT_EQ(c.folder_id, 77);
  EXPECT_EQ(c.display_name, p->contacts[2].display_name);
}

TEST_F(Import, AFailedCommitKeepsItsPreview) {
  auto p = s.import_file("x.vcf");
  p->duplicate_policy = DuplicatePolicy::Copy;
  // Each bad request is a separate copy with one field spoiled, so p stays valid for the commit
  // that has to succeed at the end.
  auto no_account = *p;
  no_account.target_account_id.reset();
  EXPECT_EQ(s.import_commit(no_account).error(), model::AppError::invalid("choose an account"));
  auto no_folder = *p;
  no_folder.target_folder_id.reset();
  EXPECT_EQ(s.import_commit(no_folder).error(), model::AppError::invalid("choose a folder"));
  auto gone = *p;
  gone.target_account_id = 999;
  EXPECT_EQ(s.import_commit(gone).error(), model::AppError::not_found("account"));
  std::size_t before = contacts();
  EXPECT_EQ(s.import_commit(*p), 3u);
  EXPECT_EQ(contacts(), before + 3);
  EXPECT_EQ(s.import_commit(*p).error(), model::AppError::not_found("import preview"));
}

TEST(PimDrafts, SavedKeysListNewestFirstAndReplaceByKey) {
  MockState s;
  EXPECT_TRUE(s.pim_draft_list().empty());
  model::PimDraft d{"A", model::PimDraftKind::Event, 1, "a", 0};
  s.pim_draft_save(d, 1000);
  d.key = "B";
  s.pim_draft_save(d, 1000);  // same millisecond: the later save lists first
  d.key = "C";
  auto c = s.pim_draft_save(d, 2000);
  EXPECT_EQ(c.saved_at, 2000);
  auto keys = [&] {
    std::vector<std::string> out;
    for (const auto& x : s.pim_draft_list()) out.push_back(x.key);
    return out;
  };
  EXPECT_EQ(keys(), (std::vector<std::string>{"C", "B", "A"}));
  // The 5 must be ignored: saved_at comes from the time passed to pim_draft_save. Saving under the
  // existing key A replaces that draft and moves it to the front, so the order becomes A, C, B.
  model::PimDraft again{"A", model::PimDraftKind::Contact, std::nullopt, "a2", 5};
  s.pim_draft_save(again, 3000);
  auto list = s.pim_draft_list();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], (model::PimDraft{"A", model::PimDraftKind::Contact, std::nullopt, "a2", 3000}));
  // Deleting an unknown key changes nothing.
  s.pim_draft_delete("nothing");
  s.pim_draft_delete("B");
  EXPECT_EQ(keys(), (std::vector<std::string>{"A", "C"}));
}

}  // namespace
}  // namespace morvane::demo
