/*
 * Builds and reads the in-memory tree of WBXML elements, whose child nodes hold an element, a text
 * or opaque bytes. The builder methods consume a temporary and hand it back, so a tree can be
 * written as one chained expression. The lookups search direct children in document order and
 * return pointers into the tree, which a later change to the children may leave dangling.
 */
#include <cstring>

#include "morvane/eas/wbxml.hpp"
#include "text.hpp"

namespace morvane::eas {

Element Element::leaf(std::uint8_t page, std::uint8_t token, std::string_view text) {
  Element e(page, token);
  e.children.emplace_back(std::string(text));
  return e;
}

// Callable on an rvalue only; a named element needs std::move, or push instead.
Element Element::with(Node node) && {
  children.push_back(std::move(node));
  return std::move(*this);
}

Element Element::with_string(std::uint8_t p, std::uint8_t t, std::string text) && {
  Element child(p, t);
  child.children.emplace_back(std::move(text));
  children.emplace_back(std::move(child));
  return std::move(*this);
}

Element Element::with_text(std::uint8_t p, std::uint8_t t, std::string_view text) && {
  children.emplace_back(leaf(p, t, text));
  return std::move(*this);
}

void Element::push(Node node) { children.push_back(std::move(node)); }

// Joins the element's own text and opaque nodes and skips child elements. Each opaque node is
// converted to UTF-8 by itself, with loss where its bytes are not valid.
std::string Element::text() const {
  std::string out;
  for (const Node& n : children) {
    if (const std::string* s = n.text()) {
      out += *s;
    } else if (const Bytes* b = n.opaque_bytes()) {
      detail::append_utf8_lossy(out, b->data(), b->size());
    }
  }
  return out;
}

// The counterpart of text() without conversion, for values whose exact bytes matter, such as
// pictures and conversation ids.
Bytes Element::bytes() const {
  Bytes out;
  for (const Node& n : children) {
    if (const std::string* s = n.text()) {
      out.insert(out.end(), s->begin(), s->end());
    } else if (const Bytes* b = n.opaque_bytes()) {
      out.insert(out.end(), b->begin(), b->end());
    }
  }
  return out;
}

const Element* Element::child(std::uint8_t p, std::uint8_t t) const {
  for (const Node& n : children) {
    if (const Element* e = n.element(); e && e->is(p, t)) return e;
  }
  return nullptr;
}

std::vector<const Element*> Element::children_with(std::uint8_t p, std::uint8_t t) const {
  std::vector<const Element*> out;
  for (const Node& n : children) {
    if (const Element* e = n.element(); e && e->is(p, t)) out.push_back(e);
  }
  return out;
}

std::optional<std::string> Element::child_text(std::uint8_t p, std::uint8_t t) const {
  const Element* e = child(p, t);
  if (!e) return std::nullopt;
  return e->text();
}

// A missing child and a text the number parser refuses both give nullopt; callers can't tell them
// apart.
std::optional<std::uint32_t> Element::child_u32(std::uint8_t p, std::uint8_t t) const {
  const auto s = child_text(p, t);
  if (!s) return std::nullopt;
  return detail::parse_plus_decimal<std::uint32_t>(detail::trim_unicode_space(*s));
}

std::optional<std::uint64_t> Element::child_u64(std::uint8_t p, std::uint8_t t) const {
  const auto s = child_text(p, t);
  if (!s) return std::nullopt;
  return detail::parse_plus_decimal<std::uint64_t>(detail::trim_unicode_space(*s));
}

// An empty path gives this element itself. Each step follows the first matching child only, so a
// target under a second sibling of the same tag is not found.
const Element* Element::find_path(std::span<const Tag> path) const {
  const Element* at = this;
  for (const Tag& step : path) {
    at = at->child(step.page, step.token);
    if (!at) return nullptr;
  }
  return at;
}

}  // namespace morvane::eas
