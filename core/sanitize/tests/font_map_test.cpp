/*
 * Tests how FontMap rewrites CSS font family lists, so that a message's fonts are joined by
 * substitutes and a fallback tail for the platform. Two maps are used: builtin(), loaded without a
 * file, and full_map(), read from the front-end's fontmap.json; each is loaded once and shared by
 * the tests. Expected lists are put together by L() from font names and the tails defined near the
 * top. Further tests feed small JSON texts to parse, files to load, and whole declarations and
 * style sheets to the rewriter. The last group reads the front-end's own JSON tables and requires
 * the same results from this code.
 */
#include "morvane/sanitize/font_map.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "morvane/sanitize/display.hpp"

// Set by the build (morvane_build_paths in CMake).
extern const char FRONTEND_FONTS[];

namespace morvane::sanitize {
namespace {

using P = FontPlatform;
// Without a document language, the order of the CJK fonts comes from a family in the list that
// carries a language, or else from the map's default order.
const std::optional<std::string> kNoLang;

// Joins names as a rewritten list writes them: quoted, except those written with a leading '='.
std::string L(std::initializer_list<std::vector<std::string>> parts) {
  // For example, {{"Calibri"}, {"=sans-serif"}} gives "Calibri", sans-serif, with only the first
  // in quotes. Names are not escaped here, so an expected name holding a quote or a backslash has
  // to be written out by hand.
  std::string out;
  for (const auto& part : parts)
    for (const auto& n : part) {
      if (!out.empty()) out += ", ";
      out += n[0] == '=' ? n.substr(1) : "\"" + n + "\"";
    }
  return out;
}

// These are the tails of the front-end's map. The built-in windows tail is shorter (Segoe UI
// Emoji, Morvane Emoji), so tests of the built-in map spell theirs out instead of using kWin.
const std::vector<std::string> kWin{"Morvane Emoji Flags", "Segoe UI Emoji", "Segoe UI Symbol", "Morvane Emoji"};
const std::vector<std::string> kMac{"Apple Color Emoji", "Morvane Emoji"};
// The linux tail is a function because its CJK part changes order with the language, while the
// Noto fonts before it and the emoji font after it stay in place.
std::vector<std::string> linux_tail(std::vector<std::string> cjk) {
  std::vector<std::string> t{"Noto Sans", "Noto Sans Arabic", "Noto Sans Hebrew"};
  t.insert(t.end(), cjk.begin(), cjk.end());
  t.push_back("Morvane Emoji");
  return t;
}
const std::vector<std::string> kCjkDefault{"Morvane CJK SC", "Morvane CJK JP", "Morvane CJK KR", "Morvane CJK TC"};

// The front-end's map, read as the override file it is installed as.
const FontMap& full_map() {
  // The file is parsed once here just to see its error, because load would hide a broken file by
  // falling back to the built-in map, and the tests would then compare against the wrong map.
  static const FontMap m = [] {
    std::ifstream in(std::string(FRONTEND_FONTS) + "/fontmap.json", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto parsed = FontMap::parse(text);
    if (!parsed) {
      // ADD_FAILURE is used because the fatal GoogleTest macros return without a value, which this
      // lambda can't do. The built-in map is returned so that the other tests can still run; being
      // inside a static initialiser, the failure is reported once, in the first test that asks for
      // the map.
      ADD_FAILURE() << parsed.error();
      return FontMap::load(std::nullopt);
    }
    return FontMap::load(std::filesystem::path(FRONTEND_FONTS) / "fontmap.json");
  }();
  return m;
}
const FontMap& builtin() {
  static const FontMap m = FontMap::load(std::nullopt);
  return m;
}

struct ListCase {
  const char* name;
  P platform;
  std::optional<std::string> lang;
  std::string input;
  std::string expected;
};
void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

class FullMapLists : public ::testing::TestWithParam<ListCase> {};

TEST_P(FullMapLists, RewriteExactly) {
  const ListCase& c = GetParam();
  EXPECT_EQ(full_map().map_family_list(c.input, c.platform, c.lang), c.expected);
  // A rewritten list rewrites to itself.
  EXPECT_EQ(full_map().map_family_list(c.expected, c.platform, c.lang), c.expected);
}

// Mixes unquoted system names, a quoted name, a generic keyword and a name after the generic. The
// tail has to go before sans-serif, not at the end. On macos the last name is also the first tail
// entry, so it appears once, ahead of sans-serif; on linux it stays behind it.
const std::string kSystemStack =
    "-apple-system, BlinkMacSystemFont, 'Segoe UI', Roboto, Helvetica, Arial, sans-serif, 'Apple Color Emoji'";

// Names keep the case they were written in and come out quoted, while unquoted generics stay bare;
// a quoted "sans-serif" is an ordinary font name. Substitutes already in the list are skipped:
// arial brings Morvane Arial and Liberation Sans, so helvetica after it adds only itself. The same
// holds for the tail: in the yahei row Morvane CJK SC already leads the list, and the tail adds
// just the TC, JP and KR fonts, in an order that differs from the default.
INSTANTIATE_TEST_SUITE_P(
    Override, FullMapLists,
    ::testing::Values(
        ListCase{"windows calibri", P::windows, kNoLang, "Calibri, sans-serif",
                 L({{"Calibri", "Morvane Calibri", "Carlito"}, kWin, {"=sans-serif"}})},
        ListCase{"linux calibri", P::linux, kNoLang, "Calibri, sans-serif",
                 L({{"Morvane Calibri", "Carlito", "Calibri", "Morvane Arial"}, linux_tail(kCjkDefault), {"=sans-serif"}})},
        ListCase{"linux calibri quoted", P::linux, kNoLang, "\"Calibri\",sans-serif",
                 L({{"Morvane Calibri", "Carlito", "Calibri", "Morvane Arial"}, linux_tail(kCjkDefault), {"=sans-serif"}})},
        ListCase{"linux calibri ja", P::linux, "ja", "Calibri, sans-serif",
                 L({{"Morvane Calibri", "Carlito", "Calibri", "Morvane Arial"},
                    linux_tail({"Morvane CJK JP", "Morvane CJK SC", "Morvane CJK TC", "Morvane CJK KR"}),
                    {"=sans-serif"}})},
        ListCase{"windows arial helvetica", P::windows, kNoLang, "arial,helvetica,sans-serif",
                 L({{"arial", "Morvane Arial", "Liberation Sans", "helvetica"}, kWin, {"=sans-serif"}})},
        ListCase{"linux monospace", P::linux, kNoLang, "monospace",
                 L({{"Morvane Consolas"}, linux_tail(kCjkDefault), {"=monospace"}})},
        ListCase{"windows monospace", P::windows, kNoLang, "monospace", L({kWin, {"=monospace"}})},
        ListCase{"linux system stack", P::linux, kNoLang, kSystemStack,
                 L({{"Morvane Segoe UI", "=-apple-system", "=BlinkMacSystemFont", "Selawik", "Segoe UI",
                     "Morvane Arial", "Liberation Sans", "Roboto", "Helvetica", "Arial"},
                    linux_tail(kCjkDefault), {"=sans-serif", "Apple Color Emoji"}})},
        ListCase{"macos system stack", P::macos, kNoLang, kSystemStack,
                 L({{"=-apple-system", "=BlinkMacSystemFont", "Segoe UI", "Morvane Segoe UI", "Selawik", "Roboto",
                     "Morvane Arial", "Liberation Sans", "Helvetica", "Arial"},
                    kMac, {"=sans-serif"}})},
        ListCase{"linux yahei", P::linux, kNoLang, "'Microsoft YaHei', 微软雅黑, sans-serif",
                 L({{"Morvane CJK SC", "Microsoft YaHei", "微软雅黑", "Morvane Arial", "Noto Sans", "Noto Sans Arabic",
                     "Noto Sans Hebrew", "Morvane CJK TC", "Morvane CJK JP", "Morvane CJK KR", "Morvane Emoji",
                     "=sans-serif"}})},
        ListCase{"linux brand font", P::linux, kNoLang, "'My Brand Font', 'Open Sans', Arial",
                 L({{"My Brand Font", "Morvane Segoe UI", "Noto Sans", "Open Sans", "Morvane Arial", "Liberation Sans",
                     "Arial", "Noto Sans Arabic", "Noto Sans Hebrew"},
                    kCjkDefault, {"Morvane Emoji"}})},
        ListCase{"inherit", P::linux, kNoLang, "inherit", "inherit"},
        ListCase{"quoted generic is a name", P::windows, kNoLang, "\"sans-serif\", sans-serif",
                 L({{"sans-serif"}, kWin, {"=sans-serif"}})},
        ListCase{"wingdings windows", P::windows, kNoLang, "Wingdings", L({{"Wingdings"}, kWin})},
        ListCase{"wingdings macos", P::macos, kNoLang, "Wingdings", L({{"Wingdings"}, kMac})},
        ListCase{"courier extra blanks", P::windows, kNoLang, "  Courier   New ,monospace",
                 L({{"Courier New", "Morvane Courier New", "Liberation Mono"}, kWin, {"=monospace"}})}));

// The same input shows both placements: windows keeps Calibri first, linux puts its substitutes in
// front and also adds Morvane Arial for sans-serif. Georgia is not replaced on macos and simply
// gets the tail behind it.
TEST(FontMap, BuiltinWorkedResults) {
  const FontMap& m = builtin();
  EXPECT_EQ(m.map_family_list("Calibri, sans-serif", P::windows, kNoLang),
            L({{"Calibri", "Morvane Calibri", "Carlito", "Segoe UI Emoji", "Morvane Emoji", "=sans-serif"}}));
  EXPECT_EQ(m.map_family_list("Calibri, sans-serif", P::linux, kNoLang),
            L({{"Morvane Calibri", "Carlito", "Calibri", "Morvane Arial", "Noto Sans"}, kCjkDefault,
               {"Morvane Emoji", "=sans-serif"}}));
  EXPECT_EQ(m.map_family_list("'Segoe UI', Helvetica, Arial", P::windows, kNoLang),
            L({{"Segoe UI", "Morvane Segoe UI", "Selawik", "Helvetica", "Morvane Arial", "Liberation Sans", "Arial",
                "Segoe UI Emoji", "Morvane Emoji"}}));
  EXPECT_EQ(m.map_family_list("Georgia", P::macos, kNoLang), L({{"Georgia", "Apple Color Emoji", "Morvane Emoji"}}));
  // zh-TW selects zh-hant, which the built-in map lacks: the default order stands.
  EXPECT_EQ(m.map_family_list("serif", P::linux, "zh-TW"),
            L({{"Morvane Times New Roman", "Noto Sans"}, kCjkDefault, {"Morvane Emoji", "=serif"}}));
}

TEST(FontMap, ListEdgeCases) {
  const FontMap& m = builtin();
  // A CSS-wide keyword or a blank value is returned exactly as given, outer blanks and capitals
  // included. Adding fonts to inherit would turn it into an ordinary font list.
  for (std::string in : {"inherit", "", "   ", " Initial ", "revert-layer"})
    EXPECT_EQ(m.map_family_list(in, P::linux, kNoLang), in);
  EXPECT_EQ(m.map_family_list("'serif'", P::windows, kNoLang), L({{"serif", "Segoe UI Emoji", "Morvane Emoji"}}));
  // Empty entries between or after commas are dropped and leave no empty name in the result.
  EXPECT_EQ(m.map_family_list("Georgia,,Foo,", P::windows, kNoLang),
            L({{"Georgia", "Foo", "Segoe UI Emoji", "Morvane Emoji"}}));
  // The two system names are treated like generics here: the tail goes in front of them and they
  // stay unquoted, in the order given.
  EXPECT_EQ(m.map_family_list("BlinkMacSystemFont, -apple-system", P::windows, kNoLang),
            L({{"Segoe UI Emoji", "Morvane Emoji", "=BlinkMacSystemFont", "=-apple-system"}}));
  // Escapes are read and written anew: the apostrophe needs none inside double quotes, while the
  // double quote and the backslash get theirs back. The expected text is written out because L()
  // does not escape.
  EXPECT_EQ(m.map_family_list(R"('a\'b', "c\"d\\")", P::macos, kNoLang),
            "\"a'b\", \"c\\\"d\\\\\", \"Apple Color Emoji\", \"Morvane Emoji\"");
}

// The "@cjk" entry of the tail stands for the CJK list of the chosen language. Without a document
// language, Meiryo's own "ja" chooses J1 and J2. Its alias and base are both JP, which is written
// once.
TEST(FontMap, LanguageFromFamily) {
  auto m = FontMap::parse(R"({"placement":{"linux":"before"},"families":{"meiryo":{"alias":"JP","base":"JP","lang":"ja"}},
    "tail":{"linux":["@cjk"]},"cjk":{"default":["D"],"ja":["J1","J2"]}})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->map_family_list("Foo, Meiryo", P::linux, kNoLang), L({{"Foo", "JP", "Meiryo", "J1", "J2"}}));
  // A given language wins over the family's: ko has no list in this map, so the default D is used
  // and not Meiryo's ja. On the next line ja-JP finds the list kept under ja.
  EXPECT_EQ(m->map_family_list("Foo, Meiryo", P::linux, "ko"), L({{"Foo", "JP", "Meiryo", "D"}}));
  EXPECT_EQ(m->map_family_list("Foo, Meiryo", P::linux, "ja-JP"), L({{"Foo", "JP", "Meiryo", "J1", "J2"}}));
}

struct ParseCase {
  const char* name;
  std::string json;
  bool valid;
};
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }
class FontMapParse : public ::testing::TestWithParam<ParseCase> {};

