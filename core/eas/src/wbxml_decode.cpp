// The pull reader and tree builder. The input is the whole body in memory, so the reader
// walks the span directly instead of copying through a read buffer. Every length read from
// the input is checked against the limits (and against the bytes left) before anything is
// allocated for it.
#include <cstring>

#include "morvane/eas/wbxml.hpp"
#include "text.hpp"
#include "wbxml_tokens.hpp"

namespace morvane::eas {

std::string WbxmlError::to_string() const {
  switch (kind_) {
    case Kind::Io:
      return "i/o: " + detail_;
    case Kind::UnexpectedEnd:
      return "unexpected end of WBXML";
    case Kind::Malformed:
      return "malformed WBXML: " + detail_;
    case Kind::LimitExceeded:
      return "WBXML limit exceeded: " + detail_;
  }
  return {};
}

namespace wbxml {

namespace {

using namespace wbxml_token;

template <class T>
using Res = std::expected<T, WbxmlError>;

// One step of the document. Start fills page, token and has_content; End fills page and token;
// Text fills text; Opaque fills opaque_len but not the bytes, which the caller fetches with
// read_opaque. A Start without content gets no matching End.
struct Event {
  enum class Type : std::uint8_t { Start, End, Text, Opaque, Eof };
  Type type = Type::Eof;
  bool has_content = false;
  std::uint8_t page = 0;
  std::uint8_t token = 0;
  std::string text;
  std::size_t opaque_len = 0;
};

// Walks the input once, front to back, and hands out one event per call. pos_ never exceeds
// in_.size(), so subtracting it to get the bytes left cannot wrap. After an Opaque event the
// caller must call read_opaque before next_event, even for a length of 0.
class WbxmlReader {
 public:
  WbxmlReader(std::span<const std::uint8_t> input, const WbxmlLimits& limits)
      : in_(input), limits_(limits), node_budget_(limits.max_nodes) {}

  Res<Event> next_event();

  // Counts one node of the tree against the budget.
  Res<void> count_node() {
    // Elements, texts and opaque values each count once; reaching the budget exactly is still
    // allowed.
    if (++nodes_ > node_budget_) return std::unexpected(WbxmlError::limit("nodes"));
    return {};
  }

