// The calendar print dialog and its four documents: a day with its hour grid, a week of
// columns, a month of week rows, and an agenda of the days that have events.
import { useState, type CSSProperties } from "react";
import { inputClass } from "../../kit/kit";
import { calendarRange } from "../../pim/api/pim";
import type { Source } from "../../pim/support/sources";
import { formatDay, formatTime, hourLabel } from "../../pim/tz";
import type { PimEvent } from "../../pim/types";
import { PrintDialog, type PimDocument } from "../../print/PrintDialog";
import { titleOf, timeRange } from "./chips";
import { descriptionText } from "./clean";
import { daysToRange, viewDays, AGENDA_DAYS, type CalView, type DayPrefs } from "./days";
import { eventsOnDay, isBanner, layoutDay } from "./layout";
import "./calendarPrint.css";

export type CalendarPrintStyle = "day" | "week" | "month" | "agenda";

export const PRINT_STYLES: readonly { style: CalendarPrintStyle; label: string }[] = [
  { style: "day", label: "Day" },
  { style: "week", label: "Week" },
  { style: "month", label: "Month" },
  { style: "agenda", label: "Agenda" },
];

export const MONTH_CELL_EVENTS = 7;
const DAY_GRID_MM = 230;
const MONTH_GRID_MM = 230;
const WEEK_ROW_MM = 220;

/** The print style of a view: the work week prints as a week. */
export const printStyleOf = (view: CalView): CalendarPrintStyle => (view === "workweek" ? "week" : view);

export interface PrintPrefs extends DayPrefs {
  workStart: number;
  workEnd: number;
}

/** The days a style prints around the anchor. */
export const printDays = (style: CalendarPrintStyle, anchor: string, prefs: DayPrefs): string[] =>
  viewDays(style, anchor, prefs, AGENDA_DAYS);

export function printTitle(style: CalendarPrintStyle, anchor: string, days: readonly string[], locale?: string): string {
  if (style === "day") return formatDay(anchor, { dateStyle: "full" }, locale);
  if (style === "month") return formatDay(anchor, { month: "long", year: "numeric" }, locale);
  return `${formatDay(days[0], { dateStyle: "medium" }, locale)} – ${formatDay(days[days.length - 1], { dateStyle: "medium" }, locale)}`;
}

/** The hours of the printed day grid: from the hour before work to three hours after it, within the day. */
export function printHours(workStart: number, workEnd: number): { from: number; to: number } {
  const from = Math.max(0, Math.floor(workStart / 60) - 1);
  const to = Math.min(24, Math.ceil((workEnd + 180) / 60));
  return { from, to: Math.max(to, from + 1) };
}

/** The weeks of a 42-day month grid that hold a day of the anchor's month. */
export function monthWeeks(days: readonly string[], anchor: string): string[][] {
  const month = anchor.slice(0, 7);
  const weeks: string[][] = [];
  for (let i = 0; i < days.length; i += 7) {
    const week = days.slice(i, i + 7);
    if (week.some((d) => d.slice(0, 7) === month)) weeks.push(week);
  }
  return weeks;
}

/** What a month cell shows of a day's events, and how many are left for "+n more". */
export function monthCell(events: readonly PimEvent[]): { shown: PimEvent[]; more: number } {
  return { shown: events.slice(0, MONTH_CELL_EVENTS), more: Math.max(0, events.length - MONTH_CELL_EVENTS) };
}

export function printNote(calendars: readonly Source[]): string {
  const n = calendars.length;
  const names = calendars.map((c) => c.folder.name).join(", ");
  return `Prints ${n} visible ${n === 1 ? "calendar" : "calendars"}: ${names}. Choose a printer or "Save as PDF" in the next dialog.`;
}

export interface PrintEvents {
  events: PimEvent[];
  /** "{calendar} ({account e-mail})" of each calendar that could not be read. */
  failed: string[];
}

/** The events of every calendar over the range, fetched together; a failing calendar is named, not fatal. */
export async function fetchPrintEvents(
  calendars: readonly Source[],
  range: { start: string; end: string },
  fetch: typeof calendarRange = calendarRange,
): Promise<PrintEvents> {
  const results = await Promise.allSettled(calendars.map((c) => fetch(c.key, range.start, range.end)));
  const events: PimEvent[] = [];
  const failed: string[] = [];
  results.forEach((r, i) => {
    if (r.status === "fulfilled") events.push(...r.value);
    else failed.push(`${calendars[i].folder.name} (${calendars[i].account.email})`);
  });
  return { events, failed };
}

