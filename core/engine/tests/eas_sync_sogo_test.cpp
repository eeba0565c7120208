// The engine's ActiveSync synchronisation against a real SOGo on loopback: a first full sync of
// an Inbox of 2,000 messages with mail in Sent and a user folder, for sync windows 0 and 30
// days; recovery after the server forgot the device; a delivery announced by a parked Ping;
// an outage of the server's TLS front, after which the account is back and pushing soon;
// local flag changes and deletions reaching the server and server deletions reaching the store;
// a calendar event and a contact made on another device arriving in the stores.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "morvane/eas/calendar_item.hpp"
#include "morvane/eas/contact.hpp"
#include "morvane/eas/email.hpp"
#include "morvane/model/json.hpp"
#include "morvane/runtime/trace.hpp"
#include "morvane/store/contacts.hpp"
#include "morvane/store/events.hpp"
#include "morvane/store/folders.hpp"
#include "morvane/store/message_content.hpp"
#include "morvane/store/open.hpp"
#include "morvane/store/reads.hpp"
#include "morvane/testing/temp_dir.hpp"

#include "activesync/eas_sync.hpp"
#include "driver_process.hpp"
#include "numbered_items.hpp"
#include "imap_channel/imap_sync.hpp"
#include "lanes/account_runtime.hpp"
#include "lanes/account_tasks.hpp"
#include "sogo_engine.hpp"

// Set by the build (morvane_build_paths in CMake).
extern const char MORVANE_ENGINE_DRIVER[];

namespace morvane::engine {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using test_driver::file_size_or_zero;
using testing::exec_sql;
using testing::numbered_contact;
using testing::numbered_event;
using testing::stored_server_ids;
using sogo::SogoHarness;

constexpr int kInboxMessages = 2000;
constexpr int kSentMessages = 12;
constexpr int kProjectMessages = 9;

// Runs a Python script (written to `file`) with the system interpreter; its exit status.
int run_python(const fs::path& file, const std::string& script, const std::vector<std::string>& args) {
  std::ofstream(file) << script;
  std::string cmd = "/usr/bin/python3 " + file.string();
  for (const auto& a : args) cmd += " " + a;
  cmd += " 2>&1";
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return -1;
  char buf[512];
  std::string out;
  while (std::fgets(buf, sizeof buf, f)) out += buf;
  const int rc = ::pclose(f);
  if (rc != 0) ADD_FAILURE() << "python: " << out;
  return rc;
}

// Fills the user's Sent and a new subscribed folder "Projects" over IMAP, and opens the new
// folder once with CONDSTORE (so that SOGo's unfiltered Sync sees its mail).
void fill_sent_and_projects(const SogoHarness& h, const std::string& user) {
  const std::string script = R"py(
import imaplib, sys, time
port, user, sent, projects = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
m = imaplib.IMAP4("127.0.0.1", port, timeout=30)
m.login(user, user + "-pw")
m.enable("CONDSTORE")
m.create("Projects")
m.subscribe("Projects")
now = time.time()
def put(box, subject, sender, body, when):
    text = ("From: %s\r\nTo: <%s@example.test>\r\nSubject: %s\r\nDate: %s\r\nMIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n\r\n%s\r\n"
            % (sender, user, subject, time.strftime("%a, %d %b %Y %H:%M:%S +0000", time.gmtime(when)), body))
    typ, _ = m.append(box, "(\\Seen)", imaplib.Time2Internaldate(when), text.encode())
    if typ != "OK": raise SystemExit("APPEND to %s failed" % box)
for i in range(1, sent + 1):
    put("Sent", "Sent message %d" % i, "%s <%s@example.test>" % (user, user), "Sent body %d." % i, now - 3600 * i)
for i in range(1, projects + 1):
    put("Projects", "Project note %d" % i, "Pat Planner <pat@example.org>", "Project body %d." % i, now - 7200 * i)
# A note from long ago: outside a 30-day window.
put("Projects", "Project archive", "Pat Planner <pat@example.org>", "Project body old.", now - 86400 * 400)
typ, _ = m._simple_command("SELECT", "\"Projects\" (CONDSTORE)")
if typ != "OK": raise SystemExit("SELECT Projects failed")
m.logout()
)py";
  ASSERT_EQ(run_python(h.dir() / "fill_folders.py", script, {h.value("IMAP_PORT"), user, std::to_string(kSentMessages),
                                std::to_string(kProjectMessages)}),
            0);
}

struct Stored {
  std::int64_t id = 0;
  model::MessageSummary summary;
};

std::vector<Stored> stored_messages(store::Store& st, std::int64_t folder) {
  std::vector<Stored> out;
  auto ids = store::message_ids_after(st, folder, std::nullopt, 1'000'000);
  EXPECT_TRUE(ids) << ids.error().message;
  for (const auto id : ids.value_or(std::vector<std::int64_t>{})) {
    auto s = store::message_summary(st, id);
    EXPECT_TRUE(s) << s.error().message;
    if (s) out.push_back({id, *s});
  }
  return out;
}

std::int64_t folder_of_kind(store::Store& st, model::FolderKind kind) {
  auto id = store::folder_id_by_kind(st, kind);
  EXPECT_TRUE(id && *id);
  return id && *id ? **id : 0;
}

std::int64_t folder_named(store::Store& st, std::string_view name) {
  auto rows = store::folder_rows(st);
  EXPECT_TRUE(rows) << rows.error().message;
  for (const auto& r : rows.value_or(std::vector<store::FolderRow>{}))
    if (r.name == name && r.server_id) return r.id;
  return 0;
}

// One engine on its own data folder for a harness user (so its own device id).
class EngineDevice {
 public:
  EngineDevice(const SogoHarness& h, const fs::path& data, const std::string& user, std::uint32_t window_days)
      : harness_(h), data_(data), user_(user) {
    auto id = sogo::add_account(h, data, user, user + " Tester", secrets_.get());
    EXPECT_TRUE(id) << id.error().message;
    account = id.value_or(0);
    auto db = store::AppDb::open(data);
    EXPECT_TRUE(db);
    if (db) {
      auto s = (*db)->settings();
      EXPECT_TRUE(s);
      model::Settings settings = s.value_or(model::Settings{});
      settings.sync_window_days = window_days;
      EXPECT_TRUE((*db)->save_settings(settings));
    }
  }
  ~EngineDevice() { stop(); }

  // Gives the account an IMAP channel on the harness's IMAPS listener (before start).
  void use_imaps() {
    auto db = store::AppDb::open(data_);
    ASSERT_TRUE(db);
    const model::ImapSettings imap{true, "127.0.0.1", harness_.port("IMAPS_PORT"), user_, std::nullopt};
    ASSERT_TRUE((*db)->set_imap_settings(account, model::json::to_string(imap)));
  }

  void stop() {
    if (rt) rt->shut_down();
    if (engine) engine->shutdown();
    rt.reset();
    engine.reset();
  }

  // Starts the engine and brings the account up.
  bool start() {
    auto e = sogo::start_engine(harness_, data_, secrets_, configure);
    EXPECT_TRUE(e) << e.error().message;
    if (!e) return false;
    engine = *e;
    auto r = engine->runtime(account);
    EXPECT_TRUE(r) << r.error().message;
    if (!r) return false;
    rt = *r;
    auto up = run(eas_bring_up(engine, rt));
    EXPECT_TRUE(up) << up.error().message;
    return up.has_value();
  }

