// Bring-up, folder synchronisation, the pass and trigger keys against a fake ActiveSync server
// on 127.0.0.1, with the account's real store.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "morvane/runtime/trace.hpp"
#include "morvane/store/message_content.hpp"
#include "morvane/store/open.hpp"

#include "activesync/eas_sync.hpp"
#include "activesync/pending_ops.hpp"
#include "eas_engine_fixture.hpp"
#include "numbered_items.hpp"

namespace morvane::engine {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using model::ErrorKind;
using model::FolderKind;
namespace pv = eas::tags::provision;
namespace em = eas::tags::email;

// The same answer serves both Provision requests of a bring-up, so the client gets one policy key
// twice. The first Status is the command's own, the inner one belongs to the single policy; both
// have to be "1" for success.
Element provision_answer(const std::string& key) {
  return Element(pv::Provision)
      .with_text(pv::Status, "1")
      .with(Element(pv::Policies)
                .with(Element(pv::Policy)
                          .with_text(pv::PolicyType, "MS-EAS-Provisioning-WBXML")
                          .with_text(pv::Status, "1")
                          .with_text(pv::PolicyKey, key)));
}

// The version list travels in a response header and the body stays empty, as OPTIONS answers carry
// no WBXML.
Response options_answer(const std::string& versions) { return {200, {{"MS-ASProtocolVersions", versions}}, ""}; }

// A folder without a server id comes out as "local:" plus its name, so tests can tell it from a
// folder the server listed. The result is sorted, so comparisons do not depend on the order of the
// rows.
std::vector<std::string> folder_server_ids(store::Store& st) {
  std::vector<std::string> out;
  const auto rows = store::folder_rows(st).value();
  for (const auto& f : rows) out.push_back(f.server_id.value_or("local:" + f.name));
  std::sort(out.begin(), out.end());
  return out;
}

class BringUp : public EasEngineTest {};

TEST_F(BringUp, ChoosesTheVersionFromTheAdvertisedListOrFailsWithIt) {
  struct Case {
    const char* advertised;
    const char* configured;
    const char* version;  // empty: fails
    const char* error;
  };
  const std::vector<Case> cases = {
      {"12.1,14.0", "", "14.0", ""},
      {"16.1,14.1", "", "16.1", ""},
      {"16.1,14.1", "14.0", "14.0", ""},
      {"2.5,12.1", "", "", "protocol: server only supports EAS [\"2.5\", \"12.1\"]; Morvane needs 14.0 or later"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.advertised + std::string(" configured ") + c.configured);
    // Anything that is neither OPTIONS nor Provision is answered as a folder listing.
    FakeEas server([&](const std::string& cmd, const Element&) -> Response {
      if (cmd == "OPTIONS") return options_answer(c.advertised);
      if (cmd == "Provision") return wbxml(provision_answer("1307199584"));
      return wbxml(folder_sync_answer("1", "f1", {folder_entry(fh::Add, "inbox", "Inbox", 2)}));
    });
    // With false as the third argument the bring-up goes through OPTIONS and Provision, which the
    // counts below rely on. Tests that leave it at its default script FolderSync answers alone,
    // and an additional request would use up one of their entries.
    start(server.url(), c.configured, false);
    auto r = run(eas_bring_up(engine, rt));
    if (*c.version) {
      ASSERT_TRUE(r) << r.error().message << "\n" << server.dump();
      EXPECT_EQ(rt->eas->protocol_version(), c.version);
      EXPECT_EQ(store::kv_get(st(), "provisioned").value(), "1");
      // Provisioning is a two-step exchange: one request fetches the policy, the second
      // acknowledges it. A count of 1 would mean the policy was never acknowledged.
      EXPECT_EQ(server.count("Provision"), 2u) << server.dump();
      EXPECT_EQ(store::kv_get(st(), "foldersync_key").value(), "f1");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, ErrorKind::Server);
      EXPECT_EQ(r.error().message, c.error);
      // A refused version has to end the bring-up before the server sees any command, so neither
      // provisioning nor the folder listing may have started.
      EXPECT_EQ(server.count("Provision"), 0u);
      EXPECT_EQ(server.count("FolderSync"), 0u);
    }
    EXPECT_EQ(server.count("OPTIONS"), 1u);
    // The engine has to stop before the loop body ends, because the fake server it talks to is
    // destroyed there and the next case calls start again on the same fixture.
    stop_engine();
  }
}

// Status 9 tells the client that its hierarchy key is no longer valid. The client may answer it
// once by listing again from "0"; a second 9 is an error, since trying again could go on for ever.
TEST_F(BringUp, ARejectedKeyRestartsFromZeroExactlyOnce) {
  struct Case {
    std::vector<std::string> statuses;
    bool ok;
  };
  for (const Case& c : {Case{{"9", "1"}, true}, Case{{"9", "9"}, false}}) {
    SCOPED_TRACE(c.ok);
    std::atomic<int> n{0};
    FakeEas server([&](const std::string&, const Element&) -> Response {
      // The index stops at 1, so a third request would get the second status again instead of
      // reading past the vector. It would then show up in the count of exactly two below.
      const std::string& s = c.statuses[static_cast<std::size_t>(std::min(n++, 1))];
      return wbxml(folder_sync_answer(s, s == "1" ? "f9" : ""));
    });
    start(server.url());
    ASSERT_TRUE(store::kv_set(st(), "foldersync_key", "f5"));
    auto r = run(eas_bring_up(engine, rt));
    const auto sent = server.seen("FolderSync");
    ASSERT_EQ(sent.size(), 2u) << server.dump();
    EXPECT_EQ(sent[0].body.child_text(fh::SyncKey), "f5");
    EXPECT_EQ(sent[1].body.child_text(fh::SyncKey), "0");
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(store::kv_get(st(), "foldersync_key").value(), "f9");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, "FolderSync failed with status 9");
      // The "0" used for the second attempt is not written down on failure: the store still holds
      // "f5", and the next bring-up begins with the same key as this one.
      EXPECT_EQ(store::kv_get(st(), "foldersync_key").value(), "f5");
    }
    stop_engine();
  }
}

