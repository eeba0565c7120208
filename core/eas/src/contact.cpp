/*
 * Translates contacts between the model and the ActiveSync ApplicationData element, in both
 * directions, and picks a photo out of directory search results. The tag tables at the top serve
 * the reader and the writer alike, so a field goes out under the tag it came in by. Children the
 * reader has no field for are gathered in an extra element, which the writer appends after its own
 * output; read_here makes that split for both. A change to the set of understood tags therefore
 * has to reach the reader, the writer and read_here together.
 */
#include "morvane/eas/contact.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

#include "base64.hpp"
#include "morvane/eas/email.hpp"
#include "morvane/eas/tags.hpp"
#include "text.hpp"

namespace morvane::eas {

namespace {

constexpr std::uint8_t kContacts = 1;
constexpr Tag kFileAs{1, 0x1E};
constexpr Tag kFirstName{1, 0x1F};
constexpr Tag kLastName{1, 0x29};
constexpr Tag kCompany{1, 0x19};
constexpr Tag kJobTitle{1, 0x28};
constexpr Tag kBirthday{1, 0x08};
// The index is the position in the contact's email list: the writer puts entry i under kEmails[i],
// and the reader goes through them in this order. kIm works the same way.
constexpr Tag kEmails[3] = {{1, 0x1B}, {1, 0x1C}, {1, 0x1D}};
constexpr Tag kContactsBody{1, 0x09};
constexpr Tag kPicture{1, 0x3C};
constexpr Tag kMiddleName{1, 0x2A};
constexpr Tag kTitle{1, 0x36};  // the name prefix
constexpr Tag kSuffix{1, 0x35};
constexpr Tag kNickName{12, 0x0D};
constexpr Tag kDepartment{1, 0x1A};
constexpr Tag kOffice{1, 0x2C};
constexpr Tag kWebPage{1, 0x37};
constexpr Tag kAnniversary{1, 0x05};
constexpr Tag kCategories{1, 0x15};
constexpr Tag kCategory{1, 0x16};
constexpr Tag kIm[3] = {{12, 0x07}, {12, 0x08}, {12, 0x09}};
// Not sent back: the server's word on its own copy (body size and truncation, the GAL alias
// and rank) and the notes in RTF, which the plain-text notes of a change replace.
constexpr Tag kServerOnly[] = {{1, 0x0A}, {1, 0x0B}, {1, 0x3D}, {1, 0x3E}, {1, 0x3B}};

struct PhoneSlot {
  Tag tag;
  std::string_view kind;
};
// Order matters. The writer gives a phone the first free slot of its kind, and the reader lists
// phones in table order. Three "work" numbers fill {1, 0x13}, {1, 0x0C} and {12, 0x0B} in turn; a
// fourth, or a phone of a kind not named here, finds no slot and is not written.
constexpr std::array<PhoneSlot, 10> kPhoneSlots = {{
    {{1, 0x2B}, "mobile"},
    {{1, 0x13}, "work"},
    {{1, 0x0C}, "work"},
    {{1, 0x27}, "home"},
    {{1, 0x20}, "home"},
    {{1, 0x12}, "fax"},
    {{1, 0x26}, "fax"},
    {{1, 0x14}, "other"},
    {{1, 0x32}, "other"},
    {{12, 0x0B}, "work"},
}};

struct AddressGroup {
  std::string_view kind;
  // Tokens only; they are paired with the page kContacts wherever they are used.
  std::uint8_t street, city, region, postal_code, country;
};
// The writer indexes this table by position, so work, home and other must stay at 0, 1 and 2.
constexpr std::array<AddressGroup, 3> kGroups = {{
    {"work", 0x11, 0x0D, 0x10, 0x0F, 0x0E},
    {"home", 0x25, 0x21, 0x24, 0x23, 0x22},
    {"other", 0x31, 0x2D, 0x30, 0x2F, 0x2E},
}};

bool has_non_space(std::string_view s) { return !detail::trim_unicode_space(s).empty(); }

// A missing child gives nullopt and a present but empty one gives an empty string, so the two stay
// distinct in the model.
std::optional<std::string> text_of(const Element& e, Tag t) {
  const Element* c = e.child(t);
  return c ? std::optional<std::string>(c->text()) : std::nullopt;
}

// Absent and empty values are treated alike here: neither produces an element.
void put(Element& e, Tag t, const std::optional<std::string>& v) {
  if (v && !v->empty()) e.push(Element::leaf(t, *v));
}

// Days since 1970-01-01 of a civil date and back (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March so that the leap day falls at the very end; January and February
  // belong to the year before.
  y -= m <= 2;
  // Division truncates toward zero, so a negative year is shifted by 399 first to get the floor
  // and keep yoe within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // The day within a year that starts on March 1. For May 17 the month index is 2, (153 * 2 + 2) /
  // 5 is 61 (March and April), and 61 + 17 - 1 gives 77. A day past the end of its month simply
  // carries into the next one.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 Gregorian years, and 719468 the days from 0000-03-01 to
  // 1970-01-01.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::string civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days gathered so far before dividing by 365; without this the last days of
  // an era would slip into a later year.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  char buf[48];
  // January and February were counted with the year before, so they get one added back.
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(y + (m <= 2)), m, d);
  return buf;
}

