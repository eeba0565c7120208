// The frame the transfer dialogs share: a card with a header, a body and a footer of buttons.
import { useEffect, useId, useRef, type ReactNode } from "react";

export function Card(props: {
  label: string;
  heading: string;
  width: number;
  alert?: boolean;
  onCancel: () => void;
  children: ReactNode;
  footer: ReactNode;
  className?: string;
}) {
  const box = useRef<HTMLDivElement>(null);
  const headId = useId();
  const cancel = useRef(props.onCancel);
  cancel.current = props.onCancel;
  useEffect(() => {
    const el = box.current;
    const first = el?.querySelector<HTMLElement>("[data-autofocus], input, button:not(:disabled)");
    (first ?? el)?.focus();
  }, []);
  return (
    <div
      ref={box}
      className={`mv-xf-panel ${props.className ?? ""}`}
      role={props.alert ? "alertdialog" : "dialog"}
      aria-modal="true"
      aria-label={props.label}
      aria-describedby={headId}
      tabIndex={-1}
      style={{ width: props.width }}
      onKeyDown={(e) => {
        if (e.key === "Escape") {
          e.stopPropagation();
          cancel.current();
        }
      }}
    >
      <header className="mv-xf-head">
        <h2 id={headId}>{props.heading}</h2>
      </header>
      <div className="mv-xf-body">{props.children}</div>
      <footer className="mv-xf-foot">
        <span className="mv-xf-note" />
        {props.footer}
      </footer>
    </div>
  );
}

export function XfButton(props: { onClick?: () => void; disabled?: boolean; kind?: "primary" | "danger"; children: ReactNode }) {
  return (
    <button
      type="button"
      className={props.kind ? `mv-xf-btn mv-xf-btn-${props.kind}` : "mv-xf-btn"}
      onClick={props.onClick}
      disabled={props.disabled}
    >
      {props.children}
    </button>
  );
}
