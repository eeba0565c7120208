/*
 * Parses one IMAP response line into a tree of ImapValue and offers small queries over the result.
 * Literals lie apart from the line, which holds a NUL byte in place of each; they are matched by
 * order alone, so reading goes strictly left to right. One ValueReader carries the position, the
 * nesting depth and the next literal's index through the recursion. Cut-off input raises no error:
 * reading stops and what was gathered so far is returned.
 */
#include "morvane/imap/response.hpp"

#include "text.hpp"

namespace morvane::imap {

std::optional<std::string> ImapValue::as_text() const {
  switch (kind_) {
    case Kind::Atom:
      return text_;
    case Kind::Str:
      return detail::utf8_lossy(text_);
    default:
      return std::nullopt;
  }
}

// Goes through as_text, so a quoted "42" is read like a bare 42; a list, other characters or
// overflow give none.
std::optional<std::uint64_t> ImapValue::as_u64() const {
  auto t = as_text();
  if (!t) return std::nullopt;
  return detail::parse_unsigned(*t, UINT64_MAX);
}

namespace {

// The index moves on even when no literal is left; the value is then an empty string.
ImapValue take_literal(ValueReader& r) {
  const std::size_t idx = r.next_literal++;
  if (idx < r.literals.size()) return ImapValue::str(r.literals[idx]);
  return ImapValue::str({});
}

// Skips a list whose '(' was consumed, up to its matching ')', keeping the literal index in
// step with the placeholders passed over.
void skip_list(ValueReader& r) {
  std::size_t depth = 1;
  bool quoted = false;
  while (r.pos < r.line.size() && depth > 0) {
    const char c = r.line[r.pos++];
    if (quoted) {
      // An escaped quote must not end the string; parentheses inside quotes do not count towards
      // the depth.
      if (c == '\\')
        ++r.pos;
      else if (c == '"')
        quoted = false;
      continue;
    }
    if (c == '"')
      quoted = true;
    else if (c == '\0')
      ++r.next_literal;
    else if (c == '(')
      ++depth;
    else if (c == ')')
      --depth;
  }
}

}  // namespace

// Callers skip spaces first: at a space the atom branch would return an empty atom without
// advancing.
std::optional<ImapValue> read_value(ValueReader& r) {
  if (r.pos >= r.line.size()) return std::nullopt;
  const char c = r.line[r.pos];
  if (c == '\0') {
    ++r.pos;
    return take_literal(r);
  }
  if (c == '"') {
    ++r.pos;
    std::string out;
    while (r.pos < r.line.size()) {
      const char d = r.line[r.pos++];
      if (d == '"') break;
      if (d == '\\') {
        if (r.pos < r.line.size()) out.push_back(r.line[r.pos++]);
        continue;
      }
      out.push_back(d);
    }
    return ImapValue::str(std::move(out));
  }
  if (c == '(') {
    ++r.pos;
    // Bounds the recursion: a list beyond the limit is passed over in a loop and read as empty,
    // and the values after it still parse.
    if (r.depth >= kMaxValueDepth) {
      skip_list(r);
      return ImapValue::list({});
    }
    ++r.depth;
    std::vector<ImapValue> items;
    while (true) {
      while (r.pos < r.line.size() && r.line[r.pos] == ' ') ++r.pos;
      if (r.pos >= r.line.size()) break;
      if (r.line[r.pos] == ')') {
        ++r.pos;
        break;
      }
      auto v = read_value(r);
      if (!v) break;
      items.push_back(std::move(*v));
    }
    --r.depth;
    return ImapValue::list(std::move(items));
  }
  if (c == ')') {
    ++r.pos;
    return std::nullopt;
  }
  // Brackets keep a section name whole: in "BODY[HEADER.FIELDS (DATE)] x" the count is 1 at the
  // inner space and parentheses, so the atom ends at the space after "]".
  const std::size_t start = r.pos;
  long bracket = 0;
  while (r.pos < r.line.size()) {
    const char d = r.line[r.pos];
    if (d == '[') {
      ++bracket;
    } else if (d == ']') {
      --bracket;
    } else if ((d == ' ' || d == '(' || d == ')') && bracket <= 0) {
      break;
    }
    ++r.pos;
  }
  std::string text = detail::utf8_lossy(r.line.substr(start, r.pos - start));
  if (detail::iequals_ascii(text, "nil")) return ImapValue::nil();
  return ImapValue::atom(std::move(text));
}

std::vector<ImapValue> parse_values(const ResponseLine& line) {
  ValueReader r{line.line, line.literals};
  std::vector<ImapValue> out;
  while (true) {
    while (r.pos < r.line.size() && r.line[r.pos] == ' ') ++r.pos;
    if (r.pos >= r.line.size()) break;
    auto v = read_value(r);
    if (!v) break;
    out.push_back(std::move(*v));
  }
  return out;
}

// The pointers refer into the caller's values, which must outlive the result. A key without text
// is dropped with its value, an odd last element is ignored, and repeated keys are all kept.
std::vector<std::pair<std::string, const ImapValue*>> attribute_pairs(std::span<const ImapValue> values) {
  std::vector<std::pair<std::string, const ImapValue*>> out;
  for (std::size_t i = 0; i + 1 < values.size(); i += 2) {
    auto key = values[i].as_text();
    if (!key) continue;
    out.emplace_back(detail::ascii_upper(*key), &values[i + 1]);
  }
  return out;
}

// A leading backslash marks a system flag such as \Seen; the rest are keywords, kept in order.
std::vector<std::string> keyword_flags(std::span<const std::string> flags) {
  std::vector<std::string> out;
  for (const auto& f : flags)
    if (f.empty() || f.front() != '\\') out.push_back(f);
  return out;
}

}  // namespace morvane::imap
