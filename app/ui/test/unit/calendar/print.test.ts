// @vitest-environment happy-dom
// The printed calendar: its days, hours, title and documents, and the events it fetches.
import { createElement } from "react";
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, test } from "vitest";
import {
  CalendarDocument,
  fetchPrintEvents,
  monthWeeks,
  printDays,
  printHours,
  printNote,
  printStyleOf,
  printTitle,
  type CalendarDocumentProps,
  type CalendarPrintStyle,
} from "../../../src/views/calendar/CalendarPrint";
import { descriptionText } from "../../../src/views/calendar/clean";
import type { Source } from "../../../src/pim/support/sources";
import { localToUtc } from "../../../src/pim/tz";
import type { PimEvent } from "../../../src/pim/types";
import { ev } from "./events";

const BERLIN = "Europe/Berlin";
const prefs = { weekStart: 0, workDays: [1, 2, 3, 4, 5], workStart: 480, workEnd: 1020 };
const iso = (day: string, h: number, m = 0) => {
  const [y, mo, d] = day.split("-").map(Number);
  return new Date(localToUtc(y, mo, d, h, m, BERLIN)).toISOString();
};


const source = (key: string, name: string, email: string): Source =>
  ({ key, folder: { name }, account: { email }, color: "#123456", visible: true }) as unknown as Source;

let root: ReturnType<typeof createRoot> | null = null;
afterEach(() => {
  root?.unmount();
  root = null;
  document.body.replaceChildren();
});

function render(style: CalendarPrintStyle, anchor: string, events: PimEvent[], extra: Partial<CalendarDocumentProps> = {}): HTMLElement {
  const days = printDays(style, anchor, prefs);
  const el = document.createElement("div");
  document.body.append(el);
  root = createRoot(el);
  const props: CalendarDocumentProps = {
    style,
    title: printTitle(style, anchor, days, "en-US"),
    anchor,
    days,
    events,
    failed: [],
    zone: BERLIN,
    prefs,
    details: true,
    color: () => "#0f6cbd",
    locale: "en-US",
    ...extra,
  };
  flushSync(() => root!.render(createElement(CalendarDocument, props)));
  return el;
}

describe("printed days and hours", () => {
  test.each([
    [480, 1020, 7, 20],
    [480, 1410, 7, 24],
    [30, 600, 0, 13],
    [510, 1050, 7, 21],
  ])("a working day from %i to %i min prints the hours %i to %i", (start, end, from, to) => {
    expect(printHours(start, end)).toEqual({ from, to });
  });

  test.each([
    // March 2026 starts on a Sunday and fills five weeks; February 2026 exactly four; August six.
    ["2026-03-17", 5, "2026-03-01"],
    ["2026-02-10", 4, "2026-02-01"],
    ["2026-08-31", 6, "2026-07-26"],
  ])("the month of %s prints %i week rows from %s", (anchor, rows, first) => {
    const weeks = monthWeeks(printDays("month", anchor, prefs), anchor);
    expect(weeks).toHaveLength(rows);
    expect(weeks[0][0]).toBe(first);
  });

  test("styles, spans and titles", () => {
    expect(printStyleOf("workweek")).toBe("week");
    expect(printDays("day", "2026-12-15", prefs)).toEqual(["2026-12-15"]);
    const week = printDays("week", "2026-12-15", { ...prefs, weekStart: 1 });
    expect([week[0], week.length]).toEqual(["2026-12-14", 7]);
    const agenda = printDays("agenda", "2026-12-15", prefs);
    expect([agenda[0], agenda[29], agenda.length]).toEqual(["2026-12-15", "2027-01-13", 30]);
    expect(printTitle("day", "2026-12-15", ["2026-12-15"], "en-US")).toBe("Tuesday, December 15, 2026");
    expect(printTitle("month", "2026-03-17", [], "en-US")).toBe("March 2026");
    expect(printTitle("week", "2026-12-15", week, "en-US")).toBe("Dec 14, 2026 – Dec 20, 2026");
  });

  test("the dialog's note names the visible calendars", () => {
    expect(printNote([source("1:16", "Team", "a@x")])).toBe('Prints 1 visible calendar: Team. Choose a printer or "Save as PDF" in the next dialog.');
    expect(printNote([source("1:16", "Team", "a@x"), source("2:3", "Home", "b@y")])).toMatch(/^Prints 2 visible calendars: Team, Home\. /);
  });
});

