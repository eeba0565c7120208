/*
 * Drives the JSON reader and writer through small sample records whose keys and defaults come from
 * Describe specialisations. Reading has two paths, from_text straight from the text and from_value
 * from a parsed Value tree; the tables run both where they should agree and spell out the messages
 * where they differ. Writing is checked against literal text, by random round trips and against
 * Python's json module.
 */
#include "morvane/model/json.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

namespace sample {

// The three enumerations have three, one and two names because the message for an unknown name is
// worded differently for each of these sizes.
enum class Color { Red, GreenBlue, Blue };
enum class Single { Only };
enum class Pair { Left, Right };

struct Inner {
  std::int32_t x = 0;
  std::optional<std::string> label;
  friend bool operator==(const Inner&, const Inner&) = default;
};

// The initial values of color and small differ on purpose from the defaults given in the
// description below. A test can then tell whether an absent key took the described default or just
// kept the member's initial value.
struct Sample {
  std::int64_t id = 0;
  std::uint32_t count = 0;
  std::optional<std::string> note;
  std::vector<std::string> tags;
  Color color = Color::Red;
  std::optional<Inner> inner;
  bool flag = false;
  std::uint16_t small = 0;
  friend bool operator==(const Sample&, const Sample&) = default;
};

// Neither field has a described default, so both keys must be present when reading.
struct Holder {
  Single single = Single::Only;
  Pair pair = Pair::Left;
  friend bool operator==(const Holder&, const Holder&) = default;
};

}  // namespace sample

