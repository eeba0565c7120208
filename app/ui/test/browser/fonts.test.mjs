// The front-end's fonts in a mail frame in Chromium: which faces a message gets, which files it
// downloads, and that the substitutes keep the line boxes of the fonts they stand for.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdtemp, rm } from "node:fs/promises";
import { existsSync } from "node:fs";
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
  dist = await mkdtemp(join(tmpdir(), "morvane-fonts-"));
  await build({
    configFile: false,
    logLevel: "error",
    root: fileURLToPath(new URL("./fonts", import.meta.url)),
    publicDir: PUBLIC,
    build: { outDir: dist, emptyOutDir: true, assetsInlineLimit: 0, modulePreload: { polyfill: false } },
  });
  [server, browser] = await Promise.all([serveDist({ dist }), launchBrowser()]);
});
after(async () => {
  await browser?.close();
  await server?.close();
  if (dist) await rm(dist, { recursive: true, force: true });
});

/** Renders one message in a fresh, uncached page; answers its faces and the font files it fetched. */
async function show(html) {
  const guarded = await guardedPage(browser.context);
  const { page } = guarded;
  const cdp = await browser.context.newCDPSession(page);
  await cdp.send("Network.setCacheDisabled", { cacheDisabled: true });
  const fetched = [];
  page.on("request", (r) => {
    const path = new URL(r.url()).pathname;
    if (path.startsWith("/fonts/") && /\.(woff2|ttf)$/.test(path)) fetched.push(path.slice("/fonts/".length));
  });
  await page.goto(`${server.url}/index.html`);
  const faces = await page.evaluate((h) => globalThis.showMail(h), html);
  guarded.assertClean();
  if (process.env.MORVANE_FONTS_DEBUG) console.log(fetched);
  return { page, faces, fetched, close: () => page.close() };
}

const loaded = (faces, family) => faces.filter((f) => f.family === family && f.status === "loaded");

describe("faces of a mail frame", () => {
  test("Segoe UI Light gets the light face and its bold from the bold copy", async () => {
    const r = await show(
      `<p style='font-family: "Morvane Segoe UI Light", "Selawik", "Segoe UI Light", sans-serif'>Light <b>and bold</b></p>`,
    );
    try {
      assert.deepEqual(loaded(r.faces, "Morvane Segoe UI Light").map((f) => f.weight).sort(), ["400", "700"]);
      assert.ok(r.fetched.includes("metric/morvane-segoe-ui-opensans-light.woff2"), r.fetched.join());
      assert.ok(r.fetched.includes("metric/morvane-segoe-ui-opensans-bold.woff2"), r.fetched.join());
    } finally {
      await r.close();
    }
  });

  test("Comic Sans MS is Noto Sans at 101.84 %, bold from the weight axis", async () => {
    const r = await show(`<p style='font-family: "Morvane Comic Sans MS", "Noto Sans", cursive'>Hello <b>there</b></p>`);
    try {
      const faces = loaded(r.faces, "Morvane Comic Sans MS");
      assert.ok(faces.length >= 2, JSON.stringify(r.faces));
      for (const f of faces) assert.equal(f.sizeAdjust, "101.84%");
      const files = r.fetched.filter((f) => f.startsWith("noto-sans/"));
      assert.deepEqual([...new Set(files)], ["noto-sans/NotoSans-VF-latin.woff2"]);
    } finally {
      await r.close();
    }
  });

  test("a Latin newsletter fetches no script or CJK file", async () => {
    const r = await show(
      `<table><tr><td style="font-family: Arial">Weekly news</td></tr><tr><td>Café, naïve, façade and 10 € off</td></tr></table>`,
    );
    try {
      const script = r.fetched.filter((f) => /^(cjk|noto-sans-arabic|noto-sans-hebrew|emoji)\//.test(f));
      assert.deepEqual(script, []);
      assert.ok(r.fetched.length > 0, "the base style's faces load");
    } finally {
      await r.close();
    }
  });

  test("Japanese mail fetches only the Japanese CJK files", async () => {
    const r = await show(
      `<p lang="ja" style='font-family: "Morvane CJK JP", "MS Gothic", monospace'>議事録を添付します。ご確認ください。</p>`,
    );
    try {
      const cjk = r.fetched.filter((f) => f.startsWith("cjk/"));
      assert.ok(cjk.length > 0, r.fetched.join());
      for (const f of cjk) assert.match(f, /^cjk\/jp-/);
    } finally {
      await r.close();
    }
  });

  test("a Bengali character falls through to the system's fonts", async () => {
    const r = await show(`<p id="bn">বাংলা</p>`);
    try {
      const script = r.fetched.filter((f) => /^(cjk|noto-sans|noto-sans-arabic|noto-sans-hebrew)\//.test(f));
      assert.deepEqual(script, []);
      const width = await r.page.evaluate(() => {
        const d = document.getElementById("mail").contentDocument;
        const range = d.createRange();
        range.selectNodeContents(d.getElementById("bn"));
        return range.getBoundingClientRect().width;
      });
      assert.ok(width > 0, "the text is drawn");
    } finally {
      await r.close();
    }
  });

  test("Morvane Calibri keeps Carlito's line boxes over 40 lines", async () => {
    const lines = Array.from({ length: 40 }, (_, i) => `Line ${i + 1} of a quarterly report`).join("<br>");
    const r = await show(
      `<p id="alias" style='font-family: "Morvane Calibri"; font-size: 11pt; margin: 0'>${lines}</p>` +
        `<p id="base" style='font-family: "Carlito"; font-size: 11pt; margin: 0'>${lines}</p>`,
    );
    try {
      const [alias, base] = await Promise.all(["alias", "base"].map((id) => r.page.evaluate((i) => globalThis.boxHeight(i), id)));
      assert.ok(Math.abs(alias - base) <= 1, `${alias} vs ${base}`);
      assert.equal(loaded(r.faces, "Morvane Calibri").length > 0, true);
    } finally {
      await r.close();
    }
  });
});
