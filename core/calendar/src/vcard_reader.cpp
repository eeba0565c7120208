#include "morvane/calendar/vcard_reader.hpp"

#include <unicode/locid.h>
#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include <optional>
#include <string>

#include "morvane/calendar/vcard.hpp"

namespace morvane::calendar {

namespace {

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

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

std::string unicode_lower(std::string_view s) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

std::optional<std::string> present(std::string value) {
  if (value.empty()) return std::nullopt;
  return value;
}

// One content line: an optional group ("item1."), the name, the parameters (bare 2.1 ones such
// as TEL;CELL;VOICE count as TYPE values) and the raw value.
struct Line {
  std::string name;  // ASCII upper case, without the group
  std::vector<std::pair<std::string, std::string>> params;  // name upper-cased, value unquoted
  std::string value;

  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& [k, v] : params) {
      if (k != "TYPE") continue;
      std::size_t from = 0;
      for (;;) {
        const std::size_t comma = v.find(',', from);
        std::string t = trim(std::string_view(v).substr(from, comma == std::string::npos ? std::string::npos : comma - from));
        if (!t.empty()) out.push_back(std::move(t));
        if (comma == std::string::npos) break;
        from = comma + 1;
      }
    }
    return out;
  }
  const std::string* param(std::string_view n) const {
    for (const auto& [k, v] : params)
      if (k == n) return &v;
    return nullptr;
  }
};

std::optional<Line> parse_line(std::string_view line) {
  // The name part ends at the first ':' outside a quoted parameter value.
  std::size_t colon = std::string_view::npos;
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"') quoted = !quoted;
    else if (line[i] == ':' && !quoted) {
      colon = i;
      break;
    }
  }
  if (colon == std::string_view::npos) colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view name_part = line.substr(0, colon);
  Line out;
  out.value = std::string(line.substr(colon + 1));

  std::vector<std::string_view> segs;
  quoted = false;
  std::size_t from = 0;
  for (std::size_t i = 0; i <= name_part.size(); ++i) {
    if (i < name_part.size() && name_part[i] == '"') quoted = !quoted;
    if (i == name_part.size() || (name_part[i] == ';' && !quoted)) {
      segs.push_back(name_part.substr(from, i - from));
      from = i + 1;
    }
  }
  std::string_view name = segs.front();
  if (const std::size_t dot = name.rfind('.'); dot != std::string_view::npos) name.remove_prefix(dot + 1);
  out.name = upper(trim(name));
  for (std::size_t i = 1; i < segs.size(); ++i) {
    const std::string_view seg = segs[i];
    const std::size_t eq = seg.find('=');
    if (eq == std::string_view::npos) {
      const std::string bare = upper(trim(seg));
      if (bare == "QUOTED-PRINTABLE" || bare == "BASE64" || bare == "8BIT" || bare == "7BIT")
        out.params.emplace_back("ENCODING", bare);
      else if (!bare.empty())
        out.params.emplace_back("TYPE", trim(seg));
      continue;
    }
    std::string v;
    for (char c : seg.substr(eq + 1))
      if (c != '"') v.push_back(c);
    out.params.emplace_back(upper(trim(seg.substr(0, eq))), std::move(v));
  }
  return out;
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string decode_quoted_printable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '=' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Bytes of a named character set as UTF-8; an unknown set leaves the bytes as they are.
std::string to_utf8(const std::string& bytes, const std::string& charset) {
  const std::string cs = upper(charset);
  if (cs.empty() || cs == "UTF-8" || cs == "UTF8" || cs == "US-ASCII") return bytes;
  UErrorCode err = U_ZERO_ERROR;
  UConverter* conv = ucnv_open(charset.c_str(), &err);
  if (U_FAILURE(err)) return bytes;
  icu::UnicodeString u(bytes.data(), static_cast<std::int32_t>(bytes.size()), conv, err);
  ucnv_close(conv);
  if (U_FAILURE(err)) return bytes;
  std::string out;
  u.toUTF8String(out);
  return out;
}

