/*
 * Runs a private Dovecot server for a test and fills its mailboxes by writing Maildir files
 * directly, without IMAP commands. start() checks the prerequisites, lays out certificates, a
 * password file and one Maildir per user in a temporary folder, then launches the daemon and waits
 * for its port. Message files are found again by the name derived from their index. Static helpers
 * produce configuration text for start()'s extra_config, and the raw logs can be read back as a
 * list of client commands. The destructor stops the daemon before deleting the folder.
 */
#include "dovecot_harness.hpp"

#include "server_process.hpp"

#include <sys/stat.h>
#include <utime.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <fstream>
#include <thread>
#include <utility>

namespace morvane::imap::testing {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDovecot = "/usr/sbin/dovecot";
constexpr int kMailUid = 65534;  // nobody: dovecot refuses to deliver as root

// Mail processes run under this uid, while the test writes as root. A failed chown is ignored.
void give_to_mail_user(const fs::path& p) {
  if (chown(p.c_str(), kMailUid, kMailUid) != 0) {
  }
}

void write_file(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
  give_to_mail_user(p);
}

// Just the last folder changes owner; parents created along the way stay root's, which is why
// start() calls this for each level in turn.
void make_dir(const fs::path& p) {
  fs::create_directories(p);
  give_to_mail_user(p);
}

// Index 5 gives "1700000005.m00000005.test:2,". In Maildir the part after ":2," lists the flags,
// here none. A flag change renames the file, after which this name no longer finds it.
std::string message_name(std::uint32_t index) {
  // Fixed-width names: dovecot numbers new files in name order.
  char name[64];
  std::snprintf(name, sizeof name, "%010u.m%08u.test:2,", 1700000000u + index, index);
  return name;
}

}  // namespace

std::string DovecotServer::unavailable_reason() {
  if (access(kDovecot, X_OK) != 0) return "dovecot is not installed";
  if (geteuid() != 0) return "dovecot needs the test to run as root";
  return {};
}

