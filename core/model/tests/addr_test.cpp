/*
 * Checks the JSON form of mail addresses and of the small records that refer to items and folders.
 * Each table case is read twice, straight from the text and through a parsed value, and both ways
 * must agree on the record or on the error message. Cases that hold for one way only stand outside
 * the table.
 */
#include "morvane/model/addr.hpp"

#include <gtest/gtest.h>

namespace morvane::model {
namespace {

using json::from_text;
using json::from_value;
using json::Value;

TEST(Addr, WritesBothMembersAndEmptyNameAsNull) {
  EXPECT_EQ(json::to_string(Addr{std::nullopt, "a@b.c"}), R"({"name":null,"email":"a@b.c"})");
  EXPECT_EQ(json::to_string(Addr::make("", "a@b.c")), R"({"name":null,"email":"a@b.c"})");
  EXPECT_EQ(json::to_string(std::vector<Addr>{}), "[]");
}

struct ReadCase {
  const char* text;
  const char* error;  // nullptr: reads
};

TEST(Addr, ReadsOnBothPaths) {
  // Unknown members are skipped whatever they contain, and the two-element array is an equal
  // spelling of the object. In the array form the name must be present, if only as null.
  const ReadCase cases[] = {
      {R"({"email":"a@b","extra":[{"x":1}]})", nullptr},
      {R"(["N","a@b"])", nullptr},
      {R"([null,"a@b"])", nullptr},
      {R"({"name":"N"})", "missing field `email`"},
      {R"(["a@b"])", "invalid length 1, expected struct Addr with 2 elements"},
      {R"("a@b")", R"(invalid type: string "a@b", expected struct Addr)"},
  };
  for (const auto& c : cases) {
    auto t = from_text<Addr>(c.text);
    auto v = from_value<Addr>(Value::parse(c.text));
    if (!c.error) {
      ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error().to_string();
      ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().message;
      // Every row that is expected to succeed must therefore use the address a@b.
      EXPECT_EQ(t->email, "a@b");
      EXPECT_EQ(*t, *v);
    } else {
      ASSERT_FALSE(t.has_value()) << c.text;
      ASSERT_FALSE(v.has_value()) << c.text;
      EXPECT_EQ(t.error().message, c.error) << c.text;
      EXPECT_EQ(v.error().message, c.error) << c.text;
    }
  }
  // Only the text way can see a repeated key, because a parsed value holds one member per key.
  EXPECT_EQ(from_text<Addr>(R"({"email":"a","email":"b"})").error().message,
            "duplicate field `email`");
  EXPECT_FALSE(from_text<Addr>(R"(["n","a@b","x"])").has_value());
  EXPECT_FALSE(from_value<Addr>(Value::parse(R"(["n","a@b","x"])")).has_value());
}

TEST(References, ReadSignedIdsAndRejectOutOfRange) {
  auto item = from_value<ItemRef>(Value::parse(R"({"account_id":1,"id":-5})"));
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->id, -5);
  EXPECT_EQ(from_value<ItemRef>(Value::parse(R"({"account_id":1,"id":2.5})")).error().message,
            "invalid type: floating point `2.5`, expected i64");
  // The number is one above the largest signed 64-bit value, so it must be refused instead of
  // turning negative.
  EXPECT_FALSE(
      from_value<FolderRef>(Value::parse(R"({"account_id":1,"folder_id":9223372036854775808})"))
          .has_value());
  EXPECT_EQ(from_value<FolderRef>(Value::parse("[1]")).error().message,
            "invalid length 1, expected struct FolderRef with 2 elements");
  // Elements of one list may mix the array and the object form.
  auto list = from_value<std::vector<ItemRef>>(Value::parse(R"([[1,2],{"account_id":3,"id":4}])"));
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->at(1), (ItemRef{3, 4}));
}

}  // namespace
}  // namespace morvane::model
