/*
 * Pins the JSON text of a queue of flag changes and deletions, and how that queue behaves in the
 * store under the key "pending_ops". The JSON tests run tables through the writer and the parser
 * without a store. The PendingOpsStore tests write raw text with put and read it back with stored,
 * so damaged queues can be tried too. Both halves rest on equality of operations: it compares
 * parsed queues and decides which entries a removal takes. The race at the end runs an appender
 * thread against removals, with a choice of functions for the two sides.
 */
#include "activesync/pending_ops.hpp"

#include <atomic>
#include <ostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "morvane/store/folders.hpp"

#include "record_utils.hpp"
#include "store_fixture.hpp"

namespace morvane::engine {

// Failures print the stored form of an operation.
void PrintTo(const PendingFlags& op, std::ostream* os) { *os << write_pending_ops(std::vector<PendingOp>{op}); }
// The writer takes a whole queue, so the operation is wrapped in a vector of one and prints inside
// square brackets.
void PrintTo(const PendingDelete& op, std::ostream* os) { *os << write_pending_ops(std::vector<PendingOp>{op}); }

namespace {

// A nullopt for read or flagged is a value the operation does not carry; the written form shows it
// as null.
PendingOp flags(std::int64_t folder, std::string id, std::optional<bool> read,
                std::optional<bool> flagged) {
  return PendingFlags{folder, std::move(id), read, flagged};
}
PendingOp del(std::int64_t folder, std::string id) { return PendingDelete{folder, std::move(id)}; }

TEST(PendingOpsJson, WrittenFormIsExact) {
  struct Case {
    const char* what;
    std::vector<PendingOp> ops;
    const char* text;
  };
  const Case cases[] = {
      {"empty queue", {}, "[]"},
      {"flags with one absent", {flags(3, "a", true, std::nullopt)},
       R"([{"Flags":{"folder":3,"server_id":"a","read":true,"flagged":null}}])"},
      {"delete then flags, negative folder and escapes",
       {del(-1, "x\"y"), flags(7, "b", false, true)},
       R"([{"Delete":{"folder":-1,"server_id":"x\"y"}},{"Flags":{"folder":7,"server_id":"b","read":false,"flagged":true}}])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write_pending_ops(c.ops), c.text) << c.what;
    // The expected text, not the written one, is parsed, so the parser is held to the exact form
    // even when the writer has gone wrong.
    auto back = parse_pending_ops(c.text);
    ASSERT_TRUE(back) << c.what << ": " << back.error().to_string();
    EXPECT_EQ(*back, c.ops) << c.what;
  }
}

TEST(PendingOpsJson, AcceptedForms) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<PendingOp> ops;
  };
  // The last row has three levels outside the repeated brackets: the queue's array, the variant's
  // object and its body. With 124 more that makes 127, all inside a key that is skipped, so
  // skipped values count towards the depth too.
  const std::vector<Case> cases = {
      {"white space between tokens", " [ { \"Delete\" : { \"server_id\" : \"a\" , \"folder\" : 2 } } ]\n",
       {del(2, "a")}},
      {"flags without read and flagged", R"([{"Flags":{"folder":1,"server_id":"s"}}])",
       {flags(1, "s", std::nullopt, std::nullopt)}},
      {"unknown keys are skipped", R"([{"Flags":{"x":[1,{"y":2}],"folder":1,"server_id":"s","read":null}}])",
       {flags(1, "s", std::nullopt, std::nullopt)}},
      {"array forms", R"([{"Flags":[4,"m",true,null]},{"Delete":[5,"n"]}])",
       {flags(4, "m", true, std::nullopt), del(5, "n")}},
      {"nesting of 127 levels", "[{\"Delete\":{\"folder\":1,\"server_id\":\"s\",\"deep\":" +
                                    std::string(124, '[') + std::string(124, ']') + "}}]",
       {del(1, "s")}},
  };
  for (const auto& c : cases) {
    auto got = parse_pending_ops(c.text);
    ASSERT_TRUE(got) << c.what << ": " << got.error().to_string();
    EXPECT_EQ(*got, c.ops) << c.what;
  }
}