// Has no outer braces, so that the cases can put further members or text around it. The generics
// and base_style members are left out, as both are optional.
const std::string kMinimal = R"("placement":{"linux":"before"},"families":{},"tail":{},"cjk":{})";

TEST_P(FontMapParse, AcceptsOrRejects) {
  auto m = FontMap::parse(GetParam().json);
  EXPECT_EQ(m.has_value(), GetParam().valid) << (m ? "" : m.error());
  // parse gets only text, yet its message has to begin with the file name, so that whoever reads
  // the error knows which file to look at.
  if (!m) {
    EXPECT_TRUE(m.error().starts_with("fontmap.json: ")) << m.error();
  }
}

// A map can be an object or an array whose members go by position; five entries are enough, a
// sixth holds the base style, and four are too few. A family may likewise be an array instead of
// an object with alias and base. Unknown members are accepted, but a repeated top-level member,
// text after the end, or a member of the wrong kind, such as a tail that is an array, rejects the
// whole map.
INSTANTIATE_TEST_SUITE_P(
    Table, FontMapParse,
    ::testing::Values(ParseCase{"empty object", "{}", false}, ParseCase{"minimal", "{" + kMinimal + "}", true},
                      ParseCase{"surrounding blanks", " \n{" + kMinimal + "}\n ", true},
                      ParseCase{"trailing text", "{" + kMinimal + "} x", false},
                      ParseCase{"duplicate member", "{" + kMinimal + R"(,"tail":{}})", false},
                      ParseCase{"unknown members", R"({"schema":1,"doc":"x",)" + kMinimal + "}", true},
                      ParseCase{"placement number", R"({"placement":{"linux":1},"families":{},"tail":{},"cjk":{}})", false},
                      ParseCase{"family without alias",
                                R"({"placement":{},"families":{"a":{"base":"b"}},"tail":{},"cjk":{}})", false},
                      ParseCase{"family as array", R"({"placement":{},"families":{"a":["A","B"]},"tail":{},"cjk":{}})", true},
                      ParseCase{"array form", R"([{"linux":"before"},{},{},{},{}])", true},
                      ParseCase{"array form with base style", R"([{},{},{},{},{},{"body":"X"}])", true},
                      ParseCase{"array form too short", R"([{},{},{},{}])", false},
                      ParseCase{"tail not an object", R"({"placement":{},"families":{},"tail":[],"cjk":{}})", false}));

