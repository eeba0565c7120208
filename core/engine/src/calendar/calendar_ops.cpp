// The calendar view's operations: the occurrences of a range, and the server-first writes of
// one event (create, update of the series or of one occurrence, delete, removal of one
// occurrence). A write reaches the server before the store; a refused push leaves the store as
// it was. The store's event write drops the event's cached instances and gives up the cached
// window's coverage, so the next range read refills it with the written event.
//
// A change of a meeting the user organises also mails the attendees (an iTIP REQUEST, or a
// CANCEL when it goes), unless the server sends such mail itself. The mail is queued in the
// outbox in the same store transaction as the event's write, so an answered operation has
// always queued it. A failed push queues nothing; a store write that fails after the push
// still queues the mail, as the server holds the change.
#include "calendar/calendar_ops.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <limits>

#include "morvane/calendar/eas_series.hpp"
#include "morvane/calendar/ics.hpp"
#include "morvane/calendar/itip.hpp"
#include "morvane/eas/calendar_item.hpp"
#include "morvane/engine/engine.hpp"
#include "morvane/runtime/trace.hpp"
#include "morvane/store/calendar_mail.hpp"
#include "morvane/store/drafts.hpp"

#include "activesync/item_push.hpp"
#include "calendar/calendar_blocking.hpp"
#include "calendar/calendar_range_job.hpp"
#include "engine_utils.hpp"
#include "errors.hpp"
#include "lanes/account_runtime.hpp"
#include "lanes/lanes.hpp"
#include "sync_lookups.hpp"

