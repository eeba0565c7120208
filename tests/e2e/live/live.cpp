/*
 * Runs the mail program against a live SOGo harness, a keyring daemon and a small web server, all
 * held in one World object that outlives the single cases. SetUpTestSuite fills that World, or
 * records there why the suite must be skipped or fail, and SetUp turns the record into the verdict
 * of a case. The program starts when a case first calls launch, and later cases take over its
 * session from the World until quit ends it. Cases act through the window like a user and then
 * check the outcome on the servers, through a Python script and the SMTP spool, so that the
 * program's own word is not the only evidence. Slow effects are polled with eventually, and why
 * gathers the evidence for a failed step.
 */
#include "live.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <fstream>
#include <sstream>
#include <thread>

// Set by the build (morvane_build_paths in CMake).
extern const char MORVANE_LIVE_SERVERS[];

namespace morvane::e2e::live {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Makes one shell word of any text. Inside single quotes the shell expands nothing, and a single
// quote itself closes the word, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Gives the last lines of a file, each cut to 400 bytes. A file that cannot be opened gives an
// empty string. The size is compared before subtracting because the numbers are unsigned: 25 lines
// with a limit of 20 start at index 5, while 3 lines start at 0 instead of wrapping around.
std::string tail_of(const std::filesystem::path& file, std::size_t lines) {
  std::ifstream in(file);
  std::vector<std::string> all;
  for (std::string line; std::getline(in, line);) all.push_back(line);
  std::string out;
  for (std::size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i) out += all[i].substr(0, 400) + "\n";
  return out;
}

// The script that mailboxes, deliver, dav and put_event run with python3; its first argument names
// the action.
const char* const kServers = MORVANE_LIVE_SERVERS;

}  // namespace