export interface CalendarDocumentProps {
  style: CalendarPrintStyle;
  title: string;
  anchor: string;
  days: string[];
  events: PimEvent[];
  failed: string[];
  zone: string;
  prefs: PrintPrefs;
  details: boolean;
  color: (ev: PimEvent) => string;
  locale?: string;
}

export function CalendarDocument(props: CalendarDocumentProps) {
  return (
    <div className={`cal-print cal-print-${props.style}`}>
      <h1>{props.title}</h1>
      {props.failed.length ? <p className="cal-print-failed">Not included (unavailable): {props.failed.join(", ")}</p> : null}
      {props.style === "day" ? (
        <DayPrint {...props} />
      ) : props.style === "week" ? (
        <WeekPrint {...props} />
      ) : props.style === "month" ? (
        <MonthPrint {...props} />
      ) : (
        <AgendaPrint {...props} />
      )}
    </div>
  );
}

const chipStyle = (color: string, extra?: CSSProperties): CSSProperties => ({ ...extra, ["--pc" as string]: color });
const startOf = (ev: PimEvent, zone: string, locale?: string) => formatTime(Date.parse(ev.start), zone, locale);
const endOf = (ev: PimEvent, zone: string, locale?: string) => formatTime(Date.parse(ev.end), zone, locale);

function DayPrint({ anchor, events, zone, prefs, color, locale }: CalendarDocumentProps) {
  const onDay = eventsOnDay(events, anchor, zone);
  const banners = onDay.filter(isBanner);
  const { from, to } = printHours(prefs.workStart, prefs.workEnd);
  const hourMm = DAY_GRID_MM / (to - from);
  const first = from * 60;
  const last = to * 60;
  const mm = (minutes: number) => `${((minutes - first) / 60) * hourMm}mm`;
  const placed = layoutDay(onDay, anchor, zone, 15);
  const inside = placed.filter((p) => p.bottom > first && p.top < last);
  const outside = placed.filter((p) => !(p.bottom > first && p.top < last));
  return (
    <>
      {banners.length ? (
        <div className="cal-print-banners">
          {banners.map((ev) => (
            <div key={ev.id} className="pim-chip" style={chipStyle(color(ev))}>
              <strong>{titleOf(ev)}</strong>
              {ev.location ? ` · ${ev.location}` : ""}
            </div>
          ))}
        </div>
      ) : null}
      <div className="cal-print-hours" style={{ height: `${DAY_GRID_MM}mm` }}>
        {Array.from({ length: to - from }, (_, i) => (
          <div key={i} className="cal-print-hour" style={{ top: mm((from + i) * 60), height: `${hourMm}mm` }}>
            <span className="cal-print-hour-label">{hourLabel(from + i, locale)}</span>
          </div>
        ))}
        <div className="cal-print-slots">
          {inside.map((p) => {
            const top = Math.max(p.top, first);
            const bottom = Math.min(p.bottom, last);
            return (
              <div
                key={p.event.id}
                className="pim-chip cal-print-timed"
                style={chipStyle(color(p.event), {
                  top: mm(top),
                  height: `${((bottom - top) / 60) * hourMm}mm`,
                  left: `${(p.col / p.cols) * 100}%`,
                  width: `${(p.span / p.cols) * 100}%`,
                })}
              >
                <strong>{titleOf(p.event)}</strong>
                <div>
                  {timeRange(p.event, zone)}
                  {p.event.location ? ` · ${p.event.location}` : ""}
                </div>
              </div>
            );
          })}
        </div>
      </div>
      {outside.length ? (
        <p className="cal-print-also">
          Also: {outside.map((p) => `${startOf(p.event, zone, locale)} ${titleOf(p.event)}`).join("; ")}
        </p>
      ) : null}
    </>
  );
}

function WeekPrint({ days, events, zone, color, locale }: CalendarDocumentProps) {
  return (
    <table className="cal-print-week">
      <thead>
        <tr>
          {days.map((d) => (
            <th key={d}>{formatDay(d, { weekday: "short", day: "numeric", month: "short" }, locale)}</th>
          ))}
        </tr>
      </thead>
      <tbody>
        <tr style={{ height: `${WEEK_ROW_MM}mm` }}>
          {days.map((d) => (
            <td key={d}>
              {eventsOnDay(events, d, zone).map((ev) => (
                <div key={ev.id} className="pim-chip no-break" style={chipStyle(color(ev))}>
                  {ev.all_day ? null : <div>{`${startOf(ev, zone, locale)}–${endOf(ev, zone, locale)}`}</div>}
                  <strong>{titleOf(ev)}</strong>
                  {ev.location ? <div>{ev.location}</div> : null}
                </div>
              ))}
            </td>
          ))}
        </tr>
      </tbody>
    </table>
  );
}

