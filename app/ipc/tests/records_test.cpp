/*
 * Checks how from_json_value turns JSON into records and enumerations, and the exact error text
 * when it cannot. Samples for the array form are written with the model's own writer, parsed again
 * and laid out by as_array, then cut or padded by first to the length under test. Object and
 * enumeration cases start mostly from literal JSON. Error texts are compared whole, so a change of
 * wording in the reader shows up here as a failure.
 */
#include "morvane/ipc/records.hpp"

#include <gtest/gtest.h>

#include "morvane/model/account.hpp"
#include "morvane/model/calendar.hpp"
#include "morvane/model/compose.hpp"
#include "morvane/model/contact.hpp"
#include "morvane/model/pim.hpp"
#include "morvane/model/requests.hpp"

namespace morvane::ipc {
namespace {

namespace mj = model::json;
using mj::Value;

// The array form of a record: its members' values in declaration order.
template <class T>
Value as_array(const T& record) {
  // Goes through the written text and looks each member up by key, so the order of the result
  // comes from RecordCodec<T>::keys and not from the parsed object.
  Value obj = Value::parse(mj::to_string(record));
  Value arr = Value::array();
  for (auto key : mj::RecordCodec<T>::keys) arr.push_back(obj.at(std::string(key)));
  return arr;
}

// Takes the leading n elements of arr. When n is beyond its end the rest is filled with null,
// which is how the cases with one element too many are made.
template <class T>
Value first(const Value& arr, std::size_t n) {
  Value out = Value::array();
  for (std::size_t i = 0; i < n; ++i) out.push_back(i < arr.size() ? arr[i] : Value(nullptr));
  return out;
}

struct LengthCase {
  std::size_t len;
  const char* want;  // nullptr: reads back the full record's leading fields
};

// Reads the sample back at each given length. The trace names the record and the length, since all
// cases fail on the same few lines.
template <class T>
void check_lengths(const T& sample, std::initializer_list<LengthCase> cases) {
  Value full = as_array(sample);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << model::Describe<T>::name << " with " << c.len << " elements");
    auto r = from_json_value<T>(first<T>(full, c.len));
    if (c.want == nullptr) {
      // gtest evaluates the streamed message only when the check fails, so error() is not called
      // on a result that holds a value.
      EXPECT_TRUE(r.has_value()) << r.error();
    } else {
      // ASSERT rather than EXPECT, because error() on the next line needs a result without a
      // value. It leaves check_lengths only, so the calls after it still run.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.want);
    }
  }
}

TEST(ArrayForm, LengthBoundaries) {
  // For a short array the message gives the index of the first absent element that has no default,
  // not the array's length. With 2 elements, index 2 is absent but has a default, so index 3 is
  // reported, just as with 3 elements. With 4, only index 4 is absent and its default is used. For
  // a surplus, the message gives the real length, here 6.
  check_lengths(model::ImapSettings{true, "imap.example.org", 143, "me", "ab"},
                {{2, "invalid length 3, expected struct ImapSettings with 5 elements"},
                 {3, "invalid length 3, expected struct ImapSettings with 5 elements"},
                 {4, nullptr},
                 {5, nullptr},
                 {6, "invalid length 6, expected fewer elements in array"}});

  model::Contact contact;
  contact.display_name = "Ann";
  // Index 13 is the last element that must be present; the 13 after it have defaults, so 14 and 27
  // elements both read.
  check_lengths(contact, {{13, "invalid length 13, expected struct Contact with 27 elements"},
                          {14, nullptr},
                          {27, nullptr},
                          {28, "invalid length 28, expected fewer elements in array"}});

  model::Draft draft;
  draft.subject = "s";
  // A default can sit between required elements: index 8 has one, so 8 elements fail at index 9.
  // Indexes 9 and 10 are required, and from 11 on the rest may be left out.
  check_lengths(draft, {{8, "invalid length 9, expected struct Draft with 16 elements"},
                        {9, "invalid length 9, expected struct Draft with 16 elements"},
                        {10, "invalid length 10, expected struct Draft with 16 elements"},
                        {11, nullptr},
                        {12, nullptr},
                        {16, nullptr},
                        {17, "invalid length 17, expected fewer elements in array"}});

  check_lengths(model::EventInput{},
                {{13, "invalid length 13, expected struct EventInput with 20 elements"},
                 {14, nullptr},
                 {19, nullptr},
                 {20, nullptr},
                 {21, "invalid length 21, expected fewer elements in array"}});

  // Indexes 5 to 7 have defaults but 8 and 9 do not, so arrays of 5 and of 7 elements both fail at
  // index 8, and nothing short of the full 10 is accepted.
  check_lengths(model::ImportPreview{},
                {{5, "invalid length 8, expected struct ImportPreview with 10 elements"},
                 {7, "invalid length 8, expected struct ImportPreview with 10 elements"},
                 {9, "invalid length 9, expected struct ImportPreview with 10 elements"},
                 {10, nullptr}});
}

