// FolderSync and the Sync exchange of one collection against scripted servers on 127.0.0.1.
#include <gtest/gtest.h>

#include "morvane/eas/commands.hpp"
#include "morvane/eas/tags.hpp"
#include "scripted_server.hpp"
#include "wbxml_print.hpp"

namespace morvane::eas {
namespace {

using testing::decoded;
using testing::EasLoopback;
using testing::Response;
using testing::ScriptedServer;
using testing::wbxml_answer;
namespace f = tags::folder;
namespace as = tags::airsync;

// The kind is the tag of the entry, Add or Update. Parent and type are fixed because the tests
// compare only ids and names.
Element folder(Tag kind, const char* id, const char* name) {
  return Element(kind)
      .with_text(f::ServerId, id)
      .with_text(f::ParentId, "0")
      .with_text(f::DisplayName, name)
      .with_text(f::Type, "12");
}

class FolderSyncExchange : public EasLoopback {};

TEST_F(FolderSyncExchange, ReadsTheFirstChangesIntoThreeListsInOrder) {
  // Mixed in are nodes the reader has to pass over: an element from another tag page, a bare text
  // node and a second Changes.
  const Element answer =
      Element(f::FolderSync)
          .with_text(f::Status, "1")
          .with_text(f::SyncKey, "2")
          .with(Element(f::Changes)
                    .with_text(7, 0x17, "5")  // Count
                    .with(folder(f::Add, "a1", "One"))
                    .with(Element(f::Delete).with_text(f::ServerId, "d1"))
                    .with(folder(f::Update, "u1", "Two"))
                    .with(Element(0, 0x0F).with_text(0, 0x0B, "other page"))
                    .with(folder(f::Add, "a2", "Three"))
                    .with(Element(f::Delete))
                    .with("text"))
          .with(Element(f::Changes).with(folder(f::Add, "ignored", "Ignored")));
  ScriptedServer server({wbxml_answer(answer)});
  auto result = run(folder_sync(client(server.url()), "0"));
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->sync_key, "2");
  ASSERT_EQ(result->adds.size(), 2u);
  EXPECT_EQ(result->adds[0].server_id, "a1");
  EXPECT_EQ(result->adds[1].display_name, "Three");
  ASSERT_EQ(result->updates.size(), 1u);
  EXPECT_EQ(result->updates[0].server_id, "u1");
  // The Delete without a ServerId is kept as an empty id instead of being dropped, so callers can
  // meet one.
  EXPECT_EQ(result->deletes, (std::vector<std::string>{"d1", ""}));
  EXPECT_EQ(decoded(server.requests()[0]),
            Element(f::FolderSync).with(Element::leaf(f::SyncKey, "0")));
}

TEST_F(FolderSyncExchange, StatusesAndEmptyAnswers) {
  struct Case {
    const char* name;
    Response answer;
    std::string error;  // empty for success
    std::string key;
  };
  const auto with_status = [](const char* s) {
    return wbxml_answer(Element(f::FolderSync).with_text(f::Status, s).with_text(f::SyncKey, "k"));
  };
  // A missing status and one that is not a number both count as success, and a missing key comes
  // back as an empty string, while status 9 and an empty body fail.
  const std::vector<Case> cases = {
      {"status 1 without changes", with_status("1"), "", "k"},
      {"no status", wbxml_answer(Element(f::FolderSync).with_text(f::SyncKey, "k")), "", "k"},
      {"status not a number", with_status("one"), "", "k"},
      {"no key", wbxml_answer(Element(f::FolderSync).with_text(f::Status, "1")), "", ""},
      {"refused key", with_status("9"), "FolderSync failed with status 9", ""},
      {"no body", {200, {}, ""}, "protocol: empty FolderSync response", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server({c.answer});
    auto result = run(folder_sync(client(server.url()), ""));
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error().to_string();
      EXPECT_EQ(result->sync_key, c.key);
      EXPECT_TRUE(result->adds.empty() && result->updates.empty() && result->deletes.empty());
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().to_string(), c.error);
    }
  }
}

// Pins that the recovery runs once: FolderSync is refused, a Provision answer follows, FolderSync
// is sent again, and the second 143 reaches the caller instead of starting another round.
TEST_F(FolderSyncExchange, Status143AfterTheResendIsProvisionRequired) {
  namespace pv = tags::provision;
  const Response refused = wbxml_answer(Element(f::FolderSync).with_text(f::Status, "143"));
  const Response no_policy = wbxml_answer(
      Element(pv::Provision)
          .with(Element(pv::Policies).with(Element(pv::Policy).with_text(pv::Status, "2"))));
  // The Provision answer in the middle carries policy status 2 and no key, which does not stop the
  // resend.
  ScriptedServer server({refused, no_policy, refused});
  auto result = run(folder_sync(client(server.url()), "0"));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is<EasError::ProvisionRequired>());
  EXPECT_EQ(server.requests().size(), 3u);
}

// Status has to stay the third child, because StatusesAndCollections swaps children[2] for a
// failing one. Extra nodes go behind it.
Element collection(const char* key, std::vector<Node> extra = {}) {
  Element c = Element(as::Collection)
                  .with_text(as::SyncKey, key)
                  .with_text(as::CollectionId, "5")
                  .with_text(as::Status, "1");
  for (Node& n : extra) c.push(std::move(n));
  return c;
}

// A null status leaves out the Status of the whole document, which is separate from the Status
// inside each collection.
Response sync_answer(std::vector<Element> collections, const char* status = nullptr) {
  Element root(as::Sync);
  if (status) root.push(Element::leaf(as::Status, status));
  Element list(as::Collections);
  for (Element& c : collections) list.push(std::move(c));
  root.push(std::move(list));
  return wbxml_answer(root);
}

