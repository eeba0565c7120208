/*
 * Checks how contact, contact page, import, export and PIM draft records move to and from JSON.
 * Random round trips cover whole records, and fixed texts then pin key order, defaults, number
 * ranges and exact error messages. Object input is matched by key and array input by position, and
 * the two differ on optional fields: a key may be absent where the same array element is still
 * required. The boundary tests cut a sample's array form to a given length to find where that line
 * falls.
 */
#include "morvane/model/contact.hpp"
#include "morvane/model/pim.hpp"

#include <gtest/gtest.h>

#include "record_testing.hpp"

namespace morvane::model {
namespace {

using namespace testing;
using json::from_text;
using json::from_value;
using json::Value;

TEST(ContactRecords, RoundTripRandomised) {
  round_trip_randomised<Phone>(41);
  round_trip_randomised<PostalAddress>(42);
  round_trip_randomised<Contact>(43);
  round_trip_randomised<ContactsPageReq>(44);
  round_trip_randomised<ImportPreview>(45, 40);
  round_trip_randomised<ExportReq>(46);
  round_trip_randomised<PimDraft>(47);
}

TEST(ContactRecords, WriteKeysInDeclaredOrder) {
  EXPECT_EQ(keys_of(json::to_string(Contact{})),
            "id,account_id,folder_id,display_name,first_name,last_name,company,job_title,emails,"
            "phones,addresses,birthday,notes,photo_url,middle_name,name_prefix,name_suffix,"
            "nickname,department,office,website,im,anniversary,categories,file_as,rev,base_rev");
  EXPECT_EQ(keys_of(json::to_string(PostalAddress{})),
            "kind,street,city,region,postal_code,country");
  EXPECT_EQ(keys_of(json::to_string(ImportPreview{})),
            "preview_id,kind,events,contacts,warnings,event_duplicates,contact_duplicates,"
            "duplicate_policy,target_account_id,target_folder_id");
  EXPECT_EQ(keys_of(json::to_string(PimDraft{})), "key,kind,account_id,payload,saved_at");
}

// Keys are case-sensitive and unknown ones are skipped whatever they hold, so `"Emails":7` does
// not clash with `emails` and the nested `x` is passed over. Reading and writing back does not
// reproduce the input text, because the writer adds each absent key with its default.
TEST(Contact, MinimalObjectReadsWithDefaultsAndWritesAllKeys) {
  const char* text =
      R"({"id":1,"account_id":2,"folder_id":3,"display_name":"","emails":["a@b"],)"
      R"("phones":[],"addresses":[],"Emails":7,"x":{"y":[{"z":null}]}})";
  Contact want;
  want.id = 1;
  want.account_id = 2;
  want.folder_id = 3;
  want.emails = {"a@b"};
  expect_reads_as(text, want);
  EXPECT_EQ(json::to_string(want),
            R"({"id":1,"account_id":2,"folder_id":3,"display_name":"","first_name":null,)"
            R"("last_name":null,"company":null,"job_title":null,"emails":["a@b"],"phones":[],)"
            R"("addresses":[],"birthday":null,"notes":null,"photo_url":null,"middle_name":null,)"
            R"("name_prefix":null,"name_suffix":null,"nickname":null,"department":null,)"
            R"("office":null,"website":null,"im":[],"anniversary":null,"categories":[],)"
            R"("file_as":null,"rev":0,"base_rev":null})");
}

TEST(Contact, ReaderErrors) {
  // Shared opening of a contact object. It ends in a comma, so each user must add at least one
  // more key and the closing brace.
  const std::string ids = R"("id":1,"account_id":2,"folder_id":3,"display_name":"d",)";
  struct Case {
    std::string text;
    const char* error;
  };
  // A missing `emails` and a null `emails` are different errors, since the list has no default and
  // takes no null. The large `id` is 2^63, one above the i64 maximum.
  const Case cases[] = {
      {"{" + ids + R"("phones":[],"addresses":[]})", "missing field `emails`"},
      {R"({"account_id":2,"folder_id":3,"display_name":"d","phones":[],"addresses":[]})",
       "missing field `id`"},
      {"{" + ids + R"("Emails":[],"phones":[],"addresses":[]})", "missing field `emails`"},
      {"{" + ids + R"("emails":null,"phones":[],"addresses":[]})",
       "invalid type: null, expected a sequence"},
      {"{" + ids + R"("emails":[],"phones":[],"addresses":[],"rev":-1})",
       "invalid value: integer `-1`, expected u64"},
      {"{" + ids + R"("emails":[],"phones":[],"addresses":[],"rev":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"id":9223372036854775808,"account_id":2,"folder_id":3,"display_name":"d","emails":[],"phones":[],"addresses":[]})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"[]", "invalid length 0, expected struct Contact with 27 elements"},
      {"7", "invalid type: integer `7`, expected struct Contact"},
  };
  for (const auto& c : cases) expect_fails<Contact>(c.text, c.error);

  // `rev` is unsigned, so 2^64 - 1 must come through unchanged, which a signed or floating-point
  // step would break. A null `first_name` reads the same as an absent one.
  auto max = from_text<Contact>("{" + ids +
                                R"("emails":[],"phones":[],"addresses":[],"rev":18446744073709551615,"first_name":null})");
  ASSERT_TRUE(max.has_value());
  EXPECT_EQ(max->rev, 18446744073709551615ull);
  EXPECT_FALSE(max->first_name);
  // A repeated known key is an error, not last-one-wins, even when both values are equal.
  EXPECT_EQ(from_text<Contact>("{" + ids + R"("emails":[],"emails":[],"phones":[],"addresses":[]})")
                .error()
                .message,
            "duplicate field `emails`");
}

TEST(ContactRecords, ArrayFormBoundaries) {
  Rng r(4);
  auto c = random_record<Contact>(r);
  // Thirteen elements stop at `notes`, so `photo_url` is missing and the read fails. Fourteen
  // reach it, and the fields from `middle_name` on are filled from defaults: empty optionals,
  // empty lists and a `rev` of 0.
  expect_array_prefix(c, 13, "invalid length 13, expected struct Contact with 27 elements");
  expect_array_prefix(c, 14, nullptr);
  expect_array_prefix(c, 27, nullptr);
  expect_array_too_long(c);
  auto fourteen = from_text<Contact>(array_text(c, 14));
  ASSERT_TRUE(fourteen.has_value());
  EXPECT_FALSE(fourteen->middle_name || fourteen->base_rev || fourteen->file_as);
  EXPECT_TRUE(fourteen->im.empty() && fourteen->categories.empty());
  EXPECT_EQ(fourteen->rev, 0u);
  // A comma right before the closing bracket.
  std::string trailing = array_text(c);
  trailing.insert(trailing.size() - 1, ",");
  EXPECT_EQ(from_text<Contact>(trailing).error().message, "trailing comma");

  expect_array_prefix(Phone{"work", "1"}, 1, "invalid length 1, expected struct Phone with 2 elements");
  expect_array_prefix(PostalAddress{"home", "s", {}, {}, {}, "c"}, 5,
                      "invalid length 5, expected struct PostalAddress with 6 elements");
  // The five-element array just failed for want of `country`, yet an object with `kind` alone is
  // complete and writes the other five keys as null.
  auto addr = from_text<PostalAddress>(R"({"kind":"home"})");
  ASSERT_TRUE(addr.has_value());
  EXPECT_EQ(json::to_string(*addr),
            R"({"kind":"home","street":null,"city":null,"region":null,"postal_code":null,"country":null})");
  expect_fails<Phone>(R"({"kind":"work","extra":1})", "missing field `number`");

  // ContactsPageReq: folder_ids has a default, query does not, so two elements fail at 3.
  expect_fails<ContactsPageReq>("[1,2]",
                                "invalid length 3, expected struct ContactsPageReq with 6 elements");
  // `folder_ids` and `query` are both absent here. An object tolerates that, while a missing
  // `limit` is an error.
  auto req = from_value<ContactsPageReq>(Value::parse(R"({"offset":0,"limit":50})"));
  ASSERT_TRUE(req.has_value());
  EXPECT_TRUE(req->folder_ids.empty());
  expect_fails<ContactsPageReq>(R"({"offset":0})", "missing field `limit`");
  expect_fails<ContactsPageReq>(R"({"offset":-1,"limit":1})",
                                "invalid value: integer `-1`, expected u32");
  // 2^32 is one past the u32 maximum of 4294967295, so it is refused, not wrapped to 0.
  expect_fails<ContactsPageReq>(R"({"offset":4294967296,"limit":1})",
                                "invalid value: integer `4294967296`, expected u32");
  // A folder reference may be a pair or an object, even mixed in one list: `[1,2]` and
  // `{"account_id":3,"folder_id":4}` become `{1, 2}` and `{3, 4}`.
  auto refs = from_value<ContactsPageReq>(
      Value::parse(R"([null,null,[[1,2],{"account_id":3,"folder_id":4}],"q",0,5])"));
  ASSERT_TRUE(refs.has_value());
  EXPECT_EQ(refs->folder_ids, (std::vector<FolderRef>{{1, 2}, {3, 4}}));
}

TEST(Contact, RevisionConflictText) {
  // The first number is reported as the current revision and the second as the one the edit
  // started from.
  auto e = revision_conflict("contact", 5, 4);
  EXPECT_EQ(e.kind, ErrorKind::Conflict);
  EXPECT_EQ(e.message, "contact changed (revision 5, edited from 4)");
}

TEST(ImportPreview, DefaultsAndBoundaries) {
  // These five keys are enough for an import preview: the duplicate lists default to empty, the
  // policy to `Skip` and the targets to none.
  auto p = from_value<ImportPreview>(Value::parse(
      R"({"preview_id":"p","kind":"vcf","events":[],"contacts":[],"warnings":["w"]})"));
  ASSERT_TRUE(p.has_value()) << p.error().message;
  EXPECT_TRUE(p->event_duplicates.empty() && p->contact_duplicates.empty());
  EXPECT_EQ(p->duplicate_policy, DuplicatePolicy::Skip);
  EXPECT_FALSE(p->target_account_id || p->target_folder_id);
  EXPECT_EQ(json::to_string(*p),
            R"({"preview_id":"p","kind":"vcf","events":[],"contacts":[],"warnings":["w"],)"
            R"("event_duplicates":[],"contact_duplicates":[],"duplicate_policy":"skip",)"
            R"("target_account_id":null,"target_folder_id":null})");
  expect_fails<ImportPreview>(R"({"preview_id":"p","kind":"ics","events":[],"contacts":[]})",
                              "missing field `warnings`");
  Rng r(5);
  auto full = random_record<ImportPreview>(r);
  // Nine elements fail because the last field, `target_folder_id`, has no default in array form,
  // though an object may omit it.
  expect_array_prefix(full, 9, "invalid length 9, expected struct ImportPreview with 10 elements");
  // Leaving off the defaulted 5..7 does not help: 8 has no default.
  expect_array_prefix(full, 5, "invalid length 8, expected struct ImportPreview with 10 elements");
  expect_array_too_long(full);
  expect_fails<ImportPreview>(
      R"({"preview_id":"p","kind":"ics","events":[],"contacts":[],"warnings":[],"event_duplicates":[1]})",
      "invalid type: integer `1`, expected a boolean");
}

TEST(ExportReqAndPimDraft, Forms) {
  expect_fails<ExportReq>(R"({"items":{},"dest_path":"/x"})", "invalid type: map, expected a sequence");
  auto e = from_value<ExportReq>(Value::parse(R"({"items":[],"dest_path":"/x"})"));
  ASSERT_TRUE(e.has_value());
  EXPECT_TRUE(e->items.empty());
  expect_fails<ExportReq>(R"([[]])", "invalid length 1, expected struct ExportReq with 2 elements");

  // `account_id` and `saved_at` may be left out of an object. `payload` stays a plain string:
  // `"{}"` is kept as text and written back quoted, not opened as JSON.
  auto d = from_value<PimDraft>(Value::parse(R"({"key":"k","kind":"contact","payload":"{}"})"));
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->saved_at, 0);
  EXPECT_FALSE(d->account_id);
  EXPECT_EQ(json::to_string(*d),
            R"({"key":"k","kind":"contact","account_id":null,"payload":"{}","saved_at":0})");
  expect_fails<PimDraft>(R"({"key":"k","kind":"event"})", "missing field `payload`");
  expect_fails<PimDraft>(R"({"key":"k","kind":"task","payload":""})",
                         "unknown variant `task`, expected `event` or `contact`");
  PimDraft full{"k", PimDraftKind::Event, 3, "p", 9};
  // Four elements leave out only the defaulted `saved_at`, while three also drop the required
  // `payload`.
  expect_array_prefix(full, 4, nullptr);
  expect_array_prefix(full, 3, "invalid length 3, expected struct PimDraft with 5 elements");
  expect_array_too_long(full);
}

}  // namespace
}  // namespace morvane::model