TEST(ArrayForm, ShortArraysTakeTheDefaults) {
  // The sample's revision and read_receipt differ from their defaults, so the checks can tell a
  // default from a value carried over. Both lie past the cut at 11 elements, while id lies before
  // it and keeps its 4.
  model::Draft draft;
  draft.id = 4;
  draft.revision = 9;
  draft.read_receipt = true;
  auto r = from_json_value<model::Draft>(first<model::Draft>(as_array(draft), 11));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->id, 4);
  EXPECT_EQ(r->revision, 0u);
  EXPECT_FALSE(r->read_receipt);
  EXPECT_EQ(r->importance, model::Importance::Normal);

  model::EventInput ev;
  ev.sensitivity = model::Sensitivity::Private;
  ev.base_rev = 5;
  // 14 is the shortest length EventInput accepts; sensitivity and base_rev fall past it and lose
  // the values set above.
  auto e = from_json_value<model::EventInput>(first<model::EventInput>(as_array(ev), 14));
  ASSERT_TRUE(e.has_value()) << e.error();
  EXPECT_EQ(e->sensitivity, model::Sensitivity::Normal);
  EXPECT_FALSE(e->base_rev.has_value());
}

TEST(ArrayForm, BadElementIsReportedBeforeTheSurplus) {
  // Two errors at once: element 0 has the wrong type and the array has 6 elements instead of 5.
  // The type error wins, so elements are read before the surplus is checked.
  Value arr = as_array(model::ImapSettings{});
  arr[0] = "yes";
  arr.push_back(1);
  auto r = from_json_value<model::ImapSettings>(arr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "invalid type: string \"yes\", expected a boolean");
}

TEST(ObjectForm, ShapesKeysAndDefaults) {
  struct Case {
    const char* json;
    const char* want;
  };
  // Unknown keys are passed over, so accountId does not count as account_id and the latter is
  // reported missing. The value 4294967296 is one more than a u32 can hold.
  const Case cases[] = {
      {R"(null)", "invalid type: null, expected struct MessagesPageReq"},
      {R"("x")", "invalid type: string \"x\", expected struct MessagesPageReq"},
      {R"({})", "missing field `account_id`"},
      {R"({"account_id":1})", "missing field `folder_id`"},
      {R"({"accountId":1,"folder_id":2,"sort":["date","asc"],"offset":0,"limit":1})",
       "missing field `account_id`"},
      {R"({"account_id":1,"folder_id":2,"sort":["date","asc"],"offset":-1,"limit":1})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"account_id":1,"folder_id":2,"sort":["date","asc"],"offset":4294967296,"limit":1})",
       "invalid value: integer `4294967296`, expected u32"},
      // A value error during the walk beats a missing required key.
      {R"({"limit":"x"})", "invalid type: string \"x\", expected u32"},
      {R"({"account_id":1,"folder_id":2,"sort":["date","sideways"],"offset":0,"limit":1})",
       "unknown variant `sideways`, expected `asc` or `desc`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = from_json_value<model::MessagesPageReq>(Value::parse(c.json));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.want);
  }
  // The accepted counterpart: keys in another order, an unknown key x, the largest u32 as limit,
  // and sort as an object where the cases above use an array of two.
  auto ok = from_json_value<model::MessagesPageReq>(Value::parse(
      R"({"limit":4294967295,"offset":0,"sort":{"field":"subject","dir":"asc"},"folder_id":2,"account_id":1,"x":[{}]})"));
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->limit, 4294967295u);
  EXPECT_EQ(ok->sort.field, model::SortField::Subject);
}

TEST(Enumerations, Texts) {
  struct Case {
    const char* json;
    const char* want;  // nullptr: reads as reply
  };
  // A variant is written either as its name or as a map whose single key is the name and whose
  // value is null. Names are matched with case, and a map with no key or with two is refused
  // before any variant is chosen.
  const Case cases[] = {
      {R"("reply")", nullptr},
      {R"({"reply":null})", nullptr},
      {R"("Reply")",
       "unknown variant `Reply`, expected one of `new`, `reply`, `reply_all`, `forward`"},
      {R"({"reply":1})", "invalid type: integer `1`, expected unit"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"reply":null,"new":null})", "invalid value: map, expected map with a single key"},
      {R"(3)", "invalid type: integer `3`, expected string or map"},
      {R"(null)", "invalid type: null, expected string or map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = from_json_value<model::ComposeMode>(Value::parse(c.json));
    if (c.want == nullptr) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(*r, model::ComposeMode::Reply);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.want);
    }
  }
  // A defaulted enumeration refuses null like any other.
  Value d = Value::parse(mj::to_string(model::Draft{}));
  // Leaving importance out of a short array gives Normal, but an explicit null counts as a value
  // and is an error.
  d["importance"] = nullptr;
  auto r = from_json_value<model::Draft>(d);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "invalid type: null, expected string or map");
}

}  // namespace
}  // namespace morvane::ipc