// These values are skipped one by one and the map stays valid, whereas a number as a placement, in
// the table above, rejects it. "Before" with a capital does not count as before. A tail given as a
// string is empty, and within a tail array only the strings directly in it are kept, so the macos
// tail is A and B. A body that is a number leaves the default list in force.
TEST(FontMap, ShapesIgnoredMemberByMember) {
  auto m = FontMap::parse(R"({"placement":{"linux":"Before","windows":"before","windows":"after"},"families":{},
    "generics":{"serif":"x","mono":3},"tail":{"linux":"Noto","macos":["A",7,["N"],{"o":"O"},true,null,"B"]},"cjk":{"default":["C"]},
    "base_style":{"body":12,"pre":"Mono"}})");
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->places_before(P::linux));
  EXPECT_FALSE(m->places_before(P::windows));  // a key given twice keeps its last value
  EXPECT_TRUE(m->tail(P::linux).empty());
  EXPECT_EQ(m->tail(P::macos), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(m->body(), "Calibri, sans-serif");
  EXPECT_EQ(m->pre(), "Mono");
  ASSERT_NE(m->generic_target("serif"), nullptr);
  EXPECT_EQ(m->generic_target("mono"), nullptr);
}

TEST(FontMap, MinimalOverrideHasNoGenericsAndDefaultBases) {
  auto m = FontMap::parse(R"({"placement":{"linux":"before"},"families":{"Calibri":{"alias":"A","base":"B"},
    "arial":{"alias":"MA","base":"MA"}},"tail":{},"cjk":{}})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->body(), "Calibri, sans-serif");
  EXPECT_EQ(m->pre(), "Consolas, monospace");
  // Key "Calibri" is never found; no generic keyword is mapped.
  EXPECT_EQ(m->map_family_list("Calibri, sans-serif", P::linux, kNoLang), "\"Calibri\", sans-serif");
  // The lower-case key does match "Arial" as written in the list. Alias and base are the same
  // here, so MA appears once, in front of the name because linux is placed "before", and the empty
  // tail adds nothing.
  EXPECT_EQ(m->map_family_list("Arial", P::linux, kNoLang), "\"MA\", \"Arial\"");
}

