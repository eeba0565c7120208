// The reading pane on the demo backend (a fixture page with a keyboard list and a call log),
// the display document's hostile table and the emoji transforms in Chromium.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { readFileSync, existsSync } from "node:fs";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "vite";
import { serveDist } from "../harness/serve.mjs";
import { guardedPage, launchBrowser, until, TEST_NOW } from "../harness/browser.mjs";

let dist;
let server;
let browser;
let remote;
const remoteHits = [];
const PNG = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==", "base64");

before(async () => {
  dist = await mkdtemp(join(tmpdir(), "morvane-reader-"));
  await build({
    configFile: false,
    logLevel: "error",
    root: fileURLToPath(new URL("./reader", import.meta.url)),
    oxc: { jsx: { runtime: "automatic" } },
    worker: { format: "es" },
    build: { outDir: dist, emptyOutDir: true, assetsInlineLimit: 0, modulePreload: { polyfill: false } },
  });
  remote = createServer((req, res) => {
    remoteHits.push(req.url);
    res.writeHead(200, { "Content-Type": "image/png" }).end(PNG);
  });
  await new Promise((ok) => remote.listen(0, "127.0.0.1", ok));
  [server, browser] = await Promise.all([serveDist({ dist }), launchBrowser()]);
});
after(async () => {
  await browser?.close();
  await server?.close();
  await new Promise((ok) => (remote ? remote.close(ok) : ok()));
  if (dist) await rm(dist, { recursive: true, force: true });
});

// The font style sheets of the display document are not part of this fixture's build.
// Playwright's own init script is refused in the script-less frame, which the console reports.
const fontNoise = (p) =>
  /fonts\/(morvane-fonts|mail-base-\w+)\.css/.test(p) || /Blocked script execution in 'about:srcdoc'/.test(p);

async function open(query = "", setup, context = browser.context) {
  const g = await guardedPage(context);
  await g.page.route("**/images.fabrikam-cdn.example/**", (r) => r.fulfill({ status: 200, contentType: "image/png", body: PNG }));
  if (setup) await setup(g.page);
  await g.page.goto(`${server.url}/${query}`);
  await g.page.waitForFunction(() => window.__fx !== undefined);
  const clean = () => {
    const left = g.problems.filter((p) => !fontNoise(p));
    assert.deepEqual(left, []);
  };
  return { ...g, clean };
}

const bodyFrame = (page) => page.frameLocator("iframe[title='Message body']");
/** The body frame's document, to run code in: the page itself cannot reach into it. */
const bodyDocument = async (page) => (await page.locator("iframe[title='Message body']").elementHandle())?.contentFrame();

const frameMeta = (page) =>
  page.frameLocator("iframe[title='Message body']").locator("meta[http-equiv='Content-Security-Policy']").getAttribute("content");

describe("opening messages", () => {
  test("ten fast ArrowDowns start at most one message_get per 25 ms pause and cancel all but the last", async () => {
    // A slow core (100 ms per message) keeps every started request in flight until the next key.
    // The keys, the delay and the core run on the page's fake clock, which belongs to the whole
    // browser context: this test has a browser of its own.
    const own = await launchBrowser();
    const g = await open("?latency=100", (page) => page.clock.install({ time: TEST_NOW }), own.context);
    try {
      const page = g.page;
      // The page's clock (installed at the harness's TEST_NOW), not the real one.
      await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 60_000);
      const run = async (gap) => {
        await page.evaluate(() => (window.__fx.log.length = 0));
        // Not awaited in the page: the later keys wait for the clock.
        await page.evaluate((ms) => void window.__fx.press(10, ms), gap);
        await page.clock.runFor(10 * gap + 300);
        return page.evaluate(() => window.__fx.log);
      };
      // Faster than the 25 ms delay: only the row where the keys stop is loaded.
      let log = await run(5);
      assert.equal(log.filter((e) => e.op === "get").length, 1, JSON.stringify(log));
      // Slower than the delay: a request per key, each cancelled by the next but the last.
      log = await run(40);
      const gets = log.filter((e) => e.op === "get").map((e) => e.id);
      const cancels = log.filter((e) => e.op === "cancel").map((e) => e.id);
      assert.ok(gets.length >= 2 && gets.length <= 10, JSON.stringify(log));
      assert.deepEqual(cancels, gets.slice(0, -1));
      assert.equal(await page.evaluate(() => window.__fx.state().msg.summary.key), await page.evaluate(() => window.__fx.rows[19].key));
      g.clean();
    } finally {
      await own.close();
    }
  });

  test("with the reading pane off selecting a row loads nothing", async () => {
    const g = await open("?pane=off");
    try {
      await g.page.focus(".fx-list");
      await g.page.keyboard.press("ArrowDown");
      await g.page.waitForFunction(() => document.querySelector(".fx-list").dataset.at === "0");
      // Longer than the open delay: a load that was started would have been asked for by now.
      await g.page.waitForTimeout(200);
      assert.deepEqual((await g.page.evaluate(() => window.__fx.log)).filter((e) => e.op === "get"), []);
      g.clean();
    } finally {
      await g.page.close();
    }
  });
});

