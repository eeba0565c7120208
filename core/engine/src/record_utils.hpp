// Small list utilities of the engine's operations: each copies, filters or regroups records
// with one decision of its own. Pure functions; safe anywhere.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "morvane/model/account.hpp"
#include "morvane/model/contact.hpp"
#include "morvane/model/mail.hpp"
#include "morvane/model/requests.hpp"
#include "morvane/store/folders.hpp"
#include "morvane/store/reads.hpp"
#include "morvane/store/store.hpp"

namespace morvane::engine {

// Appends the COPYUID answer's (old, new) UID pairs position by position; the shorter list
// decides how many.
void extend_copyuid_pairs(std::vector<std::pair<std::uint32_t, std::uint32_t>>& pairs,
                          std::span<const std::uint32_t> source,
                          std::span<const std::uint32_t> destination);

// The stores a unified page reads: every account's, and the Local Folders store (id 0) too
// unless the view is the unified inbox.
std::vector<std::shared_ptr<store::Store>> collect_store_handles(
    std::vector<std::shared_ptr<store::Store>> stores, model::UnifiedView view);

// A message's stored attachment rows as the records the front-end gets, in order (the file
// reference and the cached path stay behind; a negative size reads as 0).
std::vector<model::MessageAttachment> collect_content_parts(
    const std::vector<store::AttachmentRow>& rows);

// The stored account rows as accounts, in order.
std::vector<model::Account> collect_accounts_in_place(std::vector<store::AccountRow> rows);

// Skips `offset` contacts and keeps at most `limit` of the rest, in order.
std::vector<model::Contact> take_contacts_window(std::vector<model::Contact> contacts,
                                                 std::uint32_t offset, std::uint32_t limit);

// Removes from `queue` every entry equal to one in `sent`, keeping the order of the rest.
template <class Op>
void retain_pending_ops(std::vector<Op>& queue, std::span<const Op> sent) {
  std::erase_if(
      queue, [&](const Op& op) { return std::find(sent.begin(), sent.end(), op) != sent.end(); });
}

// Each store handle with an empty value beside it, in order.
template <class T>
std::vector<std::pair<std::shared_ptr<store::Store>, std::optional<T>>> pair_store_handles(
    std::vector<std::shared_ptr<store::Store>> stores) {
  std::vector<std::pair<std::shared_ptr<store::Store>, std::optional<T>>> out;
  out.reserve(stores.size());
  for (auto& s : stores) out.emplace_back(std::move(s), std::nullopt);
  return out;
}

struct ImapFolderPass {
  store::FolderRow folder;
  int order = 0;  // 0 the inbox, 1 drafts and sent, 2 trash, junk and user folders
  friend bool operator==(const ImapFolderPass&, const ImapFolderPass&) = default;
};
// The mail folders with a server id, each with its pass order, in the given order; outbox,
// calendar, contacts and tasks folders are left out.
std::vector<ImapFolderPass> collect_imap_folders(const std::vector<store::FolderRow>& folders);

// The ids of the accounts whose address's domain (after the last "@", ASCII letters
// lower-cased) is `domain` exactly.
std::vector<std::int64_t> collect_gal_entries(const std::vector<model::Account>& accounts,
                                              std::string_view domain);

// The texts of both lists, the first's then the second's.
std::vector<std::string> concat_text_lists(const std::optional<std::vector<std::string>>& first,
                                           const std::optional<std::vector<std::string>>& second);

// Keeps the results whose (account id, message id) has not been seen in this search, and
// records them; the rest keep their order.
std::vector<model::MessageSummary> dedupe_search_results(
    std::vector<model::MessageSummary> batch,
    std::set<std::pair<std::int64_t, std::int64_t>>& seen);

// The first stored account row with the id.
std::optional<store::AccountRow> find_item_for_account(const std::vector<store::AccountRow>& rows,
                                                       std::int64_t account_id);

}  // namespace morvane::engine
