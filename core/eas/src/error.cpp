/*
 * Turns the ways a request can fail into EasError values, and those values into text, an app error
 * or a judgement on whether the server could have acted on the request. Transport failures come in
 * through from_http, whose wording may_have_been_taken later reads back, so the two share
 * kNoConnection. The require functions turn an absent part of an answer into a protocol error with
 * a fixed message, which lets callers pass the result straight on.
 */
#include "morvane/eas/error.hpp"

#include <fmt/format.h>

#include "text.hpp"

namespace morvane::eas {

namespace {

// Merges the call operators of several lambdas into one overload set, so std::visit picks by the
// type held; a type that no lambda accepts fails to compile.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

// The opening of a transport failure that never reached the server.
constexpr std::string_view kNoConnection = "could not connect";

// Timeout, Connect, Body and Other share the format at the end, so a timeout with the text "read"
// becomes "timed out: read". The other kinds return at once.
EasError EasError::from_http(HttpError error) {
  const char* what = "request failed";
  switch (error.kind) {
    case HttpError::Kind::Build:
      return protocol("the server address is not a valid URL");
    case HttpError::Kind::Timeout:
      what = "timed out";
      break;
    case HttpError::Kind::Connect:
      // data() works as a C string here only because kNoConnection views a whole literal, which
      // ends in a null.
      what = kNoConnection.data();
      break;
    case HttpError::Kind::Body:
      what = "connection dropped";
      break;
    case HttpError::Kind::TooLarge:
      return protocol(error.text);
    case HttpError::Kind::Untrusted:
      return Certificate{std::move(error.text)};
    case HttpError::Kind::Other:
      break;
  }
  return network(fmt::format("{}: {}", what, error.text));
}

std::string EasError::to_string() const {
  // std::visit needs one return type from all the lambdas, so those returning a bare literal spell
  // out std::string.
  return std::visit(
      Overload{
          [](const Unauthorized&) -> std::string {
            return "the server rejected the user name or password";
          },
          [](const ProvisionRequired&) -> std::string {
            return "the server requires provisioning";
          },
          [](const Forbidden&) -> std::string {
            return "the server refused the request (403); the device may be blocked or need "
                   "administrator approval";
          },
          [](const RemoteWipe&) -> std::string {
            return "the server asked this device to wipe itself; Morvane does not wipe, so the "
                   "account is disabled";
          },
          [](const Busy&) -> std::string { return "the server is busy"; },
          [](const Http& h) { return fmt::format("HTTP {}", h.status); },
          [](const Status& s) { return fmt::format("{} failed with status {}", s.command, s.status); },
          [](const Network& n) { return "network: " + n.message; },
          [](const Protocol& p) { return "protocol: " + p.message; },
          [](const Wbxml& w) { return "WBXML: " + w.error.to_string(); },
          [](const Io& i) { return "i/o: " + i.message; },
          [](const Certificate& c) { return c.message; },
      },
      value_);
}

model::AppError from_eas(const EasError& error) {
  using model::ErrorKind;
  // Looked up by the variant's index, so the entries must follow the order of EasError::Value. The
  // assertion below compares only the counts: reordering the alternatives would still compile and
  // change the kinds reported.
  static constexpr ErrorKind kKinds[] = {
      ErrorKind::Auth,    ErrorKind::Policy, ErrorKind::Policy,  ErrorKind::Policy,
      ErrorKind::Server,  ErrorKind::Server, ErrorKind::Server,  ErrorKind::Network,
      ErrorKind::Server,  ErrorKind::Server, ErrorKind::Io,      ErrorKind::Server,
  };
  static_assert(std::size(kKinds) == std::variant_size_v<EasError::Value>);
  return model::AppError::make(kKinds[error.index()], error.to_string());
}

// A Network error counts unless its message opens with kNoConnection, so "timed out: ..." gives
// true and "could not connect: ..." false. HTTP 503 gives true, 404 false.
bool may_have_been_taken(const EasError& error) {
  if (const auto* n = error.get<EasError::Network>()) return !n->message.starts_with(kNoConnection);
  if (const auto* h = error.get<EasError::Http>()) return h->status >= 500;
  return error.is<EasError::Busy>() || error.is<EasError::Wbxml>() || error.is<EasError::Io>();
}

namespace {
template <class T>
EasResult<T> require(std::optional<T> value, const char* message) {
  if (!value) return eas_fail(EasError::protocol(message));
  return std::move(*value);
}
EasResult<const Element*> require_element(const Element* e, const char* message) {
  if (!e) return eas_fail(EasError::protocol(message));
  return e;
}
}  // namespace

EasResult<const Element*> require_policy(const Element* policy) {
  return require_element(policy, "Provision response has no Policy");
}
EasResult<std::string> require_policy_key(std::optional<std::string> key) {
  return require(std::move(key), "Provision response has no PolicyKey");
}
EasResult<const Element*> require_fetch(const Element* fetch) {
  return require_element(fetch, "ItemOperations has no Fetch");
}
EasResult<const Element*> require_fetch_data(const Element* data) {
  return require_element(data, "Fetch has no Data");
}

// Outer space is trimmed before parsing, and absent text gives no key rather than zero.
std::optional<std::uint64_t> parse_policy_key(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return detail::parse_plus_decimal<std::uint64_t>(detail::trim_unicode_space(*text));
}

}  // namespace morvane::eas
