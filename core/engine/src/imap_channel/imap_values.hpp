// Small conversions between IMAP response values and the engine's own data: UID texts and
// batches, the new ids of a COPYUID answer, value texts, white-space tokens and the folder
// index behind mailbox paths. Pure functions; safe from any thread. The capability list and
// the keyword filter are the IMAP client's own (imap::parse_capability_list,
// imap::keyword_flags).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "morvane/imap/formats.hpp"
#include "morvane/imap/response.hpp"
#include "morvane/store/folders.hpp"

namespace morvane::engine {

using imap::keyword_flags;
using imap::parse_capability_list;

// Each UID's decimal text, in order.
std::vector<std::string> format_u32_list(std::span<const std::uint32_t> uids);
void extend_uid_strings(std::span<const std::uint32_t> uids, std::vector<std::string>& out);
// Removes the first `n` UIDs (all when fewer) from `pending` and returns them in order.
std::vector<std::uint32_t> take_uid_batch(std::vector<std::uint32_t>& pending, std::size_t n);

// For each moved message's UID, the new UID of the first pair that names it, as text.
std::vector<std::optional<std::string>> map_copyuid_ids(
    std::span<const std::uint32_t> moved_uids,
    std::span<const std::pair<std::uint32_t, std::uint32_t>> pairs);

// Each atom's text and string's text (as UTF-8), in order; NIL and lists are skipped.
std::vector<std::string> collect_parsed_fetch_items(std::span<const imap::ImapValue> values);
// The pieces between runs of Unicode white space; no empty pieces.
std::vector<std::string_view> collect_whitespace_tokens(std::string_view text);
// Each row by id; of two rows with one id the later wins.
std::unordered_map<std::int64_t, store::FolderRow> index_folders_by_id(
    const std::vector<store::FolderRow>& folders);

}  // namespace morvane::engine
