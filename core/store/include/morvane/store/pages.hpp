// Message list pages: one folder in one of six orders, read as keyset range scans over the
// order's own index (never OFFSET), with the folder's total from the same read transaction.
#pragma once

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvane/model/error.hpp"
#include "morvane/model/mail.hpp"
#include "morvane/model/requests.hpp"
#include "morvane/store/anchors.hpp"
#include "morvane/store/reads.hpp"
#include "morvane/store/sqlite.hpp"
#include "morvane/store/store.hpp"

namespace morvane::store {

struct OrderSpec {
  std::string_view index;
  std::span<const std::string_view> columns;
};

namespace detail {
inline constexpr std::array<std::string_view, 2> kDateCols = {"date", "id"};
inline constexpr std::array<std::string_view, 3> kFromCols = {"from_key", "date", "id"};
inline constexpr std::array<std::string_view, 3> kSubjectCols = {"subject_key", "date", "id"};
inline constexpr std::array<std::string_view, 2> kSizeCols = {"size", "id"};
inline constexpr std::array<std::string_view, 3> kFlagCols = {"flagged", "date", "id"};
inline constexpr std::array<std::string_view, 3> kImportanceCols = {"importance", "date", "id"};
}  // namespace detail

// One row per SortField, in its order.
inline constexpr std::array<OrderSpec, 6> ORDER_SPECS = {{
    {"messages_by_date", detail::kDateCols},
    {"messages_by_from", detail::kFromCols},
    {"messages_by_subject", detail::kSubjectCols},
    {"messages_by_size", detail::kSizeCols},
    {"messages_by_flag", detail::kFlagCols},
    {"messages_by_importance", detail::kImportanceCols},
}};
inline const OrderSpec& order_spec(model::SortField f) { return ORDER_SPECS[static_cast<std::size_t>(f)]; }

inline constexpr std::string_view MESSAGE_COLUMNS =
    "m.id, m.folder_id, m.from_name, m.from_email, m.to_preview, m.subject, m.preview, m.date, m.read, m.flagged, "
    "m.has_attachments, m.importance, m.size, m.conversation_id, m.last_verb, m.keywords, m.server_id";
inline constexpr int kMessageColumnCount = 17;
inline constexpr std::uint32_t kMaxPageRows = 1000;

// The page statement of an order: ?1 the folder, then the start key's values, then the limit.
std::string page_sql(const OrderSpec& spec, model::SortDir dir, bool with_start, std::string_view select_list);
std::vector<SqlParam> keyset_params(std::int64_t folder_id, const std::optional<SortKey>& start, std::uint32_t limit);

DbResult<model::MessageSummary> message_summary_from_row(const Statement& row, std::int64_t account_id);

// Rows of the page from after `start` (from the top without one), with their sort keys.
DbResult<std::vector<std::pair<model::MessageSummary, SortKey>>> read_page_rows(
    Connection& conn, std::int64_t account_id, std::int64_t folder_id, model::Sort sort,
    const std::optional<SortKey>& start, std::uint32_t limit);

// The key of the row just before position `offset` (none for 0), by key-only scans.
DbResult<std::optional<SortKey>> start_key_at(Connection& conn, std::int64_t folder_id, model::Sort sort,
                                              std::uint32_t offset);

// Total order of sort keys; the tie values decide equal keys; desc reverses the whole result.
std::strong_ordering compare_sort_keys(const SortKey& a, std::int64_t tie_a, const SortKey& b, std::int64_t tie_b,
                                       model::SortDir dir);

// Start key of the page at `offset` (none for 0) from the nearest of `points` (ascending by
// position), with the points sampled on the way.
struct AnchoredStart {
  std::optional<SortKey> start;
  std::vector<AnchorPoint> sampled;
};
DbResult<AnchoredStart> page_via_anchors(const Store& store, Connection& conn, std::int64_t folder_id, model::Sort sort,
                                         std::uint32_t offset, std::int64_t total,
                                         const std::vector<AnchorPoint>& points);

// (ok, generation) of the folder's anchors, waiting up to `wait` for committed changes to be applied.
std::pair<bool, std::uint64_t> wait_anchors(Store& store, std::int64_t folder_id, std::chrono::milliseconds wait);

// Forgets everything cached for these folders (they were deleted).
void drop_folder_anchors(Store& store, const std::vector<std::int64_t>& folders);

// A page of the folder. The top page of a folder order with no points asks for the order to
// be sampled in the background (Anchors::want), so that a page deep in it is not a cold walk.
model::Result<model::Page<model::MessageSummary>> messages_page(Store& store, std::int64_t folder_id,
                                                                model::Sort sort, std::uint32_t offset,
                                                                std::uint32_t limit);

// Samples the whole folder order (every anchor gap rows) in one read transaction and records
// the points; nothing when the folder changed meanwhile or is small enough to need none.
model::Result<void> sample_folder_order(Store& store, std::int64_t folder_id, model::Sort sort);

}  // namespace morvane::store
