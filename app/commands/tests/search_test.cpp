// search and request_cancel over a scripted stream: what reaches the windows, when forwarding
// stops, and how request ids are kept per window.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "harness.hpp"
#include "morvane/backend/core_event.hpp"
#include "morvane/commands/search.hpp"

namespace morvane::commands::testing {
namespace {

// The two items carry fixed ids, so two batches made with the same arguments serialise alike and
// can be compared as text.
model::SearchBatch batch(std::uint64_t id, bool done, std::int64_t account = 1) {
  model::SearchBatch b;
  b.request_id = id;
  b.account_id = account;
  b.done = done;
  b.items.resize(2);
  b.items[0].id = 10;
  b.items[1].id = 11;
  return b;
}

// Goes through the backend's own serialiser, so these comparisons test the forwarding; the shape
// of the JSON is pinned separately in PayloadIsTheSearchBatchEvent.
std::string event_json(model::SearchBatch b) { return backend::to_json(backend::CoreEvent{std::move(b)}); }

std::string query(std::uint64_t id) {
  return R"({"query":{"request_id":)" + std::to_string(id) + R"(,"text":"x","offset":0,"limit":50}})";
}

struct Search : ::testing::Test {
  Harness h;
  std::vector<std::pair<std::string, std::string>> events;
  // The producing ends of the searches started, in order, with their streams' tokens.
  std::vector<runtime::ChannelSender<model::SearchBatch>> producers;
  std::vector<runtime::CancellationToken> search_tokens;

  Search() {
    h.state->emit = [this](std::string_view name, std::string json) { events.emplace_back(name, std::move(json)); };
    // Replaces the fake's default answer with a real stream whose sending end stays with the test,
    // which then decides when batches arrive and when the stream ends.
    h.fake->then_search = [this](model::SearchQuery q) -> model::Result<SearchStream> {
      auto [tx, stream] = backend::make_search_stream(q.request_id);
      producers.push_back(std::move(tx));
      // Copied before the stream is moved out, so that tests can still see whether the search was
      // stopped.
      search_tokens.push_back(stream.token);
      // A structured binding is not moved implicitly on return, so the move has to be written out.
      return std::move(stream);
    };
  }

  std::string started(std::uint64_t id, std::string window = "main") {
    auto r = h.start("search", query(id), std::move(window));
    // poll() and not run(): the forwarder goes on waiting for batches after the answer, and run()
    // would wait with it.
    h.poll();
    return *r ? show(**r) : "unanswered";
  }
  std::string cancel(std::uint64_t id, std::string window = "main") {
    auto r = h.start("request_cancel", R"({"request_id":)" + std::to_string(id) + "}", std::move(window));
    h.poll();
    return *r ? show(**r) : "unanswered";
  }
  // The index counts searches in the order they were started, and at() throws if there was none.
  // The poll lets the forwarder pass the batch on before the caller looks at the events.
  void send(std::size_t search, model::SearchBatch b) {
    ASSERT_TRUE(producers.at(search).try_send(std::move(b)));
    h.poll();
  }
};

TEST_F(Search, ForwardsUntilDoneOrTheStreamEndsThenReleasesTheId) {
  struct Case {
    const char* what;
    std::vector<bool> done;  // the batches sent, by their done flag
    bool close;              // the producer goes after them
    // How many of the sent batches reach the windows. The done batch itself counts: of {false,
    // true, false} two arrive and the third does not.
    std::size_t emitted;
  };
  const Case cases[] = {
      {"done on the second of three", {false, true, false}, false, 2},
      {"closed without done", {false, false}, true, 2},
      {"done on the only batch", {true}, false, 1},
      {"closed at once", {}, true, 0},
  };
  std::uint64_t id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    events.clear();
    // A new id for each case, so an entry left behind by one cannot be mistaken for the next
    // one's.
    ++id;
    ASSERT_EQ(started(id), "ok " + std::to_string(id));
    // The producers of earlier cases stay in the vector, so this case's is the last.
    const std::size_t s = producers.size() - 1;
    std::vector<std::string> want;
    for (bool done : c.done) {
      // A producer may find the channel closed once the forwarder has stopped.
      (void)producers[s].try_send(batch(id, done));
      h.poll();
      // Collects the first c.emitted batches as the expected events; what is sent after that must
      // not appear.
      if (want.size() < c.emitted) want.push_back(event_json(batch(id, done)));
    }
    // The sender is moved into a local that dies at once, which closes the stream while its slot
    // stays in the vector.
    if (c.close) {
      { auto gone = std::move(producers[s]); }
      h.poll();
    }
    std::vector<std::string> got;
    for (auto& [name, json] : events) {
      EXPECT_EQ(name, "search://batch");
      got.push_back(json);
    }
    EXPECT_EQ(got, want);
    // Holds for a stream that ended by itself as well as for a done batch: the forwarder fires the
    // token whichever way it finishes.
    EXPECT_TRUE(search_tokens[s].is_cancelled()) << "the backend's search is stopped";
    EXPECT_EQ(h.state->requests->size(), 0u);
    EXPECT_EQ(cancel(id), "ok false");
  }
}

TEST_F(Search, PayloadIsTheSearchBatchEvent) {
  ASSERT_EQ(started(7), "ok 7");
  auto b = batch(7, true, 3);
  b.total = 2;
  send(0, b);
  ASSERT_EQ(events.size(), 1u);
  // rfind with position 0 matches at the very start or not at all, so this tests the beginning of
  // the payload: the type first, then the request id.
  EXPECT_EQ(events[0].second.rfind(R"({"type":"search_batch","request_id":7,)", 0), 0u) << events[0].second;
  EXPECT_EQ(events[0].second, event_json(b));
}

// The exception must be caught for each batch: if it ended the forwarder, the second batch, which
// carries done, would never arrive.
TEST_F(Search, AFailedEmitLosesOnlyThatBatch) {
  int calls = 0;
  h.state->emit = [&](std::string_view name, std::string json) {
    if (++calls == 1) throw std::runtime_error("window gone");
    events.emplace_back(name, std::move(json));
  };
  ASSERT_EQ(started(7), "ok 7");
  send(0, batch(7, false));
  send(0, batch(7, true));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].second, event_json(batch(7, true)));
}

