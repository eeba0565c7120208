/*
 * Applies flag, move, delete and junk changes straight to the in-memory mock state, then makes
 * account and settings calls, with no backend or event loop between. The message tests pick ids
 * out of the first account, make a change, compare the returned list of folders, and recount the
 * messages to prove the stored counters kept up. Each test generates its own state at scale 0.02,
 * and the literal totals expected here depend on that.
 */
#include <gtest/gtest.h>

#include <map>

#include "morvane/demo/mock_state.hpp"

namespace morvane::demo {
namespace {

using model::AppError;

struct Changes : ::testing::Test {
  MockState s = MockState::generate(0.02);
  MockAccount& work() { return s.accounts[0]; }

  // Every folder's counters against a recount of its own.
  void expect_counts_match() {
    for (const auto& a : s.accounts) {
      // Holds total and unread per folder id. The lookups below insert a zero pair for a folder
      // without messages, so an empty folder must have counters of 0 rather than being skipped.
      std::map<std::int64_t, std::pair<std::uint32_t, std::uint32_t>> c;
      for (const auto& m : a.messages) {
        ++c[m.folder_id].first;
        if (!m.read) ++c[m.folder_id].second;
      }
      for (const auto& f : a.folders) {
        EXPECT_EQ(f.total, c[f.id].first) << f.name;
        EXPECT_EQ(f.unread, c[f.id].second) << f.name;
      }
    }
  }
  std::vector<std::int64_t> ids_in(std::int64_t folder, std::size_t n) {
    std::vector<std::int64_t> out;
    for (const auto& m : work().messages)
      if (m.folder_id == folder && out.size() < n) out.push_back(m.id);
    return out;
  }
  // The reference points into the message list and holds only until that list changes. An unknown
  // id throws, which fails the test; use exists() where a message may be gone.
  const model::MessageSummary& msg(std::int64_t id) {
    for (const auto& m : work().messages)
      if (m.id == id) return m;
    throw std::runtime_error("gone");
  }
  bool exists(std::int64_t id) {
    for (const auto& m : work().messages)
      if (m.id == id) return true;
    return false;
  }
};

TEST_F(Changes, SetFlags) {
  // Inbox index 31 on are mostly read; mark three read ones unread (one listed twice).
  std::vector<std::int64_t> read_ids;
  for (const auto& m : work().messages)
    if (m.folder_id == 1 && m.read && read_ids.size() < 3) read_ids.push_back(m.id);
  ASSERT_EQ(read_ids.size(), 3u);
  std::uint32_t unread_before = work().folders[0].unread;
  auto ids = read_ids;
  // Four ids now name three messages. The counter must rise by 3, which holds only if the repeated
  // id is not counted again.
  ids.push_back(read_ids[0]);
  auto t = s.set_flags({1, ids, false, true});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->folders, std::vector<std::int64_t>{1});
  EXPECT_EQ(work().folders[0].unread, unread_before + 3);
  EXPECT_EQ(work().folders[0].total, 400u);
  EXPECT_TRUE(msg(read_ids[1]).flagged);
  expect_counts_match();

  // Neither flag: nothing changes, but the folders are still reported.
  auto before = work().messages;
  auto t2 = s.set_flags({1, {ids_in(3, 1)[0], ids_in(1, 1)[0]}, std::nullopt, std::nullopt});
  EXPECT_EQ(t2->folders, (std::vector<std::int64_t>{1, 3}));
  EXPECT_EQ(work().messages, before);
  EXPECT_TRUE(s.set_flags({1, {}, true, std::nullopt})->folders.empty());
  EXPECT_EQ(s.set_flags({5, {}, true, std::nullopt}).error(), AppError::not_found("account"));
}

TEST_F(Changes, MoveKeepsIdsAndReportsSourceAndTarget) {
  auto ids = ids_in(1, 5);
  ids.push_back(10001000);  // another account's message: ignored
  auto t = s.move_to_folder(1, ids, 7);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->folders, (std::vector<std::int64_t>{1, 7}));
  // Stops before the sixth id, which belongs to another account and would make msg() throw.
  // Finding the five by their old ids also shows that a move does not renumber.
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(msg(ids[i]).folder_id, 7);
  EXPECT_EQ(work().folders[6].total, 8u + 5u);
  expect_counts_match();
  // Into the folder they are in: one report, nothing else.
  EXPECT_EQ(s.move_to_folder(1, {ids[0]}, 7)->folders, std::vector<std::int64_t>{7});
  EXPECT_EQ(s.move_to_folder(1, {}, 2)->folders, std::vector<std::int64_t>{2});
  // A refused move must leave every message as it was, so the whole list is compared and not only
  // the named message.
  auto before = work().messages;
  EXPECT_EQ(s.move_to_folder(1, {ids[0]}, 10000001).error(), AppError::not_found("target folder"));
  EXPECT_EQ(work().messages, before);
  EXPECT_EQ(s.move_to_folder(3, {ids[0]}, 1).error(), AppError::not_found("account"));
}

