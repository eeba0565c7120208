// Controls of the mail side of the main window.
import { Component, useEffect, useLayoutEffect, useRef, useState, type ErrorInfo, type ReactNode } from "react";
import { X } from "lucide-react";
import { closeContextMenu } from "./actions";
import { menuState, uiState } from "./stores";
import { useStore } from "./store";

export function Button(props: {
  primary?: boolean;
  onClick?: () => void;
  disabled?: boolean;
  title?: string;
  children: ReactNode;
  type?: "button" | "submit";
}) {
  return (
    <button
      type={props.type ?? "button"}
      className={props.primary ? "mv-btn mv-btn-primary" : "mv-btn"}
      onClick={props.onClick}
      disabled={props.disabled}
      title={props.title}
    >
      {props.children}
    </button>
  );
}

const FOCUSABLE = "a[href], button, input, select, textarea, [tabindex], [contenteditable=true], iframe";

/** The controls inside `root` that the keyboard can reach, in document order. */
function focusables(root: HTMLElement | null): HTMLElement[] {
  if (!root) return [];
  return [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (el) => el.tabIndex >= 0 && !(el as HTMLButtonElement).disabled && el.getClientRects().length > 0,
  );
}

const radioGroup = (el: Element | null) => (el instanceof HTMLInputElement && el.type === "radio" && el.name ? el.name : null);

/**
 * The stops that Tab visits inside `root`, in order: as the browser does, a group of radio
 * buttons is one stop, its checked button (or its first when none is checked).
 */
function tabStops(root: HTMLElement | null): HTMLElement[] {
  const all = focusables(root);
  const stop = new Map<string, HTMLElement>();
  for (const el of all) {
    const g = radioGroup(el);
    if (g && (!stop.has(g) || (el as HTMLInputElement).checked)) stop.set(g, el);
  }
  return all.filter((el) => {
    const g = radioGroup(el);
    return !g || stop.get(g) === el;
  });
}

export function DialogFrame(props: {
  title: string;
  onClose: () => void;
  children: ReactNode;
  width?: number;
  /** Where the focus goes when the dialog closes, in place of where it was before (null: there). */
  returnFocus?: () => HTMLElement | null;
}) {
  const box = useRef<HTMLDivElement>(null);
  const close = useRef(props.onClose);
  close.current = props.onClose;
  const returnFocus = useRef(props.returnFocus);
  returnFocus.current = props.returnFocus;
  // Taken while rendering: the content's own effects, which run first, may already have
  // focused one of its fields.
  const [before] = useState(() => document.activeElement as HTMLElement | null);
  useEffect(() => {
    if (!box.current?.contains(document.activeElement)) {
      // A disabled control does not take the focus; then the dialog itself holds it.
      const first = focusables(box.current).find((el) => !el.classList.contains("mv-dialog-close"));
      (first ?? box.current)?.focus();
    }
    return () => (returnFocus.current?.() ?? before)?.focus?.();
  }, [before]);
  return (
    <div
      className="mv-backdrop"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) close.current();
      }}
    >
      <div
        ref={box}
        className="mv-dialog"
        role="dialog"
        aria-modal="true"
        aria-label={props.title}
        tabIndex={-1}
        style={{ width: props.width ?? 560 }}
        onBlur={(e) => {
          // Whatever way the focus leaves (a control that goes away, the browser's own tab
          // order), it comes back, unless it went into a menu or a dialog over this one.
          const to = e.relatedTarget as Element | null;
          if (to && (box.current?.contains(to) || to.closest("[role=dialog], [role=menu], [role=listbox]"))) return;
          setTimeout(() => {
            const el = box.current;
            const now = document.activeElement;
            if (!el?.isConnected || el.contains(now)) return;
            if (now && now !== document.body && now.closest("[role=dialog], [role=menu], [role=listbox]")) return;
            (focusables(el)[0] ?? el).focus();
          }, 0);
        }}
        onKeyDown={(e) => {
          if (e.key === "Escape") {
            e.stopPropagation();
            close.current();
          } else if (e.key === "Tab") {
            // Modal: Tab and Shift+Tab go round the dialog's own controls.
            const all = tabStops(box.current);
            if (all.length === 0) {
              e.preventDefault();
              return;
            }
            // Any button of a radio group stands at its group's stop.
            const group = radioGroup(document.activeElement);
            const i = all.findIndex((el) => el === document.activeElement || (group !== null && radioGroup(el) === group));
            const next = e.shiftKey ? (i <= 0 ? all.length - 1 : -1) : i < 0 || i === all.length - 1 ? 0 : -1;
            if (next >= 0) {
              e.preventDefault();
              all[next].focus();
            }
          }
        }}
      >
        <div className="mv-dialog-head">
          <h2>{props.title}</h2>
          <button type="button" className="mv-icon-btn mv-dialog-close" aria-label="Close" title="Close" onClick={() => close.current()}>
            <X size={16} aria-hidden />
          </button>
        </div>
        <div className="mv-dialog-body">{props.children}</div>
      </div>
    </div>
  );
}

