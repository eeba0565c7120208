/*
 * Queues calendar mails together with the event change they announce, so that neither is kept
 * without the other. The three writing functions go through with_mails, which runs the event step,
 * then queues each mail as a draft carrying extra calendar columns, all in one write job and
 * savepoint. They differ only in the event step: upsert, delete or nothing. draft_calendar_part
 * later reads those columns back from a draft.
 */
#include "morvane/store/calendar_mail.hpp"

#include <mutex>
#include <variant>

#include "morvane/store/db_error.hpp"
#include "morvane/store/drafts.hpp"
#include "morvane/store/reads.hpp"

namespace morvane::store {

namespace {

// Returns the draft ids in the order of mails. Each draft is saved first, because the UPDATE that
// adds the calendar columns needs its id. The first failure stops the loop and leaves it to the
// caller's savepoint to undo earlier drafts.
model::Result<std::vector<std::int64_t>> queue_mails_job(Connection& conn, const std::vector<CalendarMail>& mails) {
  std::vector<std::int64_t> ids;
  for (const CalendarMail& m : mails) {
    auto saved = queue_draft_job(conn, m.draft);
    if (!saved) return std::unexpected(std::move(saved.error()));
    if (auto r = mapped(exec_bound(
            conn, "UPDATE drafts SET calendar_method = ?2, calendar_ics = ?3, calendar_in_reply_to = ?4 WHERE id = ?1",
            saved->id, m.method, m.ics, m.in_reply_to));
        !r) {
      return std::unexpected(std::move(r.error()));
    }
    ids.push_back(saved->id);
  }
  return ids;
}

// Runs `body` and queues the mails inside one savepoint: a failure of either undoes both.
template <class T, class F>
model::Result<T> with_mails(Store& store, const std::vector<CalendarMail>& mails, F body) {
  // Mail is written durably, as every queuing is; the draft lock orders it with draft saves.
  std::unique_lock<std::mutex> lock;
  // The lock is held until store.write has returned. A caller must not already hold draft_lock, as
  // std::mutex cannot be locked twice by one thread. Without mails, neither the lock nor a durable
  // write is asked for.
  if (!mails.empty()) lock = std::unique_lock(store.draft_lock());
  return store.write(WriteQueue::Foreground, !mails.empty(), [mails, body](Connection& conn) -> model::Result<T> {
    auto sp = Savepoint::begin(conn, "calendar_mail");
    if (!sp) return std::unexpected(map_sql_error(sp.error()));
    auto done = body(conn);
    // This and the other early returns leave the savepoint unreleased, which is what undoes the
    // work so far.
    if (!done) return std::unexpected(std::move(done.error()));
    auto queued = queue_mails_job(conn, mails);
    if (!queued) return std::unexpected(std::move(queued.error()));
    if (auto r = mapped(sp->release()); !r) return std::unexpected(std::move(r.error()));
    // T must be an aggregate, or otherwise constructible, from the body's result followed by the
    // draft ids, in that order.
    return T{std::move(*done), std::move(*queued)};
  });
}

}  // namespace

model::Result<EventWriteWithMail> write_upsert_event_with_mail(Store& store, const model::Event& event,
                                                               std::optional<std::string> server_id,
                                                               SeriesColumns series,
                                                               std::optional<std::uint64_t> base_rev,
                                                               std::vector<CalendarMail> mails) {
  return with_mails<EventWriteWithMail>(store, mails, [event, server_id, series, base_rev](Connection& conn) {
    return upsert_event_job(conn, event, server_id, series, base_rev);
  });
}

namespace {

// Fits the two-part shape with_mails builds when the event step has no result of its own; the
// monostate only fills the first place.
struct MailsOnly {
  std::monostate event;
  std::vector<std::int64_t> queued;
};

}  // namespace

// Returns the ids of the queued drafts in the order of mails. If queuing one of them fails, the
// event is not deleted either.
model::Result<std::vector<std::int64_t>> write_delete_event_with_mail(Store& store, std::int64_t id,
                                                                      std::vector<CalendarMail> mails) {
  auto done = with_mails<MailsOnly>(store, mails, [id](Connection& conn) -> model::Result<std::monostate> {
    if (auto r = delete_event_job(conn, id); !r) return std::unexpected(std::move(r.error()));
    return std::monostate{};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return std::move(done->queued);
}

model::Result<std::vector<std::int64_t>> queue_calendar_mails(Store& store, std::vector<CalendarMail> mails) {
  // The empty braces make a successful result, so only the mails are written. An empty list still
  // passes through the write queue and gives an empty vector.
  auto done = with_mails<MailsOnly>(store, mails, [](Connection&) -> model::Result<std::monostate> { return {}; });
  if (!done) return std::unexpected(std::move(done.error()));
  return std::move(done->queued);
}

// Gives an empty optional both for an unknown draft and for one without a calendar part.
model::Result<std::optional<CalendarPartRow>> draft_calendar_part(Store& store, std::int64_t draft_id) {
  auto lease = store.reader_pool().lease();
  if (!lease) return std::unexpected(std::move(lease.error()));
  auto row = optional_row(read_row(
      lease->conn(),
      "SELECT calendar_method, calendar_ics, calendar_in_reply_to FROM drafts WHERE id = ?1 "
      "AND calendar_method IS NOT NULL "
      "AND calendar_ics IS NOT NULL",
      [](const Statement& s) -> DbResult<CalendarPartRow> {
        auto method = s.get<std::string>(0);
        if (!method) return std::unexpected(std::move(method.error()));
        auto ics = s.get<std::string>(1);
        if (!ics) return std::unexpected(std::move(ics.error()));
        auto answers = s.get<std::optional<std::string>>(2);
        if (!answers) return std::unexpected(std::move(answers.error()));
        return CalendarPartRow{std::move(*method), std::move(*ics), std::move(*answers)};
      },
      draft_id));
  return mapped(std::move(row));
}

}  // namespace morvane::store
