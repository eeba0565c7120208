#include "morvane/calendar/vcard_reader.hpp"

#include <optional>
#include <string>

#include "morvane/calendar/vcard.hpp"

namespace morvane::calendar {

namespace {

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

void replace_all(std::string& text, std::string_view from) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (;;) {
    const std::size_t hit = text.find(from, at);
    if (hit == std::string::npos) break;
    out.append(text, at, hit - at);
    at = hit + from.size();
  }
  out.append(text, at);
  text = std::move(out);
}

std::optional<std::string> present(std::string value) {
  if (value.empty()) return std::nullopt;
  return value;
}

// The pieces of a structured value at every ';' (escaped ones too, as writers of N and ORG
// rarely escape inside a component).
std::vector<std::string_view> pieces(std::string_view value) {
  std::vector<std::string_view> out;
  std::size_t from = 0;
  for (;;) {
    const std::size_t semi = value.find(';', from);
    if (semi == std::string_view::npos) {
      out.push_back(value.substr(from));
      return out;
    }
    out.push_back(value.substr(from, semi - from));
    from = semi + 1;
  }
}

std::optional<std::string> piece(const std::vector<std::string_view>& p, std::size_t i) {
  if (i >= p.size()) return std::nullopt;
  return present(calendar::vcard_unescape(p[i]));
}

// Contains "cell" or "mobile": mobile (our own writer spells the kind out as TYPE=MOBILE);
// then work, home, fax; else other.
std::string phone_kind(std::string_view name_part) {
  std::string lower(name_part);
  for (char& c : lower) c = ascii_lower(c);
  if (lower.find("cell") != std::string::npos || lower.find("mobile") != std::string::npos) return "mobile";
  if (lower.find("work") != std::string::npos) return "work";
  if (lower.find("home") != std::string::npos) return "home";
  if (lower.find("fax") != std::string::npos) return "fax";
  return "other";
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The date of a BDAY value: of a date-time only the part before 'T'; then the digits and
// hyphens, at most ten; a basic-form date of eight digits is given its hyphens, so the
// birthday reaches the server as the YYYY-MM-DD it expects.
std::string birthday(std::string_view value) {
  const std::size_t t = value.find_first_of("Tt");
  if (t != std::string_view::npos) value = value.substr(0, t);
  std::string out;
  for (char c : value) {
    if (out.size() == 10) break;
    if (is_digit(c) || c == '-') out.push_back(c);
  }
  bool basic = out.size() == 8;
  for (char c : out) basic = basic && is_digit(c);
  if (basic) out = out.substr(0, 4) + "-" + out.substr(4, 2) + "-" + out.substr(6, 2);
  return out;
}

void apply(model::Contact& c, const std::string& name, std::string_view name_part, std::string_view value) {
  if (name == "FN") {
    c.display_name = calendar::vcard_unescape(value);
  } else if (name == "N") {
    const auto p = pieces(value);
    c.last_name = piece(p, 0);
    c.first_name = piece(p, 1);
    c.middle_name = piece(p, 2);
  } else if (name == "EMAIL") {
    c.emails.push_back(trim(value));
  } else if (name == "TEL") {
    c.phones.push_back(model::Phone{phone_kind(name_part), trim(value)});
  } else if (name == "ORG") {
    const auto p = pieces(value);
    c.company = piece(p, 0);
    c.department = piece(p, 1);
  } else if (name == "TITLE") {
    c.job_title = calendar::vcard_unescape(value);
  } else if (name == "BDAY") {
    c.birthday = birthday(value);
  } else if (name == "NOTE") {
    c.notes = calendar::vcard_unescape(value);
  }
}

}  // namespace

std::vector<model::Contact> read_vcards(std::string_view input) {
  std::string text(input);
  replace_all(text, "\r\n ");
  replace_all(text, "\n ");
  replace_all(text, "\r\n\t");

  std::vector<model::Contact> out;
  std::optional<model::Contact> open;
  std::size_t from = 0;
  while (from <= text.size()) {
    std::size_t end = text.find('\n', from);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + from, end - from);
    from = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name_part = line.substr(0, colon);
    const std::string_view value = line.substr(colon + 1);
    const std::string name = upper(name_part.substr(0, name_part.find(';')));

    if (name == "BEGIN") {
      if (upper(value) == "VCARD") open.emplace();
    } else if (name == "END") {
      if (upper(value) == "VCARD" && open) {
        if (open->display_name.empty()) {
          std::string joined;
          for (const auto* part : {&open->first_name, &open->last_name}) {
            if (!*part) continue;
            if (!joined.empty()) joined += ' ';
            joined += **part;
          }
          open->display_name = std::move(joined);
        }
        out.push_back(std::move(*open));
        open.reset();
      }
    } else if (open) {
      apply(*open, name, name_part, value);
    }
  }
  return out;
}

}  // namespace morvane::calendar