// An empty text is not a number, and signs are refused, so the std::stoll and std::stoul calls in
// birthday_day can't throw on what passes.
bool digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return !s.empty();
}

// The day a birthday text means. Servers that keep birthdays as local midnight in UTC send
// the evening before for zones east of UTC ("1990-05-16T22:00:00Z" for May 17); a time of
// noon or later is taken as the next day's midnight.
std::string birthday_day(std::string_view text) {
  // The length test has to come first: it is what keeps the fixed positions up to text[12] in
  // range.
  const bool dated = text.size() >= 13 && digits(text.substr(0, 4)) && text[4] == '-' &&
                     digits(text.substr(5, 2)) && text[7] == '-' && digits(text.substr(8, 2)) &&
                     text[10] == 'T' && digits(text.substr(11, 2));
  if (dated) {
    const unsigned hour = static_cast<unsigned>((text[11] - '0') * 10 + (text[12] - '0'));
    const auto y = std::stoll(std::string(text.substr(0, 4)));
    const auto m = static_cast<unsigned>(std::stoul(std::string(text.substr(5, 2))));
    const auto d = static_cast<unsigned>(std::stoul(std::string(text.substr(8, 2))));
    // An hour, month or day outside these ranges is not corrected; the text then takes the plain
    // path below. The day is checked against 31 only, whatever the month.
    if (hour >= 12 && hour < 24 && m >= 1 && m <= 12 && d >= 1 && d <= 31) {
      // Going through a day number carries over month and year ends: "1990-12-31T23:00:00Z"
      // becomes 1991-01-01.
      return civil_from_days(days_from_civil(y, m, d) + 1);
    }
  }
  // The first ten characters.
  std::size_t i = 0;
  // Steps by UTF-8 lead byte, so a text that is not a date is never cut inside a well-formed
  // character. "1990-05-17T00:00:00.000Z" gives "1990-05-17". A lead byte at the very end can push
  // i past the text, hence the min below.
  for (int n = 0; n < 10 && i < text.size(); ++n) {
    const auto c = static_cast<unsigned char>(text[i]);
    i += c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  }
  return std::string(text.substr(0, std::min(i, text.size())));
}

// Whether contact_from_eas reads the child (or it is the server's alone): the rest of a server
// item is kept and sent back as it came.
bool read_here(const Element& e) {
  const Tag t = e.tag();
  // The whole page of Body counts as read, not Body alone, so its siblings are not carried back
  // either.
  if (t.page == tags::airsyncbase::Body.page) return true;
  // A tag that contact_from_eas reads must be found by this function. If it is left out, the
  // element is also collected as unread, and the next change sends the field twice.
  for (Tag k : {kFileAs, kFirstName, kLastName, kCompany, kJobTitle, kBirthday, kContactsBody, kPicture,
                kMiddleName, kTitle, kSuffix, kNickName, kDepartment, kOffice, kWebPage, kAnniversary,
                kCategories}) {
    if (t == k) return true;
  }
  for (Tag k : kEmails) if (t == k) return true;
  for (Tag k : kIm) if (t == k) return true;
  for (Tag k : kServerOnly) if (t == k) return true;
  for (const PhoneSlot& s : kPhoneSlots) if (t == s.tag) return true;
  // Address tokens mean an address only on this page: 0x0D is the work city here but the nickname
  // on page 12.
  if (t.page == kContacts) {
    for (const AddressGroup& g : kGroups) {
      for (std::uint8_t k : {g.street, g.city, g.region, g.postal_code, g.country}) if (t.token == k) return true;
    }
  }
  return false;
}

}  // namespace

