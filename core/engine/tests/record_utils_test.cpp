/*
 * Checks the record helpers through one table of named cases, most of them built from literal
 * input. The builders below fill only the fields a case needs, and each case returns an assertion
 * result instead of asserting itself. The loop at the end runs the rows in turn and adds the row's
 * text to a failure. Two stores are opened before the table, because the unified view row captures
 * them by reference; the other rows capture nothing.
 */
#include "record_utils.hpp"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "morvane/sanitize/font_map.hpp"
#include "morvane/testing/temp_dir.hpp"

namespace morvane::engine {
namespace {

using model::FolderKind;

// A folder counts as local exactly when it has no server id, so passing std::nullopt is how a case
// asks for a local one.
store::FolderRow folder(std::int64_t id, FolderKind kind, std::optional<std::string> server_id) {
  store::FolderRow f;
  f.id = id;
  f.kind = kind;
  f.server_id = std::move(server_id);
  f.local = !f.server_id;
  return f;
}

model::MessageSummary summary(std::int64_t account, std::int64_t id) {
  model::MessageSummary m;
  m.account_id = account;
  m.id = id;
  return m;
}

model::Account account(std::int64_t id, std::string email) {
  model::Account a;
  a.id = id;
  a.email = std::move(email);
  return a;
}

// Packs folder id and pass into one number so that a single list checks both: folder 7 in pass 2
// gives 72. This stays unambiguous while the pass is a single digit.
std::vector<std::int64_t> ids_of(const std::vector<ImapFolderPass>& v) {
  std::vector<std::int64_t> out;
  for (const auto& p : v) out.push_back(p.folder.id * 10 + p.order);
  return out;
}

struct UtilityCase {
  const char* what;
  std::function<::testing::AssertionResult()> check;
};

// Takes two types so that a size can be compared with a plain literal. Both values are printed on
// a mismatch, so they need an == between them.
template <class A, class B>
::testing::AssertionResult same(const A& got, const B& want) {
  if (got == want) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << ::testing::PrintToString(got) << " instead of " << ::testing::PrintToString(want);
}

TEST(RecordUtilities, EdgeCases) {
  // Declared before the stores, so it is destroyed after them and the directory outlives the
  // handles opened inside it.
  testing::TempDir dir{"morvane-utils"};
  store::StoreOptions options;
  options.background = false;
  std::vector<std::shared_ptr<store::Store>> stores;
  // Id 0 plays the Local Folders store and 2 an ordinary account; the unified view row relies on
  // both and on this order.
  for (std::int64_t id : {0, 2}) {
    auto s = store::Store::open(id, dir.path() / std::to_string(id), options);
    // Stops the test here on a failed open, since the next line dereferences the result.
    ASSERT_TRUE(s) << s.error().message;
    stores.push_back(*s);
  }
  using Pairs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  const std::vector<UtilityCase> cases = {
      {"COPYUID lists of unequal length give as many pairs as the shorter",
       [] {
         Pairs p{{1, 100}};
         // The 7 has no partner and is dropped, while the pair already in the list stays in front.
         std::vector<std::uint32_t> src{5, 6, 7}, dst{50, 60};
         extend_copyuid_pairs(p, src, dst);
         return same(p, Pairs{{1, 100}, {5, 50}, {6, 60}});
       }},
      {"an empty COPYUID side adds nothing",
       [] {
         Pairs p;
         std::vector<std::uint32_t> src{5};
         extend_copyuid_pairs(p, src, {});
         return same(p, Pairs{});
       }},
      {"an account whose folders are all local has no IMAP folders",
       [] {
         return same(collect_imap_folders({folder(1, FolderKind::Inbox, std::nullopt),
                                           folder(2, FolderKind::User, std::nullopt)}),
                     std::vector<ImapFolderPass>{});
       }},
      {"IMAP folders keep their order and get their pass; outbox, calendar and contacts are left "
       "out",
       [] {
         // All ten have a server id, so only the kind can exclude one. Inbox gets pass 0, Sent and
         // Drafts 1, Trash, User and Junk 2. The input order stays, so Trash (12) comes before
         // Inbox (20). Tasks is left out as well.
         return same(ids_of(collect_imap_folders({
                         folder(1, FolderKind::Trash, "t"),
                         folder(2, FolderKind::Inbox, "i"),
                         folder(3, FolderKind::Outbox, "o"),
                         folder(4, FolderKind::Sent, "s"),
                         folder(5, FolderKind::Calendar, "c"),
                         folder(6, FolderKind::Contacts, "k"),
                         folder(7, FolderKind::User, "u"),
                         folder(8, FolderKind::Drafts, "d"),
                         folder(9, FolderKind::Junk, "j"),
                         folder(10, FolderKind::Tasks, "x"),
                     })),
                     std::vector<std::int64_t>{12, 20, 41, 72, 81, 92});
       }},
      {"a family list naming one font three times in different case keeps the first",
       [] {
         auto map = sanitize::FontMap::load(std::nullopt);
         // The search is case sensitive, so the kept first spelling does not match it and only a
         // surviving second one would.
         return same(map.map_family_list("Zqxfont, ZQXFONT, zqxFont", sanitize::FontPlatform::linux,
                                         std::nullopt)
                         .find("ZQXFONT"),
                     std::string::npos);
       }},
      {"a contacts window past the end is empty, one at the end is cut short",
       []() -> ::testing::AssertionResult {
         std::vector<model::Contact> c(5);
         for (int i = 0; i < 5; ++i) c[i].id = i;
         auto tail = take_contacts_window(c, 3, 10);
         // Offset 5 equals the size, the first offset with nothing left to take.
         if (!take_contacts_window(c, 5, 10).empty())
           return ::testing::AssertionFailure() << "past the end";
         return same(std::vector<std::int64_t>{tail.at(0).id, tail.at(1).id},
                     std::vector<std::int64_t>{3, 4});
       }},
      {"a zero limit takes no contact",
       [] { return same(take_contacts_window(std::vector<model::Contact>(3), 0, 0).size(), 0u); }},
      {"sent operations leave the queue wherever they stand, the rest keep their order",
       [] {
         // Both 2s go, not just the first, and the 9 that was never queued changes nothing.
         std::vector<int> queue{1, 2, 3, 2, 4};
         std::vector<int> sent{2, 9};
         retain_pending_ops<int>(queue, sent);
         return same(queue, std::vector<int>{1, 3, 4});
       }},
      {"search results seen before in the same search are dropped, also within one batch",
       [] {
         std::set<std::pair<std::int64_t, std::int64_t>> seen;
         // Called only to fill the set with (1, 10) and (2, 10); its result is not needed.
         dedupe_search_results({summary(1, 10), summary(2, 10)}, seen);
         // The key is account and id together: (1, 10) was seen, the second (1, 11) repeats within
         // the batch, and (3, 10) stays although other accounts used id 10.
         auto second = dedupe_search_results(
             {summary(1, 10), summary(1, 11), summary(1, 11), summary(3, 10)}, seen);
         std::vector<std::pair<std::int64_t, std::int64_t>> keys;
         for (const auto& m : second) keys.emplace_back(m.account_id, m.id);
         return same(keys, std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 11}, {3, 10}});
       }},
      {"absent text lists add nothing; present ones go first then second",
       [] {
         auto first = same(concat_text_lists(std::vector<std::string>{"a"}, std::nullopt),
                           std::vector<std::string>{"a"});
         if (!first) return first;
         return same(
             concat_text_lists(std::vector<std::string>{"a"}, std::vector<std::string>{"b", "c"}),
             std::vector<std::string>{"a", "b", "c"});
       }},
      {"the unified inbox reads only account stores; the other views add Local Folders",
       [&] {
         auto ids = [](const std::vector<std::shared_ptr<store::Store>>& v) {
           std::vector<std::int64_t> out;
           for (const auto& s : v) out.push_back(s->account_id());
           return out;
         };
         auto inbox = same(ids(collect_store_handles(stores, model::UnifiedView::AllInboxes)),
                           std::vector<std::int64_t>{2});
         if (!inbox) return inbox;
         return same(ids(collect_store_handles(stores, model::UnifiedView::Unread)),
                     std::vector<std::int64_t>{0, 2});
       }},
      {"a domain matches only after the last @, in any letter case, never as a suffix",
       [] {
         // Account 2 ends in the same letters and account 3 is a subdomain, so a plain suffix test
         // would wrongly accept both.
         return same(
             collect_gal_entries({account(1, "a@Example.COM"), account(2, "b@notexample.com"),
                                  account(3, "c@sub.example.com"), account(4, "no-at-sign")},
                                 "example.com"),
             std::vector<std::int64_t>{1});
       }},
      {"stored attachment rows lose their file reference and a negative size reads as 0",
       [] {
         store::AttachmentRow r;
         r.id = 4;
         r.name = "a.pdf";
         r.mime = "application/pdf";
         r.size = -1;
         r.file_reference = "imap:2:base64";
         auto got = collect_content_parts({r});
         return same(got, std::vector<model::MessageAttachment>{
                              {4, "a.pdf", "application/pdf", 0, false, std::nullopt}});
       }},
      {"the first row of an account id is found, a missing id gives none",
       []() -> ::testing::AssertionResult {
         // Both rows carry id 3, so only their order decides which one is returned.
         store::AccountRow a, b;
         a.account = account(3, "x@y");
         b.account = account(3, "second@y");
         auto found = find_item_for_account({a, b}, 3);
         if (find_item_for_account({a}, 4))
           return ::testing::AssertionFailure() << "found a missing id";
         return same(found.value().account.email, std::string("x@y"));
       }},
  };
  // EXPECT rather than ASSERT, so a failing row does not keep the later ones from running.
  for (const auto& c : cases) EXPECT_TRUE(c.check()) << c.what;
}

}  // namespace
}  // namespace morvane::engine
