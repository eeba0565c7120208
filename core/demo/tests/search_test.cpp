#include <gtest/gtest.h>

#include "morvane/demo/mock_state.hpp"

namespace morvane::demo {
namespace {

struct Search : ::testing::Test {
  MockState s = MockState::generate(0.02);  // 521 + 53 messages
  SearchPlan run(model::SearchQuery q) { return plan_search(q, s.search_groups(q)); }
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
    EXPECT_EQ(b.account_id, i < 4 ? 1 : 2);
    EXPECT_EQ(b.total, i < 4 ? 521u : 53u);
    EXPECT_EQ(b.done, i == p.local.size() - 1);
    for (std::size_t k = 1; k < b.items.size(); ++k) EXPECT_GE(b.items[k - 1].date, b.items[k].date);
  }
  EXPECT_FALSE(p.server);
}

TEST_F(Search, LimitOffsetAndServer) {
  model::SearchQuery q;
  q.limit = 1;
  EXPECT_EQ(sizes(run(q)), (std::vector<std::size_t>{1, 1}));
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
  for (const auto& b : p.local) EXPECT_FALSE(b.done);
  ASSERT_TRUE(p.server);
  EXPECT_EQ(p.server->source, model::SearchSource::Server);
  EXPECT_EQ(p.server->account_id, 2);
  EXPECT_FALSE(p.server->total);
  EXPECT_TRUE(p.server->items.empty());
  EXPECT_TRUE(p.server->done);
  q.account_id = 77;
  p = run(q);
  EXPECT_TRUE(p.local.empty());
  EXPECT_EQ(p.server->account_id, 77);
  q.account_id.reset();
  EXPECT_EQ(run(q).server->account_id, 1);
}

TEST_F(Search, MatchingRules) {
  auto& m = s.accounts[1].messages[0];
  m.subject = "Großer ärger mit dem Router";
  m.from = model::Addr::make("Jörg Quist", "jq@example.org");
  m.has_attachments = true;
  auto hits = [&](model::SearchQuery q) {
    q.account_id = 2;
    std::vector<std::int64_t> ids;
    for (const auto& b : run(q).local)
      for (const auto& it : b.items) ids.push_back(it.id);
    return std::count(ids.begin(), ids.end(), m.id) == 1;
  };
  model::SearchQuery q;
  q.text = "ÄRGER";
  EXPECT_TRUE(hits(q));
  q.text = "ärger mit";
  EXPECT_TRUE(hits(q));
  q.text = "mit ärger";
  EXPECT_FALSE(hits(q));
  q.text = "";
  q.from = "QUIST";  // only in the display name
  EXPECT_TRUE(hits(q));
  q.from = "";
  EXPECT_TRUE(hits(q));
  q.from.reset();
  q.date_from = m.date;
  q.date_to = m.date;
  EXPECT_TRUE(hits(q));
  q.date_from = m.date + 1;
  EXPECT_FALSE(hits(q));
  q.date_from.reset();
  q.date_to = m.date - 1;
  EXPECT_FALSE(hits(q));
  q.date_to.reset();
  q.has_attachments = false;
  EXPECT_FALSE(hits(q));
  q.has_attachments = true;
  q.folder_id = m.folder_id;
  EXPECT_TRUE(hits(q));
  q.folder_id = m.folder_id + 1;
  EXPECT_FALSE(hits(q));
}

}  // namespace
}  // namespace morvane::demo
