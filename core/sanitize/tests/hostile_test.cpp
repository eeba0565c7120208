// Hostile mail: every output, parsed again as an HTML5 document, must be inert.
#include <gtest/gtest.h>
#include <gumbo.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "morvane/sanitize/css.hpp"
#include "morvane/sanitize/display.hpp"
#include "hostile_samples.hpp"

namespace morvane::sanitize {
namespace {

// Cleans hostile mail and judges the result by what a parser makes of it, not by comparing it with
// expected markup. display() runs the sanitizer, inspect() parses the returned document with Gumbo
// and lets Inspector walk the tree, and an empty list of findings means the document passed. The
// allow_remote flag given to display() and the remote_blocked_expected flag given to inspect() are
// opposites and have to change together. The fuzz tests also feed output back in and expect it
// unchanged apart from id prefixes. The built-in font map is loaded on first use and shared by
// reference between the cases.
const FontMap& builtin() {
  static const FontMap m = FontMap::load(std::nullopt);
  return m;
}

// Drops control characters, spaces and DEL and lowers the rest, so "Java", a tab and "Script:"
// come out as "javascript:". Word boundaries are lost too, so the result is good for matching
// only.
std::string squeeze_lower(std::string_view s) {
  std::string out;
  // The unsigned type matters: as a negative char, a UTF-8 byte above 0x7F would fail the
  // comparison with 32 and would be an invalid argument to tolower.
  for (unsigned char c : s)
    if (c > 32 && c != 0x7F) out += static_cast<char>(std::tolower(c));
  return out;
}

// A URL (or srcset candidate, or url() reference) that would fetch from the network.
bool loads_remote(std::string_view text) {
  std::string t = squeeze_lower(text);
  // The two slashes stand for a URL that takes its scheme from the page, which also goes to the
  // network.
  for (const char* start : {"http:", "https:", "//"})
    if (t.starts_with(start)) return true;
  for (const char* inner : {",http:", ",https:", ",//", "url(http", "url(\"http", "url(//", "url(\"//"})
    if (t.find(inner) != std::string::npos) return true;
  return false;
}

// Walks the re-parsed document and lists every finding.
struct Inspector {
  // Must stay the first member, because inspect() fills it by position. When false, only the
  // remote checks are skipped; script, element and href checks still run.
  bool remote_blocked_expected;
  std::vector<std::string> findings;
  // Totals for the whole tree, which inspect() compares with fixed numbers after the walk.
  int metas = 0, links = 0, styles_in_head = 0;

  void text_of_style(const GumboNode* n) {
    for (unsigned i = 0; i < n->v.element.children.length; ++i) {
      auto* c = static_cast<const GumboNode*>(n->v.element.children.data[i]);
      // The parser keeps the content of a style element as raw text, so the rules are found in
      // text children and no markup has to be followed here.
      if (c->type != GUMBO_NODE_TEXT) continue;
      std::string t = squeeze_lower(c->v.text.text);
      if (t.find("javascript:") != std::string::npos || t.find("expression(") != std::string::npos ||
          t.find("@import") != std::string::npos || t.find("</") != std::string::npos)
        findings.push_back("style text: " + std::string(c->v.text.text));
      if (remote_blocked_expected && t.find("url(\"http") != std::string::npos)
        findings.push_back("remote url in style element");
    }
  }

