/*
 * Checks program start-up through its results: the backend that gets chosen, the configuration
 * handed to the engine, the folders made and the text of each failure. The set-up cases fill a
 * Harness with environment entries and options, call run(), and then read what its callbacks
 * recorded, so everything has to be filled in before run(). Some cases swap the recording factory
 * for the real engine and work on real database files in a temporary folder. The rest call the
 * smaller steps directly: reading extra certificates, preparing the data folder, recognising the
 * automation switch and starting the log.
 */
#include "morvane/shell/setup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>

#include <gtest/gtest.h>

#include "morvane/backend/testing/fake_backend.hpp"
#include "morvane/engine/engine.hpp"
#include "morvane/engine/secrets.hpp"
#include "morvane/runtime/broadcast.hpp"
#include "morvane/runtime/runtime.hpp"
#include "morvane/shell/automation.hpp"
#include "morvane/store/sqlite.hpp"
#include "morvane/testing/temp_dir.hpp"

namespace morvane::shell {
namespace {

using Env = std::map<std::string, std::string>;

// Runs set-up with the environment `env` (plus an application data folder in a temporary
// folder) and a factory that records what it was asked for.
struct Harness {
  // Declared first and so destroyed last: the folder outlives the other members, which may still
  // use files in it.
  testing::TempDir home;
  Env env;
  // Stays empty until the engine factory is called, so an empty value after run() means set-up
  // chose the mock or stopped earlier.
  std::optional<EngineConfig> engine_config;
  std::optional<double> mock_scale;
  std::shared_ptr<backend::testing::FakeBackend> fake = std::make_shared<backend::testing::FakeBackend>();
  // Read only for its error. While it holds a value, the recording factory ignores that value and
  // builds a StartedEngine around fake.
  std::expected<StartedEngine, model::AppError> engine_answer;
  std::function<void()> on_start_tasks;
  int shutdowns = 0;
  bool real_engine = false;  // the program's own factory in place of the recording one
  // Collected but not run by the harness; a test that wants the engine shut down has to call these
  // itself.
  std::vector<std::function<void()>> at_exit;
  std::optional<runtime::Runtime> runtime;  // the shell's, when the case gives one
  std::optional<runtime::BroadcastReceiver<backend::CoreEvent>> events;
  std::optional<std::filesystem::path> resource_dir;

  // Points the data folder into the temporary folder, so that a test run leaves the user's own
  // mail data alone. app_data() has to name the same place.
  Harness() : engine_answer(StartedEngine{}) { env["XDG_DATA_HOME"] = (home.path() / "xdg").string(); }

  std::filesystem::path app_data() const { return home.path() / "xdg" / "morvane"; }

