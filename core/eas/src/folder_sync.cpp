// FolderSync and the Sync exchange of one collection.
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "morvane/eas/commands.hpp"
#include "morvane/eas/tags.hpp"

namespace morvane::eas {

namespace asio = boost::asio;

namespace {

// Builds the FolderSync and Sync requests, sends them through the client and turns the answers
// into results or errors. Each coroutine leaves the decoding to a plain reader function that does
// no I/O. Both readers pass statuses through one check, where a missing status counts as success
// just like 1, and 142 to 144 become ProvisionRequired instead of a general status error. An
// absent answer is a protocol error for FolderSync, but for Sync it means that nothing changed.
EasResult<void> check_status(std::optional<std::uint32_t> status, std::string_view command) {
  if (!status || *status == 1) return {};
  if (*status == 142 || *status == 143 || *status == 144) {
    return eas_fail(EasError::ProvisionRequired{});
  }
  return eas_fail(EasError::status(command, *status));
}

}  // namespace

EasResult<FolderSyncResult> read_folder_sync(const Element& answer) {
  namespace f = tags::folder;
  if (auto s = check_status(answer.child_u32(f::Status), "FolderSync"); !s) {
    return eas_fail(std::move(s.error()));
  }
  FolderSyncResult result;
  // A missing key is not an error here: the caller gets an empty string and has to check for it.
  result.sync_key = answer.child_text(f::SyncKey).value_or("");
  if (const Element* changes = answer.child(f::Changes)) {
    for (const Node& n : changes->children) {
      const Element* e = n.element();
      // Skips nodes that hold no element and elements outside code page 7, so only that page's
      // entries are compared below.
      if (!e || e->page != 7) continue;
      if (e->is(f::Add)) {
        result.adds.push_back(FolderEntry::from_element(*e));
      } else if (e->is(f::Update)) {
        result.updates.push_back(FolderEntry::from_element(*e));
      } else if (e->is(f::Delete)) {
        result.deletes.push_back(e->child_text(f::ServerId).value_or(""));
      }
    }
  }
  return result;
}

asio::awaitable<EasResult<FolderSyncResult>> folder_sync(std::shared_ptr<EasClient> client,
                                                        std::string sync_key) {
  namespace f = tags::folder;
  Element request = Element(f::FolderSync).with(Element::leaf(f::SyncKey, sync_key));
  RequestOptions options;
  auto answer =
      co_await client->command_with_provisioning("FolderSync", std::move(request), std::move(options));
  if (!answer) co_return eas_fail(std::move(answer.error()));
  // Two layers are unwrapped: the outer one carries a failed command, the inner one is empty when
  // the command succeeded without a document.
  if (!*answer) co_return eas_fail(EasError::protocol("empty FolderSync response"));
  co_return read_folder_sync(**answer);
}

SyncResponse unchanged_sync_response(const SyncRequest& request) {
  SyncResponse r;
  r.collection_id = request.collection_id;
  // Echoing the request's key leaves the caller at the same sync position.
  r.sync_key = request.sync_key;
  return r;
}

EasResult<SyncResponse> read_sync_answer(const std::optional<Element>& answer, const SyncRequest& request) {
  namespace a = tags::airsync;
  std::vector<SyncResponse> collections;
  if (!answer) {
    collections.push_back(unchanged_sync_response(request));
  } else {
    const Element& root = *answer;
    // Checked before the collections, so a refusal without any collection reports its status and
    // not the protocol error below.
    if (auto s = check_status(root.child_u32(a::Status), "Sync"); !s) {
      return eas_fail(std::move(s.error()));
    }
    if (const Element* list = root.child(a::Collections)) {
      for (const Element* c : list->children_with(a::Collection)) {
        collections.push_back(SyncResponse::from_element(*c));
      }
    }
  }
  if (collections.empty()) {
    return eas_fail(EasError::protocol("Sync response has no collection"));
  }
  // If the answer holds several collections, the last one wins.
  SyncResponse response = std::move(collections.back());
  if (auto s = check_status(response.status, "Sync"); !s) return eas_fail(std::move(s.error()));
  return response;
}

// `request` is held by reference across every suspension, so the caller must keep it alive until
// the coroutine ends.
asio::awaitable<EasResult<SyncResponse>> sync_collection(std::shared_ptr<EasClient> client,
                                                        const SyncRequest& request) {
  namespace a = tags::airsync;
  auto delay = std::chrono::milliseconds(200);
  for (std::uint32_t attempt = 0;; ++attempt) {
    Element document =
        Element(a::Sync).with(Element(a::Collections).with(request.to_element()));
    RequestOptions options;
    auto answer =
        co_await client->command_with_provisioning("Sync", std::move(document), std::move(options));
    if (!answer) co_return eas_fail(std::move(answer.error()));

    auto read = read_sync_answer(*answer, request);
    if (!read) co_return eas_fail(std::move(read.error()));
    SyncResponse response = std::move(*read);

    // A server may stall a fresh key with empty answers; ask again a little later.
    const bool stalled = request.sync_key == "-1" && request.get_changes &&
                         request.commands.empty() && response.sync_key == "-1" &&
                         response.adds.empty() && !response.more_available;
    // At most three requests go out, with waits of 200 and 400 ms between them; a third stalled
    // answer is returned as it is.
    if (!stalled || attempt == 2) co_return response;
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
    delay *= 2;
  }
}

}  // namespace morvane::eas
