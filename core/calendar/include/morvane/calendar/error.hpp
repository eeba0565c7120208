// CalendarError: the error value of every fallible calendar operation, and its mapping to the
// system's AppError. Plain values.
#pragma once

#include <expected>
#include <string>
#include <utility>

#include "morvane/model/error.hpp"

namespace morvane::calendar {

struct CalendarError {
  enum class Kind : std::uint8_t {
    Invalid,      // input that cannot be read or is inconsistent
    Unsupported,  // valid input the engine cannot represent
  };
  Kind kind = Kind::Invalid;
  std::string text;

  static CalendarError invalid(std::string t) { return {Kind::Invalid, std::move(t)}; }
  static CalendarError unsupported(std::string t) { return {Kind::Unsupported, std::move(t)}; }

  // "invalid: {text}" or "unsupported: {text}".
  std::string display() const;

  friend bool operator==(const CalendarError&, const CalendarError&) = default;
};

template <class T>
using CalResult = std::expected<T, CalendarError>;

// Both kinds become AppError kind Invalid with the display text as message.
model::AppError calendar_error_to_app_error(const CalendarError& e);

}  // namespace morvane::calendar