// The value's text after any 2.1 transfer encoding and character set.
std::string decoded_value(const Line& l) {
  const std::string* enc = l.param("ENCODING");
  std::string v = enc && upper(*enc) == "QUOTED-PRINTABLE" ? decode_quoted_printable(l.value) : l.value;
  if (const std::string* cs = l.param("CHARSET")) v = to_utf8(v, *cs);
  return v;
}

// The components of a structured value at every unescaped separator, each still escaped.
std::vector<std::string_view> split_escaped(std::string_view value, char sep) {
  std::vector<std::string_view> out;
  std::size_t from = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\') {
      ++i;
      continue;
    }
    if (value[i] == sep) {
      out.push_back(value.substr(from, i - from));
      from = i + 1;
    }
  }
  out.push_back(value.substr(from));
  return out;
}

std::optional<std::string> piece(const std::vector<std::string_view>& p, std::size_t i) {
  if (i >= p.size()) return std::nullopt;
  return present(calendar::vcard_unescape(p[i]));
}

bool has_type(const std::vector<std::string>& types, std::string_view t) {
  for (const auto& x : types)
    if (upper(x) == t) return true;
  return false;
}

// A kind no vCard version names (our writer's upper-cased free-text kinds, or a label in
// another language) comes back lower-cased. The standard words beyond home, work, cell and fax
// (pager, car, voice, ...) and private X- names are no kind of their own.
std::optional<std::string> free_kind(const std::vector<std::string>& types) {
  static constexpr std::string_view kStandard[] = {"PREF",  "VOICE", "MSG",   "INTERNET", "X400",  "DOM",  "INTL",
                                                   "POSTAL", "PARCEL", "TEXT", "PAGER",   "CAR",   "ISDN", "VIDEO",
                                                   "BBS",   "MODEM", "PCS",   "TEXTPHONE", "OTHER"};
  for (const auto& t : types) {
    const std::string u = upper(t);
    bool standard = u.empty() || u.starts_with("X-");
    for (auto m : kStandard) standard = standard || u == m;
    if (!standard) return unicode_lower(t);
  }
  return std::nullopt;
}

std::string phone_kind(const std::vector<std::string>& types) {
  if (has_type(types, "CELL") || has_type(types, "MOBILE")) return "mobile";
  if (has_type(types, "WORK")) return "work";
  if (has_type(types, "HOME")) return "home";
  if (has_type(types, "FAX")) return "fax";
  return free_kind(types).value_or("other");
}