// Runs a command to its end and collects its output. The arguments are quoted one by one, so a
// caller who wants pipes or redirections has to pass sh -c itself. Error output is mixed into out,
// which is good for failure messages, but mailboxes and dav parse the same text as JSON, so on
// success the script must print nothing else.
Ran run(const std::vector<std::string>& argv) {
  std::string cmd;
  for (const auto& a : argv) cmd += quoted(a) + " ";
  cmd += "2>&1";
  Ran r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  int st = ::pclose(p);
  // An exit code exists only after a normal exit; an end by signal is reported as -1, which the
  // callers' checks against 0 also take for a failure.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// GoogleTest makes a new fixture object for each case, so whatever must last from one case to the
// next lives here and not in the members of Live. It is built on first use.
World& world() {
  static World w;
  return w;
}

// Starts the parts in order of need and stops at the first that is not to be had. A missing tool
// sets skip, a part that should have started but did not sets broken. An early return leaves later
// members of the World empty, which is why the teardown and why() test them before use.
void Live::SetUpTestSuite() {
  World& w = world();
  if (!g_skip_reason.empty()) return;
  if (auto why = Harness::unavailable()) {
    w.skip = *why;
    return;
  }
  if (run({"sh", "-c", "command -v gnome-keyring-daemon"}).status != 0) {
    w.skip = "gnome-keyring-daemon is not installed (package gnome-keyring)";
    return;
  }
  // SOGo's ActiveSync log shows each request's sync keys, for the restart case.
  ::setenv("SOGO_EAS_DEBUG", "YES", 1);
  // A second loopback address where the same host also serves IMAP on its standard port, for the
  // account whose mail goes over IMAP.
  const auto limit = std::chrono::seconds(static_cast<long>(150 * e2e::load_stretch()));
  // The limit grows with the load of the machine and is cut to whole seconds: a stretch of 1.5
  // gives 225 s.
  auto started = Harness::start({}, limit, kImapHost);
  if (!started) {
    // A harness that cannot start where it should is a failure of the suite, not a skip (the
    // test's skip pattern would take a skipped case for the verdict of the whole run).
    w.harness.reset();
    w.broken = "the SOGo harness did not start: " + started.error();
    return;
  }
  w.harness = std::move(*started);
  w.home.emplace("morvane-live");
  w.remote = std::make_unique<LoopbackServer>("GIF89a\x01\x00\x01\x00\x00\x00\x00;", "image/gif");
  // A keyring of the suite's own in this session bus: a fresh folder, unlocked with a password
  // on its standard input, which makes its login collection, also the default one.
  const auto keyring_home = w.home->path() / "keyring";
  std::filesystem::create_directories(keyring_home / "run");
  // Replaces the folder's mode with 0700, which the XDG rules require of a runtime directory.
  std::filesystem::permissions(keyring_home / "run", std::filesystem::perms::owner_all);
  std::ofstream(keyring_home / "password") << "morvane-live";
  std::vector<std::string> env;
  // The daemon inherits the environment, and with it the address of the session bus, but not HOME
  // or the XDG folders. Those are dropped here and set anew below, so it neither opens nor changes
  // the keyring of the person running the tests.
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    if (!v.starts_with("HOME=") && !v.starts_with("XDG_")) env.emplace_back(v);
  }
  env.push_back("HOME=" + keyring_home.string());
  env.push_back("XDG_DATA_HOME=" + (keyring_home / "share").string());
  env.push_back("XDG_CONFIG_HOME=" + (keyring_home / "config").string());
  env.push_back("XDG_RUNTIME_DIR=" + (keyring_home / "run").string());
  // The password's path is passed as $0 of the small script, so it needs no quoting inside it.
  // With exec the shell becomes the daemon, and the process held in the World is the daemon itself
  // rather than a shell around it.
  w.keyring.emplace(std::vector<std::string>{"sh", "-c",
                                             "exec gnome-keyring-daemon --foreground --unlock --components=secrets <\"$0\"",
                                             (keyring_home / "password").string()},
                    env, keyring_home / "daemon.log");
  // Up once it owns the Secret Service's name (asked without activating a daemon of the bus's
  // own choosing) and its default collection answers.
  const bool up = eventually(
      [] {
        return run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                    "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"})
                   .out.find("boolean true") != std::string::npos;
      },
      20s) &&
                  run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                       "/org/freedesktop/secrets/aliases/default", "org.freedesktop.DBus.Properties.Get",
                       "string:org.freedesktop.Secret.Collection", "string:Label"})
                          .status == 0;
  // No cleanup here: what has been started stays in the World, and TearDownTestSuite takes it down
  // after the cases have failed with this text.
  if (!up) {
    w.broken = "gnome-keyring gave no default collection: " + tail_of(keyring_home / "daemon.log", 20);
  }
}

// Takes things down in reverse: the program ends while its servers and keyring still answer, so
// its log does not fill with errors of the teardown. The home folder goes last, because the log is
// copied out of it.
void Live::TearDownTestSuite() {
  World& w = world();
  if (w.program) {
    w.program->end();
    w.program.reset();
  }
  w.keyring.reset();
  w.remote.reset();
  w.harness.reset();
  // The program's log outlives the run's folder, beside the test's output: what it recorded over
  // the whole suite is what a supporter would have to go on.
  if (w.home) {
    // With an error code a missing log, as when no case started the program, is passed over
    // instead of throwing.
    std::error_code ec;
    std::filesystem::copy_file(w.home->path() / "morvane" / "morvane.log", "live-morvane.log",
                               std::filesystem::copy_options::overwrite_existing, ec);
  }
  w.home.reset();
}

// The session and the main window's handle are copied from the World into this case's object. They
// are still unset when no earlier case has launched the program; such a case has to call launch or
// fresh_start before it uses the window.
void Live::SetUp() {
  if (!g_skip_reason.empty()) GTEST_SKIP() << g_skip_reason;
  if (!world().skip.empty()) GTEST_SKIP() << world().skip;
  if (!world().broken.empty()) GTEST_FAIL() << world().broken;
  session_ = world().program;
  main_handle_ = world().main_handle;
}