  template <class T>
  T run(asio::awaitable<T> op, std::chrono::seconds limit = std::chrono::seconds(600)) {
    auto f = asio::co_spawn(engine->lanes().executor(lane::background), std::move(op), asio::use_future);
    if (f.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "the operation did not end in time";
      rt->shut_down();
      f.wait();
    }
    return f.get();
  }

  void pass() {
    const StepOutcome r = run(folder_sync_pass(engine, rt));
    EXPECT_EQ(r.kind, StepOutcome::Kind::done) << (r.error ? r.error->message : "stopped");
  }
  void sync(std::int64_t folder) {
    auto r = run(sync_folder(engine, rt, folder));
    EXPECT_TRUE(r) << r.error().message;
  }

  store::Store& st() { return *rt->store; }
  std::string device_id() {
    auto v = store::kv_get(st(), "device_id");
    return v && *v ? **v : std::string();
  }

  // Changes the engine's configuration at each start.
  std::function<void(EngineConfig&)> configure;
  std::int64_t account = 0;
  std::shared_ptr<Engine> engine;
  std::shared_ptr<AccountRuntime> rt;

 private:
  const SogoHarness& harness_;
  fs::path data_;
  std::string user_;
  std::shared_ptr<MemorySecrets> secrets_ = std::make_shared<MemorySecrets>();
};

// A second device's view of one collection, and a way to change it.
class RawDevice {
 public:
  RawDevice(const SogoHarness& h, const std::string& user, const std::string& device_id) {
    auto c = sogo::second_device(io_, h, user, device_id);
    EXPECT_TRUE(c) << c.error().to_string();
    if (c) client = *c;
  }
  std::string collection(std::uint32_t type) { return sogo::collection_of_type(io_, client, type); }
  std::vector<eas::SyncItem> items(const std::string& collection) { return sogo::read_all(io_, client, collection); }
  // The key once the collection is up to date from `key` ("0": a new relationship); none on a
  // failure.
  std::optional<std::string> pull(const std::string& collection, std::string key = "0") {
    if (key == "0") {
      eas::SyncRequest first;
      first.collection_id = collection;
      first.sync_key = "0";
      auto r = morvane::testing::run_on(io_, eas::sync_collection(client, first));
      EXPECT_TRUE(r) << r.error().to_string();
      if (!r) return std::nullopt;
      key = r->sync_key;
    }
    for (bool more = true; more;) {
      eas::SyncRequest next;
      next.collection_id = collection;
      next.sync_key = key;
      next.get_changes = true;
      next.window_size = 512;
      auto a = morvane::testing::run_on(io_, eas::sync_collection(client, next));
      EXPECT_TRUE(a) << a.error().to_string();
      if (!a) return std::nullopt;
      if (!a->sync_key.empty()) key = a->sync_key;
      more = a->more_available;
    }
    return key;
  }
  // Sends `commands` on `key`, or on a new relationship brought up to date.
  std::optional<eas::SyncResponse> send(const std::string& collection, std::vector<eas::SyncCommand> commands,
                                        std::optional<std::string> key = std::nullopt) {
    if (!key) key = pull(collection);
    if (!key) return std::nullopt;
    eas::SyncRequest change;
    change.collection_id = collection;
    change.sync_key = *key;
    change.commands = std::move(commands);
    auto a = morvane::testing::run_on(io_, eas::sync_collection(client, change));
    EXPECT_TRUE(a) << a.error().to_string();
    if (!a) return std::nullopt;
    EXPECT_EQ(a->status, 1u);
    return std::move(*a);
  }
  // FolderSync "0": the server drops every sync state of this device.
  void reset() {
    auto f = morvane::testing::run_on(io_, eas::folder_sync(client, "0"));
    EXPECT_TRUE(f) << f.error().to_string();
  }

  std::shared_ptr<eas::EasClient> client;

 private:
  asio::io_context io_;
};

std::string mail(const std::string& user, const std::string& subject, const std::string& body) {
  return "From: Carol Sender <carol@example.org>\r\nTo: " + SogoHarness::address(user) + "\r\nSubject: " + subject +
         "\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\nMessage-ID: <" + subject +
         "@example.org>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + body + "\r\n";
}

