// The iTIP REPLY (RFC 5546) an invited attendee sends to the organizer. Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/calendar/error.hpp"
#include "morvane/calendar/ics.hpp"
#include "morvane/calendar/series.hpp"

namespace morvane::calendar {

struct ItipReply {
  std::string subject;
  std::vector<std::string> to;
  std::string ics;
  ItipMethod method = ItipMethod::Reply;
};

CalResult<ItipReply> itip_reply(const Series& series, std::string_view address, model::MeetingResponse response,
                                std::optional<std::int64_t> occurrence, const std::optional<std::string>& comment,
                                std::int64_t now);

}  // namespace morvane::calendar