describe("message content", () => {
  test("the remote-content banner, then Always show from: reloaded with remote content and https: in the policy", async () => {
    const g = await open();
    try {
      const page = g.page;
      const i = await page.evaluate(() => window.__fx.find((m) => m.remote_content_blocked && m.summary.from.email.includes("@")));
      assert.ok(i >= 0);
      await page.evaluate((k) => window.__fx.open(k), i);
      await page.waitForSelector(".mv-remote-banner");
      assert.match(await page.textContent(".mv-remote-banner"), /To protect your privacy, pictures and other content from the internet were blocked\./);
      // The consent says what it rests on: an address the message itself states.
      const always = page.getByRole("button", { name: /^Always show from / });
      assert.equal(
        await always.evaluate((b) => document.getElementById(b.getAttribute("aria-describedby"))?.textContent),
        "This trusts the sender's address as the message states it; a forged message can use the same address.",
      );
      assert.doesNotMatch(await frameMeta(page), /https:/);
      const email = await page.evaluate((k) => window.__fx.rows[k].from.email, i);
      await page.getByRole("button", { name: `Always show from ${email}` }).click();
      await page.waitForFunction(() => window.__fx.state().msg && !window.__fx.state().msg.remote_content_blocked);
      assert.equal(await page.locator(".mv-remote-banner").count(), 0);
      assert.match(await frameMeta(page), /img-src data: blob: morvane: https: http:/);
      g.clean();
    } finally {
      await g.page.close();
    }
  });

  test("with remote content blocked a message with remote references makes no request to another host", async () => {
    const g = await open();
    try {
      const page = g.page;
      const r = `http://127.0.0.1:${remote.address().port}`;
      const html =
        `<html><head><link rel="stylesheet" href="${r}/a.css"><style>@import url(${r}/b.css); body{background:url(${r}/c.png)}</style></head>` +
        `<body><p style="background-image:url('${r}/d.png')">x</p><img src="${r}/e.png"><img srcset="${r}/f.png 2x">` +
        `<video poster="${r}/g.png"></video><table background="${r}/h.png"><tr><td>t</td></tr></table>` +
        `<svg><image href="${r}/i.png"/></svg><meta http-equiv="refresh" content="0;url=${r}/j"></body></html>`;
      const msg = (blocked, allowed = !blocked) => ({
        summary: { ...window0, key: `t:${blocked}:${allowed}` },
        to: [],
        cc: [],
        bcc: [],
        reply_to: [],
        html,
        text: null,
        attachments: [],
        remote_content_blocked: blocked,
        remote_content_allowed: allowed,
        meeting: null,
      });
      const window0 = await page.evaluate(() => window.__fx.rows[0]);
      remoteHits.length = 0;
      await page.evaluate((m) => window.__fx.show(m), msg(true));
      await page.waitForSelector("iframe[title='Message body']");
      await bodyFrame(page).locator("body", { hasText: "x" }).waitFor();
      await page.waitForTimeout(600);
      assert.deepEqual(remoteHits, []);
      // Nothing counted as blocked, but no consent either: the frame stays closed.
      await page.evaluate((m) => window.__fx.show(m), msg(false, false));
      await bodyFrame(page).locator("body", { hasText: "x" }).waitFor();
      await page.waitForTimeout(600);
      assert.deepEqual(remoteHits, []);
      assert.doesNotMatch(await frameMeta(page), /https:/);
      // The same message with remote content allowed does reach the server (the test sees loads).
      await page.evaluate((m) => window.__fx.show(m), msg(false));
      await until(() => remoteHits.length > 0, "a request to the remote server");
    } finally {
      await g.page.close();
    }
  });

  test("an .exe attachment asks before it opens, and Cancel leaves it closed", async () => {
    const g = await open();
    try {
      const page = g.page;
      const i = await page.evaluate(() => window.__fx.find((m) => m.attachments.some((a) => a.name.endsWith(".exe"))));
      assert.ok(i >= 0);
      await page.evaluate((k) => window.__fx.open(k), i);
      const dialogs = [];
      page.on("dialog", (d) => {
        dialogs.push(d.message());
        void d.dismiss();
      });
      await page.locator("[data-attachment='setup-tool.exe'] .mv-att-open").click();
      await until(() => dialogs.length > 0, "the question");
      // Time for a wrong second open (or a second question) to show up.
      await page.waitForTimeout(200);
      assert.equal(dialogs.length, 1);
      assert.match(dialogs[0], /^This attachment can run programs\n\n"setup-tool\.exe" is a program or script\. Opening it can run code on your computer\./);
      const opens = (await page.evaluate(() => window.__fx.log)).filter((e) => e.op === "open");
      assert.deepEqual(opens, [{ op: "open", confirmed: false }]);
      g.clean();
    } finally {
      await g.page.close();
    }
  });

  test("a message with only inline content-id pictures shows no attachment strip", async () => {
    const g = await open();
    try {
      const page = g.page;
      const i = await page.evaluate(() =>
        window.__fx.find((m) => m.attachments.length > 0 && m.attachments.every((a) => a.inline && a.content_id)),
      );
      assert.ok(i >= 0);
      await page.evaluate((k) => window.__fx.open(k), i);
      await page.waitForSelector("[data-reader=message]");
      assert.equal(await page.locator(".mv-att-strip").count(), 0);
      g.clean();
    } finally {
      await g.page.close();
    }
  });
});

