// Opening the settings dialog on the demo: from the click on the header's button to the frame
// with its first tab, the dialog's chunk loaded on demand (the server sends no-store, so every
// page fetches it again). Median of 10 fresh pages, against a 200 ms limit.
import { serveDist } from "../test/harness/serve.mjs";
import { guardedPage, launchBrowser } from "../test/harness/browser.mjs";

const fmt = (n) => (n >= 100 ? n.toFixed(0) : n >= 10 ? n.toFixed(1) : n.toFixed(2));
const server = await serveDist();
const browser = await launchBrowser();
try {
  const times = [];
  for (let i = 0; i < 10; i++) {
    const g = await guardedPage(browser.context);
    const chunks = [];
    g.page.on("request", (r) => /SettingsDialog-[^/]*\.js$/.test(r.url()) && chunks.push(r.url()));
    await g.page.goto(server.url + "/");
    await g.page.waitForFunction(() => performance.getEntriesByName("morvane:folders-painted").length > 0);
    const clicked = await g.page.evaluate(() => {
      const t = performance.now();
      document.querySelector('button[aria-label="Settings"]').click();
      return t;
    });
    await g.page.waitForFunction(() => performance.getEntriesByName("morvane:settings-painted").length > 0);
    const painted = await g.page.evaluate(() => performance.getEntriesByName("morvane:settings-painted")[0].startTime);
    if (chunks.length !== 1) throw new Error(`the settings chunk was fetched ${chunks.length} times`);
    times.push(painted - clicked);
    g.assertClean();
    await g.page.close();
  }
  times.sort((a, b) => a - b);
  const median = (times[4] + times[5]) / 2;
  console.log(`settings dialog open, click to first painted tab: median ${fmt(median)} ms over 10 runs (min ${fmt(times[0])}, max ${fmt(times[9])})`);
  console.log(`ratio settings open vs 200 ms: ${fmt(200 / median)}x`);
} finally {
  await browser.close();
  await server.close();
}
