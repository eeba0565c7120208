// The calendar view's operations: the occurrences of a range, and the server-first writes of
// one event (create, update of the series or of one occurrence, delete, removal of one
// occurrence). A write reaches the server before the store; a refused push leaves the store as
// it was. The store's event write drops the event's cached instances and gives up the cached
// window's coverage, so the next range read refills it with the written event.
#include "morvane/engine/calendar_ops.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "morvane/calendar/eas_series.hpp"
#include "morvane/calendar/ics.hpp"
#include "morvane/eas/calendar_item.hpp"
#include "morvane/engine/account_runtime.hpp"
#include "morvane/engine/calendar_range_job.hpp"
#include "morvane/engine/engine.hpp"
#include "morvane/engine/engine_utils.hpp"
#include "morvane/engine/errors.hpp"
#include "morvane/engine/item_push.hpp"
#include "morvane/engine/sync_lookups.hpp"
#include "calendar_blocking.hpp"

namespace morvane::engine {

namespace asio = boost::asio;
using model::AppError;
using model::ErrorKind;
using model::Result;

namespace {

// Upper bound of the search for a first occurrence. It lies at about a quarter of the int64 range,
// so adding an offset to it during expansion still has room before overflow.
constexpr std::int64_t kTimeEnd = (std::int64_t{1} << 61) - 1;

AppError calendar_failed(const calendar::CalendarError& e) { return calendar::calendar_error_to_app_error(e); }

// The answer when the stored revision differs from the one the edit started from. Its Conflict
// kind sets it apart from the Invalid errors that bad input gets.
AppError changed_elsewhere() {
  return AppError::make(ErrorKind::Conflict, "this event was changed elsewhere since you opened it");
}

// Clamps before the cast, because a plain cast of 3000000000 would give -1294967296, and
// event_for_series drops a negative reminder.
std::optional<std::int32_t> reminder_of(std::optional<std::uint32_t> minutes) {
  if (!minutes) return std::nullopt;
  return static_cast<std::int32_t>(std::min<std::uint32_t>(*minutes, std::numeric_limits<std::int32_t>::max()));
}

// Which edit an update is: the occurrence start for one occurrence, none for the series.
Result<std::optional<std::int64_t>> edit_target(const model::EventInput& in) {
  // Series scope wins even when the input also carries an occurrence start, so that start is
  // ignored here.
  if (in.scope == model::EditScope::Series) return std::optional<std::int64_t>();
  if (in.scope == model::EditScope::Occurrence) {
    auto start = require_occurrence_start(in.occurrence_start);
    if (!start) return std::unexpected(std::move(start.error()));
    return std::optional<std::int64_t>(*start);
  }
  // With neither scope chosen, the start alone decides: a set one means an edit of that
  // occurrence, an absent one an edit of the series.
  return in.occurrence_start;
}

// The override an occurrence edit writes: the edited fields, the master's for the rest.
calendar::Override occurrence_override(const model::EventInput& in, std::int64_t recurrence_id) {
  calendar::Override o;
  // The recurrence id stays the occurrence's original start while start holds the edited one. An
  // occurrence at 1000 moved to 5000 is still keyed by 1000, which is how a later edit finds it
  // again.
  o.recurrence_id = recurrence_id;
  o.start = in.start;
  o.end = in.end;
  o.summary = in.subject;
  o.location = in.location;
  o.description = in.body_text;
  o.reminder_minutes = reminder_of(in.reminder_minutes);
  o.busy_status = in.busy_status;
  o.sensitivity = in.sensitivity;
  // An empty list leaves the field unset, which stands for the master's attendees.
  if (!in.attendees.empty()) o.attendees = in.attendees;
  return o;
}

// The occurrence whose recurrence id is `recurrence_id`, within the search bound of it.
std::optional<model::Event> edited_occurrence(const calendar::Series& series, std::int64_t recurrence_id,
                                              std::int64_t id, std::int64_t account_id, std::int64_t folder_id) {
  const calendar::Zone utc = calendar::Zone::utc();
  // The window reaches to both sides because the edit may have moved the occurrence earlier or
  // later than its recurrence id. One moved beyond the bound is not found, and event_update then
  // answers with the series event.
  calendar::Occurrences it =
      series.occurrences(recurrence_id - kOccurrenceSearch, recurrence_id + kOccurrenceSearch, utc);
  for (const calendar::Occurrence& occ : calendar::collect_occurrences(it, kMaxOccurrences)) {
    // Compares the recurrence id and not the start, since a moved occurrence no longer starts at
    // its id and another one may start there.
    if (occ.recurrence_id == recurrence_id) return series.instance_event(occ, id, account_id, folder_id, utc);
  }
  return std::nullopt;
}

}  // namespace

// Builds the event that stands for the whole series in the store. It describes the first
// occurrence in the series' span. The id is left at 0 and the revision is not set, so callers fill
// in what they need after or before the store write.
model::Event event_for_series(const calendar::Series& series, std::int64_t account_id, std::int64_t folder_id) {
  const calendar::Zone utc = calendar::Zone::utc();
  calendar::Occurrences it = series.occurrences(series.span().start, kTimeEnd, utc);
  if (auto first = it.next()) {
    model::Event ev = series.instance_event(*first, 0, account_id, folder_id, utc);
    // Cleared because this event speaks for the series; a set start would mark it as one
    // occurrence.
    ev.occurrence_start.reset();
    return ev;
  }
  // Reached when the series yields no occurrence, for example once each of its dates has been
  // excluded. The event is then filled from the series' own fields, so the row still has a
  // subject, a start and an end.
  model::Event ev;
  ev.account_id = account_id;
  ev.folder_id = folder_id;
  ev.uid = series.uid;
  ev.subject = series.summary;
  ev.location = series.location;
  ev.body_text = series.description;
  ev.attendees = series.attendees;
  ev.organizer = series.organizer;
  // The event's field is unsigned, so a negative value is left out: -15 would turn into 4294967281
  // minutes.
  if (series.reminder_minutes && *series.reminder_minutes >= 0) {
    ev.reminder_minutes = static_cast<std::uint32_t>(*series.reminder_minutes);
  }
  ev.busy_status = series.busy_status;
  ev.sensitivity = series.sensitivity;
  ev.status = series.status;
  ev.response = series.response;
  ev.start = series.start;
  ev.end = series.end;
  ev.is_meeting = !series.attendees.empty();
  return ev;
}

// The stamp is the time of writing, so the same series written at two moments gives different
// texts. Compare parsed series, not these strings.
std::string write_ics_stamped(const calendar::Series& series) {
  calendar::WriteOptions options;
  options.prodid = std::string(kCalendarProdId);
  options.dtstamp = now_ms();
  return calendar::write_ics(std::span<const calendar::Series>(&series, 1), options);
}

// A parse error and a text without events both end as none. When the text holds several series,
// only the first is kept.
std::optional<calendar::Series> first_event_from_ics(std::string_view text) {
  auto parsed = calendar::parse_ics(text, {});
  if (!parsed || parsed->series.empty()) return std::nullopt;
  return std::move(parsed->series.front());
}

// An absent column reads the same as an unusable text. A series edit then builds from the input
// alone, while the occurrence paths turn it into an error through require_recurring.
std::optional<calendar::Series> first_event_from_stored(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return first_event_from_ics(std::string_view(*text));
}

// Turns an absent stored series into an Invalid error, so an occurrence edit or removal stops
// before anything is pushed.
Result<calendar::Series> require_recurring(std::optional<calendar::Series> series) {
  if (!series) return model::fail(ErrorKind::Invalid, "not a recurring event");
  return std::move(*series);
}

// Tests for presence and not for the value, so a start of 0 is accepted as a real instant.
Result<std::int64_t> require_occurrence_start(std::optional<std::int64_t> start) {
  if (!start) return model::fail(ErrorKind::Invalid, "occurrence_start is required to edit one occurrence");
  return *start;
}

// Span and text come from the same series object, which keeps the two in step; build new columns
// after each change of the series. series_json holds iCalendar text, which first_event_from_stored
// and the range job parse back.
store::SeriesColumns series_columns(const calendar::Series& series) {
  const calendar::SeriesSpan span = series.span();
  store::SeriesColumns c;
  c.span_start = span.start;
  c.span_end = span.end;
  c.series_json = write_ics_stamped(series);
  c.floating = false;
  return c;
}

// Sends an add when server_id is absent and a change when it is set. The series is taken by
// reference into a coroutine, so the caller must keep it alive until the await ends; the callers
// here hold it in their own frame.
asio::awaitable<Result<std::optional<std::string>>> push_series(std::shared_ptr<Engine> engine,
                                                                std::shared_ptr<AccountRuntime> rt,
                                                                std::int64_t folder_id, const calendar::Series& series,
                                                                std::optional<std::string> server_id,
                                                                std::string client_id) {
  auto item = calendar::series_to_eas(series, calendar::Zone::utc());
  // Conversion comes before any traffic, so a series that cannot be expressed for the server fails
  // with nothing sent.
  if (!item) co_return std::unexpected(calendar_failed(item.error()));
  eas::CalendarCommands commands = eas::calendar_commands(*rt->eas, *item, server_id, std::move(client_id));
  // The awaitable gets a name before it is awaited because GCC 12 may destroy a temporary inside
  // co_await twice. The other pushes follow the same pattern.
  auto pushing = push_item_change(engine, rt, folder_id, std::move(commands.commands));
  auto pushed = co_await std::move(pushing);
  if (!pushed) co_return std::unexpected(std::move(pushed.error()));
  // Exceptions of a new series go in a second push, because their commands need the server id that
  // the first push returns.
  if (!commands.after_add.empty() && *pushed) {
    auto more = push_item_change(engine, rt, folder_id, eas::exception_commands(commands.after_add, **pushed));
    auto done = co_await std::move(more);
    if (!done) co_return std::unexpected(std::move(done.error()));
  }
  // Only an add reports an id. After a change the result is empty, and the caller goes on using
  // the id it passed in.
  co_return server_id ? std::optional<std::string>() : *pushed;
}

backend::Op<model::EventList> Engine::calendar_range(model::CalendarRangeReq req) {
  // An empty range such as 100 to 100 is refused like a reversed one, so the job can rely on start
  // being below end.
  if (req.start >= req.end) co_return model::fail(ErrorKind::Invalid, "end must be after start");
  std::vector<std::shared_ptr<store::Store>> targets;
  if (req.account_id) {
    auto st = stores_->get(*req.account_id);
    if (!st) co_return model::fail(std::move(st.error()));
    targets.push_back(std::move(*st));
  } else {
    // Without an account the range is read from all stores, and the job merges their events.
    targets = stores_->all();
  }
  // The job owns the shared store pointers and copies of the bounds, so it does not depend on the
  // request while it runs on the CPU lane, where parsing and expanding series belongs.
  auto job = [folder = req.folder_id, targets = std::move(targets), start = req.start, end = req.end] {
    return calendar_range_job(folder, targets, start, end);
  };
  co_return co_await lanes_->run_cpu(std::move(job));
}

// Builds the series in memory, pushes it as an add and then stores it with the server id it was
// given. The caller gets the event with the stored id and revision.
backend::Op<model::Event> Engine::event_create(model::EventInput ev) {
  auto got = runtime(ev.account_id);
  if (!got) co_return model::fail(std::move(got.error()));
  std::shared_ptr<AccountRuntime> rt = std::move(*got);
  auto account = co_await detail::listed_account(*this, ev.account_id);
  if (!account) co_return model::fail(std::move(account.error()));
  const model::Addr organizer = model::Addr::make(account->display_name, account->email);

  // Time and account id form the uid, for example 1700000000000-3@morvane for account 3. The same
  // string is passed as the client id of the add.
  const std::string uid = fmt::format("{}-{}@morvane", now_ms(), ev.account_id);
  auto series = calendar::Series::from_input(ev, nullptr, uid, organizer);
  if (!series) co_return model::fail(calendar_failed(series.error()));
  auto pushing = push_series(shared_from_this(), rt, ev.folder_id, *series, std::nullopt, uid);
  auto server_id = co_await std::move(pushing);
  if (!server_id) co_return model::fail(std::move(server_id.error()));

  model::Event out = event_for_series(*series, ev.account_id, ev.folder_id);
  const store::SeriesColumns columns = series_columns(*series);
  // No base revision is passed, since a new event has no earlier one to compare with.
  auto written = co_await detail::calendar_store_call(
      *this, [&] { return store::write_upsert_event(*rt->store, out, *server_id, columns, std::nullopt); });
  if (!written) co_return model::fail(std::move(written.error()));
  out.id = written->id;
  // The caller sends this revision back as base_rev with its next edit, which is how event_update
  // notices a change in between.
  out.rev = static_cast<std::uint64_t>(written->rev);
  co_return out;
}

// Both kinds of edit end in one complete series: an occurrence edit swaps one override in the
// stored series, a series edit rebuilds it from the input. From there they share the push, the
// store write and the result.
backend::Op<model::Event> Engine::event_update(model::EventInput ev) {
  auto got = runtime(ev.account_id);
  if (!got) co_return model::fail(std::move(got.error()));
  std::shared_ptr<AccountRuntime> rt = std::move(*got);
  if (!ev.id) co_return model::fail(ErrorKind::Invalid, "id required");
  const std::int64_t id = *ev.id;
  store::Store& st = *rt->store;
  // The lambda may capture locals by reference because this coroutine stays suspended, with its
  // frame intact, until the store call has finished.
  auto ref = co_await detail::calendar_store_call(*this, [&] { return event_server_ref(st, id); });
  if (!ref) co_return model::fail(std::move(ref.error()));
  auto target = edit_target(ev);
  if (!target) co_return model::fail(std::move(target.error()));

  // Run in both branches before the push, so a stale edit does not reach the server. An input
  // without base_rev skips the comparison and overwrites whatever is stored.
  const auto check_rev = [&]() -> asio::awaitable<Result<void>> {
    if (!ev.base_rev) co_return Result<void>{};
    auto stored = co_await detail::calendar_store_call(*this, [&] { return store::get_event(st, id); });
    if (!stored) co_return model::fail(std::move(stored.error()));
    if (stored->rev != *ev.base_rev) co_return model::fail(changed_elsewhere());
    co_return Result<void>{};
  };

  calendar::Series series;
  if (*target) {
    auto checked = co_await check_rev();
    if (!checked) co_return model::fail(std::move(checked.error()));
    auto row = co_await detail::calendar_store_call(*this, [&] { return store::event_series_row(st, id); });
    if (!row) co_return model::fail(std::move(row.error()));
    auto stored = require_recurring(first_event_from_stored(row->series_json));
    if (!stored) co_return model::fail(std::move(stored.error()));
    series = std::move(*stored);
    // Any earlier override of this occurrence goes first, so a second edit of the same date
    // replaces the first instead of adding a rival with the same recurrence id.
    remove_exception(series.overrides, **target);
    series.overrides.push_back(occurrence_override(ev, **target));
  } else {
    auto row = co_await detail::calendar_store_call(*this, [&] { return store::event_series_row(st, id); });
    if (!row) co_return model::fail(std::move(row.error()));
    const std::optional<calendar::Series> existing = first_event_from_stored(row->series_json);
    auto checked = co_await check_rev();
    if (!checked) co_return model::fail(std::move(checked.error()));
    // The uid must survive an update, as it identifies the event. Without a stored series it is
    // made from the row id, 42 giving 42@morvane, which comes out the same on each update.
    const std::string uid = existing ? existing->uid : fmt::format("{}@morvane", id);
    auto rebuilt = calendar::Series::from_input(ev, existing ? &*existing : nullptr, uid, std::nullopt);
    if (!rebuilt) co_return model::fail(calendar_failed(rebuilt.error()));
    series = std::move(*rebuilt);
  }

  // A server id decides between push and local check. The client id is empty because this is a
  // change to a known item, not an add.
  if (ref->server_id) {
    auto pushing = push_series(shared_from_this(), rt, ref->folder_id, series, ref->server_id, std::string());
    auto pushed = co_await std::move(pushing);
    if (!pushed) co_return model::fail(std::move(pushed.error()));
  } else {
    // Local only: the push would have caught an unusable series, so check it here too.
    auto item = calendar::series_to_eas(series, calendar::Zone::utc());
    if (!item) co_return model::fail(calendar_failed(item.error()));
  }

  // The folder comes from the stored event and not from the input, so a different folder_id in the
  // edit does not move the event.
  model::Event out = event_for_series(series, ev.account_id, ref->folder_id);
  out.id = id;
  const store::SeriesColumns columns = series_columns(series);
  // base_rev goes along to the write as well, since the event may have changed while the push was
  // awaited.
  auto written = co_await detail::calendar_store_call(
      *this, [&] { return store::write_upsert_event(st, out, ref->server_id, columns, ev.base_rev); });
  if (!written) co_return model::fail(std::move(written.error()));
  // The row was written with the series event, but a caller who edited one occurrence gets that
  // occurrence back. If it is not found, the series event stays as the answer.
  if (*target) {
    if (auto occ = edited_occurrence(series, **target, id, ev.account_id, ref->folder_id)) out = std::move(*occ);
  }
  out.id = id;
  // Set after the possible swap above, because an occurrence expanded from the series knows
  // nothing of the revision just written.
  out.rev = static_cast<std::uint64_t>(written->rev);
  co_return out;
}

backend::Op<void> Engine::event_delete(std::int64_t account_id, std::int64_t id) {
  auto got = runtime(account_id);
  if (!got) co_return model::fail(std::move(got.error()));
  std::shared_ptr<AccountRuntime> rt = std::move(*got);
  auto ref = co_await detail::calendar_store_call(*this, [&] { return event_server_ref(*rt->store, id); });
  if (!ref) co_return model::fail(std::move(ref.error()));
  // Without a server id there is nothing to delete remotely, so only the stored event is removed.
  if (ref->server_id) {
    std::vector<eas::SyncCommand> commands{{eas::SyncCommand::Delete{*ref->server_id}}};
    auto pushing = push_item_change(shared_from_this(), rt, ref->folder_id, std::move(commands));
    auto pushed = co_await std::move(pushing);
    if (!pushed) co_return model::fail(std::move(pushed.error()));
  }
  co_return co_await detail::calendar_store_call(*this, [&] { return store::write_delete_event(*rt->store, id); });
}

// Removes one date by adding it to the series' exclusions and sending the whole series again as a
// change; the item itself stays on the server. There is no revision check, as the caller passes
// none.
backend::Op<void> Engine::occurrence_delete(std::int64_t account_id, std::int64_t id, std::int64_t occurrence_start) {
  auto got = runtime(account_id);
  if (!got) co_return model::fail(std::move(got.error()));
  std::shared_ptr<AccountRuntime> rt = std::move(*got);
  store::Store& st = *rt->store;
  auto ref = co_await detail::calendar_store_call(*this, [&] { return event_server_ref(st, id); });
  if (!ref) co_return model::fail(std::move(ref.error()));
  auto row = co_await detail::calendar_store_call(*this, [&] { return store::event_series_row(st, id); });
  if (!row) co_return model::fail(std::move(row.error()));
  auto series = require_recurring(first_event_from_stored(row->series_json));
  if (!series) co_return model::fail(std::move(series.error()));
  // A date already excluded stays excluded once: a second EXDATE of it would only grow the
  // item on every repeat.
  if (std::find(series->exdates.begin(), series->exdates.end(), occurrence_start) == series->exdates.end()) {
    series->exdates.push_back(occurrence_start);
  }
  if (ref->server_id) {
    auto pushing = push_series(shared_from_this(), rt, ref->folder_id, *series, ref->server_id, std::string());
    auto pushed = co_await std::move(pushing);
    if (!pushed) co_return model::fail(std::move(pushed.error()));
  } else {
    // The converted item is not used; the call is made for its error, so a local event meets the
    // same limits as a pushed one.
    auto item = calendar::series_to_eas(*series, calendar::Zone::utc());
    if (!item) co_return model::fail(calendar_failed(item.error()));
  }
  // Computed again because the removed date may have been the first. With dates 100, 200 and 300,
  // excluding 100 makes the row describe the occurrence at 200.
  model::Event out = event_for_series(*series, account_id, ref->folder_id);
  out.id = id;
  const store::SeriesColumns columns = series_columns(*series);
  auto written = co_await detail::calendar_store_call(
      *this, [&] { return store::write_upsert_event(st, out, ref->server_id, columns, std::nullopt); });
  if (!written) co_return model::fail(std::move(written.error()));
  co_return Result<void>{};
}

}  // namespace morvane::engine