// Does nothing for a case that was skipped, never had a session, or quit the program. The
// collectors are emptied last because the page lives on: what this case recorded would otherwise
// count against the next one.
void Live::TearDown() {
  if (!session_ || !world().program) return;
  Desktop::TearDown();
  clear_collectors();
}

// Starts the program unless it is already running. It reuses the suite's home folder, so a launch
// after quit finds the accounts and mail of the earlier run, as a real restart would.
void Live::launch() {
  World& w = world();
  if (w.program) return;
  auto env = shell_environment(w.home->path());
  // The shared environment asks for a mock backend and secrets kept in memory. Both entries are
  // removed, by exact match, so that this suite talks to the harness and the keyring; the extra CA
  // lets the program accept the harness's certificate.
  std::erase(env, std::string("MORVANE_BACKEND=mock"));
  std::erase(env, std::string("MORVANE_SECRETS=memory"));
  env.push_back("MORVANE_EXTRA_CA=" + w.harness->value("CA_FILE"));
  // Counted before the start so that each run writes a file of its own (stderr-1.txt, then
  // stderr-2.txt) and why() can name the latest.
  ++w.starts;
  start_session(w.home->path(), env, w.home->path() / ("stderr-" + std::to_string(w.starts) + ".txt"));
  w.program = session_;
  w.main_handle = main_handle_;
  // The bridge is up before the page has drawn its views; a user clicks once they show.
  EXPECT_TRUE(s().wait_until("document.querySelector('.mv-rail button[aria-label=Calendar]')", 60s)) << "no view rail";
}

// Waits for the processes using this home folder to disappear, not just for the session to close,
// so that a following launch does not meet the old instance. Both the World's and the case's
// session are dropped, which makes TearDown return early and launch start anew.
void Live::quit() {
  World& w = world();
  if (!w.program) return;
  w.program->end();
  const bool gone = eventually([&] { return shell_processes(w.home->path()).empty(); }, 30s);
  w.program.reset();
  session_.reset();
  EXPECT_TRUE(gone) << "the program did not end";
}

// Presses a command by its label, in the bar itself or, when it is not there, in the overflow
// menu. The menu item must match the label exactly after trimming. False means that neither place
// had it.
bool Live::command(const std::string& label) {
  if (click(".mv-command-bar button[aria-label=\"" + label + "\"]")) return true;
  if (!click(".mv-command-bar button[aria-label=\"More commands\"]")) return false;
  const std::string item = "[...document.querySelectorAll('[role=menu] [role=menuitem]')].find((e) => e.textContent.trim() === " +
                           nlohmann::json(label).dump() + ")";
  return s().wait_until(item, 10s) && click_on(item);
}

// Fills in and submits the account form as a user would. Its return says only that the form was
// sent: whether the account was accepted is for the caller to check.
void Live::submit_account(const std::string& user, const std::string& url, const std::string& shot) {
  ASSERT_TRUE(s().wait_until("document.querySelector('button[aria-label=Settings]')", 60s)) << why();
  ASSERT_TRUE(click("button[aria-label=Settings]")) << why();
  ASSERT_TRUE(s().wait_until("document.querySelector('[role=dialog][aria-label=Settings]')", 15s)) << "no Settings dialog" << why();
  ASSERT_TRUE(click_on("[...document.querySelectorAll('[role=dialog] [role=tab]')].find((t) => t.textContent === 'Accounts')")) << why();
  ASSERT_TRUE(s().wait_until("document.querySelector('form.mv-add-account input[type=email]')", 15s)) << why();
  ASSERT_TRUE(send_keys("form.mv-add-account input[type=email]", Harness::address(user)));
  ASSERT_TRUE(send_keys("form.mv-add-account input[type=password]", Harness::password(user)));
  ASSERT_TRUE(send_keys("form.mv-add-account input[placeholder='mail.example.com']", url));
  // The harness's users log in with their short name, not the address (SOGo takes the address
  // for mail but later refuses it, for calendar changes).
  const std::string login = "[...document.querySelectorAll('form.mv-add-account label')].find((l) => l.textContent.startsWith('Login name'))?.control";
  ASSERT_TRUE(send_keys_on(login, user));
  screenshot(shot);
  ASSERT_TRUE(click("form.mv-add-account button[type=submit]"));
  // The accounts listed above the form grow when a status line changes (an account going into
  // error), which can move the button away between the driver's aim and its click. A press that
  // started nothing (the form neither busy, nor refused, nor emptied, nor closed) is followed by
  // Enter in the form, as a user would submit it.
  const std::string submitted =
      "(() => { const f = document.querySelector('form.mv-add-account');"
      " return !f || f.getAttribute('aria-busy') === 'true' || !!f.querySelector('[data-add-error]') ||"
      " f.querySelector('input[type=email]').value === ''; })()";
  if (!s().wait_until(submitted, 15s)) {
    std::cout << "[ NOTE     ] the press on Add account started nothing: submitted with Enter\n";
    // U+E007 is WebDriver's code for the Enter key, typed into the login field because it belongs
    // to the same form.
    ASSERT_TRUE(send_keys_on(login, "\uE007")) << why();
  }
}