std::unique_ptr<DovecotServer> DovecotServer::start(std::vector<DovecotUser> users, std::string* why,
                                                   std::string extra_config, std::string san) {
  auto failed = [&](std::string text) -> std::unique_ptr<DovecotServer> {
    if (why) *why = std::move(text);
    return nullptr;
  };
  if (auto reason = unavailable_reason(); !reason.empty()) return failed(reason);
  std::string passwd;
  for (const auto& u : users) {
    // A colon separates fields and a line break ends the entry, so either would corrupt the file.
    // The length 4 is given because the set includes a NUL.
    for (const std::string* field : {&u.name, &u.password})
      if (field->find_first_of(std::string_view(":\r\n\0", 4)) != std::string::npos)
        return failed("a user name or password holds a character passwd-file cannot carry");
    passwd += u.name + ":{PLAIN}" + u.password + "::::::\n";
  }

  std::unique_ptr<DovecotServer> s(new DovecotServer);
  char tmpl[] = "/tmp/morvane-dovecot-XXXXXX";
  if (!mkdtemp(tmpl)) return failed("cannot create a temporary folder");
  s->dir_ = tmpl;
  const fs::path& dir = s->dir_;
  // mkdtemp creates the folder for its owner alone; the mail processes run as nobody and must be
  // able to pass through it to the Maildirs.
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  s->ca_ = make_ca();
  s->leaf_ = make_leaf(s->ca_, san);
  write_file(dir / "cert.pem", s->leaf_.cert_pem);
  write_file(dir / "key.pem", s->leaf_.key_pem);
  write_file(dir / "passwd", passwd);
  make_dir(dir / "home");
  // The folders must exist before the first delivery, since add_message creates none; a message
  // for a user not listed here is silently lost.
  for (const auto& u : users) {
    make_dir(dir / "home" / u.name);
    const fs::path md = s->maildir(u.name);
    make_dir(md);
    for (const char* sub : {"cur", "new", "tmp"}) make_dir(md / sub);
  }
  const std::string d = dir.string();
  fs::create_directories(dir / "state");
  // A port taken by another server between its pick and our bind is picked again.
  std::string why_not;
  for (int attempt = 0; attempt < 3; ++attempt) {
    s->port_ = free_port();
    // Rewritten on each attempt because it holds the port; everything else in the folder is
    // reused.
    write_file(dir / "dovecot.conf",
               "base_dir = " + d + "/run\nstate_dir = " + d + "/state\nlog_path = " + d +
                   "/dovecot.log\nprotocols = imap\nlisten = 127.0.0.1\nssl = required\n"
                   "ssl_cert = <" + d + "/cert.pem\nssl_key = <" + d + "/key.pem\n"
                   "disable_plaintext_auth = no\nmail_location = maildir:~/Maildir\n"
                   // Any user name, 8-bit ones included.
                   "auth_username_chars =\n"
                   // No delay of the refusal itself (later logins still wait out the penalty).
                   "auth_failure_delay = 0\n"
                   "service imap-login {\n inet_listener imap {\n  port = 0\n }\n inet_listener imaps {\n"
                   "  address = 127.0.0.1\n  port = " + std::to_string(s->port_) + "\n  ssl = yes\n }\n chroot =\n}\n"
                   "service anvil {\n chroot =\n}\n"
                   "passdb {\n driver = passwd-file\n args = scheme=PLAIN username_format=%u " + d + "/passwd\n}\n"
                   "userdb {\n driver = static\n args = uid=65534 gid=65534 home=" + d + "/home/%u\n}\n" +
                   extra_config + "\n");
    // dovecot puts itself in the background, so the command returns while the server lives on. A
    // nonzero status leads to another attempt with a new port.
    if (std::system((std::string(kDovecot) + " -c " + d + "/dovecot.conf").c_str()) != 0) {
      why_not = "it did not start";
      continue;
    }
    // Set before the wait, so that stop() acts if the listener turns out not to be ours.
    s->running_ = true;
    // The daemon is not a child of the test, so its pid comes from the file it writes. Zero means
    // that the file is absent or not yet readable as a number.
    const auto master = [&]() -> pid_t {
      std::ifstream in(dir / "run" / "master.pid");
      pid_t pid = 0;
      return in >> pid ? pid : 0;
    };
    // A missing pid counts as alive, as the file may simply not be written yet. Signal 0 tests
    // whether the process exists without disturbing it.
    const auto outcome = wait_for_listener(master, [&] { const pid_t p = master(); return p == 0 || ::kill(p, 0) == 0; },
                                           s->port_, std::chrono::seconds(5));
    if (outcome == ListenOutcome::Ours) return s;
    s->stop();
    why_not = not_started_reason(outcome);
  }
  return failed("dovecot did not start (" + why_not + "); see " + d + "/dovecot.log");
}

// Names the same configuration file as the launch, so that the command reaches this instance and
// not another on the machine. running_ is cleared even if the command fails, so it is tried once
// per launch.
void DovecotServer::stop() {
  if (running_ && std::system((std::string(kDovecot) + " -c " + config_path().string() + " stop 2>/dev/null").c_str()) != 0) {
  }
  running_ = false;
}

