// The Chromium side of the desktop scroll benchmark: the same front-end bundle on the browser
// demo with a 100,000-message folder, in a page of the given size, scrolled by scroll.js.
// node chromium_scroll.mjs DIST WIDTH HEIGHT prints one JSON line: scroll.js's answer.
import { readFile } from "node:fs/promises";
import { fileURLToPath } from "node:url";
import { guardedPage, launchBrowser } from "../../../../app/ui/test/harness/browser.mjs";
import { serveDist } from "../../../../app/ui/test/harness/serve.mjs";

const [dist, width, height] = process.argv.slice(2);
const script = await readFile(fileURLToPath(new URL("scroll.js", import.meta.url)), "utf8");
const server = await serveDist({ dist });
const browser = await launchBrowser({ viewport: { width: Number(width), height: Number(height) } });
try {
  const g = await guardedPage(browser.context);
  const { page } = g;
  await page.goto(server.url + "/?fake=100000");
  await page.locator('[role=tree] [data-row][title="Generated"]').first().click({ timeout: 60000 });
  await page.waitForFunction(
    () => document.querySelector("[role=listbox][aria-label=Messages]")?.getAttribute("data-total") === "100000",
    null,
    { timeout: 60000 },
  );
  await page.waitForSelector("[role=listbox][aria-label=Messages] [role=option] .mv-msg-subject");
  const r = await page.evaluate(`new Promise((done) => { ${script} })`);
  g.assertClean();
  console.log(JSON.stringify(r));
} finally {
  await browser.close();
  await server.close?.();
}
