// @vitest-environment happy-dom
// Replies and forwards from a source message, the text form of a body, blank bodies and the
// rewrite of picture addresses.
import { describe, expect, test } from "vitest";
import type { Addr, MessageContent } from "../../src/backend/types";
import {
  buildReply,
  htmlBodyToText,
  isBlankHtml,
  isBlankWithoutSignature,
  prepareQuoteByParse,
  quoteHtml,
  replyRecipients,
  replySubject,
  rewriteBlobUrls,
  signatureBlock,
  stripSubjectPrefixes,
  textToParagraphs,
} from "../../src/compose/reply";

const a = (email: string, name: string | null = null): Addr => ({ name, email });
const ME = a("me@work.example", "Me");
const ME2 = a("me@home.example", "Me at home");
const OWN = [ME, ME2];

function message(p: Partial<MessageContent> & { from?: Addr; subject?: string } = {}): MessageContent {
  const { from = a("ann@x.example", "Ann"), subject = "Plan", ...rest } = p;
  return {
    summary: {
      id: 101, account_id: 1, folder_id: 11, from, to_preview: "", subject, preview: "", date: Date.UTC(2026, 9, 27, 14, 15),
      read: true, flagged: false, has_attachments: false, importance: "normal", size: 1, conversation_id: null, last_verb: null,
      keywords: [], key: "1:101",
    },
    to: [ME], cc: [], bcc: [], reply_to: [], html: "<p>hello</p>", text: null, attachments: [], remote_content_blocked: false, remote_content_allowed: false, meeting: null,
    ...rest,
  };
}

describe("subjects", () => {
  test.each([
    ["RE: AW: Fwd[2]: Plan", "Plan"],
    ["Re:Re: [EXT] x", "[EXT] x"],
    ["  re (3) :  SV: Antw: Rif: TR: R: Budget  ", "Budget"],
    ["Fw: WG: VS: Fwd: done", "done"],
    ["Really: not a prefix", "Really: not a prefix"],
    ["Re [two]: x", "Re [two]: x"],
    ["Plan", "Plan"],
  ])("%j strips to %j", (subject, stripped) => {
    expect(stripSubjectPrefixes(subject)).toBe(stripped);
  });

  test.each([
    ["reply", "Re: Plan"],
    ["reply_all", "Re: Plan"],
    ["forward", "Fw: Plan"],
    ["new", "RE: AW: Fwd[2]: Plan"],
  ] as const)("%s", (mode, subject) => {
    expect(replySubject("RE: AW: Fwd[2]: Plan", mode)).toBe(subject);
  });
});

describe("reply recipients", () => {
  const bob = a("bob@x.example", "Bob");
  const cat = a("cat@x.example");
  const list = (r: { to: Addr[]; cc: Addr[] }) => ({ to: r.to.map((x) => x.email), cc: r.cc.map((x) => x.email) });
  test.each([
    ["reply goes to the sender", message({ to: [ME, bob], cc: [cat] }), "reply", { to: ["ann@x.example"], cc: [] }],
    [
      "reply-all adds the other recipients and leaves out every own address",
      message({ to: [ME, bob, a("ME@HOME.example")], cc: [cat, a("Bob@x.example"), ME] }),
      "reply_all",
      { to: ["ann@x.example", "bob@x.example"], cc: ["cat@x.example"] },
    ],
    ["Reply-To wins over the sender", message({ reply_to: [a("list@x.example")] }), "reply", { to: ["list@x.example"], cc: [] }],
    [
      "reply-all with Reply-To",
      message({ reply_to: [a("list@x.example")], to: [ME, bob] }),
      "reply_all",
      { to: ["list@x.example", "bob@x.example"], cc: [] },
    ],
    [
      "a message I sent is answered to its recipients",
      message({ from: a("Me@Work.example"), to: [bob, cat], cc: [a("dan@x.example")] }),
      "reply",
      { to: ["bob@x.example", "cat@x.example"], cc: [] },
    ],
    [
      "reply-all to my own message keeps its To and Cc",
      message({ from: ME, to: [bob], cc: [cat, ME2] }),
      "reply_all",
      { to: ["bob@x.example"], cc: ["cat@x.example"] },
    ],
    [
      "reply-all where everyone is me still has a To",
      message({ from: ME, to: [ME2, ME], cc: [ME] }),
      "reply_all",
      { to: ["me@home.example", "me@work.example"], cc: [] },
    ],
    ["forward starts empty", message({ to: [bob] }), "forward", { to: [], cc: [] }],
  ] as const)("%s", (_name, msg, mode, expected) => {
    expect(list(replyRecipients(msg, mode, OWN))).toEqual(expected);
  });
});

