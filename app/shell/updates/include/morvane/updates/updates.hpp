// Updates: the program's one update manager. Copies (clone) are handles on one shared record
// under one lock; every change takes the lock, changes the record, releases it and then
// publishes a fresh snapshot as the window event "app://update". Safe to call from any thread;
// the lock is never held across network, file or installer work, nor while publishing.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/updates/status.hpp"

namespace morvane::updates {

inline constexpr std::string_view kUpdateEvent = "app://update";
inline constexpr std::string_view kTraceTarget = "morvane_lib::updates";

// The updater's settings of this build.
struct UpdateSettings {
  std::vector<std::string> endpoints;  // https addresses with place-holders
  std::string pubkey;                  // minisign public key (base64); empty: no key
  bool require_signed_version = true;
  std::string download_page;           // opened by update_download
};

// A downloaded, verified release waiting in the staging folder.
struct StagedUpdate {
  std::string version;  // the parsed version's text
  std::optional<std::string> notes;
  std::string url;
  std::string signature;  // the feed's signature text, checked again before installing
  std::filesystem::path file;
};

// Installs the staged release from `fd` (the open staged file, positioned at its start); the
// failure's description on error. With `relaunch` the program is to start again afterwards.
using Installer = std::function<std::expected<void, std::string>(const StagedUpdate&, int fd, bool relaunch)>;

struct UpdatesOptions {
  std::function<std::optional<std::string>(const char*)> getenv;
  bool development_build = false;
  // The per-user application data folder; none when it cannot be resolved (downloads then
  // fail with that text).
  std::expected<std::filesystem::path, std::string> app_data_dir = std::unexpected(std::string("no data folder"));
  std::string current_version;
  UpdateSettings settings;
  // True when the program can replace itself (a writable bundle); else a newer release is only
  // announced as available.
  bool self_update = false;
  std::function<void(std::string_view name, std::string json)> emit;  // failures ignored
  // Creates a private folder with its parents (0700); the error's text on failure.
  std::function<std::expected<void, std::string>(const std::filesystem::path&)> create_dir;
  Installer installer;
  std::function<void()> request_restart;  // asked after an install with relaunch
  std::function<std::int64_t()> now_ms;   // the system clock in ms; default: the real one
  std::string target = "linux-x86_64";
};

class Updates {
 public:
  // Reads MORVANE_E2E, MORVANE_BACKEND and MORVANE_UPDATE_URL through options.getenv; creates
  // the staging folder (a failure shows later); publishes nothing.
  static Updates create(UpdatesOptions options);

  Updates clone() const { return *this; }

  UpdateStatus snapshot() const;
  void publish() const;

  // Idle, UpToDate, Available or Failed become Checking (true); otherwise nothing changes.
  // Publishes either way.
  bool begin_check();
  // Downloading (self_update) or Available with the version; returns self_update.
  bool announce(std::string version);
  void set_up_to_date();
  void set_failed(std::string reason);
  // Ready with the version and notes, later false, the staged update held; checked_at kept.
  void set_ready(StagedUpdate staged);
  // Ready: later becomes true; else nothing changes. Publishes and returns a fresh snapshot.
  UpdateStatus set_later();

  // Installs the ready update (true), or finds none ready (false), or fails (its text; the
  // state is then Failed "installing {v} failed"). Blocks; call from the blocking pool or at exit.
  std::expected<bool, std::string> install(bool relaunch);
  // Installs a ready update without relaunch, ignoring the result; `later` is not consulted.
  void install_on_exit();

  const std::filesystem::path& cache_dir() const;  // empty when no data folder was resolved
  const std::string& cache_dir_error() const;
  const std::optional<std::string>& endpoint_override() const;
  const UpdateSettings& settings() const;
  const std::string& target() const;
  const std::string& current_version() const;
  std::expected<void, std::string> create_cache_dir() const;

  struct Shared;

 private:
  explicit Updates(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  std::shared_ptr<Shared> s_;
};

}  // namespace morvane::updates
