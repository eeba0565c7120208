// The commands built on the exchange of EasClient: the endpoint probe of account adding,
// FolderSync and the Sync of one collection. Each is one asynchronous operation on a shared
// client; none stores anything.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvane/eas/client.hpp"
#include "morvane/eas/folder.hpp"
#include "morvane/eas/sync.hpp"

namespace morvane::eas {

// Splits at every ",", trims each piece of white space and drops empty pieces.
std::vector<std::string> split_header_values(std::string_view value);

// Tries the candidates in order with a copy of `config_template` each; the first that answers
// OPTIONS as an ActiveSync endpoint wins. Unauthorized stops at once; otherwise the first
// failure is returned when every candidate failed.
boost::asio::awaitable<EasResult<std::pair<std::string, EasServerInfo>>> probe_endpoint(
    std::vector<std::string> candidates, const EasConfig& config_template);

struct FolderSyncResult {
  std::string sync_key;  // empty when the answer carries none
  std::vector<FolderEntry> adds;
  std::vector<FolderEntry> updates;
  std::vector<std::string> deletes;
};

// A FolderSync answer: a Status other than 1 fails (142 to 144 as ProvisionRequired), else
// its key and its changes in document order.
EasResult<FolderSyncResult> read_folder_sync(const Element& answer);

boost::asio::awaitable<EasResult<FolderSyncResult>> folder_sync(std::shared_ptr<EasClient> client,
                                                                std::string sync_key);

// The answer a collection gives when the server had nothing to say.
SyncResponse unchanged_sync_response(const SyncRequest& request);

// The collection of a Sync answer to `request` (the last when there are several; an empty
// answer is the unchanged one); a Status other than 1, of the answer or of the collection, fails.
EasResult<SyncResponse> read_sync_answer(const std::optional<Element>& answer, const SyncRequest& request);

// One Sync exchange for one collection. An empty answer to a request on SyncKey "-1" that asks
// for changes and sends none is repeated up to twice, after 200 ms and 400 ms.
boost::asio::awaitable<EasResult<SyncResponse>> sync_collection(std::shared_ptr<EasClient> client,
                                                               const SyncRequest& request);

}  // namespace morvane::eas
