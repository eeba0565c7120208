// The MeetingResponse request of one answered meeting request. Pure.
#pragma once

#include "morvane/calendar/eas_series.hpp"
#include "morvane/eas/wbxml.hpp"

namespace morvane::eas {

// MeetingResponse { Request { UserResponse, CollectionId, RequestId[, InstanceId] } }.
Element meeting_response_request(const calendar::MeetingResponseItem& item);

}  // namespace morvane::eas
