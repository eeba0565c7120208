/*
 * Answers small questions about stored events, contacts and folder cursors, and prepares the
 * leftover server data that goes back with a change. The two reference lookups run through one
 * query helper, which holds a leased reader until the row is copied out. Bytes kept from a server
 * item pass through one decoder, where a storage error is passed on but undecodable bytes count as
 * nothing kept. Cursor parsing checks all four numbers, while is_imap_folder looks only at the
 * prefix, so a folder can count as IMAP although its cursor does not parse.
 */
#include "sync_lookups.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <set>

#include "morvane/eas/contact.hpp"
#include "morvane/engine/engine.hpp"
#include "morvane/store/contacts.hpp"
#include "morvane/store/events.hpp"
#include "morvane/store/folders.hpp"
#include "morvane/store/reads.hpp"

#include "fmt/format.h"
#include "lanes/account_runtime.hpp"
#include "lanes/lanes.hpp"

namespace morvane::engine {
namespace {

constexpr std::string_view kEventRefSql = "SELECT folder_id, server_id FROM events WHERE id = ?1";
constexpr std::string_view kContactRefSql = "SELECT folder_id, server_id FROM contacts WHERE id = ?1";
constexpr std::string_view kEventUidSql = "SELECT 1 FROM events WHERE uid = ?1";

// Columns are read by position, so `sql` must select the folder id first and the server id second
// and take the row id as ?1. `word` only labels the error text.
model::Result<ServerRef> server_ref(store::Store& store, std::string_view sql, std::string_view word,
                                    std::int64_t id) {
  auto lease = store.reader_pool().lease();
  if (!lease) return std::unexpected(std::move(lease.error()));
  auto row = store::read_row(
      lease->conn(), sql,
      [](const store::Statement& s) -> store::DbResult<ServerRef> {
        auto folder = s.get<std::int64_t>(0);
        if (!folder) return std::unexpected(std::move(folder.error()));
        auto server = s.get<std::optional<std::string>>(1);
        if (!server) return std::unexpected(std::move(server.error()));
        return ServerRef{*folder, std::move(*server)};
      },
      id);
  if (!row) return model::fail(model::ErrorKind::Notfound, fmt::format("{}: {}", word, row.error().message));
  return std::move(*row);
}

// An optional "+" and one or more digits that fit T.
template <class T>
std::optional<T> parse_decimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  T v = 0;
  // from_chars takes no "+", which is why one was removed above. For a 32-bit T, "4294967296"
  // fails with a range error, and "12x" fails because parsing stops before the end.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

model::Result<ServerRef> event_server_ref(store::Store& store, std::int64_t event_id) {
  return server_ref(store, kEventRefSql, "event", event_id);
}

model::Result<ServerRef> contact_server_ref(store::Store& store, std::int64_t contact_id) {
  return server_ref(store, kContactRefSql, "contact", contact_id);
}

namespace {

// A kept part that no longer decodes is left out, as if the server had sent nothing more.
model::Result<std::optional<eas::Element>> decoded(model::Result<std::optional<std::vector<std::uint8_t>>> stored) {
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (*stored) {
    if (auto e = eas::wbxml::decode(**stored)) return std::optional<eas::Element>(std::move(*e));
  }
  return std::optional<eas::Element>();
}

}  // namespace

model::Result<eas::Element> contact_change_data(store::Store& store, std::int64_t id, const model::Contact& c) {
  auto kept = decoded(store::contact_server_unread(store, id));
  if (!kept) return std::unexpected(std::move(kept.error()));
  // The converter gets a pointer into `kept`, which lives until the call returns; null means there
  // is nothing to add.
  return eas::contact_to_eas(c, std::nullopt, *kept ? &**kept : nullptr);
}

model::Result<std::optional<eas::Element>> event_kept_server_part(store::Store& store, std::int64_t id) {
  return decoded(store::event_server_unread(store, id));
}

model::Result<bool> event_uid_exists(store::Store& store, std::string_view uid) {
  auto lease = store.reader_pool().lease();
  if (!lease) return std::unexpected(std::move(lease.error()));
  auto row = store::read_integer(lease->conn(), kEventUidSql, uid);
  // A missing row and a failed query both arrive as an error here, so both become false.
  return row.has_value();
}

void remove_exception(std::vector<calendar::Override>& overrides, std::int64_t recurrence_id) {
  std::erase_if(overrides, [&](const calendar::Override& o) { return o.recurrence_id == recurrence_id; });
}

void emit_folder_changed_each(Engine& engine, std::int64_t account_id,
                              std::span<const std::int64_t> folder_ids) {
  // The set both removes duplicates and sorts: {5, 2, 5} emits 2, then 5.
  const std::set<std::int64_t> ids(folder_ids.begin(), folder_ids.end());
  for (std::int64_t id : ids) engine.emit(backend::FolderChanged{account_id, id});
}

std::optional<ImapCursor> parse_imap_cursor(std::string_view text) {
  if (text.size() < 5 || !text.starts_with("imap:")) return std::nullopt;
  text.remove_prefix(5);
  std::string_view parts[4];
  for (int i = 0; i < 4; ++i) {
    const auto colon = text.find(':');
    // Without a further colon this takes the whole rest. "imap:7:90:1:20" gives 7, 90, 1 and 20;
    // "imap:7:90" runs out at the second part and gives none.
    parts[i] = text.substr(0, colon);
    if (colon == std::string_view::npos) {
      if (i < 3) return std::nullopt;
    } else {
      text.remove_prefix(colon + 1);
    }
  }
  auto validity = parse_decimal<std::uint32_t>(parts[0]);
  auto modseq = parse_decimal<std::uint64_t>(parts[1]);
  auto low = parse_decimal<std::uint32_t>(parts[2]);
  auto high = parse_decimal<std::uint32_t>(parts[3]);
  if (!validity || !modseq || !low || !high) return std::nullopt;
  return ImapCursor{*validity, *modseq, *low, *high};
}

bool is_imap_folder(store::Store& store, std::int64_t folder_id) {
  auto state = store::sync_state(store, folder_id);
  return state && state->cursor && state->cursor->starts_with("imap:");
}

}  // namespace morvane::engine
