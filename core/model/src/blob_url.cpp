/*
 * Builds and parses the URLs that name an attachment by account, message and attachment id, or a
 * contact photo by contact ids or email address. The builders write the kBlobPrefix or
 * kSchemePrefix form, while the parsers also accept the matching web prefix. Parsing strips the
 * prefix, splits at slashes and sends the numbers through read_id, so one bad id makes the whole
 * result nullopt. An email address is percent-decoded, checked as UTF-8, lowercased and then
 * required to hold an '@', in that order.
 */
#include "morvane/model/blob_url.hpp"

#include <charconv>

namespace morvane::model {

namespace {

// A decimal signed 64-bit id: an optional sign, then one or more digits and nothing else.
std::optional<std::int64_t> read_id(std::string_view s) {
  std::size_t start = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) start = 1;
  // Rejects an empty string and a lone sign, which also makes reading s[0] below valid.
  if (start == s.size()) return std::nullopt;
  for (std::size_t i = start; i < s.size(); ++i)
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  // std::from_chars takes a leading '-' but not a '+', so the plus is dropped first.
  if (s[0] == '+') s.remove_prefix(1);
  std::int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // The digits are already checked, so what can still fail here is the range: 9223372036854775808
  // is one too large.
  if (r.ec != std::errc{} || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string_view cut_query(std::string_view s) {
  auto q = s.find_first_of("?#");
  return q == std::string_view::npos ? s : s.substr(0, q);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two characters after a '%' as one byte: two hex digits, or '+' and one hex digit.
std::optional<unsigned char> percent_byte(char a, char b) {
  int lo = hex_digit(b);
  if (lo < 0) return std::nullopt;
  if (a == '+') return static_cast<unsigned char>(lo);
  int hi = hex_digit(a);
  if (hi < 0) return std::nullopt;
  return static_cast<unsigned char>(hi * 16 + lo);
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Indexed by sequence length: the smallest code point that needs that many bytes. C0 AF
    // decodes to 0x2F, under the 0x80 for two bytes, and is refused as overlong.
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace

std::string blob_url(std::int64_t account_id, std::int64_t message_id, std::int64_t attachment_id) {
  std::string out(kBlobPrefix);
  out += std::to_string(account_id);
  out += '/';
  out += std::to_string(message_id);
  out += '/';
  out += std::to_string(attachment_id);
  return out;
}

std::optional<BlobRef> parse_blob_url(std::string_view url) {
  std::string_view rest;
  if (url.starts_with(kBlobPrefix))
    rest = url.substr(kBlobPrefix.size());
  else if (url.starts_with(kWebBlobPrefix))
    rest = url.substr(kWebBlobPrefix.size());
  else
    return std::nullopt;
  auto s1 = rest.find('/');
  if (s1 == std::string_view::npos) return std::nullopt;
  auto s2 = rest.find('/', s1 + 1);
  if (s2 == std::string_view::npos) return std::nullopt;
  auto s3 = rest.find('/', s2 + 1);
  // The third id ends at a further slash if there is one, and the rest is ignored: "1/2/3/a.png"
  // gives 3.
  std::string_view third = rest.substr(s2 + 1, s3 == std::string_view::npos ? rest.npos : s3 - s2 - 1);
  auto a = read_id(rest.substr(0, s1));
  auto m = read_id(rest.substr(s1 + 1, s2 - s1 - 1));
  auto t = read_id(cut_query(third));
  if (!a || !m || !t) return std::nullopt;
  return BlobRef{*a, *m, *t};
}

std::string contact_photo_url(std::int64_t account_id, std::int64_t contact_id) {
  std::string out(kSchemePrefix);
  out += "contact/";
  out += std::to_string(account_id);
  out += '/';
  out += std::to_string(contact_id);
  return out;
}

std::optional<ContactPhotoRef> parse_photo_url(std::string_view url) {
  std::string_view path;
  if (url.starts_with(kSchemePrefix))
    path = url.substr(kSchemePrefix.size());
  else if (url.starts_with(kWebSchemePrefix))
    path = url.substr(kWebSchemePrefix.size());
  else
    return std::nullopt;
  // Cutting the query before percent-decoding keeps an encoded %3F or %23 as part of the address.
  path = cut_query(path);

  constexpr std::string_view kContact = "contact/";
  constexpr std::string_view kPerson = "person/";
  if (path.starts_with(kContact)) {
    auto ids = path.substr(kContact.size());
    auto slash = ids.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto a = read_id(ids.substr(0, slash));
    // A second slash would land in this part and fail read_id, so a contact id can be followed by
    // a query but not by more path.
    auto c = read_id(ids.substr(slash + 1));
    if (!a || !c) return std::nullopt;
    return ContactPhotoRef{ContactPhotoRef::Contact{*a, *c}};
  }
  if (!path.starts_with(kPerson)) return std::nullopt;

  auto enc = path.substr(kPerson.size());
  std::string email;
  email.reserve(enc.size());
  for (std::size_t i = 0; i < enc.size();) {
    // A '%' with fewer than two characters after it is kept literally; with two, they must decode
    // or the whole URL is refused.
    if (enc[i] == '%' && enc.size() - i > 2) {
      auto b = percent_byte(enc[i + 1], enc[i + 2]);
      if (!b) return std::nullopt;
      email += static_cast<char>(*b);
      i += 3;
    } else {
      email += enc[i++];
    }
  }
  if (!valid_utf8(email)) return std::nullopt;
  // Folds ASCII letters alone; the bytes of multi-byte characters lie outside A to Z and stay
  // unchanged.
  for (char& ch : email)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  if (email.find('@') == std::string::npos) return std::nullopt;
  return ContactPhotoRef{ContactPhotoRef::Email{std::move(email)}};
}

}  // namespace morvane::model
