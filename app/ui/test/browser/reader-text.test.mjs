// Text in the reading pane and the message list on the demo backend: the direction of each
// block, and the emoji faces in a message's own font lists.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdtemp, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "vite";
import { serveDist } from "../harness/serve.mjs";
import { guardedPage, launchBrowser } from "../harness/browser.mjs";

let dist;
let server;
let browser;

before(async () => {
  dist = await mkdtemp(join(tmpdir(), "morvane-reader-text-"));
  await build({
    configFile: false,
    logLevel: "error",
    root: fileURLToPath(new URL("./reader", import.meta.url)),
    oxc: { jsx: { runtime: "automatic" } },
    worker: { format: "es" },
    build: { outDir: dist, emptyOutDir: true, assetsInlineLimit: 0, modulePreload: { polyfill: false } },
  });
  [server, browser] = await Promise.all([serveDist({ dist }), launchBrowser()]);
});
after(async () => {
  await browser?.close();
  await server?.close();
  if (dist) await rm(dist, { recursive: true, force: true });
});

// The font style sheets of the display document are not part of this fixture's build.
const fontNoise = (p) =>
  /fonts\/(morvane-fonts|mail-base-\w+)\.css/.test(p) || /Blocked script execution in 'about:srcdoc'/.test(p);

const ARABIC = "شكراً لكم على المتابعة السريعة.";
const ENGLISH = "Thanks for the quick follow-up.";

async function open() {
  const g = await guardedPage(browser.context);
  await g.page.setViewportSize({ width: 1100, height: 800 });
  await g.page.goto(`${server.url}/`);
  await g.page.waitForFunction(() => window.__fx !== undefined);
  return { ...g, clean: () => assert.deepEqual(g.problems.filter((p) => !fontNoise(p)), []) };
}

/** Shows a message made of the first demo row with the given body and subject. */
async function show(page, body) {
  await page.evaluate((b) => {
    const summary = { ...window.__fx.rows[0], subject: b.subject ?? "Plan" };
    window.__fx.show({ summary, to: [], cc: [], bcc: [], reply_to: [], html: b.html ?? null, text: b.text ?? null, attachments: [], remote_content_blocked: false, remote_content_allowed: false, meeting: null });
  }, body);
  const frame = page.frameLocator("iframe[title='Message body']");
  await frame.locator("body :first-child").first().waitFor({ state: "attached" });
  return frame;
}

/**
 * Where the text of an element sits: its direction and which edge of the element its first line
 * keeps to (within 2 px), and whether its last character (the full stop) ends that line.
 */
const layout = (el) => {
  const r = el.getBoundingClientRect();
  const cs = getComputedStyle(el);
  const range = el.ownerDocument.createRange();
  range.selectNodeContents(el);
  const text = range.getClientRects()[0];
  const walker = el.ownerDocument.createTreeWalker(el, NodeFilter.SHOW_TEXT);
  let last = null;
  for (let n = walker.nextNode(); n; n = walker.nextNode()) if (n.data.trim()) last = n;
  const dot = el.ownerDocument.createRange();
  const at = last.data.trimEnd().length - 1;
  dot.setStart(last, at);
  dot.setEnd(last, at + 1);
  const d = dot.getBoundingClientRect();
  const padL = parseFloat(cs.paddingLeft);
  const padR = parseFloat(cs.paddingRight);
  const edge = Math.abs(text.left - (r.left + padL)) <= 2 ? "left" : Math.abs(text.right - (r.right - padR)) <= 2 ? "right" : "middle";
  const rtl = cs.direction === "rtl";
  // The full stop closes the sentence: at the far end of the line in the text's own direction.
  const stopAtEnd = rtl ? d.left <= text.left + 2 : d.right >= text.right - 2;
  return { direction: cs.direction, edge, stopAtEnd };
};

