// AppError: the one error record of the system, and Result<T>, the value-or-error that every
// fallible operation returns. Plain values, safe to copy and move between threads.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace morvane::model {

enum class ErrorKind : std::uint8_t {
  Auth,
  Network,
  Server,
  Policy,
  Notfound,
  Invalid,
  Io,
  Cancelled,
  Conflict,
};

// "Notfound", "Io", ... (used in log lines).
std::string_view display_name(ErrorKind kind);
// "notfound", "io", ... (the JSON form).
std::string_view json_name(ErrorKind kind);

struct AppError {
  ErrorKind kind = ErrorKind::Io;
  std::string message;

  static AppError make(ErrorKind kind, std::string_view text) { return {kind, std::string(text)}; }
  static AppError invalid(std::string_view text) { return make(ErrorKind::Invalid, text); }
  static AppError not_found(std::string_view text) { return make(ErrorKind::Notfound, text); }
  static AppError cancelled() { return make(ErrorKind::Cancelled, "cancelled"); }
  // The operating system's description of the code, then " (os error N)".
  static AppError from_io(std::error_code ec);
  static AppError from_errno(int err) { return from_io(std::error_code(err, std::generic_category())); }

  // "Kind: message", for log lines only.
  std::string to_string() const;
  // {"kind":"...","message":"..."}
  std::string to_json() const;

  friend bool operator==(const AppError&, const AppError&) = default;
};

// Who tries a failed piece of work again: the program by itself (an account's pass), or the user
// (a command the window sent).
enum class Retry : std::uint8_t { by_itself, by_user };

// The text the user is shown for a failure: the store's and the IMAP layer's texts, a full disk
// and ActiveSync's demand for provisioning in plain words with what to do, the technical text kept after
// them in parentheses; a damaged store's text and any other as they are (they are plain already,
// or their own reason tells them).
std::string plain_message(const AppError& error, Retry retry);

template <class T>
using Result = std::expected<T, AppError>;

inline std::unexpected<AppError> fail(AppError e) { return std::unexpected(std::move(e)); }
inline std::unexpected<AppError> fail(ErrorKind kind, std::string_view text) {
  return std::unexpected(AppError::make(kind, text));
}

}  // namespace morvane::model
