/*
 * Prefixes a calendar error's text with its kind and passes either kind on as an invalid AppError.
 */
#include "morvane/calendar/error.hpp"

namespace morvane::calendar {

std::string CalendarError::display() const {
  return (kind == Kind::Invalid ? "invalid: " : "unsupported: ") + text;
}

model::AppError calendar_error_to_app_error(const CalendarError& e) {
  return model::AppError::invalid(e.display());
}

}  // namespace morvane::calendar