describe("quote and reply bodies", () => {
  test("the header escapes names and the subject; a reply quotes the body as a citation", () => {
    const html = quoteHtml(message({ from: a("ann@x.example", "Ann <b>Boss</b>"), subject: "<b>bold</b> & 'q'", cc: [a("c@x.example")] }), "reply");
    const doc = new DOMParser().parseFromString(html, "text/html");
    const quote = doc.querySelector('div[data-morvane-quote="reply"]')!;
    expect(quote).not.toBeNull();
    const header = quote.querySelector("p")!;
    expect(Array.from(header.querySelectorAll("b")).map((b) => b.textContent)).toEqual(["From:", "Sent:", "To:", "Cc:", "Subject:"]);
    expect(header.textContent).toContain('From: "Ann <b>Boss</b>" <ann@x.example>');
    expect(header.textContent).toContain("Subject: <b>bold</b> & 'q'");
    expect(header.textContent).toContain("To: Me <me@work.example>");
    expect(header.textContent).toMatch(/Sent: .*2026/);
    expect(quote.querySelector('blockquote[type="cite"]')!.innerHTML).toBe("<p>hello</p>");
    expect(quote.firstElementChild!.tagName).toBe("HR");
  });

  test("a forward has its banner and a plain div; a text body becomes escaped pre text", () => {
    const html = quoteHtml(message({ html: null, text: "a < b\n> quoted" }), "forward");
    const doc = new DOMParser().parseFromString(html, "text/html");
    const quote = doc.querySelector('div[data-morvane-quote="forward"]')!;
    expect(quote.firstElementChild!.textContent).toBe("-------- Forwarded message --------");
    expect(quote.querySelector("blockquote")).toBeNull();
    expect(quote.querySelector(":scope > div > pre")!.textContent).toBe("a < b\n> quoted");
    expect(html).not.toContain("<p>Cc");
  });

  // The reader shows the text of a message whose HTML is missing or empty, and the quote quotes
  // what the reader shows; HTML of spaces only is still the message's HTML there.
  test.each([
    ["absent", null, "pre"],
    ["empty", "", "pre"],
    ["whitespace only", " \n ", "html"],
    ["present", "<p>hello</p>", "html"],
  ] as const)("an HTML body %s: reply and forward quote what the reader shows", (_, html, shown) => {
    const src = message({ html, text: "plain & words" });
    for (const mode of ["reply", "forward"] as const) {
      for (const quote of [quoteHtml(src, mode), prepareQuoteByParse(src, mode).markup]) {
        const inner = new DOMParser().parseFromString(quote, "text/html").querySelector("div[data-morvane-quote] > :last-child")!;
        if (shown === "pre") expect(inner.innerHTML).toBe("<pre>plain &amp; words</pre>");
        else expect(inner.innerHTML.trim()).toBe((html ?? "").trim());
      }
    }
  });

  test("only the body of a display document is quoted, and its markup cannot close the quote", () => {
    const doc = '<!doctype html><html><head><style>p{color:red}</style></head><body><p>inside</p></blockquote></div><p>after</p></body></html>';
    const html = quoteHtml(message({ html: doc }), "reply");
    expect(html).not.toContain("color:red");
    const parsed = new DOMParser().parseFromString(`<section>${html}</section><p id="next"></p>`, "text/html");
    const quote = parsed.querySelector("blockquote")!;
    expect(Array.from(quote.querySelectorAll("p")).map((p) => p.textContent)).toEqual(["inside", "after"]);
    expect(parsed.querySelector("section > div[data-morvane-quote]")).not.toBeNull();
  });

  test("buildReply: empty first paragraph, the signature, then the quote; what travels along", () => {
    const attachments = [
      { id: 1, name: "plan.pdf", mime: "application/pdf", size: 10, inline: false, content_id: null },
      { id: 2, name: "logo.png", mime: "image/png", size: 10, inline: true, content_id: "l@x" },
    ];
    const src = message({ attachments });
    const r = buildReply(src, "reply", { signature_html: "<p>Dana</p>" }, OWN);
    expect(r.html.startsWith('<p></p><div data-morvane-signature=""><p>Dana</p></div><div data-morvane-quote="reply">')).toBe(true);
    expect(r.subject).toBe("Re: Plan");
    expect(r.carry.map((x) => x.id)).toEqual([2]);
    expect(buildReply(src, "forward", { signature_html: null }, OWN).carry.map((x) => x.id)).toEqual([1, 2]);
    expect(buildReply(src, "forward", { signature_html: "  " }, OWN).html.startsWith('<p></p><div data-morvane-quote="forward">')).toBe(true);
  });

  test("signature block and plain-text paragraphs", () => {
    expect(signatureBlock(null)).toBe("");
    expect(signatureBlock("")).toBe("");
    expect(signatureBlock("<p>x</p>")).toBe('<div data-morvane-signature=""><p>x</p></div>');
    expect(textToParagraphs("a & b\n\n<c>")).toBe("<p>a &amp; b</p><p></p><p>&lt;c&gt;</p>");
  });
});