TEST_F(Changes, DeleteToTrashThenPermanently) {
  auto ids = ids_in(1, 3);
  EXPECT_EQ(s.delete_messages({1, ids, false})->folders, (std::vector<std::int64_t>{1, 4}));
  for (auto id : ids) EXPECT_EQ(msg(id).folder_id, 4);
  expect_counts_match();
  // Already in the trash: stays, the trash is reported.
  EXPECT_EQ(s.delete_messages({1, ids, false})->folders, std::vector<std::int64_t>{4});
  EXPECT_EQ(s.delete_messages({1, {}, false})->folders, std::vector<std::int64_t>{4});
  auto perm = s.delete_messages({1, {ids[0], ids[1]}, true});
  EXPECT_EQ(perm->folders, std::vector<std::int64_t>{4});
  EXPECT_FALSE(exists(ids[0]));
  EXPECT_TRUE(exists(ids[2]));
  // The extras outlive the message, so message_get cannot take their presence as proof that the
  // message exists.
  EXPECT_TRUE(work().extras.contains(ids[0]));
  EXPECT_EQ(s.message_get(1, ids[0]).error(), AppError::not_found("message"));
  // With no ids a permanent delete reports nothing, while the delete to trash above still reports
  // the trash.
  EXPECT_TRUE(s.delete_messages({1, {}, true})->folders.empty());
  expect_counts_match();

  // Without a trash folder a delete removes.
  work().folders[3].kind = model::FolderKind::User;
  auto more = ids_in(1, 1);
  EXPECT_EQ(s.delete_messages({1, more, false})->folders, std::vector<std::int64_t>{1});
  EXPECT_FALSE(exists(more[0]));
  expect_counts_match();
}

TEST_F(Changes, JunkAndBack) {
  auto ids = ids_in(1, 2);
  EXPECT_EQ(s.junk_messages({1, ids, true})->folders, (std::vector<std::int64_t>{1, 5}));
  EXPECT_EQ(msg(ids[0]).folder_id, 5);
  // The source comes before the target, here 5 before 1, so the list is not sorted by id.
  EXPECT_EQ(s.junk_messages({1, ids, false})->folders, (std::vector<std::int64_t>{5, 1}));
  EXPECT_EQ(msg(ids[0]).folder_id, 1);
  expect_counts_match();
  work().folders[4].kind = model::FolderKind::User;
  EXPECT_EQ(s.junk_messages({1, ids, true}).error(),
            AppError::not_found("the server has no Junk folder for this account"));
}

