// The real program in a real web view: window, page, bridge, policy and single instance.
#include <openssl/sha.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "morvane/store/app_db.hpp"
#include "morvane/testing/temp_dir.hpp"
#include "session.hpp"

// Set by the build (morvane_build_paths in CMake).
extern const char MORVANE_HUNG_SECRETS_TEMPLATE[];

namespace morvane::e2e {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class Shell : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_skip_reason.empty()) GTEST_SKIP() << g_skip_reason;
    session_.emplace(data_.path());
    ASSERT_EQ(session_->failure(), "");
    ASSERT_TRUE(session_->wait_until("document.readyState === 'complete' && window.morvaneBridge", 30s));
  }

  ShellSession& s() { return *session_; }

  // invoke() from the page: ["ok", value] or ["err", value].
  json invoke(const std::string& call_expr) {
    auto r = s().execute_async("(" + call_expr + ").then((v) => done(['ok', v]), (e) => done(['err', e]));");
    EXPECT_TRUE(r.ok()) << r.error();
    return r.value;
  }

  testing::TempDir data_{"morvane-e2e"};
  std::optional<ShellSession> session_;
};

// The first thing to hold: WebDriver drives the program's own main view.
TEST_F(Shell, WebDriverAttachesToTheMainView) {
  auto r = s().execute("return 1 + 1;");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value, 2);
}

// What a shell command prints (its first 4 KiB).
std::string output_of(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    out.assign(buf, std::fread(buf, 1, sizeof buf, p));
    ::pclose(p);
  }
  return out;
}

TEST_F(Shell, MainWindowShowsTheAppPage) {
  EXPECT_EQ(s().get("/url").value, "morvane-app://localhost/index.html");
  EXPECT_EQ(s().get("/title").value, "Morvane");
  auto rect = s().get("/window/rect").value;
  EXPECT_EQ(rect["width"], 1280) << rect;
  EXPECT_EQ(rect["height"], 800) << rect;
  EXPECT_EQ(s().execute("return window.morvaneBridge.label;").value, "main");
  // The program's own icon, as the desktop sees it.
  // (The 1280x800 one: GTK's 10x10 group leader carries the same name.)
  EXPECT_NE(output_of("xprop -id \"$(xwininfo -root -tree | awk '/\"Morvane\"/ && /1280x800/ {print $1; exit}')\" "
                      "_NET_WM_ICON 2>&1")
                .find("Icon (32 x 32)"),
            std::string::npos);
}

TEST_F(Shell, InvokeAnswersFromTheCommandTable) {
  EXPECT_EQ(invoke("morvaneBridge.invoke('nope')"), json::array({"err", "Command nope not found"}));
  auto settings = invoke("morvaneBridge.invoke('settings_get')");
  ASSERT_EQ(settings[0], "ok") << settings;
  EXPECT_TRUE(settings[1].is_object()) << settings;  // the demo backend's settings
  // A message that does not come from the page's own bridge script is refused.
  EXPECT_EQ(invoke("window.webkit.messageHandlers.morvane.postMessage({cmd: 'nope', json: '{}'})"),
            json::array({"ok", "0\"ipc refused outside the app origin\""}));
  // So is a raw-bytes request to the ipc scheme without the script's key, or not a POST.
  for (const char* call : {"fetch('ipc://localhost/e2e_bytes?key=guess', {method: 'POST', body: new Uint8Array(3)})",
                           "fetch('ipc://localhost/e2e_bytes', {method: 'POST', body: new Uint8Array(3)})"}) {
    SCOPED_TRACE(call);
    EXPECT_EQ(invoke(std::string(call) + ".then((r) => r.text())"),
              json::array({"ok", "0\"ipc refused outside the app origin\""}));
  }
}

