// The time grid of the day, work-week and week views, with its all-day row and the pointer
// gestures that draw, move and stretch events.
import { useLayoutEffect, useMemo, useRef, useState, type PointerEvent as ReactPointerEvent } from "react";
import { cx } from "../../kit/kit";
import { addDays, formatDay, formatTime, hourLabel, localDay, localMidnight, minutesOfDay, parseYmd, localToUtc, weekdayOf } from "../../pim/tz";
import type { PimEvent } from "../../pim/types";
import { Chip, ChipIcons, bannerLabel, timeRange, timedLabel, timedLines, titleOf } from "./chips";
import type { Slot } from "./form";
import { isDraggable, layoutDay, layoutLanes, type TimedPlacement } from "./layout";

export const HOUR_PX = 48;
export const DAY_PX = HOUR_PX * 24;
export const LANE_PX = 22;
export const MAX_LANES = 4;
export const DOUBLE_MS = 450;

export interface GridHandlers {
  color: (ev: PimEvent) => string;
  selectedId: string | null;
  select: (ev: PimEvent, el: HTMLElement) => void;
  open: (ev: PimEvent) => void;
  remove: (ev: PimEvent) => void;
  create: (slot: Slot) => void;
  openSlot: (slot: Slot) => void;
  reschedule: (ev: PimEvent, start: string, end: string, allDay: boolean) => void;
  dayClick: (day: string) => void;
}

export interface GridPrefs {
  workStart: number;
  workEnd: number;
  workDays: readonly number[];
}

/** A timed chip's width in px in a day column colPx wide (the room kept on its right as drawn). */
export function chipWidth(colPx: number, p: Pick<TimedPlacement, "col" | "cols" | "span">): number {
  return (colPx * p.span) / p.cols - (p.col + p.span >= p.cols ? 8 : 3);
}

const snap = (m: number) => Math.round(m / 15) * 15;
const clamp = (v: number, lo: number, hi: number) => Math.max(lo, Math.min(hi, v));

/** The instant of a wall-clock minute (0 to 1440) of a day. */
export function minuteInstant(day: string, minute: number, zone: string): number {
  if (minute >= 1440) return localMidnight(addDays(day, 1), zone);
  const p = parseYmd(day);
  return localToUtc(p.year, p.month, p.day, Math.floor(minute / 60), minute % 60, zone);
}

/** An instant moved by c visible columns and d minutes, keeping its wall-clock time. */
export function shiftInstant(instant: number, days: readonly string[], c: number, d: number, zone: string): number {
  const day = localDay(instant, zone);
  const i = days.indexOf(day);
  let target = i >= 0 && days[i + c] !== undefined ? days[i + c] : addDays(day, c);
  let minute = minutesOfDay(instant, zone) + d;
  const carry = Math.floor(minute / 1440);
  minute -= carry * 1440;
  target = addDays(target, carry);
  return minuteInstant(target, minute, zone);
}

/** The memory of the last release, for double presses. */
export function useDoublePress() {
  const last = useRef<{ key: string; t: number } | null>(null);
  return (key: string): boolean => {
    const t = Date.now();
    if (last.current && last.current.key === key && t - last.current.t <= DOUBLE_MS) {
      last.current = null;
      return true;
    }
    last.current = { key, t };
    return false;
  };
}

export function setGrabbing(on: boolean): void {
  document.documentElement.classList.toggle("cal-grabbing", on);
}

type TimedGesture =
  | { kind: "create"; col: number; anchor: number; from: number; to: number; moved: boolean }
  | { kind: "move"; ev: PimEvent; col0: number; min0: number; col: number; min: number; moved: boolean; el: HTMLElement }
  | { kind: "resize"; ev: PimEvent; col: number; min: number; top: number };

type BannerGesture =
  | { kind: "create"; col0: number; col: number; moved: boolean }
  | { kind: "move"; ev: PimEvent; col0: number; col: number; moved: boolean; el: HTMLElement };

