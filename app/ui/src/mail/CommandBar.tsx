// The mail command bar over the message list, and the message row's context menu.
import "./mail.css";
import { Fragment, useEffect, useLayoutEffect, useRef, useState, type ComponentType } from "react";
import {
  Archive,
  Ban,
  ChevronDown,
  Flag,
  FolderInput,
  Forward,
  ListFilter,
  Mail,
  MailOpen,
  MoreHorizontal,
  PanelBottom,
  PanelRight,
  PanelRightClose,
  Printer,
  Reply,
  ReplyAll,
  SquarePen,
  Trash2,
} from "lucide-react";
import type { MessageSummary } from "../backend/types";
import { openContextMenu } from "../main/actions";
import { useStore } from "../main/store";
import { accountsState, settingsState, type MenuItem } from "../main/stores";
import { readerState } from "../reader/reader";
import { readerSlots } from "../reader/slots";
import { openMessageWindow } from "../reader/messageWindow";
import {
  archiveSelection,
  cycleReadingPane,
  deleteSelection,
  firstInJunk,
  junkSelection,
  newMessage,
  openMoveDialog,
  openRulesForSelection,
  printSelection,
  replyToSelection,
  sameMessage,
  toggleFlagSelection,
  toggleReadSelection,
} from "./mailActions";
import { selectionState } from "./selection";

type IconType = ComponentType<{ size?: number; "aria-hidden"?: boolean; className?: string }>;

export const WIDE_LABELS_PX = 1600;

function useWide(min: number): boolean {
  const [wide, setWide] = useState(() => window.innerWidth >= min);
  useEffect(() => {
    const on = () => setWide(window.innerWidth >= min);
    window.addEventListener("resize", on);
    return () => window.removeEventListener("resize", on);
  }, [min]);
  return wide;
}

export function BarButton(props: {
  label: string;
  Icon: IconType;
  onClick: () => void;
  disabled?: boolean;
  showLabel?: boolean;
  primary?: boolean;
  active?: boolean;
  caret?: boolean;
  className?: string;
}) {
  const { label, Icon, showLabel = true } = props;
  const cls = ["mv-cmd", props.primary ? "mv-cmd-primary" : "", props.active ? "mv-cmd-active" : "", props.className ?? ""].filter(Boolean).join(" ");
  return (
    <button type="button" className={cls} title={label} aria-label={label} disabled={props.disabled} aria-pressed={props.active} onClick={props.onClick}>
      <Icon size={16} aria-hidden className="mv-cmd-icon" />
      {showLabel ? <span className="mv-cmd-label">{label}</span> : null}
      {props.caret ? <ChevronDown size={12} aria-hidden /> : null}
    </button>
  );
}

export const Divider = () => <span className="mv-cmd-divider" role="separator" aria-orientation="vertical" />;

const PANE_ICON: Record<string, IconType> = { right: PanelRight, bottom: PanelBottom, off: PanelRightClose };

export function CommandBar() {
  const rows = useStore(selectionState, (s) => s.selRows);
  const pane = useStore(settingsState, (s) => s.settings?.reading_pane ?? "right");
  const loaded = useStore(readerState, (s) => s.msg?.summary ?? null);
  const canPrint = useStore(readerSlots, (s) => s.print !== null);
  // Folder changes can move the first row into or out of a junk folder.
  useStore(accountsState, (s) => s.folders);
  const wide = useWide(WIDE_LABELS_PX);
  const list = [...rows.values()];
  const n = list.length;
  const none = n === 0;
  const one = n === 1;
  const inJunk = firstInJunk(list);
  const allRead = n > 0 && list.every((r) => r.read);
  const allFlagged = n > 0 && list.every((r) => r.flagged);
  const printOk = one && canPrint && loaded !== null && sameMessage(loaded, list[0]);
  const items: BarItem[] = [
    { key: "delete", label: "Delete", Icon: Trash2, disabled: none, onClick: () => void deleteSelection() },
    { key: "archive", label: "Archive", Icon: Archive, disabled: none, onClick: archiveSelection },
    { key: "move", label: "Move to", Icon: FolderInput, caret: true, disabled: none, onClick: openMoveDialog },
    { key: "junk", label: inJunk ? "Not junk" : "Junk", Icon: Ban, disabled: none, showLabel: wide, onClick: () => void junkSelection(!inJunk) },
    { key: "reply", label: "Reply", Icon: Reply, disabled: !one, divider: true, onClick: () => replyToSelection("reply") },
    { key: "replyall", label: "Reply all", Icon: ReplyAll, disabled: !one, onClick: () => replyToSelection("reply_all") },
    { key: "forward", label: "Forward", Icon: Forward, disabled: !one, onClick: () => replyToSelection("forward") },
    { key: "read", label: allRead ? "Mark unread" : "Mark read", Icon: allRead ? Mail : MailOpen, disabled: none, divider: true, onClick: () => toggleReadSelection() },
    { key: "flag", label: allFlagged ? "Unflag" : "Flag", Icon: Flag, disabled: none, active: allFlagged, className: allFlagged ? "mv-cmd-flagged" : undefined, onClick: toggleFlagSelection },
    { key: "print", label: "Print", Icon: Printer, disabled: !printOk, divider: true, onClick: printSelection },
    { key: "rules", label: "Rules…", Icon: ListFilter, showLabel: wide, onClick: openRulesForSelection },
  ];
  return <OverflowBar items={items} pane={pane} />;
}