// A missing picture writes no picture element, while a present but empty one writes the element
// with empty text. A null unread is allowed and adds nothing.
Element contact_to_eas(const model::Contact& c, std::optional<std::span<const std::uint8_t>> picture,
                       const Element* unread) {
  Element e(tags::airsync::ApplicationData);
  if (!c.display_name.empty()) e.push(Element::leaf(kFileAs, c.display_name));
  put(e, kFirstName, c.first_name);
  put(e, kLastName, c.last_name);
  put(e, kCompany, c.company);
  put(e, kJobTitle, c.job_title);
  put(e, kMiddleName, c.middle_name);
  put(e, kTitle, c.name_prefix);
  put(e, kSuffix, c.name_suffix);
  put(e, kNickName, c.nickname);
  put(e, kDepartment, c.department);
  put(e, kOffice, c.office);
  put(e, kWebPage, c.website);
  // Entries keep their position: an empty one leaves its tag out instead of moving the later ones
  // up. Entries after the third have no tag and are not sent.
  for (std::size_t i = 0; i < 3 && i < c.im.size(); ++i) {
    if (!c.im[i].empty()) e.push(Element::leaf(kIm[i], c.im[i]));
  }
  // The stored day goes out as midnight UTC, which birthday_day reads back as the same day because
  // the hour is below twelve.
  if (c.anniversary) e.push(Element::leaf(kAnniversary, *c.anniversary + "T00:00:00.000Z"));
  if (!c.categories.empty()) {
    Element cats(kCategories);
    for (const std::string& name : c.categories) cats.push(Element::leaf(kCategory, name));
    e.push(std::move(cats));
  }
  if (c.birthday) e.push(Element::leaf(kBirthday, *c.birthday + "T00:00:00.000Z"));
  for (std::size_t i = 0; i < 3 && i < c.emails.size(); ++i) {
    if (!c.emails[i].empty()) e.push(Element::leaf(kEmails[i], c.emails[i]));
  }
  std::array<bool, kPhoneSlots.size()> taken{};
  for (const model::Phone& p : c.phones) {
    for (std::size_t s = 0; s < kPhoneSlots.size(); ++s) {
      if (taken[s] || kPhoneSlots[s].kind != p.kind) continue;
      // The slot is used up even when the number is empty. With an empty first "work" phone, the
      // second still goes to {1, 0x0C}, so later numbers don't change their tag.
      taken[s] = true;
      if (!p.number.empty()) e.push(Element::leaf(kPhoneSlots[s].tag, p.number));
      break;
    }
  }
  for (const model::PostalAddress& a : c.addresses) {
    // A kind other than "work" or "home" is written with the "other" tags.
    const AddressGroup& g = a.kind == "work" ? kGroups[0] : a.kind == "home" ? kGroups[1] : kGroups[2];
    put(e, {kContacts, g.street}, a.street);
    put(e, {kContacts, g.city}, a.city);
    put(e, {kContacts, g.region}, a.region);
    put(e, {kContacts, g.postal_code}, a.postal_code);
    put(e, {kContacts, g.country}, a.country);
  }
  if (c.notes && !c.notes->empty()) {
    // Type 1 marks the data as plain text.
    e.push(Element(tags::airsyncbase::Body)
               .with_text(tags::airsyncbase::Type, "1")
               .with_text(tags::airsyncbase::Data, *c.notes));
  }
  if (picture) {
    e.push(Element::leaf(kPicture, detail::base64_encode(std::string_view(
                                       reinterpret_cast<const char*>(picture->data()),
                                       picture->size()))));
  }
  if (unread) {
    // The filter runs again here, so even a complete server item passed as unread can't repeat a
    // field written above.
    for (const Node& n : unread->children) {
      if (const Element* child = n.element(); child && !read_here(*child)) e.push(*child);
    }
  }
  return e;
}

