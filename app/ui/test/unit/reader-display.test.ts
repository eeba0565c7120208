import { describe, expect, test } from "vitest";
import { displayPolicy, frameAllowsRemote, mailFontStyleSheets, mailPlatform, plainTextHtml, withEmojiCss, withEmojiFaces } from "../../src/reader/displayDocument";

describe("display policy", () => {
  test("blocked", () => {
    expect(displayPolicy(false)).toBe(
      "default-src 'none'; img-src data: blob: morvane:; " +
        "media-src data: blob: morvane:; style-src 'unsafe-inline' 'self'; " +
        "font-src 'self' data: morvane:; script-src 'none'; form-action 'none'; " +
        "frame-src 'none'; object-src 'none'; base-uri 'none'",
    );
  });
  test("allowed", () => {
    expect(displayPolicy(true)).toBe(
      "default-src 'none'; img-src data: blob: morvane: https: http:; " +
        "media-src data: blob: morvane: https: http:; style-src 'unsafe-inline' 'self'; " +
        "font-src 'self' data: morvane:; script-src 'none'; form-action 'none'; " +
        "frame-src 'none'; object-src 'none'; base-uri 'none'",
    );
  });
  test("the frame opens to remote content on consent only, whatever was counted blocked", () => {
    const cases: [boolean, boolean | undefined, boolean][] = [
      // [counted blocked, consent, frame allows remote]
      [false, false, false],
      [true, false, false],
      [false, undefined, false],
      [false, true, true],
      [true, true, true],
    ];
    for (const [blocked, allowed, open] of cases) {
      const msg = { remote_content_blocked: blocked, remote_content_allowed: allowed };
      expect(frameAllowsRemote(msg), JSON.stringify(msg)).toBe(open);
    }
  });
  test("no remote source in the blocked policy's loading directives", () => {
    for (const d of displayPolicy(false).split("; ")) {
      if (/^(img|media|style|font)-src/.test(d)) expect(d.split(" ")).not.toContain("https:");
      if (/^(img|media|style|font)-src/.test(d)) expect(d.split(" ")).not.toContain("http:");
    }
  });
});

describe("font style sheets by platform", () => {
  test.each([
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64)", "windows"],
    ["mozilla/5.0 (WINDOWS nt 10.0)", "windows"],
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)", "macos"],
    ["Mozilla/5.0 (iPad; CPU OS 17_0 like MAC OS X)", "macos"],
    ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Chrome/120.0 Safari/605.1.15", "linux"],
    // The desktop shell's web view on this platform.
    ["Mozilla/5.0 (X11; Ubuntu; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15", "linux"],
    ["", "linux"],
  ])("%s", (ua, platform) => {
    expect(mailPlatform(ua)).toBe(platform);
    expect(mailFontStyleSheets(mailPlatform(ua))).toEqual(["/fonts/morvane-fonts.css", `/fonts/mail-base-${platform}.css`]);
  });
});

describe("plain-text bodies", () => {
  const a = (u: string) => `<a href="${u}">${u}</a>`;
  test.each([
    ["a URL followed by ).", "(see https://example.org/a).", `(see ${a("https://example.org/a")}).`],
    ["trailing punctuation of every kind", "http://x.example/p?q=1,;:!?]", `${a("http://x.example/p?q=1")},;:!?]`],
    ["a URL inside the text keeps inner dots", "go to https://a.example/b.c/d now", `go to ${a("https://a.example/b.c/d")} now`],
    ["quotes and angle brackets end a URL and are escaped", `<https://a.example/x>"y"`, `&lt;${a("https://a.example/x")}&gt;&quot;y&quot;`],
    ["an apostrophe stays in the URL, escaped", "https://a.example/it's", a("https://a.example/it&#39;s")],
    ["markup in text is escaped", `<script>alert('x')</script> & "q"`, "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; &quot;q&quot;"],
    ["a scheme alone is no link", "http://.", "http://."],
    ["other schemes are not linked", "javascript:alert(1) ftp://x.example", "javascript:alert(1) ftp://x.example"],
    ["two URLs on a line", "http://a.example http://b.example.", `${a("http://a.example")} ${a("http://b.example")}.`],
  ])("%s", (_what, text, inner) => {
    expect(plainTextHtml(text)).toBe(`<pre class="plain-text">${inner}</pre>`);
  });
});

const E = '"Morvane Emoji Flags", "Segoe UI Emoji", "Apple Color Emoji", "Morvane Emoji"';

describe("emoji faces in the message's font lists", () => {
  // A text face of the app goes first: the emoji face maps the space and the digits too.
  test.each([
    ["Calibri, sans-serif", `Calibri, "Noto Sans", ${E}, sans-serif`],
    ["'Segoe UI', \"a, b\", Arial", `'Segoe UI', "a, b", Arial, "Noto Sans", ${E}`],
    ["\"sans-serif\", serif", `"sans-serif", "Morvane Times New Roman", ${E}, serif`],
    ["Menlo, monospace", `Menlo, "Morvane Consolas", ${E}, monospace`],
    ["'Courier New'", `'Courier New', "Morvane Consolas", ${E}`],
    ["'Comic Sans MS', cursive", `'Comic Sans MS', "Morvane Comic Sans MS", ${E}, cursive`],
    ["'Noto Sans', sans-serif", `'Noto Sans', ${E}, sans-serif`],
    ['"Calibri", "Morvane Calibri", "Carlito", "Morvane Emoji", sans-serif', '"Calibri", "Morvane Calibri", "Carlito", "Morvane Emoji", sans-serif'],
    ["inherit", "inherit"],
    ["  ", "  "],
  ])("%s", (list, want) => {
    expect(withEmojiFaces(list)).toBe(want);
  });

  test("declarations and style sheets: font-family, the font shorthand and !important; @font-face rules stay", () => {
    const N = `"Noto Sans", ${E}`;
    expect(withEmojiCss("color:red; FONT-FAMILY : Arial !important")).toBe(`color:red; FONT-FAMILY : Arial, ${N} !important`);
    expect(withEmojiCss("font: bold 12px/1.5 Georgia, serif;x-font-family:Arial")).toBe(
      `font: bold 12px/1.5 Georgia, "Morvane Times New Roman", ${E}, serif;x-font-family:Arial`,
    );
    expect(withEmojiCss("font: caption")).toBe("font: caption");
    const face = "@font-face { font-family: Brand; src: url(data:,x) }";
    expect(withEmojiCss(`${face} p{font-family:Brand}`)).toBe(`${face} p{font-family:Brand, ${N}}`);
  });
});
