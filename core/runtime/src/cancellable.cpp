/*
 * Turns a captured exception into an Io error value: a std::exception adds its what() text after a
 * prefix, anything else gets the bare message.
 */
#include "morvane/runtime/cancellable.hpp"

#include <stdexcept>

namespace morvane::runtime::detail {

model::AppError error_from_exception(std::exception_ptr e) {
  try {
    // e must not be null: rethrowing a null pointer is undefined.
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return model::AppError::make(model::ErrorKind::Io, std::string("internal error: ") + ex.what());
  } catch (...) {
    return model::AppError::make(model::ErrorKind::Io, "internal error");
  }
}

}  // namespace morvane::runtime::detail