namespace morvane::model {

template <>
struct Describe<sample::Color> {
  // Names are matched to enumerators by position: GreenBlue has the value 1 and takes the second
  // name. Adding or moving an enumerator means changing this list in step.
  static constexpr std::string_view names[] = {"red", "green_blue", "blue"};
};
template <>
struct Describe<sample::Single> {
  static constexpr std::string_view names[] = {"only"};
};
template <>
struct Describe<sample::Pair> {
  static constexpr std::string_view names[] = {"left", "right"};
};
template <>
struct Describe<sample::Inner> {
  // This name shows up in error messages, as in "expected struct Inner".
  static constexpr std::string_view name = "Inner";
  static constexpr auto fields =
      std::tuple{field("x", &sample::Inner::x), field("label", &sample::Inner::label)};
};
template <>
struct Describe<sample::Sample> {
  using S = sample::Sample;
  static constexpr std::string_view name = "Sample";
  // The order here is the order in which keys are written and also the position of each value in
  // the array form. Fields without a default are required, except that an optional one may be left
  // out of an object and then reads as empty.
  static constexpr auto fields = std::tuple{
      field("id", &S::id),
      field("count", &S::count),
      field("note", &S::note),
      field("tags", &S::tags, defaults_to_empty),
      field("color", &S::color, defaults_to(sample::Color::Blue)),
      field("inner", &S::inner),
      field("flag", &S::flag, defaults_to(false)),
      field("small", &S::small, defaults_to(7)),
  };
};
template <>
struct Describe<sample::Holder> {
  static constexpr std::string_view name = "Holder";
  static constexpr auto fields =
      std::tuple{field("single", &sample::Holder::single), field("pair", &sample::Holder::pair)};
};

namespace {

using json::from_text;
using json::from_value;
using json::Value;
using sample::Sample;

// The error message on each path, or "" when the read succeeds.
template <class T>
std::pair<std::string, std::string> errors_of(const std::string& text) {
  auto t = from_text<T>(text);
  // The tree is passed on without a check, so the text must be well-formed JSON; malformed text
  // belongs in TextOnlyRules.
  auto v = from_value<T>(Value::parse(text));
  return {t ? "" : t.error().message, v ? "" : v.error().message};
}

TEST(JsonWriter, WritesEveryKeyInOrder) {
  Sample s;
  s.id = -3;
  s.count = 4;
  // Empty optionals and lists are written as null and [] and not left out, so the set of keys is
  // the same for each record.
  EXPECT_EQ(json::to_string(s),
            R"({"id":-3,"count":4,"note":null,"tags":[],"color":"red","inner":null,"flag":false,"small":0})");
  // Only the quote, the backslash and control characters are escaped; the slash and the UTF-8
  // bytes of é go out as they are.
  s.note = "a\nb\tc é \"q\" \\ /";
  s.tags = {"x", ""};
  s.inner = sample::Inner{1, std::nullopt};
  EXPECT_EQ(json::to_string(s),
            "{\"id\":-3,\"count\":4,\"note\":\"a\\nb\\tc \xC3\xA9 \\\"q\\\" \\\\ /\",\"tags\":[\"x\",\"\"],"
            "\"color\":\"red\",\"inner\":{\"x\":1,\"label\":null},\"flag\":false,\"small\":0}");
}

TEST(JsonReader, ObjectFormRules) {
  struct Case {
    const char* text;
    const char* error;  // on both paths; "" reads
  };
  // Unknown keys are skipped along with whatever they nest, and keys are case-sensitive, so "ID"
  // counts as unknown and id is missing. When both required keys are absent, the first in field
  // order is named. A number outside the field's range is an invalid value, but 5.0 is an invalid
  // type even though it is whole. 18446744073709551616 is 2^64, one past the largest unsigned
  // 64-bit integer, so it is treated as floating point and fails by type as well.
  const Case cases[] = {
      {R"({"id":1,"count":2})", ""},
      {R"({"id":1,"count":2,"extra":[{"a":[1,{"b":null}]}]})", ""},
      {R"({"ID":1,"count":2})", "missing field `id`"},
      {R"({"note":"x"})", "missing field `id`"},
      {R"({"id":1})", "missing field `count`"},
      {R"({"id":1,"count":4294967295})", ""},
      {R"({"id":1,"count":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"id":1,"count":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"id":1,"count":5.0})", "invalid type: floating point `5.0`, expected u32"},
      {R"({"id":1,"count":"5"})", R"(invalid type: string "5", expected u32)"},
      {R"({"id":1,"count":18446744073709551616})",
       "invalid type: floating point `18446744073709552000.0`, expected u32"},
      {R"({"id":-9223372036854775808,"count":0})", ""},
      {R"({"id":1,"count":2,"flag":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"id":1,"count":2,"tags":"x"})", R"(invalid type: string "x", expected a sequence)"},
      {R"({"id":1,"count":2,"tags":[1]})", "invalid type: integer `1`, expected a string"},
      {R"({"id":1,"count":2,"inner":{"label":"l"}})", "missing field `x`"},
      {R"({"id":1,"count":2,"inner":7})", "invalid type: integer `7`, expected struct Inner"},
      {R"({"id":1,"count":2,"small":65536})", "invalid value: integer `65536`, expected u16"},
      {R"("x")", R"(invalid type: string "x", expected struct Sample)"},
      {R"(null)", "invalid type: null, expected struct Sample"},
  };
  for (const auto& c : cases) {
    auto [t, v] = errors_of<Sample>(c.text);
    EXPECT_EQ(t, c.error) << c.text;
    EXPECT_EQ(v, c.error) << c.text;
  }
}

TEST(JsonReader, DefaultsAndAbsence) {
  // The keys come in another order than the fields, and an explicit null for note reads the same
  // as leaving it out.
  auto s = from_text<Sample>(R"({"count":2,"id":1,"note":null})");
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(s->tags, std::vector<std::string>{});
  EXPECT_EQ(s->color, sample::Color::Blue);
  // The 7 comes from the description; the member's own initial value is 0.
  EXPECT_EQ(s->small, 7);
  EXPECT_FALSE(s->note);
  EXPECT_FALSE(s->inner);
}

TEST(JsonReader, TextOnlyRules) {
  struct Case {
    const char* text;
    const char* error;
  };
  // These are faults of the text itself, so only from_text is run. The values under "extra" show
  // that an unknown key's value is still checked for grammar while it is skipped. A repeated key
  // is an error even when both values are equal.
  const Case cases[] = {
      {R"({"id":1,"count":2,"id":1})", "duplicate field `id`"},
      {R"({"id":1,"count":2,"extra":[1,}})", "expected value"},
      {R"({"id":1,"count":2,"extra":tru})", "expected ident"},
      {R"({"id":1,"count":2} x)", "trailing characters"},
      {R"({"id":1,"count":2,})", "trailing comma"},
      {R"({"id":1,"count":2)", "EOF while parsing an object"},
      {"{\"id\":1,\"count\":2,\"note\":\"a\nb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string"},
      {R"({"id":01,"count":2})", "invalid number"},
  };
  for (const auto& c : cases) {
    auto r = from_text<Sample>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.error) << c.text;
  }
}

TEST(JsonReader, TextErrorsCarryPosition) {
  auto r = from_text<Sample>("{\n  \"id\": 1,\n  \"count\": \"x\"\n}");
  ASSERT_FALSE(r);
  // Positions count from 1, and the column is that of the value's last character: two spaces,
  // "count" in columns 3 to 9, the colon in 10, a space in 11, and "x" with its quotes in 12 to
  // 14.
  EXPECT_EQ(r.error().to_string(), R"(invalid type: string "x", expected u32 at line 3 column 14)");
  auto v = from_value<Sample>(Value::parse(R"({"id":1,"count":"x"})"));
  // The same fault read from a tree is reported without a position.
  EXPECT_EQ(v.error().to_string(), R"(invalid type: string "x", expected u32)");
}

TEST(JsonReader, ArrayFormBoundaries) {
  const std::string expected_len = ", expected struct Sample with 8 elements";
  struct Case {
    const char* text;
    std::string text_error;
    std::string value_error;
  };
  // Six elements are enough, because only flag and small follow and both have defaults. Five are
  // too few: inner is optional but has no default, and in the array form such a field needs its
  // place filled, with null if empty. A ninth element is refused on both paths, but only the tree
  // path reports the length.
  const Case cases[] = {
      {R"([1,2,null,[],"red",null,true,3])", "", ""},
      {R"([1,2,null,[],"red",null,true])", "", ""},  // the last has a default
      {R"([1,2,null,[],"red",null])", "", ""},
      {R"([1,2,null,[],"red"])", "invalid length 5" + expected_len, "invalid length 5" + expected_len},
      {R"([1,2])", "invalid length 2" + expected_len, "invalid length 2" + expected_len},
      {R"([1])", "invalid length 1" + expected_len, "invalid length 1" + expected_len},
      {R"([])", "invalid length 0" + expected_len, "invalid length 0" + expected_len},
      {R"([1,2,null,[],"red",null,true,3,4])", "trailing characters",
       "invalid length 9, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    auto [t, v] = errors_of<Sample>(c.text);
    EXPECT_EQ(t, c.text_error) << c.text;
    EXPECT_EQ(v, c.value_error) << c.text;
  }
  // The forms mix freely: the record and its inner record are arrays here, and the enumeration is
  // an object with a null value.
  auto s = from_text<Sample>(R"([5,6,"n",["a"],{"green_blue":null},[9,"l"]])");
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(s->small, 7);
  EXPECT_EQ(s->color, sample::Color::GreenBlue);
  EXPECT_EQ(s->inner, (sample::Inner{9, "l"}));
}

TEST(JsonReader, EnumerationForms) {
  struct Case {
    const char* text;
    std::string text_error;
    std::string value_error;
  };
  // A value may be given as its name or as an object with that name as key and null as value; any
  // other content, such as 1, is refused. For a bare number the two paths give different messages.
  const Case cases[] = {
      {R"({"single":"only","pair":"right"})", "", ""},
      {R"({"single":{"only":null},"pair":{"left":null}})", "", ""},
      {R"({"single":"x","pair":"left"})", "unknown variant `x`, expected `only`",
       "unknown variant `x`, expected `only`"},
      {R"({"single":"only","pair":"up"})", "unknown variant `up`, expected `left` or `right`",
       "unknown variant `up`, expected `left` or `right`"},
      {R"({"single":{"only":1},"pair":"left"})", "invalid type: integer `1`, expected unit",
       "invalid type: integer `1`, expected unit"},
      {R"({"single":3,"pair":"left"})", "expected value",
       "invalid type: integer `3`, expected string or map"},
  };
  for (const auto& c : cases) {
    auto [t, v] = errors_of<sample::Holder>(c.text);
    EXPECT_EQ(t, c.text_error) << c.text;
    EXPECT_EQ(v, c.value_error) << c.text;
  }
  auto many = from_text<Sample>(R"({"id":1,"count":2,"color":"Red"})");
  // Names are case-sensitive, and three or more are listed after "one of".
  EXPECT_EQ(many.error().message, "unknown variant `Red`, expected one of `red`, `green_blue`, `blue`");
}

TEST(JsonReader, NestingLimitIs127Levels) {
  // For example, nest(3) gives [[[]]], so the argument is exactly the depth of the innermost
  // array.
  auto nest = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  EXPECT_TRUE(json::parse_value(nest(127)));
  auto deep = json::parse_value(nest(128));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
  // The record itself is the first level.
  auto ok = from_text<Sample>(R"({"id":1,"count":2,"x":)" + nest(126) + "}");
  EXPECT_TRUE(ok) << ok.error().to_string();
  // Sample has no field "x", so this shows that the limit also holds inside a value that is being
  // skipped: 127 arrays within the record make 128 levels.
  auto bad = from_text<Sample>(R"({"id":1,"count":2,"x":)" + nest(127) + "}");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "recursion limit exceeded");
}

TEST(JsonReader, StringEscapesDecode) {
  auto v = from_text<std::string>(R"("a\u00e9\ud83d\ude00\n\/\"")");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, "a\xC3\xA9\xF0\x9F\x98\x80\n/\"");
  // Half of a surrogate pair stands for no character, so it is an error, as is an escape that JSON
  // does not define.
  EXPECT_FALSE(from_text<std::string>(R"("\ud83d")"));
  EXPECT_FALSE(from_text<std::string>(R"("\x")"));
}

