/*
 * Runs sanitize_css over a table of inputs and compares the outcome with the expected text or
 * refusal. Each CssCase row becomes one test of the parameterised fixture. The test body also
 * checks how many remote URLs were counted as blocked and that accepted output goes through a
 * second run unchanged, the property that lets a caller repeat the sanitiser until the text
 * settles.
 */
#include "morvane/sanitize/css.hpp"

#include <gtest/gtest.h>

namespace morvane::sanitize {
namespace {

// Rows are written as brace lists in field order. A row that leaves out the last field gets its
// default and so expects no blocked URL.
struct CssCase {
  const char* name;
  std::string input;
  bool allow_remote;
  // nullopt expects the whole text to be refused. That is not the same as an empty string, which
  // is the accepted result for empty input.
  std::optional<std::string> expected;
  unsigned blocked = 0;
};

// GoogleTest finds this through argument-dependent lookup and prints the row's name for the
// parameter instead of a dump of its bytes.
void PrintTo(const CssCase& c, std::ostream* os) { *os << c.name; }

class CssSanitiser : public ::testing::TestWithParam<CssCase> {};

TEST_P(CssSanitiser, RewritesOrRefuses) {
  const CssCase& c = GetParam();
  UrlContext ctx;
  ctx.allow_remote = c.allow_remote;
  EXPECT_EQ(sanitize_css(c.input, ctx), c.expected) << c.name;
  // Read before sanitize_css runs on ctx again below, since that run would count the same blocked
  // URLs a second time.
  EXPECT_EQ(ctx.blocked_remote.load(), c.blocked) << c.name;
  // Whatever is accepted is accepted again unchanged.
  if (auto out = sanitize_css(c.input, ctx)) {
    // The flag must match the first run: with remote loading off, a URL kept before would now be
    // replaced by none.
    UrlContext again;
    again.allow_remote = c.allow_remote;
    EXPECT_EQ(sanitize_css(*out, again), out) << c.name;
  }
}

// nested(2) gives "a:((1))". The table uses 64 and 65 to pin the deepest nesting accepted and the
// first one refused.
std::string nested(int n) { return "a:" + std::string(n, '(') + "1" + std::string(n, ')'); }

// The rows pin whether a construct is replaced in place or refuses the whole text. A blocked
// property name becomes x-morvane-blocked, and an unusable value becomes none or an empty string.
// javascript:alert(1) in an unquoted url refuses everything, because '(' makes that a bad url
// token in CSS, while the quoted form is a valid token and becomes none. Escaped spellings stand
// beside plain ones to show that names are matched after decoding: "e\78pression" is treated as
// expression.
INSTANTIATE_TEST_SUITE_P(
    Table, CssSanitiser,
    ::testing::Values(
        CssCase{"empty", "", false, ""},
        CssCase{"behavior", "color:red;behavior:url(x.htc)", false, "color:red;x-morvane-blocked:none"},
        CssCase{"moz binding", "-moz-binding:url(a)", false, "x-morvane-blocked:none"},
        CssCase{"o link", "-o-link:'javascript:alert(1)'", false, "x-morvane-blocked:\"\""},
        CssCase{"o link source", "-o-link-source:current", false, "x-morvane-blocked:current"},
        CssCase{"behaviour", "color:red;behaviour:url(x.htc)", false, "color:red;x-morvane-blocked:none"},
        CssCase{"ms behaviour upper", "-MS-Behaviour:url(x.htc)", false, "x-morvane-blocked:none"},
        CssCase{"escaped o link", "p{-o-l\\69nk:url(x)}", false, "p{x-morvane-blocked:none}"},
        CssCase{"escaped behaviour", "p{behavio\\75r:url(x)}", false, "p{x-morvane-blocked:none}"},
        CssCase{"expression", "width:expression(alert(1))", false, "width:none"},
        CssCase{"expression upper", "width:EXPRESSION(alert(1))", false, "width:none"},
        CssCase{"webkit image set", "background:-webkit-image-set(url(a) 1x)", false, "background:none"},
        CssCase{"unknown gradient", "background:-o-linear-gradient(red,blue)", false, "background:none"},
        CssCase{"allowed function", "color:rgb(1, 2, 3)", false, "color:rgb(1, 2, 3)"},
        CssCase{"import", "@import url(x.css); p{color:red}", false, " p{color:red}"},
        CssCase{"import string", "@import 'x.css';p{}", false, "p{}"},
        CssCase{"font face", "@font-face{font-family:X;src:url(https://e/x)}p{}", true, "p{}"},
        CssCase{"namespace", "@namespace svg url(http://www.w3.org/2000/svg);a{}", true, "a{}"},
        CssCase{"media kept", "@media screen{p{color:red}}", false, "@media screen{p{color:red}}"},
        CssCase{"cdo refused", "<!-- p{}", false, std::nullopt},
        CssCase{"end tag refused", "p{}</style><script>", false, std::nullopt},
        CssCase{"end tag in string", "p{content:'</style>'}", false, "p{content:\"\"}"},
        CssCase{"javascript in string", "p{content:'java script:x'}", false, "p{content:\"\"}"},
        CssCase{"comment is blank", "a/* x */b", false, "a b"},
        CssCase{"string with quote", "p{content:'a\"b'}", false, std::nullopt},
        CssCase{"string with backslash", "p{content:'a\\\\b'}", false, std::nullopt},
        CssCase{"less than in string", "p{content:'a<b'}", false, "p{content:\"a\\3c b\"}"},
        CssCase{"less than escape", "p{content:'\\3c b'}", false, "p{content:\"\\3c b\"}"},
        CssCase{"less than bare", "@media (width<600px){}", false, "@media (width\\3c 600px){}"},
        CssCase{"remote blocked", "background:url(https://e.example/a.png)", false, "background:none", 1},
        CssCase{"remote allowed", "background:url('https://E.example/a b.png')", true,
                "background:url(\"https://e.example/a%20b.png\")"},
        CssCase{"remote through src", "x:src(\"https://e.example/a\")", true, "x:url(\"https://e.example/a\")"},
        CssCase{"data image", "background:url(data:image/png;base64,AAAA)", false,
                "background:url(\"data:image/png;base64,AAAA\")"},
        CssCase{"javascript url", "background:url(javascript:alert(1))", true, std::nullopt},
        CssCase{"javascript url quoted", "background:url('javascript:alert(1)')", true, "background:none"},
        CssCase{"relative url", "background:url(a.png)", true, "background:none"},
        CssCase{"two strings", "background:url('a' 'b')", true, "background:none"},
        CssCase{"number in url", "background:url(1)", true, "background:none"},
        CssCase{"empty url", "background:url()", true, "background:none"},
        CssCase{"bad url", "background:url(a b)", true, std::nullopt},
        CssCase{"bad string", "p{content:'abc\n}", true, std::nullopt},
        CssCase{"escaped ident", "p{\\62 ehavior:url(x)}", false, "p{x-morvane-blocked:none}"},
        CssCase{"escaped paren ident", "p{a\\28:1}", false, std::nullopt},
        CssCase{"ident needing escape", "p{a\\.b:1}", false, std::nullopt},
        CssCase{"escaped expression", "width:e\\78pression(1)", false, "width:none"},
        CssCase{"expression with comment", "width:expr/**/ession(1)", false, "width:expr none"},
        CssCase{"image function", "background:image('a.png')", false, "background:none"},
        CssCase{"vbscript", "a:vbscript\\3a x", false, std::nullopt},
        CssCase{"javascript ident colon", "a:javascript:b", false, std::nullopt},
        CssCase{"data text html", "a:'x';b:data:text/html", false, std::nullopt},
        CssCase{"stray closers", "a)]}", false, "a)]}"},
        CssCase{"unclosed block", "p{color:red", false, "p{color:red}"},
        CssCase{"nested 64", nested(64), false, nested(64)},
        CssCase{"nested 65", nested(65), false, std::nullopt}),
    [](const auto& info) {
      // GoogleTest accepts only letters, digits and underscores here, so "o link" becomes
      // "o_link". Names must stay unique after this step, so two rows may not differ in
      // punctuation alone.
      std::string n = info.param.name;
      // The cast matters because isalnum is undefined for a negative char value.
      for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

}  // namespace
}  // namespace morvane::sanitize
