// Small pieces the synchronisation code, the IMAP channel and the backend operations share:
// the server side of a stored event or contact, the uid check of an import, the removal of an
// occurrence's exception, the folder_changed announcements, the IMAP errors and the IMAP
// folder cursor.
//
// Threading: the store lookups block on one leased read connection (call them from a
// blocking-pool thread); the rest are pure or only emit.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/calendar/series.hpp"
#include "morvane/eas/wbxml.hpp"
#include "morvane/imap/errors.hpp"
#include "morvane/model/contact.hpp"
#include "morvane/model/error.hpp"
#include "morvane/store/store.hpp"

namespace morvane::engine {

class Engine;

// The server side of a stored event or contact.
struct ServerRef {
  std::int64_t folder_id = 0;
  std::optional<std::string> server_id;  // absent: never on the server
  friend bool operator==(const ServerRef&, const ServerRef&) = default;
};

// {Notfound, "event: …"} / {Notfound, "contact: …"} (the database's text) when the row cannot
// be read, a missing row included; a reader that cannot be leased gives the pool's error.
model::Result<ServerRef> event_server_ref(store::Store& store, std::int64_t event_id);
model::Result<ServerRef> contact_server_ref(store::Store& store, std::int64_t contact_id);
// The ApplicationData of a Change of stored contact `id` to `c`: the contact's fields and, after
// them, what the server's item held that the contact does not (store::contact_server_unread).
model::Result<eas::Element> contact_change_data(store::Store& store, std::int64_t id, const model::Contact& c);
// What stored event `id` kept of its server item (store::event_server_unread), to go back with a
// Change of it; none when nothing was kept.
model::Result<std::optional<eas::Element>> event_kept_server_part(store::Store& store, std::int64_t id);
// Whether an event with the iCalendar UID is stored; a failed query answers false, only a
// failed lease is an error.
model::Result<bool> event_uid_exists(store::Store& store, std::string_view uid);

// Removes every override of the occurrence, keeping the order of the rest.
void remove_exception(std::vector<calendar::Override>& overrides, std::int64_t recurrence_id);

// One folder_changed per distinct folder id, in ascending order.
void emit_folder_changed_each(Engine& engine, std::int64_t account_id,
                              std::span<const std::int64_t> folder_ids);

using imap::imap_error;
using imap::imap_io_error;

// The numbers of an IMAP folder cursor "imap:{uid_validity}:{highest_modseq}:{low}:{high}".
struct ImapCursor {
  std::uint32_t uid_validity = 0;
  std::uint64_t highest_modseq = 0;
  std::uint32_t low_uid = 0;
  std::uint32_t high_uid = 0;
  friend bool operator==(const ImapCursor&, const ImapCursor&) = default;
};
// Parts beyond the fourth are ignored; each of the four is an optional "+" and decimal digits
// that fit its width; anything else gives none.
std::optional<ImapCursor> parse_imap_cursor(std::string_view text);
// Whether the folder's stored cursor begins with "imap:"; a folder without sync state, or
// whose state cannot be read, answers false.
bool is_imap_folder(store::Store& store, std::int64_t folder_id);

}  // namespace morvane::engine
