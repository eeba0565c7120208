// The editor's parts: the attendee picker, the description box and the "Repeat" dialog.
import { useEffect, useId, useRef, useState } from "react";
import { Button, Dialog, IconButton, cx, inputClass } from "../../kit/kit";
import { composeBackend } from "../../backend/holder";
import { addDays, formatDay, parseYmd, weekdayOf } from "../../pim/tz";
import type { AttendeeKind, PimAttendee, PimRecurrence, RuleFreq } from "../../pim/types";
import { cleanDescription, escapeText, safeLinkTarget, showCleaned } from "./clean";
import { describeRecurrence, monthName, weekdayCodes, weekdayName } from "./recur";

// ---- attendees -----------------------------------------------------------------------------

export const SUGGEST_MS = 120;
const ADDRESS = /^[^\s@<>]+@[^\s@<>]+\.[^\s@<>]+$/;

/** A typed entry: "Name <address>" or a bare address; null when it is not an address. */
export function parseAttendee(text: string): { name: string; email: string } | null {
  const t = text.trim();
  const m = /^(.*?)\s*<([^<>]*)>$/.exec(t);
  const name = m ? m[1].trim().replace(/^"(.*)"$/, "$1").trim() : "";
  const email = (m ? m[2] : t).trim();
  if (!ADDRESS.test(email)) return null;
  return { name, email };
}

const statusLabel = (s: string) => s.replace(/_/g, " ");

