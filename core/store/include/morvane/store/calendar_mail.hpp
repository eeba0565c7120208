// Meeting mail that goes with a change of an event: the invitation, update or cancellation is
// queued in the outbox in the same transaction as the event's own write, so the event is never
// stored without its mail, nor the mail queued for an event that was not stored. Blocking
// calls, any thread but the writer's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "morvane/model/compose.hpp"
#include "morvane/model/error.hpp"
#include "morvane/store/events.hpp"
#include "morvane/store/store.hpp"

namespace morvane::store {

// A mail to queue whose body carries a text/calendar part with this method and text.
struct CalendarMail {
  model::Draft draft;
  std::string method;
  std::string ics;
  std::optional<std::string> in_reply_to;  // the Message-ID the mail answers (a meeting reply)
};

struct CalendarPartRow {
  std::string method;
  std::string ics;
  std::optional<std::string> in_reply_to;
};

// The event write of write_upsert_event, and each mail queued as queue_draft queues a draft;
// all or nothing. The queued drafts' ids follow in `queued`.
struct EventWriteWithMail {
  EventWrite event;
  std::vector<std::int64_t> queued;
};
model::Result<EventWriteWithMail> write_upsert_event_with_mail(Store& store, const model::Event& event,
                                                               std::optional<std::string> server_id,
                                                               SeriesColumns series,
                                                               std::optional<std::uint64_t> base_rev,
                                                               std::vector<CalendarMail> mails);
// write_delete_event, and the mails queued with it.
model::Result<std::vector<std::int64_t>> write_delete_event_with_mail(Store& store, std::int64_t id,
                                                                      std::vector<CalendarMail> mails);

// The mails alone, for a change the server holds already whose event write failed.
model::Result<std::vector<std::int64_t>> queue_calendar_mails(Store& store, std::vector<CalendarMail> mails);

// The calendar part of a queued draft, none for ordinary mail.
model::Result<std::optional<CalendarPartRow>> draft_calendar_part(Store& store, std::int64_t draft_id);

}  // namespace morvane::store
