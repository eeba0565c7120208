// @vitest-environment happy-dom
// The event editor's form rules, the repeat presets and descriptions, and the description cleaner.
import { describe, expect, it } from "vitest";
import { cleanDescription } from "../../../src/views/calendar/clean";
import { parseAttendee } from "../../../src/views/calendar/editorParts";
import {
  END_BEFORE_START,
  END_DAY_BEFORE_START,
  changeStart,
  formForSlot,
  formToInput,
  newEventSlot,
  type EventForm,
} from "../../../src/views/calendar/form";
import { applyPreset, blankRule, describeRecurrence, presetOf, presetsFor } from "../../../src/views/calendar/recur";
import { localToUtc } from "../../../src/pim/tz";

const BERLIN = "Europe/Berlin";
const at = (y: number, m: number, d: number, h: number, min: number) => localToUtc(y, m, d, h, min, BERLIN);

const timed = (fields: Partial<EventForm> = {}): EventForm => ({
  ...formForSlot({ start: at(2026, 3, 10, 10, 0), end: at(2026, 3, 10, 11, 0), allDay: false }, "1:16", BERLIN),
  ...fields,
});

describe("editor form", () => {
  it("moving the start of 10:00-11:00 to 14:00 ends at 15:00; a zero-length event gets 15 minutes", () => {
    expect(changeStart(timed(), { time: "14:00" })).toMatchObject({ startTime: "14:00", endTime: "15:00", endDay: "2026-03-10" });
    const zero = timed({ endTime: "10:00" });
    expect(changeStart(zero, { time: "12:00" })).toMatchObject({ endTime: "12:15" });
    expect(changeStart(timed(), { time: "" })).toMatchObject({ startTime: "10:00", endTime: "11:00" });
  });

  it("an all-day event of three days keeps three days when its start moves", () => {
    const f = formForSlot({ start: 0, end: 0, allDay: true, firstDay: "2026-03-10", lastDay: "2026-03-12" }, "1:16", BERLIN);
    const moved = changeStart(f, { day: "2026-04-01" });
    expect([moved.startDay, moved.endDay]).toEqual(["2026-04-01", "2026-04-03"]);
    expect(formToInput(moved).input).toMatchObject({ start: "2026-04-01", end: "2026-04-04", all_day: true });
  });

  it.each([
    ["timed end before start", timed({ endTime: "09:00" }), END_BEFORE_START],
    ["timed zero length", timed({ endTime: "10:00" }), END_BEFORE_START],
    ["all-day end day before start day", { ...timed(), all_day: true, startDay: "2026-03-10", endDay: "2026-03-09" }, END_DAY_BEFORE_START],
    ["a valid form", timed(), null],
  ])("validation: %s", (_name, form, error) => {
    expect(formToInput(form).error).toBe(error);
  });

  it("a rule ending before the start day is saved ending on the start day", () => {
    const rule = blankRule("weekly", { by_day: ["TU"], until: "2026-01-01" });
    expect(formToInput(timed({ recurrence: rule })).input.recurrence?.until).toBe("2026-03-10");
  });

  it("Ctrl+N at 23:45 opens 00:00 to 00:30 of the next day; a slot to midnight ends at 00:00 of the next day and converts", () => {
    const slot = newEventSlot(at(2026, 3, 10, 23, 45));
    expect(formForSlot(slot, "1:16", BERLIN)).toMatchObject({ startDay: "2026-03-11", startTime: "00:00", endDay: "2026-03-11", endTime: "00:30" });
    expect(newEventSlot(at(2026, 3, 10, 9, 30)).start).toBe(at(2026, 3, 10, 9, 30));
    const late = formForSlot({ start: at(2026, 3, 10, 23, 30), end: at(2026, 3, 11, 0, 0), allDay: false }, "1:16", BERLIN);
    expect(late).toMatchObject({ endDay: "2026-03-11", endTime: "00:00" });
    const { error, input } = formToInput(late);
    expect(error).toBeNull();
    expect(input.end).toBe(new Date(at(2026, 3, 11, 0, 0)).toISOString());
  });

  it("the input trims texts, drops a blank description and is a meeting when it has attendees", () => {
    const { input } = formToInput(
      timed({ subject: "  Plan ", body_html: "  ", attendees: [{ name: "", email: "a@b.example", type: "required", status: "none" }] }),
    );
    expect(input).toMatchObject({ subject: "Plan", body_html: null, is_meeting: true, organizer: null, reminder_minutes: 15, show_as: "busy" });
  });
});

