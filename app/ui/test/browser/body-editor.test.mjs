// The body editor in Chromium: a long draft keeps its layout and scroll range while the
// paragraphs out of view are skipped, also after content arrives in one go.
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
  dist = await mkdtemp(join(tmpdir(), "morvane-editor-"));
  await build({
    configFile: false,
    logLevel: "error",
    root: fileURLToPath(new URL("./editor", import.meta.url)),
    oxc: { jsx: { runtime: "automatic" } },
    build: { outDir: dist, emptyOutDir: true, assetsInlineLimit: 0, modulePreload: { polyfill: false }, target: "es2022" },
  });
  [server, browser] = await Promise.all([serveDist({ dist }), launchBrowser()]);
});
after(async () => {
  await browser?.close();
  await server?.close();
  if (dist) await rm(dist, { recursive: true, force: true });
});

const HOST = ".mv-body-host";
const skipping = (page) => page.evaluate((sel) => document.querySelector(sel).dataset.skipOffscreen !== undefined, HOST);

/** The scroll range and the place of every paragraph, with skipping as it is. */
function looks(page) {
  return page.evaluate((sel) => {
    const host = document.querySelector(sel);
    const top = host.firstElementChild.getBoundingClientRect().top;
    const places = [...host.firstElementChild.children].map((p) => {
      const r = p.getBoundingClientRect();
      return [r.top - top, r.height, r.width];
    });
    return { height: host.scrollHeight, places };
  }, HOST);
}

/** The same as `looks`, with every paragraph drawn. */
async function looksDrawingAll(page) {
  await page.evaluate((sel) => delete document.querySelector(sel).dataset.skipOffscreen, HOST);
  const all = await looks(page);
  await page.evaluate((sel) => (document.querySelector(sel).dataset.skipOffscreen = ""), HOST);
  return all;
}

async function untilSkipping(page) {
  await page.waitForFunction((sel) => document.querySelector(sel)?.dataset.skipOffscreen !== undefined, HOST);
}

describe("a long draft", () => {
  test("paragraphs out of view are skipped, and every paragraph keeps the place it has with all drawn", async () => {
    const g = await guardedPage(browser.context);
    const { page } = g;
    try {
      await page.goto(`${server.url}/`);
      await page.waitForFunction(() => window.__fx?.handle !== null && window.__fx !== undefined);
      await untilSkipping(page);
      // The last paragraph is out of view and not drawn; the first is drawn.
      const drawn = await page.evaluate(() => {
        const ps = document.querySelectorAll(".mv-body-editor > p");
        const visible = (p) => p.querySelector("a").checkVisibility({ contentVisibilityAuto: true });
        return { first: visible(ps[0]), last: visible(ps[ps.length - 1]) };
      });
      assert.deepEqual(drawn, { first: true, last: false });
      const skipped = await looks(page);
      const all = await looksDrawingAll(page);
      assert.equal(skipped.height, all.height);
      assert.deepEqual(skipped, all);

      // New content in one go (as a paste or a changed account would bring): skipping pauses for
      // a frame so that every new paragraph is drawn once, and the scroll range is the real one.
      await page.evaluate(() => window.__fx.handle.setContent(window.__fx.draft(600, 1000)));
      await page.waitForFunction(() => document.querySelectorAll(".mv-body-editor > p").length === 600);
      await untilSkipping(page);
      const later = await looks(page);
      const laterAll = await looksDrawingAll(page);
      assert.deepEqual(later, laterAll);
      assert.notEqual(later.height, skipped.height);
      g.assertClean();
    } finally {
      await page.close();
    }
  });
});