namespace morvane::engine {

namespace asio = boost::asio;
using model::AppError;
using model::ErrorKind;
using model::Result;

namespace {

// 2^61 - 1 is about a quarter of the largest int64, so a time zone offset or a duration added to
// this bound does not overflow.
constexpr std::int64_t kTimeEnd = (std::int64_t{1} << 61) - 1;

AppError calendar_failed(const calendar::CalendarError& e) { return calendar::calendar_error_to_app_error(e); }

// The answer when the caller's base_rev is not the stored revision: the edit was made on a row
// that has since been replaced, and writing it would undo the other change.
AppError changed_elsewhere() {
  return AppError::make(ErrorKind::Conflict, "this event was changed elsewhere since you opened it");
}

// The page reads the original starts after the colon (milliseconds, comma-separated) and asks
// before it saves again with `confirm_orphans`.
AppError orphaned_occurrences(const std::vector<std::int64_t>& at) {
  // Starts 1000 and 2000 give "occurrences off the new schedule: 1000,2000". The page takes the
  // numbers out of this text, so neither the colon nor the separator can change on this side
  // alone.
  return AppError::make(ErrorKind::Invalid, fmt::format("occurrences off the new schedule: {}", fmt::join(at, ",")));
}

// Clamps instead of casting straight away: 4294967295 becomes 2147483647, where a bare cast would
// give -1, which event_for_series reads as no reminder.
std::optional<std::int32_t> reminder_of(std::optional<std::uint32_t> minutes) {
  if (!minutes) return std::nullopt;
  return static_cast<std::int32_t>(std::min<std::uint32_t>(*minutes, std::numeric_limits<std::int32_t>::max()));
}

// Which edit an update is: the occurrence start for one occurrence, none for the series.
Result<std::optional<std::int64_t>> edit_target(const model::EventInput& in) {
  // An explicit Series scope wins over an occurrence_start that came along with it, so the whole
  // series is edited.
  if (in.scope == model::EditScope::Series) return std::optional<std::int64_t>();
  if (in.scope == model::EditScope::Occurrence) {
    auto start = require_occurrence_start(in.occurrence_start);
    if (!start) return std::unexpected(std::move(start.error()));
    return std::optional<std::int64_t>(*start);
  }
  // Without a scope the input decides by itself: a start given means that occurrence, none means
  // the series.
  return in.occurrence_start;
}

// The override an occurrence edit writes: the edited fields, the master's for the rest.
calendar::Override occurrence_override(const model::EventInput& in, std::int64_t recurrence_id) {
  // recurrence_id stays the start the rule gives the occurrence, even when the edit moves it. An
  // occurrence due at 1000 and moved to 5000 has recurrence_id 1000 and start 5000; later edits
  // and lookups still find it by 1000.
  calendar::Override o;
  o.recurrence_id = recurrence_id;
  o.start = in.start;
  o.end = in.end;
  o.summary = in.subject;
  o.location = in.location;
  o.description = in.body_text;
  o.reminder_minutes = reminder_of(in.reminder_minutes);
  o.busy_status = in.busy_status;
  o.sensitivity = in.sensitivity;
  // An empty input list leaves the override's attendees unset, which attendees_at takes as "use
  // the master's". Storing the empty list would mean an occurrence with nobody invited.
  if (!in.attendees.empty()) o.attendees = in.attendees;
  return o;
}

// The occurrence whose recurrence id is `recurrence_id`, within the search bound of it.
std::optional<model::Event> edited_occurrence(const calendar::Series& series, std::int64_t recurrence_id,
                                              std::int64_t id, std::int64_t account_id, std::int64_t folder_id) {
  // Expands a window around the recurrence id and compares recurrence ids, not starts, since the
  // edit may have moved the start. At most kMaxOccurrences are looked at. With no match the result
  // is none, and event_update then answers with the series' event.
  const calendar::Zone utc = calendar::Zone::utc();
  calendar::Occurrences it =
      series.occurrences(recurrence_id - kOccurrenceSearch, recurrence_id + kOccurrenceSearch, utc);
  for (const calendar::Occurrence& occ : calendar::collect_occurrences(it, kMaxOccurrences)) {
    if (occ.recurrence_id == recurrence_id) return series.instance_event(occ, id, account_id, folder_id, utc);
  }
  return std::nullopt;
}

// ActiveSync 16.0 and later servers mail a meeting's requests and cancellations themselves when
// the organizer's change reaches them through Sync; earlier versions leave that to the client.
bool server_sends_meeting_mail(const AccountRuntime& rt) {
  // The mail builders ask this first and return an empty list when it holds; otherwise attendees
  // would get the same invitation twice, from the server and from the outbox.
  return eas::calendar_form(rt.eas->protocol_version()) == eas::CalendarForm::V16;
}

// Folds ASCII A to Z only, independent of the locale: "ABC" equals "abc", other bytes must match
// exactly. std::equal gets both ends, so strings of different length are unequal rather than read
// past the shorter one.
bool same_address(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [&](char x, char y) { return lower(x) == lower(y); });
}

// Both halves matter: change_mails dereferences the organizer of a series for which this held. A
// value of is_meeting other than 1 counts as a meeting the account does not organise.
bool organises(const calendar::Series& s) { return s.is_meeting == 1 && s.organizer.has_value(); }

// An override's own list replaces the series' list and is not merged with it. If the series
// invites A and B and the override lists A alone, the result is A. An override list that is
// present but empty gives an empty result, and cancel_mails then writes no mail.
std::vector<model::Attendee> attendees_at(const calendar::Series& s, std::optional<std::int64_t> occurrence) {
  if (occurrence) {
    for (const calendar::Override& o : s.overrides)
      if (o.recurrence_id == *occurrence && o.attendees) return *o.attendees;
  }
  return s.attendees;
}

// The readable text of the mail is the event's description, or empty when it has none; the iTIP
// part travels beside the draft as method and ics. `m` is taken by value so that its strings can
// be moved out.
store::CalendarMail queued_mail(std::int64_t account_id, const calendar::Series& series,
                                calendar::ItipOrganizerMail m) {
  store::CalendarMail out;
  out.draft.account_id = account_id;
  out.draft.to = std::move(m.to);
  out.draft.subject = std::move(m.subject);
  out.draft.text = series.description.value_or("");
  out.method = std::string(calendar::itip_method_text(m.method));
  out.ics = std::move(m.ics);
  return out;
}

// The mail of a created or changed meeting: the REQUEST to the attendees it has, and a CANCEL
// to those an edit of the whole series took off it.
Result<std::vector<store::CalendarMail>> change_mails(const AccountRuntime& rt, std::int64_t account_id,
                                                      const calendar::Series* before,
                                                      const calendar::Series& after) {
  // `before` is null for a new event, which can then give a REQUEST but no CANCEL. With attendees
  // A, B, C before and A, C after, the result is two mails: a REQUEST to A and C, and a CANCEL to
  // B.
  std::vector<store::CalendarMail> out;
  if (server_sends_meeting_mail(rt)) return out;
  // Whether anybody was already invited. It is passed on to itip_request, and it opens the CANCEL
  // part below: where nobody was invited, nobody can be taken off.
  const bool invited_before = before && organises(*before) && !calendar::itip_invitees(*before).empty();
  if (organises(after) && !calendar::itip_invitees(after).empty()) {
    auto m = calendar::itip_request(after, invited_before, now_ms());
    if (!m) return std::unexpected(calendar_failed(m.error()));
    out.push_back(queued_mail(account_id, after, std::move(*m)));
  }
  if (invited_before) {
    // When the edited event is no longer a meeting the account organises, nobody is kept, so
    // everyone invited before lands in `gone`.
    const std::vector<model::Addr> kept = organises(after) ? calendar::itip_invitees(after) : std::vector<model::Addr>{};
    // The series the CANCEL is written from must have an organizer, since the loop dereferences
    // it. `after` has one when organises(after) holds; otherwise `before` does, because
    // invited_before required it.
    const calendar::Series& from = organises(after) ? after : *before;
    std::vector<model::Attendee> gone;
    for (const model::Attendee& a : before->attendees) {
      // The organizer may be listed among the attendees as well, and must not be sent a
      // cancellation of their own meeting.
      if (same_address(a.addr.email, from.organizer->email)) continue;
      const bool stays =
          std::any_of(kept.begin(), kept.end(), [&](const model::Addr& k) { return same_address(k.email, a.addr.email); });
      if (!stays) gone.push_back(a);
    }
    // `gone` can hold entries that itip_invitees does not count as invitees; a mail without
    // recipients is not queued.
    if (!calendar::itip_invitees(from, gone).empty()) {
      auto m = calendar::itip_cancel(from, std::nullopt, gone, now_ms());
      if (!m) return std::unexpected(calendar_failed(m.error()));
      out.push_back(queued_mail(account_id, from, std::move(*m)));
    }
  }
  return out;
}

// The CANCEL of a meeting that goes, or of one of its occurrences. `series` carries the raised
// SEQUENCE.
Result<std::vector<store::CalendarMail>> cancel_mails(const AccountRuntime& rt, std::int64_t account_id,
                                                      const calendar::Series& series,
                                                      std::optional<std::int64_t> occurrence) {
  // An empty result is no error: the server mails by itself, the account does not organise the
  // meeting, or nobody is invited. For one occurrence the recipients come from its override if
  // that has its own list, otherwise from the series.
  std::vector<store::CalendarMail> out;
  if (server_sends_meeting_mail(rt) || !organises(series)) return out;
  const std::vector<model::Attendee> attendees = attendees_at(series, occurrence);
  if (calendar::itip_invitees(series, attendees).empty()) return out;
  auto m = calendar::itip_cancel(series, occurrence, attendees, now_ms());
  if (!m) return std::unexpected(calendar_failed(m.error()));
  out.push_back(queued_mail(account_id, series, std::move(*m)));
  return out;
}

}  // namespace

