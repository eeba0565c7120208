import { describe, expect, test } from "vitest";
import {
  formatAddressFull,
  formatAddressList,
  formatAddressShort,
  formatFullDate,
  formatListDate,
  formatSize,
} from "../../src/reader/format";

describe("formatSize", () => {
  test.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [10 * 1024, "10 KB"],
    [1023 * 1024, "1023 KB"],
    [12 * 1024 ** 2, "12 MB"],
    [3.25 * 1024 ** 3, "3.3 GB"],
    [2 * 1024 ** 4, "2.0 TB"],
    // never beyond TB
    [5 * 1024 ** 5, "5120 TB"],
  ])("%d bytes is %s", (n, text) => {
    expect(formatSize(n)).toBe(text);
  });
});

describe("formatListDate", () => {
  // Wednesday 16 December 2026, 10:00 in Berlin (09:00 UTC).
  const now = Date.UTC(2026, 11, 16, 9, 0);
  const zone = { locale: "en-GB", timeZone: "Europe/Berlin" };
  test.each([
    ["earlier today", Date.UTC(2026, 11, 16, 6, 5), "7:05"],
    ["just after midnight today", Date.UTC(2026, 11, 15, 23, 30), "0:30"],
    ["yesterday evening (before midnight in Berlin)", Date.UTC(2026, 11, 15, 22, 30), "Tue 23:30"],
    ["five days ago", Date.UTC(2026, 11, 11, 12, 0), "Fri 13:00"],
    ["just under six days ago", now - 6 * 86400000 + 60000, "Thu 10:01"],
    ["exactly six days ago", now - 6 * 86400000, "10/12/2026"],
    ["a month ago", Date.UTC(2026, 10, 3, 12, 0), "03/11/2026"],
    ["tomorrow", now + 86400000, "17/12/2026"],
  ])("%s", (_what, date, text) => {
    expect(formatListDate(date, now, zone).replace(/\u202f/g, " ")).toBe(text);
  });

  test("today's time follows the zone's day, not UTC's", () => {
    // 23:30 UTC on the 15th is already the 16th in Berlin, but still the 15th in New York.
    const at = Date.UTC(2026, 11, 15, 23, 30);
    expect(formatListDate(at, now, zone)).toBe("0:30");
    expect(formatListDate(at, now, { locale: "en-US", timeZone: "America/New_York" }).replace(/\u202f/g, " ")).toBe(
      "Tue 6:30 PM",
    );
  });

  test("an invalid date gives an empty text", () => {
    expect(formatListDate(Number.NaN, now, zone)).toBe("");
    expect(formatFullDate(Number.NaN, zone)).toBe("");
  });

  test("full date has the long weekday, day, month, year and time", () => {
    expect(formatFullDate(Date.UTC(2026, 11, 3, 8, 5), zone)).toMatch(/^Thursday, 3 December 2026.*9:05$/);
  });
});

describe("addresses", () => {
  const named = { name: "Ada Lovelace", email: "ada@example.org" };
  const bare = { name: null, email: "bob@example.org" };
  const blank = { name: "  ", email: "eve@example.org" };
  test.each([
    [named, "Ada Lovelace", "Ada Lovelace <ada@example.org>"],
    [bare, "bob@example.org", "bob@example.org"],
    [blank, "eve@example.org", "eve@example.org"],
  ])("%o", (a, short, full) => {
    expect(formatAddressShort(a)).toBe(short);
    expect(formatAddressFull(a)).toBe(full);
  });
  test("lists join full addresses with a semicolon", () => {
    expect(formatAddressList([named, bare])).toBe("Ada Lovelace <ada@example.org>; bob@example.org");
    expect(formatAddressList([])).toBe("");
  });
});
