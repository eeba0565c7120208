// The calendar page: toolbar, sidebar, the five views, the range cache behind them and the
// page's actions (open, delete, reschedule, import, export, print, send as iCalendar).
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { Button, Icon, IconButton, MenuButton, Segmented, ToastProvider, cx, useToast } from "../../kit/kit";
import {
  calendarRange,
  draftDelete,
  eventCreate,
  eventDelete,
  eventUpdate,
  exportEvents,
  onFolderChanged,
  toAppError,
  type PimDraftRecord,
} from "../../pim/api/pim";
import { DraftBanner, ImportDialog, SourcesSidebar } from "../../pim/support/PimSupport";
import { useDrafts } from "../../pim/support/drafts";
import { pickFiles, saveExport, useDropTarget } from "../../pim/support/files";
import { usePrefs } from "../../pim/support/prefs";
import { useStore } from "../../main/store";
import { accountIds, accountsState } from "../../main/stores";
import { defaultSource, useSources } from "../../pim/support/sources";
import { addDays, formatDay, localDay, now as clockNow, startOfWeek, systemZone, todayIn, addMonths, firstOfMonth } from "../../pim/tz";
import type { EditScope, PimEvent, PimEventInput } from "../../pim/types";
import { Agenda } from "./Agenda";
import { CalendarPrintDialog, printStyleOf, type CalendarPrintStyle } from "./CalendarPrint";
import { clearPimPrint } from "../../print/print";
import { openCompose, setComposeFallback } from "../../compose/composeBridge";
import { daysToRange, stepAnchor, viewDays, viewTitle, VIEWS, AGENDA_DAYS, type CalView } from "./days";
import { EventEditor, type EditorMode } from "./EventEditor";
import { formForSlot, formToInput, newEventSlot, type EventForm, type Slot } from "./form";
import { MonthGrid } from "./MonthGrid";
import { AttachNotice, EventCard, QuickCreate, ScopeDialog, type NoticeFile, type Rect } from "./popups";
import { createRangeCache } from "./rangeCache";
import { TimeGrid, type GridHandlers } from "./TimeGrid";
import "./calendar.css";

const DEFAULT_COLOR = "#0f6cbd";
const CLOCK_MS = 30_000;

/** The event's own fields as an input, without its identity. */
export function inputOf(ev: PimEvent): PimEventInput {
  return {
    subject: ev.subject,
    location: ev.location,
    start: ev.start,
    end: ev.end,
    all_day: ev.all_day,
    tz: ev.tz,
    body_html: ev.body_html,
    attendees: ev.attendees,
    recurrence: ev.recurrence,
    reminder_minutes: ev.reminder_minutes,
    show_as: ev.show_as,
    private: ev.private,
    organizer: ev.organizer,
    is_meeting: ev.is_meeting,
    categories: ev.categories,
  };
}

/** An occurrence of a series, whether or not it still carries the rule. */
export const isOccurrence = (ev: PimEvent) => ev.series_id != null || ev.occurrence_start != null;

export const icsName = (subject: string) => `${(subject || "event").replace(/[\\/:*?"<>|]+/g, "_")}.ics`;

type Override = PimEvent | "removed";

function useRangeCache() {
  const [version, setVersion] = useState(0);
  const cache = useMemo(() => createRangeCache({ fetch: calendarRange, onChange: () => setVersion((v) => v + 1) }), []);
  useEffect(() => () => cache.dispose(), [cache]);
  return { cache, version };
}

function DateNavigator(props: { anchor: string; days: string[]; today: string; weekStart: number; onPick: (d: string) => void; highlight: boolean }) {
  const [month, setMonth] = useState(firstOfMonth(props.anchor));
  useEffect(() => setMonth(firstOfMonth(props.anchor)), [props.anchor]);
  const first = startOfWeek(month, props.weekStart);
  const cells = Array.from({ length: 42 }, (_, i) => addDays(first, i));
  return (
    <div className="cal-nav" role="group" aria-label="Date navigator">
      <div className="cal-nav-head">
        <span>{formatDay(month, { month: "long", year: "numeric" })}</span>
        <IconButton icon="left" label="Previous month" onClick={() => setMonth(addMonths(month, -1))} />
        <IconButton icon="right" label="Next month" onClick={() => setMonth(addMonths(month, 1))} />
      </div>
      <div className="cal-nav-grid">
        {cells.slice(0, 7).map((d) => (
          <span key={`h${d}`} className="cal-nav-wd" aria-hidden="true">
            {formatDay(d, { weekday: "narrow" })}
          </span>
        ))}
        {cells.map((d, i) => (
          <button
            key={i}
            type="button"
            className={cx(
              "cal-nav-day",
              d.slice(0, 7) !== month.slice(0, 7) && "cal-outside",
              props.highlight && props.days.includes(d) && "cal-nav-visible",
              d === props.today && "cal-today",
            )}
            aria-label={formatDay(d, { weekday: "long", month: "long", day: "numeric", year: "numeric" })}
            onClick={() => props.onPick(d)}
          >
            {Number(d.slice(8))}
          </button>
        ))}
      </div>
    </div>
  );
}