export function TimeGrid(props: {
  days: string[];
  events: PimEvent[];
  zone: string;
  today: string;
  now: number;
  prefs: GridPrefs;
  handlers: GridHandlers;
}) {
  const { days, events, zone, handlers } = props;
  const n = days.length;
  const cols = useRef<HTMLDivElement>(null);
  const allDayRow = useRef<HTMLDivElement>(null);
  const scroller = useRef<HTMLDivElement>(null);
  const [gesture, setGesture] = useState<TimedGesture | null>(null);
  const g = useRef<TimedGesture | null>(null);
  const [lastSlot, setLastSlot] = useState<{ col: number; from: number; to: number } | null>(null);
  const [banner, setBanner] = useState<BannerGesture | null>(null);
  const b = useRef<BannerGesture | null>(null);
  const [expanded, setExpanded] = useState(false);
  const double = useDoublePress();
  const doubleBanner = useDoublePress();

  // The day columns' width, which decides how much of a title fits beside overlapping events.
  const [colPx, setColPx] = useState(0);
  useLayoutEffect(() => {
    const el = cols.current;
    if (!el) return;
    const measure = () => setColPx(el.clientWidth / n);
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, [n]);

  const placements = useMemo(() => days.map((d) => layoutDay(events, d, zone)), [days, events, zone]);
  const lanes = useMemo(() => layoutLanes(events, days, zone), [days, events, zone]);

  // Initial scroll whenever the first day or the number of days changes.
  const first = days[0];
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const nowMin = minutesOfDay(props.now, zone);
    const target =
      days.includes(props.today) && (nowMin < props.prefs.workStart || nowMin > props.prefs.workEnd - 60) ? nowMin - 90 : props.prefs.workStart - 30;
    el.scrollTop = Math.max(0, (target / 60) * HOUR_PX);
    // The hour labels sit across their lines: one that the top edge cuts (the target falls on a
    // line, or the grid cannot scroll that far) comes down whole.
    const top = el.getBoundingClientRect().top;
    for (const label of el.querySelectorAll<HTMLElement>(".cal-hour")) {
      const r = label.getBoundingClientRect();
      if (r.bottom <= top) continue;
      if (r.top < top) el.scrollTop = Math.max(0, el.scrollTop - Math.ceil(top - r.top) - 2);
      break;
    }
    // only when the shown period changes
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [first, n]);

  const point = (e: { clientX: number; clientY: number }) => {
    const r = cols.current!.getBoundingClientRect();
    const col = clamp(Math.floor(((e.clientX - r.left) / r.width) * n), 0, n - 1);
    const minute = clamp(((e.clientY - r.top) / HOUR_PX) * 60, 0, 1440);
    return { col, minute };
  };
  const update = (next: TimedGesture | null) => {
    g.current = next;
    setGesture(next);
  };

  const onPointerDown = (e: ReactPointerEvent<HTMLDivElement>) => {
    if (e.button !== 0) return;
    const { col, minute } = point(e);
    const target = e.target as HTMLElement;
    const chip = target.closest<HTMLElement>("[data-event-id]");
    cols.current!.setPointerCapture?.(e.pointerId);
    if (chip) {
      const ev = events.find((x) => x.id === chip.dataset.eventId);
      if (!ev) return;
      e.preventDefault();
      if (target.closest(".cal-resize") && isDraggable(ev)) {
        const top = placements[col]?.find((p) => p.event.id === ev.id)?.top ?? 0;
        update({ kind: "resize", ev, col, min: minute, top });
        setGrabbing(true);
      } else update({ kind: "move", ev, col0: col, min0: minute, col, min: minute, moved: false, el: chip });
      return;
    }
    e.preventDefault();
    const from = Math.min(1410, Math.floor(minute / 30) * 30);
    update({ kind: "create", col, anchor: from, from, to: from + 30, moved: false });
  };

  const onPointerMove = (e: ReactPointerEvent<HTMLDivElement>) => {
    const cur = g.current;
    if (!cur) return;
    const { col, minute } = point(e);
    if (cur.kind === "create") {
      const p = snap(minute);
      const moved = cur.moved || Math.abs(p - cur.anchor) >= 15;
      if (moved) setGrabbing(true);
      update({ ...cur, from: Math.min(p, cur.anchor), to: Math.max(p, cur.anchor + 15), moved });
    } else if (cur.kind === "move") {
      const moved = cur.moved || Math.abs(minute - cur.min0) >= 8 || col !== cur.col0;
      if (moved && isDraggable(cur.ev)) setGrabbing(true);
      update({ ...cur, col, min: minute, moved });
    } else update({ ...cur, min: minute });
  };

  const finish = (e: ReactPointerEvent<HTMLDivElement>, cancelled: boolean) => {
    const cur = g.current;
    update(null);
    setGrabbing(false);
    if (!cur || cancelled) return;
    const { col, minute } = point(e);
    if (cur.kind === "create") {
      const day = days[cur.col];
      const slot: Slot = { start: minuteInstant(day, cur.from, zone), end: minuteInstant(day, cur.to, zone), allDay: false };
      setLastSlot({ col: cur.col, from: cur.from, to: cur.to });
      if (cur.moved) handlers.create(slot);
      else if (double(`s${cur.col}:${cur.from}`)) handlers.openSlot(slot);
      return;
    }
    setLastSlot(null);
    if (cur.kind === "move") {
      if (!cur.moved || !isDraggable(cur.ev)) {
        if (double(cur.ev.id)) handlers.open(cur.ev);
        else handlers.select(cur.ev, cur.el);
        return;
      }
      const d = snap(minute - cur.min0);
      const c = col - cur.col0;
      const s = Date.parse(cur.ev.start);
      const length = Date.parse(cur.ev.end) - s;
      const start = shiftInstant(s, days, c, d, zone);
      if (start !== s) handlers.reschedule(cur.ev, new Date(start).toISOString(), new Date(start + length).toISOString(), false);
      return;
    }
    const s = Date.parse(cur.ev.start);
    let end = minuteInstant(days[cur.col], Math.max(15, snap(minute)), zone);
    if (end <= s) end = s + 15 * 60_000;
    if (end !== Date.parse(cur.ev.end)) handlers.reschedule(cur.ev, cur.ev.start, new Date(end).toISOString(), false);
  };

  // All-day row gestures.
  const bannerPoint = (e: { clientX: number }) => {
    const r = allDayRow.current!.getBoundingClientRect();
    return clamp(Math.floor(((e.clientX - r.left) / r.width) * n), 0, n - 1);
  };
  const updateBanner = (next: BannerGesture | null) => {
    b.current = next;
    setBanner(next);
  };
  const bannerDown = (e: ReactPointerEvent<HTMLDivElement>) => {
    if (e.button !== 0) return;
    const target = e.target as HTMLElement;
    if (target.closest("button")) return;
    const col = bannerPoint(e);
    allDayRow.current!.setPointerCapture?.(e.pointerId);
    const chip = target.closest<HTMLElement>("[data-event-id]");
    e.preventDefault();
    if (chip) {
      const ev = events.find((x) => x.id === chip.dataset.eventId);
      if (ev) updateBanner({ kind: "move", ev, col0: col, col, moved: false, el: chip });
    } else updateBanner({ kind: "create", col0: col, col, moved: false });
  };
  const bannerMove = (e: ReactPointerEvent<HTMLDivElement>) => {
    const cur = b.current;
    if (!cur) return;
    const col = bannerPoint(e);
    const moved = cur.moved || col !== cur.col0;
    if (moved && (cur.kind === "create" || isDraggable(cur.ev))) setGrabbing(true);
    updateBanner({ ...cur, col, moved });
  };
  const bannerUp = (e: ReactPointerEvent<HTMLDivElement>, cancelled: boolean) => {
    const cur = b.current;
    updateBanner(null);
    setGrabbing(false);
    if (!cur || cancelled) return;
    const col = bannerPoint(e);
    if (cur.kind === "create") {
      const lo = Math.min(cur.col0, col);
      const hi = Math.max(cur.col0, col);
      const slot: Slot = {
        start: localMidnight(days[lo], zone),
        end: localMidnight(addDays(days[hi], 1), zone),
        allDay: true,
        firstDay: days[lo],
        lastDay: days[hi],
      };
      if (cur.moved) handlers.create(slot);
      else if (doubleBanner(`a${lo}`)) handlers.openSlot(slot);
      return;
    }
    if (!cur.moved || !isDraggable(cur.ev)) {
      if (doubleBanner(cur.ev.id)) handlers.open(cur.ev);
      else handlers.select(cur.ev, cur.el);
      return;
    }
    const c = col - cur.col0;
    if (cur.ev.all_day) handlers.reschedule(cur.ev, addDays(cur.ev.start, c), addDays(cur.ev.end.slice(0, 10), c), true);
    else {
      const s = shiftInstant(Date.parse(cur.ev.start), days, c, 0, zone);
      const e2 = shiftInstant(Date.parse(cur.ev.end), days, c, 0, zone);
      handlers.reschedule(cur.ev, new Date(s).toISOString(), new Date(e2).toISOString(), false);
    }
  };

  const laneCount = lanes.reduce((m, p) => Math.max(m, p.lane + 1), 0);
  const shownLanes = expanded ? laneCount : Math.min(laneCount, MAX_LANES);
  const hidden = days.map((_, i) => lanes.filter((p) => p.lane >= shownLanes && p.first <= i && i <= p.last).length);
  const someHidden = hidden.some((h) => h > 0);
  const rowHeight = Math.max(1, shownLanes) * LANE_PX + 6 + (someHidden ? 16 : 0);
  const short = n > 5;
  const nowMin = minutesOfDay(props.now, zone);
  const drawn = gesture?.kind === "create" ? { col: gesture.col, from: gesture.from, to: gesture.to } : gesture ? null : lastSlot;

  return (
    <div className="cal-tgrid" style={{ ["--cal-days" as string]: n }}>
      <div className="cal-thead">
        <div className="cal-gutter" />
        {days.map((d) => (
          <button
            key={d}
            type="button"
            className={cx("cal-dayhead", d === props.today && "cal-today")}
            onClick={() => handlers.dayClick(d)}
            title={formatDay(d, { weekday: "long", month: "long", day: "numeric", year: "numeric" })}
          >
            <span className="cal-daynum">{Number(d.slice(8))}</span>
            <span className="cal-dayname">{formatDay(d, { weekday: short ? "short" : "long" })}</span>
          </button>
        ))}
      </div>
      <div className="cal-allday-wrap" style={{ height: rowHeight }}>
        <div className="cal-gutter cal-allday-gutter">
          {laneCount > MAX_LANES ? (
            <button
              type="button"
              className="cal-lanes-toggle"
              aria-label={expanded ? "Collapse all-day events" : "Show all all-day events"}
              onClick={() => setExpanded((x) => !x)}
            >
              {expanded ? "▴" : "▾"}
            </button>
          ) : null}
        </div>
        <div
          ref={allDayRow}
          className="cal-allday"
          role="group"
          aria-label="All-day events"
          onPointerDown={bannerDown}
          onPointerMove={bannerMove}
          onPointerUp={(e) => bannerUp(e, false)}
          onPointerCancel={(e) => bannerUp(e, true)}
        >
          {days.map((d, i) => {
            const wd = weekdayOf(d);
            const lo = banner?.kind === "create" ? Math.min(banner.col0, banner.col) : -1;
            const hi = banner?.kind === "create" ? Math.max(banner.col0, banner.col) : -1;
            return (
              <div
                key={d}
                className={cx("cal-allday-cell", (wd === 0 || wd === 6) && "cal-weekend", i >= lo && i <= hi && "cal-marked")}
                style={{ left: `${(i / n) * 100}%`, width: `${100 / n}%` }}
              >
                {hidden[i] > 0 ? (
                  <button type="button" className="cal-more" onClick={() => setExpanded(true)}>
                    +{hidden[i]} more
                  </button>
                ) : null}
              </div>
            );
          })}
          {lanes
            .filter((p) => p.lane < shownLanes)
            .map((p) => {
              const dragging = banner?.kind === "move" && banner.moved && banner.ev.id === p.event.id && isDraggable(p.event);
              const shift = dragging ? clamp(banner.col - banner.col0, -p.first, n - 1 - p.last) : 0;
              return (
                <Chip
                  key={p.event.id}
                  ev={p.event}
                  color={handlers.color(p.event)}
                  selected={handlers.selectedId === p.event.id}
                  label={bannerLabel(p.event, true)}
                  className={cx("cal-banner", dragging && "cal-dragging-banner")}
                  style={{
                    top: 3 + p.lane * LANE_PX,
                    left: `calc(${((p.first + shift) / n) * 100}% + 2px)`,
                    width: `calc(${((p.last - p.first + 1) / n) * 100}% - 4px)`,
                  }}
                  onOpen={() => handlers.open(p.event)}
                  onSelect={(el) => handlers.select(p.event, el)}
                  onDelete={() => handlers.remove(p.event)}
                >
                  {p.clippedStart ? "◂ " : ""}
                  <strong>{titleOf(p.event)}</strong>
                  {p.event.location ? <span className="cal-chip-loc"> {p.event.location}</span> : null}
                  <ChipIcons ev={p.event} />
                </Chip>
              );
            })}
        </div>
      </div>
      {/* Focusable so the hours can be scrolled from the keyboard on a day with no event to tab to. */}
      <div ref={scroller} className="cal-scroll" tabIndex={0} role="group" aria-label="Hours">
        <div className="cal-body" style={{ height: DAY_PX }}>
          <div className="cal-hours">
            {Array.from({ length: 23 }, (_, i) => (
              <span key={i} className="cal-hour" style={{ top: (i + 1) * HOUR_PX }}>
                {hourLabel(i + 1)}
              </span>
            ))}
          </div>
          <div
            ref={cols}
            className="cal-cols"
            onPointerDown={onPointerDown}
            onPointerMove={onPointerMove}
            onPointerUp={(e) => finish(e, false)}
            onPointerCancel={(e) => finish(e, true)}
          >
            {days.map((d, i) => {
              const work = props.prefs.workDays.includes(weekdayOf(d));
              return (
                <div
                  key={d}
                  className="cal-col"
                  role="group"
                  aria-label={formatDay(d, { weekday: "long", month: "long", day: "numeric" })}
                  style={{ left: `${(i / n) * 100}%`, width: `${100 / n}%` }}
                >
                  {work ? (
                    <div
                      className="cal-work"
                      style={{ top: (props.prefs.workStart / 60) * HOUR_PX, height: ((props.prefs.workEnd - props.prefs.workStart) / 60) * HOUR_PX }}
                    />
                  ) : null}
                  {placements[i].map((p) => {
                    const ev = p.event;
                    const draggable = isDraggable(ev);
                    let top = p.top;
                    let bottom = p.bottom;
                    let left = `${(p.col / p.cols) * 100}%`;
                    let width = `calc(${(p.span / p.cols) * 100}% - ${p.col + p.span >= p.cols ? 8 : 3}px)`;
                    let dragged = false;
                    if (gesture?.kind === "move" && gesture.ev.id === ev.id && gesture.moved && draggable) {
                      if (i !== gesture.col0 && placements[gesture.col0]?.some((q) => q.event.id === ev.id)) return null;
                      const d0 = snap(gesture.min - gesture.min0);
                      const len = p.bottom - p.top;
                      top = clamp(p.top + d0, 0, 1440 - len);
                      bottom = top + len;
                      left = `${(gesture.col - i) * 100}%`;
                      width = "calc(100% - 8px)";
                      dragged = true;
                    } else if (gesture?.kind === "resize" && gesture.ev.id === ev.id && i === gesture.col) {
                      bottom = Math.max(p.top + 15, snap(gesture.min));
                    }
                    const height = Math.max(12, ((bottom - top) / 60) * HOUR_PX - 2);
                    const lines = timedLines(height, dragged ? colPx - 8 : chipWidth(colPx, p), !!ev.location);
                    return (
                      <Chip
                        key={ev.id}
                        ev={ev}
                        color={handlers.color(ev)}
                        selected={handlers.selectedId === ev.id}
                        label={timedLabel(ev, zone, lines.location)}
                        className={cx("cal-timed", height < 26 && "cal-small", lines.narrow && "cal-narrow", dragged && "cal-dragging")}
                        style={{ top: (top / 60) * HOUR_PX + 1, height, left, width }}
                        onOpen={() => handlers.open(ev)}
                        onSelect={(el) => handlers.select(ev, el)}
                        onDelete={() => handlers.remove(ev)}
                      >
                        {/* Sticky, so that an event begun above the scrolled-to hour keeps its title in view.
                            The lines are blocks; the blanks keep their words apart in the text that is read. */}
                        <span className="cal-chip-head">
                          <span className="cal-chip-title" style={{ WebkitLineClamp: lines.title }}>
                            <strong>{titleOf(ev)}</strong>
                            <ChipIcons ev={ev} />
                          </span>{" "}
                          {lines.location ? <span className="cal-chip-loc">{ev.location}</span> : null}{" "}
                          {lines.time ? (
                            <span className="cal-chip-time">
                              {lines.time === "range" ? timeRange(ev, zone) : formatTime(Date.parse(ev.start), zone)}
                            </span>
                          ) : null}
                        </span>
                        {draggable && !p.clippedEnd ? <span className="cal-resize" aria-hidden="true" /> : null}
                      </Chip>
                    );
                  })}
                  {drawn && drawn.col === i ? (
                    <div
                      className="cal-slot"
                      style={{ top: (drawn.from / 60) * HOUR_PX, height: ((drawn.to - drawn.from) / 60) * HOUR_PX }}
                    >
                      {formatTime(minuteInstant(d, drawn.from, zone), zone)} – {formatTime(minuteInstant(d, drawn.to, zone), zone)}
                    </div>
                  ) : null}
                  {d === props.today ? (
                    <div className="cal-now" style={{ top: (nowMin / 60) * HOUR_PX }} aria-hidden="true">
                      <span className="cal-now-dot" />
                    </div>
                  ) : null}
                </div>
              );
            })}
          </div>
        </div>
      </div>
    </div>
  );
}

