// The benchmark page (bench/index.html) built into a temporary folder, served under the page
// policy, and a Chromium to open it in; close() removes all three.
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "vite";
import { serveDist } from "../test/harness/serve.mjs";
import { guardedPage, launchBrowser } from "../test/harness/browser.mjs";

export const fmt = (n) => (n >= 100 ? n.toFixed(0) : n >= 10 ? n.toFixed(1) : n.toFixed(2));

export async function openBenchPage() {
  const root = fileURLToPath(new URL(".", import.meta.url));
  const out = await mkdtemp(join(tmpdir(), "morvane-ui-bench-"));
  await build({
    root,
    configFile: false,
    logLevel: "error",
    worker: { format: "es" },
    oxc: { jsx: { runtime: "automatic" } },
    build: { outDir: out, emptyOutDir: true, assetsInlineLimit: 0, modulePreload: { polyfill: false }, target: "es2022" },
  });
  const server = await serveDist({ dist: out });
  const browser = await launchBrowser();
  const g = await guardedPage(browser.context);
  await g.page.goto(server.url + "/");
  await g.page.waitForFunction(() => window.__bench !== undefined);
  return {
    server,
    browser,
    g,
    close: async () => {
      await browser.close();
      await server.close();
      await rm(out, { recursive: true, force: true });
    },
  };
}