// Four bring-ups run in turn, and each takes the next scripted answer. After each one the test
// looks at the rows, the events, the wake signal and the stored key, so the order of the blocks
// below has to match the cases of the switch.
TEST_F(BringUp, WritesFoldersAndAnnouncesOnlyRealChanges) {
  std::atomic<int> n{0};
  FakeEas server([&](const std::string&, const Element&) -> Response {
    switch (n++) {
      case 0:  // notes, journal and user-created notes only
        return wbxml(folder_sync_answer("1", "f1",
                                        {folder_entry(fh::Add, "n", "Notes", 10), folder_entry(fh::Add, "j", "Journal", 11),
                                         folder_entry(fh::Add, "un", "My notes", 17)}));
      case 1:
        return wbxml(folder_sync_answer("1", "f2",
                                        {folder_entry(fh::Add, "inbox", "Inbox", 2),
                                         folder_entry(fh::Add, "sub", "Projects", 12, "inbox"),
                                         folder_entry(fh::Add, "tasks", "Tasks", 7)}));
      case 2:  // no SyncKey: the stored one stays
        return wbxml(folder_sync_answer("1", ""));
      default:
        return wbxml(folder_sync_answer("1", "f4", {Element(fh::Delete).with_text(fh::ServerId, "tasks")}));
    }
  });
  start(server.url());
  // The subscription comes before the first bring-up so that no event can be missed. Draining
  // empties it, so each later check sees just the events since the one before.
  auto events = engine->subscribe();

  ASSERT_TRUE(run(eas_bring_up(engine, rt)));
  // Folder types 10, 11 and 17 leave no rows, so there is nothing to announce and no reason to
  // wake anybody. The key still moves on to "f1"; otherwise the next bring-up would ask for the
  // same listing again.
  EXPECT_TRUE(store::folder_rows(st()).value().empty());
  EXPECT_TRUE(drain(events).empty());
  EXPECT_FALSE(rt->imap_wake.pending());
  EXPECT_EQ(store::kv_get(st(), "foldersync_key").value(), "f1");

  ASSERT_TRUE(run(eas_bring_up(engine, rt)));
  EXPECT_EQ(folder_server_ids(st()), (std::vector<std::string>{"inbox", "sub", "tasks"}));
  // The server names the parent by its server id, "inbox", while the row holds the parent's local
  // row id. The test therefore looks both up before comparing them.
  const auto sub = store::get_folder(st(), store::folder_id_by_server_id(st(), "sub").value().value()).value();
  EXPECT_EQ(sub.parent_id, store::folder_id_by_server_id(st(), "inbox").value());
  EXPECT_EQ(drain(events), (std::vector<backend::CoreEvent>{backend::FoldersChanged{account}}));
  // Taking the signal also clears it, which lets the same check after the fourth bring-up prove
  // that a second wake was raised.
  EXPECT_TRUE(rt->imap_wake.try_take());

  ASSERT_TRUE(run(eas_bring_up(engine, rt)));
  EXPECT_EQ(store::kv_get(st(), "foldersync_key").value(), "f2");
  EXPECT_TRUE(drain(events).empty());

  // A deletion counts as a real change just as an addition does: the row goes, one event is sent
  // and the wake signal is raised.
  ASSERT_TRUE(run(eas_bring_up(engine, rt)));
  EXPECT_EQ(folder_server_ids(st()), (std::vector<std::string>{"inbox", "sub"}));
  EXPECT_EQ(drain(events), (std::vector<backend::CoreEvent>{backend::FoldersChanged{account}}));
  EXPECT_TRUE(rt->imap_wake.try_take());
  EXPECT_EQ(store::kv_get(st(), "foldersync_key").value(), "f4");
}

// The stored key "f0" is rejected, and the new listing from "0" names folder "a" alone. Such a
// listing is complete, so a server folder missing from it, here "b", has to be removed. A folder
// made locally was never in any listing and has to survive.
TEST_F(BringUp, ARestartFromZeroRemovesServerFoldersTheListingNoLongerHas) {
  std::atomic<int> n{0};
  FakeEas server([&](const std::string&, const Element&) -> Response {
    if (n++ == 0) return wbxml(folder_sync_answer("9", ""));
    return wbxml(folder_sync_answer("1", "f1", {folder_entry(fh::Add, "a", "A", 12)}));
  });
  start(server.url());
  add_folder("a", "A", FolderKind::User, 12);
  add_folder("b", "B", FolderKind::User, 12);
  // The insert leaves server_id null and sets local to 1, which is how the folder appears as
  // "local:Mine" in the comparison below.
  ASSERT_TRUE(st().write(store::WriteQueue::Foreground, false, [](store::Connection& c) -> model::Result<bool> {
    if (!c.exec("INSERT INTO folders(name, kind, local) VALUES ('Mine', 'user', 1)")) return model::fail(ErrorKind::Io, "x");
    return true;
  }));
  ASSERT_TRUE(store::kv_set(st(), "foldersync_key", "f0"));
  ASSERT_TRUE(run(eas_bring_up(engine, rt)));
  EXPECT_EQ(folder_server_ids(st()), (std::vector<std::string>{"a", "local:Mine"}));
}

// Two bring-ups of the same account are started together, and the server records how many requests
// it had in hand at once. Both must reach the server, but never at the same time.
TEST_F(BringUp, BringUpsOfOneAccountTakeTurns) {
  std::atomic<int> in_flight{0}, most{0};
  FakeEas server([&](const std::string&, const Element&) -> Response {
    const int now = ++in_flight;
    most = std::max(most.load(), now);
    // The request is held for 150 ms so that a second bring-up that did not wait its turn would
    // overlap it and raise the recorded maximum to 2.
    std::this_thread::sleep_for(150ms);
    --in_flight;
    return wbxml(folder_sync_answer("1", "f1"));
  });
  start(server.url(), "", true, 4);
  // The engine and the runtime are parameters and not captures, because a coroutine copies its
  // parameters into its frame, while captures live in the lambda object and are not kept alive by
  // the frame.
  auto both = [](std::shared_ptr<Engine> e, std::shared_ptr<AccountRuntime> r) -> boost::asio::awaitable<bool> {
    using namespace boost::asio::experimental::awaitable_operators;
    // The && operator of Asio starts both at once and waits for both. A bring-up that returns an
    // error does not cancel the other, because only an exception does that; hence both results are
    // checked.
    auto [a, b] = co_await (eas_bring_up(e, r) && eas_bring_up(e, r));
    co_return a.has_value() && b.has_value();
  };
  EXPECT_TRUE(run(both(engine, rt)));
  EXPECT_EQ(server.count("FolderSync"), 2u);
  EXPECT_EQ(most.load(), 1);
}

// The window is rounded up to the shortest period that covers it, so the table tests both sides of
// each step: 3 days still give 2, 4 days give 3. Zero days and anything above 180 give 0, which
// stands for no limit.
TEST(SyncRequestForm, FilterTypeFollowsTheWindowAndTheFolderKind) {
  const std::vector<std::pair<std::uint32_t, std::uint8_t>> table = {
      {0, 0}, {1, 1}, {2, 2}, {3, 2}, {4, 3}, {7, 3}, {8, 4}, {14, 4}, {15, 5},
      {30, 5}, {31, 6}, {90, 6}, {91, 7}, {180, 7}, {181, 0}, {365, 0}};
  for (auto [days, filter] : table) EXPECT_EQ(filter_type_for_days(days), filter) << days;

  // Thirty days are the upper edge of filter 5. Mail gets a body cut of 255 and a window of 512
  // items.
  const auto mail = folder_sync_request("5", "k", FolderKind::Inbox, 30);
  EXPECT_EQ(mail.filter_type, std::optional<std::uint8_t>(5));
  ASSERT_EQ(mail.body_preferences.size(), 1u);
  EXPECT_EQ(mail.body_preferences[0].truncation_size, std::optional<std::uint32_t>(255));
  EXPECT_EQ(mail.window_size, 512u);
  EXPECT_TRUE(mail.get_changes && mail.deletes_as_moves);
  // A calendar carries no filter at all, even though the same 30 days were passed in, so the
  // window setting does not limit its events.
  const auto cal = folder_sync_request("6", "k", FolderKind::Calendar, 30);
  EXPECT_FALSE(cal.filter_type);
  EXPECT_EQ(cal.body_preferences.at(0).truncation_size, std::optional<std::uint32_t>(32768));
}

// What goes on the wire: a mail folder asks for cut plain-text bodies both ways a server may
// read it; other folders keep their whole (bounded) notes.
TEST(SyncRequestForm, MailAsksForCutBodiesOnlyOtherKindsForBoundedOnes) {
  namespace asb = eas::tags::airsyncbase;
  // A request without Options yields an empty Options element, so the comparison fails with
  // readable output instead of following a null pointer.
  const auto options_of = [](FolderKind kind) {
    const Element c = folder_sync_request("5", "k", kind, 30).to_element();
    const Element* o = c.child(as::Options);
    return o ? *o : Element(as::Options);
  };
  const auto pref = [](const char* truncation) {
    return Element(asb::BodyPreference).with_text(asb::Type, "1").with_text(asb::TruncationSize, truncation);
  };
  for (FolderKind kind : {FolderKind::Inbox, FolderKind::Sent, FolderKind::User, FolderKind::Drafts}) {
    // Whole elements are compared, so an extra, missing or reordered child fails as well. All four
    // mail kinds have to produce the same options.
    EXPECT_EQ(options_of(kind),
              Element(as::Options).with_text(as::FilterType, "5").with(pref("255")).with_text(as::MIMETruncation, "1"));
  }
  for (FolderKind kind : {FolderKind::Calendar, FolderKind::Contacts}) {
    EXPECT_EQ(options_of(kind), Element(as::Options).with(pref("32768")));
  }
}

