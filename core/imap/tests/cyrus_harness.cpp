/*
 * Runs a private Cyrus IMAP server for a test and works on its mailboxes through IMAP itself.
 * start() checks the prerequisites, fills a temporary folder with certificates, users and
 * configuration, then forks the master and waits for its port. The mailbox helpers build a command
 * and send it through run_as or answer_as, which take a cached login from session(). These const
 * methods share the mutable io_ and sessions_ without a lock, so one server object belongs to one
 * thread at a time. The destructor drops the sessions, stops the master and deletes the folder, in
 * that order.
 */
#include "cyrus_harness.hpp"

#include "server_process.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

// Set by the build (morvane_build_paths in CMake).
extern const char MORVANE_CYRUS_SEED[];

namespace morvane::imap::testing {

namespace fs = std::filesystem;

namespace {

// Has to be the account named by cyrus_user and cyrus_group in imapd.conf, as the server must
// write to the folder that chown_tree hands over.
constexpr int kNobody = 65534;

// A variable that is set but empty counts as unset.
fs::path root() {
  const char* env = std::getenv("MORVANE_CYRUS_ROOT");
  return env && *env ? fs::path(env) : fs::path("/opt/morvane-cyrus");
}
fs::path bin(const char* name) { return root() / "usr/lib/cyrus/bin" / name; }
fs::path lib_dir() { return root() / "usr/lib/x86_64-linux-gnu"; }

void write_file(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Failures are ignored. lchown changes a symbolic link itself, not the file it points to.
void chown_tree(const fs::path& top) {
  if (::chown(top.c_str(), kNobody, kNobody) != 0) {
  }
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(top, ec))
    if (::lchown(e.path().c_str(), kNobody, kNobody) != 0) {
    }
}

// saslpasswd2 reads the password from its standard input; any bytes but NUL and newline.
bool add_sasl_user(const fs::path& db, const ServerUser& u) {
  // The name stands in single quotes in a shell command, so it must not hold one; start() refuses
  // such names beforehand. The realm given by -u matches servername in imapd.conf.
  const std::string cmd = "/usr/sbin/saslpasswd2 -p -c -f " + db.string() + " -u 127.0.0.1 '" + u.name + "'";
  FILE* p = popen(cmd.c_str(), "w");
  if (!p) return false;
  std::fwrite(u.password.data(), 1, u.password.size(), p);
  // pclose waits for the program and returns its status, so a refused password shows up here.
  return pclose(p) == 0;
}

}  // namespace

// An empty string means the server can run; otherwise the text names the first thing found
// lacking.
std::string CyrusServer::unavailable_reason() {
  if (access(bin("master").c_str(), X_OK) != 0 || access(bin("imapd").c_str(), X_OK) != 0)
    return "Cyrus IMAP is not unpacked in " + root().string() + " (scripts/setup does it)";
  if (access("/usr/sbin/saslpasswd2", X_OK) != 0) return "saslpasswd2 (sasl2-bin) is not installed";
  if (geteuid() != 0) return "Cyrus IMAP needs the test to run as root";
  return {};
}

std::unique_ptr<CyrusServer> CyrusServer::start(std::vector<ServerUser> users, std::string* why,
                                               std::string extra_config) {
  auto failed = [&](std::string text) -> std::unique_ptr<CyrusServer> {
    if (why) *why = std::move(text);
    return nullptr;
  };
  if (auto reason = unavailable_reason(); !reason.empty()) return failed(reason);
  // The explicit length 3 is needed to include the NUL, at which a plain C string would end. A
  // newline would cut the password short on its way to saslpasswd2.
  for (const auto& u : users)
    if (u.name.find_first_of("'\r\n") != std::string::npos ||
        u.password.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return failed("a user name or password holds a character the test users cannot carry");

  // The constructor is private, so make_unique cannot be used. From here on a failed return runs
  // the destructor, which cleans up whatever has been recorded in the object.
  std::unique_ptr<CyrusServer> s(new CyrusServer);
  char tmpl[] = "/tmp/morvane-cyrus-XXXXXX";
  // mkdtemp writes the chosen name into tmpl, hence the writable array. dir_ is set just after
  // success, and while it is empty the destructor removes nothing.
  if (!mkdtemp(tmpl)) return failed("cannot create a temporary folder");
  s->dir_ = tmpl;
  const fs::path& dir = s->dir_;
  const std::string d = dir.string();
  for (const char* sub : {"conf", "conf/db", "conf/socket", "spool", "run"}) fs::create_directories(dir / sub);
  s->ca_ = make_ca();
  s->leaf_ = make_leaf(s->ca_, "IP:127.0.0.1");
  write_file(dir / "cert.pem", s->leaf_.cert_pem);
  write_file(dir / "key.pem", s->leaf_.key_pem);
  // The users must be in sasldb2 before the server starts; passwords_ keeps the same passwords so
  // that session() can log in as them later.
  for (const auto& u : users) {
    if (!add_sasl_user(dir / "sasldb2", u)) return failed("saslpasswd2 failed for " + u.name);
    s->passwords_[u.name] = u.password;
  }
  const std::string conf = d + "/imapd.conf";
  write_file(dir / "imapd.conf",
             "configdirectory: " + d + "/conf\npartition-default: " + d + "/spool\n"
             "servername: 127.0.0.1\ncyrus_user: nobody\ncyrus_group: nogroup\n"
             "sasl_pwcheck_method: auxprop\nsasl_auxprop_plugin: sasldb\nsasl_sasldb_path: " + d + "/sasldb2\n"
             "sasl_mech_list: PLAIN\nallowplaintext: yes\n"
             "tls_server_cert: " + d + "/cert.pem\ntls_server_key: " + d + "/key.pem\n"
             // The INBOX is made at the first login; folders sit beside it, "/" between levels.
             "autocreate_quota: 0\nunixhierarchysep: yes\naltnamespace: yes\n"
             // Expunged messages go at once (no delayed expunge to undo).
             "expunge_mode: immediate\ndelete_mode: immediate\n"
             // Header bytes outside ASCII kept as sent (by default they become "X").
             "munge8bit: no\nreject8bit: no\n"
             "syslog_prefix: morvane-cyrus\n" + extra_config + "\n");
  // Joining an empty name leaves a trailing slash, so program names can be appended directly
  // below.
  const std::string b = bin("").string();
  // A port taken by another server between its pick and our bind is picked again.
  std::string why_not;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // The port appears in cyrus.conf alone, so that file is rewritten for each attempt while
    // imapd.conf stays as it is.
    s->port_ = free_port();
    write_file(dir / "cyrus.conf",
               "START {\n recover cmd=\"" + b + "ctl_cyrusdb -C " + conf + " -r\"\n}\n"
               "SERVICES {\n imaps cmd=\"" + b + "imapd -C " + conf + " -s\" listen=\"127.0.0.1:" +
                   std::to_string(s->port_) + "\" prefork=0\n}\nEVENTS {\n}\nDAEMON {\n}\n");
    // Comes after the last write and before the fork: the files were created by root, and the
    // server gives up root for nobody.
    chown_tree(dir);

    const pid_t pid = fork();
    if (pid < 0) return failed("cannot fork");
    if (pid == 0) {
      // Its own process group: the master's shutdown signals the whole group, which must not be
      // the test's (nor another test's servers).
      setsid();
      // Set in the child, so the test process keeps its own environment. The unpacked programs
      // need the libraries from their own tree, and the preloaded object replaces srand in the
      // server's processes.
      setenv("LD_LIBRARY_PATH", lib_dir().c_str(), 1);
      setenv("LD_PRELOAD", MORVANE_CYRUS_SEED, 1);
      const std::string master = bin("master").string(), cyrus_conf = d + "/cyrus.conf",
                        pidfile = d + "/run/master.pid";
      execl(master.c_str(), master.c_str(), "-C", conf.c_str(), "-M", cyrus_conf.c_str(), "-p", pidfile.c_str(),
            "-D", static_cast<char*>(nullptr));
      // Reached only if execl failed. _exit skips the exit handlers and the stdio buffers copied
      // from the test process.
      _exit(127);
    }
    // Recorded before waiting, so that stop_master can reach the process whatever the outcome.
    s->master_ = pid;
    const auto outcome = wait_for_listener([pid] { return pid; },
                                           [&] {
                                             int status = 0;
                                             // waitpid returns the pid once the master has exited,
                                             // and reaps it by doing so. The pid may then be
                                             // reused, so master_ is cleared to keep stop_master
                                             // from signalling a stranger.
                                             if (waitpid(pid, &status, WNOHANG) != pid) return true;
                                             s->master_ = 0;
                                             return false;
                                           },
                                           s->port_, std::chrono::seconds(10));
    if (outcome == ListenOutcome::Ours) return s;
    // Does nothing if the callback above already saw the master exit; otherwise it must be gone
    // before the next attempt uses the same folder.
    s->stop_master();
    why_not = not_started_reason(outcome);
  }
  return failed("Cyrus did not start (" + why_not + "); its configuration is in " + d);
}

// Asks with SIGTERM first and resorts to SIGKILL when that is not enough. Repeated calls are
// harmless, as master_ is zero afterwards.
void CyrusServer::stop_master() {
  if (master_ <= 0) return;
  ::kill(master_, SIGTERM);
  int status = 0;
  // Waits up to 100 times 50 ms, about 5 seconds. The loop ends early once waitpid reaps the
  // master.
  for (int i = 0; i < 100 && waitpid(master_, &status, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Zero means still running. If the loop has already reaped the master, this call returns -1 and
  // no SIGKILL is sent.
  if (waitpid(master_, &status, WNOHANG) == 0) {
    ::kill(master_, SIGKILL);
    waitpid(master_, &status, 0);
  }
  master_ = 0;
}

CyrusServer::~CyrusServer() {
  // The clients are destroyed while the server still runs, before it is told to stop.
  sessions_.clear();
  stop_master();
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

ImapConnectConfig CyrusServer::config(std::string user, std::string password) const {
  ImapConnectConfig c;
  c.host = "127.0.0.1";
  c.port = port_;
  c.username = std::move(user);
  c.password = std::move(password);
  // The server's certificate is signed by a CA generated for this run, so a client can verify it
  // only when given this PEM.
  c.extra_ca_pem = ca_.cert_pem;
  c.read_timeout = std::chrono::milliseconds(10000);
  return c;
}

// Returns the user's cached login, or opens one if there is none or it is no longer usable. Null
// means an unknown user or a failed connection. The pointer refers into sessions_ and holds until
// that user's entry is erased, by this method, answer_as or drop_sessions.
ImapClient* CyrusServer::session(std::string_view user) const {
  if (auto it = sessions_.find(user); it != sessions_.end()) {
    if (it->second.usable()) return &it->second;
    sessions_.erase(it);
  }
  auto pw = passwords_.find(user);
  if (pw == passwords_.end()) return nullptr;
  // The harness's own sessions wait long: a 500-message MULTIAPPEND answers only once committed,
  // and one timed out on a loaded machine would be sent again by answer_as and doubled.
  ImapConnectConfig cfg = config(std::string(user), pw->second);
  cfg.read_timeout = std::chrono::seconds(120);
  auto c = sync(io_, ImapClient::connect(cfg));
  if (!c) return nullptr;
  return &sessions_.emplace(std::string(user), std::move(*c)).first->second;
}

std::optional<std::vector<ResponseLine>> CyrusServer::answer_as(std::string_view user, CommandText command) const {
  // The second pass is reached only when the first left the session unusable. The command is
  // handed over as a copy so that it can be sent again.
  for (int attempt = 0; attempt < 2; ++attempt) {
    ImapClient* c = session(user);
    if (!c) return std::nullopt;
    auto r = sync(io_, c->command(command));
    if (r) return std::move(*r);
    // A session the test dropped is opened again; a refusal is the answer.
    if (c->usable()) return std::nullopt;
    sessions_.erase(std::string(user));
  }
  return std::nullopt;
}

bool CyrusServer::run_as(std::string_view user, CommandText command) const {
  return answer_as(user, std::move(command)).has_value();
}

// EXAMINE opens the source read-only, which is enough to copy from it. The chain stops at the
// first failure, so UNSELECT is sent only after a successful copy.
bool CyrusServer::copy(std::string_view user, std::string_view from, std::string_view to,
                       std::string_view uid_set) const {
  CommandText select("EXAMINE");
  select.add_string(encode_mailbox_name(from));
  CommandText cmd("UID COPY " + std::string(uid_set));
  cmd.add_string(encode_mailbox_name(to));
  return run_as(user, std::move(select)) && run_as(user, std::move(cmd)) && run_as(user, CommandText("UNSELECT"));
}

// Returns the flags with a space before each, such as " \Seen \Flagged". A message without flags,
// an unknown uid and a failed command all give an empty string.
std::string CyrusServer::flags(std::string_view user, std::string_view mailbox, std::uint32_t uid) const {
  CommandText select("EXAMINE");
  select.add_string(encode_mailbox_name(mailbox));
  if (!run_as(user, std::move(select))) return {};
  auto lines = answer_as(user, CommandText("UID FETCH " + std::to_string(uid) + " (FLAGS)"));
  // Sent before the answer is looked at, so the mailbox is left even when the fetch failed.
  run_as(user, CommandText("UNSELECT"));
  std::string out;
  if (!lines) return out;
  for (const auto& line : *lines) {
    const auto values = parse_values(line);
    // An answer such as "3 FETCH (UID 7 FLAGS (\Seen))" parses to three values, the third a list
    // of alternating names and values; other untagged lines are passed over.
    if (values.size() < 3 || !values[2].is_list()) continue;
    const auto& items = values[2].items();
    for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
      if (items[i].as_text() != "FLAGS" || !items[i + 1].is_list()) continue;
      for (const auto& f : items[i + 1].items()) out += " " + f.as_text().value_or("");
    }
  }
  return out;
}

// Reads the number from an answer like "STATUS INBOX (MESSAGES 4)". Zero also stands for a failed
// command, so it does not prove that the mailbox is empty.
std::size_t CyrusServer::count(std::string_view user, std::string_view mailbox) const {
  CommandText cmd("STATUS");
  cmd.add_string(encode_mailbox_name(mailbox));
  cmd.add("(MESSAGES)");
  auto lines = answer_as(user, std::move(cmd));
  if (!lines) return 0;
  for (const auto& line : *lines) {
    const auto values = parse_values(line);
    if (values.size() < 3 || values[0].as_text() != "STATUS" || !values[2].is_list()) continue;
    const auto& items = values[2].items();
    for (std::size_t i = 0; i + 1 < items.size(); i += 2)
      if (items[i].as_text() == "MESSAGES") return items[i + 1].as_u64().value_or(0);
  }
  return 0;
}

// The index is unused, because the server assigns the uid itself. A failed append is not reported;
// append() tells.
void CyrusServer::add_message(std::string_view user, std::uint32_t, std::string_view bytes) const {
  CommandText cmd("APPEND INBOX");
  cmd.add_string(bytes);
  run_as(user, std::move(cmd));
}

void CyrusServer::add_messages(std::string_view user, std::uint32_t, const std::vector<std::string>& messages,
                               std::optional<std::time_t> internal_date) const {
  std::string date;
  if (internal_date) {
    char buf[64];
    std::tm tm{};
    // UTC, to agree with the fixed +0000 in the format. The text starts with a space that parts it
    // from the "()" of empty flags: time 0 gives () "01-Jan-1970 00:00:00 +0000".
    gmtime_r(&*internal_date, &tm);
    std::strftime(buf, sizeof buf, " \"%d-%b-%Y %H:%M:%S +0000\"", &tm);
    date = buf;
  }
  // MULTIAPPEND: one command (and one commit) for each batch.
  constexpr std::size_t kBatch = 500;
  // 1200 messages go out as 500, 500 and 200; an empty list sends nothing. The same date applies
  // to all of them.
  for (std::size_t at = 0; at < messages.size(); at += kBatch) {
    CommandText cmd("APPEND INBOX");
    for (std::size_t i = at; i < std::min(messages.size(), at + kBatch); ++i) {
      cmd.add("()" + date);
      cmd.add_string(messages[i]);
    }
    run_as(user, std::move(cmd));
  }
}

bool CyrusServer::append(std::string_view user, std::string_view mailbox, std::string_view bytes) const {
  CommandText cmd("APPEND");
  cmd.add_string(encode_mailbox_name(mailbox));
  cmd.add_string(bytes);
  return run_as(user, std::move(cmd));
}

bool CyrusServer::create_mailbox(std::string_view user, std::string_view name) const {
  CommandText cmd("CREATE");
  cmd.add_string(encode_mailbox_name(name));
  return run_as(user, std::move(cmd));
}

bool CyrusServer::delete_mailbox(std::string_view user, std::string_view name) const {
  CommandText cmd("DELETE");
  cmd.add_string(encode_mailbox_name(name));
  return run_as(user, std::move(cmd));
}

// Needs SELECT, since EXAMINE would not allow the flag change. UID EXPUNGE removes just the given
// uids, and UNSELECT, unlike CLOSE, leaves other messages marked \Deleted in place.
bool CyrusServer::expunge(std::string_view user, std::string_view mailbox, std::string_view uid_set) const {
  CommandText select("SELECT");
  select.add_string(encode_mailbox_name(mailbox));
  if (!run_as(user, std::move(select))) return false;
  const std::string set(uid_set);
  return run_as(user, CommandText("UID STORE " + set + " +FLAGS.SILENT (\\Deleted)")) &&
         run_as(user, CommandText("UID EXPUNGE " + set)) && run_as(user, CommandText("UNSELECT"));
}

// Ends the user's connections from the server side by signalling the imapd processes that serve
// them, then waits for these to vanish so that the caller finds them gone.
void CyrusServer::drop_sessions(std::string_view user) const {
  // Each imapd serving a login has a file named by its process id; the user is on its line.
  std::error_code ec;
  // Signalled first and waited for afterwards, so they shut down side by side; each is given up to
  // 100 times 20 ms, 2 seconds.
  std::vector<pid_t> killed;
  for (const auto& f : fs::directory_iterator(dir_ / "conf" / "proc", ec)) {
    std::ifstream in(f.path());
    std::stringstream text;
    text << in.rdbuf();
    std::string fields = text.str();
    bool serves = false;
    std::istringstream words(fields);
    // Compares whole tab-separated fields, so user "ann" does not match a line for "anna".
    for (std::string w; std::getline(words, w, '\t');) serves = serves || w == user;
    if (!serves) continue;
    // A file name that is no number gives 0 and is skipped below; kill with pid 0 would signal the
    // test's own process group.
    const long pid = std::strtol(f.path().filename().c_str(), nullptr, 10);
    if (pid > 0 && ::kill(static_cast<pid_t>(pid), SIGTERM) == 0) killed.push_back(static_cast<pid_t>(pid));
  }
  // The master reaps them; a process id that no longer answers is gone.
  for (pid_t pid : killed)
    for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The harness's own session was among them.
  sessions_.erase(std::string(user));
}

}  // namespace morvane::imap::testing
