/*
 * Checks that marked secrets, values under credential names and mail addresses are removed from
 * text. The redaction cases send an event through trace() and compare what the installed sink
 * receives, so they cover the whole path. Secrets are marked process-wide before the table runs,
 * and thus apply to all its rows. Addresses are tested on without_addresses() directly.
 */
#include "morvane/runtime/trace.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace morvane::runtime {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// What the sink gets for one event, or none when the event is dropped.
std::optional<TraceEvent> traced(const std::string& message, Fields fields = {}) {
  // Stays empty unless the sink is called. The lambda refers to this local, so the previous sink
  // is put back before returning.
  std::optional<TraceEvent> got;
  auto prev = set_trace_sink([&](const TraceEvent& e) { got = e; });
  trace(TraceLevel::Warn, "test", message, std::move(fields));
  set_trace_sink(prev);
  return got;
}

TEST(TraceRedaction, SecretsTheirFormsAndNamedValues) {
  // Marked once for the whole process: texts no other test uses.
  const std::string longer = "Tr0ub4dor&3 \"x\"";  // 15 characters
  const std::string shorter = "kq9%Z";            // 5 characters
  // Marked together with the user name because the base64 forms encode the pair, in which the
  // password does not appear as separate text.
  trace_credentials("alice@example.org", longer);
  trace_credentials("bob", shorter);
  trace_secret("Qz");  // passwords of two characters and one
  // One character but two bytes in UTF-8, which is why its percent-encoded row has two escapes.
  trace_secret("\u00d0");

  struct Case {
    const char* name;
    std::string message;
    Fields fields;
    std::optional<std::string> message_out;  // none: the event is dropped
    std::string field_out = "";
  };
  // The shorter the secret, the stricter the match. Five characters are replaced wherever they
  // occur, two when they stand as a token (quoted Qz goes, QzA, fooQz and Qz9 stay), and a single
  // one as a whole field or an encoded value. Named values end at their delimiter, such as & or
  // the closing quote, whereas the Authorization header goes up to the line end. A credential word
  // without a value is left alone.
  const Case cases[] = {
      {"long secret as typed", "login with " + longer + " failed", {}, "login with [redacted] failed"},
      {"percent-encoded", "GET /?p=Tr0ub4dor%263%20%22x%22 401", {}, "GET /?p=[redacted] 401"},
      {"form-encoded", "body p=Tr0ub4dor%263+%22x%22", {}, "body p=[redacted]"},
      {"escaped in JSON", R"({"pw":"Tr0ub4dor&3 \"x\""})", {}, R"({"pw":"[redacted]"})"},
      {"escaped in XML", "<P>Tr0ub4dor&amp;3 &quot;x&quot;</P>", {}, "<P>[redacted]</P>"},
      {"base64 user:password", "sent YWxpY2VAZXhhbXBsZS5vcmc6VHIwdWI0ZG9yJjMgIngi", {}, "sent [redacted]"},
      {"base64 of SASL PLAIN", "C: AGFsaWNlQGV4YW1wbGUub3JnAFRyMHViNGRvciYzICJ4Ig==", {}, "C: [redacted]"},
      {"short secret in the message", "pw was kq9%Z", {}, "pw was [redacted]"},
      {"short secret in a field", "login", {{"detail", "x kq9%Z y"}}, "login", "x [redacted] y"},
      {"short secret percent-encoded", "q=kq9%25Z", {}, "q=[redacted]"},
      {"two characters as a token", "a1 LOGIN bob \"Qz\"", {}, "a1 LOGIN bob \"[redacted]\""},
      {"two characters inside words", "synced QzA and fooQz, 12 Qz9 items", {},
       "synced QzA and fooQz, 12 Qz9 items"},
      {"one character as a field", "login", {{"detail", "\u00d0"}}, "login", "[redacted]"},
      {"one character inside a word", "folder \u00d0ata", {{"n", "x\u00d0"}}, "folder \u00d0ata", "x\u00d0"},
      {"one character percent-encoded", "p=%C3%90&u=b", {}, "p=[redacted]&u=b"},
      {"base64 with a short password", "Basic Ym9iOmtxOSVa", {}, "Basic [redacted]"},
      {"named value", "retry with password=hunter22&user=x", {}, "retry with password=[redacted]&user=x"},
      {"named value quoted", "{\"access_token\": \"abc.def\", \"n\": 1}", {}, "{\"access_token\": \"[redacted]\", \"n\": 1}"},
      {"header to the end of its line", "> Authorization: Basic Zm9vOmJhcg==\n> Host: x", {},
       "> Authorization: [redacted]\n> Host: x"},
      {"the word alone", "token expired, password rejected", {}, "token expired, password rejected"},
      {"credential field name", "auth", {{"refresh_token", "abc"}}, "auth", "[redacted]"},
      {"named value in a field", "auth", {{"url", "https://h/?token=abc"}}, "auth", "https://h/?token=[redacted]"},
      {"nothing secret", "synced 3 folders", {{"n", "3"}}, "synced 3 folders", "3"},
  };
  for (const auto& c : cases) {
    auto got = traced(c.message, c.fields);
    ASSERT_EQ(got.has_value(), c.message_out.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->message, *c.message_out) << c.name;
    // Rows carry at most one field; those without any leave field_out at its unused default.
    if (!c.fields.empty()) {
      EXPECT_EQ(got->fields.at(0).second, c.field_out) << c.name;
    }
  }
}

TEST(TraceRedaction, AddressesLeaveTheText) {
  struct Case {
    const char* text;
    const char* out;
  };
  // An address needs text on both sides of the @, but no dot in the domain: a@b counts, @home and
  // user@ do not. Non-ASCII letters belong to the address, while angle brackets, a comma and the
  // full stop that ends the sentence are kept.
  const Case cases[] = {
      {"550 <bob.smith+tag@mail.example.org>: no such user", "550 <[redacted]>: no such user"},
      {"sent to a@b and c_d@x-y.example.", "sent to [redacted] and [redacted]."},
      {"to J\u00f6rg@b\u00fccher.example, cc x@y", "to [redacted], cc [redacted]"},
      {"a lone @ sign, @home and user@", "a lone @ sign, @home and user@"},
      {"no address at all", "no address at all"},
  };
  for (const auto& c : cases) EXPECT_EQ(without_addresses(c.text), c.out) << c.text;
}

}  // namespace
}  // namespace morvane::runtime
