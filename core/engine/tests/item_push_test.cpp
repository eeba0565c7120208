// Pushing contact and calendar changes against a scripted ActiveSync endpoint on 127.0.0.1.
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include "morvane/eas/contact.hpp"
#include "morvane/store/contacts.hpp"

#include "activesync/item_push.hpp"
#include "eas_engine_fixture.hpp"

namespace morvane::engine {
namespace {

namespace as = eas::tags::airsync;
using eas::Element;
using eas::SyncCommand;
using eas::testing::Response;
using testing::EasEngineTest;
using testing::FakeEas;

Element contact_data(const std::string& name) {
  model::Contact c;
  c.display_name = name;
  c.first_name = name;
  c.emails = {name + "@example.com"};
  return eas::contact_to_eas(c);
}

// Only the client id varies between calls, as it is what an Add response refers back to.
SyncCommand add(const std::string& client_id) { return {SyncCommand::Add{client_id, contact_data("New")}}; }

// Keeps the items in the order given, which the test on judging responses depends on.
Element responses(std::vector<Element> items) {
  Element r(as::Responses);
  for (auto& i : items) r.push(std::move(i));
  return r;
}

// Without a server id the ServerId element is left out altogether rather than sent empty.
Element add_response(std::string client_id, std::optional<std::string> server_id, int status) {
  Element e = Element(as::Add).with_text(as::ClientId, client_id);
  if (server_id) e.push(Element::leaf(as::ServerId, *server_id));
  e.push(Element::leaf(as::Status, std::to_string(status)));
  return e;
}

// A Sync answer: key, then optional Responses and Commands.
Response answer(const std::string& collection, const std::string& key, std::optional<Element> resp,
                std::vector<Element> commands = {}) {
  Element root = testing::sync_answer(collection, {key, "1", false, std::move(commands)});
  if (resp) {
    // find_path returns a pointer to const, but root is a local that is not const, so writing
    // through the cast is allowed. The Responses are appended after what sync_answer has built.
    Element* col = const_cast<Element*>(root.find_path({as::Collections, as::Collection}));
    col->push(std::move(*resp));
  }
  return testing::wbxml(root);
}

// Each test scripts its own server in fake, starts the engine on its address, makes a folder with
// a chosen key and then pushes. The fake has to exist before start, which needs its URL.
class ItemPush : public EasEngineTest {
 protected:
  // The server id "c1" is the collection the scripted answers name. Key "0" stands for a folder
  // not yet synchronised, while "k1" lets a push go out at once.
  std::int64_t contacts(const std::string& key) {
    const std::int64_t id = add_folder("c1", "Contacts", model::FolderKind::Contacts, 9);
    store::SyncState s;
    s.sync_key = key;
    EXPECT_TRUE(store::write_save_sync_state(st(), id, s));
    return id;
  }
  // Waits for the push to finish. Success carries the server id of an added item, or no value when
  // the answer gave none.
  model::Result<std::optional<std::string>> push(std::int64_t folder, std::vector<SyncCommand> cmds) {
    return run(push_item_change(engine, rt, folder, std::move(cmds)));
  }
  std::string key(std::int64_t folder) { return store::sync_state(st(), folder)->sync_key; }
  std::unique_ptr<FakeEas> fake;
};

TEST_F(ItemPush, AFolderWithoutKeyIsSynchronisedFirstAndTheServerIdComesBack) {
  // The script tells the requests apart by content: key "0" gets the first key k1, a request
  // without Commands is a plain pull and gets an empty body, and one with Commands is the push and
  // gets k2 with the new id.
  fake = std::make_unique<FakeEas>([](const std::string&, const Element& body) {
    const std::string k = testing::collection_key(body);
    if (k == "0") return answer("c1", "k1", std::nullopt);
    const Element* cmds = testing::collection_of(body)->child(as::Commands);
    if (!cmds) return Response{200, {}, ""};  // nothing more to pull
    return answer("c1", "k2", responses({add_response("c5", "srv-5", 1)}));
  });
  start(fake->url());
  const std::int64_t folder = contacts("0");
  auto r = push(folder, {add("c5")});
  ASSERT_TRUE(r) << r.error().message << fake->dump();
  EXPECT_EQ(*r, "srv-5");
  EXPECT_EQ(key(folder), "k2");
  const auto syncs = fake->seen("Sync");
  // At least two, since pulls may come between the initial sync and the push; only the last
  // request is sure to be the push.
  ASSERT_GE(syncs.size(), 2u);
  EXPECT_EQ(testing::collection_key(syncs.back().body), "k1") << "the command goes on the key the sync stored";
}

// The folder starts at key "0", so the push needs a sync first. When that fails, the error must
// come back with the command unsent and the stored key untouched.
TEST_F(ItemPush, AFolderThatCannotBeSynchronisedFailsThePushUnsent) {
  fake = std::make_unique<FakeEas>([](const std::string&, const Element&) { return answer("c1", "", std::nullopt); });
  start(fake->url());
  const std::int64_t folder = contacts("0");
  auto r = push(folder, {add("c1")});
  ASSERT_FALSE(r);
  for (const auto& s : fake->seen("Sync")) {
    EXPECT_EQ(testing::collection_of(s.body)->child(as::Commands), nullptr) << "no command went out";
  }
  EXPECT_EQ(key(folder), "0");
}

// Runs the cases in turn on one folder, so the key moves on with each. An Add response decides the
// result before any Change does, and the first Add counts over later ones.
TEST_F(ItemPush, ResponsesAreJudgedInOrderAfterTheKeyIsStored) {
  std::atomic<int> n{0};
  std::vector<Element> next;
  std::mutex mu;
  fake = std::make_unique<FakeEas>([&](const std::string&, const Element&) {
    std::lock_guard lock(mu);
    // The folder starts at k1 and the first answer carries k2, so every case gets a key that
    // differs from the stored one. Moving next out leaves it empty until the following case fills
    // it.
    return answer("c1", "k" + std::to_string(++n + 1), responses(std::move(next)));
  });
  start(fake->url());
  const std::int64_t folder = contacts("k1");
  struct Case {
    const char* name;
    std::vector<Element> answer;
    model::Result<std::optional<std::string>> expected;
  };
  const auto change = [](int status) {
    return Element(as::Change).with_text(as::ServerId, "s1").with_text(as::Status, std::to_string(status));
  };
  std::vector<Case> cases;
  cases.push_back({"add ok without id", {add_response("c", std::nullopt, 1)}, std::optional<std::string>()});
  // The second Add is refused with status 6, yet the push succeeds with x1 because the first one
  // decides.
  cases.push_back({"first add counts", {add_response("a", "x1", 1), add_response("b", "x2", 6)}, "x1"});
  cases.push_back({"add before changes", {add_response("a", "x1", 1), change(8)}, "x1"});
  cases.push_back({"add refused", {add_response("a", std::nullopt, 6)},
                   model::fail(model::ErrorKind::Server, "the server rejected the item (status 6)")});
  // The first Change is accepted, so this shows that later ones are still looked at: status 7
  // fails the push.
  cases.push_back({"change refused", {change(1), change(7)},
                   model::fail(model::ErrorKind::Server, "the server rejected the change (status 7)")});
  cases.push_back({"no responses", {}, std::optional<std::string>()});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu);
      // The handler reads next while answering, so it is replaced under the same lock.
      next = std::move(c.answer);
    }
    const std::string before = key(folder);
    // The same single Change is pushed in every case, even those answered with Add responses; the
    // results differ only by the scripted answer.
    auto r = push(folder, {{SyncCommand::Change{"s1", contact_data("X")}}});
    EXPECT_EQ(r, c.expected);
    EXPECT_NE(key(folder), before) << "the new key is stored whatever the responses say";
  }
}

