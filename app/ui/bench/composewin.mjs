// Compose benchmarks in Chromium: keystroke latency in the body editor over a 2,000-paragraph
// draft (without and with emoji pictures) beside the floor of the measurement (a 10-paragraph
// editable), and the compose window's start with a 200 KB reply. Frames are not held to the
// display's rate, so a keystroke's time is the work it causes.
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { build } from "vite";
import { serveDist } from "../test/harness/serve.mjs";
import { CHROMIUM } from "../test/harness/browser.mjs";
import { installFakeBridge } from "../test/harness/fakeBridge.mjs";
import account from "../test/fixtures/account.json" with { type: "json" };

const here = fileURLToPath(new URL(".", import.meta.url));
const fmt = (n) => (n >= 100 ? n.toFixed(0) : n >= 10 ? n.toFixed(1) : n.toFixed(2));
const pct = (a, p) => [...a].sort((x, y) => x - y)[Math.min(a.length - 1, Math.floor(a.length * p))];

const editorOut = await mkdtemp(join(tmpdir(), "morvane-editor-bench-"));
const appOut = await mkdtemp(join(tmpdir(), "morvane-compose-bench-"));
const removeOutputs = () => Promise.all([rm(editorOut, { recursive: true, force: true }), rm(appOut, { recursive: true, force: true })]);
try {
  await build({
    root: join(here, "editor"),
    configFile: false,
    logLevel: "error",
    oxc: { jsx: { runtime: "automatic" } },
    build: { outDir: editorOut, emptyOutDir: true, assetsInlineLimit: 0, modulePreload: { polyfill: false }, target: "es2022" },
  });
  await build({ configFile: join(here, "..", "vite.config.ts"), logLevel: "error", build: { outDir: appOut, emptyOutDir: true } });
} catch (e) {
  await removeOutputs();
  throw e;
}
const [editorServer, appServer] = await Promise.all([serveDist({ dist: editorOut }), serveDist({ dist: appOut })]);
const browser = await chromium.launch({
  executablePath: CHROMIUM,
  headless: true,
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking", "--disable-frame-rate-limit", "--disable-gpu-vsync"],
});

async function keystrokes(emoji, peer = false, paragraphs = 2000) {
  const page = await browser.newPage({ viewport: { width: 1100, height: 800 } });
  try {
    await page.goto(editorServer.url + "/");
    await page.waitForFunction(() => window.__editorBench !== undefined);
    const info = peer
      ? await page.evaluate(([p, n]) => window.__editorBench.mountPlain(p, n, n ? "morvane://localhost/emoji/" : null), [paragraphs, emoji])
      : await page.evaluate(([p, n]) => window.__editorBench.mount(p, n, n ? "morvane://localhost/emoji/" : null), [paragraphs, emoji]);
    // A warm-up, then 500 keystrokes, a word at a time.
    for (const ch of "warm up ") await page.keyboard.press(ch === " " ? "Space" : ch);
    await page.evaluate(() => window.__editorBench.keyTimes(true));
    const text = "the quick brown fox jumps over the lazy dog ";
    for (let i = 0; i < 500; i++) {
      const ch = text[i % text.length];
      await page.keyboard.press(ch === " " ? "Space" : ch);
    }
    await page.waitForFunction(() => window.__editorBench.keyTimes().length >= 500);
    const times = await page.evaluate(() => window.__editorBench.keyTimes());
    return { ...info, p50: pct(times, 0.5), p95: pct(times, 0.95) };
  } finally {
    await page.close();
  }
}

function bigMessage(bytes) {
  const paras = [];
  let html = "";
  for (let i = 0; html.length < bytes; i++) {
    paras.push(`<p>Paragraph ${i}: the plan for <b>hall B</b>, see <a href="https://wiki.example/p/${i}">page ${i}</a>, and the figures below.</p>`);
    if (i % 200 === 199) html = `<div>${paras.join("")}</div>`;
  }
  html = `<div>${paras.join("")}</div>`;
  return {
    summary: {
      id: 900, account_id: 1, folder_id: 11, from: { name: "Ann", email: "ann@x.example" }, to_preview: "", subject: "Plan",
      preview: "", date: 0, read: true, flagged: false, has_attachments: false, importance: "normal", size: html.length,
      conversation_id: null, last_verb: null, keywords: [], key: "1:900",
    },
    to: [{ name: "Demo User", email: account.email }], cc: [], bcc: [], reply_to: [], html, text: null, attachments: [],
    remote_content_blocked: false, meeting: null,
  };
}

