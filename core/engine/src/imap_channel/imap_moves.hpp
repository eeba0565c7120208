// The user's changes to messages of an IMAP folder carried to the server on the Operations
// session: moves (UID MOVE, else UID COPY, \Deleted and UID EXPUNGE of exactly those UIDs),
// deletions and flag changes.
//
// Threading: coroutines on the caller's executor; the caller holds the session with the
// folder's mailbox selected and discards it when an operation fails.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvane/imap/client.hpp"
#include "morvane/model/error.hpp"

namespace morvane::engine {

using UidPair = std::pair<std::uint32_t, std::uint32_t>;  // (source UID, destination UID)

// Longest UID set text put in one command, so that command lines stay under 8,192 octets.
inline constexpr std::size_t kMaxUidSetText = 7000;

// The UIDs in decimal joined with "," in the given order, cut into pieces of at most
// `max_text` characters (order kept; a piece holds at least one UID).
std::vector<std::string> uid_set_texts(std::span<const std::uint32_t> uids, std::size_t max_text = kMaxUidSetText);
// A set text ("7,3,12") cut the same way at its commas.
std::vector<std::string> split_uid_set_text(std::string_view set, std::size_t max_text = kMaxUidSetText);

// The UIDs of a set such as "304,319:320" in the order written (a range low to high), at most
// `limit` of them.
std::vector<std::uint32_t> ordered_uids(std::string_view set, std::size_t limit);
// The pairs of every "[COPYUID {validity} {source} {destination}]" code in the lines, in
// order; a code with another number of tokens gives none.
std::vector<UidPair> copyuid_pairs(std::span<const std::string> lines);

// The error of a server that cannot expunge single messages (no UIDPLUS).
model::AppError no_uid_expunge();

boost::asio::awaitable<model::Result<std::vector<UidPair>>> move_uids(imap::ImapClient& client,
                                                                       std::vector<std::uint32_t> uids,
                                                                       std::string destination);
// Which of `uids` the selected mailbox still holds (UID SEARCH UID), in the order given.
boost::asio::awaitable<model::Result<std::vector<std::uint32_t>>> uids_still_present(imap::ImapClient& client,
                                                                                     std::vector<std::uint32_t> uids);
boost::asio::awaitable<model::Result<void>> expunge_uids(imap::ImapClient& client, std::vector<std::uint32_t> uids);
boost::asio::awaitable<model::Result<void>> store_uid_flags(imap::ImapClient& client, std::string uid_set, bool add,
                                                            std::vector<std::string> flags);

}  // namespace morvane::engine