// One mail folder on a scripted Sync conversation: each request answered by the next entry.
class FolderSync : public EasEngineTest {
 protected:
  // Starts a server that plays the given answers in order, then the engine, then adds the folder.
  // Call it before set_key or any access to the store, since these need the running engine and the
  // folder's id. A request past the end of the script gets a 500, so one exchange too many shows
  // as a failure or in the count.
  void serve(std::vector<std::function<Response(const Element&)>> answers) {
    answers_ = std::move(answers);
    server_ = std::make_unique<FakeEas>([this](const std::string& cmd, const Element& body) -> Response {
      if (cmd == "FolderSync") {
        ++folder_syncs_;
        // The lock is tried from inside the answer to FolderSync, the moment at which the bring-up
        // is waiting for the server. The result of try_lock is a temporary that ends with the
        // statement, so the probe does not keep the lock.
        lock_free_during_bring_up_ = rt->folder_lock(folder_)->try_lock().has_value();
        return wbxml(folder_sync_answer("1", "f1"));
      }
      const std::size_t i = syncs_++;
      if (i >= answers_.size()) return {500, {}, "script ended"};
      return answers_[i](body);
    });
    start(server_->url());
    folder_ = add_folder("mail1", "Inbox", FolderKind::Inbox, 2);
  }
  // Gives the folder a key as if it had been synchronised before, so that the first request can
  // carry options and commands. Without it the folder begins with "0" and spends one exchange on
  // getting a key.
  void set_key(const std::string& key) {
    store::SyncState s;
    s.sync_key = key;
    ASSERT_TRUE(store::write_save_sync_state(st(), folder_, s));
  }
  std::vector<Seen> syncs() { return server_->seen("Sync"); }
  // The scripted answer is captured by value because it is used long after the caller's argument
  // is gone. The collection id is copied from the request, so one script suits whatever id the
  // folder has.
  static std::function<Response(const Element&)> answer(SyncAnswer a) {
    return [a](const Element& req) { return wbxml(sync_answer(collection_id(req), a)); };
  }
  static std::function<Response(const Element&)> status(const std::string& s) {
    return [s](const Element& req) { return wbxml(sync_answer(collection_id(req), {"", s})); };
  }
  // A request without the collection or without Commands counts as zero, so the tests can use the
  // number without first checking that the element exists.
  static std::size_t commands_in(const Element& req, eas::Tag kind) {
    const Element* col = collection_of(req);
    const Element* cmds = col ? col->child(as::Commands) : nullptr;
    return cmds ? cmds->children_with(kind).size() : 0;
  }

  // Members are destroyed in reverse order, so the server goes before the answers and the counters
  // that its handler uses. Keep server_ declared after them.
  std::vector<std::function<Response(const Element&)>> answers_;
  std::atomic<std::size_t> syncs_{0};
  std::atomic<int> folder_syncs_{0};
  std::atomic<bool> lock_free_during_bring_up_{false};
  std::unique_ptr<FakeEas> server_;
  std::int64_t folder_ = 0;
};

// A key of "0" asks for nothing but a first key, so the change queued beforehand has to wait: the
// first exchange brings "k1", and the second sends the change under it. Once that answer is in,
// the queue is empty and "k2" is stored.
TEST_F(FolderSync, AFreshFolderFirstAsksForAKeyWithoutOptionsOrCommands) {
  serve({answer({"k1"}), answer({"k2"})});
  ASSERT_TRUE(queue_pending_ops(st(), {PendingFlags{folder_, "m1", true, std::nullopt}}));
  auto r = run(sync_folder(engine, rt, folder_));
  ASSERT_TRUE(r) << r.error().message << "\n" << server_->dump();
  const auto sent = syncs();
  ASSERT_EQ(sent.size(), 2u) << server_->dump();
  const Element* first = collection_of(sent[0].body);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->child_text(as::SyncKey), "0");
  EXPECT_FALSE(first->child(as::Options)) << server_->dump();
  EXPECT_FALSE(first->child(as::Commands));
  EXPECT_EQ(collection_key(sent[1].body), "k1");
  EXPECT_EQ(commands_in(sent[1].body, as::Change), 1u);
  EXPECT_TRUE(load_pending_ops(st()).empty());
  EXPECT_EQ(store::sync_state(st(), folder_).value().sync_key, "k2");
}

// The 150 changes go as 100 and then 50, the second lot under the key the first answer gave.
// Neither answer says that more is available, so the second request comes from the rest of the
// queue alone.
TEST_F(FolderSync, QueuedChangesGoAtMostAHundredARequestAndOthersStay) {
  serve({answer({"k2"}), answer({"k3"})});
  set_key("k1");
  std::vector<PendingOp> ops;
  for (int i = 0; i < 150; ++i) ops.push_back(PendingFlags{folder_, "m" + std::to_string(i), true, std::nullopt});
  // These deletes belong to another folder id. Synchronising this folder must neither send nor
  // drop them, so they are exactly what the queue holds at the end.
  for (int i = 0; i < 3; ++i) ops.push_back(PendingDelete{folder_ + 100, "x" + std::to_string(i)});
  ASSERT_TRUE(save_pending_ops(st(), ops));
  ASSERT_TRUE(run(sync_folder(engine, rt, folder_)));
  const auto sent = syncs();
  ASSERT_EQ(sent.size(), 2u) << server_->dump();
  EXPECT_EQ(commands_in(sent[0].body, as::Change), 100u);
  EXPECT_EQ(commands_in(sent[1].body, as::Change), 50u);
  EXPECT_EQ(collection_key(sent[1].body), "k2");
  EXPECT_EQ(load_pending_ops(st()), std::vector<PendingOp>(ops.begin() + 150, ops.end()));
}

// DeletesAsMoves holds for the whole collection in a request and makes the server move deleted
// items to its trash folder. One queued delete therefore turns it off for the entire request,
// including the flag change that travels with it.
TEST_F(FolderSync, AQueuedDeleteTurnsDeletesAsMovesOff) {
  serve({answer({"k2"}), answer({"k3"})});
  set_key("k1");
  ASSERT_TRUE(queue_pending_ops(st(), {PendingFlags{folder_, "m1", false, true}}));
  ASSERT_TRUE(run(sync_folder(engine, rt, folder_)));
  ASSERT_TRUE(queue_pending_ops(st(), {PendingDelete{folder_, "m2"}, PendingFlags{folder_, "m3", true, std::nullopt}}));
  ASSERT_TRUE(run(sync_folder(engine, rt, folder_)));
  const auto sent = syncs();
  ASSERT_EQ(sent.size(), 2u) << server_->dump();
  EXPECT_TRUE(collection_of(sent[0].body)->child(as::DeletesAsMoves));
  EXPECT_FALSE(collection_of(sent[1].body)->child(as::DeletesAsMoves)) << server_->dump();
  EXPECT_EQ(commands_in(sent[1].body, as::Delete), 1u);
  EXPECT_EQ(commands_in(sent[1].body, as::Change), 1u);
}

// The change goes out with "k1" and is refused together with the key, so it has to stay queued.
// The folder then asks for a new key with "0", sends no command in that step as far as the
// protocol allows none, and sends the change again under "n1". The back-fill count falls from 40
// to 0, while the total of 50 is kept.
TEST_F(FolderSync, Status3StartsOverFromZeroAndKeepsTheQueue) {
  serve({status("3"), answer({"n1"}), answer({"n2"})});
  store::SyncState s;
  s.sync_key = "k1";
  s.backfill_done = 40;
  s.backfill_total = 50;
  ASSERT_TRUE(store::write_save_sync_state(st(), folder_, s));
  ASSERT_TRUE(queue_pending_ops(st(), {PendingFlags{folder_, "m1", true, std::nullopt}}));
  ASSERT_TRUE(run(sync_folder(engine, rt, folder_)));
  const auto sent = syncs();
  ASSERT_EQ(sent.size(), 3u) << server_->dump();
  EXPECT_EQ(collection_key(sent[0].body), "k1");
  EXPECT_EQ(commands_in(sent[0].body, as::Change), 1u);
  EXPECT_EQ(collection_key(sent[1].body), "0");
  EXPECT_EQ(collection_key(sent[2].body), "n1");
  EXPECT_EQ(commands_in(sent[2].body, as::Change), 1u);
  EXPECT_TRUE(load_pending_ops(st()).empty());
  const auto after = store::sync_state(st(), folder_).value();
  EXPECT_EQ(after.sync_key, "n2");
  EXPECT_EQ(after.backfill_done, 0);
  EXPECT_EQ(after.backfill_total, 50);
}

