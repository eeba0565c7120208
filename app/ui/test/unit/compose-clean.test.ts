// @vitest-environment happy-dom
// What pasted markup and the quoted original may bring into a message being written: the
// program's own markers, link schemes, remote pictures, and active content in a quote.
import { describe, expect, test } from "vitest";
import { cleanPastedHtml, cleanQuoteHtml, cleanQuoteMarkup, isComposeImageSrc, isSafeHref } from "../../src/compose/clean";

describe("link targets", () => {
  test.each([
    ["https://example.org/a?b#c", true],
    ["HTTP://example.org", true],
    ["  https://example.org", true],
    ["mailto:ann@x.example", true],
    ["MailTo:ann@x.example", true],
    ["javascript:alert(1)", false],
    [" JavaScript:alert(1)", false],
    ["java\tscript:alert(1)", false],
    ["data:text/html,<script>alert(1)</script>", false],
    ["vbscript:msgbox", false],
    ["file:///etc/passwd", false],
    ["//evil.example/x", false],
    ["example.org", false],
    ["", false],
  ])("%j allowed: %s", (href, ok) => {
    expect(isSafeHref(href)).toBe(ok);
  });
});

describe("picture sources", () => {
  test.each([
    ["morvane://localhost/blob/1/-5/7", true],
    ["http://morvane.localhost/blob/1/-5/7", false],
    ["blob:http://127.0.0.1/abc", true],
    ["data:image/png;base64,AAAA", true],
    ["https://tracker.example/pixel.gif", false],
    ["http://morvane.localhost.evil.example/blob/1", false],
    ["morvane://localhost/emoji/1f600.svg", false],
    ["cid:logo@x", false],
    ["/assets/x.png", false],
  ])("%j kept: %s", (src, ok) => {
    expect(isComposeImageSrc(src)).toBe(ok);
  });
});

describe("pasted markup", () => {
  test.each([
    [
      "a quote marker does not make a quote",
      '<div data-morvane-quote="reply"><p>typed <b>here</b></p><script>x()</script></div>',
      '<div><p>typed <b>here</b></p><script>x()</script></div>',
    ],
    ["a signature marker is dropped", '<div data-morvane-signature=""><p>sig</p></div>', "<div><p>sig</p></div>"],
    ["a javascript: link keeps its text only", '<p><a href="javascript:alert(1)">click <i>me</i></a></p>', "<p>click <i>me</i></p>"],
    ["a data: link keeps its text only", '<p><a href="data:text/html,x">x</a> y</p>', "<p>x y</p>"],
    ["web and mail links stay", '<a href="https://a.example/">a</a><a href="mailto:b@x.example">b</a>', '<a href="https://a.example/">a</a><a href="mailto:b@x.example">b</a>'],
    ["a remote picture becomes its alt text", '<p>hi <img src="https://tracker.example/p.gif" alt="Logo"> there</p>', "<p>hi Logo there</p>"],
    ["a remote picture without alt goes", '<p>hi<img src="http://x.example/p.gif"></p>', "<p>hi</p>"],
    ["a draft picture stays", '<p><img src="morvane://localhost/blob/1/-5/7" alt="a.png"></p>', '<p><img src="morvane://localhost/blob/1/-5/7" alt="a.png"></p>'],
  ])("%s", (_, html, expected) => {
    expect(cleanPastedHtml(html)).toBe(expected);
  });
});

describe("the quoted original", () => {
  test("clean markup comes back to the byte", () => {
    const html = '<hr><p><b>From:</b> Ann &lt;ann@x.example&gt;</p><blockquote type="cite"><p style="color:red">Hi&nbsp;there</p><img src="morvane://localhost/blob/1/101/100" alt="logo"></blockquote>';
    expect(cleanQuoteHtml(html)).toBe(html);
  });

  test("scripts, event attributes, forms and javascript: addresses are taken out", () => {
    const html =
      '<p onclick="steal()">a</p><script>steal()</script><img src="x" onerror="steal()">' +
      '<form action="https://evil.example"><input name="pw"><button>Go</button></form>' +
      '<a href=" java&#x09;script:steal()">b</a><embed src="https://evil.example/x.swf">';
    expect(cleanQuoteHtml(html)).toBe('<p>a</p><img src="x"><a>b</a>');
  });

  // The reply builder's clean-up looks at the serialised markup before walking the attributes;
  // whatever way the source writes them, it must come out as the full walk's.
  test.each([
    ["a slash before the attribute", "<p/onclick=steal()>a</p>", "<p>a</p>"],
    ["upper case, single quotes", "<P ONMOUSEOVER='steal()'>a</P>", "<p>a</p>"],
    ["a tab and a newline inside the scheme", '<a href="ja&#9;va\nscript:steal()">b</a>', "<a>b</a>"],
    ["an SVG link", '<svg><a xlink:href="javascript:steal()"><text>t</text></a></svg>', "<svg><a><text>t</text></a></svg>"],
    ["an event attribute after a quote in a value", '<img alt="x&quot; onerror=&quot;y" src="a" onerror="steal()">', '<img alt="x&quot; onerror=&quot;y" src="a">'],
    ["text that only looks like both", '<p>say on="x", see javascript: later</p>', '<p>say on="x", see javascript: later</p>'],
    ["clean markup", '<p class="on">online <a href="https://on.example/javascript">j</a></p>', '<p class="on">online <a href="https://on.example/javascript">j</a></p>'],
  ])("%s", (_name, html, expected) => {
    expect(cleanQuoteHtml(html)).toBe(expected);
    expect(cleanQuoteMarkup(new DOMParser().parseFromString(html, "text/html").body)).toBe(expected);
  });
});
