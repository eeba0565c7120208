import { describe, expect, test } from "vitest";
import { parseInstant, startClockAt } from "../../src/demo/clock.js";

describe("the demo's clock", () => {
  test("reads an instant as milliseconds or a date-time, and nothing else", () => {
    const cases: [string | null, number | null][] = [
      [null, null],
      ["", null],
      ["1793232000000", 1793232000000],
      ["-1000", -1000],
      ["2026-10-29T00:00:00Z", 1793232000000],
      ["2027-03-14T09:00-04:00", Date.UTC(2027, 2, 14, 13)],
      ["2028-02-29", Date.UTC(2028, 1, 29)],
      ["tomorrow", null],
      ["9e99", null],
      ["99999999999999999999", null],
    ];
    for (const [text, at] of cases) expect(parseInstant(text), String(text)).toBe(at);
  });

  test("starts Date at the instant and lets it run on, leaving dates that are given alone", async () => {
    const scope = { Date } as unknown as typeof globalThis;
    const at = Date.UTC(2028, 1, 29, 23, 59, 59);
    startClockAt(scope, at);
    const D = scope.Date;
    const first = D.now();
    expect(first - at).toBeGreaterThanOrEqual(0);
    expect(first - at).toBeLessThan(1000);
    expect(new D().getTime() - at).toBeLessThan(1000);
    expect(new D()).toBeInstanceOf(Date);
    expect(new D(0).getTime()).toBe(0);
    expect(new D(2027, 0, 31).getDate()).toBe(31);
    expect(D.UTC(2027, 0, 1)).toBe(Date.UTC(2027, 0, 1));
    expect(D.parse("2027-01-01T00:00:00Z")).toBe(Date.UTC(2027, 0, 1));
    expect(typeof (D as unknown as () => string)()).toBe("string");
    await new Promise((r) => setTimeout(r, 30));
    expect(D.now() - first).toBeGreaterThanOrEqual(25);
    // Moved again, it starts from the real clock, not from the first move.
    startClockAt(scope, 0);
    expect(Math.abs(scope.Date.now())).toBeLessThan(1000);
  });

  test("every unit test file starts at the suites' fixed instant", async () => {
    const { TEST_NOW } = await import("../harness/clock.mjs");
    expect(Date.now() - TEST_NOW).toBeGreaterThanOrEqual(0);
    // The file's other tests and imports run first; an hour is far below a day's error.
    expect(Date.now() - TEST_NOW).toBeLessThan(3_600_000);
  });
});
