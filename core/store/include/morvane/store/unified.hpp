// Unified views: one list over every open store (all server inboxes, flagged or unread mail),
// merged by sort key from per-store pages, continued from per-store cursors between pages.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "morvane/model/error.hpp"
#include "morvane/model/mail.hpp"
#include "morvane/model/requests.hpp"
#include "morvane/store/pages.hpp"
#include "morvane/store/stores.hpp"

namespace morvane::store {

// Rows of one store's view after `start`, inside the caller's read transaction.
DbResult<std::vector<std::pair<model::MessageSummary, SortKey>>> unified_view_page(
    Store& store, Connection& conn, model::UnifiedView view, model::Sort sort, const std::optional<SortKey>& start,
    std::uint32_t limit);
DbResult<std::int64_t> unified_view_count(Connection& conn, model::UnifiedView view);

// Per-store start keys (none: from the top) such that the first `offset` rows of the merged
// all-inboxes order are exactly the rows before them; Invalid "offset beyond the end" past the end.
model::Result<std::map<std::int64_t, std::optional<SortKey>>> unified_inbox_page(
    const std::vector<std::shared_ptr<Store>>& stores, model::SortDir dir, model::SortField field,
    std::uint32_t offset);

// Never fails: a store that fails or misses the page deadline is left out of the page.
model::Page<model::MessageSummary> unified_page(Stores& stores, model::UnifiedView view, model::Sort sort,
                                                std::uint32_t offset, std::uint32_t limit);

}  // namespace morvane::store