  // Takes the announced opaque value; the caller has checked its length against the limit.
  Res<Bytes> read_opaque(std::size_t n) {
    // Comparing against the bytes left avoids pos_ + n, which could overflow.
    if (in_.size() - pos_ < n) return std::unexpected(WbxmlError::unexpected_end());
    Bytes out(in_.begin() + static_cast<std::ptrdiff_t>(pos_),
              in_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
    pos_ += n;
    pending_opaque_ = false;
    return out;
  }

 private:
  bool at_end() const { return pos_ >= in_.size(); }

  Res<std::uint8_t> byte() {
    if (at_end()) return std::unexpected(WbxmlError::unexpected_end());
    return in_[pos_++];
  }

  Res<std::uint32_t> mb_u_int32() {
    std::uint32_t value = 0;
    for (int i = 0; i < 5; ++i) {
      auto b = byte();
      if (!b) return std::unexpected(b.error());
      // Seven bits per byte, high group first, with the top bit set on all but the last: 0x82 0x2C
      // gives 2 * 128 + 44 = 300.
      value = (value << 7) | (*b & 0x7F);
      if (!(*b & 0x80)) return value;
    }
    // Five groups of seven bits already cover 32 bits, so a longer number is refused.
    return std::unexpected(WbxmlError::malformed("mb_u_int32 too long"));
  }

  Res<void> read_header();
  Res<std::string> inline_string();
  Res<std::string> table_string(std::uint32_t offset) const;

  WbxmlError outside() const { return WbxmlError::malformed("content outside an element"); }

  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
  WbxmlLimits limits_;
  std::size_t node_budget_ = 0;
  std::size_t nodes_ = 0;
  // Only elements with content are kept here, so its size is the current depth.
  std::vector<Tag> open_;
  // A view into in_, so the input must outlive the reader.
  std::span<const std::uint8_t> string_table_;
  bool pending_opaque_ = false;
  bool header_read_ = false;
  bool done_ = false;
  // Stays in force across element ends until the next page switch.
  std::uint8_t page_ = 0;
};

Res<void> WbxmlReader::read_header() {
  if (auto v = byte(); !v) return std::unexpected(v.error());  // version: any value
  auto public_id = mb_u_int32();
  if (!public_id) return std::unexpected(public_id.error());
  // A public id of 0 means the id is a string table entry; its index follows and must be read to
  // stay aligned.
  if (*public_id == 0) {
    if (auto idx = mb_u_int32(); !idx) return std::unexpected(idx.error());
  }
  // The charset is read but not used: strings are taken as UTF-8 whatever it says.
  if (auto charset = mb_u_int32(); !charset) return std::unexpected(charset.error());
  auto table_len = mb_u_int32();
  if (!table_len) return std::unexpected(table_len.error());
  if (*table_len > limits_.max_string_table) {
    return std::unexpected(WbxmlError::limit("string table"));
  }
  if (in_.size() - pos_ < *table_len) return std::unexpected(WbxmlError::unexpected_end());
  // The table stays a view into the input: nothing is allocated for it.
  string_table_ = in_.subspan(pos_, *table_len);
  pos_ += *table_len;
  header_read_ = true;
  return {};
}

Res<std::string> WbxmlReader::inline_string() {
  const std::size_t left = in_.size() - pos_;
  // One byte more than the limit leaves room for the terminator; the SIZE_MAX case keeps the
  // addition from wrapping to 0. With max_string 4 the window is at most 5 bytes: abcd and its NUL
  // pass, while abcde shows no NUL in the window and fails as over the limit.
  const std::size_t cap = limits_.max_string == SIZE_MAX ? SIZE_MAX : limits_.max_string + 1;
  const std::size_t window = left < cap ? left : cap;
  const auto* start = in_.data() + pos_;
  const void* nul = window ? std::memchr(start, 0, window) : nullptr;
  if (!nul) {
    if (window == cap) return std::unexpected(WbxmlError::limit("inline string"));
    return std::unexpected(WbxmlError::unexpected_end());
  }
  const auto len = static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - start);
  pos_ += len + 1;
  return detail::utf8_lossy(start, len);
}

Res<std::string> WbxmlReader::table_string(std::uint32_t offset) const {
  // An offset equal to the table size is allowed and gives an empty string.
  if (offset > string_table_.size()) {
    return std::unexpected(WbxmlError::malformed("string table offset"));
  }
  const auto* start = string_table_.data() + offset;
  const std::size_t left = string_table_.size() - offset;
  const void* nul = left ? std::memchr(start, 0, left) : nullptr;
  // A last entry without a terminator runs to the end of the table.
  const std::size_t len =
      nul ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - start) : left;
  return detail::utf8_lossy(start, len);
}

Res<Event> WbxmlReader::next_event() {
  // pos_ still points at the opaque bytes, and reading on would take them for tokens.
  if (pending_opaque_) return std::unexpected(WbxmlError::malformed("opaque data not consumed"));
  if (!header_read_) {
    if (auto h = read_header(); !h) return std::unexpected(h.error());
  }
  Event ev;
  // Once the root has closed, each further call returns Eof and leaves trailing bytes unread.
  if (done_) return ev;
  for (;;) {
    if (at_end()) {
      if (open_.empty()) {
        done_ = true;
        return ev;
      }
      return std::unexpected(WbxmlError::unexpected_end());
    }
    const std::uint8_t b = in_[pos_++];
    switch (b) {
      case kSwitchPage: {
        auto p = byte();
        if (!p) return std::unexpected(p.error());
        page_ = *p;
        continue;
      }
      case kEnd: {
        if (open_.empty()) return std::unexpected(WbxmlError::malformed("END without element"));
        const Tag t = open_.back();
        open_.pop_back();
        if (open_.empty()) done_ = true;
        ev.type = Event::Type::End;
        ev.page = t.page;
        ev.token = t.token;
        return ev;
      }
      case kEntity: {
        if (open_.empty()) return std::unexpected(outside());
        auto cp = mb_u_int32();
        if (!cp) return std::unexpected(cp.error());
        if (auto n = count_node(); !n) return std::unexpected(n.error());
        ev.type = Event::Type::Text;
        const std::uint32_t c = *cp;
        // Surrogates and values above 0x10FFFF have no UTF-8 form; they give an empty text that
        // still counts as a node.
        if (c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF)) {
          if (c < 0x80) {
            ev.text.push_back(static_cast<char>(c));
          } else if (c < 0x800) {
            ev.text.push_back(static_cast<char>(0xC0 | (c >> 6)));
            ev.text.push_back(static_cast<char>(0x80 | (c & 0x3F)));
          } else if (c < 0x10000) {
            // For example U+20AC becomes E2 82 AC.
            ev.text.push_back(static_cast<char>(0xE0 | (c >> 12)));
            ev.text.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            ev.text.push_back(static_cast<char>(0x80 | (c & 0x3F)));
          } else {
            ev.text.push_back(static_cast<char>(0xF0 | (c >> 18)));
            ev.text.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            ev.text.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            ev.text.push_back(static_cast<char>(0x80 | (c & 0x3F)));
          }
        }
        return ev;
      }
      case kStrI:
      case kExtI0:
      case kExtI1:
      case kExtI2: {
        if (open_.empty()) return std::unexpected(outside());
        if (auto n = count_node(); !n) return std::unexpected(n.error());
        auto s = inline_string();
        if (!s) return std::unexpected(s.error());
        ev.type = Event::Type::Text;
        ev.text = std::move(*s);
        return ev;
      }
      // A literal names its tag by a string table offset instead of a page token. It must be
      // caught here, or the mask below would read it as an ordinary tag.
      case kLiteral:
      case kLiteral | kHasContent:
      case kLiteral | kHasAttributes:
      case kLiteral | kHasContent | kHasAttributes:
        return std::unexpected(WbxmlError::malformed("literal tags are not supported"));
      case kPi:
        return std::unexpected(WbxmlError::malformed("processing instructions are not supported"));
      case kStrT: {
        if (open_.empty()) return std::unexpected(outside());
        if (auto n = count_node(); !n) return std::unexpected(n.error());
        auto off = mb_u_int32();
        if (!off) return std::unexpected(off.error());
        auto s = table_string(*off);
        if (!s) return std::unexpected(s.error());
        ev.type = Event::Type::Text;
        ev.text = std::move(*s);
        return ev;
      }
      case kOpaque: {
        if (open_.empty()) return std::unexpected(outside());
        if (auto n = count_node(); !n) return std::unexpected(n.error());
        auto len = mb_u_int32();
        if (!len) return std::unexpected(len.error());
        pending_opaque_ = true;
        ev.type = Event::Type::Opaque;
        ev.opaque_len = *len;
        return ev;
      }
      case kExtT0:
      case kExtT1:
      case kExtT2: {
        if (open_.empty()) return std::unexpected(outside());
        // The argument has to be consumed although the extension is ignored, or its bytes would be
        // read as tokens.
        if (auto v = mb_u_int32(); !v) return std::unexpected(v.error());
        continue;
      }
      case kExt0:
      case kExt1:
      case kExt2:
        continue;
      default:
        break;
    }
    if (b & kHasAttributes) {
      return std::unexpected(WbxmlError::malformed("attributes are not used by EAS"));
    }
    if (auto n = count_node(); !n) return std::unexpected(n.error());
    ev.type = Event::Type::Start;
    ev.page = page_;
    // The byte 0x50 gives token 0x10 with content.
    ev.token = b & kTokenMask;
    ev.has_content = (b & kHasContent) != 0;
    if (!ev.has_content) {
      if (open_.empty()) done_ = true;
      return ev;
    }
    // Tested before the push, so max_depth elements may be open at once; empty elements do not
    // count towards the depth.
    if (open_.size() >= limits_.max_depth) return std::unexpected(WbxmlError::limit("depth"));
    open_.push_back(Tag{ev.page, ev.token});
    return ev;
  }
}

}  // namespace

