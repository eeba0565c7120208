// The body and part downloads of an IMAP message on the account's Operations session: the
// message's structure (BODYSTRUCTURE), then its HTML and plain-text parts streamed through the
// transfer decoder into a sink and decoded to text.
//
// Threading: coroutines on the caller's executor; each holds the Operations session only for
// its own exchange. mailbox_for_folder reads the store once per folder (then the cache).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "morvane/imap/client.hpp"
#include "morvane/imap/mime.hpp"
#include "morvane/model/error.hpp"
#include "morvane/store/store.hpp"

#include "imap_channel/imap_channel.hpp"

namespace morvane::engine {

// Where a part's decoded bytes go.
using ByteSink = imap::PartWriter;

// A growable in-memory sink that keeps at most `cap` bytes; what comes after is read and
// dropped (so the session stays in step) and the sink is marked truncated.
class MemorySink final : public ByteSink {
 public:
  explicit MemorySink(std::size_t cap) : cap_(cap) {}
  model::Result<void> write(std::string_view bytes) override;
  model::Result<void> flush() override { return {}; }
  const std::string& bytes() const { return bytes_; }
  bool truncated() const { return truncated_; }

 private:
  std::size_t cap_;
  std::string bytes_;
  bool truncated_ = false;
};

// The most of one body part kept in memory.
inline constexpr std::size_t kMaxBodyPartBytes = 32u * 1024 * 1024;

struct FetchedBody {
  std::optional<std::string> html;
  std::optional<std::string> text;
  bool html_truncated = false;
  bool text_truncated = false;
};

// Selects `mailbox` read-write unless the client already has it so; a SELECT answered
// NO [NONEXISTENT] drops the folder's cached path.
boost::asio::awaitable<model::Result<void>> select_for_folder(ImapChannel& channel, imap::ImapClient& client,
                                                              std::int64_t folder_id, std::string mailbox);

// The Operations session with the folder's mailbox selected read-write; a failed select
// discards the session.
boost::asio::awaitable<model::Result<SessionGuard>> open_folder_session(ImapChannel& channel, store::Store& store,
                                                                        std::int64_t folder_id);

// The leaf parts of message `uid`; {Notfound, "message not on the server"} when no FETCH line
// for that UID carries a BODYSTRUCTURE.
boost::asio::awaitable<model::Result<std::vector<imap::MimePart>>> fetch_structure(imap::ImapClient& client,
                                                                                   std::uint32_t uid);

// The HTML part and the plain-text part (the first of each type that is not an attachment),
// each charset-decoded. A failed part fails the whole; no partial result.
boost::asio::awaitable<model::Result<FetchedBody>> fetch_message_body(ImapChannel& channel, store::Store& store,
                                                                      std::int64_t folder_id, std::uint32_t uid);

// Streams one part of message `uid` into `sink`; gives the decoded byte count. On failure the
// sink may hold part of it; its owner disposes of that. Any error discards the session.
boost::asio::awaitable<model::Result<std::uint64_t>> fetch_part(ImapChannel& channel, store::Store& store,
                                                                std::int64_t folder_id, std::uint32_t uid,
                                                                imap::MimePart part, ByteSink& sink,
                                                                std::function<void(std::uint64_t)> progress);

// Several parts of `uid` in one command on the folder's operations session (ImapClient::fetch_parts).
boost::asio::awaitable<model::Result<std::vector<std::optional<std::uint64_t>>>> fetch_parts(
    ImapChannel& channel, store::Store& store, std::int64_t folder_id, std::uint32_t uid,
    std::vector<imap::ImapClient::PartRequest> parts);

}  // namespace morvane::engine
