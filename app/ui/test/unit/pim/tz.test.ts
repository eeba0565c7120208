// The zone functions, run with the host's zone set to UTC and to Sydney so that nothing of the
// host leaks into them, and cross-checked against the Temporal polyfill.
import { Temporal } from "@js-temporal/polyfill";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import {
  FALLBACK_ZONES,
  addDays,
  addMonths,
  dayDiff,
  daysInMonth,
  firstOfMonth,
  formatDay,
  formatInZone,
  formatTime,
  hourLabel,
  isValidZone,
  localDay,
  localMidnight,
  localToUtc,
  minutesOfDay,
  parseYmd,
  startOfWeek,
  systemZone,
  todayIn,
  utcDate,
  utcMidnight,
  wallClock,
  weekdayOf,
  ymd,
  zoneLabel,
  zoneList,
  zoneOffset,
} from "../../../src/pim/tz";

const ZONES = [
  "UTC",
  "Europe/Berlin",
  "America/New_York",
  "Australia/Sydney",
  "Australia/Lord_Howe", // half-hour daylight saving
  "Asia/Kathmandu", // +05:45
  "Pacific/Chatham", // +12:45 / +13:45
  "America/St_Johns", // -03:30 with daylight saving
  "Pacific/Kiritimati", // +14
  "America/Santiago", // changes at midnight
  "Africa/Casablanca", // leaves and re-enters its offset around Ramadan
  "Europe/Dublin", // negative daylight saving in the zone rules
];
const HALF_HOUR = 30 * 60_000;
const START_2026 = Date.UTC(2026, 0, 1);
const END_2026 = Date.UTC(2027, 0, 1);
const iso = (ms: number) => new Date(ms).toISOString();

interface Oracle {
  wall: string[];
  offset: number[];
  minutes: number[];
  day: string[];
  label: string[];
  local: number[];
  midnight: Map<string, number>;
}
const oracles = new Map<string, Oracle>();

/** Temporal's answers for every half hour of 2026 in a zone; they do not depend on the host zone. */
function oracle(zone: string): Oracle {
  let o = oracles.get(zone);
  if (o) return o;
  o = { wall: [], offset: [], minutes: [], day: [], label: [], local: [], midnight: new Map() };
  for (let t = START_2026; t < END_2026; t += HALF_HOUR) {
    const z = Temporal.Instant.fromEpochMilliseconds(t).toZonedDateTimeISO(zone);
    o.wall.push([z.year, z.month, z.day, z.hour, z.minute, z.second, z.dayOfWeek % 7].join());
    o.offset.push(z.offsetNanoseconds / 6e10);
    o.minutes.push(z.hour * 60 + z.minute);
    o.day.push(z.toPlainDate().toString());
    o.label.push(`(UTC${z.offset}) ${zone.replace(/_/g, " ")}`);
    const d = new Date(t);
    const wall = Temporal.PlainDateTime.from({
      year: d.getUTCFullYear(),
      month: d.getUTCMonth() + 1,
      day: d.getUTCDate(),
      hour: d.getUTCHours(),
      minute: d.getUTCMinutes(),
    });
    o.local.push(wall.toZonedDateTime(zone, { disambiguation: "compatible" }).epochMilliseconds);
    if (wall.hour === 0 && wall.minute === 0) {
      // The first instant of the day (a day that starts at 01:00 after a change at midnight).
      o.midnight.set(wall.toPlainDate().toString(), wall.toPlainDate().toZonedDateTime({ timeZone: zone }).epochMilliseconds);
    }
  }
  oracles.set(zone, o);
  return o;
}