DovecotServer::~DovecotServer() {
  // Must come first: a running server would still be writing in the folder being removed.
  stop();
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

fs::path DovecotServer::maildir(std::string_view user) const { return dir_ / "home" / user / "Maildir"; }

// Goes straight into "cur" with no session involved. Using an index again overwrites the earlier
// file as long as its name is unchanged.
void DovecotServer::add_message(std::string_view user, std::uint32_t index, std::string_view bytes) const {
  write_file(maildir(user) / "cur" / message_name(index), bytes);
}

// Dovecot takes a Maildir message's internal date from the file's modification time. Call it after
// the message is written and before its flags change; a missing file is ignored.
void DovecotServer::set_message_time(std::string_view user, std::uint32_t index, std::time_t when) const {
  const fs::path p = maildir(user) / "cur" / message_name(index);
  utimbuf t{when, when};
  if (::utime(p.c_str(), &t) != 0) {
  }
}

// Lets the caller stream a large message to disk instead of holding it in memory. fill must not
// close the file, and it is not called when the file cannot be opened.
void DovecotServer::add_message_file(std::string_view user, std::uint32_t index,
                                     const std::function<void(std::FILE*)>& fill) const {
  const fs::path p = maildir(user) / "cur" / message_name(index);
  if (std::FILE* f = std::fopen(p.c_str(), "wb")) {
    fill(f);
    std::fclose(f);
  }
  give_to_mail_user(p);
}

ImapConnectConfig DovecotServer::config(std::string user, std::string password) const {
  ImapConnectConfig c;
  c.host = "127.0.0.1";
  c.port = port_;
  c.username = std::move(user);
  c.password = std::move(password);
  // The CA is generated for this run, so clients need its PEM to verify the server.
  c.extra_ca_pem = ca_.cert_pem;
  c.read_timeout = std::chrono::milliseconds(10000);
  return c;
}

// Builds a setting that replaces the server's whole capability list, which is why the full list is
// spelled out. Names are compared whole: hiding "CONTEXT" would leave "CONTEXT=SEARCH" in place.
std::string DovecotServer::capabilities_without(const std::vector<std::string>& hidden) {
  std::string caps;
  for (std::string_view c : {"IMAP4rev1", "SASL-IR", "LOGIN-REFERRALS", "ID", "ENABLE", "IDLE", "SORT",
                             "THREAD=REFERENCES", "MULTIAPPEND", "UNSELECT", "CHILDREN", "NAMESPACE", "UIDPLUS",
                             "LIST-EXTENDED", "I18NLEVEL=1", "CONDSTORE", "QRESYNC", "ESEARCH", "ESORT",
                             "SEARCHRES", "WITHIN", "CONTEXT=SEARCH", "LIST-STATUS", "BINARY", "MOVE",
                             "LITERAL+", "SPECIAL-USE"}) {
    if (std::find(hidden.begin(), hidden.end(), c) != hidden.end()) continue;
    caps += caps.empty() ? "" : " ";
    caps += c;
  }
  return "imap_capability = " + caps;
}

// args reaches a shell as it is, so the caller must quote it. Returns standard output alone; the
// exit status is dropped, and a failure may look like empty output.
std::string DovecotServer::doveadm(const std::string& args) const {
  const std::string cmd = "/usr/bin/doveadm -c " + config_path().string() + " " + args;
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  return out;
}

// The folder must be writable by the mail processes, which run as nobody. The parent's mode is
// changed too, so pass a folder whose parent belongs to the test.
std::string DovecotServer::rawlog_config(const fs::path& dir) {
  fs::create_directories(dir);
  ::chmod(dir.parent_path().c_str(), 0755);
  ::chmod(dir.c_str(), 0777);
  return "protocol imap {\n  rawlog_dir = " + dir.string() + "\n}\n";
}

// Merges the client side of all sessions into one list ordered by time, with stamps and tags
// removed. A missing folder gives an empty list.
std::vector<std::string> DovecotServer::rawlog_commands(const fs::path& dir) {
  // Each line is "{seconds}.{micros} {tag} {command}"; one file per session.
  std::vector<std::pair<std::string, std::string>> stamped;
  std::error_code ec;
  for (const auto& f : fs::directory_iterator(dir, ec)) {
    // The ".in" files hold what the clients sent; the server's answers are left out.
    if (f.path().extension() != ".in") continue;
    std::ifstream in(f.path(), std::ios::binary);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // In "12.000345 a1 NOOP" the text before the first space is the stamp and the text after the
      // second is the command. A line with fewer than two spaces stays in the list as an empty
      // command.
      const auto first = line.find(' ');
      const auto second = first == std::string::npos ? std::string::npos : line.find(' ', first + 1);
      stamped.emplace_back(line.substr(0, first), second == std::string::npos ? std::string() : line.substr(second + 1));
    }
  }
  // Equal-width stamps within one run: text order is time order.
  std::stable_sort(stamped.begin(), stamped.end(), [](const auto& a, const auto& b) {
    // A shorter stamp is the earlier one: "9.500000" precedes "10.500000", which plain text order
    // would reverse. The stable sort keeps lines with equal stamps in the order they were read.
    return a.first.size() != b.first.size() ? a.first.size() < b.first.size() : a.first < b.first;
  });
  std::vector<std::string> out;
  out.reserve(stamped.size());
  for (auto& [stamp, command] : stamped) out.push_back(std::move(command));
  return out;
}

}  // namespace morvane::imap::testing