// Fills the model field by field and never fails: a missing child leaves its field unset. The
// display name comes near the end because its fallbacks need the names, the company and the emails
// already read.
EasContact contact_from_eas(const Element& data) {
  EasContact out;
  model::Contact& c = out.contact;
  c.first_name = text_of(data, kFirstName);
  c.last_name = text_of(data, kLastName);
  c.company = text_of(data, kCompany);
  c.job_title = text_of(data, kJobTitle);
  c.middle_name = text_of(data, kMiddleName);
  c.name_prefix = text_of(data, kTitle);
  c.name_suffix = text_of(data, kSuffix);
  c.nickname = text_of(data, kNickName);
  c.department = text_of(data, kDepartment);
  c.office = text_of(data, kOffice);
  c.website = text_of(data, kWebPage);
  for (Tag t : kIm) {
    // Blank entries are skipped and the rest close up, so the index in the list can be lower than
    // the index of the tag it came from.
    if (auto text = text_of(data, t); text && has_non_space(*text)) c.im.push_back(std::move(*text));
  }
  // Follows the same evening-before rule as a birthday.
  if (auto a = text_of(data, kAnniversary)) c.anniversary = birthday_day(*a);
  if (const Element* cats = data.child(kCategories)) {
    for (const Element* cat : cats->children_with(kCategory)) c.categories.push_back(cat->text());
  }
  for (const Node& n : data.children) {
    const Element* child = n.element();
    if (!child || read_here(*child)) continue;
    // Created at the first child that read_here doesn't know, under the tag of the source item; it
    // stays unset when there is nothing to carry.
    if (!out.unread) out.unread.emplace(data.tag());
    out.unread->push(*child);
  }
  const Element* body = data.child(tags::airsyncbase::Body);
  // The notes in Body win. A Body without Data counts as no notes, and the older kContactsBody is
  // tried instead.
  if (body && body->child(tags::airsyncbase::Data)) {
    c.notes = body->child(tags::airsyncbase::Data)->text();
  } else {
    c.notes = text_of(data, kContactsBody);
  }
  if (auto b = text_of(data, kBirthday)) c.birthday = birthday_day(*b);
  for (Tag t : kEmails) {
    auto text = text_of(data, t);
    if (!text) continue;
    std::string email = *text;
    // Servers may send a display name with the address in angle brackets; only the address is
    // kept.
    if (auto a = parse_address(*text)) email = a->email;
    if (!email.empty()) c.emails.push_back(std::move(email));
  }
  for (const PhoneSlot& s : kPhoneSlots) {
    if (auto n = text_of(data, s.tag); n && has_non_space(*n)) {
      c.phones.push_back({std::string(s.kind), std::move(*n)});
    }
  }
  for (const AddressGroup& g : kGroups) {
    model::PostalAddress a;
    a.kind = std::string(g.kind);
    a.street = text_of(data, {kContacts, g.street});
    a.city = text_of(data, {kContacts, g.city});
    a.region = text_of(data, {kContacts, g.region});
    a.postal_code = text_of(data, {kContacts, g.postal_code});
    a.country = text_of(data, {kContacts, g.country});
    if (a.street || a.city || a.postal_code || a.country) c.addresses.push_back(std::move(a));
  }
  // A blank kFileAs counts as missing. The name is then built from first and last name, else the
  // company, else the first email address.
  if (auto f = text_of(data, kFileAs); f && has_non_space(*f)) {
    c.display_name = *f;
  } else {
    std::string joined;
    if (c.first_name) joined = *c.first_name;
    if (c.last_name) joined += (c.first_name ? " " : "") + *c.last_name;
    if (has_non_space(joined)) {
      c.display_name = joined;
    } else if (c.company) {
      c.display_name = *c.company;
    } else if (!c.emails.empty()) {
      c.display_name = c.emails.front();
    }
  }
  if (const Element* p = data.child(kPicture)) {
    // Text that isn't valid Base64, or that decodes to nothing, leaves the picture unset rather
    // than failing the contact.
    if (auto bytes = detail::base64_decode_spaced(p->bytes()); bytes && !bytes->empty()) {
      out.picture = std::move(*bytes);
    }
  }
  return out;
}

// The first entry whose address matches settles the result. If that entry has no usable picture,
// nullopt is returned and later entries are not tried.
std::optional<Bytes> gal_photo_from_search(std::span<const std::vector<Element>> entries,
                                           std::string_view email) {
  constexpr Tag kEmailAddress{16, 0x0F}, kPictureGroup{16, 0x10}, kStatus{16, 0x11},
      kData{16, 0x12};
  // Both sides are trimmed and compared without regard to ASCII case.
  const std::string_view wanted = detail::trim_unicode_space(email);
  for (const std::vector<Element>& entry : entries) {
    const Element* address = nullptr;
    for (const Element& e : entry) {
      if (e.is(kEmailAddress)) {
        address = &e;
        break;
      }
    }
    if (!address) continue;
    if (!detail::ascii_iequals(detail::trim_unicode_space(address->text()), wanted)) continue;
    const Element* picture = nullptr;
    for (const Element& e : entry) {
      if (e.is(kPictureGroup)) {
        picture = &e;
        break;
      }
    }
    // A missing or unreadable status is an empty optional, which is unequal to 1, so it ends here
    // as well.
    if (!picture || picture->child_u32(kStatus) != 1u) return std::nullopt;
    const Element* data = picture->child(kData);
    if (!data) return std::nullopt;
    // The picture comes as Base64 text, or as opaque data holding the image bytes themselves.
    const bool opaque = !data->children.empty() &&
                        std::all_of(data->children.begin(), data->children.end(),
                                    [](const Node& n) { return n.opaque_bytes() != nullptr; });
    // Bytes are taken undecoded only when every child is opaque; a mix of text and opaque nodes is
    // joined and decoded as Base64. The emptiness test above matters because all_of is true for no
    // children at all.
    if (opaque) {
      Bytes raw = data->bytes();
      if (raw.empty()) return std::nullopt;
      return raw;
    }
    auto bytes = detail::base64_decode_spaced(data->bytes());
    if (!bytes || bytes->empty()) return std::nullopt;
    return bytes;
  }
  return std::nullopt;
}

}  // namespace morvane::eas