/** The product glyph; this build carries no glyph image, so the tile with the initial stands in. */
export function ProductLogo({ size }: { size: number }) {
  return (
    <span className="mv-logo" aria-hidden="true" style={{ width: size, height: size, fontSize: size * 0.6 }}>
      M
    </span>
  );
}

interface BoundaryProps {
  label: string;
  resetKey?: unknown;
  children: ReactNode;
}
interface BoundaryState {
  error: unknown;
  key: unknown;
}

export class PaneErrorBoundary extends Component<BoundaryProps, BoundaryState> {
  state: BoundaryState = { error: null, key: this.props.resetKey };
  static getDerivedStateFromError(error: unknown) {
    return { error };
  }
  static getDerivedStateFromProps(props: BoundaryProps, state: BoundaryState) {
    return props.resetKey !== state.key ? { error: null, key: props.resetKey } : null;
  }
  componentDidCatch(error: unknown, _info: ErrorInfo) {
    console.warn(`[${this.props.label}]`, error);
  }
  render() {
    if (this.state.error == null) return this.props.children;
    const e = this.state.error;
    return (
      <div className="mv-pane-error" role="alert">
        <p>This {this.props.label} couldn’t be shown.</p>
        <p className="mv-muted">{e instanceof Error ? e.message : String(e)}</p>
      </div>
    );
  }
}

export function Splitter(props: { direction: "vertical" | "horizontal"; onDelta: (d: number) => void; onEnd?: () => void }) {
  const last = useRef<number | null>(null);
  const vertical = props.direction === "vertical";
  return (
    <div
      className={vertical ? "mv-splitter mv-splitter-v" : "mv-splitter mv-splitter-h"}
      role="separator"
      aria-orientation={vertical ? "vertical" : "horizontal"}
      onPointerDown={(e) => {
        e.currentTarget.setPointerCapture(e.pointerId);
        last.current = vertical ? e.clientX : e.clientY;
      }}
      onPointerMove={(e) => {
        if (last.current == null) return;
        const p = vertical ? e.clientX : e.clientY;
        const d = p - last.current;
        last.current = p;
        if (d) props.onDelta(d);
      }}
      onPointerUp={(e) => {
        if (last.current == null) return;
        last.current = null;
        e.currentTarget.releasePointerCapture(e.pointerId);
        props.onEnd?.();
      }}
    />
  );
}

export function ContextMenu() {
  const menu = useStore(menuState, (s) => s.menu);
  const ref = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    if (!menu) return;
    ref.current?.querySelector<HTMLElement>("[role=menuitem]:not(:disabled)")?.focus();
    const down = (e: MouseEvent) => {
      if (!ref.current?.contains(e.target as Node)) closeContextMenu();
    };
    const key = (e: KeyboardEvent) => {
      if (e.key === "Escape") closeContextMenu();
    };
    window.addEventListener("mousedown", down, true);
    window.addEventListener("keydown", key, true);
    window.addEventListener("blur", closeContextMenu);
    return () => {
      window.removeEventListener("mousedown", down, true);
      window.removeEventListener("keydown", key, true);
      window.removeEventListener("blur", closeContextMenu);
    };
  }, [menu]);
  if (!menu) return null;
  const move = (e: React.KeyboardEvent, dir: number) => {
    const items = [...(ref.current?.querySelectorAll<HTMLElement>("[role=menuitem]:not(:disabled)") ?? [])];
    const i = items.indexOf(document.activeElement as HTMLElement);
    items[(i + dir + items.length) % items.length]?.focus();
    e.preventDefault();
  };
  return (
    <div
      ref={ref}
      className="mv-menu"
      role="menu"
      style={{ left: menu.x, top: menu.y }}
      onContextMenu={(e) => e.preventDefault()}
      onKeyDown={(e) => {
        if (e.key === "ArrowDown") move(e, 1);
        else if (e.key === "ArrowUp") move(e, -1);
      }}
    >
      {menu.items.map((it, i) => (
        <div key={i}>
          {it.separatorBefore && i > 0 ? <div className="mv-menu-sep" role="separator" /> : null}
          <button
            type="button"
            role="menuitem"
            className={it.danger ? "mv-menu-item mv-danger" : "mv-menu-item"}
            disabled={it.disabled}
            onClick={() => {
              closeContextMenu();
              it.onClick();
            }}
          >
            {it.label}
          </button>
        </div>
      ))}
    </div>
  );
}

export function ToastView() {
  const toast = useStore(uiState, (s) => s.toast);
  return (
    <div className="mv-toast-host" aria-live="polite">
      {toast ? (
        <div key={toast.seq} className={toast.kind === "error" ? "mv-toast mv-toast-error" : "mv-toast"}>
          {toast.text}
        </div>
      ) : null}
    </div>
  );
}
