// The work items the Backend operations hand to a lane through Lanes::run: the store jobs
// (list page, message detail, draft save), the body fetches (IMAP and ActiveSync) and the two
// attachment downloads. Each is a coroutine that owns its inputs (copies and shared handles), so
// an abandoned job unwinds without touching its caller's frame.
//
//   auto page = co_await lanes.run(lane::interactive, std::nullopt,
//                                  page_job(lanes_handle, store, folder, sort, offset, limit));
//
// Store work runs on the blocking pool of the lane the job runs on (run_store), never on a run
// time's worker thread. The downloads write only into files they created themselves (O_EXCL,
// O_NOFOLLOW) and remove them on every failure and when abandoned.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "morvane/backend/core_event.hpp"
#include "morvane/eas/error.hpp"
#include "morvane/eas/wbxml.hpp"
#include "morvane/model/error.hpp"
#include "morvane/model/mail.hpp"
#include "morvane/model/requests.hpp"
#include "morvane/runtime/run_blocking.hpp"
#include "morvane/store/message_content.hpp"
#include "morvane/store/store.hpp"

#include "imap_channel/imap_channel.hpp"
#include "imap_channel/imap_fetch.hpp"
#include "lanes/account_runtime.hpp"
#include "lanes/lanes.hpp"

namespace morvane::engine {

// The Properties of an ItemOperations Fetch answer; an empty answer, a Status other than 1 (of
// the answer or of the Fetch) and a missing Fetch or Properties fail.
eas::EasResult<eas::Element> read_fetched_properties(const std::optional<eas::Element>& answer);

// Runs blocking `f` on the blocking pool of `lane` and resumes with its value.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_store(Lanes& lanes, LaneId lane, F f) {
  co_return co_await runtime::run_blocking(lanes.runtime(lane).blocking(), std::move(f));
}

// Where progress events go (the engine's broadcast); may be empty.
using EmitFn = std::function<void(backend::CoreEvent)>;

// The store jobs (interactive lane).
boost::asio::awaitable<model::Result<model::Page<model::MessageSummary>>> page_job(
    std::shared_ptr<Lanes> lanes, std::shared_ptr<store::Store> store, std::int64_t folder_id, model::Sort sort,
    std::uint32_t offset, std::uint32_t limit);
boost::asio::awaitable<model::Result<store::MessageDetail>> message_detail_job(std::shared_ptr<Lanes> lanes,
                                                                               std::shared_ptr<store::Store> store,
                                                                               std::int64_t message_id);
boost::asio::awaitable<model::Result<model::DraftSaveResult>> save_draft_job(std::shared_ptr<Lanes> lanes,
                                                                             std::shared_ptr<store::Store> store,
                                                                             model::Draft draft);

// fetch_message_body over the account's channel (fetch lane).
boost::asio::awaitable<model::Result<FetchedBody>> imap_part_job(std::shared_ptr<ImapChannel> channel,
                                                                 std::shared_ptr<store::Store> store,
                                                                 std::int64_t folder_id, std::uint32_t uid);

// What fetch_body_eas asks for: a message of a synchronised folder, or a search result.
struct FetchItem {
  std::string collection_id;
  std::string server_id;
};
struct FetchLongId {
  std::string long_id;
};
using FetchTarget = std::variant<FetchItem, FetchLongId>;

// The ItemOperations Fetch document of fetch_body_eas.
eas::Element body_fetch_request(const FetchTarget& target, std::uint8_t body_type);

// ItemOperations Fetch of one item's body under one of the account's server-request permits;
// gives the Properties element of the answer.
boost::asio::awaitable<model::Result<eas::Element>> fetch_body_eas(std::shared_ptr<AccountRuntime> rt,
                                                                   FetchTarget target, std::uint8_t body_type);

// True for an IMAP body section number: digits, dot-separated ("1", "2.1.3").
bool valid_part_section(std::string_view section);

// Downloads an ActiveSync attachment into `target` (which must not exist) under one of the
// account's server-request permits; fetch_progress events carry `request_id`. Gives the byte
// count; on failure or abandonment nothing is left at `target`. With `most`, a larger content
// is refused.
boost::asio::awaitable<model::Result<std::uint64_t>> attachment_fetch_job(
    std::shared_ptr<AccountRuntime> rt, std::string file_reference, std::filesystem::path target,
    std::uint64_t request_id, EmitFn emit, std::optional<std::uint64_t> most = std::nullopt);

// Streams part `section` of message `uid` of the folder, decoded from `encoding`, into a new
// file at `target` (created O_EXCL | O_NOFOLLOW, 0600; its folder must exist) through a 1 MiB
// buffer; fetch_progress {request_id, literal bytes so far, 0} after each chunk. Gives the
// decoded byte count. A section that is not valid_part_section is Invalid before anything is
// sent. On failure or abandonment the file is removed. With `most`, a part that decodes to more
// bytes fails as soon as it passes them.
boost::asio::awaitable<model::Result<std::uint64_t>> download_part_imap(
    std::filesystem::path target, std::shared_ptr<ImapChannel> channel, std::shared_ptr<store::Store> store,
    std::int64_t folder_id, std::uint32_t uid, std::string section, std::string encoding, std::uint64_t request_id,
    EmitFn emit, std::optional<std::uint64_t> most = std::nullopt);

// One part of a download_parts_imap: its section, encoding, new file and most bytes.
struct PartDownload {
  std::string section;
  std::string encoding;
  std::filesystem::path target;
  std::optional<std::uint64_t> most;
};

// Several parts of message `uid` in one command, each into its own file as download_part_imap
// writes one, but with no progress events and without syncing the files (they are copied into
// the blob cache and removed). Gives each part's decoded byte count, or none for a part the
// server did not send (its file is removed). Any failure fails all of them.
boost::asio::awaitable<model::Result<std::vector<std::optional<std::uint64_t>>>> download_parts_imap(
    std::vector<PartDownload> parts, std::shared_ptr<ImapChannel> channel, std::shared_ptr<store::Store> store,
    std::int64_t folder_id, std::uint32_t uid);

}  // namespace morvane::engine
