// Calendar items in ActiveSync form: the calendar engine's EasCalendarItem as ApplicationData
// and back. Values pass in their ActiveSync text and number forms unchanged. Pure functions.
#pragma once

#include "morvane/calendar/eas_series.hpp"
#include "morvane/eas/wbxml.hpp"

namespace morvane::eas {

Element event_to_eas(const calendar::EasCalendarItem& item);
calendar::EasCalendarItem calendar_item_from_eas(const Element& application_data);

}  // namespace morvane::eas
