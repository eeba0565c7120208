// The days a calendar view shows, how it pages, and the title above its grid.
import { addDays, addMonths, firstOfMonth, formatDay, localMidnight, startOfWeek, weekdayOf } from "../../pim/tz";
import type { CalView } from "../../pim/support/prefs";

export type { CalView };

export const VIEWS: readonly { view: CalView; label: string }[] = [
  { view: "day", label: "Day" },
  { view: "workweek", label: "Work week" },
  { view: "week", label: "Week" },
  { view: "month", label: "Month" },
  { view: "agenda", label: "Agenda" },
];

export const AGENDA_DAYS = 30;

export interface DayPrefs {
  weekStart: number;
  workDays: readonly number[];
}

export function viewDays(view: CalView, anchor: string, prefs: DayPrefs, agendaLength = AGENDA_DAYS): string[] {
  const run = (from: string, n: number) => Array.from({ length: n }, (_, i) => addDays(from, i));
  switch (view) {
    case "day":
      return [anchor];
    case "workweek": {
      const days = run(startOfWeek(anchor, prefs.weekStart), 7).filter((d) => prefs.workDays.includes(weekdayOf(d)));
      return days.length ? days : [anchor];
    }
    case "week":
      return run(startOfWeek(anchor, prefs.weekStart), 7);
    case "month":
      return run(startOfWeek(firstOfMonth(anchor), prefs.weekStart), 42);
    case "agenda":
      return run(anchor, agendaLength);
  }
}

export function stepAnchor(view: CalView, anchor: string, n: number): string {
  switch (view) {
    case "day":
      return addDays(anchor, n);
    case "workweek":
    case "week":
      return addDays(anchor, 7 * n);
    case "month":
      return addMonths(firstOfMonth(anchor), n);
    case "agenda":
      return addDays(anchor, AGENDA_DAYS * n);
  }
}

export function daysToRange(days: readonly string[], zone: string): { start: string; end: string } {
  return {
    start: new Date(localMidnight(days[0], zone)).toISOString(),
    end: new Date(localMidnight(addDays(days[days.length - 1], 1), zone)).toISOString(),
  };
}

export function viewTitle(view: CalView, anchor: string, days: readonly string[], locale?: string): string {
  if (view === "day") return formatDay(anchor, { weekday: "long", month: "long", day: "numeric", year: "numeric" }, locale);
  if (view === "month") return formatDay(anchor, { month: "long", year: "numeric" }, locale);
  const first = days[0];
  const last = days[days.length - 1];
  if (first.slice(0, 7) === last.slice(0, 7)) {
    return `${formatDay(first, { month: "long", day: "numeric" }, locale)} – ${Number(last.slice(-2))}, ${last.slice(0, 4)}`;
  }
  return `${formatDay(first, { month: "short", day: "numeric" }, locale)} – ${formatDay(last, { month: "short", day: "numeric", year: "numeric" }, locale)}`;
}
