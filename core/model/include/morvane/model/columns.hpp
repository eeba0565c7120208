// The store's JSON column texts: the lists and records it keeps as JSON in its tables, with
// their fallbacks. Writers never fail (a text that cannot be written is "null"); the list
// readers never fail (a NULL column or an unreadable text is an empty list). Pure functions,
// safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/model/addr.hpp"
#include "morvane/model/calendar.hpp"
#include "morvane/model/contact.hpp"

namespace morvane::model {

std::string emails_to_json(const std::vector<std::string>& emails);           // contacts.emails_json
std::string postal_addresses_to_json(const std::vector<PostalAddress>& list);  // contacts.addresses_json
std::string phones_to_json(const std::vector<Phone>& list);                    // contacts.phones_json
std::string contact_to_json(const Contact& contact);                           // contacts.contact_json
std::string event_to_json(const Event& event);  // events.event_json, event_instances.event_json
std::string addrs_to_json(const std::vector<Addr>& list);  // drafts.to_json, cc_json, bcc_json

std::vector<std::string> emails_from_json(std::optional<std::string_view> column);
std::vector<Attendee> attendees_from_json(std::optional<std::string_view> column);

// The bare name of the column (no JSON quotes); nullopt when it names no value (the event's
// reader then takes `busy`).
std::optional<BusyStatus> busy_status_from_str(std::string_view column);

}  // namespace morvane::model