TEST(JsonWriter, InMemoryValuesEscapeTheirKeys) {
  // Keys of a Value can be any text, unlike the fixed field names of a record, so they need the
  // same escaping as strings.
  EXPECT_EQ(json::to_string(Value::parse(R"({"a\"b":[1,-2,2.5,true,null,"x\n"]})")),
            R"({"a\"b":[1,-2,2.5,true,null,"x\n"]})");
}

// Randomised round trips: write, then read back on both paths.
TEST(JsonRoundTrip, RandomSamples) {
  // The fixed seed gives the same samples on each run, so a failure can be reproduced.
  std::mt19937_64 rng(42);
  auto text = [&] {
    // Each piece is valid UTF-8 by itself, so any joining of them is valid too. The modulus below
    // must match the number of pieces.
    static const char* pieces[] = {"a", "\xC3\xA9", "\"", "\\", "\n", "\x01", "\xE2\x80\xA8",
                                   "\xF0\x9F\x98\x80", " ", "/"};
    std::string s;
    for (int i = static_cast<int>(rng() % 6); i > 0; --i) s += pieces[rng() % 10];
    return s;
  };
  for (int i = 0; i < 200; ++i) {
    Sample s;
    // The cast uses all 64 bits, so negative ids turn up as well.
    s.id = static_cast<std::int64_t>(rng());
    s.count = static_cast<std::uint32_t>(rng());
    if (rng() % 2) s.note = text();
    for (int k = static_cast<int>(rng() % 3); k > 0; --k) s.tags.push_back(text());
    s.color = static_cast<sample::Color>(rng() % 3);
    if (rng() % 2) s.inner = sample::Inner{static_cast<std::int32_t>(rng()), std::nullopt};
    s.flag = rng() % 2;
    s.small = static_cast<std::uint16_t>(rng());
    const auto out = json::to_string(s);
    auto t = from_text<Sample>(out);
    ASSERT_TRUE(t) << out << ": " << t.error().to_string();
    EXPECT_EQ(*t, s);
    auto v = from_value<Sample>(Value::parse(out));
    ASSERT_TRUE(v) << out << ": " << v.error().message;
    EXPECT_EQ(*v, s);
  }
}