// Builds the tree without recursion: open holds the chain from the root to the current element,
// and an element is moved into its parent's children when its End arrives. Deep nesting therefore
// uses heap memory here, not call stack.
std::expected<Element, WbxmlError> decode(std::span<const std::uint8_t> input,
                                          const WbxmlLimits& limits) {
  WbxmlReader reader(input, limits);
  auto first = reader.next_event();
  if (!first) return std::unexpected(first.error());
  // Only Eof can arrive here instead of Start, from a document that stops before any element,
  // since the reader itself refuses text, opaque values and END outside one.
  if (first->type != Event::Type::Start) {
    return std::unexpected(WbxmlError::malformed("document has no root element"));
  }
  if (!first->has_content) return Element(first->page, first->token);

  // The open elements, root first; the last one is the current element.
  std::vector<Element> open;
  open.reserve(16);
  open.emplace_back(first->page, first->token);
  for (;;) {
    auto ev = reader.next_event();
    if (!ev) return std::unexpected(ev.error());
    switch (ev->type) {
      case Event::Type::Start:
        if (ev->has_content) {
          open.emplace_back(ev->page, ev->token);
        } else {
          // No End follows for this one, so it goes straight to its parent.
          open.back().children.emplace_back(Element(ev->page, ev->token));
        }
        break;
      case Event::Type::Text:
        open.back().children.emplace_back(std::move(ev->text));
        break;
      case Event::Type::Opaque: {
        // The reader leaves this check to its caller, and it must come before read_opaque
        // allocates. Opaque values share the limit of inline strings.
        if (ev->opaque_len > limits.max_string) {
          return std::unexpected(WbxmlError::limit("opaque value"));
        }
        auto data = reader.read_opaque(ev->opaque_len);
        if (!data) return std::unexpected(data.error());
        open.back().children.push_back(Node::opaque(std::move(*data)));
        break;
      }
      case Event::Type::End: {
        // The End of the root returns the finished tree; bytes after it are not looked at.
        if (open.size() == 1) return std::move(open.back());
        Element done = std::move(open.back());
        open.pop_back();
        open.back().children.emplace_back(std::move(done));
        break;
      }
      case Event::Type::Eof:
        return std::unexpected(WbxmlError::unexpected_end());
    }
  }
}

}  // namespace wbxml

}  // namespace morvane::eas
