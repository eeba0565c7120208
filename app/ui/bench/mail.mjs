// The mail command benchmarks: a drag over a large folder pane (on the benchmark page) and a
// bulk delete in the demo main window.
import { serveDist } from "../test/harness/serve.mjs";
import { guardedPage } from "../test/harness/browser.mjs";

const LIST = "[role=listbox][aria-label=Messages]";

/** Selects rows 1…n of the open folder, as a click on the first and a Shift+click on the n-th do. */
async function selectFirst(page, n) {
  await page.locator(LIST).evaluate((e) => (e.scrollTop = 0));
  await page.locator(`${LIST} [role=option][aria-posinset="1"] .mv-msg-from`).waitFor();
  await page.locator(`${LIST} [role=option][aria-posinset="1"]`).click();
  await page.evaluate((last) => window.__morvaneMail.selectRange(last), n - 1);
  await page.waitForFunction((k) => window.__morvaneMail.selectionState.get().selected.size === k, n);
}

export async function benchMail({ page, browser, fmt }) {
  // 10. A drag of 10,000 rows over the folder pane of 2,000 folders.
  const drag = await page.evaluate(() => window.__bench.drag.benchDrag(3000));
  console.log(
    `drag of 10,000 rows over 2,000 folders: ${fmt(drag.fps)} fps over ${drag.frames} frames, worst frame ${fmt(drag.worst)} ms, ` +
      `${drag.targets} targets passed (an empty frame loop: ${fmt(drag.idle)} fps)`,
  );
  console.log(`ratio drag fps vs 55 fps floor: ${fmt(drag.fps / 55)}x`);

  // 11. Deleting 1,000 selected rows of the 1,000,000-row Archive: from the click on Delete to
  // the row in their place being selected after the list has reloaded.
  const main = await serveDist();
  const g = await guardedPage(browser.context);
  try {
    const p = g.page;
    await p.setViewportSize({ width: 1300, height: 850 });
    await p.goto(main.url + "/");
    await p.waitForSelector(`${LIST} [role=option] .mv-msg-from`);
    await p.locator(`[data-account="1"] [data-row][title="Archive"]`).click();
    await p.waitForFunction(() => document.querySelector("[role=listbox][aria-label=Messages]")?.getAttribute("data-total") === "1000000");
    const times = [];
    for (let k = 1; k <= 5; k++) {
      await selectFirst(p, 1000);
      times.push(
        await p.evaluate(
          (total) =>
            new Promise((resolve) => {
              const sel = window.__morvaneMail.selectionState;
              const t0 = performance.now();
              document.querySelector("[role=toolbar][aria-label='Mail commands'] button[aria-label=Delete]").click();
              const check = () => {
                const s = sel.get();
                if (s.source?.total === total && s.selected.size === 1) resolve(performance.now() - t0);
                else requestAnimationFrame(check);
              };
              requestAnimationFrame(check);
            }),
          1_000_000 - 1000 * k,
        ),
      );
    }
    times.sort((a, b) => a - b);
    console.log(`delete of 1,000 selected Archive rows to the next row selected: median ${fmt(times[2])} ms over 5 runs (worst ${fmt(times[4])} ms)`);
    console.log(`ratio bulk delete vs 500 ms: ${fmt(500 / times[2])}x`);
    // The reading pane's body frame asks for font style sheets this build does not carry yet.
    for (let i = g.problems.length - 1; i >= 0; i--) if (/\/fonts\/[\w-]+\.css/.test(g.problems[i])) g.problems.splice(i, 1);
    g.assertClean();
  } finally {
    await g.page.close();
    await main.close();
  }
}
