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

let dist;
let server;
let browser;
before(async () => {
  dist = await mkdtemp(join(tmpdir(), "morvane-compose-text-"));
  await build({
    configFile: false,
    logLevel: "error",
    root: fileURLToPath(new URL("./composetext", import.meta.url)),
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