export function AttendeePicker(props: {
  value: PimAttendee[];
  onChange: (v: PimAttendee[]) => void;
  readOnly: boolean;
  /** The account whose recipient index suggests addresses (the calendar's). */
  accountId?: number | null;
  /** Receives a function that adds the typed text and answers the list it made (null: nothing typed or not an address). */
  registerFlush?: (flush: (() => PimAttendee[] | null) | null) => void;
}) {
  const [text, setText] = useState("");
  const [kind, setKind] = useState<AttendeeKind>("required");
  // The list and the typed text it answers: a list for older text is not what Enter picks.
  const [suggested, setSuggested] = useState<{ query: string; list: { name: string; email: string; source: string }[] }>({ query: "", list: [] });
  const suggestions = suggested.list;
  const [hi, setHi] = useState(0);
  const seq = useRef(0);
  const listId = useId();
  const shown = props.value.filter((a) => a.status !== "organizer");
  const valueRef = useRef(props.value);
  valueRef.current = props.value;
  const textRef = useRef(text);
  textRef.current = text;
  const kindRef = useRef(kind);
  kindRef.current = kind;
  const closeList = () => {
    seq.current++;
    setSuggested({ query: "", list: [] });
  };

  useEffect(() => {
    const q = text.trim();
    const mine = ++seq.current;
    if (q.length < 2) {
      setSuggested({ query: "", list: [] });
      return;
    }
    const t = setTimeout(() => {
      composeBackend()
        .then((b) => b.recipients_suggest({ query: q, account_id: props.accountId ?? null, limit: 8 }))
        .then(
          (list) => {
            if (mine !== seq.current) return;
            const out: { name: string; email: string; source: string }[] = [];
            for (const s of list)
              if (!valueRef.current.some((a) => a.email.toLowerCase() === s.addr.email.toLowerCase()))
                out.push({ name: s.addr.name ?? "", email: s.addr.email, source: s.source });
            setSuggested({ query: q, list: out.slice(0, 8) });
            setHi(0);
          },
          () => undefined,
        );
    }, SUGGEST_MS);
    return () => clearTimeout(t);
  }, [text, props.accountId]);

  /** Appends an entry to `list` unless it is there already; answers the new list. */
  const appended = (list: PimAttendee[], entry: { name: string; email: string }) =>
    list.some((a) => a.email.toLowerCase() === entry.email.toLowerCase())
      ? list
      : [...list, { name: entry.name, email: entry.email, type: kindRef.current, status: "none" as const }];

  const add = (entry: { name: string; email: string } | null) => {
    if (!entry) return;
    const next = appended(valueRef.current, entry);
    if (next !== valueRef.current) {
      valueRef.current = next;
      props.onChange(next);
    }
    setText("");
    textRef.current = "";
    closeList();
  };

  const { registerFlush } = props;
  useEffect(() => {
    if (!registerFlush) return;
    registerFlush(() => {
      const entry = textRef.current.trim() ? parseAttendee(textRef.current) : null;
      if (!entry) return null;
      add(entry);
      return valueRef.current;
    });
    return () => registerFlush(null);
  });

  // A typed address wins over a list that answered what was typed before it.
  const pickable = () => suggested.query === text.trim() || !parseAttendee(text);

  if (props.readOnly && shown.length === 0) return null;
  return (
    <div className="cal-attendees">
      <div className="cal-attendee-chips">
        {shown.map((a) => {
          const who = a.name || a.email;
          return (
            <span
              key={a.email}
              className={cx("cal-attendee", a.type === "optional" && "cal-optional")}
              title={`${a.email} · ${a.type}${a.status !== "none" ? ` · ${statusLabel(a.status)}` : ""}`}
            >
              <span className={cx("cal-status-dot", `cal-status-${a.status}`)} aria-hidden="true" />
              {who}
              {a.type === "optional" ? " (optional)" : ""}
              {props.readOnly ? null : (
                <IconButton icon="x" size={12} label={`Remove ${who}`} onClick={() => props.onChange(props.value.filter((x) => x !== a))} />
              )}
            </span>
          );
        })}
      </div>
      {props.readOnly ? null : (
        <div className="cal-attendee-input">
          <input
            className={inputClass}
            aria-label="Invite attendees"
            role="combobox"
            aria-autocomplete="list"
            aria-expanded={suggestions.length > 0}
            aria-controls={suggestions.length ? listId : undefined}
            autoComplete="off"
            placeholder={shown.length ? "" : "Invite attendees"}
            value={text}
            onChange={(e) => setText(e.target.value)}
            onBlur={() => {
              const typed = text;
              setTimeout(() => {
                if (typed.trim()) add(parseAttendee(typed));
              }, 150);
            }}
            onKeyDown={(e) => {
              if (e.key === "ArrowDown" && suggestions.length) {
                e.preventDefault();
                setHi((hi + 1) % suggestions.length);
              } else if (e.key === "ArrowUp" && suggestions.length) {
                e.preventDefault();
                setHi((hi - 1 + suggestions.length) % suggestions.length);
              } else if ((e.key === "Enter" || e.key === "Tab") && suggestions.length && text.trim() && pickable()) {
                e.preventDefault();
                add(suggestions[hi]);
              } else if (e.key === "Enter" || e.key === "," || e.key === ";") {
                e.preventDefault();
                add(parseAttendee(text));
              } else if (e.key === "Backspace" && text === "" && props.value.length) {
                const last = [...props.value].reverse().find((a) => a.status !== "organizer");
                if (last) props.onChange(props.value.filter((a) => a !== last));
              }
            }}
          />
          {suggestions.length ? (
            <ul className="cal-suggest" role="listbox" id={listId} aria-label="Suggestions">
              {suggestions.map((s, i) => (
                <li
                  key={s.email}
                  role="option"
                  aria-selected={i === hi}
                  className={cx(i === hi && "cal-suggest-hi")}
                  onMouseEnter={() => setHi(i)}
                  onMouseDown={(e) => {
                    e.preventDefault();
                    add(s);
                  }}
                >
                  <strong>{s.name || s.email}</strong> <span>{s.email}</span>{" "}
                  <span className="cal-suggest-source">{s.source === "recent" ? "Recent" : "Contact"}</span>
                </li>
              ))}
            </ul>
          ) : null}
          <span className="cal-attendee-kind" role="radiogroup" aria-label="Attendee type">
            {(["required", "optional"] as const).map((k) => (
              <label key={k}>
                <input type="radio" checked={kind === k} onChange={() => setKind(k)} /> {k === "required" ? "Required" : "Optional"}
              </label>
            ))}
          </span>
        </div>
      )}
    </div>
  );
}

// ---- description ---------------------------------------------------------------------------