// The script could refuse 50 times, but the call gives up after four requests: the stored key and
// three fresh starts. The store is left at "0" with the change still queued, so the next call
// starts over without losing it.
TEST_F(FolderSync, AServerThatKeepsRejectingTheKeyGetsAFewFreshStartsThenAnError) {
  serve(std::vector<std::function<Response(const Element&)>>(50, status("3")));
  set_key("k1");
  ASSERT_TRUE(queue_pending_ops(st(), {PendingFlags{folder_, "m1", true, std::nullopt}}));
  auto r = run(sync_folder(engine, rt, folder_));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Server);
  EXPECT_EQ(r.error().message, "the server keeps rejecting the SyncKey");
  const auto sent = syncs();
  ASSERT_EQ(sent.size(), 4u) << server_->dump();
  EXPECT_EQ(collection_key(sent[0].body), "k1");
  for (std::size_t i = 1; i < sent.size(); ++i) EXPECT_EQ(collection_key(sent[i].body), "0");
  EXPECT_EQ(store::sync_state(st(), folder_).value().sync_key, "0");
  EXPECT_EQ(load_pending_ops(st()).size(), 1u);
}

// A server can claim that more is available for ever. The run ends after five answers in a row
// without progress, and it ends as a success with the last key received, since nothing was
// refused.
TEST_F(FolderSync, AMoreAvailableRunEndsOnceItBringsNothingNew) {
  using Script = std::vector<std::function<Response(const Element&)>>;
  const auto item = [](int i) {
    return std::vector<Element>{mail_add("m" + std::to_string(i), {Element::leaf(em::Subject, "s")})};
  };
  Script fresh_keys, same_key, no_key, progress;
  for (int i = 0; i < 50; ++i) {
    fresh_keys.push_back(answer({"n" + std::to_string(i), "1", true}));
    // Each answer brings a different item, yet the key stays "k1". Items under an unchanged key do
    // not count as progress, so this run ends after five requests too.
    same_key.push_back(answer({"k1", "1", true, item(i)}));
    no_key.push_back(answer({"", "1", true}));
  }
  // Four empty answers, then one with an item, twice over, then the end.
  for (int i = 0; i < 10; ++i) {
    // Items come at i = 4 and i = 9, so there are at most four empty answers in a row and the
    // limit of five is not reached. Ten answers plus the closing "last" make the 11 requests
    // expected.
    progress.push_back(answer({"n" + std::to_string(i), "1", true, i % 5 == 4 ? item(i) : std::vector<Element>{}}));
  }
  progress.push_back(answer({"last"}));
  struct Case {
    const char* name;
    Script script;
    std::size_t requests;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"new keys, no items", fresh_keys, 5, "n4"},
      {"items under the key it was sent", same_key, 5, "k1"},
      {"no key, no items", no_key, 5, "k1"},
      {"items now and then keep it going", progress, 11, "last"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter is the index into the script, so it has to return to 0 before the next case is
    // served.
    syncs_ = 0;
    serve(c.script);
    set_key("k1");
    auto r = run(sync_folder(engine, rt, folder_));
    ASSERT_TRUE(r) << r.error().message << "\n" << server_->dump();
    EXPECT_EQ(syncs().size(), c.requests) << server_->dump();
    EXPECT_EQ(store::sync_state(st(), folder_).value().sync_key, c.key);
    stop_engine();
  }
}

// Status 12 means that the folder hierarchy has changed. The sync answers it with one FolderSync
// and then returns successfully without asking for the folder again in the same call. The folder's
// lock has to be released before the bring-up begins.
TEST_F(FolderSync, Status12RunsTheBringUpWithTheFolderLockFree) {
  serve({status("12")});
  set_key("k1");
  ASSERT_TRUE(run(sync_folder(engine, rt, folder_)));
  EXPECT_EQ(folder_syncs_.load(), 1);
  EXPECT_TRUE(lock_free_during_bring_up_.load());
  EXPECT_EQ(syncs().size(), 1u);
}

// An empty key in an otherwise good answer must not overwrite the stored one; a folder left with
// an empty key could not go on from where it was.
TEST_F(FolderSync, AnAnswerWithoutAKeyKeepsTheStoredOne) {
  serve({answer({""})});
  set_key("k1");
  ASSERT_TRUE(run(sync_folder(engine, rt, folder_)));
  EXPECT_EQ(store::sync_state(st(), folder_).value().sync_key, "k1");
}

// A 401 concerns the account and not this folder, so the caller has to receive it as an Auth error
// and not as a general server failure.
TEST_F(FolderSync, OtherFailuresEndWithTheirKind) {
  serve({[](const Element&) { return Response{401, {}, ""}; }});
  set_key("k1");
  auto r = run(sync_folder(engine, rt, folder_));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Auth);
}

// An inbox of `size` messages ("m1" up) served in windows of 512 under keys "{next item}-{run}",
// a new run for each key "0"; with another `kind`, contacts or events. Request `cut` (counted
// from 1) is answered by the server but the answer never reaches the client; request `unseen` is
// refused before the server takes it. A key answered before is answered as `resent` says.
struct ScriptedInbox {
  enum class Resent {
    same_window,    // the same window again, as a sound server does
    older_window,   // the window before it (stored already), a key past the end and MoreAvailable
  };
  // With the default size the windows hold 512 items four times and 452 in the fifth, and the key
  // after the last one is 2501.
  int size = 2500;
  int cut = 0;  // request answered with cut_status and no body
  int cut_status = 500;
  int reject = 0;  // request answered with status 3
  int unseen = 0;  // request answered with 400, as if it had never come
  FolderKind kind = FolderKind::Inbox;
  Resent resent = Resent::same_window;
  // Every window past the first repeats the first, with the next key and MoreAvailable.
  bool stuck = false;
  // Items the server no longer has: the windows leave them out.
  std::set<int> gone;

  // Guards everything below, which the handler changes while it answers. A test that reads the
  // keys or changes the settings after the server has started takes it as well.
  std::mutex mu;
  int requests = 0;
  int runs = 0;
  int pushed = 0;
  std::set<std::string> answered;
  std::vector<std::string> keys;  // in the order sent