TEST(Accounts, AddListUpdateRemove) {
  MockState s = MockState::generate(0.02);
  auto list = s.account_list();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, 1);
  EXPECT_EQ(list[1].sort_order, 1);
  EXPECT_EQ(s.settings, model::Settings{});

  // Refusals come first and take no id.
  EXPECT_EQ(s.account_add({"no-at-sign", std::string(kRejectedPassword), {}, {}}).error(),
            AppError::invalid("email address is not valid"));
  EXPECT_EQ(s.account_add({"a@b.example", std::string(kRejectedPassword), {}, {}}).error(),
            AppError::make(model::ErrorKind::Auth, "the server rejected the user name or password"));
  auto first = s.account_add({"kim@two.example", "Wrong", {}, {}});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id, 100000001);
  EXPECT_EQ(first->server_url, "https://two.example/Microsoft-Server-ActiveSync");
  EXPECT_EQ(first->display_name, "kim@two.example");
  EXPECT_EQ(first->protocol_version, "14.1");
  EXPECT_EQ(first->sort_order, 2);
  const MockAccount& added = s.accounts.back();
  EXPECT_EQ(added.messages.size(), 521u);
  // The folder id is the account id 100000001 times 10000000, plus 1.
  EXPECT_EQ(added.folders[0].id, 1000000010000001);
  EXPECT_EQ(added.contacts.size(), 20u);

  struct UrlCase {
    std::string email;
    std::optional<std::string> server_url;
    std::string expected;
  };
  // The host is the text between the first and second at sign: a@mid@end gives mid, and kim@ gives
  // an empty host. The last case brings its own server_url, which is kept instead of a built one.
  const UrlCase urls[] = {
      {"kim@", {}, "https:///Microsoft-Server-ActiveSync"},
      {"a@mid@end", {}, "https://mid/Microsoft-Server-ActiveSync"},
      {"a@b", std::string(), ""},
  };
  // Each of the three adds takes exactly one id, 100000002 to 100000004, so the direct take_id()
  // after the loop must give 100000005.
  std::int64_t expect_id = 100000002;
  for (const auto& c : urls) {
    auto r = s.account_add({c.email, "pw", c.server_url, {}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->server_url, c.expected);
    EXPECT_EQ(r->id, expect_id++);
  }
  EXPECT_EQ(s.take_id(), expect_id);

  // Remove account 1: the next add shares account 2's sort order and lists after it.
  s.account_remove(1);
  s.account_remove(424242);
  while (s.accounts.size() > 1) s.accounts.pop_back();
  // A new account's sort order is the number of accounts already there: 2 for the first add, 1
  // here, which ties with account 2.
  auto late = s.account_add({"z@z", "pw", {}, {}});
  EXPECT_EQ(late->sort_order, 1);
  list = s.account_list();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, 2);
  EXPECT_EQ(list[1].id, late->id);

  model::AccountUpdate up;
  up.id = late->id;
  up.sort_order = -1;
  up.signature_html = "";
  up.imap = model::ImapSettings{true, "imap.z", 993, std::nullopt, std::nullopt};
  auto changed = s.account_update(up);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->signature_html, "");
  EXPECT_TRUE(changed->imap);
  EXPECT_EQ(s.account_list()[0].id, late->id);
  model::AccountUpdate keep;
  keep.id = late->id;
  EXPECT_TRUE(s.account_update(keep)->imap);  // absent imap leaves it
  keep.id = 1;
  EXPECT_EQ(s.account_update(keep).error(), AppError::not_found("account"));
}

TEST(Accounts, StatusSettingsAndAbout) {
  MockState s = MockState::generate(0.02);
  auto st = s.sync_status();
  ASSERT_EQ(st.accounts.size(), 2u);
  EXPECT_EQ(st.accounts[0].last_sync, 1793232000000);
  EXPECT_EQ(st.accounts[0].state, model::AccountState::Pushing);
  EXPECT_EQ(st.accounts[0].backfill_total, s.accounts[0].messages.size());
  EXPECT_EQ(st.cache_bytes, 734003200u);
  EXPECT_EQ(st.cache_budget, 2147483648u);
  model::Settings set;
  set.theme = model::Theme::Dark;
  set.cache_budget_bytes.reset();
  set.data_dir = "/x";
  s.settings = set;
  EXPECT_FALSE(s.sync_status().cache_budget);
  // No account means all of them; an unknown one gives an empty list, not an error.
  EXPECT_EQ(s.sync_targets(std::nullopt), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(s.sync_targets(2), std::vector<std::int64_t>{2});
  EXPECT_TRUE(s.sync_targets(9).empty());
  auto about = MockState::app_about();
  // app_about() is static and sees no state, so its URL is held against the generated account to
  // keep the two in step.
  EXPECT_EQ(about.server->url, s.accounts[0].account.server_url);
  EXPECT_EQ(about.server->version, "SOGo 5 (mock)");
  EXPECT_EQ(about.app_version, "0.1.2");
}

}  // namespace
}  // namespace morvane::demo
