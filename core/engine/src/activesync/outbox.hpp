// Sending queued mail over ActiveSync: the draft becomes a MIME file in the spool
// (data dir/"spool", 0700), the file is uploaded as the Mime of one SendMail, SmartReply or
// SmartForward, and the file is removed on every path. The outbox task walks the account's
// outbox, sends what is due, and retries with a growing delay what failed for a passing reason.
//
// A mail is never lost and never sent twice: the outbox row is claimed (`sending`) before the
// upload and removed, with its draft, only after the server's answer. Every attempt writes the
// same Message-ID and ClientId, from the send id the draft got when it was queued. A crash in
// between, or an answer that leaves open whether the server took the mail (none in time, a cut
// connection, a server failure, an answer that cannot be read), leaves the row `sending`; once
// the server has had time to finish, the task looks for a copy in Sent with that Message-ID
// (asking the IMAP server itself when IMAP carries Sent): found, the send is done; not found, it
// is sent again. One outbox task of an account runs at a time, across restarts of the account.
//
// Threading: the coroutines run on any lane's executor; the blocking steps go to the
// interactive lane's blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <atomic>
#include <expected>

#include <boost/asio/awaitable.hpp>

#include "morvane/eas/client.hpp"
#include "morvane/model/error.hpp"
#include "morvane/model/mail.hpp"
#include "morvane/runtime/async_mutex.hpp"
#include "morvane/store/drafts.hpp"

namespace morvane::engine {

class Engine;
class AccountRuntime;

struct SendMailCommand {};
struct SmartReplyCommand {
  std::string folder_id, item_id;
};
struct SmartForwardCommand {
  std::string folder_id, item_id;
  // The MIME is the whole message: the server adds nothing of the source (no attachments).
  bool replace_mime = false;
};
using ComposeCommand = std::variant<SendMailCommand, SmartReplyCommand, SmartForwardCommand>;

std::string_view command_name(const ComposeCommand& command);

// Nothing for a new mail; the answered or forwarded message and the verb to record on it.
struct SendReceipt {
  std::optional<std::pair<std::int64_t, model::LastVerb>> verb;
};

// A send that did not go through. `unconfirmed`: the request may have reached the server whole
// (eas::may_have_been_taken), so the server may have taken the mail and only Sent can tell.
struct SendFailure : model::AppError {
  SendFailure(model::AppError error, bool maybe_taken = false)  // NOLINT(google-explicit-constructor)
      : model::AppError(std::move(error)), unconfirmed(maybe_taken) {}
  bool unconfirmed = false;
};
template <class T>
using SendResult = std::expected<T, SendFailure>;

// The steady clock in milliseconds.
std::int64_t steady_now_ms();

// Who sends an account's outbox (Engine::outbox_owner): the running outbox task holds `lock`;
// `in_flight` is the draft whose upload is under way, 0 for none. When this process began each
// attempt, and when it began with the account, on the steady clock: retry and cancel by hand
// wait on it, whatever the wall clock does.
struct OutboxOwner {
  runtime::AsyncMutex lock;
  std::atomic<std::int64_t> in_flight{0};
  const std::int64_t created = steady_now_ms();
  void attempt_began(std::int64_t draft_id, std::int64_t at = steady_now_ms()) {
    std::lock_guard guard(began_mu_);
    began_[draft_id] = at;
  }
  std::optional<std::int64_t> began(std::int64_t draft_id) const {
    std::lock_guard guard(began_mu_);
    const auto it = began_.find(draft_id);
    return it == began_.end() ? std::nullopt : std::optional<std::int64_t>(it->second);
  }

