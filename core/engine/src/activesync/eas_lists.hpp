// The lists the ActiveSync side of the engine turns into one another: folder rows into a
// Ping's folder set, a Ping answer into folders to synchronise, a FolderSync answer into
// folder upserts, messages into MoveItems entries and the answer into outcomes, a Search answer
// into hits, and the order of a folder sync pass. Pure functions unless a comment says they
// read the store; results keep the order of their input.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/eas/folder.hpp"
#include "morvane/eas/wbxml.hpp"
#include "morvane/store/folders.hpp"
#include "morvane/store/store.hpp"

namespace morvane::engine {

// At most this many folders go into one Ping.
inline constexpr std::size_t kPingFolderLimit = 200;

struct PingFolder {
  std::string server_id;
  std::string_view klass;  // "Email", "Calendar" or "Contacts"
  std::int64_t folder_id = 0;
  friend bool operator==(const PingFolder&, const PingFolder&) = default;
};

// One Folder of the Ping request.
struct PingRequestEntry {
  std::string server_id;
  std::string_view klass;
  friend bool operator==(const PingRequestEntry&, const PingRequestEntry&) = default;
};

// The ids of the folders whose stored cursor says the IMAP channel carries them (reads each
// folder's sync state; a folder whose state cannot be read counts as not carried).
std::vector<std::int64_t> collect_imap_folder_ids(const std::vector<store::FolderRow>& folders,
                                                  store::Store& store);
// At most `limit` folders with a server id, except outbox and tasks, and except the
// IMAP-carried ones that have no working Ping trigger; the class by kind ("Calendar",
// "Contacts", else "Email").
std::vector<PingFolder> collect_ping_folder_classes(const std::vector<store::FolderRow>& folders,
                                                    std::span<const std::int64_t> imap_folder_ids,
                                                    std::span<const std::int64_t> trigger_folder_ids,
                                                    std::size_t limit);
std::vector<PingRequestEntry> build_ping_folders(std::span<const PingFolder> folders);
std::vector<std::string> collect_folder_server_ids(std::span<const PingFolder> folders);
// The Ping request's Folders element: Folder (Id, Class) per entry.
eas::Element ping_folders_element(std::span<const PingRequestEntry> entries);

// The texts of the children with that tag, in document order; children without text are
// passed over.
std::vector<std::string> collect_wbxml_children(const eas::Element& element, eas::Tag tag);
// The entries whose server id equals one of `server_ids`, in the order of `folders`.
std::vector<const PingFolder*> select_ping_folders(std::span<const PingFolder> folders,
                                                   std::span<const std::string> server_ids);

struct FolderUpsert {
  std::string server_id;
  std::string name;
  std::optional<std::string> parent_server_id;  // absent: the root
  std::optional<std::uint32_t> eas_type;
  model::FolderKind kind = model::FolderKind::User;
  friend bool operator==(const FolderUpsert&, const FolderUpsert&) = default;
};
// The added entries, then the updated ones; notes, journals, unknown and recipient-cache
// folders (types 10, 11, 16 to 19) are left out.
std::vector<FolderUpsert> collect_foldersync_changes(std::span<const eas::FolderEntry> added,
                                                     std::span<const eas::FolderEntry> updated);
// The store's upsert records of the same folders (the root parent as "0").
std::vector<store::FolderEntry> to_store_folder_entries(std::span<const FolderUpsert> folders);

// One message of a move, as the move operation lists it.
struct MoveMessage {
  std::string server_id;
  std::int64_t message_id = 0;
  std::int64_t folder_id = 0;
  std::string folder_server_id;
};
struct MoveEntry {
  std::string src_msg_id;
  std::string src_fld_id;
  friend bool operator==(const MoveEntry&, const MoveEntry&) = default;
};
// One Response of a MoveItems answer: moved (dst_msg_id present, status 3) or failed.
struct MoveOutcome {
  std::string src_msg_id;
  std::optional<std::string> dst_msg_id;
  std::uint32_t status = 0;
  friend bool operator==(const MoveOutcome&, const MoveOutcome&) = default;
};
std::vector<MoveEntry> collect_move_requests(std::span<const MoveMessage> messages);
// The MoveItems request: one Move (SrcMsgId, SrcFldId, DstFldId) per entry.
eas::Element move_items_element(std::span<const MoveEntry> entries, std::string_view dst_fld_id);
// Status 3 is moved, with the DstMsgId or, without one, the source id; any other status
// (a missing or unreadable one as 0) is failed.
std::vector<MoveOutcome> collect_moveitems_results(const eas::Element& answer);
// The source folder of each message, with repeats, then the destination when given.
std::vector<std::int64_t> collect_chained_ids(std::span<const MoveMessage> messages,
                                              std::optional<std::int64_t> destination);

struct SearchHit {
  eas::Element properties;  // a Search Properties element owning a copy of the Result's
  std::optional<std::string> long_id;
  std::optional<std::string> collection_id;
  friend bool operator==(const SearchHit&, const SearchHit&) = default;
};
// The Results of `parent` that carry Properties, in order (mail and directory answers alike).
std::vector<SearchHit> collect_search_results(const eas::Element& parent);

// The rank of a folder kind in a sync pass: inbox, sent, drafts, calendar, contacts, user,
// then trash, junk, outbox and tasks.
int folder_pass_rank(model::FolderKind kind);
// True when `a` is visited before `b`: lower rank first, then the lower folder id.
bool folder_pass_order(const store::FolderRow& a, const store::FolderRow& b);
// Sorts the folders into pass order (stable).
void sort_folder_pass(std::vector<store::FolderRow>& folders);

}  // namespace morvane::engine
