// Contact import's vCard reader: vCard text (2.1, 3.0 or 4.0) into contacts. It reads every
// property the contact record has a place for (names, e-mail, phones, organisation, title,
// postal addresses, birthday, anniversary, notes, nickname, web site, categories, instant
// messaging), grouped ones too, and ignores the rest. Pure; safe from any thread.
#pragma once

#include <string_view>
#include <vector>

#include "morvane/model/contact.hpp"

namespace morvane::calendar {

// Every BEGIN:VCARD .. END:VCARD block, in order, as a contact with ids, folder and rev 0.
// Never fails: unknown lines are skipped and a block without its END is dropped.
std::vector<model::Contact> read_vcards(std::string_view text);

}  // namespace morvane::calendar
