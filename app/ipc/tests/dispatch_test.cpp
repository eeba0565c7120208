/*
 * Checks that dispatch_command takes a call by name to the handler slot of the matching Command,
 * and that it turns down names, slots and run times it cannot serve. The handlers from
 * recording_table append to the shared g_ran, so a test clears that list before it counts what
 * ran. Tasks pass through a Spawn callback that runs them at once or queues them, which shows when
 * a handler gets its call. The last test covers Resolver on its own.
 */
#include "morvane/ipc/dispatch.hpp"

#include <gtest/gtest.h>

#include <set>
#include <utility>
#include <vector>

namespace morvane::ipc {
namespace {

// Which slot ran, and with which call.
std::vector<std::pair<std::size_t, std::string>> g_ran;

template <std::size_t I>
void record(Invoke inv) {
  g_ran.emplace_back(I, inv.command);
  // Calls built by call() carry a default-constructed Resolver, so resolve has to work with no
  // callback set.
  inv.resolver.resolve("null");
}

// Expands to record<0>, record<1> and so on up to kCommandCount - 1, so the number a handler logs
// equals its position in the table.
HandlerTable recording_table() {
  return []<std::size_t... I>(std::index_sequence<I...>) { return HandlerTable{&record<I>...}; }
  (std::make_index_sequence<kCommandCount>{});
}

// Runs spawned tasks at once, in order.
Spawn inline_spawn() {
  // The task finishes before dispatch_command returns, so g_ran can be read straight after the
  // call.
  return [](std::function<void()> task) { task(); };
}

Invoke call(std::string name) {
  Invoke inv;
  inv.window_label = "main";
  inv.command = std::move(name);
  inv.body = Value::object();
  return inv;
}

TEST(Dispatch, EveryNameReachesItsOwnSlot) {
  auto table = recording_table();
  std::set<std::string_view> names;
  std::size_t per_len[21] = {};
  for (std::size_t i = 0; i < kCommandCount; ++i) {
    auto name = command_name(static_cast<Command>(i));
    names.insert(name);
    // Guards the index into per_len, whose last place is 20: ASSERT leaves the test before the
    // increment could write past the array.
    ASSERT_LE(name.size(), 20u);
    ++per_len[name.size()];
    g_ran.clear();
    ASSERT_TRUE(dispatch_command(call(std::string(name)), table, inline_spawn())) << name;
    ASSERT_EQ(g_ran.size(), 1u);
    EXPECT_EQ(g_ran[0].first, i) << name;
    EXPECT_EQ(g_ran[0].second, name);
  }
  // The set drops duplicates, so equal counts mean that no two commands share a name.
  EXPECT_EQ(names.size(), kCommandCount);
  // Indexed by name length: want[8] is 1 for sync_now and want[19] is 1 for compose_stage_bytes.
  // The entries add up to 63, so adding a command, or renaming one to another length, means
  // changing this table.
  const std::size_t want[21] = {0, 0, 0, 0, 0, 0, 1, 0, 1, 3, 1, 7, 15, 9, 11, 8, 2, 1, 2, 1, 1};
  for (std::size_t l = 0; l <= 20; ++l) EXPECT_EQ(per_len[l], want[l]) << "length " << l;
}

TEST(Dispatch, NearMissesAreNotFound) {
  auto table = recording_table();
  g_ran.clear();
  const char* misses[] = {"SYNC_NOW",
                          "sync_now ",
                          " sync_now",
                          "Sync_now",
                          "",
                          "searc",
                          "syncnow",
                          "draft_detacH",
                          "settings_gex",
                          "attachment_opem",
                          "update_check_now_",
                          "remote_content_allox",
                          "compose_stage_bytez",
                          "remote_content_allow_",
                          "messages_pagf",
                          "sync_no\xc3\xa9"};
  for (const char* name : misses) {
    bool answered = false;
    Invoke inv = call(name);
    inv.resolver = Resolver([&](Reply) { answered = true; });
    EXPECT_FALSE(dispatch_command(std::move(inv), table, inline_spawn())) << name;
    // dispatch_command only returns false for a refused call; it does not answer the resolver
    // itself.
    EXPECT_FALSE(answered);
    EXPECT_FALSE(match_command(name).has_value()) << name;
  }
  EXPECT_TRUE(g_ran.empty());
  EXPECT_EQ(not_found_json("SYNC_NOW"), R"("Command SYNC_NOW not found")");
  EXPECT_EQ(not_found_json("a\"b"), R"("Command a\"b not found")");
  // A name holding a NUL byte is compared whole.
  EXPECT_FALSE(match_command(std::string_view("sync_now\0", 9)).has_value());
  // Eight bytes, as many as sync_now, so the length alone cannot rule it out; the NUL stands where
  // the underscore should be.
  EXPECT_FALSE(match_command(std::string_view("sync\0now", 8)).has_value());
}

TEST(Dispatch, SiblingsWithSharedPrefixesAreToldApart) {
  // Apart from update_check_now, the names come in groups of equal length, so telling them apart
  // takes their letters: draft_detach and draft_delete first differ at index 8.
  const std::pair<const char*, Command> cases[] = {
      {"draft_detach", Command::draft_detach},
      {"draft_delete", Command::draft_delete},
      {"settings_get", Command::settings_get},
      {"settings_set", Command::settings_set},
      {"contact_create", Command::contact_create},
      {"contact_update", Command::contact_update},
      {"contact_delete", Command::contact_delete},
      {"messages_page", Command::messages_page},
      {"messages_move", Command::messages_move},
      {"messages_junk", Command::messages_junk},
      {"attachment_save", Command::attachment_save},
      {"attachment_path", Command::attachment_path},
      {"attachment_open", Command::attachment_open},
      {"update_check_now", Command::update_check_now},
  };
  for (auto [name, cmd] : cases) {
    auto m = match_command(name);
    ASSERT_TRUE(m.has_value()) << name;
    EXPECT_EQ(*m, cmd) << name;
  }
}

TEST(Dispatch, EmptySlotOrNoRunTimeIsNotFound) {
  HandlerTable empty{};
  EXPECT_FALSE(dispatch_command(call("sync_now"), empty, inline_spawn()));
  // The name and the slot are both good here; the empty Spawn alone makes the call fail.
  EXPECT_FALSE(dispatch_command(call("sync_now"), recording_table(), Spawn{}));
}

TEST(Dispatch, CallIsHandedOverWhole) {
  HandlerTable table{};
  // Static, so the handler can store into it without a capture.
  static Invoke seen;
  table[static_cast<std::size_t>(Command::compose_stage_bytes)] = [](Invoke inv) {
    seen = std::move(inv);
  };
  std::vector<std::function<void()>> queued;
  Invoke inv = call("compose_stage_bytes");
  inv.window_label = "compose-3";
  inv.body = Bytes{1, 2, 3};
  inv.headers = {{"x-name", "a.txt"}, {"x-offset", "0"}};
  // The task outlives this call to dispatch_command, so it must carry the label, the body and the
  // headers with it.
  ASSERT_TRUE(dispatch_command(std::move(inv), table,
                               [&](std::function<void()> t) { queued.push_back(std::move(t)); }));
  ASSERT_EQ(queued.size(), 1u);  // nothing runs until the run time runs the task
  queued[0]();
  EXPECT_EQ(seen.window_label, "compose-3");
  EXPECT_EQ(std::get<Bytes>(seen.body), (Bytes{1, 2, 3}));
  EXPECT_EQ(seen.headers.size(), 2u);
}

TEST(Resolver, AnswersOnce) {
  std::vector<Reply> got;
  Resolver r([&](Reply rep) { got.push_back(std::move(rep)); });
  // Copies share the answered state: once r has rejected, the copy's resolve returns false and the
  // callback is not run again.
  Resolver copy = r;
  EXPECT_TRUE(r.reject(R"("bad")"));
  EXPECT_FALSE(copy.resolve("null"));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].ok);
  EXPECT_EQ(got[0].json, R"("bad")");
}

}  // namespace
}  // namespace morvane::ipc