describe("htmlBodyToText", () => {
  test.each([
    ["four paragraphs with two empty ones", "<p>a</p><p></p><p></p><p>b</p>", "a\n\nb"],
    ["bullets and numbers", "<ul><li>one</li><li>two</li></ul><ol><li>x</li><li>y</li></ol>", "- one\n- two\n1. x\n2. y"],
    ["a list written with line breaks between items", "<ul>\n  <li>one</li>\n  <li>two</li>\n</ul>", "- one\n- two"],
    ["nested lists count on their own", "<ol><li>a<ul><li>b</li></ul></li><li>c</li></ol>", "1. a\n- b\n2. c"],
    ["nested quotes", "<p>top</p><blockquote><p>one</p><blockquote><p>two</p></blockquote></blockquote>", "top\n> one\n> > two"],
    ["a quoted blank line reads >", "<blockquote><p>a</p><p></p><p></p><p>b</p></blockquote>", "> a\n>\n> b"],
    ["a link equal to its text is not repeated", '<p><a href="https://x.example/a">https://x.example/a</a></p>', "https://x.example/a"],
    ["a link with other text gets its target", '<p><a href="HTTPS://x.example/a">the site</a> and <a href="mailto:a@b.co">mail</a></p>', "the site <HTTPS://x.example/a> and mail"],
    ["other link schemes are not shown", '<p><a href="javascript:alert(1)">x</a> <a href="ftp://f">y</a></p>', "x y"],
    ["breaks, blanks and tabs", "<p>a<br>b\t\t  c<br><br>d</p>", "a\nb c\n\nd"],
    ["images", '<p><img src="x" alt="logo"> and <img src="y"></p>', "[image: logo] and [image]"],
    ["a rule", "<p>a</p><hr><p>b</p>", `a\n${"-".repeat(40)}\nb`],
    ["pre text is kept as it is, prefixed in a quote", "<blockquote><pre>  x  = 1\n\ty</pre></blockquote>", ">   x  = 1\n> \ty"],
    ["styles, scripts and trailing blank lines go", "<style>p{}</style><script>x()</script><p>a</p><p></p><p></p>", "a"],
    ["a table row per line", "<table>\n<tr><td>a</td>\n<td>b</td></tr><tr><td>c</td></tr></table>", "a b\nc"],
    ["text around blocks", "before<div>mid</div>after", "before\nmid\nafter"],
    ["entities and non-breaking spaces", "<p>a&nbsp;&amp;&nbsp;b</p>", "a & b"],
    [
      "line feeds and non-breaking spaces in a picture's text or a link's address are kept",
      '<p>a\n b\t <img alt="x\ny">\n\n c <a href="https://x.example/a&nbsp;b">t</a></p><p><img alt="&nbsp;"> d</p>',
      "a b [image: x\ny] c t <https://x.example/a\u00a0b>\n[image: \u00a0] d",
    ],
    ["whitespace runs across elements are one blank", "<p>a <b> b </b> <i>\n c</i>d</p><p>\u3000e\u2003\u2003f\ufeff</p>", "a b cd\ne f"],
    ["list marks before blank or spaced items", "<ul><li>  x</li><li>\n</li><li>y\t<b> z</b></li></ul>", "- x\n-\n- y z"],
    [
      "a picture's text keeps what is not a blank or tab, a link target its inner whitespace",
      '<p>a <img alt=" x \u00a0\n y "> b <a href="https://q.example/\u00a0"> </a></p>',
      "a [image: x \u00a0\n y ] b <https://q.example/>",
    ],
  ])("%s", (_name, html, text) => {
    expect(htmlBodyToText(html)).toBe(text);
  });

  test.each([1, 2, 3, 7, 40])("a long body's text has every line once, in order (lines of %i characters)", (width) => {
    const lines = Array.from({ length: 100_000 / width }, (_, i) => String(i % 10).repeat(width));
    const html = lines.map((l) => `<p>${l}</p>`).join("");
    expect(htmlBodyToText(html)).toBe(lines.join("\n"));
    expect(htmlBodyToText(`<blockquote>${html}</blockquote>`)).toBe(lines.map((l) => "> " + l).join("\n"));
  });

  // The text is joined in pieces as it comes; the empty last line must go wherever a piece ends.
  test.each([1, 2, 3, 4, 5, 6, 7, 8])("a long body's empty last paragraph is dropped (first line of %i characters)", (width) => {
    const lines = ["a".repeat(width), ...Array.from({ length: 16_380 }, (_, i) => String(i % 10))];
    const html = lines.map((l) => `<p>${l}</p>`).join("") + "<p></p>";
    expect(htmlBodyToText(html)).toBe(lines.join("\n"));
  });

  test("switching to text and back gives one paragraph per line", () => {
    const text = htmlBodyToText("<p>Hi</p><ul><li>a</li></ul><p></p><blockquote><p>q</p></blockquote>");
    expect(text).toBe("Hi\n- a\n\n> q");
    expect(textToParagraphs(text)).toBe("<p>Hi</p><p>- a</p><p></p><p>&gt; q</p>");
  });

  test("markup is parsed inertly: nothing runs, nothing loads", () => {
    const w = window as unknown as { pwned?: boolean };
    htmlBodyToText('<img src="x" onerror="window.pwned=true"><script>window.pwned=true</script>');
    isBlankHtml('<img src="x" onerror="window.pwned=true">');
    rewriteBlobUrls('<img src="morvane://localhost/blob/1/2/3" onerror="window.pwned=true">', new Map([["1/2/3", "y"]]));
    expect(w.pwned).toBeUndefined();
  });
});

