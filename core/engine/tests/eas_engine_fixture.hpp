// An engine with one account whose ActiveSync server is a fake on 127.0.0.1 (HTTPS with a CA
// made in the test): the fake answers each command through the test's handler and keeps every
// request, decoded, for the checks. Failure messages show the requests as wbxml2xml reads them
// when libwbxml2's tools are installed.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "morvane/eas/tags.hpp"
#include "morvane/engine/engine.hpp"
#include "morvane/engine/secrets.hpp"
#include "morvane/runtime/broadcast.hpp"
#include "morvane/store/app_db.hpp"
#include "morvane/store/folders.hpp"
#include "morvane/testing/temp_dir.hpp"
#include "lanes/account_runtime.hpp"
#include "lanes/lanes.hpp"
#include "scripted_server.hpp"
#include "wbxml_print.hpp"

namespace morvane::engine::testing {

namespace as = eas::tags::airsync;
namespace fh = eas::tags::folder;
using eas::Element;
using eas::testing::Response;

// One request as the fake received it. The body stays a default Element when the request had none
// or its bytes did not decode, so raw is what tells those two cases apart.
struct Seen {
  std::string cmd;
  Element body;
  std::string raw;
};

// The value runs from after "Cmd=" to the next '&'. In "/x?Cmd=Sync&User=a" the match is at 3, the
// value starts at 7 and the '&' is at 11, which gives the 4 characters "Sync". With no '&' the
// length comes out huge and substr cuts it at the end of the string.
inline std::string command_of(const std::string& target) {
  const auto at = target.find("Cmd=");
  if (at == std::string::npos) return {};
  const auto from = at + 4;
  return target.substr(from, target.find('&', from) - from);
}

class FakeEas {
 public:
  using Handler = std::function<Response(const std::string& cmd, const Element& body)>;

  explicit FakeEas(Handler handler, unsigned short port = 0)
      : handler_(std::move(handler)),
        server_([this](const eas::testing::Request& r, eas::testing::TestServer&) { return answer(r); },
                &eas::testing::shared_pki(), port) {}

  std::string url() const { return server_.base() + "/Microsoft-Server-ActiveSync"; }
  unsigned short port() const { return server_.port(); }
  void stop() { server_.stop(); }

  // Returns copies made under the lock, so a test can look through them while further requests
  // arrive. An empty cmd matches every request.
  std::vector<Seen> seen(std::string_view cmd = {}) {
    std::lock_guard lock(mu_);
    std::vector<Seen> out;
    for (const auto& s : seen_) {
      if (cmd.empty() || s.cmd == cmd) out.push_back(s);
    }
    return out;
  }
  std::size_t count(std::string_view cmd) { return seen(cmd).size(); }

  // Every request so far, as wbxml2xml shows it (or as the tree when the tool is missing).
  std::string dump() {
    std::string out;
    for (const auto& s : seen()) {
      out += "--- " + s.cmd + "\n" + as_xml(s.raw, s.body) + "\n";
    }
    return out;
  }

 private:
  static std::string as_xml(const std::string& raw, const Element& body) {
    if (raw.empty()) return "(no body)";
    const auto dir = std::filesystem::temp_directory_path();
    const auto in = dir / ("morvane-req-" + std::to_string(::getpid()) + ".wbxml");
    const auto out = dir / ("morvane-req-" + std::to_string(::getpid()) + ".xml");
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the tool opens the file.
    std::ofstream(in, std::ios::binary) << raw;
    const std::string cmd = "wbxml2xml -l ACTIVESYNC -m 1 -o " + out.string() + " " + in.string() + " >/dev/null 2>&1";
    std::string text;
    // A missing tool and a tool that rejects the bytes both give a non-zero status, and both fall
    // back to printing the decoded tree.
    if (std::system(cmd.c_str()) == 0) {
      std::ifstream f(out, std::ios::binary);
      text.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    } else {
      std::ostringstream os;
      eas::print_element(body, os, 0);
      text = os.str();
    }
    std::filesystem::remove(in);
    // The tool may have written no output file; remove then just returns false.
    std::filesystem::remove(out);
    return text;
  }