test("a calendar that cannot be read is named and the others still print", async () => {
  const seen: string[] = [];
  const out = await fetchPrintEvents(
    [source("1:16", "Team", "demo@northwind.example"), source("2:3", "Home", "me@home.example"), source("2:4", "Trips", "me@home.example")],
    { start: "2026-03-01T00:00:00Z", end: "2026-03-02T00:00:00Z" },
    async (key, start, end) => {
      seen.push(`${key} ${start} ${end}`);
      if (key === "2:3") throw new Error("offline");
      return [ev(`e${key}`, iso("2026-03-01", 9), iso("2026-03-01", 10))];
    },
  );
  expect(seen).toHaveLength(3);
  expect(seen[0]).toBe("1:16 2026-03-01T00:00:00Z 2026-03-02T00:00:00Z");
  expect(out.events.map((e) => e.id)).toEqual(["e1:16", "e2:4"]);
  expect(out.failed).toEqual(["Home (me@home.example)"]);
  const el = render("day", "2026-03-01", out.events, { failed: out.failed });
  expect(el.querySelector(".cal-print-failed")?.textContent).toBe("Not included (unavailable): Home (me@home.example)");
});

describe("the documents", () => {
  test("a month day with nine events shows seven and +2 more; outside days are marked", () => {
    const nine = Array.from({ length: 9 }, (_, i) => ev(`n${i}`, iso("2026-03-10", 8 + i), iso("2026-03-10", 8 + i, 30), { subject: `Talk ${i}` }));
    const el = render("month", "2026-03-17", [...nine, ev("allday", "2026-03-10", "2026-03-11", { all_day: true, subject: "" })]);
    expect(el.querySelectorAll("tbody tr")).toHaveLength(5);
    expect((el.querySelector("tbody tr") as HTMLElement).style.height).toBe("46mm");
    const cell = [...el.querySelectorAll("td")].find((td) => td.querySelector(".cal-print-daynum")?.textContent === "10")!;
    const lines = [...cell.querySelectorAll(".cal-print-line")].map((l) => l.textContent);
    // All-day first, without a time; then by start.
    expect(lines).toEqual(["(No title)", "8:00 AM Talk 0", "9:00 AM Talk 1", "10:00 AM Talk 2", "11:00 AM Talk 3", "12:00 PM Talk 4", "1:00 PM Talk 5"]);
    expect(cell.querySelector(".cal-print-more")?.textContent).toBe("+3 more");
    const cell11 = [...el.querySelectorAll("td")].find((td) => td.querySelector(".cal-print-daynum")?.textContent === "11")!;
    expect(cell11.querySelector(".cal-print-more")).toBeNull();
    expect(el.querySelectorAll("td.cal-print-outside")).toHaveLength(4); // April 1 to 4
  });

  test("exactly nine timed events leave +2 more", () => {
    const nine = Array.from({ length: 9 }, (_, i) => ev(`n${i}`, iso("2026-03-10", 8 + i), iso("2026-03-10", 9 + i)));
    const el = render("month", "2026-03-17", nine);
    const cell = [...el.querySelectorAll("td")].find((td) => td.querySelector(".cal-print-daynum")?.textContent === "10")!;
    expect(cell.querySelectorAll(".cal-print-line")).toHaveLength(7);
    expect(cell.querySelector(".cal-print-more")?.textContent).toBe("+2 more");
  });

  test("the day grid places timed events by minutes and lists those outside its hours", () => {
    const el = render("day", "2026-03-10", [
      ev("early", iso("2026-03-10", 5), iso("2026-03-10", 6), { subject: "Early run" }),
      ev("a", iso("2026-03-10", 10), iso("2026-03-10", 11, 30), { subject: "Review", location: "Room 4" }),
      ev("b", iso("2026-03-10", 10, 30), iso("2026-03-10", 11), { subject: "Call" }),
      ev("spill", iso("2026-03-10", 6), iso("2026-03-10", 8), { subject: "Gym" }),
      ev("late", iso("2026-03-10", 22), iso("2026-03-10", 23), { subject: "Late" }),
      ev("trip", "2026-03-09", "2026-03-12", { all_day: true, subject: "Trip", location: "Oslo" }),
    ]);
    // 7 to 20: 13 hours in 230 mm.
    expect(el.querySelectorAll(".cal-print-hour")).toHaveLength(13);
    expect(el.querySelector(".cal-print-hour-label")?.textContent).toBe("7 AM");
    expect(el.querySelector(".cal-print-banners")?.textContent).toBe("Trip · Oslo");
    const chip = (s: string) => [...el.querySelectorAll<HTMLElement>(".cal-print-timed")].find((c) => c.querySelector("strong")?.textContent === s)!;
    const hour = 230 / 13;
    const mm = (v: string) => parseFloat(v);
    expect(mm(chip("Review").style.top)).toBeCloseTo(3 * hour, 5);
    expect(mm(chip("Review").style.height)).toBeCloseTo(1.5 * hour, 5);
    expect(chip("Review").textContent).toBe("Review10:00 AM – 11:30 AM · Room 4");
    expect([chip("Review").style.left, chip("Review").style.width, chip("Call").style.left]).toEqual(["0%", "50%", "50%"]);
    // Clipped to the grid's first hour.
    expect(mm(chip("Gym").style.top)).toBe(0);
    expect(mm(chip("Gym").style.height)).toBeCloseTo(hour, 5);
    expect(el.querySelector(".cal-print-also")?.textContent).toBe("Also: 5:00 AM Early run; 10:00 PM Late");
  });

  test("the agenda prints days with events, with locations and descriptions only when asked", () => {
    const events = [
      ev("a", iso("2026-03-02", 9), iso("2026-03-02", 10), { subject: "Plan", location: "Hall", body_html: "<p>First</p><p>Second<br>line</p>" }),
      ev("b", "2026-03-05", "2026-03-06", { all_day: true, subject: "Holiday" }),
    ];
    const full = render("agenda", "2026-03-01", events);
    expect([...full.querySelectorAll("h2")].map((h) => h.textContent)).toEqual(["Monday, March 2, 2026", "Thursday, March 5, 2026"]);
    const rows = [...full.querySelectorAll("tr")].map((tr) => [...tr.querySelectorAll("td")].map((td) => td.textContent));
    expect(rows).toEqual([
      ["9:00 AM – 10:00 AM", "PlanHallFirst\nSecond\nline"],
      ["All day", "Holiday"],
    ]);
    root?.unmount();
    const brief = render("agenda", "2026-03-01", events, { details: false });
    expect(brief.querySelector("td + td")?.textContent).toBe("Plan");
  });

  test("week columns list each day's events with their times", () => {
    const el = render("week", "2026-03-10", [
      ev("a", iso("2026-03-10", 9), iso("2026-03-10", 10), { subject: "Standup", location: "Online" }),
      ev("b", "2026-03-12", "2026-03-13", { all_day: true, subject: "Offsite" }),
    ]);
    expect([...el.querySelectorAll("th")].map((t) => t.textContent)[2]).toBe("Tue, Mar 10");
    const cells = [...el.querySelectorAll("td")].map((td) => td.textContent);
    expect(cells[2]).toBe("9:00 AM–10:00 AMStandupOnline");
    expect(cells[4]).toBe("Offsite");
  });
});

test.each([
  ["<p>a</p><p>b</p>", "a\nb"],
  ["a<br><br><br><br>b", "a\n\nb"],
  ["<ul><li>x</li><li>y</li></ul><div>z</div>", "x\ny\nz"],
  ["  <p>  spaced\n  text </p>  ", "spaced text"],
  ["<script>alert(1)</script><b>kept</b> &lt;tag&gt;", "kept <tag>"],
  [`<p>${"x".repeat(700)}</p>`, "x".repeat(600)],
  [null, ""],
])("description text of %j", (html, text) => {
  expect(descriptionText(html)).toBe(text);
});
