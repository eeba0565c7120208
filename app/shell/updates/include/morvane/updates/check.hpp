// One update check (feed, download, verification, staging) and the automatic checks, on the
// shell's run time. Every state change goes through Updates; the lock is never held across a
// request or a file write. The download is streamed into a private file of the staging folder
// and hashed as it arrives; only a verified file is renamed to "{version}.update".
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "morvane/updates/status.hpp"
#include "morvane/updates/updates.hpp"

namespace morvane::runtime {
class BlockingPool;
}

namespace morvane::updates {

inline constexpr std::string_view kArch = "x86_64";
inline constexpr std::string_view kBundleType = "tar.br";

struct CheckEnv {
  boost::asio::any_io_executor executor;
  std::shared_ptr<runtime::BlockingPool> blocking;  // fsync and rename; none: done inline
  std::optional<std::string> extra_ca_pem;          // MORVANE_EXTRA_CA's certificates, added
  std::chrono::milliseconds timeout{std::chrono::seconds(900)};  // per request
  std::uint64_t max_download = std::uint64_t{512} << 20;
  std::size_t max_feed = std::size_t{1} << 20;
  std::string user_agent = "morvane-updater";
};

// The endpoint with its place-holders filled, plain and percent-encoded alike.
std::string fill_endpoint(std::string_view endpoint, std::string_view current_version, std::string_view target);

// One check with download and staging; the failure as the updater saw it.
boost::asio::awaitable<std::expected<void, UpdateFailure>> check_for_update(Updates u, CheckEnv env);

// Runs one check if one may begin (else answers the status at once, with no request), reports a
// failure, and returns the status afterwards. The body of update_check_now.
boost::asio::awaitable<UpdateStatus> check_and_report(Updates u, CheckEnv env);

// The waits of the automatic checks, on the monotonic clock.
class CheckClock {
 public:
  virtual ~CheckClock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  // False ends the loop (tests only).
  virtual boost::asio::awaitable<bool> sleep_until(std::chrono::steady_clock::time_point deadline) = 0;
};
std::shared_ptr<CheckClock> steady_check_clock();

inline constexpr std::chrono::seconds kFirstCheckDelay{10};
inline constexpr std::chrono::seconds kCheckInterval{21600};

// 10 s after it first runs, then 6 h after each check has ended.
boost::asio::awaitable<void> run_update_checks(std::function<boost::asio::awaitable<void>()> check,
                                               std::shared_ptr<CheckClock> clock);

// The manager and what its checks need, as the commands find them.
struct UpdateService {
  Updates updates;
  CheckEnv env;
};

// Spawns the automatic checks (detached) unless updates are off, which is traced instead.
void start_checks(Updates u, CheckEnv env);

}  // namespace morvane::updates