// Cases build on the one that adds the account. This reports its absence as a failure and returns
// false so that the caller can leave at once.
bool Live::need_account() {
  if (world().account_added) return true;
  ADD_FAILURE() << "no account: the case that adds it failed";
  return false;
}

// Brings the shared program to a known state whatever the last case left behind: one window, no
// dialogs, the Mail view.
void Live::fresh_start() {
  launch();
  if (!session_) return;
  const auto handles = s().get("/window/handles").value;
  for (const auto& h : handles) {
    // A window that can no longer be switched to has closed by itself and is passed over. Closing
    // a window leaves the session without a current one, so back_to_main has to follow the loop.
    if (h == main_handle_ || !s().post("/window", {{"handle", h}}).ok()) continue;
    s().del("/window");
  }
  back_to_main();
  close_dialogs();
  click(".mv-rail button[aria-label=Mail]");
}

// Presses Escape once per round and waits for the number of dialogs to fall before pressing again,
// so that one slow dialog does not receive two. With two open it waits for fewer than 2, then
// fewer than 1. After four presses with a dialog still open it gives up.
bool Live::close_dialogs() {
  const auto open_dialogs = [&] {
    const auto n = s().execute("return document.querySelectorAll('[role=dialog]').length;").value;
    return n.is_number() ? n.get<int>() : 0;
  };
  for (int open = open_dialogs(), i = 0; open > 0; open = open_dialogs(), ++i) {
    if (i == 4) return false;
    press("\uE00C");  // Escape
    if (!s().wait_until("document.querySelectorAll('[role=dialog]').length < " + std::to_string(open), 10s)) return false;
  }
  return true;
}

// Returns 0 when no account has exactly this address.
int Live::account_of(const std::string& email) {
  for (const auto& a : ok("account_list"))
    if (a["email"] == email) return a["id"].get<int>();
  return 0;
}

bool Live::outbox_empty(int id, std::chrono::seconds limit) {
  json left;
  const bool empty = eventually([&] {
    left = ok("outbox_list", {{"account_id", id}});
    // The type is checked first because a JSON null also counts as empty, and an answer without a
    // list must not pass for an empty outbox.
    return left.is_array() && left.empty();
  }, limit);
  if (!empty) std::cout << "[ NOTE     ] the outbox of account " << id << " still holds: " << left.dump() << "\n";
  return empty;
}

// Returns the path in every case, even when no session exists or the driver gave no picture, so
// the file may be missing or be an older one of that name. WebDriver sends the PNG as base64,
// which the base64 tool decodes.
std::filesystem::path Live::screenshot(const std::string& name) {
  const auto dir = std::filesystem::current_path() / "live-screens";
  std::filesystem::create_directories(dir);
  const auto file = dir / (name + ".png");
  if (!session_) return file;
  auto r = s().get("/screenshot");
  if (!r.ok() || !r.value.is_string()) return file;
  const auto b64 = dir / (name + ".b64");
  // The unnamed stream closes at the end of the statement, so the text is fully on disk before the
  // command reads it.
  std::ofstream(b64) << r.value.get<std::string>();
  run({"sh", "-c", "base64 -d <\"$0\" >\"$1\" && rm -f \"$0\"", b64.string(), file.string()});
  return file;
}

