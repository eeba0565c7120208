// The calendar page on the in-page demo: drawing, moving and stretching events with the
// pointer, the event card, deleting with a refusing core, Ctrl+N and the meeting bar.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "vite";
import { serveDist } from "../harness/serve.mjs";
import { eventually, guardedPage, launchBrowser } from "../harness/browser.mjs";

let server;
let dist;
before(async () => {
  dist = await mkdtemp(join(tmpdir(), "morvane-calendar-"));
  await build({
    configFile: false,
    logLevel: "error",
    root: fileURLToPath(new URL("./calendar", import.meta.url)),
    oxc: { jsx: { runtime: "automatic" } },
    build: { outDir: dist, emptyOutDir: true, assetsInlineLimit: 0, modulePreload: { polyfill: false } },
  });
  server = await serveDist({ dist });
});
after(async () => {
  await server?.close();
  if (dist) await rm(dist, { recursive: true, force: true });
});

const text = (s) => s.replace(/\s+/g, " ").trim();

/** The calendar at a fixed time with the given preferences; `day` is the anchor. */
async function openCalendar(browser, { now, day, prefs = {} }) {
  const g = await guardedPage(browser.context);
  const { page } = g;
  await page.setViewportSize({ width: 1280, height: 860 });
  await page.addInitScript((p) => localStorage.setItem("morvane.pim.prefs", JSON.stringify(p)), { calView: "day", ...prefs });
  await page.clock.install({ time: new Date(now) });
  await page.goto(`${server.url}/?day=${day}`);
  await page.getByRole("navigation", { name: "My calendars" }).getByText("Team", { exact: true }).waitFor();
  await page.waitForFunction(() => !document.querySelector('[aria-label="Loading"]'));
  return g;
}

/** Creates an event in the demo store; the page reloads it on the change event. */
async function addEvent(page, fields) {
  await page.evaluate(async (f) => {
    await window.__mock.event_create({
      account_id: 1,
      id: null,
      folder_id: 16,
      location: null,
      timezone: f.all_day ? null : (f.timezone ?? "Europe/Berlin"),
      attendees: [],
      recurrence: null,
      reminder_minutes: null,
      busy_status: "busy",
      body_text: null,
      sensitivity: "normal",
      occurrence_start: null,
      scope: null,
      base_rev: null,
      body_html: null,
      all_day: false,
      ...f,
      start: Date.parse(f.start),
      end: Date.parse(f.end),
    });
  }, fields);
}

async function findEvent(page, subject, start, end) {
  return page.evaluate(
    async ([s, a, b]) => {
      const list = await window.__mock.calendar_range({ account_id: 1, folder_id: 16, start: Date.parse(a), end: Date.parse(b) });
      const ev = list.find((e) => e.subject === s);
      return ev ? { start: new Date(ev.start).toISOString(), end: new Date(ev.end).toISOString(), all_day: ev.all_day } : null;
    },
    [subject, start, end],
  );
}

/** The viewport point of a column and minute of the time grid, scrolled into view first. */
async function gridPoint(page, col, minute) {
  const scroller = page.locator(".cal-scroll");
  const top = await scroller.evaluate((el) => el.scrollTop);
  const height = await scroller.evaluate((el) => el.clientHeight);
  const y = (minute * 48) / 60;
  if (y < top + 20 || y > top + height - 20) await scroller.evaluate((el, t) => (el.scrollTop = t), Math.max(0, y - height / 2));
  const box = await page.locator(".cal-cols").boundingBox();
  const n = await page.locator(".cal-col").count();
  return { x: box.x + ((col + 0.5) * box.width) / n, y: box.y + y };
}

const slotText = async (page) => text(await page.locator(".cal-slot").textContent());

