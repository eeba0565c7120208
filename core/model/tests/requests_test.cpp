/*
 * Pins the JSON behaviour of the mail request records: random values must survive writing and
 * reading, keys come out in a fixed order, and inputs at the edge of what is accepted give exact
 * error texts. The helpers of record_testing.hpp feed one input to both the text reader and the
 * value reader, so an error given here has to hold for both. Where one decoded field matters, the
 * tests call from_value directly and look at it.
 */
#include "morvane/model/requests.hpp"

#include <gtest/gtest.h>

#include "record_testing.hpp"

namespace morvane::model {
namespace {

using namespace testing;
using json::from_text;
using json::from_value;
using json::Value;

TEST(MailRequests, RoundTripRandomised) {
  // The fixed seeds make a failing value reproducible. The helper checks the failure state of the
  // whole test, so once one type fails, each later call runs a single round and returns.
  round_trip_randomised<Sort>(61);
  round_trip_randomised<MessagesPageReq>(62);
  round_trip_randomised<UnifiedPageReq>(63);
  round_trip_randomised<SetFlagsReq>(64);
  round_trip_randomised<MoveReq>(65);
  round_trip_randomised<DeleteReq>(66);
  round_trip_randomised<JunkReq>(67);
  round_trip_randomised<RemoteContentAllow>(68);
  round_trip_randomised<SearchQuery>(69);
  round_trip_randomised<SearchBatch>(70, 40);
  round_trip_randomised<RecipientsSuggestReq>(71);
  round_trip_randomised<RecipientSuggestion>(72);
}

TEST(MailRequests, WriteKeysInDeclaredOrder) {
  // A default-constructed record is enough to show the order, because unset members are written
  // too, for example as null.
  EXPECT_EQ(keys_of(json::to_string(SearchQuery{})),
            "request_id,text,account_id,folder_id,from,date_from,date_to,has_attachments,offset,"
            "limit,server");
  EXPECT_EQ(keys_of(json::to_string(SearchBatch{})), "request_id,source,items,total,account_id,done");
  // The keys inside `sort` lie at depth 2, so keys_of leaves them out.
  EXPECT_EQ(keys_of(json::to_string(MessagesPageReq{})), "account_id,folder_id,sort,offset,limit");
  EXPECT_EQ(keys_of(json::to_string(UnifiedPageReq{})), "view,sort,offset,limit");
}

// Array forms: the shortest array that reads, and the one-shorter one that fails.
TEST(MailRequests, ArrayFormBoundaries) {
  Rng r(7);
  auto q = random_record<SearchQuery>(r);
  // Ten of the eleven elements read because only the trailing `server` can be left off. Nine also
  // lose `limit`, and the error then names the full count of 11, not the shortest accepted length.
  expect_array_prefix(q, 10, nullptr);
  expect_array_prefix(q, 9, "invalid length 9, expected struct SearchQuery with 11 elements");
  // A twelfth element gives two different errors: the text reader stops at trailing characters,
  // while the value reader reports a length of 12.
  expect_array_too_long(q);
  auto ten = from_value<SearchQuery>(Value::parse(array_text(q, 10)));
  ASSERT_TRUE(ten.has_value());
  // The omitted element must test false even when the random `q` had it set.
  EXPECT_FALSE(ten->server);

  auto del = random_record<DeleteReq>(r);
  expect_array_prefix(del, 2, nullptr);
  expect_array_prefix(del, 1, "invalid length 1, expected struct DeleteReq with 3 elements");
  EXPECT_FALSE(from_value<DeleteReq>(Value::parse(array_text(del, 2)))->permanent);

  auto flags = random_record<SetFlagsReq>(r);
  // The array form goes by position, so an unset flag still needs its place: three elements fail,
  // while an explicit null in both places reads as unset.
  expect_array_prefix(flags, 3, "invalid length 3, expected struct SetFlagsReq with 4 elements");
  auto nulls = from_value<SetFlagsReq>(Value::parse("[1,[2,3],null,null]"));
  ASSERT_TRUE(nulls.has_value());
  EXPECT_FALSE(nulls->read || nulls->flagged);

  // In the records from here on, leaving off just the last element is already an error.
  expect_array_prefix(random_record<Sort>(r), 1, "invalid length 1, expected struct Sort with 2 elements");
  expect_array_prefix(random_record<MessagesPageReq>(r), 4,
                      "invalid length 4, expected struct MessagesPageReq with 5 elements");
  expect_array_prefix(random_record<UnifiedPageReq>(r), 3,
                      "invalid length 3, expected struct UnifiedPageReq with 4 elements");
  expect_array_prefix(random_record<MoveReq>(r), 2, "invalid length 2, expected struct MoveReq with 3 elements");
  expect_array_prefix(random_record<JunkReq>(r), 2, "invalid length 2, expected struct JunkReq with 3 elements");
  expect_array_prefix(random_record<RemoteContentAllow>(r), 1,
                      "invalid length 1, expected struct RemoteContentAllow with 2 elements");
  expect_array_prefix(random_record<RecipientsSuggestReq>(r), 2,
                      "invalid length 2, expected struct RecipientsSuggestReq with 3 elements");
  expect_array_too_long(random_record<RecipientsSuggestReq>(r));
}

TEST(MailRequests, ObjectFormRules) {
  // Unlike in the array form, both flags may simply be absent from an object.
  auto flags = from_value<SetFlagsReq>(Value::parse(R"({"account_id":1,"ids":[5]})"));
  ASSERT_TRUE(flags.has_value());
  EXPECT_FALSE(flags->read || flags->flagged);
  auto read_only = from_value<SetFlagsReq>(Value::parse(R"({"account_id":1,"ids":[],"read":false})"));
  ASSERT_TRUE(read_only.has_value());
  // An explicit false is a value of its own and must stay distinct from the unset state checked
  // for `flagged`.
  EXPECT_EQ(read_only->read, false);
  EXPECT_FALSE(read_only->flagged);

  auto del = from_value<DeleteReq>(Value::parse(R"({"account_id":1,"ids":[1,2]})"));
  ASSERT_TRUE(del.has_value());
  EXPECT_FALSE(del->permanent);

  // `offset` is held back so that the same fragment serves the accepted and the failing read;
  // `server` is absent from both and is not reported.
  const std::string q = R"("request_id":1,"text":"t","limit":10)";
  auto sq = from_value<SearchQuery>(Value::parse("{" + q + R"(,"offset":0})"));
  ASSERT_TRUE(sq.has_value());
  EXPECT_FALSE(sq->server);
  expect_fails<SearchQuery>("{" + q + "}", "missing field `offset`");
  expect_fails<SearchQuery>(R"({"request_id":-1,"text":"t","offset":0,"limit":1})",
                            "invalid value: integer `-1`, expected u64");

  const std::string page = R"({"account_id":1,"folder_id":2,"offset":0,)";
  // 4294967296 is 2^32, one more than a u32 can hold.
  expect_fails<MessagesPageReq>(page + R"("limit":4294967296,"sort":{"field":"date","dir":"asc"}})",
                                "invalid value: integer `4294967296`, expected u32");
  expect_fails<MessagesPageReq>(page + R"("limit":1,"sort":{"field":"sender","dir":"asc"}})",
                                "unknown variant `sender`, expected one of `date`, `from`, "
                                "`subject`, `size`, `flag`, `importance`");
  auto sort = from_value<Sort>(Value::parse(R"(["subject","desc"])"));
  ASSERT_TRUE(sort.has_value());
  EXPECT_EQ(*sort, (Sort{SortField::Subject, SortDir::Desc}));
  auto move = from_value<MoveReq>(Value::parse(R"({"account_id":1,"ids":[],"target_folder_id":3})"));
  ASSERT_TRUE(move.has_value());
  EXPECT_TRUE(move->ids.empty());
  // The string "2" is not converted to a number, and the error describes the element, not the
  // `ids` list.
  expect_fails<MoveReq>(R"({"account_id":1,"ids":[1,"2"],"target_folder_id":3})",
                        R"(invalid type: string "2", expected i64)");
  expect_fails<JunkReq>(R"({"account_id":1,"ids":[]})", "missing field `junk`");
  expect_fails<UnifiedPageReq>("3", "invalid type: integer `3`, expected struct UnifiedPageReq");
}

TEST(SearchBatch, WrittenAsEventMembers) {
  SearchBatch b;
  b.request_id = 9;
  b.account_id = 2;
  EXPECT_EQ(json::to_string(b),
            R"({"request_id":9,"source":"local","items":[],"total":null,"account_id":2,"done":false})");
  // write_members adds the members without braces of its own, so the caller opens the object, may
  // put keys such as `type` first, and must close it.
  json::Writer w;
  w.begin_object();
  w.key("type");
  w.string("search_batch");
  json::write_members(w, b);
  w.end_object();
  EXPECT_EQ(w.str(), R"({"type":"search_batch","request_id":9,"source":"local","items":[],)"
                     R"("total":null,"account_id":2,"done":false})");
  RecipientSuggestion s{Addr::make("N", "n@x"), SuggestionSource::Contact, 4};
  EXPECT_EQ(json::to_string(std::vector<RecipientSuggestion>{s}),
            R"([{"addr":{"name":"N","email":"n@x"},"source":"contact","account_id":4}])");
}

}  // namespace
}  // namespace morvane::model
