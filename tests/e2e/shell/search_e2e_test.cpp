// search and request_cancel in the real web view over the demo backend: the batches of a search
// reach the page as search://batch, and request_cancel stops them.
#include <chrono>
#include <cstddef>
#include <thread>

#include <gtest/gtest.h>

#include "morvane/commands/search.hpp"
#include "morvane/testing/temp_dir.hpp"
#include "session.hpp"

namespace morvane::e2e {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class Search : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_skip_reason.empty()) GTEST_SKIP() << g_skip_reason;
    session_.emplace(data_.path());
    ASSERT_EQ(session_->failure(), "");
    ASSERT_TRUE(session_->wait_until("document.readyState === 'complete' && window.morvaneBridge", 30s));
    auto listened = session_->execute_async(R"(
      window.__batches = [];
      const cb = morvaneBridge.registerCallback((m) => window.__batches.push(m.payload));
      morvaneBridge.invoke('plugin:event|listen', {event: 'search://batch', target: {kind: 'Any'}, handler: cb})
        .then((id) => done(id), (e) => done(e));
    )");
    ASSERT_TRUE(listened.value.is_number()) << listened.value;
  }

  // Starts the search `id` and, with `cancel`, sends request_cancel right after its answer:
  // [search answer, cancel answer or null].
  json search(int id, bool cancel) {
    auto r = session_->execute_async(R"(
      const [id, cancel] = arguments;
      const query = {request_id: id, text: '', offset: 0, limit: cancel ? 100000 : 200, server: cancel};
      morvaneBridge.invoke('search', {query}).then(async (answer) => {
        const cancelled = cancel ? await morvaneBridge.invoke('request_cancel', {request_id: id}) : null;
        done([answer, cancelled]);
      }, (e) => done(['err', e]));
    )",
                                     json::array({id, cancel}));
    EXPECT_TRUE(r.ok()) << r.error();
    return r.value;
  }
  json batches(int id) {
    return session_->execute("return window.__batches.filter((b) => b.request_id === arguments[0]);", json::array({id}))
        .value;
  }

  morvane::testing::TempDir data_{"morvane-e2e-search"};
  std::optional<ShellSession> session_;
};

TEST_F(Search, BatchesStreamToThePageUntilDone) {
  ASSERT_EQ(search(5, false), json::array({5, nullptr}));
  ASSERT_TRUE(session_->wait_until("window.__batches.some((b) => b.request_id === 5 && b.done)", 20s));
  std::this_thread::sleep_for(300ms);
  json got = batches(5);
  ASSERT_GE(got.size(), 2u) << got;
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i]["type"], "search_batch");
    EXPECT_EQ(got[i]["done"], i + 1 == got.size()) << "done only on the last batch";
    EXPECT_LE(got[i]["items"].size(), 50u);
    if (i + 1 < got.size()) {
      EXPECT_EQ(got[i]["items"].size(), 50u);
    }
  }
  // A finished search is no longer registered.
  auto again = session_->execute_async(
      "morvaneBridge.invoke('request_cancel', {request_id: 5}).then((v) => done(v), (e) => done(['err', e]));");
  EXPECT_EQ(again.value, false);
}

TEST_F(Search, RequestCancelRightAfterTheAnswerStopsTheBatches) {
  const json answers = search(6, true);
  ASSERT_EQ(answers[0], 6) << answers;
  std::this_thread::sleep_for(300ms);
  const json seen = batches(6);
  if (answers[1] == false) {
    // A loaded machine let the whole search finish first: then it ended with its done batch.
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back()["done"], true);
    return;
  }
  ASSERT_EQ(answers[1], true) << answers;
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(batches(6), seen) << "no batch after the cancel settled";
  for (const auto& b : seen) EXPECT_EQ(b["done"], false);
}

// A search that never ends is cancelled while the page is receiving it. The forwarder keeps no
// more than kSearchBatchesInFlight batches on their way to the windows, so after the cancel is
// answered at most those and one already past its check can arrive: a marker event sent after
// the answer comes behind them.
TEST_F(Search, ACancelledEndlessSearchLeavesAtMostTheBatchesOnTheirWay) {
  auto r = session_->execute_async(R"(
    const id = 900;
    const count = () => window.__batches.filter((b) => b.request_id === id).length;
    morvaneBridge.invoke('e2e_search_feed', {request_id: id, batches: 200, items: 50, endless: true}).then(() => {
      const poll = () => {
        if (count() < 20) return setTimeout(poll, 5);
        morvaneBridge.invoke('request_cancel', {request_id: id}).then((cancelled) => {
          const atCancel = count();
          const marker = morvaneBridge.registerCallback(() => done([cancelled, count() - atCancel]), true);
          morvaneBridge.invoke('plugin:event|listen', {event: 'e2e://quiet', handler: marker})
            .then(() => morvaneBridge.invoke('e2e_emit', {name: 'e2e://quiet', json: '{}'}))
            .catch((e) => done(['err', e]));
        }, (e) => done(['err', e]));
      };
      poll();
    }, (e) => done(['err', e]));
  )");
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(r.value.is_array() && r.value.size() == 2) << r.value;
  EXPECT_EQ(r.value[0], true) << r.value;
  ASSERT_TRUE(r.value[1].is_number()) << r.value;
  EXPECT_LE(r.value[1].get<std::size_t>(), commands::kSearchBatchesInFlight + 1)
      << "batches that reached the page after the cancel";
}

}  // namespace
}  // namespace morvane::e2e
