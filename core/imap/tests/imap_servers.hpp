// The real IMAP servers the integration suites run against: dovecot and Cyrus IMAP, each
// private to the test (imaps on 127.0.0.1, a generated CA, its own users under a temporary
// folder). One suite runs on either; MORVANE_IMAP_SERVER ("dovecot" or "cyrus") picks it.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fake_server.hpp"
#include "morvane/imap/client.hpp"
#include "morvane/model/account.hpp"

namespace morvane::imap::testing {

class DovecotServer;

enum class ServerKind { Dovecot, Cyrus };

// MORVANE_IMAP_SERVER: "cyrus" for Cyrus, dovecot otherwise.
ServerKind server_kind_from_env();
std::string_view server_name(ServerKind kind);

struct ServerUser {
  std::string name;
  std::string password;
};

// What a test may ask of either server beside the IMAP it serves. The mailbox operations go
// around the client under test (dovecot's doveadm, or a separate session of the harness).
class TestImapServer {
 public:
  virtual ~TestImapServer() = default;
  virtual ServerKind kind() const = 0;
  virtual std::uint16_t port() const = 0;
  virtual const TestCert& ca() const = 0;
  virtual const TestCert& leaf() const = 0;
  // 127.0.0.1, this port, the generated CA as extra CA, a read time-out of 10 seconds.
  virtual ImapConnectConfig config(std::string user, std::string password) const = 0;
  // An account's IMAP channel to this server for `user`: on, 127.0.0.1, this port, and the
  // server's own certificate pinned (the test CAs of both servers carry one name).
  model::ImapSettings channel_settings(std::string user) const;

  // Adds a message to the user's INBOX (no flags); messages added in `index` order to a fresh
  // INBOX get UIDs in that order.
  virtual void add_message(std::string_view user, std::uint32_t index, std::string_view bytes) const = 0;
  // Many at once, indexes from `first_index`, with this INTERNALDATE when one is given.
  virtual void add_messages(std::string_view user, std::uint32_t first_index, const std::vector<std::string>& messages,
                            std::optional<std::time_t> internal_date = std::nullopt) const = 0;
  // Into another of the user's mailboxes (no flags). False when the server refused.
  virtual bool append(std::string_view user, std::string_view mailbox, std::string_view bytes) const = 0;
  // Creates, deletes or expunges in the user's mailboxes (UTF-8 names; "/" separates levels on
  // both servers' tests as used here). False when the server refused.
  virtual bool create_mailbox(std::string_view user, std::string_view name) const = 0;
  virtual bool delete_mailbox(std::string_view user, std::string_view name) const = 0;
  virtual bool expunge(std::string_view user, std::string_view mailbox, std::string_view uid_set) const = 0;
  // Copies messages between the user's mailboxes. False when the server refused.
  virtual bool copy(std::string_view user, std::string_view from, std::string_view to,
                    std::string_view uid_set) const = 0;
  // The flags of one message, space-separated, and the number of messages in a mailbox, as
  // the server has them (0 when it cannot tell).
  virtual std::string flags(std::string_view user, std::string_view mailbox, std::uint32_t uid) const = 0;
  virtual std::size_t count(std::string_view user, std::string_view mailbox) const = 0;
  // Ends every IMAP session of the user from the server's side, as an idle time-out does, and
  // returns once their processes are gone.
  virtual void drop_sessions(std::string_view user) const = 0;
  // The server's own modified UTF-7 form of a UTF-8 name, where it has a tool that tells.
  virtual std::optional<std::string> server_mutf7(std::string_view) const { return std::nullopt; }
  // The dovecot behind it, for what only dovecot offers (its raw log, doveadm); else null.
  virtual const DovecotServer* dovecot() const { return nullptr; }
};

struct ServerOptions {
  // Capabilities the server does not advertise (nor, on Cyrus, grant).
  std::vector<std::string> hidden_capabilities = {};
  // Appended to dovecot's configuration (Cyrus has none of its settings).
  std::string dovecot_config = {};
};

// Starts the server of `kind` with these users, or gives null and why (also when it cannot
// run here: not installed, not root).
std::unique_ptr<TestImapServer> start_server(ServerKind kind, std::vector<ServerUser> users, std::string* why,
                                             const ServerOptions& options = {});
std::string server_unavailable_reason(ServerKind kind);

}  // namespace morvane::imap::testing