const HOSTILE = [
  ["script elements", `<p>a</p><script>alert(1)</script><svg><script>alert(2)</script></svg>`],
  ["event attributes", `<img src="data:," onerror="alert(1)"><p onclick="alert(2)" ONMOUSEOVER="x">p</p><svg onload="alert(3)"></svg>`],
  ["javascript: links", `<a href="javascript:alert(1)">a</a><a href=" jav&#x09;ascript:alert(2)">b</a><area href="vbscript:x"><svg><a xlink:href="javascript:alert(3)">c</a></svg>`],
  ["meta refresh", `<meta http-equiv="refresh" content="0;url=https://evil.example/">text`],
  ["base href", `<base href="https://evil.example/"><a href="x">rel</a>`],
  ["a policy meta of its own", `<html><head><meta http-equiv="Content-Security-Policy" content="default-src *"><link rel="stylesheet" href="morvane://localhost/fonts/morvane-fonts.css"></head><body>x</body></html>`],
  ["alt holding markup", `<img class="emoji" alt="<img src=x onerror=alert(1)>" src="morvane://localhost/emoji/1f600.svg">`],
  ["emoji in attributes, comments, style and textarea", `<p title="😀">😀</p><!-- 😀 --><style>p::after{content:"😀"}</style><textarea>😀</textarea>`],
  ["less-than text", `I &lt; 3 you < 3 😀 <3`],
  ["remote images", `<img src="https://evil.example/a.png"><p style="background:url(//evil.example/b.png)">b</p><img srcset="https://evil.example/c.png 2x">`],
  ["forms, frames and objects", `<form action="https://evil.example/"><input name=a></form><iframe src="https://evil.example/"></iframe><object data="https://evil.example/x"></object><embed src="https://evil.example/y">`],
];

describe("the body frame's own origin", () => {
  test("script placed in the frame reaches neither the page nor its bridge; links and Escape still act, told by the frame", async () => {
    const g = await open();
    try {
      const page = g.page;
      // A stand-in for the desktop's bridge, which logs its calls, and a log of the window's keys.
      await page.evaluate(() => {
        window.__calls = [];
        window.__keys = [];
        window.morvaneBridge = { invoke: (cmd, args) => (window.__calls.push([cmd, args?.url ?? null]), Promise.resolve(null)) };
        window.addEventListener("keydown", (e) => window.__keys.push(e.key));
      });
      const window0 = await page.evaluate(() => window.__fx.rows[0]);
      const html = '<p id="t">Body text</p><p><a id="mail" href="mailto:reader@example.invalid">mail</a> <a id="web" href="https://example.invalid/in-mail">web</a> <a id="js" href="javascript:void 0">js</a></p>';
      await page.evaluate(
        ({ row, html }) =>
          window.__fx.show({ summary: { ...row, key: "origin" }, to: [], cc: [], bcc: [], reply_to: [], html, text: null, attachments: [], remote_content_blocked: false, remote_content_allowed: false, meeting: null }),
        { row: window0, html },
      );
      await bodyFrame(page).locator("#t").waitFor();
      const inner = await bodyDocument(page);
      const reached = await inner.evaluate(() => {
        const tries = {
          parentDocument: () => parent.document.title,
          parentBridge: () => parent.morvaneBridge.invoke("messages_delete"),
          topBridge: () => top.morvaneBridge.invoke("account_remove"),
          parentGlobals: () => typeof parent.__fx.show,
          parentLocation: () => parent.location.href,
          parentStorage: () => parent.localStorage.length,
          frameElement: () => window.frameElement.ownerDocument.title,
        };
        const out = {};
        for (const [k, f] of Object.entries(tries)) {
          try {
            out[k] = `reached ${f()}`;
          } catch {
            out[k] = "refused";
          }
        }
        out.ownBridge = typeof window.morvaneBridge;
        return out;
      });
      assert.deepEqual(reached, {
        parentDocument: "refused", parentBridge: "refused", topBridge: "refused", parentGlobals: "refused",
        parentLocation: "refused", parentStorage: "refused", frameElement: "refused", ownBridge: "undefined",
      });
      // Clicked links leave through the page: mailto to compose, the web link to the opener (the
      // page's one call of the bridge).
      await bodyFrame(page).locator("#mail").click();
      await bodyFrame(page).locator("#web").click();
      await bodyFrame(page).locator("#js").click();
      await until(() => page.evaluate(() => window.__calls.length > 0 && window.__fx.mailtos.length > 0), "the links acted");
      // Escape in the body goes on to the page (here without a message list: to the window).
      await bodyFrame(page).locator("#t").click();
      await page.keyboard.press("Escape");
      await until(() => page.evaluate(() => window.__keys.includes("Escape")), "Escape reached the page");
      // A message of the frame's shape from anywhere but the frame does nothing.
      await page.evaluate(() => window.postMessage({ morvane: "frame", kind: "link", href: "mailto:forged@example.invalid" }, "*"));
      await page.waitForTimeout(200);
      assert.deepEqual(await page.evaluate(() => ({ mailtos: window.__fx.mailtos, calls: window.__calls })), {
        mailtos: ["mailto:reader@example.invalid"],
        calls: [["plugin:opener|open_url", "https://example.invalid/in-mail"]],
      });
      assert.equal(await page.evaluate(() => location.pathname), "/");
      // With the stand-in bridge the page's emoji and pictures ask for the shell's scheme.
      assert.deepEqual(g.problems.filter((p) => !fontNoise(p) && !/ERR_UNKNOWN_URL_SCHEME/.test(p)), []);
    } finally {
      await g.page.close();
    }
  });
});

