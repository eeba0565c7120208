// Hostile markup shared by the tests: known attack vectors, and pieces random markup is built of.
#pragma once

#include <string>
#include <vector>

namespace morvane::sanitize {

// Supplies the inputs that both test sources run through the sanitizer. One table holds complete
// samples, each used as a message of its own; the other holds fragments that random_markup in
// hostile_test.cpp joins at random. The samples serve two suites: hostile_test.cpp makes one
// parameterized case per entry and checks the finished document with remote loading off and on,
// while html_clean_test.cpp puts the same entries ahead of its random trees and compares two
// cleaner settings. A new sample therefore has to hold under both kinds of check. Both tables are
// inline constants, so sources that include them share one definition.
inline const std::vector<const char*> kHostileMarkup = {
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
    "<div style=\"x:&#x27;&#x3c;/style&#x3e;\">x</div>", "\x00<script>alert(1)</script>"};

// Many pieces are deliberately left open, so that tags and values form across the joins: the img
// piece ending in a quote, then cid:a, then the quote and bracket piece give one whole image tag,
// while javascript:alert(1) in the middle gives a script URL instead. The trailing space in the
// onclick and id=a pieces ends the unquoted value, which keeps the next piece from becoming part
// of it. Pieces are picked by index, so adding, removing or moving one changes the documents that
// a given seed produces; keep a failing input from the test message, not from its iteration
// number.
inline const std::vector<std::string> kMarkupPieces = {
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

}  // namespace morvane::sanitize
