// The month view's six weeks, with drawing and dragging across its cells.
import { useEffect, useMemo, useRef, useState, type PointerEvent as ReactPointerEvent } from "react";
import { cx } from "../../kit/kit";
import { addDays, formatDay, formatTime, localDay, localMidnight, minutesOfDay } from "../../pim/tz";
import type { PimEvent } from "../../pim/types";
import { Chip, ChipIcons, bannerLabel, titleOf } from "./chips";
import type { Slot } from "./form";
import { isBanner, isDraggable, layoutLanes } from "./layout";
import { minuteInstant, setGrabbing, useDoublePress, type GridHandlers } from "./TimeGrid";

type MonthGesture =
  | { kind: "create"; cell0: number; cell: number }
  | { kind: "move"; ev: PimEvent; cell0: number; cell: number; moved: boolean; el: HTMLElement };

const clamp = (v: number, lo: number, hi: number) => Math.max(lo, Math.min(hi, v));

export function MonthGrid(props: { days: string[]; anchor: string; events: PimEvent[]; zone: string; today: string; handlers: GridHandlers }) {
  const { days, events, zone, handlers } = props;
  const grid = useRef<HTMLDivElement>(null);
  const [rowHeight, setRowHeight] = useState(120);
  const [gesture, setGesture] = useState<MonthGesture | null>(null);
  const g = useRef<MonthGesture | null>(null);
  const double = useDoublePress();
  const month = props.anchor.slice(0, 7);

  useEffect(() => {
    const el = grid.current;
    if (!el) return;
    const measure = () => setRowHeight(el.clientHeight / 6);
    measure();
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  const weeks = useMemo(
    () => Array.from({ length: 6 }, (_, w) => layoutLanes(events, days.slice(w * 7, w * 7 + 7), zone, () => true)),
    [days, events, zone],
  );
  const shown = Math.max(1, Math.floor((rowHeight - 42) / 20));

  const cellAt = (e: { clientX: number; clientY: number }) => {
    const r = grid.current!.getBoundingClientRect();
    const col = clamp(Math.floor(((e.clientX - r.left) / r.width) * 7), 0, 6);
    const row = clamp(Math.floor(((e.clientY - r.top) / r.height) * 6), 0, 5);
    return row * 7 + col;
  };
  const update = (next: MonthGesture | null) => {
    g.current = next;
    setGesture(next);
  };
  const down = (e: ReactPointerEvent<HTMLDivElement>) => {
    if (e.button !== 0) return;
    const target = e.target as HTMLElement;
    if (target.closest(".cal-mnum, .cal-more")) return;
    const cell = cellAt(e);
    grid.current!.setPointerCapture?.(e.pointerId);
    e.preventDefault();
    const bar = target.closest<HTMLElement>("[data-event-id]");
    if (bar) {
      const ev = events.find((x) => x.id === bar.dataset.eventId);
      if (ev) update({ kind: "move", ev, cell0: cell, cell, moved: false, el: bar });
    } else update({ kind: "create", cell0: cell, cell });
  };
  const move = (e: ReactPointerEvent<HTMLDivElement>) => {
    const cur = g.current;
    if (!cur) return;
    const cell = cellAt(e);
    if (cell === cur.cell) return;
    if (cur.kind === "move") {
      if (isDraggable(cur.ev)) setGrabbing(true);
      update({ ...cur, cell, moved: true });
    } else update({ ...cur, cell });
  };
  const up = (e: ReactPointerEvent<HTMLDivElement>, cancelled: boolean) => {
    const cur = g.current;
    update(null);
    setGrabbing(false);
    if (!cur || cancelled) return;
    const cell = cellAt(e);
    if (cur.kind === "create") {
      const lo = Math.min(cur.cell0, cell);
      const hi = Math.max(cur.cell0, cell);
      const slot: Slot = { start: localMidnight(days[lo], zone), end: localMidnight(addDays(days[hi], 1), zone), allDay: true, firstDay: days[lo], lastDay: days[hi] };
      if (hi > lo) handlers.create(slot);
      else if (double(`c${lo}`)) handlers.openSlot(slot);
      return;
    }
    if (!cur.moved || !isDraggable(cur.ev)) {
      if (double(cur.ev.id)) handlers.open(cur.ev);
      else handlers.select(cur.ev, cur.el);
      return;
    }
    const k = cell - cur.cell0;
    if (k === 0) return;
    const ev = cur.ev;
    if (ev.all_day) {
      handlers.reschedule(ev, addDays(ev.start.slice(0, 10), k), addDays(ev.end.slice(0, 10), k), true);
      return;
    }
    const later = (iso: string) => {
      const t = Date.parse(iso);
      return new Date(minuteInstant(addDays(localDay(t, zone), k), minutesOfDay(t, zone), zone)).toISOString();
    };
    handlers.reschedule(ev, later(ev.start), later(ev.end), false);
  };

  const lo = gesture?.kind === "create" ? Math.min(gesture.cell0, gesture.cell) : -1;
  const hi = gesture?.kind === "create" ? Math.max(gesture.cell0, gesture.cell) : -1;
  const ghost = gesture?.kind === "move" && gesture.moved && isDraggable(gesture.ev) ? gesture : null;

  return (
    <div className="cal-month">
      {/* The day cells name their whole date, so the weekday header is for the eye only. */}
      <div className="cal-mhead" aria-hidden="true">
        {days.slice(0, 7).map((d) => (
          <div key={d} className="cal-mweekday">
            {formatDay(d, { weekday: "long" })}
          </div>
        ))}
      </div>
      <div ref={grid} className="cal-mgrid" onPointerDown={down} onPointerMove={move} onPointerUp={(e) => up(e, false)} onPointerCancel={(e) => up(e, true)}>
        {weeks.map((lanes, w) => (
          <div key={w} className="cal-mrow" style={{ top: `${(w / 6) * 100}%`, height: `${100 / 6}%` }}>
            {days.slice(w * 7, w * 7 + 7).map((d, c) => {
              const cell = w * 7 + c;
              const hidden = lanes.filter((p) => p.lane >= shown && p.first <= c && c <= p.last).length;
              return (
                <div
                  key={c}
                  className={cx("cal-mcell", d.slice(0, 7) !== month && "cal-outside", cell >= lo && cell <= hi && "cal-marked")}
                  style={{ left: `${(c / 7) * 100}%`, width: `${100 / 7}%` }}
                  role="group"
                  aria-label={formatDay(d, { weekday: "long", month: "long", day: "numeric", year: "numeric" })}
                >
                  <button type="button" className={cx("cal-mnum", d === props.today && "cal-today")} onClick={() => handlers.dayClick(d)}>
                    {d.endsWith("-01") ? formatDay(d, { month: "short", day: "numeric" }) : Number(d.slice(8))}
                  </button>
                  {ghost && ghost.cell === cell ? (
                    <div className="cal-ghost" style={{ ["--cal-c" as string]: handlers.color(ghost.ev) }}>
                      {titleOf(ghost.ev)}
                    </div>
                  ) : null}
                  {hidden > 0 ? (
                    <button type="button" className="cal-more cal-mmore" onClick={() => handlers.dayClick(d)}>
                      +{hidden} more
                    </button>
                  ) : null}
                </div>
              );
            })}
            {lanes
              .filter((p) => p.lane < shown)
              .map((p) => {
                const ev = p.event;
                const multi = isBanner(ev) || p.first !== p.last || p.clippedStart || p.clippedEnd;
                const began = p.clippedStart;
                const start = formatTime(Date.parse(ev.start), zone);
                return (
                  <Chip
                    key={ev.id}
                    ev={ev}
                    color={handlers.color(ev)}
                    selected={handlers.selectedId === ev.id}
                    label={ev.all_day ? bannerLabel(ev, false) : multi || began ? `${titleOf(ev)}, ${start}` : `${start}, ${titleOf(ev)}`}
                    className={cx("cal-mbar", multi ? "cal-mbar-multi" : "cal-mbar-dot", ghost?.ev.id === ev.id && "cal-half")}
                    style={{
                      top: 24 + p.lane * 20,
                      left: `calc(${(p.first / 7) * 100}% + 3px)`,
                      width: `calc(${((p.last - p.first + 1) / 7) * 100}% - 6px)`,
                    }}
                    onOpen={() => handlers.open(ev)}
                    onSelect={(el) => handlers.select(ev, el)}
                    onDelete={() => handlers.remove(ev)}
                  >
                    {multi ? (
                      <>
                        <strong>{titleOf(ev)}</strong>{" "}
                      </>
                    ) : (
                      <>
                        <span className="cal-dot" aria-hidden="true" />
                        {/* The blanks keep the words apart in the text that is read (the bar's gap draws them). */}
                        {began ? null : <span className="cal-mtime">{start}</span>}{" "}
                        <span>{titleOf(ev)}</span>{" "}
                      </>
                    )}
                    <ChipIcons ev={ev} />
                  </Chip>
                );
              })}
          </div>
        ))}
      </div>
    </div>
  );
}
