/*
 * Tests how a message body becomes the document shown to the reader, mostly by comparing exact
 * output text. Most HTML cases go through run(), which calls sanitize_message_html with the
 * built-in font map for linux; document() spells out the expected page around a body, and
 * body_of() cuts the body out where the page around it does not matter. The callback tests call
 * the URL, srcset and symbol-font functions directly, with their own ContentIdMap and UrlContext.
 * The rest checks the plain-text page and the font rewriting of one whole message, the latter
 * under both the built-in map and the front-end's override file.
 */
#include "morvane/sanitize/display.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

// Set by the build (morvane_build_paths in CMake).
extern const char FRONTEND_FONTS[];

namespace morvane::sanitize {
namespace {

// The map is a function-local static, so it is loaded on the first call. That matters because
// kLinux below is initialised from it before main runs, and because the tests then share one
// instance. Passing nullopt to load means that there is no override file.
const FontMap& builtin() {
  static const FontMap m = FontMap::load(std::nullopt);
  return m;
}
// Most cases pin linux, the platform this program runs on.
const FontPair kLinux{builtin(), FontPlatform::linux};

// Searches for the first opening tag and the last closing tag, so a closing tag inside the body
// would not cut the result short. The 6 is the length of "<body>". Both tags must be present,
// since the positions are used without a check.
std::string body_of(const std::string& doc) {
  auto b = doc.find("<body>");
  auto e = doc.rfind("</body>");
  return doc.substr(b + 6, e - b - 6);
}

// The defaults give the strict case: remote content blocked and an empty std::function as the
// resolver. A test that passes only the HTML therefore checks what a reader sees before allowing
// remote content.
DisplayDocument run(std::string_view html, bool allow_remote = false,
                    std::function<std::optional<std::string>(std::string_view)> resolver = {}) {
  DisplayOptions o;
  o.allow_remote = allow_remote;
  o.cid_resolver = std::move(resolver);
  return sanitize_message_html(kLinux, html, o);
}

// The two policies differ only in the https: and http: sources added for images, styles, fonts and
// media. Scripts fall under default-src 'none' in both, and form-action and base-uri stay 'none',
// so allowing remote content opens nothing else.
const std::string kPolicyBlocked =
    "default-src 'none'; img-src morvane: data:; style-src 'unsafe-inline' morvane:; "
    "font-src morvane: data:; media-src morvane:; form-action 'none'; base-uri 'none'";
const std::string kPolicyRemote =
    "default-src 'none'; img-src morvane: data: https: http:; style-src 'unsafe-inline' "
    "morvane: https: http:; font-src morvane: data: https: http:; "
    "media-src morvane: https: http:; form-action 'none'; base-uri 'none'";

// Builds the expected page by hand, so that a change in the order or spelling of the head shows up
// as a failure. lang_attr goes directly after "<html" and has to bring its own leading blank. The
// base style is taken from the map itself, so its content is not checked here but in the font map
// tests.
std::string document(const std::string& lang_attr, const std::string& policy, const std::string& body) {
  return "<!DOCTYPE html><html" + lang_attr +
         "><head><meta charset=\"utf-8\"><meta http-equiv=\"Content-Security-Policy\" content=\"" + policy +
         "\"><meta name=\"referrer\" content=\"no-referrer\"><link rel=\"stylesheet\" "
         "href=\"morvane://localhost/fonts/morvane-fonts.css\">" +
         builtin().base_style(FontPlatform::linux, std::nullopt) + "</head><body>" + body + "</body></html>";
}

// Calls the wrapper directly, without the sanitiser, so a failure here points at the page around
// the body and not at the cleaning of the body.
TEST(DisplayDocument, BothPoliciesByteExact) {
  EXPECT_EQ(wrap_display_document(builtin(), FontPlatform::linux, "<p>x</p>", std::nullopt, false),
            document("", kPolicyBlocked, "<p>x</p>"));
  EXPECT_EQ(wrap_display_document(builtin(), FontPlatform::linux, "<p>x</p>", std::nullopt, true),
            document("", kPolicyRemote, "<p>x</p>"));
}

TEST(DisplayDocument, LanguageLosesDoubleQuotes) {
  // The quotes are dropped, not escaped: d"e" becomes de. A quote left in the value would end the
  // lang attribute early.
  std::string doc = wrap_display_document(builtin(), FontPlatform::linux, "", std::string("d\"e\""), false);
  EXPECT_TRUE(doc.starts_with("<!DOCTYPE html><html lang=\"de\"><head>")) << doc;
}

// Blocking takes away only the src and leaves an empty <img>, while the flag tells the caller that
// something was held back. With remote content allowed the URL comes through unchanged, and the
// policy has to switch with it, or the browser engine would still refuse the image.
TEST(DisplayDocument, RemoteImageBlockedOrAllowed) {
  const char* html = "<img src=\"https://tracker.example/p.gif\">";
  DisplayDocument blocked = run(html, false);
  EXPECT_TRUE(blocked.remote_blocked);
  EXPECT_EQ(blocked.html, document("", kPolicyBlocked, "<img>"));
  DisplayDocument allowed = run(html, true);
  EXPECT_FALSE(allowed.remote_blocked);
  EXPECT_EQ(allowed.html, document("", kPolicyRemote, "<img src=\"https://tracker.example/p.gif\">"));
}

// Remote references that are removed with their rule, function, element or attribute still
// count as blocked, so the reader offers to show remote content; links and local or relative
// references do not.
TEST(DisplayDocument, EveryRemovedRemoteReferenceIsCounted) {
  // The field blocked is the flag expected while remote content is off; the run with remote
  // content on expects false for each row.
  struct Case {
    const char* name;
    const char* html;
    bool blocked;
  };
  const Case cases[] = {
      {"@import url", "<style>@import url(https://t.example/a.css);</style><p>x</p>", true},
      {"@import string", "<style>@import \"http://t.example/a.css\";</style><p>x</p>", true},
      {"image-set", "<div style=\"background-image: image-set('https://t.example/a.png' 1x)\">x</div>", true},
      {"image-set url", "<style>p { background: -webkit-image-set(url(https://t.example/a.png) 2x) }</style><p>x</p>",
       true},
      {"@font-face src", "<style>@font-face { font-family: F; src: url(https://t.example/f.woff2) }</style><p>x</p>",
       true},
      {"svg image href", "<svg><image href=\"https://t.example/a.png\"/></svg><p>x</p>", true},
      {"svg image xlink:href", "<svg><image xlink:href=\"https://t.example/a.png\"/></svg><p>x</p>", true},
      {"video poster", "<video poster=\"https://t.example/p.jpg\"></video><p>x</p>", true},
      {"link stylesheet", "<link rel=stylesheet href=\"https://t.example/a.css\"><p>x</p>", true},
      {"a link is no load", "<a href=\"https://t.example/\">x</a>", false},
      {"svg link is no load", "<svg><a href=\"https://t.example/\"><text>x</text></a></svg>", false},
      {"local poster", "<video poster=\"cid:p\"></video><p>x</p>", false},
      {"@import relative", "<style>@import \"a.css\";</style><p>x</p>", false},
      {"image-set data", "<div style=\"background: image-set('data:image/png;base64,AA' 1x)\">x</div>", false},
  };
  for (const auto& c : cases) {
    DisplayDocument blocked = run(c.html, false);
    EXPECT_EQ(blocked.remote_blocked, c.blocked) << c.name;
    // The remote paths in the table begin with a, f or p, so these three searches find any that
    // survived. The two link rows point at the bare root of the host, so their href may stay in
    // the output without matching.
    EXPECT_EQ(blocked.html.find("t.example/a"), std::string::npos) << c.name;
    EXPECT_EQ(blocked.html.find("t.example/f"), std::string::npos) << c.name;
    EXPECT_EQ(blocked.html.find("t.example/p"), std::string::npos) << c.name;
    // With remote content allowed nothing is reported blocked, though these are still removed.
    EXPECT_FALSE(run(c.html, true).remote_blocked) << c.name;
  }
}

// The resolver gets the id without "cid:" and the angle brackets, in the case it was written in,
// and is asked once for each image in document order. An id it can't resolve costs the image its
// src, but does not count as blocked remote content, because nothing would have been fetched from
// outside.
TEST(DisplayDocument, ContentIdsResolveThroughTheMap) {
  std::vector<std::string> asked;
  auto resolver = [&](std::string_view id) -> std::optional<std::string> {
    asked.emplace_back(id);
    if (id == "LOGO@X") return "morvane://localhost/part/7";
    return std::nullopt;
  };
  DisplayDocument d = run("<img src=\"cid:<LOGO@X>\"><img src=\"cid:other\">", false, resolver);
  EXPECT_EQ(body_of(d.html), "<img src=\"morvane://localhost/part/7\"><img>");
  EXPECT_EQ(asked, (std::vector<std::string>{"LOGO@X", "other"}));
  EXPECT_FALSE(d.remote_blocked);
}

struct BodyCase {
  const char* name;
  std::string input;
  std::string expected;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case's name; without
// it, a failure would show the struct as raw bytes.
void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }
class DisplayBody : public ::testing::TestWithParam<BodyCase> {};

// Uses run() with its defaults, so each row is cleaned with remote content blocked and no
// resolver. That is why the row with two https srcset candidates expects a bare <img>.
TEST_P(DisplayBody, CleansAsExpected) { EXPECT_EQ(body_of(run(GetParam().input).html), GetParam().expected); }

// Removal comes in two kinds: a form goes with its content ("a", form, "b" gives "ab"), while
// blink is unwrapped and its text stays. Links get rel and target even when their href is refused.
// Symbol-font text is converted as a whole run or not at all: J (74) becomes U+263A and the face
// goes, JIJ stays because 73 has no mapping, and a run of nine J stays too. Blanks inside a run
// are copied and do not stop the conversion.
INSTANTIATE_TEST_SUITE_P(
    Table, DisplayBody,
    ::testing::Values(
        BodyCase{"script and form removed", "a<script>x()</script><form>f<button>g</button></form>b", "ab"},
        BodyCase{"article kept blink unwrapped", "<article><blink>t</blink></article>", "<article>t</article>"},
        BodyCase{"comment removed", "a<!-- c -->b", "ab"},
        BodyCase{"link target and rel", "<a href=\"https://x.example/\" target=\"_self\" rel=\"opener\">l</a>",
                 "<a href=\"https://x.example/\" rel=\"noopener noreferrer\" target=\"_blank\">l</a>"},
        BodyCase{"link without href", "<a name=\"n\">l</a>", "<a name=\"n\" rel=\"noopener noreferrer\" target=\"_blank\">l</a>"},
        BodyCase{"id prefixed", "<div id=\"top\">x</div>", "<div id=\"m-top\">x</div>"},
        BodyCase{"style element survives and is sanitised", "<style>p{color:red;width:expression(1)}</style>",
                 "<style>p{color:red;width:none}</style>"},
        BodyCase{"attributes off the lists", "<p onclick=\"x\" data-x=\"1\" align=\"left\">t</p>", "<p align=\"left\">t</p>"},
        BodyCase{"href schemes", "<a href=\"javascript:x\">a</a><a href=\"#f\">b</a><a href=\"rel/x\">c</a><a href=\"\">d</a>",
                 "<a rel=\"noopener noreferrer\" target=\"_blank\">a</a><a rel=\"noopener noreferrer\" target=\"_blank\">b</a>"
                 "<a rel=\"noopener noreferrer\" target=\"_blank\">c</a><a rel=\"noopener noreferrer\" target=\"_blank\">d</a>"},
        BodyCase{"href kept as written", "<a href=\"HTTP://X.example/A\">a</a><a href=\"  mailto:a@b\">b</a>",
                 "<a href=\"HTTP://X.example/A\" rel=\"noopener noreferrer\" target=\"_blank\">a</a>"
                 "<a href=\"  mailto:a@b\" rel=\"noopener noreferrer\" target=\"_blank\">b</a>"},
        BodyCase{"data image in img kept", "<img src=\"data:image/png;base64,AAAA\">", "<img src=\"data:image/png;base64,AAAA\">"},
        BodyCase{"data image in background removed", "<table><tr><td background=\"data:image/png;base64,AAAA\">x</td></tr></table>",
                 "<table><tbody><tr><td>x</td></tr></tbody></table>"},
        BodyCase{"data image in srcset removed", "<picture><source srcset=\"data:image/png;base64,AAAA 1x\"></picture>",
                 "<picture><source></picture>"},
        BodyCase{"srcset two candidates", "<img srcset=\"https://a.example/1.png 1x, https://a.example/2.png 2x\">", "<img>"},
        BodyCase{"face symbol kept", "<font face=\"'SYMBOL'\">ab</font>", "<font face=\"'SYMBOL'\">ab</font>"},
        BodyCase{"face mapped", "<font face=\"Calibri\">x</font>",
                 "<font face=\"&quot;Morvane Calibri&quot;, &quot;Carlito&quot;, &quot;Calibri&quot;, &quot;Noto Sans&quot;, "
                 "&quot;Morvane CJK SC&quot;, &quot;Morvane CJK JP&quot;, &quot;Morvane CJK KR&quot;, &quot;Morvane CJK TC&quot;, "
                 "&quot;Morvane Emoji&quot;\">x</font>"},
        BodyCase{"refused style attribute removed", "<p style=\"font-family:Arial;color:red;x:'\\\\'\">t</p>", "<p>t</p>"},
        BodyCase{"wingdings span", "<span style=\"font-family:Wingdings\">J</span>",
                 "<span style=\", &quot;Noto Sans&quot;, &quot;Morvane CJK SC&quot;, &quot;Morvane CJK JP&quot;, "
                 "&quot;Morvane CJK KR&quot;, &quot;Morvane CJK TC&quot;, &quot;Morvane Emoji&quot;\">\u263A</span>"},
        BodyCase{"wingdings font element", "<font face=\"Wingdings\">\u00FC</font>", "<font>\u2713</font>"},
        BodyCase{"symbol unmapped stays", "<font face=\"Symbol\">a</font>", "<font face=\"Symbol\">a</font>"},
        BodyCase{"one unmapped character keeps the whole run", "<font face=\"Wingdings\">JIJ</font>",
                 "<font face=\"Wingdings\">JIJ</font>"},
        BodyCase{"unicode white space is copied", "<font face=\"symbol\">\u00B3\u2003\u00B9</font>",
                 "<font>\u2265\u2003\u2260</font>"},
        BodyCase{"symbol mapped with blank", "<font face=\"symbol\">\u00B3 \u00B9</font>", "<font>\u2265 \u2260</font>"},
        BodyCase{"run of nine not converted", "<font face=\"Wingdings\">JJJJJJJJJ</font>",
                 "<font face=\"Wingdings\">JJJJJJJJJ</font>"},
        BodyCase{"title cannot reopen a tag",
                 "<font face=\"Wingdings\" title=\"><img src=x onerror=alert(1)>\">J</font>",
                 "<font title=\"><img src=x onerror=alert(1)>\">\u263A</font>"},
        BodyCase{"pre keeps leading newline", "<pre>\n\nx</pre>", "<pre>\n\nx</pre>"},
        BodyCase{"text escaped", "a &lt;b&gt; &amp; \u00A0", "a &lt;b&gt; &amp; &nbsp;"}),
    [](const auto& info) {
      // GoogleTest accepts only letters, digits and underscores in a parameter name, so "link
      // target and rel" becomes link_target_and_rel. Names within one table must still differ
      // after this replacement, because duplicate test names are rejected.
      std::string n = info.param.name;
      // The cast in the loop is needed because isalnum is undefined for negative values, which a
      // plain char can hold.
      for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

// The UrlContext is left at its defaults, under which remote URLs are refused. The same context
// serves the calls in sequence, so its counter adds up over them.
TEST(DisplayCallbacks, FilterUrlAttribute) {
  ContentIdMap cids{{"logo@x", "morvane://localhost/part/1"}};
  UrlContext urls;
  // Outer blanks and angle brackets are taken off, and the id matches without regard to case: "
  // cid:<LOGO@X> " finds the entry "logo@x". The next line shows the same for the scheme itself.
  EXPECT_EQ(filter_url_attribute(" cid:<LOGO@X> ", "img", cids, urls), "morvane://localhost/part/1");
  EXPECT_EQ(filter_url_attribute("CID:logo@x", "img", cids, urls), "morvane://localhost/part/1");
  EXPECT_EQ(filter_url_attribute("cid:none", "img", cids, urls), std::nullopt);
  // The answer depends on the tag as well as the URL: an img may hold a data image, while the same
  // value on a td is refused.
  EXPECT_EQ(filter_url_attribute("data:image/png;base64,AA", "img", cids, urls), "data:image/png;base64,AA");
  EXPECT_EQ(filter_url_attribute("data:image/png;base64,AA", "td", cids, urls), std::nullopt);
  EXPECT_EQ(filter_url_attribute("https://x.example/a", "img", cids, urls), std::nullopt);
  // Three of the calls above were refused, yet the count is 1: only the https URL counts as
  // remote, not the unknown content id or the data image on a td.
  EXPECT_EQ(urls.blocked_remote.load(), 1u);
}

// An expected value of nullopt means that the whole attribute is to be removed, not just the
// candidate at fault.
struct SrcsetCase {
  const char* name;
  std::string value;
  std::optional<std::string> expected;
};
void PrintTo(const SrcsetCase& c, std::ostream* os) { *os << c.name; }
class Srcset : public ::testing::TestWithParam<SrcsetCase> {};

// Remote content is allowed here, so that https candidates pass and the outcome depends on the
// syntax and scheme of each candidate. One bad candidate removes the whole srcset: a good 1x entry
// does not save one with a javascript: URL beside it.
TEST_P(Srcset, ChecksEveryCandidate) {
  ContentIdMap cids{{"a", "morvane://localhost/part/a"}};
  UrlContext urls;
  urls.allow_remote = true;
  AttributeAnswer ans = display_attribute_filter({cids, urls, builtin(), std::nullopt, FontPlatform::linux}, "img",
                                                 "srcset", GetParam().value);
  if (GetParam().expected) {
    // An accepted srcset is answered with replace even when its text comes out unchanged, as in
    // the row without a descriptor.
    EXPECT_EQ(ans.kind, AttributeAnswer::replace);
    EXPECT_EQ(ans.value, *GetParam().expected);
  } else {
    EXPECT_EQ(ans.kind, AttributeAnswer::remove);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Srcset,
    ::testing::Values(
        SrcsetCase{"two with descriptors", "HTTPS://A.example/1.png 1x, https://a.example/2.png 2x",
                   "https://a.example/1.png 1x, https://a.example/2.png 2x"},
        SrcsetCase{"width and cid", "cid:a 100w, https://a.example/b 1.5x", "morvane://localhost/part/a 100w, https://a.example/b 1.5x"},
        SrcsetCase{"no descriptor", "https://a.example/1.png", "https://a.example/1.png"},
        SrcsetCase{"capital x", "https://a.example/1.png 2X", std::nullopt},
        SrcsetCase{"two dots", "https://a.example/1.png 1.5.0x", std::nullopt},
        SrcsetCase{"lone x", "https://a.example/1.png x", std::nullopt},
        SrcsetCase{"thirteen digits", "https://a.example/1.png 1234567890123w", std::nullopt},
        SrcsetCase{"twelve digits", "https://a.example/1.png 123456789012w", "https://a.example/1.png 123456789012w"},
        SrcsetCase{"joined by comma", "https://a.example/1.png,https://a.example/2.png",
                   "https://a.example/1.png,https://a.example/2.png"},
        SrcsetCase{"commas only", " , ,, ", std::nullopt},
        SrcsetCase{"javascript candidate", "https://a.example/1.png 1x, javascript:alert(1) 2x", std::nullopt},
        SrcsetCase{"data candidate on img", "data:image/png;base64,AA 1x", "data:image/png;base64,AA 1x"},
        SrcsetCase{"comma glued to descriptor", "cid:a 100w,https://a.example/b 1.5x", std::nullopt}),
    [](const auto& info) {
      std::string n = info.param.name;
      for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

// The font name has to be in lower case already: "Wingdings" finds no table, so a caller must fold
// it first. Each font has its own table: 252 is a check mark in wingdings but has no entry in
// symbol. Results can lie above U+FFFF, as 75 does, and need a 32-bit character.
TEST(DisplayCallbacks, SymbolFontTables) {
  EXPECT_EQ(symbol_font_char("wingdings", U'J'), U'\u263A');
  EXPECT_EQ(symbol_font_char("wingdings", 252), U'\u2713');
  EXPECT_EQ(symbol_font_char("wingdings", 75), U'\U0001F610');
  EXPECT_EQ(symbol_font_char("wingdings", 73), std::nullopt);
  EXPECT_EQ(symbol_font_char("symbol", 45), U'\u2212');
  EXPECT_EQ(symbol_font_char("symbol", 224), U'\u25CA');
  EXPECT_EQ(symbol_font_char("symbol", 97), std::nullopt);
  EXPECT_EQ(symbol_font_char("symbol", 252), std::nullopt);
  EXPECT_EQ(symbol_font_char("Wingdings", U'J'), std::nullopt);
}

// Punctuation that ends a sentence stays outside the link: "c=2." links up to c=2, and "p)," links
// up to p. The ampersand is escaped both in the href and in the visible text, while double quotes
// in the running text stay as they are.
TEST(PlainText, EscapesAndLinks) {
  std::string doc = plain_text_to_html(kLinux, "a & <b> \"q\" see https://x.example/a?b=1&c=2. or (http://y.example/p), end");
  EXPECT_EQ(body_of(doc),
            "<div class=\"morvane-plain\" style=\"white-space:pre-wrap;overflow-wrap:anywhere\">a &amp; &lt;b&gt; \"q\" see "
            "<a href=\"https://x.example/a?b=1&amp;c=2\" target=\"_blank\" rel=\"noopener noreferrer\">"
            "https://x.example/a?b=1&amp;c=2</a>. or (<a href=\"http://y.example/p\" target=\"_blank\" "
            "rel=\"noopener noreferrer\">http://y.example/p</a>), end</div>");
  // The plain-text call takes no remote option, and its page carries the blocked policy.
  EXPECT_NE(doc.find(kPolicyBlocked), std::string::npos);
}

// The family list that the document's base style gives the elements of a class, read from its
// rules (selector lists split at commas); empty when no rule names the class.
std::string family_of_class(const std::string& doc, const std::string& cls) {
  // The 7 is the length of "<style>". The first style element is the base style, because the head
  // comes before the body.
  auto b = doc.find("<style>") + 7;
  std::string css = doc.substr(b, doc.find("</style>", b) - b);
  // Walks the rules one by one: at is the start of a selector list, open its brace, and the next
  // round starts after the closing brace. This reads flat rules only; a nested block such as
  // @media would be cut at the wrong brace.
  for (std::size_t at = 0, open; (open = css.find('{', at)) != std::string::npos; at = css.find('}', open) + 1) {
    std::string selectors = css.substr(at, open - at), decl = css.substr(open + 1, css.find('}', open) - open - 1);
    // When no comma is left, min gives the end of the text, and s then becomes size + 1, which
    // ends the loop. The <= lets an empty last entry be looked at without reading past the end.
    for (std::size_t s = 0; s <= selectors.size();) {
      std::size_t comma = std::min(selectors.find(',', s), selectors.size());
      std::string one = selectors.substr(s, comma - s);
      // Takes off the blank that follows the previous rule's brace. For an entry made only of
      // blanks the search gives npos, and erase then empties it.
      one.erase(0, one.find_first_not_of(' '));
      // The 12 is the length of "font-family:". The rest of the block is returned whole, so the
      // result is a plain list only as long as the rule holds this one declaration.
      if (one == "." + cls && decl.starts_with("font-family:")) return decl.substr(12);
      s = comma + 1;
    }
  }
  return {};
}

// The sample text lines up its columns with blanks, which works only in a fixed-width font, so the
// block must get the rewritten "Consolas, monospace" list on each platform. The platform number is
// printed because the loop would otherwise not say which one failed.
TEST(PlainText, TheBlockTakesThePreformattedList) {
  for (auto platform : {FontPlatform::linux, FontPlatform::windows, FontPlatform::macos}) {
    std::string doc = plain_text_to_html(FontPair{builtin(), platform}, "col1  col2\n----  ----");
    EXPECT_EQ(family_of_class(doc, "morvane-plain"), builtin().map_family_list("Consolas, monospace", platform, std::nullopt))
        << static_cast<int>(platform);
  }
}

TEST(PlainText, EmptyTextGivesEmptyWrapper) {
  EXPECT_EQ(plain_text_to_html(kLinux, ""),
            document("", kPolicyBlocked,
                     "<div class=\"morvane-plain\" style=\"white-space:pre-wrap;overflow-wrap:anywhere\"></div>"));
}

// The font-map document case: a style element (a family list, an @font-face rule, a shorthand
// marked !important), a style attribute with &quot; entities, a face attribute and a shorthand
// in a style attribute. Every list is rewritten in place; the @font-face rule, which the font
// rewrite keeps, is then dropped by the CSS sanitiser like every @font-face rule of a message.
const std::string kFontDocument =
    "<html><head><style>h1 { font-family: Calibri, sans-serif; } @font-face { font-family: \"Calibri\"; src"
    ": local(\"Carlito\"); } .note { font: italic 12px/1.5 \"Segoe UI\", Arial !important; }</style></head><b"
    "ody><p style=\"font-family: &quot;Times New Roman&quot;, serif; color: #333\">Text</p><font face=\"Cour"
    "ier New\">Code</font><span style=\"font: bold 10pt Tahoma\">Small</span></body></html>";

// On linux the substitutes come before the named font: Calibri becomes Morvane Calibri, Carlito,
// Calibri. A sans-serif at the end adds Morvane Arial, then the fallback tail is put in front of
// the generic keyword; Courier New has no generic, so its list simply ends with the tail. The
// !important stays behind the list. The two blanks before .note are what is left around the
// removed @font-face rule.
TEST(FontMapDocument, LinuxThroughTheBuiltinMap) {
  EXPECT_EQ(body_of(sanitize_message_html(kLinux, kFontDocument, {}).html),
    "<style>h1 { font-family:\"Morvane Calibri\", \"Carlito\", \"Calibri\", \"Morvane Arial\", \"Noto Sans\", \"Morv"
    "ane CJK SC\", \"Morvane CJK JP\", \"Morvane CJK KR\", \"Morvane CJK TC\", \"Morvane Emoji\", sans-serif; }  ."
    "note { font:italic 12px/1.5 \"Morvane Segoe UI\", \"Selawik\", \"Segoe UI\", \"Morvane Arial\", \"Liberation "
    "Sans\", \"Arial\", \"Noto Sans\", \"Morvane CJK SC\", \"Morvane CJK JP\", \"Morvane CJK KR\", \"Morvane CJK TC\","
    " \"Morvane Emoji\" !important; }</style><p style=\"font-family:&quot;Morvane Times New Roman&quot;, &qu"
    "ot;Liberation Serif&quot;, &quot;Times New Roman&quot;, &quot;Noto Sans&quot;, &quot;Morvane CJK SC&"
    "quot;, &quot;Morvane CJK JP&quot;, &quot;Morvane CJK KR&quot;, &quot;Morvane CJK TC&quot;, &quot;Mor"
    "vane Emoji&quot;, serif; color: #333\">Text</p><font face=\"&quot;Morvane Courier New&quot;, &quot;Lib"
    "eration Mono&quot;, &quot;Courier New&quot;, &quot;Noto Sans&quot;, &quot;Morvane CJK SC&quot;, &quo"
    "t;Morvane CJK JP&quot;, &quot;Morvane CJK KR&quot;, &quot;Morvane CJK TC&quot;, &quot;Morvane Emoji&"
    "quot;\">Code</font><span style=\"font:bold 10pt &quot;Morvane Tahoma&quot;, &quot;Selawik&quot;, &quot"
    ";Tahoma&quot;, &quot;Noto Sans&quot;, &quot;Morvane CJK SC&quot;, &quot;Morvane CJK JP&quot;, &quot;"
    "Morvane CJK KR&quot;, &quot;Morvane CJK TC&quot;, &quot;Morvane Emoji&quot;\">Small</span>");
}

// On windows the named font stays first and its substitutes follow, so Calibri precedes Morvane
// Calibri and Carlito, and sans-serif adds no Morvane Arial.
TEST(FontMapDocument, WindowsThroughTheOverrideFile) {
  // Loading falls back to the built-in map without a word when the file can't be used. The
  // "Morvane Emoji Flags" entries expected below show that the file was really read, since the
  // built-in windows tail does not have them.
  static const FontMap override_map = FontMap::load(std::filesystem::path(FRONTEND_FONTS) / "fontmap.json");
  EXPECT_EQ(body_of(sanitize_message_html(FontPair{override_map, FontPlatform::windows}, kFontDocument, {}).html),
    "<style>h1 { font-family:\"Calibri\", \"Morvane Calibri\", \"Carlito\", \"Morvane Emoji Flags\", \"Segoe UI Em"
    "oji\", \"Segoe UI Symbol\", \"Morvane Emoji\", sans-serif; }  .note { font:italic 12px/1.5 \"Segoe UI\", \"M"
    "orvane Segoe UI\", \"Selawik\", \"Arial\", \"Morvane Arial\", \"Liberation Sans\", \"Morvane Emoji Flags\", \"Se"
    "goe UI Emoji\", \"Segoe UI Symbol\", \"Morvane Emoji\" !important; }</style><p style=\"font-family:&quot;T"
    "imes New Roman&quot;, &quot;Morvane Times New Roman&quot;, &quot;Liberation Serif&quot;, &quot;Morva"
    "ne Emoji Flags&quot;, &quot;Segoe UI Emoji&quot;, &quot;Segoe UI Symbol&quot;, &quot;Morvane Emoji&q"
    "uot;, serif; color: #333\">Text</p><font face=\"&quot;Courier New&quot;, &quot;Morvane Courier New&quo"
    "t;, &quot;Liberation Mono&quot;, &quot;Morvane Emoji Flags&quot;, &quot;Segoe UI Emoji&quot;, &quot;"
    "Segoe UI Symbol&quot;, &quot;Morvane Emoji&quot;\">Code</font><span style=\"font:bold 10pt &quot;Tahom"
    "a&quot;, &quot;Morvane Tahoma&quot;, &quot;Selawik&quot;, &quot;Morvane Emoji Flags&quot;, &quot;Seg"
    "oe UI Emoji&quot;, &quot;Segoe UI Symbol&quot;, &quot;Morvane Emoji&quot;\">Small</span>");
}

}  // namespace
}  // namespace morvane::sanitize
