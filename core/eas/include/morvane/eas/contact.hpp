// Contacts in ActiveSync form and the directory photo of a GAL Search. Pure functions; the
// readers never fail.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "morvane/eas/wbxml.hpp"
#include "morvane/model/contact.hpp"

namespace morvane::eas {

// The ApplicationData of a Sync Add or Change; the picture only when one is passed. `unread`,
// the part of the server's item that contact_from_eas left (EasContact::unread), is sent back
// after the fields of the contact, so that a change keeps what this program does not show.
Element contact_to_eas(const model::Contact& contact,
                       std::optional<std::span<const std::uint8_t>> picture = std::nullopt,
                       const Element* unread = nullptr);

struct EasContact {
  model::Contact contact;  // identifiers and revisions left for the caller
  std::optional<Bytes> picture;
  // An ApplicationData holding the children of the item that were not read into `contact`;
  // none when every child was read.
  std::optional<Element> unread;
};

EasContact contact_from_eas(const Element& application_data);

// The picture of the first result entry (its property elements) whose EmailAddress is
// `email` (trimmed, ASCII case ignored); none when that entry has no usable picture.
std::optional<Bytes> gal_photo_from_search(std::span<const std::vector<Element>> entries,
                                           std::string_view email);

}  // namespace morvane::eas
