// A private dovecot for tests and benchmarks: imaps on 127.0.0.1 at a free port, a generated
// CA and server certificate, passwd-file users and Maildir storage, all under one temporary
// folder that the destructor stops and removes. Needs Debian's dovecot-imapd and root (dovecot
// drops to the mail user, 65534, which owns the mail files).
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fake_server.hpp"
#include "morvane/imap/client.hpp"

namespace morvane::imap::testing {

struct DovecotUser {
  std::string name;
  std::string password;  // any bytes but ':', CR, LF and NUL (the passwd-file format)
};

class DovecotServer {
 public:
  // Why dovecot cannot run here, or empty when it can.
  static std::string unavailable_reason();
  // Writes the users' empty Maildirs and the configuration, starts dovecot and waits until it
  // accepts connections. Messages can be added before or after; none on failure (with `why`).
  // `extra_config` is appended to the configuration (e.g. "imap_capability = …"); `san` is
  // the server certificate's subjectAltName (peers that check a host name need a DNS entry).
  static std::unique_ptr<DovecotServer> start(std::vector<DovecotUser> users, std::string* why = nullptr,
                                              std::string extra_config = {}, std::string san = "IP:127.0.0.1");

  DovecotServer(const DovecotServer&) = delete;
  DovecotServer& operator=(const DovecotServer&) = delete;
  ~DovecotServer();

  std::uint16_t port() const { return port_; }
  const TestCert& ca() const { return ca_; }
  const TestCert& leaf() const { return leaf_; }
  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path config_path() const { return dir_ / "dovecot.conf"; }
  // The user's INBOX.
  std::filesystem::path maildir(std::string_view user) const;

  // Writes a message straight into the user's INBOX (cur/, no flags) under a name that sorts
  // by `index`, so a fresh INBOX gives UIDs in index order. Faster than APPEND for filling.
  void add_message(std::string_view user, std::uint32_t index, std::string_view bytes) const;
  // Sets the time of the message written under `index` (its INTERNALDATE).
  void set_message_time(std::string_view user, std::uint32_t index, std::time_t when) const;
  // The same for a large message written piece by piece by `fill` into the open file.
  void add_message_file(std::string_view user, std::uint32_t index,
                        const std::function<void(std::FILE*)>& fill) const;

  // 127.0.0.1, this port, the generated CA as extra CA, a read time-out of 10 seconds.
  ImapConnectConfig config(std::string user, std::string password) const;

  // The configuration line that makes dovecot advertise every capability of dovecot 2.3 after
  // login except those named.
  static std::string capabilities_without(const std::vector<std::string>& hidden);

  // Runs doveadm with this configuration and gives its standard output.
  std::string doveadm(const std::string& args) const;

  // Dovecot's raw log of the IMAP sessions: the configuration for `start`'s `extra_config`
  // that writes it into `dir` (made writable for the mail user; its parent is opened for
  // passing through), and every command line clients sent so far, in the order sent, without
  // the time stamp and the tag. Commands before login (LOGIN itself) are not logged.
  static std::string rawlog_config(const std::filesystem::path& dir);
  static std::vector<std::string> rawlog_commands(const std::filesystem::path& dir);

 private:
  DovecotServer() = default;
  void stop();
  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  TestCert ca_, leaf_;
  bool running_ = false;
};

}  // namespace morvane::imap::testing
