/*
 * Reads URLs through curl's parser and compares them by origin. parse_url splits a URL and
 * normalises scheme and host, so that same_origin can compare them as plain strings; a ParsedUrl
 * filled in another way must keep the same form. resolve_url returns a URL string, which has to go
 * through parse_url before its origin can be compared.
 */
#include "url.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <unicode/uidna.h>

#include <memory>

#include "text.hpp"

namespace morvane::eas::detail {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

std::optional<std::string> get_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, flags) != CURLUE_OK || !out) return std::nullopt;
  std::string s(out);
  // curl allocated the string, so curl must free it.
  curl_free(out);
  return s;
}

std::optional<std::string> normalise_host(const std::string& host) {
  if (host.empty()) return std::nullopt;
  // An IPv6 literal in brackets is no domain name and skips IDNA.
  if (host.front() == '[') return ascii_lower(host);
  bool ascii = true;
  for (char c : host) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) return ascii_lower(host);
  UErrorCode err = U_ZERO_ERROR;
  UIDNA* idna = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI, &err);
  if (U_FAILURE(err)) return std::nullopt;
  char buf[512];
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  const int32_t n = uidna_nameToASCII_UTF8(idna, host.data(), static_cast<int32_t>(host.size()),
                                           buf, sizeof buf, &info, &err);
  uidna_close(idna);
  // Invalid names are reported in info.errors while err stays a success code, so both are checked.
  if (U_FAILURE(err) || info.errors != 0 || n <= 0 || n >= static_cast<int32_t>(sizeof buf)) {
    return std::nullopt;
  }
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace

unsigned ParsedUrl::effective_port() const {
  // std::stoul throws on text without digits, so port must be empty or numeric; parse_url takes it
  // from curl, which accepts only numbers.
  if (!port.empty()) return static_cast<unsigned>(std::stoul(port));
  return scheme == "https" ? 443 : scheme == "http" ? 80 : 0;
}

std::string ParsedUrl::base() const {
  std::string out;
  out.append(scheme).append("://").append(host);
  const unsigned def = scheme == "https" ? 443 : scheme == "http" ? 80 : 0;
  // A written default port is dropped: https with port 443 gives the same base as https with none.
  if (!port.empty() && effective_port() != def) {
    out.push_back(':');
    out.append(std::to_string(effective_port()));
  }
  return out;
}

bool ParsedUrl::same_origin(const ParsedUrl& other) const {
  return scheme == other.scheme && host == other.host && effective_port() == other.effective_port();
}

std::optional<ParsedUrl> parse_url(std::string_view text) {
  UrlHandle u(curl_url());
  if (!u) return std::nullopt;
  const std::string s(text);
  // The flag accepts schemes that curl cannot transfer, so a result here does not mean the scheme
  // is http or https.
  if (curl_url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  ParsedUrl out;
  auto scheme = get_part(u.get(), CURLUPART_SCHEME);
  auto host = get_part(u.get(), CURLUPART_HOST);
  if (!scheme || !host) return std::nullopt;
  out.scheme = ascii_lower(*scheme);
  auto norm = normalise_host(*host);
  if (!norm) return std::nullopt;
  out.host = std::move(*norm);
  out.port = get_part(u.get(), CURLUPART_PORT).value_or("");
  out.path = get_part(u.get(), CURLUPART_PATH).value_or("/");
  out.query = get_part(u.get(), CURLUPART_QUERY).value_or("");
  return out;
}

std::optional<std::string> resolve_url(std::string_view base, std::string_view reference) {
  UrlHandle u(curl_url());
  if (!u) return std::nullopt;
  const std::string b(base), r(reference);
  // No flags here, so the base must be absolute and use a scheme curl supports.
  if (curl_url_set(u.get(), CURLUPART_URL, b.c_str(), 0) != CURLUE_OK) return std::nullopt;
  // Setting a relative URL on a handle that holds one resolves it against that one.
  if (curl_url_set(u.get(), CURLUPART_URL, r.c_str(), 0) != CURLUE_OK) return std::nullopt;
  return get_part(u.get(), CURLUPART_URL);
}

bool is_loopback_host(std::string_view host) {
  if (ascii_iequals(host, "localhost")) return true;
  if (host == "[::1]") return true;
  in_addr v4{};
  const std::string h(host);
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    // In host byte order the first octet is in the top eight bits, so the shift leaves 127 for the
    // whole /8 block.
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  return false;
}

}  // namespace morvane::eas::detail
