// Days, times and zones of the calendar and contacts views, on the platform's Intl data alone.

export interface WallClock {
  year: number;
  month: number;
  day: number;
  hour: number;
  minute: number;
  second: number;
  /** 0 = Sunday … 6 = Saturday. */
  weekday: number;
}

const DAY_MS = 86_400_000;

export const FALLBACK_ZONES: readonly string[] = [
  "UTC",
  "America/New_York",
  "America/Chicago",
  "America/Denver",
  "America/Los_Angeles",
  "Europe/London",
  "Europe/Berlin",
  "Asia/Kolkata",
  "Asia/Tokyo",
  "Australia/Sydney",
];

const WEEKDAYS: Record<string, number> = { Sun: 0, Mon: 1, Tue: 2, Wed: 3, Thu: 4, Fri: 5, Sat: 6 };

// Formatters are slow to build and quick to use: one per zone, kept for the page's life.
const partsFormatters = new Map<string, Intl.DateTimeFormat>();
const displayFormatters = new Map<string, Intl.DateTimeFormat>();

function partsFormatter(zone: string): Intl.DateTimeFormat {
  let f = partsFormatters.get(zone);
  if (!f) {
    f = new Intl.DateTimeFormat("en-US", {
      timeZone: zone,
      hourCycle: "h23",
      year: "numeric",
      month: "numeric",
      day: "numeric",
      hour: "numeric",
      minute: "numeric",
      second: "numeric",
      weekday: "short",
    });
    partsFormatters.set(zone, f);
  }
  return f;
}

/** Milliseconds of a UTC date and time; years 0 to 99 are taken as such, not as 19xx. */
export function utcMs(year: number, month: number, day: number, hour = 0, minute = 0, second = 0): number {
  const d = new Date(Date.UTC(2000, 0, 1, hour, minute, second));
  d.setUTCFullYear(year, month - 1, day);
  return d.getTime();
}

export function wallClock(instant: number, zone: string): WallClock {
  const w: WallClock = { year: 0, month: 1, day: 1, hour: 0, minute: 0, second: 0, weekday: 0 };
  let bc = false;
  for (const p of partsFormatter(zone).formatToParts(instant)) {
    switch (p.type) {
      case "year":
        w.year = Number(p.value);
        break;
      case "month":
        w.month = Number(p.value);
        break;
      case "day":
        w.day = Number(p.value);
        break;
      case "hour":
        w.hour = Number(p.value) % 24;
        break;
      case "minute":
        w.minute = Number(p.value);
        break;
      case "second":
        w.second = Number(p.value);
        break;
      case "weekday":
        w.weekday = WEEKDAYS[p.value] ?? 0;
        break;
      case "era":
        bc = p.value.startsWith("B");
        break;
    }
  }
  if (bc) w.year = 1 - w.year;
  return w;
}

/** Minutes east of UTC. */
export function zoneOffset(instant: number, zone: string): number {
  const w = wallClock(instant, zone);
  const asUtc = utcMs(w.year, w.month, w.day, w.hour, w.minute, w.second);
  return Math.round((asUtc - Math.floor(instant / 1000) * 1000) / 60_000);
}

/**
 * The instant of a wall-clock time in a zone. In the hour repeated when clocks go back, the
 * first of the two; in the hour skipped when they go forward, the time read with the offset
 * before the change (02:30 in a one-hour gap becomes 03:30).
 */
export function localToUtc(year: number, month: number, day: number, hour: number, minute: number, zone: string): number {
  const g = utcMs(year, month, day, hour, minute);
  const o1 = zoneOffset(g - DAY_MS, zone);
  const o2 = zoneOffset(g + DAY_MS, zone);
  let best: number | null = null;
  for (const o of o1 === o2 ? [o1] : [o1, o2]) {
    const candidate = g - o * 60_000;
    const w = wallClock(candidate, zone);
    if (w.year === year && w.month === month && w.day === day && w.hour === hour && w.minute === minute) {
      if (best === null || candidate < best) best = candidate;
    }
  }
  return best ?? g - Math.min(o1, o2) * 60_000;
}

// ---- day texts -----------------------------------------------------------------------------

const pad = (n: number, width: number) => String(Math.abs(n)).padStart(width, "0");

export function ymd(year: number, month: number, day: number): string {
  return `${year < 0 ? "-" : ""}${pad(year, 4)}-${pad(month, 2)}-${pad(day, 2)}`;
}

