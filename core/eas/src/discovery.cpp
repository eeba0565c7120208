/*
 * Works out where an ActiveSync server may be reached and which protocol version to speak. A typed
 * address becomes an ordered list of endpoint URLs to try, an autodiscover reply yields the URL it
 * names, and the versions a server offers are reduced to one. The functions work on strings alone:
 * they share no state and open no connection.
 */
#include "morvane/eas/discovery.hpp"

#include "text.hpp"
#include "url.hpp"

namespace morvane::eas {

namespace {

constexpr std::string_view kEndpoint = "/Microsoft-Server-ActiveSync";
constexpr std::string_view kSogoEndpoint = "/SOGo/Microsoft-Server-ActiveSync";

// The length test comes first because the start of the suffix would otherwise wrap below zero.
// Case is ignored.
bool ends_with_endpoint(std::string_view path) {
  return path.size() >= kEndpoint.size() &&
         detail::ascii_iequals(path.substr(path.size() - kEndpoint.size()), kEndpoint);
}

}  // namespace

// The result is in the order to try: the typed path first, then the usual endpoint, then the SOGo
// one. A typed "host/mail" gives three URLs, the first ending in
// "/mail/Microsoft-Server-ActiveSync".
EasResult<std::vector<std::string>> endpoint_candidates(std::string_view address) {
  const std::string_view trimmed = detail::trim_unicode_space(address);
  const auto fail = [&] {
    return eas_fail(EasError::protocol("\u201C" + std::string(trimmed) +
                                       "\u201D is not a server name or address"));
  };
  std::string_view s = trimmed;
  // Quotes and angle brackets often come along when an address is pasted.
  const auto strip = [](char c) { return c == '"' || c == '\'' || c == '<' || c == '>'; };
  while (!s.empty() && strip(s.front())) s.remove_prefix(1);
  while (!s.empty() && strip(s.back())) s.remove_suffix(1);
  std::string text;
  // Blanks are removed inside the text too, not just at its ends. unicode_space_at gives the byte
  // length of the blank at i, or 0 if there is none.
  for (std::size_t i = 0; i < s.size();) {
    if (const std::size_t n = detail::unicode_space_at(s, i)) {
      i += n;
    } else {
      text.push_back(s[i++]);
    }
  }
  if (text.empty()) return fail();
  if (text.find("://") == std::string::npos) {
    const std::size_t first = text.find_first_not_of('/');
    text = "https://" + (first == std::string::npos ? std::string() : text.substr(first));
  }
  auto url = detail::parse_url(text);
  if (!url || (url->scheme != "http" && url->scheme != "https") || url->host.empty()) {
    return fail();
  }
  const std::string base = url->base();
  std::string_view path = url->path;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);

  std::vector<std::string> out;
  if (!path.empty()) {
    // A typed path that already ends in the endpoint is kept as it is.
    out.push_back(base + std::string(path) + (ends_with_endpoint(path) ? "" : std::string(kEndpoint)));
  }
  for (std::string_view tail : {kEndpoint, kSogoEndpoint}) {
    const std::string c = base + std::string(tail);
    bool present = false;
    // A typed path may itself be one of the standard endpoints; it then stays first and is not
    // listed again.
    for (const std::string& have : out) present = present || detail::ascii_iequals(have, c);
    if (!present) out.push_back(c);
  }
  return out;
}

// A plain, case-sensitive text search, not an XML parse. The URL is trimmed but otherwise returned
// as it stands in the reply.
std::optional<std::string> parse_autodiscover_reply(std::string_view body) {
  constexpr std::string_view kOpen = "<Server>", kClose = "</Server>";
  for (;;) {
    const std::size_t start = body.find(kOpen);
    if (start == std::string_view::npos) return std::nullopt;
    const std::size_t end = body.find(kClose, start);
    // Without a closing tag the block runs to the end of the reply and is the last one looked at.
    const std::string_view block = body.substr(start, end == std::string_view::npos
                                                          ? std::string_view::npos
                                                          : end - start);
    // The first block that mentions MobileSync decides: if it has no complete Url element, later
    // blocks are not searched.
    if (block.find("MobileSync") != std::string_view::npos) {
      const std::size_t u = block.find("<Url>");
      if (u == std::string_view::npos) return std::nullopt;
      const std::size_t ue = block.find("</Url>", u + 5);
      if (ue == std::string_view::npos) return std::nullopt;
      return std::string(detail::trim_unicode_space(block.substr(u + 5, ue - u - 5)));
    }
    if (end == std::string_view::npos) return std::nullopt;
    body = body.substr(end + kClose.size());
  }
}

// The order of preference is ours, not the server's: "14.0" offered before "14.1" still gives
// 14.1. Only exact matches count, so a list without any of the three gives nullopt.
std::optional<std::string> choose_protocol_version(std::span<const std::string> versions) {
  for (std::string_view want : {"16.1", "14.1", "14.0"}) {
    for (const std::string& v : versions) {
      if (v == want) return std::string(want);
    }
  }
  return std::nullopt;
}

}  // namespace morvane::eas
