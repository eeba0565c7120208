// Repeat rules in words, and the repeat presets the editor offers for a start day.
import { daysInMonth, formatDay, parseYmd, utcMs, weekdayOf } from "../../pim/tz";
import type { DayCode, PimRecurrence, RuleFreq } from "../../pim/types";

export const weekdayCodes: readonly DayCode[] = ["SU", "MO", "TU", "WE", "TH", "FR", "SA"];

const names = (options: Intl.DateTimeFormatOptions, locale?: string) => {
  const f = new Intl.DateTimeFormat(locale, { ...options, timeZone: "UTC" });
  return f;
};

/** Long (or other) weekday name of a code; 2023-01-01 was a Sunday. */
export function weekdayName(code: DayCode, style: "long" | "short" | "narrow" = "long", locale?: string): string {
  const i = weekdayCodes.indexOf(code);
  return names({ weekday: style }, locale).format(utcMs(2023, 1, 1 + i, 12));
}

export function monthName(month: number, locale?: string): string {
  return names({ month: "long" }, locale).format(utcMs(2023, month, 1, 12));
}

export function ordinal(n: number): string {
  if (n === -1) return "last";
  const words = ["first", "second", "third", "fourth", "fifth"];
  return words[n - 1] ?? `${n}th`;
}

const phrase = (unit: string, interval: number) => (interval > 1 ? `every ${interval} ${unit}s` : `every ${unit}`);

export function describeRecurrence(rule: PimRecurrence, locale?: string): string {
  const n = rule.interval > 0 ? rule.interval : 1;
  const days = (rule.by_day ?? []).map((d) => weekdayName(d, "long", locale)).join(", ");
  let text: string;
  switch (rule.freq) {
    case "daily":
      text = n > 1 ? `Every ${n} days` : "Every day";
      break;
    case "weekly":
      text = `Occurs ${phrase("week", n)}${days ? ` on ${days}` : ""}`;
      break;
    case "monthly":
      if (rule.by_set_pos != null && days) text = `Occurs on the ${ordinal(rule.by_set_pos)} ${days} ${phrase("month", n)}`;
      else text = `Occurs on day ${rule.by_month_day === -1 ? "last" : (rule.by_month_day ?? "")} ${phrase("month", n)}`;
      break;
    case "yearly": {
      const month = monthName(rule.by_month ?? 1, locale);
      text =
        `Occurs ${phrase("year", n)}` +
        (rule.by_set_pos != null && days ? ` on the ${ordinal(rule.by_set_pos)} ${days} of ${month}` : ` on ${month} ${rule.by_month_day ?? ""}`);
      break;
    }
  }
  if (rule.until) text += ` until ${rule.until}`;
  else if (rule.count != null) text += `, ${rule.count} times`;
  return text.replace(/\s+/g, " ").trim();
}

export type PresetKey = "none" | "daily" | "weekdays" | "weekly" | "monthly" | "monthlyNth" | "yearly";

export interface Preset {
  key: PresetKey;
  label: string;
  rule: PimRecurrence | null;
}

export const blankRule = (freq: RuleFreq, fields: Partial<PimRecurrence> = {}): PimRecurrence => ({
  freq,
  interval: 1,
  by_day: [],
  by_month_day: null,
  by_month: null,
  by_set_pos: null,
  until: null,
  count: null,
  ...fields,
});

export function presetsFor(day: string, locale?: string): Preset[] {
  const p = parseYmd(day);
  const code = weekdayCodes[weekdayOf(day)];
  const long = weekdayName(code, "long", locale);
  const n = Math.ceil(p.day / 7);
  const last = p.day + 7 > daysInMonth(p.year, p.month) && n >= 4;
  const pos = last ? -1 : n;
  return [
    { key: "none", label: "Doesn't repeat", rule: null },
    { key: "daily", label: "Every day", rule: blankRule("daily") },
    { key: "weekdays", label: "Every weekday (Mon–Fri)", rule: blankRule("weekly", { by_day: ["MO", "TU", "WE", "TH", "FR"] }) },
    { key: "weekly", label: `Weekly on ${long}`, rule: blankRule("weekly", { by_day: [code] }) },
    { key: "monthly", label: `Monthly on day ${p.day}`, rule: blankRule("monthly", { by_month_day: p.day }) },
    {
      key: "monthlyNth",
      label: `Monthly on the ${ordinal(pos)} ${long}`,
      rule: blankRule("monthly", { by_day: [code], by_set_pos: pos }),
    },
    {
      key: "yearly",
      label: `Yearly on ${formatDay(day, { month: "long", day: "numeric" }, locale)}`,
      rule: blankRule("yearly", { by_month: p.month, by_month_day: p.day }),
    },
  ];
}

const shape = (r: PimRecurrence) =>
  JSON.stringify([r.freq, r.interval, [...(r.by_day ?? [])], r.by_month_day ?? null, r.by_month ?? null, r.by_set_pos ?? null]);

/** The preset matching a rule when its end is ignored, or "custom". */
export function presetOf(rule: PimRecurrence | null, presets: readonly Preset[]): PresetKey | "custom" {
  if (!rule) return "none";
  const found = presets.find((p) => p.rule && shape(p.rule) === shape(rule));
  return found ? found.key : "custom";
}

/** A preset picked over the present rule keeps that rule's end. */
export function applyPreset(current: PimRecurrence | null, preset: Preset): PimRecurrence | null {
  if (!preset.rule) return null;
  return { ...preset.rule, until: current?.until ?? null, count: current?.count ?? null };
}
