// The quote and text form read straight from markup, against Chromium's own parse of every body
// of the corpus, including those the unit tests' stand-in DOM reads differently.
import { after, before, test } from "node:test";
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
let page;

before(async () => {
  dist = await mkdtemp(join(tmpdir(), "morvane-replymarkup-"));
  await build({
    configFile: false,
    logLevel: "error",
    root: fileURLToPath(new URL("./replymarkup", import.meta.url)),
    build: { outDir: dist, emptyOutDir: true, modulePreload: { polyfill: false }, target: "es2022" },
  });
  [server, browser] = await Promise.all([serveDist({ dist }), launchBrowser()]);
  const g = await guardedPage(browser.context);
  page = g.page;
  await page.goto(`${server.url}/`);
  await page.waitForFunction(() => window.__markup !== undefined);
});
after(async () => {
  await browser?.close();
  await server?.close();
  if (dist) await rm(dist, { recursive: true, force: true });
});

function checkQuotes(name, quotes, written) {
  for (const q of quotes) {
    assert.equal(q.written, written, `${name} (${q.mode}): written without a parse`);
    assert.equal(q.markup, q.parsed, `${name} (${q.mode}): quote markup`);
  }
}

test("every corpus body: the same text form and quote as a parse", async () => {
  const bodies = await page.evaluate(() => window.__markup.bodies());
  assert.ok(bodies.length > 0);
  for (const b of bodies) {
    assert.equal(b.fastText !== null, b.text, `${b.name}: text form read without a parse`);
    if (b.fastText !== null) assert.equal(b.fastText, b.parsedText, `${b.name}: text form`);
    assert.deepEqual(b.badCuts, [], `${b.name}: text form of the markup cut in two at these places`);
    checkQuotes(b.name, b.quotes, b.quote);
  }
});

test("plain-text bodies: the same quote as a parse", async () => {
  for (const t of await page.evaluate(() => window.__markup.texts())) checkQuotes(t.name, t.quotes, t.quote);
});
