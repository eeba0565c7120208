// Readable failure output for element trees in the eas tests.
#pragma once

#include <ostream>

#include <fmt/format.h>

#include "morvane/eas/wbxml.hpp"

namespace morvane::eas {

// Prints an element tree for failed test comparisons, one node per line and two spaces per level,
// showing opaque values by size only and cutting texts after 80 bytes.
inline void print_element(const Element& e, std::ostream& os, int indent) {
  // Width 4 includes the 0x prefix, so token 5 on page 0 prints as <0:0x05>.
  os << std::string(static_cast<std::size_t>(indent) * 2, ' ')
     << fmt::format("<{}:{:#04x}>\n", e.page, e.token);
  for (const Node& n : e.children) {
    if (const Element* c = n.element()) {
      print_element(*c, os, indent + 1);
    } else if (const std::string* t = n.text()) {
      os << std::string(static_cast<std::size_t>(indent + 1) * 2, ' ') << '"'
         << (t->size() > 80 ? t->substr(0, 80) + "..." : *t) << "\"\n";
    } else if (const Bytes* b = n.opaque_bytes()) {
      os << std::string(static_cast<std::size_t>(indent + 1) * 2, ' ')
         << fmt::format("opaque[{}]\n", b->size());
    }
  }
}

// googletest finds this by argument-dependent lookup, so it must stay in Element's namespace.
inline void PrintTo(const Element& e, std::ostream* os) {
  *os << "\n";
  print_element(e, *os, 0);
}

}  // namespace morvane::eas
