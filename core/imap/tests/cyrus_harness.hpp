// A private Cyrus IMAP for tests: its master and imapd, unpacked from Debian's packages by
// scripts/setup into /opt/morvane-cyrus (MORVANE_CYRUS_ROOT elsewhere) rather than installed,
// since the package excludes dovecot's. imaps on 127.0.0.1 at a free port, a generated CA and
// server certificate, sasldb users, CONDSTORE and QRESYNC on, all under one temporary folder
// that the destructor stops and removes. Needs root (the processes drop to nobody).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "imap_servers.hpp"

namespace morvane::imap::testing {

class CyrusServer final : public TestImapServer {
 public:
  static std::string unavailable_reason();
  // `extra_config` is appended to imapd.conf (e.g. "suppress_capabilities: MOVE").
  static std::unique_ptr<CyrusServer> start(std::vector<ServerUser> users, std::string* why = nullptr,
                                            std::string extra_config = {});
  ~CyrusServer() override;

  ServerKind kind() const override { return ServerKind::Cyrus; }
  std::uint16_t port() const override { return port_; }
  const TestCert& ca() const override { return ca_; }
  const TestCert& leaf() const override { return leaf_; }
  ImapConnectConfig config(std::string user, std::string password) const override;
  void add_message(std::string_view user, std::uint32_t index, std::string_view bytes) const override;
  void add_messages(std::string_view user, std::uint32_t first_index, const std::vector<std::string>& messages,
                    std::optional<std::time_t> internal_date) const override;
  bool append(std::string_view user, std::string_view mailbox, std::string_view bytes) const override;
  bool create_mailbox(std::string_view user, std::string_view name) const override;
  bool delete_mailbox(std::string_view user, std::string_view name) const override;
  bool expunge(std::string_view user, std::string_view mailbox, std::string_view uid_set) const override;
  bool copy(std::string_view user, std::string_view from, std::string_view to,
            std::string_view uid_set) const override;
  std::string flags(std::string_view user, std::string_view mailbox, std::uint32_t uid) const override;
  std::size_t count(std::string_view user, std::string_view mailbox) const override;
  void drop_sessions(std::string_view user) const override;

  const std::filesystem::path& dir() const { return dir_; }
  // One command (untagged answers skipped) in a session of the harness as `user`: whether
  // the server answered OK.
  bool run_as(std::string_view user, CommandText command) const;
  // The same with the untagged answers, or none when it failed.
  std::optional<std::vector<ResponseLine>> answer_as(std::string_view user, CommandText command) const;

 private:
  CyrusServer() = default;
  ImapClient* session(std::string_view user) const;
  void stop_master();

  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  TestCert ca_, leaf_;
  pid_t master_ = 0;
  std::map<std::string, std::string, std::less<>> passwords_;
  mutable asio::io_context io_;
  mutable std::map<std::string, ImapClient, std::less<>> sessions_;
};

}  // namespace morvane::imap::testing
