/*
 * Decides which URLs may stay and rewrites the accepted ones; nullopt means refused. sanitize_url
 * trims the text and branches on the scheme: cid goes through the context's resolver, data must be
 * a base64 image, http and https go to check_http_url, which builds its result anew from the
 * parsed parts, and other schemes are refused. The context carries allow_remote and the
 * blocked_remote counter, which check_http_url and count_removed_reference both raise.
 */
#include "morvane/sanitize/url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <array>

#include "text_util.hpp"

namespace morvane::sanitize {
namespace {

using detail::ascii_lower;
using detail::starts_with;

// Compared with the lower-cased media type. image/svg+xml is not in the list, so an SVG data URL
// is refused.
constexpr std::array<std::string_view, 6> kImageTypes = {"image/png",  "image/gif",  "image/jpeg",
                                                          "image/jpg",  "image/webp", "image/bmp"};
// The program's own scheme only: "http://morvane.localhost" and the like are real addresses on
// loopback here, answered by whatever listens on port 80.
constexpr std::array<std::string_view, 3> kLocalSchemes = {"blob", "data", "morvane"};

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Percent-encodes what a WHATWG parser would encode on its own (blanks, quotes, angle brackets,
// non-ASCII bytes, a stray '%'), so that the strict RFC 3986 parser accepts the same URLs.
std::string pre_encode(std::string_view in) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(in.size() + 16);
  bool seen_hash = false;
  for (std::size_t i = 0; i < in.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    bool encode = c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '`' ||
                  c == '{' || c == '}' || c == '|' || c == '^';
    // A '%' stays only before two hex digits, so an existing "%20" is not encoded twice, while
    // "100%" becomes "100%25".
    if (c == '%' && !(i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2]))) encode = true;
    if (c == '#') {
      // The first '#' starts the fragment, and RFC 3986 allows no other inside it, so "a#b#c"
      // becomes "a#b%23c".
      encode = seen_hash;
      seen_hash = true;
    }
    if (encode) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// pre_encode has already turned non-ASCII bytes into percent escapes, so for a host from
// check_http_url it is the '%' test that refuses them.
bool host_is_plain(std::string_view host) {
  if (host.empty()) return false;
  for (char c : host)
    if (c == '%' || static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

}  // namespace

std::string strip_tab_newline(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  return out;
}

// Does not trim. Whatever precedes the first ':' counts if it has the shape of a scheme, so
// "localhost:80" gives "localhost", while "a/b:c" gives nothing because of the '/'.
std::optional<std::string> split_scheme(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view s = text.substr(0, colon);
  if (!detail::is_ascii_alpha(s[0])) return std::nullopt;
  for (char c : s)
    if (!detail::is_ascii_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.')
      return std::nullopt;
  return ascii_lower(s);
}

void count_removed_reference(UrlContext& context, std::string_view url) {
  if (context.allow_remote) return;
  std::string_view v = detail::trim_space(url);
  // Sixteen bytes hold either prefix with room for a few tabs or line breaks inside it, which are
  // taken out before the comparison.
  std::string lower = ascii_lower(strip_tab_newline(v.substr(0, 16)));
  if (starts_with(lower, "http:") || starts_with(lower, "https:"))
    context.blocked_remote.fetch_add(1, std::memory_order_relaxed);
}

bool is_valid_cid_token(std::string_view text) {
  if (text.empty() || text.size() > 256 || text.find("..") != std::string_view::npos) return false;
  for (char c : text) {
    if (detail::is_ascii_alpha(c) || (c >= '0' && c <= '9')) continue;
    if (std::string_view("!$%*+-.=@_~").find(c) == std::string_view::npos) return false;
  }
  return true;
}

std::optional<std::string> check_http_url(UrlContext& context, std::string_view text) {
  // Browsers read a backslash as '/' in http URLs and RFC 3986 does not allow it, so the two could
  // disagree on where the host ends.
  if (text.empty() || text.find('\\') != std::string_view::npos) return std::nullopt;
  std::string lower = ascii_lower(text);
  if (!starts_with(lower, "http://") && !starts_with(lower, "https://")) return std::nullopt;
  std::string encoded = pre_encode(text);
  // The parsed views refer to the characters of encoded, which must outlive them.
  auto parsed = boost::urls::parse_uri(encoded);
  if (!parsed) return std::nullopt;
  const boost::urls::url_view& u = *parsed;
  std::string scheme = ascii_lower(std::string_view(u.scheme().data(), u.scheme().size()));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  if (!u.has_authority()) return std::nullopt;
  std::string host = ascii_lower(std::string_view(u.encoded_host().data(), u.encoded_host().size()));
  if (u.host_type() == boost::urls::host_type::name || u.host_type() == boost::urls::host_type::ipv4) {
    if (!host_is_plain(host)) return std::nullopt;
  } else if (u.host_type() != boost::urls::host_type::ipv6) {
    return std::nullopt;
  }
  if (!u.encoded_user().empty() || u.has_password()) return std::nullopt;
  // Comes after the host and credential checks, so a URL refused by those does not count as
  // blocked.
  if (!context.allow_remote) {
    context.blocked_remote.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  std::string out = scheme + "://" + host;
  if (u.has_port() && !u.port().empty()) {
    std::string_view p(u.port().data(), u.port().size());
    unsigned long v = 0;
    for (char c : p) {
      v = v * 10 + static_cast<unsigned>(c - '0');
      // Tested after each digit, so v never exceeds 655359 and cannot overflow, however long the
      // port is.
      if (v > 65535) return std::nullopt;
    }
    // The port is written back from v: "08080" comes out as 8080, and "0443" on https is dropped
    // as the default.
    if (!((scheme == "http" && v == 80) || (scheme == "https" && v == 443))) out += ":" + std::to_string(v);
  }
  // Normalising changes the text, so it needs a url that owns its characters; path is a view into
  // copy.
  boost::urls::url copy(u);
  copy.normalize_path();
  std::string_view path(copy.encoded_path().data(), copy.encoded_path().size());
  out += path.empty() ? std::string_view("/") : path;
  if (u.has_query()) {
    out += '?';
    out.append(u.encoded_query().data(), u.encoded_query().size());
  }
  if (u.has_fragment()) {
    out += '#';
    out.append(u.encoded_fragment().data(), u.encoded_fragment().size());
  }
  return out;
}

bool is_local_url(std::string_view url) {
  auto scheme = split_scheme(url);
  if (!scheme) return false;
  for (auto s : kLocalSchemes)
    if (*scheme == s) return true;
  return false;
}

std::optional<std::string> sanitize_url(UrlContext& context, std::string_view url) {
  std::size_t b = 0, e = url.size();
  while (b < e && static_cast<unsigned char>(url[b]) <= 32) ++b;
  while (e > b && static_cast<unsigned char>(url[e - 1]) <= 32) --e;
  // Comes before the control check and the scheme split, so a line break inside a scheme neither
  // hides the scheme nor gets the URL refused as holding a control character.
  std::string work = strip_tab_newline(url.substr(b, e - b));
  if (detail::has_control(work)) return std::nullopt;
  auto scheme = split_scheme(work);
  if (!scheme) return std::nullopt;

  if (*scheme == "cid") {
    // The scheme matched, so the ':' is at index 3 and substr(4) stays in range even for a bare
    // "cid:".
    std::string_view id = std::string_view(work).substr(4);
    // Angle brackets come off as a pair: "<a@b>" gives "a@b". Without a closing '>' the '<' stays,
    // and is_valid_cid_token refuses it.
    if (!id.empty() && id[0] == '<') {
      if (work.size() == 5)
        id = "<";
      else if (work.back() == '>')
        id = id.substr(1, id.size() - 2);
    }
    if (!is_valid_cid_token(id) || !context.resolve_cid) return std::nullopt;
    auto local = context.resolve_cid(id);
    // The resolver's answer must itself have a local scheme, so a content id cannot turn into an
    // http address.
    if (!local || !is_local_url(*local)) return std::nullopt;
    return local;
  }
  if (*scheme == "data") {
    if (work.size() > MAX_DATA_URL_LEN) return std::nullopt;
    std::string rest = ascii_lower(std::string_view(work).substr(5));
    std::string_view media = std::string_view(rest).substr(0, rest.find_first_of(";,"));
    bool image = false;
    for (auto t : kImageTypes) image = image || media == t;
    // The lower-cased copy serves the comparison only. work is returned because base64 data is
    // case-sensitive.
    if (image && rest.find(";base64,") != std::string::npos) return work;
    return std::nullopt;
  }
  if (*scheme == "http" || *scheme == "https") return check_http_url(context, work);
  return std::nullopt;
}

}  // namespace morvane::sanitize