  // Handles each request in order: decode, record, then ask the test's handler. A body that does
  // not decode is still recorded and answered, with an empty Element as its body.
  Response answer(const eas::testing::Request& r) {
    Seen s{r.method == "OPTIONS" ? "OPTIONS" : command_of(r.target), {}, r.body};
    if (!r.body.empty()) {
      auto e = eas::wbxml::decode(
          std::span(reinterpret_cast<const std::uint8_t*>(r.body.data()), r.body.size()));
      if (e) s.body = std::move(*e);
    }
    {
      // The lock ends with this block, before the handler runs, so a handler may call seen() or
      // count() itself without deadlocking on mu_. Such a call already includes the request being
      // answered.
      std::lock_guard lock(mu_);
      seen_.push_back(s);
    }
    return handler_(s.cmd, s.body);
  }

  Handler handler_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  // Declared last, so it is built after the handler, mutex and list that its callback uses, and
  // destroyed before them.
  eas::testing::TestServer server_;
};

inline Response wbxml(const Element& e) { return eas::testing::wbxml_answer(e); }

inline Element folder_entry(eas::Tag kind, std::string id, std::string name, int type, std::string parent = "0") {
  return Element(kind)
      .with_text(fh::ServerId, id)
      .with_text(fh::ParentId, parent)
      .with_text(fh::DisplayName, name)
      .with_text(fh::Type, std::to_string(type));
}

// An empty key leaves SyncKey out, as for an error status. Changes is present even when there are
// none.
inline Element folder_sync_answer(std::string status, std::string key, std::vector<Element> changes = {}) {
  Element list(fh::Changes);
  for (auto& c : changes) list.push(std::move(c));
  Element root = Element(fh::FolderSync).with_text(fh::Status, status);
  if (!key.empty()) root.push(Element::leaf(fh::SyncKey, key));
  root.push(std::move(list));
  return root;
}

// What varies between Sync answers for one collection. The defaults describe a successful answer
// with nothing new, so a test names only the fields it cares about.
struct SyncAnswer {
  std::string key;
  std::string status = "1";
  bool more = false;
  std::vector<Element> commands = {};
};

inline Element sync_answer(const std::string& collection, SyncAnswer a) {
  Element col(as::Collection);
  if (!a.key.empty()) col.push(Element::leaf(as::SyncKey, a.key));
  col.push(Element::leaf(as::CollectionId, collection));
  col.push(Element::leaf(as::Status, a.status));
  // MoreAvailable has no text: its presence alone is the flag.
  if (a.more) col.push(Element(as::MoreAvailable));
  if (!a.commands.empty()) {
    Element cmds(as::Commands);
    for (auto& c : a.commands) cmds.push(std::move(c));
    col.push(std::move(cmds));
  }
  return Element(as::Sync).with(Element(as::Collections).with(std::move(col)));
}

// The Status sits directly under Sync with no Collections, so it speaks for the whole request,
// where sync_answer puts its Status inside the collection.
inline Element sync_status_answer(const std::string& status) {
  return Element(as::Sync).with_text(as::Status, status);
}

// A mail item: Subject, From, DateReceived and Read, the ones given.
inline Element mail_add(std::string server_id, std::vector<eas::Node> data, eas::Tag cmd = as::Add) {
  Element app(as::ApplicationData);
  for (auto& n : data) app.push(std::move(n));
  return Element(cmd).with_text(as::ServerId, server_id).with(std::move(app));
}

// Gives an empty string both when the request has no collection and when the collection has no
// SyncKey.
inline std::string collection_key(const Element& sync_request) {
  const Element* c = sync_request.find_path({as::Collections, as::Collection});
  return c ? c->child_text(as::SyncKey).value_or("") : "";
}
inline std::string collection_id(const Element& sync_request) {
  const Element* c = sync_request.find_path({as::Collections, as::Collection});
  return c ? c->child_text(as::CollectionId).value_or("") : "";
}
// Null when the request has no collection. The element belongs to the request passed in, so keep
// that alive: seen() returns copies, and a pointer taken from a temporary one dangles.
inline const Element* collection_of(const Element& sync_request) {
  return sync_request.find_path({as::Collections, as::Collection});
}

// A Ping answer: the status, the changed folders, a heartbeat and a MaxFolders when given.
inline Element ping_answer(std::string status, std::vector<std::string> folders = {},
                           std::optional<std::string> heartbeat = std::nullopt,
                           std::optional<std::string> max = std::nullopt) {
  namespace pt = eas::tags::ping;
  Element root = Element(pt::Ping).with_text(pt::Status, status);
  if (!folders.empty()) {
    Element list(pt::Folders);
    // In an answer the folder id is the text of Folder itself; in a request it is in an Id child,
    // which is where pinged_ids looks.
    for (const auto& f : folders) list.push(Element::leaf(pt::Folder, f));
    root.push(std::move(list));
  }
  if (heartbeat) root.push(Element::leaf(pt::HeartbeatInterval, *heartbeat));
  if (max) root.push(Element::leaf(13, 0x0D, *max));
  return root;
}

// The folder ids a Ping request watches, in order.
inline std::vector<std::string> pinged_ids(const Element& ping) {
  namespace pt = eas::tags::ping;
  std::vector<std::string> out;
  if (const Element* list = ping.child(pt::Folders)) {
    for (const Element* f : list->children_with(pt::Folder)) out.push_back(f->child_text(pt::Id).value_or(""));
  }
  return out;
}

// A test sets the fields below, calls start(), then runs engine operations with run() and checks
// the store or the fake's requests. The fields are read only in start() and restart(), so a later
// change waits for the next of these calls.
class EasEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(v);
  }
  void TearDown() override { stop_engine(); }

  // Shuts the engine down while the runtime is still held, then releases the runtime before the
  // engine. Calling it with nothing running does nothing, so start(), restart() and TearDown() can
  // all call it freely.
  void stop_engine() {
    if (engine) engine->shutdown();
    rt.reset();
    engine.reset();
  }

  // Starts the engine (tasks held back) with one account on `url`.
  void start(const std::string& url, std::string protocol_version = "", bool provisioned = true,
             std::uint32_t max_server_requests = 3) {
    stop_engine();
    // Each start has a data folder of its own, so a table of cases starts afresh each time.
    data = dir.path() / ("data" + std::to_string(++generation_));
    std::filesystem::create_directories(data);
    auto db = store::AppDb::open(data);
    ASSERT_TRUE(db) << db.error().message;
    model::Settings settings;
    settings.max_server_requests = max_server_requests;
    settings.sync_window_days = window_days;
    ASSERT_TRUE((*db)->save_settings(settings));
    model::Account a;
    a.email = email;
    a.server_url = url;
    a.protocol_version = std::move(protocol_version);
    a.imap = imap_settings;
    auto id = (*db)->add_account(a, std::nullopt);
    ASSERT_TRUE(id) << id.error().message;
    account = *id;
    ASSERT_TRUE(secrets->set(account, "s3cret"));
    // Lets go of this handle on the database before restart() has the engine open the same folder.
    db->reset();
    restart();
    // A failed ASSERT inside restart() returns only from restart(). Without this check st() below
    // would dereference a null rt.
    if (HasFatalFailure()) return;
    if (provisioned) {
      ASSERT_TRUE(store::kv_set(st(), "provisioned", "1"));
    }
  }

  // The engine stopped and started again on the same data folder, as after a crash.
  void restart() {
    stop_engine();
    EngineConfig c;
    c.data_dir = data;
    c.app_version = "0.1.2";
    c.git_commit = "unknown";
    // The same object is passed at every restart, so the account's password is still there
    // although it is held in memory only.
    c.secrets = secrets;
    // The fake's certificate comes from this test CA, which the engine would otherwise not know.
    c.extra_ca = eas::testing::shared_pki().ca_pem;
    c.start_tasks = false;
    c.answer_memory = answer_memory;
    c.send_timeout_base = send_timeout_base;
    c.imap_read_timeout = imap_read_timeout;
    c.retry_first_wait = retry_first_wait;
    c.retry_longest_wait = retry_longest_wait;
    c.auth_retry_wait = auth_retry_wait;
    auto e = Engine::start(std::move(c));
    ASSERT_TRUE(e) << e.error().message;
    engine = *e;
    auto r = engine->runtime(account);
    ASSERT_TRUE(r) << r.error().message;
    rt = *r;
  }

  // The reference is good only until the engine is stopped or restarted; call st() again after
  // that.
  store::Store& st() { return *rt->store; }

  // Runs the operation on the background lane and waits (bounded) for it.
  template <class T>
  T run(boost::asio::awaitable<T> op, std::chrono::seconds limit = std::chrono::seconds(30)) {
    // The calling thread blocks on the future while the lane does the work, so call this from the
    // test's thread, not from the lane itself.
    auto f = boost::asio::co_spawn(engine->lanes().executor(lane::background), std::move(op),
                                   boost::asio::use_future);
    if (f.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "the operation did not end in time";
      // The operation may still refer to the test's locals, so a late one is not abandoned: the
      // runtime is shut down to make it end, and the wait that follows has no limit.
      rt->shut_down();
      f.wait();
    }
    // Rethrows here an exception that left the operation.
    return f.get();
  }

  // Puts a top-level folder straight into the store, without asking the server, and returns its
  // local id, or 0 with a test failure recorded.
  std::int64_t add_folder(std::string server_id, std::string name, model::FolderKind kind, int type) {
    store::FolderEntry e;
    e.server_id = server_id;
    e.name = std::move(name);
    e.parent_server_id = "0";
    e.eas_type = type;
    e.kind = kind;
    const std::vector<store::FolderEntry> one{e};
    EXPECT_TRUE(store::write_upsert_folders(st(), one));
    auto id = store::folder_id_by_server_id(st(), server_id);
    EXPECT_TRUE(id && *id);
    // Two checks because the lookup can fail, or succeed and find no such folder.
    return id && *id ? **id : 0;
  }

  std::uint32_t window_days = 0;
  // This and the waits below start from the engine's own defaults, so a test that leaves them
  // alone runs with normal values.
  std::size_t answer_memory = EngineConfig{}.answer_memory;
  std::chrono::milliseconds send_timeout_base = EngineConfig{}.send_timeout_base;
  std::chrono::milliseconds imap_read_timeout = EngineConfig{}.imap_read_timeout;
  std::chrono::milliseconds retry_first_wait = EngineConfig{}.retry_first_wait;
  std::chrono::milliseconds retry_longest_wait = EngineConfig{}.retry_longest_wait;
  std::chrono::milliseconds auth_retry_wait = EngineConfig{}.auth_retry_wait;
  // The account's IMAP channel, when a test gives it one.
  std::optional<model::ImapSettings> imap_settings;
  std::string email = "ann@example.com";
  int generation_ = 0;
  std::filesystem::path data;
  // Declared before the engine and the runtime, so it is destroyed after them and the data folder
  // outlasts whatever uses it.
  morvane::testing::TempDir dir{"morvane-eas-engine"};
  std::shared_ptr<MemorySecrets> secrets = std::make_shared<MemorySecrets>();
  std::shared_ptr<Engine> engine;
  std::shared_ptr<AccountRuntime> rt;
  std::int64_t account = 0;
};

// Takes every event received so far.
inline std::vector<backend::CoreEvent> drain(runtime::BroadcastReceiver<backend::CoreEvent>& rx) {
  std::vector<backend::CoreEvent> out;
  for (;;) {
    auto ev = rx.try_recv();
    if (ev) {
      // Lagged is the one error that does not end the loop: the receiver missed some events but
      // can go on reading. The missed ones leave no trace in the result.
      out.push_back(std::move(*ev));
    } else if (ev.error().kind != runtime::RecvError::Lagged) {
      break;
    }
  }
  return out;
}

}  // namespace morvane::engine::testing
