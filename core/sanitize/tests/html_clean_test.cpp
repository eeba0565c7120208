// The cleaner parses its output a second time only where the parser might read it back as
// another tree: where it does not, the output is byte for byte what the second parse gives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hostile_samples.hpp"
#include "html_clean.hpp"

namespace morvane::sanitize::detail {
namespace {

CleanerConfig cleaner() {
  CleanerConfig c;
  c.tags = {"a", "abbr", "b", "blockquote", "br", "caption", "center", "code", "col", "colgroup", "dd", "div",
            "dl", "dt", "em", "font", "h1", "h2", "hr", "i", "img", "li", "ol", "p", "pre", "rp", "rt", "ruby",
            "s", "span", "strong", "style", "table", "tbody", "td", "tfoot", "th", "thead", "tr", "u", "ul", "wbr",
            "picture", "source", "section", "details", "summary"};
  c.clean_content_tags = {"script", "template", "iframe", "object", "title", "head", "textarea", "select", "form",
                          "svg", "math"};
  c.generic_attributes = {"style", "class", "id", "title"};
  c.tag_attributes = {{"a", {"href"}}, {"img", {"src", "alt"}}};
  c.url_schemes = {"https", "cid"};
  c.link_rel = "noopener";
  return c;
}

std::string random_tree(std::uint64_t& state) {
  // Favours input whose tree differs from its source: misnested a and b tags, cells without rows,
  // and characters that parsing alters. For example, &#13; puts a carriage return in the tree, but
  // a raw one written out would be read back as a newline.
  static const std::vector<std::string> pieces = {
      "<p>", "</p>", "<div>", "</div>", "<b>", "</b>", "<i>", "</i>", "<a href=\"https://x.example/\">", "</a>",
      "<li>", "</li>", "<ul>", "</ul>", "<ol>", "<dl>", "<dt>", "<dd>", "<table>", "</table>", "<tr>", "</tr>",
      "<td>", "</td>", "<th>", "<tbody>", "<thead>", "<caption>", "<colgroup>", "<col>", "<h1>", "</h1>", "<h2>",
      "<pre>", "</pre>", "\n", "<br>", "<hr>", "<img src=\"cid:x\">", "<wbr>", "<span title=\"t\">", "</span>",
      "<font>", "</font>", "<x>", "</x>", "<o:p>", "</o:p>", "<form>", "</form>", "<select>", "<button>",
      "</button>", "<ruby>", "<rt>", "<rp>", "</ruby>", "<style>p{}</style>", "<!-- c -->", "<blockquote>",
      "</blockquote>", "<center>", "<xmp>", "</xmp>", "<picture>", "<source>", "<section>", "<details>",
      "<summary>", "<strong>", "<em>", "<u>", "<s>", "<code>", "text", " ", "&amp;", "&nbsp;", "&#13;", "&lt;",
      "<svg><p>", "<math>", "<table><td>", "<p><table>", "<li><p>", "<a><div><a>", "<b><p>x</b>y",
      "&#1;", "&#x0B;", "&#x7F;", "&#128;", "&#x9F;", "&#xFDD0;", "&#xFFFE;", "&#x1FFFF;", "&#xD800;", "&#0;",
      "<span title=\"&#1;&#xFDD0;&#13;\">", "\x01", "\x7F", "\xEF\xBF\xBE", "\xC2\x80", "\xFF", "\r\n", "\r", "&#xFEFF;", "\xEF\xBB\xBF"};
  // A linear congruential generator whose unsigned overflow wraps by definition. The shift
  // discards the low bits, which repeat soonest. The state is the caller's, so each tree continues
  // the sequence.
  auto next = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state >> 33;
  };
  std::string s;
  for (std::uint64_t n = 1 + next() % 60; n > 0; --n) s += pieces[next() % pieces.size()];
  return s;
}

TEST(Cleaner, OneParseWhereTheSecondChangesNothing) {
  const CleanerConfig config = cleaner();
  CleanerConfig twice = config;
  twice.always_parse_twice = true;
  std::vector<std::string> inputs(kHostileMarkup.begin(), kHostileMarkup.end());
  std::uint64_t state = 99;
  for (int i = 0; i < 6000; ++i) inputs.push_back(random_tree(state));
  std::string deep;
  // Alternates span and div for 700 levels, more than the 512 that hostile_test.cpp accepts in a
  // body.
  for (int i = 0; i < 700; ++i) deep += i % 2 ? "<div>" : "<span>";
  inputs.push_back(deep + "x");
  for (const std::string& html : inputs) {
    // PrintToString escapes control bytes, keeping a failing input readable.
    ASSERT_EQ(clean_html(html, config), clean_html(html, twice)) << "input: " << testing::PrintToString(html);
  }
}

}  // namespace
}  // namespace morvane::sanitize::detail
