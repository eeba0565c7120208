// The demo's "now": the page's clock (moved by ?now= or by the harness) is the one the demo's
// worker generates its calendar around, so the calendar shows today's fixed events on any day.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { serveDist } from "../harness/serve.mjs";
import { guardedPage, launchBrowser, TEST_NOW } from "../harness/browser.mjs";

let server;
let browser;
before(async () => {
  [server, browser] = await Promise.all([serveDist(), launchBrowser({ locale: "en-US", timezoneId: "America/New_York" })]);
});
after(async () => {
  await browser?.close();
  await server?.close();
});

/** The day view's title and the start of the work calendar's "Morvane UI review" of that day. */
async function today(query) {
  const g = await guardedPage(browser.context);
  const { page } = g;
  try {
    await page.addInitScript(() => localStorage.setItem("morvane.pim.prefs", JSON.stringify({ calView: "day" })));
    await page.goto(`${server.url}/${query}`);
    await page.getByRole("navigation", { name: "Apps" }).getByRole("button", { name: "Calendar" }).click();
    await page.locator(".cal-scroll [data-event-id]").first().waitFor();
    const title = await page.locator(".cal-title").textContent();
    const review = await page.evaluate(async () => {
      // The page's clock, which ?now= or the harness has moved: what the test checks.
      const now = Date.now();
      const list = await window.__mock.calendar_range({ account_id: 1, folder_id: 16, start: now - 2 * 86400000, end: now + 2 * 86400000 });
      return list.filter((e) => e.subject === "Morvane UI review").map((e) => new Date(e.start).toISOString());
    });
    // The page's clock again, read to compare with the harness's TEST_NOW.
    const pageNow = await page.evaluate(() => Date.now());
    g.assertClean();
    return { title, review, pageNow };
  } finally {
    await page.close();
  }
}

test("?now= starts the page's and the demo's clock at that instant", async () => {
  for (const [query, day, review] of [
    ["?now=2027-03-14T09:00-04:00", "March 14, 2027", "2027-03-14T15:00:00.000Z"],
    ["?now=2028-02-29T23:30-05:00", "February 29, 2028", "2028-02-29T16:00:00.000Z"],
    [`?now=${Date.UTC(2026, 11, 31, 17)}`, "December 31, 2026", "2026-12-31T16:00:00.000Z"],
  ]) {
    const seen = await today(query);
    assert.match(seen.title, new RegExp(day), query);
    assert.deepEqual(seen.review, [review], query);
  }
});

test("without it, pages start at the harness's instant", async () => {
  const seen = await today("");
  assert.ok(seen.pageNow - TEST_NOW >= 0 && seen.pageNow - TEST_NOW < 600_000, `${seen.pageNow} against ${TEST_NOW}`);
  assert.equal(seen.review.length, 1);
});