// The policy travels as a response header of the app scheme (the page has no <meta> policy).
TEST_F(Shell, PolicyBlocksInlineScriptWhileAppModulesRun) {
  EXPECT_EQ(s().execute("return document.querySelectorAll('meta[http-equiv]').length;").value, 0);
  auto r = s().execute_async(R"(
    const seen = [];
    document.addEventListener('securitypolicyviolation', (e) => seen.push(e.effectiveDirective));
    const inline = document.createElement('script');
    inline.textContent = 'window.__inlineRan = true;';
    document.head.append(inline);
    const mod = document.createElement('script');
    mod.type = 'module';
    mod.src = URL.createObjectURL(new Blob(['window.__blobRan = true;'], {type: 'text/javascript'}));
    document.head.append(mod);
    window.__appModuleRan = false;
    import('morvane-app://localhost/' + 'nonexistent-e2e.js').catch(() => {});
    setTimeout(() => done({seen, inline: window.__inlineRan === true, blob: window.__blobRan === true}), 500);
  )");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value["inline"], false) << r.value;
  EXPECT_EQ(r.value["blob"], false) << r.value;
  EXPECT_NE(r.value["seen"].dump().find("script-src"), std::string::npos) << r.value;
  // The page's own module from the app origin did run: it used the bridge.
  auto modules = s().execute(
      "return [...document.querySelectorAll('script[type=module][src]')].map((m) => new URL(m.src, location.href).origin);");
  ASSERT_TRUE(modules.ok());
  ASSERT_FALSE(modules.value.empty());
  EXPECT_TRUE(s().wait_until("document.body.dataset.firstPage !== undefined || "
                             "(document.getElementById('root') && document.getElementById('root').childElementCount > 0)"));
}

TEST_F(Shell, NavigationAwayFromTheAppIsRefused) {
  s().execute("window.__stay = 41; window.location.href = 'https://example.com/';");
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(s().execute("return window.__stay;").value, 41);
  EXPECT_EQ(s().get("/url").value, "morvane-app://localhost/index.html");
  // Nor does a new window open.
  s().execute("window.open('morvane-app://localhost/index.html', '_blank');");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(s().get("/window/handles").value.size(), 1u);
}

TEST_F(Shell, RawBytesReachTheHandlerByteForByte) {
  // The body is read a mebibyte at a time: sizes at that step and past it.
  const std::vector<std::size_t> sizes = {0, 5, (1 << 20) - 1, 1 << 20, (1 << 20) + 1, (3 << 20) + 5};
  auto r = s().execute_async(R"(
    const [sizes] = arguments;
    (async () => {
      const out = [];
      for (const n of sizes) {
        const bytes = new Uint8Array(n);
        for (let i = 0; i < n; i++) bytes[i] = (i * 31 + 7) & 255;
        const t0 = performance.now();
        const v = await morvaneBridge.invoke('e2e_bytes', bytes, {headers: {'x-name': 'blob.bin', 'x-part': '1'}});
        out.push({v, ms: performance.now() - t0});
      }
      return out;
    })().then(done, (e) => done({e: String(e)}));
  )", json::array({sizes}));
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(r.value.is_array() && r.value.size() == sizes.size()) << r.value;
  for (std::size_t k = 0; k < sizes.size(); ++k) {
    SCOPED_TRACE(sizes[k]);
    std::vector<unsigned char> bytes(sizes[k]);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>((i * 31 + 7) & 255);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(bytes.data(), bytes.size(), digest);
    std::string hex;
    for (unsigned char c : digest) {
      char b[3];
      std::snprintf(b, sizeof b, "%02x", c);
      hex += b;
    }
    const json& v = r.value[k]["v"];
    EXPECT_EQ(v["length"], sizes[k]);
    EXPECT_EQ(v["sha256"], hex);
    EXPECT_EQ(v["headers"], json({{"x-name", "blob.bin"}, {"x-part", "1"}}));
  }
  std::printf("1 MiB Uint8Array round trip: %.1f ms\n", r.value[3]["ms"].get<double>());
}

TEST_F(Shell, EmittedPayloadArrivesIntact) {
  auto r = s().execute_async(R"(
    const payload = {t: '</script><script>x()</script>', q: "'\"\\", ls: '\u2028\u2029', u: 'ünï €', n: [1, -2.5, null, true]};
    const handler = morvaneBridge.registerCallback((e) => done({e, same: JSON.stringify(e.payload) === JSON.stringify(payload)}), true);
    morvaneBridge.invoke('plugin:event|listen', {event: 'e2e://echo', target: {kind: 'Any'}, handler})
      .then(() => morvaneBridge.invoke('e2e_emit', {name: 'e2e://echo', json: JSON.stringify(payload)}))
      .catch((err) => done({err}));
  )");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value["same"], true) << r.value;
  EXPECT_EQ(r.value["e"]["event"], "e2e://echo");
}

