// Display formats of dates, sizes and addresses, shared by the message list, the reading pane
// and the status bar. Each takes an optional locale and time zone so that tests can pin both.
import type { Addr } from "../backend/types";

export interface FormatZone {
  locale?: string;
  timeZone?: string;
}

const formatters = new Map<string, Intl.DateTimeFormat>();

function formatter(kind: string, options: Intl.DateTimeFormatOptions, zone: FormatZone): Intl.DateTimeFormat {
  const key = `${kind}|${zone.locale ?? ""}|${zone.timeZone ?? ""}`;
  let f = formatters.get(key);
  if (!f) {
    f = new Intl.DateTimeFormat(zone.locale, { ...options, timeZone: zone.timeZone });
    formatters.set(key, f);
  }
  return f;
}

const DAY_KEY: Intl.DateTimeFormatOptions = { year: "numeric", month: "2-digit", day: "2-digit" };
const TIME: Intl.DateTimeFormatOptions = { hour: "numeric", minute: "2-digit" };
const WEEKDAY_TIME: Intl.DateTimeFormatOptions = { weekday: "short", hour: "numeric", minute: "2-digit" };
const NUMERIC_DATE: Intl.DateTimeFormatOptions = { year: "numeric", month: "numeric", day: "numeric" };
const FULL: Intl.DateTimeFormatOptions = {
  weekday: "long",
  day: "numeric",
  month: "long",
  year: "numeric",
  hour: "numeric",
  minute: "2-digit",
};

const SIX_DAYS_MS = 6 * 24 * 3600 * 1000;

/**
 * The message list's date: the time for today, the short weekday and time for the last six
 * days, the numeric date otherwise; empty for an invalid date. `date` is in milliseconds.
 */
export function formatListDate(date: number, now: number = Date.now(), zone: FormatZone = {}): string {
  const d = new Date(date);
  if (!Number.isFinite(d.getTime())) return "";
  const day = formatter("day", DAY_KEY, zone);
  if (day.format(d) === day.format(new Date(now))) return formatter("time", TIME, zone).format(d);
  if (now - date < SIX_DAYS_MS && now - date >= 0) return formatter("wtime", WEEKDAY_TIME, zone).format(d);
  return formatter("date", NUMERIC_DATE, zone).format(d);
}

/** Long weekday, day, long month, year and time; empty for an invalid date. */
export function formatFullDate(date: number, zone: FormatZone = {}): string {
  const d = new Date(date);
  if (!Number.isFinite(d.getTime())) return "";
  return formatter("full", FULL, zone).format(d);
}

const FULL_DAY: Intl.DateTimeFormatOptions = { weekday: "long", day: "numeric", month: "long", year: "numeric" };

/** The full date without the time (all-day events). */
export function formatFullDay(date: number, zone: FormatZone = {}): string {
  const d = new Date(date);
  if (!Number.isFinite(d.getTime())) return "";
  return formatter("fullday", FULL_DAY, zone).format(d);
}

/** The short time of a date ("14:05" or "2:05 PM" by locale). */
export function formatShortTime(date: number, zone: FormatZone = {}): string {
  const d = new Date(date);
  if (!Number.isFinite(d.getTime())) return "";
  return formatter("time", TIME, zone).format(d);
}

const SIZE_UNITS = ["KB", "MB", "GB", "TB"];

/** "{n} B" below 1024, else KB … TB with one decimal below 10 and whole numbers from 10 up. */
export function formatSize(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes < 1024) return `${Number.isFinite(bytes) ? Math.max(0, Math.round(bytes)) : 0} B`;
  let v = bytes / 1024;
  let i = 0;
  while (v >= 1024 && i < SIZE_UNITS.length - 1) {
    v /= 1024;
    i++;
  }
  return `${v < 10 ? v.toFixed(1) : Math.round(v)} ${SIZE_UNITS[i]}`;
}

function nameOf(a: Addr): string {
  return (a.name ?? "").trim();
}

/** The name, or the address when there is none. */
export function formatAddressShort(a: Addr): string {
  return nameOf(a) || a.email;
}

/** "{name} <{email}>", or the address alone when there is no name. */
export function formatAddressFull(a: Addr): string {
  const name = nameOf(a);
  return name ? `${name} <${a.email}>` : a.email;
}

/** Full addresses joined with "; ". */
export function formatAddressList(list: readonly Addr[]): string {
  return list.map(formatAddressFull).join("; ");
}