// The row that stands for a whole series in the store is filled from its first occurrence. The id
// is left at 0, and callers set the id and revision they know.
model::Event event_for_series(const calendar::Series& series, std::int64_t account_id, std::int64_t folder_id) {
  const calendar::Zone utc = calendar::Zone::utc();
  // The search starts at the series' own span, not at the present, so a series that lies in the
  // past still gives its first occurrence.
  calendar::Occurrences it = series.occurrences(series.span().start, kTimeEnd, utc);
  if (auto first = it.next()) {
    model::Event ev = series.instance_event(*first, 0, account_id, folder_id, utc);
    // An occurrence_start would mark the event as one occurrence; this one means the series.
    ev.occurrence_start.reset();
    return ev;
  }
  // No occurrence is left, as when each date has been excluded. The event is then filled from the
  // series' own fields, so that a row can still be written.
  model::Event ev;
  ev.account_id = account_id;
  ev.folder_id = folder_id;
  ev.uid = series.uid;
  ev.subject = series.summary;
  ev.location = series.location;
  ev.body_text = series.description;
  ev.attendees = series.attendees;
  ev.organizer = series.organizer;
  // A negative value is treated as no reminder; cast to unsigned, -1 would turn into 4294967295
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

// The stamp is the current time, so two calls for the same series can give different texts.
// Compare series by their fields, not by this text.
std::string write_ics_stamped(const calendar::Series& series) {
  calendar::WriteOptions options;
  options.prodid = std::string(kCalendarProdId);
  options.dtstamp = now_ms();
  return calendar::write_ics(std::span<const calendar::Series>(&series, 1), options);
}

// Text that does not parse and text without an event both give none, and series after the first
// are dropped. Callers cannot tell the cases apart: an occurrence edit is refused, while a series
// edit goes on from the input alone.
std::optional<calendar::Series> first_event_from_ics(std::string_view text) {
  auto parsed = calendar::parse_ics(text, {});
  if (!parsed || parsed->series.empty()) return std::nullopt;
  return std::move(parsed->series.front());
}

std::optional<calendar::Series> first_event_from_stored(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return first_event_from_ics(std::string_view(*text));
}

// Tests that a series could be read from the stored text; the recurrence rule itself is not looked
// at here.
Result<calendar::Series> require_recurring(std::optional<calendar::Series> series) {
  if (!series) return model::fail(ErrorKind::Invalid, "not a recurring event");
  return std::move(*series);
}

// Presence is what counts, not the value: a start of 0 is accepted as a time.
Result<std::int64_t> require_occurrence_start(std::optional<std::int64_t> start) {
  if (!start) return model::fail(ErrorKind::Invalid, "occurrence_start is required to edit one occurrence");
  return *start;
}

// series_json holds iCalendar text in spite of its name, and first_event_from_stored reads it
// back. Span and text come from the same series, so the columns must be built after the last
// change to it, including the raised SEQUENCE.
store::SeriesColumns series_columns(const calendar::Series& series) {
  const calendar::SeriesSpan span = series.span();
  store::SeriesColumns c;
  c.span_start = span.start;
  c.span_end = span.end;
  c.series_json = write_ics_stamped(series);
  c.floating = false;
  return c;
}

asio::awaitable<Result<std::optional<std::string>>> push_series(std::shared_ptr<Engine> engine,
                                                                std::shared_ptr<AccountRuntime> rt,
                                                                std::int64_t folder_id, const calendar::Series& series,
                                                                std::optional<std::string> server_id,
                                                                std::string client_id, std::int64_t event_id) {
  // Mapping comes first, so a series that ActiveSync cannot carry fails before anything is sent.
  // `series` is a reference held across the awaits: the caller's object has to live until this
  // coroutine ends, as it does in the callers here, which keep it in their own frame while they
  // wait.
  auto item = calendar::series_to_eas(series, calendar::Zone::utc());
  if (!item) co_return std::unexpected(calendar_failed(item.error()));
  std::optional<eas::Element> kept;
  // The part of the server's item kept with the stored event is read for an update alone; a new
  // event has no row yet and its event_id is 0. If the read fails, the push is not attempted,
  // since it would go out without that part.
  if (server_id && event_id != 0) {
    auto read = co_await detail::calendar_store_call(*engine, [&] { return event_kept_server_part(*rt->store, event_id); });
    if (!read) co_return std::unexpected(std::move(read.error()));
    kept = std::move(*read);
  }
  eas::CalendarCommands commands =
      eas::calendar_commands(*rt->eas, *item, server_id, std::move(client_id), kept ? &*kept : nullptr);
  auto pushing = push_item_change(engine, rt, folder_id, std::move(commands.commands));
  auto pushed = co_await std::move(pushing);
  if (!pushed) co_return std::unexpected(std::move(pushed.error()));
  // Some exceptions cannot travel with the Add because their commands name the item by its server
  // id. They go in a second push, once the answer to the first has brought that id.
  if (!commands.after_add.empty() && *pushed) {
    auto more = push_item_change(engine, rt, folder_id, eas::exception_commands(commands.after_add, **pushed));
    auto done = co_await std::move(more);
    if (!done) co_return std::unexpected(std::move(done.error()));
  }
  // A new server id is returned for a create. For an update the result is none, and the caller
  // goes on with the id it already had.
  co_return server_id ? std::optional<std::string>() : *pushed;
}

// Reads the outbox, so it runs inside the blocking store job, after the mail has been committed.
// The sender is woken before the list is read, so a failed read does not hold up the mail.
void announce_queued(Engine& engine, AccountRuntime& rt, std::size_t queued) {
  if (queued == 0) return;
  rt.outbox_wake.notify();
  // The mail is queued whatever happens now: a failed count only costs the event.
  if (auto rows = store::outbox_list(*rt.store)) {
    // The event carries the length of the whole outbox list, not what was just added: two mails
    // waiting and one new give 3.
    engine.emit(backend::OutboxChanged{rt.account_id, static_cast<std::uint32_t>(rows->size())});
  }
}

namespace {

// After the push, the event's store write failed: the server holds the change, so its meeting
// mail is queued by itself rather than lost, and the next sync brings the event row.
template <class T>
asio::awaitable<Result<T>> queue_after_failed_write(Engine& engine, AccountRuntime& rt, model::AppError failed,
                                                    std::vector<store::CalendarMail> mails) {
  store::Store& st = *rt.store;
  // Capturing by reference works because `mails` and `st` live in this coroutine's frame, which
  // stays suspended until the job has finished.
  auto queued = co_await detail::calendar_store_call(engine, [&]() -> Result<std::vector<std::int64_t>> {
    auto q = store::queue_calendar_mails(st, std::move(mails));
    if (q) announce_queued(engine, rt, q->size());
    return q;
  });
  if (!queued) {
    runtime::trace(runtime::TraceLevel::Warn, "engine",
                   fmt::format("calendar: the change reached the server but its meeting mail was not queued: {}",
                               queued.error().message),
                   {{"account", std::to_string(rt.account_id)}});
  }
  // The caller gets the original store error even when the mail was queued, because the event's
  // row was still not written.
  co_return model::fail(std::move(failed));
}

// The event's store write, with the meeting mail queued in the same transaction.
asio::awaitable<Result<store::EventWrite>> write_event(Engine& engine, AccountRuntime& rt, const model::Event& event,
                                                       std::optional<std::string> server_id,
                                                       const store::SeriesColumns& columns,
                                                       std::optional<std::uint64_t> base_rev,
                                                       std::vector<store::CalendarMail> mails) {
  store::Store& st = *rt.store;
  // Without mail the plain write is enough, and the outbox is neither woken nor counted.
  if (mails.empty()) {
    co_return co_await detail::calendar_store_call(
        engine, [&] { return store::write_upsert_event(st, event, server_id, columns, base_rev); });
  }
  auto written = co_await detail::calendar_store_call(engine, [&]() -> Result<store::EventWriteWithMail> {
    // `mails` is passed without a move: if the transaction fails, nothing of it is queued and the
    // same list goes on to queue_after_failed_write.
    auto w = store::write_upsert_event_with_mail(st, event, server_id, columns, base_rev, mails);
    if (w) announce_queued(engine, rt, w->queued.size());
    return w;
  });
  if (!written) {
    // A server id is there only for an event that was pushed.
    if (server_id) {
      co_return co_await queue_after_failed_write<store::EventWrite>(engine, rt, std::move(written.error()),
                                                                      std::move(mails));
    }
    co_return model::fail(std::move(written.error()));
  }
  co_return written->event;
}

// `pushed` says whether the server has already dropped the event; it decides what happens to the
// mail when the store's delete fails.
asio::awaitable<Result<void>> delete_event(Engine& engine, AccountRuntime& rt, std::int64_t id, bool pushed,
                                           std::vector<store::CalendarMail> mails) {
  store::Store& st = *rt.store;
  if (mails.empty()) co_return co_await detail::calendar_store_call(engine, [&] { return store::write_delete_event(st, id); });
  auto deleted = co_await detail::calendar_store_call(engine, [&]() -> Result<void> {
    auto w = store::write_delete_event_with_mail(st, id, mails);
    if (!w) return std::unexpected(std::move(w.error()));
    announce_queued(engine, rt, w->size());
    return {};
  });
  // If the server no longer has the event, the attendees must still hear of it. For a local event
  // a failed delete leaves the event in place, so a CANCEL would be untrue and is not queued.
  if (!deleted && pushed) {
    co_return co_await queue_after_failed_write<void>(engine, rt, std::move(deleted.error()), std::move(mails));
  }
  co_return deleted;
}

}  // namespace

backend::Op<model::EventList> Engine::calendar_range(model::CalendarRangeReq req) {
  // An empty range is refused too: start 1000 with end 1000 is an error, not an empty list.
  if (req.start >= req.end) co_return model::fail(ErrorKind::Invalid, "end must be after start");
  std::vector<std::shared_ptr<store::Store>> targets;
  // A given account narrows the query to its store, and an unknown one is an error; without an
  // account the stores of all accounts are read.
  if (req.account_id) {
    auto st = stores_->get(*req.account_id);
    if (!st) co_return model::fail(std::move(st.error()));
    targets.push_back(std::move(*st));
  } else {
    targets = stores_->all();
  }
  // The job owns its values and holds shared pointers to the stores, so they stay alive while it
  // runs on another thread.
  auto job = [folder = req.folder_id, targets = std::move(targets), start = req.start, end = req.end] {
    return calendar_range_job(folder, targets, start, end);
  };
  co_return co_await lanes_->run_cpu(std::move(job));
}

// The order is server, then store: the series is built and pushed, and the row is written with the
// id the server gave. A refused push returns before the store is touched.
backend::Op<model::Event> Engine::event_create(model::EventInput ev) {
  auto got = runtime(ev.account_id);
  if (!got) co_return model::fail(std::move(got.error()));
  std::shared_ptr<AccountRuntime> rt = std::move(*got);
  auto account = co_await detail::listed_account(*this, ev.account_id);
  if (!account) co_return model::fail(std::move(account.error()));
  const model::Addr organizer = model::Addr::make(account->display_name, account->email);

  // With the clock at 5000 ms and account 3 the uid is "5000-3@morvane". The same string serves as
  // the client id of the Add.
  const std::string uid = fmt::format("{}-{}@morvane", now_ms(), ev.account_id);
  auto series = calendar::Series::from_input(ev, nullptr, uid, organizer);
  if (!series) co_return model::fail(calendar_failed(series.error()));
  auto pushing = push_series(shared_from_this(), rt, ev.folder_id, *series, std::nullopt, uid);
  auto server_id = co_await std::move(pushing);
  if (!server_id) co_return model::fail(std::move(server_id.error()));

  auto mails = change_mails(*rt, ev.account_id, nullptr, *series);
  if (!mails) co_return model::fail(std::move(mails.error()));

  // Built from the series rather than from the input, so the row and the answer show what was
  // pushed.
  model::Event out = event_for_series(*series, ev.account_id, ev.folder_id);
  const store::SeriesColumns columns = series_columns(*series);
  // No base revision is passed, as a new event has no earlier row to compare with.
  auto written = co_await write_event(*this, *rt, out, *server_id, columns, std::nullopt, std::move(*mails));
  if (!written) co_return model::fail(std::move(written.error()));
  out.id = written->id;
  out.rev = static_cast<std::uint64_t>(written->rev);
  co_return out;
}

// Both branches end in the same pair, `before` and `series`: the stored series and the edited one.
// Everything after them (mail, push, row) works on the whole series, including for an edit of one
// occurrence.
backend::Op<model::Event> Engine::event_update(model::EventInput ev) {
  auto got = runtime(ev.account_id);
  if (!got) co_return model::fail(std::move(got.error()));
  std::shared_ptr<AccountRuntime> rt = std::move(*got);
  if (!ev.id) co_return model::fail(ErrorKind::Invalid, "id required");
  const std::int64_t id = *ev.id;
  store::Store& st = *rt->store;
  // The folder for the push and for the row is taken from the stored event, not from the input.
  auto ref = co_await detail::calendar_store_call(*this, [&] { return event_server_ref(st, id); });
  if (!ref) co_return model::fail(std::move(ref.error()));
  auto target = edit_target(ev);
  if (!target) co_return model::fail(std::move(target.error()));

  // Stops an edit of an outdated event before the server sees it. An input without base_rev passes
  // unchecked. The row can still change while the push is awaited, so base_rev is handed to the
  // write as well.
  const auto check_rev = [&]() -> asio::awaitable<Result<void>> {
    if (!ev.base_rev) co_return Result<void>{};
    auto stored = co_await detail::calendar_store_call(*this, [&] { return store::get_event(st, id); });
    if (!stored) co_return model::fail(std::move(stored.error()));
    if (stored->rev != *ev.base_rev) co_return model::fail(changed_elsewhere());
    co_return Result<void>{};
  };

  calendar::Series series;
  std::optional<calendar::Series> before;
  // `*target` is the inner optional: set for one occurrence, empty for the series. `**target` is
  // the occurrence's start.
  if (*target) {
    auto checked = co_await check_rev();
    if (!checked) co_return model::fail(std::move(checked.error()));
    auto row = co_await detail::calendar_store_call(*this, [&] { return store::event_series_row(st, id); });
    if (!row) co_return model::fail(std::move(row.error()));
    auto stored = require_recurring(first_event_from_stored(row->series_json));
    if (!stored) co_return model::fail(std::move(stored.error()));
    // Copied before the override and the SEQUENCE are changed, so that change_mails can compare
    // the two states.
    before = *stored;
    series = std::move(*stored);
    // The earlier override of this start goes before the new one is added. attendees_at takes the
    // first match, so an old one left in front would hide the new attendees.
    remove_exception(series.overrides, **target);
    series.overrides.push_back(occurrence_override(ev, **target));
    // Attendees take a changed meeting only with a higher SEQUENCE.
    if (organises(series)) ++series.sequence;
  } else {
    auto row = co_await detail::calendar_store_call(*this, [&] { return store::event_series_row(st, id); });
    if (!row) co_return model::fail(std::move(row.error()));
    const std::optional<calendar::Series> existing = first_event_from_stored(row->series_json);
    auto checked = co_await check_rev();
    if (!checked) co_return model::fail(std::move(checked.error()));
    // An event that becomes a meeting here is organised by the account.
    std::optional<model::Addr> organizer;
    // An event that already was a meeting gets no organizer from here: it may be someone else's
    // meeting, and the account must not be passed in as its organizer.
    if (!ev.attendees.empty() && (!existing || existing->is_meeting == 0)) {
      auto account = co_await detail::listed_account(*this, ev.account_id);
      if (!account) co_return model::fail(std::move(account.error()));
      organizer = model::Addr::make(account->display_name, account->email);
    }
    // The uid has to survive the edit, because attendees' calendars match a REQUEST to their copy
    // by it. If no stored series can be read, the event's id gives one: 42 becomes "42@morvane".
    const std::string uid = existing ? existing->uid : fmt::format("{}@morvane", id);
    auto rebuilt = calendar::Series::from_input(ev, existing ? &*existing : nullptr, uid, std::move(organizer));
    if (!rebuilt) co_return model::fail(calendar_failed(rebuilt.error()));
    series = std::move(*rebuilt);
    before = existing;
    // Only an edit of the rule or the timing can take occurrences away from their exceptions.
    if (existing && (existing->rrule != series.rrule || existing->start != series.start ||
                     existing->time_basis != series.time_basis)) {
      // If a weekly Monday series with one moved Monday is changed to Tuesdays, that exception has
      // no occurrence left. The first attempt is refused with the list of such starts; the repeat
      // with confirm_orphans drops them and goes on.
      const std::vector<std::int64_t> orphans = calendar::orphaned_exceptions(series);
      if (!orphans.empty() && !ev.confirm_orphans) co_return model::fail(orphaned_occurrences(orphans));
      calendar::drop_exceptions(series, orphans);
    }
  }
  // Whole-series lists only: an occurrence edit leaves the master's attendees as they were.
  auto mails = change_mails(*rt, ev.account_id, before ? &*before : nullptr, series);
  // The mail is built before the push, so a failure here ends the update while server and store
  // are both unchanged.
  if (!mails) co_return model::fail(std::move(mails.error()));

  if (ref->server_id) {
    // The client id is empty, since the item already exists and is named by its server id.
    auto pushing = push_series(shared_from_this(), rt, ref->folder_id, series, ref->server_id, std::string(), id);
    auto pushed = co_await std::move(pushing);
    if (!pushed) co_return model::fail(std::move(pushed.error()));
  } else {
    // Local only: the push would have caught an unusable series, so check it here too.
    auto item = calendar::series_to_eas(series, calendar::Zone::utc());
    if (!item) co_return model::fail(calendar_failed(item.error()));
  }

  model::Event out = event_for_series(series, ev.account_id, ref->folder_id);
  out.id = id;
  const store::SeriesColumns columns = series_columns(series);
  auto written = co_await write_event(*this, *rt, out, ref->server_id, columns, ev.base_rev, std::move(*mails));
  if (!written) co_return model::fail(std::move(written.error()));
  // The store keeps the series' row, but the caller edited one occurrence and gets that one back.
  // If it is not found, the series' event is the answer.
  if (*target) {
    if (auto occ = edited_occurrence(series, **target, id, ev.account_id, ref->folder_id)) out = std::move(*occ);
  }
  out.id = id;
  // Set last, because `out` may just have been replaced by the occurrence, which was built without
  // the revision of this write.
  out.rev = static_cast<std::uint64_t>(written->rev);
  co_return out;
}

backend::Op<void> Engine::event_delete(std::int64_t account_id, std::int64_t id) {
  auto got = runtime(account_id);
  if (!got) co_return model::fail(std::move(got.error()));
  std::shared_ptr<AccountRuntime> rt = std::move(*got);
  auto ref = co_await detail::calendar_store_call(*this, [&] { return event_server_ref(*rt->store, id); });
  if (!ref) co_return model::fail(std::move(ref.error()));
  std::vector<store::CalendarMail> mails;
  // The stored series is needed for the mail alone, so it is not read when the server mails by
  // itself.
  if (!server_sends_meeting_mail(*rt)) {
    auto row = co_await detail::calendar_store_call(*this, [&] { return store::event_series_row(*rt->store, id); });
    if (!row) co_return model::fail(std::move(row.error()));
    // A stored text that cannot be read gives no mail but does not stop the delete.
    if (std::optional<calendar::Series> series = first_event_from_stored(row->series_json)) {
      // Raised on a local copy that is not stored: attendees' calendars need the higher SEQUENCE
      // to accept the CANCEL. cancel_mails returns nothing if the account does not organise the
      // meeting.
      ++series->sequence;
      auto cancels = cancel_mails(*rt, account_id, *series, std::nullopt);
      if (!cancels) co_return model::fail(std::move(cancels.error()));
      mails = std::move(*cancels);
    }
  }
  if (ref->server_id) {
    std::vector<eas::SyncCommand> commands{{eas::SyncCommand::Delete{*ref->server_id}}};
    auto pushing = push_item_change(shared_from_this(), rt, ref->folder_id, std::move(commands));
    auto pushed = co_await std::move(pushing);
    if (!pushed) co_return model::fail(std::move(pushed.error()));
  }
  // Reached with a server id only after the push succeeded, so having one means here that the
  // server's copy is gone.
  co_return co_await delete_event(*this, *rt, id, ref->server_id.has_value(), std::move(mails));
}

// Removing one occurrence is a change of the series, not a Delete: its start is added to the
// excluded dates, and the whole series is pushed and written again.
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
  // This series is pushed and stored, unlike the copy in event_delete, so the SEQUENCE of a
  // meeting organised by someone else must stay as it was.
  if (organises(*series)) ++series->sequence;
  // The CANCEL names this one start. An override of that date is still in the series at this
  // point, so its own attendee list is used if it has one.
  auto mails = cancel_mails(*rt, account_id, *series, occurrence_start);
  if (!mails) co_return model::fail(std::move(mails.error()));
  if (ref->server_id) {
    auto pushing = push_series(shared_from_this(), rt, ref->folder_id, *series, ref->server_id, std::string(), id);
    auto pushed = co_await std::move(pushing);
    if (!pushed) co_return model::fail(std::move(pushed.error()));
  } else {
    // A local event is not pushed, so the mapping is run for its check alone and its result is
    // dropped.
    auto item = calendar::series_to_eas(*series, calendar::Zone::utc());
    if (!item) co_return model::fail(calendar_failed(item.error()));
  }
  // Rebuilt because the removed date may have been the first: without the first of three daily
  // occurrences, the row starts on the second.
  model::Event out = event_for_series(*series, account_id, ref->folder_id);
  out.id = id;
  const store::SeriesColumns columns = series_columns(*series);
  auto written = co_await write_event(*this, *rt, out, ref->server_id, columns, std::nullopt, std::move(*mails));
  if (!written) co_return model::fail(std::move(written.error()));
  co_return Result<void>{};
}

}  // namespace morvane::engine