export function parseYmd(day: string): { year: number; month: number; day: number } {
  const m = /^(-?\d{4,})-(\d{2})-(\d{2})/.exec(day);
  if (!m) return { year: NaN, month: NaN, day: NaN };
  return { year: Number(m[1]), month: Number(m[2]), day: Number(m[3]) };
}

export function utcMidnight(day: string): number {
  const p = parseYmd(day);
  return utcMs(p.year, p.month, p.day);
}

export function utcDate(instant: number): string {
  const d = new Date(instant);
  return ymd(d.getUTCFullYear(), d.getUTCMonth() + 1, d.getUTCDate());
}

export function addDays(day: string, n: number): string {
  return utcDate(utcMidnight(day) + n * DAY_MS);
}

export function daysInMonth(year: number, month: number): number {
  return new Date(utcMs(year, month + 1, 0)).getUTCDate();
}

export function addMonths(day: string, n: number): string {
  const p = parseYmd(day);
  const total = p.year * 12 + (p.month - 1) + n;
  const year = Math.floor(total / 12);
  const month = total - year * 12 + 1;
  return ymd(year, month, Math.min(p.day, daysInMonth(year, month)));
}

export function dayDiff(a: string, b: string): number {
  return Math.round((utcMidnight(b) - utcMidnight(a)) / DAY_MS);
}

export function weekdayOf(day: string): number {
  return new Date(utcMidnight(day)).getUTCDay();
}

export function startOfWeek(day: string, firstWeekday: number): string {
  return addDays(day, -((weekdayOf(day) - firstWeekday + 7) % 7));
}

export function firstOfMonth(day: string): string {
  return day.slice(0, day.length - 2) + "01";
}

// ---- instants and days in a zone -----------------------------------------------------------

export function localDay(instant: number, zone: string): string {
  const w = wallClock(instant, zone);
  return ymd(w.year, w.month, w.day);
}

export function localMidnight(day: string, zone: string): number {
  const p = parseYmd(day);
  return localToUtc(p.year, p.month, p.day, 0, 0, zone);
}

export function minutesOfDay(instant: number, zone: string): number {
  const w = wallClock(instant, zone);
  return w.hour * 60 + w.minute;
}

/** The current instant; every PIM function reads the time through this. */
export function now(): number {
  return Date.now();
}

export function todayIn(zone: string, instant: number = now()): string {
  return localDay(instant, zone);
}

export function systemZone(): string {
  try {
    return new Intl.DateTimeFormat().resolvedOptions().timeZone || "UTC";
  } catch {
    return "UTC";
  }
}

export function isValidZone(zone: string): boolean {
  if (typeof zone !== "string" || !zone) return false;
  try {
    new Intl.DateTimeFormat("en-US", { timeZone: zone });
    return true;
  } catch {
    return false;
  }
}

export function zoneList(): string[] {
  let list: string[] | null = null;
  try {
    const supported = (Intl as { supportedValuesOf?: (key: string) => string[] }).supportedValuesOf;
    if (typeof supported === "function") list = [...supported("timeZone")];
  } catch {
    list = null;
  }
  if (!list || list.length === 0) list = [...FALLBACK_ZONES];
  if (!list.includes("UTC")) list.unshift("UTC");
  return list;
}

export function zoneLabel(zone: string, instant: number = now()): string {
  const o = zoneOffset(instant, zone);
  const a = Math.abs(o);
  return `(UTC${o < 0 ? "-" : "+"}${pad(Math.floor(a / 60), 2)}:${pad(a % 60, 2)}) ${zone.replace(/_/g, " ")}`;
}

// ---- display -------------------------------------------------------------------------------

export function formatInZone(instant: number, zone: string, options: Intl.DateTimeFormatOptions, locale?: string): string {
  const key = `${locale ?? ""}|${zone}|${JSON.stringify(options)}`;
  let f = displayFormatters.get(key);
  if (!f) {
    f = new Intl.DateTimeFormat(locale, { ...options, timeZone: zone });
    displayFormatters.set(key, f);
  }
  return f.format(instant);
}

/** A day text's own date, whatever the user's zone. */
export function formatDay(day: string, options: Intl.DateTimeFormatOptions, locale?: string): string {
  return formatInZone(utcMidnight(day) + DAY_MS / 2, "UTC", options, locale);
}

export function formatTime(instant: number, zone: string, locale?: string): string {
  return formatInZone(instant, zone, { hour: "numeric", minute: "2-digit" }, locale);
}

export function hourLabel(hour: number, locale?: string): string {
  return formatInZone(utcMs(2000, 1, 1, hour), "UTC", { hour: "numeric" }, locale);
}