std::string unique(std::string_view what) {
  return fmt::format("{}{}x{}", what, ::getpid(),
                     std::chrono::steady_clock::now().time_since_epoch().count() % 1'000'000'000);
}

// Server ids of the stored messages; fails on a server id stored twice.
std::set<std::string> stored_keys(const std::vector<Stored>& rows) {
  std::set<std::string> keys;
  for (const auto& r : rows) EXPECT_TRUE(keys.insert(r.summary.key).second) << "stored twice: " << r.summary.key;
  return keys;
}

std::set<std::string> server_keys(const std::vector<eas::SyncItem>& items) {
  std::set<std::string> keys;
  for (const auto& i : items) keys.insert(i.server_id);
  return keys;
}

// Waits for a mail_new of `folder` naming a stored message with `subject`; its id, or none when
// none came within `limit`.
std::optional<std::int64_t> await_mail_new(runtime::BroadcastReceiver<backend::CoreEvent>& events, store::Store& st,
                                           std::int64_t folder, const std::string& subject,
                                           std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto ev = events.try_recv();
    if (!ev) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    const auto* fresh = std::get_if<backend::MailNew>(&*ev);
    if (!fresh || fresh->folder_id != folder) continue;
    for (const auto id : fresh->ids) {
      auto s = store::message_summary(st, id);
      if (s && s->subject == subject) return id;
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// A suite on a harness of its own, started once for the suite with its Inbox fills.
template <class Suite>
class OwnHarnessSuite : public ::testing::Test {
 protected:
  static inline std::unique_ptr<SogoHarness> harness;
  static inline std::optional<std::string> skip_reason;
  static inline std::string start_error;

  // True when the harness runs.
  static bool start_harness(std::vector<std::string> fills, std::chrono::seconds limit = std::chrono::seconds(150)) {
    skip_reason = SogoHarness::unavailable();
    if (skip_reason) return false;
    sogo::clear_proxy_environment();
    auto started = SogoHarness::start(std::move(fills), limit);
    if (!started) {
      start_error = started.error();
      return false;
    }
    harness = std::move(*started);
    return true;
  }
  static void TearDownTestSuite() { harness.reset(); }

  void SetUp() override {
    if (skip_reason) GTEST_SKIP() << *skip_reason;
    ASSERT_TRUE(harness) << start_error;
  }
};

// On a harness of its own whose user "bob" has 2,000 messages in the Inbox.
class SogoFullSync : public OwnHarnessSuite<SogoFullSync> {
 protected:
  static void SetUpTestSuite() {
    if (start_harness({"bob=" + std::to_string(kInboxMessages)})) fill_sent_and_projects(*harness, "bob");
  }

  static test_driver::DriverProcess bob_driver(const fs::path& data, std::int64_t account, const fs::path& log);

  morvane::testing::TempDir tmp{"morvane-eas-full-sync"};
};

TEST_F(SogoFullSync, EveryMessageOfEveryMailFolderIsStoredForWindowsAllAnd30Days) {
  for (const std::uint32_t window : {0u, 30u}) {
    SCOPED_TRACE(fmt::format("window {} days", window));
    EngineDevice d(*harness, tmp.path() / fmt::format("w{}", window), "bob", window);
    ASSERT_TRUE(d.start());
    d.pass();
    if (HasFailure()) return;

    const auto inbox = stored_messages(d.st(), folder_of_kind(d.st(), model::FolderKind::Inbox));
    EXPECT_EQ(stored_keys(inbox).size(), inbox.size());
    ASSERT_EQ(inbox.size(), static_cast<std::size_t>(kInboxMessages));
    std::set<int> numbers;
    for (const auto& m : inbox) {
      int n = 0;
      ASSERT_EQ(std::sscanf(m.summary.subject.c_str(), "Bench message %d", &n), 1) << m.summary.subject;
      numbers.insert(n);
      EXPECT_EQ(m.summary.from.email, fmt::format("filler{}@example.org", n % 50));
      EXPECT_EQ(m.summary.from.name, fmt::format("Filler {}", n % 50));
      EXPECT_EQ(m.summary.preview, fmt::format("Body of bench message {}.", n)) << m.summary.subject;
      if (HasFailure()) return;
    }
    EXPECT_EQ(numbers.size(), static_cast<std::size_t>(kInboxMessages));
    EXPECT_EQ(*numbers.begin(), 1);
    EXPECT_EQ(*numbers.rbegin(), kInboxMessages);

    const auto sent = stored_messages(d.st(), folder_of_kind(d.st(), model::FolderKind::Sent));
    ASSERT_EQ(sent.size(), static_cast<std::size_t>(kSentMessages));
    for (const auto& m : sent) {
      int n = 0;
      ASSERT_EQ(std::sscanf(m.summary.subject.c_str(), "Sent message %d", &n), 1) << m.summary.subject;
      EXPECT_EQ(m.summary.from.email, "bob@example.test");
      EXPECT_EQ(m.summary.preview, fmt::format("Sent body {}.", n));
    }

    const std::int64_t projects_id = folder_named(d.st(), "Projects");
    ASSERT_NE(projects_id, 0) << "the user folder was not listed";
    const auto projects = stored_messages(d.st(), projects_id);
    std::set<std::string> subjects;
    for (const auto& m : projects) {
      subjects.insert(m.summary.subject);
      EXPECT_EQ(m.summary.from.email, "pat@example.org");
      EXPECT_EQ(m.summary.from.name, "Pat Planner");
      EXPECT_TRUE(m.summary.preview.starts_with("Project body ")) << m.summary.preview;
    }
    std::set<std::string> expected;
    for (int i = 1; i <= kProjectMessages; ++i) expected.insert(fmt::format("Project note {}", i));
    if (window == 0) expected.insert("Project archive");
    EXPECT_EQ(subjects, expected);
    EXPECT_EQ(projects.size(), expected.size());
  }
}

// The driver's last "stored {n}" from byte `from` of its log on; 0 when none.
std::size_t last_stored(const fs::path& log, std::size_t from = 0) {
  std::ifstream in(log, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(from));
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("stored ")) n = std::strtoull(line.c_str() + 7, nullptr, 10);
  return n;
}

// The engine driver syncing bob's account `account` in `data` until its Inbox holds every message.
test_driver::DriverProcess SogoFullSync::bob_driver(const fs::path& data, std::int64_t account, const fs::path& log) {
  const fs::path ca = log.parent_path() / "ca.pem";
  std::ofstream(ca) << harness->ca_pem();
  test_driver::DriverProcess driver(MORVANE_ENGINE_DRIVER, "eas");
  driver.set("MORVANE_DATA_DIR", data.string());
  driver.set("MORVANE_DRIVER_ACCOUNT", std::to_string(account));
  driver.set("MORVANE_DRIVER_PASSWORD", SogoHarness::password("bob"));
  driver.set("MORVANE_DRIVER_CA", ca.string());
  driver.set("MORVANE_DRIVER_LOG", log.string());
  driver.set("MORVANE_DRIVER_EXPECT", std::to_string(kInboxMessages));
  return driver;
}

TEST_F(SogoFullSync, ASyncKilledAtRandomPointsEndsWithTheServersSetAndNoQueuedFlagLost) {
  constexpr int kKills = 10;
  const fs::path data = tmp.path() / "killed";
  std::int64_t account = 0;
  {
    EngineDevice d(*harness, data, "bob", 0);
    account = d.account;
  }
  ASSERT_NE(account, 0);
  const fs::path log = tmp.path() / "driver.log";
  const auto driver = bob_driver(data, account, log);
  const auto spawn_driver = [&] { return driver.spawn(); };
  auto keys = std::make_shared<MemorySecrets>();
  ASSERT_TRUE(keys->set(account, SogoHarness::password("bob")));

  std::mt19937 rng(static_cast<unsigned>(::getpid()));
  std::set<std::string> flagged_keys;
  for (int run = 0; run < kKills; ++run) {
    // A random point: on even runs within the first seconds (bring-up, the first exchanges), on
    // odd runs after the next commit of messages, then up to 1.5 s on.
    const std::size_t from = file_size_or_zero(log);
    const pid_t pid = spawn_driver();
    ASSERT_GT(pid, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    const auto early = std::chrono::steady_clock::now() +
                       std::chrono::milliseconds(std::uniform_int_distribution<int>(300, 6000)(rng));
    const std::size_t had = last_stored(log);
    bool ended = false;
    for (;;) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) {
        ended = true;
        break;
      }
      const auto now = std::chrono::steady_clock::now();
      if (run % 2 == 0 ? now >= early : last_stored(log, from) > had) break;
      ASSERT_LT(now, deadline) << "run " << run << " made no progress";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!ended && run % 2 == 1)
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 1500)(rng)));
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (run == 4 || run == 7) {
      // Flag changes queued while the driver is down: the later runs must carry them.
      auto e = sogo::start_engine(*harness, data, keys);
      ASSERT_TRUE(e) << e.error().message;
      auto rt = (*e)->runtime(account);
      ASSERT_TRUE(rt);
      const std::int64_t inbox = folder_of_kind(*(*rt)->store, model::FolderKind::Inbox);
      auto rows = stored_messages(*(*rt)->store, inbox);
      std::vector<std::int64_t> ids;
      for (const auto& m : rows) {
        if (ids.size() == 3) break;
        if (!m.summary.flagged && flagged_keys.insert(m.summary.key).second) ids.push_back(m.id);
      }
      if (!ids.empty()) {
        auto set = asio::co_spawn((*e)->lanes().executor(lane::background),
                                  (*e)->messages_set_flags({account, ids, true, true}), asio::use_future)
                       .get();
        EXPECT_TRUE(set) << set.error().message;
      }
      (*e)->shutdown();
    }
  }
  const pid_t last = spawn_driver();
  ASSERT_GT(last, 0);
  int status = 0;
  ::waitpid(last, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the last run did not finish";
  EXPECT_FALSE(flagged_keys.empty()) << "no run had stored a message to flag";

  auto e = sogo::start_engine(*harness, data, keys);
  ASSERT_TRUE(e) << e.error().message;
  auto rt = (*e)->runtime(account);
  ASSERT_TRUE(rt);
  const auto stored = stored_messages(*(*rt)->store, folder_of_kind(*(*rt)->store, model::FolderKind::Inbox));
  (*e)->shutdown();
  RawDevice reader(*harness, "bob", "KILLREADER0001");
  const auto items = reader.items(reader.collection(2));
  EXPECT_EQ(stored_keys(stored), server_keys(items));
  EXPECT_EQ(stored.size(), items.size());
  for (const auto& item : items) {
    if (!flagged_keys.contains(item.server_id)) continue;
    const eas::EmailItem seen = eas::email_from_eas(item.data);
    EXPECT_EQ(seen.read, std::optional<bool>(true)) << item.server_id;
    EXPECT_EQ(seen.flag, std::optional<std::uint8_t>(2)) << item.server_id << ": a queued flag change was lost";
  }
}