// Meant to be streamed into an assertion: GoogleTest evaluates the streamed text only on failure,
// so a passing check takes no screenshot. Each part is guarded, as the failure may come before the
// servers or the window exist.
std::string Live::why() {
  World& w = world();
  std::ostringstream out;
  static int shots = 0;
  out << "\n--- screenshot: " << screenshot("failure-" + std::to_string(++shots)).string() << "\n";
  if (w.home) {
    out << "--- program stderr (start " << w.starts << "):\n"
        << tail_of(w.home->path() / ("stderr-" + std::to_string(w.starts) + ".txt"), 30);
  }
  if (w.harness) {
    const auto& d = w.harness->dir();
    for (const auto& f : {d / "log" / "nginx-error.log", d / "log" / "smtp.log", d / "log" / "nginx-access.log"})
      out << "--- " << f.filename().string() << ":\n" << tail_of(f, 8);
    // SOGo's log is long with ActiveSync debugging: its errors only.
    auto errors = run({"sh", "-c", "grep -aiE 'error|exception|warn' \"$0\" | tail -n 10", (d / "sogo" / "sogo.log").string()});
    out << "--- sogo.log (errors):\n" << errors.out;
  }
  if (session_) {
    if (!s().last_timeout().empty()) out << "--- the last wait in the window ran out:\n" << s().last_timeout() << "\n";
    // What the user had in front of them.
    const auto seen = s().execute(
        "const text = (e, n) => (e?.innerText ?? '').replace(/\\s+/g, ' ').trim().slice(0, n);"
        "return {window: window.morvaneBridge ? morvaneBridge.label : location.href,"
        " dialogs: [...document.querySelectorAll('[role=dialog]')].map((d) => text(d, 400)),"
        " folders: [...document.querySelectorAll('nav.mv-folder-pane [role=treeitem] .mv-row-name')].map((e) => e.textContent),"
        " rows: [...document.querySelectorAll('[role=listbox][aria-label=Messages] .mv-msg-subject')].slice(0, 12).map((e) => e.textContent),"
        " reader: text(document.querySelector('article.mv-reader'), 200),"
        " commands: [...document.querySelectorAll('.mv-command-bar button[aria-label]')].map((b) => b.getAttribute('aria-label')),"
        " status: text(document.querySelector('footer.mv-status'), 300)};");
    out << "--- the window shows:\n" << (seen.ok() ? seen.value.dump() : seen.error()) << "\n";
    const auto windows = s().invoke("plugin:window|get_all_windows");
    out << "--- windows: " << windows.dump() << "\n";
  }
  if (!w.last_timeout.empty()) out << "--- the last wait on the servers or the program " << w.last_timeout << "\n";
  return out.str();
}

// Polls until the condition holds. It is tested before the time is, so it runs at least once and
// once more after the last pause. It may run many times, so its side effects must bear repeating.
// The note for why() is cleared on entry and thus speaks of the latest wait only.
bool Live::eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
  e2e::Patience patience(limit);
  world().last_timeout.clear();
  for (;;) {
    if (done()) return true;
    if (patience.expired()) {
      world().last_timeout = "ran out after " + patience.spent();
      return false;
    }
    std::this_thread::sleep_for(300ms);
  }
}

// Asks the IMAP server directly and returns an object of mailbox names with their messages. On an
// error it records a failure and returns an empty object, so callers can loop over it without a
// check.
json Live::mailboxes(const std::string& user) {
  auto r = run({"python3", kServers, "mailboxes", world().harness->value("IMAP_PORT"), user});
  if (r.status != 0) {
    ADD_FAILURE() << "IMAP as " << user << ": " << r.out;
    return json::object();
  }
  return json::parse(r.out);
}

