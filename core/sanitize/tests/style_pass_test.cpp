/*
 * Runs whole documents through sanitize_html and compares the text that comes back. The table
 * covers documents whose lower-case style elements are rewritten in place while the markup around
 * them stays byte for byte. The last test covers documents that go to the strict cleaner, whose
 * output holds no style element. Both pass the same small CSS hook, so a changed colour shows that
 * the hook ran.
 */
#include "style_pass.hpp"

#include <gtest/gtest.h>

namespace morvane::sanitize::detail {
namespace {

std::string upper_hook(std::string_view css) {
  std::string s(css);
  // The search resumes where the replacement begins, and the loop ends because "blue" holds no
  // "red". A match inside a longer word changes too.
  for (auto pos = s.find("red"); pos != std::string::npos; pos = s.find("red", pos)) s.replace(pos, 3, "blue");
  return s;
}

struct PassCase {
  const char* name;
  std::string input;
  std::string expected;
};
// googletest finds this overload by argument-dependent lookup and prints the case name instead of
// the raw bytes of the struct.
void PrintTo(const PassCase& c, std::ostream* os) { *os << c.name; }
class StylePass : public ::testing::TestWithParam<PassCase> {};

TEST_P(StylePass, RewritesStyleText) {
  UrlContext ctx;
  EXPECT_EQ(sanitize_html(GetParam().input, ctx, upper_hook), GetParam().expected);
}

// With no name generator the cases run under their index, so the printed parameter is what tells
// them apart. Refused CSS empties the element but keeps its tags, as "p{}<!-- x" does.
INSTANTIATE_TEST_SUITE_P(
    Table, StylePass,
    ::testing::Values(
        PassCase{"no style element is untouched", "<p onclick=x()>a<script>b</script>", "<p onclick=x()>a<script>b</script>"},
        PassCase{"upper-case style is untouched", "<STYLE>p{x:expression(1)}</STYLE>", "<STYLE>p{x:expression(1)}</STYLE>"},
        PassCase{"empty input", "", ""},
        PassCase{"plain rule through hook", "<p>a</p><style type=\"text/css\">p { color: red }</style>",
                 "<p>a</p><style type=\"text/css\">p { color: blue }</style>"},
        PassCase{"import dropped", "<style>@import url(x.css);p{}</style>", "<style>p{}</style>"},
        PassCase{"expression replaced", "<style>p{width:expression(alert(1))}</style>", "<style>p{width:none}</style>"},
        PassCase{"refused text emptied", "<style>p{}<!-- x</style><p>k</p>", "<style></style><p>k</p>"},
        PassCase{"two elements independently", "<style>a{color:red}</style><style>@import 'x';</style>",
                 "<style>a{color:blue}</style><style></style>"},
        PassCase{"empty style stays empty", "<style></style>", "<style></style>"},
        PassCase{"style in attribute is not an element", "<p title=\"<style>x</style>\">t</p><style>b{}</style>",
                 "<p title=\"<style>x</style>\">t</p><style>b{}</style>"},
        PassCase{"style inside comment untouched", "<!-- <style>x{</style> --><style>i{}</style>",
                 "<!-- <style>x{</style> --><style>i{}</style>"},
        PassCase{"comment closed by bang", "<!-- a --!><style>p{x:expression(1)}</style>", "<!-- a --!><style>p{x:none}</style>"},
        PassCase{"style inside script untouched", "<script>'<style>'</script><style>u{}</style>",
                 "<script>'<style>'</script><style>u{}</style>"},
        PassCase{"end tag in any case", "<style>p{x:expression(1)}</STYLE >", "<style>p{x:none}</STYLE >"}));

// Each of these cannot be followed safely, so the whole document goes to the strict cleaner.
TEST(StylePass, FallbackCleanerWhenTheRewriterFails) {
  UrlContext ctx;
  // Shows how much the cleaner takes away: attributes such as onclick go, script and svg go with
  // their content, article leaves its text "t", and the relative link keeps its element but loses
  // its href.
  std::string in =
      "<style>p{}</style><p style=\"color:red\" onclick=\"x\">a</p><script>s()</script><article>t</article>"
      "<a href=\"https://x.example/\" target=\"_blank\">l</a><a href=\"rel\">r</a><img src=\"cid:logo\">"
      "<svg><style>q{}</style></svg>";
  EXPECT_EQ(sanitize_html(in, ctx, upper_hook),
            "<p>a</p>t<a href=\"https://x.example/\" rel=\"noopener noreferrer\">l</a>"
            "<a rel=\"noopener noreferrer\">r</a><img src=\"cid:logo\">");
  // Each input ends inside something still open: a style element, a quoted attribute, a comment, a
  // textarea or plaintext. Only the absence of a style tag is checked, not the exact output.
  for (std::string broken : {"<style>p{}", "<style>p{}</style><p title=\"x", "<style>p{}</style><!-- x",
                             "<style>p{}</style><textarea>x", "<style>p{}</style><plaintext>x"}) {
    std::string out = sanitize_html(broken, ctx, upper_hook);
    EXPECT_EQ(out.find("<style"), std::string::npos) << broken << " -> " << out;
  }
}

}  // namespace
}  // namespace morvane::sanitize::detail