TEST_F(Shell, SecondStartHandsOverAndExits) {
  ASSERT_EQ(shell_processes(data_.path()).size(), 1u);
  auto listened = s().execute_async(R"(
    window.__mailto = [];
    const cb = morvaneBridge.registerCallback((m) => window.__mailto.push(m.payload));
    morvaneBridge.invoke('plugin:event|listen', {event: 'app://mailto', target: {kind: 'Any'}, handler: cb})
      .then((id) => done(id), (e) => done(e));
  )");
  ASSERT_TRUE(listened.value.is_number()) << listened.value;
  // Only a lone mailto: argument is handed to the page; every later start exits 0.
  const std::vector<std::vector<std::string>> starts = {
      {kShellBinary, "https://example.org/"}, {kShellBinary, "mailto:x@y", "mailto:z@w"}, {kShellBinary, "MAILTO:A@b"}};
  for (const auto& argv : starts) {
    Child second(argv, shell_environment(data_.path()));
    auto status = second.wait_for(15s);
    ASSERT_TRUE(status) << "the second start did not end";
    EXPECT_EQ(*status, 0);
  }
  EXPECT_EQ(shell_processes(data_.path()).size(), 1u);
  ASSERT_TRUE(s().wait_until("window.__mailto.length >= 1", 10s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(s().execute("return window.__mailto;").value, json::array({{{"url", "MAILTO:A@b"}}}));
}

// The build's resource folder carries the emoji pack the page's emoji images come from.
TEST_F(Shell, EmojiImagesComeFromTheBuiltPack) {
  auto r = s().execute_async(R"(
    const img = new Image();
    img.onload = () => done(['load', img.naturalWidth > 0]);
    img.onerror = () => done(['error']);
    img.src = 'morvane://localhost/emoji/1f600.svg';)");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value, json::array({"load", true}));
}

// A link the program is started with waits for a page that listens: the main window's mail
// module takes it once it has loaded and opens a compose window for it, one only, and the
// program does not bring the main window forward for it.
TEST(ShellStart, StartLinkReachesThePageOnceAndOpensACompose) {
  if (!g_skip_reason.empty()) GTEST_SKIP() << g_skip_reason;
  testing::TempDir data{"morvane-e2e"};
  ShellSession s(data.path(), kShellBinary, {"--automation", "mailto:first@example.org"});
  ASSERT_EQ(s.failure(), "");
  ASSERT_TRUE(s.wait_until("document.readyState === 'complete' && window.morvaneBridge", 30s));
  auto composes = [&] {
    std::size_t n = 0;
    auto r = s.execute_async(R"(
      morvaneBridge.invoke('plugin:window|get_all_windows').then((l) => done(l), () => done([]));
    )");
    if (r.ok() && r.value.is_array())
      for (const auto& label : r.value)
        if (label.is_string() && label.get<std::string>().starts_with("compose-")) ++n;
    return n;
  };
  std::size_t opened = 0;
  for (int attempt = 0; attempt < 60 && opened == 0; ++attempt) {
    opened = composes();
    if (opened == 0) std::this_thread::sleep_for(500ms);
  }
  ASSERT_GT(opened, 0u) << "no compose window opened for the start link";
  // The links were emitted together; a mark emitted now reaches the page after all of them,
  // and the page's window requests for them go out before the one that follows the mark.
  auto marked = s.execute_async(R"(
    const mark = morvaneBridge.registerCallback(() => {
      morvaneBridge.invoke('plugin:window|get_all_windows').then((l) => done(l), (e) => done(['err', e]));
    }, true);
    morvaneBridge.invoke('plugin:event|listen', {event: 'e2e://mark', handler: mark})
      .then(() => morvaneBridge.invoke('e2e_emit', {name: 'e2e://mark', json: '{}'}))
      .catch((e) => done(['err', e]));)");
  ASSERT_TRUE(marked.ok()) << marked.error();
  EXPECT_EQ(composes(), 1u) << "compose windows for one start link; after the mark: " << marked.value;
  auto focus = s.invoke("e2e_focus");
  ASSERT_EQ(focus.size(), 2u) << focus;
  EXPECT_EQ(focus[1]["main_raised"], 0) << "the main window was brought forward for a start link";
}

// The web processes started for the program `shell` (its children and their children).
std::vector<pid_t> web_processes_of(pid_t shell) {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, std::string> comm;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    pid_t pid = std::stoi(name);
    parent[pid] = ppid;
    comm[pid] = line.substr(line.find('(') + 1, close - line.find('(') - 1);
  }
  std::vector<pid_t> out;
  for (const auto& [pid, name] : comm) {
    if (name.rfind("WebKitWebProces", 0) != 0) continue;
    for (pid_t p = parent[pid]; p > 1; p = parent[p]) {
      if (p == shell) {
        out.push_back(pid);
        break;
      }
    }
  }
  return out;
}

// The share of pixels in a rectangle of the virtual screen that have the warm tint of GTK's
// error notice bar (about #f1e6d9; a page's white or grey has none).
double notice_share(int x, int y, int w, int h) {
  testing::TempDir dir{"morvane-shot"};
  auto raw = dir.path() / "shot.rgb";
  std::string cmd = "import -window root -crop " + std::to_string(w) + "x" + std::to_string(h) + "+" +
                    std::to_string(x) + "+" + std::to_string(y) + " -depth 8 rgb:" + raw.string();
  if (std::system(cmd.c_str()) != 0) return -1;
  std::ifstream in(raw, std::ios::binary);
  std::string px{std::istreambuf_iterator<char>(in), {}};
  if (px.size() < 3) return -1;
  std::size_t red = 0;
  for (std::size_t i = 0; i + 2 < px.size(); i += 3) {
    auto r = static_cast<unsigned char>(px[i]), g = static_cast<unsigned char>(px[i + 1]),
         b = static_cast<unsigned char>(px[i + 2]);
    if (r > 200 && r - b >= 16 && r - b <= 40 && g > b && g < r) ++red;
  }
  return static_cast<double>(red) / static_cast<double>(px.size() / 3);
}

// A web process that dies leaves the window with a notice that says so and offers a reload;
// nothing reloads by itself.
TEST_F(Shell, ACrashedPageIsToldToTheUser) {
  auto shells = shell_processes(data_.path());
  ASSERT_EQ(shells.size(), 1u);
  // These runs go without WebKit's sandbox, which the window says in a warning of its own above
  // the page: it is closed first, so that what is measured is the crash notice alone.
  auto before = invoke("morvaneBridge.invoke('e2e_notice', {label: 'main', close: true})");
  ASSERT_EQ(before[0], "ok") << before.dump();
  auto rect = s().get("/window/rect").value;
  const int x = rect["x"], y = rect["y"], w = rect["width"];
  for (int i = 0; i < 20 && notice_share(x, y, w, 40) >= 0.05; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_LT(notice_share(x, y, w, 40), 0.05);
  auto web = web_processes_of(shells.front());
  ASSERT_FALSE(web.empty()) << "no web process under the program";
  for (pid_t pid : web) ::kill(pid, SIGKILL);
  double share = 0;
  for (int i = 0; i < 100 && share < 0.3; ++i) {
    std::this_thread::sleep_for(100ms);
    share = notice_share(x, y, w, 40);
  }
  EXPECT_GE(share, 0.3) << "no notice at the top of the window";
  std::this_thread::sleep_for(1s);
  EXPECT_GE(notice_share(x, y, w, 40), 0.3) << "the notice went away by itself";
  EXPECT_EQ(shell_processes(data_.path()).size(), 1u);  // the program itself lives on
}

// Without a display-bound session: the program started directly.
class ShellProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_skip_reason.empty()) GTEST_SKIP() << g_skip_reason;
  }
  testing::TempDir data_{"morvane-e2e"};
};

