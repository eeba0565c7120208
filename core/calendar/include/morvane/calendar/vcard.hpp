// vCard 3.0 (RFC 2426) text of contacts for export, and the vCard TEXT escaping that import
// undoes. Pure functions, safe from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "morvane/model/contact.hpp"

namespace morvane::calendar {

std::string vcard_escape(std::string_view s);
std::string vcard_unescape(std::string_view s);

// One BEGIN:VCARD .. END:VCARD block, CR LF line ends, no folding.
std::string write_vcard(const model::Contact& c);
// The blocks of all contacts, one after the other.
std::string write_vcards(std::span<const model::Contact> contacts);

}  // namespace morvane::calendar