 private:
  mutable std::mutex began_mu_;
  std::map<std::int64_t, std::int64_t> began_;
};

inline constexpr std::uint64_t kMaxEasMime = std::uint64_t{1} << 32;

// `base` (120 s), and 60 s more for every whole 50 MiB of the file.
inline constexpr std::chrono::milliseconds kSendTimeoutBase{120000};
std::chrono::milliseconds send_timeout(std::uint64_t file_length, std::chrono::milliseconds base = kSendTimeoutBase);

// The host of a generated Message-ID: after the first "://" (up to a second one), cut at ":"
// or "/"; "localhost" without "://".
std::string host_from_url(std::string_view url);

// Uploads a complete MIME file. {Invalid, "message larger than 4 GB cannot be sent over EAS"}
// for 4 GiB or more (nothing is sent); else the AppError of the EasError, unconfirmed when the
// request may have been taken. Neither writes nor removes the file; takes no permit.
boost::asio::awaitable<SendResult<void>> send_mime_file(std::shared_ptr<eas::EasClient> client,
                                                           ComposeCommand command, std::string client_id,
                                                           bool save_in_sent, std::filesystem::path path,
                                                           std::chrono::milliseconds timeout_base = kSendTimeoutBase);

// The spool folder of the engine's data directory, made 0700 when missing.
model::Result<std::filesystem::path> ensure_spool_dir(const std::filesystem::path& data_dir);

// Removes the account's spool files that a stopped process left behind; no task sends for it
// yet when this runs.
void remove_stale_spool_files(const std::filesystem::path& data_dir, std::int64_t account_id);

// Turns the draft into a MIME file in the spool and sends it (see the file comment).
boost::asio::awaitable<SendResult<SendReceipt>> send_outbox_item(std::shared_ptr<Engine> engine,
                                                                 std::shared_ptr<AccountRuntime> rt,
                                                                 std::int64_t draft_id);

// What the outbox task is built from; the defaults are the clocks and send_outbox_item.
struct OutboxDeps {
  // The wall clock (ms since the epoch) stamps rows; every wait is measured on the steady one.
  std::function<std::int64_t()> now_ms;
  std::function<std::int64_t()> steady_ms;
  std::function<boost::asio::awaitable<SendResult<SendReceipt>>(std::shared_ptr<Engine>,
                                                                std::shared_ptr<AccountRuntime>, std::int64_t)>
      send;
  // The removal after a send; the store's remove_sent_draft by default.
  std::function<model::Result<void>(std::int64_t)> remove_sent;
};

// Kept by the task between passes: drafts the server accepted whose removal failed (removed
// first in each pass and never sent again), and rows in `sending` that no attempt of this task
// is running (interrupted, or not confirmed by the server), with the moment to look in Sent, and
// rows in `retrying` with the moment they are due; both moments on the steady clock.
struct OutboxMemory {
  std::set<std::int64_t> sent_not_removed;
  std::map<std::int64_t, std::int64_t> interrupted;
  std::map<std::int64_t, std::int64_t> retry_due;
};

// The least time after the task first sees an interrupted send it looks for the copy in Sent:
// the server may still be handling what it received before the stop. A server relays a large mail
// and then files it in Sent, which on a busy server took longer than 10 s for 20 MiB. After an
// unconfirmed answer the wait is the entry's retry delay, at least this.
inline constexpr std::int64_t kInterruptedSettleMs = 30000;

// How long after the task first sees an interrupted send (wall clock `now`) it looks in Sent:
// what is left of the attempt's time-out since it began, at least kInterruptedSettleMs. A start
// not known, or later than `now`, waits the whole time-out.
std::int64_t settle_after_cut(std::optional<std::int64_t> sending_since, std::int64_t now,
                              std::chrono::milliseconds timeout);

// How long after its attempt began an entry the server has not confirmed may be retried or
// cancelled by hand (the mail may have gone); before that the outbox task settles it.
inline constexpr std::int64_t kManualSettleMs = 10 * 60 * 1000;

// The Message-ID of a MIME message's header block, without its angle brackets; none when the
// header is missing or empty.
std::optional<std::string> mime_message_id(std::string_view mime);

// Whether the account's Sent folder holds a message whose Message-ID has the send id as its local
// part. An IMAP-carried one is searched on the server (UID SEARCH HEADER Message-ID; a miss once
// more after a NOOP, so that a session that kept Sent selected is shown what was filed since). An
// ActiveSync one is synced first; then its messages without a known Message-ID, dated from an
// hour before the mail was queued and those nearest the attempt first, are read from their MIME
// source until the copy is found or none is left (what is read is kept). No Sent folder answers
// false.
boost::asio::awaitable<model::Result<bool>> find_sent_copy(std::shared_ptr<Engine> engine,
                                                           std::shared_ptr<AccountRuntime> rt,
                                                           store::OutboxSendKey key);

// One pass over the outbox; the wait before the next: 30 s after a store failure, else until
// the earliest retry or look in Sent (at least 1 s), else 600 s.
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