describe("calendar in Europe/Berlin", () => {
  let browser;
  before(async () => (browser = await launchBrowser({ timezoneId: "Europe/Berlin", locale: "en-US" })));
  after(async () => browser?.close());

  test("drawing on the time grid: 10:10 marks 10:00-10:30, down to 11:40 gives 11:45, up to 08:50 gives 08:45-10:15", async () => {
    const g = await openCalendar(browser, { now: "2026-03-08T08:00:00+01:00", day: "2026-03-08" });
    const { page } = g;
    try {
      let p = await gridPoint(page, 0, 610);
      await page.mouse.move(p.x, p.y);
      await page.mouse.down();
      await eventually(() => slotText(page), "10:00 AM – 10:30 AM");
      p = await gridPoint(page, 0, 700);
      await page.mouse.move(p.x, p.y, { steps: 4 });
      await eventually(() => slotText(page), "10:00 AM – 11:45 AM");
      await page.mouse.up();
      const pop = page.getByRole("dialog", { name: "New event" });
      assert.equal(text(await pop.locator(".cal-quick-time").textContent()), "Sun, Mar 8, 10:00 AM – 11:45 AM");
      await page.keyboard.press("Escape");
      await pop.waitFor({ state: "detached" });

      p = await gridPoint(page, 0, 600);
      await page.mouse.move(p.x, p.y);
      await page.mouse.down();
      p = await gridPoint(page, 0, 530);
      await page.mouse.move(p.x, p.y, { steps: 4 });
      await eventually(() => slotText(page), "8:45 AM – 10:15 AM");
      p = await gridPoint(page, 0, 480);
      await page.mouse.move(p.x, p.y, { steps: 4 });
      await eventually(() => slotText(page), "8:00 AM – 10:15 AM");
      assert.equal(await page.evaluate(() => document.documentElement.classList.contains("cal-grabbing")), true);
      await page.mouse.up();
      await pop.waitFor();
      assert.equal(await page.evaluate(() => document.documentElement.classList.contains("cal-grabbing")), false);
      await pop.getByRole("textbox", { name: "Title" }).fill("Drawn");
      await pop.getByRole("button", { name: "Save" }).click();
      await page.getByText("Event saved").waitFor();
      await page.getByRole("button", { name: /^Drawn, 8:00\sAM – 10:15\sAM$/ }).waitFor();
      g.assertClean();
    } finally {
      await page.close();
    }
  });

  test("a short drag only marks; a double press opens the editor; 23:40 gives 23:30 to midnight, which saves", async () => {
    const g = await openCalendar(browser, { now: "2026-03-08T08:00:00+01:00", day: "2026-03-08" });
    const { page } = g;
    try {
      let p = await gridPoint(page, 0, 841);
      await page.mouse.move(p.x, p.y);
      await page.mouse.down();
      await page.mouse.move(p.x, p.y + 4, { steps: 2 });
      await page.mouse.up();
      await eventually(() => slotText(page), "2:00 PM – 2:15 PM");
      assert.equal(await page.getByRole("dialog").count(), 0);

      p = await gridPoint(page, 0, 1420);
      await page.mouse.click(p.x, p.y);
      await eventually(() => slotText(page), "11:30 PM – 12:00 AM");
      assert.deepEqual(await page.getByRole("dialog").evaluateAll((l) => l.map((d) => d.getAttribute("aria-label"))), []);
      // Past the double-press window first, so that only the pair of presses below counts.
      await page.waitForTimeout(500);
      await page.mouse.dblclick(p.x, p.y);
      const editor = page.getByRole("dialog", { name: "New event" });
      await editor.waitFor();
      assert.equal(await editor.getByLabel("Start date", { exact: true }).inputValue(), "2026-03-08");
      assert.equal(await editor.getByLabel("Start time", { exact: true }).inputValue(), "23:30");
      assert.equal(await editor.getByLabel("End date", { exact: true }).inputValue(), "2026-03-09");
      assert.equal(await editor.getByLabel("End time", { exact: true }).inputValue(), "00:00");
      await editor.getByRole("textbox", { name: "Title" }).fill("Late");
      await editor.getByRole("button", { name: "Save" }).click();
      await page.getByText("Saved", { exact: true }).waitFor();
      await eventually(() => findEvent(page, "Late", "2026-03-08T00:00:00Z", "2026-03-10T00:00:00Z"), {
        start: "2026-03-08T22:30:00.000Z",
        end: "2026-03-08T23:00:00.000Z",
        all_day: false,
      });
      g.assertClean();
    } finally {
      await page.close();
    }
  });

  test("stretching an event's end onto its start leaves 15 minutes", async () => {
    const g = await openCalendar(browser, { now: "2026-03-08T08:00:00+01:00", day: "2026-03-08" });
    const { page } = g;
    try {
      await addEvent(page, { subject: "Stretch", start: "2026-03-08T10:00:00+01:00", end: "2026-03-08T11:00:00+01:00" });
      const chip = page.getByRole("button", { name: /^Stretch, 10:00\sAM – 11:00\sAM$/ });
      await chip.waitFor();
      const box = await chip.locator(".cal-resize").boundingBox();
      const start = await gridPoint(page, 0, 600);
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await page.mouse.down();
      await page.mouse.move(start.x, start.y, { steps: 5 });
      await page.mouse.up();
      await page.getByRole("button", { name: /^Stretch, 10:00\sAM – 10:15\sAM$/ }).waitFor();
      await eventually(() => findEvent(page, "Stretch", "2026-03-08T00:00:00Z", "2026-03-09T00:00:00Z"), {
        start: "2026-03-08T09:00:00.000Z",
        end: "2026-03-08T09:15:00.000Z",
        all_day: false,
      });
      g.assertClean();
    } finally {
      await page.close();
    }
  });

  test("work week of Monday, Wednesday and Friday: a timed event goes to Wednesday, an all-day one to Tuesday", async () => {
    const g = await openCalendar(browser, {
      now: "2026-03-11T08:00:00+01:00",
      day: "2026-03-11",
      prefs: { calView: "workweek", weekStart: 1, workDays: [1, 3, 5] },
    });
    const { page } = g;
    try {
      await addEvent(page, { subject: "Shift me", start: "2026-03-09T05:00:00+01:00", end: "2026-03-09T06:00:00+01:00" });
      await addEvent(page, { subject: "Offsite", all_day: true, start: "2026-03-09T00:00:00Z", end: "2026-03-10T00:00:00Z" });
      const chip = page.getByRole("button", { name: /^Shift me, 5:00\sAM/ });
      await chip.waitFor();
      await chip.scrollIntoViewIfNeeded();
      const box = await chip.boundingBox();
      const cols = await page.locator(".cal-cols").boundingBox();
      await page.mouse.move(box.x + 20, box.y + 10);
      await page.mouse.down();
      await page.mouse.move(box.x + 20 + cols.width / 3, box.y + 10, { steps: 6 });
      await page.mouse.up();
      await page.getByRole("group", { name: "Wednesday, March 11" }).getByRole("button", { name: /^Shift me, 5:00\sAM – 6:00\sAM$/ }).waitFor();

      const banner = page.getByRole("button", { name: "Offsite, all day" });
      const bb = await banner.boundingBox();
      await page.mouse.move(bb.x + 20, bb.y + 8);
      await page.mouse.down();
      await page.mouse.move(bb.x + 20 + cols.width / 3, bb.y + 8, { steps: 6 });
      await page.mouse.up();
      await banner.waitFor({ state: "detached" });
      await eventually(() => findEvent(page, "Shift me", "2026-03-09T00:00:00Z", "2026-03-14T00:00:00Z"), {
        start: "2026-03-11T04:00:00.000Z",
        end: "2026-03-11T05:00:00.000Z",
        all_day: false,
      });
      await eventually(() => findEvent(page, "Offsite", "2026-03-09T00:00:00Z", "2026-03-14T00:00:00Z"), {
        start: "2026-03-10T00:00:00.000Z",
        end: "2026-03-11T00:00:00.000Z",
        all_day: true,
      });
      g.assertClean();
    } finally {
      await page.close();
    }
  });

  test("an invitation from another organiser neither moves nor shows the grabbing cursor; releasing selects it", async () => {
    const g = await openCalendar(browser, { now: "2026-03-10T08:00:00+01:00", day: "2026-03-10" });
    const { page } = g;
    try {
      const chip = page.getByRole("button", { name: /^Contract negotiation, / });
      await chip.scrollIntoViewIfNeeded();
      const before = await chip.boundingBox();
      await page.mouse.move(before.x + 20, before.y + 10);
      await page.mouse.down();
      await page.mouse.move(before.x + 20, before.y + 130, { steps: 6 });
      assert.deepEqual(await chip.boundingBox(), before);
      assert.equal(await page.evaluate(() => document.documentElement.classList.contains("cal-grabbing")), false);
      await page.mouse.up();
      await page.getByRole("dialog", { name: "Contract negotiation" }).waitFor();
      g.assertClean();
    } finally {
      await page.close();
    }
  });

  test("a delete the core refuses puts the event back and shows the core's message", async () => {
    const g = await openCalendar(browser, { now: "2026-03-08T08:00:00+01:00", day: "2026-03-08" });
    const { page } = g;
    try {
      await addEvent(page, { subject: "Keep me", start: "2026-03-08T12:00:00+01:00", end: "2026-03-08T13:00:00+01:00" });
      await page.evaluate(() => {
        // The refusal is held until the test has seen the event go.
        window.__mock.event_delete = () =>
          new Promise((_, reject) => (window.__refuse = () => reject({ kind: "server", message: "the server refused the delete" })));
      });
      const chip = page.getByRole("button", { name: /^Keep me, / });
      await chip.focus();
      await page.keyboard.press("Delete");
      await chip.waitFor({ state: "detached" });
      await page.waitForFunction(() => typeof window.__refuse === "function");
      await page.evaluate(() => window.__refuse());
      await page.getByRole("alert").filter({ hasText: "the server refused the delete" }).waitFor();
      await chip.waitFor();
      g.assertClean();
    } finally {
      await page.close();
    }
  });

  test("the card of an event at the right edge opens on its left", async () => {
    const g = await openCalendar(browser, { now: "2026-03-08T08:00:00+01:00", day: "2026-03-08", prefs: { calView: "week" } });
    const { page } = g;
    try {
      await addEvent(page, { subject: "Saturday thing", start: "2026-03-14T10:00:00+01:00", end: "2026-03-14T11:00:00+01:00" });
      const chip = page.getByRole("button", { name: /^Saturday thing, / });
      await chip.click();
      const card = page.getByRole("dialog", { name: "Saturday thing" });
      await card.waitFor();
      await page.waitForFunction(() => document.querySelector(".cal-card").getBoundingClientRect().left > 0);
      const c = await card.boundingBox();
      const e = await chip.boundingBox();
      assert.ok(Math.abs(c.x + c.width - (e.x - 8)) <= 1, `card ${c.x}+${c.width} beside chip at ${e.x}`);
      await page.keyboard.press("Escape");
      await card.waitFor({ state: "detached" });
      g.assertClean();
    } finally {
      await page.close();
    }
  });

  // 07:30 scrolls the 6 AM line to the very top; 21:30 scrolls as far down as the grid goes.
  for (const [now, view] of [
    ["2026-03-10T07:30:00+01:00", "week"],
    ["2026-03-10T07:30:00+01:00", "day"],
    ["2026-03-10T21:30:00+01:00", "week"],
  ]) {
    test(`the first hour label in sight is whole after the first scroll (${view} view at ${now.slice(11, 16)})`, async () => {
      const g = await openCalendar(browser, { now, day: "2026-03-10", prefs: { calView: view } });
      const { page } = g;
      try {
        await page.waitForSelector(".cal-scroll .cal-hour");
        const cut = await page.evaluate(() => {
          const scroller = document.querySelector(".cal-scroll");
          const top = scroller.getBoundingClientRect().top;
          const label = [...scroller.querySelectorAll(".cal-hour")].find((l) => l.getBoundingClientRect().bottom > top);
          return { label: label.textContent, above: Math.max(0, top - label.getBoundingClientRect().top), scrolled: scroller.scrollTop };
        });
        assert.equal(cut.above, 0, `${cut.label} is cut by ${cut.above} px at scroll ${cut.scrolled}`);
        assert.ok(cut.scrolled > 0);
        g.assertClean();
      } finally {
        await page.close();
      }
    });
  }

  test("Ctrl+N at 23:45 opens 00:00 to 00:30 of the next day", async () => {
    const g = await openCalendar(browser, { now: "2026-03-10T23:45:00+01:00", day: "2026-03-10" });
    const { page } = g;
    try {
      await page.keyboard.press("Control+n");
      const editor = page.getByRole("dialog", { name: "New event" });
      await editor.waitFor();
      assert.equal(await editor.getByLabel("Start date", { exact: true }).inputValue(), "2026-03-11");
      assert.equal(await editor.getByLabel("Start time", { exact: true }).inputValue(), "00:00");
      assert.equal(await editor.getByLabel("End date", { exact: true }).inputValue(), "2026-03-11");
      assert.equal(await editor.getByLabel("End time", { exact: true }).inputValue(), "00:30");
      await editor.getByRole("button", { name: "Discard" }).click();
      await editor.waitFor({ state: "detached" });
      g.assertClean();
    } finally {
      await page.close();
    }
  });

  test("an occurrence dragged by an hour moves alone; Enter on it asks for the scope and opens the occurrence", async () => {
    const g = await openCalendar(browser, { now: "2026-03-09T08:00:00+01:00", day: "2026-03-09" });
    const { page } = g;
    try {
      const gym = async (from, to) =>
        page.evaluate(
          async ([a, b]) =>
            (await window.__mock.calendar_range({ account_id: 2, folder_id: 29, start: Date.parse(a), end: Date.parse(b) }))
              .filter((e) => e.subject === "Gym")
              .map((e) => new Date(e.start).toISOString()),
          [from, to],
        );
      const before = await gym("2026-03-09T00:00:00Z", "2026-03-12T00:00:00Z");
      const chip = page.getByRole("button", { name: /^Gym, / });
      await chip.scrollIntoViewIfNeeded();
      const box = await chip.boundingBox();
      await page.mouse.move(box.x + 20, box.y + 5);
      await page.mouse.down();
      await page.mouse.move(box.x + 20, box.y + 5 + 48, { steps: 6 });
      await page.mouse.up();
      await page.waitForFunction(() => !document.querySelector('[aria-label="Loading"]'));
      // Two occurrences: the first an hour later, the second where it was.
      await eventually(async () => {
        const after = await gym("2026-03-09T00:00:00Z", "2026-03-12T00:00:00Z");
        return after.length === 2 ? [Date.parse(after[0]) - Date.parse(before[0]), after[1]] : after;
      }, [3_600_000, before[1]]);

      await page.getByRole("button", { name: /^Gym, / }).focus();
      await page.keyboard.press("Enter");
      const ask = page.getByRole("dialog", { name: "Open recurring event" });
      await ask.getByRole("button", { name: "Just this one" }).click();
      const editor = page.getByRole("dialog", { name: "Edit occurrence" });
      await editor.getByText("Changes apply to this occurrence only.").waitFor();
      assert.equal(await editor.getByLabel("Repeat", { exact: true }).count(), 0);
      await editor.getByRole("button", { name: "Discard" }).click();
      g.assertClean();
    } finally {
      await page.close();
    }
  });

  test("a revision conflict opens the conflict bar; Keep mine writes again without the check", async () => {
    const g = await openCalendar(browser, { now: "2026-03-08T08:00:00+01:00", day: "2026-03-08" });
    const { page } = g;
    try {
      await addEvent(page, { subject: "Contested", start: "2026-03-08T12:00:00+01:00", end: "2026-03-08T13:00:00+01:00" });
      await page.evaluate(() => {
        window.__revs = [];
        const real = window.__mock.event_update;
        let refused = false;
        window.__mock.event_update = (input) => {
          window.__revs.push(input.base_rev);
          if (!refused) {
            refused = true;
            return Promise.reject({ kind: "conflict", message: "this event was changed elsewhere since you opened it" });
          }
          return real(input);
        };
      });
      await page.getByRole("button", { name: /^Contested, / }).focus();
      await page.keyboard.press("Enter");
      const editor = page.getByRole("dialog", { name: "Edit event" });
      await editor.getByRole("textbox", { name: "Title" }).fill("Contested, mine");
      await editor.getByRole("button", { name: "Save" }).click();
      const bar = editor.getByRole("alert").filter({ hasText: "This event was changed elsewhere since you opened it." });
      await bar.waitFor();
      assert.equal(await page.locator(".pk-toast").count(), 0);
      await bar.getByRole("button", { name: "Keep mine" }).click();
      await page.getByText("Saved", { exact: true }).waitFor();
      await page.getByRole("button", { name: /^Contested, mine, / }).waitFor();
      assert.deepEqual(await page.evaluate(() => window.__revs), [1, null]);
      g.assertClean();
    } finally {
      await page.close();
    }
  });

  test("a rule change that leaves a cancelled date off the schedule asks first; Save anyway writes it", async () => {
    const g = await openCalendar(browser, { now: "2026-03-09T08:00:00+01:00", day: "2026-03-09" });
    const { page } = g;
    try {
      const weekly = { freq: "weekly", interval: 1, count: null, until: null, by_day: ["mon"], month_day: null, week_of_month: null, month: null };
      await addEvent(page, { subject: "Rota review", start: "2026-03-09T12:00:00+01:00", end: "2026-03-09T13:00:00+01:00", recurrence: weekly });
      const cancelled = Date.parse("2026-03-16T12:00:00+01:00");
      const starts = () =>
        page.evaluate(
          async () =>
            (await window.__mock.calendar_range({ account_id: 1, folder_id: 16, start: Date.parse("2026-03-01T00:00:00Z"), end: Date.parse("2026-05-01T00:00:00Z") }))
              .filter((e) => e.subject === "Rota review")
              .map((e) => new Date(e.start).toISOString()),
        );
      await page.evaluate(async (t) => {
        const [ev] = (await window.__mock.calendar_range({ account_id: 1, folder_id: 16, start: t - 864e5, end: t + 864e5 })).filter((e) => e.subject === "Rota review");
        await window.__mock.occurrence_delete(1, ev.id, t);
        window.__confirms = [];
        const real = window.__mock.event_update;
        window.__mock.event_update = (input) => {
          window.__confirms.push(input.confirm_orphans);
          return real(input);
        };
      }, cancelled);
      const weeklyStarts = await starts();

      await page.getByRole("button", { name: /^Rota review, / }).focus();
      await page.keyboard.press("Enter");
      await page.getByRole("dialog", { name: "Open recurring event" }).getByRole("button", { name: "The entire series" }).click();
      const editor = page.getByRole("dialog", { name: "Edit series" });
      await editor.getByRole("combobox", { name: /^Repeat/ }).selectOption({ label: "Monthly on day 9" });
      await editor.getByRole("button", { name: "Save" }).click();
      const bar = editor.getByRole("alert").filter({ hasText: "no longer fall on the new schedule" });
      await bar.waitFor();
      assert.match(text(await bar.textContent()), /: Mar 16, 2026, 12:00\sPM\./);
      assert.equal(await page.locator(".pk-toast").count(), 0);
      assert.deepEqual(await starts(), weeklyStarts, "nothing saved before the answer");

      await bar.getByRole("button", { name: "Save anyway" }).click();
      await page.getByText("Saved", { exact: true }).waitFor();
      assert.deepEqual(await starts(), ["2026-03-09T11:00:00.000Z", "2026-04-09T10:00:00.000Z"]);
      assert.deepEqual(await page.evaluate(() => window.__confirms), [false, true]);
      g.assertClean();
    } finally {
      await page.close();
    }
  });

  test("Send as iCalendar without a compose window shows the file to attach", async () => {
    const g = await openCalendar(browser, { now: "2026-03-08T08:00:00+01:00", day: "2026-03-08" });
    const { page } = g;
    try {
      await addEvent(page, { subject: 'Q3: plan/review?', start: "2026-03-08T12:00:00+01:00", end: "2026-03-08T13:00:00+01:00" });
      await page.getByRole("button", { name: /^Q3: plan\/review\?, / }).click();
      const card = page.getByRole("dialog", { name: "Q3: plan/review?" });
      await card.getByRole("button", { name: "More" }).click();
      await page.getByRole("menuitem", { name: "Send as iCalendar" }).click();
      const notice = page.getByRole("dialog", { name: "Send as attachment" });
      await notice.getByText("Q3_ plan_review_.ics", { exact: true }).waitFor();
      await notice.getByRole("button", { name: "OK" }).click();
      await notice.waitFor({ state: "detached" });
      g.assertClean();
    } finally {
      await page.close();
    }
  });

  test("overlapping events in the week show the start of each title and its time; one begun above the scrolled-to hour keeps its title in view", async () => {
    const g = await openCalendar(browser, { now: "2026-03-11T12:00:00+01:00", day: "2026-03-11", prefs: { calView: "week" } });
    const { page } = g;
    try {
      await page.setViewportSize({ width: 1440, height: 900 });
      const same = ["Lunch with suppliers", "Sign-off Helios budget", "NOC standup", "Quarterly numbers"];
      for (const subject of same) await addEvent(page, { subject, start: "2026-03-10T09:00:00+01:00", end: "2026-03-10T10:00:00+01:00" });
      await addEvent(page, { subject: "Storage migration", start: "2026-03-12T05:00:00+01:00", end: "2026-03-12T11:00:00+01:00" });
      await page.getByRole("button", { name: /^Storage migration, / }).waitFor();
      for (const subject of same) await page.getByRole("button", { name: new RegExp(`^${subject}, `) }).waitFor();

      // Where the first characters of a chip's line are drawn: inside the chip, inside the
      // visible hours, and not under another chip.
      const shown = (subject, selector, chars) =>
        page.evaluate(
          ([subject, selector, chars]) => {
            const chip = [...document.querySelectorAll("[data-event-id]")].find((el) => el.getAttribute("aria-label").startsWith(`${subject}, `));
            const line = chip.querySelector(selector);
            if (!line) return `no ${selector}`;
            const walker = document.createTreeWalker(line, NodeFilter.SHOW_TEXT);
            const node = walker.nextNode();
            const range = document.createRange();
            range.setStart(node, 0);
            range.setEnd(node, Math.min(chars, node.length));
            const box = chip.getBoundingClientRect();
            const view = document.querySelector(".cal-scroll").getBoundingClientRect();
            const rects = [...range.getClientRects()].filter((r) => r.width > 0);
            if (!rects.length) return "nothing drawn";
            for (const r of rects) {
              if (r.left < box.left - 0.5 || r.right > box.right + 0.5 || r.top < box.top - 0.5 || r.bottom > box.bottom + 0.5) return `cut by the chip: ${range}`;
              if (r.top < view.top - 0.5 || r.bottom > view.bottom + 0.5) return `outside the hours shown: ${range}`;
              const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
              if (hit?.closest("[data-event-id]") !== chip) return `covered: ${range}`;
            }
            return range.toString();
          },
          [subject, selector, chars],
        );

      for (const subject of same) {
        assert.equal(await shown(subject, ".cal-chip-title", 4), subject.slice(0, 4), subject);
        assert.equal(await shown(subject, ".cal-chip-time", 4), "9:00", `${subject}: its time`);
        // The whole on hover: the chip's tooltip is its full label.
        const chip = page.getByRole("button", { name: new RegExp(`^${subject}, `) });
        assert.equal(await chip.getAttribute("title"), `${subject}, 9:00 AM – 10:00 AM`);
      }
      const scrolled = await page.locator(".cal-scroll").evaluate((el) => el.scrollTop);
      assert.ok(scrolled > 6 * 48, `the hours are scrolled to ${scrolled} px`);
      assert.equal(await shown("Storage migration", ".cal-chip-title", 7), "Storage");
      g.assertClean();
    } finally {
      await page.close();
    }
  });

  test("the meeting bar: series or occurrence, comments, Decline closes the card, Accept shows You accepted", async () => {
    const g = await openCalendar(browser, { now: "2026-03-10T08:00:00+01:00", day: "2026-03-10" });
    const { page } = g;
    try {
      await page.evaluate(() => {
        window.__answers = [];
        const real = window.__mock.meeting_respond;
        window.__mock.meeting_respond = (req) => {
          window.__answers.push(req);
          return real(req);
        };
      });
      const answers = () => page.evaluate(() => window.__answers.splice(0));
      const standup = page.getByRole("button", { name: /^Daily stand-up, / });
      await standup.click();
      const card = page.getByRole("dialog", { name: "Daily stand-up" });
      const bar = card.getByLabel("Meeting response");
      await bar.getByText("You accepted").waitFor();
      await bar.getByRole("button", { name: "Tentative" }).click();
      const options = bar.getByRole("group", { name: "Tentative options" });
      await options.getByLabel("Comment to the organiser").fill("   ");
      await options.getByRole("button", { name: "Send response" }).click();
      await page.getByText("Tentatively accepted", { exact: true }).waitFor();
      await bar.getByText("You tentatively accepted").waitFor();
      let [a] = await answers();
      assert.deepEqual([a.response, a.occurrence_start, a.send, a.comment], ["tentative", null, true, null]);

      await bar.getByRole("button", { name: "Accept" }).click();
      await bar.getByLabel("Comment to the organiser").fill("running late");
      await bar.getByRole("group", { name: "Accept options" }).getByRole("button", { name: "This occurrence only" }).click();
      await bar.getByText("You accepted").waitFor();
      [a] = await answers();
      assert.equal(typeof a.occurrence_start, "number");
      assert.deepEqual([a.response, a.send, a.comment], ["accept", true, "running late"]);

      await bar.getByRole("button", { name: "Decline" }).click();
      await bar.getByRole("button", { name: "Don't send a response" }).click();
      await card.waitFor({ state: "detached" });
      [a] = await answers();
      assert.deepEqual([a.response, a.occurrence_start, a.send, a.comment], ["decline", null, false, null]);

      await page.getByRole("button", { name: /^Contract negotiation, / }).click();
      const invite = page.getByRole("dialog", { name: "Contract negotiation" }).getByLabel("Meeting response");
      await invite.getByText("Please respond").waitFor();
      await invite.getByRole("button", { name: "Accept" }).click();
      await invite.getByRole("button", { name: "Send response" }).click();
      await invite.getByText("You accepted").waitFor();
      g.assertClean();
    } finally {
      await page.close();
    }
  });
});

