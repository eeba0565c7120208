// A compose view on the demo compose backend in Chromium: forwarded attachments keep their
// sizes, a forwarded plain-text body wraps, and each paragraph takes the direction of its text.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "vite";
import { serveDist } from "../harness/serve.mjs";
import { guardedPage, launchBrowser } from "../harness/browser.mjs";

// The quote frame links the app's font faces, from the page's own origin.
const PUBLIC = fileURLToPath(new URL("../../public", import.meta.url));
let dist;
let server;
let browser;
before(async () => {
  dist = await mkdtemp(join(tmpdir(), "morvane-compose-text-"));
  await build({
    configFile: false,
    logLevel: "error",
    root: fileURLToPath(new URL("./composetext", import.meta.url)),
    publicDir: PUBLIC,
    oxc: { jsx: { runtime: "automatic" } },
    worker: { format: "es" },
    build: { outDir: dist, emptyOutDir: true, assetsInlineLimit: 0, modulePreload: { polyfill: false }, target: "es2022" },
  });
  [server, browser] = await Promise.all([serveDist({ dist }), launchBrowser()]);
});
after(async () => {
  await browser?.close();
  await server?.close();
  if (dist) await rm(dist, { recursive: true, force: true });
});

async function open(query) {
  const g = await guardedPage(browser.context);
  await g.page.goto(`${server.url}/?${query}`);
  await g.page.waitForFunction(() => window.__fx !== undefined);
  await g.page.locator(".mv-body-editor").waitFor();
  return g;
}

describe("forwarding", () => {
  test("each forwarded attachment shows the size the reading pane shows for it", async () => {
    const g = await open("mode=forward&source=101");
    try {
      const { page } = g;
      const want = await page.evaluate(async () => {
        const m = await window.__fx.mock.message_get(1, 101);
        return m.attachments.filter((a) => !a.inline).map((a) => [a.name, window.__fx.formatSize(a.size)]);
      });
      assert.equal(want.length, 2);
      const tray = page.locator(".mv-tray .mv-att");
      await page.waitForFunction((n) => document.querySelectorAll(".mv-tray .mv-att").length === n, want.length);
      const shown = await tray.evaluateAll((l) => l.map((el) => [el.querySelector(".mv-att-name").textContent, el.querySelector(".mv-att-size").textContent]));
      assert.deepEqual(shown, want);
      g.assertClean();
    } finally {
      await g.page.close();
    }
  });

  test("a forwarded plain-text body wraps at the width of the view", async () => {
    const g = await open("mode=forward&source=102&width=300");
    try {
      const { page } = g;
      const frame = page.frameLocator("iframe.mv-quote-frame");
      const pre = frame.locator("pre");
      await pre.waitFor();
      const { scroll, client, text } = await pre.evaluate((el) => ({ scroll: el.scrollWidth, client: el.clientWidth, text: el.textContent }));
      assert.match(text, /Your order CX-2291 is confirmed for next Tuesday\./);
      assert.ok(scroll <= client, `the text is ${scroll} px wide in ${client} px`);
      g.assertClean();
    } finally {
      await g.page.close();
    }
  });
});

describe("the quoted original", () => {
  test("its header and text read dark on its own light paper in a dark system theme", async () => {
    const g = await guardedPage(browser.context);
    try {
      const { page } = g;
      await page.emulateMedia({ colorScheme: "dark" });
      await page.goto(`${server.url}/?mode=reply&source=101`);
      await page.waitForFunction(() => window.__fx !== undefined);
      const frame = page.frameLocator("iframe.mv-quote-frame");
      await frame.locator("body").getByText("From:").first().waitFor();
      const got = await frame.locator("body").evaluate((body) => {
        const rgb = (c) => (c.match(/[\d.]+/g) ?? []).map(Number);
        const lum = ([r, g, b]) => {
          const f = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
          return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
        };
        const paper = rgb(getComputedStyle(body.ownerDocument.documentElement).backgroundColor);
        const walker = body.ownerDocument.createTreeWalker(body, NodeFilter.SHOW_TEXT);
        let worst = Infinity;
        for (let n = walker.nextNode(); n; n = walker.nextNode()) {
          if (!n.textContent.trim()) continue;
          let el = n.parentElement;
          let bg = null;
          for (let e = el; e && !bg; e = e.parentElement) {
            const c = rgb(getComputedStyle(e).backgroundColor);
            if (c.length === 3 || (c.length === 4 && c[3] > 0)) bg = c.slice(0, 3);
          }
          const [a, b] = [lum(rgb(getComputedStyle(el).color)), lum(bg ?? paper)];
          worst = Math.min(worst, (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05));
        }
        return { paper, worst };
      });
      assert.deepEqual(got.paper.slice(0, 3), [255, 255, 255]);
      assert.ok(got.worst >= 4.5, `contrast ${got.worst}`);
      g.assertClean();
    } finally {
      await g.page.close();
    }
  });
});

describe("direction", () => {
  test("each paragraph of the body takes the direction of its own text as it is typed", async () => {
    const g = await open("mode=new");
    try {
      const { page } = g;
      const editor = page.locator(".mv-body-editor");
      await editor.click();
      await page.keyboard.type("Thanks for the quick follow-up.");
      await page.keyboard.press("Enter");
      await page.keyboard.insertText("شكراً لكم على المتابعة السريعة.");
      const edges = await editor.evaluate((ed) =>
        [...ed.querySelectorAll("p")].filter((p) => /follow-up|المتابعة/.test(p.textContent)).map((p) => {
          const r = p.getBoundingClientRect();
          const range = p.ownerDocument.createRange();
          range.selectNodeContents(p);
          const t = range.getBoundingClientRect();
          return Math.abs(t.left - r.left) <= 2 ? "left" : Math.abs(t.right - r.right) <= 2 ? "right" : "middle";
        }),
      );
      assert.deepEqual(edges, ["left", "right"]);
      g.assertClean();
    } finally {
      await g.page.close();
    }
  });
});