std::vector<json> Live::messages(const std::string& user, const std::string& subject) {
  std::vector<json> out;
  // Kept in a named variable because items() only refers to the object; looping over that of a
  // temporary would read freed memory.
  const json all = mailboxes(user);
  for (auto& [box, list] : all.items())
    for (auto m : list)
      if (m["subject"] == subject) {
        m["mailbox"] = box;
        out.push_back(m);
      }
  return out;
}

// Counts how often the SMTP sink took a message with this subject for this recipient, so a message
// sent twice gives 2. The subject must match whole and stand on one plain header line, since
// folded or encoded subjects are not put together.
int Live::spooled(const std::string& subject, const std::string& rcpt) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(world().harness->smtp_spool(), ec)) {
    if (e.path().extension() != ".eml") continue;
    std::ifstream eml(e.path());
    std::string line, subj;
    bool found = false;
    // The first blank line, with or without a carriage return, ends the headers, so a "Subject: "
    // in the body is not looked at.
    while (std::getline(eml, line) && line != "\r" && !line.empty()) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.rfind("Subject: ", 0) == 0) {
        subj = line.substr(9);
        found = true;
      }
    }
    if (!found || subj != subject) continue;
    auto envelope = e.path();
    envelope.replace_extension(".json");
    std::ifstream j(envelope);
    // Parsing without exceptions: an envelope that is absent or half written is passed over, and a
    // later poll can count it.
    json meta = json::parse(j, nullptr, false);
    if (meta.is_discarded()) continue;
    for (const auto& to : meta["to"])
      if (to == rcpt) ++n;
  }
  return n;
}

std::vector<std::string> Live::spool_for(const std::string& rcpt) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(world().harness->smtp_spool(), ec))
    if (e.path().extension() == ".eml") files.push_back(e.path());
  // The order of a directory listing is unspecified; sorting by file name makes the result the
  // same on each call.
  std::sort(files.begin(), files.end());
  std::vector<std::string> out;
  for (const auto& f : files) {
    auto envelope = f;
    envelope.replace_extension(".json");
    std::ifstream j(envelope);
    json meta = json::parse(j, nullptr, false);
    if (meta.is_discarded() || std::find(meta["to"].begin(), meta["to"].end(), rcpt) == meta["to"].end()) continue;
    std::ifstream in(f, std::ios::binary);
    out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return out;
}

// Sends raw mail into the harness from outside the program. The assertion ends only this helper,
// so the caller goes on unless it checks for a fatal failure.
void Live::deliver(const std::string& rfc822) {
  static int n = 0;
  const auto file = world().home->path() / ("deliver-" + std::to_string(++n) + ".eml");
  std::ofstream(file, std::ios::binary) << rfc822;
  auto r = run({"python3", kServers, "deliver", world().harness->value("SMTP_PORT"), file.string()});
  ASSERT_EQ(r.status, 0) << "delivering through the SMTP sink: " << r.out;
}

json Live::dav(const std::string& path, const std::string& user) {
  auto r = run({"python3", kServers, "dav", world().harness->value("HTTPS_PORT"), world().harness->value("CA_FILE"), user, path});
  if (r.status != 0) {
    ADD_FAILURE() << "DAV " << path << ": " << r.out;
    return json::object();
  }
  return json::parse(r.out);
}

// Writes an event straight to the calendar server, so the program can learn of it only by syncing.
void Live::put_event(const std::string& user, const std::string& path, const std::string& ics) {
  static int n = 0;
  const auto file = world().home->path() / ("event-" + std::to_string(++n) + ".ics");
  std::ofstream(file, std::ios::binary) << ics;
  auto r = run({"python3", kServers, "put", world().harness->value("HTTPS_PORT"), world().harness->value("CA_FILE"), user, path,
                file.string()});
  ASSERT_EQ(r.status, 0) << "CalDAV PUT of " << path << " as " << user << ": " << r.out;
}

