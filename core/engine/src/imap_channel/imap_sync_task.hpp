// The IMAP sync runner behind an account's IMAP sync task: which mail folders the IMAP channel
// carries (the switch rule), and passes over those folders (a STATUS probe for folders that
// look unchanged, sync_imap_folder with a back-fill budget of 1, then of 20 while back-fill is
// pending and nothing failed), with the events and the back-off of failing passes.
//
// Threading: a runner belongs to one task and is used from one coroutine at a time; store work
// goes to the background lane's blocking pool.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "morvane/backend/core_event.hpp"
#include "morvane/imap/client.hpp"
#include "morvane/model/mail.hpp"
#include "morvane/runtime/async_mutex.hpp"
#include "morvane/runtime/cancellation_token.hpp"
#include "morvane/store/folders.hpp"
#include "morvane/store/store.hpp"

#include "imap_channel/imap_channel.hpp"
#include "imap_channel/imap_sync.hpp"
#include "lanes/lanes.hpp"
#include "sync_lookups.hpp"

namespace morvane::engine {

// Pass order of a mail folder kind: inbox 0; drafts and sent 1; trash, junk and user 2; none
// for the kinds the channel never carries.
std::optional<int> imap_folder_priority(model::FolderKind kind);
// Whether a folder that ActiveSync has not started goes to IMAP: more messages than the
// threshold, or a sync window set and the folder neither drafts nor outbox.
bool should_switch_to_imap(model::FolderKind kind, std::uint32_t messages, std::uint32_t window_days,
                           std::uint32_t threshold);
// Nothing new on the server since the cursor: same UIDVALIDITY, no UID above high_uid, no
// higher mod-sequence.
bool folder_unchanged(const imap::MailboxStatus& status, const ImapCursor& cursor);

struct ImapRunnerDeps {
  std::int64_t account_id = 0;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<ImapChannel> channel;
  std::shared_ptr<Lanes> lanes;
  std::uint32_t switch_threshold = 5000;
  runtime::CancellationToken stop;
  std::function<void(backend::CoreEvent)> emit;
  std::function<std::shared_ptr<runtime::AsyncMutex>(std::int64_t)> folder_lock;
};

class ImapSyncRunner {
 public:
  explicit ImapSyncRunner(ImapRunnerDeps deps) : d_(std::move(deps)) {}

  struct PassResult {
    bool failed = false;   // some folder's synchronisation failed
    bool stopped = false;  // the stop token fired during the pass
    std::size_t folders = 0;  // the folders the channel carries
    std::size_t synced = 0;   // of those, the ones in step with their mailbox at the end
    std::size_t errors = 0;   // folder synchronisations that failed, over the pass's runs
    std::uint64_t items = 0;  // messages stored, new and back-filled
  };
  // One pass with the given sync window, ended (unless stopped) by one log line with the
  // account, the folders synced of all, the items, the errors and the time taken.
  boost::asio::awaitable<PassResult> pass(std::uint32_t window_days);
  // The wait after a pass: 60 s after a clean one (the back-off back to 5 s), else the
  // back-off, which then doubles up to 300 s.
  std::chrono::seconds next_delay(bool failed);

 private:
  struct Run {
    bool failed = false;
    bool backfill_pending = false;
    bool stopped = false;
    std::size_t synced = 0;
    std::size_t errors = 0;
    std::uint64_t items = 0;
  };
  boost::asio::awaitable<std::vector<std::int64_t>> imap_folders(std::uint32_t window_days);
  boost::asio::awaitable<bool> try_switch(const store::FolderRow& folder, std::uint32_t window_days);
  // None when the probe found the folder unchanged.
  boost::asio::awaitable<model::Result<std::optional<ImapSyncOutcome>>> sync_one(std::int64_t folder_id,
                                                                                store::SyncState& state,
                                                                                ImapCursor& cursor, bool probe,
                                                                                std::uint32_t window_days,
                                                                                std::uint32_t budget);
  boost::asio::awaitable<Run> run(const std::vector<std::int64_t>& folders, std::uint32_t window_days,
                                  std::uint32_t budget);
  ImapRunnerDeps d_;
  std::chrono::seconds backoff_{5};
  std::map<std::int64_t, std::uint32_t> backfill_window_;
};

}  // namespace morvane::engine
