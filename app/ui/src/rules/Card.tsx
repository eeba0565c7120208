// The card every panel of the rules module is drawn in, its buttons and its progress bar.
import { useEffect, useRef, type ReactNode } from "react";
import "./rules.css";

export function Card(props: {
  label: string;
  title: ReactNode;
  width: number;
  height?: number;
  alert?: boolean;
  headerRight?: ReactNode;
  footerLeft?: ReactNode;
  footer: ReactNode;
  children: ReactNode;
  onEscape?: () => void;
}) {
  const box = useRef<HTMLDivElement>(null);
  const escape = useRef(props.onEscape);
  escape.current = props.onEscape;
  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    if (!box.current?.contains(document.activeElement)) box.current?.focus();
    return () => before?.focus?.();
  }, []);
  return (
    <div
      ref={box}
      className="rl-card"
      role={props.alert ? "alertdialog" : "dialog"}
      aria-modal="true"
      aria-label={props.label}
      tabIndex={-1}
      style={{ width: props.width, height: props.height }}
      onKeyDown={(e) => {
        if (e.key === "Escape" && escape.current) {
          e.stopPropagation();
          escape.current();
        }
      }}
    >
      <header className="rl-card-head">
        <h2>{props.title}</h2>
        {props.headerRight}
      </header>
      <div className="rl-card-body">{props.children}</div>
      <footer className="rl-card-foot">
        {props.footerLeft != null ? <div className="rl-card-foot-left">{props.footerLeft}</div> : null}
        <span className="rl-spacer" />
        {props.footer}
      </footer>
    </div>
  );
}

export function Btn(props: {
  kind?: "primary" | "danger";
  onClick?: () => void;
  disabled?: boolean;
  title?: string;
  label?: string;
  children: ReactNode;
}) {
  return (
    <button
      type="button"
      className={props.kind ? `rl-btn rl-btn-${props.kind}` : "rl-btn"}
      onClick={props.onClick}
      disabled={props.disabled}
      title={props.title}
      aria-label={props.label}
    >
      {props.children}
    </button>
  );
}

export function Bar({ percent, label, tone = "accent" }: { percent: number; label: string; tone?: "accent" | "ok" | "warn" | "danger" }) {
  const p = Math.max(0, Math.min(100, Number.isFinite(percent) ? percent : 0));
  return (
    <div className="rl-bar" role="progressbar" aria-label={label} aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(p)}>
      <div className={`rl-bar-fill rl-tone-${tone}`} style={{ width: `${p}%` }} />
    </div>
  );
}
