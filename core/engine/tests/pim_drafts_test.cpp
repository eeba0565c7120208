/*
 * Tests a map of event and contact drafts that is kept as one JSON object under the store key
 * "pim_drafts". The JSON tests fix which forms are read, which are refused and with what message,
 * and that written text reads back equal. The store tests change the map through callbacks handed
 * to update_pim_drafts, which loads the map, runs the callback and writes the result; the last
 * test does so from four threads at once.
 */
#include "pim/pim_drafts.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "morvane/store/folders.hpp"

#include "store_fixture.hpp"

namespace morvane::engine {
namespace {

using model::PimDraft;
using model::PimDraftKind;

TEST(PimDraftsJson, ParsedForms) {
  struct Case {
    const char* what;
    const char* text;
    PimDraftMap drafts;
  };
  // The array form goes by position: key, kind, account_id, payload, saved_at. A key repeated in
  // the outer object is accepted and the later draft wins, whereas a field repeated inside one
  // draft is refused, as the next test shows.
  const Case cases[] = {
      {"an empty object", " {} ", {}},
      {"account absent",
       R"({"k":{"key":"k","kind":"event","payload":"{}","saved_at":5}})",
       {{"k", PimDraft{"k", PimDraftKind::Event, std::nullopt, "{}", 5}}}},
      {"account null, names in another order, unknown names skipped",
       R"({"k":{"saved_at":-2,"x":{"y":[1]},"payload":"p","account_id":null,"kind":"contact","key":"k"}})",
       {{"k", PimDraft{"k", PimDraftKind::Contact, std::nullopt, "p", -2}}}},
      {"the array form and the unit-variant kind",
       R"({"a":["a",{"contact":null},3,"p",9]})",
       {{"a", PimDraft{"a", PimDraftKind::Contact, 3, "p", 9}}}},
      {"a repeated member keeps the second",
       R"({"k":{"key":"k","kind":"event","payload":"one","saved_at":1},"k":{"key":"k","kind":"event","payload":"two","saved_at":2}})",
       {{"k", PimDraft{"k", PimDraftKind::Event, std::nullopt, "two", 2}}}},
  };
  for (const auto& c : cases) {
    auto got = parse_pim_drafts(c.text);
    ASSERT_TRUE(got) << c.what << ": " << got.error().to_string();
    EXPECT_EQ(*got, c.drafts) << c.what;
  }
}

TEST(PimDraftsJson, RefusedForms) {
  struct Case {
    const char* what;
    const char* text;
    const char* error;
  };
  // The short array lacks saved_at. Only the object form may leave out account_id; an array needs
  // all five elements, with null for no account.
  const Case cases[] = {
      {"an array instead of an object", "[]", "invalid type: sequence, expected a map"},
      {"an unknown kind", R"({"k":{"key":"k","kind":"task","payload":"","saved_at":1}})",
       "unknown variant `task`, expected `event` or `contact`"},
      {"no saved_at", R"({"k":{"key":"k","kind":"event","payload":""}})", "missing field `saved_at`"},
      {"a field twice", R"({"k":{"key":"k","key":"k","kind":"event","payload":"","saved_at":1}})",
       "duplicate field `key`"},
      {"a short array", R"({"k":["k","event",null,""]})",
       "invalid length 4, expected struct PimDraft with 5 elements"},
      {"a draft that is a string", R"({"k":"x"})", "invalid type: string \"x\", expected struct PimDraft"},
      {"text after the object", R"({}{})", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto got = parse_pim_drafts(c.text);
    ASSERT_FALSE(got) << c.what;
    EXPECT_TRUE(got.error().message.starts_with(c.error)) << c.what << ": " << got.error().message;
  }
}

TEST(PimDraftsJson, SerialisedInKeyOrderAndReadBackUnchanged) {
  EXPECT_EQ(serialize_pim_drafts({}), "{}");
  // "z\"q" is listed first, so text written in the order of this list would fail the comparison
  // below.
  PimDraftMap drafts{
      {"z\"q", PimDraft{"z\"q", PimDraftKind::Contact, 7, "{\"a\":1}\n", 123}},
      {"a", PimDraft{"a", PimDraftKind::Event, std::nullopt, "", -1}},
  };
  const std::string text = serialize_pim_drafts(drafts);
  EXPECT_EQ(text,
            R"({"a":{"key":"a","kind":"event","account_id":null,"payload":"","saved_at":-1},)"
            R"("z\"q":{"key":"z\"q","kind":"contact","account_id":7,"payload":"{\"a\":1}\n","saved_at":123}})");
  auto back = parse_pim_drafts(text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, drafts);
  EXPECT_EQ(collect_pim_drafts(drafts).front().key, "a");
}

class PimDraftsStore : public testing::StoreFixture {};

TEST_F(PimDraftsStore, UpdatesReadChangeAndWriteInOneJob) {
  auto load = [&] { return load_pim_drafts(*store_).value(); };
  EXPECT_TRUE(load().empty());
  ASSERT_TRUE(store::kv_set(*store_, "pim_drafts", "not json"));
  EXPECT_TRUE(load().empty());
  // The stored text is still "not json" here. The update does not fail on it but hands the
  // callback an empty map, and its result replaces the damaged text.
  ASSERT_TRUE(update_pim_drafts(*store_, [](PimDraftMap& m) {
    EXPECT_TRUE(m.empty()) << "a damaged text reads as no drafts";
    m["k"] = PimDraft{"k", PimDraftKind::Event, 1, "p", 10};
  }));
  ASSERT_TRUE(update_pim_drafts(*store_, [](PimDraftMap& m) {
    m["j"] = PimDraft{"j", PimDraftKind::Contact, std::nullopt, "q", 11};
  }));
  EXPECT_EQ(load().size(), 2u);
  ASSERT_TRUE(update_pim_drafts(*store_, [](PimDraftMap& m) { m.erase("k"); }));
  // The exact text shows that the erased draft has left the store and that the untouched one was
  // written back whole.
  EXPECT_EQ(store::kv_get(*store_, "pim_drafts").value(),
            R"({"j":{"key":"j","kind":"contact","account_id":null,"payload":"q","saved_at":11}})");
}

TEST_F(PimDraftsStore, ConcurrentUpdatesKeepEveryDraft) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the thread runs.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        const std::string key = std::to_string(t) + "-" + std::to_string(i);
        // key and i are captured by reference, so the callback must have finished by the time
        // update_pim_drafts returns.
        ASSERT_TRUE(update_pim_drafts(*store_, [&](PimDraftMap& m) {
          m[key] = PimDraft{key, PimDraftKind::Event, std::nullopt, "", i};
        }));
      }
    });
  }
  for (auto& th : threads) th.join();
  // Four threads with ten distinct keys each, "0-0" to "3-9", give 40 drafts; an update that
  // overwrote another's would leave fewer.
  EXPECT_EQ(load_pim_drafts(*store_).value().size(), 40u);
}

}  // namespace
}  // namespace morvane::engine
