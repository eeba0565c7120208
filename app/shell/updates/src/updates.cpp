/*
 * Keeps the update record of the running app and moves it through checking, downloading or
 * available, ready and installing. create() settles the configuration and whether updates are on;
 * later changes to the record happen under one mutex. Each transition then calls publish() after
 * releasing that mutex, because publish() takes it again through snapshot(). install() consumes
 * the staged file, whether or not the installer succeeds.
 */
#include "morvane/updates/updates.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "morvane/runtime/trace.hpp"

namespace morvane::updates {

using runtime::TraceLevel;

// The first group is set in create() and then read without locking; the fields below the mutex
// need it held.
struct Updates::Shared {
  // Fixed at creation.
  std::filesystem::path cache_dir;
  std::string cache_dir_error;
  std::optional<std::string> endpoint_override;
  UpdateSettings settings;
  std::string target;
  std::string current_version;
  bool self_update = false;
  std::function<void(std::string_view, std::string)> emit;
  std::function<std::expected<void, std::string>(const std::filesystem::path&)> create_dir;
  Installer installer;
  std::function<void()> request_restart;
  std::function<std::int64_t()> now_ms;

  // The record, under `mutex`.
  mutable std::mutex mutex;
  std::optional<std::int64_t> checked_at;
  UpdateState state;
  bool later = false;
  std::optional<StagedUpdate> staged;

