// The conversions between the calendar engine's Series and what the store and the interface
// carry, shared by the calendar operations, the meeting responses and imports; and the push of
// a changed series to the server. The conversions are pure and safe from any thread; every
// expansion here reads floating times in UTC.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "morvane/calendar/series.hpp"
#include "morvane/model/calendar.hpp"
#include "morvane/model/error.hpp"
#include "morvane/store/events.hpp"

namespace morvane::engine {

class Engine;
class AccountRuntime;

inline constexpr std::string_view kCalendarProdId = "-//Orvix//Morvane//EN";
// How far either side of an edited occurrence its new form is looked for (366 days).
inline constexpr std::int64_t kOccurrenceSearch = 31'622'400'000;

// The record that stands for the whole series (id 0, rev 0, no occurrence_start): the first
// occurrence's times, or, when every date is excluded, the master's own fields.
model::Event event_for_series(const calendar::Series& series, std::int64_t account_id, std::int64_t folder_id);
// The one-event iCalendar text the store keeps, stamped with the current time, no METHOD.
std::string write_ics_stamped(const calendar::Series& series);
// The first series of the text; none when it does not parse or holds none.
std::optional<calendar::Series> first_event_from_ics(std::string_view text);
// The first series of a stored row's text, when it has one.
std::optional<calendar::Series> first_event_from_stored(const std::optional<std::string>& text);

// {Invalid, "not a recurring event"} / {Invalid, "occurrence_start is required to edit one
// occurrence"} when the value is missing.
model::Result<calendar::Series> require_recurring(std::optional<calendar::Series> series);
model::Result<std::int64_t> require_occurrence_start(std::optional<std::int64_t> start);

// The store columns of a series: its span, its stamped text, floating 0.
store::SeriesColumns series_columns(const calendar::Series& series);

// Sends the series to the server in the event folder's Sync round: a Change of `server_id`
// (with what stored event `event_id` kept of the server's item), or an Add under `client_id`
// when there is none (answering the server id the server gave). The form follows the client's
// protocol version; on 16.x the exceptions of a new series go out in a second round once the
// Add has given the series its server id.
boost::asio::awaitable<model::Result<std::optional<std::string>>> push_series(
    std::shared_ptr<Engine> engine, std::shared_ptr<AccountRuntime> rt, std::int64_t folder_id,
    const calendar::Series& series, std::optional<std::string> server_id, std::string client_id,
    std::int64_t event_id = 0);

// Lets the outbox task and the views know of meeting mail queued with an event's write.
void announce_queued(Engine& engine, AccountRuntime& rt, std::size_t queued);

}  // namespace morvane::engine