TEST(FontMap, LoadFallsBackToBuiltinSilently) {
  // The process id in the directory name keeps test programs running at the same time from writing
  // over each other's files.
  auto dir = std::filesystem::temp_directory_path() / ("fontmap-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto write = [&](const char* name, std::string_view text) {
    // The stream is a temporary, so it is closed, and its text written out, at the end of this
    // statement, before load opens the file.
    std::ofstream(dir / name, std::ios::binary) << text;
    return dir / name;
  };
  std::string builtin_linux = builtin().map_family_list("Calibri", P::linux, kNoLang);
  // These are four ways to fail: no file, an object without the required members, a byte that is
  // not valid UTF-8, and a family without an alias. Each must give the built-in result, with no
  // error for the caller to handle.
  for (auto path : {dir / "missing.json", write("empty.json", "{}"), write("latin1.json", "{\"x\xE9\":1}"),
                    write("no-alias.json", R"({"placement":{},"families":{"a":{"base":"b"}},"tail":{},"cjk":{}})")}) {
    EXPECT_EQ(FontMap::load(path).map_family_list("Calibri", P::linux, kNoLang), builtin_linux) << path;
  }
  auto good = write("good.json", R"({"placement":{},"families":{"calibri":{"alias":"X","base":"Y"}},"tail":{},"cjk":{}})");
  // Proves that a usable file does take effect. Its placement is empty, so even on linux the
  // substitutes follow the named font, and the empty tail adds nothing after Y.
  EXPECT_EQ(FontMap::load(good).map_family_list("Calibri", P::linux, kNoLang), "\"Calibri\", \"X\", \"Y\"");
  // Reached even after a mismatch, because EXPECT_EQ, unlike ASSERT_EQ, lets the test go on.
  std::filesystem::remove_all(dir);
}

