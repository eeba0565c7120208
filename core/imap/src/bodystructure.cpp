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

  const std::size_t disp_at = (type == "message" && subtype == "rfc822") ? 11 : type == "text" ? 9 : 8;
  BodyParams disp_params;
  if (const ImapValue* d = at(disp_at); d && d->is_list() && !d->items().empty()) {
    part.disposition = lower_text(d->items()[0]);
    if (d->items().size() > 1 && d->items()[1].is_list()) disp_params = parse_body_params(d->items()[1]);
  }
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
  return std::pair{detail::ascii_lower(*key), decode_encoded_words(*value)};
}

std::optional<std::string> param_value(const BodyParams& params, std::string_view name) {
  for (const auto& [key, value] : params) {
    std::string_view k = key;
    while (!k.empty() && k.back() == '*') k.remove_suffix(1);
    if (key != name && k != name) continue;
    if (key.empty() || key.back() != '*') return value;
    const std::size_t quotes = value.find("''");
    if (quotes == std::string::npos) return value;
    std::string bytes;
    const std::string_view rest = std::string_view(value).substr(quotes + 2);
    for (std::size_t i = 0; i < rest.size(); ++i) {
      if (rest[i] == '%' && i + 2 < rest.size() &&
          detail::hex_value(static_cast<unsigned char>(rest[i + 1])) >= 0 &&
          detail::hex_value(static_cast<unsigned char>(rest[i + 2])) >= 0) {
        bytes.push_back(static_cast<char>(detail::hex_value(static_cast<unsigned char>(rest[i + 1])) * 16 +
                                          detail::hex_value(static_cast<unsigned char>(rest[i + 2]))));
        i += 2;
      } else {
        bytes.push_back(rest[i]);
      }
    }
    return decode_charset(value.substr(0, quotes), bytes);
  }
  return std::nullopt;
}

}  // namespace morvane::imap
