// Recipient fields in Chromium on the demo compose backend: when suggestions are asked for and
// shown, a late answer to an older keystroke, the keyboard, and typed text turned into chips.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "vite";
import { serveDist } from "../harness/serve.mjs";
import { eventually, guardedPage, launchBrowser } from "../harness/browser.mjs";

let dist;
let server;
let browser;

before(async () => {
  dist = await mkdtemp(join(tmpdir(), "morvane-compose-"));
  await build({
    configFile: false,
    logLevel: "error",
    root: fileURLToPath(new URL("./compose", import.meta.url)),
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

async function open() {
  const g = await guardedPage(browser.context);
  await g.page.goto(`${server.url}/`);
  await g.page.waitForFunction(() => window.__fx !== undefined);
  await g.page.waitForSelector(".cf-input");
  return g;
}

const to = (page) => page.locator(".cf-row").first();
const options = (page) => to(page).locator("[role=option]");
const state = (page) => page.evaluate(() => window.__fx.controller.store.get());

describe("suggestions", () => {
  test("are asked for once, 90 ms after the last keystroke, and shown with their source", async () => {
    const g = await open();
    try {
      const { page } = g;
      await to(page).locator("input").pressSequentially("pri", { delay: 20 });
      // A loaded machine's pause after "p" asks for "p" first, and its answer may show first too.
      await page.waitForFunction(() => window.__fx.answers.some((a) => a.query === "pri"));
      await eventually(() => options(page).allTextContents(), ["Priya Ramanpriya.raman@orvix.exampleContact"], "the answer to \"pri\"");
      const fx = await page.evaluate(() => window.__fx);
      // Keys 20 ms apart give one request; a loaded machine may space them further, and then
      // each pause of 90 ms may ask too, but never sooner than 90 ms after a key.
      assert.equal(fx.requests.at(-1).query, "pri");
      for (const r of fx.requests) {
        const lastKey = fx.keys.filter((k) => k.at <= r.at).at(-1).at;
        assert.ok(r.at - lastKey >= 85, `"${r.query}" asked ${r.at - lastKey} ms after the last key`);
      }
      const gaps = fx.keys.slice(1).map((k, i) => k.at - fx.keys[i].at);
      if (gaps.every((gap) => gap < 85)) assert.deepEqual(fx.requests.map((r) => r.query), ["pri"]);
      assert.equal(await to(page).locator("input").getAttribute("aria-expanded"), "true");
      g.assertClean();
    } finally {
      await g.page.close();
    }
  });

  test("a late answer for an older keystroke is ignored", async () => {
    const g = await open();
    try {
      const { page } = g;
      // The answer for "s" is held until "sa" has been answered, however slow the machine.
      await page.evaluate(() => (window.__fx.holdUntilAnswered.s = "sa"));
      const input = to(page).locator("input");
      await input.press("s");
      await page.waitForFunction(() => window.__fx.requests.length === 1);
      await input.press("a");
      await page.waitForFunction(() => window.__fx.answers.some((a) => a.query === "s"));
      // The newer answer's list is shown; then time for the older one to (wrongly) replace it.
      await page.waitForFunction(() => document.querySelector(".cf-row [role=option] .cf-email")?.textContent === "sam.oduya@orvix.example");
      await page.waitForTimeout(50);
      const fx = await page.evaluate(() => window.__fx);
      assert.deepEqual(fx.answers.map((a) => a.query), ["sa", "s"]);
      assert.deepEqual(await options(page).locator(".cf-email").allTextContents(), ["sam.oduya@orvix.example"]);
      g.assertClean();
    } finally {
      await g.page.close();
    }
  });

  test("arrow keys move the highlight with wrapping, Enter picks one, Escape closes", async () => {
    const g = await open();
    try {
      const { page } = g;
      const input = to(page).locator("input");
      await input.pressSequentially("orvix");
      await options(page).first().waitFor();
      const emails = await options(page).locator(".cf-email").allTextContents();
      assert.ok(emails.length >= 3, emails.join());
      const selected = () => to(page).locator("[aria-selected=true] .cf-email").textContent();
      assert.equal(await selected(), emails[0]);
      await input.press("ArrowUp");
      assert.equal(await selected(), emails.at(-1));
      await input.press("ArrowDown");
      await input.press("ArrowDown");
      assert.equal(await selected(), emails[1]);
      await input.press("Enter");
      assert.equal(await input.inputValue(), "");
      assert.equal(await options(page).count(), 0);
      assert.deepEqual((await state(page)).to.map((a) => a.email), [emails[1]]);
      assert.equal(await page.evaluate(() => document.activeElement?.classList.contains("cf-input")), true);
      await input.pressSequentially("aiko");
      await options(page).first().waitFor();
      await input.press("Escape");
      assert.equal(await options(page).count(), 0);
      assert.equal(await input.inputValue(), "aiko");
      g.assertClean();
    } finally {
      await g.page.close();
    }
  });

  test("nothing is asked for blank text", async () => {
    const g = await open();
    try {
      const { page } = g;
      await to(page).locator("input").pressSequentially("   ");
      await page.waitForTimeout(250);
      assert.deepEqual(await page.evaluate(() => window.__fx.requests), []);
      g.assertClean();
    } finally {
      await g.page.close();
    }
  });
});

describe("typed text", () => {
  test("a separator commits what is valid and leaves the rest to correct; Backspace edits the last chip", async () => {
    const g = await open();
    try {
      const { page } = g;
      const input = to(page).locator("input");
      await input.pressSequentially('"Lee, Ann" <ann@b.example>; bob@');
      assert.deepEqual(await to(page).locator(".cf-chip").allTextContents(), ["Lee, Ann×"]);
      assert.equal(await input.inputValue(), "bob@");
      assert.equal(await to(page).locator(".cf-chip").getAttribute("title"), '"Lee, Ann" <ann@b.example>');
      await page.locator("#elsewhere").focus();
      await page.waitForTimeout(250);
      assert.equal(await input.inputValue(), "bob@");
      await input.fill("");
      await input.press("Backspace");
      assert.equal(await input.inputValue(), '"Lee, Ann" <ann@b.example>');
      assert.deepEqual((await state(page)).to, []);
      g.assertClean();
    } finally {
      await g.page.close();
    }
  });

  test("leaving the field commits a valid address after 150 ms; pasting a mailto: address or a known one", async () => {
    const g = await open();
    try {
      const { page } = g;
      const input = to(page).locator("input");
      await input.pressSequentially("carol@c.example");
      await page.locator("#elsewhere").focus();
      await page.waitForFunction(() => window.__fx.controller.store.get().to.length === 1);
      const paste = (text) =>
        input.evaluate((el, t) => {
          el.focus();
          const data = new DataTransfer();
          data.setData("text/plain", t);
          el.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
        }, text);
      await paste("mailto:dan+news@d.example");
      await paste("CAROL@c.example");
      assert.deepEqual((await state(page)).to, [
        { name: null, email: "carol@c.example" },
        { name: null, email: "dan+news@d.example" },
      ]);
      assert.equal(await input.inputValue(), "");
      await to(page).getByRole("button", { name: "Remove carol@c.example" }).click();
      assert.deepEqual((await state(page)).to.map((a) => a.email), ["dan+news@d.example"]);
      g.assertClean();
    } finally {
      await g.page.close();
    }
  });
});