struct DeclCase {
  const char* name;
  std::string input;
  std::string expected;
};
void PrintTo(const DeclCase& c, std::ostream* os) { *os << c.name; }
class Declarations : public ::testing::TestWithParam<DeclCase> {};

const std::string kArialWin = L({{"Arial", "Morvane Arial", "Liberation Sans", "Segoe UI Emoji", "Morvane Emoji"}});

TEST_P(Declarations, RewriteOnWindows) {
  EXPECT_EQ(builtin().rewrite_declarations(GetParam().input, P::windows, kNoLang), GetParam().expected);
}

// The property name keeps its capitals but loses the blanks around the colon, and !important is
// put back behind the list. In a shorthand only the part after size and line height is rewritten;
// caption and inherit name no family and get no list. Property names must match as a whole, so
// x-font-family and myfont are left alone.
INSTANTIATE_TEST_SUITE_P(
    Table, Declarations,
    ::testing::Values(DeclCase{"important with capitals", "FONT-FAMILY : Arial !important",
                               "FONT-FAMILY:" + kArialWin + " !important"},
                      DeclCase{"shorthand", "font: 12px/1.5 Arial; color:red", "font:12px/1.5 " + kArialWin + "; color:red"},
                      DeclCase{"shorthand caption", "font: caption", "font:caption"},
                      DeclCase{"shorthand inherit", "font:inherit", "font:inherit"},
                      DeclCase{"other properties", "x-font-family: Arial; myfont: Arial", "x-font-family: Arial; myfont: Arial"},
                      DeclCase{"quoted names", "font-family:\"Arial\";", "font-family:" + kArialWin + ";"},
                      DeclCase{"in braces", "p{font-family:Arial}", "p{font-family:" + kArialWin + "}"},
                      DeclCase{"no declaration", "color:red", "color:red"}));

