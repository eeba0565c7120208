// The unsaved event and contact edits kept under "pim_drafts" in the Local Folders store's
// key/value table: one JSON object mapping each draft's key to the draft.
//
// Threading: the parser and writer are pure; update_pim_drafts blocks (one writer job), so call
// it from a blocking-pool thread.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/model/error.hpp"
#include "morvane/model/json.hpp"
#include "morvane/model/pim.hpp"
#include "morvane/store/store.hpp"

namespace morvane::engine {

inline constexpr std::string_view kPimDraftsKey = "pim_drafts";

// Ordered by key, so the stored text of the same drafts is always the same.
using PimDraftMap = std::map<std::string, model::PimDraft>;

// Exactly one JSON object whose members are drafts, each an object of its five fields (any
// order, unknown names skipped; account_id may be missing or null) or an array of all five
// in order. A later member of the same name replaces an earlier one.
std::expected<PimDraftMap, model::json::Error> parse_pim_drafts(std::string_view text);
// {"<key>":{"key":…,"kind":"event"|"contact","account_id":…|null,"payload":…,"saved_at":…},…}
// in key order, no white space; "{}" for none.
std::string serialize_pim_drafts(const PimDraftMap& drafts);
// Every draft of the map, in the map's order.
std::vector<model::PimDraft> collect_pim_drafts(const PimDraftMap& drafts);

// Reads the stored drafts (none, or a text that does not parse, read as no drafts), lets
// `change` edit them and writes them back, all in one writer job of `local`. A failed read or
// write leaves the stored text as it was.
model::Result<void> update_pim_drafts(store::Store& local, std::function<void(PimDraftMap&)> change);
// The stored drafts; none when the key is missing or its text does not parse.
model::Result<PimDraftMap> load_pim_drafts(store::Store& local);

}  // namespace morvane::engine
