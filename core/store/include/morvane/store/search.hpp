// The local full-text search of one store: a list path (newest first) without a MATCH expression
// and a ranked path (a quick batch of the newest matches, then bm25 order) with one. Results go
// to the sink in batches of 20, then 100; the closing count goes to sink.total.
//
// Blocking: runs on a blocking-pool thread on its own search reader. Cancelling the token stops
// it at the next row, or mid-statement through the progress handler and an interrupt.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "morvane/model/error.hpp"
#include "morvane/model/mail.hpp"
#include "morvane/runtime/cancellation_token.hpp"
#include "morvane/store/search_query.hpp"
#include "morvane/store/sqlite.hpp"
#include "morvane/store/store.hpp"
#include "morvane/store/stores.hpp"

namespace morvane::store {

inline constexpr std::size_t kSearchFirstBatch = 20;
inline constexpr std::size_t kSearchBatch = 100;
inline constexpr std::uint32_t kSearchMaxLimit = 1000;

// Cancelled "cancelled" when the token fires first; any other failure as it occurred.
model::Result<void> search_store(Store& store, const MatchQuery& query, std::optional<std::int64_t> folder,
                                 std::uint32_t offset, std::uint32_t limit, const runtime::CancellationToken& token,
                                 SearchSink& sink);

// The summaries of the ids in order; ids without a row are left out.
DbResult<std::vector<model::MessageSummary>> message_summaries_by_id(Connection& conn, std::int64_t account_id,
                                                                     std::span<const std::int64_t> ids);

// Registers the ranked path's rank function (bm25 that can pass over rows that cannot be kept)
// on the connection; every store connection has it.
DbResult<void> register_rank_function(Connection& conn);

// Creates the temporary list of the index's terms that the ranked path reads; every reader has it
// (created before the reader is made read-only).
DbResult<void> register_term_list(Connection& conn);

// fts_match_query and search_store, the engine Stores uses unless another is set.
SearchEngine fts_search_engine();

}  // namespace morvane::store
