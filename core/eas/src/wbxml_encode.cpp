#include <cstring>

#include "morvane/eas/wbxml.hpp"
#include "wbxml_tokens.hpp"

namespace morvane::eas {

namespace {

using namespace wbxml_token;

void put_mb_u_int32(Bytes& out, std::uint32_t value) {
  std::uint8_t tmp[5];
  int n = 0;
  do {
    tmp[n++] = static_cast<std::uint8_t>(value & 0x7F);
    value >>= 7;
  } while (value != 0);
  while (n > 1) out.push_back(static_cast<std::uint8_t>(tmp[--n] | 0x80));
  out.push_back(tmp[0]);
}

void put_opaque(Bytes& out, const std::uint8_t* data, std::size_t size) {
  out.push_back(kOpaque);
  // Callers keep every value below 4 GiB; larger payloads are streamed around the document.
  put_mb_u_int32(out, static_cast<std::uint32_t>(size));
  out.insert(out.end(), data, data + size);
}

// Writes `e` with at most `depth_left` elements with content open at once, itself included.
bool write_element(const Element& e, Bytes& out, std::uint8_t& current_page,
                   std::size_t depth_left) {
  if (e.page != current_page) {
    out.push_back(kSwitchPage);
    out.push_back(e.page);
    current_page = e.page;
  }
  const std::uint8_t tag = e.token & kTokenMask;
  if (e.children.empty()) {
    out.push_back(tag);
    return true;
  }
  if (depth_left == 0) return false;
  out.push_back(tag | kHasContent);
  for (const Node& n : e.children) {
    if (const Element* child = n.element()) {
      if (!write_element(*child, out, current_page, depth_left - 1)) return false;
    } else if (const std::string* s = n.text()) {
      const auto* p = reinterpret_cast<const std::uint8_t*>(s->data());
      if (std::memchr(s->data(), 0, s->size()) != nullptr) {
        put_opaque(out, p, s->size());
      } else {
        out.push_back(kStrI);
        out.insert(out.end(), p, p + s->size());
        out.push_back(0);
      }
    } else if (const Bytes* b = n.opaque_bytes()) {
      put_opaque(out, b->data(), b->size());
    }
  }
  out.push_back(kEnd);
  return true;
}

}  // namespace

Bytes encode_mb_u_int32(std::uint32_t value) {
  Bytes out;
  put_mb_u_int32(out, value);
  return out;
}

std::expected<void, WbxmlError> Element::write_wbxml(Bytes& out, std::uint8_t& current_page) const {
  if (!write_element(*this, out, current_page, WbxmlLimits{}.max_depth)) {
    return std::unexpected(WbxmlError::limit("depth"));
  }
  return {};
}

std::expected<Bytes, WbxmlError> Element::to_wbxml() const {
  Bytes out;
  out.reserve(4);
  out.insert(out.end(), std::begin(kHeader), std::end(kHeader));
  std::uint8_t page0 = 0;
  if (auto w = write_wbxml(out, page0); !w) return std::unexpected(std::move(w.error()));
  return out;
}

}  // namespace morvane::eas
