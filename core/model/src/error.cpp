/*
 * Names error kinds, builds errors from system codes, and rewords technical messages for display.
 * plain_message recognizes causes by text found in the message, so its checks depend on the
 * wording and prefixes set where errors are raised. What it does not recognize comes back
 * unchanged, and a reworded message keeps the original in parentheses.
 */
#include "morvane/model/error.hpp"

#include <array>

#include "morvane/model/error_json.hpp"

namespace morvane::model {

namespace {
// Both tables are indexed by the numeric value of ErrorKind, so their order must follow the
// enumerators; at() throws for a value beyond the end.
constexpr std::array<std::string_view, 9> kDisplay = {
    "Auth", "Network", "Server", "Policy", "Notfound", "Invalid", "Io", "Cancelled", "Conflict"};
constexpr std::array<std::string_view, 9> kJson = {
    "auth", "network", "server", "policy", "notfound", "invalid", "io", "cancelled", "conflict"};
}  // namespace

std::string_view display_name(ErrorKind kind) { return kDisplay.at(static_cast<std::size_t>(kind)); }
std::string_view json_name(ErrorKind kind) { return kJson.at(static_cast<std::size_t>(kind)); }

AppError AppError::from_io(std::error_code ec) {
  // The number is added for errno-style categories; in others the value is not an OS error code.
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

std::string plain_message(const AppError& error, Retry retry) {
  const std::string_view text = error.message;
  const auto has = [&](std::string_view part) { return text.find(part) != std::string_view::npos; };
  const bool by_itself = retry == Retry::by_itself;
  const auto plain = [&](std::string_view words, std::string_view then) {
    std::string out(words);
    out += ": ";
    out += then;
    out += " (";
    out += text;
    out += ")";
    return out;
  };
  const std::string_view again = by_itself ? "it is tried again shortly" : "try again";
  // Tested before the "db: " prefix, because "db: database or disk is full" would otherwise get
  // the general write message without the advice to free space.
  if (has("database or disk is full") || has("No space left on device") || has("Disk quota exceeded")) {
    return plain("the disk is full",
                 by_itself ? "free some space, then choose Send/Receive" : "free some space, then try again");
  }
  if (text.starts_with("db: ")) {
    // A damaged database file keeps its own message, with no suggestion that another try would
    // help.
    if (has("malformed") || has("not a database")) return error.message;
    return plain("the account's local data could not be written", again);
  }
  if (text.starts_with("imap: ")) {
    return plain(has("closed") ? "the mail server closed the connection"
                               : "the mail server could not be reached or understood",
                 again);
  }
  // Only ActiveSync's demand for provisioning: a device refused or wiped, or a path the window
  // may not use, tell their own story.
  if (error.kind == ErrorKind::Policy && text == "the server requires provisioning") {
    return plain("the server asks this device to accept its security policy again", again);
  }
  return error.message;
}

}  // namespace morvane::model
