// Where events go: the days they cover, the timed columns of one day and the lanes of events
// that run across days.
import { addDays, localDay, localMidnight, minutesOfDay } from "../../pim/tz";
import type { PimEvent } from "../../pim/types";

const DAY_MS = 86_400_000;
const MINUTE = 60_000;

export interface TimedPlacement {
  event: PimEvent;
  top: number;
  bottom: number;
  col: number;
  cols: number;
  span: number;
  clippedStart: boolean;
  clippedEnd: boolean;
}

export interface LanePlacement {
  event: PimEvent;
  first: number;
  last: number;
  lane: number;
  clippedStart: boolean;
  clippedEnd: boolean;
}

/** Start and end instants of a timed event. */
export const eventTimes = (ev: PimEvent) => ({ s: Date.parse(ev.start), e: Date.parse(ev.end) });

// Events are never changed in place (an edit makes a new object), so their spans can be kept.
const spans = new WeakMap<PimEvent, { zone: string; first: string; last: string }>();

export function eventDaySpan(ev: PimEvent, zone: string): { first: string; last: string } {
  const known = spans.get(ev);
  if (known && known.zone === zone) return { first: known.first, last: known.last };
  const span = computeSpan(ev, zone);
  spans.set(ev, { zone, ...span });
  return span;
}

function computeSpan(ev: PimEvent, zone: string): { first: string; last: string } {
  if (ev.all_day) {
    const first = ev.start.slice(0, 10);
    const last = addDays(ev.end.slice(0, 10), -1);
    return { first, last: last < first ? first : last };
  }
  const { s, e } = eventTimes(ev);
  return { first: localDay(s, zone), last: localDay(Math.max(s, e - 1), zone) };
}

export function isBanner(ev: PimEvent): boolean {
  if (ev.all_day) return true;
  const { s, e } = eventTimes(ev);
  return e - s >= DAY_MS;
}

export function eventsOnDay(events: readonly PimEvent[], day: string, zone: string): PimEvent[] {
  return events
    .filter((ev) => {
      const span = eventDaySpan(ev, zone);
      return span.first <= day && day <= span.last;
    })
    .sort(
      (a, b) =>
        Number(b.all_day) - Number(a.all_day) ||
        (a.start < b.start ? -1 : a.start > b.start ? 1 : 0) ||
        a.subject.localeCompare(b.subject),
    );
}

export function layoutDay(events: readonly PimEvent[], day: string, zone: string, minMinutes = 15): TimedPlacement[] {
  const dayStart = localMidnight(day, zone);
  const dayEnd = localMidnight(addDays(day, 1), zone);
  const items: TimedPlacement[] = [];
  for (const ev of events) {
    if (isBanner(ev)) continue;
    const { s, e } = eventTimes(ev);
    if (!(s < dayEnd && Math.max(e, s + 1) > dayStart)) continue;
    const top = s <= dayStart ? 0 : minutesOfDay(s, zone);
    let bottom = e >= dayEnd ? 1440 : minutesOfDay(e, zone);
    if (bottom <= top) bottom = Math.min(1440, top + Math.max(15, Math.round((e - s) / MINUTE)));
    bottom = Math.min(1440, Math.max(bottom, top + minMinutes));
    items.push({ event: ev, top, bottom, col: 0, cols: 1, span: 1, clippedStart: s < dayStart, clippedEnd: e > dayEnd });
  }
  items.sort((a, b) => a.top - b.top || b.bottom - a.bottom || (a.event.id < b.event.id ? -1 : a.event.id > b.event.id ? 1 : 0));

  let cluster: TimedPlacement[] = [];
  let columns: number[] = [];
  let maxBottom = -1;
  const close = () => {
    const cols = columns.length;
    for (const it of cluster) {
      it.cols = cols;
      let span = 1;
      for (let c = it.col + 1; c < cols; c++) {
        if (cluster.some((o) => o.col === c && o.top < it.bottom && it.top < o.bottom)) break;
        span++;
      }
      it.span = span;
    }
    cluster = [];
    columns = [];
    maxBottom = -1;
  };
  for (const it of items) {
    if (cluster.length && it.top >= maxBottom) close();
    let col = columns.findIndex((b) => b <= it.top);
    if (col < 0) {
      col = columns.length;
      columns.push(it.bottom);
    } else columns[col] = it.bottom;
    it.col = col;
    cluster.push(it);
    maxBottom = Math.max(maxBottom, it.bottom);
  }
  if (cluster.length) close();
  return items;
}

export function layoutLanes(
  events: readonly PimEvent[],
  days: readonly string[],
  zone: string,
  filter: (ev: PimEvent) => boolean = isBanner,
): LanePlacement[] {
  if (!days.length) return [];
  const firstDay = days[0];
  const lastDay = days[days.length - 1];
  const out: (LanePlacement & { length: number })[] = [];
  for (const ev of events) {
    if (!filter(ev)) continue;
    const span = eventDaySpan(ev, zone);
    if (span.last < firstDay || span.first > lastDay) continue;
    const from = span.first > firstDay ? span.first : firstDay;
    const to = span.last < lastDay ? span.last : lastDay;
    const first = days.findIndex((d) => d >= from);
    let last = -1;
    for (let i = days.length - 1; i >= 0; i--)
      if (days[i] <= to) {
        last = i;
        break;
      }
    if (first < 0 || last < 0 || last < first) continue;
    out.push({
      event: ev,
      first,
      last,
      lane: 0,
      clippedStart: span.first < days[first],
      clippedEnd: span.last > days[last],
      length: last - first,
    });
  }
  out.sort(
    (a, b) =>
      a.first - b.first ||
      b.length - a.length ||
      Number(b.event.all_day) - Number(a.event.all_day) ||
      (a.event.start < b.event.start ? -1 : a.event.start > b.event.start ? 1 : 0),
  );
  const laneEnds: number[] = [];
  for (const p of out) {
    let lane = laneEnds.findIndex((end) => end < p.first);
    if (lane < 0) {
      lane = laneEnds.length;
      laneEnds.push(p.last);
    } else laneEnds[lane] = p.last;
    p.lane = lane;
  }
  return out.map(({ length: _length, ...p }) => p);
}

/** Whether a chip of this event can be dragged or stretched. */
export function isDraggable(ev: PimEvent): boolean {
  return !ev.cancelled && !isForeignInvitation(ev);
}

/** A meeting someone else organises. */
export function isForeignInvitation(ev: PimEvent): boolean {
  return ev.is_meeting && ev.my_response !== "organizer" && ev.my_response !== "none";
}

/**
 * The editor's closing message, read from the event the core saved: the core queues mail to the
 * attendees of a meeting the user organises in the same step as the save, so a save that has
 * answered with such a meeting has queued its invitation or update.
 */
export function savedMessage(saved: PimEvent, existing: boolean): string {
  const mailed = saved.my_response === "organizer" && saved.attendees.some((a) => a.status !== "organizer");
  if (!mailed) return "Saved";
  return existing ? "Update sent" : "Invitation sent";
}
