// A manager wired to a recording emitter, a fixed clock and a chosen environment.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "morvane/testing/temp_dir.hpp"
#include "morvane/updates/updates.hpp"

namespace morvane::updates::testing {

// Milliseconds, since now_ms below returns it; being constant, it lets a test compare a recorded
// time exactly.
inline constexpr std::int64_t kNow = 1765800000123;

struct Events {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> sent;

  // The lock is needed because emit may push from another thread while a test reads.
  std::size_t size() {
    std::lock_guard lock(mutex);
    return sent.size();
  }
  // Returns the JSON of the newest event, or an empty string if none was sent; it is copied under
  // the lock, so a later push can't disturb it.
  std::string last() {
    std::lock_guard lock(mutex);
    return sent.empty() ? std::string() : sent.back().second;
  }
};

struct Fixture {
  morvane::testing::TempDir home{"morvane-updates"};
  std::map<std::string, std::string> env{{"MORVANE_UPDATE_URL", "https://127.0.0.1/feed"}};
  std::shared_ptr<Events> events = std::make_shared<Events>();

  UpdatesOptions options(bool self_update = true) {
    UpdatesOptions o;
    // Copies env when options() is called, so a test must change env before that call.
    o.getenv = [env = env](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    o.development_build = true;
    o.app_data_dir = home.path() / "data";
    o.current_version = "0.1.2";
    o.settings.pubkey = "key";
    o.self_update = self_update;
    // Holds a share of events, so a manager that outlives the Fixture can still emit.
    o.emit = [events = events](std::string_view name, std::string json) {
      std::lock_guard lock(events->mutex);
      events->sent.emplace_back(std::string(name), std::move(json));
    };
    o.create_dir = [](const std::filesystem::path& p) -> std::expected<void, std::string> {
      std::error_code ec;
      std::filesystem::create_directories(p, ec);
      if (ec) return std::unexpected(ec.message());
      return {};
    };
    o.now_ms = [] { return kNow; };
    return o;
  }
};

}  // namespace morvane::updates::testing
