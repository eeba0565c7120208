/*
 * Checks UTF-8 repair against a table of valid and broken byte strings, then rebuilds each result
 * one sequence at a time, so the whole-string and stepwise decoders must agree on where every
 * invalid piece ends. A last test covers appending to a string that already has content.
 */
#include "morvane/model/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace morvane::model {
namespace {

// A macro, so that it joins neighbouring string literals. Keep the space in R "x": without it the
// compiler would read the start of a raw string.
#define R "\xEF\xBF\xBD"  // U+FFFD

struct LossyCase {
  std::string_view name;
  std::string_view in;
  std::string_view lossy;
};

// Each maximal invalid subpart becomes one U+FFFD; what follows it is read afresh.
constexpr LossyCase kLossy[] = {
    {"empty", "", ""},
    {"ascii across the 8-byte fast path", "abcdefghijklmnopq", "abcdefghijklmnopq"},
    {"valid 2, 3 and 4 bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
    {"the standard's example", "a\xF1\x80\x80\xE1\x80\xC2" "b\x80" "c\x80\xBF" "d", "a" R R R "b" R "c" R R "d"},
    {"overlong two bytes", "\xC0\xAF", R R},
    {"overlong three bytes", "\xE0\x80\xAF", R R R},
    {"surrogate", "\xED\xA0\x80", R R R},
    {"past U+10FFFF", "\xF4\x90\x80\x80", R R R R},
    {"no lead byte", "\xF5x\xFF", R "x" R},
    {"cut at the end", "a\xE2\x82", "a" R},
    {"bad byte after an 8-byte run", "abcdefgh\xFFijklmnop", "abcdefgh" R "ijklmnop"},
    {"valid after a cut sequence", "\xF0\x9F\xC3\xA9", R "\xC3\xA9"},
};

TEST(Utf8, LossyDecodingReplacesEachMaximalInvalidSubpart) {
  for (const auto& c : kLossy) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8_lossy(c.in), c.lossy);
    // Invalid input always changes under replacement, so being unchanged is the same as being
    // valid.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.lossy);

    // The same subparts one sequence at a time.
    std::string again;
    for (std::size_t pos = 0; pos < c.in.size();) {
      std::size_t bad = 0;
      char32_t cp = 0;
      const std::size_t n = utf8_sequence(c.in, pos, bad, cp);
      if (n == 0) {
        // A zero length here would leave `pos` in place and loop forever.
        ASSERT_GE(bad, 1u);
        again += R;
        // For F0 9F C3 A9, `bad` must be 2, so that the next step starts at C3 and decodes the
        // intact two-byte character.
        pos += bad;
      } else {
        append_utf8(again, cp);
        pos += n;
      }
    }
    EXPECT_EQ(again, c.lossy);
  }
}

TEST(Utf8, AppendKeepsWhatIsAlreadyThere) {
  std::string out = "x";
  append_utf8_lossy(out, "\xFFy");
  EXPECT_EQ(out, "x" R "y");
}

#undef R

}  // namespace
}  // namespace morvane::model