function CalendarPage(props: { initialDay?: string }) {
  const toast = useToast();
  const [prefs, setPrefs] = usePrefs();
  const zone = prefs.displayZone || systemZone();
  const view: CalView = prefs.calView;
  const [now, setNow] = useState(() => clockNow());
  const today = todayIn(zone, now);
  const [anchor, setAnchor] = useState(props.initialDay ?? today);
  const [agendaLength, setAgendaLength] = useState(AGENDA_DAYS);
  const { groups, sources, visible } = useSources("calendar", useStore(accountsState, accountIds));
  const { cache, version } = useRangeCache();
  const [overrides, setOverrides] = useState<Map<string, Override>>(new Map());
  const [selected, setSelected] = useState<{ event: PimEvent; rect: Rect } | null>(null);
  const [quick, setQuick] = useState<{ slot: Slot; at: { x: number; y: number } } | null>(null);
  const [editor, setEditor] = useState<{ mode: EditorMode; draft: PimDraftRecord | null } | null>(null);
  const [scopeAsk, setScopeAsk] = useState<{ event: PimEvent; action: "open" | "delete" } | null>(null);
  const [importPaths, setImportPaths] = useState<string[] | null>(null);
  const [attach, setAttach] = useState<NoticeFile[] | null>(null);
  const [printing, setPrinting] = useState<{ style: CalendarPrintStyle; anchor: string } | null>(null);
  const [draftsVersion, setDraftsVersion] = useState(0);
  const drafts = useDrafts("event", draftsVersion);
  const pointerUp = useRef({ x: 400, y: 300 });
  const main = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const t = setInterval(() => setNow(clockNow()), CLOCK_MS);
    return () => clearInterval(t);
  }, []);
  useEffect(() => {
    const up = (e: PointerEvent) => (pointerUp.current = { x: e.clientX, y: e.clientY });
    window.addEventListener("pointerup", up, true);
    return () => window.removeEventListener("pointerup", up, true);
  }, []);
  useEffect(() => {
    setComposeFallback((req) => setAttach((req.attachments ?? []).map((a) => ({ path: a.path, name: a.name ?? a.path }))));
    return () => {
      setComposeFallback(null);
      // A print still being prepared or shown goes with the page.
      clearPimPrint();
    };
  }, []);

  const days = useMemo(() => viewDays(view, anchor, prefs, agendaLength), [view, anchor, prefs, agendaLength]);
  const range = useMemo(() => daysToRange(days, zone), [days, zone]);
  const calendarKeys = visible.map((s) => s.key).join(",");
  const calendarList = useMemo(() => (calendarKeys ? calendarKeys.split(",") : []), [calendarKeys]);
  useEffect(() => {
    const neighbours =
      view === "agenda" ? [] : [-1, 1].map((n) => daysToRange(viewDays(view, stepAnchor(view, anchor, n), prefs, agendaLength), zone));
    cache.show(calendarList, range, neighbours);
    // the range and calendars decide; prefs only through the days
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [cache, calendarKeys, range.start, range.end]);
  useEffect(() => onFolderChanged((key) => cache.folderChanged(key)), [cache]);

  // Read for the range being rendered: the cache learns of it only in the effect above.
  const lists = useMemo(() => cache.lists(calendarList, range), [cache, version, range, calendarList]); // eslint-disable-line react-hooks/exhaustive-deps
  const settled = cache.settled(calendarList, range);
  const shownRef = useRef<PimEvent[][]>([]);
  useEffect(() => {
    const before = shownRef.current;
    const changed = before.length !== lists.length || lists.some((l, i) => l !== before[i]);
    shownRef.current = lists;
    if (changed && settled && overrides.size) setOverrides(new Map());
  }, [lists, settled, overrides.size]);
  const events = useMemo(() => {
    const all = lists.flat();
    if (!overrides.size) return all;
    return all.flatMap((ev) => {
      const o = overrides.get(ev.id);
      return o === undefined ? [ev] : o === "removed" ? [] : [o];
    });
  }, [lists, overrides]);

  const colorOf = useCallback((ev: PimEvent) => sources.find((s) => s.key === ev.folder_key)?.color ?? DEFAULT_COLOR, [sources]);
  const defaultFolder = defaultSource(sources, prefs.lastEventFolder)?.key ?? null;
  const refresh = useCallback(() => cache.refresh(), [cache]);
  const setOverride = (id: string, value: Override | null) =>
    setOverrides((m) => {
      const next = new Map(m);
      if (value === null) next.delete(id);
      else next.set(id, value);
      return next;
    });

  // ---- actions -------------------------------------------------------------------------

  const openEvent = (ev: PimEvent, scope?: EditScope) => {
    setSelected(null);
    if (isOccurrence(ev) && !scope) return setScopeAsk({ event: ev, action: "open" });
    setEditor({ mode: { kind: "edit", event: ev, scope: scope ?? "occurrence" }, draft: null });
  };
  const deleteEvent = (ev: PimEvent, scope?: EditScope) => {
    setSelected(null);
    if (isOccurrence(ev) && !scope) return setScopeAsk({ event: ev, action: "delete" });
    setOverride(ev.id, "removed");
    eventDelete(ev.id, scope ?? "occurrence", ev.occurrence_start).then(
      () => {
        toast({ text: scope === "series" ? "Series deleted" : "Event deleted" });
        refresh();
      },
      (e) => {
        setOverride(ev.id, null);
        toast({ text: toAppError(e).message, kind: "error" });
      },
    );
  };
  const reschedule = (ev: PimEvent, start: string, end: string, allDay: boolean) => {
    const moved: PimEvent = { ...ev, start, end, all_day: allDay };
    setOverride(ev.id, moved);
    setSelected(null);
    eventUpdate({
      id: ev.id,
      scope: "occurrence",
      event: inputOf(moved),
      base_rev: ev.rev,
      folder_key: ev.folder_key,
      occurrence_start: ev.occurrence_start,
    }).then(
      () => refresh(),
      (e) => {
        const err = toAppError(e);
        setOverride(ev.id, null);
        toast({ text: err.kind === "conflict" ? "That event changed on the server; showing the latest version." : err.message, kind: "error" });
        refresh();
      },
    );
  };
  const newForm = (slot: Slot, folder: string | null, title = ""): EventForm => ({ ...formForSlot(slot, folder, zone), subject: title });
  const openNew = (slot: Slot) => setEditor({ mode: { kind: "new", form: newForm(slot, defaultFolder) }, draft: null });
  const sendIcs = async (ev: PimEvent) => {
    setSelected(null);
    try {
      const paths = await exportEvents([ev.id]);
      await openCompose({
        account_id: ev.account_id,
        to: [],
        subject: ev.subject,
        body_text: "",
        attachments: paths.map((path) => ({ path, name: icsName(ev.subject), mime: "text/calendar" })),
      });
    } catch (e) {
      toast({ text: toAppError(e).message, kind: "error" });
    }
  };
  const exportKeys = async (keys: string[], name: string, report: boolean) => {
    try {
      const done = await saveExport("ics", name, (dest) => exportEvents(keys, dest));
      if (done && report) {
        const n = new Set(keys.map((k) => k.split("@")[0])).size;
        toast({ text: `Exported ${n} ${n === 1 ? "event" : "events"}` });
      }
    } catch (e) {
      toast({ text: toAppError(e).message, kind: "error" });
    }
  };
  const printPage = () => setPrinting({ style: printStyleOf(view), anchor });
  const showDay = (d: string) => {
    setAnchor(d);
    setPrefs({ calView: "day" });
  };

  const handlers: GridHandlers = {
    color: colorOf,
    selectedId: selected?.event.id ?? null,
    select: (ev, el) => {
      const r = el.getBoundingClientRect();
      setSelected({ event: ev, rect: { left: r.left, top: r.top, right: r.right, bottom: r.bottom } });
    },
    open: (ev) => openEvent(ev),
    remove: (ev) => deleteEvent(ev),
    create: (slot) => setQuick({ slot, at: { ...pointerUp.current } }),
    openSlot: openNew,
    reschedule,
    dayClick: showDay,
  };

  // ---- keyboard ------------------------------------------------------------------------

  const keys = useRef<(e: KeyboardEvent) => void>(() => undefined);
  keys.current = (e: KeyboardEvent) => {
    if (editor || importPaths || scopeAsk || attach || printing) return;
    const ctrl = e.ctrlKey || e.metaKey;
    if (ctrl && !e.altKey && e.key.toLowerCase() === "p") {
      e.preventDefault();
      return printPage();
    }
    if (ctrl && !e.altKey && e.key.toLowerCase() === "n") {
      e.preventDefault();
      return openNew(newEventSlot(clockNow()));
    }
    if (ctrl && e.altKey && /^Digit[1-5]$/.test(e.code)) {
      e.preventDefault();
      return setPrefs({ calView: VIEWS[Number(e.code.slice(5)) - 1].view });
    }
    const t = e.target as HTMLElement | null;
    if (t && (t.closest("input, textarea, select, [contenteditable=''], [contenteditable='true']") || t.isContentEditable)) return;
    if ((e.altKey && e.key === "ArrowLeft") || e.key === "PageUp") {
      e.preventDefault();
      setAnchor((a) => stepAnchor(view, a, -1));
    } else if ((e.altKey && e.key === "ArrowRight") || e.key === "PageDown") {
      e.preventDefault();
      setAnchor((a) => stepAnchor(view, a, 1));
    } else if (e.key === "t" && !ctrl && !e.altKey) setAnchor(todayIn(zone, clockNow()));
    else if (e.key === "Delete" && selected) deleteEvent(selected.event);
    else if (e.key === "Escape") {
      setSelected(null);
      setQuick(null);
    }
  };
  useEffect(() => {
    const on = (e: KeyboardEvent) => keys.current(e);
    window.addEventListener("keydown", on);
    return () => window.removeEventListener("keydown", on);
  }, []);

  const over = useDropTarget(main, setImportPaths, !importPaths, (text) => toast({ text, kind: "error" }));
  const selectedSource = selected ? sources.find((s) => s.key === selected.event.folder_key) : undefined;
  const loading = cache.isLoading();

  return (
    <div className="cal-page">
      <aside className="cal-side">
        <div className="cal-new">
          <Button kind="primary" icon="plus" onClick={() => openNew(newEventSlot(clockNow()))}>
            New event
          </Button>
          <MenuButton
            kind="primary"
            icon="down"
            name="More new options"
            items={[
              { label: "Import from file (.ics)…", icon: "import", onSelect: () => void pickFiles("ics").then((p) => p.length && setImportPaths(p)) },
              {
                label: "Export visible events (.ics)…",
                icon: "export",
                onSelect: () => void exportKeys(events.map((e) => e.id), "calendar.ics", true),
              },
            ]}
          />
        </div>
        <DateNavigator anchor={anchor} days={days} today={today} weekStart={prefs.weekStart} highlight={view !== "agenda"} onPick={setAnchor} />
        <SourcesSidebar groups={groups} kind="calendar" errors={cache.errors()} />
      </aside>
      <div ref={main} className={cx("cal-main", over && "cal-drop")} role="region" aria-label="Calendar">
        <div className="cal-toolbar" role="toolbar" aria-label="Calendar">
          <Button onClick={() => setAnchor(today)}>Today</Button>
          <IconButton icon="left" label="Previous" onClick={() => setAnchor((a) => stepAnchor(view, a, -1))} />
          <IconButton icon="right" label="Next" onClick={() => setAnchor((a) => stepAnchor(view, a, 1))} />
          <h2 className="cal-title">{viewTitle(view, anchor, days)}</h2>
          {loading ? (
            <span role="img" aria-label="Loading" className="cal-loading">
              <Icon name="sync" className="pim-spin" />
            </span>
          ) : null}
          <span className="cal-spacer" />
          <div className="cal-view-tools">
            <Segmented
              label="View"
              value={view}
              options={VIEWS.map((v) => ({ value: v.view, label: v.label }))}
              onChange={(v) => {
                setAgendaLength(AGENDA_DAYS);
                setPrefs({ calView: v });
              }}
            />
            <IconButton icon="print" label="Print (Ctrl+P)" onClick={printPage} />
          </div>
        </div>
        {!editor ? (
          <DraftBanner
            kind="event"
            drafts={drafts}
            zone={zone}
            onOpen={(d) => {
              const data = d.data as { form: EventForm; ev: PimEvent | null } | null;
              if (!data?.form) return;
              setEditor({
                mode: data.ev ? { kind: "edit", event: data.ev, scope: d.scope ?? "occurrence" } : { kind: "new", form: data.form },
                draft: d,
              });
            }}
            onDiscard={() => void draftDelete(drafts[0]?.key ?? "").finally(() => setDraftsVersion((v) => v + 1))}
          />
        ) : null}
        <div className="cal-grid-area">
          {view === "month" ? (
            <MonthGrid days={days} anchor={anchor} events={events} zone={zone} today={today} handlers={handlers} />
          ) : view === "agenda" ? (
            <Agenda days={days} events={events} zone={zone} today={today} loading={loading} onMore={() => setAgendaLength((n) => n + AGENDA_DAYS)} handlers={handlers} />
          ) : (
            <TimeGrid days={days} events={events} zone={zone} today={today} now={now} prefs={prefs} handlers={handlers} />
          )}
        </div>
        {over ? <div className="cal-drop-card">Drop .ics files to import them</div> : null}
      </div>
      {selected ? (
        <EventCard
          event={selected.event}
          rect={selected.rect}
          zone={zone}
          source={selectedSource}
          color={colorOf(selected.event)}
          onClose={() => setSelected(null)}
          onEdit={() => openEvent(selected.event)}
          onDelete={() => deleteEvent(selected.event)}
          onAnswered={(updated, choice) => {
            if (updated) setSelected((s) => (s ? { ...s, event: updated } : s));
            else setSelected(null);
            toast({ text: choice === "accept" ? "Accepted" : choice === "tentative" ? "Tentatively accepted" : "Declined" });
            refresh();
          }}
          onSendIcs={() => void sendIcs(selected.event)}
          onExport={() => void exportKeys([selected.event.id], icsName(selected.event.subject), false)}
          onPrint={() => {
            const ev = selected.event;
            setSelected(null);
            setPrinting({ style: "day", anchor: ev.all_day ? ev.start.slice(0, 10) : localDay(Date.parse(ev.start), zone) });
          }}
        />
      ) : null}
      {quick ? (
        <QuickCreate
          slot={quick.slot}
          at={quick.at}
          zone={zone}
          sources={sources}
          defaultFolder={defaultFolder}
          onClose={() => setQuick(null)}
          onMore={(title, folder) => {
            setQuick(null);
            setEditor({ mode: { kind: "new", form: newForm(quick.slot, folder, title) }, draft: null });
          }}
          onSave={async (title, folder) => {
            const { input } = formToInput(newForm(quick.slot, folder, title));
            await eventCreate(folder, input).catch((e) => {
              throw toAppError(e);
            });
            setPrefs({ lastEventFolder: folder });
            setQuick(null);
            refresh();
            toast({ text: "Event saved" });
          }}
        />
      ) : null}
      {scopeAsk ? (
        <ScopeDialog
          event={scopeAsk.event}
          action={scopeAsk.action}
          onCancel={() => setScopeAsk(null)}
          onChoose={(scope) => {
            const { event, action } = scopeAsk;
            setScopeAsk(null);
            if (action === "open") openEvent(event, scope);
            else deleteEvent(event, scope);
          }}
        />
      ) : null}
      {editor ? (
        <EventEditor
          mode={editor.mode}
          draft={editor.draft}
          sources={sources}
          zone={zone}
          onClose={() => {
            setEditor(null);
            setDraftsVersion((v) => v + 1);
          }}
          onSaved={(message) => {
            setEditor(null);
            setDraftsVersion((v) => v + 1);
            refresh();
            toast({ text: message });
          }}
        />
      ) : null}
      {importPaths ? (
        <ImportDialog
          paths={importPaths}
          sources={sources}
          defaultFolder={defaultFolder}
          onClose={() => setImportPaths(null)}
          onDone={(o, folder) => {
            setImportPaths(null);
            refresh();
            const name = sources.find((s) => s.key === folder)?.folder.name ?? "calendar";
            toast({ text: `Imported ${o.written}${o.skipped ? `, skipped ${o.skipped}` : ""} into ${name}` });
          }}
        />
      ) : null}
      {attach ? <AttachNotice attachments={attach} onClose={() => setAttach(null)} /> : null}
      {printing ? (
        <CalendarPrintDialog
          style={printing.style}
          anchor={printing.anchor}
          zone={zone}
          prefs={prefs}
          calendars={visible}
          color={colorOf}
          onClose={() => setPrinting(null)}
        />
      ) : null}
    </div>
  );
}

export default function CalendarView(props: { initialDay?: string }) {
  return (
    <ToastProvider>
      <CalendarPage initialDay={props.initialDay} />
    </ToastProvider>
  );
}
