// Writing a calendar or contact change to the server first: the item's Sync commands go out in
// one Sync exchange of the item's folder, under the folder's lock and on its stored SyncKey, so
// a push and a folder synchronisation never overlap and every exchange continues from the key
// the one before stored. The answer's new key, and any server changes it carries, are stored
// in one job before the responses are judged.
//
// Locks, in order: the folder's lock (held for the whole push), one request permit (held for
// the exchange only). Coroutine for any lane; store work goes to the background blocking pool.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "morvane/eas/sync.hpp"
#include "morvane/model/error.hpp"

namespace morvane::engine {

class Engine;
class AccountRuntime;

// The server id the server gave to the first Add (none when it gave none, or for changes and
// deletions). A folder whose key is empty, "0" or "-1", or whose back-fill is under way
// (backfill_under_way), is synchronised first; a key still empty or "0" after that fails with
// {Server, "the folder could not be synchronised"} and nothing is sent ("-1" is SOGo's key of
// an empty folder).
// {Invalid, "local folder"} for a folder without a server id; {Server, "the server rejected the
// item (status N)"} for the first Add refused, "... the change (status N)" for the first refused
// change or deletion.
boost::asio::awaitable<model::Result<std::optional<std::string>>> push_item_change(
    std::shared_ptr<Engine> engine, std::shared_ptr<AccountRuntime> rt, std::int64_t folder_id,
    std::vector<eas::SyncCommand> commands);

}  // namespace morvane::engine