interface BarItem {
  key: string;
  label: string;
  Icon: IconType;
  onClick: () => void;
  disabled?: boolean;
  showLabel?: boolean;
  caret?: boolean;
  active?: boolean;
  className?: string;
  /** A group divider stands before it. */
  divider?: boolean;
}

const DIVIDER_PX = 11;

/**
 * The bar itself: "New mail", then as many commands as the width allows, an overflow menu
 * ("More commands") with the rest, and the reading-pane switch at the right end. Each command's
 * width is measured while it is shown and remembered for when it is not.
 */
function OverflowBar({ items, pane }: { items: BarItem[]; pane: string }) {
  const bar = useRef<HTMLDivElement>(null);
  const widths = useRef(new Map<string, number>());
  const [fit, setFit] = useState(items.length);
  const [barWidth, setBarWidth] = useState(0);
  useLayoutEffect(() => {
    const el = bar.current;
    if (!el) return;
    const ro = new ResizeObserver(() => setBarWidth(el.clientWidth));
    ro.observe(el);
    setBarWidth(el.clientWidth);
    return () => ro.disconnect();
  }, []);
  const labels = items.map((it) => `${it.label}:${it.showLabel !== false}`).join("|");
  useLayoutEffect(() => {
    const el = bar.current;
    if (!el) return;
    for (const b of el.querySelectorAll<HTMLElement>("[data-cmd]")) widths.current.set(b.dataset.cmd!, b.getBoundingClientRect().width + 2);
    const part = (sel: string) => el.querySelector<HTMLElement>(sel)?.getBoundingClientRect().width ?? 0;
    const style = getComputedStyle(el);
    const fixed = parseFloat(style.paddingLeft) + parseFloat(style.paddingRight) + part(".mv-cmd-primary") + 8 + part("[data-cmd-pane]") + 2;
    const room = (withMore: boolean) => el.clientWidth - fixed - (withMore ? 34 : 0);
    const need = (n: number) => items.slice(0, n).reduce((w, it) => w + (widths.current.get(it.key) ?? 40) + (it.divider ? DIVIDER_PX : 0), 0);
    let n = items.length;
    if (need(n) > room(false)) {
      n = 0;
      while (n < items.length && need(n + 1) <= room(true)) n++;
    }
    if (n !== fit) setFit(n);
  }, [barWidth, labels, fit, items]);
  const shown = items.slice(0, fit);
  const rest = items.slice(fit);
  return (
    <div ref={bar} className="mv-command-bar" role="toolbar" aria-label="Mail commands">
      <BarButton label="New mail" Icon={SquarePen} primary onClick={newMessage} />
      {shown.map(({ key, divider, ...button }) => (
        <Fragment key={key}>
          {divider ? <Divider /> : null}
          <span className="mv-cmd-slot" data-cmd={key}>
            <BarButton {...button} />
          </span>
        </Fragment>
      ))}
      {rest.length ? (
        <button
          type="button"
          className="mv-cmd"
          title="More commands"
          aria-label="More commands"
          aria-haspopup="menu"
          onClick={(e) => {
            const r = e.currentTarget.getBoundingClientRect();
            openContextMenu(
              { preventDefault: () => e.preventDefault(), clientX: r.left, clientY: r.bottom },
              rest.map((it, i) => ({ label: it.label, onClick: it.onClick, disabled: it.disabled, separatorBefore: i > 0 && it.divider })),
            );
          }}
        >
          <MoreHorizontal size={16} aria-hidden className="mv-cmd-icon" />
        </button>
      ) : null}
      <span className="mv-spacer" />
      <span className="mv-cmd-slot" data-cmd-pane="">
        <BarButton label={`Reading pane: ${pane}`} Icon={PANE_ICON[pane] ?? PanelRight} showLabel={false} onClick={cycleReadingPane} />
      </span>
    </div>
  );
}

/** The items of a message row's context menu; `rows` is the selection, or the clicked row. */
export function rowMenuItems(clicked: MessageSummary, rows: readonly MessageSummary[]): MenuItem[] {
  const items: MenuItem[] = [{ label: "Open in new window", onClick: () => void openMessageWindow(clicked) }];
  if (selectionState.get().selRows.size <= 1) {
    items.push(
      { label: "Reply", separatorBefore: true, onClick: () => replyToSelection("reply") },
      { label: "Reply all", onClick: () => replyToSelection("reply_all") },
      { label: "Forward", onClick: () => replyToSelection("forward") },
    );
  }
  const allRead = rows.length > 0 && rows.every((r) => r.read);
  const allFlagged = rows.length > 0 && rows.every((r) => r.flagged);
  items.push(
    { label: allRead ? "Mark as unread" : "Mark as read", separatorBefore: true, onClick: () => toggleReadSelection() },
    { label: allFlagged ? "Unflag" : "Flag", onClick: toggleFlagSelection },
    { label: "Move to…", onClick: openMoveDialog },
    { label: "Delete", danger: true, separatorBefore: true, onClick: () => void deleteSelection() },
  );
  return items;
}

export function openRowMenu(e: MouseEvent, rows: MessageSummary[]): void {
  const at = (e.target as Element | null)?.closest?.("[data-index]")?.getAttribute("data-index");
  const clicked = (at != null ? selectionState.get().source?.get(Number(at)) : undefined) ?? rows[0];
  if (!clicked) return;
  openContextMenu(e, rowMenuItems(clicked, rows));
}
