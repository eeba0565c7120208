// AttachmentCatalog: the name and MIME type of every attachment of the messages the windows
// were shown (recorded by message_get), so that later commands judge an attachment by what the
// mail called it rather than by the name of the file that caches it. Bounded: when full, the
// entry used least recently goes first. Safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "morvane/model/mail.hpp"

namespace morvane::commands {

struct AttachmentRecord {
  std::string name;
  std::string mime;
  friend bool operator==(const AttachmentRecord&, const AttachmentRecord&) = default;
};

class AttachmentCatalog {
 public:
  static constexpr std::size_t kDefaultCapacity = 4096;

  explicit AttachmentCatalog(std::size_t capacity = kDefaultCapacity);
  AttachmentCatalog(const AttachmentCatalog&) = delete;
  AttachmentCatalog& operator=(const AttachmentCatalog&) = delete;

  void put(std::int64_t account_id, std::int64_t message_id, std::int64_t attachment_id,
           AttachmentRecord record);
  // Every attachment of one message.
  void record(std::int64_t account_id, std::int64_t message_id,
              const std::vector<model::MessageAttachment>& attachments);
  // Counts as a use.
  std::optional<AttachmentRecord> find(std::int64_t account_id, std::int64_t message_id,
                                       std::int64_t attachment_id);

  std::size_t size() const;

 private:
  using Key = std::tuple<std::int64_t, std::int64_t, std::int64_t>;
  using Entry = std::pair<Key, AttachmentRecord>;
  void put_locked(const Key& key, AttachmentRecord record);

  const std::size_t capacity_;
  mutable std::mutex mtx_;
  std::list<Entry> order_;  // most recently used first
  std::map<Key, std::list<Entry>::iterator> index_;
};

}  // namespace morvane::commands
