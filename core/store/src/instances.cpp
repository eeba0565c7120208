/*
 * Keeps the expanded occurrences of calendar events for one time window and answers range queries
 * from them. A write job replaces occurrences and records the window, its zone and the longest
 * duration in the kv table; instances_in_range trusts the stored rows only for ranges inside that
 * window and otherwise returns an empty optional. A generation counter in the same table lets a
 * reader tell whether the calendar has changed. series_in_range and calendar_snapshot return the
 * series themselves, chosen by the span they cover. Reads that need several statements to agree
 * run them in one deferred transaction.
 */
#include "morvane/store/instances.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>

#include "morvane/model/columns.hpp"
#include "morvane/model/json.hpp"
#include "morvane/store/events.hpp"

namespace morvane::store {

namespace {

template <class T>
model::Result<T> err(const DbError& e) {
  return std::unexpected(map_sql_error(e));
}

// Accepts one leading plus, which std::from_chars does not, and requires the whole text to be a
// number. "+12" gives 12, while "+-5", "12 ", empty text and a value too large for 64 bits give
// nullopt.
std::optional<std::int64_t> read_i64(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty() || s.front() == '-') return std::nullopt;
  }
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

DbResult<void> put_kv(Connection& conn, std::string_view key, const std::string& value) {
  auto st = conn.prepare_cached(
      "INSERT INTO kv(key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  if (!st) return std::unexpected(st.error());
  if (auto b = (*st)->bind_all(key, value); !b) return b;
  auto r = (*st)->exec();
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace

// "100,200" gives 100 and 200. Text without a comma fails, and so does "1,2,3", because its second
// half "2,3" is not a number. The order of the two bounds is not checked.
std::optional<std::pair<std::int64_t, std::int64_t>> parse_window_value(std::string_view text) {
  const auto comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  auto a = read_i64(text.substr(0, comma));
  auto b = read_i64(text.substr(comma + 1));
  if (!a || !b) return std::nullopt;
  return std::pair{*a, *b};
}

// A missing or malformed window reads as no window at all, and a missing zone as an empty string.
// Only database errors are passed on as errors.
DbResult<std::optional<InstanceWindow>> read_instance_window(Connection& conn) {
  auto window = read_kv_value(conn, "cal.window");
  if (!window) return std::unexpected(window.error());
  auto zone = read_kv_value(conn, "cal.zone");
  if (!zone) return std::unexpected(zone.error());
  if (!*window) return std::optional<InstanceWindow>{};
  auto bounds = parse_window_value(**window);
  if (!bounds) return std::optional<InstanceWindow>{};
  return std::optional<InstanceWindow>(InstanceWindow{bounds->first, bounds->second, zone->value_or("")});
}

model::Result<std::optional<InstanceWindow>> instance_window(Store& store) {
  auto lease = store.reader_pool().lease();
  if (!lease) return std::unexpected(std::move(lease.error()));
  return mapped(read_instance_window(lease->conn()));
}

// One statement fetches all three keys, so the values belong to the same state of the database
// without an explicit transaction.
model::Result<CalendarState> calendar_state(Store& store) {
  auto lease = store.reader_pool().lease();
  if (!lease) return std::unexpected(std::move(lease.error()));
  auto rows = collect_rows(
      lease->conn(), "SELECT key, value FROM kv WHERE key IN ('cal.gen', 'cal.window', 'cal.zone')",
      [](const Statement& s) -> DbResult<std::pair<std::string, std::string>> {
        auto k = s.get<std::string>(0);
        if (!k) return std::unexpected(k.error());
        auto v = s.get<std::string>(1);
        if (!v) return std::unexpected(v.error());
        return std::pair{std::move(*k), std::move(*v)};
      });
  if (!rows) return err<CalendarState>(rows.error());
  // As read_calendar_generation and read_instance_window read them.
  CalendarState state;
  std::optional<std::pair<std::int64_t, std::int64_t>> bounds;
  std::string zone;
  for (const auto& [key, value] : *rows) {
    if (key == "cal.gen") state.generation = read_i64(value).value_or(0);
    if (key == "cal.window") bounds = parse_window_value(value);
    if (key == "cal.zone") zone = value;
  }
  // Built after the loop because the rows come in no fixed order. A zone without a valid window is
  // dropped.
  if (bounds) state.window = InstanceWindow{bounds->first, bounds->second, std::move(zone)};
  return state;
}

// Holds a single answer, so a different key is a miss. The caller gets a copy and can use it after
// the lock is gone.
std::optional<model::EventList> CalendarMemo::find(const Key& key) const {
  std::lock_guard lock(mu_);
  if (answer_ && key_ == key) return answer_;
  return std::nullopt;
}

// Locals are destroyed in reverse order, so dropped must be declared before lock: the mutex is
// then released first and a large old answer does not hold up other threads while it is freed.
void CalendarMemo::keep(Key key, model::EventList answer) {
  std::optional<model::EventList> dropped;  // freed outside the lock
  std::lock_guard lock(mu_);
  key_ = std::move(key);
  dropped = std::exchange(answer_, std::move(answer));
}

// Parameters are numbered on from row to row: two rows give (?1 to ?6) and (?7 to ?12), which is
// the layout fill_instances binds. rows must be at least 1, since VALUES needs a tuple.
std::string instances_insert_sql(std::size_t rows) {
  std::string sql =
      "INSERT OR REPLACE INTO event_instances(event_id, recurrence_id, start, end, all_day, event_json) VALUES ";
  for (std::size_t i = 0; i < rows; ++i) {
    if (i > 0) sql += ',';
    const auto b = 6 * i;
    sql += fmt::format("(?{}, ?{}, ?{}, ?{}, ?{}, ?{})", b + 1, b + 2, b + 3, b + 4, b + 5, b + 6);
  }
  return sql;
}

// Inserts in chunks of 64 rows: 150 rows go in as 64, 64 and 22. Full chunks share the same SQL
// text and so can share one cached statement. The return value is the longest duration among these
// rows, or 0 for none, while the stored maximum also covers earlier calls.
model::Result<std::int64_t> fill_instances(Connection& conn, std::vector<InstanceFill> rows) {
  std::sort(rows.begin(), rows.end(), [](const InstanceFill& a, const InstanceFill& b) {
    return std::pair(a.event_id, a.recurrence_id) < std::pair(b.event_id, b.recurrence_id);
  });
  constexpr std::size_t kChunk = 64;
  const std::string full = instances_insert_sql(kChunk);
  std::int64_t longest = 0;
  for (std::size_t at = 0; at < rows.size(); at += kChunk) {
    const std::size_t n = std::min(kChunk, rows.size() - at);
    auto st = conn.prepare_cached(n == kChunk ? full : instances_insert_sql(n));
    if (!st) return err<std::int64_t>(st.error());
    for (std::size_t i = 0; i < n; ++i) {
      const auto& r = rows[at + i];
      const int p = static_cast<int>(6 * i);
      std::optional<std::string> json;
      // Only an occurrence with its own version of the event stores JSON. For the others it stays
      // NULL and instances_in_range uses the master event.
      if (r.override_event) json = model::event_to_json(*r.override_event);
      for (auto b : {(*st)->bind(p + 1, r.event_id), (*st)->bind(p + 2, r.recurrence_id), (*st)->bind(p + 3, r.start),
                     (*st)->bind(p + 4, r.end), (*st)->bind(p + 5, r.all_day), (*st)->bind(p + 6, json)}) {
        if (!b) return err<std::int64_t>(b.error());
      }
      longest = std::max(longest, r.end - r.start);
    }
    if (auto r = (*st)->exec(); !r) return err<std::int64_t>(r.error());
  }
  // The stored maximum only grows here. A value that is too large merely widens the scan in
  // instances_in_range, but one that is too small would lose long occurrences. The casts are
  // needed because the value is bound as text, and as text "9" sorts after "10".
  auto st = conn.prepare_cached(
      "INSERT INTO kv(key, value) VALUES ('cal.max_dur', ?1)\n"
      "ON CONFLICT(key) DO UPDATE SET value = max(CAST(value AS INTEGER), CAST(excluded.value AS INTEGER))");
  if (!st) return err<std::int64_t>(st.error());
  if (auto b = (*st)->bind_all(std::to_string(longest)); !b) return err<std::int64_t>(b.error());
  if (auto r = (*st)->exec(); !r) return err<std::int64_t>(r.error());
  return longest;
}

// Clears the given ranges, inserts the new occurrences and then records the window and zone, all
// in one job. A failure at any step returns before the window is recorded, so it is not claimed
// for rows that were never written.
model::Result<void> write_replace_instance_window(Store& store, std::int64_t start, std::int64_t end, std::string zone,
                                                  std::vector<std::pair<std::int64_t, std::int64_t>> drop,
                                                  std::vector<InstanceFill> rows) {
  return store.write(WriteQueue::Foreground, false,
                     [start, end, zone = std::move(zone), drop = std::move(drop),
                      rows = std::move(rows)](Connection& conn) mutable -> model::Result<void> {
                       for (const auto& [a, b] : drop) {
                         // Ranges are half-open and go by start alone: for 100 to 200, an
                         // occurrence starting at 100 is deleted and one starting at 200 stays,
                         // whatever their ends.
                         auto st = conn.prepare_cached("DELETE FROM event_instances WHERE start >= ?1 AND start < ?2");
                         if (!st) return err<void>(st.error());
                         if (auto r = (*st)->bind_all(a, b); !r) return err<void>(r.error());
                         if (auto r = (*st)->exec(); !r) return err<void>(r.error());
                       }
                       if (auto r = fill_instances(conn, std::move(rows)); !r) return std::unexpected(r.error());
                       if (auto r = put_kv(conn, "cal.window", fmt::format("{},{}", start, end)); !r) {
                         return err<void>(r.error());
                       }
                       if (auto r = put_kv(conn, "cal.zone", zone); !r) return err<void>(r.error());
                       return {};
                     });
}

// Has three outcomes: an error, an empty optional when the stored window does not cover the range,
// and a list, possibly empty, when it does. read_at is filled only once the range is known to be
// covered, with the generation and window from the same transaction as the rows.
model::Result<std::optional<std::vector<model::Event>>> instances_in_range(Store& store,
                                                                            std::optional<std::int64_t> folder_id,
                                                                            std::int64_t start, std::int64_t end,
                                                                            CalendarState* read_at) {
  using R = std::optional<std::vector<model::Event>>;
  auto lease = store.reader_pool().lease();
  if (!lease) return std::unexpected(std::move(lease.error()));
  Connection& conn = lease->conn();
  // Gives all the reads below one view of the database, so a write in between cannot pair an old
  // window with new rows. The lambda brings each early return back to the single ROLLBACK, so the
  // connection does not go back to the pool with the transaction open.
  if (auto r = conn.exec("BEGIN DEFERRED"); !r) return err<R>(r.error());
  auto body = [&]() -> model::Result<R> {
    auto window = read_instance_window(conn);
    if (!window) return err<R>(window.error());
    // The whole range must lie inside the window. With a window of 100 to 200, a request for 100
    // to 200 is answered and one for 90 to 150 is not.
    if (!*window || start < (*window)->start || end > (*window)->end) return R{};
    if (read_at) {
      auto gen = read_calendar_generation(conn);
      if (!gen) return err<R>(gen.error());
      *read_at = CalendarState{*gen, *window};
    }
    auto max_dur = read_row(
        conn, "SELECT CAST(value AS INTEGER) FROM kv WHERE key = 'cal.max_dur'",
        [](const Statement& s) { return s.get<std::int64_t>(0); });
    std::int64_t dur = 0;
    if (max_dur) {
      dur = *max_dur;
    } else if (max_dur.error().kind != DbError::Kind::NoRow) {
      return err<R>(max_dur.error());
    }
    // An occurrence may start before the range and still reach into it, but by no more than the
    // longest duration. For start 1000 and a maximum of 300, the scan begins at 700, and end >
    // 1000 then removes those already over. An occurrence that only touches either edge is left
    // out.
    auto rows = collect_rows(conn,
                             "SELECT event_id, recurrence_id, start, end, all_day, event_json FROM event_instances\n"
                             "WHERE start < ?2 AND start >= ?1 - ?3 AND end > ?1 ORDER BY start, end, event_id, recurrence_id",
                             instance_from_row, start, end, dur);
    if (!rows) return err<R>(rows.error());
    const std::string master_sql = "SELECT " + std::string(EVENT_COLUMNS) + " FROM events e WHERE e.id = ?1";
    // Loads each event once however many occurrences it has. A missing event is remembered as
    // empty, so it is not looked up again either.
    std::map<std::int64_t, std::optional<model::Event>> masters;
    std::vector<model::Event> out;
    out.reserve(rows->size());
    for (const auto& row : *rows) {
      auto it = masters.find(row.event_id);
      if (it == masters.end()) {
        auto m = read_row(
            conn, master_sql, [&](const Statement& s) { return event_from_row(s, store.account_id()); }, row.event_id);
        std::optional<model::Event> master;
        if (m) {
          master = std::move(*m);
        } else if (m.error().kind != DbError::Kind::NoRow) {
          return err<R>(m.error());
        }
        it = masters.emplace(row.event_id, std::move(master)).first;
      }
      // Occurrences have no folder of their own, so the filter uses the master's. An occurrence
      // whose event is gone is skipped.
      if (!it->second || (folder_id && it->second->folder_id != *folder_id)) continue;
      model::Event ev;
      bool overridden = false;
      if (row.event_json) {
        // An override that does not parse is ignored, and the occurrence is built from the master
        // event.
        if (auto o = model::json::from_text<model::Event>(*row.event_json)) {
          ev = std::move(*o);
          overridden = true;
        }
      }
      if (!overridden) ev = *it->second;
      // The stored columns overrule the copied event in both cases: a master carries the times of
      // the series, not those of this occurrence.
      ev.id = row.event_id;
      ev.account_id = store.account_id();
      ev.start = row.start;
      ev.end = row.end;
      ev.all_day = row.all_day;
      ev.occurrence_start = row.recurrence_id;
      out.push_back(std::move(ev));
    }
    return R(std::move(out));
  };
  auto result = body();
  auto rollback = conn.exec("ROLLBACK");
  // A rollback error is reported only if the reads succeeded; otherwise the first error is the one
  // returned. Nothing was written, so the rollback discards no work.
  if (result && !rollback) return err<R>(rollback.error());
  return result;
}

// Bounded and open-ended series are queried separately so that each half can use its own index. No
// series appears twice, because span_end is either NULL or not, so UNION ALL is enough. Without a
// folder_id, ?3 is NULL and every folder matches.
model::Result<std::vector<SeriesRow>> series_in_range(Store& store, std::optional<std::int64_t> folder_id,
                                                      std::int64_t start, std::int64_t end) {
  auto lease = store.reader_pool().lease();
  if (!lease) return std::unexpected(std::move(lease.error()));
  return mapped(collect_rows(
      lease->conn(),
      "SELECT id, folder_id, span_start, span_end, floating, series_json FROM events INDEXED BY events_span_bounded\n"
      "WHERE span_end IS NOT NULL AND span_end > ?1 AND span_start < ?2 AND (?3 IS NULL OR folder_id = ?3)\n"
      "UNION ALL\n"
      "SELECT id, folder_id, span_start, span_end, floating, series_json FROM events INDEXED BY events_span_open\n"
      "WHERE span_end IS NULL AND span_start < ?2 AND (?3 IS NULL OR folder_id = ?3)",
      series_from_row, start, end, folder_id));
}

// The first bump stores 1, and a missing counter reads as 0, so even that one shows as a change.
// It runs on the caller's connection and can thus be part of the job that changes the events.
DbResult<void> bump_calendar_generation(Connection& conn) {
  return detail::exec_cached(
      conn,
      "INSERT INTO kv(key, value) VALUES ('cal.gen', '1')\n"
      "ON CONFLICT(key) DO UPDATE SET value = CAST(CAST(value AS INTEGER) + 1 AS TEXT)");
}

DbResult<std::int64_t> read_calendar_generation(Connection& conn) {
  auto v = read_kv_value(conn, "cal.gen");
  if (!v) return std::unexpected(v.error());
  if (!*v) return 0;
  return read_i64(**v).value_or(0);
}

// Returns the window, the generation and the matching series as one consistent view, using the
// same transaction and rollback pattern as instances_in_range. The series are returned even if no
// window is stored.
model::Result<CalendarSnapshot> calendar_snapshot(Store& store, std::int64_t start, std::int64_t end) {
  auto lease = store.reader_pool().lease();
  if (!lease) return std::unexpected(std::move(lease.error()));
  Connection& conn = lease->conn();
  if (auto r = conn.exec("BEGIN DEFERRED"); !r) return err<CalendarSnapshot>(r.error());
  auto body = [&]() -> model::Result<CalendarSnapshot> {
    CalendarSnapshot snap;
    auto window = read_instance_window(conn);
    if (!window) return err<CalendarSnapshot>(window.error());
    snap.window = std::move(*window);
    auto gen = read_calendar_generation(conn);
    if (!gen) return err<CalendarSnapshot>(gen.error());
    snap.generation = *gen;
    // EVENT_COLUMNS (0-18), then the series columns.
    const std::string cols =
        std::string(EVENT_COLUMNS) + ", e.span_start, e.span_end, e.floating, e.series_json FROM events e";
    const std::string sql = "SELECT " + cols +
                            " INDEXED BY events_span_bounded\n"
                            "WHERE e.span_end IS NOT NULL AND e.span_end > ?1 AND e.span_start < ?2\n"
                            "UNION ALL\nSELECT " +
                            cols +
                            " INDEXED BY events_span_open\n"
                            "WHERE e.span_end IS NULL AND e.span_start < ?2";
    const auto account = store.account_id();
    auto rows = collect_rows(
        conn, sql,
        [account](const Statement& s) -> DbResult<SeriesSnapshotRow> {
          auto ev = event_from_row(s, account);
          if (!ev) return std::unexpected(ev.error());
          // event_from_row uses columns 0 to 18, so the series columns start at 19. Adding a
          // column to EVENT_COLUMNS shifts these four indexes.
          auto span_start = s.get<std::int64_t>(19);
          if (!span_start) return std::unexpected(span_start.error());
          auto span_end = s.get<std::optional<std::int64_t>>(20);
          if (!span_end) return std::unexpected(span_end.error());
          auto floating = s.get<bool>(21);
          if (!floating) return std::unexpected(floating.error());
          auto json = s.get<std::optional<std::string>>(22);
          if (!json) return std::unexpected(json.error());
          SeriesSnapshotRow row;
          // Copies the ids out of ev before the next line moves it away, so these two lines must
          // keep their order.
          row.series = SeriesRow{ev->id, ev->folder_id, *span_start, *span_end, *floating, std::move(*json)};
          row.event = std::move(*ev);
          return row;
        },
        start, end);
    if (!rows) return err<CalendarSnapshot>(rows.error());
    snap.rows = std::move(*rows);
    return snap;
  };
  auto result = body();
  auto rollback = conn.exec("ROLLBACK");
  if (result && !rollback) return err<CalendarSnapshot>(rollback.error());
  return result;
}

}  // namespace morvane::store
