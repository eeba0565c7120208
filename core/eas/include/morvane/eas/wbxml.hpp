// The WBXML element tree of ActiveSync documents, its encoder and its bounded decoder.
//
// Tags are named by (code page, token) pairs of MS-ASWBXML; the codec holds no tag names.
// Trees are plain values: they own every node, share nothing and may move between threads.
// Every function here is synchronous and thread-compatible.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace morvane::eas {

using Bytes = std::vector<std::uint8_t>;

struct Node;

// The decoder's limits. Every caller passes the defaults; the encoder keeps to the same depth.
struct WbxmlLimits {
  std::size_t max_depth = 64;                // elements with content open at once
  std::size_t max_string = 0x4000000;        // bytes of one inline string or opaque value
  std::size_t max_string_table = 0x100000;   // bytes of the string table
  // Elements, texts and opaque values of the tree. A node costs some forty bytes in memory but
  // may take one byte of input (an empty tag), so the cap bounds memory, not the input size:
  // a budget per input byte would refuse the re-encoding of a tree it had accepted.
  std::size_t max_nodes = 0x100000;
};

class WbxmlError {
 public:
  enum class Kind : std::uint8_t { Io, UnexpectedEnd, Malformed, LimitExceeded };

  static WbxmlError io(std::string text) { return {Kind::Io, std::move(text)}; }
  static WbxmlError unexpected_end() { return {Kind::UnexpectedEnd, {}}; }
  static WbxmlError malformed(std::string_view what) { return {Kind::Malformed, std::string(what)}; }
  static WbxmlError limit(std::string_view what) { return {Kind::LimitExceeded, std::string(what)}; }

  Kind kind() const { return kind_; }
  // The fault or limit named by Malformed and LimitExceeded, the read error of Io.
  const std::string& detail() const { return detail_; }
  // "unexpected end of WBXML", "malformed WBXML: {}", "WBXML limit exceeded: {}", "i/o: {}".
  std::string to_string() const;

  friend bool operator==(const WbxmlError&, const WbxmlError&) = default;

 private:
  WbxmlError(Kind k, std::string d) : kind_(k), detail_(std::move(d)) {}
  Kind kind_;
  std::string detail_;
};

// One (code page, token) pair naming a tag.
struct Tag {
  std::uint8_t page = 0;
  std::uint8_t token = 0;
  friend bool operator==(const Tag&, const Tag&) = default;
};

struct Element {
  std::uint8_t page = 0;
  // Only the low 6 bits are written; ActiveSync tokens run from 0x05 to 0x3F.
  std::uint8_t token = 0;
  std::vector<Node> children;

  Element() = default;
  Element(std::uint8_t page_, std::uint8_t token_) : page(page_), token(token_) {}
  explicit Element(Tag tag) : page(tag.page), token(tag.token) {}

  // An element holding exactly one Text child (also when the text is empty).
  static Element leaf(std::uint8_t page, std::uint8_t token, std::string_view text);

  // Builder style: append and hand the element back.
  [[nodiscard]] Element with(Node node) &&;
  [[nodiscard]] Element with_string(std::uint8_t page, std::uint8_t token, std::string text) &&;
  [[nodiscard]] Element with_text(std::uint8_t page, std::uint8_t token,
                                  std::string_view text) &&;
  void push(Node node);

  bool is(std::uint8_t p, std::uint8_t t) const { return page == p && token == t; }
  bool is(Tag t) const { return is(t.page, t.token); }
  Tag tag() const { return Tag{page, token}; }

  // The same operations with the tag as one pair.
  static Element leaf(Tag t, std::string_view text) { return leaf(t.page, t.token, text); }
  [[nodiscard]] Element with_text(Tag t, std::string_view text) && {
    return std::move(*this).with_text(t.page, t.token, text);
  }
  const Element* child(Tag t) const { return child(t.page, t.token); }
  std::vector<const Element*> children_with(Tag t) const { return children_with(t.page, t.token); }
  std::optional<std::string> child_text(Tag t) const { return child_text(t.page, t.token); }
  std::optional<std::uint32_t> child_u32(Tag t) const { return child_u32(t.page, t.token); }
  std::optional<std::uint64_t> child_u64(Tag t) const { return child_u64(t.page, t.token); }

  // Direct Text children, and Opaque children read as UTF-8 (invalid sequences become
  // U+FFFD), in order; child elements are skipped. Never absent, not trimmed.
  std::string text() const;
  // The raw bytes of the direct Text and Opaque children, in order.
  Bytes bytes() const;

  // First direct child element with that tag, or null.
  const Element* child(std::uint8_t page, std::uint8_t token) const;
  // Every direct child element with that tag, in order.
  std::vector<const Element*> children_with(std::uint8_t page, std::uint8_t token) const;
  std::optional<std::string> child_text(std::uint8_t page, std::uint8_t token) const;
  // The first such child's text, trimmed of white space, as an unsigned decimal with an
  // optional leading "+" that fits the width; none otherwise.
  std::optional<std::uint32_t> child_u32(std::uint8_t page, std::uint8_t token) const;
  std::optional<std::uint64_t> child_u64(std::uint8_t page, std::uint8_t token) const;
  // Follows the first matching direct child for each step; an empty path gives this element.
  const Element* find_path(std::span<const Tag> path) const;
  const Element* find_path(std::initializer_list<Tag> path) const {
    return find_path(std::span<const Tag>(path.begin(), path.size()));
  }

  // The whole document: header 03 01 6A 00, then this element as root. A tree the decoder
  // would refuse for its depth (WbxmlLimits{}.max_depth) is refused the same way.
  std::expected<Bytes, WbxmlError> to_wbxml() const;
  // Appends this element; `current_page` is carried in and updated (switches are not undone).
  // After a refusal `out` holds a partial element.
  std::expected<void, WbxmlError> write_wbxml(Bytes& out, std::uint8_t& current_page) const;

  friend bool operator==(const Element& a, const Element& b);
};

// One child of an element: an element, a text, or opaque bytes.
struct Node {
  struct Opaque {
    Bytes data;
    friend bool operator==(const Opaque&, const Opaque&) = default;
  };
  std::variant<Element, std::string, Opaque> value;

  Node(Element e) : value(std::move(e)) {}
  Node(std::string text) : value(std::move(text)) {}
  Node(const char* text) : value(std::string(text)) {}
  Node(Opaque o) : value(std::move(o)) {}
  static Node opaque(Bytes data) { return Node(Opaque{std::move(data)}); }

  const Element* element() const { return std::get_if<Element>(&value); }
  Element* element() { return std::get_if<Element>(&value); }
  const std::string* text() const { return std::get_if<std::string>(&value); }
  const Bytes* opaque_bytes() const {
    const Opaque* o = std::get_if<Opaque>(&value);
    return o ? &o->data : nullptr;
  }

  friend bool operator==(const Node&, const Node&) = default;
};

inline bool operator==(const Element& a, const Element& b) {
  return a.page == b.page && a.token == b.token && a.children == b.children;
}

// The WBXML multi-byte form: 7 bits a byte, most significant first, 0x80 on all but the last.
Bytes encode_mb_u_int32(std::uint32_t value);

namespace wbxml {
// The root element of a whole document held in memory. Bytes after the root are ignored.
std::expected<Element, WbxmlError> decode(std::span<const std::uint8_t> input,
                                          const WbxmlLimits& limits = {});
}  // namespace wbxml

}  // namespace morvane::eas