TEST_F(Search, CancelRightAfterTheAnswerStopsForwarding) {
  auto r = h.start("search", query(7));
  // Both calls are queued before anything runs, so the cancel comes straight after the search's
  // answer. It finds the id, which must therefore be registered by the time the search has
  // answered.
  auto c = h.start("request_cancel", R"({"request_id":7})");
  h.poll();
  ASSERT_TRUE(*r && *c);
  EXPECT_EQ(show(**r), "ok 7");
  EXPECT_EQ(show(**c), "ok true");
  // The forwarder may not have taken the stream yet; either way nothing reaches the windows.
  (void)producers[0].try_send(batch(7, false));
  h.poll();
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(search_tokens[0].is_cancelled());
  EXPECT_EQ(h.state->requests->size(), 0u);
  EXPECT_EQ(cancel(7), "ok false");
}

TEST_F(Search, CancelWhileForwardingStopsTheProducer) {
  ASSERT_EQ(started(7), "ok 7");
  send(0, batch(7, false));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(cancel(7), "ok true");
  // A cancel closes the channel from the receiving end, so a producer that never looks at its
  // token still learns of it from the failed send.
  EXPECT_FALSE(producers[0].try_send(batch(7, true)));
  h.poll();
  EXPECT_EQ(events.size(), 1u);
  EXPECT_TRUE(search_tokens[0].is_cancelled());
  EXPECT_TRUE(producers[0].is_closed());
}

// With the windows slower than the search, no more than kSearchBatchesInFlight batches are on
// their way at once, so a cancel leaves nothing queued behind it.
TEST_F(Search, KeepsPaceWithTheWindowsAndACancelLeavesNothingQueued) {
  std::vector<std::function<void()>> deliveries;
  // Keeps the callbacks instead of running them, as if the windows had not taken in a single batch
  // yet.
  h.state->after_delivery = [&](std::function<void()> then) { deliveries.push_back(std::move(then)); };
  ASSERT_EQ(started(7), "ok 7");
  // Six batches more than may be under way are queued before the forwarder runs, so it is the
  // limit that stops it and not a lack of batches.
  for (std::size_t i = 0; i < kSearchBatchesInFlight + 6; ++i) ASSERT_TRUE(producers[0].try_send(batch(7, false)));
  h.poll();
  EXPECT_EQ(events.size(), kSearchBatchesInFlight);
  ASSERT_EQ(deliveries.size(), kSearchBatchesInFlight);
  // Two deliveries are reported, so the count rises by exactly two.
  deliveries[0]();
  deliveries[1]();
  h.poll();
  EXPECT_EQ(events.size(), kSearchBatchesInFlight + 2) << "each delivery lets one more batch go";
  EXPECT_EQ(cancel(7), "ok true");
  // Runs every stored callback after the cancel, the first two for a second time; none of them may
  // bring out another batch.
  for (auto& d : deliveries) d();
  h.poll();
  EXPECT_EQ(events.size(), kSearchBatchesInFlight + 2);
  EXPECT_TRUE(search_tokens[0].is_cancelled());
  EXPECT_EQ(h.state->requests->size(), 0u);
}

