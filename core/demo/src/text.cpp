/*
 * Stateless text helpers, each building a new string from its input and leaving that input
 * untouched.
 */
#include "morvane/demo/text.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace morvane::demo {

std::string unicode_lower(std::string_view text) {
  bool ascii = true;
  for (unsigned char c : text) {
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  }
  std::string out;
  if (ascii) {
    out.assign(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  u.toUTF8String(out);
  return out;
}

std::string fill_number(std::string_view templ, std::int64_t n) {
  static constexpr std::string_view kSlot = "{n}";
  std::string out;
  std::string num = std::to_string(n);
  std::size_t pos = 0;
  while (true) {
    // The search runs over the template and not the output, so inserted digits are not scanned
    // again: {n} of {n} with 3 gives 3 of 3.
    std::size_t at = templ.find(kSlot, pos);
    if (at == std::string_view::npos) break;
    out.append(templ.substr(pos, at - pos));
    out += num;
    pos = at + kSlot.size();
  }
  out.append(templ.substr(pos));
  return out;
}

std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// Keeps what lies between the first and second @: a@b@c gives @b, while an address without @, or
// with nothing after it, gives a bare @.
std::string domain_key(std::string_view address) {
  std::size_t at = address.find('@');
  if (at == std::string_view::npos) return "@";
  std::string_view rest = address.substr(at + 1);
  return "@" + std::string(rest.substr(0, rest.find('@')));
}

}  // namespace morvane::demo