  // The callbacks capture this, so the harness must stay where it is for as long as they can be
  // called.
  std::expected<std::shared_ptr<commands::AppState>, StartFailure> run() {
    SetupInput input;
    // Looks in the map alone, so the real environment cannot change a result. An entry with an
    // empty value is returned as an empty string, which differs from an unset variable.
    input.getenv = [this](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    input.resource_dir = resource_dir;
    input.app_version = "0.1.2";
    input.on_events = [this](runtime::BroadcastReceiver<backend::CoreEvent> rx) { events.emplace(std::move(rx)); };
    input.at_exit = [this](std::function<void()> f) { at_exit.push_back(std::move(f)); };
    if (runtime) {
      input.executor = runtime->executor();
      // The aliasing constructor with an empty owner gives a pointer that owns nothing. The pool
      // belongs to runtime, which therefore has to outlive whatever keeps this pointer.
      input.blocking = std::shared_ptr<runtime::BlockingPool>(std::shared_ptr<void>(), &runtime->blocking());
    }
    BackendFactory factory;
    factory.engine = [this](EngineConfig c) -> std::expected<StartedEngine, model::AppError> {
      // Recorded as a copy before either way out, so the configuration can be read even when the
      // engine refuses to start or takes c by move.
      engine_config = c;
      if (real_engine) return start_engine(std::move(c));
      if (!engine_answer) return engine_answer;
      return StartedEngine{fake, on_start_tasks, [this] { ++shutdowns; }};
    };
    factory.mock = [this](double scale) -> std::shared_ptr<backend::Backend> {
      mock_scale = scale;
      return fake;
    };
    return setup(input, factory);
  }
};

// Both the data folder and the certificate path set here would stop an engine from starting, as
// the failure tests below show. That the start succeeds proves the mock path does not act on them.
TEST(Setup, DemoBackendReadsNoEngineVariables) {
  Harness h;
  h.env["MORVANE_BACKEND"] = "mock";
  h.env["MORVANE_DATA_DIR"] = "/proc/self/cannot/be/made";
  h.env["MORVANE_EXTRA_CA"] = "/nonexistent/ca.pem";
  auto state = h.run();
  ASSERT_TRUE(state) << state.error().message;
  EXPECT_EQ(h.mock_scale, 1.0);
  EXPECT_FALSE(h.engine_config);
  EXPECT_EQ((*state)->backend, h.fake);
  EXPECT_EQ((*state)->staging_dir, h.app_data() / "staging");
  EXPECT_TRUE((*state)->requests);
  EXPECT_FALSE(std::filesystem::exists(h.app_data() / "staging"));  // recorded, not made
  struct stat st{};
  ASSERT_EQ(::stat(h.app_data().c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type. Only the owner may enter the
  // application data folder.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(shared_backend());
}

TEST(Setup, BackendChoiceAndScale) {
  struct Case {
    std::optional<std::string> backend, scale;
    bool engine;
    // Compared only in the rows where engine is false; the 0 in the others is a filler.
    double expected_scale;
  };
  // Only the exact word mock chooses the demo backend; another case, an empty value or no value
  // gives the engine. A scale that is zero, negative, empty or not a number falls back to 1.0.
  const Case cases[] = {
      {"mock", "0.5", false, 0.5}, {"mock", "0", false, 1.0},  {"mock", "-2", false, 1.0},
      {"mock", "many", false, 1.0}, {"mock", "", false, 1.0},  {"mock", std::nullopt, false, 1.0},
      {"Mock", "0.5", true, 0},     {"MOCK", std::nullopt, true, 0}, {std::nullopt, std::nullopt, true, 0},
      {"", std::nullopt, true, 0},
  };
  for (const auto& c : cases) {
    Harness h;
    if (c.backend) h.env["MORVANE_BACKEND"] = *c.backend;
    if (c.scale) h.env["MORVANE_MOCK_SCALE"] = *c.scale;
    auto state = h.run();
    ASSERT_TRUE(state) << state.error().message;
    EXPECT_EQ(h.engine_config.has_value(), c.engine) << c.backend.value_or("(unset)");
    if (!c.engine) {
      EXPECT_EQ(h.mock_scale, c.expected_scale) << c.scale.value_or("(unset)");
    }
  }
}

TEST(Setup, EngineConfigFromTheEnvironment) {
  struct Case {
    std::optional<std::string> secrets;
    bool in_memory;
  };
  // The word must match exactly: upper case or a trailing space selects the keyring, just as an
  // unset variable does.
  const Case cases[] = {{"memory", true}, {"MEMORY", false}, {"memory ", false}, {std::nullopt, false}};
  for (const auto& c : cases) {
    Harness h;
    if (c.secrets) h.env["MORVANE_SECRETS"] = *c.secrets;
    ASSERT_TRUE(h.run());
    ASSERT_TRUE(h.engine_config);
    ASSERT_TRUE(h.engine_config->secrets);
    const auto* store = h.engine_config->secrets.get();
    // Both types are checked, since the first cast alone would accept any other kind of store in
    // the keyring rows.
    EXPECT_EQ(dynamic_cast<const engine::MemorySecrets*>(store) != nullptr, c.in_memory) << c.secrets.value_or("(unset)");
    EXPECT_EQ(dynamic_cast<const engine::KeyringSecrets*>(store) != nullptr, !c.in_memory)
        << c.secrets.value_or("(unset)");
    EXPECT_EQ(h.engine_config->data_dir, h.app_data() / "data");
    EXPECT_TRUE(std::filesystem::is_directory(h.app_data() / "data"));
    EXPECT_EQ(h.engine_config->app_version, "0.1.2");
    EXPECT_EQ(h.engine_config->git_commit, "unknown");
    EXPECT_EQ(h.engine_config->large_folder_messages, 5000u);
    EXPECT_FALSE(h.engine_config->extra_ca);
    EXPECT_FALSE(h.engine_config->fontmap_path);
    EXPECT_TRUE(h.engine_config->start_tasks);  // started, once set-up has subscribed
    EXPECT_EQ(h.at_exit.size(), 1u);             // the engine's shutdown, for the exit
  }
}

TEST(Setup, DataDirMovesTheDatabasesButNotTheStagingFolder) {
  Harness h;
  // Neither elsewhere nor db exists yet, so set-up has to make the whole chain of folders.
  auto data = h.home.path() / "elsewhere" / "db";
  h.env["MORVANE_DATA_DIR"] = data.string();
  auto state = h.run();
  ASSERT_TRUE(state) << state.error().message;
  EXPECT_EQ(h.engine_config->data_dir, data);
  EXPECT_TRUE(std::filesystem::is_directory(data));
  EXPECT_FALSE(std::filesystem::exists(h.app_data() / "data"));
  EXPECT_EQ((*state)->staging_dir, h.app_data() / "staging");
}

// Has to stay a readable certificate, byte for byte: one test expects it back whole in the
// configuration, and another looks for its opening MIIB to place its damage.
constexpr std::string_view kCertificate = R"(-----BEGIN CERTIFICATE-----
MIIBizCCATGgAwIBAgIUVAEhmJz5nKEwrwfIxgGgJaftT5owCgYIKoZIzj0EAwIw
GjEYMBYGA1UEAwwPTW9ydmFuZSB0ZXN0IENBMCAXDTI2MTIxODA3MDY0NloYDzIx
MjYxMTI0MDcwNjQ2WjAaMRgwFgYDVQQDDA9Nb3J2YW5lIHRlc3QgQ0EwWTATBgcq
hkjOPQIBBggqhkjOPQMBBwNCAATTuuDBhiRFbw7mXUVGhzVDoY0eLgtsMVj8UXQQ
3HbutvaBwQKCK7jnlDdUh6W8II56cxZD9H9mBBY1LZLZEkIyo1MwUTAdBgNVHQ4E
FgQU3+/yvAgI01d/SmvGdn3ZuKZN7NkwHwYDVR0jBBgwFoAU3+/yvAgI01d/SmvG
dn3ZuKZN7NkwDwYDVR0TAQH/BAUwAwEB/zAKBggqhkjOPQQDAgNIADBFAiBv8Q1j
XzOw5B7jIJnrIxg9iA4A22EY7iOFZ9zxJ4lwewIhAMwNZ34fMohKKQGXzhpxd8r3
Dxjc0GQ267rVwwnavggK
-----END CERTIFICATE-----
)";

// The two settings travel differently: the configuration carries the contents of the certificate
// file but only the path of the font map, which is looked for in fonts under the resource folder.
TEST(Setup, ExtraCertificatesAndFontMap) {
  Harness h;
  auto ca = h.home.path() / "ca.pem";
  std::ofstream(ca, std::ios::binary) << kCertificate;
  h.env["MORVANE_EXTRA_CA"] = ca.string();
  h.resource_dir = h.home.path() / "share";
  std::filesystem::create_directories(*h.resource_dir / "fonts");
  std::ofstream(*h.resource_dir / "fonts" / "fontmap.json") << "{}";
  ASSERT_TRUE(h.run());
  EXPECT_EQ(h.engine_config->extra_ca, std::string(kCertificate));
  EXPECT_EQ(h.engine_config->fontmap_path, *h.resource_dir / "fonts" / "fontmap.json");
}

TEST(Setup, FailuresStopStartUpWithTheirText) {
  {
    Harness h;
    h.env["MORVANE_EXTRA_CA"] = (h.home.path() / "missing.pem").string();
    auto state = h.run();
    ASSERT_FALSE(state);
    // The whole text is compared: the variable, the path and the system's message for error 2,
    // which is ENOENT.
    EXPECT_EQ(state.error().message,
              "MORVANE_EXTRA_CA " + (h.home.path() / "missing.pem").string() + ": No such file or directory (os error 2)");
    EXPECT_FALSE(h.engine_config);  // stopped before the engine
  }
  {
    Harness h;
    // /proc takes no new folders, not even from root, so this fails whoever runs the tests.
    h.env["MORVANE_DATA_DIR"] = "/proc/self/cannot/be/made";
    auto state = h.run();
    ASSERT_FALSE(state);
    EXPECT_FALSE(h.engine_config);
  }
  {
    Harness h;
    // The engine's own message has to come back behind the prefix that set-up adds.
    h.engine_answer = std::unexpected(model::AppError::make(model::ErrorKind::Io, "database is locked"));
    auto state = h.run();
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().message, "opening the mail store: database is locked");
  }
  {
    Harness h;
    // This was the map's only entry, so nothing is left that could tell where the data folder
    // belongs.
    h.env.erase("XDG_DATA_HOME");
    auto state = h.run();
    ASSERT_FALSE(state);
    EXPECT_NE(state.error().message.find("application data folder"), std::string::npos);
  }
  {
    Harness h;
    h.env["XDG_DATA_HOME"] = "/proc/self/cannot";
    EXPECT_FALSE(h.run());
  }
}

TEST(StartFailures, AnExtraCaFileThatGivesNoCertificateStopsTheStartWithItsPath) {
  testing::TempDir tmp;
  struct Case {
    std::string name;
    // Gets a fresh folder, puts a file in it where the case needs one, and returns the path to
    // read.
    std::function<std::filesystem::path(const std::filesystem::path&)> make;
    std::string headline;  // empty: accepted
  };
  auto file = [](std::string bytes) {
    // Copies bytes, because the parameter of the outer lambda is gone by the time a case calls
    // this one.
    return [bytes](const std::filesystem::path& dir) {
      auto p = dir / "ca.pem";
      std::ofstream(p, std::ios::binary) << bytes;
      return p;
    };
  };
  std::string junk(4096, '\0');
  // A fixed pattern in place of random numbers, so each run reads the same bytes. Index 1 gives
  // 2654435761 >> 13 = 324027, whose low byte is 187.
  for (std::size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::string broken(kCertificate);
  // Puts 40 exclamation marks, which base64 does not use, inside the second line of the body. The
  // length and the BEGIN and END lines stay as they were, so the block is still found but cannot
  // be decoded.
  broken.replace(broken.find("MIIB") + 80, 40, std::string(40, '!'));
  const std::vector<Case> cases = {
      {"missing", [](const std::filesystem::path& dir) { return dir / "nothing.pem"; },
       "The certificate file named by MORVANE_EXTRA_CA does not exist."},
      {"a folder", [](const std::filesystem::path& dir) { return dir; },
       "MORVANE_EXTRA_CA names a folder, not a certificate file."},
      {"random bytes", file(junk), "The file named by MORVANE_EXTRA_CA holds no certificate."},
      {"empty", file(""), "The file named by MORVANE_EXTRA_CA holds no certificate."},
      {"a certificate then a broken one", file(std::string(kCertificate) + broken),
       "A certificate in the file named by MORVANE_EXTRA_CA cannot be read."},
      {"a certificate", file(std::string(kCertificate)), ""},
      {"two certificates and text around them", file("bundle\n" + std::string(kCertificate) + "\n" + std::string(kCertificate)), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder for each case, since several of them write the same name, ca.pem, and one must not
    // find another's file.
    testing::TempDir dir;
    const auto path = c.make(dir.path());
    auto read = read_extra_ca(path);
    if (c.headline.empty()) {
      ASSERT_TRUE(read) << read.error().message;
      continue;
    }
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().headline, c.headline);
    EXPECT_EQ(read.error().path, path.string());
    // Searching backwards from position 0 can match only at the start, so a result of 0 means the
    // message begins with this prefix.
    EXPECT_EQ(read.error().message.rfind("MORVANE_EXTRA_CA " + path.string() + ": ", 0), 0u) << read.error().message;
    EXPECT_NE(read.error().advice.find("unset it"), std::string::npos);
  }
}

TEST(StartFailures, ADataFolderThatCannotBeWrittenIsNamed) {
  // sysfs refuses new files even to root, whom a folder's mode does not stop.
  const std::filesystem::path read_only = "/sys/kernel";
  // Checks the ground the test stands on: if this folder could be written to, the refusal expected
  // below would mean nothing.
  ASSERT_NE(folder_write_error(read_only), 0);
  auto refused = prepare_data_dir(read_only);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().headline, "The data folder is read-only.");
  EXPECT_EQ(refused.error().path, read_only.string());
  EXPECT_NE(refused.error().advice.find("MORVANE_DATA_DIR"), std::string::npos);

  // A folder that cannot be made gets another headline than one that exists but refuses files,
  // because the user has to do something different about it.
  auto uncreatable = prepare_data_dir("/proc/self/cannot/be/made");
  ASSERT_FALSE(uncreatable);
  EXPECT_EQ(uncreatable.error().headline, "The data folder cannot be created.");

  testing::TempDir tmp;
  EXPECT_TRUE(prepare_data_dir(tmp.path() / "new" / "data"));
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path() / "new" / "data")) << "the check leaves nothing behind";
}

TEST(StartFailures, AnEngineThatDidNotStartIsToldByItsFiles) {
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> damage;
    std::string file;  // relative to the data folder
    std::string headline;
  };
  auto write = [](std::string rel, std::string bytes) {
    return [rel, bytes](const std::filesystem::path& data) {
      // As after a clean end: no log beside the file that could still supply its pages.
      std::filesystem::remove(data / (rel + "-wal"));
      std::filesystem::remove(data / (rel + "-shm"));
      std::ofstream(data / rel, std::ios::binary | std::ios::trunc) << bytes;
    };
  };
  // user_version is a number SQLite keeps in the database header for the application's use.
  // Setting it to 99 makes a sound file look as if a later build had written it.
  auto version = [](std::string rel, int v) {
    return [rel, v](const std::filesystem::path& data) {
      auto c = store::Connection::open(data / rel, store::open_flags::readwrite);
      ASSERT_TRUE(c && c->exec("PRAGMA user_version = " + std::to_string(v)));
    };
  };
  const std::vector<Case> cases = {
      {"app.db of random bytes", write("app.db", std::string(8192, 'q')), "app.db",
       "The account list (app.db) is damaged."},
      {"an empty app.db", write("app.db", ""), "app.db", "The account list (app.db) is empty: its contents are lost."},
      {"app.db from a newer build", version("app.db", 99), "app.db",
       "The account list was written by a newer version of Morvane."},
      {"Local Folders of random bytes", write("local/account.db", std::string(8192, 'q')), "local/account.db",
       "The Local Folders store is damaged."},
      {"Local Folders from a newer build", version("local/account.db", 99), "local/account.db",
       "The Local Folders were written by a newer version of Morvane."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.real_engine = true;
    // Keeps the real engine on the in-memory secret store, so the test needs no desktop keyring.
    h.env["MORVANE_SECRETS"] = "memory";
    const auto data = h.app_data() / "data";
    {
      // Makes real stores first. The copied environment includes XDG_DATA_HOME, so this harness
      // works in h's data folder and not in its own.
      Harness first;
      first.real_engine = true;
      first.env = h.env;
      auto made = first.run();
      ASSERT_TRUE(made) << made.error().message;
      // Shuts the first engine down before the damage is done, so that it no longer works on the
      // files when they are replaced.
      for (auto& f : first.at_exit) f();
    }
    c.damage(data);
    auto state = h.run();
    ASSERT_FALSE(state) << "started on a damaged file";
    EXPECT_EQ(state.error().path, (data / c.file).string());
    EXPECT_EQ(state.error().headline, c.headline);
    EXPECT_EQ(state.error().message.rfind("opening the mail store: ", 0), 0u) << state.error().message;
    EXPECT_FALSE(state.error().advice.empty());
  }
}

// The program's own factory over an empty data folder: the stores are made, no account task
// exists, the commands get the shell's run time, and the exit shuts the engine down.
TEST(Setup, TheEngineOpensAnEmptyMailStore) {
  Harness h;
  h.real_engine = true;
  h.env["MORVANE_SECRETS"] = "memory";
  // Has to come before run(), which passes on the executor and the pool only if a runtime is
  // there.
  h.runtime.emplace("shell-test", 1, 1);
  auto state = h.run();
  ASSERT_TRUE(state) << state.error().message;
  auto* eng = dynamic_cast<engine::Engine*>((*state)->backend.get());
  ASSERT_NE(eng, nullptr);
  EXPECT_TRUE(eng->runtimes().empty());
  EXPECT_TRUE(std::filesystem::exists(h.app_data() / "data" / "app.db"));
  EXPECT_TRUE(h.events);
  EXPECT_TRUE((*state)->executor == h.runtime->executor());
  EXPECT_EQ((*state)->blocking.get(), &h.runtime->blocking());
  ASSERT_EQ(h.at_exit.size(), 1u);
  h.at_exit.front()();
  // The shutdown is seen from outside by its effect: an engine that has ended refuses to start an
  // account. eng is still valid here because state holds the backend.
  EXPECT_FALSE(eng->start_account(model::Account{}, std::nullopt));  // shut down
}

TEST(Setup, AStoreThatCannotBeOpenedStopsStartUp) {
  Harness h;
  h.real_engine = true;
  h.env["MORVANE_SECRETS"] = "memory";
  std::filesystem::create_directories(h.app_data() / "data" / "app.db");  // a folder where the file goes
  auto state = h.run();
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().message.rfind("opening the mail store: ", 0), 0u) << state.error().message;
  // A start that failed leaves no shutdown to run at exit.
  EXPECT_TRUE(h.at_exit.empty());
}