for (const host of ["UTC", "Australia/Sydney"]) {
  describe(`time zones with the host in ${host}`, () => {
    const saved = process.env.TZ;
    beforeAll(() => {
      process.env.TZ = host;
    });
    afterAll(() => {
      process.env.TZ = saved;
    });

    it("reads the host zone it runs in", () => {
      expect(systemZone()).toBe(host);
    });

    it.each([
      ["Europe/Berlin", [2026, 3, 29, 2, 30], "2026-03-29T01:30:00.000Z", "03:30"],
      ["Europe/Berlin", [2026, 10, 25, 2, 30], "2026-10-25T00:30:00.000Z", "02:30"],
      ["Australia/Sydney", [2026, 10, 4, 2, 30], "2026-10-03T16:30:00.000Z", "03:30"],
      ["America/New_York", [2026, 3, 8, 2, 0], "2026-03-08T07:00:00.000Z", "03:00"],
      ["America/New_York", [2026, 11, 1, 1, 30], "2026-11-01T05:30:00.000Z", "01:30"],
      ["Australia/Lord_Howe", [2026, 10, 4, 2, 15], "2026-10-03T15:45:00.000Z", "02:45"],
      ["America/Santiago", [2026, 9, 6, 0, 0], "2026-09-06T04:00:00.000Z", "01:00"],
      ["Pacific/Kiritimati", [2026, 1, 1, 0, 0], "2025-12-31T10:00:00.000Z", "00:00"],
    ] as const)("localToUtc in %s of %j", (zone, [y, m, d, h, n], want, shown) => {
      const t = localToUtc(y, m, d, h, n, zone);
      expect(iso(t)).toBe(want);
      const w = wallClock(t, zone);
      expect(`${String(w.hour).padStart(2, "0")}:${String(w.minute).padStart(2, "0")}`).toBe(shown);
    });

    it.each([
      ["Asia/Kolkata", Date.UTC(2026, 0, 15), "(UTC+05:30) Asia/Kolkata"],
      ["America/New_York", Date.UTC(2026, 0, 15), "(UTC-05:00) America/New York"],
      ["America/St_Johns", Date.UTC(2026, 6, 1), "(UTC-02:30) America/St Johns"],
      ["UTC", Date.UTC(2026, 6, 1), "(UTC+00:00) UTC"],
    ])("zoneLabel of %s", (zone, at, want) => {
      expect(zoneLabel(zone, at)).toBe(want);
    });

    it.each([
      ["2024-01-31", 1, "2024-02-29"],
      ["2024-01-31", -2, "2023-11-30"],
      ["2023-01-31", 1, "2023-02-28"],
      ["2024-12-15", 1, "2025-01-15"],
      ["2024-03-31", -13, "2023-02-28"],
    ])("addMonths(%s, %i)", (day, n, want) => {
      expect(addMonths(day, n)).toBe(want);
    });

    it("day texts", () => {
      expect(startOfWeek("2026-03-15", 1)).toBe("2026-03-09"); // a Sunday, weeks from Monday
      expect(startOfWeek("2026-03-15", 0)).toBe("2026-03-15");
      expect(startOfWeek("2026-03-14", 6)).toBe("2026-03-14");
      expect(ymd(33, 2, 3)).toBe("0033-02-03");
      expect(parseYmd("0033-02-03")).toEqual({ year: 33, month: 2, day: 3 });
      expect(utcMidnight("0033-02-03")).toBe(Temporal.PlainDate.from("0033-02-03").toZonedDateTime("UTC").epochMilliseconds);
      expect(utcDate(-1)).toBe("1969-12-31");
      expect(addDays("1970-01-01", -1)).toBe("1969-12-31");
      expect(firstOfMonth("2026-07-19")).toBe("2026-07-01");
      expect(daysInMonth(2100, 2)).toBe(28);
      expect(daysInMonth(2000, 2)).toBe(29);
      expect(dayDiff("2026-03-28", "2026-03-30")).toBe(2);
    });

    it.each(["Pacific/Kiritimati", "Pacific/Pago_Pago", "UTC", "America/Los_Angeles"])(
      "formatDay shows the day's own date for a user in %s",
      (zone) => {
        // The display zone of the user does not enter formatDay; the host zone is the only
        // other zone that could, and it is switched around this suite.
        const text = formatDay("2026-01-01", { year: "numeric", month: "2-digit", day: "2-digit" }, "en-US");
        expect(text).toBe("01/01/2026");
        // The same day as an instant shown in that zone is a different date at one end or the
        // other, which is why formatDay does not take the user's zone.
        expect(localDay(utcMidnight("2026-01-01") + 12 * 3_600_000, zone)).toMatch(/^2026-01-0[12]$/);
      },
    );

    it("formatting and zone facts", () => {
      const t = Date.UTC(2026, 6, 1, 8, 5);
      expect(formatTime(t, "Europe/Berlin", "en-GB")).toBe("10:05");
      expect(formatInZone(t, "Asia/Tokyo", { hour: "2-digit", minute: "2-digit", hourCycle: "h23" }, "en-US")).toBe("17:05");
      expect(hourLabel(13, "en-US")).toBe("1 PM");
      expect(hourLabel(0, "en-GB")).toBe("00");
      expect(isValidZone("Europe/Berlin")).toBe(true);
      expect(isValidZone("Mars/Olympus")).toBe(false);
      expect(isValidZone("")).toBe(false);
      expect(todayIn("Pacific/Kiritimati", Date.UTC(2026, 0, 1, 10))).toBe("2026-01-02");
      expect(todayIn("Pacific/Pago_Pago", Date.UTC(2026, 0, 1, 10))).toBe("2025-12-31");
      const list = zoneList();
      expect(list[0]).toBe("UTC");
      expect(list).toContain("Europe/Berlin");
    });

    it("offers the ten fallback zones, UTC first, without a platform list", () => {
      const intl = Intl as unknown as { supportedValuesOf?: unknown };
      const original = intl.supportedValuesOf;
      intl.supportedValuesOf = undefined;
      try {
        expect(zoneList()).toEqual([...FALLBACK_ZONES]);
        expect(FALLBACK_ZONES).toHaveLength(10);
      } finally {
        intl.supportedValuesOf = original;
      }
    });

    it.each(ZONES)("agrees with Temporal over every half hour of 2026 in %s", (zone) => {
      const want = oracle(zone);
      const bad: string[] = [];
      for (let i = 0, t = START_2026; t < END_2026 && bad.length < 5; i++, t += HALF_HOUR) {
        const w = wallClock(t, zone);
        const got = [w.year, w.month, w.day, w.hour, w.minute, w.second, w.weekday].join();
        if (got !== want.wall[i]) bad.push(`wallClock ${iso(t)}: ${got} vs ${want.wall[i]}`);
        if (zoneOffset(t, zone) !== want.offset[i]) bad.push(`zoneOffset ${iso(t)}: ${zoneOffset(t, zone)} vs ${want.offset[i]}`);
        if (minutesOfDay(t, zone) !== want.minutes[i]) bad.push(`minutesOfDay ${iso(t)}`);
        if (localDay(t, zone) !== want.day[i] || todayIn(zone, t) !== want.day[i]) bad.push(`localDay ${iso(t)}`);
        if (zoneLabel(zone, t) !== want.label[i]) bad.push(`zoneLabel ${iso(t)}: ${zoneLabel(zone, t)} vs ${want.label[i]}`);
        // The same half hour read as a wall time of the zone, gaps and repeats included.
        const d = new Date(t);
        const got2 = localToUtc(d.getUTCFullYear(), d.getUTCMonth() + 1, d.getUTCDate(), d.getUTCHours(), d.getUTCMinutes(), zone);
        if (got2 !== want.local[i]) bad.push(`localToUtc ${iso(t)} read locally: ${iso(got2)} vs ${iso(want.local[i])}`);
        if (d.getUTCHours() === 0 && d.getUTCMinutes() === 0) {
          const text = utcDate(t);
          if (localMidnight(text, zone) !== want.midnight.get(text))
            bad.push(`localMidnight ${text}: ${iso(localMidnight(text, zone))} vs ${iso(want.midnight.get(text)!)}`);
        }
      }
      expect(bad).toEqual([]);
    }, 120_000); // the polyfill is slow, and the suites share the cores

    it("day arithmetic agrees with Temporal over every day of 2026", () => {
      const bad: string[] = [];
      for (let day = "2026-01-01"; day < "2027-01-01"; day = addDays(day, 1)) {
        const p = Temporal.PlainDate.from(day);
        if (addDays(day, 45) !== p.add({ days: 45 }).toString()) bad.push(`addDays ${day}`);
        if (addDays(day, -400) !== p.subtract({ days: 400 }).toString()) bad.push(`addDays -400 ${day}`);
        for (const n of [1, -1, 13, -25]) {
          if (addMonths(day, n) !== p.add({ months: n }).toString()) bad.push(`addMonths ${day} ${n}`);
        }
        if (weekdayOf(day) !== p.dayOfWeek % 7) bad.push(`weekdayOf ${day}`);
        if (daysInMonth(p.year, p.month) !== p.daysInMonth) bad.push(`daysInMonth ${day}`);
        if (dayDiff("2024-02-29", day) !== Temporal.PlainDate.from("2024-02-29").until(p).days) bad.push(`dayDiff ${day}`);
        for (let f = 0; f < 7; f++) {
          const s = p.subtract({ days: (p.dayOfWeek % 7 - f + 7) % 7 });
          if (startOfWeek(day, f) !== s.toString() || weekdayOf(startOfWeek(day, f)) !== f) bad.push(`startOfWeek ${day} ${f}`);
        }
        if (firstOfMonth(day) !== p.with({ day: 1 }).toString()) bad.push(`firstOfMonth ${day}`);
        if (utcDate(utcMidnight(day) + 86_399_999) !== day) bad.push(`utcDate ${day}`);
      }
      expect(bad).toEqual([]);
    });
  });
}
