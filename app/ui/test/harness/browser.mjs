// Headless Chromium (Debian's /usr/bin/chromium) through playwright-core, with a fresh profile,
// and pages that fail their test on any console error or policy violation.
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";
import assert from "node:assert/strict";
import { isDeepStrictEqual } from "node:util";
import { startClockAt } from "../../src/demo/clock.js";
import { TEST_NOW } from "./clock.mjs";

export { TEST_NOW };

export const CHROMIUM = process.env.MORVANE_CHROMIUM || "/usr/bin/chromium";

export const PAGE_TIMEOUT_MS = 120_000;

const ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

/**
 * Launches Chromium with a fresh user-data folder; close() removes it again. `options` go to
 * the context (a time zone, a viewport). Its pages' clocks start at TEST_NOW.
 */
export async function launchBrowser(options = {}) {
  const profile = await mkdtemp(join(tmpdir(), "morvane-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: ARGS,
    ...options,
  });
  // Every page of the context, popups too; a test that installs Playwright's clock replaces it.
  await context.addInitScript(`(${startClockAt})(globalThis, ${TEST_NOW});`);
  return {
    context,
    close: async () => {
      await context.close();
      await rm(profile, { recursive: true, force: true });
    },
  };
}

/**
 * A page that records console errors, page errors and securitypolicyviolation events;
 * `assertClean()` throws when any was seen.
 */
export async function guardedPage(context) {
  const page = await context.newPage();
  // A loaded two-core machine can take well over Playwright's 30 s for a first page with a big
  // demo folder; a wait that is due fails all the same, only later.
  page.setDefaultTimeout(PAGE_TIMEOUT_MS);
  const problems = [];
  page.on("console", (m) => {
    if (m.type() === "error") problems.push(`console error: ${m.text()}`);
  });
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  await page.exposeBinding("__reportViolation", (_src, text) => problems.push(`policy violation: ${text}`));
  await page.addInitScript(() => {
    const report = (e) =>
      globalThis.__reportViolation(`${e.violatedDirective} blocked ${e.blockedURI || "inline"} (${e.sourceFile}:${e.lineNumber})`);
    document.addEventListener("securitypolicyviolation", report);
  });
  // Workers report their own violations to the page's console, which the listener above sees.
  return {
    page,
    problems,
    assertClean() {
      if (problems.length) throw new Error(`the page reported:\n${problems.join("\n")}`);
    },
  };
}

/**
 * Polls `check` (an async function run here, in Node) until it answers truthy; throws after
 * `timeout` ms naming `what`. For conditions Node sees (dialogs, server hits) and for pages whose
 * fake clock would stop the page's own polling.
 */
export async function until(check, what, { timeout = 30_000, every = 25 } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, every));
  }
}

/** `until` for a function evaluated in the page with `arg`. */
export const untilInPage = (page, fn, arg, what, options) => until(() => page.evaluate(fn, arg), what, options);

/**
 * Reads `read()` until it deep-equals `want` and asserts so: for what the page shows a moment
 * after an input (a pointer move is drawn on a later task). Fails with the last value read.
 */
export async function eventually(read, want, message, { timeout = 30_000 } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const v = await read();
    if (isDeepStrictEqual(v, want) || Date.now() > end) return assert.deepStrictEqual(v, want, message);
    await new Promise((r) => setTimeout(r, 25));
  }
}