Element add_item(const char* id) {
  return Element(as::Commands)
      .with(Element(as::Add).with_text(as::ServerId, id).with(Element(as::ApplicationData)));
}

// With key -1 the defaults make a request that can be retried; get_changes false or with_command
// true each turn that off.
SyncRequest request(const char* key, bool get_changes = true, bool with_command = false) {
  SyncRequest r;
  r.collection_id = "5";
  r.sync_key = key;
  r.get_changes = get_changes;
  r.window_size = 50;
  if (with_command) r.commands.push_back({SyncCommand::Delete{"5:1"}});
  return r;
}

class SyncExchange : public EasLoopback {};

TEST_F(SyncExchange, RetriesOnlyTheStalledFreshKey) {
  const Response empty{200, {}, ""};
  // The key is still -1 and there is only a Change, so this answer counts as stalled just like an
  // empty body.
  const Response stalled_with_change = sync_answer({collection(
      "-1", {Element(as::Commands).with(Element(as::Change).with_text(as::ServerId, "5:9"))})});
  struct Case {
    const char* name;
    SyncRequest request;
    std::vector<Response> script;
    std::size_t exchanges;
    std::string key;
  };
  // A retry needs all of key -1, GetChanges and no commands, and stops after three exchanges. An
  // Add, MoreAvailable or a new key ends it sooner. Each script holds exactly as many answers as
  // the exchanges expected.
  const std::vector<Case> cases = {
      {"key 0, empty", request("0"), {empty}, 1, "0"},
      {"key -1, empty three times", request("-1"), {empty, empty, empty}, 3, "-1"},
      {"key -1 with commands", request("-1", true, true), {empty}, 1, "-1"},
      {"key -1 without GetChanges", request("-1", false), {empty}, 1, "-1"},
      {"changes only still stall", request("-1"), {stalled_with_change, empty, empty}, 3, "-1"},
      {"an Add ends it", request("-1"),
       {empty, sync_answer({collection("-1", {add_item("5:1")})})}, 2, "-1"},
      {"MoreAvailable ends it", request("-1"),
       {sync_answer({collection("-1", {Element(as::MoreAvailable)})})}, 1, "-1"},
      {"a new key ends it", request("-1"), {sync_answer({collection("7")})}, 1, "7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.script);
    // steady_clock does not jump with the system time. Only a lower bound is checked, 200 + 400 =
    // 600 ms, since a loaded machine can only take longer.
    const auto start = std::chrono::steady_clock::now();
    auto result = run(sync_collection(client(server.url()), c.request));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(result) << result.error().to_string();
    // Even after nothing but empty bodies the result names the collection and status 1, and its
    // key is the one that was sent.
    EXPECT_EQ(result->sync_key, c.key);
    EXPECT_EQ(result->collection_id, "5");
    EXPECT_EQ(result->status, 1u);
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), c.exchanges);
    // A retry has to repeat the request byte for byte.
    for (const auto& r : reqs) EXPECT_EQ(r.body, reqs[0].body);
    // 200 ms before the second exchange, 400 ms more before the third.
    if (c.exchanges == 3) {
      EXPECT_GE(took, std::chrono::milliseconds(600));
    }
  }
}

TEST_F(SyncExchange, StatusesAndCollections) {
  struct Case {
    const char* name;
    std::vector<Response> script;
    std::string error;  // empty for success
    std::string key;
  };
  // Without a Status the collection counts as successful. It has no CollectionId either, and the
  // exchange still succeeds.
  Element no_status = Element(as::Collection).with_text(as::SyncKey, "3");
  Element failing = collection("9");
  failing.children[2] = Element::leaf(as::Status, "3");
  Element provision = collection("9");
  provision.children[2] = Element::leaf(as::Status, "142");
  // Status is checked at two levels: a document status of 4 fails although its collection is fine.
  // With several collections the last one wins, so keys 2 and 8 give 8.
  const std::vector<Case> cases = {
      {"document status 1", {sync_answer({collection("2")}, "1")}, "", "2"},
      {"collection without status", {sync_answer({no_status})}, "", "3"},
      {"the last collection", {sync_answer({collection("2"), collection("8")})}, "", "8"},
      {"document status 4", {sync_answer({collection("2")}, "4")}, "Sync failed with status 4",
       ""},
      {"no collections", {wbxml_answer(Element(as::Sync))},
       "protocol: Sync response has no collection", ""},
      {"collection status 3", {sync_answer({failing})}, "Sync failed with status 3", ""},
      {"collection status 142", {sync_answer({provision})}, "the server requires provisioning",
       ""},
      {"second attempt fails", {{200, {}, ""}, {500, {}, ""}}, "HTTP 500", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.script);
    // Key -1 allows the retry that the last row needs: the empty first answer triggers a second
    // attempt, and its HTTP 500 is what the caller gets.
    auto result = run(sync_collection(client(server.url()), request("-1")));
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error().to_string();
      EXPECT_EQ(result->sync_key, c.key);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().to_string(), c.error);
    }
  }
  // The request document wraps the one collection.
  ScriptedServer server({sync_answer({collection("2")})});
  const SyncRequest req = request("1");
  ASSERT_TRUE(run(sync_collection(client(server.url()), req)));
  // The expected tree uses to_element itself, so this checks only the wrapping around the
  // collection and not what the request puts inside it.
  EXPECT_EQ(decoded(server.requests()[0]),
            Element(as::Sync).with(Element(as::Collections).with(req.to_element())));
}

}  // namespace
}  // namespace morvane::eas
