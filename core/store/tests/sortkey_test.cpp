/*
 * Pins down the text that subjects and senders sort by, and how a typed date becomes milliseconds
 * since 1970. Each test walks a table of inputs and expected results, and prints the input when a
 * row fails. The functions are called directly, with no database.
 */
#include "morvane/store/sortkey.hpp"

#include <gtest/gtest.h>

#include "morvane/model/datetime.hpp"

namespace morvane::store {
namespace {

TEST(SubjectSortKey, MarkersAndTagsAreRemovedUntilStable) {
  // The pair straddles the length limit: a closing bracket at byte 39 still lets the tag go, one
  // byte later keeps the whole subject.
  const std::string tag40 = "[" + std::string(39, 't') + "] x";  // "]" at byte 40
  const std::string tag39 = "[" + std::string(38, 't') + "] x";  // "]" at byte 39
  // A split literal such as "\x89" "F" stops the F from being read as another hex digit.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Re: Fwd: Hello", "hello"},
      {"Re:Re:Re:x", "x"},
      {"RE[2]: AW: [list] Topic", "topic"},
      {"[Team] Re: status", "status"},
      {"Fwd : note", "note"},
      {"Re [2]: x", "re [2]: x"},
      {"Re[12]: x", "x"},
      {"Re[123]: x", "re[123]: x"},
      {"Re(3): x", "x"},
      {"Re[x]: y", "y"},
      {"R\xc3\xa9ponse: x", "r\xc3\xa9ponse: x"},
      {"R\xc3\x89" "F: x", "r\xc3\xa9" "f: x"},
      {"R\xc3\xa9" "f: x", "x"},
      {"SV: VS: WG: TR: RIF: REF: ANTW: FW: x", "x"},
      {"Re:", ""},
      {"", ""},
      {" \t\xe2\x80\x83 ", ""},  // an em space is white space too
      {tag40, "[" + std::string(38, 't') + "t] x"},
      {tag39, "x"},
      {"Meeting: agenda", "meeting: agenda"},
      {"\xce\x9f\xce\x94\xce\x9f\xce\xa3", "\xce\xbf\xce\xb4\xce\xbf\xcf\x82"},  // ΟΔΟΣ: final sigma
      {"\xc3\x84RGER", "\xc3\xa4rger"},
      {"\xc4\xb0stanbul", "i\xcc\x87stanbul"},  // İ lower-cases to i + combining dot (longer)
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(subject_sort_key(in), want) << in;
  }
}

TEST(FromSortKey, QuotesWhiteSpaceAndFallbackToTheAddress) {
  struct Case {
    std::optional<std::string> name;
    std::string email;
    std::string want;
  };
  // Nested quotes of both kinds come off, but the apostrophe inside O'Brien stays. A name with
  // nothing left falls back to the trimmed, lower-cased address.
  const std::vector<Case> cases = {
      {"\"Smith, John\"", "j@x.org", "smith, john"},
      {"'\"O'Brien\"'", "o@x.org", "o'brien"},
      {"\"'\"", "Q@X.org", "q@x.org"},
      {"  \t", "w@x.org", "w@x.org"},
      {std::nullopt, "  Alice@Example.COM ", "alice@example.com"},
      {"\xc3\x89mile", "e@x.org", "\xc3\xa9mile"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(from_sort_key(c.name, c.email), c.want) << c.name.value_or("(none)");
  }
}

TEST(ParseYmd, DatesAndRefusals) {
  auto day = [](std::int64_t y, unsigned m, unsigned d) { return model::days_from_civil(y, m, d) * 86400000; };
  // Left-out parts count as 1. Days up to 31 pass in any month and roll over: 2024-02-31 is two
  // days past 29 February, so 2 March.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"2024-03-05", day(2024, 3, 5)},
      {"2024-3-5", day(2024, 3, 5)},
      {"+2024-03-05", day(2024, 3, 5)},
      {"2024", day(2024, 1, 1)},
      {"2024-05", day(2024, 5, 1)},
      {"2024-02-31", day(2024, 3, 2)},
      {"1969-12-31", -86400000},
      {"2024-01-05-xyz", day(2024, 1, 5)},
      {"2024-", std::nullopt},
      {"2024--05", std::nullopt},
      {"", std::nullopt},
      {"2024-13-01", std::nullopt},
      {"2024-00-10", std::nullopt},
      {"2024-01-32", std::nullopt},
      {"2024-01-05T10:00", std::nullopt},
      {" 2024-01-05", std::nullopt},
      {"-2024-01-05", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  // A literal anchor, since the table's own expectations come from days_from_civil.
  EXPECT_EQ(day(2024, 3, 2), 1709337600000);
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(parse_ymd(in), want) << in;
  }
}

}  // namespace
}  // namespace morvane::store