  // Recursive walk that starts at the html element. Once the head has been entered, in_head stays
  // true for everything below it.
  void visit(const GumboNode* n, bool in_head) {
    if (n->type != GUMBO_NODE_ELEMENT) return;
    const GumboElement& e = n->v.element;
    std::string tag = gumbo_normalized_tagname(e.tag);
    if (e.tag_namespace != GUMBO_NAMESPACE_HTML) findings.push_back("foreign element " + tag);
    for (const char* bad : {"script", "iframe", "object", "embed", "form", "input", "button", "base", "frame",
                            "frameset", "applet", "audio", "video", "textarea", "select", "template", "noscript"})
      if (tag == bad) findings.push_back("element " + tag);
    // Gumbo has no normalized name for a tag it does not know, so the bad-name list above cannot
    // match it. The name is cut from the source text instead, and picture is the one accepted.
    if (e.tag == GUMBO_TAG_UNKNOWN) {
      // A copy, because the next call narrows the piece in place from the whole tag to its name.
      // It points into the parsed string, which has to outlive the walk.
      GumboStringPiece piece = e.original_tag;
      gumbo_tag_from_original_text(&piece);
      if (std::string_view(piece.data, piece.length) != "picture") findings.push_back("unknown element");
    }
    if (tag == "meta") ++metas;
    if (tag == "link") ++links;
    if (tag == "style" && in_head) ++styles_in_head;
    if (tag == "style") text_of_style(n);
    for (unsigned i = 0; i < e.attributes.length; ++i) {
      auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
      std::string name = a->name;
      std::string value = squeeze_lower(a->value);
      // A prefix test, so any attribute starting with "on" is reported without a list of event
      // names.
      if (name.rfind("on", 0) == 0) findings.push_back("event attribute " + name);
      if (name == "http-equiv" && value != "content-security-policy") findings.push_back("meta " + value);
      // A link target is fetched on a click, not on display, so it is exempt from the remote check
      // but still subject to the scheme check below. The exemption for link and meta is balanced
      // by inspect(), which fixes how many there may be.
      bool is_link = (tag == "a" || tag == "area") && name == "href";
      bool own = tag == "link" || tag == "meta";
      static const std::vector<std::string> loading = {"src", "srcset", "background", "poster", "data", "action",
                                                       "formaction", "href", "lowsrc", "dynsrc", "codebase"};
      bool loads = std::find(loading.begin(), loading.end(), name) != loading.end();
      bool script_url = value.starts_with("javascript:") || value.starts_with("vbscript:") ||
                        value.find(",javascript:") != std::string::npos;  // a srcset candidate
      // Within a style value the URL sits inside a declaration, as in
      // background:url(javascript:...), so the search covers the whole value and not just its
      // start.
      if (name == "style")
        script_url = value.find("javascript:") != std::string::npos || value.find("vbscript:") != std::string::npos;
      if ((loads || name == "style") && script_url)
        findings.push_back("script url in " + name);
      // "style" is not in the loading list; it counts as a load only when the value holds a url(
      // reference.
      if (name == "style") loads = value.find("url(") != std::string::npos;
      if (loads && !is_link && !own && remote_blocked_expected && loads_remote(a->value))
        findings.push_back("remote load in " + tag + "@" + name + ": " + a->value);
      if (name == "style" && (value.find("expression(") != std::string::npos || value.find("behavior") != std::string::npos))
        findings.push_back("style attribute: " + std::string(a->value));
      // An allow-list: an empty or relative target is a finding as well, so href "x" is reported
      // as "href x".
      if (name == "href" && tag != "link" && !(value.starts_with("http://") || value.starts_with("https://") ||
                                               value.starts_with("mailto:") || value.starts_with("tel:")))
        findings.push_back("href " + value);
    }
    for (unsigned i = 0; i < e.children.length; ++i)
      visit(static_cast<const GumboNode*>(e.children.data[i]), in_head || e.tag == GUMBO_TAG_HEAD);
  }
};

// The nodes belong to the Gumbo output, so the walk has to finish before it is destroyed; the
// findings are string copies and survive. The three counts describe the document with no additions
// from the message: one more meta, link or head style, or one fewer, becomes a finding.
std::vector<std::string> inspect(const std::string& doc, bool remote_blocked_expected) {
  GumboOutput* out = gumbo_parse_with_options(&kGumboDefaultOptions, doc.data(), doc.size());
  Inspector in{remote_blocked_expected, {}};
  in.visit(out->root, false);
  gumbo_destroy_output(&kGumboDefaultOptions, out);
  if (in.metas != 3) in.findings.push_back("meta elements: " + std::to_string(in.metas));
  if (in.links != 1) in.findings.push_back("link elements: " + std::to_string(in.links));
  if (in.styles_in_head != 1) in.findings.push_back("style elements in head: " + std::to_string(in.styles_in_head));
  return in.findings;
}

DisplayDocument display(std::string_view html, bool allow_remote, bool resolve_cids = true) {
  DisplayOptions o;
  o.allow_remote = allow_remote;
  if (resolve_cids) o.cid_resolver = [](std::string_view id) -> std::optional<std::string> {
    if (id == "evil") return "https://evil.example/x";
    return "morvane://localhost/part/" + std::string(id);
  };
  return sanitize_message_html(FontPair{builtin(), FontPlatform::linux}, html, o);
}

class Hostile : public ::testing::TestWithParam<const char*> {};

TEST_P(Hostile, OutputIsInert) {
  DisplayDocument d = display(GetParam(), false);
  EXPECT_EQ(inspect(d.html, true), std::vector<std::string>{}) << d.html;
  DisplayDocument remote = display(GetParam(), true);
  EXPECT_EQ(inspect(remote.html, false), std::vector<std::string>{}) << remote.html;
}

INSTANTIATE_TEST_SUITE_P(Table, Hostile, ::testing::ValuesIn(kHostileMarkup));

// Random markup and style text built from hostile pieces: no crash, the output is inert, and
// cleaning it again changes nothing.
std::string random_markup(std::mt19937& rng) {
  const auto& pieces = kMarkupPieces;
  // Both bounds are inclusive, hence size() - 1. The length is drawn once, when the loop starts,
  // giving 1 to 40 pieces.
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1), len(1, 40);
  std::string s;
  for (std::size_t i = 0, n = len(rng); i < n; ++i) s += pieces[pick(rng)];
  return s;
}

std::string random_css(std::mt19937& rng) {
  // Split tokens and escapes are meant to meet: "u\72l(" reads as "url(" in CSS, since 72 is the
  // hex code of r, and "1.5" followed by "e3" becomes a single number.
  static const std::vector<std::string> pieces = {
      "a", "{", "}", "(", ")", "[", "]", ":", ";", ",", " ", "\"", "'", "\\", "\\3c ", "<", "!--", "-->", "/*", "*/",
      "url(", "https://x.example/a", "data:image/png;base64,AA", "expression(", "rgb(", "calc(", "image-set(",
      "@import ", "@media ", "@font-face", "behavior", "javascript:", "12px", "1.5", "e3", "#f00", "%", "\n",
      "font-family:", "Arial", "var(", "--x", "-", "+", ".", "u\\72l(", "\xC2\x85", "\x00", "src("};
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1), len(1, 30);
  std::string s;
  for (std::size_t i = 0, n = len(rng); i < n; ++i) s += pieces[pick(rng)];
  return s;
}