// A Sync answered with the document's Status 13 is one whose body the server did not read, so
// nothing of it was applied: it goes once more, whole, on the same key. A second such answer
// fails the push.
TEST_F(ItemPush, ARequestTheServerFoundEmptyGoesOnceMoreWhole) {
  struct Case {
    const char* name;
    int unread;  // answers with Status 13 before the real one
    model::Result<std::optional<std::string>> expected;
    int requests;
  };
  const Case cases[] = {
      {"once", 1, std::optional<std::string>("srv-5"), 2},
      {"twice", 2, model::fail(model::ErrorKind::Server, "Sync failed with status 13"), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::vector<std::string> bodies;
    fake = std::make_unique<FakeEas>([&](const std::string&, const Element& body) {
      std::lock_guard lock(mu);
      // Encoded again to bytes so that two requests can be compared whole, key and commands
      // included.
      bodies.push_back(testing::wbxml(body).body);
      // The current request is already counted. With unread 1 the first is answered 13 and the
      // second properly; with unread 2 both get 13, and the count of two requests shows that no
      // third is tried.
      if (static_cast<int>(bodies.size()) <= c.unread) return testing::wbxml(Element(as::Sync).with_text(as::Status, "13"));
      return answer("c1", "k2", responses({add_response("c5", "srv-5", 1)}));
    });
    start(fake->url());
    const std::int64_t folder = contacts("k1");
    EXPECT_EQ(push(folder, {add("c5")}), c.expected);
    std::lock_guard lock(mu);
    ASSERT_EQ(static_cast<int>(bodies.size()), c.requests);
    EXPECT_EQ(bodies[1], bodies[0]) << "the same request, commands and key, goes again";
    // The key moves to k2 only when the real answer arrived; after two answers of 13 it is still
    // k1.
    EXPECT_EQ(key(folder), c.unread < 2 ? "k2" : "k1");
  }
}

// Starts two pushes on one folder before waiting for either. They must not share a key: the second
// has to go out on the key the first one's answer brought.
TEST_F(ItemPush, ConcurrentPushesChainTheirKeysAndServerChangesAreStored) {
  std::mutex mu;
  std::vector<std::string> keys;
  int n = 1;
  fake = std::make_unique<FakeEas>([&](const std::string&, const Element& body) {
    std::lock_guard lock(mu);
    keys.push_back(testing::collection_key(body));
    ++n;
    // The server's own change rides on the first answer.
    std::vector<Element> cmds;
    // n starts at 1 and is raised before the answer, so 2 means the first request, which is
    // answered with k2.
    if (n == 2) cmds.push_back(Element(as::Add).with_text(as::ServerId, "srv-pushed").with(contact_data("Pushed")));
    return answer("c1", "k" + std::to_string(n), std::nullopt, std::move(cmds));
  });
  start(fake->url());
  const std::int64_t folder = contacts("k1");
  auto f1 = boost::asio::co_spawn(engine->lanes().executor(lane::background),
                                  push_item_change(engine, rt, folder, {{SyncCommand::Delete{"a"}}}),
                                  boost::asio::use_future);
  auto f2 = boost::asio::co_spawn(engine->lanes().executor(lane::background),
                                  push_item_change(engine, rt, folder, {{SyncCommand::Delete{"b"}}}),
                                  boost::asio::use_future);
  // The wait is bounded so that pushes blocking each other fail the test; get() alone would hang.
  ASSERT_EQ(f1.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  ASSERT_EQ(f2.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(f1.get());
  EXPECT_TRUE(f2.get());
  // Two requests with k1 in both would mean the second push did not wait for the first key to be
  // stored.
  EXPECT_EQ(keys, (std::vector<std::string>{"k1", "k2"}));
  EXPECT_EQ(key(folder), "k3");
  // A change of the server's that arrives in the answer to a push must be stored like one from a
  // pull, since the key has moved past it and it would not be sent again.
  auto page = store::contacts_page(st(), folder, std::nullopt, 0, 50);
  ASSERT_TRUE(page) << page.error().message;
  ASSERT_EQ(page->items.size(), 1u);
  EXPECT_EQ(page->items[0].display_name, "Pushed");
}

TEST_F(ItemPush, ALocalFolderSendsNothing) {
  fake = std::make_unique<FakeEas>([](const std::string&, const Element&) { return Response{200, {}, ""}; });
  start(fake->url());
  // The row is inserted directly to set the local flag. The id is read on the same connection
  // within the write, so it belongs to this insert.
  auto id = st().write(store::WriteQueue::Foreground, true, [](store::Connection& c) -> model::Result<std::int64_t> {
    if (!c.exec("INSERT INTO folders(name, kind, local) VALUES ('Mine', 'contacts', 1)")) {
      return model::fail(model::ErrorKind::Io, "insert");
    }
    return c.last_insert_rowid();
  });
  ASSERT_TRUE(id);
  store::SyncState s;
  // With a key in place the push cannot fail for want of one; the refusal comes from the folder
  // being local.
  s.sync_key = "k1";
  ASSERT_TRUE(store::write_save_sync_state(st(), *id, s));
  EXPECT_EQ(push(*id, {add("c")}).error(), model::AppError::invalid("local folder"));
  EXPECT_EQ(fake->count("Sync"), 0u);
}

}  // namespace
}  // namespace morvane::engine
