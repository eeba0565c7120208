// Changing stored mail on the server and searching the servers: moving messages between the
// folders of one account (MoveItems, or UID MOVE / COPY per source folder), one account's
// server search (ActiveSync Search against the mailbox, or UID SEARCH in an IMAP folder), the
// task that merges the local and the server results of one search, and the pure pieces of
// their requests.
//
// Threading: the coroutines run on the caller's executor and read the store on the calling
// thread (short single reads and writer jobs); the pure functions may be called anywhere.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/eas/error.hpp"
#include "morvane/eas/wbxml.hpp"
#include "morvane/imap/formats.hpp"
#include "morvane/model/error.hpp"
#include "morvane/model/mail.hpp"
#include "morvane/model/requests.hpp"
#include "morvane/runtime/cancellation_token.hpp"
#include "morvane/runtime/channel.hpp"
#include "morvane/store/stores.hpp"

#include "lanes/account_runtime.hpp"

namespace morvane::engine {

class Engine;

// Moves the messages into the target folder of the same account: the server first, then the
// store, then one folder_changed per source folder and the target. Each source folder goes by
// its own road (its IMAP mailbox when the IMAP channel carries it, else one MoveItems for all
// such messages); a message whose source and target are carried by different roads is moved on
// the source's road and its row removed, so the target's own synchronisation brings it back
// with an id of the target's road.
boost::asio::awaitable<model::Result<void>> move_messages(Engine& engine, std::shared_ptr<AccountRuntime> rt,
                                                          std::vector<std::int64_t> ids, std::int64_t target);

// The query's limit clamped to 10..100.
std::uint32_t server_search_limit(std::uint32_t limit);
// The Search request against the "Mailbox" store for the first `n` hits.
eas::Element mailbox_search_request(std::string_view text, std::optional<std::string> collection_id,
                                    std::uint32_t n);
// The UID SEARCH command for the text: control characters, double quotes and backslashes
// removed, the rest one string argument after "CHARSET UTF-8 TEXT".
imap::CommandText imap_search_command(std::string_view text);

// The Store of a Search answer; a Status other than 1 (of the answer or of the Store) or a
// missing Store fails.
eas::EasResult<const eas::Element*> read_search_store(const eas::Element& answer);

// Where a Search hit lives: its folder's server id (the CollectionId, else the LongId's part
// before the first "+") and its server id (the part after it). None without a "+".
struct SearchHitPlace {
  std::string collection_id;
  std::string server_id;
  friend bool operator==(const SearchHitPlace&, const SearchHitPlace&) = default;
};
std::optional<SearchHitPlace> search_hit_place(const std::optional<std::string>& long_id,
                                               const std::optional<std::string>& collection_id);

// One account's server search: the IMAP folder's UID SEARCH when the query names a folder the
// IMAP channel carries, else the ActiveSync Search (hits not stored yet are stored, except in
// folders the IMAP channel carries, whose ids are UIDs).
boost::asio::awaitable<model::Result<std::vector<model::MessageSummary>>> server_search(
    Engine& engine, std::shared_ptr<AccountRuntime> rt, model::SearchQuery query);

using ServerSearchFn = std::function<boost::asio::awaitable<model::Result<std::vector<model::MessageSummary>>>(
    std::shared_ptr<AccountRuntime>, model::SearchQuery)>;

// Passes the local batches on (done cleared), then searches each account's server in turn and
// sends the hits not delivered yet, then one empty final batch (source server, done). Ends
// without the final batch when `token` fires or the receiver is gone.
boost::asio::awaitable<void> server_search_task(runtime::CancellationToken token, store::SearchStream local,
                                                runtime::ChannelSender<model::SearchBatch> out,
                                                std::vector<std::shared_ptr<AccountRuntime>> runtimes,
                                                model::SearchQuery query, ServerSearchFn search);

// The GAL Search for one address's picture (at most 256 KiB, one picture).
eas::Element gal_photo_request(std::string_view address);

}  // namespace morvane::engine
