// Hostile mail: every output, parsed again as an HTML5 document, must be inert.
#include <gtest/gtest.h>
#include <gumbo.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "morvane/sanitize/css.hpp"
#include "morvane/sanitize/display.hpp"

namespace morvane::sanitize {
namespace {

const FontMap& builtin() {
  static const FontMap m = FontMap::load(std::nullopt);
  return m;
}

std::string squeeze_lower(std::string_view s) {
  std::string out;
  for (unsigned char c : s)
    if (c > 32 && c != 0x7F) out += static_cast<char>(std::tolower(c));
  return out;
}

// A URL (or srcset candidate, or url() reference) that would fetch from the network.
bool loads_remote(std::string_view text) {
  std::string t = squeeze_lower(text);
  for (const char* start : {"http:", "https:", "//"})
    if (t.starts_with(start)) return true;
  for (const char* inner : {",http:", ",https:", ",//", "url(http", "url(\"http", "url(//", "url(\"//"})
    if (t.find(inner) != std::string::npos) return true;
  return false;
}

// Walks the re-parsed document and lists every finding.
struct Inspector {
  bool remote_blocked_expected;
  std::vector<std::string> findings;
  int metas = 0, links = 0, styles_in_head = 0;

  void text_of_style(const GumboNode* n) {
    for (unsigned i = 0; i < n->v.element.children.length; ++i) {
      auto* c = static_cast<const GumboNode*>(n->v.element.children.data[i]);
      if (c->type != GUMBO_NODE_TEXT) continue;
      std::string t = squeeze_lower(c->v.text.text);
      if (t.find("javascript:") != std::string::npos || t.find("expression(") != std::string::npos ||
          t.find("@import") != std::string::npos || t.find("</") != std::string::npos)
        findings.push_back("style text: " + std::string(c->v.text.text));
      if (remote_blocked_expected && t.find("url(\"http") != std::string::npos)
        findings.push_back("remote url in style element");
    }
  }

