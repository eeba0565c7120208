/*
 * Builds the code page 8 element that answers a meeting request, with the response and its ids
 * inside one nested element.
 */
#include "morvane/eas/meeting.hpp"

#include <string>

namespace morvane::eas {

Element meeting_response_request(const calendar::MeetingResponseItem& item) {
  Element request = Element(8, 0x09)
                        .with_text(8, 0x0C, std::to_string(item.user_response))
                        .with_text(8, 0x06, item.collection_id)
                        .with_text(8, 0x08, item.request_id);
  // Left out entirely when unset, rather than sent empty.
  if (item.instance_id) request.push(Element::leaf(8, 0x0E, *item.instance_id));
  return Element(8, 0x07).with(std::move(request));
}

}  // namespace morvane::eas