// Inside @font-face the font-family gives the name of the font being defined, so adding a list
// there would break the definition. The body rule in the same sheet is still rewritten.
TEST(FontMap, StyleSheetKeepsFontFaceRules) {
  std::string css = "@font-face{font-family:Calibri;src:local(x)} body{font-family:Calibri}";
  EXPECT_EQ(builtin().rewrite_css(css, P::windows, kNoLang),
            "@font-face{font-family:Calibri;src:local(x)} body{font-family:" +
                L({{"Calibri", "Morvane Calibri", "Carlito", "Segoe UI Emoji", "Morvane Emoji"}}) + "}");
}

// The base style is made from the map's body and pre lists, run through the same rewriting as a
// message's own lists. The morvane-plain class shares the rule for pre, which is how the block
// around a plain-text message gets its fixed-width font.
TEST(FontMap, BaseStyleOfEachPlatform) {
  EXPECT_EQ(full_map().base_style(P::windows, kNoLang),
            "<style>body{font-family:" + L({{"Calibri", "Morvane Calibri", "Carlito"}, kWin, {"=sans-serif"}}) +
                "} pre,code,kbd,samp,tt,.morvane-plain{font-family:" +
                L({{"Consolas", "Morvane Consolas", "Liberation Mono"}, kWin, {"=monospace"}}) + "}</style>");
  EXPECT_EQ(full_map().base_style(P::linux, kNoLang),
            "<style>body{font-family:" +
                L({{"Morvane Calibri", "Carlito", "Calibri", "Morvane Arial"}, linux_tail(kCjkDefault), {"=sans-serif"}}) +
                "} pre,code,kbd,samp,tt,.morvane-plain{font-family:" +
                L({{"Morvane Consolas", "Liberation Mono", "Consolas"}, linux_tail(kCjkDefault), {"=monospace"}}) +
                "}</style>");
}

nlohmann::json read_front_end(const char* name) {
  std::ifstream in(std::string(FRONTEND_FONTS) + "/" + name, std::ios::binary);
  // An unreadable or empty file makes parse throw, so the test fails instead of going on with no
  // cases.
  return nlohmann::json::parse(in);
}

// Any name other than windows and macos gives linux, which covers the "linux" entries without
// naming them.
P platform_of(const std::string& os) {
  if (os == "windows") return P::windows;
  if (os == "macos") return P::macos;
  return P::linux;
}

// The front-end ships the table of rewrites its fonts are built for; the core must produce
// every one of them from the front-end's own map, so the two cannot drift apart.
TEST(FrontEndFontMap, ReproducesEveryListCase) {
  auto cases = read_front_end("fontmap.tests.json");
  // Without this check an empty or absent table would let the loop below pass with nothing
  // compared. For an absent key, operator[] adds a null value, which counts as empty.
  ASSERT_FALSE(cases["lists"].empty());
  for (const auto& c : cases["lists"]) {
    std::optional<std::string> lang;
    // A null lang in the table means that no language is given and leaves the optional empty.
    if (c["lang"].is_string()) lang = c["lang"].get<std::string>();
    const auto input = c["input"].get<std::string>();
    EXPECT_EQ(full_map().map_family_list(input, platform_of(c["os"]), lang), c["output"].get<std::string>())
        << c["os"] << " " << lang.value_or("-") << " " << input;
  }
}