// A first sync stopped after a window's answer reached the device and before it was stored: the
// next start sends the stored SyncKey again. Made here by sending that key once more as the
// engine's own device, then letting the engine go on; it must still end with every message.
TEST_F(SogoFullSync, AFirstSyncCutBetweenAnAnswerAndItsStoreEndsWithTheServersSet) {
  const fs::path data = tmp.path() / "cut";
  std::int64_t account = 0;
  {
    EngineDevice d(*harness, data, "bob", 0);
    account = d.account;
  }
  ASSERT_NE(account, 0);
  const fs::path log = tmp.path() / "driver.log";
  const auto driver = bob_driver(data, account, log);
  auto keys = std::make_shared<MemorySecrets>();
  ASSERT_TRUE(keys->set(account, SogoHarness::password("bob")));

  const auto stored_state = [&] {
    auto e = sogo::start_engine(*harness, data, keys);
    EXPECT_TRUE(e) << e.error().message;
    std::tuple<std::string, std::string, std::string, std::size_t> out;
    if (!e) return out;
    auto rt = (*e)->runtime(account);
    EXPECT_TRUE(rt);
    if (rt) {
      auto& st = *(*rt)->store;
      const std::int64_t inbox = folder_of_kind(st, model::FolderKind::Inbox);
      auto folder = store::get_folder(st, inbox);
      auto state = store::sync_state(st, inbox);
      auto device = load_or_create_device_id(st, account);
      EXPECT_TRUE(folder && state && device);
      if (folder && state && device)
        out = {folder->server_id.value_or(""), state->sync_key, *device, stored_messages(st, inbox).size()};
    }
    (*e)->shutdown();
    return out;
  };

  // Two windows stored, so the key is past the first one, as in a sync cut a while in.
  const pid_t first = driver.spawn();
  ASSERT_GT(first, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  while (last_stored(log) < 1024) {
    ASSERT_NE(::waitpid(first, nullptr, WNOHANG), first) << "the driver ended before two windows were stored";
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no two windows stored";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(first, SIGKILL);
  ::waitpid(first, nullptr, 0);
  const auto [collection, key, device, had] = stored_state();
  ASSERT_FALSE(collection.empty());
  ASSERT_NE(key, "0");
  ASSERT_LT(had, static_cast<std::size_t>(kInboxMessages));

  {
    asio::io_context io;
    auto client = sogo::second_device(io, *harness, "bob", device);
    ASSERT_TRUE(client) << client.error().to_string();
    eas::SyncRequest again;
    again.collection_id = collection;
    again.sync_key = key;
    again.get_changes = true;
    again.window_size = 512;
    auto lost = morvane::testing::run_on(io, eas::sync_collection(*client, again));
    ASSERT_TRUE(lost) << lost.error().to_string();
  }

  const pid_t last = driver.spawn();
  ASSERT_GT(last, 0);
  int status = 0;
  bool ended = false;
  for (const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(400);
       std::chrono::steady_clock::now() < limit;) {
    if (::waitpid(last, &status, WNOHANG) == last) {
      ended = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!ended) {
    ::kill(last, SIGKILL);
    ::waitpid(last, nullptr, 0);
  }
  const auto [c2, k2, d2, count] = stored_state();
  EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the sync after the repeated key stopped at " << count << " of " << kInboxMessages << " (key " << k2 << ")";

  auto e = sogo::start_engine(*harness, data, keys);
  ASSERT_TRUE(e) << e.error().message;
  auto rt = (*e)->runtime(account);
  ASSERT_TRUE(rt);
  const auto stored = stored_messages(*(*rt)->store, folder_of_kind(*(*rt)->store, model::FolderKind::Inbox));
  (*e)->shutdown();
  RawDevice reader(*harness, "bob", "CUTREADER00001");
  const auto items = reader.items(reader.collection(2));
  EXPECT_EQ(stored_keys(stored), server_keys(items));
}

// Adds `count` items made by `item(i)` to the collection of ActiveSync type `type` of `user`,
// a hundred a request, as a device of its own.
void fill_collection(const SogoHarness& h, const std::string& user, std::uint32_t type, int count,
                     eas::Element (*item)(int)) {
  RawDevice writer(h, user, fmt::format("PIMFILL{:07}", type));
  const std::string collection = writer.collection(type);
  ASSERT_FALSE(collection.empty());
  auto key = writer.pull(collection);
  for (int from = 1; key && from <= count; from += 100) {
    std::vector<eas::SyncCommand> adds;
    for (int i = from; i < from + 100 && i <= count; ++i) adds.push_back({eas::SyncCommand::Add{fmt::format("c{}", i), item(i)}});
    auto a = writer.send(collection, adds, key);
    ASSERT_TRUE(a);
    ASSERT_EQ(a->add_responses.size(), adds.size());
    for (const auto& done : a->add_responses) ASSERT_EQ(done.status, 1u);
    // SOGo does not keep the key that answers commands sent on "-1" (its key of an empty
    // collection): the next ones go on from a pull on "-1".
    key = *key == "-1" ? writer.pull(collection, "-1") : a->sync_key.empty() ? key : a->sync_key;
  }
  ASSERT_TRUE(key);
}

// A first sync of each kind of collection whose second window reached the engine and was not
// stored: its store write fails at its first item (the answer arrived, nothing of it stored) or
// within it (cut while it is stored), and the store is left as a crash at that point leaves it.
// The server has moved past the key the store still holds. Started again, the engine must end
// with the server's set.
TEST_F(SogoFullSync, AFirstSyncOfEveryKindCutWhileAnAnswerIsStoredEndsWithTheServersSet) {
  constexpr int kPimItems = 600;  // more than one window of 512
  fill_collection(*harness, "bench", 9, kPimItems, numbered_contact);
  fill_collection(*harness, "bench", 8, kPimItems, numbered_event);
  if (HasFatalFailure()) return;

  struct Kind {
    const char* name;
    const char* user;
    model::FolderKind kind;
    std::uint32_t type;
    const char* table;
  };
  const Kind kinds[] = {{"mail", "bob", model::FolderKind::Inbox, 2, "messages"},
                        {"contacts", "bench", model::FolderKind::Contacts, 9, "contacts"},
                        {"calendar", "bench", model::FolderKind::Calendar, 8, "events"}};
  // The write fails at the item it would store once the folder holds `at` of them: at the first
  // item of the second window, or within it. A window is stored whole or not at all.
  const std::pair<int, const char*> cuts[] = {{512, "the answer arrived, nothing of it stored"},
                                              {550, "cut while it is stored"}};
  int n = 0;
  for (const Kind& k : kinds) {
    RawDevice reader(*harness, k.user, fmt::format("KINDREADER{:04}", k.type));
    const auto on_server = server_keys(reader.items(reader.collection(k.type)));
    ASSERT_GT(on_server.size(), 512u) << k.name;
    for (const auto& [at, cut_name] : cuts) {
      SCOPED_TRACE(fmt::format("{}, {}", k.name, cut_name));
      EngineDevice d(*harness, tmp.path() / fmt::format("kind{}", ++n), k.user, 0);
      ASSERT_TRUE(d.start());
      const std::int64_t folder = folder_of_kind(d.st(), k.kind);
      const auto db_path = store::store_dir(tmp.path() / fmt::format("kind{}", n), d.account) / "account.db";
      exec_sql(db_path,
               fmt::format(
                   "CREATE TRIGGER cut BEFORE INSERT ON {0} WHEN (SELECT count(*) FROM {0} "
                   "WHERE folder_id = NEW.folder_id) >= {1} BEGIN SELECT RAISE(ABORT, 'cut'); END",
                   k.table, at));
      auto r = d.run(sync_folder(d.engine, d.rt, folder));
      ASSERT_FALSE(r) << "the cut went unnoticed";
      ASSERT_EQ(stored_server_ids(d.st(), k.table, folder).size(), 512u);

      // A crash: the engine starts again on what the store holds.
      d.stop();
      exec_sql(db_path, "DROP TRIGGER cut");
      ASSERT_TRUE(d.start());
      d.sync(folder);
      const auto stored = stored_server_ids(d.st(), k.table, folder);
      EXPECT_TRUE(stored == on_server) << "holds " << stored.size() << " of " << on_server.size();
    }
  }
}

// ---------------------------------------------------------------------------------------------
// On the shared harness (CTest's fixture), as user alice.

class SogoSync : public sogo::SogoSuite<> {
 protected:
  void deliver(const std::string& user, const std::string& subject, const std::string& body) {
    ASSERT_EQ(sogo::lmtp_deliver(harness->port("LMTP_PORT"), SogoHarness::address(user), mail(user, subject, body))
                  .substr(0, 3),
              "250");
  }

  std::optional<Stored> find(store::Store& st, std::int64_t folder, const std::string& subject) {
    for (auto& m : stored_messages(st, folder))
      if (m.summary.subject == subject) return m;
    return std::nullopt;
  }

  morvane::testing::TempDir tmp{"morvane-eas-sync-sogo"};
};

TEST_F(SogoSync, AServerThatForgotTheDeviceIsRecoveredWithoutLossDuplicatesOrWhatItDeletedMeanwhile) {
  const std::string tag = unique("Recover");
  for (int i = 0; i < 5; ++i) deliver("alice", fmt::format("{} before {}", tag, i), "Before the reset.");
  if (HasFatalFailure()) return;
  EngineDevice d(*harness, tmp.path() / "data", "alice", 0);
  ASSERT_TRUE(d.start());
  d.pass();
  const std::int64_t inbox = folder_of_kind(d.st(), model::FolderKind::Inbox);
  ASSERT_TRUE(find(d.st(), inbox, tag + " before 4"));

  // The same DeviceId from another client: the server drops the hierarchy and every folder key.
  {
    RawDevice thief(*harness, "alice", d.device_id());
    thief.reset();
  }
  for (int i = 0; i < 3; ++i) deliver("alice", fmt::format("{} after {}", tag, i), "After the reset.");
  if (HasFatalFailure()) return;
  // Meanwhile another device deletes two of the messages the engine holds: the engine's new
  // listing no longer names them.
  {
    RawDevice other(*harness, "alice", "RECOVERDELETER1");
    std::vector<eas::SyncCommand> deletes;
    for (int i : {0, 1}) {
      auto m = find(d.st(), inbox, fmt::format("{} before {}", tag, i));
      ASSERT_TRUE(m);
      deletes.push_back({eas::SyncCommand::Delete{m->summary.key}});
    }
    ASSERT_TRUE(other.send(other.collection(2), std::move(deletes)));
  }
  d.pass();
  if (HasFailure()) return;

  RawDevice reader(*harness, "alice", "RECOVERREADER1");
  const auto on_server = server_keys(reader.items(reader.collection(2)));
  const auto stored = stored_messages(d.st(), inbox);
  EXPECT_EQ(stored_keys(stored), on_server);
  EXPECT_EQ(stored.size(), on_server.size());
  EXPECT_TRUE(find(d.st(), inbox, tag + " after 2"));
  EXPECT_FALSE(find(d.st(), inbox, tag + " before 0")) << "a message deleted on the server stayed";
  EXPECT_TRUE(find(d.st(), inbox, tag + " before 2"));
  // The engine's keys are good again: one more pass changes nothing.
  d.pass();
  EXPECT_EQ(stored_messages(d.st(), inbox).size(), stored.size());
}

TEST_F(SogoSync, ADeliveryWhileThePingIsParkedRaisesMailNewWithin30Seconds) {
  EngineDevice d(*harness, tmp.path() / "data", "alice", 0);
  ASSERT_TRUE(d.start());
  ASSERT_TRUE(store::kv_set(d.st(), std::string(kHeartbeatKey), "20"));
  auto events = d.engine->subscribe();
  asio::co_spawn(d.engine->lanes().executor(lane::background), push_task(d.engine, d.rt), asio::detached);

  // The first pass ends with the account pushing: its Ping goes out then.
  const auto pass_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  while (d.rt->status().state != model::AccountState::Pushing) {
    ASSERT_LT(std::chrono::steady_clock::now(), pass_deadline) << "the first pass did not end";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::int64_t inbox = folder_of_kind(d.st(), model::FolderKind::Inbox);
  const std::string subject = unique("Pushed");
  deliver("alice", subject, "Arrives while parked.");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(await_mail_new(events, d.st(), inbox, subject, std::chrono::seconds(30)))
      << "no mail_new for the delivered message within 30 s";
  d.rt->shut_down();
}

// The server's TLS front goes away under a parked Ping for 30 s, then comes back; the account's
// waits are shaped as the real ones (5 s doubling to 30 s) but a fifth of them, 1 s to 6 s, so
// that the outage outlasts several of them as a longer one does the real waits. Meanwhile the
// account says offline, not answering, and tries again at those waits, not in a loop; once the
// server is back it syncs within the longest wait, pushes again, and a message delivered then
// arrives by push alone.
TEST_F(SogoSync, AfterAnOutageTheAccountSyncsWithinTheLongestWaitAndPushBringsTheNextDelivery) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  constexpr auto kFirstWait = 1000ms;
  constexpr auto kLongestWait = 6000ms;
  constexpr auto kOutage = 30s;

  // What the client's log says: each request's end (answered or not) and each state change.
  struct Logged {
    Clock::time_point at;
    bool exchange = false;
    bool answered = false;
    std::string text;  // the command, or the state's line ("offline: network: ...")
  };
  std::mutex log_mu;
  std::vector<Logged> log;
  const auto logged = [&](auto keep) {
    std::lock_guard lock(log_mu);
    std::vector<Logged> out;
    std::ranges::copy_if(log, std::back_inserter(out), keep);
    return out;
  };
  struct Undo {
    std::function<void()> f;
    ~Undo() { f(); }
  };
  runtime::set_trace_sink([&](const runtime::TraceEvent& e) {
    Logged l;
    l.at = Clock::now();
    if (e.target == "eas" && e.message == "exchange") {
      l.exchange = true;
      for (const auto& [name, value] : e.fields) {
        if (name == "cmd") l.text = value;
        if (name == "status") l.answered = value != "none";
      }
    } else if (e.target == "engine::account") {
      l.text = e.message;
    } else {
      return;
    }
    std::lock_guard lock(log_mu);
    log.push_back(std::move(l));
  });
  Undo no_sink{[] { runtime::set_trace_sink({}); }};

  EngineDevice d(*harness, tmp.path() / "data", "alice", 0);
  d.configure = [&](EngineConfig& c) {
    c.retry_first_wait = kFirstWait;
    c.retry_longest_wait = kLongestWait;
  };
  ASSERT_TRUE(d.start());
  auto events = d.engine->subscribe();
  asio::co_spawn(d.engine->lanes().executor(lane::background), push_task(d.engine, d.rt), asio::detached);
  const auto state_within = [&](model::AccountState s, std::chrono::seconds limit) {
    const auto until = Clock::now() + limit;
    while (d.rt->status().state != s) {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  };
  ASSERT_TRUE(state_within(model::AccountState::Pushing, 300s)) << "the first pass did not end";
  std::this_thread::sleep_for(2s);  // the Ping is on its way or parked; either way it is cut

  bool down = false;
  Undo back_up{[&] {
    if (down) harness->nginx("start");
  }};
  const auto went = Clock::now();
  ASSERT_EQ(harness->nginx("stop"), 0) << harness->log_tail();
  down = true;
  ASSERT_TRUE(state_within(model::AccountState::Offline, 60s)) << "the account never said it is offline";
  const auto first_offline = d.rt->status();
  const auto offline_at = Clock::now();
  std::this_thread::sleep_until(went + kOutage);
  const auto still = d.rt->status();
  ASSERT_EQ(harness->nginx("start"), 0) << harness->log_tail();
  down = false;
  const auto back = Clock::now();

  // The first answer after the return, and the account pushing again.
  const auto first_answer = [&] {
    auto a = logged([&](const Logged& l) { return l.exchange && l.answered && l.at >= back; });
    return a.empty() ? std::optional<Clock::time_point>() : a.front().at;
  };
  const auto pushing_again = [&] {
    auto a = logged([&](const Logged& l) { return !l.exchange && l.at >= back && l.text == "pushing"; });
    return a.empty() ? std::optional<Clock::time_point>() : a.front().at;
  };
  const auto return_deadline = back + kLongestWait + 120s;
  while ((!first_answer() || !pushing_again()) && Clock::now() < return_deadline)
    std::this_thread::sleep_for(50ms);
  const auto answered = first_answer();
  const auto pushing = pushing_again();
  ASSERT_TRUE(answered) << "no request was answered after the server came back";
  ASSERT_TRUE(pushing) << "the account never pushed again";

  const std::int64_t inbox = folder_of_kind(d.st(), model::FolderKind::Inbox);
  const std::string subject = unique("AfterOutage");
  deliver("alice", subject, "Delivered once the server is back.");
  if (HasFatalFailure()) return;
  const auto delivered = Clock::now();
  const auto arrived = await_mail_new(events, d.st(), inbox, subject, std::chrono::seconds(90));
  const auto arrival = Clock::now() - delivered;
  d.rt->shut_down();

  const auto ms = [](Clock::duration t) { return std::chrono::duration_cast<std::chrono::milliseconds>(t).count(); };
  const auto failed = logged([&](const Logged& l) { return l.exchange && !l.answered && l.at >= went && l.at < back; });
  const auto states = logged([&](const Logged& l) { return !l.exchange && l.at >= offline_at && l.at < back; });
  std::cout << "[ MEASURED ] outage " << ms(back - went) << " ms, " << failed.size()
            << " failed requests; server back to the first answer " << ms(*answered - back)
            << " ms, to pushing again " << ms(*pushing - back) << " ms; delivery to mail_new " << ms(arrival)
            << " ms\n";

  EXPECT_EQ(first_offline.reason, model::AccountProblem::Unreachable);
  ASSERT_TRUE(first_offline.message);
  EXPECT_TRUE(first_offline.message->starts_with("network: ")) << *first_offline.message;
  EXPECT_EQ(still.state, model::AccountState::Offline);
  EXPECT_EQ(still.reason, model::AccountProblem::Unreachable);
  // The cut Ping and passes after about 1, 3, 7, 13, 19 and 25 s (each wait up to a quarter
  // shorter): some eight tries, where a loop would make thousands; a busy machine makes fewer.
  EXPECT_GE(failed.size(), 3u);
  EXPECT_LE(failed.size(), 16u);
  for (const auto& s : states)
    EXPECT_TRUE(s.text.starts_with("offline: ")) << "the account left offline while the server was away: " << s.text;
  // The wait under way at the return is at most the longest; the rest is the pass's own time
  // on a busy machine. A wait that went on doubling would be 16 s or 32 s by then.
  EXPECT_LT(*answered - back, kLongestWait + 15s);
  EXPECT_TRUE(arrived) << "no mail_new for a message delivered after the return";
  EXPECT_TRUE(find(d.st(), inbox, subject)) << "the message delivered after the return is not stored";
}

TEST_F(SogoSync, LocalFlagsAndDeletionsReachTheServerAndServerDeletionsReachTheStore) {
  const std::string tag = unique("Changes");
  const std::string flagged = tag + " flag", removed = tag + " local delete", gone = tag + " server delete";
  for (const auto& s : {flagged, removed, gone}) deliver("alice", s, "Body of " + s);
  if (HasFatalFailure()) return;
  EngineDevice d(*harness, tmp.path() / "data", "alice", 0);
  ASSERT_TRUE(d.start());
  const std::int64_t inbox = folder_of_kind(d.st(), model::FolderKind::Inbox);
  d.sync(inbox);
  const auto f = find(d.st(), inbox, flagged);
  const auto r = find(d.st(), inbox, removed);
  const auto g = find(d.st(), inbox, gone);
  ASSERT_TRUE(f && r && g);

  auto set = d.run(d.engine->messages_set_flags({d.account, {f->id}, true, true}));
  ASSERT_TRUE(set) << set.error().message;
  auto del = d.run(d.engine->messages_delete({d.account, {r->id}, false}));
  ASSERT_TRUE(del) << del.error().message;
  d.sync(inbox);

  RawDevice other(*harness, "alice", "CHANGESREADER1");
  const std::string collection = other.collection(2);
  const auto items = other.items(collection);
  const auto item = std::ranges::find(items, f->summary.key, &eas::SyncItem::server_id);
  ASSERT_NE(item, items.end()) << "the flagged message is gone from the server";
  const eas::EmailItem seen = eas::email_from_eas(item->data);
  EXPECT_EQ(seen.read, std::optional<bool>(true));
  EXPECT_EQ(seen.flag, std::optional<std::uint8_t>(2));
  EXPECT_EQ(std::ranges::count(items, r->summary.key, &eas::SyncItem::server_id), 0)
      << "the message deleted here is still in the server's Inbox";

  ASSERT_TRUE(other.send(collection, {eas::SyncCommand{eas::SyncCommand::Delete{g->summary.key}}}));
  d.sync(inbox);
  EXPECT_FALSE(find(d.st(), inbox, gone)) << "the message deleted on the server is still stored";
  EXPECT_TRUE(find(d.st(), inbox, flagged));
}

TEST_F(SogoSync, AnEventAndAContactMadeOnAnotherDeviceArriveInTheStores) {
  const std::string tag = unique("Pim");
  RawDevice writer(*harness, "alice", "PIMWRITER0001");

  model::Contact contact;
  contact.display_name = "Erin " + tag;
  contact.first_name = "Erin";
  contact.last_name = tag;
  contact.company = "Acme Widgets";
  contact.emails = {"erin@example.org"};
  contact.phones = {{"work", "+1 555 0142"}};
  auto added_contact = writer.send(writer.collection(9),
                                   {eas::SyncCommand{eas::SyncCommand::Add{"c1", eas::contact_to_eas(contact)}}});
  ASSERT_TRUE(added_contact && added_contact->add_responses.size() == 1);

  calendar::EasCalendarItem event;
  event.time_zone = std::string(228, 'A') + "AA==";  // UTC
  event.dt_stamp = "20261215T080000Z";
  event.start_time = "20261221T090000Z";
  event.end_time = "20261221T103000Z";
  event.subject = "Review " + tag;
  event.location = "Room 7";
  event.uid = tag + "@example.test";
  event.busy_status = 2;
  auto added_event =
      writer.send(writer.collection(8), {eas::SyncCommand{eas::SyncCommand::Add{"e1", eas::event_to_eas(event)}}});
  ASSERT_TRUE(added_event && added_event->add_responses.size() == 1);

  EngineDevice d(*harness, tmp.path() / "data", "alice", 0);
  ASSERT_TRUE(d.start());
  d.pass();
  if (HasFailure()) return;

  auto page = store::contacts_page(d.st(), folder_of_kind(d.st(), model::FolderKind::Contacts), std::nullopt, 0, 10'000);
  ASSERT_TRUE(page) << page.error().message;
  const auto c = std::ranges::find(page->items, contact.last_name, &model::Contact::last_name);
  ASSERT_NE(c, page->items.end()) << "the contact did not arrive";
  EXPECT_EQ(c->first_name, "Erin");
  EXPECT_EQ(c->company, "Acme Widgets");
  EXPECT_EQ(c->emails, contact.emails);

  auto lease = d.st().reader_pool().lease();
  ASSERT_TRUE(lease);
  auto ids = store::collect_rows(lease->conn(), "SELECT id FROM events WHERE uid = ?1",
                                 [](const store::Statement& s) { return s.get<std::int64_t>(0); }, event.uid);
  ASSERT_TRUE(ids);
  ASSERT_EQ(ids->size(), 1u) << "the event did not arrive once";
  auto e = store::get_event(d.st(), ids->front());
  ASSERT_TRUE(e) << e.error().message;
  EXPECT_EQ(e->subject, event.subject);
  EXPECT_EQ(e->location, event.location);
}

TEST_F(SogoSync, WithAnImapChannelTheInboxIsHandedOverFilledOverImapAndADeliveryWakesTheChannel) {
  const std::string tag = unique("Carried");
  for (int i = 0; i < 4; ++i) deliver("bob", fmt::format("{} {}", tag, i), "Over IMAP.");
  if (HasFatalFailure()) return;
  EngineDevice d(*harness, tmp.path() / "data", "bob", 30);
  d.use_imaps();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(d.start());
  ASSERT_TRUE(d.rt->imap) << "the account has no IMAP channel";
  d.pass();
  const std::int64_t inbox = folder_of_kind(d.st(), model::FolderKind::Inbox);
  auto state = store::sync_state(d.st(), inbox);
  ASSERT_TRUE(state) << state.error().message;
  EXPECT_EQ(state->sync_key, "imap");
  EXPECT_EQ(state->cursor, std::optional<std::string>("imap:0:0:0:0"));
  EXPECT_TRUE(stored_messages(d.st(), inbox).empty()) << "ActiveSync filled a carried folder";

  // The IMAP task fills it.
  asio::co_spawn(d.engine->lanes().executor(lane::background), imap_sync_task(d.engine, d.rt), asio::detached);
  RawDevice reader(*harness, "bob", "CARRIEDREADER1");
  const auto on_server = server_keys(reader.items(reader.collection(2)));
  const auto fill_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (;;) {
    const auto now_stored = stored_messages(d.st(), inbox);
    auto st = store::sync_state(d.st(), inbox);
    if (now_stored.size() >= on_server.size() && st && read_imap_cursor(st->cursor).low_uid <= 1) break;
    ASSERT_LT(std::chrono::steady_clock::now(), fill_deadline)
        << "the IMAP channel stored " << now_stored.size() << " of " << on_server.size();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const auto filled = stored_messages(d.st(), inbox);
  EXPECT_EQ(filled.size(), on_server.size());
  EXPECT_TRUE(std::ranges::any_of(filled, [&](const Stored& m) { return m.summary.subject == tag + " 3"; }));

  // Again with the push task alone: a delivery must reach the channel through the Ping.
  d.stop();
  ASSERT_TRUE(d.start());
  ASSERT_TRUE(store::kv_set(d.st(), std::string(kHeartbeatKey), "20"));
  auto events = d.engine->subscribe();
  asio::co_spawn(d.engine->lanes().executor(lane::background), push_task(d.engine, d.rt), asio::detached);
  const auto watch_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  for (;;) {
    auto trigger = store::kv_get(d.st(), trigger_key_name(inbox));
    if (d.rt->status().state == model::AccountState::Pushing && trigger && *trigger) {
      ASSERT_NE(**trigger, "none");
      break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), watch_deadline) << "the Ping never watched the carried Inbox";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  (void)d.rt->imap_wake.try_take();  // the bring-up's
  const std::string subject = tag + " pushed";
  deliver("bob", subject, "Announced by the Ping.");
  if (HasFatalFailure()) return;
  const auto woke_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!d.rt->imap_wake.pending()) {
    ASSERT_LT(std::chrono::steady_clock::now(), woke_deadline) << "the delivery did not wake the IMAP channel";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  asio::co_spawn(d.engine->lanes().executor(lane::background), imap_sync_task(d.engine, d.rt), asio::detached);
  EXPECT_TRUE(await_mail_new(events, d.st(), inbox, subject, std::chrono::seconds(60)))
      << "no mail_new for the delivery";
}

// ---------------------------------------------------------------------------------------------
// On a harness of its own whose user "bench" has 9,986 messages in the Inbox.

// The messages of a folder of the harness's mail store, as files of its maildir.
std::size_t maildir_count(const fs::path& folder) {
  std::size_t n = 0;
  for (const char* sub : {"cur", "new"}) {
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder / sub, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
      n += it->is_regular_file();
  }
  return n;
}

// Moves `ids` to `target` in one operation and waits for its end (at most 10 minutes): it must
// succeed, and report each batch done as progress of `target`, growing to all of them. The
// time and the steps go to the test's output.
void move_and_time(EngineDevice& d, const std::vector<std::int64_t>& ids, std::int64_t target) {
  auto events = d.engine->subscribe();
  const auto began = std::chrono::steady_clock::now();
  auto moving = asio::co_spawn(d.engine->lanes().executor(lane::background),
                               d.engine->messages_move({d.account, ids, target}), asio::use_future);
  std::vector<std::pair<std::uint64_t, double>> steps;  // done, seconds since the start
  auto take = [&] {
    for (auto ev = events.try_recv(); ev || ev.error().kind == runtime::RecvError::Lagged; ev = events.try_recv()) {
      if (!ev) continue;
      if (auto* p = std::get_if<backend::SyncProgress>(&*ev)) {
        EXPECT_EQ(p->folder_id, target);
        EXPECT_EQ(p->total, ids.size());
        steps.emplace_back(p->done, std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
      }
    }
  };
  while (moving.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    take();
    ASSERT_LT(std::chrono::steady_clock::now(), began + std::chrono::seconds(600)) << "the move did not end";
  }
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  auto r = moving.get();
  take();
  ASSERT_TRUE(r) << r.error().message;

  std::cout << fmt::format("moved {} messages in {:.1f} s ({:.2f} s per 100); progress:", ids.size(), took,
                           took * 100 / static_cast<double>(ids.size()));
  for (const auto& [done, at] : steps) std::cout << fmt::format(" {}@{:.1f}s", done, at);
  std::cout << std::endl;
  ASSERT_FALSE(steps.empty());
  for (std::size_t i = 1; i < steps.size(); ++i) EXPECT_LT(steps[i - 1].first, steps[i].first);
  EXPECT_EQ(steps.back().first, ids.size());
}

class SogoBigMove : public OwnHarnessSuite<SogoBigMove> {
 protected:
  static constexpr std::size_t kMessages = 9986;
  static void SetUpTestSuite() { start_harness({"bench=" + std::to_string(kMessages)}, std::chrono::seconds(300)); }

  morvane::testing::TempDir tmp{"morvane-big-move"};
};

// Every message of a 9,986-message Inbox, as select all takes them, moved to the Trash in one
// operation over the IMAP channel: it ends once, with success, when the server has moved all of
// them; on the way each batch done is reported as progress of the Trash. The time and the steps
// go to the test's output.
TEST_F(SogoBigMove, SelectAllAndMoveOfTenThousandMessagesMovesEveryOneAndSucceedsOnce) {
  EngineDevice d(*harness, tmp.path() / "data", "bench", 0);
  d.use_imaps();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(d.start());
  ASSERT_TRUE(d.rt->imap) << "the account has no IMAP channel";
  d.pass();
  const std::int64_t inbox = folder_of_kind(d.st(), model::FolderKind::Inbox);
  const std::int64_t trash = folder_of_kind(d.st(), model::FolderKind::Trash);
  asio::co_spawn(d.engine->lanes().executor(lane::background), imap_sync_task(d.engine, d.rt), asio::detached);
  const auto fill_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(600);
  std::vector<Stored> stored;
  for (;;) {
    stored = stored_messages(d.st(), inbox);
    if (stored.size() >= kMessages) break;
    ASSERT_LT(std::chrono::steady_clock::now(), fill_deadline) << "the IMAP channel stored " << stored.size();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  // The synchronisation stops before the move, so that only the move changes the folders.
  d.stop();
  ASSERT_TRUE(d.start());
  std::vector<std::int64_t> ids;
  for (const auto& m : stored) ids.push_back(m.id);
  ASSERT_EQ(ids.size(), kMessages);

  ASSERT_NO_FATAL_FAILURE(move_and_time(d, ids, trash));

  EXPECT_TRUE(stored_messages(d.st(), inbox).empty());
  const fs::path maildir = harness->maildir("bench");
  EXPECT_EQ(maildir_count(maildir), 0u);
  EXPECT_EQ(maildir_count(maildir / ".Trash"), kMessages);
  // The Trash goes by ActiveSync here: the moved rows left the store with the move, and the
  // folder's synchronisation brings every one of them back, there.
  const auto sync_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(600);
  std::set<std::string> subjects;
  for (;;) {
    d.sync(trash);
    subjects.clear();
    for (const auto& m : stored_messages(d.st(), trash)) subjects.insert(m.summary.subject);
    if (subjects.size() >= kMessages || HasFailure()) break;
    ASSERT_LT(std::chrono::steady_clock::now(), sync_deadline) << "the Trash holds " << subjects.size();
  }
  EXPECT_EQ(subjects.size(), kMessages);
  const auto missing = std::ranges::count_if(stored, [&](const Stored& m) { return !subjects.contains(m.summary.subject); });
  EXPECT_EQ(missing, 0) << "moved messages not in the Trash";
}

// ---------------------------------------------------------------------------------------------
// On a harness of its own whose user "bench" has 500 messages in the Inbox, for an account
// without an IMAP channel. SOGo takes some 7 s per MoveItems of 100 in a folder of 500, and
// more as the folder grows (about 9.4 s in one of 1,000): ten thousand would take a quarter of
// an hour, so five batches stand for them.
class SogoBigEasMove : public OwnHarnessSuite<SogoBigEasMove> {
 protected:
  static constexpr std::size_t kMessages = 500;
  static void SetUpTestSuite() { start_harness({"bench=" + std::to_string(kMessages)}, std::chrono::seconds(300)); }

  morvane::testing::TempDir tmp{"morvane-big-eas-move"};
};

// Every message of the Inbox moved to the Trash in one operation over ActiveSync: MoveItems in
// batches, each reported as progress of the Trash; it ends once, with success, when the server
// has moved all of them, and every row is in the Trash under the server's new id. The time and
// the steps go to the test's output.
TEST_F(SogoBigEasMove, SelectAllAndMoveOverActiveSyncMovesEveryOneAndSucceedsOnce) {
  EngineDevice d(*harness, tmp.path() / "data", "bench", 0);
  ASSERT_TRUE(d.start());
  ASSERT_FALSE(d.rt->imap);
  const auto synced = std::chrono::steady_clock::now();
  d.pass();
  const std::int64_t inbox = folder_of_kind(d.st(), model::FolderKind::Inbox);
  const std::int64_t trash = folder_of_kind(d.st(), model::FolderKind::Trash);
  const auto stored = stored_messages(d.st(), inbox);
  ASSERT_EQ(stored.size(), kMessages);
  std::cout << fmt::format("synchronised {} messages in {:.1f} s", kMessages,
                           std::chrono::duration<double>(std::chrono::steady_clock::now() - synced).count())
            << std::endl;
  std::vector<std::int64_t> ids;
  for (const auto& m : stored) ids.push_back(m.id);

  ASSERT_NO_FATAL_FAILURE(move_and_time(d, ids, trash));

  const fs::path maildir = harness->maildir("bench");
  EXPECT_EQ(maildir_count(maildir), 0u);
  EXPECT_EQ(maildir_count(maildir / ".Trash"), kMessages);
  EXPECT_TRUE(stored_messages(d.st(), inbox).empty());
  const auto in_trash = stored_messages(d.st(), trash);
  EXPECT_EQ(in_trash.size(), kMessages);
  EXPECT_EQ(stored_keys(in_trash).size(), kMessages);
  std::set<std::string> subjects;
  for (const auto& m : in_trash) subjects.insert(m.summary.subject);
  const auto missing = std::ranges::count_if(stored, [&](const Stored& m) { return !subjects.contains(m.summary.subject); });
  EXPECT_EQ(missing, 0) << "moved messages not in the Trash";
}

}  // namespace
}  // namespace morvane::engine
