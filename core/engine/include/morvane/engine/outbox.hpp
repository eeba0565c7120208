// Sending queued mail over ActiveSync: the draft becomes a MIME file in the spool
// (data dir/"spool", 0700), the file is uploaded as the Mime of one SendMail, SmartReply or
// SmartForward, and the file is removed on every path. The outbox task walks the account's
// outbox, sends what is due, and retries with a growing delay what failed for a passing reason.
//
// A mail is never lost: the outbox row is claimed (`sending`) before the upload and removed,
// with its draft, only after the server's answer; a crash in between leaves it `sending`, which
// the store turns back into `retrying` when it opens. The mail is then sent at most once more.
//
// Threading: the coroutines run on any lane's executor; the blocking steps go to the
// interactive lane's blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "morvane/eas/client.hpp"
#include "morvane/model/error.hpp"
#include "morvane/model/mail.hpp"

namespace morvane::engine {

class Engine;
class AccountRuntime;

struct SendMailCommand {};
struct SmartReplyCommand {
  std::string folder_id, item_id;
};
struct SmartForwardCommand {
  std::string folder_id, item_id;
};
using ComposeCommand = std::variant<SendMailCommand, SmartReplyCommand, SmartForwardCommand>;

std::string_view command_name(const ComposeCommand& command);

// Nothing for a new mail; the answered or forwarded message and the verb to record on it.
struct SendReceipt {
  std::optional<std::pair<std::int64_t, model::LastVerb>> verb;
};

inline constexpr std::uint64_t kMaxEasMime = std::uint64_t{1} << 32;

// 120 s, and 60 s more for every whole 50 MiB of the file.
std::chrono::milliseconds send_timeout(std::uint64_t file_length);

// The host of a generated Message-ID: after the first "://" (up to a second one), cut at ":"
// or "/"; "localhost" without "://".
std::string host_from_url(std::string_view url);

// Uploads a complete MIME file. {Invalid, "message larger than 4 GB cannot be sent over EAS"}
// for 4 GiB or more (nothing is sent); else the AppError of the EasError. Neither writes nor
// removes the file; takes no permit.
boost::asio::awaitable<model::Result<void>> send_mime_file(std::shared_ptr<eas::EasClient> client,
                                                           ComposeCommand command, std::string client_id,
                                                           bool save_in_sent, std::filesystem::path path);

// The spool folder of the engine's data directory, made 0700 when missing.
model::Result<std::filesystem::path> ensure_spool_dir(const std::filesystem::path& data_dir);

// Removes the account's spool files that a stopped process left behind; no task sends for it
// yet when this runs.
void remove_stale_spool_files(const std::filesystem::path& data_dir, std::int64_t account_id);

// Turns the draft into a MIME file in the spool and sends it (see the file comment).
boost::asio::awaitable<model::Result<SendReceipt>> send_outbox_item(std::shared_ptr<Engine> engine,
                                                                    std::shared_ptr<AccountRuntime> rt,
                                                                    std::int64_t draft_id);

// What the outbox task is built from; the defaults are the wall clock and send_outbox_item.
struct OutboxDeps {
  std::function<std::int64_t()> now_ms;
  std::function<boost::asio::awaitable<model::Result<SendReceipt>>(std::shared_ptr<Engine>,
                                                                   std::shared_ptr<AccountRuntime>, std::int64_t)>
      send;
  // The removal after a send; the store's remove_sent_draft by default.
  std::function<model::Result<void>(std::int64_t)> remove_sent;
};

// Kept by the task between passes: drafts the server accepted whose removal failed. They are
// removed first in each pass and never sent again.
struct OutboxMemory {
  std::set<std::int64_t> sent_not_removed;
};

// One pass over the outbox; the wait before the next: 30 s after a store failure, else until
// the earliest retry (at least 1 s), else 600 s.
boost::asio::awaitable<std::chrono::milliseconds> outbox_pass(std::shared_ptr<Engine> engine,
                                                              std::shared_ptr<AccountRuntime> rt,
                                                              const OutboxDeps& deps, OutboxMemory& memory);

// The retry moment after a passing failure of an entry with `attempts` earlier attempts.
std::int64_t next_retry_at(std::int64_t now, std::uint32_t attempts);
// Final: Notfound, Invalid, or Server with "status" in the text.
bool is_final_send_failure(const model::AppError& e);

boost::asio::awaitable<void> run_outbox_task(std::shared_ptr<Engine> engine, std::shared_ptr<AccountRuntime> rt,
                                             OutboxDeps deps);

}  // namespace morvane::engine
