// Calendar items in ActiveSync form: the calendar engine's EasCalendarItem as ApplicationData
// and back, and the Sync commands that write one. Values pass in their ActiveSync text and
// number forms unchanged. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/calendar/eas_series.hpp"
#include "morvane/eas/sync.hpp"
#include "morvane/eas/wbxml.hpp"

namespace morvane::eas {

class EasClient;

// How calendar items are written. Protocol 16.0 and later refuse the Exceptions element, UID
// and the Calendar Location in Sync requests: an edited occurrence is a Change of its own and a
// removed one a Delete, each naming the occurrence by AirSyncBase InstanceId, and the location
// is an AirSyncBase Location holding a DisplayName.
enum class CalendarForm : std::uint8_t { V14, V16 };

// V16 for protocol version 16.0 and later, V14 for every other text.
CalendarForm calendar_form(std::string_view protocol_version);

// The 14.x ApplicationData, with the exceptions in an Exceptions element.
Element event_to_eas(const calendar::EasCalendarItem& item);
// The ApplicationData of the series in `form`; the 16.x form carries no exceptions (they are
// commands of their own, see calendar_commands). `unread`, what calendar_item_unread left of the
// server's item, is sent back after the item's own fields, so that a change keeps what this
// program does not hold.
Element event_to_eas(const calendar::EasCalendarItem& item, CalendarForm form, const Element* unread = nullptr);

calendar::EasCalendarItem calendar_item_from_eas(const Element& application_data);
// An ApplicationData holding the children of the server's item that a series read from it does
// not hold (nor the server's notes about its own copy); none when there are none.
std::optional<Element> calendar_item_unread(const Element& application_data);

// The original start of an occurrence as InstanceId text: "20260308T100000Z" becomes
// "2026-03-08T10:00:00.000Z"; a text without a readable date passes unchanged.
std::string instance_id(std::string_view exception_start_time);

// 16.x: the ApplicationData of the Change that edits one occurrence: InstanceId first, then the
// fields the exception carries in the order of the 14.x Exception element.
Element exception_to_eas(const calendar::EasException& exception);

// 16.x: one command per exception on the series `server_id`, in order: a Delete with
// InstanceId for a removed occurrence, otherwise a Change with exception_to_eas.
std::vector<SyncCommand> exception_commands(const std::vector<calendar::EasException>& exceptions,
                                            const std::string& server_id);

struct CalendarCommands {
  std::vector<SyncCommand> commands;
  // 16.x exceptions of a new series. They need the series' server id, so they go out with
  // exception_commands once the answer to the Add has given it.
  std::vector<calendar::EasException> after_add;
};

// The Sync commands that write `item`: a Change of `server_id` (with `unread` sent back, see
// event_to_eas), or an Add under `client_id` when the item has no server id yet. In the 16.x
// form the exceptions follow the Change as commands of their own (exception_commands), or wait
// in `after_add` behind an Add.
CalendarCommands calendar_commands(const calendar::EasCalendarItem& item, CalendarForm form,
                                   const std::optional<std::string>& server_id,
                                   std::string client_id, const Element* unread = nullptr);
// The same in the form of the protocol version `client` uses now (the negotiated one).
CalendarCommands calendar_commands(const EasClient& client, const calendar::EasCalendarItem& item,
                                   const std::optional<std::string>& server_id,
                                   std::string client_id, const Element* unread = nullptr);

}  // namespace morvane::eas
