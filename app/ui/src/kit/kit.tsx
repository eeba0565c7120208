// The PIM control kit shared by the calendar, people and meeting views.
import {
  createContext,
  useContext,
  useEffect,
  useId,
  useRef,
  useState,
  type ReactNode,
  type SVGProps,
} from "react";
import { createPortal } from "react-dom";
import {
  AlertTriangle,
  ArrowLeftRight,
  Bell,
  Bold,
  Building2,
  Cake,
  Calendar,
  CalendarDays,
  Check,
  ChevronDown,
  ChevronLeft,
  ChevronRight,
  Clock,
  CloudOff,
  Download,
  Ellipsis,
  Globe,
  HelpCircle,
  Home,
  Italic,
  Link,
  List,
  Lock,
  Mail,
  MapPin,
  Pencil,
  Phone,
  Plus,
  Printer,
  Repeat,
  Search,
  Send,
  StickyNote,
  Trash2,
  Underline,
  Upload,
  User,
  Users,
  X,
  type LucideIcon,
} from "lucide-react";
import { createToastList, type KitToast } from "./toasts";
import "./kit.css";

export function cx(...names: (string | false | null | undefined)[]): string {
  return names.filter(Boolean).join(" ");
}

const ICONS = {
  calendar: Calendar,
  people: Users,
  left: ChevronLeft,
  right: ChevronRight,
  down: ChevronDown,
  plus: Plus,
  print: Printer,
  import: Download,
  export: Upload,
  send: Send,
  mail: Mail,
  x: X,
  trash: Trash2,
  search: Search,
  check: Check,
  question: HelpCircle,
  clock: Clock,
  location: MapPin,
  repeat: Repeat,
  bell: Bell,
  globe: Globe,
  edit: Pencil,
  more: Ellipsis,
  warn: AlertTriangle,
  offline: CloudOff,
  phone: Phone,
  building: Building2,
  home: Home,
  cake: Cake,
  link: Link,
  note: StickyNote,
  user: User,
  sync: ArrowLeftRight,
  agenda: CalendarDays,
  lock: Lock,
  bold: Bold,
  italic: Italic,
  underline: Underline,
  list: List,
} satisfies Record<string, LucideIcon>;

export type IconName = keyof typeof ICONS;
export const ICON_NAMES = Object.keys(ICONS) as IconName[];

export function Icon({ name, size = 16, ...rest }: { name: IconName; size?: number } & SVGProps<SVGSVGElement>) {
  const I = ICONS[name];
  return <I size={size} strokeWidth={1.6} aria-hidden="true" {...(rest as object)} />;
}

export type ButtonKind = "default" | "primary" | "subtle" | "danger";

export function Button(props: {
  kind?: ButtonKind;
  icon?: IconName;
  onClick?: () => void;
  disabled?: boolean;
  /** Work started by the button is under way. */
  busy?: boolean;
  children?: ReactNode;
  type?: "button" | "submit";
  autoFocus?: boolean;
  title?: string;
}) {
  return (
    <button
      type={props.type ?? "button"}
      className={cx("pk-btn", `pk-btn-${props.kind ?? "default"}`)}
      onClick={props.onClick}
      disabled={props.disabled}
      aria-busy={props.busy || undefined}
      title={props.title}
      data-autofocus={props.autoFocus || undefined}
    >
      {props.icon ? <Icon name={props.icon} /> : null}
      {props.children}
    </button>
  );
}

export function IconButton(props: { icon: IconName; label: string; size?: number; onClick?: () => void; disabled?: boolean; className?: string }) {
  return (
    <button
      type="button"
      className={cx("pk-icon-btn", props.className)}
      aria-label={props.label}
      title={props.label}
      onClick={props.onClick}
      disabled={props.disabled}
    >
      <Icon name={props.icon} size={props.size ?? 16} />
    </button>
  );
}

// Dialogs --------------------------------------------------------------------------------------

const dialogStack: number[] = [];
let dialogSeq = 0;

export function Dialog(props: { title: string; onClose: () => void; children: ReactNode; footer?: ReactNode; width?: number }) {
  const titleId = useId();
  const box = useRef<HTMLDivElement>(null);
  const close = useRef(props.onClose);
  close.current = props.onClose;
  useEffect(() => {
    const id = ++dialogSeq;
    dialogStack.push(id);
    const before = document.activeElement as HTMLElement | null;
    const el = box.current;
    const first =
      el?.querySelector<HTMLElement>("[data-autofocus], [autofocus]") ??
      el?.querySelector<HTMLElement>("input, select, textarea, button:not(.pk-dialog-close)");
    first?.focus();
    // Caught before other handlers: only the topmost dialog closes, and the key goes no further.
    const key = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || dialogStack[dialogStack.length - 1] !== id) return;
      e.stopPropagation();
      e.preventDefault();
      close.current();
    };
    window.addEventListener("keydown", key, true);
    return () => {
      window.removeEventListener("keydown", key, true);
      const i = dialogStack.indexOf(id);
      if (i >= 0) dialogStack.splice(i, 1);
      before?.focus?.();
    };
  }, []);
  return createPortal(
    <div
      className="pk-backdrop"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) close.current();
      }}
    >
      <div ref={box} className="pk-dialog" role="dialog" aria-modal="true" aria-labelledby={titleId} style={{ width: props.width ?? 520 }}>
        <div className="pk-dialog-head">
          <h2 id={titleId}>{props.title}</h2>
          <IconButton icon="x" label="Close" className="pk-dialog-close" onClick={() => close.current()} />
        </div>
        <div className="pk-dialog-body">{props.children}</div>
        {props.footer ? <div className="pk-dialog-foot">{props.footer}</div> : null}
      </div>
    </div>,
    document.body,
  );
}

