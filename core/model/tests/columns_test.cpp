/*
 * Checks the conversions between stored text columns and model values. The list readers turn an
 * absent or unreadable column into an empty list, with no error for the caller to see, while the
 * writers are held to exact text or to a read back through the JSON reader. Busy status is a plain
 * word, not JSON.
 */
#include "morvane/model/columns.hpp"

#include <gtest/gtest.h>

namespace morvane::model {
namespace {

TEST(Columns, ListReadersFallBackToEmpty) {
  const std::vector<std::string> two = {"a@b", "c@d"};
  struct Case {
    std::optional<std::string_view> column;
    std::vector<std::string> want;
  };
  // A column is read whole or not at all: `["a@b","c@d"]x` starts with a valid array, yet the
  // trailing `x` gives an empty list. Surrounding whitespace is allowed.
  const Case cases[] = {
      {std::nullopt, {}},
      {"null", {}},
      {"[1,2]", {}},
      {R"(["a@b","c@d"]x)", {}},
      {R"(["a@b","c@d"])", two},
      {" [\"a@b\", \"c@d\"] \n\t", two},
      {"", {}},
      {"[", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(emails_from_json(c.column), c.want) << c.column.value_or("<NULL>");

  std::vector<Attendee> atts = {{Addr::make("N", "n@x"), AttendeeStatus::Accepted, AttendeeKind::Optional}};
  std::string text = json::to_string(atts);
  EXPECT_EQ(text, R"([{"addr":{"name":"N","email":"n@x"},"status":"accepted","kind":"optional"}])");
  EXPECT_EQ(attendees_from_json(text), atts);
  EXPECT_TRUE(attendees_from_json(std::nullopt).empty());
  EXPECT_TRUE(attendees_from_json("null").empty());
  EXPECT_TRUE(attendees_from_json(R"([{"addr":{"email":"x"},"status":"yes","kind":"optional"}])").empty());
}

TEST(Columns, WritersProduceTheRecordForms) {
  EXPECT_EQ(emails_to_json({}), "[]");
  EXPECT_EQ(emails_to_json({"a\"b"}), R"(["a\"b"])");
  EXPECT_EQ(phones_to_json({{"work", "+1"}}), R"([{"kind":"work","number":"+1"}])");
  EXPECT_EQ(postal_addresses_to_json({PostalAddress{"home", "s", {}, {}, {}, {}}}),
            R"([{"kind":"home","street":"s","city":null,"region":null,"postal_code":null,"country":null}])");
  // An empty display name is written as null, not as an empty string.
  EXPECT_EQ(addrs_to_json({Addr::make("", "a@b")}), R"([{"name":null,"email":"a@b"}])");
  Contact c;
  c.display_name = "D";
  EXPECT_EQ(json::from_text<Contact>(contact_to_json(c)).value(), c);
  Event e;
  e.uid = "u";
  EXPECT_EQ(json::from_text<Event>(event_to_json(e)).value(), e);
}

TEST(Columns, BusyStatusIsTheBareName) {
  EXPECT_EQ(busy_status_from_str("free"), BusyStatus::Free);
  EXPECT_EQ(busy_status_from_str("working_elsewhere"), BusyStatus::WorkingElsewhere);
  // Quotes count as part of the text here, so the JSON form of a valid name matches nothing.
  EXPECT_EQ(busy_status_from_str("\"free\""), std::nullopt);
  EXPECT_EQ(busy_status_from_str("Free"), std::nullopt);
  EXPECT_EQ(busy_status_from_str(""), std::nullopt);
}

}  // namespace
}  // namespace morvane::model
