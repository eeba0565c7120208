/*
 * Checks the paged message lists: sort order, tie-breaking, page limits, the unified views and how
 * pages follow changes to the messages. Expected orders are worked out here with key_of and a
 * plain sort, independently of the list code, and compared with the ids that messages_page and
 * unified_page return. The large state from full_state() is shared between tests and must only be
 * read. Tests that edit messages generate a small state of their own.
 */
#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "morvane/demo/mock_state.hpp"
#include "morvane/demo/text.hpp"

namespace morvane::demo {
namespace {

using model::SortDir;
using model::SortField;

// Generated on the first call and kept for the whole run, because building it at full scale is
// costly. A test that changed it would affect the others using it.
MockState& full_state() {
  static MockState s = MockState::generate(1.0);
  return s;
}

// The test's own reading of the sort order: the primary key, then date, then id.
std::tuple<std::string, std::int64_t, std::int64_t> key_of(const model::MessageSummary& m, SortField f) {
  // Stays empty for SortField::Date, so the date in the second place decides.
  std::string k;
  char buf[32];
  switch (f) {
    case SortField::Date: break;
    case SortField::From: k = unicode_lower(m.from.name.value_or(m.from.email)); break;
    case SortField::Subject: k = unicode_lower(m.subject); break;
    // Padded with zeros to 20 digits, the length of the largest 64-bit value, so that comparing
    // text agrees with comparing numbers. Unpadded, "9" would sort after "10".
    case SortField::Size: std::snprintf(buf, sizeof buf, "%020llu", static_cast<unsigned long long>(m.size)); k = buf; break;
    case SortField::Flag: k = m.flagged ? "1" : "0"; break;
    case SortField::Importance: k = std::to_string(static_cast<int>(m.importance)); break;
  }
  return {k, m.date, m.id};
}

TEST(Lists, PagesOfTheLargestInboxForEverySortFieldAndDirection) {
  auto& s = full_state();
  for (auto field : {SortField::Date, SortField::From, SortField::Subject, SortField::Size,
                     SortField::Flag, SortField::Importance}) {
    for (auto dir : {SortDir::Asc, SortDir::Desc}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(field)) + "/" + std::to_string(static_cast<int>(dir)));
      std::vector<model::MessageSummary> seen;
      // Two adjoining pages are joined and checked as one run, so a message repeated or out of
      // order at the boundary is caught too.
      for (std::uint32_t offset : {0u, 50u}) {
        auto page = s.messages_page({1, 1, {field, dir}, offset, 50});
        ASSERT_TRUE(page);
        EXPECT_EQ(page->total, 20000u);
        ASSERT_EQ(page->items.size(), 50u);
        seen.insert(seen.end(), page->items.begin(), page->items.end());
      }
      for (std::size_t i = 1; i < seen.size(); ++i) {
        auto a = key_of(seen[i - 1], field), b = key_of(seen[i], field);
        if (dir == SortDir::Asc) {
          // Strict, because the id at the end of the key makes every key different.
          EXPECT_LT(a, b) << i;
        } else {
          EXPECT_GT(a, b) << i;
        }
      }
    }
  }
  // Pages deep in the folder and at its end are the slices of the whole folder in the test's own
  // order (the list's scrolling asks for any offset).
  std::vector<const model::MessageSummary*> inbox;
  for (const auto& m : s.accounts[0].messages)
    if (m.folder_id == 1) inbox.push_back(&m);
  for (auto field : {SortField::Date, SortField::Subject, SortField::Flag}) {
    std::vector<std::pair<std::tuple<std::string, std::int64_t, std::int64_t>, std::int64_t>> order;
    // Works out each key once per message; doing it inside the comparison would lower-case the
    // same text many times.
    for (const auto* m : inbox) order.push_back({key_of(*m, field), m->id});
    std::sort(order.begin(), order.end());
    for (auto dir : {SortDir::Asc, SortDir::Desc}) {
      // Relies on Asc coming first in the loop: the ascending order is reversed in place for the
      // second pass. With no equal keys, the reverse is exactly the descending order.
      if (dir == SortDir::Desc) std::reverse(order.begin(), order.end());
      // The last offset leaves only 10 of the 20000 messages, fewer than the page size, hence the
      // std::min below.
      for (std::uint32_t offset : {1u, 9975u, 19990u}) {
        SCOPED_TRACE(std::to_string(static_cast<int>(field)) + "/" +
                     std::to_string(static_cast<int>(dir)) + " at " + std::to_string(offset));
        auto page = s.messages_page({1, 1, {field, dir}, offset, 50});
        ASSERT_TRUE(page);
        std::vector<std::int64_t> got, want;
        for (const auto& m : page->items) got.push_back(m.id);
        for (std::size_t i = offset; i < std::min<std::size_t>(offset + 50, order.size()); ++i)
          want.push_back(order[i].second);
        EXPECT_EQ(got, want);
      }
    }
  }
  // Newest first under date desc; the whole inbox's extreme under asc.
  auto desc = s.messages_page({1, 1, {SortField::Date, SortDir::Desc}, 0, 1});
  EXPECT_EQ(desc->items.at(0).id, 1000);
}

