// EngineConfig: what the engine is started with (Engine::start). Apart from engine.hpp so that
// the shell's set-up can name it without the engine's whole interface.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "morvane/engine/secrets.hpp"

namespace morvane::engine {

struct EngineConfig {
  std::filesystem::path data_dir;
  std::string app_version;
  std::string git_commit;
  // The font-map override file; absent (or unreadable) means the built-in map.
  std::optional<std::filesystem::path> fontmap_path;
  // Extra trusted certificates (PEM) for every ActiveSync client and IMAP channel.
  std::optional<std::string> extra_ca;
  std::shared_ptr<SecretStore> secrets;
  // A folder size in messages above which synchronisation treats an IMAP folder as large.
  std::uint32_t large_folder_messages = 5000;
  // False: accounts are registered but their tasks never start.
  bool start_tasks = true;
  // Bytes of ActiveSync answers held in memory at once, over all accounts and lanes; larger
  // answers wait in unnamed files under data_dir/tmp.
  std::size_t answer_memory = std::size_t{64} << 20;
  // The time-out of a mail's upload and answer below 50 MiB (60 s more per 50 MiB); tests
  // shorten it.
  std::chrono::milliseconds send_timeout_base{120000};
  // How long an IMAP channel waits for each read from its server; tests shorten it.
  std::chrono::milliseconds imap_read_timeout{300000};
  // How long Engine::start waits for the stored accounts' passwords. A keyring that is slower
  // (locked, asking for its password, hung) is read on in the background: those accounts say
  // they wait for it, and start when it answers.
  std::chrono::milliseconds secret_wait{1000};
  // An account that failed tries again after the first wait, doubling up to the longest, each
  // wait cut short by up to a quarter at random (tests shorten them). A refused password or
  // device waits auth_retry_wait; Send/Receive and a network change end any of these waits.
  std::chrono::milliseconds retry_first_wait{5000};
  std::chrono::milliseconds retry_longest_wait{30000};
  std::chrono::milliseconds auth_retry_wait{600000};
};

}  // namespace morvane::engine
