#include "morvane/model/error.hpp"

#include <array>

#include "morvane/model/error_json.hpp"

namespace morvane::model {

namespace {
constexpr std::array<std::string_view, 9> kDisplay = {
    "Auth", "Network", "Server", "Policy", "Notfound", "Invalid", "Io", "Cancelled", "Conflict"};
constexpr std::array<std::string_view, 9> kJson = {
    "auth", "network", "server", "policy", "notfound", "invalid", "io", "cancelled", "conflict"};
}  // namespace

std::string_view display_name(ErrorKind kind) { return kDisplay.at(static_cast<std::size_t>(kind)); }
std::string_view json_name(ErrorKind kind) { return kJson.at(static_cast<std::size_t>(kind)); }

AppError AppError::from_io(std::error_code ec) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    return make(ErrorKind::Io, ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  }
  return make(ErrorKind::Io, ec.message());
}

std::string AppError::to_string() const {
  std::string out(display_name(kind));
  out += ": ";
  out += message;
  return out;
}

std::string AppError::to_json() const { return json::to_string(*this); }

}  // namespace morvane::model
