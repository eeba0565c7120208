// ImapChannel: the IMAP side of an account whose IMAP channel is enabled: how to reach and log
// in to its server, its two sessions (logged-in connections kept between uses, one for
// background synchronisation and one for what the user starts) and the mailbox paths of its
// folders. Shared by the account runtime and the jobs that use it.
//
// Threading: open_session suspends, never blocks; a slot has one holder at a time, waiters
// served in arrival order. The path cache has its own plain mutex.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "morvane/imap/client.hpp"
#include "morvane/model/error.hpp"
#include "morvane/runtime/async_mutex.hpp"

namespace morvane::engine {

enum class SessionKind { Sync, Operations };

// One session: the lock and, between holders, the logged-in client (with its capabilities and
// the mailbox it last selected) and when its last holder gave it back.
struct SessionSlot {
  runtime::AsyncMutex lock;
  std::optional<imap::ImapClient> client;
  std::chrono::steady_clock::time_point released{};
};

// The exclusive hold on a slot that holds a connected client. Releasing it (or dropping it)
// leaves the client for the next holder, unless the client's exchange was cut short (its
// holder was cancelled mid-command), in which case the slot is emptied.
class SessionGuard {
 public:
  SessionGuard(SessionSlot& slot, runtime::AsyncMutexGuard permit) : slot_(&slot), permit_(std::move(permit)) {}
  SessionGuard(SessionGuard&& o) noexcept : slot_(std::exchange(o.slot_, nullptr)), permit_(std::move(o.permit_)) {}
  SessionGuard& operator=(SessionGuard&& o) noexcept {
    if (this != &o) {
      release();
      slot_ = std::exchange(o.slot_, nullptr);
      permit_ = std::move(o.permit_);
    }
    return *this;
  }
  SessionGuard(const SessionGuard&) = delete;
  SessionGuard& operator=(const SessionGuard&) = delete;
  ~SessionGuard() { release(); }

  imap::ImapClient& client() { return *slot_->client; }
  imap::ImapClient* operator->() { return &*slot_->client; }

  // Empties the slot (closing the connection) and releases it; the next holder connects anew.
  void discard() {
    if (slot_) slot_->client.reset();
    release();
  }
  // Discards the session when `result` failed; gives it back either way.
  template <class R>
  R&& discard_on_error(R&& result) {
    if (!result) discard();
    return std::forward<R>(result);
  }
  void release() {
    if (!slot_) return;
    if (slot_->client && !slot_->client->usable()) slot_->client.reset();
    slot_->released = std::chrono::steady_clock::now();
    slot_ = nullptr;
    permit_ = {};
  }

 private:
  SessionSlot* slot_;
  runtime::AsyncMutexGuard permit_;
};

class ImapChannel {
 public:
  // Holds the password; nothing of the config is ever printed or traced.
  explicit ImapChannel(imap::ImapConnectConfig config) : config_(std::move(config)) {}
  ImapChannel(const ImapChannel&) = delete;
  ImapChannel& operator=(const ImapChannel&) = delete;

  const imap::ImapConnectConfig& config() const { return config_; }
  SessionSlot& slot(SessionKind kind) { return kind == SessionKind::Sync ? sync_session_ : op_session_; }

  // A kept session idle this long is checked with a NOOP before it is handed on: servers and
  // the network between end idle connections (dovecot and Cyrus after 30 minutes, NAT sooner).
  std::chrono::milliseconds idle_check_after() const { return idle_check_after_; }
  void set_idle_check_after(std::chrono::milliseconds d) { idle_check_after_ = d; }

  // The mailbox path cache, from folder id to path. The lock is held only for the lookup or
  // the change, so two callers may build one path at once; the later insert wins.
  std::optional<std::string> cached_mailbox(std::int64_t folder_id) const {
    std::lock_guard lock(paths_mutex_);
    auto it = mailbox_paths_.find(folder_id);
    if (it == mailbox_paths_.end()) return std::nullopt;
    return it->second;
  }
  void cache_mailbox(std::int64_t folder_id, std::string path) {
    std::lock_guard lock(paths_mutex_);
    mailbox_paths_.insert_or_assign(folder_id, std::move(path));
  }
  // After a SELECT answered NO [NONEXISTENT].
  void forget_mailbox(std::int64_t folder_id) {
    std::lock_guard lock(paths_mutex_);
    mailbox_paths_.erase(folder_id);
  }
  // After the folder tree changed.
  void clear_mailboxes() {
    std::lock_guard lock(paths_mutex_);
    mailbox_paths_.clear();
  }
  // The hierarchy delimiter the server reported (LIST "" ""), "/" until one did. Learning a
  // different one drops the paths built with the old one.
  std::string delimiter() const {
    std::lock_guard lock(paths_mutex_);
    return delimiter_.value_or("/");
  }
  bool knows_delimiter() const {
    std::lock_guard lock(paths_mutex_);
    return delimiter_.has_value();
  }
  void set_delimiter(std::string delimiter) {
    std::lock_guard lock(paths_mutex_);
    if (delimiter_.value_or("/") != delimiter) mailbox_paths_.clear();
    delimiter_ = std::move(delimiter);
  }

 private:
  imap::ImapConnectConfig config_;
  std::chrono::milliseconds idle_check_after_{60'000};
  SessionSlot sync_session_;
  SessionSlot op_session_;
  mutable std::mutex paths_mutex_;
  std::unordered_map<std::int64_t, std::string> mailbox_paths_;
  std::optional<std::string> delimiter_;
};

// Waits for the slot of `kind`; a kept client idle for idle_check_after() is first asked for
// a NOOP and dropped when that fails. When the slot is empty, connects and logs in
// (ImapClient::connect), leaving it empty on any failure. On a new connection, while the channel has not learned the
// hierarchy delimiter, asks for it (LIST "" ""; a failed LIST leaves it unknown). Gives the hold on a connected client, the opening's error,
// or {Cancelled, "cancelled"} when the caller stopped waiting for the slot.
boost::asio::awaitable<model::Result<SessionGuard>> open_session(ImapChannel& channel, SessionKind kind);

// The MESSAGES count of the mailbox (STATUS) through the Sync session; a failed STATUS
// discards the session.
boost::asio::awaitable<model::Result<std::uint32_t>> folder_status(ImapChannel& channel, std::string mailbox);

}  // namespace morvane::engine