// In a whole message every font list is rewritten in place: style rules, style attributes with
// entities, face attributes and font shorthands (the display document drops @font-face itself).
TEST(FrontEndFontMap, ReproducesTheDocumentCasesInTheDisplayDocument) {
  auto cases = read_front_end("fontmap.tests.json");
  ASSERT_FALSE(cases["documents"].empty());
  for (const auto& c : cases["documents"]) {
    const FontPair fonts{full_map(), platform_of(c["os"])};
    const auto shown = sanitize_message_html(fonts, c["input"].get<std::string>(), DisplayOptions{}).html;
    // Compares line by line because the table's output is the whole message after font rewriting
    // only, while the shown page has also been sanitised and wrapped. Each line that concerns
    // fonts must occur in it unchanged.
    std::istringstream expected(c["output"].get<std::string>());
    int checked = 0;
    for (std::string line; std::getline(expected, line);) {
      if (line.find("font") == std::string::npos || line.starts_with("@font-face")) continue;
      ++checked;
      EXPECT_NE(shown.find(line), std::string::npos) << c["os"] << ": " << line;
    }
    // Guards the filter above: if it skipped nearly every line, the case would otherwise pass with
    // hardly anything checked.
    EXPECT_GE(checked, 5) << c["os"];
  }
}

// The mail base style sheets are made from these lists.
TEST(FrontEndFontMap, BaseStyleListsMatchTheMap) {
  auto base = read_front_end("base-style.json");
  // The body and pre lists are rewritten for each platform in the file, so a change to the map
  // without a matching change to base-style.json fails here.
  for (const auto& [os, lists] : base["platforms"].items()) {
    EXPECT_EQ(full_map().map_family_list(full_map().body(), platform_of(os), kNoLang), lists["body"].get<std::string>())
        << os;
    EXPECT_EQ(full_map().map_family_list(full_map().pre(), platform_of(os), kNoLang), lists["pre"].get<std::string>())
        << os;
  }
}

// For the families the built-in map knows, it rewrites as the front-end's map does.
TEST(FrontEndFontMap, BuiltinMapAgreesOnItsFamilies) {
  for (const auto* input : {"Calibri, sans-serif", "'Times New Roman', serif", "Consolas, monospace", "Verdana"})
    for (P p : {P::windows, P::macos}) {
      std::string full = full_map().map_family_list(input, p, kNoLang);
      std::string small = builtin().map_family_list(input, p, kNoLang);
      // The built-in tails are shorter: compare up to the first tail entry.
      auto cut = [&](const std::string& s) { return s.substr(0, s.find(p == P::windows ? "\"Morvane Emoji Flags\"" : "\"Apple")); };
      // The small map's windows tail starts with another font, hence its own cut point. What
      // follows the tail, such as sans-serif, is cut off as well. For Calibri on windows both
      // sides are left with "Calibri", "Morvane Calibri", "Carlito" and a trailing comma.
      auto cut_small = [&](const std::string& s) { return s.substr(0, s.find(p == P::windows ? "\"Segoe UI Emoji\"" : "\"Apple")); };
      EXPECT_EQ(cut(full), cut_small(small)) << input;
    }
}

TEST(FontMap, DocumentLanguage) {
  // A lang on the body is not returned, but it does keep the charset from deciding: the same
  // charset gives ja in the next case, where no element has a lang.
  EXPECT_EQ(detect_document_language("<html><body lang=\"en-GB\">x", "shift_jis"), std::nullopt);
  EXPECT_EQ(detect_document_language("<p>x</p>", "Shift_JIS"), "ja");
  EXPECT_EQ(detect_document_language("<p>x</p>", "GB2312"), "zh-hans");
  EXPECT_EQ(detect_document_language("<p>x</p>", "big5"), "zh-hant");
  EXPECT_EQ(detect_document_language("<p>x</p>", "ks_c_5601-1987"), "ko");
  // utf-8 serves any language and so says nothing about this one, unlike the charsets above, which
  // belong to Japanese, Chinese or Korean.
  EXPECT_EQ(detect_document_language("<p>x</p>", "utf-8"), std::nullopt);
  // Tag and attribute names match in any case, and the value is returned as written, with its
  // region; the map does its own matching from zh-TW to zh-hant.
  EXPECT_EQ(detect_document_language("<HTML LANG='zh-TW'>", std::nullopt), "zh-TW");
  // The tag name must be html as a whole, so htmlx does not count, and the lang of a paragraph is
  // not taken in its place.
  EXPECT_EQ(detect_document_language("<htmlx lang=de><p lang=fr>", std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace morvane::sanitize
