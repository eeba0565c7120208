/*
 * Turns a parsed body structure value into a flat list of leaf MIME parts, each with a section
 * number, a type and whatever charset and file name its parameters give. The walk goes depth first
 * through multipart lists, building dotted section numbers, and reads a leaf's fields by position.
 * Parameter lists become key and value pairs first; RFC 2231 values stay undecoded in them until
 * param_value joins the pieces. No error is reported: a missing or mistyped field leaves its
 * default.
 */
#include <map>
#include <tuple>

#include "morvane/imap/mime.hpp"
#include "text.hpp"

namespace morvane::imap {

namespace {

std::string lower_text(const ImapValue& v) { return detail::ascii_lower(v.as_text().value_or("")); }

std::string strip_angles(std::string_view s) {
  s = detail::trim(s);
  while (!s.empty() && (s.front() == '<' || s.front() == '>')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '<' || s.back() == '>')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::vector<MimePart> collect_parts(const ImapValue& body) {
  std::vector<MimePart> out;
  walk_body_structure(body, "", true, out);
  return out;
}

// A list whose first item is a list is a multipart: its leading lists are the children, numbered
// from 1, and the items after them are not read. The second child of part 2 gets path 2.2. Any
// other list is one leaf; the body inside a message/rfc822 is not entered.
void walk_body_structure(const ImapValue& value, const std::string& path, bool root, std::vector<MimePart>& out) {
  if (!value.is_list()) return;
  const auto& items = value.items();
  if (!items.empty() && items[0].is_list()) {
    std::size_t n = 0;
    for (const auto& child : items) {
      if (!child.is_list()) break;
      ++n;
      const std::string child_path = path.empty() ? std::to_string(n) : path + "." + std::to_string(n);
      walk_body_structure(child, child_path, false, out);
    }
    return;
  }
  auto at = [&](std::size_t i) -> const ImapValue* { return i < items.size() ? &items[i] : nullptr; };
  MimePart part;
  const std::string type = at(0) ? lower_text(*at(0)) : "";
  const std::string subtype = at(1) ? lower_text(*at(1)) : "";
  BodyParams params;
  if (at(2) && at(2)->is_list()) params = parse_body_params(*at(2));
  if (at(3))
    if (auto id = at(3)->as_text()) part.content_id = strip_angles(*id);
  part.encoding = "7bit";
  if (at(5))
    if (auto enc = at(5)->as_text()) part.encoding = detail::ascii_lower(*enc);
  if (at(6)) part.size = at(6)->as_u64().value_or(0);

  // The disposition follows the fields special to the type. Text has a line count at 7 and the MD5
  // at 8, so 9; message/rfc822 has envelope, body and line count at 7 to 9 and the MD5 at 10, so
  // 11; other types have the MD5 at 7, so 8.
  const std::size_t disp_at = (type == "message" && subtype == "rfc822") ? 11 : type == "text" ? 9 : 8;
  BodyParams disp_params;
  if (const ImapValue* d = at(disp_at); d && d->is_list() && !d->items().empty()) {
    part.disposition = lower_text(d->items()[0]);
    if (d->items().size() > 1 && d->items()[1].is_list()) disp_params = parse_body_params(d->items()[1]);
  }
  // A body that is not multipart is addressed as section 1; children already have their path.
  part.section = root && path.empty() ? "1" : path;
  part.mime_type = type + "/" + subtype;
  part.charset = param_value(params, "charset");
  part.filename = param_value(disp_params, "filename");
  if (!part.filename) part.filename = param_value(params, "name");
  out.push_back(std::move(part));
}

BodyParams parse_body_params(const ImapValue& list) {
  BodyParams out;
  const auto& items = list.items();
  // With an odd count the last step hands over a single item, which parse_body_param refuses.
  for (std::size_t i = 0; i < items.size(); i += 2) {
    const std::size_t n = std::min<std::size_t>(2, items.size() - i);
    if (auto p = parse_body_param(std::span(items).subspan(i, n))) out.push_back(std::move(*p));
  }
  return out;
}

std::optional<std::pair<std::string, std::string>> parse_body_param(std::span<const ImapValue> pair) {
  if (pair.size() < 2) return std::nullopt;
  auto key = pair[0].as_text();
  auto value = pair[1].as_text();
  if (!key || !value) return std::nullopt;
  std::string k = detail::ascii_lower(*key);
  // RFC 2231 values are decoded once their pieces are joined (param_value).
  if (k.find('*') != std::string::npos) return std::pair{std::move(k), unfold_header(*value)};
  return std::pair{std::move(k), decode_encoded_words(*value)};
}

namespace {

std::string percent_decode(std::string_view s) {
  std::string bytes;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must exist and be hex, else the '%' is kept as it stands: "%41" gives "A", while
    // "%4" and "%zz" stay unchanged.
    const int hi = s[i] == '%' && i + 2 < s.size() ? detail::hex_value(static_cast<unsigned char>(s[i + 1])) : -1;
    const int lo = hi >= 0 ? detail::hex_value(static_cast<unsigned char>(s[i + 2])) : -1;
    if (lo >= 0) {
      bytes.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      bytes.push_back(s[i]);
    }
  }
  return bytes;
}

// charset'language'rest: the charset label and the rest; none without both quotes.
std::optional<std::pair<std::string_view, std::string_view>> split_charset(std::string_view v) {
  const std::size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  const std::size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  return std::pair{v.substr(0, q1), v.substr(q2 + 1)};
}

}  // namespace

// `name` must be lower case, like the keys parse_body_param makes. Numbered pieces (name*0,
// name*1*) win over the single extended form (name*), and that wins over the plain one.
std::optional<std::string> param_value(const BodyParams& params, std::string_view name) {
  const std::string* plain = nullptr;
  const std::string* extended = nullptr;
  struct Piece {
    bool encoded;
    std::string_view value;
  };
  std::map<unsigned, Piece> pieces;  // by number; the first of a number wins
  for (const auto& [k, value] : params) {
    std::string_view key = k;
    if (!key.starts_with(name)) continue;
    key.remove_prefix(name.size());
    if (key.empty()) {
      if (!plain) plain = &value;
      continue;
    }
    if (key.front() != '*') continue;
    key.remove_prefix(1);
    if (key.empty() || key == "*") {
      if (!extended) extended = &value;
      continue;
    }
    const bool encoded = key.back() == '*';
    if (encoded) key.remove_suffix(1);
    // At most four digits, so stoul cannot throw and the number fits; other suffixes are ignored.
    if (key.empty() || key.size() > 4 || key.find_first_not_of("0123456789") != std::string_view::npos) continue;
    pieces.try_emplace(static_cast<unsigned>(std::stoul(std::string(key))), Piece{encoded, value});
  }
  if (!pieces.empty()) {
    std::string bytes;
    std::string_view label;
    bool any_encoded = false;
    // The map yields numeric order whatever order the server sent, so 10 comes after 2. A gap in
    // the numbers is not noticed.
    for (auto it = pieces.begin(); it != pieces.end(); ++it) {
      std::string_view v = it->second.value;
      if (!it->second.encoded) {
        bytes += v;
        continue;
      }
      // Only the first piece carries charset'language'.
      if (it == pieces.begin())
        if (auto split = split_charset(v)) std::tie(label, v) = *split;
      any_encoded = true;
      bytes += percent_decode(v);
    }
    // Plain pieces only: an encoded word may run over several of them.
    if (!any_encoded) return decode_encoded_words(bytes);
    return decode_charset(label, bytes);
  }
  if (extended) {
    auto split = split_charset(*extended);
    // Without both quotes the value is returned as received, percent signs included.
    if (!split) return *extended;
    return decode_charset(split->first, percent_decode(split->second));
  }
  if (plain) return *plain;
  return std::nullopt;
}

}  // namespace morvane::imap