  // The caller must hold `mutex`, which is not recursive.
  UpdateStatus status_locked() const {
    return status_of(state, current_version, checked_at, later, self_update);
  }
  std::int64_t now() const {
    std::int64_t ms = now_ms();
    // A clock set before 1970 reports 0 instead of a negative time.
    return ms < 0 ? 0 : ms;
  }
};

namespace {

std::int64_t system_now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

Updates Updates::create(UpdatesOptions o) {
  auto s = std::make_shared<Shared>();
  auto env = [&](const char* name) { return o.getenv ? o.getenv(name) : std::nullopt; };
  const auto e2e = env("MORVANE_E2E");
  const auto backend = env("MORVANE_BACKEND");
  const auto url = env("MORVANE_UPDATE_URL");
  // The flags need the exact values "1" and "mock". The key is tested here, before the settings
  // are moved away below.
  const UpdateMode mode = resolve_update_mode(o.development_build, e2e && *e2e == "1",
                                              backend && *backend == "mock", url, !o.settings.pubkey.empty());
  if (o.app_data_dir) {
    s->cache_dir = *o.app_data_dir / "updates";
  } else {
    s->cache_dir_error = o.app_data_dir.error();
  }
  s->endpoint_override = mode.endpoint_override;
  s->settings = std::move(o.settings);
  s->target = std::move(o.target);
  s->current_version = std::move(o.current_version);
  s->self_update = o.self_update;
  s->emit = std::move(o.emit);
  s->create_dir = std::move(o.create_dir);
  s->installer = std::move(o.installer);
  s->request_restart = std::move(o.request_restart);
  s->now_ms = o.now_ms ? std::move(o.now_ms) : std::function<std::int64_t()>(&system_now_ms);
  if (!mode.on) {
    s->state.value = state::Disabled{mode.off_reason};
  }
  Updates u(std::move(s));
  (void)u.create_cache_dir();  // a failure shows when a download is staged
  return u;
}

std::expected<void, std::string> Updates::create_cache_dir() const {
  // An empty path stands for an app data directory that could not be found, and the stored error
  // says why.
  if (s_->cache_dir.empty()) return std::unexpected(s_->cache_dir_error);
  if (!s_->create_dir) return {};
  return s_->create_dir(s_->cache_dir);
}

UpdateStatus Updates::snapshot() const {
  std::lock_guard lock(s_->mutex);
  return s_->status_locked();
}

void Updates::publish() const {
  if (!s_->emit) return;
  // The payload is built first and the lock is free when `emit` runs, so a listener may call back
  // into this object without deadlock.
  std::string payload = snapshot().serialize();
  try {
    s_->emit(kUpdateEvent, std::move(payload));
  } catch (...) {
    // A failure to emit leaves the state change standing.
  }
}

bool Updates::begin_check() {
  bool begun = false;
  {
    std::lock_guard lock(s_->mutex);
    const auto& st = s_->state;
    // Test and change share one lock, so of two simultaneous callers one gets true. Disabled,
    // Checking, Downloading, Ready and Installing refuse.
    if (st.is<state::Idle>() || st.is<state::UpToDate>() || st.is<state::Available>() || st.is<state::Failed>()) {
      s_->state.value = state::Checking{};
      begun = true;
    }
  }
  // Published even on refusal, so whoever asked still hears the current state.
  publish();
  return begun;
}

// The result tells the caller whether to go on and download.
bool Updates::announce(std::string version) {
  bool self_update = s_->self_update;
  {
    std::lock_guard lock(s_->mutex);
    s_->checked_at = s_->now();
    if (self_update) {
      s_->state.value = state::Downloading{std::move(version)};
    } else {
      s_->state.value = state::Available{std::move(version)};
    }
  }
  publish();
  return self_update;
}

void Updates::set_up_to_date() {
  {
    std::lock_guard lock(s_->mutex);
    s_->checked_at = s_->now();
    s_->state.value = state::UpToDate{};
  }
  publish();
}

void Updates::set_failed(std::string reason) {
  {
    std::lock_guard lock(s_->mutex);
    s_->checked_at = s_->now();
    s_->state.value = state::Failed{std::move(reason)};
  }
  publish();
}

void Updates::set_ready(StagedUpdate staged) {
  {
    std::lock_guard lock(s_->mutex);
    // Version and notes are copied here, before `staged` is moved into the record two lines down.
    s_->state.value = state::Ready{staged.version, staged.notes};
    // A postponement of an earlier update does not carry over to this one.
    s_->later = false;
    s_->staged = std::move(staged);
  }
  publish();
}

UpdateStatus Updates::set_later() {
  {
    std::lock_guard lock(s_->mutex);
    if (s_->state.is<state::Ready>()) s_->later = true;
  }
  publish();
  return snapshot();
}

// Returns false when no update was ready, true once installed, and an error when the attempt
// failed.
std::expected<bool, std::string> Updates::install(bool relaunch) {
  std::optional<StagedUpdate> staged;
  std::string version;
  {
    std::lock_guard lock(s_->mutex);
    auto v = s_->state.begin_install();
    if (!v) return false;
    version = std::move(*v);
    // Taken under the same lock that leaves Ready, so a second caller cannot receive the same
    // file.
    staged = std::exchange(s_->staged, std::nullopt);
  }
  publish();

  std::optional<std::string> error;
  if (!staged) {
    error = "the downloaded update is missing";
  } else {
    // O_NOFOLLOW makes the open fail if the file name is a symbolic link; O_CLOEXEC closes the
    // descriptor in programs this process executes.
    const int fd = ::open(staged->file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      error = fmt::format("reading {}: {}", staged->file.string(), std::strerror(errno));
    } else if (!s_->installer) {
      error = "this build cannot install updates";
    } else {
      auto done = s_->installer(*staged, fd, relaunch);
      if (!done) error = std::move(done.error());
    }
    // Closes the descriptor on the no-installer path too. The file is removed after a failure as
    // well, so another attempt needs a new download.
    if (fd >= 0) ::close(fd);
    ::unlink(staged->file.c_str());  // a failure to remove it is ignored
  }

  if (!error) {
    runtime::trace(TraceLevel::Info, kTraceTarget, "updates: installed",
                   {{"version", version}, {"restart", relaunch ? "true" : "false"}});
    // The state stays Installing after success.
    if (relaunch && s_->request_restart) s_->request_restart();
    return true;
  }
  runtime::trace(TraceLevel::Warn, kTraceTarget, "updates: install failed",
                 {{"version", version}, {"error", *error}});
  {
    std::lock_guard lock(s_->mutex);
    s_->checked_at = s_->now();
    // The record gets a short sentence; the detailed error goes to the trace and the caller.
    s_->state.value = state::Failed{fmt::format("installing {} failed", version)};
  }
  publish();
  return std::unexpected(std::move(*error));
}

void Updates::install_on_exit() {
  bool ready = false;
  {
    std::lock_guard lock(s_->mutex);
    ready = s_->state.is<state::Ready>();
  }
  // The lock is released first because install() takes it. If the state changes in between,
  // begin_install() finds no Ready state and nothing happens.
  if (ready) (void)install(false);
}

// These accessors need no lock because their fields do not change after create().
const std::filesystem::path& Updates::cache_dir() const { return s_->cache_dir; }
const std::string& Updates::cache_dir_error() const { return s_->cache_dir_error; }
const std::optional<std::string>& Updates::endpoint_override() const { return s_->endpoint_override; }
const UpdateSettings& Updates::settings() const { return s_->settings; }
const std::string& Updates::target() const { return s_->target; }
const std::string& Updates::current_version() const { return s_->current_version; }

}  // namespace morvane::updates