export function DescriptionBox(props: { label: string; value: string; onChange: (html: string) => void }) {
  const area = useRef<HTMLDivElement>(null);
  const reported = useRef<string | null>(null);
  useEffect(() => {
    const el = area.current;
    if (!el || props.value === reported.current) return;
    showCleaned(el, props.value);
    reported.current = props.value;
  }, [props.value]);
  const report = () => {
    const html = area.current?.innerHTML ?? "";
    reported.current = html;
    props.onChange(html);
  };
  const command = (name: string, arg?: string) => {
    area.current?.focus();
    document.execCommand(name, false, arg);
    report();
  };
  const keep = (e: { preventDefault: () => void }) => e.preventDefault();
  return (
    <div className="cal-desc">
      <div className="cal-desc-bar" role="toolbar" aria-label={`${props.label} formatting`} onMouseDown={keep}>
        <IconButton icon="bold" label="Bold (Ctrl+B)" onClick={() => command("bold")} />
        <IconButton icon="italic" label="Italic (Ctrl+I)" onClick={() => command("italic")} />
        <IconButton icon="underline" label="Underline (Ctrl+U)" onClick={() => command("underline")} />
        <IconButton icon="list" label="Bulleted list" onClick={() => command("insertUnorderedList")} />
        <IconButton
          icon="link"
          label="Insert link"
          onClick={() => {
            const url = window.prompt("Link address", "https://");
            if (url && safeLinkTarget(url)) command("createLink", url.trim());
          }}
        />
      </div>
      <div
        ref={area}
        className="cal-desc-area"
        contentEditable
        suppressContentEditableWarning
        role="textbox"
        aria-multiline="true"
        aria-label={props.label}
        onInput={report}
        onPaste={(e) => {
          e.preventDefault();
          const html = e.clipboardData.getData("text/html");
          const piece = html ? cleanDescription(html) : escapeText(e.clipboardData.getData("text/plain"));
          document.execCommand("insertHTML", false, piece);
          report();
        }}
      />
    </div>
  );
}

// ---- the "Repeat" dialog -------------------------------------------------------------------

const FREQS: RuleFreq[] = ["daily", "weekly", "monthly", "yearly"];
const UNIT: Record<RuleFreq, string> = { daily: "day", weekly: "week", monthly: "month", yearly: "year" };
const WHICH = [
  [1, "first"],
  [2, "second"],
  [3, "third"],
  [4, "fourth"],
  [-1, "last"],
] as const;

