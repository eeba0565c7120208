/*
 * Builds strings, tokens and lookup tables from UIDs, COPYUID pairs, parsed IMAP values and text.
 * The functions share no state; extend_uid_strings and take_uid_batch also alter a vector the
 * caller passes in.
 */
#include "imap_channel/imap_values.hpp"

#include <algorithm>

#include "morvane/model/utf8.hpp"

namespace morvane::engine {

std::vector<std::string> format_u32_list(std::span<const std::uint32_t> uids) {
  std::vector<std::string> out;
  extend_uid_strings(uids, out);
  return out;
}

void extend_uid_strings(std::span<const std::uint32_t> uids, std::vector<std::string>& out) {
  out.reserve(out.size() + uids.size());
  for (std::uint32_t u : uids) out.push_back(std::to_string(u));
}

std::vector<std::uint32_t> take_uid_batch(std::vector<std::uint32_t>& pending, std::size_t n) {
  // The clamp keeps both iterator ranges inside the vector, so an empty `pending` gives an empty
  // batch. With {4, 7, 9} and n = 2 the batch is {4, 7} and {9} stays for the next call.
  n = std::min(n, pending.size());
  std::vector<std::uint32_t> batch(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
  pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
  return batch;
}

std::vector<std::optional<std::string>> map_copyuid_ids(
    std::span<const std::uint32_t> moved_uids,
    std::span<const std::pair<std::uint32_t, std::uint32_t>> pairs) {
  std::vector<std::optional<std::string>> out;
  out.reserve(moved_uids.size());
  // One entry goes out per moved UID, so positions match the input: UIDs {5, 8} with the pair (8,
  // 21) give {none, "21"}.
  for (std::uint32_t uid : moved_uids) {
    auto it = std::find_if(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == uid; });
    out.push_back(it == pairs.end() ? std::nullopt : std::optional<std::string>(std::to_string(it->second)));
  }
  return out;
}

std::vector<std::string> collect_parsed_fetch_items(std::span<const imap::ImapValue> values) {
  std::vector<std::string> out;
  for (const auto& v : values) {
    if (auto text = v.as_text()) out.push_back(std::move(*text));
  }
  return out;
}

std::vector<std::string_view> collect_whitespace_tokens(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < text.size();) {
    // next_code_point moves `i` on, so the character's first byte is kept here to end a token just
    // before the space. In "a bc" the space at 1 closes "a", and "bc" is added after the loop. The
    // views point into `text`, which must outlive them.
    const std::size_t at = i;
    if (model::is_unicode_space(model::next_code_point(text, i))) {
      if (start != std::string_view::npos) out.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

std::unordered_map<std::int64_t, store::FolderRow> index_folders_by_id(
    const std::vector<store::FolderRow>& folders) {
  std::unordered_map<std::int64_t, store::FolderRow> out;
  out.reserve(folders.size());
  for (const auto& f : folders) out.insert_or_assign(f.id, f);
  return out;
}

}  // namespace morvane::engine