  // The order of the checks is what tells the failures apart. A refused or rejected request
  // returns before its key is noted as answered, so the server has not moved. A cut request is
  // noted and its window built first; just the answer is withheld.
  Response operator()(const Element& req) {
    std::lock_guard lock(mu);
    ++requests;
    const std::string key = collection_key(req);
    const std::string id = collection_id(req);
    keys.push_back(key);
    if (requests == unseen) return {400, {}, "refused"};
    if (requests == reject) return wbxml(sync_answer(id, {"", "3"}));
    if (key == "0") return wbxml(sync_answer(id, {"1-" + std::to_string(++runs)}));
    // A key such as "513-2" splits into the first item of its window, 513, and the suffix "-2",
    // which goes unchanged into the next key. That keeps the listings of one run apart from those
    // of another.
    const auto dash = key.find('-');
    const int first = std::stoi(key.substr(0, dash));
    const std::string run = key.substr(dash);
    if (const Element* cmds = collection_of(req)->child(as::Commands)) {
      // Each Add is taken as "p{n}"; the key moves on, past the end when the server had answered
      // the key before and lost its place.
      const bool lost = answered.contains(key) && resent == Resent::older_window;
      // The ClientId is handed back with each new server id, because it is the only thing by which
      // the client can match the answer to its own item.
      Element responses(as::Responses);
      for (const Element* add : cmds->children_with(as::Add)) {
        responses.push(Element(as::Add)
                           .with_text(as::ClientId, add->child_text(as::ClientId).value_or(""))
                           .with_text(as::ServerId, "p" + std::to_string(++pushed))
                           .with_text(as::Status, "1"));
      }
      // After a normal push the key gains a "p" but keeps its number, so the next window begins at
      // the same item as before. After a lost answer it jumps to size + 1, and the items between
      // would never be listed.
      const std::string next = lost ? std::to_string(size + 1) + run : key + "p";
      return wbxml(Element(as::Sync).with(Element(as::Collections)
                                              .with(Element(as::Collection)
                                                        .with_text(as::SyncKey, next)
                                                        .with_text(as::CollectionId, id)
                                                        .with_text(as::Status, "1")
                                                        .with(std::move(responses)))));
    }
    int from = first;
    int next = std::min(first + 512, size + 1);
    // The insert stands first in the condition so that each key is noted whichever way the server
    // behaves. With 2500 items and "1025-1" sent twice, the second answer holds items 513 to 1024
    // and the key "2501-1", which skips everything from 1025 on.
    if (!answered.insert(key).second && resent == Resent::older_window) {
      from = std::max(1, first - 512);
      next = size + 1;
    } else if (stuck && first > 1) {
      from = 1;
    }
    const int to = std::min(from + 511, size);
    SyncAnswer a{std::to_string(next) + run};
    // A window that does not start where its key says also claims that more is available, so that
    // a client believing it would go on with the key it was given.
    a.more = next <= size || from != first;
    // For a key past the end, such as 2501 of 2500, the upper bound lies below the start and the
    // window is empty.
    for (int i = from; i <= to && from <= size; ++i) {
      if (!gone.contains(i)) a.commands.push_back(item(i));
    }
    if (requests == cut) return {cut_status, {}, "cut"};
    return wbxml(sync_answer(id, std::move(a)));
  }

  // Each kind uses the server id "m" plus the number, so the same set of ids can be checked
  // against any of the tables.
  Element item(int i) const {
    const std::string n = std::to_string(i);
    if (kind == FolderKind::Contacts) return Element(as::Add).with_text(as::ServerId, "m" + n).with(numbered_contact(i));
    if (kind == FolderKind::Calendar) return Element(as::Add).with_text(as::ServerId, "m" + n).with(numbered_event(i));
    return mail_add("m" + n, {Element::leaf(em::Subject, "s" + n)});
  }
};

// The kinds of collection a sync stores, with their ActiveSync folder type and their table.
struct CollectionKind {
  const char* name;
  FolderKind kind;
  int type;
  const char* table;
};
constexpr CollectionKind kCollectionKinds[] = {{"mail", FolderKind::Inbox, 2, "messages"},
                                              {"contacts", FolderKind::Contacts, 9, "contacts"},
                                              {"calendar", FolderKind::Calendar, 8, "events"}};

