// The calendar's day ranges, its layouts and its range cache.
import { afterEach, describe, expect, it, vi } from "vitest";
import { daysToRange, stepAnchor, viewDays } from "../../../src/views/calendar/days";
import { eventDaySpan, isBanner, layoutDay, layoutLanes } from "../../../src/views/calendar/layout";
import { createRangeCache, type Range } from "../../../src/views/calendar/rangeCache";
import { localToUtc } from "../../../src/pim/tz";
import { ev } from "./events";

const prefs = { weekStart: 0, workDays: [1, 2, 3, 4, 5] };
const BERLIN = "Europe/Berlin";


/** An ISO text of a Berlin wall-clock time. */
const at = (day: string, time: string, zone = BERLIN) => {
  const [y, m, d] = day.split("-").map(Number);
  const [h, min] = time.split(":").map(Number);
  return new Date(localToUtc(y, m, d, h, min, zone)).toISOString();
};

describe("visible days and paging", () => {
  it.each([
    ["work week, no work days: the anchor alone", "workweek", "2026-03-11", { weekStart: 0, workDays: [] }, ["2026-03-11"]],
    ["work week from Monday", "workweek", "2026-03-11", { weekStart: 1, workDays: [1, 2, 3, 4, 5] }, ["2026-03-09", "2026-03-10", "2026-03-11", "2026-03-12", "2026-03-13"]],
    ["work week with gaps", "workweek", "2026-03-11", { weekStart: 1, workDays: [1, 3, 5] }, ["2026-03-09", "2026-03-11", "2026-03-13"]],
    ["week from Sunday", "week", "2026-03-11", prefs, ["2026-03-08", "2026-03-09", "2026-03-10", "2026-03-11", "2026-03-12", "2026-03-13", "2026-03-14"]],
  ] as const)("%s", (_name, view, anchor, p, days) => {
    expect(viewDays(view, anchor, p)).toEqual(days);
  });

  it("month shows 42 days from the week start of the first", () => {
    const days = viewDays("month", "2026-02-17", prefs);
    expect(days.length).toBe(42);
    expect(days[0]).toBe("2026-02-01");
    expect(viewDays("month", "2026-03-31", { ...prefs, weekStart: 1 })[0]).toBe("2026-02-23");
  });

  it("Next in the month view from 31 January goes to 1 February", () => {
    expect(stepAnchor("month", "2026-01-31", 1)).toBe("2026-02-01");
    expect(stepAnchor("month", "2026-03-31", -1)).toBe("2026-02-01");
  });

  it("agenda: Show more twice shows 90 days while Next moves 30", () => {
    const days = viewDays("agenda", "2026-01-01", prefs, 30 + 30 + 30);
    expect(days.length).toBe(90);
    expect(days[89]).toBe("2026-03-31");
    expect(stepAnchor("agenda", "2026-01-01", 1)).toBe("2026-01-31");
    expect(stepAnchor("week", "2026-01-01", -1)).toBe("2025-12-25");
  });

  it("a range runs from local midnight to local midnight after the last day", () => {
    expect(daysToRange(["2026-03-29"], BERLIN)).toEqual({ start: "2026-03-28T23:00:00.000Z", end: "2026-03-29T22:00:00.000Z" });
  });
});

describe("day layout", () => {
  it("23:00 to 01:00 is in both columns, clipped at midnight, not a banner", () => {
    const e = ev("late", at("2026-03-10", "23:00"), at("2026-03-11", "01:00"));
    expect(isBanner(e)).toBe(false);
    expect(eventDaySpan(e, BERLIN)).toEqual({ first: "2026-03-10", last: "2026-03-11" });
    const [a] = layoutDay([e], "2026-03-10", BERLIN);
    const [b] = layoutDay([e], "2026-03-11", BERLIN);
    expect([a.top, a.bottom, a.clippedStart, a.clippedEnd]).toEqual([1380, 1440, false, true]);
    expect([b.top, b.bottom, b.clippedStart, b.clippedEnd]).toEqual([0, 60, true, false]);
    expect(layoutLanes([e], ["2026-03-10", "2026-03-11"], BERLIN)).toEqual([]);
  });

  it("an event of exactly 24 hours is only in the all-day row", () => {
    const e = ev("day", at("2026-03-10", "09:00"), at("2026-03-11", "09:00"));
    expect(isBanner(e)).toBe(true);
    expect(layoutDay([e], "2026-03-10", BERLIN)).toEqual([]);
    expect(layoutLanes([e], ["2026-03-10", "2026-03-11"], BERLIN).map((p) => [p.first, p.last])).toEqual([[0, 1]]);
  });

  it("a zero-length event is drawn 15 minutes high", () => {
    const [p] = layoutDay([ev("zero", at("2026-03-10", "10:00"), at("2026-03-10", "10:00"))], "2026-03-10", BERLIN);
    expect([p.top, p.bottom]).toEqual([600, 615]);
  });

  it("three overlapping events share a cluster of three columns; a later one has the full width", () => {
    const d = "2026-03-10";
    const list = [
      ev("a", at(d, "09:00"), at(d, "10:00")),
      ev("b", at(d, "09:00"), at(d, "11:00")),
      ev("c", at(d, "09:30"), at(d, "10:30")),
      ev("d", at(d, "11:00"), at(d, "12:00")),
    ];
    const byId = Object.fromEntries(layoutDay(list, d, BERLIN).map((p) => [p.event.id, [p.col, p.cols, p.span]]));
    expect(byId).toEqual({ b: [0, 3, 1], a: [1, 3, 1], c: [2, 3, 1], d: [0, 1, 1] });
  });

  it("a column is reused below an event that has ended; a free column to the right widens the chip", () => {
    const d = "2026-03-10";
    const list = [ev("a", at(d, "09:00"), at(d, "10:00")), ev("b", at(d, "09:00"), at(d, "09:30")), ev("c", at(d, "09:30"), at(d, "10:00"))];
    const byId = Object.fromEntries(layoutDay(list, d, BERLIN).map((p) => [p.event.id, [p.col, p.cols, p.span]]));
    expect(byId).toEqual({ a: [0, 2, 1], b: [1, 2, 1], c: [1, 2, 1] });
    const wide = [ev("x", at(d, "09:00"), at(d, "12:00")), ev("y", at(d, "09:00"), at(d, "10:00")), ev("z", at(d, "09:00"), at(d, "09:30")), ev("w", at(d, "10:00"), at(d, "11:00"))];
    const spans = Object.fromEntries(layoutDay(wide, d, BERLIN).map((p) => [p.event.id, [p.col, p.span]]));
    expect(spans.w).toEqual([1, 2]);
  });

  it("on the day summer time begins, 01:00 to 04:00 is drawn from minute 60 to 240", () => {
    const [p] = layoutDay([ev("dst", at("2026-03-29", "01:00"), at("2026-03-29", "04:00"))], "2026-03-29", BERLIN);
    expect([p.top, p.bottom]).toEqual([60, 240]);
  });

  it("lanes: all-day events across a work week with gaps, and the lane order", () => {
    const days = ["2026-03-09", "2026-03-11", "2026-03-13"];
    const allDay = (id: string, s: string, e: string) => ev(id, s, e, { all_day: true });
    const lanes = layoutLanes(
      [allDay("tue", "2026-03-10", "2026-03-11"), allDay("long", "2026-03-08", "2026-03-12"), allDay("wed", "2026-03-11", "2026-03-12"), allDay("fri", "2026-03-13", "2026-03-14")],
      days,
      BERLIN,
    );
    expect(lanes.map((p) => [p.event.id, p.first, p.last, p.lane, p.clippedStart])).toEqual([
      ["long", 0, 1, 0, true],
      ["wed", 1, 1, 1, false],
      ["fri", 2, 2, 0, false],
    ]);
  });
});

