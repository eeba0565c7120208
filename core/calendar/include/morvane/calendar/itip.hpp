// iTIP (RFC 5546) messages: the REPLY an invited attendee sends to the organizer, and the
// REQUEST and CANCEL the organizer sends to the attendees. Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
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

// What the organizer mails to the attendees of a meeting.
struct ItipOrganizerMail {
  std::string subject;
  std::vector<model::Addr> to;
  std::string ics;
  ItipMethod method = ItipMethod::Request;
};

// The attendees a meeting's mail goes to: every attendee but the organizer, each address once
// (ASCII case ignored), in the series' order.
std::vector<model::Addr> itip_invitees(const Series& series);
std::vector<model::Addr> itip_invitees(const Series& series, std::span<const model::Attendee> attendees);

// METHOD:REQUEST with the whole series, its changed occurrences included, to the invitees:
// "Invitation: {summary}", or "Updated invitation: {summary}" for an `update` of one sent
// before (the caller raises SEQUENCE). The organizer's reminder and own state stay out;
// DTSTAMP is `now`.
CalResult<ItipOrganizerMail> itip_request(const Series& series, bool update, std::int64_t now);

// METHOD:CANCEL of the whole series, or of the one occurrence whose recurrence id is
// `occurrence`, to `attendees` (their invitees), with STATUS:CANCELLED: "Cancelled: {summary}".
// The caller raises the series' SEQUENCE first.
CalResult<ItipOrganizerMail> itip_cancel(const Series& series, std::optional<std::int64_t> occurrence,
                                         std::span<const model::Attendee> attendees, std::int64_t now);

}  // namespace morvane::calendar
