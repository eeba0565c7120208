#include "morvane/calendar/vcard.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace morvane::calendar {

namespace {

// Escaped text must not carry a CR into the line either: vcard_escape keeps CR (import's inverse
// relies on it), so the writer drops it after escaping.
std::string field(std::string_view s) {
  std::string e = vcard_escape(s);
  std::string out;
  out.reserve(e.size());
  for (char c : e) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\r') continue;
    out.push_back(u < 0x20 || u == 0x7F ? ' ' : c);
  }
  return out;
}
std::string opt_field(const std::optional<std::string>& s) { return s ? field(std::string_view(*s)) : std::string(); }

// Values written as stored (addresses, numbers, birthday): control characters become spaces.
std::string raw(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = ' ';
  }
  return out;
}

// A TYPE parameter value: full Unicode upper-casing; characters that would end the parameter or
// the line are left out.
std::string type_value(std::string_view kind) {
  std::string up;
  icu::UnicodeString::fromUTF8(icu::StringPiece(kind.data(), static_cast<std::int32_t>(kind.size())))
      .toUpper(icu::Locale::getRoot())
      .toUTF8String(up);
  std::string out;
  for (char c : up) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || c == ';' || c == ':' || c == ',' || c == '"') continue;
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::string vcard_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case ',': out += "\\,"; break;
      case ';': out += "\\;"; break;
      case '\n': out += "\\n"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string vcard_unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      const char n = s[i + 1];
      if (n == 'n') {
        out.push_back('\n');
        ++i;
        continue;
      }
      if (n == ',' || n == ';' || n == '\\') {
        out.push_back(n);
        ++i;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

namespace {

// FN must carry a value: a contact without a display name is named as import would name it (its
// given and family names), else by its company or first address.
std::string formatted_name(const model::Contact& c) {
  if (!c.display_name.empty()) return c.display_name;
  std::string joined;
  for (const auto* part : {&c.first_name, &c.last_name}) {
    if (!*part || (*part)->empty()) continue;
    if (!joined.empty()) joined += ' ';
    joined += **part;
  }
  if (joined.empty() && c.company) joined = *c.company;
  if (joined.empty() && !c.emails.empty()) joined = c.emails.front();
  return joined;
}

}  // namespace

std::string write_vcard(const model::Contact& c) {
  std::string v = "BEGIN:VCARD\r\nVERSION:3.0\r\n";
  v += "FN:" + field(formatted_name(c)) + "\r\n";
  v += "N:" + opt_field(c.last_name) + ";" + opt_field(c.first_name) + ";" + opt_field(c.middle_name) + ";" +
       opt_field(c.name_prefix) + ";" + opt_field(c.name_suffix) + "\r\n";
  // Empty addresses and numbers are no values: left out.
  for (const auto& e : c.emails)
    if (!e.empty()) v += "EMAIL;TYPE=INTERNET:" + raw(e) + "\r\n";
  for (const auto& p : c.phones)
    if (!p.number.empty()) v += "TEL;TYPE=" + type_value(p.kind) + ":" + raw(p.number) + "\r\n";
  if (c.company || c.department) v += "ORG:" + opt_field(c.company) + ";" + opt_field(c.department) + "\r\n";
  if (c.job_title) v += "TITLE:" + field(*c.job_title) + "\r\n";
  for (const auto& a : c.addresses)
    v += "ADR;TYPE=" + type_value(a.kind) + ":;;" + opt_field(a.street) + ";" + opt_field(a.city) + ";" + opt_field(a.region) +
         ";" + opt_field(a.postal_code) + ";" + opt_field(a.country) + "\r\n";
  if (c.birthday) v += "BDAY:" + raw(*c.birthday) + "\r\n";
  if (c.notes) v += "NOTE:" + field(*c.notes) + "\r\n";
  v += "END:VCARD\r\n";
  return v;
}

std::string write_vcards(std::span<const model::Contact> contacts) {
  std::string out;
  for (const auto& c : contacts) out += write_vcard(c);
  return out;
}

}  // namespace morvane::calendar