// An engine that emits as soon as its account tasks run: the subscription set-up hands on must
// already exist by then, or the first events are lost.
TEST(Setup, SubscribesBeforeAnyAccountTaskRuns) {
  Harness h;
  bool subscribed_first = false;
  // Called from within set-up, so has_value() tells whether the receiver had been handed over by
  // that moment, not merely by the end of run().
  h.on_start_tasks = [&] {
    subscribed_first = h.events.has_value();
    h.fake->emit(backend::FoldersChanged{7});
    h.fake->emit(backend::AccountStateChanged{7, model::AccountState::Idle, std::nullopt, std::nullopt});
  };
  ASSERT_TRUE(h.run());
  EXPECT_TRUE(subscribed_first);
  ASSERT_TRUE(h.events);
  auto first = h.events->try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, backend::CoreEvent(backend::FoldersChanged{7}));
  // The second event has to be waiting as well, so nothing was lost between the two.
  EXPECT_TRUE(h.events->try_recv());
}

}  // namespace
}  // namespace morvane::shell

namespace morvane::shell {
namespace {

TEST(Automation, NeedsTheFlagAndTheVariableBoth) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string_view> e2e;
    bool on;
  };
  // The flag may stand after other arguments but must be spelled exactly, so --automation=1 does
  // not count. The variable must be exactly 1; true or an empty value leaves automation off.
  const Case cases[] = {
      {{"morvane", "--automation"}, "1", true},
      {{"morvane", "x", "--automation"}, "1", true},
      {{"morvane", "--automation"}, std::nullopt, false},
      {{"morvane", "--automation"}, "true", false},
      {{"morvane", "--automation"}, "", false},
      {{"morvane"}, "1", false},
      {{"morvane", "--automation=1"}, "1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(automation_requested(c.args, c.e2e), c.on) << c.args.size();
}

}  // namespace
}  // namespace morvane::shell