describe("repeat presets and descriptions", () => {
  it.each([
    ["2026-01-29", "Monthly on the last Thursday", -1],
    ["2026-01-22", "Monthly on the fourth Thursday", 4],
    ["2026-01-01", "Monthly on the first Thursday", 1],
  ])("%s offers %s", (day, label, pos) => {
    const nth = presetsFor(day, "en-US").find((p) => p.key === "monthlyNth")!;
    expect(nth.label).toBe(label);
    expect(nth.rule).toMatchObject({ freq: "monthly", by_day: ["TH"], by_set_pos: pos });
  });

  it("a preset picked over a weekly rule keeps its end, and a rule matches its preset whatever its end", () => {
    const presets = presetsFor("2026-03-10", "en-US");
    const weekly = { ...presets.find((p) => p.key === "weekly")!.rule!, until: "2026-06-30" };
    expect(presetOf(weekly, presets)).toBe("weekly");
    const daily = applyPreset(weekly, presets.find((p) => p.key === "daily")!);
    expect(daily).toMatchObject({ freq: "daily", until: "2026-06-30", by_day: [] });
    expect(presetOf({ ...weekly, interval: 2 }, presets)).toBe("custom");
    expect(applyPreset(weekly, presets[0])).toBeNull();
  });

  it.each([
    [blankRule("weekly", { interval: 2, by_day: ["MO", "WE"], count: 10 }), "Occurs every 2 weeks on Monday, Wednesday, 10 times"],
    [blankRule("yearly", { interval: 2, by_month: 3, by_month_day: 5 }), "Occurs every 2 years on March 5"],
    [blankRule("daily"), "Every day"],
    [blankRule("daily", { interval: 3, until: "2026-06-30" }), "Every 3 days until 2026-06-30"],
    [blankRule("monthly", { by_day: ["TH"], by_set_pos: -1 }), "Occurs on the last Thursday every month"],
    [blankRule("monthly", { by_month_day: 15, interval: 2 }), "Occurs on day 15 every 2 months"],
    [blankRule("yearly", { by_day: ["MO"], by_set_pos: 1, by_month: 9 }), "Occurs every year on the first Monday of September"],
  ])("%j reads %s", (rule, text) => {
    expect(describeRecurrence(rule, "en-US")).toBe(text);
  });
});

describe("cleanDescription", () => {
  it.each([
    ["<p>Hi<script>alert(1)</script></p>", "<p>Hi</p>"],
    ['<a href="javascript:alert(1)">x</a>', '<a rel="noopener noreferrer" target="_blank">x</a>'],
    ['<a href=" JavaScript:alert(1)" onclick="x()">x</a>', '<a rel="noopener noreferrer" target="_blank">x</a>'],
    ['<a href="https://example.com/a" style="color:red">x</a>', '<a href="https://example.com/a" rel="noopener noreferrer" target="_blank">x</a>'],
    ['<a href="mailto:a@b.example">m</a>', '<a href="mailto:a@b.example" rel="noopener noreferrer" target="_blank">m</a>'],
    ['<img src="x" onerror="alert(1)"><b onmouseover="x()">bold</b>', "<b>bold</b>"],
    ["<style>p{}</style><iframe srcdoc='<b>x</b>'></iframe><p>ok</p><svg><script>1</script></svg>", "<p>ok</p>"],
    ["<font color=red><u>under</u></font><table><tr><td>cell</td></tr></table>", "<u>under</u>cell"],
    ["<template><p>t</p></template><object data=x></object><embed src=y>z", "z"],
    ["<ul><li>one</li></ul><br><h2 class='x'>T</h2>", "<ul><li>one</li></ul><br><h2>T</h2>"],
  ])("%s", (input, output) => {
    expect(cleanDescription(input)).toBe(output);
  });
});

describe("typed attendees", () => {
  it.each([
    ['"Ann Lee" <ann@example.com>', { name: "Ann Lee", email: "ann@example.com" }],
    ["Bob <bob@mail.example.org>", { name: "Bob", email: "bob@mail.example.org" }],
    ["  carl@example.net ", { name: "", email: "carl@example.net" }],
    ["no address", null],
    ["a@b", null],
    ["two@at@example.com", null],
    ["Dan <dan example@x.com>", null],
    ["<>", null],
  ])("%s", (text, entry) => {
    expect(parseAttendee(text)).toEqual(entry);
  });
});
