// The calendar page in Chromium: the month view (4 events a day over six weeks) and the week
// view (40 timed events) from the click on "Next" to the painted grid, median of 20 against
// 100 ms; and dragging an event across the week grid, frames per second against 55.
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "vite";
import { serveDist } from "../test/harness/serve.mjs";
import { guardedPage, launchBrowser } from "../test/harness/browser.mjs";

const fmt = (n) => (n >= 100 ? n.toFixed(0) : n >= 10 ? n.toFixed(1) : n.toFixed(2));
const out = await mkdtemp(join(tmpdir(), "morvane-calendar-bench-"));
await build({
  root: fileURLToPath(new URL("./calendar", import.meta.url)),
  configFile: false,
  logLevel: "error",
  oxc: { jsx: { runtime: "automatic" } },
  build: { outDir: out, emptyOutDir: true, assetsInlineLimit: 0, modulePreload: { polyfill: false }, target: "es2022" },
});
const server = await serveDist({ dist: out });
const browser = await launchBrowser({ timezoneId: "UTC", locale: "en-US", viewport: { width: 1400, height: 900 } });

async function open(view) {
  const g = await guardedPage(browser.context);
  await g.page.goto(`${server.url}/?view=${view}`);
  await g.page.waitForSelector(".cal-chip");
  return g;
}

/** Click on "Next", then the frame after the new grid is in the page; the neighbours load meanwhile. */
async function renders(page, count) {
  const times = [];
  for (let i = 0; i < count; i++) {
    await page.waitForTimeout(300);
    times.push(
      await page.evaluate(
        () =>
          new Promise((resolve) => {
            const title = document.querySelector(".cal-title").textContent;
            const t = performance.now();
            document.querySelector('button[aria-label="Next"]').click();
            const check = () => {
              if (document.querySelector(".cal-title").textContent !== title && document.querySelector(".cal-chip")) {
                requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - t), 0));
              } else requestAnimationFrame(check);
            };
            check();
          }),
      ),
    );
  }
  times.sort((a, b) => a - b);
  return (times[9] + times[10]) / 2;
}

try {
  const month = await open("month");
  const chips = await month.page.locator(".cal-chip").count();
  const monthMs = await renders(month.page, 20);
  month.assertClean();
  await month.page.close();
  console.log(`month view, 4 events a day over six weeks (${chips} bars shown): click to painted grid, median ${fmt(monthMs)} ms over 20`);
  console.log(`ratio month render vs 100 ms: ${fmt(100 / monthMs)}x`);

  const week = await open("week");
  const timed = await week.page.locator(".cal-timed").count();
  const weekMs = await renders(week.page, 20);
  console.log(`week view, ${timed} timed events: click to painted grid, median ${fmt(weekMs)} ms over 20`);
  console.log(`ratio week render vs 100 ms: ${fmt(100 / weekMs)}x`);

  // Drag the first Monday event across the grid and back for 3 s, counting frames meanwhile.
  const { page } = week;
  const chip = page.locator(".cal-col").nth(1).locator(".cal-timed").first();
  await chip.scrollIntoViewIfNeeded();
  const box = await chip.boundingBox();
  const grid = await page.locator(".cal-cols").boundingBox();
  await page.evaluate(() => {
    window.__frames = [];
    let last = performance.now();
    const tick = (t) => {
      window.__frames.push(t - last);
      last = t;
      if (window.__framesOn) requestAnimationFrame(tick);
    };
    window.__framesOn = true;
    requestAnimationFrame(tick);
  });
  await page.mouse.move(box.x + 10, box.y + 8);
  await page.mouse.down();
  const start = Date.now();
  let moves = 0;
  while (Date.now() - start < 3000) {
    const phase = ((Date.now() - start) % 1500) / 1500;
    const f = phase < 0.5 ? phase * 2 : 2 - phase * 2;
    await page.mouse.move(grid.x + 20 + f * (grid.width - 60), box.y + 8 + f * 200);
    moves++;
  }
  const frames = await page.evaluate(() => {
    window.__framesOn = false;
    return window.__frames.slice(1);
  });
  await page.mouse.up();
  const mean = frames.reduce((a, b) => a + b, 0) / frames.length;
  const fps = 1000 / mean;
  console.log(`dragging an event across the week grid for 3 s: ${fmt(fps)} fps over ${frames.length} frames, ${moves} pointer moves, worst frame ${fmt(Math.max(...frames))} ms`);
  console.log(`ratio calendar drag fps vs 55 fps floor: ${fmt(fps / 55)}x`);
  week.assertClean();
  await page.close();
} finally {
  await browser.close();
  await server.close();
  await rm(out, { recursive: true, force: true });
}
