#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "morvane/shell/font_stacks.hpp"

namespace morvane::shell {
namespace {

// A stack shaped like the interface's: system families of other platforms, one that this
// "machine" has, the front-end's own faces, a quoted name that only looks like a keyword, and
// the generic families.
const std::vector<std::string> kStack = {
    "\"Segoe UI\"",        "-apple-system",     "BlinkMacSystemFont", "\"Morvane Segoe UI\"", "\"Cantarell\"",
    "\"noto sans\"",       "'Segoe UI Emoji'",  "\"sans-serif\"",     "system-ui",           "sans-serif"};
const std::vector<std::string> kFaces = {"Morvane Segoe UI", "Noto Sans"};
bool installed(const std::string& family) { return family == "Cantarell"; }

TEST(FontStacks, KeepsKeywordsOwnFacesAndInstalledFamiliesInOrder) {
  EXPECT_EQ(kept_entries(kStack, kFaces, installed),
            (std::vector<std::string>{"\"Morvane Segoe UI\"", "\"Cantarell\"", "\"noto sans\"", "system-ui",
                                      "sans-serif"}));
  // Where the machine has them, the other platforms' families stay where they were.
  EXPECT_EQ(kept_entries(kStack, kFaces, [](const std::string&) { return true; }), kStack);
}

TEST(FontStacks, EntriesNameTheirFamily) {
  struct Case {
    const char* entry;
    std::optional<std::string> family;
  };
  const Case cases[] = {
      {"\"Segoe UI\"", "Segoe UI"},         {"'Apple Color Emoji'", "Apple Color Emoji"},
      {"BlinkMacSystemFont", "BlinkMacSystemFont"}, {"\"sans-serif\"", "sans-serif"},
      {"\"a \\\"b\\\"\"", "a \"b\""},       {"sans-serif", std::nullopt},
      {"Monospace", std::nullopt},          {"system-ui", std::nullopt},
      {"-apple-system", "-apple-system"},   {"-webkit-body", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(entry_family(c.entry), c.family) << c.entry;
}

TEST(FontStacks, StyleGivesOnlyTheStacksThatLoseAFamily) {
  FontStacks stacks;
  stacks.stacks = {{"--font-ui", {"\"Segoe UI\"", "\"Morvane Segoe UI\"", "sans-serif"}},
                   {"--font-mono", {"\"Morvane Consolas\"", "monospace"}},
                   {"--font-emoji", {"\"Morvane Emoji Flags\"", "\"Apple Color Emoji\"", "\"Morvane Emoji\""}}};
  stacks.faces = {"Morvane Segoe UI", "Morvane Consolas", "Morvane Emoji Flags", "Morvane Emoji"};
  EXPECT_EQ(font_stacks_style(stacks, installed),
            ":root{--font-ui: \"Morvane Segoe UI\", sans-serif !important;"
            "--font-emoji: \"Morvane Emoji Flags\", \"Morvane Emoji\" !important;}");
  EXPECT_EQ(font_stacks_style(stacks, [](const std::string&) { return true; }), "");
}

TEST(FontStacks, ParsesTheFrontEndsFile) {
  auto stacks = parse_font_stacks(
      R"({"stacks":[["--font-ui",["\"Segoe UI\"","sans-serif"]],["--font-mono",["monospace"]]],"faces":["Noto Sans"]})");
  ASSERT_TRUE(stacks);
  ASSERT_EQ(stacks->stacks.size(), 2u);
  EXPECT_EQ(stacks->stacks[0].first, "--font-ui");
  EXPECT_EQ(stacks->stacks[0].second, (std::vector<std::string>{"\"Segoe UI\"", "sans-serif"}));
  EXPECT_EQ(stacks->faces, std::vector<std::string>{"Noto Sans"});
  for (const char* bad : {"", "[]", R"({"stacks":[["--font-ui","sans-serif"]],"faces":[]})", R"({"stacks":[]})"})
    EXPECT_FALSE(parse_font_stacks(bad)) << bad;
}

// A fontconfig configuration of one font file, with the aliases given.
struct Fontconfig {
  FcConfig* config = FcConfigCreate();
  explicit Fontconfig(const char* aliases) {
    const std::string xml = std::string("<?xml version=\"1.0\"?><fontconfig>") + aliases + "</fontconfig>";
    EXPECT_TRUE(FcConfigParseAndLoadFromMemory(config, reinterpret_cast<const FcChar8*>(xml.c_str()), FcTrue));
  }
  ~Fontconfig() { FcConfigDestroy(config); }
};

constexpr const char* kFontFile = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";  // fonts-dejavu-core

TEST(FontStacks, FontconfigHasAFamilyByNameOrByAStrongAlias) {
  if (!std::filesystem::exists(kFontFile)) GTEST_SKIP() << "no " << kFontFile;
  Fontconfig fc(
      "<alias binding=\"same\"><family>Segoe UI</family><accept><family>DejaVu Sans</family></accept></alias>"
      "<alias binding=\"same\"><family>Aptos</family><accept><family>Not Here Sans</family></accept></alias>"
      "<alias><family>Apple Color Emoji</family><prefer><family>DejaVu Sans</family></prefer></alias>");
  ASSERT_TRUE(FcConfigAppFontAddFile(fc.config, reinterpret_cast<const FcChar8*>(kFontFile)));
  struct Case {
    const char* family;
    bool has;
  };
  const Case cases[] = {
      {"DejaVu Sans", true},
      {"dejavusans", true},          // fontconfig ignores case and spaces
      {"Segoe UI", true},            // bound to a font that is there
      {"Aptos", false},              // bound to one that is not
      {"Apple Color Emoji", false},  // only a preference: WebKit takes no weak alias for the name
      {"BlinkMacSystemFont", false},
      {"DejaVu", false},
  };
  for (const Case& c : cases) EXPECT_EQ(fontconfig_has_family(fc.config, c.family), c.has) << c.family;
}

}  // namespace
}  // namespace morvane::shell