namespace morvane::shell {
namespace {

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string drain(int fd) {
  std::string out;
  char buf[4096];
  // Ends on 0 or on an error. The write end is still open when this is called, so an empty pipe
  // ends the loop only because it was made with O_NONBLOCK; otherwise read would wait forever.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// The program's log: at the level MORVANE_LOG names, to standard error and to a private file in
// the application data folder; to standard error alone when the file cannot be made.
TEST(StartLog, WritesTheNamedLevelToStandardErrorAndAPrivateFile) {
  struct Case {
    std::optional<std::string> level;
    bool info_written;
    bool debug_written;
  };
  // An unset variable and an unknown name such as loud both give the info level, and DEBUG shows
  // that case does not matter. The warn line is expected in every row.
  const Case cases[] = {{std::nullopt, true, false}, {"warn", false, false}, {"DEBUG", true, true}, {"loud", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level.value_or("(unset)"));
    testing::TempDir dir("morvane-log");
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_NONBLOCK), 0);
    Env env;
    if (c.level) env["MORVANE_LOG"] = *c.level;
    auto getenv = [&](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      return it == env.end() ? std::nullopt : std::optional(it->second);
    };
    // The pipe's write end stands in for standard error, so the test can read back what was
    // written there.
    auto started = start_log(dir.path(), getenv, pipe_fds[1]);
    ASSERT_TRUE(started.log);
    EXPECT_FALSE(started.file_error);
    runtime::trace(runtime::TraceLevel::Debug, "engine", "debug line");
    runtime::trace(runtime::TraceLevel::Info, "engine", "info line");
    runtime::trace(runtime::TraceLevel::Warn, "engine", "warn line");
    // The sink is shared by the whole process. It is taken out before the pipe is closed, so no
    // later trace goes to a closed descriptor.
    runtime::set_trace_sink({});
    const std::string file = read_all(dir.path() / kLogFileName);
    const std::string err = drain(pipe_fds[0]);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    for (const std::string* text : {&file, &err}) {
      EXPECT_NE(text->find("warn line"), std::string::npos) << *text;
      EXPECT_EQ(text->find("info line") != std::string::npos, c.info_written) << *text;
      EXPECT_EQ(text->find("debug line") != std::string::npos, c.debug_written) << *text;
    }
    struct stat st{};
    ASSERT_EQ(::stat((dir.path() / kLogFileName).c_str(), &st), 0);
    // The wider mask takes in the set-id and sticky bits too, so the mode must be exactly read and
    // write for the owner.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }

  // A folder in the file's place: the traces still reach standard error.
  testing::TempDir dir("morvane-log");
  // A folder of that name cannot be opened for writing, even by root, so the failure does not
  // depend on who runs the test.
  std::filesystem::create_directory(dir.path() / kLogFileName);
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_NONBLOCK), 0);
  auto started = start_log(dir.path(), [](const char*) { return std::optional<std::string>(); }, pipe_fds[1]);
  EXPECT_TRUE(started.file_error);
  runtime::trace(runtime::TraceLevel::Warn, "engine", "still seen");
  runtime::set_trace_sink({});
  EXPECT_NE(drain(pipe_fds[0]).find("still seen"), std::string::npos);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

}  // namespace
}  // namespace morvane::shell