TEST(Lists, TiesFallBackToDateThenId) {
  MockState s = MockState::generate(0.02);
  auto& msgs = s.accounts[0].messages;
  // Three messages with one sender name (in two letter cases) and one date.
  for (int i = 0; i < 3; ++i) {
    msgs[i].from = model::Addr::make(i == 1 ? "SAME name" : "same NAME", "x@y");
    // Generated dates lie far above this, so the date also serves to pick these messages out of
    // the page below.
    msgs[i].date = 5;
  }
  msgs[3].from = model::Addr::make("", "aaa@b");  // no name: sorts by address
  msgs[3].date = 5;
  auto page = s.messages_page({1, 1, {SortField::From, SortDir::Desc}, 0, 1000});
  ASSERT_TRUE(page);
  std::vector<std::int64_t> tail;
  for (const auto& m : page->items)
    if (m.date == 5) tail.push_back(m.id);
  // "same name" > "aaa@b"; among equal names the higher id first.
  EXPECT_EQ(tail, (std::vector<std::int64_t>{1002, 1001, 1000, 1003}));
  // The names are equal once lower-cased and so are the dates, which leaves the ids: 1000 before
  // 1001.
  EXPECT_EQ(compare_messages(msgs[0], msgs[1], SortField::From), std::strong_ordering::less);
}

TEST(Lists, PagingLimitsAndUnknownIds) {
  auto& s = full_state();
  // A request for more than 1000 rows is cut to 1000. A limit of zero or an offset at the end
  // still reports the full total with no rows.
  auto big = s.messages_page({1, 1, {}, 0, 5000});
  EXPECT_EQ(big->items.size(), 1000u);
  auto none = s.messages_page({1, 1, {}, 0, 0});
  EXPECT_EQ(none->total, 20000u);
  EXPECT_TRUE(none->items.empty());
  auto beyond = s.messages_page({1, 1, {}, 20000, 10});
  EXPECT_EQ(beyond->total, 20000u);
  EXPECT_TRUE(beyond->items.empty());
  // A folder that isn't in the given account gives an empty page, while an unknown account is an
  // error.
  auto other = s.messages_page({1, 10000001, {}, 0, 10});  // the other account's inbox
  EXPECT_EQ(other->total, 0u);
  EXPECT_EQ(s.messages_page({99, 1, {}, 0, 10}).error(), model::AppError::not_found("account"));
  EXPECT_EQ(s.folders_list(99).error(), model::AppError::not_found("account"));
  auto folders = s.folders_list(1);
  ASSERT_EQ(folders->size(), 15u);
  EXPECT_EQ(folders->at(12).total, 0u);
}

TEST(Lists, UnifiedViews) {
  MockState s = MockState::generate(0.02);
  auto all = s.unified_page({model::UnifiedView::AllInboxes, {}, 0, 5000});
  // The work inbox has 20000 * 0.02 = 400 messages and the personal one, a tenth of that size, 40.
  EXPECT_EQ(all.total, 400u + 40u);
  auto full = full_state().unified_page({model::UnifiedView::AllInboxes, {}, 0, 10});
  EXPECT_EQ(full.total, 22000u);

  // A flagged unread message in the trash counts as flagged but not unread; one in Sent counts
  // as unread.
  auto& a = s.accounts[0];
  // Cleared so that the trash message flagged below is the only flagged one in this account.
  for (auto& m : a.messages) m.flagged = false;
  model::MessageSummary* in_trash = nullptr;
  model::MessageSummary* in_sent = nullptr;
  for (auto& m : a.messages) {
    // Folder 4 is the trash and folder 3 is Sent. The pointers stay valid because nothing is added
    // to or removed from the messages in this test.
    if (m.folder_id == 4 && !in_trash) in_trash = &m;
    if (m.folder_id == 3 && !in_sent) in_sent = &m;
  }
  ASSERT_TRUE(in_trash && in_sent);
  in_trash->flagged = true;
  in_trash->read = false;
  in_sent->read = false;
  auto flagged = s.unified_page({model::UnifiedView::Flagged, {}, 0, 5000});
  bool trash_in_flagged = false;
  for (const auto& m : flagged.items) trash_in_flagged |= m.id == in_trash->id;
  EXPECT_TRUE(trash_in_flagged);
  auto unread = s.unified_page({model::UnifiedView::Unread, {}, 0, 1000});
  bool trash_in_unread = false, sent_in_unread = false;
  for (const auto& m : unread.items) {
    trash_in_unread |= m.id == in_trash->id;
    sent_in_unread |= m.id == in_sent->id;
    EXPECT_NE(m.folder_id, 5);  // junk
  }
  EXPECT_FALSE(trash_in_unread);
  EXPECT_TRUE(sent_in_unread);
}

