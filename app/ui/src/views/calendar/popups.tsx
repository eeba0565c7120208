// The calendar's pop-ups: the event card, the quick-create popover, the recurring-scope
// dialog and the notice for a file that could not go to a compose window.
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { Button, Dialog, Icon, IconButton, MenuButton, inputClass } from "../../kit/kit";
import { accountEmail } from "../../pim/api/pim";
import { FolderSelect } from "../../pim/support/PimSupport";
import type { Source } from "../../pim/support/sources";
import { formatDay, formatInZone, formatTime } from "../../pim/tz";
import type { PimEvent } from "../../pim/types";
import { titleOf } from "./chips";
import { showCleaned } from "./clean";
import type { Slot } from "./form";
import { isForeignInvitation } from "./layout";
import { MeetingBar, type MeetingChoice } from "./MeetingBar";
import { describeRecurrence } from "./recur";

export interface Rect {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

/** The card's place: right of the element, else left of it, kept inside the window. */
export function cardPosition(rect: Rect, width: number, height: number, win: { w: number; h: number }): { left: number; top: number } {
  let left = rect.right + 8;
  if (left + width > win.w - 8) left = Math.max(8, rect.left - 8 - width);
  const top = Math.max(8, Math.min(rect.top, win.h - 8 - height));
  return { left, top };
}

function cardTime(ev: PimEvent, zone: string): string {
  if (ev.all_day) {
    const first = ev.start.slice(0, 10);
    const lastDay = new Date(Date.parse(ev.end.slice(0, 10)) - 86_400_000).toISOString().slice(0, 10);
    if (lastDay > first)
      return `${formatDay(first, { weekday: "short", month: "short", day: "numeric" })} – ${formatDay(lastDay, { weekday: "short", month: "short", day: "numeric", year: "numeric" })}`;
    return `${formatDay(first, { weekday: "long", month: "long", day: "numeric", year: "numeric" })} · All day`;
  }
  const s = Date.parse(ev.start);
  return `${formatInZone(s, zone, { weekday: "long", month: "long", day: "numeric" })} · ${formatTime(s, zone)} – ${formatTime(Date.parse(ev.end), zone)}`;
}

export function EventCard(props: {
  event: PimEvent;
  rect: Rect;
  zone: string;
  source: Source | undefined;
  color: string;
  onClose: () => void;
  onEdit: () => void;
  onDelete: () => void;
  onAnswered: (updated: PimEvent | null, choice: MeetingChoice) => void;
  onSendIcs: () => void;
  onExport: () => void;
  onPrint: () => void;
}) {
  const ev = props.event;
  const box = useRef<HTMLDivElement>(null);
  const [pos, setPos] = useState<{ left: number; top: number }>({ left: -9999, top: 0 });
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const place = () => setPos(cardPosition(props.rect, 360, el.offsetHeight, { w: window.innerWidth, h: window.innerHeight }));
    place();
    const ro = new ResizeObserver(place);
    ro.observe(el);
    return () => ro.disconnect();
  }, [props.rect]);
  const others = ev.attendees.filter((a) => a.status !== "organizer");
  const count = (s: string) => others.filter((a) => a.status === s).length;
  const email = accountEmail(ev.account_id) ?? props.source?.account.email ?? "";
  return (
    <div
      ref={box}
      className="cal-card"
      role="dialog"
      aria-label={ev.subject || "Event"}
      style={{ left: pos.left, top: pos.top, width: 360, maxHeight: window.innerHeight - 16 }}
      onKeyDown={(e) => {
        if (e.key === "Escape") {
          e.stopPropagation();
          props.onClose();
        }
      }}
    >
      <div className="cal-card-strip" style={{ background: props.color }} />
      <div className="cal-card-head">
        <h3>{titleOf(ev)}</h3>
        <IconButton icon="edit" label="Edit" onClick={props.onEdit} />
        <IconButton icon="trash" label="Delete" onClick={props.onDelete} />
        <IconButton icon="x" label="Close" onClick={props.onClose} />
      </div>
      {ev.cancelled ? (
        <p className="pim-error">
          <Icon name="warn" /> Cancelled by the organiser
        </p>
      ) : null}
      <p className="cal-card-time">{cardTime(ev, props.zone)}</p>
      {ev.series_id && ev.recurrence ? <p className="cal-card-rule">{describeRecurrence(ev.recurrence)}</p> : null}
      {!ev.all_day && ev.tz !== props.zone ? <p className="cal-note">Organised in {ev.tz.replace(/_/g, " ")}</p> : null}
      {ev.location ? (
        <p className="cal-card-loc">
          <Icon name="location" />{" "}
          {/^https?:\/\//i.test(ev.location) ? (
            <a href={ev.location} target="_blank" rel="noopener noreferrer">
              {ev.location}
            </a>
          ) : (
            ev.location
          )}
        </p>
      ) : null}
      <p className="cal-card-cal">
        <span className="cal-dot" style={{ background: props.color }} aria-hidden="true" /> {props.source?.folder.name ?? "Calendar"} · {email}
      </p>
      {ev.is_meeting && others.length ? (
        <>
          <p>Organiser: {ev.organizer ? ev.organizer.name || ev.organizer.email : ""}</p>
          <p>
            {others.length} {others.length === 1 ? "attendee" : "attendees"}
            {count("accepted") ? `, ${count("accepted")} accepted` : ""}
            {count("tentative") ? `, ${count("tentative")} tentative` : ""}
            {count("declined") ? `, ${count("declined")} declined` : ""}
          </p>
        </>
      ) : null}
      {ev.body_html ? <CleanHtml className="cal-card-desc" html={ev.body_html} /> : null}
      {isForeignInvitation(ev) && !ev.cancelled ? <MeetingBar compact event={ev} email={email} onDone={props.onAnswered} /> : null}
      <div className="cal-card-foot">
        <MenuButton
          label="More"
          icon="more"
          items={[
            { label: "Send as iCalendar", icon: "mail", onSelect: props.onSendIcs },
            { label: "Export to file…", icon: "export", onSelect: props.onExport },
            { label: "Print…", icon: "print", onSelect: props.onPrint },
          ]}
        />
      </div>
    </div>
  );
}