class FirstSync : public EasEngineTest {
 protected:
  std::size_t stored(std::int64_t folder) {
    return store::message_ids_after(st(), folder, std::nullopt, 10'000).value().size();
  }
  // Returns the local row id, or nothing when the item is not stored. Comparing it before and
  // after a restart shows whether the row was kept or made anew.
  std::optional<std::int64_t> id_of(std::int64_t folder, int item) {
    return store::message_id_by_server_id(st(), folder, "m" + std::to_string(item)).value();
  }
};

TEST_F(FirstSync, EndsWithTheServersCountAfterACutAndWithoutExtraRequests) {
  using R = ScriptedInbox::Resent;
  using Keys = std::vector<std::string>;
  // Each key is 512 above the one before. The answer to "2049-1" holds the last 452 items and does
  // not claim more, so no request with "2501-1" may follow.
  const Keys uncut = {"0", "1-1", "513-1", "1025-1", "1537-1", "2049-1"};
  struct Case {
    const char* name;
    int cut;
    int cut_status;
    int reject;
    R resent;
    // Request 1 only fetches a key, and requests 2 and 3 bring 512 items each. When request 4 is
    // cut, 1024 items are therefore in the store.
    std::size_t stored_at_cut;  // 0: no cut
    Keys keys;
  };
  // A request whose answer was lost may have moved the server past its key: the folder is
  // listed again from 0, whatever the server would have answered to the key sent again.
  const Keys listed_again = {"0", "1-1", "513-1", "1025-1", "0", "1-2", "513-2", "1025-2", "1537-2", "2049-2"};
  const std::vector<Case> cases = {
      {"uncut", 0, 500, 0, R::same_window, 0, uncut},
      {"cut, the server would answer the re-sent key rightly", 4, 500, 0, R::same_window, 1024, listed_again},
      // Following the key it would hand out would end the folder at 1024.
      {"cut, the server would answer the re-sent key with stored mail and a jump", 4, 500, 0, R::older_window,
       1024, listed_again},
      // A refusal the server answered with has not moved it: the key is sent again.
      {"refused, the key sent again", 4, 400, 0, R::same_window, 1024,
       {"0", "1-1", "513-1", "1025-1", "1025-1", "1537-1", "2049-1"}},
      // The re-listing after a rejected key brings stored mail too, and must not start over again.
      {"a rejected key mid-way", 0, 500, 4, R::older_window, 0, listed_again},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedInbox inbox;
    inbox.cut = c.cut;
    inbox.cut_status = c.cut_status;
    inbox.reject = c.reject;
    inbox.resent = c.resent;
    FakeEas server([&](const std::string& cmd, const Element& body) -> Response {
      if (cmd == "FolderSync") return wbxml(folder_sync_answer("1", "f1"));
      return inbox(body);
    });
    start(server.url());
    const auto folder = add_folder("inbox", "Inbox", FolderKind::Inbox, 2);

    auto r = run(sync_folder(engine, rt, folder));
    std::optional<std::int64_t> first_row;
    if (c.stored_at_cut) {
      ASSERT_FALSE(r);
      EXPECT_EQ(stored(folder), c.stored_at_cut);
      first_row = id_of(folder, 1);
      // A crash: the engine starts again on what the store holds.
      restart();
      r = run(sync_folder(engine, rt, folder));
    }
    ASSERT_TRUE(r) << r.error().message;
    {
      // The keys are compared in the order sent, which shows where the sync took up again as well
      // as how many requests it needed.
      std::lock_guard lock(inbox.mu);
      EXPECT_EQ(inbox.keys, c.keys);
    }
    EXPECT_EQ(stored(folder), 2500u);
    EXPECT_TRUE(id_of(folder, 2500));
    // The messages stored before the cut are the same rows, not copies.
    if (first_row) {
      EXPECT_EQ(id_of(folder, 1), first_row);
    }
    const auto state = store::sync_state(st(), folder).value();
    const std::string& last = c.keys.back();
    // The final key keeps the suffix of the run that finished: "2501-1" when the first run went
    // through, "2501-2" when the folder was listed again.
    EXPECT_EQ(state.sync_key, "2501" + last.substr(last.find('-')));
    // Items that a second listing brings again must not be counted twice: the 1024 stored before
    // the cut and the 2500 listed afterwards still give 2500.
    EXPECT_EQ(state.backfill_done, 2500);
    EXPECT_EQ(state.backfill_total, 2500);
    stop_engine();
  }
}

// A first sync of each kind of folder cut at each point of one exchange: before the request
// reaches the server, after the server answered and before the answer was stored, and while
// the answer is being stored (the store's write fails half-way). The restarted sync must end
// with the server's set, whatever the server answers to a key it answered before.
TEST_F(FirstSync, EveryKindEndsWithTheServersSetWhereverTheExchangeIsCut) {
  using R = ScriptedInbox::Resent;
  enum class Cut { before_request, answer_lost, mid_apply };
  const std::pair<Cut, const char*> cuts[] = {
      {Cut::before_request, "before the request"},
      {Cut::answer_lost, "after the answer arrived, before its store"},
      {Cut::mid_apply, "while its answer is stored"}};
  const std::pair<R, const char*> servers[] = {{R::same_window, "the same window again"},
                                               {R::older_window, "the window before and a key past the end"}};
  constexpr int kSize = 600;  // two windows: 512, then 88
  std::set<std::string> all;
  for (int i = 1; i <= kSize; ++i) all.insert("m" + std::to_string(i));
  for (const CollectionKind& k : kCollectionKinds) {
    for (const auto& [cut, cut_name] : cuts) {
      for (const auto& [resent, server_name] : servers) {
        SCOPED_TRACE(fmt::format("{}, cut {}; a re-sent key answered with {}", k.name, cut_name, server_name));
        ScriptedInbox inbox;
        inbox.size = kSize;
        inbox.kind = k.kind;
        inbox.resent = resent;
        // Request 3 asks for the second window.
        if (cut == Cut::before_request) inbox.unseen = 3;
        if (cut == Cut::answer_lost) inbox.cut = 3;
        FakeEas server([&](const std::string& cmd, const Element& body) -> Response {
          if (cmd == "FolderSync") return wbxml(folder_sync_answer("1", "f1"));
          return inbox(body);
        });
        start(server.url());
        const auto folder = add_folder("col", k.name, k.kind, k.type);
        const auto db_path = store::store_dir(data, account) / "account.db";
        if (cut == Cut::mid_apply) {
          // The trigger aborts the insert of m600, the last item of the second window, when the
          // rest of that window has already been sent to the table. It makes the store fail in the
          // middle of an answer without any change to the engine.
          exec_sql(db_path,
                   fmt::format("CREATE TRIGGER cut BEFORE INSERT ON {} WHEN NEW.server_id = 'm{}' "
                               "BEGIN SELECT RAISE(ABORT, 'cut'); END",
                               k.table, kSize));
        }

        auto r = run(sync_folder(engine, rt, folder));
        ASSERT_FALSE(r) << "the cut went unnoticed";
        // The count is 512 for all three cuts. For the failed write this means that the second
        // window is undone as a whole: items 513 to 599 must not stay behind with a key that does
        // not cover them.
        ASSERT_EQ(stored_server_ids(st(), k.table, folder).size(), 512u);
        // A crash: the engine starts again on what the store holds.
        stop_engine();
        // The trigger is dropped while the engine is stopped, so the restarted sync can write
        // m600.
        if (cut == Cut::mid_apply) exec_sql(db_path, "DROP TRIGGER cut");
        restart();
        r = run(sync_folder(engine, rt, folder));
        ASSERT_TRUE(r) << r.error().message;
        const auto stored = stored_server_ids(st(), k.table, folder);
        // The sets are compared inside EXPECT_TRUE, so a failure prints two counts and not up to
        // 1200 ids.
        EXPECT_TRUE(stored == all) << "holds " << stored.size() << " of " << kSize;
        stop_engine();
      }
    }
  }
}

// A folder of each kind listed again from "0", for each way the fresh start comes, while the
// server has removed items the store holds. The listing must end with the server's set, and a
// listing cut short must remove nothing: what it has not reached yet may still be on the server.
TEST_F(FirstSync, AListingFromZeroEndsWithoutWhatTheServerRemovedAndRemovesNothingBeforeItsEnd) {
  enum class Reset { rejected, rejected_then_cut, answer_lost };
  const std::pair<Reset, const char*> resets[] = {
      {Reset::rejected, "the server rejects the stored key"},
      {Reset::rejected_then_cut, "the server rejects the stored key, and the new listing is cut"},
      {Reset::answer_lost, "the client lists again after an answer of its first sync was lost"}};
  constexpr int kSize = 600;  // two windows: 512, then 88
  const std::set<int> removed = {5, 550, 600};  // one in the first window, two in the second
  std::set<std::string> all, kept;
  for (int i = 1; i <= kSize; ++i) {
    all.insert("m" + std::to_string(i));
    if (!removed.contains(i)) kept.insert("m" + std::to_string(i));
  }
  for (const CollectionKind& k : kCollectionKinds) {
    for (const auto& [reset, reset_name] : resets) {
      SCOPED_TRACE(fmt::format("{}: {}", k.name, reset_name));
      ScriptedInbox inbox;
      inbox.size = kSize;
      inbox.kind = k.kind;
      FakeEas server([&](const std::string& cmd, const Element& body) -> Response {
        if (cmd == "FolderSync") return wbxml(folder_sync_answer("1", "f1"));
        return inbox(body);
      });
      start(server.url());
      const auto folder = add_folder("col", k.name, k.kind, k.type);
      const auto held = [&] { return stored_server_ids(st(), k.table, folder); };

      if (reset == Reset::answer_lost) {
        // The items disappear from the server after the first window is stored. The store then
        // holds m5, which the new listing leaves out, while m550 and m600 never arrived at all.
        inbox.cut = 3;  // the second window's answer
        ASSERT_FALSE(run(sync_folder(engine, rt, folder)));
        ASSERT_EQ(held().size(), 512u);
        std::lock_guard lock(inbox.mu);
        inbox.gone = removed;
      } else {
        ASSERT_TRUE(run(sync_folder(engine, rt, folder)));
        ASSERT_EQ(held(), all);
        std::lock_guard lock(inbox.mu);
        inbox.gone = removed;
        // The first sync took three requests, so the fourth, which carries the stored key, is
        // rejected. Requests 5 and 6 are then "0" and the first window, and request 7, the second
        // window, is the one to be cut: 3 + 4.
        inbox.reject = inbox.requests + 1;
        // Then "0", the first window and the second, whose answer is lost.
        if (reset == Reset::rejected_then_cut) inbox.cut = inbox.requests + 4;
      }
      if (reset != Reset::rejected) {
        if (reset == Reset::rejected_then_cut) {
          ASSERT_FALSE(run(sync_folder(engine, rt, folder)));
          // The new first window has already come without m5, yet m5 has to stay until the listing
          // is complete, since its absence is known for certain only then.
          EXPECT_EQ(held(), all) << "a listing cut short removed items";
        }
        // A crash: the engine starts again on what the store holds.
        restart();
      }
      auto r = run(sync_folder(engine, rt, folder));
      ASSERT_TRUE(r) << r.error().message;
      const auto stored = held();
      // The message names m5 because it is the item that was stored and then removed in every one
      // of the cases; it remains when the clean-up at the end of a listing does not run.
      EXPECT_TRUE(stored == kept) << "holds " << stored.size() << " of " << kept.size()
                                  << (stored.contains("m5") ? ", m5 among them" : "");
      stop_engine();
    }
  }
}

// A contact saved while the folder's back-fill stands on a key whose answer was lost: the push
// must not move the key on past what that answer held.
TEST_F(FirstSync, AContactSavedAfterACutBackFillGoesOnceTheFolderIsWholeAgain) {
  // The server has answered the second window's key, but the client never got that answer. A push
  // under the same key would be answered with "601-1", and items 513 to 600 would be lost to the
  // client without any error.
  ScriptedInbox inbox;
  inbox.size = 600;
  inbox.kind = FolderKind::Contacts;
  inbox.resent = ScriptedInbox::Resent::older_window;
  inbox.cut = 3;
  FakeEas server([&](const std::string& cmd, const Element& body) -> Response {
    if (cmd == "FolderSync") return wbxml(folder_sync_answer("1", "f1"));
    return inbox(body);
  });
  start(server.url());
  const auto folder = add_folder("col", "Contacts", FolderKind::Contacts, 9);
  ASSERT_FALSE(run(sync_folder(engine, rt, folder)));
  restart();

  model::Contact c;
  c.account_id = account;
  c.folder_id = folder;
  c.display_name = "Saved Here";
  // Saving has to succeed even though the folder is incomplete; the contact goes to the server
  // once the listing allows it.
  auto made = run(engine->contact_create(c));
  ASSERT_TRUE(made) << made.error().message;
  ASSERT_TRUE(run(sync_folder(engine, rt, folder)));
  // The server names the first contact it takes "p1" and a second one "p2". The expected set
  // therefore also shows that the contact was sent once and that its row took over the server's
  // id.
  std::set<std::string> expected = {"p1"};
  for (int i = 1; i <= inbox.size; ++i) expected.insert("m" + std::to_string(i));
  const auto stored = stored_server_ids(st(), "contacts", folder);
  EXPECT_TRUE(stored == expected) << "holds " << stored.size() << " of " << expected.size();
}

// The keys move on and more is always announced, so neither the key nor the flag gives the fault
// away. It is visible only in the items, which are all stored already.
TEST_F(FirstSync, AServerThatKeepsRepeatingStoredMailEndsTheCallWithAnError) {
  ScriptedInbox inbox;
  inbox.stuck = true;
  FakeEas server([&](const std::string& cmd, const Element& body) -> Response {
    if (cmd == "FolderSync") return wbxml(folder_sync_answer("1", "f1"));
    return inbox(body);
  });
  start(server.url());
  const auto folder = add_folder("inbox", "Inbox", FolderKind::Inbox, 2);
  auto r = run(sync_folder(engine, rt, folder));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Server);
  EXPECT_EQ(r.error().message, "the server keeps repeating mail already stored");
  EXPECT_EQ(stored(folder), 512u);
  // The folder is left to start over on the next call, not believed complete.
  EXPECT_EQ(store::sync_state(st(), folder).value().sync_key, "0");
}