function MonthPrint({ anchor, days, events, zone, color, locale }: CalendarDocumentProps) {
  const weeks = monthWeeks(days, anchor);
  const month = anchor.slice(0, 7);
  const rowMm = MONTH_GRID_MM / weeks.length;
  return (
    <table className="cal-print-month">
      <thead>
        <tr>
          {(weeks[0] ?? []).map((d) => (
            <th key={d}>{formatDay(d, { weekday: "short" }, locale)}</th>
          ))}
        </tr>
      </thead>
      <tbody>
        {weeks.map((week) => (
          <tr key={week[0]} style={{ height: `${rowMm}mm` }}>
            {week.map((d) => {
              const { shown, more } = monthCell(eventsOnDay(events, d, zone));
              return (
                <td key={d} className={d.slice(0, 7) === month ? undefined : "cal-print-outside"}>
                  <div className="cal-print-daynum">{Number(d.slice(8))}</div>
                  {shown.map((ev) => (
                    <div key={ev.id} className="pim-chip cal-print-line" style={chipStyle(color(ev))}>
                      {ev.all_day ? titleOf(ev) : `${startOf(ev, zone, locale)} ${titleOf(ev)}`}
                    </div>
                  ))}
                  {more ? <div className="cal-print-more">+{more} more</div> : null}
                </td>
              );
            })}
          </tr>
        ))}
      </tbody>
    </table>
  );
}

function AgendaPrint({ days, events, zone, color, details, locale }: CalendarDocumentProps) {
  const groups = days.map((d) => ({ day: d, list: eventsOnDay(events, d, zone) })).filter((g) => g.list.length);
  return (
    <>
      {groups.map((g) => (
        <section key={g.day} className="no-break cal-print-agenda-day">
          <h2>{formatDay(g.day, { weekday: "long", month: "long", day: "numeric", year: "numeric" }, locale)}</h2>
          <table>
            <colgroup>
              <col style={{ width: "28mm" }} />
              <col />
            </colgroup>
            <tbody>
              {g.list.map((ev) => {
                const text = details ? descriptionText(ev.body_html) : "";
                return (
                  <tr key={ev.id}>
                    <td>{ev.all_day ? "All day" : timeRange(ev, zone)}</td>
                    <td className="cal-print-agenda-event" style={{ borderLeftColor: color(ev) }}>
                      <strong>{titleOf(ev)}</strong>
                      {details && ev.location ? <div>{ev.location}</div> : null}
                      {text ? <div className="cal-print-description">{text}</div> : null}
                    </td>
                  </tr>
                );
              })}
            </tbody>
          </table>
        </section>
      ))}
    </>
  );
}

export function CalendarPrintDialog(props: {
  style: CalendarPrintStyle;
  anchor: string;
  zone: string;
  prefs: PrintPrefs;
  calendars: Source[];
  color: (ev: PimEvent) => string;
  onClose: () => void;
}) {
  const [style, setStyle] = useState<CalendarPrintStyle>(props.style);
  const [details, setDetails] = useState(true);

  async function prepare(): Promise<PimDocument> {
    const { anchor, zone, prefs } = props;
    const days = printDays(style, anchor, prefs);
    const { events, failed } = await fetchPrintEvents(props.calendars, daysToRange(days, zone));
    const title = printTitle(style, anchor, days);
    return {
      content: (
        <CalendarDocument
          style={style}
          title={title}
          anchor={anchor}
          days={days}
          events={events}
          failed={failed}
          zone={zone}
          prefs={prefs}
          details={details}
          color={props.color}
        />
      ),
      title: `Calendar - ${title}`,
    };
  }

  return (
    <PrintDialog title="Print calendar" width={460} ready prepare={prepare} onClose={props.onClose}>
      <label className="pk-field">
        <span className="pk-field-label">Print style</span>
        <select className={inputClass} value={style} onChange={(e) => setStyle(e.target.value as CalendarPrintStyle)}>
          {PRINT_STYLES.map((s) => (
            <option key={s.style} value={s.style}>
              {s.label}
            </option>
          ))}
        </select>
      </label>
      {style === "agenda" ? (
        <label className="cal-print-check">
          <input type="checkbox" checked={details} onChange={(e) => setDetails(e.target.checked)} /> Include locations and descriptions
        </label>
      ) : null}
      <p>{printNote(props.calendars)}</p>
    </PrintDialog>
  );
}
