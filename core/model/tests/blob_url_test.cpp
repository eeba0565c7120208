/*
 * Fixes the text form of blob and photo addresses and the rules for reading them back. Two
 * prefixes are accepted, the morvane: scheme and a plain http form with a morvane.localhost host;
 * the builders write the first. The tables pair each address with the expected reference, or with
 * nullopt where parsing must refuse it.
 */
#include "morvane/model/blob_url.hpp"

#include <gtest/gtest.h>

namespace morvane::model {
namespace {

TEST(BlobUrl, WritesTheSchemeForm) {
  EXPECT_EQ(blob_url(1, -42, 7), "morvane://localhost/blob/1/-42/7");
  // The ends of the signed 64-bit range must survive writing and parsing; the smallest one has no
  // positive counterpart, which a digit loop can easily miss.
  EXPECT_EQ(parse_blob_url(blob_url(INT64_MIN, INT64_MAX, 0)), (BlobRef{INT64_MIN, INT64_MAX, 0}));
  EXPECT_EQ(contact_photo_url(3, 17), "morvane://localhost/contact/3/17");
}

TEST(BlobUrl, ParseTable) {
  struct Case {
    const char* url;
    std::optional<BlobRef> want;
  };
  // Anything from '?' or '#' on is dropped before the ids are split, so "1?x/2/3" has only one id
  // left and is refused. Segments after the third id are ignored. An id may have one sign and
  // leading zeros, so "+1" is 1 and "002" is 2, but 9999999999999999999 exceeds
  // 9223372036854775807 and is refused. Scheme, host and path are case-sensitive.
  const Case cases[] = {
      {"morvane://localhost/blob/1/2/3", BlobRef{1, 2, 3}},
      {"http://morvane.localhost/blob/1/2/3", BlobRef{1, 2, 3}},
      {"morvane://localhost/blob/1/2/3?download=1", BlobRef{1, 2, 3}},
      {"http://morvane.localhost/blob/1/2/3#frag", BlobRef{1, 2, 3}},
      {"morvane://localhost/blob/1/2/3/extra/more", BlobRef{1, 2, 3}},
      {"morvane://localhost/blob/1/-42/7", BlobRef{1, -42, 7}},
      {"morvane://localhost/blob/+1/002/+3", BlobRef{1, 2, 3}},
      {"morvane://localhost/blob/1/2", std::nullopt},
      {"morvane://localhost/blob/1/2/", std::nullopt},
      {"morvane://localhost/blob/1/2/?x", std::nullopt},
      {"morvane://localhost/blob/1?x/2/3", std::nullopt},
      {"morvane://localhost/blob/9999999999999999999/2/3", std::nullopt},
      {"morvane://localhost/blob/9223372036854775807/-9223372036854775808/0",
       BlobRef{INT64_MAX, INT64_MIN, 0}},
      {"morvane://localhost/blob/-/2/3", std::nullopt},
      {"morvane://localhost/blob/+-1/2/3", std::nullopt},
      {"morvane://localhost/blob/1/ 2/3", std::nullopt},
      {"MORVANE://LOCALHOST/BLOB/1/2/3", std::nullopt},
      {"http://Morvane.localhost/blob/1/2/3", std::nullopt},
      {"morvane://localhost/blob", std::nullopt},
      {"morvane://localhost/contact/1/2", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_blob_url(c.url), c.want) << c.url;
}

TEST(PhotoUrl, ParseTable) {
  using C = ContactPhotoRef::Contact;
  using E = ContactPhotoRef::Email;
  struct Case {
    const char* url;
    std::optional<ContactPhotoRef> want;
  };
  // A contact address needs exactly two ids, and an extra segment is refused, unlike in blob
  // addresses. A person address is percent-decoded, must contain '@', may contain slashes, and has
  // its ASCII letters lowered. "%+41" decodes "+4" as the byte 4 and keeps the "1". A '%' with
  // fewer than two characters after it stays as text, whereas "%zz" is refused, as are "%ff" and a
  // lone "%C3", which do not give valid UTF-8.
  const Case cases[] = {
      {"morvane://localhost/contact/3/17", ContactPhotoRef{C{3, 17}}},
      {"http://morvane.localhost/contact/3/17", ContactPhotoRef{C{3, 17}}},
      {"morvane://localhost/contact/3/17?v=2", ContactPhotoRef{C{3, 17}}},
      {"morvane://localhost/contact/3/17/x", std::nullopt},
      {"morvane://localhost/contact/3", std::nullopt},
      {"morvane://localhost/contact//17", std::nullopt},
      {"morvane://localhost/contact/person/a@b", std::nullopt},
      {"morvane://localhost/person/Ann.Lee%40Example.COM", ContactPhotoRef{E{"ann.lee@example.com"}}},
      {"http://morvane.localhost/person/a@b?size=64", ContactPhotoRef{E{"a@b"}}},
      {"morvane://localhost/person/a/b@c", ContactPhotoRef{E{"a/b@c"}}},
      {"morvane://localhost/person/%C3%89mile@x", ContactPhotoRef{E{"\xc3\x89mile@x"}}},
      {"morvane://localhost/person/%+41@x", ContactPhotoRef{E{"\x04" "1@x"}}},
      {"morvane://localhost/person/a@b%4", ContactPhotoRef{E{"a@b%4"}}},
      {"morvane://localhost/person/a@b%", ContactPhotoRef{E{"a@b%"}}},
      {"morvane://localhost/person/ann.example.com", std::nullopt},
      {"morvane://localhost/person/a%zz@b", std::nullopt},
      {"morvane://localhost/person/a%ff@b", std::nullopt},
      {"morvane://localhost/person/a%C3@b", std::nullopt},
      {"morvane://localhost/blob/1/2/3", std::nullopt},
      {"morvane://localhost/persons/a@b", std::nullopt},
      {"https://morvane.localhost/person/a@b", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_photo_url(c.url), c.want) << c.url;
}

}  // namespace
}  // namespace morvane::model