// Needs a document with a plain body start tag and an end tag. The 6 is the length of the start
// tag; taking the last end tag keeps all that lies before it.
std::string body_of(const std::string& doc) {
  auto b = doc.find("<body>");
  auto e = doc.rfind("</body>");
  return doc.substr(b + 6, e - b - 6);
}

TEST(Fuzz, RandomCssIsAFixedPoint) {
  std::mt19937 rng(20261215);
  for (int i = 0; i < 3000; ++i) {
    std::string css = random_css(rng);
    UrlContext ctx;
    ctx.allow_remote = i % 2;
    auto once = sanitize_css(css, ctx);
    if (!once) continue;
    auto twice = sanitize_css(*once, ctx);
    // Compares optionals, so a second pass that returns nothing for text the first pass accepted
    // fails as well.
    ASSERT_EQ(twice, once) << "input: " << css;
  }
}

TEST(Fuzz, RandomMarkupIsInertAndAFixedPoint) {
  std::mt19937 rng(4242);
  for (int i = 0; i < 1500; ++i) {
    std::string html = random_markup(rng);
    // Remote loading is on for iterations 0, 3, 6 and so on, and inspect() receives the inverse.
    bool remote = i % 3 == 0;
    DisplayDocument once = display(html, remote);
    ASSERT_EQ(inspect(once.html, !remote), std::vector<std::string>{}) << "input: " << html;
    // A resolved content id becomes a local URL, which a message may not name itself: the
    // fixed point is checked on output made without a resolver.
    std::string body = body_of(display(html, remote, false).html);
    std::string again = body_of(display(body, remote, false).html);
    // Kept ids gain their prefix on every pass by design; nothing else may change.
    for (std::size_t p = again.find(" id=\"m-m-"); p != std::string::npos; p = again.find(" id=\"m-m-", p))
      again.erase(p + 5, 2);
    // With id "a" the first pass gives "m-a" and the second "m-m-a". The loop above skips the five
    // characters of the attribute opening and erases one "m-", so equal ids meet here.
    ASSERT_EQ(again, body) << "input: " << html;
  }
}

// The HTML5 parser's time grows with the square of the nesting depth: deep nesting is capped
// as browsers cap it, and the text stays.
TEST(Hostile, DeepNestingIsCapped) {
  for (const char* tag : {"div", "b", "blockquote"}) {
    std::string html;
    for (int i = 0; i < 100000; ++i) html += std::string("<") + tag + ">";
    html += "deep text";
    std::string body = body_of(display(html, false).html);
    EXPECT_NE(body.find("deep text"), std::string::npos) << tag;
    std::size_t depth = 0, max_depth = 0;
    // Counts tags in the text without parsing: a bracket followed by a slash closes a level, any
    // other opens one. Two nested divs reach depth 2. This holds because the input has no void
    // elements, which would open a level and never close it.
    for (std::size_t p = body.find('<'); p != std::string::npos; p = body.find('<', p + 1)) {
      if (body[p + 1] == '/')
        --depth;
      else
        max_depth = std::max(max_depth, ++depth);
    }
    EXPECT_LE(max_depth, 512u) << tag;
  }
}

}  // namespace
}  // namespace morvane::sanitize