describe("calendar in Australia/Sydney", () => {
  let browser;
  before(async () => (browser = await launchBrowser({ timezoneId: "Australia/Sydney", locale: "en-US" })));
  after(async () => browser?.close());

  test("a month-grid drag from a Tuesday to the Friday of the next week keeps the local times across the clock change", async () => {
    const g = await openCalendar(browser, { now: "2026-04-15T09:00:00+10:00", day: "2026-04-15", prefs: { calView: "month" } });
    const { page } = g;
    try {
      await addEvent(page, { subject: "Month move", timezone: "Australia/Sydney", start: "2026-03-31T10:00:00+11:00", end: "2026-03-31T11:00:00+11:00" });
      const bar = page.getByRole("button", { name: /^10:00\sAM, Month move$/ });
      await bar.waitFor();
      const from = await bar.boundingBox();
      const to = await page.locator(".cal-mcell").nth(12).boundingBox();
      await page.mouse.move(from.x + 10, from.y + 8);
      await page.mouse.down();
      await page.mouse.move(to.x + to.width / 2, to.y + to.height / 2, { steps: 8 });
      await page.locator(".cal-ghost", { hasText: "Month move" }).waitFor();
      await page.mouse.up();
      await page.getByRole("group", { name: "Friday, April 10, 2026" }).waitFor();
      await eventually(() => findEvent(page, "Month move", "2026-04-09T00:00:00Z", "2026-04-12T00:00:00Z"), {
        start: "2026-04-10T00:00:00.000Z",
        end: "2026-04-10T01:00:00.000Z",
        all_day: false,
      });
      g.assertClean();
    } finally {
      await page.close();
    }
  });
});
