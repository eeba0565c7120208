// The event editor dialog: the form, its repeat choices, saving, sending, deleting and the
// revision conflict.
import { useMemo, useRef, useState } from "react";
import { Button, Dialog, Icon, cx, inputClass } from "../../kit/kit";
import { orphanedOccurrences } from "../../backend/errors";
import { accountEmail, eventCreate, eventDelete, eventUpdate, newDraftKey, toAppError, type PimDraftRecord } from "../../pim/api/pim";
import { FolderSelect } from "../../pim/support/PimSupport";
import { useDraftAutosave } from "../../pim/support/drafts";
import { setPrefs } from "../../pim/support/prefs";
import type { Source } from "../../pim/support/sources";
import { formatInZone, formatDay, zoneLabel, zoneList } from "../../pim/tz";
import type { EditScope, PimEvent, ShowAs } from "../../pim/types";
import { CHOOSE_CALENDAR, changeStart, formFromEvent, formToInput, type EventForm } from "./form";
import { isForeignInvitation, savedMessage } from "./layout";
import { MeetingBar } from "./MeetingBar";
import { applyPreset, blankRule, describeRecurrence, presetOf, presetsFor } from "./recur";
import { AttendeePicker, DescriptionBox, RepeatDialog } from "./editorParts";

export type EditorMode = { kind: "new"; form: EventForm } | { kind: "edit"; event: PimEvent; scope: EditScope };

const REMINDERS: [number | null, string][] = [
  [null, "None"],
  [0, "At start time"],
  [5, "5 minutes before"],
  [15, "15 minutes before"],
  [30, "30 minutes before"],
  [60, "1 hour before"],
  [120, "2 hours before"],
  [1440, "1 day before"],
  [10080, "1 week before"],
];
const SHOW_AS: [ShowAs, string][] = [
  ["free", "Free"],
  ["tentative", "Tentative"],
  ["busy", "Busy"],
  ["oof", "Away"],
  ["elsewhere", "Working elsewhere"],
];

interface DraftData {
  form: EventForm;
  ev: PimEvent | null;
}

