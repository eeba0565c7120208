// Contact records: the contact with its phones and postal addresses, and the contacts page
// request. Plain values; safe to copy between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/model/addr.hpp"
#include "morvane/model/error.hpp"
#include "morvane/model/json.hpp"

namespace morvane::model {

// Plain contact records, each paired with a Describe specialisation that lists its members once;
// the record codec in json.hpp derives the writer and both readers from that list. A member added
// to a struct but not to its Describe still counts in operator== but is neither written nor read.
// The order of the list is the order of the written keys and the position of each value in the
// array form, so moving an entry changes what array input means. Contact also carries the revision
// numbers that revision_conflict puts into words.
struct Phone {
  std::string kind;  // free text: "mobile", "work", "home", "fax", "other", ...
  std::string number;
  friend bool operator==(const Phone&, const Phone&) = default;
};

struct PostalAddress {
  std::string kind;  // free text: "work", "home", "other", ...
  std::optional<std::string> street;
  std::optional<std::string> city;
  std::optional<std::string> region;
  std::optional<std::string> postal_code;
  std::optional<std::string> country;
  friend bool operator==(const PostalAddress&, const PostalAddress&) = default;
};

struct Contact {
  std::int64_t id = 0;  // 0: not stored yet
  std::int64_t account_id = 0;
  std::int64_t folder_id = 0;
  std::string display_name;
  std::optional<std::string> first_name;
  std::optional<std::string> last_name;
  std::optional<std::string> company;
  std::optional<std::string> job_title;
  std::vector<std::string> emails;
  std::vector<Phone> phones;
  std::vector<PostalAddress> addresses;
  std::optional<std::string> birthday;  // free text
  std::optional<std::string> notes;
  std::optional<std::string> photo_url;
  std::optional<std::string> middle_name;
  std::optional<std::string> name_prefix;
  std::optional<std::string> name_suffix;
  std::optional<std::string> nickname;
  std::optional<std::string> department;
  std::optional<std::string> office;
  std::optional<std::string> website;
  std::vector<std::string> im;
  std::optional<std::string> anniversary;  // free text
  std::vector<std::string> categories;
  std::optional<std::string> file_as;
  std::uint64_t rev = 0;                  // set by the store only
  std::optional<std::uint64_t> base_rev;  // the rev an edit started from
  // Compares rev and base_rev too: two contacts with the same content but revisions 4 and 5 are
  // unequal.
  friend bool operator==(const Contact&, const Contact&) = default;
};

// The argument of contacts_page.
struct ContactsPageReq {
  std::optional<std::int64_t> account_id;
  std::optional<std::int64_t> folder_id;
  std::vector<FolderRef> folder_ids;
  std::optional<std::string> query;
  std::uint32_t offset = 0;
  std::uint32_t limit = 0;
  friend bool operator==(const ContactsPageReq&, const ContactsPageReq&) = default;
};

// The refusal of a write whose base revision is not the stored one:
// "{what} changed (revision {stored}, edited from {base})".
inline AppError revision_conflict(std::string_view what, std::uint64_t stored, std::uint64_t base) {
  // Only words the refusal; the caller must already have compared the revisions. With what =
  // "contact", stored = 7 and base = 5 the message is "contact changed (revision 7, edited from
  // 5)".
  return AppError::make(ErrorKind::Conflict, std::string(what) + " changed (revision " +
                                                 std::to_string(stored) + ", edited from " +
                                                 std::to_string(base) + ")");
}

template <>
struct Describe<Phone> {
  static constexpr std::string_view name = "Phone";
  // Neither field has a default, so {"kind":"work"} fails for its missing number, and that failure
  // also fails the list and the contact holding it.
  static constexpr auto fields =
      std::tuple{field("kind", &Phone::kind), field("number", &Phone::number)};
};

template <>
struct Describe<PostalAddress> {
  static constexpr std::string_view name = "PostalAddress";
  // In the object form only kind is required, as the optional members are reset when their key is
  // missing. The array form needs all six values, with null for an absent one: ["work"] fails with
  // an invalid length of 1.
  static constexpr auto fields = std::tuple{
      field("kind", &PostalAddress::kind),
      field("street", &PostalAddress::street),
      field("city", &PostalAddress::city),
      field("region", &PostalAddress::region),
      field("postal_code", &PostalAddress::postal_code),
      field("country", &PostalAddress::country),
  };
};

template <>
struct Describe<Contact> {
  static constexpr std::string_view name = "Contact";
  // The first fourteen entries have no default, so an array of 14 values is accepted and one of 13
  // is refused. A later addition belongs at the end and needs a default, or shorter arrays stop
  // being readable. A default covers a missing value only: "im" may be left out, but null there
  // fails, because a list must be a sequence.
  static constexpr auto fields = std::tuple{
      field("id", &Contact::id),
      field("account_id", &Contact::account_id),
      field("folder_id", &Contact::folder_id),
      field("display_name", &Contact::display_name),
      field("first_name", &Contact::first_name),
      field("last_name", &Contact::last_name),
      field("company", &Contact::company),
      field("job_title", &Contact::job_title),
      field("emails", &Contact::emails),
      field("phones", &Contact::phones),
      field("addresses", &Contact::addresses),
      field("birthday", &Contact::birthday),
      field("notes", &Contact::notes),
      field("photo_url", &Contact::photo_url),
      // From here on the array form may stop early.
      field("middle_name", &Contact::middle_name, defaults_to_empty),
      field("name_prefix", &Contact::name_prefix, defaults_to_empty),
      field("name_suffix", &Contact::name_suffix, defaults_to_empty),
      field("nickname", &Contact::nickname, defaults_to_empty),
      field("department", &Contact::department, defaults_to_empty),
      field("office", &Contact::office, defaults_to_empty),
      field("website", &Contact::website, defaults_to_empty),
      field("im", &Contact::im, defaults_to_empty),
      field("anniversary", &Contact::anniversary, defaults_to_empty),
      field("categories", &Contact::categories, defaults_to_empty),
      field("file_as", &Contact::file_as, defaults_to_empty),
      field("rev", &Contact::rev, defaults_to(std::uint64_t{0})),
      field("base_rev", &Contact::base_rev, defaults_to_empty),
  };
};

template <>
struct Describe<ContactsPageReq> {
  static constexpr std::string_view name = "ContactsPageReq";
  // An object must name offset and limit, since the zeros in the struct are not defaults for the
  // readers; both must also fit 32 unsigned bits, so -1 fails. The default of folder_ids helps
  // only the object form: an array of two values gets past it, then fails at query with an invalid
  // length of 3.
  static constexpr auto fields = std::tuple{
      field("account_id", &ContactsPageReq::account_id),
      field("folder_id", &ContactsPageReq::folder_id),
      field("folder_ids", &ContactsPageReq::folder_ids, defaults_to_empty),
      field("query", &ContactsPageReq::query),
      field("offset", &ContactsPageReq::offset),
      field("limit", &ContactsPageReq::limit),
  };
};

}  // namespace morvane::model
