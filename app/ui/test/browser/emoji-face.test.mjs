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

/**
 * The fonts Chromium draws each element matching `selector` with, in the page and its frames:
 * [[family, glyphs]]. A mail frame has an origin of its own and may be drawn by a process of its
 * own, reached by a session of its own.
 */
async function drawnIn(page, selector) {
  const out = [];
  const sessions = [await page.context().newCDPSession(page)];
  for (const f of page.frames()) {
    if (f === page.mainFrame()) continue;
    try {
      sessions.push(await page.context().newCDPSession(f));
    } catch {
      // drawn by the page's process: its document is in the page's tree
    }
  }
  for (const cdp of sessions) {
    await cdp.send("DOM.enable");
    await cdp.send("CSS.enable");
    const { root } = await cdp.send("DOM.getDocument", { depth: -1, pierce: true });
    const docs = [];
    const walk = (n) => {
      if (n.nodeName === "#document") docs.push(n);
      for (const c of [...(n.children ?? []), ...(n.contentDocument ? [n.contentDocument] : []), ...(n.shadowRoots ?? [])]) walk(c);
    };
    walk(root);
    for (const d of docs) {
      const { nodeIds } = await cdp.send("DOM.querySelectorAll", { nodeId: d.nodeId, selector });
      for (const nodeId of nodeIds) {
        const { fonts } = await cdp.send("CSS.getPlatformFontsForNode", { nodeId });
        out.push(fonts.map((f) => [f.familyName, f.glyphCount]));
      }
    }
    await cdp.detach();
  }
  return out;
}

/** Glyphs drawn by the colour emoji face, and by any other face. */
function emojiGlyphs(fonts) {
  let emoji = 0;
  let other = 0;
  for (const [family, n] of fonts) family === "Noto Color Emoji" ? (emoji += n) : (other += n);
  return { emoji, other };
}

describe("emoji in the preview, with the emoji face's parts arriving late", () => {
  let preview;
  before(async () => {
    preview = await serveDist();
  });
  after(async () => {
    await preview?.close();
  });

  test("the reader's body, a reply's subject, its quoted header, the emoji picker and a picked emoji are drawn in colour", async () => {
    const g = await guardedPage(browser.context);
    const { page } = g;
    try {
      await page.setViewportSize({ width: 1440, height: 900 });
      const cdp = await browser.context.newCDPSession(page);
      await cdp.send("Network.setCacheDisabled", { cacheDisabled: true });
      // The text is laid out long before the emoji parts come (a cold start on a loaded machine).
      await page.route(/Noto-COLRv1-[^/]*\.woff2$/, async (route) => {
        await new Promise((r) => setTimeout(r, 1500));
        await route.continue();
      });
      const settled = async () => {
        for (const f of page.frames()) await f.evaluate(() => document.fonts.ready.then(() => undefined)).catch(() => undefined);
        await page.evaluate(() => new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok))));
      };
      await page.goto(`${preview.url}/`);
      // "Build #1357 passed ✅": its body has a line of six emoji, flags among them.
      const row = page.locator("[role=listbox][aria-label=Messages] [role=option]", { hasText: "Build #1357 passed" }).first();
      await row.click();
      const line = 'p[style*="16pt"]';
      await page.frameLocator("iframe[title='Message body']").locator(line).waitFor();
      // Read from inside the frame: the page cannot look into it.
      const inner = await (await page.locator("iframe[title='Message body']").elementHandle()).contentFrame();
      await inner.waitForFunction(
        () => [...document.fonts].filter((f) => f.status === "loaded" && /Morvane Emoji/.test(f.family)).length >= 3 && document.fonts.status === "loaded",
      );
      await settled();
      // Six emoji, each one glyph of the colour face; only the five spaces in another face.
      assert.deepEqual((await drawnIn(page, line)).map(emojiGlyphs), [{ emoji: 6, other: 5 }]);

      await page.getByRole("button", { name: "Reply", exact: true }).first().click();
      const subject = page.locator("input.mv-subject");
      await subject.waitFor();
      assert.equal(await subject.inputValue(), "Re: Build #1357 passed ✅");
      const quote = page.frameLocator("iframe.mv-quote-frame");
      await quote.getByText("Subject:").waitFor();
      await page.getByRole("button", { name: "Emoji" }).click();
      const picks = page.locator(".mv-emoji-pick");
      await picks.first().waitFor();
      await page.waitForTimeout(2000); // the parts of every emoji shown have had their delay
      await settled();
      const [drawnSubject] = await drawnIn(page, "input.mv-subject");
      assert.equal(emojiGlyphs(drawnSubject).emoji, 1, JSON.stringify(drawnSubject));
      // The quoted header (From, Sent, To, Subject) and the quoted body's emoji line.
      const [drawnHeader, ...more] = await drawnIn(page, "body > hr + p");
      assert.equal(more.length, 0);
      assert.equal(emojiGlyphs(drawnHeader).emoji, 1, JSON.stringify(drawnHeader));
      const quoted = (await drawnIn(page, line)).map(emojiGlyphs);
      assert.ok(quoted.some((c) => c.emoji === 6 && c.other === 5), JSON.stringify(quoted));
      const pickFonts = await drawnIn(page, ".mv-emoji-pick");
      assert.equal(pickFonts.length, await picks.count());
      assert.deepEqual(pickFonts.filter((f) => emojiGlyphs(f).other > 0 || emojiGlyphs(f).emoji !== 1), []);
      // A picked emoji in the body.
      await page.locator(".mv-emoji-pick[aria-label='🚀']").click();
      await page.waitForTimeout(300);
      await settled();
      const body = await drawnIn(page, ".mv-body-editor > p:first-child");
      assert.equal(emojiGlyphs(body[0]).emoji, 1, JSON.stringify(body));
      g.assertClean();
    } finally {
      await page.close();
    }
  });
});
