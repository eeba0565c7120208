// The EAS item readers' targets: the input is a WBXML document, and the reader runs on every
// element of the decoded tree (so an item may sit where a server puts it, inside a whole Sync
// or FolderSync answer), up to a bound that keeps one input cheap.
#pragma once

#include <cstddef>
#include <vector>

#include "fuzz_target.hpp"
#include "morvane/eas/wbxml.hpp"

namespace morvane::fuzz {

template <class Reader>
void on_every_element(const std::uint8_t* data, std::size_t size, Reader&& read) {
  auto root = eas::wbxml::decode(as_bytes(data, size));
  if (!root) return;
  std::vector<const eas::Element*> todo{&*root};
  for (std::size_t visited = 0; !todo.empty() && visited < 512; ++visited) {
    const eas::Element* e = todo.back();
    todo.pop_back();
    read(*e);
    for (const auto& child : e->children)
      if (const eas::Element* c = child.element()) todo.push_back(c);
  }
}

}  // namespace morvane::fuzz