describe("blank bodies", () => {
  test.each([
    [null, true],
    ["", true],
    ["<p></p>", true],
    ["<p>&nbsp;</p>", true],
    ["<p> <br> </p><div>&nbsp;&nbsp;</div>", true],
    ['<p><img src="morvane://localhost/blob/1/-5/7"></p>', false],
    ['<P><IMG SRC="x"></P>', false],
    ["<p>x</p>", false],
    ["<p>&amp;</p>", false],
  ])("%j → %s", (html, isBlank) => {
    expect(isBlankHtml(html)).toBe(isBlank);
  });

  test("the signature alone does not count, whatever it nests", () => {
    const sig = '<div data-morvane-signature=""><div><p>Dana</p><div>Orvix <b>Networks</b></div></div></div>';
    expect(isBlankWithoutSignature(`<p></p>${sig}`)).toBe(true);
    expect(isBlankWithoutSignature(`<p></p>${sig}<p>after</p>`)).toBe(false);
    expect(isBlankWithoutSignature(`<p>text</p>${sig}`)).toBe(false);
  });
});

describe("rewriteBlobUrls", () => {
  test("mapped pictures point at their new address, everything else stays", () => {
    const html =
      '<p><img src="morvane://localhost/blob/1/101/100" alt="a"><img src="http://morvane.localhost/blob/1/101/100?x=1">' +
      '<img src="morvane://localhost/blob/1/101/5"><img src="https://x.example/y.png"></p>';
    const out = rewriteBlobUrls(html, new Map([["1/101/100", "morvane://localhost/blob/1/-1001/1002"]]));
    const srcs = Array.from(new DOMParser().parseFromString(out, "text/html").querySelectorAll("img")).map((i) => i.getAttribute("src"));
    expect(srcs).toEqual([
      "morvane://localhost/blob/1/-1001/1002",
      "morvane://localhost/blob/1/-1001/1002",
      "morvane://localhost/blob/1/101/5",
      "https://x.example/y.png",
    ]);
  });

  test("nothing mapped leaves the text untouched", () => {
    const html = "<p>a<img src='morvane://localhost/blob/1/2/3'></p>";
    expect(rewriteBlobUrls(html, new Map([["9/9/9", "z"]]))).toBe(html);
  });
});
