// One event as a chip or bar: its colour, its state modifiers, icons and label.
import type { CSSProperties, ReactNode } from "react";
import { Icon, cx } from "../../kit/kit";
import { formatTime } from "../../pim/tz";
import type { PimEvent } from "../../pim/types";
import { isForeignInvitation } from "./layout";

export const NO_TITLE = "(No title)";
export const titleOf = (ev: PimEvent) => ev.subject || NO_TITLE;

export function timeRange(ev: PimEvent, zone: string): string {
  return `${formatTime(Date.parse(ev.start), zone)} – ${formatTime(Date.parse(ev.end), zone)}`;
}

// A chip's label starts with what the chip shows, in the order it shows it, so that the words a
// user sees (and says to voice control) are the start of its name; what does not fit follows.

/**
 * A timed chip of the time grid: subject, location, then the time line; a chip too small to show
 * the location names it after the time, which such a chip may still show.
 */
export function timedLabel(ev: PimEvent, zone: string, showsLocation = true): string {
  const where = ev.location ? `, ${ev.location}` : "";
  return showsLocation
    ? `${titleOf(ev)}${where}, ${timeRange(ev, zone)}`
    : `${titleOf(ev)}, ${timeRange(ev, zone)}${where}`;
}

/** A banner (all-day row, month bars of all-day or multi-day events). */
export function bannerLabel(ev: PimEvent, withLocation: boolean): string {
  return `${titleOf(ev)}${withLocation && ev.location ? `, ${ev.location}` : ""}, all day`;
}

/** Below this width (px) a timed chip has too little room for one line of title and time. */
export const NARROW_CHIP_PX = 96;

export interface TimedLines {
  /** Smaller text and padding, so a few characters fit per line. */
  narrow: boolean;
  /** Lines the title may wrap onto. */
  title: number;
  location: boolean;
  /** The time line: the range, the start alone (narrow chips), or none. */
  time: "range" | "start" | null;
}

/**
 * What a timed chip of the given size shows. The title takes every line the others leave, so a
 * tall chip or one squeezed beside overlapping events still shows the start of its title; a
 * narrow chip drops the location for the start time.
 */
export function timedLines(height: number, width: number, hasLocation: boolean): TimedLines {
  const narrow = width > 0 && width < NARROW_CHIP_PX;
  const lineHeight = narrow ? 13 : height < 26 ? 12 : 16;
  const rows = Math.max(1, Math.floor((height - 2) / lineHeight));
  const time = narrow ? (rows >= 3 ? "start" : null) : height >= 50 ? "range" : null;
  const location = hasLocation && (narrow ? rows >= 5 : height >= 34);
  const title = Math.max(1, rows - (time ? 1 : 0) - (location ? 1 : 0));
  return { narrow, title, location, time };
}

export function needsAnswer(ev: PimEvent): boolean {
  return ev.is_meeting && !ev.cancelled && (ev.my_response === "not_responded" || ev.my_response === "tentative");
}

export function chipClass(ev: PimEvent, selected: boolean): string {
  const pending = isForeignInvitation(ev) && ev.my_response === "not_responded";
  return cx(
    "cal-chip",
    (ev.show_as === "tentative" || pending) && "cal-chip-tentative",
    ev.show_as === "free" && "cal-chip-free",
    pending && "cal-chip-pending",
    (ev.my_response === "declined" || ev.cancelled) && "cal-chip-declined",
    selected && "cal-chip-selected",
  );
}

export function ChipIcons({ ev }: { ev: PimEvent }) {
  return (
    <>
      {ev.series_id ? (
        <span className="cal-chip-icon" role="img" aria-label="Recurring">
          <Icon name="repeat" size={11} />
        </span>
      ) : null}
      {ev.private ? (
        <span className="cal-chip-icon" role="img" aria-label="Private">
          <Icon name="lock" size={11} />
        </span>
      ) : null}
    </>
  );
}

export interface ChipProps {
  ev: PimEvent;
  color: string;
  selected: boolean;
  label: string;
  style?: CSSProperties;
  className?: string;
  children: ReactNode;
  onOpen: () => void;
  onSelect: (el: HTMLElement) => void;
  onDelete: () => void;
}

/** A chip is a button: Enter opens it, Space selects it, Delete deletes it. */
export function Chip(props: ChipProps) {
  return (
    <div
      role="button"
      tabIndex={0}
      data-event-id={props.ev.id}
      aria-label={props.label}
      title={props.label}
      aria-pressed={props.selected}
      className={cx(chipClass(props.ev, props.selected), props.className)}
      style={{ ...props.style, ["--cal-c" as string]: props.color }}
      onKeyDown={(e) => {
        if (e.key === "Enter") {
          e.preventDefault();
          props.onOpen();
        } else if (e.key === " ") {
          e.preventDefault();
          props.onSelect(e.currentTarget);
        } else if (e.key === "Delete") {
          e.preventDefault();
          e.stopPropagation();
          props.onDelete();
        }
      }}
    >
      {props.children}
    </div>
  );
}
