// Calendar events of one store: one event with its series columns written under an optimistic
// revision check, read back as the model Event; deletes by id or server id. Writes are
// foreground writer jobs (not durable); reads lease an ordinary reader without a deadline. The
// series text is opaque here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "morvane/model/calendar.hpp"
#include "morvane/model/error.hpp"
#include "morvane/store/reads.hpp"
#include "morvane/store/sqlite.hpp"
#include "morvane/store/store.hpp"

namespace morvane::store {

inline constexpr std::string_view EVENT_COLUMNS =
    "e.id, e.folder_id, e.uid, e.subject, e.location, e.start, e.end, e.all_day, e.timezone, e.organizer_json, "
    "e.attendees_json, e.recurrence_json, e.reminder_minutes, e.busy_status, e.body_text, e.is_meeting, e.response, "
    "e.event_json, e.rev";

struct SeriesColumns {
  std::optional<std::int64_t> span_end;  // absent: the series has no last end
  std::optional<std::string> series_json;
  std::int64_t span_start = 0;
  bool floating = false;
};

struct EventWrite {
  std::int64_t id = 0;
  std::int64_t rev = 0;
};

std::optional<model::Recurrence> recurrence_from_json(std::string_view text);
std::optional<model::Addr> addr_from_json(std::string_view text);
std::optional<model::MeetingResponse> meeting_response_from_str(std::string_view text);
// One row of EVENT_COLUMNS; the stored event JSON wins over the columns when it reads.
DbResult<model::Event> event_from_row(const Statement& row, std::int64_t account_id);

// The upsert rule of synchronised records; a present base revision that differs from the
// stored one fails with Conflict "event changed (revision R, edited from B)". The event's cached
// instances are dropped and the instance window's coverage marker is cleared in the same job,
// so a range read never answers "covered" without the event.
model::Result<EventWrite> write_upsert_event(Store& store, const model::Event& event,
                                             std::optional<std::string> server_id, SeriesColumns series,
                                             std::optional<std::uint64_t> base_rev);
// The same inside a writer job, and the removal by server id, for jobs that combine them.
model::Result<EventWrite> upsert_event_job(Connection& conn, const model::Event& event,
                                           const std::optional<std::string>& server_id, const SeriesColumns& series,
                                           std::optional<std::uint64_t> base_rev);
model::Result<void> delete_event_job(Connection& conn, std::int64_t id);
model::Result<void> delete_event_by_server_id_job(Connection& conn, std::int64_t folder_id,
                                                  const std::string& server_id);
model::Result<model::Event> get_event(Store& store, std::int64_t id);
model::Result<SeriesRow> event_series_row(Store& store, std::int64_t id);
// The part of the event's server item its series does not hold, as the last sync stored it;
// none when there was nothing more (Notfound "event" without the row).
model::Result<std::optional<std::vector<std::uint8_t>>> event_server_unread(Store& store, std::int64_t id);
model::Result<void> write_delete_event(Store& store, std::int64_t id);
model::Result<void> write_delete_event_by_server_id(Store& store, std::int64_t folder_id, std::string server_id);

}  // namespace morvane::store
