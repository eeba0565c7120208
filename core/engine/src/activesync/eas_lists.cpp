/*
 * Converts stored rows into ActiveSync request elements and answers back into plain records,
 * keeping no state between calls. For a Ping, folder rows are filtered into PingFolder values,
 * from which the request entries and the server ids are derived; ids read out of an answer then
 * select from that same list. FolderSync entries pass through FolderUpsert on their way to store
 * records, and moves go from messages to entries to the request element. The last functions define
 * the order in which a sync pass visits folders.
 */
#include "activesync/eas_lists.hpp"

#include <algorithm>
#include <utility>

#include "morvane/eas/tags.hpp"

#include "sync_lookups.hpp"

namespace morvane::engine {
namespace {

namespace tags = eas::tags;
using model::FolderKind;

bool contains(std::span<const std::int64_t> ids, std::int64_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

std::vector<std::int64_t> collect_imap_folder_ids(const std::vector<store::FolderRow>& folders,
                                                  store::Store& store) {
  std::vector<std::int64_t> out;
  for (const auto& f : folders) {
    // One store query per folder, so the cost grows with the folder list.
    if (is_imap_folder(store, f.id)) out.push_back(f.id);
  }
  return out;
}

std::vector<PingFolder> collect_ping_folder_classes(const std::vector<store::FolderRow>& folders,
                                                    std::span<const std::int64_t> imap_folder_ids,
                                                    std::span<const std::int64_t> trigger_folder_ids,
                                                    std::size_t limit) {
  std::vector<PingFolder> out;
  for (const auto& f : folders) {
    // Checked before the filters, so skipped folders use up no room; once the limit is reached,
    // the order of the input decides which folders are left out.
    if (out.size() >= limit) break;
    // With IMAP ids {4, 7} and trigger ids {7}, folder 4 is skipped and folder 7 stays. A trigger
    // id that is not IMAP-carried changes nothing.
    if (contains(imap_folder_ids, f.id) && !contains(trigger_folder_ids, f.id)) continue;
    if (!f.server_id) continue;
    if (f.kind == FolderKind::Outbox || f.kind == FolderKind::Tasks) continue;
    std::string_view klass = f.kind == FolderKind::Calendar   ? "Calendar"
                             : f.kind == FolderKind::Contacts ? "Contacts"
                                                              : "Email";
    // The class is a view of a string literal, so it stays valid in copies that outlive this list.
    out.push_back({*f.server_id, klass, f.id});
  }
  return out;
}

std::vector<PingRequestEntry> build_ping_folders(std::span<const PingFolder> folders) {
  std::vector<PingRequestEntry> out;
  out.reserve(folders.size());
  for (const auto& f : folders) out.push_back({f.server_id, f.klass});
  return out;
}

std::vector<std::string> collect_folder_server_ids(std::span<const PingFolder> folders) {
  std::vector<std::string> out;
  out.reserve(folders.size());
  for (const auto& f : folders) out.push_back(f.server_id);
  return out;
}

eas::Element ping_folders_element(std::span<const PingRequestEntry> entries) {
  eas::Element list(tags::ping::Folders);
  for (const auto& e : entries) {
    list.push(eas::Element(tags::ping::Folder)
                  .with_text(tags::ping::Id, e.server_id)
                  .with_text(tags::ping::Class, e.klass));
  }
  return list;
}

std::vector<std::string> collect_wbxml_children(const eas::Element& element, eas::Tag tag) {
  std::vector<std::string> out;
  for (const eas::Element* child : element.children_with(tag)) {
    std::string text = child->text();
    if (text.empty()) continue;  // the folders named after it still count
    out.push_back(std::move(text));
  }
  return out;
}

// The pointers refer into the caller's array, which must outlive the result and not be reallocated
// meanwhile. Ids that match no folder are ignored, and an id given twice still selects its folder
// once.
std::vector<const PingFolder*> select_ping_folders(std::span<const PingFolder> folders,
                                                   std::span<const std::string> server_ids) {
  std::vector<const PingFolder*> out;
  for (const auto& f : folders) {
    if (std::find(server_ids.begin(), server_ids.end(), f.server_id) != server_ids.end()) {
      out.push_back(&f);
    }
  }
  return out;
}

// A folder present in both spans yields two records, the updated one later; nothing is merged
// here.
std::vector<FolderUpsert> collect_foldersync_changes(std::span<const eas::FolderEntry> added,
                                                     std::span<const eas::FolderEntry> updated) {
  std::vector<FolderUpsert> out;
  auto take = [&](std::span<const eas::FolderEntry> entries) {
    for (const auto& e : entries) {
      const std::uint32_t t = e.folder_type;
      if (t == 10 || t == 11 || (t >= 16 && t <= 19)) continue;
      FolderUpsert u;
      u.server_id = e.server_id;
      u.name = e.display_name;
      // A parent of "0" leaves the optional empty; to_store_folder_entries turns that back into
      // "0".
      if (e.parent_id != "0") u.parent_server_id = e.parent_id;
      u.eas_type = t;
      u.kind = e.kind();
      out.push_back(std::move(u));
    }
  };
  take(added);
  take(updated);
  return out;
}

std::vector<store::FolderEntry> to_store_folder_entries(std::span<const FolderUpsert> folders) {
  std::vector<store::FolderEntry> out;
  out.reserve(folders.size());
  for (const auto& f : folders) {
    store::FolderEntry e;
    e.server_id = f.server_id;
    e.name = f.name;
    e.parent_server_id = f.parent_server_id.value_or("0");
    // The store's field is signed, so the value is capped before the cast: 4294967295 becomes
    // 2147483647 instead of a negative number.
    if (f.eas_type) e.eas_type = static_cast<std::int32_t>(std::min<std::uint32_t>(*f.eas_type, INT32_MAX));
    e.kind = f.kind;
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<MoveEntry> collect_move_requests(std::span<const MoveMessage> messages) {
  std::vector<MoveEntry> out;
  out.reserve(messages.size());
  for (const auto& m : messages) out.push_back({m.server_id, m.folder_server_id});
  return out;
}

// All entries share one destination, while the source folder is taken from each entry, so a single
// request can gather messages from several folders.
eas::Element move_items_element(std::span<const MoveEntry> entries, std::string_view dst_fld_id) {
  eas::Element root(tags::move::MoveItems);
  for (const auto& e : entries) {
    root.push(eas::Element(tags::move::Move)
                  .with_text(tags::move::SrcMsgId, e.src_msg_id)
                  .with_text(tags::move::SrcFldId, e.src_fld_id)
                  .with_text(tags::move::DstFldId, dst_fld_id));
  }
  return root;
}

std::vector<MoveOutcome> collect_moveitems_results(const eas::Element& answer) {
  std::vector<MoveOutcome> out;
  for (const eas::Element* r : answer.children_with(tags::move::Response)) {
    MoveOutcome o;
    o.src_msg_id = r->child_text(tags::move::SrcMsgId).value_or("");
    o.status = r->child_u32(tags::move::Status).value_or(0);
    // The fallback keeps dst_msg_id present for a moved message, so its absence marks a failure.
    if (o.status == 3) o.dst_msg_id = r->child_text(tags::move::DstMsgId).value_or(o.src_msg_id);
    out.push_back(std::move(o));
  }
  return out;
}

// Repeats are kept, so two messages from folder 5 moved to 9 give {5, 5, 9}.
std::vector<std::int64_t> collect_chained_ids(std::span<const MoveMessage> messages,
                                              std::optional<std::int64_t> destination) {
  std::vector<std::int64_t> out;
  out.reserve(messages.size() + 1);
  for (const auto& m : messages) out.push_back(m.folder_id);
  if (destination) out.push_back(*destination);
  return out;
}

std::vector<SearchHit> collect_search_results(const eas::Element& parent) {
  std::vector<SearchHit> out;
  for (const eas::Element* r : parent.children_with(tags::search::Result)) {
    const eas::Element* props = r->child(tags::search::Properties);
    // A Result without Properties has no content to show, so it makes no hit.
    if (!props) continue;
    SearchHit hit;
    hit.properties = eas::Element(tags::search::Properties);
    hit.properties.children = props->children;  // nodes are values: a deep copy
    hit.long_id = r->child_text(tags::search::LongId);
    // Both ids are read from the Result itself, not from its Properties, and stay empty when the
    // server leaves them out.
    hit.collection_id = r->child_text(tags::airsync::CollectionId);
    out.push_back(std::move(hit));
  }
  return out;
}

int folder_pass_rank(FolderKind kind) {
  switch (kind) {
    case FolderKind::Inbox: return 0;
    case FolderKind::Sent: return 1;
    case FolderKind::Drafts: return 2;
    case FolderKind::Calendar: return 3;
    case FolderKind::Contacts: return 4;
    case FolderKind::User: return 5;
    // The remaining kinds share one rank, so among themselves they are ordered by folder id alone.
    default: return 6;
  }
}

// The id breaks ties, which makes the order independent of how the rows were read: User 1, Sent 2
// and Inbox 9 are visited as 9, 2, 1.
bool folder_pass_order(const store::FolderRow& a, const store::FolderRow& b) {
  const int ra = folder_pass_rank(a.kind), rb = folder_pass_rank(b.kind);
  if (ra != rb) return ra < rb;
  return a.id < b.id;
}

void sort_folder_pass(std::vector<store::FolderRow>& folders) {
  std::stable_sort(folders.begin(), folders.end(), folder_pass_order);
}

}  // namespace morvane::engine