// Returns script text, not an element: it is evaluated afresh at each use and gives undefined
// while no drawn row matches. The subject matches as a part, first row wins, so "Hello" also finds
// "Re: Hello".
std::string Live::row(const std::string& subject) {
  return "[...document.querySelectorAll('[role=listbox][aria-label=Messages] [role=option]')].find((r) => "
         "(r.querySelector('.mv-msg-subject')?.textContent ?? '').includes(" +
         json(subject).dump() + "))";
}

// Waits for the subject inside the reader as well as for the body frame, since the pane may still
// show the message opened before. It does not wait for the body's text.
bool Live::open_row(const std::string& subject) {
  if (!s().wait_until(row(subject), 30s)) return false;
  if (!click_on(row(subject))) return false;
  return s().wait_until("document.querySelector('article.mv-reader') && document.querySelector('iframe.mv-body-frame') && "
                        "document.querySelector('article.mv-reader').innerText.includes(" +
                            json(subject).dump() + ")",
                        30s);
}

// Returns the label of the first compose window it can switch to, or an empty string. On success
// the session stays in that window, where send_current expects it.
std::string Live::compose_window() {
  std::string label;
  eventually([&] {
    auto all = invoke("plugin:window|get_all_windows");
    if (all[0] == "ok")
      for (const auto& l : all[1])
        if (l.get<std::string>().starts_with("compose-") && s().switch_to(l, 30s)) {
          label = l;
          break;
        }
    return !label.empty();
  }, 30s);
  return label;
}

// Needs the session to be in a compose window and leaves it in the main one. Enter after each
// address completes it as a recipient. An empty subject leaves the field untouched, as for a reply
// that brings its own. The closed window does not prove delivery; outbox_empty and spooled tell
// that.
void Live::send_current(const std::vector<std::string>& to, const std::string& subject, const std::string& body) {
  ASSERT_TRUE(s().wait_until("document.querySelector('[aria-label=\"Message body\"]') && document.querySelector('input.cf-input')", 30s))
      << "the compose window shows no form" << why();
  for (const auto& a : to) ASSERT_TRUE(send_keys("input.cf-input", a + "\uE007")) << why();
  if (!subject.empty()) {
    ASSERT_TRUE(send_keys("input.mv-subject", subject)) << why();
  }
  ASSERT_TRUE(send_keys("[aria-label=\"Message body\"]", body)) << why();
  screenshot("compose-" + (subject.empty() ? std::string("reply") : subject.substr(0, 12)));
  ASSERT_TRUE(click("button[title=\"Send (Ctrl+Enter)\"]")) << why();
  ASSERT_TRUE(back_to_only_main(60s)) << "the compose window did not close after Send" << why();
}

// Opens the Inbox under one account's node, unfolding the account first if needed. The address
// goes into the script unescaped, so it must contain no single quote. The folder name has to be
// "inbox" as a whole, in any case.
bool Live::open_inbox_of(const std::string& email) {
  const std::string account = "[...document.querySelectorAll('nav.mv-folder-pane [role=treeitem][data-account]')].find((e) => "
                              "e.textContent.includes('" + email + "'))";
  const std::string inbox = account + "?.querySelectorAll('[role=treeitem][data-folder]')";
  const std::string inbox_row = "[..." + inbox + " ?? []].find((e) => /^inbox$/i.test(e.querySelector('.mv-row-name')?.textContent ?? ''))"
                                "?.querySelector('[data-row]')";
  if (!s().wait_until(account, 60s)) return false;
  if (s().execute("return (" + account + ").getAttribute('aria-expanded') === 'false';").value == true &&
      !click_on(account + "?.querySelector('[data-row]')"))  // a folded account
    return false;
  return s().wait_until(inbox_row, 60s) && click_on(inbox_row);
}

// Returns to the main window even when the wait ran out, because the session's current window may
// be one that has closed.
bool Live::back_to_only_main(std::chrono::seconds limit) {
  const bool closed = eventually([&] { return s().get("/window/handles").value.size() == 1; }, limit);
  back_to_main();
  return closed;
}

}  // namespace morvane::e2e::live
