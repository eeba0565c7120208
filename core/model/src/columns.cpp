/*
 * Converts contact, event and address data to and from the JSON text kept in database columns. The
 * writers go through column_text and the list readers through list_or_empty, so a column that is
 * null or does not parse reads as an empty list rather than an error.
 */
#include "morvane/model/columns.hpp"

#include <new>

namespace morvane::model {

namespace {

// Running out of memory while serializing yields the JSON text "null"; other exceptions still
// reach the caller.
template <class T>
std::string column_text(const T& v) {
  try {
    return json::to_string(v);
  } catch (const std::bad_alloc&) {
    return "null";
  }
}

// One bad element fails the parse of the whole column, so no partial list is returned.
template <class T>
std::vector<T> list_or_empty(std::optional<std::string_view> column) {
  if (!column) return {};
  auto list = json::from_text<std::vector<T>>(*column);
  return list ? std::move(*list) : std::vector<T>{};
}

}  // namespace

std::string emails_to_json(const std::vector<std::string>& emails) { return column_text(emails); }
std::string postal_addresses_to_json(const std::vector<PostalAddress>& list) {
  return column_text(list);
}
std::string phones_to_json(const std::vector<Phone>& list) { return column_text(list); }
std::string contact_to_json(const Contact& contact) { return column_text(contact); }
std::string event_to_json(const Event& event) { return column_text(event); }
std::string addrs_to_json(const std::vector<Addr>& list) { return column_text(list); }

std::vector<std::string> emails_from_json(std::optional<std::string_view> column) {
  return list_or_empty<std::string>(column);
}
std::vector<Attendee> attendees_from_json(std::optional<std::string_view> column) {
  return list_or_empty<Attendee>(column);
}

std::optional<BusyStatus> busy_status_from_str(std::string_view column) {
  return json::from_name<BusyStatus>(column);
}

}  // namespace morvane::model
