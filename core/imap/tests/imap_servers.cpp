/*
 * Puts dovecot and Cyrus behind one TestImapServer interface, so that a suite need not know which
 * it talks to. start_server hands back a CyrusServer as it is, while a DovecotServer is wrapped in
 * the local adapter class. The adapter performs mailbox changes and queries by composing doveadm
 * command lines for a shell, which is why names are quoted and separators translated first.
 * Success is read from the command's exit status, and answers are cut out of its printed text.
 */
#include "imap_servers.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "cyrus_harness.hpp"
#include "dovecot_harness.hpp"

namespace morvane::imap::testing {

// Pins this server's own leaf certificate, so the settings fit only the running instance they were
// taken from.
model::ImapSettings TestImapServer::channel_settings(std::string user) const {
  model::ImapSettings imap;
  imap.enabled = true;
  imap.host = "127.0.0.1";
  imap.port = port();
  imap.username = std::move(user);
  imap.tls_pin_sha256 = leaf().sha256_hex;
  return imap;
}

namespace {

// Inside single quotes the shell treats everything literally except the quote itself, so each one
// closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string shell_quoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Dovecot's separator is "."; the tests write levels with "/".
std::string dovecot_name(std::string_view name) {
  std::string out(name);
  for (char& c : out)
    if (c == '/') c = '.';
  return out;
}

// Owns the running dovecot through s_, so the references from ca() and leaf() and the pointer from
// dovecot() must not be used after the adapter is gone.
class Dovecot final : public TestImapServer {
 public:
  explicit Dovecot(std::unique_ptr<DovecotServer> s) : s_(std::move(s)) {}
  ServerKind kind() const override { return ServerKind::Dovecot; }
  std::uint16_t port() const override { return s_->port(); }
  const TestCert& ca() const override { return s_->ca(); }
  const TestCert& leaf() const override { return s_->leaf(); }
  ImapConnectConfig config(std::string user, std::string password) const override {
    return s_->config(std::move(user), std::move(password));
  }
  void add_message(std::string_view user, std::uint32_t index, std::string_view bytes) const override {
    s_->add_message(user, index, bytes);
  }
  void add_messages(std::string_view user, std::uint32_t first_index, const std::vector<std::string>& messages,
                    std::optional<std::time_t> internal_date) const override {
    for (std::size_t i = 0; i < messages.size(); ++i) {
      const auto index = first_index + static_cast<std::uint32_t>(i);
      s_->add_message(user, index, messages[i]);
      // Maildir's INTERNALDATE is the file's time.
      if (internal_date) s_->set_message_time(user, index, *internal_date);
    }
  }
  bool append(std::string_view user, std::string_view mailbox, std::string_view bytes) const override {
    const auto file = s_->dir() / "append.eml";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before doveadm reads it. The file name is fixed, so each call overwrites the last and
    // calls on one server must not overlap.
    std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return doveadm_ok("save -u " + shell_quoted(user) + " -m " + shell_quoted(dovecot_name(mailbox)) + " < " + file.string());
  }
  bool create_mailbox(std::string_view user, std::string_view name) const override {
    return doveadm_ok("mailbox create -u " + shell_quoted(user) + " " + shell_quoted(dovecot_name(name)));
  }
  bool delete_mailbox(std::string_view user, std::string_view name) const override {
    return doveadm_ok("mailbox delete -u " + shell_quoted(user) + " " + shell_quoted(dovecot_name(name)));
  }
  bool expunge(std::string_view user, std::string_view mailbox, std::string_view uid_set) const override {
    return doveadm_ok("expunge -u " + shell_quoted(user) + " mailbox " + shell_quoted(dovecot_name(mailbox)) + " uid " +
                      std::string(uid_set));
  }
  bool copy(std::string_view user, std::string_view from, std::string_view to,
            std::string_view uid_set) const override {
    // doveadm copy takes the destination first, then a search query that names the source mailbox.
    return doveadm_ok("copy -u " + shell_quoted(user) + " " + shell_quoted(dovecot_name(to)) + " mailbox " +
                      shell_quoted(dovecot_name(from)) + " uid " + std::string(uid_set));
  }
  std::string flags(std::string_view user, std::string_view mailbox, std::uint32_t uid) const override {
    auto out = s_->doveadm("fetch -u " + shell_quoted(user) + " flags mailbox " + shell_quoted(dovecot_name(mailbox)) +
                           " uid " + std::to_string(uid));
    // Keeps what follows the first colon, including any white space. Without a colon, npos + 1
    // wraps to 0 and the whole output is returned.
    return out.substr(out.find(':') + 1);
  }
  std::size_t count(std::string_view user, std::string_view mailbox) const override {
    auto out = s_->doveadm("mailbox status -u " + shell_quoted(user) + " messages " + shell_quoted(dovecot_name(mailbox)));
    // The number is read after "=", as in "messages=3"; output without one counts as 0.
    const auto eq = out.find('=');
    return eq == std::string::npos ? 0 : std::strtoul(out.c_str() + eq + 1, nullptr, 10);
  }
  // After the kick it polls until the user's name no longer appears in the session list. It sleeps
  // 50 ms between rounds and stops after 100, so the sleeping adds up to at most 5 seconds.
  void drop_sessions(std::string_view user) const override {
    s_->doveadm("kick " + shell_quoted(user));
    for (int i = 0; i < 100 && s_->doveadm("who -1 " + shell_quoted(user) + " 2>/dev/null").find(user) != std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const DovecotServer* dovecot() const override { return s_.get(); }
  std::optional<std::string> server_mutf7(std::string_view name) const override {
    std::string out = s_->doveadm("mailbox mutf7 " + shell_quoted(name));
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }

 private:
  // Discards the command's own output, so that "ok" can come only from the echo, which runs only
  // on exit status 0.
  bool doveadm_ok(const std::string& args) const {
    return s_->doveadm(args + " >/dev/null 2>&1 && echo ok").starts_with("ok");
  }
  std::unique_ptr<DovecotServer> s_;
};

}  // namespace

ServerKind server_kind_from_env() {
  const char* env = std::getenv("MORVANE_IMAP_SERVER");
  // The null test must come first, since a string_view cannot be built from a null pointer. Any
  // value other than exactly "cyrus" means dovecot.
  return env && std::string_view(env) == "cyrus" ? ServerKind::Cyrus : ServerKind::Dovecot;
}

std::string_view server_name(ServerKind kind) { return kind == ServerKind::Cyrus ? "cyrus" : "dovecot"; }

std::string server_unavailable_reason(ServerKind kind) {
  return kind == ServerKind::Cyrus ? CyrusServer::unavailable_reason() : DovecotServer::unavailable_reason();
}

std::unique_ptr<TestImapServer> start_server(ServerKind kind, std::vector<ServerUser> users, std::string* why,
                                             const ServerOptions& options) {
  const auto& hidden = options.hidden_capabilities;
  if (kind == ServerKind::Cyrus) {
    std::string extra;
    // The first name brings the setting's key and later ones a space: IDLE and MOVE give
    // "suppress_capabilities: IDLE MOVE". With nothing hidden the line stays empty.
    for (const auto& c : hidden) extra += (extra.empty() ? "suppress_capabilities: " : " ") + c;
    return CyrusServer::start(std::move(users), why, extra);
  }
  std::vector<DovecotUser> d;
  for (auto& u : users) d.push_back({std::move(u.name), std::move(u.password)});
  // The line break keeps the capability setting and the caller's own configuration on separate
  // lines.
  auto s = DovecotServer::start(std::move(d), why, (hidden.empty() ? "" : DovecotServer::capabilities_without(hidden)) + "\n" + options.dovecot_config);
  if (!s) return nullptr;
  return std::make_unique<Dovecot>(std::move(s));
}

}  // namespace morvane::imap::testing