TEST_F(Search, CancelAfterDoneAnswersFalse) {
  ASSERT_EQ(started(7), "ok 7");
  send(0, batch(7, true));
  // The producer is still open here: the done batch alone ends the request and frees its id.
  EXPECT_EQ(cancel(7), "ok false");
}

TEST_F(Search, ASecondSearchUnderTheIdReplacesTheFirstAndKeepsItsEntry) {
  ASSERT_EQ(started(7), "ok 7");
  ASSERT_EQ(started(7), "ok 7");
  EXPECT_TRUE(search_tokens[0].is_cancelled());
  EXPECT_FALSE(search_tokens[1].is_cancelled());
  // The first search winds down after the second has registered, and must not take the newer entry
  // with it. The later cancel answering true confirms that it is still there.
  EXPECT_EQ(h.state->requests->size(), 1u);
  send(1, batch(7, false));
  EXPECT_EQ(events.size(), 1u);
  EXPECT_EQ(cancel(7), "ok true");
  EXPECT_TRUE(search_tokens[1].is_cancelled());
}

TEST_F(Search, RequestIdsArePerWindow) {
  ASSERT_EQ(started(7, "main"), "ok 7");
  ASSERT_EQ(started(7, "compose"), "ok 7");
  EXPECT_FALSE(search_tokens[0].is_cancelled()) << "another window's search under the same id";
  EXPECT_EQ(cancel(7, "other"), "ok false");
  EXPECT_EQ(cancel(7, "compose"), "ok true");
  EXPECT_FALSE(search_tokens[0].is_cancelled());
  // The search in main still forwards after its namesake in compose was cancelled.
  send(0, batch(7, true));
  EXPECT_EQ(events.size(), 1u);
}

// A search that fails has no stream to forward, so its id must not stay behind for a later cancel
// to find.
TEST_F(Search, AFailingSearchAnswersItsErrorAndRegistersNothing) {
  h.fake->then_search = [](model::SearchQuery) -> model::Result<SearchStream> {
    return model::fail(model::ErrorKind::Io, "index unavailable");
  };
  EXPECT_EQ(started(7), R"(err {"kind":"io","message":"index unavailable"})");
  EXPECT_EQ(h.state->requests->size(), 0u);
  EXPECT_EQ(cancel(7), "ok false");
  EXPECT_TRUE(events.empty());
}

TEST_F(Search, RejectedArguments) {
  struct Case {
    const char* command;
    const char* body;
    const char* reason;
  };
  // The id must be a non-negative whole number. A null counts as a bad value here, while an empty
  // body is reported as a missing key; for search, the fields missing inside the query are named.
  const Case cases[] = {
      {"request_cancel", R"({"request_id":-1})", "invalid args `request_id` for command `request_cancel`"},
      {"request_cancel", R"({"request_id":1.5})", "invalid args `request_id` for command `request_cancel`"},
      {"request_cancel", R"({"request_id":"7"})", "invalid args `request_id` for command `request_cancel`"},
      {"request_cancel", R"({"request_id":null})", "invalid args `request_id` for command `request_cancel`"},
      {"request_cancel", R"({})", "command request_cancel missing required key request_id"},
      {"search", R"({})", "command search missing required key query"},
      {"search", R"({"query":{"text":"x","offset":0,"limit":5}})", "missing field `request_id`"},
      {"search", R"({"query":{"request_id":3,"offset":0,"limit":5}})", "missing field `text`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // call() can run the context to its end here because no search gets started, so no forwarder
    // is left waiting.
    std::string got = h.call(c.command, c.body);
    EXPECT_EQ(got.rfind("err ", 0), 0u) << got;
    EXPECT_NE(got.find(c.reason), std::string::npos) << got;
  }
  EXPECT_TRUE(h.fake->recorded().empty());
  EXPECT_EQ(h.state->requests->size(), 0u);
}

}  // namespace
}  // namespace morvane::commands::testing
