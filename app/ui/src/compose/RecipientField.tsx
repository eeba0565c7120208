// One recipient row (To, Cc or Bcc): the addresses as chips, typed and pasted text turned into
// addresses, and suggestions from the core's recipient index.
import { useEffect, useId, useRef, useState, type ClipboardEvent, type KeyboardEvent } from "react";
import type { Addr } from "../backend/types";
import { useStore } from "../main/store";
import { chipLabel, dedupeAddrs, endsAnAddress, formatAddress, isValidEmail, parseAddressList } from "./addresses";
import type { ComposeController, RecipientFieldName } from "./controller";
import { Suggester } from "./suggest";
import type { ComposeBackend, RecipientSuggestion } from "./types";
import "./compose.css";

export const BLUR_COMMIT_MS = 150;

export interface RecipientFieldProps {
  controller: ComposeController;
  /** Where suggestions come from (the controller's backend). */
  backend: Pick<ComposeBackend, "recipients_suggest">;
  field: RecipientFieldName;
  label: string;
  autoFocus?: boolean;
  /** Hands the compose view the function that commits typed text (called before sending). */
  register?: (flush: () => void) => void;
}

const SEPARATOR = /[,;\n]/;

export function RecipientField({ controller, backend, field, label, autoFocus, register }: RecipientFieldProps) {
  const list = useStore(controller.store, (s) => s[field]);
  const accountId = useStore(controller.store, (s) => s.account_id);
  const [text, setText] = useState("");
  const [suggestions, setSuggestions] = useState<RecipientSuggestion[]>([]);
  const [highlight, setHighlight] = useState(0);
  const input = useRef<HTMLInputElement>(null);
  const textRef = useRef(text);
  textRef.current = text;
  const listId = useId();

  const suggester = useRef<Suggester | null>(null);
  if (!suggester.current) {
    suggester.current = new Suggester(
      (req) => backend.recipients_suggest(req),
      (found) => {
        setSuggestions(found);
        setHighlight(0);
      },
      () => controller.store.get()[field],
    );
  }
  useEffect(() => () => suggester.current?.dispose(), []);

  const current = () => controller.store.get()[field];
  const add = (addrs: Addr[]) => {
    if (addrs.length) controller.setRecipients(field, dedupeAddrs([...current(), ...addrs]));
  };
  const commit = (value: string) => {
    const { addrs, rest } = parseAddressList(value);
    add(addrs);
    setText(rest);
    suggester.current!.close();
  };
  const pick = (s: RecipientSuggestion) => {
    add([s.addr]);
    setText("");
    suggester.current!.close();
    input.current?.focus();
  };
  const change = (value: string) => {
    // A comma typed inside a quoted name ("Lee, Ann") is part of the name, not the end of it.
    if (endsAnAddress(value)) return commit(value);
    // The blank typed after a separator ("a@b.co; bob") starts no address.
    value = value.replace(/^\s+/, "");
    setText(value);
    suggester.current!.update(value, accountId);
  };

  useEffect(() => {
    if (textRef.current.trim()) suggester.current!.update(textRef.current, accountId);
  }, [accountId]);
  useEffect(() => {
    register?.(() => {
      if (textRef.current.trim()) commit(textRef.current);
    });
  });

  const blurTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => void (blurTimer.current && clearTimeout(blurTimer.current)), []);
  const onBlur = () => {
    blurTimer.current = setTimeout(() => {
      blurTimer.current = null;
      if (document.activeElement === input.current) return;
      if (textRef.current.trim()) commit(textRef.current);
      else suggester.current!.close();
    }, BLUR_COMMIT_MS);
  };

  const open = suggestions.length > 0;
  const editLast = () => {
    const last = current().at(-1)!;
    controller.setRecipients(field, current().slice(0, -1));
    setText(formatAddress(last));
  };
  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    const typed = text.trim() !== "";
    if (open && (e.key === "ArrowDown" || e.key === "ArrowUp")) {
      e.preventDefault();
      const n = suggestions.length;
      setHighlight((h) => (e.key === "ArrowDown" ? (h + 1) % n : (h - 1 + n) % n));
    } else if (open && typed && (e.key === "Enter" || e.key === "Tab")) {
      e.preventDefault();
      pick(suggestions[Math.min(highlight, suggestions.length - 1)]);
    } else if (typed && (e.key === "Enter" || e.key === "Tab")) {
      if (e.key === "Enter") e.preventDefault();
      commit(text);
    } else if (open && e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      suggester.current!.close();
    } else if (e.key === "Backspace" && text === "" && current().length > 0) {
      e.preventDefault();
      editLast();
    }
  };
  const onPaste = (e: ClipboardEvent<HTMLInputElement>) => {
    const pasted = e.clipboardData.getData("text/plain");
    const one = parseAddressList(pasted.trim());
    if (SEPARATOR.test(pasted) || (one.addrs.length === 1 && !one.rest)) {
      e.preventDefault();
      commit(text + pasted);
    }
  };

  return (
    <div className="cf-row" onClick={() => input.current?.focus()}>
      <label className="cf-label" htmlFor={`${listId}-input`}>
        {label}
      </label>
      <div className="cf-chips">
        {list.map((a, i) => (
          <span
            key={`${a.email}-${i}`}
            className={isValidEmail(a.email) ? "cf-chip" : "cf-chip cf-chip-invalid"}
            title={formatAddress(a)}
            onDoubleClick={(e) => {
              e.stopPropagation();
              controller.setRecipients(field, current().filter((_, k) => k !== i));
              setText(formatAddress(a));
              input.current?.focus();
            }}
          >
            {chipLabel(a)}
            <button
              type="button"
              className="cf-chip-remove"
              aria-label={`Remove ${a.email}`}
              onClick={(e) => {
                e.stopPropagation();
                controller.setRecipients(field, current().filter((_, k) => k !== i));
              }}
            >
              ×
            </button>
          </span>
        ))}
        <input
          ref={input}
          id={`${listId}-input`}
          className="cf-input"
          value={text}
          autoFocus={autoFocus}
          autoComplete="off"
          role="combobox"
          aria-autocomplete="list"
          aria-expanded={open}
          aria-controls={`${listId}-list`}
          onFocus={() => controller.setFocus(field)}
          onBlur={onBlur}
          onChange={(e) => change(e.target.value)}
          onKeyDown={onKeyDown}
          onPaste={onPaste}
        />
      </div>
      {open && (
        <ul className="cf-suggestions" role="listbox" id={`${listId}-list`}>
          {suggestions.map((s, i) => (
            <li
              key={s.addr.email}
              role="option"
              aria-selected={i === highlight}
              className={i === highlight ? "cf-suggestion cf-selected" : "cf-suggestion"}
              onMouseDown={(e) => {
                e.preventDefault();
                pick(s);
              }}
            >
              <b>{s.addr.name || s.addr.email}</b>
              <span className="cf-email">{s.addr.email}</span>
              <span className="cf-source">{s.source === "recent" ? "Recent" : "Contact"}</span>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
