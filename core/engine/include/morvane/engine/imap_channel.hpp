// ImapChannel: the IMAP side of an account whose IMAP channel is enabled: how to reach and log
// in to its server. Shared by the account runtime and the jobs that use it; read-only.
#pragma once

#include <utility>

#include "morvane/imap/client.hpp"

namespace morvane::engine {

class ImapChannel {
 public:
  // Holds the password; nothing of the config is ever printed or traced.
  explicit ImapChannel(imap::ImapConnectConfig config) : config_(std::move(config)) {}
  ImapChannel(const ImapChannel&) = delete;
  ImapChannel& operator=(const ImapChannel&) = delete;

  const imap::ImapConnectConfig& config() const { return config_; }

 private:
  imap::ImapConnectConfig config_;
};

}  // namespace morvane::engine
