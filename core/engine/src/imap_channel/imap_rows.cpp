/*
 * Converts between IMAP's view of a mailbox and the store's. A fetched message becomes a row by
 * copying its envelope and reading flags, parts and dates into the row's own fields. A folder id
 * becomes a mailbox path by trying the channel's cache, then loading the folder rows and climbing
 * the parent links. The remaining helpers split an attachment reference and write a date for a
 * search.
 */
#include "imap_channel/imap_rows.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "morvane/imap/formats.hpp"

#include "imap_channel/imap_values.hpp"
#include "message_rows.hpp"

namespace morvane::engine {

namespace {

// Folds A to Z alone, so the locale plays no part and other bytes must match exactly.
bool iequals_ascii(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

bool has_flag_ignoring_case(std::span<const std::string> flags, std::string_view flag) {
  return std::ranges::any_of(flags, [&](const std::string& f) { return iequals_ascii(f, flag); });
}

// The envelope's Date header read as an INTERNALDATE: "Tue, 3 Mar 2026 09:15:00 +0100" is read
// as "3-Mar-2026 09:15:00 +0100".
std::int64_t envelope_date_ms(const std::optional<std::string>& date) {
  if (!date) return 0;
  std::string_view rest = *date;
  // The weekday is optional: without a comma the text is read from its start.
  if (auto comma = rest.find(','); comma != std::string_view::npos) rest.remove_prefix(comma + 1);
  const auto tokens = collect_whitespace_tokens(rest);
  // Day, month, year, time and zone are all needed, so "3 Mar 2026 09:15:00" gives 0. Later tokens
  // such as "(CET)" are ignored.
  if (tokens.size() <= 4) return 0;
  const auto text = fmt::format("{}-{}-{} {} {}", tokens[0], tokens[1], tokens[2], tokens[3], tokens[4]);
  return imap::parse_internaldate(text).value_or(0);
}

}  // namespace

store::MessageUpsert fetch_item_to_message_row(const imap::FetchedMessage& m) {
  store::MessageUpsert row;
  row.server_id = std::to_string(m.uid);
  if (!m.envelope.from.empty()) row.from = m.envelope.from.front();
  row.to = m.envelope.to;
  row.cc = m.envelope.cc;
  row.bcc = m.envelope.bcc;
  row.reply_to = m.envelope.reply_to;
  row.subject = m.envelope.subject;
  row.preview = m.preview;
  row.message_id_hdr = m.envelope.message_id;
  row.date = m.internal_date ? *m.internal_date : envelope_date_ms(m.envelope.date);
  row.size = static_cast<std::int64_t>(m.size);
  row.read = has_flag_ignoring_case(m.flags, "\\Seen");
  row.flagged = imap::has_flagged_flag(m.flags);
  row.keywords = keyword_flags(m.flags);
  // A message that was both answered and forwarded counts as answered, because that flag is tested
  // first.
  if (has_flag_ignoring_case(m.flags, "\\Answered")) {
    row.last_verb = model::LastVerb::ReplyToSender;
  } else if (std::ranges::find(m.flags, std::string_view("$Forwarded")) != m.flags.end()) {
    row.last_verb = model::LastVerb::Forward;
  }
  row.importance = model::Importance::Normal;
  row.attachments = collect_imap_attachments(m.parts);
  // Inline parts stay in the list but do not count here: a message whose sole part is an inline
  // picture gets false.
  row.has_attachments = std::ranges::any_of(row.attachments, [](const auto& a) { return !a.inline_; });
  return row;
}

std::optional<std::pair<std::string, std::string>> parse_imap_ref(std::string_view text) {
  constexpr std::string_view prefix = "imap:";
  if (text.size() <= 4 || !text.starts_with(prefix)) return std::nullopt;
  const auto rest = text.substr(prefix.size());
  const auto colon = rest.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // "imap:1.2:base64" gives ("1.2", "base64"). Either half may be empty, and further colons stay
  // in the second.
  return std::pair{std::string(rest.substr(0, colon)), std::string(rest.substr(colon + 1))};
}

model::Result<std::string> mailbox_path_in(std::span<const store::FolderRow> folders, std::int64_t folder_id,
                                           std::string_view delimiter) {
  // The names gathered below are views into this map's rows, so it must live until the join.
  const auto by_id = index_folders_by_id({folders.begin(), folders.end()});
  auto it = by_id.find(folder_id);
  if (it == by_id.end()) return model::fail(model::AppError::not_found("folder"));
  std::vector<std::string_view> names;
  // A parent loop in a damaged tree must not hang the walk.
  for (std::size_t steps = 0; it != by_id.end() && steps <= by_id.size(); ++steps) {
    const auto& f = it->second;
    // IMAP reserves the name INBOX, whatever the store calls the folder. An inbox below another
    // folder keeps its own name.
    names.push_back(f.kind == model::FolderKind::Inbox && !f.parent_id ? std::string_view("INBOX")
                                                                        : std::string_view(f.name));
    if (!f.parent_id) break;
    it = by_id.find(*f.parent_id);
  }
  // The walk gathers "2026", then "Work"; reversed and joined with "/" they give "Work/2026".
  std::ranges::reverse(names);
  return fmt::format("{}", fmt::join(names, delimiter));
}

model::Result<std::string> mailbox_path(store::Store& store, std::int64_t folder_id, std::string_view delimiter) {
  auto folders = store::folder_rows(store);
  if (!folders) return model::fail(folders.error());
  return mailbox_path_in(*folders, folder_id, delimiter);
}

model::Result<std::string> mailbox_for_folder(ImapChannel& channel, store::Store& store, std::int64_t folder_id) {
  // A hit skips the store, so later folder changes there do not alter the answer while the entry
  // stands.
  if (auto cached = channel.cached_mailbox(folder_id)) return *std::move(cached);
  auto path = mailbox_path(store, folder_id, channel.delimiter());
  if (!path) return path;
  channel.cache_mailbox(folder_id, *path);
  return path;
}

std::string imap_date(std::int64_t seconds) {
  static constexpr std::string_view months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  using namespace std::chrono;
  // Floor division, so times before the epoch fall on the right day.
  auto days = seconds / 86400;
  // C++ division truncates towards zero: -1 / 86400 is 0 with remainder -1, so the day becomes -1,
  // which is "31-Dec-1969".
  if (seconds % 86400 < 0) --days;
  const year_month_day ymd{sys_days{std::chrono::days{days}}};
  return fmt::format("{}-{}-{}", static_cast<unsigned>(ymd.day()), months[static_cast<unsigned>(ymd.month()) - 1],
                     static_cast<int>(ymd.year()));
}

}  // namespace morvane::engine
