/*
 * Stores calendar events, reads them back and deletes them. A row holds the event both as one JSON
 * document and as plain columns; reading prefers the JSON and falls back on the columns. An upsert
 * can be tied to the revision it was edited from, and it also discards the cached instances and
 * window that the change makes outdated. Upserts and deletes both raise the calendar generation.
 * Functions that take a connection run inside the caller's job, while those that take the store
 * queue a write or lease a reader.
 */
#include "morvane/store/events.hpp"

#include <fmt/format.h>

#include "morvane/model/columns.hpp"
#include "morvane/model/json.hpp"
#include "morvane/store/instances.hpp"

namespace morvane::store {

namespace {

template <class T>
model::Result<T> err(const DbError& e) {
  return std::unexpected(map_sql_error(e));
}

// Declares var as the whole result, so later code writes *var for the value. It expands to two
// statements and therefore can't be the body of an if without braces. The error is returned
// unmapped, so the enclosing function must have that same error type.
#define MV_EV_TRY(var, expr) \
  auto var = (expr);         \
  if (!var) return std::unexpected(std::move(var.error()))

}  // namespace

// Damaged text gives the same empty result as no recurrence. In the column fallback of
// event_from_row, a bad value thus costs the event its recurrence but doesn't fail the read;
// addr_from_json does the same for the organizer.
std::optional<model::Recurrence> recurrence_from_json(std::string_view text) {
  auto v = model::json::from_text<model::Recurrence>(text);
  return v ? std::optional(std::move(*v)) : std::nullopt;
}

std::optional<model::Addr> addr_from_json(std::string_view text) {
  auto v = model::json::from_text<model::Addr>(text);
  return v ? std::optional(std::move(*v)) : std::nullopt;
}

std::optional<model::MeetingResponse> meeting_response_from_str(std::string_view text) {
  return model::json::from_name<model::MeetingResponse>(text);
}

// Expects the columns in EVENT_COLUMNS order, with the JSON document at 17 and the revision at 18.
// The account comes from the caller, not from the row.
DbResult<model::Event> event_from_row(const Statement& row, std::int64_t account_id) {
  MV_EV_TRY(json, row.get<std::optional<std::string>>(17));
  model::Event ev;
  bool from_json = false;
  if (*json) {
    if (auto parsed = model::json::from_text<model::Event>(**json)) {
      ev = std::move(*parsed);
      from_json = true;
    }
  }
  // Used when the document is NULL or doesn't parse. A column that can't be fetched fails the row,
  // but a fetched value that makes no sense is tolerated: organizer, recurrence and response stay
  // unset, and an unknown busy name counts as Busy.
  if (!from_json) {
    MV_EV_TRY(uid, row.get<std::string>(2));
    MV_EV_TRY(subject, row.get<std::string>(3));
    MV_EV_TRY(location, row.get<std::optional<std::string>>(4));
    MV_EV_TRY(start, row.get<std::int64_t>(5));
    MV_EV_TRY(end, row.get<std::int64_t>(6));
    MV_EV_TRY(all_day, row.get<bool>(7));
    MV_EV_TRY(tz, row.get<std::optional<std::string>>(8));
    MV_EV_TRY(organizer, row.get<std::optional<std::string>>(9));
    MV_EV_TRY(attendees, row.get<std::optional<std::string>>(10));
    MV_EV_TRY(recurrence, row.get<std::optional<std::string>>(11));
    MV_EV_TRY(reminder, row.get<std::optional<std::uint32_t>>(12));
    MV_EV_TRY(busy, row.get<std::string>(13));
    MV_EV_TRY(body, row.get<std::optional<std::string>>(14));
    MV_EV_TRY(meeting, row.get<bool>(15));
    MV_EV_TRY(response, row.get<std::optional<std::string>>(16));
    ev.uid = std::move(*uid);
    ev.subject = std::move(*subject);
    ev.location = std::move(*location);
    ev.start = *start;
    ev.end = *end;
    ev.all_day = *all_day;
    ev.timezone = std::move(*tz);
    if (*organizer) ev.organizer = addr_from_json(**organizer);
    ev.attendees = model::attendees_from_json(*attendees ? std::optional<std::string_view>(**attendees) : std::nullopt);
    if (*recurrence) ev.recurrence = recurrence_from_json(**recurrence);
    ev.reminder_minutes = *reminder;
    ev.busy_status = model::busy_status_from_str(*busy).value_or(model::BusyStatus::Busy);
    ev.body_text = std::move(*body);
    ev.is_meeting = *meeting;
    if (*response) ev.response = meeting_response_from_str(**response);
  }
  // Set after both paths, because the document can't be relied on for them: it is built before an
  // insert hands out the id, and from an object that still carries the revision before the write.
  MV_EV_TRY(id, row.get<std::int64_t>(0));
  MV_EV_TRY(folder, row.get<std::int64_t>(1));
  MV_EV_TRY(rev, row.get<std::int64_t>(18));
  ev.id = *id;
  ev.folder_id = *folder;
  ev.rev = static_cast<std::uint64_t>(*rev);
  ev.account_id = account_id;
  return ev;
}

// Finds its target in steps. A nonzero event id must have a row, or the call fails with not found.
// Otherwise a server id is looked up within the folder, and no match leads to an insert, as does
// having neither id. The row, its instances, the window and the generation change together, so all
// of it belongs in one job.
model::Result<EventWrite> upsert_event_job(Connection& conn, const model::Event& event,
                                           const std::optional<std::string>& server_id, const SeriesColumns& series,
                                           std::optional<std::uint64_t> base_rev) {
    auto found_row = [](const Statement& s) -> DbResult<EventRevRow> { return event_rev_from_row(s); };
    std::optional<EventRevRow> found;
    if (event.id != 0) {
      auto r = read_row(conn, "SELECT id, rev FROM events WHERE id = ?1", found_row, event.id);
      if (!r) {
        if (r.error().kind == DbError::Kind::NoRow) return std::unexpected(model::AppError::not_found("event"));
        return err<EventWrite>(r.error());
      }
      found = *r;
    } else if (server_id) {
      auto r = read_row(conn, "SELECT id, rev FROM events WHERE folder_id = ?1 AND server_id = ?2", found_row,
                        event.folder_id, *server_id);
      if (r) {
        found = *r;
      } else if (r.error().kind != DbError::Kind::NoRow) {
        return err<EventWrite>(r.error());
      }
    }
    // With the row at revision 4, an edit from 3 is refused and one from 4 is stored as 5. Without
    // base_rev, the write replaces whatever revision is there; an insert has nothing to compare
    // with.
    if (found && base_rev && static_cast<std::int64_t>(*base_rev) != found->rev) {
      return std::unexpected(model::AppError::make(
          model::ErrorKind::Conflict, fmt::format("{} changed (revision {}, edited from {})", "event", found->rev, *base_rev)));
    }
    const std::int64_t rev = found ? found->rev + 1 : 1;
    std::optional<std::string> organizer;
    if (event.organizer) organizer = model::json::to_string(*event.organizer);
    const std::string attendees = model::json::to_string(event.attendees);
    std::optional<std::string> recurrence;
    if (event.recurrence) recurrence = model::json::to_string(*event.recurrence);
    const std::string busy(model::json::name_of(event.busy_status));
    std::optional<std::string> response;
    if (event.response) response = std::string(model::json::name_of(*event.response));
    model::Event copy = event;
    // The row stands for the event as a whole, so the start of a single occurrence is left out of
    // its document; a later read would otherwise hand it back.
    copy.occurrence_start.reset();
    const std::string json = model::event_to_json(copy);

    // Both texts number the columns alike from ?1 to ?23, so one bind helper serves them; the
    // UPDATE adds the row id as ?24. The coalesce keeps the stored server id when none is passed,
    // so such an edit doesn't cut the link to the server's copy.
    auto st = conn.prepare_cached(
        found ? "UPDATE events SET folder_id = ?1, server_id = coalesce(?2, server_id), uid = ?3, subject = ?4, location = ?5, start = ?6,\n"
                "end = ?7, all_day = ?8, timezone = ?9, organizer_json = ?10, attendees_json = ?11, recurrence_json = ?12,\n"
                "series_json = ?13, reminder_minutes = ?14, busy_status = ?15, body_text = ?16, is_meeting = ?17, response = ?18,\n"
                "span_start = ?19, span_end = ?20, floating = ?21, event_json = ?22, rev = ?23\n"
                "WHERE id = ?24"
              : "INSERT INTO events(folder_id, server_id, uid, subject, location, start, end, all_day, timezone, organizer_json,\n"
                "attendees_json, recurrence_json, series_json, reminder_minutes, busy_status, body_text, is_meeting, response,\n"
                "span_start, span_end, floating, event_json, rev)\n"
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23) RETURNING id");
    if (!st) return err<EventWrite>(st.error());
    // The tail is empty for the insert and holds the row id for the update.
    auto bind = [&](auto... tail) {
      return (*st)->bind_all(event.folder_id, server_id, event.uid, event.subject, event.location, event.start,
                             event.end, event.all_day, event.timezone, organizer, attendees, recurrence,
                             series.series_json, event.reminder_minutes, busy, event.body_text, event.is_meeting,
                             response, series.span_start, series.span_end, series.floating, json, rev, tail...);
    };
    std::int64_t id = 0;
    if (found) {
      if (auto b = bind(found->id); !b) return err<EventWrite>(b.error());
      auto changed = (*st)->exec();
      if (!changed) return err<EventWrite>(changed.error());
      if (*changed == 0) return std::unexpected(model::AppError::not_found("event"));
      id = found->id;
      // These instances were worked out from the event's earlier times and recurrence, so an
      // update has to remove them. A new event has none yet.
      auto del = conn.prepare("DELETE FROM event_instances WHERE event_id = ?1");
      if (!del) return err<EventWrite>(del.error());
      if (auto b = del->bind_all(id); !b) return err<EventWrite>(b.error());
      if (auto r = del->exec(); !r) return err<EventWrite>(r.error());
    } else {
      if (auto b = bind(); !b) return err<EventWrite>(b.error());
      auto r = (*st)->query_row([](Statement& s) { return s.get<std::int64_t>(0); });
      if (!r) return err<EventWrite>(r.error());
      id = *r;
    }
    // The cached window no longer holds this event's instances: give up its coverage so range
    // reads fill again instead of answering without the event.
    if (auto r = conn.exec("DELETE FROM kv WHERE key = 'cal.window'"); !r) return err<EventWrite>(r.error());
    // Raised in the same job as the row, so that a range result worked out from the earlier events
    // can be told apart from a current one.
    if (auto r = bump_calendar_generation(conn); !r) return err<EventWrite>(r.error());
    // The revision returned here is the one to pass as base_rev with the next edit.
    return EventWrite{id, rev};
}

model::Result<EventWrite> write_upsert_event(Store& store, const model::Event& event,
                                             std::optional<std::string> server_id, SeriesColumns series,
                                             std::optional<std::uint64_t> base_rev) {
  // The job holds copies of its arguments and doesn't depend on the caller's references.
  return store.write(WriteQueue::Foreground, false,
                     [event, server_id, series, base_rev](Connection& conn) -> model::Result<EventWrite> {
                       return upsert_event_job(conn, event, server_id, series, base_rev);
                     });
}

model::Result<model::Event> get_event(Store& store, std::int64_t id) {
  auto lease = store.reader_pool().lease();
  if (!lease) return std::unexpected(std::move(lease.error()));
  const std::string sql = "SELECT " + std::string(EVENT_COLUMNS) + " FROM events e WHERE e.id = ?1";
  // Read from the store up front and captured, because event_from_row has to be given the account
  // along with the row.
  const auto account = store.account_id();
  return mapped(read_row(
      lease->conn(), sql, [account](const Statement& s) { return event_from_row(s, account); }, id));
}

model::Result<SeriesRow> event_series_row(Store& store, std::int64_t id) {
  auto lease = store.reader_pool().lease();
  if (!lease) return std::unexpected(std::move(lease.error()));
  return mapped(read_row(lease->conn(),
                         "SELECT id, folder_id, span_start, span_end, floating, series_json FROM events WHERE id = ?1",
                         series_from_row, id));
}

// An empty value inside a successful result means that the event exists but the column is NULL; a
// missing event is an error. NoRow is handled before the general mapping so that the error names
// the event.
model::Result<std::optional<std::vector<std::uint8_t>>> event_server_unread(Store& store, std::int64_t id) {
  auto lease = store.reader_pool().lease();
  if (!lease) return std::unexpected(std::move(lease.error()));
  auto row = read_row(
      lease->conn(), "SELECT server_unread FROM events WHERE id = ?1",
      [](const Statement& s) { return s.get<std::optional<std::vector<std::uint8_t>>>(0); }, id);
  if (!row && row.error().kind == DbError::Kind::NoRow) return std::unexpected(model::AppError::not_found("event"));
  return mapped(std::move(row));
}

namespace {

// An event delete also raises the calendar generation, so a range cache write queued before it is dropped.
DbResult<void> delete_and_bump(Connection& conn, std::string_view sql, auto... params) {
  // No row count comes back from here, so the generation rises even when nothing matched; a failed
  // DELETE returns before the bump.
  if (auto r = exec_bound(conn, sql, params...); !r) return r;
  return bump_calendar_generation(conn);
}

// The SQL and the parameters are copied or moved into the job. Pass owning types such as
// std::string, because a view would be stored as a view and could outlive its text.
template <class... P>
model::Result<void> delete_job(Store& store, std::string sql, P... params) {
  return store.write(WriteQueue::Foreground, false, [sql = std::move(sql), params...](Connection& conn) {
    return mapped(delete_and_bump(conn, sql, params...));
  });
}

}  // namespace

// For use inside a job that is already writing, on that job's connection;
// write_delete_event_by_server_id queues a job of its own for the same delete.
model::Result<void> delete_event_by_server_id_job(Connection& conn, std::int64_t folder_id,
                                                  const std::string& server_id) {
  return mapped(delete_and_bump(conn, "DELETE FROM events WHERE folder_id = ?1 AND server_id = ?2", folder_id, server_id));
}

// An id without a row succeeds, whereas upsert_event_job reports not found for one.
model::Result<void> delete_event_job(Connection& conn, std::int64_t id) {
  return mapped(delete_and_bump(conn, "DELETE FROM events WHERE id = ?1", id));
}

model::Result<void> write_delete_event(Store& store, std::int64_t id) {
  return delete_job(store, "DELETE FROM events WHERE id = ?1", id);
}

// Server ids are matched within one folder, as in the upsert lookup, so the folder is needed to
// pick the right event.
model::Result<void> write_delete_event_by_server_id(Store& store, std::int64_t folder_id, std::string server_id) {
  return delete_job(store, "DELETE FROM events WHERE folder_id = ?1 AND server_id = ?2", folder_id, std::move(server_id));
}

}  // namespace morvane::store