export function RepeatDialog(props: { rule: PimRecurrence; startDay: string; onSave: (r: PimRecurrence) => void; onCancel: () => void }) {
  const D = props.startDay;
  const d = parseYmd(D);
  const dCode = weekdayCodes[weekdayOf(D)];
  const [rule, setRule] = useState<PimRecurrence>({ ...props.rule, by_day: [...props.rule.by_day] });
  const [ends, setEnds] = useState<"never" | "on" | "after">(props.rule.until ? "on" : props.rule.count != null ? "after" : "never");
  const [until, setUntil] = useState(props.rule.until ?? addDays(D, 90));
  const [count, setCount] = useState(props.rule.count ?? 10);
  const name = useId();
  const nth = rule.by_set_pos != null;

  const setFreq = (freq: RuleFreq) =>
    setRule((r) => ({
      ...r,
      freq,
      by_day: freq === "weekly" ? (r.by_day.length ? r.by_day : [dCode]) : [],
      by_month_day: freq === "monthly" || freq === "yearly" ? d.day : null,
      by_month: freq === "yearly" ? d.month : null,
      by_set_pos: null,
    }));
  const result = (): PimRecurrence => ({
    ...rule,
    until: ends === "on" ? (until < D ? D : until) : null,
    count: ends === "after" ? count : null,
  });
  const unit = UNIT[rule.freq];
  return (
    <Dialog
      title="Repeat"
      width={460}
      onClose={props.onCancel}
      footer={
        <>
          <Button onClick={props.onCancel}>Cancel</Button>
          <Button kind="primary" onClick={() => props.onSave(result())}>
            Save
          </Button>
        </>
      }
    >
      <div className="cal-repeat">
        <div className="cal-repeat-row">
          <span>Repeat every</span>
          <input
            type="number"
            min={1}
            max={99}
            aria-label="Interval"
            className={cx(inputClass, "cal-num")}
            value={rule.interval}
            onChange={(e) => {
              const v = Math.floor(Number(e.target.value));
              setRule((r) => ({ ...r, interval: Number.isFinite(v) && v >= 1 ? Math.min(99, v) : 1 }));
            }}
          />
          <select aria-label="Frequency" className={inputClass} value={rule.freq} onChange={(e) => setFreq(e.target.value as RuleFreq)}>
            {FREQS.map((f) => (
              <option key={f} value={f}>
                {UNIT[f]}
                {rule.interval > 1 ? "s" : ""}
              </option>
            ))}
          </select>
        </div>
        {rule.freq === "weekly" ? (
          <div role="group" aria-label="On days" className="cal-repeat-days">
            {weekdayCodes.map((c) => {
              const on = rule.by_day.includes(c);
              return (
                <button
                  key={c}
                  type="button"
                  className={cx("cal-round", on && "cal-round-on")}
                  aria-pressed={on}
                  aria-label={weekdayName(c, "long")}
                  onClick={() =>
                    setRule((r) => ({
                      ...r,
                      by_day: on ? (r.by_day.length > 1 ? r.by_day.filter((x) => x !== c) : r.by_day) : [...r.by_day, c],
                    }))
                  }
                >
                  {weekdayName(c, "narrow")}
                </button>
              );
            })}
          </div>
        ) : null}
        {rule.freq === "monthly" || rule.freq === "yearly" ? (
          <div className="cal-repeat-monthly">
            <label>
              <input
                type="radio"
                name={`${name}-m`}
                checked={!nth}
                onChange={() => setRule((r) => ({ ...r, by_set_pos: null, by_day: [], by_month_day: d.day }))}
              />{" "}
              On day {d.day}
              {rule.freq === "yearly" ? ` of ${monthName(d.month)}` : ""}
            </label>
            <label>
              <input
                type="radio"
                name={`${name}-m`}
                checked={nth}
                onChange={() => setRule((r) => ({ ...r, by_set_pos: Math.min(4, Math.ceil(d.day / 7)), by_day: [dCode], by_month_day: null }))}
              />{" "}
              On the
            </label>
            <select
              aria-label="Which week"
              className={inputClass}
              disabled={!nth}
              value={rule.by_set_pos ?? 1}
              onChange={(e) => setRule((r) => ({ ...r, by_set_pos: Number(e.target.value) }))}
            >
              {WHICH.map(([v, l]) => (
                <option key={v} value={v}>
                  {l}
                </option>
              ))}
            </select>
            <select
              aria-label="Weekday"
              className={inputClass}
              disabled={!nth}
              value={rule.by_day[0] ?? dCode}
              onChange={(e) => setRule((r) => ({ ...r, by_day: [e.target.value as (typeof weekdayCodes)[number]] }))}
            >
              {[1, 2, 3, 4, 5, 6, 0].map((i) => (
                <option key={i} value={weekdayCodes[i]}>
                  {weekdayName(weekdayCodes[i], "long")}
                </option>
              ))}
            </select>
          </div>
        ) : null}
        <fieldset className="cal-repeat-ends">
          <legend>Ends</legend>
          <label>
            <input type="radio" name={`${name}-e`} checked={ends === "never"} onChange={() => setEnds("never")} /> Never
          </label>
          <label>
            <input type="radio" name={`${name}-e`} checked={ends === "on"} onChange={() => setEnds("on")} /> On
          </label>
          <input type="date" aria-label="End date" className={inputClass} min={D} value={until} onChange={(e) => e.target.value && setUntil(e.target.value)} />
          <label>
            <input type="radio" name={`${name}-e`} checked={ends === "after"} onChange={() => setEnds("after")} /> After
          </label>
          <input
            type="number"
            min={1}
            max={999}
            aria-label="Occurrences"
            className={cx(inputClass, "cal-num")}
            value={count}
            onChange={(e) => {
              const v = Math.floor(Number(e.target.value));
              setCount(Number.isFinite(v) && v >= 1 ? Math.min(999, v) : 1);
            }}
          />{" "}
          occurrences
        </fieldset>
        <p className="cal-repeat-summary">
          {describeRecurrence(result())}. Each {unit} from {formatDay(D, { dateStyle: "medium" })}.
        </p>
      </div>
    </Dialog>
  );
}

