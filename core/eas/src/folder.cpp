/*
 * Reads a folder entry from its element and sorts it into a kind, by its type number first and by
 * its name only when the number decides nothing.
 */
#include "morvane/eas/folder.hpp"

#include <array>
#include <string_view>

#include "morvane/eas/tags.hpp"
#include "text.hpp"

namespace morvane::eas {

// Absent texts leave the fields at their defaults. An absent or unreadable type becomes 1, which
// has no case in kind(), so the name decides.
FolderEntry FolderEntry::from_element(const Element& element) {
  namespace t = tags::folder;
  FolderEntry entry;
  if (auto v = element.child_text(t::ServerId)) entry.server_id = std::move(*v);
  if (auto v = element.child_text(t::ParentId)) entry.parent_id = std::move(*v);
  if (auto v = element.child_text(t::DisplayName)) entry.display_name = std::move(*v);
  entry.folder_type = element.child_u32(t::Type).value_or(1);
  return entry;
}

FolderKind FolderEntry::kind() const {
  switch (folder_type) {
    case 2: return FolderKind::Inbox;
    case 3: return FolderKind::Drafts;
    case 4: return FolderKind::Trash;
    case 5: return FolderKind::Sent;
    case 6: return FolderKind::Outbox;
    case 7: return FolderKind::Tasks;
    case 8: return FolderKind::Calendar;
    case 9: return FolderKind::Contacts;
    case 13: return FolderKind::Calendar;
    case 14: return FolderKind::Contacts;
    case 15: return FolderKind::Tasks;
    default: break;
  }
  static constexpr std::array<std::string_view, 5> kJunkNames = {
      "junk", "spam", "bulk mail", "junk email", "junk e-mail"};
  // Only top-level folders are matched, and on the whole name: "Junk E-Mail" under parent "0"
  // gives Junk, while "Spam 2" or a "Spam" inside another folder gives User.
  if (parent_id == "0") {
    const std::string lower = detail::ascii_lower(display_name);
    for (std::string_view name : kJunkNames) {
      if (lower == name) return FolderKind::Junk;
    }
  }
  return FolderKind::User;
}

}  // namespace morvane::eas