export function slotText(slot: Slot, zone: string): string {
  if (slot.allDay) {
    const first = slot.firstDay!;
    const last = slot.lastDay ?? first;
    if (last > first) return `${formatDay(first, { month: "short", day: "numeric" })} – ${formatDay(last, { month: "short", day: "numeric" })}, all day`;
    return `${formatDay(first, { weekday: "long", month: "short", day: "numeric" })}, all day`;
  }
  return `${formatInZone(slot.start, zone, { weekday: "short", month: "short", day: "numeric" })}, ${formatTime(slot.start, zone)} – ${formatTime(slot.end, zone)}`;
}

export function QuickCreate(props: {
  slot: Slot;
  at: { x: number; y: number };
  zone: string;
  sources: Source[];
  defaultFolder: string | null;
  onClose: () => void;
  onMore: (title: string, folder: string | null) => void;
  onSave: (title: string, folder: string) => Promise<void>;
}) {
  const [title, setTitle] = useState("");
  const [folder, setFolder] = useState<string | null>(props.defaultFolder);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const left = Math.min(props.at.x + 12, window.innerWidth - 352);
  const top = Math.max(8, Math.min(props.at.y - 40, window.innerHeight - 220));
  const color = props.sources.find((s) => s.key === folder)?.color ?? "#0f6cbd";
  const save = async () => {
    if (!folder) return setError("Choose a calendar");
    setBusy(true);
    setError(null);
    try {
      await props.onSave(title, folder);
    } catch (e) {
      setError((e as { message?: string })?.message ?? String(e));
      setBusy(false);
    }
  };
  return (
    <div
      className="cal-layer"
      onPointerDown={(e) => {
        if (e.target === e.currentTarget) props.onClose();
      }}
    >
      <div className="cal-quick" role="dialog" aria-label="New event" style={{ left, top }}>
        <input
          className={inputClass}
          aria-label="Title"
          placeholder="Add a title"
          autoFocus
          value={title}
          onChange={(e) => setTitle(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter") void save();
            else if (e.key === "Escape") {
              e.stopPropagation();
              props.onClose();
            }
          }}
        />
        <p className="cal-quick-time">{slotText(props.slot, props.zone)}</p>
        <div className="cal-editor-row">
          <span className="cal-dot-big" style={{ background: color }} aria-hidden="true" />
          <FolderSelect sources={props.sources} value={folder} onChange={(k) => setFolder(k || null)} label="Calendar" />
        </div>
        {error ? (
          <p className="pim-error" role="alert">
            {error}
          </p>
        ) : null}
        <div className="cal-quick-foot">
          <Button onClick={() => props.onMore(title, folder)}>More options</Button>
          <Button kind="primary" disabled={busy} onClick={() => void save()}>
            Save
          </Button>
        </div>
      </div>
    </div>
  );
}

export function ScopeDialog(props: { event: PimEvent; action: "open" | "delete"; onChoose: (scope: "occurrence" | "series") => void; onCancel: () => void }) {
  const open = props.action === "open";
  return (
    <Dialog
      title={open ? "Open recurring event" : "Delete recurring event"}
      width={420}
      onClose={props.onCancel}
      footer={
        <>
          <Button onClick={props.onCancel}>Cancel</Button>
          <Button onClick={() => props.onChoose("series")}>{open ? "The entire series" : "Delete the series"}</Button>
          <Button kind="primary" autoFocus onClick={() => props.onChoose("occurrence")}>
            {open ? "Just this one" : "Delete this occurrence"}
          </Button>
        </>
      }
    >
      <p>
        <strong>{titleOf(props.event)}</strong> is part of a series.{" "}
        {open ? "Do you want to open just this occurrence or the entire series?" : "Delete only this occurrence, or every occurrence?"}
      </p>
    </Dialog>
  );
}

export interface NoticeFile {
  path: string;
  name: string;
}

export function AttachNotice(props: { attachments: NoticeFile[]; onClose: () => void }) {
  return (
    <Dialog
      title="Send as attachment"
      width={480}
      onClose={props.onClose}
      footer={
        <Button kind="primary" onClick={props.onClose}>
          OK
        </Button>
      }
    >
      <p>The mail compose window isn't connected in this build yet. The file is ready to attach:</p>
      <ul className="cal-attach-list">
        {props.attachments.map((a) => (
          <li key={a.path}>
            <strong>{a.name}</strong> <span className="cal-note">{a.path}</span>
          </li>
        ))}
      </ul>
    </Dialog>
  );
}

/** A description shown through the cleaner. */
export function CleanHtml(props: { html: string; className?: string }) {
  const el = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (el.current) showCleaned(el.current, props.html);
  }, [props.html]);
  return <div ref={el} className={props.className} />;
}
