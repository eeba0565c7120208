// The interface's emoji face in Chromium: emoji drawn in the interface's stack use the
// program's colour emoji face once it has loaded, however late its file arrives.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "vite";
import { serveDist } from "../harness/serve.mjs";
import { guardedPage, launchBrowser } from "../harness/browser.mjs";

const PUBLIC = fileURLToPath(new URL("../../public", import.meta.url));
let dist;
let server;
let browser;

before(async () => {
  assert.ok(existsSync(join(PUBLIC, "fonts/manifest.json")), "the fonts are not built (npm run build)");
  dist = await mkdtemp(join(tmpdir(), "morvane-emoji-face-"));
  await build({
    configFile: false,
    logLevel: "error",
    root: fileURLToPath(new URL("./emojiface", import.meta.url)),
    publicDir: false,
    build: { outDir: dist, emptyOutDir: true, assetsInlineLimit: 0, modulePreload: { polyfill: false } },
  });
  [server, browser] = await Promise.all([serveDist({ dist }), launchBrowser()]);
});
after(async () => {
  await browser?.close();
  await server?.close();
  if (dist) await rm(dist, { recursive: true, force: true });
});

/** The fonts Chromium draws an element's text with: [family, whether it is a web font]. */
async function drawnWith(page, selector) {
  const cdp = await browser.context.newCDPSession(page);
  await cdp.send("DOM.enable");
  await cdp.send("CSS.enable");
  const { root } = await cdp.send("DOM.getDocument");
  const { nodeId } = await cdp.send("DOM.querySelector", { nodeId: root.nodeId, selector });
  const { fonts } = await cdp.send("CSS.getPlatformFontsForNode", { nodeId });
  await cdp.detach();
  return fonts.map((f) => [f.familyName, f.isCustomFont]);
}

describe("emoji face", () => {
  test("an emoji face that arrives after four seconds still draws the emoji", async () => {
    const g = await guardedPage(browser.context);
    const { page } = g;
    try {
      const cdp = await browser.context.newCDPSession(page);
      await cdp.send("Network.setCacheDisabled", { cacheDisabled: true });
      let held = 0;
      // A cold start on a loaded machine: the colour emoji file comes long after the text.
      await page.route(/\/assets\/Noto-COLRv1-[^/]*\.woff2$/, async (route) => {
        held++;
        await new Promise((r) => setTimeout(r, 4500));
        await route.continue();
      });
      await page.goto(`${server.url}/index.html`);
      await page.waitForFunction(() => [...document.fonts].some((f) => f.family.replace(/"/g, "") === "Morvane Emoji" && f.status === "loaded"), null, { timeout: 30_000 });
      await page.evaluate(() => new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok))));
      assert.equal(held, 1);
      assert.deepEqual(await drawnWith(page, "#emoji"), [["Noto Color Emoji", true]]);
      g.assertClean();
    } finally {
      await page.close();
    }
  });
});