// The pass over seven folders of different kinds, with the ones it leaves alone.
class Pass : public EasEngineTest {
 protected:
  // An inbox and a Sent folder with their keys, and the hierarchy's.
  void inbox_and_sent() {
    // The kind, and not the type number 12, is what the pass goes by here. Each folder gets its
    // own key, "kinbox" or "ksent", so its first request is a real exchange and not one for a key.
    for (const auto& [sid, kind] : {std::pair{"inbox", FolderKind::Inbox}, std::pair{"sent", FolderKind::Sent}}) {
      store::SyncState s;
      s.sync_key = std::string("k") + sid;
      ASSERT_TRUE(store::write_save_sync_state(st(), add_folder(sid, sid, kind, 12), s));
    }
    ASSERT_TRUE(store::kv_set(st(), "foldersync_key", "f0"));
  }
};

// Three passes run over the same folders: one in which all succeed, one in which "sent" gets a
// 503, and one in which its connection drops. The folders are added in mixed order, so the
// expected order cannot come from the row ids alone.
TEST_F(Pass, SynchronisesByKindThenIdAndSkipsWhatItMust) {
  std::atomic<bool> fail_network{false};
  std::mutex mu;
  std::vector<std::string> order;
  std::string failing;
  FakeEas server([&](const std::string& cmd, const Element& body) -> Response {
    if (cmd == "FolderSync") return wbxml(folder_sync_answer("1", "f1"));
    const std::string id = collection_id(body);
    {
      std::lock_guard lock(mu);
      order.push_back(id);
      if (id == failing && fail_network) {
        // Half an answer, then the connection drops when the test stops the server.
        Response cut{200, {}, "partial"};
        cut.stall_after = 1;
        return cut;
      }
      if (id == failing) return Response{503, {}, ""};
    }
    // A folder that already has a key gets an answer without one, so its stored key stays the same
    // and all three passes begin alike.
    return wbxml(sync_answer(id, {collection_key(body) == "0" ? "k" + id : ""}));
  });
  start(server.url());
  const std::vector<std::pair<std::string, FolderKind>> folders = {
      {"user", FolderKind::User}, {"contacts", FolderKind::Contacts}, {"sent", FolderKind::Sent},
      {"junk", FolderKind::Junk}, {"calendar", FolderKind::Calendar}, {"inbox", FolderKind::Inbox},
      {"drafts", FolderKind::Drafts}, {"outbox", FolderKind::Outbox}, {"tasks", FolderKind::Tasks},
      {"user2", FolderKind::User}};
  for (const auto& [sid, kind] : folders) add_folder(sid, sid, kind, 12);
  // A stored hierarchy key: a listing from "0" would drop folders the fake does not list.
  ASSERT_TRUE(store::kv_set(st(), "foldersync_key", "f0"));
  const auto rows = store::folder_rows(st()).value();
  for (const auto& f : rows) {
    store::SyncState s;
    s.sync_key = "k" + *f.server_id;
    ASSERT_TRUE(store::write_save_sync_state(st(), f.id, s));
  }

  auto outcome = run(folder_sync_pass(engine, rt));
  EXPECT_EQ(outcome.kind, StepOutcome::Kind::done);
  // Mail folders come first, then calendar and contacts, then the user's own folders by id, and
  // junk last. The outbox and the tasks folder do not appear, as the pass sends no request for
  // them.
  EXPECT_EQ(order, (std::vector<std::string>{"inbox", "sent", "drafts", "calendar", "contacts", "user", "user2",
                                             "junk"}));

  // A Server failure of one folder is traced and passed over; a Network failure ends the pass.
  std::vector<runtime::TraceEvent> traced;
  std::mutex tmu;
  // The sink is global and refers to local variables of the test, so it has to be taken off before
  // they go out of scope. Just the messages that begin with "folder sync: " are kept.
  runtime::set_trace_sink([&](const runtime::TraceEvent& e) {
    std::lock_guard lock(tmu);
    if (e.message.rfind("folder sync: ", 0) == 0) traced.push_back(e);
  });
  {
    std::lock_guard lock(mu);
    order.clear();
    failing = "sent";
  }
  outcome = run(folder_sync_pass(engine, rt));
  EXPECT_EQ(outcome.kind, StepOutcome::Kind::done);
  EXPECT_TRUE(outcome.error) << "the folder passed over is told";
  if (outcome.error) {
    EXPECT_EQ(outcome.error->kind, ErrorKind::Server);
  }
  // All eight folders were asked, so the failure of the second one did not hold back the six after
  // it.
  EXPECT_EQ(order.size(), 8u);
  {
    std::lock_guard lock(tmu);
    ASSERT_EQ(traced.size(), 1u);
    EXPECT_EQ(traced[0].level, runtime::TraceLevel::Warn);
  }
  {
    std::lock_guard lock(mu);
    order.clear();
  }
  fail_network = true;
  // The broken answer never ends by itself, so another thread has to stop the server while the
  // pass waits. Two entries in the order mean that "sent" has been asked; the further 200 ms let
  // the first part of the answer go out.
  std::thread cutter([&] {
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (order.size() == 2) break;
      }
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(200ms);
    server.stop();
  });
  outcome = run(folder_sync_pass(engine, rt));
  cutter.join();
  runtime::set_trace_sink({});
  EXPECT_EQ(outcome.kind, StepOutcome::Kind::failed);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->kind, ErrorKind::Network) << outcome.error->message;
  // Nothing after "sent" was tried: a lost connection would hit the remaining folders as well,
  // unlike a failure that concerns one folder.
  EXPECT_EQ(order, (std::vector<std::string>{"inbox", "sent"}));
  std::lock_guard lock(tmu);
  // One entry comes from the pass with the 503 and one from the pass that lost its connection.
  EXPECT_EQ(traced.size(), 2u);
}

