/*
 * Keeps a bounded cache as a list in order of use plus a map from each key to its list node. Both
 * change together under one mutex, so each key has exactly one node. Inserting and finding both
 * move the entry to the front, which leaves the next one to evict at the back.
 */
#include "morvane/commands/attachment_catalog.hpp"

namespace morvane::commands {

// A capacity of zero becomes one, so the entry just added is never the one evicted.
AttachmentCatalog::AttachmentCatalog(std::size_t capacity) : capacity_(capacity ? capacity : 1) {}

void AttachmentCatalog::put_locked(const Key& key, AttachmentRecord record) {
  if (auto it = index_.find(key); it != index_.end()) {
    it->second->second = std::move(record);
    // splice relinks the node without copying it, so the iterator held in index_ stays valid.
    order_.splice(order_.begin(), order_, it->second);
    return;
  }
  order_.emplace_front(key, std::move(record));
  index_.emplace(key, order_.begin());
  if (order_.size() > capacity_) {
    // The index goes first, because its key is read from the node about to be destroyed. With
    // capacity 2, adding A, B, then C drops A.
    index_.erase(order_.back().first);
    order_.pop_back();
  }
}

void AttachmentCatalog::put(std::int64_t account_id, std::int64_t message_id,
                            std::int64_t attachment_id, AttachmentRecord record) {
  std::lock_guard lock(mtx_);
  put_locked({account_id, message_id, attachment_id}, std::move(record));
}

void AttachmentCatalog::record(std::int64_t account_id, std::int64_t message_id,
                               const std::vector<model::MessageAttachment>& attachments) {
  std::lock_guard lock(mtx_);
  for (const auto& a : attachments)
    put_locked({account_id, message_id, a.id}, AttachmentRecord{a.name, a.mime});
}

std::optional<AttachmentRecord> AttachmentCatalog::find(std::int64_t account_id,
                                                        std::int64_t message_id,
                                                        std::int64_t attachment_id) {
  std::lock_guard lock(mtx_);
  auto it = index_.find({account_id, message_id, attachment_id});
  if (it == index_.end()) return std::nullopt;
  order_.splice(order_.begin(), order_, it->second);
  return it->second->second;
}

std::size_t AttachmentCatalog::size() const {
  std::lock_guard lock(mtx_);
  return order_.size();
}

}  // namespace morvane::commands
