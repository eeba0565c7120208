// The ActiveSync synchronisation of an account: bring-up (server check, provisioning, folder
// hierarchy), the synchronisation of one folder with recovery from a rejected SyncKey, the
// pass over all folders, the trigger keys of folders the IMAP channel carries, and one Ping
// cycle of the push task.
//
// Locks, in the order they are taken: the account's bring-up lock, a folder's lock, one of the
// account's request permits (held around each exchange only; a parked Ping holds none).
//
// Threading: coroutines for the account's background lane; store work goes to that lane's
// blocking pool. Engine and runtime are held for the whole operation.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "morvane/eas/error.hpp"
#include "morvane/eas/sync.hpp"
#include "morvane/model/error.hpp"
#include "morvane/model/mail.hpp"

#include "activesync/eas_lists.hpp"
#include "lanes/wait.hpp"

namespace morvane::store {
class Store;
}

namespace morvane::engine {

class Engine;
class AccountRuntime;

// What one step of the push task (a pass, a Ping cycle) hands back.
struct StepOutcome {
  enum class Kind { done, stopped, failed };
  Kind kind = Kind::done;
  // With failed; with done, the first error of a folder the pass went past (the account is in
  // error until a pass ends without one).
  std::optional<model::AppError> error;

  static StepOutcome done() { return {Kind::done, std::nullopt}; }
  static StepOutcome stopped() { return {Kind::stopped, std::nullopt}; }
  static StepOutcome failed(model::AppError e) { return {Kind::failed, std::move(e)}; }
};

// What ended a wait_stop_timer_or_wake.
using WakeReason = WaitOutcome;

// FolderSync status 9 or Sync status 3: the key is unknown to the server; start over from "0".
bool sync_key_rejected(const eas::EasError& error);
// Sync status 13: the server found no request in the body (or only a partial one), so it applied
// none of it; the whole request may go again.
bool sync_request_unread(const eas::EasError& error);
// Sync status 8 or 12, Ping status 7: the folder hierarchy must be synchronised first.
bool hierarchy_refresh_needed(const eas::EasError& error);

inline constexpr std::string_view kProvisionedKey = "provisioned";
inline constexpr std::string_view kFolderSyncKey = "foldersync_key";
inline constexpr std::string_view kHeartbeatKey = "heartbeat";
// The server's limit of pushed folders, stored after a Ping status 6.
inline constexpr std::string_view kPingMaxFoldersKey = "ping_max_folders";
// "eas_trigger:{folder id}"
std::string trigger_key_name(std::int64_t folder_id);

// Checks the server and provisions once per account ("provisioned"), then brings the folder
// hierarchy in line with one FolderSync (one restart from "0" on a rejected key). After a
// restart from "0", server folders the answer no longer lists are removed. Fires imap_wake and
// emits folders_changed when folders were written or removed. One bring-up of an account runs
// at a time; it holds one request permit throughout.
boost::asio::awaitable<model::Result<void>> eas_bring_up(std::shared_ptr<Engine> engine,
                                                         std::shared_ptr<AccountRuntime> rt);

// A Sync request of one collection: window 512, changes asked for, deletions as moves, no
// filter, no body preference, no commands.
eas::SyncRequest new_sync_request(std::string collection_id, std::string sync_key);
// The FilterType of a sync window in days: 0 all, 1, 3, 7, 14, 30, 90, 180 days; above 180 all.
std::uint8_t filter_type_for_days(std::uint32_t days);
// The request of one cycle of a folder of `kind`: body preference and filter by kind.
eas::SyncRequest folder_sync_request(std::string collection_id, std::string sync_key, model::FolderKind kind,
                                     std::uint32_t window_days);
inline constexpr std::size_t kMaxCommandsPerSync = 100;

// Brings one folder up to date: Sync cycles until the server has nothing more, carrying the
// folder's queued flag changes and deletions (at most 100 a request), applying each answer in
// one store job with the folder's new state. A rejected key starts the folder over from "0"
// (queued changes kept), and so does a MoreAvailable answer of a mail folder whose Adds are all
// stored already, beyond what was listed since the last start (the server lost its place; that
// answer is not applied); the stored items stay and are matched again by server id, and once
// the new listing has ended, those it did not name are removed (the server no longer has them;
// a listing cut short removes nothing, and items that came into the folder meanwhile stay). Too many
// fresh starts in one call fail with Server. The back-fill of a folder of any kind (from the
// key-0 exchange to the first answer without MoreAvailable) records in the store each request
// before it leaves and each MoreAvailable answer stored: a call that finds the request on its
// stored key sent and unanswered lists the folder again from "0", as the server may have moved
// past that key; a failure the server cannot have seen sends the key again. An outdated
// hierarchy frees the folder's lock and ends with a bring-up's result. Takes the folder's lock
// itself.
boost::asio::awaitable<model::Result<void>> sync_folder(std::shared_ptr<Engine> engine,
                                                        std::shared_ptr<AccountRuntime> rt,
                                                        std::int64_t folder_id);

// Whether the folder's back-fill stands on `key` (see sync_folder): an answer that handed it out
// said MoreAvailable, or a request with it left and no answer to it was stored. False for "",
// "0" and "-1". Blocks on the store.
model::Result<bool> backfill_under_way(store::Store& st, std::int64_t folder_id, const std::string& key);

// Bring-up, then every folder with a server id except outbox and tasks, in pass order. A folder
// failing with Auth or Network ends the pass with that error; any other failure is traced
// ("folder sync: {}") and the pass goes on. Ends `stopped` as soon as the account stops.
boost::asio::awaitable<StepOutcome> folder_sync_pass(std::shared_ptr<Engine> engine,
                                                     std::shared_ptr<AccountRuntime> rt);

// Advances the folder's trigger key ("eas_trigger:{id}") with Sync exchanges that throw their
// items away, at most 64.
boost::asio::awaitable<model::Result<void>> trigger_sync(std::shared_ptr<Engine> engine,
                                                         std::shared_ptr<AccountRuntime> rt,
                                                         std::string server_id, std::int64_t folder_id);

inline constexpr std::uint32_t kDefaultHeartbeat = 900;
// The protocol's upper bound for a heartbeat.
inline constexpr std::uint32_t kMaxHeartbeat = 3540;
// A stored or server-given heartbeat text: an optional "+" and decimal digits; absent,
// unreadable and 0 read as 900, larger than 3540 as 3540.
std::uint32_t read_heartbeat(std::optional<std::string_view> text);
std::uint32_t clamp_heartbeat(std::uint32_t seconds);

// What a Ping answer says: its Status (1 when absent), the changed folders of a status 2 (up to
// the first without an id), and the HeartbeatInterval and MaxFolders it gives.
struct PingReply {
  std::uint32_t status = 1;
  std::vector<std::string> changed;
  std::optional<std::uint32_t> heartbeat;
  std::uint32_t max_folders = 0;
};
PingReply read_ping_reply(const eas::Element& answer);

// The Ping request of one cycle.
eas::Element ping_request(std::uint32_t heartbeat, std::span<const PingRequestEntry> folders);

// One Ping cycle: chooses the watched folders (IMAP-carried ones only as triggers), parks one
// Ping (no permit held), then synchronises the folders it names; a push_wake counts as every
// watched folder changed. Ends `done` when the account stops meanwhile.
boost::asio::awaitable<StepOutcome> ping_loop(std::shared_ptr<Engine> engine, std::shared_ptr<AccountRuntime> rt);

}  // namespace morvane::engine
