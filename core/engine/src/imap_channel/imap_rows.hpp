// The pieces that tie the store's folders and message rows to an IMAP mailbox: a fetched
// message as a message row, the attachment reference "imap:{section}:{encoding}", the mailbox
// path of a folder (cached on the account's channel) and the date form of UID SEARCH SINCE.
//
// Threading: fetch_item_to_message_row, parse_imap_ref, mailbox_path_in and imap_date are pure;
// mailbox_path and mailbox_for_folder read the store on one leased connection (call them from
// a blocking-pool thread).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "morvane/imap/client.hpp"
#include "morvane/model/error.hpp"
#include "morvane/store/folders.hpp"
#include "morvane/store/messages.hpp"
#include "morvane/store/store.hpp"

#include "imap_channel/imap_channel.hpp"
#include "sync_lookups.hpp"

namespace morvane::engine {

// Never fails: missing envelope parts give empty values, an unreadable date gives 0.
store::MessageUpsert fetch_item_to_message_row(const imap::FetchedMessage& message);

// (section, encoding) of "imap:{section}:{encoding}", split at the first ":" after the prefix;
// none for any other text.
std::optional<std::pair<std::string, std::string>> parse_imap_ref(std::string_view text);

// The mailbox path of `folder_id` among `folders`: the names from the root down joined by
// `delimiter`, a top-level inbox named "INBOX"; a parent that is not among them ends the walk.
// {Notfound, "folder"} when the folder is not among them.
model::Result<std::string> mailbox_path_in(std::span<const store::FolderRow> folders, std::int64_t folder_id,
                                           std::string_view delimiter = "/");
// The same over all folders of the store.
model::Result<std::string> mailbox_path(store::Store& store, std::int64_t folder_id,
                                        std::string_view delimiter = "/");
// mailbox_path with the channel's hierarchy delimiter, through the channel's cache; errors
// are not cached.
model::Result<std::string> mailbox_for_folder(ImapChannel& channel, store::Store& store, std::int64_t folder_id);

// "{day}-{Mon}-{year}" (UTC) of a time in seconds since the Unix epoch, e.g. "1-Jan-1970".
std::string imap_date(std::int64_t seconds);

}  // namespace morvane::engine