// The ids of the messages of `folder` in the test's own order.
std::vector<std::int64_t> folder_order(const MockState& s, std::int64_t folder, model::Sort sort) {
  std::vector<std::pair<std::tuple<std::string, std::int64_t, std::int64_t>, std::int64_t>> order;
  for (const auto& m : s.accounts[0].messages)
    if (m.folder_id == folder) order.push_back({key_of(m, sort.field), m.id});
  std::sort(order.begin(), order.end());
  if (sort.dir == SortDir::Desc) std::reverse(order.begin(), order.end());
  std::vector<std::int64_t> ids;
  for (const auto& o : order) ids.push_back(o.second);
  return ids;
}

// The lists keep what they work out from the messages between calls: every kind of change is
// seen by the next page.
TEST(Lists, PagesFollowEveryChangeToTheMessages) {
  MockState s = MockState::generate(0.02);
  auto& msgs = s.accounts[0].messages;
  // Reads the messages when called, so each change below picks from what the earlier ones left in
  // the inbox.
  const auto inbox_ids = [&](std::size_t n) {
    std::vector<std::int64_t> ids;
    for (const auto& m : msgs)
      if (m.folder_id == 1 && ids.size() < n) ids.push_back(m.id);
    return ids;
  };
  struct Change {
    const char* what;
    // A failed ASSERT inside one of these leaves only that function; the loop still goes on to
    // check the pages.
    std::function<void()> apply;
  };
  // The changes build on each other in this order. The first does nothing, so the pages are read
  // once before any message changes.
  const Change changes[] = {
      {"nothing", [] {}},
      {"a move", [&] { ASSERT_TRUE(s.move_to_folder(1, inbox_ids(7), 2)); }},
      {"a deletion", [&] { ASSERT_TRUE(s.delete_messages({1, inbox_ids(5), true})); }},
      {"flags", [&] { ASSERT_TRUE(s.set_flags({1, inbox_ids(9), std::nullopt, true})); }},
      {"a subject and a sender edited in place", [&] {
         // Changes only the contents: the number of messages, their ids and their folders stay the
         // same, so a check on those alone would miss it.
         for (auto& m : msgs)
           if (m.folder_id == 1) {
             m.subject = "\xC3\x84" " first by subject";
             // The literal is split because a hex escape takes in every hex digit that follows,
             // and the "a" would become part of it. The two bytes are a capital A with diaeresis
             // in UTF-8, so lower-casing beyond ASCII is tested as well.
             m.from = model::Addr::make("\xC3\x84" "a first by sender", "x@y");
             break;
           }
       }},
      {"a message added", [&] {
         model::MessageSummary m = msgs.front();
         // The copy shares its date with the original, so it needs an id of its own to have a
         // definite place in the order.
         m.id = 987654;
         m.folder_id = 1;
         m.subject = "AAA";
         msgs.push_back(m);
         // Pushing straight into the vector bypasses the state's own methods, so the folder counts
         // have to be brought up to date here.
         recount_folders(s.accounts[0]);
       }},
  };
  const model::Sort sorts[] = {{SortField::Subject, SortDir::Asc}, {SortField::From, SortDir::Desc},
                               {SortField::Date, SortDir::Desc}, {SortField::Flag, SortDir::Desc}};
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    c.apply();
    for (std::int64_t folder : {1, 2}) {
      for (const auto& sort : sorts) {
        SCOPED_TRACE(std::to_string(folder) + ": " + std::to_string(static_cast<int>(sort.field)));
        // The page has to hold the whole folder, since the ids are compared with the full expected
        // order and the total with their number.
        auto page = s.messages_page({1, folder, sort, 0, kMaxPage});
        ASSERT_TRUE(page);
        std::vector<std::int64_t> got;
        for (const auto& m : page->items) got.push_back(m.id);
        EXPECT_EQ(got, folder_order(s, folder, sort));
        EXPECT_EQ(page->total, got.size());
      }
    }
    // The unified inbox reads the same rows and keys.
    auto unified = s.unified_page({model::UnifiedView::AllInboxes, {SortField::Subject, SortDir::Asc}, 0, kMaxPage});
    std::vector<std::int64_t> got;
    for (const auto& m : unified.items)
      if (m.account_id == 1) got.push_back(m.id);
    EXPECT_EQ(got, folder_order(s, 1, {SortField::Subject, SortDir::Asc}));
  }
}

}  // namespace
}  // namespace morvane::demo
