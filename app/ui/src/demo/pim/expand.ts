// The dates of a repeat rule, as the demo store expands its series.
import { addDays, addMonths, daysInMonth, parseYmd, weekdayOf, ymd } from "../../pim/tz";
import type { DayCode, PimRecurrence } from "../../pim/types";

export const MAX_DATES = 5_000;
const MAX_PERIODS = 100_000;
const CODE_DAY: Record<DayCode, number> = { SU: 0, MO: 1, TU: 2, WE: 3, TH: 4, FR: 5, SA: 6 };
const MONDAY_FIRST: readonly DayCode[] = ["MO", "TU", "WE", "TH", "FR", "SA", "SU"];

/**
 * Dates from `first` (the series' own first day) up to `end` (inclusive) or the rule's until
 * day, whichever is earlier, keeping those from `keepFrom`; `count` counts from the first date.
 */
export function expandDates(rule: PimRecurrence, first: string, end: string, keepFrom: string): string[] {
  const out: string[] = [];
  const last = rule.until && rule.until < end ? rule.until : end;
  const interval = Math.max(1, rule.interval || 1);
  let counted = 0;
  // false ends the expansion
  const visit = (date: string): boolean => {
    if (date < first) return true;
    if (date > last) return false;
    if (rule.count != null && counted >= rule.count) return false;
    counted++;
    if (date >= keepFrom) out.push(date);
    return out.length < MAX_DATES;
  };

  if (rule.freq === "daily") {
    for (let date = first; visit(date); date = addDays(date, interval));
    return out;
  }

  if (rule.freq === "weekly") {
    const codes = rule.by_day.length ? MONDAY_FIRST.filter((c) => rule.by_day.includes(c)) : null;
    const offsets = codes ? codes.map((c) => (CODE_DAY[c] + 6) % 7) : [(weekdayOf(first) + 6) % 7];
    let week = addDays(first, -((weekdayOf(first) + 6) % 7));
    for (; week <= last; week = addDays(week, 7 * interval)) {
      for (const o of offsets) if (!visit(addDays(week, o))) return out;
    }
    return out;
  }

  const f = parseYmd(first);
  const step = rule.freq === "yearly" ? 12 * interval : interval;
  let period = ymd(f.year, f.month, 1);
  if (rule.freq === "yearly" && rule.by_month != null) {
    period = ymd(rule.by_month < f.month ? f.year + 1 : f.year, rule.by_month, 1);
  }
  for (let n = 0; n < MAX_PERIODS && period <= last; n++, period = addMonths(period, step)) {
    const date = dateInPeriod(rule, period, f.day);
    if (date !== null && !visit(date)) return out;
  }
  return out;
}

function dateInPeriod(rule: PimRecurrence, period: string, firstDay: number): string | null {
  const p = parseYmd(period);
  const length = daysInMonth(p.year, p.month);
  if (rule.by_set_pos != null && rule.by_day.length) {
    const wanted = new Set(rule.by_day.map((c) => CODE_DAY[c]));
    const days: number[] = [];
    const firstWeekday = weekdayOf(period);
    for (let d = 1; d <= length; d++) if (wanted.has((firstWeekday + d - 1) % 7)) days.push(d);
    const pos = rule.by_set_pos;
    const day = pos >= 1 ? days[pos - 1] : days[days.length + pos];
    return day === undefined ? null : ymd(p.year, p.month, day);
  }
  const want = rule.by_month_day ?? firstDay;
  const day = want === -1 ? length : want;
  if (day < 1 || day > length) return null;
  return ymd(p.year, p.month, day);
}
