// The drafts saved in an account's store, shown as rows of its Drafts folder: the folder lists
// them first (newest save first, in every sort order), then its synchronised messages. A draft's
// row has the negative draft id as its message id, which no stored message has. Pure functions.
#pragma once

#include <cstdint>
#include <vector>

#include "morvane/model/compose.hpp"
#include "morvane/model/mail.hpp"

namespace morvane::engine {

inline bool is_draft_row(std::int64_t message_id) { return message_id < 0; }

model::MessageSummary draft_row(const model::Draft& d, std::int64_t folder_id);
model::MessageContent draft_content(const model::Draft& d, std::int64_t folder_id);

// Which part of the folder's stored list a page of the Drafts folder shows after `drafts` draft
// rows. The limit is at least 1: the stored page is read for its total even when none of its
// rows fits.
struct StoredWindow {
  std::uint32_t offset = 0;
  std::uint32_t limit = 0;
};
StoredWindow stored_window(std::uint32_t drafts, std::uint32_t offset, std::uint32_t limit);
// The page [offset, offset + limit) of the draft rows followed by the stored list, whose page in
// stored_window(...) is `stored`.
model::Page<model::MessageSummary> drafts_folder_page(const std::vector<model::MessageSummary>& drafts,
                                                      std::uint32_t offset, std::uint32_t limit,
                                                      model::Page<model::MessageSummary> stored);

}  // namespace morvane::engine