// The writer scans texts a word at a time: each byte that needs an escape is found at every
// offset and text length, the bytes a scan could take for one (UTF-8 bytes with the special
// bits, and those just above a special byte) pass through. Writing goes on after str(), and
// append_escaped adds to what the string holds.
TEST(JsonWriter, EscapesAreFoundAtEveryOffset) {
  const std::pair<char, std::string_view> escapes[] = {
      {'"', "\\\""}, {'\\', "\\\\"}, {'\n', "\\n"}, {'\0', "\\u0000"}, {'\x1f', "\\u001f"}, {'\x01', "\\u0001"}};
  // Several of these are a special byte with the top bit set: 0xa2 is the quote 0x22, 0xdc the
  // backslash 0x5c, and 0x9f the control byte 0x1f. Alone they are not valid UTF-8, so the test
  // also fixes that the writer copies such bytes without checking them.
  const char passes[] = {' ', '!', '#', ']', '\x7f', '\x80', '\xa2', '\xdc', '\x9f', '\xff', '\xa0'};
  // Lengths up to 27 give three runs of eight bytes and a tail of three, with the special byte
  // placed at each position in turn.
  for (std::size_t n = 1; n <= 27; ++n) {
    for (std::size_t k = 0; k < n; ++k) {
      std::string base(n, ' ');
      // Lowercase letters need no escape, so the byte put at k is the only one that can trigger
      // it.
      for (std::size_t i = 0; i < n; ++i) base[i] = static_cast<char>('a' + i % 26);
      for (const auto& [c, esc] : escapes) {
        std::string text = base;
        text[k] = c;
        const std::string want = "\"" + base.substr(0, k) + std::string(esc) + base.substr(k + 1) + "\"";
        EXPECT_EQ(json::to_string(text), want) << "length " << n << " at " << k;
        // A byte a borrow could mark right after the special one.
        for (char next : {' ', '#', ']'}) {
          if (k + 1 >= n) break;
          // In a scan that finds bytes by subtracting, a match borrows from the byte after it. The
          // '#' is one above the quote, ']' one above the backslash and the space one above the
          // last control byte, so a borrow could push each of them into a false match.
          std::string two = text;
          two[k + 1] = next;
          // Here k + 1 < n, so k + 2 is at most n, and substr at exactly the end gives an empty
          // string where a larger start would throw.
          EXPECT_EQ(json::to_string(two), "\"" + base.substr(0, k) + std::string(esc) + next + base.substr(k + 2) + "\"")
              << "length " << n << " at " << k;
        }
      }
      for (char c : passes) {
        std::string text = base;
        text[k] = c;
        EXPECT_EQ(json::to_string(text), "\"" + text + "\"") << "length " << n << " at " << k;
      }
    }
  }
  const std::string long_text = std::string(300, 'x') + "\"";
  const std::string long_json = "\"" + std::string(300, 'x') + "\\\"\"";
  json::Writer w;
  w.begin_array();
  w.string(long_text);
  // The array is still open, so the text so far has no closing bracket.
  EXPECT_EQ(w.str(), "[" + long_json);
  w.begin_object();  // writing on after a look at the text
  w.key_escaped("a\nb");
  w.integer(-1);
  w.end_object();
  w.end_array();
  // The comma before the object is put in by the writer itself, and looking at the text through
  // str() must not disturb that.
  EXPECT_EQ(w.take(), "[" + long_json + ",{\"a\\nb\":-1}]");
  std::string out = "prefix:";
  // The surrounding quotes are added as well, and each of the forty tabs grows to two characters.
  json::Writer::append_escaped(out, "q\"" + std::string(40, '\t'));
  std::string tabs;
  for (int i = 0; i < 40; ++i) tabs += "\\t";
  EXPECT_EQ(out, "prefix:\"q\\\"" + tabs + "\"");
}

