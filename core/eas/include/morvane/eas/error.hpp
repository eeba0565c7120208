// EasError: the one error of the ActiveSync client, its display texts and its mapping onto
// AppError. Plain values, safe to copy and move between threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "morvane/eas/wbxml.hpp"
#include "morvane/model/error.hpp"

namespace morvane::eas {

// A transport failure of the HTTP layer, already stripped of the request URL.
struct HttpError {
  enum class Kind : std::uint8_t {
    Build,    // the request could not be built (an unusable URL)
    Timeout,  // a time-out
    Connect,  // no connection was established (resolving, connecting, TLS handshake)
    Body,     // the failure came while reading or decoding the answer body
    TooLarge, // the answer body passed the client's size cap
    Untrusted, // the server's certificate was refused; the text says why, with its fingerprint
    Other,
  };
  Kind kind = Kind::Other;
  std::string text;
};

class EasError {
 public:
  struct Unauthorized {};
  struct ProvisionRequired {};
  struct Forbidden {};
  struct RemoteWipe {};
  struct Busy {
    std::optional<std::chrono::seconds> retry_after;
  };
  struct Http {
    std::uint16_t status = 0;
  };
  struct Status {
    std::string command;
    std::uint32_t status = 0;
  };
  struct Network {
    std::string message;
  };
  struct Protocol {
    std::string message;
  };
  struct Wbxml {
    WbxmlError error;
  };
  struct Io {
    std::string message;
  };
  // The server's certificate was refused: not a network fault, the user has to act on it.
  struct Certificate {
    std::string message;
  };
  using Value = std::variant<Unauthorized, ProvisionRequired, Forbidden, RemoteWipe, Busy, Http,
                             Status, Network, Protocol, Wbxml, Io, Certificate>;

  template <class V>
    requires std::is_constructible_v<Value, V&&>
  EasError(V&& v) : value_(std::forward<V>(v)) {}

  static EasError busy(std::optional<std::chrono::seconds> after) { return Busy{after}; }
  static EasError http(std::uint16_t status) { return Http{status}; }
  static EasError status(std::string_view command, std::uint32_t status) {
    return Status{std::string(command), status};
  }
  static EasError network(std::string message) { return Network{std::move(message)}; }
  static EasError protocol(std::string message) { return Protocol{std::move(message)}; }
  static EasError io(std::error_code ec) { return Io{ec.message()}; }

  // The EasError of a request that got no usable answer.
  static EasError from_http(HttpError error);

  const Value& value() const { return value_; }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value_);
  }
  template <class V>
  const V* get() const {
    return std::get_if<V>(&value_);
  }
  std::size_t index() const { return value_.index(); }

  // The display text; also the message of the AppError made from it.
  std::string to_string() const;

 private:
  Value value_;
};

template <class T>
using EasResult = std::expected<T, EasError>;

inline std::unexpected<EasError> eas_fail(EasError e) { return std::unexpected(std::move(e)); }

// AppError with the variant's kind and the display text as message.
model::AppError from_eas(const EasError& error);

// Whether a request that ended with this error may still have reached the server whole and
// been acted on: no usable answer came once connected (a time-out, a cut connection), or the
// server failed (5xx, busy) or gave an answer that cannot be read. A refusal (authentication,
// policy, a status) or no connection at all says the request was not taken.
bool may_have_been_taken(const EasError& error);

// Guards for the parts of an answer a command cannot do without (Protocol errors).
EasResult<const Element*> require_policy(const Element* policy);
EasResult<std::string> require_policy_key(std::optional<std::string> key);
EasResult<const Element*> require_fetch(const Element* fetch);
EasResult<const Element*> require_fetch_data(const Element* data);

// Trimmed, an optional "+", decimal digits that fit 64 bits; none otherwise.
std::optional<std::uint64_t> parse_policy_key(std::optional<std::string_view> text);

}  // namespace morvane::eas
