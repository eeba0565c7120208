/*
 * Filters, converts and joins lists of stored records for the engine's operations. The functions
 * do not call one another and keep no state of their own; two of them update a list or set that
 * the caller passes by reference. Lists taken by value are edited in place or have their elements
 * moved out, so a caller that moves its list in saves copies.
 */
#include "record_utils.hpp"

namespace morvane::engine {

// Sources 4, 5, 6 with destinations 10, 11 add (4, 10) and (5, 11); the 6 is dropped. Pairs
// already in the list stay in front.
void extend_copyuid_pairs(std::vector<std::pair<std::uint32_t, std::uint32_t>>& pairs,
                          std::span<const std::uint32_t> source,
                          std::span<const std::uint32_t> destination) {
  const std::size_t n = std::min(source.size(), destination.size());
  pairs.reserve(pairs.size() + n);
  for (std::size_t i = 0; i < n; ++i) pairs.emplace_back(source[i], destination[i]);
}

std::vector<std::shared_ptr<store::Store>> collect_store_handles(
    std::vector<std::shared_ptr<store::Store>> stores, model::UnifiedView view) {
  const bool with_local = view != model::UnifiedView::AllInboxes;
  // Null handles go as well, tested first because the account id is read through the pointer.
  std::erase_if(stores, [&](const auto& s) { return !s || (s->account_id() == 0 && !with_local); });
  return stores;
}

std::vector<model::MessageAttachment> collect_content_parts(
    const std::vector<store::AttachmentRow>& rows) {
  std::vector<model::MessageAttachment> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    // Converting a negative size straight to unsigned would turn -1 into a huge number.
    out.push_back({r.id, r.name, r.mime, r.size < 0 ? 0 : static_cast<std::uint64_t>(r.size),
                   r.inline_, r.content_id});
  }
  return out;
}

std::vector<model::Account> collect_accounts_in_place(std::vector<store::AccountRow> rows) {
  std::vector<model::Account> out;
  out.reserve(rows.size());
  for (auto& r : rows) out.push_back(std::move(r.account));
  return out;
}

std::vector<model::Contact> take_contacts_window(std::vector<model::Contact> contacts,
                                                 std::uint32_t offset, std::uint32_t limit) {
  // Also keeps the iterator arithmetic below within the list.
  if (offset >= contacts.size()) return {};
  auto first = contacts.begin() + offset;
  // The limit is capped by what remains: with 10 contacts, offset 8 and limit 5, two are returned.
  auto last =
      first + std::min<std::size_t>(limit, static_cast<std::size_t>(contacts.end() - first));
  return std::vector<model::Contact>(std::make_move_iterator(first), std::make_move_iterator(last));
}

std::vector<ImapFolderPass> collect_imap_folders(const std::vector<store::FolderRow>& folders) {
  using model::FolderKind;
  std::vector<ImapFolderPass> out;
  for (const auto& f : folders) {
    if (!f.server_id) continue;
    int order;
    switch (f.kind) {
      case FolderKind::Inbox:
        order = 0;
        break;
      case FolderKind::Drafts:
      case FolderKind::Sent:
        order = 1;
        break;
      case FolderKind::Trash:
      case FolderKind::Junk:
      case FolderKind::User:
        order = 2;
        break;
      // This continues the loop over the folders, so `order` is always set when the push below is
      // reached.
      default:
        continue;  // outbox, calendar, contacts, tasks
    }
    out.push_back({f, order});
  }
  return out;
}

std::vector<std::int64_t> collect_gal_entries(const std::vector<model::Account>& accounts,
                                              std::string_view domain) {
  // Lower-cases A to Z by hand, so the result does not depend on the locale and other bytes stay
  // as they are.
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  };
  const std::string want = lower(domain);
  std::vector<std::int64_t> out;
  for (const auto& a : accounts) {
    auto at = a.email.rfind('@');
    if (at == std::string::npos) continue;
    if (lower(std::string_view(a.email).substr(at + 1)) == want) out.push_back(a.id);
  }
  return out;
}

// A missing list counts as empty, and texts found in both lists appear twice.
std::vector<std::string> concat_text_lists(const std::optional<std::vector<std::string>>& first,
                                           const std::optional<std::vector<std::string>>& second) {
  std::vector<std::string> out;
  if (first) out.insert(out.end(), first->begin(), first->end());
  if (second) out.insert(out.end(), second->begin(), second->end());
  return out;
}

// `seen` belongs to the caller and must be kept between the batches of one search. A batch of (1,
// 7), (1, 7), (2, 7) with an empty set keeps the first and third, as the same message id in
// another account is another message.
std::vector<model::MessageSummary> dedupe_search_results(
    std::vector<model::MessageSummary> batch,
    std::set<std::pair<std::int64_t, std::int64_t>>& seen) {
  std::erase_if(batch, [&](const model::MessageSummary& m) {
    // Inserting and testing are one step: `second` is false when the pair was already there.
    return !seen.emplace(m.account_id, m.id).second;
  });
  return batch;
}

// Returns a copy, so the result stays valid after `rows` is gone; empty when no row matches.
std::optional<store::AccountRow> find_item_for_account(const std::vector<store::AccountRow>& rows,
                                                       std::int64_t account_id) {
  for (const auto& r : rows) {
    if (r.account.id == account_id) return r;
  }
  return std::nullopt;
}

}  // namespace morvane::engine