describe("range cache", () => {
  afterEach(() => vi.useRealTimers());

  const range = (n: number): Range => ({ start: `2026-01-${String(n).padStart(2, "0")}`, end: `2026-01-${String(n + 1).padStart(2, "0")}` });

  function setup() {
    const calls: string[] = [];
    const fetch = vi.fn(async (folder: string, start: string) => {
      calls.push(`${folder}@${start}`);
      return [ev(`${folder}@${start}`, start, start)];
    });
    const cache = createRangeCache({ fetch, onChange: () => undefined });
    return { cache, calls, fetch };
  }

  it("holds 48 entries and lets the one used longest ago go", async () => {
    const { cache } = setup();
    for (let i = 1; i <= 48; i++) {
      cache.show(["1:16"], range(i));
      await Promise.resolve();
      await Promise.resolve();
    }
    expect(cache.size()).toBe(48);
    cache.show(["1:16"], range(1)); // a hit: 1 is now the newest
    cache.show(["1:16"], range(49));
    await new Promise((r) => setTimeout(r, 0));
    expect(cache.size()).toBe(48);
    expect(cache.has("1:16", range(1))).toBe(true);
    expect(cache.has("1:16", range(2))).toBe(false);
  });

  it("prefetches the neighbours 150 ms after the range settles, and a new change cancels them", async () => {
    vi.useFakeTimers();
    const { cache, calls } = setup();
    cache.show(["1:16"], range(10), [range(9), range(11)]);
    expect(calls).toEqual(["1:16@2026-01-10"]);
    await vi.advanceTimersByTimeAsync(100);
    cache.show(["1:16"], range(20), [range(19), range(21)]);
    await vi.advanceTimersByTimeAsync(149);
    expect(calls).toEqual(["1:16@2026-01-10", "1:16@2026-01-20"]);
    await vi.advanceTimersByTimeAsync(1);
    expect(calls).toEqual(["1:16@2026-01-10", "1:16@2026-01-20", "1:16@2026-01-19", "1:16@2026-01-21"]);
  });

  it("a hidden calendar's change loads nothing; a visible one's reloads every calendar while the old lists stay", async () => {
    const { cache, calls } = setup();
    cache.show(["1:16", "2:30"], range(5));
    await new Promise((r) => setTimeout(r, 0));
    expect(cache.lists().flat().length).toBe(2);
    calls.length = 0;
    cache.folderChanged("1:99");
    expect(calls).toEqual([]);
    cache.folderChanged("2:30");
    expect(calls).toEqual(["1:16@2026-01-05", "2:30@2026-01-05"]);
    expect(cache.settled()).toBe(false);
    expect(cache.lists().flat().length).toBe(2);
    await new Promise((r) => setTimeout(r, 0));
    expect(cache.settled()).toBe(true);
  });

  it("a failing calendar keeps the range unsettled and records its message", async () => {
    const fetch = vi.fn(async (folder: string) => {
      if (folder === "2:30") throw { kind: "network", message: "the server is unreachable" };
      return [];
    });
    const cache = createRangeCache({ fetch, onChange: () => undefined });
    cache.show(["1:16", "2:30"], range(5));
    await new Promise((r) => setTimeout(r, 0));
    expect(cache.settled()).toBe(false);
    expect(cache.errors()).toEqual({ "2:30": "the server is unreachable" });
    expect(cache.isLoading()).toBe(false);
  });
});