// A pass in which no folder could be synchronised failed, whatever the folders' errors.
TEST_F(Pass, APassWhoseEveryFolderFailedIsAFailedPass) {
  FakeEas server([&](const std::string& cmd, const Element&) -> Response {
    if (cmd == "FolderSync") return wbxml(folder_sync_answer("1", "f1"));
    return Response{503, {}, ""};
  });
  start(server.url());
  inbox_and_sent();
  const auto outcome = run(folder_sync_pass(engine, rt));
  EXPECT_EQ(outcome.kind, StepOutcome::Kind::failed);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->kind, ErrorKind::Server) << outcome.error->message;
  // Both folders have to be asked, since a failed pass is known only when the last folder has
  // failed too.
  EXPECT_EQ(server.count("Sync"), 2u) << "every folder is tried";
}

// One folder brings a message full of private text and the other fails, so the log has to tell of
// a success and an error without quoting the content of either.
TEST_F(Pass, TheLogSaysEachPassAndEachExchangeButNoBodyAddressOrPassword) {
  namespace asb = eas::tags::airsyncbase;
  FakeEas server([&](const std::string& cmd, const Element& body) -> Response {
    if (cmd == "FolderSync") return wbxml(folder_sync_answer("1", "f1"));
    const std::string id = collection_id(body);
    SyncAnswer a{"k" + id + "+"};
    if (id == "inbox") {
      a.commands.push_back(mail_add("m1", {Element::leaf(em::Subject, "Quarterly figures"),
                                           Element::leaf(em::From, "\"Carol\" <carol@example.org>"),
                                           Element(asb::Body).with_text(asb::Type, "1").with_text(asb::Data, "the private body text")}));
    }
    if (id == "sent") return Response{500, {}, ""};
    return wbxml(sync_answer(id, std::move(a)));
  });
  start(server.url());
  inbox_and_sent();
  std::vector<runtime::TraceEvent> traced;
  std::mutex tmu;
  runtime::set_trace_sink([&](const runtime::TraceEvent& e) {
    std::lock_guard lock(tmu);
    traced.push_back(e);
  });
  const auto outcome = run(folder_sync_pass(engine, rt));
  runtime::set_trace_sink({});
  EXPECT_EQ(outcome.kind, StepOutcome::Kind::done);

  std::lock_guard lock(tmu);
  using Fields = std::vector<std::pair<std::string, std::string>>;
  // A missing field gives "(none)", which no real value is expected to equal, so a check against
  // that text shows whether the field was logged at all.
  auto field = [](const Fields& fields, const std::string& key) {
    for (const auto& [k, v] : fields)
      if (k == key) return v;
    return std::string("(none)");
  };
  int passes = 0, syncs = 0;
  for (const auto& e : traced) {
    // Target, message and all the fields are joined into one line, so the search below finds a
    // private text wherever it was written.
    std::string line = e.target + " " + e.message;
    for (const auto& [k, v] : e.fields) line += " " + k + "=" + v;
    for (const char* secret : {"the private body text", "carol@example.org", "s3cret", email.c_str(), "Quarterly"}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
    if (e.message == "sync pass done") {
      ++passes;
      EXPECT_EQ(e.level, runtime::TraceLevel::Info);
      EXPECT_EQ(field(e.fields, "account"), std::to_string(account));
      // One folder out of two succeeded and brought one message; the other got the 500. The three
      // figures therefore have to read 1/2, 1 and 1.
      EXPECT_EQ(field(e.fields, "folders"), "1/2");
      EXPECT_EQ(field(e.fields, "items"), "1");
      EXPECT_EQ(field(e.fields, "errors"), "1");
    }
    if (e.message == "exchange" && field(e.fields, "cmd") == "Sync") {
      ++syncs;
      EXPECT_EQ(e.level, runtime::TraceLevel::Debug);
      EXPECT_NE(field(e.fields, "ms"), "(none)");
      EXPECT_NE(field(e.fields, "sent"), "0") << line;
      const std::string status = field(e.fields, "status");
      EXPECT_TRUE(status == "200" || status == "500") << line;
      if (status == "200") {
        EXPECT_NE(field(e.fields, "received"), "0") << line;
      }
    }
  }
  EXPECT_EQ(passes, 1);
  // At least one exchange is logged for each of the two folders; the check leaves room for a
  // failed request to be sent again.
  EXPECT_GE(syncs, 2);
}

// The server holds its answer back for 3 seconds, and the stop comes as soon as the Sync request
// has arrived. A time below 2.5 seconds therefore proves that the pass did not wait for the
// answer.
TEST_F(Pass, EndsStoppedWithoutWaitingForTheFolderInFlight) {
  FakeEas server([&](const std::string& cmd, const Element&) -> Response {
    if (cmd == "FolderSync") return wbxml(folder_sync_answer("1", "f1"));
    std::this_thread::sleep_for(3s);
    return {500, {}, ""};
  });
  start(server.url());
  const auto folder = add_folder("inbox", "Inbox", FolderKind::Inbox, 2);
  ASSERT_TRUE(store::kv_set(st(), "foldersync_key", "f0"));
  store::SyncState s;
  s.sync_key = "k1";
  ASSERT_TRUE(store::write_save_sync_state(st(), folder, s));
  std::thread stopper([&] {
    while (server.count("Sync") == 0) std::this_thread::sleep_for(10ms);
    rt->stop.cancel();
  });
  const auto began = std::chrono::steady_clock::now();
  auto outcome = run(folder_sync_pass(engine, rt));
  stopper.join();
  EXPECT_EQ(outcome.kind, StepOutcome::Kind::stopped);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2500ms);
}

class Trigger : public EasEngineTest {};

// The trigger keeps a key of its own in the account's key-value table, apart from the folder's
// sync key, and stores no messages from what it receives. The first half follows that key; the
// second checks the limit on the number of exchanges.
TEST_F(Trigger, AdvancesItsOwnKeyAndStopsAfterSixtyFourExchanges) {
  std::atomic<int> n{0};
  std::atomic<bool> endless{false};
  FakeEas server([&](const std::string&, const Element& body) -> Response {
    const int i = ++n;
    SyncAnswer a{"t" + std::to_string(i)};
    a.more = endless.load();
    a.commands.push_back(mail_add("m" + std::to_string(i), {Element::leaf(em::Subject, "s")}));
    return wbxml(sync_answer(collection_id(body), a));
  });
  start(server.url());
  const auto folder = add_folder("inbox", "Inbox", FolderKind::Inbox, 2);
  // The value "none" is not a key the server gave out, so the trigger has to begin with "0" and
  // use a second exchange to move past what is already in the folder.
  ASSERT_TRUE(store::kv_set(st(), trigger_key_name(folder), "none"));

  ASSERT_TRUE(run(trigger_sync(engine, rt, "inbox", folder)));
  auto sent = server.seen("Sync");
  ASSERT_EQ(sent.size(), 2u) << server.dump();
  EXPECT_EQ(collection_key(sent[0].body), "0");
  EXPECT_EQ(collection_key(sent[1].body), "t1");
  // The name is written out here and not taken from trigger_key_name, so a change to the stored
  // name would be noticed; a renamed entry would make existing stores lose their place.
  EXPECT_EQ(store::kv_get(st(), "eas_trigger:" + std::to_string(folder)).value(), "t2");
  EXPECT_EQ(collection_of(sent[1].body)->find_path({as::Options, as::FilterType})->text(), "1");
  // The server did send messages, yet the folder's total stays at zero: fetching them for the user
  // is left to the ordinary sync.
  EXPECT_TRUE(store::folder_rows(st()).value().at(0).total == 0);

  endless = true;
  ASSERT_TRUE(run(trigger_sync(engine, rt, "inbox", folder)));
  EXPECT_EQ(server.count("Sync"), 2u + 64u);
  // The counter stood at 2 after the first call, and 64 more answers take it to "t66". The last
  // key is kept and the call succeeds, so the next trigger can go on from there.
  EXPECT_EQ(store::kv_get(st(), trigger_key_name(folder)).value(), "t66");
}

}  // namespace
}  // namespace morvane::engine
