// Addresses under the program's own URI scheme for attachment bytes (blob addresses) and
// photos of people (photo addresses). The web view reaches the scheme as
// "morvane://localhost/"; the readers also accept the "http://morvane.localhost/" form.
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace morvane::model {

inline constexpr std::string_view kBlobPrefix = "morvane://localhost/blob/";
inline constexpr std::string_view kWebBlobPrefix = "http://morvane.localhost/blob/";
inline constexpr std::string_view kSchemePrefix = "morvane://localhost/";
inline constexpr std::string_view kWebSchemePrefix = "http://morvane.localhost/";

// A blob address names an attachment by account, message and attachment id. A draft's
// attachments carry the negated draft id in the message place.
struct BlobRef {
  std::int64_t account_id = 0;
  std::int64_t message_id = 0;
  std::int64_t attachment_id = 0;
  friend bool operator==(const BlobRef&, const BlobRef&) = default;
};

// "morvane://localhost/blob/{account}/{message}/{attachment}".
std::string blob_url(std::int64_t account_id, std::int64_t message_id, std::int64_t attachment_id);

// Either prefix; a query or fragment after the attachment id, and anything after a further
// '/', is ignored.
std::optional<BlobRef> parse_blob_url(std::string_view url);

// What a photo address names: a stored contact, or a person by e-mail address (lower-cased).
struct ContactPhotoRef {
  struct Contact {
    std::int64_t account_id = 0;
    std::int64_t contact_id = 0;
    friend bool operator==(const Contact&, const Contact&) = default;
  };
  struct Email {
    std::string email;
    friend bool operator==(const Email&, const Email&) = default;
  };
  std::variant<Contact, Email> ref;
  friend bool operator==(const ContactPhotoRef&, const ContactPhotoRef&) = default;
};

// "morvane://localhost/contact/{account}/{contact}", the photo address of a stored contact.
std::string contact_photo_url(std::int64_t account_id, std::int64_t contact_id);

// ".../contact/{account}/{contact}" or ".../person/{percent-encoded address}", either prefix.
std::optional<ContactPhotoRef> parse_photo_url(std::string_view url);

}  // namespace morvane::model