// The writer's string form is the one Python's json.dumps(ensure_ascii=False, compact) writes.
TEST(JsonWriter, StringsMatchPythonJsonDumps) {
  // Without a working python3 the test is skipped and not failed.
  if (std::system("python3 -c 'import json' >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
  std::vector<std::string> strings;
  // Building each string by length keeps the zero byte, which a literal would take as its end.
  for (int c = 0; c < 0x80; ++c) strings.push_back(std::string(1, static_cast<char>(c)));
  strings.push_back("\xE2\x80\xA8\xE2\x80\xA9");  // U+2028, U+2029
  strings.push_back("\xF0\x9F\x98\x80 \xF0\x90\x8D\x88");  // non-BMP
  strings.push_back("caf\xC3\xA9 \xE4\xB8\xAD\xE6\x96\x87 \x7F");
  strings.push_back("</script>\\\"\b\f\n\r\t");
  const std::string dir = ::testing::TempDir();
  const std::string in = dir + "/json_dumps_in.txt", out = dir + "/json_dumps_out.txt";
  {
    // Strings travel as hex bytes, one per line, because they contain line breaks and zero bytes
    // themselves. The stream closes at the end of this block, which flushes the file before Python
    // opens it.
    std::ofstream f(in, std::ios::binary);
    for (const auto& s : strings) {
      for (unsigned char ch : s) f << std::hex << static_cast<int>(ch) << ' ';
      f << '\n';
    }
  }
  // The newline in the last write is unescaped twice: C++ turns four backslashes into two, and the
  // shell's double quotes turn two into one, leaving Python with b'\n'.
  const std::string cmd =
      "python3 -c \"import json,sys\n"
      "for line in open(sys.argv[1]):\n"
      "  s=bytes(int(h,16) for h in line.split()).decode('utf-8')\n"
      "  sys.stdout.buffer.write(json.dumps(s,ensure_ascii=False,separators=(',',':')).encode('utf-8')+b'\\\\n')\n"
      "\" " + in + " > " + out;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream f(out, std::ios::binary);
  std::string line;
  for (const auto& s : strings) {
    std::string expected;
    // Line breaks inside a string are escaped in the output, so one line holds exactly one result.
    ASSERT_TRUE(std::getline(f, expected));
    EXPECT_EQ(json::to_string(s), expected);
  }
}

}  // namespace
}  // namespace morvane::model
