/*
 * Each function pairs a fixed error kind with a message formatted around its argument;
 * account_not_found(7), for example, gives Notfound with the text "account 7".
 */
#include "errors.hpp"

#include <fmt/format.h>

namespace morvane::engine {

using model::AppError;
using model::ErrorKind;

AppError account_not_found(std::int64_t account_id) {
  return AppError::make(ErrorKind::Notfound, fmt::format("account {}", account_id));
}

AppError lane_busy(std::string_view lane_name) {
  return AppError::make(ErrorKind::Server, fmt::format("{} lane is busy", lane_name));
}

AppError task_failed(std::string_view description) {
  return AppError::make(ErrorKind::Io, fmt::format("task failed: {}", description));
}


}  // namespace morvane::engine