describe("direction per block", () => {
  test("an English message with an Arabic signature: each paragraph in the direction of its own text", async () => {
    const g = await open();
    try {
      const frame = await show(g.page, {
        html:
          `<div style="font-family:Calibri,sans-serif"><p id="en">${ENGLISH}</p>` +
          `<p id="sig">${ARABIC}</p><div id="loose">${ARABIC}<br>Second line.</div>` +
          `<p id="authored" dir="ltr">${ARABIC}</p><div dir="rtl"><p id="wrapped">${ENGLISH}</p></div></div>`,
      });
      const of = (id) => frame.locator(`#${id}`).evaluate(layout);
      assert.deepEqual(await of("en"), { direction: "ltr", edge: "left", stopAtEnd: true });
      assert.deepEqual(await of("sig"), { direction: "rtl", edge: "right", stopAtEnd: true });
      assert.deepEqual((await of("loose")).direction, "rtl");
      // A direction the message sets on a block stays; one set around it does not decide for it.
      assert.equal((await of("authored")).direction, "ltr");
      assert.deepEqual(await of("wrapped"), { direction: "ltr", edge: "left", stopAtEnd: true });
      g.clean();
    } finally {
      await g.page.close();
    }
  });

  test("a plain-text body: each line in the direction of its own text", async () => {
    const g = await open();
    try {
      const frame = await show(g.page, { text: `${ENGLISH}\n\n-- \n${ARABIC}\nOrvix Networks.` });
      const lines = await frame.locator("pre.plain-text").evaluate((pre) => {
        const r = pre.getBoundingClientRect();
        const text = pre.firstChild;
        const out = [];
        for (const line of text.data.split("\n")) {
          if (!line.trim() || line.trim() === "--") continue;
          const start = text.data.indexOf(line);
          const range = pre.ownerDocument.createRange();
          range.setStart(text, start);
          range.setEnd(text, start + line.length);
          const b = range.getBoundingClientRect();
          out.push([line, Math.abs(b.left - r.left) <= 2 ? "left" : Math.abs(b.right - r.right) <= 2 ? "right" : "middle"]);
        }
        return out;
      });
      assert.deepEqual(lines, [
        [ENGLISH, "left"],
        [ARABIC, "right"],
        ["Orvix Networks.", "left"],
      ]);
      g.clean();
    } finally {
      await g.page.close();
    }
  });

  test("subjects and previews in the reading pane and the list take the direction of their own text", async () => {
    const g = await open();
    try {
      const { page } = g;
      for (const [subject, preview, want] of [
        [ARABIC, ARABIC, "rtl"],
        [ENGLISH, ENGLISH, "ltr"],
      ]) {
        await show(page, { html: "<p>x</p>", subject });
        await page.waitForFunction((s) => document.querySelector(".mv-reader-subject")?.textContent === s, subject);
        assert.equal(await page.locator(".mv-reader-subject").evaluate((el) => getComputedStyle(el).direction), want);
        await page.evaluate(([s, p]) => window.__fx.showRow({ ...window.__fx.rows[0], subject: s, preview: p }), [subject, preview]);
        await page.waitForFunction((p) => document.querySelector(".fx-rows .mv-msg-preview")?.textContent === p, preview);
        const dirs = await page.locator(".fx-rows .mv-msg-subject, .fx-rows .mv-msg-preview").evaluateAll((l) => l.map((el) => getComputedStyle(el).direction));
        assert.deepEqual(dirs, [want, want, want, want], subject);
      }
      g.clean();
    } finally {
      await g.page.close();
    }
  });
});

describe("plain text", () => {
  // The same table as a text body of the preview and as the core's display document of a text
  // message (written by the core's plain_text_to_html).
  const TABLE = "Item      Qty   Price\niiiiiiii  1     9.99\nMMMMMMMM  12    19.99\nSee https://x.example/a.";
  test("a text body is monospace, at one size, in the preview's block and in the core's document", async () => {
    const core = await readFile(new URL("./reader/plain-text.html", import.meta.url), "utf8");
    const g = await open();
    try {
      const looks = [];
      for (const [what, body, block] of [
        ["the preview's", { text: TABLE }, "pre.plain-text"],
        ["the core's", { html: core }, ".morvane-plain"],
      ]) {
        const frame = await show(g.page, body);
        const look = await frame.locator(block).evaluate((el) => {
          const width = (s) => {
            const span = el.ownerDocument.createElement("span");
            span.textContent = s;
            el.append(span);
            const w = span.getBoundingClientRect().width;
            span.remove();
            return w;
          };
          return { narrow: width("iiiiiiii"), wide: width("MMMMMMMM"), size: getComputedStyle(el).fontSize };
        });
        assert.ok(look.narrow > 0 && Math.abs(look.narrow - look.wide) < 0.5, `${what}: ${look.narrow} and ${look.wide} px`);
        looks.push(look);
      }
      assert.deepEqual(looks[1], looks[0]);
      g.clean();
    } finally {
      await g.page.close();
    }
  });
});

describe("sizes", () => {
  test("a message's size in the list holds the files its reading pane lists", async () => {
    const g = await open();
    try {
      const short = await g.page.evaluate(async () => {
        const out = [];
        let seen = 0;
        await window.__fx.find((m) => {
          const files = m.attachments.filter((a) => !a.inline).reduce((n, a) => n + a.size, 0);
          if (files > 0) seen++;
          if (files > m.summary.size) out.push(`${m.summary.subject}: ${m.summary.size} < ${files}`);
          return false;
        });
        return { seen, out };
      });
      assert.ok(short.seen > 10, `${short.seen} messages with files`);
      assert.deepEqual(short.out, []);
      g.clean();
    } finally {
      await g.page.close();
    }
  });
});

describe("emoji faces", () => {
  test("a message's own font lists keep the emoji face, before their generic family", async () => {
    const g = await open();
    try {
      const frame = await show(g.page, {
        html:
          `<style>.brand { font: bold 12pt/1.4 "Brand Sans", Arial }</style>` +
          `<p id="styled" style="font-family: Calibri, sans-serif">Launch 🚀</p>` +
          `<p id="sheet" class="brand">Flags 🇯🇵</p><p><font id="face" face="Verdana">Thumbs 👍🏽</font></p>`,
      });
      const families = await Promise.all(["styled", "sheet", "face"].map((id) => frame.locator(`#${id}`).evaluate((el) => getComputedStyle(el).fontFamily)));
      // A text face the app ships comes before the emoji faces, so that the emoji face never
      // lays out spaces and digits where the list's own faces are missing.
      const emoji = '"Noto Sans", "Morvane Emoji Flags", "Segoe UI Emoji", "Apple Color Emoji", "Morvane Emoji"';
      assert.deepEqual(families, [`Calibri, ${emoji}, sans-serif`, `"Brand Sans", Arial, ${emoji}`, `Verdana, ${emoji}`]);
      g.clean();
    } finally {
      await g.page.close();
    }
  });
});