// Menu button ----------------------------------------------------------------------------------

export interface KitMenuItem {
  label: string;
  onSelect: () => void;
  icon?: IconName;
  danger?: boolean;
  disabled?: boolean;
}

/** `name` is the accessible name (and tooltip) of a button that shows only an icon. */
export function MenuButton(props: { label?: string; name?: string; children?: ReactNode; icon?: IconName; items: KitMenuItem[]; kind?: ButtonKind }) {
  const [open, setOpen] = useState(false);
  const wrap = useRef<HTMLSpanElement>(null);
  useEffect(() => {
    if (!open) return;
    const down = (e: MouseEvent) => {
      if (!wrap.current?.contains(e.target as Node)) setOpen(false);
    };
    const key = (e: KeyboardEvent) => {
      if (e.key === "Escape") setOpen(false);
    };
    window.addEventListener("mousedown", down, true);
    window.addEventListener("keydown", key);
    return () => {
      window.removeEventListener("mousedown", down, true);
      window.removeEventListener("keydown", key);
    };
  }, [open]);
  return (
    <span className="pk-menu-wrap" ref={wrap}>
      <button
        type="button"
        className={cx("pk-btn", `pk-btn-${props.kind ?? "subtle"}`)}
        aria-haspopup="menu"
        aria-expanded={open}
        aria-label={props.name}
        title={props.name}
        onClick={() => setOpen((o) => !o)}
      >
        {props.icon ? <Icon name={props.icon} /> : null}
        {props.children ?? props.label}
      </button>
      {open ? (
        <div className="pk-menu" role="menu">
          {props.items.map((it, i) => (
            <button
              key={i}
              type="button"
              role="menuitem"
              className={cx("pk-menu-item", it.danger && "pk-danger")}
              disabled={it.disabled}
              aria-disabled={it.disabled || undefined}
              onClick={() => {
                if (it.disabled) return;
                setOpen(false);
                it.onSelect();
              }}
            >
              {it.icon ? <Icon name={it.icon} /> : <span className="pk-icon-space" />}
              {it.label}
            </button>
          ))}
        </div>
      ) : null}
    </span>
  );
}

// Toasts ---------------------------------------------------------------------------------------

type ShowToast = (t: { text: string; kind?: string; action?: KitToast["action"] }) => void;
const ToastContext = createContext<ShowToast>(() => undefined);

export function ToastProvider({ children }: { children: ReactNode }) {
  const [toasts, setToasts] = useState<KitToast[]>([]);
  const list = useRef<ReturnType<typeof createToastList> | null>(null);
  if (!list.current) list.current = createToastList(setToasts);
  useEffect(() => () => list.current?.dispose(), []);
  const show = useRef<ShowToast>((t) => void list.current!.show({ text: t.text, kind: t.kind ?? "info", action: t.action })).current;
  return (
    <ToastContext.Provider value={show}>
      {children}
      <div className="pk-toasts">
        {toasts.map((t) => (
          <div
            key={t.id}
            className={cx("pk-toast", t.kind === "error" && "pk-toast-error")}
            role={t.kind === "error" ? "alert" : "status"}
            aria-live={t.kind === "error" ? "assertive" : "polite"}
          >
            {t.kind === "error" ? <Icon name="warn" className="pk-danger" /> : null}
            <span>{t.text}</span>
            {t.action ? (
              <button
                type="button"
                className="pk-toast-action"
                onClick={() => {
                  t.action!.run();
                  list.current?.remove(t.id);
                }}
              >
                {t.action.label}
              </button>
            ) : null}
          </div>
        ))}
      </div>
    </ToastContext.Provider>
  );
}

export function useToast(): ShowToast {
  return useContext(ToastContext);
}

// Fields ---------------------------------------------------------------------------------------

export function Field({ label, children }: { label: string; children: ReactNode }) {
  return (
    <label className="pk-field">
      <span className="pk-field-label">{label}</span>
      {children}
    </label>
  );
}

/** The class of the kit's text inputs and selects. */
export const inputClass = "pk-input";

export function Segmented<T extends string>(props: { value: T; options: { value: T; label: string }[]; onChange: (v: T) => void; label: string }) {
  const name = useId();
  return (
    <div className="pk-segmented" role="radiogroup" aria-label={props.label}>
      {props.options.map((o) => (
        <label key={o.value} className={cx("pk-seg", o.value === props.value && "pk-seg-on")}>
          <input type="radio" name={name} value={o.value} checked={o.value === props.value} onChange={() => props.onChange(o.value)} />
          {o.label}
        </label>
      ))}
    </div>
  );
}
