// FolderEntry: one Add or Update entry of a FolderSync answer, and the local folder kind it
// maps to. Plain values.
#pragma once

#include <cstdint>
#include <string>

#include "morvane/eas/wbxml.hpp"
#include "morvane/model/mail.hpp"

namespace morvane::eas {

using model::FolderKind;

struct FolderEntry {
  std::string server_id;
  std::string parent_id = "0";  // "0" is the root
  std::string display_name;
  std::uint32_t folder_type = 1;  // the FolderSync Type code

  // From an Add or Update element (code page 7); absent children take the defaults.
  static FolderEntry from_element(const Element& element);

  FolderKind kind() const;

  friend bool operator==(const FolderEntry&, const FolderEntry&) = default;
};

}  // namespace morvane::eas