describe("hostile table", () => {
  test("the display document and the emoji transforms leave no script, event attribute, remote URL or message meta", async () => {
    const g = await open();
    try {
      const results = await g.page.evaluate((cases) => {
        const fx = window.__fx;
        const base = "morvane://localhost/emoji/";
        const problems = (html, { blocked, display }) => {
          const doc = new DOMParser().parseFromString(html, "text/html");
          const out = [];
          if (doc.querySelector("script")) out.push("script");
          for (const el of doc.querySelectorAll("*")) {
            for (const a of el.attributes) {
              if (/^on/i.test(a.name)) out.push(`event ${a.name}`);
              if (/^\s*(javascript|vbscript):/i.test(a.value.replace(/[\u0000-\u0020]/g, ""))) out.push(`script url ${a.value}`);
              if (blocked && /(^|[\s,(])(https?:)?\/\//i.test(a.value) && a.name !== "content") out.push(`remote ${a.name}=${a.value}`);
            }
          }
          if (blocked) for (const s of doc.querySelectorAll("style")) if (/url\(\s*['"]?(https?:)?\/\/|@import/i.test(s.textContent)) out.push("remote css");
          if (display) {
            const metas = [...doc.querySelectorAll("meta")];
            if (metas.length !== 3 || metas[0] !== doc.head.firstElementChild) out.push(`metas ${metas.length}`);
            if (metas.filter((m) => m.httpEquiv).length !== 1) out.push("foreign policy meta");
            if (doc.querySelector("base[href]")) out.push("base href");
            if (doc.querySelector("link[href^='morvane:']")) out.push("dead link");
            for (const t of ["iframe", "object", "embed", "form"]) if (doc.querySelector(t)) out.push(t);
          }
          return out;
        };
        return cases.map(([name, html]) => {
          const display = fx.buildDisplayDocument({ html, allowRemote: false, emojiBase: base });
          const em = fx.emojifyHtml(html, base);
          const un = fx.unemojifyHtml(html);
          return {
            name,
            display: problems(display, { blocked: true, display: true }),
            input: problems(html, { blocked: false, display: false }),
            emojify: problems(em, { blocked: false, display: false }),
            unemojify: problems(un, { blocked: false, display: false }),
            displayHtml: display,
            em,
            un,
          };
        });
      }, HOSTILE);
      for (const r of results) assert.deepEqual(r.display, [], `${r.name}: ${r.displayHtml}`);
      // The emoji transforms are no cleaners: they add nothing that the input did not hold.
      for (const r of results) {
        assert.deepEqual([...r.emojify].sort(), [...r.input].sort(), r.name);
        assert.deepEqual([...r.unemojify].sort(), [...r.input].sort(), r.name);
      }
      const byName = Object.fromEntries(results.map((r) => [r.name, r]));
      // The emoji of text become images; those of attributes, comments, style and textarea stay.
      const em = byName["emoji in attributes, comments, style and textarea"].em;
      assert.match(em, /<p title="😀"><img class="emoji"[^>]*alt="😀"/);
      assert.match(em, /<!-- 😀 --><style>p::after\{content:"😀"\}<\/style><textarea>😀<\/textarea>/);
      assert.match(byName["less-than text"].em, /I &lt; 3 you &lt; 3 <img class="emoji"[^>]*> &lt;3/);
      // The alt becomes text, never markup.
      assert.equal(byName["alt holding markup"].un, "&lt;img src=x onerror=alert(1)&gt;");
      assert.deepEqual(byName["alt holding markup"].unemojify, []);
      // Parsing the hostile input makes Chromium ask the page's policy about inline handlers
      // and base elements (which it refuses); nothing else may show up.
      assert.deepEqual(g.problems.filter((p) => !fontNoise(p) && !/Executing inline event handler violates|Setting the document.s base URI to/.test(p)), []);
    } finally {
      await g.page.close();
    }
  });

  test("a frame that navigates away from its document is emptied, and stays so when the message is marked read", async () => {
    // The mark-read delay runs on the page's fake clock (a browser of its own, as the clock
    // belongs to the whole context), so that it comes after the navigation.
    const own = await launchBrowser();
    const g = await open("", (page) => page.clock.install({ time: TEST_NOW }), own.context);
    try {
      const page = g.page;
      // The page's clock (installed at the harness's TEST_NOW), not the real one.
      await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 60_000);
      await page.evaluate(() => window.__fx.open(window.__fx.findUnread(0)));
      await page.clock.runFor(50);
      const frame = page.locator("iframe[title='Message body']");
      await frame.waitFor();
      assert.equal(await frame.getAttribute("sandbox"), "allow-scripts");
      assert.equal(await frame.getAttribute("referrerpolicy"), "no-referrer");
      const body = async () => {
        const seen = await frame.evaluate((f) => f.dataset.seen ?? null).catch(() => null);
        const inner = await bodyDocument(page);
        const d = await inner?.evaluate(() => (document.URL === "about:srcdoc" && document.body ? document.body.childNodes.length : null)).catch(() => null);
        return d === null || d === undefined ? null : { nodes: d, seen };
      };
      await until(async () => (await body())?.nodes > 0, "the message in the frame");
      await page.evaluate(() => {
        const f = document.querySelector("iframe[title='Message body']");
        f.dataset.seen = "1";
        f.contentWindow.location.href = "about:blank#gone";
      });
      // The document it went to does not say it is the frame's own: the frame is emptied.
      await page.clock.runFor(450);
      await until(async () => (await body())?.nodes === 0, "the emptied frame");
      // Marking read changes the summary only: the frame is kept, emptied.
      assert.equal(await page.evaluate(() => window.__fx.state().msg.summary.read), false);
      await page.clock.runFor(700);
      await until(() => page.evaluate(() => window.__fx.state().msg.summary.read), "the message marked read");
      assert.deepEqual(await body(), { nodes: 0, seen: "1" });
    } finally {
      await own.close();
    }
  });
});

describe("directions of the display document's blocks", () => {
  test("every block without a direction of its own gets dir=auto, nested ones and table cells too", async () => {
    const g = await open();
    try {
      const body = await g.page.evaluate(() => {
        const html =
          '<div><p>a</p><div dir="rtl"><p>ب</p><blockquote><div>c<p>d</p></div></blockquote></div></div>' +
          '<table><tr><td><p>e</p></td><th dir="ltr">f</th></tr></table><ul><li><div>g</div></li></ul>' +
          '<pre>h</pre><div class="morvane-plain">i</div>';
        const doc = window.__fx.buildDisplayDocument({ html, allowRemote: false, emojiBase: null, fontCss: [] });
        return new DOMParser().parseFromString(doc, "text/html").body.outerHTML;
      });
      assert.equal(
        body,
        '<body dir="auto"><div dir="auto"><p dir="auto">a</p><div dir="rtl"><p dir="auto">ب</p><blockquote dir="auto"><div dir="auto">c<p dir="auto">d</p></div></blockquote></div></div>' +
          '<table><tbody><tr><td dir="auto"><p dir="auto">e</p></td><th dir="ltr">f</th></tr></tbody></table><ul><li dir="auto"><div dir="auto">g</div></li></ul>' +
          '<pre>h</pre><div class="morvane-plain">i</div></body>',
      );
      g.clean();
    } finally {
      await g.page.close();
    }
  });
});

// The core's own display documents of a newsletter (tables, inline and head styles, font lists,
// emoji, right-to-left blocks, preformatted text), blocked and with remote content allowed, and
// the documents the frame got from them, byte for byte.
const NEWSLETTER_CASES = [
  { input: "newsletter.html", pinned: "newsletter.display.html", allowRemote: false, emojiBase: "morvane://localhost/emoji/" },
  { input: "newsletter-remote.html", pinned: "newsletter-remote.print.html", allowRemote: true, emojiBase: null, forPrint: true },
];
const readerFile = (name) => readFileSync(fileURLToPath(new URL(`./reader/${name}`, import.meta.url)), "utf8");

describe("the display document of the core's newsletter", () => {
  test("is the pinned document, blocked and allowed, on screen and for print", async () => {
    const g = await open();
    try {
      for (const c of NEWSLETTER_CASES) {
        const doc = await g.page.evaluate(
          ({ html, o }) => window.__fx.buildDisplayDocument({ ...o, html, fontCss: ["/fonts/morvane-fonts.css", "/fonts/mail-base-linux.css"] }),
          { html: readerFile(c.input), o: { allowRemote: c.allowRemote, emojiBase: c.emojiBase, forPrint: c.forPrint } },
        );
        assert.equal(doc, readerFile(c.pinned).replace(/\n$/, ""), c.pinned);
      }
      g.clean();
    } finally {
      await g.page.close();
    }
  });

  test("changed as text, the core's document is the one the parsed tree gives, and other markup takes the tree's way", async () => {
    // Bodies as the core writes them, each with what the text changes must get right.
    const TAKEN = [
      ["the newsletter", null],
      ["values with quotes, ampersands, no-break spaces and angle brackets", '<p title="a &quot;b&quot; &amp; c&nbsp;d <e> f">x&nbsp;&amp;&lt;y&gt;</p>'],
      ["directions: own, none, plain text, body-level text", 'lead <div dir="rtl"><p>ب</p></div><div class="x morvane-plain">t</div><table><tbody><tr><td>c</td><th dir="ltr">d</th></tr></tbody></table><h4 class="a">h</h4><span>s</span>'],
      ["links and sources the page still refuses", '<a href="javascript:x()">j</a><a href="#top">t</a><img src="https://t.example/p.gif" alt=""><img src="data:image/png;base64,AA">'],
      ["styles: remote images, imports, font lists", '<style>@import url(https://x.example/a.css); .a{font-family:Georgia, serif;background:url(//x.example/b.png)}</style><p style="font:12px/1.4 Georgia, serif;background:url(https://x.example/c.png)">a</p><font face="Courier New">m</font>'],
      ["emoji in text, next to escapes, and in values and style sheets", '<p title="👍">&amp;👍&nbsp;🇫🇷 ❤️ #️⃣ a👨‍👩‍👧</p><style>p::after{content:"😀"}</style><pre>x 😀</pre>'],
    ];
    const TREE = [
      ["markup not headed by the core", "<!DOCTYPE html><html><head></head><body><p>a</p></body></html>"],
      ["a comment", "<p>a<!-- b --></p>"],
      ["preformatted text starting with a line feed", "<pre>\n\nx</pre>"],
      ["a text area", "<textarea>&lt;b&gt;</textarea>"],
      ["an entity the core does not write", "<p>&eacute;</p>"],
      ["a self-closed tag", "<br/>"],
    ];
    const core = readerFile("newsletter.html");
    const head = core.slice(0, core.indexOf("<body>") + "<body>".length);
    const wrap = (body) => (body === null ? core : `${head}${body}</body></html>`);
    const g = await open();
    try {
      const results = await g.page.evaluate(
        ({ taken, tree }) => {
          const fx = window.__fx;
          const out = [];
          for (const [allowRemote, emojiBase, forPrint] of [[false, "morvane://localhost/emoji/", false], [true, null, true]]) {
            const o = { allowRemote, emojiBase, forPrint, fontCss: ["/fonts/morvane-fonts.css"] };
            for (const [name, html] of taken) {
              const text = fx.displayDocumentOfCore({ ...o, html });
              out.push({ name, taken: text !== null, same: text === fx.displayDocumentOfTree({ ...o, html }), text });
            }
            for (const [name, html] of tree) out.push({ name, taken: fx.displayDocumentOfCore({ ...o, html }) !== null, tree: true });
          }
          return out;
        },
        { taken: TAKEN.map(([n, b]) => [n, wrap(b)]), tree: TREE.map(([n, b]) => [n, b.startsWith("<!DOCTYPE") ? b : wrap(b)]) },
      );
      for (const r of results) {
        if (r.tree) assert.equal(r.taken, false, `${r.name}: taken as text`);
        else assert.ok(r.taken && r.same, `${r.name}: ${r.text}`);
      }
      g.clean();
    } finally {
      await g.page.close();
    }
  });
});

describe("emoji in Chromium", () => {
  test("grapheme clusters agree with GraphemeBreakTest.txt", async () => {
    const file = "/usr/share/unicode/auxiliary/GraphemeBreakTest.txt";
    if (!existsSync(file)) return;
    const cases = [];
    for (const line of readFileSync(file, "utf8").split("\n")) {
      const body = line.split("#")[0].trim();
      if (!body) continue;
      const clusters = [];
      let cur = "";
      for (const tok of body.split(/\s+/)) {
        if (tok === "÷") {
          if (cur) clusters.push(cur);
          cur = "";
        } else if (tok !== "×") cur += String.fromCodePoint(parseInt(tok, 16));
      }
      cases.push(clusters);
    }
    const g = await open();
    try {
      const failures = await g.page.evaluate(
        (all) => all.filter((c) => JSON.stringify(window.__fx.splitGraphemes(c.join(""))) !== JSON.stringify(c)).map((c) => c.map((s) => [...s].map((x) => x.codePointAt(0).toString(16)).join(" "))),
        cases,
      );
      assert.ok(cases.length > 500);
      // Debian's test file is Unicode 15.0; the browser's data is newer, where U+2701 no longer
      // joins by ZWJ. Every other case must agree.
      assert.deepEqual(failures.filter((f) => f.join("|") !== "2701 200d 2701"), []);
    } finally {
      await g.page.close();
    }
  });

  test("copying emoji images puts their characters on the clipboard; a copy without them is left alone", async () => {
    const g = await open();
    try {
      const out = await g.page.evaluate(() => {
        const fx = window.__fx;
        const host = document.createElement("div");
        host.append("Hi ");
        const img = document.createElement("img");
        img.className = "emoji";
        img.alt = "😀";
        host.append(img, " there");
        const plainHost = document.createElement("p");
        plainHost.textContent = "no pictures";
        document.body.append(host, plainHost);
        const copy = (node) => {
          const r = document.createRange();
          r.selectNodeContents(node);
          const sel = document.getSelection();
          sel.removeAllRanges();
          sel.addRange(r);
          const e = new ClipboardEvent("copy", { clipboardData: new DataTransfer(), cancelable: true, bubbles: true });
          document.addEventListener("copy", fx.emojiCopyHandler, { once: true });
          host.dispatchEvent(e);
          return { html: e.clipboardData.getData("text/html"), text: e.clipboardData.getData("text/plain"), prevented: e.defaultPrevented };
        };
        return { with: copy(host), without: copy(plainHost) };
      });
      assert.deepEqual(out.with, { html: "Hi 😀 there", text: "Hi 😀 there", prevented: true });
      assert.deepEqual(out.without, { html: "", text: "", prevented: false });
    } finally {
      await g.page.close();
    }
  });
});

// Random documents from pieces that matter to the emoji transforms: every kind of emoji
// cluster, text the serialiser escapes, elements whose text is no page text, foreign content,
// the private-use character that stands for an image while serialising (raw and as an entity).
function randomDocuments(count, seed) {
  let x = seed;
  const rnd = () => {
    x = (x + 0x6d2b79f5) | 0;
    let t = Math.imul(x ^ (x >>> 15), 1 | x);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  const pick = (a) => a[Math.floor(rnd() * a.length)];
  const texts = [
    "plain", " ", "a & b", "x < 3 >", "&lt;&amp;", "&nbsp;", "\u00a0", "\n", "e\u0301", "\u200d", "\ue000", "&#xe000;", "&#57344;",
    "\u{1f600}", "\u{1f44d}\u{1f3fb}", "\u2764\ufe0f", "\u2764", "\u263a", "\u263a\ufe0f", "\u263a\ufe0e", "1\ufe0f\u20e3", "#\u20e3",
    "\u{1f468}\u200d\u{1f469}\u200d\u{1f466}", "\u{1f1e9}\u{1f1ea}", "\u{1f1e9}", "\u{1f3fb}", "\u{1f3f4}\u{e0067}\u{e0062}\u{e0073}\u{e0063}\u{e0074}\u{e007f}",
    "&#x1f389;", "\u{1f389}\u{1f389}", "\u00a9", "\u00a9\ufe0f",
  ];
  const text = () => Array.from({ length: 1 + Math.floor(rnd() * 4) }, () => pick(texts)).join("");
  const node = (depth) => {
    const inner = () => (depth > 2 ? text() : Array.from({ length: 1 + Math.floor(rnd() * 3) }, () => node(depth + 1)).join(""));
    switch (Math.floor(rnd() * 16)) {
      case 0: return `<p>${inner()}</p>`;
      case 1: return `<b title="${text().replace(/"/g, "")}">${inner()}</b>`;
      case 2: return `<a href="https://x.example/?q=${text().replace(/"/g, "")}">${inner()}</a>`;
      case 3: return `<style>p::after{content:"${text()}"}</style>`;
      case 4: return `<textarea>${text()}</textarea>`;
      case 5: return `<title>${text()}</title>`;
      case 6: return `<script type="text/plain">${text()}</script>`;
      case 7: return `<svg><text>${inner()}</text><![CDATA[${text()}]]></svg>`;
      case 8: return `<math><mi>${text()}</mi></math>`;
      case 9: return `<template>${inner()}</template>`;
      case 10: return `<noscript>${inner()}</noscript>`;
      case 11: return `<!-- ${text()} -->`;
      case 12: return `<table>${text()}<tr><td>${inner()}</td></tr></table>`;
      case 13: return `<pre>\n${inner()}</pre>`;
      case 14: return `<xmp>${text()}</xmp>`;
      default: return text();
    }
  };
  const wraps = [
    (b) => b,
    (b) => `<!DOCTYPE html><html><head><title>t</title></head><body>${b}</body></html>`,
    (b) => `<html><head><title>${text()}</title></head><body>${b}</body></html>`,
    (b) => `<body>${b}`,
  ];
  return Array.from({ length: count }, () => pick(wraps)(Array.from({ length: 1 + Math.floor(rnd() * 4) }, () => node(0)).join("")));
}

describe("emoji transforms against the plain tree version", () => {
  test("random documents give what parsing, emojifyTree and serialising give", async () => {
    const docs = randomDocuments(2000, 27);
    const g = await open();
    try {
      const mismatches = await g.page.evaluate((docs) => {
        const fx = window.__fx;
        const whole = /<!doctype|<(?:html|head|body)[\s/>]/i;
        const parse = (html) => new DOMParser().parseFromString(whole.test(html) ? html : `<!DOCTYPE html><body>${html}`, "text/html");
        const out = [];
        // A base with characters that attributes escape; none (emoji text spans, below the body only).
        for (const base of ["morvane://localhost/emoji/", 'https://x.example/e?a=1&b="<\'>/', null]) {
          for (const html of docs) {
            const ref = parse(html);
            if (base === null) {
              const refBody = parse(html);
              fx.emojifyTree(refBody.body, null);
              const body = parse(html);
              const gotBody = fx.serializeEmojified(body.body, null, () => body.documentElement.outerHTML) ?? body.documentElement.outerHTML;
              if (gotBody !== refBody.documentElement.outerHTML) out.push({ what: "text spans", html, got: gotBody, expected: refBody.documentElement.outerHTML });
              continue;
            }
            const images = fx.emojifyTree(ref.documentElement, base);
            const wholeDoc = whole.test(html);
            // Input without an emoji character (one written as a reference included) is returned as it is.
            const expected = images === 0 || !fx.hasEmojiChar(html) ? html : wholeDoc ? (ref.doctype ? "<!DOCTYPE html>" : "") + ref.documentElement.outerHTML : ref.body.innerHTML;
            const got = fx.emojifyHtml(html, base);
            if (got !== expected) out.push({ what: "emojifyHtml", html, base, got, expected });
            // Below the body alone, as the display document and the quote frame serialise it.
            const refBody = parse(html);
            fx.emojifyTree(refBody.body, base);
            const body = parse(html);
            const gotBody = fx.serializeEmojified(body.body, base, () => body.documentElement.outerHTML) ?? body.documentElement.outerHTML;
            if (gotBody !== refBody.documentElement.outerHTML) out.push({ what: "body", html, base, got: gotBody, expected: refBody.documentElement.outerHTML });
          }
        }
        return out.slice(0, 3);
      }, docs);
      assert.deepEqual(mismatches, []);
      assert.ok(docs.some((d) => d.includes("\ue000")) && docs.some((d) => d.includes("&#xe000;")));
      g.clean();
    } finally {
      await g.page.close();
    }
  });
});

// Last: the page clock belongs to the whole browser context and stays installed.
describe("marking read", () => {
  test("unread becomes read after 600 ms, and stays unread when the user moves on after 300 ms", async () => {
    const g = await open("", (page) => page.clock.install({ time: TEST_NOW }));
    try {
      const page = g.page;
      // The page's clock (installed at the harness's TEST_NOW), not the real one.
      await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 60_000);
      const first = await page.evaluate(() => window.__fx.findUnread(0));
      const second = await page.evaluate((f) => window.__fx.findUnread(f + 1), first);
      const idOf = (i) => page.evaluate((k) => window.__fx.rows[k].id, i);
      await page.evaluate((i) => window.__fx.open(i), first);
      await page.clock.runFor(50);
      await page.waitForSelector("[data-reader=message]");
      await page.clock.runFor(300);
      await page.evaluate((i) => window.__fx.open(i), second);
      await page.clock.runFor(50);
      await page.clock.runFor(700);
      const flags = (await page.evaluate(() => window.__fx.log)).filter((e) => e.op === "flags").map((e) => e.ids[0]);
      assert.deepEqual(flags, [await idOf(second)], JSON.stringify({ first: await idOf(first), log: await page.evaluate(() => window.__fx.log) }));
      g.clean();
    } finally {
      await g.page.close();
    }
  });
});
