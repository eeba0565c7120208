/*
 * Checks how a query is turned into a plan, without any task or timing. The state collects the
 * matching messages in groups, and plan_search cuts them into local batches and adds a server
 * batch if the query asks for one. Several tests edit a generated message in place and search
 * again, which works because the groups are collected anew on each run. The later tests cover
 * filters typed into the text and words found in the message bodies.
 */
#include <gtest/gtest.h>

#include <functional>

#include "morvane/demo/mock_state.hpp"

namespace morvane::demo {
namespace {

struct Search : ::testing::Test {
  // The test framework builds a new fixture for each test, so edits to the messages do not leak
  // into the next one.
  MockState s = MockState::generate(0.02);  // 521 + 53 messages
  SearchPlan run(model::SearchQuery q) { return plan_search(q, s.search_groups(q)); }
  // Counts the local batches only; the server batch is checked separately.
  std::vector<std::size_t> sizes(const SearchPlan& p) {
    std::vector<std::size_t> out;
    for (const auto& b : p.local) out.push_back(b.items.size());
    return out;
  }
};

TEST_F(Search, EmptyTextBatchesPerAccount) {
  model::SearchQuery q;
  q.request_id = 9;
  auto p = run(q);
  EXPECT_EQ(sizes(p), (std::vector<std::size_t>{50, 50, 50, 50, 50, 3}));
  for (std::size_t i = 0; i < p.local.size(); ++i) {
    const auto& b = p.local[i];
    EXPECT_EQ(b.request_id, 9u);
    // A batch never mixes accounts here: the first four hold 200 hits of account 1, the last two
    // hold 50 and 3 of account 2.
    EXPECT_EQ(b.account_id, i < 4 ? 1 : 2);
    // The total counts the hits before the limit, so it says 521 although 200 are delivered.
    EXPECT_EQ(b.total, i < 4 ? 521u : 53u);
    // The done mark belongs to the last batch of the whole plan, not to the last one of an
    // account.
    EXPECT_EQ(b.done, i == p.local.size() - 1);
    // Newest first, with equal dates allowed.
    for (std::size_t k = 1; k < b.items.size(); ++k) EXPECT_GE(b.items[k - 1].date, b.items[k].date);
  }
  EXPECT_FALSE(p.server);
}

TEST_F(Search, LimitOffsetAndServer) {
  model::SearchQuery q;
  q.limit = 1;
  // The limit applies to each account on its own: one hit from either.
  EXPECT_EQ(sizes(run(q)), (std::vector<std::size_t>{1, 1}));
  // A limit of 0 does not mean no results. With offset 500, account 1 has 521 - 500 = 21 hits
  // left. Account 2 has 53, so the offset lies past its end and it gives one empty batch, which
  // still carries the total and the done mark.
  q.limit = 0;
  q.offset = 500;
  auto p = run(q);
  EXPECT_EQ(sizes(p), (std::vector<std::size_t>{21, 0}));
  EXPECT_EQ(p.local[1].total, 53u);
  EXPECT_TRUE(p.local[1].done);
  q.offset = 0;
  q.server = true;
  q.account_id = 2;
  p = run(q);
  EXPECT_EQ(sizes(p), (std::vector<std::size_t>{50, 3}));
  // With a server batch to follow, no local batch may be marked done.
  for (const auto& b : p.local) EXPECT_FALSE(b.done);
  ASSERT_TRUE(p.server);
  EXPECT_EQ(p.server->source, model::SearchSource::Server);
  EXPECT_EQ(p.server->account_id, 2);
  // The total is left unset, which is not the same as zero hits.
  EXPECT_FALSE(p.server->total);
  EXPECT_TRUE(p.server->items.empty());
  EXPECT_TRUE(p.server->done);
  // An unknown account has no local batches at all, yet the server batch is still planned under
  // the id that was asked for.
  q.account_id = 77;
  p = run(q);
  EXPECT_TRUE(p.local.empty());
  EXPECT_EQ(p.server->account_id, 77);
  q.account_id.reset();
  // Without an account in the query, the server batch is put under account 1.
  EXPECT_EQ(run(q).server->account_id, 1);
}

TEST_F(Search, MatchingRules) {
  auto& m = s.accounts[1].messages[0];
  m.subject = "Großer ärger mit dem Router";
  m.from = model::Addr::make("Jörg Quist", "jq@example.org");
  m.has_attachments = true;
  // Takes the query by value, so fixing the account does not change the caller's copy. The message
  // has to appear exactly once: a duplicate counts as a failure too.
  auto hits = [&](model::SearchQuery q) {
    q.account_id = 2;
    std::vector<std::int64_t> ids;
    for (const auto& b : run(q).local)
      for (const auto& it : b.items) ids.push_back(it.id);
    return std::count(ids.begin(), ids.end(), m.id) == 1;
  };
  model::SearchQuery q;
  // Case is ignored beyond ASCII as well: the capital umlaut finds the small one.
  q.text = "ÄRGER";
  EXPECT_TRUE(hits(q));
  q.text = "ärger mit";
  EXPECT_TRUE(hits(q));
  // The words have to stand in the given order; having both somewhere in the subject is not
  // enough.
  q.text = "mit ärger";
  EXPECT_FALSE(hits(q));
  q.text = "";
  q.from = "QUIST";  // only in the display name
  EXPECT_TRUE(hits(q));
  // An empty sender filter restricts nothing, just like one that is not set.
  q.from = "";
  EXPECT_TRUE(hits(q));
  q.from.reset();
  // Both date bounds are inclusive: a range of exactly the message's date finds it, and moving
  // either bound by one loses it.
  q.date_from = m.date;
  q.date_to = m.date;
  EXPECT_TRUE(hits(q));
  q.date_from = m.date + 1;
  EXPECT_FALSE(hits(q));
  q.date_from.reset();
  q.date_to = m.date - 1;
  EXPECT_FALSE(hits(q));
  q.date_to.reset();
  // The attachment filter has three states: unset lets everything through, while false asks for
  // messages without attachments.
  q.has_attachments = false;
  EXPECT_FALSE(hits(q));
  q.has_attachments = true;
  q.folder_id = m.folder_id;
  EXPECT_TRUE(hits(q));
  q.folder_id = m.folder_id + 1;
  EXPECT_FALSE(hits(q));
}

// State filters in the text, as the front-end sends them, find exactly the folder's messages of
// that state, and is:unread as many as the folder counts unread.
TEST_F(Search, StateFiltersInTheTextAgreeWithTheFolder) {
  const auto& acct = s.accounts[0];
  const std::int64_t inbox = acct.folders.front().id;
  using M = model::MessageSummary;
  // The pairs also cover a leading minus as negation, another word for flagged, mixed case, and
  // two filters that must both hold.
  const std::vector<std::pair<std::string, std::function<bool(const M&)>>> cases = {
      {"is:unread", [](const M& m) { return !m.read; }},
      {"is:read", [](const M& m) { return m.read; }},
      {"-is:unread", [](const M& m) { return m.read; }},
      {"is:flagged", [](const M& m) { return m.flagged; }},
      {"IS:Starred", [](const M& m) { return m.flagged; }},
      {"has:attachment", [](const M& m) { return m.has_attachments; }},
      {"is:unread has:attachment", [](const M& m) { return !m.read && m.has_attachments; }},
  };
  for (const auto& [text, wanted] : cases) {
    model::SearchQuery q;
    q.text = text;
    q.account_id = acct.account.id;
    q.folder_id = inbox;
    // Above the 521 messages of the account, so that no hit is cut off before the loop below
    // checks it.
    q.limit = 1000;
    std::size_t expected = 0;
    // The condition adds 0 or 1 for each message.
    for (const auto& m : acct.messages) expected += m.folder_id == inbox && wanted(m);
    // With nothing to find, the comparison could succeed without proving anything.
    ASSERT_GT(expected, 0u) << text;
    auto p = run(q);
    ASSERT_FALSE(p.local.empty());
    // The equal total shows that no message is missing, and the loop shows that none of those
    // returned is wrong.
    EXPECT_EQ(p.local.front().total, expected) << text;
    for (const auto& b : p.local)
      for (const auto& m : b.items) EXPECT_TRUE(wanted(m)) << text;
  }
  model::SearchQuery q;
  q.text = "is:unread";
  q.account_id = acct.account.id;
  q.folder_id = inbox;
  auto folders = s.folders_list(acct.account.id);
  ASSERT_TRUE(folders);
  EXPECT_EQ(run(q).local.front().total, folders->front().unread);
  // A phrase sent quoted is found as the words standing together.
  auto& m = s.accounts[0].messages[0];
  m.subject = "Test from the review";
  q = {};
  q.text = "\"from the review\" is:read";
  m.read = true;
  std::size_t found = 0;
  for (const auto& b : run(q).local)
    for (const auto& it : b.items) found += it.id == m.id;
  EXPECT_EQ(found, 1u);
}

// A word of the body only (not of the subject, the sender or the preview) is found, as the store's
// index of fetched bodies finds it; the markup around the text is not searched.
TEST_F(Search, FindsTheTextOfBodies) {
  auto& a = s.accounts[1];
  auto& m = a.messages[0];
  // The subject, preview and sender are overwritten so that a hit on the words below can only come
  // from the rest of the body.
  m.subject = "Router";
  m.preview = "Plain words";
  m.from = model::Addr::make("Jörg Quist", "jq@example.org");
  auto hits = [&](std::string_view text, std::optional<bool> attachments = std::nullopt) {
    model::SearchQuery q;
    q.account_id = a.account.id;
    q.text = text;
    q.has_attachments = attachments;
    q.limit = 1000;
    for (const auto& b : run(q).local)
      for (const auto& it : b.items)
        if (it.id == m.id) return true;
    return false;
  };
  // The same style appears with a visible word and with one from its markup. Style 5, for
  // instance, shows "Thunderbird" in its signature, but has "Courier New" only in a style
  // attribute.
  const struct {
    std::uint8_t style;
    std::string_view text;
    bool found;
  } cases[] = {
      {0, "sent from OUTLOOK", true},
      {0, "wordsection1", false},  // a class name
      {0, "calibri", false},       // a style attribute
      {4, "\u0627\u0644\u062A\u062D\u064A\u0627\u062A", true},
      {5, "thunderbird", true},
      {5, "courier", false},
      {6, "\u3053\u3093\u306B\u3061\u306F", true},
      {1, "earlier message text", true},
      {1, "thunderbird", false},
  };
  for (const auto& c : cases) {
    a.extras[m.id].html_style = c.style;
    // The style is printed as an int because a uint8_t would come out as a character.
    EXPECT_EQ(hits(c.text), c.found) << int(c.style) << " " << c.text;
  }
  // The other conditions still hold for a hit in the body.
  a.extras[m.id].html_style = 5;
  // Asking for the opposite of what the message has must reject it even though its body matches.
  EXPECT_EQ(hits("thunderbird", !m.has_attachments), false);
  EXPECT_EQ(hits("thunderbird", m.has_attachments), true);
  // A body put in place of the generated one is searched instead of it.
  s.html_overrides[{a.account.id, m.id}] = "<p style='color:red'>Quarterly &amp; preliminary</p>";
  // Entities are decoded before matching: the stored &amp; is found by a plain ampersand.
  EXPECT_TRUE(hits("quarterly & PRELIMINARY"));
  EXPECT_FALSE(hits("thunderbird"));
  EXPECT_FALSE(hits("color"));
}

}  // namespace
}  // namespace morvane::demo