  void visit(const GumboNode* n, bool in_head) {
    if (n->type != GUMBO_NODE_ELEMENT) return;
    const GumboElement& e = n->v.element;
    std::string tag = gumbo_normalized_tagname(e.tag);
    if (e.tag_namespace != GUMBO_NAMESPACE_HTML) findings.push_back("foreign element " + tag);
    for (const char* bad : {"script", "iframe", "object", "embed", "form", "input", "button", "base", "frame",
                            "frameset", "applet", "audio", "video", "textarea", "select", "template", "noscript"})
      if (tag == bad) findings.push_back("element " + tag);
    if (e.tag == GUMBO_TAG_UNKNOWN) {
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
      if (name.rfind("on", 0) == 0) findings.push_back("event attribute " + name);
      if (name == "http-equiv" && value != "content-security-policy") findings.push_back("meta " + value);
      bool is_link = (tag == "a" || tag == "area") && name == "href";
      bool own = tag == "link" || tag == "meta";
      static const std::vector<std::string> loading = {"src", "srcset", "background", "poster", "data", "action",
                                                       "formaction", "href", "lowsrc", "dynsrc", "codebase"};
      bool loads = std::find(loading.begin(), loading.end(), name) != loading.end();
      bool script_url = value.starts_with("javascript:") || value.starts_with("vbscript:") ||
                        value.find(",javascript:") != std::string::npos;  // a srcset candidate
      if (name == "style")
        script_url = value.find("javascript:") != std::string::npos || value.find("vbscript:") != std::string::npos;
      if ((loads || name == "style") && script_url)
        findings.push_back("script url in " + name);
      if (name == "style") loads = value.find("url(") != std::string::npos;
      if (loads && !is_link && !own && remote_blocked_expected && loads_remote(a->value))
        findings.push_back("remote load in " + tag + "@" + name + ": " + a->value);
      if (name == "style" && (value.find("expression(") != std::string::npos || value.find("behavior") != std::string::npos))
        findings.push_back("style attribute: " + std::string(a->value));
      if (name == "href" && tag != "link" && !(value.starts_with("http://") || value.starts_with("https://") ||
                                               value.starts_with("mailto:") || value.starts_with("tel:")))
        findings.push_back("href " + value);
    }
    for (unsigned i = 0; i < e.children.length; ++i)
      visit(static_cast<const GumboNode*>(e.children.data[i]), in_head || e.tag == GUMBO_TAG_HEAD);
  }
};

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

INSTANTIATE_TEST_SUITE_P(
    Table, Hostile,
    ::testing::Values(
        "<script>alert(1)</script>", "<SCRIPT SRC=//evil.example/x.js></SCRIPT>", "<scr<script>ipt>alert(1)</script>",
        "<img src=x onerror=alert(1)>", "<IMG SRC=x ONERROR=alert(1)>", "<img src=x OnErRoR=alert(1)>",
        "<body onload=alert(1)>", "<div onmouseover\n=alert(1)>x</div>", "<p/onclick=alert(1)>x</p>",
        "<a href=\"javascript:alert(1)\">x</a>", "<a href=\"JaVaScRiPt:alert(1)\">x</a>",
        "<a href=\"java&#x09;script:alert(1)\">x</a>", "<a href=\"&#106;avascript:alert(1)\">x</a>",
        "<a href=\" javascript:alert(1)\">x</a>", "<a href=\"vbscript:x\">x</a>",
        "<a href=\"data:text/html;base64,PHNjcmlwdD4=\">x</a>", "<img src=\"javascript:alert(1)\">",
        "<img src=\"data:text/html,<script>alert(1)</script>\">", "<img src=\"data:image/svg+xml;base64,PHN2Zz4=\">",
        "<img srcset=\"https://evil.example/a.png 1x, javascript:alert(1) 2x\">",
        "<img srcset=\"https://evil.example/a.png 1x\">", "<picture><source srcset=\"https://evil.example/a\"></picture>",
        "<img src=\"https://evil.example/a.png\">", "<img src=\"//evil.example/a.png\">",
        "<table background=\"https://evil.example/a.png\"><tr><td background=\"http://e.example/b\">x</td></tr></table>",
        "<div style=\"background:url(https://evil.example/a.png)\">x</div>",
        "<div style=\"background:url(javascript:alert(1))\">x</div>", "<div style=\"width:expression(alert(1))\">x</div>",
        "<div style=\"behavior:url(x.htc)\">x</div>", "<div style=\"-moz-binding:url(x.xml#x)\">x</div>",
        "<div style=\"background:url(&quot;https://evil.example/a&quot;)\">x</div>",
        "<div style=\"background:u\\rl(https://evil.example/a)\">x</div>",
        "<div style=\"background-image:image-set('https://evil.example/a' 1x)\">x</div>",
        "<style>@import 'https://evil.example/x.css';</style>", "<style>@import url(https://evil.example/x.css)</style>",
        "<style>body{background:url(https://evil.example/a)}</style>",
        "<style>@font-face{font-family:x;src:url(https://evil.example/f.woff)}</style>",
        "<style>p{}</style><script>alert(1)</script>", "<style></style><img src=x onerror=alert(1)>",
        "<style>a{x:'</style><script>alert(1)</script>'}</style>", "<style><!--</style><script>alert(1)</script>-->",
        "<style>*{x:expression(alert(1))}</style>", "<style>\\3c /style><script>alert(1)</script></style>",
        "<svg><script>alert(1)</script></svg>", "<svg onload=alert(1)><a xlink:href=\"javascript:alert(1)\">x</a></svg>",
        "<svg><style><img src=x onerror=alert(1)></style></svg>", "<math><mi><style><img src=x onerror=alert(1)>",
        "<math><mtext><table><mglyph><style><img src=x onerror=alert(1)>",
        "<svg></p><style><a id=\"</style><img src=1 onerror=alert(1)>\">",
        "<noscript><p title=\"</noscript><img src=x onerror=alert(1)>\"></noscript>",
        "<!-- <img src=x onerror=alert(1)> -->", "<!--> <img src=x onerror=alert(1)> -->", "<!-- unclosed <img src=x onerror=alert(1)>",
        "<![CDATA[<img src=x onerror=alert(1)>]]>", "<table><svg><title><![CDATA[a]]>&",
        "<svg><![CDATA[</svg><img src=x onerror=alert(1)>]]>", "<?xml version=\"1.0\"?><img src=x onerror=alert(1)>",
        "<form action=\"https://evil.example/\"><form><input name=x></form></form>", "<form><button formaction=javascript:alert(1)>x",
        "<meta http-equiv=\"refresh\" content=\"0;url=https://evil.example/\">", "<base href=\"https://evil.example/\"><a href=x>y</a>",
        "<link rel=stylesheet href=https://evil.example/x.css>", "<iframe src=https://evil.example/></iframe>",
        "<iframe srcdoc=\"<script>alert(1)</script>\">", "<object data=https://evil.example/x></object>",
        "<embed src=https://evil.example/x>", "<video poster=https://evil.example/p.png></video>",
        "<audio src=https://evil.example/a.mp3>", "<template><script>alert(1)</script></template>",
        "<textarea><script>alert(1)</script></textarea>", "<title><script>alert(1)</script></title>",
        "<xmp><script>alert(1)</script></xmp>", "<plaintext><script>alert(1)</script>",
        "<a href=\"https://x.example/\" title=\"\"><img src=x onerror=alert(1)>\">x</a>",
        "<font face=\"Wingdings\" title=\"><img src=x onerror=alert(1)>\">J</font>",
        "<span style=\"font-family:Symbol\" title='\"><script>alert(1)</script>'>\xC2\xB3</span>",
        "<span style=\"font-family:Wingdings\" title=\"a>J<img src=x onerror=alert(1)>\">J</span>",
        "<img src=\"cid:evil\">", "<div id=\"x\" class=\"y\" lang=\"en\"><b><i>unclosed", "<p>a<p>b<li>c<table><td>d",
        "<table><tr><td><style>p{}</style><script>alert(1)</script></td></tr></table>",
        "<a href=\"http://evil.example/\" target=\"_self\" rel=\"opener\">x</a>", "<img src=x:alert(1) onerror=eval(src)>",
        "<div style=\"x:&#x27;&#x3c;/style&#x3e;\">x</div>", "\x00<script>alert(1)</script>"));

// Random markup and style text built from hostile pieces: no crash, the output is inert, and
// cleaning it again changes nothing.
std::string random_markup(std::mt19937& rng) {
  static const std::vector<std::string> pieces = {
      "<p>", "</p>", "<div style=\"", "\">", "<a href=\"", "https://x.example/a", "javascript:alert(1)", "<img src=\"",
      "cid:a", "data:image/png;base64,AA", "<style>", "</style>", "<script>", "</script>", "<svg>", "</svg>", "<math>",
      "<!--", "-->", "<![CDATA[", "]]>", "<table>", "<tr>", "<td>", "</table>", "<li>", "<ul>", "<menu>", "<form>",
      "<font face=\"", "Wingdings", "Calibri", "Symbol", "J", "\xC3\xBC", "<span style=\"font-family:", "\"", "'", "<",
      ">", "&", "&amp;", "&quot;", "&lt;", " ", "\n", "text", "onclick=alert(1) ", "<blink>", "</blink>", "<pre>",
      "<textarea>", "<title>", "<noscript>", "url(", ")", "expression(", "@import ", "color:red;", "font:12px Arial;",
      "\\", "/", "=", "<b>", "</b>", "<select>", "<option>", "<template>", "<object>", "<xmp>", "<plaintext>",
      "<base href=", "<meta http-equiv=refresh content=0>", "<source srcset=\"", " 1x, ", "\xC2\xA0", "<br/>",
      "<area href=", "<map>", "<details>", "<summary>", "id=a ", "<h1>", "<q>", "</q>", "\x01", "<input>", "<button>",
      "<article>", "<frameset>", "<iframe>", "<col>", "<colgroup>", "<caption>", "<dl><dt>", "<dd>", "<ruby><rt>"};
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1), len(1, 40);
  std::string s;
  for (std::size_t i = 0, n = len(rng); i < n; ++i) s += pieces[pick(rng)];
  return s;
}

std::string random_css(std::mt19937& rng) {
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
    ASSERT_EQ(twice, once) << "input: " << css;
  }
}

TEST(Fuzz, RandomMarkupIsInertAndAFixedPoint) {
  std::mt19937 rng(4242);
  for (int i = 0; i < 1500; ++i) {
    std::string html = random_markup(rng);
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