async function composeReady(runs) {
  const message = bigMessage(200_000);
  const answers = {
    account_list: { ok: [account] },
    message_get: { ok: message },
    draft_save: { ok: { id: 7, revision: 1, saved_at: 1, conflict_copy_id: null } },
    "plugin:window|scale_factor": { ok: 1 },
    "plugin:window|outer_position": { ok: { x: 0, y: 0 } },
    "plugin:window|inner_size": { ok: { width: 900, height: 720 } },
    "plugin:window|is_maximized": { ok: false },
    "plugin:window|set_title": { ok: null },
  };
  const hash = encodeURIComponent(JSON.stringify({ mode: "reply", sourceMessageId: 900, accountId: 1 }));
  const times = [];
  for (let r = 0; r < runs; r++) {
    const context = await browser.newContext({ viewport: { width: 900, height: 720 } });
    const page = await context.newPage();
    try {
      await installFakeBridge(page, { label: "compose-bench-1", answers });
      // The moment is reported as a console message: waiting with page.waitForFunction would
      // put the harness's own script (a long parse on the page's main thread) inside the
      // measured time.
      await page.addInitScript(() => {
        new MutationObserver((_, obs) => {
          const body = document.querySelector('.mv-body-editor[contenteditable="true"]');
          if (body && document.querySelector("[data-morvane-quote-view]")) {
            obs.disconnect();
            console.debug(`compose-ready ${performance.now()}`);
          }
        }).observe(document, { childList: true, subtree: true });
      });
      const ready = page.waitForEvent("console", { predicate: (m) => m.text().startsWith("compose-ready "), timeout: 120_000 });
      await page.goto(`${appServer.url}/compose.html#${hash}`);
      times.push(Number((await ready).text().split(" ")[1]));
    } finally {
      await context.close();
    }
  }
  return { median: pct(times, 0.5), bytes: message.html.length };
}

// COMPOSEWIN_ONLY=floor,keys,ready runs only the parts named.
const only = process.env.COMPOSEWIN_ONLY?.split(",");
const run = (name) => !only || only.includes(name);
try {
  if (run("floor")) {
    const tinyPlain = await keystrokes(0, true, 10);
    const tiny = await keystrokes(0, false, 10);
    console.log(`keystroke p95 floor (10-paragraph editable): ${fmt(tinyPlain.p95)} ms (p50 ${fmt(tinyPlain.p50)} ms; body editor with 10 paragraphs p50 ${fmt(tiny.p50)} ms, p95 ${fmt(tiny.p95)} ms)`);
  }
  if (run("keys")) {
    const peer = await keystrokes(0, true);
    const plain = await keystrokes(0);
    console.log(`body editor keystroke over ${plain.size} positions (2,000 paragraphs): p50 ${fmt(plain.p50)} ms, p95 ${fmt(plain.p95)} ms`);
    console.log(`plain editable element with the same draft: p50 ${fmt(peer.p50)} ms, p95 ${fmt(peer.p95)} ms`);
    console.log(`ratio compose keystroke p95 vs 16 ms: ${fmt(16 / plain.p95)}x`);
    console.log(`ratio compose keystroke p95 vs plain editable element: ${fmt(peer.p95 / plain.p95)}x`);
    const emojiPeer = await keystrokes(500, true);
    const emoji = await keystrokes(500);
    console.log(`body editor keystroke with ${emoji.decorated} emoji pictures drawn: p50 ${fmt(emoji.p50)} ms, p95 ${fmt(emoji.p95)} ms`);
    console.log(`plain editable element with the same draft and its ${emojiPeer.decorated} emoji drawn the same way: p50 ${fmt(emojiPeer.p50)} ms, p95 ${fmt(emojiPeer.p95)} ms`);
    console.log(`ratio compose keystroke with 500 emoji p95 vs 16 ms: ${fmt(16 / emoji.p95)}x`);
    console.log(`ratio compose keystroke with 500 emoji p95 vs plain editable element: ${fmt(emojiPeer.p95 / emoji.p95)}x`);
  }
  if (run("ready")) {
    const ready = await composeReady(10);
    console.log(`compose window ready with a ${(ready.bytes / 1000).toFixed(0)} KB reply: median ${fmt(ready.median)} ms from page start`);
    console.log(`ratio compose ready vs 500 ms: ${fmt(500 / ready.median)}x`);
  }
} finally {
  await browser.close();
  await Promise.all([editorServer.close(), appServer.close()]);
  await removeOutputs();
}
