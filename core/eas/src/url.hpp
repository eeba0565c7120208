// URL reading for the client (curl's URL parser), host normalisation (ICU's UTS #46) and the
// origin and loopback checks that guard credentials.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace morvane::eas::detail {

struct ParsedUrl {
  std::string scheme;  // lower case
  std::string host;    // lower case, international names in ASCII form; IPv6 in brackets
  std::string port;    // as written, empty when the URL names none
  std::string path;    // dot segments removed
  std::string query;   // without "?", empty when none

  // The port number, the scheme's default when none is written.
  unsigned effective_port() const;
  // scheme "://" host [":" port when not the default].
  std::string base() const;
  bool same_origin(const ParsedUrl& other) const;
};

std::optional<ParsedUrl> parse_url(std::string_view text);
// A Location value resolved against the URL it came from.
std::optional<std::string> resolve_url(std::string_view base, std::string_view reference);
// "localhost", 127.0.0.0/8 or ::1.
bool is_loopback_host(std::string_view host);

}  // namespace morvane::eas::detail
