// An engine with one account on a scripted ActiveSync endpoint that takes item changes: every
// Add gets the server id "srv-{n}" (n counts the Adds the endpoint has taken), every Change or
// Delete status 1, unless the test has chosen the command (counted over all commands from 1)
// that the server refuses with status 6. Folders start on the stored key "k1"; a folder synced
// from "-1" stays on "-1", as an empty folder does on SOGo.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "eas_engine_fixture.hpp"
#include "morvane/store/contacts.hpp"
#include "morvane/store/folders.hpp"

namespace morvane::engine::testing {

struct SentCommand {
  std::string kind;  // "Add", "Change", "Delete"
  std::string id;    // the client id of an Add, else the server id
  std::string collection;
  eas::Element data;  // ApplicationData, when the command has one
};

class PimEngineTest : public EasEngineTest {
 protected:
  void start_pim() {
    fake = std::make_unique<FakeEas>([this](const std::string& cmd, const eas::Element& body) { return answer(cmd, body); });
    start(fake->url());
  }

  std::int64_t folder(std::string server_id, model::FolderKind kind, int type, std::string key = "k1") {
    const std::int64_t id = add_folder(server_id, server_id, kind, type);
    store::SyncState s;
    s.sync_key = std::move(key);
    EXPECT_TRUE(store::write_save_sync_state(st(), id, s));
    return id;
  }

  std::vector<SentCommand> sent() {
    std::lock_guard lock(mu);
    return sent_;
  }
  void refuse_command(int n) {
    std::lock_guard lock(mu);
    refuse_at = n;
  }
  // The next commands sent on this key get the collection status 3 (invalid key); a sync
  // from "0" then hands out these server items.
  void refuse_key(std::string key, std::vector<eas::Element> held = {}) {
    std::lock_guard lock(mu);
    refused_key_ = std::move(key);
    held_ = std::move(held);
  }

  // Runs an operation of the engine (a coroutine member) on the background lane.
  template <class T>
  T op(boost::asio::awaitable<T> o) {
    return run(std::move(o));
  }

  std::unique_ptr<FakeEas> fake;

 private:
  Response answer(const std::string& cmd, const eas::Element& body) {
    if (cmd != "Sync") return Response{200, {}, ""};
    std::lock_guard lock(mu);
    const eas::Element* col = collection_of(body);
    if (!col) return Response{200, {}, ""};
    const std::string collection = col->child_text(as::CollectionId).value_or("");
    const eas::Element* cmds = col->child(as::Commands);
    // Like SOGo, an empty folder keeps the key "-1", and the key answering commands sent on
    // "-1" is one the server does not keep.
    if (!unkept_key_.empty() && collection_key(body) == unkept_key_) return wbxml(sync_answer(collection, {"0", "3"}));
    if (!cmds && collection_key(body) == "-1") return wbxml(sync_answer(collection, {"-1"}));
    if (!cmds && collection_key(body) == "0" && !held_.empty()) {
      return wbxml(sync_answer(collection, {"k" + std::to_string(++key_), "1", false, std::exchange(held_, {})}));
    }
    if (!cmds) return wbxml(sync_answer(collection, {"k" + std::to_string(++key_)}));
    if (!refused_key_.empty() && collection_key(body) == refused_key_) {
      refused_key_.clear();
      return wbxml(sync_answer(collection, {"0", "3"}));
    }
    eas::Element responses(as::Responses);
    for (const eas::Node& n : cmds->children) {
      const eas::Element* e = n.element();
      if (!e) continue;
      SentCommand s;
      s.collection = collection;
      const bool refused = ++commands_ == refuse_at;
      const std::string status = refused ? "6" : "1";
      if (const eas::Element* data = e->child(as::ApplicationData)) s.data = *data;
      if (e->is(as::Add)) {
        s.kind = "Add";
        s.id = e->child_text(as::ClientId).value_or("");
        eas::Element r = eas::Element(as::Add).with_text(as::ClientId, s.id);
        if (!refused) r.push(eas::Element::leaf(as::ServerId, "srv-" + std::to_string(++adds_)));
        responses.push(std::move(r).with_text(as::Status, status));
      } else {
        s.kind = e->is(as::Change) ? "Change" : "Delete";
        s.id = e->child_text(as::ServerId).value_or("");
        responses.push(eas::Element(e->tag()).with_text(as::ServerId, s.id).with_text(as::Status, status));
      }
      if (!refused) sent_.push_back(std::move(s));
    }
    eas::Element root = sync_answer(collection, {"k" + std::to_string(++key_)});
    if (collection_key(body) == "-1") unkept_key_ = "k" + std::to_string(key_);
    const_cast<eas::Element*>(root.find_path({as::Collections, as::Collection}))->push(std::move(responses));
    return wbxml(root);
  }

  std::mutex mu;
  std::vector<SentCommand> sent_;  // those the server took
  int key_ = 1;
  int adds_ = 0;
  int commands_ = 0;
  int refuse_at = 0;
  std::string refused_key_;
  std::string unkept_key_;
  std::vector<eas::Element> held_;
};

}  // namespace morvane::engine::testing