TEST(PendingOpsJson, RefusedForms) {
  struct Case {
    const char* what;
    std::string text;
    const char* error;  // the start of the reader's message
  };
  // The two three-element arrays fail differently: Flags needs four elements and reports the
  // length 3, while Delete is complete after two and meets a third it did not expect. The last row
  // is 3 + 126 = 129 levels deep; neither table tries 128.
  const std::vector<Case> cases = {
      {"an object at the top", R"({"Flags":{}})", "invalid type: map, expected a sequence"},
      {"another variant", R"([{"Move":{"folder":1,"server_id":"s"}}])",
       "unknown variant `Move`, expected `Flags` or `Delete`"},
      {"a bare variant name", R"(["Flags"])",
       "invalid type: unit variant, expected struct variant PendingOp::Flags"},
      {"a number for an element", "[5]", "invalid type: integer `5`, expected variant identifier"},
      {"a three-element Flags array", R"([{"Flags":[1,"s",true]}])",
       "invalid length 3, expected struct variant PendingOp::Flags with 4 elements"},
      {"a three-element Delete array", R"([{"Delete":[1,"s",true]}])", "trailing characters"},
      {"a field twice", R"([{"Delete":{"folder":1,"folder":2,"server_id":"s"}}])",
       "duplicate field `folder`"},
      {"no server id", R"([{"Delete":{"folder":1}}])", "missing field `server_id`"},
      {"a text folder", R"([{"Delete":{"folder":"1","server_id":"s"}}])", "invalid type: string \"1\", expected i64"},
      {"two variants in one object", R"([{"Delete":[1,"s"],"Flags":[1,"s",null,null]}])",
       "invalid value: map, expected map with a single key"},
      {"a variant body of the wrong kind", R"([{"Delete":true}])",
       "invalid type: boolean `true`, expected struct variant PendingOp::Delete"},
      {"text after the array", R"([] x)", "trailing characters"},
      {"nesting of 129 levels",
       "[{\"Delete\":{\"folder\":1,\"server_id\":\"s\",\"deep\":" + std::string(126, '[') +
           std::string(126, ']') + "}}]",
       "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    auto got = parse_pending_ops(c.text);
    ASSERT_FALSE(got) << c.what;
    // Only the start is compared, so whatever the reader puts after these words may change without
    // breaking the test.
    EXPECT_TRUE(got.error().message.starts_with(c.error)) << c.what << ": " << got.error().message;
  }
}

class PendingOpsStore : public testing::StoreFixture {
 protected:
  // Goes round the writer, so a test can store text that write_pending_ops would not produce.
  void put(std::string text) { ASSERT_TRUE(store::kv_set(*store_, "pending_ops", std::move(text))); }
  // Gives the raw text, which tells a damaged queue from an empty one; load_pending_ops returns an
  // empty queue for both.
  std::optional<std::string> stored() { return store::kv_get(*store_, "pending_ops").value(); }
};

TEST_F(PendingOpsStore, LoadingGivesAnEmptyQueueForEverythingThatIsNotAQueue) {
  EXPECT_TRUE(load_pending_ops(*store_).empty()) << "no key";
  // The fourth text has a valid Delete after a Flags array that is one element short: a single bad
  // entry empties the whole result, and the good one is not rescued.
  for (const char* text : {"", "[]", "{}", R"([{"Flags":[1,"s",true]},{"Delete":[1,"t"]}])", "[{"}) {
    put(text);
    EXPECT_TRUE(load_pending_ops(*store_).empty()) << text;
  }
}

TEST_F(PendingOpsStore, SaveReplacesAndQueueAppendsInOrder) {
  // Saving an empty queue writes "[]" and does not remove the key.
  ASSERT_TRUE(save_pending_ops(*store_, std::vector<PendingOp>{}));
  EXPECT_EQ(stored(), "[]");
  ASSERT_TRUE(queue_pending_ops(*store_, {del(1, "a"), flags(1, "b", true, std::nullopt)}));
  ASSERT_TRUE(queue_pending_ops(*store_, {del(2, "c")}));
  EXPECT_EQ(load_pending_ops(*store_),
            (std::vector<PendingOp>{del(1, "a"), flags(1, "b", true, std::nullopt), del(2, "c")}));
  ASSERT_TRUE(save_pending_ops(*store_, std::vector<PendingOp>{del(9, "z")}));
  EXPECT_EQ(load_pending_ops(*store_), std::vector<PendingOp>{del(9, "z")});
}

TEST_F(PendingOpsStore, ADamagedQueueIsReplacedByAnAppendAndLeftByARemoval) {
  put("[{\"Delete\":[1,");
  // The removal reports success although it changes nothing, so a caller cannot learn from the
  // result that the queue was unreadable.
  ASSERT_TRUE(remove_sent_pending_ops(*store_, {del(1, "a")}));
  EXPECT_EQ(stored(), "[{\"Delete\":[1,") << "a removal must not wipe a queue it cannot read";
  // The append starts from an empty queue, so afterwards the damaged text is gone and only the new
  // entry is stored.
  ASSERT_TRUE(queue_pending_ops(*store_, {del(2, "b")}));
  EXPECT_EQ(stored(), R"([{"Delete":{"folder":2,"server_id":"b"}}])");
}

TEST_F(PendingOpsStore, ARemovalTakesOnlyEntriesEqualToSentOnes) {
  // The first two entries differ only in flagged, nullopt against false, and the two deletions
  // only in their folder. A removal that matched on folder and server id alone would take the
  // first three together, losing a flag change that was not sent.
  ASSERT_TRUE(queue_pending_ops(*store_, {flags(1, "a", true, std::nullopt), flags(1, "a", true, false),
                                          del(1, "a"), del(2, "a")}));
  ASSERT_TRUE(remove_sent_pending_ops(*store_, {flags(1, "a", true, std::nullopt), del(2, "a")}));
  EXPECT_EQ(load_pending_ops(*store_),
            (std::vector<PendingOp>{flags(1, "a", true, false), del(1, "a")}));
}

// The folder synchronisation's removals and the flag operations' appends, racing. With one
// writer job each, nothing is lost; with separate read, change and write calls (the naive pair
// below, kept to show the fault: run with --gtest_also_run_disabled_tests) appends vanish.
struct QueueFunctions {
  // Both pairs share these signatures, so race can run the same schedule over either.
  model::Result<void> (*append)(store::Store&, std::vector<PendingOp>);
  model::Result<void> (*remove)(store::Store&, std::vector<PendingOp>);
};

// Another writer can get in between the load and the save, and the save then puts back a stale
// queue. Say the queue is [A]: a removal of A loads it, an append stores [A, B], and the removal
// saves [], so B is lost.
model::Result<void> naive_append(store::Store& s, std::vector<PendingOp> ops) {
  auto queue = load_pending_ops(s);
  queue.insert(queue.end(), ops.begin(), ops.end());
  return save_pending_ops(s, queue);
}
model::Result<void> naive_remove(store::Store& s, std::vector<PendingOp> sent) {
  auto queue = load_pending_ops(s);
  retain_pending_ops<PendingOp>(queue, sent);
  return save_pending_ops(s, queue);
}

// Folder 1 holds entries that must survive and folder 2 those that count as sent. Each append adds
// one of both, so every removal has to rewrite a queue that also holds entries to keep.
void race(store::Store& s, QueueFunctions fns) {
  constexpr int kAppends = 50;
  std::atomic<bool> done{false};
  std::thread appender([&] {
    for (int i = 0; i < kAppends; ++i) {
      ASSERT_TRUE(fns.append(s, {del(1, "keep" + std::to_string(i)), del(2, "send" + std::to_string(i))}));
    }
    done = true;
  });
  // The queue is read before the removal and outside its job, so entries may arrive in between.
  // They are not in sent and must stay.
  auto remove_sent = [&] {
    std::vector<PendingOp> sent;
    for (const auto& op : load_pending_ops(s)) {
      if (pending_op_folder(op) == 2) sent.push_back(op);
    }
    ASSERT_TRUE(fns.remove(s, sent));
  };
  while (!done) remove_sent();
  appender.join();
  // The loop may have taken its last snapshot before the final append, so one more removal, after
  // the join, clears what is left of folder 2.
  remove_sent();
  // With a single appender the order is fixed as well: keep0 to keep49, and nothing from folder 2.
  std::vector<PendingOp> want;
  for (int i = 0; i < kAppends; ++i) want.push_back(del(1, "keep" + std::to_string(i)));
  EXPECT_EQ(load_pending_ops(s), want);
}

TEST_F(PendingOpsStore, AppendsRacingRemovalsLoseNothing) {
  race(*store_, {&queue_pending_ops, &remove_sent_pending_ops});
}

TEST_F(PendingOpsStore, DISABLED_NaiveReadModifyWriteLosesAppends) {
  race(*store_, {&naive_append, &naive_remove});
}

}  // namespace
}  // namespace morvane::engine