export function EventEditor(props: {
  mode: EditorMode;
  sources: Source[];
  zone: string;
  draft?: PimDraftRecord | null;
  onClose: () => void;
  onSaved: (message: string) => void;
}) {
  const ev = props.mode.kind === "edit" ? props.mode.event : null;
  const scope: EditScope | null = props.mode.kind === "edit" ? props.mode.scope : null;
  const restored = (props.draft?.data as DraftData | undefined)?.form ?? null;
  const initial = useMemo<EventForm>(() => (props.mode.kind === "edit" ? formFromEvent(props.mode.event) : props.mode.form), [props.mode]);
  const [form, setForm] = useState<EventForm>(restored ?? initial);
  const [start] = useState<EventForm>(restored ?? initial);
  const [showRestored, setShowRestored] = useState(!!props.draft);
  const [error, setError] = useState<string | null>(null);
  const [conflict, setConflict] = useState(false);
  // Original starts of cancelled or changed occurrences a series edit would leave off its schedule.
  const [orphans, setOrphans] = useState<{ at: number[]; checkRevision: boolean } | null>(null);
  const [busy, setBusy] = useState(false);
  const [repeat, setRepeat] = useState<null | { rule: NonNullable<EventForm["recurrence"]> }>(null);
  const [zoneOpen, setZoneOpen] = useState(form.tz !== props.zone);
  const key = useRef(props.draft?.key ?? (ev ? `event:${ev.id}` : newDraftKey("event")));
  const dirty = JSON.stringify(form) !== JSON.stringify(start);
  const occurrenceEdit = !!ev && scope === "occurrence" && (ev.series_id != null || ev.is_exception);
  const series = !!ev && (ev.series_id != null || ev.recurrence != null);
  const invitation = !!ev && isForeignInvitation(ev);
  const baseRev = props.draft ? props.draft.base_rev : (ev?.rev ?? null);
  const autosave = useDraftAutosave(
    { key: key.current, kind: "event", item_id: ev?.id ?? null, base_rev: baseRev, folder_key: form.folder_key, scope },
    { form, ev } satisfies DraftData,
    dirty,
  );
  const source = props.sources.find((s) => s.key === form.folder_key);
  const title = !ev ? "New event" : occurrenceEdit ? "Edit occurrence" : series ? "Edit series" : "Edit event";
  const attendees = form.attendees.filter((a) => a.status !== "organizer").length > 0;
  const presets = useMemo(() => presetsFor(form.startDay), [form.startDay]);
  const preset = presetOf(form.recurrence, presets);
  const set = (patch: Partial<EventForm>) => setForm((f) => ({ ...f, ...patch }));
  const flushAttendees = useRef<(() => EventForm["attendees"] | null) | null>(null);

  async function save(checkRevision: boolean, confirmOrphans = false) {
    // An address still in the attendee field goes with the event, as Enter would have added it.
    const typed = flushAttendees.current?.() ?? null;
    const { error: invalid, input } = formToInput(typed ? { ...form, attendees: typed } : form);
    if (invalid) return setError(invalid);
    if (!form.folder_key) return setError(CHOOSE_CALENDAR);
    setBusy(true);
    setError(null);
    try {
      const saved = ev
        ? await eventUpdate({
            id: ev.id,
            scope,
            event: input,
            base_rev: checkRevision ? baseRev : null,
            folder_key: form.folder_key,
            occurrence_start: ev.occurrence_start,
            confirm_orphans: confirmOrphans,
          })
        : await eventCreate(form.folder_key, input);
      await autosave.finish();
      setPrefs({ lastEventFolder: form.folder_key });
      props.onSaved(savedMessage(saved, !!ev));
    } catch (e) {
      const err = toAppError(e);
      const off = orphanedOccurrences(err);
      if (err.kind === "conflict") setConflict(true);
      else if (off) setOrphans({ at: off, checkRevision });
      else setError(err.message);
      setBusy(false);
    }
  }

  async function remove() {
    if (!ev) return;
    setBusy(true);
    try {
      await eventDelete(ev.id, scope, ev.occurrence_start);
      await autosave.finish();
      props.onSaved(scope === "series" ? "Series deleted" : "Deleted");
    } catch (e) {
      setError(toAppError(e).message);
      setBusy(false);
    }
  }

  const close = () => {
    void autosave.flush().finally(props.onClose);
  };
  const discard = () => {
    void autosave.finish().finally(props.onClose);
  };

  const valid = formToInput(form);
  const otherZone = !form.all_day && form.tz !== props.zone && !valid.error;
  const ruleLink = form.recurrence
    ? form.recurrence.until
      ? `Until ${formatDay(form.recurrence.until, { dateStyle: "medium" })}`
      : form.recurrence.count != null
        ? `${form.recurrence.count} times`
        : "No end date"
    : null;

  return (
    <Dialog
      title={title}
      width={760}
      onClose={close}
      footer={
        <>
          <span className="cal-editor-state">
            {autosave.savedAt
              ? `Draft saved ${formatInZone(Date.parse(autosave.savedAt), props.zone, { hour: "numeric", minute: "2-digit", second: "2-digit" })}`
              : dirty
                ? "Unsaved changes"
                : ""}
          </span>
          {ev ? (
            <Button kind="danger" icon="trash" disabled={busy} onClick={() => void remove()}>
              {scope === "series" && series ? "Delete series" : "Delete"}
            </Button>
          ) : null}
          <Button disabled={busy} onClick={discard}>
            Discard
          </Button>
          <Button kind="primary" icon={attendees ? "send" : "check"} disabled={busy} onClick={() => void save(true)}>
            {ev && attendees && !invitation ? "Send update" : !ev && attendees ? "Send" : "Save"}
          </Button>
        </>
      }
    >
      <div className="cal-editor">
        {showRestored && props.draft ? (
          <div className="cal-notice">
            Restored unsaved changes from {formatInZone(Date.parse(props.draft.updated_at), props.zone, { dateStyle: "medium", timeStyle: "short" })}.
            <Button
              kind="subtle"
              onClick={() => {
                setForm(initial);
                setShowRestored(false);
              }}
            >
              Discard them
            </Button>
          </div>
        ) : null}
        {conflict ? (
          <div className="cal-conflict" role="alert">
            This event was changed elsewhere since you opened it. Your version is kept as a draft.
            <Button
              onClick={() => {
                setConflict(false);
                void save(false);
              }}
            >
              Keep mine
            </Button>
            <Button onClick={discard}>Take theirs</Button>
          </div>
        ) : null}
        {orphans ? (
          <div className="cal-conflict" role="alert">
            These cancelled or changed occurrences no longer fall on the new schedule and will be removed:{" "}
            {orphans.at.map((t) => formatInZone(t, form.all_day ? "UTC" : props.zone, form.all_day ? { dateStyle: "medium" } : { dateStyle: "medium", timeStyle: "short" })).join("; ")}.
            <Button
              onClick={() => {
                const again = orphans.checkRevision;
                setOrphans(null);
                void save(again, true);
              }}
            >
              Save anyway
            </Button>
            <Button onClick={() => setOrphans(null)}>Keep editing</Button>
          </div>
        ) : null}
        {invitation && ev ? (
          <MeetingBar event={ev} email={accountEmail(ev.account_id) ?? ""} onDone={() => void autosave.finish().then(() => props.onSaved("Response recorded"))} />
        ) : null}
        {error ? (
          <p className="pim-error cal-editor-error" role="alert">
            <Icon name="warn" /> {error}
          </p>
        ) : null}
        <div className="cal-editor-row">
          <span className="cal-dot-big" style={{ background: source?.color ?? "#0f6cbd" }} aria-hidden="true" />
          <FolderSelect sources={props.sources} value={form.folder_key} onChange={(k) => set({ folder_key: k || null })} label="Calendar" />
          {occurrenceEdit ? <span className="cal-note">Changes apply to this occurrence only.</span> : null}
        </div>
        <input
          className={cx(inputClass, "cal-title-input")}
          aria-label="Title"
          placeholder="Add a title"
          autoFocus
          data-autofocus
          value={form.subject}
          onChange={(e) => set({ subject: e.target.value })}
        />
        <AttendeePicker
          value={form.attendees}
          onChange={(attendees) => set({ attendees })}
          readOnly={invitation}
          accountId={form.folder_key ? Number(form.folder_key.split(":")[0]) : null}
          registerFlush={(f) => (flushAttendees.current = f)}
        />
        <div className="cal-editor-times">
          <span>Start</span>
          <input type="date" aria-label="Start date" className={inputClass} value={form.startDay} onChange={(e) => e.target.value && setForm((f) => changeStart(f, { day: e.target.value }))} />
          {form.all_day ? null : (
            <input type="time" step={300} aria-label="Start time" className={inputClass} value={form.startTime} onChange={(e) => e.target.value && setForm((f) => changeStart(f, { time: e.target.value }))} />
          )}
          <span>End</span>
          <input type="date" aria-label="End date" className={inputClass} value={form.endDay} onChange={(e) => e.target.value && set({ endDay: e.target.value })} />
          {form.all_day ? null : (
            <input type="time" step={300} aria-label="End time" className={inputClass} value={form.endTime} onChange={(e) => e.target.value && set({ endTime: e.target.value })} />
          )}
          <label>
            <input type="checkbox" checked={form.all_day} onChange={(e) => set({ all_day: e.target.checked })} /> All day
          </label>
          {form.all_day ? null : (
            <button type="button" className="cal-link" onClick={() => setZoneOpen((o) => !o)}>
              <Icon name="globe" /> Time zone
            </button>
          )}
        </div>
        {!form.all_day && zoneOpen ? (
          <label className="pk-field">
            <span className="pk-field-label">Time zone (start and end times above are in this zone)</span>
            <select className={inputClass} value={form.tz} onChange={(e) => set({ tz: e.target.value })}>
              {(zoneList().includes(form.tz) ? zoneList() : [form.tz, ...zoneList()]).map((z) => (
                <option key={z} value={z}>
                  {zoneLabel(z)}
                </option>
              ))}
            </select>
          </label>
        ) : null}
        {otherZone ? (
          <p className="cal-note">
            In your time zone:{" "}
            {formatInZone(Date.parse(valid.input.start), props.zone, { weekday: "short", month: "short", day: "numeric", hour: "numeric", minute: "2-digit" })} –{" "}
            {formatInZone(Date.parse(valid.input.end), props.zone, { hour: "numeric", minute: "2-digit" })} ({props.zone.replace(/_/g, " ")})
          </p>
        ) : null}
        {occurrenceEdit ? null : (
          <div className="cal-editor-row">
            <label className="pk-field">
              <span className="pk-field-label">Repeat</span>
              <select
                className={inputClass}
                value={preset}
                onChange={(e) => {
                  const v = e.target.value;
                  if (v === "custom") setRepeat({ rule: form.recurrence ?? presets.find((p) => p.key === "weekly")!.rule! });
                  else set({ recurrence: applyPreset(form.recurrence, presets.find((p) => p.key === v)!) });
                }}
              >
                {presets.map((p) => (
                  <option key={p.key} value={p.key}>
                    {p.label}
                  </option>
                ))}
                <option value="custom">{preset === "custom" && form.recurrence ? `Custom: ${describeRecurrence(form.recurrence)}` : "Custom…"}</option>
              </select>
            </label>
            {ruleLink ? (
              <button type="button" className="cal-link" onClick={() => setRepeat({ rule: form.recurrence ?? blankRule("weekly") })}>
                {ruleLink} · Edit
              </button>
            ) : null}
          </div>
        )}
        <input
          className={inputClass}
          aria-label="Location"
          placeholder="Add a location or meeting link"
          value={form.location}
          onChange={(e) => set({ location: e.target.value })}
        />
        <div className="cal-editor-row">
          <label className="pk-field">
            <span className="pk-field-label">Reminder</span>
            <select className={inputClass} value={String(form.reminder)} onChange={(e) => set({ reminder: e.target.value === "null" ? null : Number(e.target.value) })}>
              {REMINDERS.map(([v, l]) => (
                <option key={String(v)} value={String(v)}>
                  {l}
                </option>
              ))}
            </select>
          </label>
          <label className="pk-field">
            <span className="pk-field-label">Show as</span>
            <select className={inputClass} value={form.show_as} onChange={(e) => set({ show_as: e.target.value as ShowAs })}>
              {SHOW_AS.map(([v, l]) => (
                <option key={v} value={v}>
                  {l}
                </option>
              ))}
            </select>
          </label>
          <label>
            <input type="checkbox" checked={form.private} onChange={(e) => set({ private: e.target.checked })} /> Private
          </label>
        </div>
        <DescriptionBox label="Description" value={form.body_html} onChange={(body_html) => set({ body_html })} />
      </div>
      {repeat ? (
        <RepeatDialog
          rule={repeat.rule}
          startDay={form.startDay}
          onCancel={() => setRepeat(null)}
          onSave={(r) => {
            set({ recurrence: r });
            setRepeat(null);
          }}
        />
      ) : null}
    </Dialog>
  );
}