std::string address_kind(const std::vector<std::string>& types) {
  if (has_type(types, "WORK")) return "work";
  if (has_type(types, "HOME")) return "home";
  return free_kind(types).value_or("other");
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

// Street lines: the street, then the extended address and the post-office box, which the
// record has no place of their own for.
std::optional<std::string> street_lines(const std::vector<std::string_view>& p) {
  std::string out;
  for (std::size_t i : {2u, 1u, 0u}) {
    const auto part = piece(p, i);
    if (!part) continue;
    if (!out.empty()) out += '\n';
    out += *part;
  }
  return present(std::move(out));
}

// Instant-messaging properties of the address books that predate IMPP.
bool is_im_property(const std::string& name) {
  static constexpr std::string_view kNames[] = {"IMPP",    "X-AIM",   "X-JABBER",      "X-ICQ",     "X-MSN",
                                                "X-YAHOO", "X-SKYPE", "X-GOOGLE-TALK", "X-GADUGADU", "X-QQ"};
  for (auto n : kNames)
    if (name == n) return true;
  return false;
}

void apply(model::Contact& c, const Line& l) {
  const std::string& name = l.name;
  const std::string value = decoded_value(l);
  if (name == "FN") {
    c.display_name = calendar::vcard_unescape(value);
  } else if (name == "N") {
    const auto p = split_escaped(value, ';');
    c.last_name = piece(p, 0);
    c.first_name = piece(p, 1);
    c.middle_name = piece(p, 2);
    c.name_prefix = piece(p, 3);
    c.name_suffix = piece(p, 4);
  } else if (name == "EMAIL") {
    if (std::string e = trim(value); !e.empty()) c.emails.push_back(std::move(e));
  } else if (name == "TEL") {
    std::string number = trim(value);
    if (number.size() > 4 && upper(number.substr(0, 4)) == "TEL:") number = trim(std::string_view(number).substr(4));
    if (!number.empty()) c.phones.push_back(model::Phone{phone_kind(l.types()), std::move(number)});
  } else if (name == "ORG") {
    const auto p = split_escaped(value, ';');
    c.company = piece(p, 0);
    // Further organisational units stay with the department rather than being dropped.
    std::string units;
    for (std::size_t i = 1; i < p.size(); ++i) {
      const auto u = piece(p, i);
      if (!u) continue;
      if (!units.empty()) units += "; ";
      units += *u;
    }
    c.department = present(std::move(units));
  } else if (name == "TITLE") {
    c.job_title = calendar::vcard_unescape(value);
  } else if (name == "ADR") {
    const auto p = split_escaped(value, ';');
    model::PostalAddress a{address_kind(l.types()), street_lines(p), piece(p, 3), piece(p, 4), piece(p, 5), piece(p, 6)};
    if (a.street || a.city || a.region || a.postal_code || a.country) c.addresses.push_back(std::move(a));
  } else if (name == "BDAY") {
    c.birthday = birthday(value);
  } else if (name == "ANNIVERSARY" || name == "X-ANNIVERSARY") {
    c.anniversary = present(birthday(value));
  } else if (name == "NOTE") {
    c.notes = calendar::vcard_unescape(value);
  } else if (name == "NICKNAME") {
    c.nickname = present(calendar::vcard_unescape(value));
  } else if (name == "URL") {
    if (!c.website) c.website = present(trim(calendar::vcard_unescape(value)));
  } else if (name == "CATEGORIES") {
    for (auto part : split_escaped(value, ','))
      if (std::string t = trim(calendar::vcard_unescape(part)); !t.empty()) c.categories.push_back(std::move(t));
  } else if (is_im_property(name)) {
    if (std::string v = trim(value); !v.empty()) c.im.push_back(std::move(v));
  }
}

bool is_quoted_printable(std::string_view line) {
  const std::size_t colon = line.find(':');
  return upper(line.substr(0, colon == std::string_view::npos ? line.size() : colon)).find("QUOTED-PRINTABLE") !=
         std::string::npos;
}

// Logical lines: a line break followed by a space or tab continues the line (the one white-space
// character dropped); a quoted-printable value ending in '=' continues on the next line whatever
// it starts with (the 2.1 soft line break).
std::vector<std::string> logical_lines(std::string_view text) {
  std::vector<std::string> out;
  bool soft_break = false;
  std::size_t from = 0;
  while (from <= text.size()) {
    std::size_t end = text.find('\n', from);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(from, end - from);
    from = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (soft_break && !out.empty()) {
      out.back().pop_back();  // the '='
      out.back() += line;
    } else if (!out.empty() && !line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      out.back() += line.substr(1);
    } else {
      out.emplace_back(line);
    }
    soft_break = !out.back().empty() && out.back().back() == '=' && is_quoted_printable(out.back());
  }
  return out;
}

}  // namespace

std::vector<model::Contact> read_vcards(std::string_view input) {
  std::vector<model::Contact> out;
  std::optional<model::Contact> open;
  for (const std::string& text : logical_lines(input)) {
    const auto line = parse_line(text);
    if (!line) continue;
    if (line->name == "BEGIN") {
      if (upper(trim(line->value)) == "VCARD") open.emplace();
    } else if (line->name == "END") {
      if (upper(trim(line->value)) == "VCARD" && open) {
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
      apply(*open, *line);
    }
  }
  return out;
}

}  // namespace morvane::calendar