TEST_F(ShellProcess, FailedSetUpEndsTheProgramWithItsReason) {
  auto env = shell_environment(data_.path());
  std::erase(env, std::string("MORVANE_BACKEND=mock"));  // the engine reads the certificates
  env.push_back("MORVANE_EXTRA_CA=" + (data_.path() / "missing-ca.pem").string());
  std::string log = (data_.path() / "stderr.txt").string();
  Child program({"sh", "-c", std::string("exec \"$0\" 2>\"$1\""), kShellBinary, log}, env);
  auto status = program.wait_for(60s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 101);
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("Failed to setup app: error encountered during setup hook: MORVANE_EXTRA_CA " +
                            (data_.path() / "missing-ca.pem").string() + ": No such file or directory (os error 2)"),
            std::string::npos)
      << text.str();
  // The log file keeps the reason too.
  std::ifstream file(data_.path() / "morvane" / "morvane.log");
  std::stringstream logged;
  logged << file.rdbuf();
  EXPECT_NE(logged.str().find(" ERROR shell: Failed to setup app: "), std::string::npos) << logged.str();
}

// A start that cannot go on is told in a dialog, with the file or folder and what to do, and the
// program ends only once it is closed (under MORVANE_E2E=1 it closes itself after it is shown).
TEST_F(ShellProcess, StartFailuresAreToldInADialogBeforeTheEnd) {
  struct Case {
    std::string name;
    std::function<void(std::vector<std::string>&, const std::filesystem::path&)> prepare;
    std::string headline;
    std::function<std::string(const std::filesystem::path&)> path;
  };
  auto app_db = [](std::string bytes) {
    return [bytes](std::vector<std::string>&, const std::filesystem::path& home) {
      std::filesystem::create_directories(home / "morvane" / "data");
      std::ofstream(home / "morvane" / "data" / "app.db", std::ios::binary) << bytes;
    };
  };
  const std::vector<Case> cases = {
      {"a certificate file of random bytes",
       [](std::vector<std::string>& env, const std::filesystem::path& home) {
         std::string junk(2048, '\0');
         for (std::size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>((i * 2654435761u) >> 11);
         std::ofstream(home / "ca.pem", std::ios::binary) << junk;
         env.push_back("MORVANE_EXTRA_CA=" + (home / "ca.pem").string());
       },
       "The file named by MORVANE_EXTRA_CA holds no certificate.", [](const auto& home) { return (home / "ca.pem").string(); }},
      {"a missing certificate file",
       [](std::vector<std::string>& env, const std::filesystem::path& home) {
         env.push_back("MORVANE_EXTRA_CA=" + (home / "none.pem").string());
       },
       "The certificate file named by MORVANE_EXTRA_CA does not exist.",
       [](const auto& home) { return (home / "none.pem").string(); }},
      {"a read-only data folder",
       [](std::vector<std::string>& env, const std::filesystem::path&) { env.push_back("MORVANE_DATA_DIR=/sys/kernel"); },
       "The data folder is read-only.", [](const auto&) { return std::string("/sys/kernel"); }},
      {"app.db of random bytes", app_db(std::string(8192, 'q')), "The account list (app.db) is damaged.",
       [](const auto& home) { return (home / "morvane" / "data" / "app.db").string(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir home{"morvane-e2e"};
    auto env = shell_environment(home.path());
    std::erase(env, std::string("MORVANE_BACKEND=mock"));
    c.prepare(env, home.path());
    const std::string err = (home.path() / "stderr.txt").string();
    Child program({"sh", "-c", std::string("exec \"$0\" 2>\"$1\""), kShellBinary, err}, env);
    auto status = program.wait_for(60s);
    ASSERT_TRUE(status) << "the program did not end";
    EXPECT_EQ(*status, 101);
    std::ifstream in(err);
    std::stringstream text;
    text << in.rdbuf();
    const std::string said = text.str();
    const auto shown = said.find("start failure dialog shown: " + c.headline + "\n" + c.path(home.path()) + "\n\n");
    EXPECT_NE(shown, std::string::npos) << said;
    // The reason went to standard error first, the dialog came before the end.
    EXPECT_LT(said.find("Failed to setup app: "), shown) << said;
  }
}

// The dialog that waits for the user (not closing itself as under MORVANE_E2E=1) still ends on
// SIGTERM, its own loop notwithstanding.
TEST(ShellStartFailure, TheDialogEndsOnSigterm) {
  testing::TempDir home{"morvane-e2e"};
  auto env = shell_environment(home.path());
  std::erase(env, std::string("MORVANE_BACKEND=mock"));
  std::erase(env, std::string("MORVANE_E2E=1"));
  env.push_back("MORVANE_DATA_DIR=/sys/kernel");
  const std::filesystem::path err = home.path() / "stderr.txt";
  Child program({"sh", "-c", std::string("exec \"$0\" 2>\"$1\""), kShellBinary, err.string()}, env);
  const auto said = [&] {
    std::ifstream in(err);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  for (int i = 0; i < 300 && said().find("Failed to setup app: ") == std::string::npos; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_NE(said().find("Failed to setup app: "), std::string::npos) << said();
  std::this_thread::sleep_for(1s);  // the dialog's loop runs
  ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
  auto status = program.wait_for(10s);
  ASSERT_TRUE(status) << "SIGTERM did not end the program while the dialog waits";
  EXPECT_EQ(*status, 101);
}

// A Secret Service that takes every call and never answers (a keyring waiting on its unlock
// prompt, or a hung daemon), with an account stored: the window still comes up, the account
// says it waits for the keychain, and SIGTERM still ends the program.
TEST_F(ShellProcess, AKeyringThatNeverAnswersHoldsNeitherTheWindowNorTheEnd) {
  auto env = shell_environment(data_.path());
  std::erase(env, std::string("MORVANE_BACKEND=mock"));
  std::erase(env, std::string("MORVANE_SECRETS=memory"));  // the Secret Service, as by default
  {
    auto db = store::AppDb::open(data_.path() / "morvane" / "data");
    ASSERT_TRUE(db) << db.error().message;
    model::Account a;
    a.email = "ann@example.test";
    a.server_url = "https://127.0.0.1:9/Microsoft-Server-ActiveSync";
    ASSERT_TRUE((*db)->add_account(a, std::nullopt));
  }
  Child service({"/usr/bin/python3", "-m", "dbusmock", "--template", MORVANE_HUNG_SECRETS_TEMPLATE, "-l",
                 (data_.path() / "secrets.log").string()},
                env);
  Child wait({"/usr/bin/gdbus", "wait", "--session", "--timeout", "60", "org.freedesktop.secrets"}, env);
  ASSERT_EQ(wait.wait_for(90s), std::optional<int>(0)) << "the stand-in did not come up";

  ShellSession s(data_.path(), kShellBinary, {"--automation"}, env);
  ASSERT_TRUE(s.failure().empty()) << s.failure();
  const auto shown = s.execute("return document.readyState;");
  ASSERT_TRUE(shown.ok()) << "the window does not answer";
  const auto log = data_.path() / "morvane" / "morvane.log";
  auto logged = [&] {
    std::ifstream in(log);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  EXPECT_NE(logged().find("waiting for the keychain"), std::string::npos) << logged();

  const auto pids = shell_processes(data_.path(), kShellBinary);
  ASSERT_EQ(pids.size(), 1u);
  ASSERT_EQ(::kill(pids[0], SIGTERM), 0);
  // Gone, or a zombie its parent (the driver) has not reaped yet.
  auto ended = [&] {
    std::ifstream stat("/proc/" + std::to_string(pids[0]) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto paren = text.rfind(')');
    return text.empty() || (paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z');
  };
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!ended() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(ended()) << "SIGTERM did not end the program while the keyring hangs";
}

// The program's log: a private file in the application data folder, at the level MORVANE_LOG
// names, and the same lines on standard error.
TEST_F(ShellProcess, TheDemoBackendWritesThePrivateLog) {
  auto env = shell_environment(data_.path());
  env.push_back("MORVANE_LOG=debug");
  const auto log = data_.path() / "morvane" / "morvane.log";
  {
    ShellSession s(data_.path(), kShellBinary, {"--automation"}, env);
    ASSERT_EQ(s.failure(), "");
    ASSERT_TRUE(s.wait_until("document.readyState === 'complete' && window.morvaneBridge", 30s));
    s.end();
  }
  ASSERT_TRUE(std::filesystem::exists(log));
  EXPECT_EQ(std::filesystem::status(log).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find(" INFO shell: starting version="), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("log_level=debug"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find(" INFO shell: demo backend scale=1"), std::string::npos) << text.str();
}

// What /proc says of a process: a line of its status ("Seccomp", "PPid"), the target of a link
// under it ("exe", "ns/pid").
std::string proc_status(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key + ":")) {
      auto v = line.substr(key.size() + 1);
      return v.substr(v.find_first_not_of(" \t"));
    }
  }
  return "";
}
std::string proc_link(pid_t pid, const std::string& what) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/" + what, ec);
  return ec ? "" : target.string();
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The web processes run in WebKit's sandbox: namespaces of their own and a seccomp filter. The
// user namespace is their own only when the program is not root (bubblewrap as root needs none).
TEST_F(ShellProcess, TheWebProcessesRunInTheirOwnNamespaces) {
  // The suite turns WebKit's sandbox off for root; this test leaves it to the program.
  auto env = shell_environment(data_.path());
  std::erase(env, std::string("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1"));
  ShellSession s(data_.path(), kShellBinary, {"--automation"}, env);
  ASSERT_EQ(s.failure(), "");
  ASSERT_TRUE(s.wait_until("document.readyState === 'complete' && window.morvaneBridge", 30s));
  const std::string log = read_file(data_.path() / "morvane" / "morvane.log");
  if (auto at = log.find(" WARN shell: the web views run without WebKit's sandbox"); at != std::string::npos)
    GTEST_SKIP() << log.substr(at, log.find('\n', at) - at);
  EXPECT_NE(log.find(" INFO shell: the web views run in WebKit's sandbox"), std::string::npos) << log;
  const auto programs = shell_processes(data_.path());
  ASSERT_EQ(programs.size(), 1u);
  const auto web = web_processes_of(programs[0]);
  ASSERT_FALSE(web.empty());
  // The IPC namespace stays shared under X11 (its shared memory).
  std::vector<std::string> kinds = {"pid", "net", "uts", "mnt"};
  if (::geteuid() != 0) kinds.push_back("user");
  for (pid_t pid : web) {
    SCOPED_TRACE(pid);
    for (const auto& ns : kinds) {
      const std::string own = proc_link(pid, "ns/" + ns);
      ASSERT_FALSE(own.empty()) << ns;
      EXPECT_NE(own, proc_link(programs[0], "ns/" + ns)) << ns;
    }
    EXPECT_EQ(proc_status(pid, "Seccomp"), "2");  // filtered
    EXPECT_EQ(proc_status(pid, "NoNewPrivs"), "1");
  }
  // The page still works: the bridge answers, the list shows its first page.
  EXPECT_EQ(s.execute_async("morvaneBridge.invoke('settings_get').then((v) => done(typeof v), (e) => done(String(e)));").value,
            "object");
  EXPECT_TRUE(s.wait_until(kMessageListPainted, 30s));
}

// Root without the capabilities bubblewrap needs (a CI container): the program says so in its
// log and runs its web views as before.
TEST_F(ShellProcess, WithoutTheSandboxTheProgramSaysSoAndRuns) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the program as root without capabilities";
  const auto wrapper = data_.path() / "no-caps.sh";
  {
    std::ofstream out(wrapper);
    out << "#!/bin/sh\nexec setpriv --bounding-set=-all --inh-caps=-all --ambient-caps=-all -- '" << kShellBinary
        << "' \"$@\"\n";
  }
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
  auto env = shell_environment(data_.path());
  std::erase(env, std::string("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1"));
  ShellSession s(data_.path(), wrapper.string(), {"--automation"}, env);
  ASSERT_EQ(s.failure(), "");
  ASSERT_TRUE(s.wait_until("document.readyState === 'complete' && window.morvaneBridge", 30s));
  EXPECT_TRUE(s.wait_until(kMessageListPainted, 30s));
  const std::string log = read_file(data_.path() / "morvane" / "morvane.log");
  EXPECT_NE(log.find(" WARN shell: the web views run without WebKit's sandbox reason=\"bubblewrap cannot make its "
                     "namespaces"),
            std::string::npos)
      << log;
  const auto programs = shell_processes(data_.path());
  ASSERT_EQ(programs.size(), 1u);
  for (pid_t pid : web_processes_of(programs[0])) EXPECT_EQ(proc_link(pid, "ns/pid"), proc_link(programs[0], "ns/pid"));
}

// A download the page starts (a link with the download attribute, as "Download Linked File"
// would) is cancelled: nothing lands in the downloads folder, and standard error says so.
TEST_F(ShellProcess, ADownloadStartedInTheViewIsCancelled) {
  const auto downloads = data_.path() / "Downloads";
  std::filesystem::create_directories(downloads);
  std::filesystem::create_directories(data_.path() / "config");
  std::ofstream(data_.path() / "config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"" << downloads.string() << "\"\n";
  auto env = shell_environment(data_.path());
  std::erase_if(env, [](const std::string& v) { return v.starts_with("HOME="); });
  env.push_back("HOME=" + data_.path().string());
  const auto log = data_.path() / "stderr.txt";
  ShellSession s(data_.path(), kShellBinary, {"--automation"}, env, log);
  ASSERT_EQ(s.failure(), "");
  ASSERT_TRUE(s.wait_until("document.readyState === 'complete' && window.morvaneBridge", 30s));
  s.execute(R"(
    const a = document.createElement('a');
    a.href = 'morvane-app://localhost/index.html';
    a.download = 'taken.html';
    document.body.append(a);
    a.click();)");
  bool told = false;
  for (int i = 0; i < 100 && !told; ++i) {
    std::this_thread::sleep_for(100ms);
    told = read_file(log).find("morvane: a download started by a web view was cancelled") != std::string::npos;
  }
  EXPECT_TRUE(told) << read_file(log);
  std::this_thread::sleep_for(1s);
  std::vector<std::string> landed;
  for (const auto& e : std::filesystem::recursive_directory_iterator(data_.path()))
    if (e.path().filename().string().starts_with("taken")) landed.push_back(e.path().string());
  EXPECT_TRUE(landed.empty()) << landed.front();
  EXPECT_EQ(s.get("/url").value, "morvane-app://localhost/index.html");
}

// Without MORVANE_BACKEND the program runs on the mail engine: an empty store is made in the
// data folder and the window answers from it.
TEST_F(ShellProcess, TheEngineOpensAnEmptyMailStoreAndTheWindow) {
  auto env = shell_environment(data_.path());
  std::erase(env, std::string("MORVANE_BACKEND=mock"));
  ShellSession s(data_.path(), kShellBinary, {"--automation"}, env);
  ASSERT_EQ(s.failure(), "");
  ASSERT_TRUE(s.wait_until("document.readyState === 'complete' && window.morvaneBridge", 30s));
  EXPECT_EQ(s.get("/title").value, "Morvane");
  EXPECT_TRUE(std::filesystem::exists(data_.path() / "morvane" / "data" / "app.db"));
  auto r = s.execute_async("morvaneBridge.invoke('account_list').then((v) => done(['ok', v]), (e) => done(['err', e]));");
  ASSERT_TRUE(r.ok()) << r.error();
  // The engine's answer from the new, empty store.
  EXPECT_EQ(r.value, json::array({"ok", json::array()}));
  s.end();
  for (int i = 0; i < 200 && !shell_processes(data_.path()).empty(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(shell_processes(data_.path()).empty());
}

// Under a window manager, as on a desktop: the geometry is remembered across a restart, and the
// minimum size holds against a smaller request.
TEST_F(ShellProcess, GeometrySurvivesARestartAndTheMinimumHolds) {
  Child wm({"openbox", "--sm-disable"}, shell_environment(data_.path()));
  std::this_thread::sleep_for(500ms);
  json placed;
  {
    ShellSession first(data_.path());
    ASSERT_EQ(first.failure(), "");
    auto small = first.post("/window/rect", {{"width", 400}, {"height", 300}});
    ASSERT_TRUE(small.ok()) << small.error();
    std::this_thread::sleep_for(300ms);
    auto r = first.get("/window/rect").value;
    EXPECT_GE(r["width"].get<int>(), 900) << r;
    EXPECT_GE(r["height"].get<int>(), 560) << r;
    ASSERT_TRUE(first.post("/window/rect", {{"x", 140}, {"y", 90}, {"width", 1010}, {"height", 690}}).ok());
    std::this_thread::sleep_for(300ms);
    placed = first.get("/window/rect").value;
    EXPECT_EQ(placed["width"], 1010) << placed;
    EXPECT_EQ(placed["height"], 690) << placed;
    first.end();
    for (int i = 0; i < 100 && !shell_processes(data_.path()).empty(); ++i) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(std::filesystem::exists(data_.path() / "morvane" / ".window-state.json"));
  ShellSession second(data_.path());
  ASSERT_EQ(second.failure(), "");
  ASSERT_TRUE(second.wait_until("document.readyState === 'complete'", 30s));
  auto again = second.get("/window/rect").value;
  EXPECT_EQ(again["width"], placed["width"]) << again;
  EXPECT_EQ(again["height"], placed["height"]) << again;
  EXPECT_NEAR(again["x"].get<int>(), placed["x"].get<int>(), 2) << again << placed;
  EXPECT_NEAR(again["y"].get<int>(), placed["y"].get<int>(), 2) << again << placed;
}

// A main window saved hidden starts hidden, and a later start of the program shows it.
TEST_F(ShellProcess, AWindowSavedHiddenStartsHiddenUntilASecondStart) {
  std::filesystem::create_directories(data_.path() / "morvane");
  std::ofstream(data_.path() / "morvane" / ".window-state.json")
      << R"({"main": {"width": 1000, "height": 700, "maximized": false, "visible": false, "decorated": true,)"
      << R"( "fullscreen": false}})";
  ShellSession s(data_.path());
  ASSERT_EQ(s.failure(), "");
  ASSERT_TRUE(s.wait_until("document.readyState === 'complete' && window.morvaneBridge", 30s));
  auto shown = [&] {
    auto r = s.invoke("e2e_focus");
    return r[0] == "ok" && r[1].value("main_visible", false);
  };
  EXPECT_FALSE(shown());
  Child second({kShellBinary}, shell_environment(data_.path()));
  auto status = second.wait_for(30s);
  ASSERT_TRUE(status) << "the second start did not end";
  EXPECT_EQ(*status, 0);
  bool seen = false;
  for (int i = 0; i < 200 && !(seen = shown()); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(seen) << "the main window stayed hidden";
}

}  // namespace
}  // namespace morvane::e2e
