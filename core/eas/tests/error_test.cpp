/*
 * Pins down the wording and the application error kind that an EasError turns into, so that a
 * change to either shows up here. Errors are built directly, from an HttpError or by a guard that
 * met a missing value, then read back through to_string and, in the first test, from_eas. The
 * tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "morvane/eas/error.hpp"

namespace morvane::eas {
namespace {

using model::ErrorKind;

// from_eas must keep the display text as the message, so each row checks both against one string.
TEST(EasErrorTest, DisplayTextsAndAppErrorKinds) {
  // The optional duration passed to busy does not show in the text, so both busy rows expect the
  // same words. The certificate text comes through from_http without a prefix, and its kind is
  // Server, not Network.
  const struct {
    EasError error;
    std::string text;
    ErrorKind kind;
  } cases[] = {
      {EasError::Unauthorized{}, "the server rejected the user name or password", ErrorKind::Auth},
      {EasError::ProvisionRequired{}, "the server requires provisioning", ErrorKind::Policy},
      {EasError::Forbidden{},
       "the server refused the request (403); the device may be blocked or need administrator "
       "approval",
       ErrorKind::Policy},
      {EasError::RemoteWipe{},
       "the server asked this device to wipe itself; Morvane does not wipe, so the account is "
       "disabled",
       ErrorKind::Policy},
      {EasError::busy(std::nullopt), "the server is busy", ErrorKind::Server},
      {EasError::busy(std::chrono::seconds(30)), "the server is busy", ErrorKind::Server},
      {EasError::http(500), "HTTP 500", ErrorKind::Server},
      {EasError::status("Search", 3), "Search failed with status 3", ErrorKind::Server},
      {EasError::network("timed out: x"), "network: timed out: x", ErrorKind::Network},
      {EasError::protocol("empty FolderSync response"), "protocol: empty FolderSync response",
       ErrorKind::Server},
      {EasError::Wbxml{WbxmlError::limit("depth")}, "WBXML: WBXML limit exceeded: depth",
       ErrorKind::Server},
      {EasError::io(std::make_error_code(std::errc::no_space_on_device)),
       "i/o: " + std::make_error_code(std::errc::no_space_on_device).message(), ErrorKind::Io},
      {EasError::from_http({HttpError::Kind::Untrusted, "the server's certificate is not trusted (SHA-256 AB)"}),
       "the server's certificate is not trusted (SHA-256 AB)", ErrorKind::Server},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.text);
    const model::AppError app = from_eas(c.error);
    EXPECT_EQ(app.kind, c.kind) << c.text;
    EXPECT_EQ(app.message, c.text);
  }
}

// Build is the odd row: it becomes a protocol error and drops the client's own text, while the
// other four become network errors that end with it.
TEST(EasErrorTest, TransportFailuresGetAShortDescription) {
  const struct {
    HttpError::Kind kind;
    std::string text;
  } cases[] = {
      {HttpError::Kind::Build, "protocol: the server address is not a valid URL"},
      {HttpError::Kind::Timeout, "network: timed out: lib text"},
      {HttpError::Kind::Connect, "network: could not connect: lib text"},
      {HttpError::Kind::Body, "network: connection dropped: lib text"},
      {HttpError::Kind::Other, "network: request failed: lib text"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EasError::from_http({c.kind, "lib text"}).to_string(), c.text);
  }
}

TEST(EasErrorTest, GuardsNameTheMissingPart) {
  EXPECT_EQ(require_policy(nullptr).error().to_string(),
            "protocol: Provision response has no Policy");
  EXPECT_EQ(require_policy_key(std::nullopt).error().to_string(),
            "protocol: Provision response has no PolicyKey");
  EXPECT_EQ(require_fetch(nullptr).error().to_string(), "protocol: ItemOperations has no Fetch");
  EXPECT_EQ(require_fetch_data(nullptr).error().to_string(), "protocol: Fetch has no Data");
  // An element without children still passes the guard, which hands back the same pointer and not
  // a copy, so the element has to outlive the result.
  const Element e(14, 0x07);
  EXPECT_EQ(require_policy(&e).value(), &e);
  EXPECT_EQ(require_policy_key(std::string("12")).value(), "12");
}

// Blanks around the number and a leading plus are accepted. The largest 64-bit value,
// 18446744073709551615, still parses, while one more gives no key instead of wrapping to 0.
TEST(EasErrorTest, PolicyKeyIsATrimmedUnsignedDecimal) {
  const struct {
    std::optional<std::string_view> text;
    std::optional<std::uint64_t> key;
  } cases[] = {
      {" 1307199584\t", 1307199584}, {"+9", 9},          {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", {}},  {"-1", {}},         {"", {}},
      {"12a", {}},                   {"+", {}},          {std::nullopt, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_policy_key(c.text), c.key) << c.text.value_or("(none)");
  }
}

}  // namespace
}  // namespace morvane::eas
