// The folder pane: unified views, each account's folder tree and Local Folders.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent, type MouseEvent, type ReactNode } from "react";
import {
  AlertTriangle,
  Archive,
  ArrowUpFromLine,
  Ban,
  ChevronDown,
  ChevronRight,
  CloudOff,
  FileText,
  Flag,
  Folder as FolderIcon,
  HardDrive,
  Inbox,
  Laptop,
  Loader,
  Mail,
  Send,
  Trash2,
  type LucideIcon,
} from "lucide-react";
import { getBackend } from "../backend/holder";
import { folderLoc } from "../backend/folderLoc";
import type { Account, Folder, UnifiedView } from "../backend/types";
import { openContextMenu, openSettings } from "./actions";
import { useStore, shallow } from "./store";
import { accountsState, listTarget, orderedAccounts, settingsState, uiPrefs, uiState, type ListTarget, type MenuItem } from "./stores";
import { openRulesDialog } from "./rulesHost";
import { DamagedStoreNotice } from "./DamagedStoreNotice";
import { selectTarget } from "../mail/selection";
import { justDragged, startDrag } from "../mail/drag";
import {
  folderCount,
  folderIcon,
  folderNodeId,
  linkFolders,
  readCollapsed,
  sortSiblings,
  writeCollapsed,
  type FolderIconName,
  type FolderNode,
} from "./tree";
import { focusOrder, renderBand, shownNode, windowPlan, type PaneLayout, type PlanItem, type WindowNode } from "./treeWindow";
import { formatCount } from "./numbers";
import { accountNotice } from "../settings/model";

const ICONS: Record<FolderIconName, LucideIcon> = {
  "hard-drive": HardDrive,
  laptop: Laptop,
  inbox: Inbox,
  "file-text": FileText,
  send: Send,
  trash: Trash2,
  ban: Ban,
  "arrow-up-from-line": ArrowUpFromLine,
  archive: Archive,
  folder: FolderIcon,
};


export { selectTarget };

function isMenuKey(e: KeyboardEvent): boolean {
  return e.key === "ContextMenu" || (e.key === "F10" && e.shiftKey);
}

let paintMarked = false;

// Row heights in px; they follow the row rules of main.css (a section header has a 6 px margin
// above it, and the "On this computer" label a fixed height).
const SECTION_GAP = 6;
const LABEL_HEIGHT = 24;
// Rendered beyond the visible part on either side, and the step the rendered band moves by.
const OVERSCAN_PX = 120;
const BAND_STEP_PX = 60;

export function treeRowHeight(density: string | undefined): number {
  return density === "compact" ? 26 : 30;
}

type SectionKind = "fav" | "account" | "local";

/** Rows that are not folders: sections, unified entries and the "On this computer" label. */
class FixedRow implements WindowNode {
  span: number;
  up: WindowNode | null = null;
  constructor(
    readonly kind: "section" | "unified" | "label",
    readonly key: string,
    readonly height: number,
    readonly open: boolean,
    readonly children: readonly WindowNode[],
    readonly extra: { section?: SectionKind; account?: Account; view?: UnifiedView; label?: string; Icon?: LucideIcon } = {},
  ) {
    this.span = height + (open ? children.reduce((h, c) => h + c.span, 0) : 0);
    for (const c of children) (c as FolderRow | FixedRow).up = this;
  }
  get focusable(): boolean {
    return this.kind !== "label";
  }
  get hasChildren(): boolean {
    return this.children.length > 0;
  }
}

interface PaneContext {
  rowH: number;
  collapsed: ReadonlySet<string>;
  /** Shown rows of each folder node with its shown descendants. */
  rows: Map<FolderNode, number>;
}

/** A folder row; its children are made, in sibling order, when they are first walked. */
class FolderRow implements WindowNode {
  readonly kind = "folder";
  readonly focusable = true;
  readonly key: string;
  readonly height: number;
  readonly span: number;
  readonly open: boolean;
  private made: FolderRow[] | null = null;
  constructor(
    readonly node: FolderNode,
    readonly account: Account | null,
    readonly level: number,
    public up: WindowNode | null,
    private readonly ctx: PaneContext,
  ) {
    this.key = folderNodeId(node.folder.account_id, node.folder.id);
    this.height = ctx.rowH;
    this.open = !ctx.collapsed.has(this.key);
    this.span = ctx.rowH * (ctx.rows.get(node) ?? 1);
  }
  get folder(): Folder {
    return this.node.folder;
  }
  get hasChildren(): boolean {
    return this.node.children.length > 0;
  }
  get children(): FolderRow[] {
    this.made ??= sortSiblings(this.node.children).map((c) => new FolderRow(c, this.account, this.level + 1, this, this.ctx));
    return this.made;
  }
}

type PaneNode = FixedRow | FolderRow;

// The linked trees of a folder list, kept while the list is the same array; their sibling lists
// are sorted in place the first time they are shown, and stay sorted.
interface Linked {
  roots: FolderNode[];
  byId: Map<number, FolderNode>;
}
const treeCache = new WeakMap<readonly Folder[], { server: Linked; local: Linked }>();
function paneTrees(list: readonly Folder[], whole: boolean): { server: Linked; local: Linked } {
  let t = treeCache.get(list);
  if (!t) {
    const none = { roots: [], byId: new Map() };
    t = whole ? { server: none, local: linkFolders(list) } : { server: linkFolders(list.filter((f) => !f.local)), local: linkFolders(list.filter((f) => f.local)) };
    treeCache.set(list, t);
  }
  return t;
}

const UNIFIED: { view: UnifiedView; label: string; Icon: LucideIcon }[] = [
  { view: "all_inboxes", label: "All Inboxes", Icon: Inbox },
  { view: "flagged", label: "Flagged", Icon: Flag },
  { view: "unread", label: "Unread", Icon: Mail },
];

export const unifiedNodeId = (view: UnifiedView) => `u:${view}`;

/** The pane's rows as one tree: sections, unified entries, folders and labels. */
function buildPane(
  accounts: readonly Account[],
  folders: Record<number, Folder[]>,
  favorites: boolean,
  collapsed: ReadonlySet<string>,
  rowH: number,
): PaneLayout {
  const ctx: PaneContext = { rowH, collapsed, rows: new Map() };
  const count = (n: FolderNode): number => {
    let rows = 1;
    if (n.children.length && !collapsed.has(folderNodeId(n.folder.account_id, n.folder.id))) for (const c of n.children) rows += count(c);
    ctx.rows.set(n, rows);
    return rows;
  };
  const rootRows = (t: Linked, account: Account | null) =>
    sortSiblings(t.roots).map((n) => {
      count(n);
      return new FolderRow(n, account, 1, null, ctx);
    });
  const sections: FixedRow[] = [];
  // Where each account's (or Local Folders', under 0) folder trees hang, for finding a row by key.
  const hangs = new Map<number, { section: FixedRow; trees: Linked[] }>();
  const section = (key: string, kind: SectionKind, body: readonly WindowNode[], account?: Account) => {
    const s = new FixedRow("section", key, rowH + SECTION_GAP, !collapsed.has(key), body, { section: kind, account });
    sections.push(s);
    return s;
  };
  if (favorites) {
    section(
      "__fav",
      "fav",
      UNIFIED.map((u) => new FixedRow("unified", unifiedNodeId(u.view), rowH, false, [], u)),
    );
  }
  for (const a of accounts) {
    const { server, local } = paneTrees(folders[a.id] ?? [], false);
    const body: WindowNode[] = rootRows(server, a);
    if (local.roots.length > 0) body.push(new FixedRow("label", `label:${a.id}`, LABEL_HEIGHT, false, []), ...rootRows(local, a));
    hangs.set(a.id, { section: section(`acct:${a.id}`, "account", body, a), trees: [server, local] });
  }
  const localFolders = folders[0] ?? [];
  if (localFolders.length > 0) {
    const { local } = paneTrees(localFolders, true);
    hangs.set(0, { section: section("local", "local", rootRows(local, null)), trees: [local] });
  }
  const fixed = new Map<string, WindowNode>();
  for (const s of sections) {
    fixed.set(s.key, s);
    if (s.extra.section === "fav") for (const c of s.children) fixed.set(c.key, c);
  }
  return {
    roots: sections,
    resolve(key) {
      const m = /^f:(\d+):(\d+)$/.exec(key);
      if (!m) return fixed.get(key);
      const hang = hangs.get(Number(m[1]));
      const node = hang?.trees.map((t) => t.byId.get(Number(m[2]))).find((n) => n);
      if (!hang || !node) return undefined;
      const path: FolderNode[] = [];
      for (let n: FolderNode | null = node; n; n = n.parent) path.unshift(n);
      let found: WindowNode = hang.section;
      for (const step of path) {
        const next = found.children.find((r) => r instanceof FolderRow && r.node === step);
        if (!next) return undefined;
        found = next;
      }
      return found;
    },
  };
}

export function FolderPane() {
  const { list, folders, status } = useStore(accountsState, (s) => ({ list: s.list, folders: s.folders, status: s.status }), shallow);
  const unified = useStore(uiPrefs, (s) => s.unified_views);
  const target = useStore(listTarget, (s) => s.target);
  const rowH = treeRowHeight(useStore(settingsState, (s) => s.settings?.density));
  const [collapsed, setCollapsed] = useState(readCollapsed);
  const [focusKey, setFocusKey] = useState<string | null>(null);
  const [band, setBand] = useState<[number, number]>(() => renderBand(0, window.innerHeight, OVERSCAN_PX, BAND_STEP_PX));
  const treeRef = useRef<HTMLUListElement>(null);
  const pendingFocus = useRef<string | null>(null);

  const toggle = (id: string) =>
    setCollapsed((cur) => {
      const next = new Set(cur);
      if (!next.delete(id)) next.add(id);
      writeCollapsed(next);
      return next;
    });

  const accounts = useMemo(() => orderedAccounts(list), [list]);
  const layout = useMemo(
    () => buildPane(accounts, folders, unified && accounts.length > 1, collapsed, rowH),
    [accounts, folders, unified, collapsed, rowH],
  );

  // The part of the tree that shows: the tree's box clipped by its scroll region and the window.
  // It is measured when the tree or the pane changes size and on every scroll, never inside a
  // render, so that no layout is forced. The pane is the scroll region.
  const region = useRef<HTMLElement>(null);
  const measure = useCallback(() => {
    const tree = treeRef.current;
    if (!tree) return;
    const clip = region.current?.getBoundingClientRect();
    const r = tree.getBoundingClientRect();
    const top = Math.max(clip?.top ?? 0, 0) - r.top;
    const bottom = Math.min(clip?.bottom ?? window.innerHeight, window.innerHeight) - r.top;
    const next = renderBand(top, bottom, OVERSCAN_PX, BAND_STEP_PX);
    setBand((cur) => (cur[0] === next[0] && cur[1] === next[1] ? cur : next));
  }, []);
  useLayoutEffect(() => {
    const key = pendingFocus.current;
    if (key) {
      pendingFocus.current = null;
      rowElement(treeRef.current, key)?.focus();
    }
  });
  useEffect(() => {
    const tree = treeRef.current;
    document.addEventListener("scroll", measure, { capture: true, passive: true });
    window.addEventListener("resize", measure);
    const ro = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(measure);
    if (tree) ro?.observe(tree);
    if (region.current) ro?.observe(region.current);
    return () => {
      document.removeEventListener("scroll", measure, { capture: true });
      window.removeEventListener("resize", measure);
      ro?.disconnect();
    };
  }, [measure]);

  const hasTree = Object.keys(folders).length > 0;
  useEffect(() => {
    // The start-up measurement: the frame after the first tree is committed.
    if (!hasTree || paintMarked) return;
    paintMarked = true;
    requestAnimationFrame(() => performance.mark("morvane:folders-painted"));
  }, [hasTree]);

  const selectedKey =
    target == null ? null : target.kind === "unified" ? unifiedNodeId(target.view) : folderNodeId(target.account_id, target.folder_id);
  const tabKey = shownNode(layout, focusKey)?.key ?? shownNode(layout, selectedKey)?.key ?? null;
  const plan = windowPlan(layout, band[0], band[1], [focusKey, selectedKey]);

  /** Moves the focus to the next or previous shown row, rendering it first when it is not. */
  const moveFocus = (from: string, dir: 1 | -1) => {
    const order = focusOrder(layout);
    const next = order[order.findIndex((n) => n.key === from) + dir];
    if (!next) return;
    const el = rowElement(treeRef.current, next.key);
    if (el) el.focus();
    else {
      pendingFocus.current = next.key;
      setFocusKey(next.key);
    }
  };

  const rowKeys = (
    e: KeyboardEvent<HTMLElement>,
    key: string,
    opts: { open?: () => void; toggle?: () => void; expanded?: boolean; menu?: (e: KeyboardEvent<HTMLElement>) => void },
  ) => {
    if (e.target !== e.currentTarget) return;
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      moveFocus(key, e.key === "ArrowDown" ? 1 : -1);
    } else if (e.key === "ArrowRight" && opts.toggle && opts.expanded === false) {
      e.preventDefault();
      opts.toggle();
    } else if (e.key === "ArrowLeft" && opts.toggle && opts.expanded === true) {
      e.preventDefault();
      opts.toggle();
    } else if (e.key === "Enter" || e.key === " ") {
      e.preventDefault();
      (opts.open ?? opts.toggle)?.();
    } else if (isMenuKey(e) && opts.menu) {
      e.preventDefault();
      opts.menu(e);
    }
  };

  const folderMenu = (e: MouseEvent | KeyboardEvent, f: Folder, account: Account | null) => {
    const items: MenuItem[] = [];
    if (account) {
      items.push(
        { label: "Run rules now…", onClick: () => openRulesDialog({ kind: "rules", accountId: account.id, view: "run" }) },
        { label: "Rules…", onClick: () => openRulesDialog({ kind: "rules", accountId: account.id }) },
        { label: "Rules activity log…", onClick: () => openRulesDialog({ kind: "rules", accountId: account.id, view: "audit" }) },
      );
    }
    const label = account ? `${account.email} · On this computer` : "Local Folders";
    items.push({
      label: "New local folder…",
      separatorBefore: items.length > 0,
      onClick: () => openRulesDialog({ kind: "local-new", accountId: account?.id ?? null, label }),
    });
    if (f.local) {
      const loc = folderLoc(folders[f.account_id] ?? [], f.account_id, f.id);
      items.push(
        {
          label: "Rename…",
          onClick: () => openRulesDialog({ kind: "local-new", accountId: account?.id ?? null, label: account?.email ?? "Local Folders", rename: loc }),
        },
        { label: "Delete folder…", danger: true, onClick: () => openRulesDialog({ kind: "local-delete", loc }) },
      );
    }
    openContextMenu(asPointer(e), items);
  };

  const accountMenu = (e: MouseEvent | KeyboardEvent, a: Account) =>
    openContextMenu(asPointer(e), [
      { label: "Sync now", onClick: () => void getBackend().sync_now(a.id).catch(() => undefined) },
      { label: "Rules…", separatorBefore: true, onClick: () => openRulesDialog({ kind: "rules", accountId: a.id }) },
      { label: "Run rules now…", onClick: () => openRulesDialog({ kind: "rules", accountId: a.id, view: "run" }) },
      { label: "Rules activity log…", onClick: () => openRulesDialog({ kind: "rules", accountId: a.id, view: "audit" }) },
      {
        label: "New folder on this computer…",
        separatorBefore: true,
        onClick: () => openRulesDialog({ kind: "local-new", accountId: a.id, label: `${a.email} · On this computer` }),
      },
    ]);

  const localMenu = (e: MouseEvent | KeyboardEvent) =>
    openContextMenu(asPointer(e), [
      { label: "New folder…", onClick: () => openRulesDialog({ kind: "local-new", accountId: null, label: "Local Folders" }) },
    ]);

  const renderItems = (items: PlanItem[]): ReactNode[] =>
    items.map((it, i) => ("gap" in it ? <li key={`gap:${i}`} role="none" aria-hidden className="mv-tree-gap" style={{ height: it.gap }} /> : renderNode(it.node as PaneNode, it.children, it.pos, it.setSize)));

  const renderNode = (n: PaneNode, children: PlanItem[] | null, pos: number, setSize: number): ReactNode => {
    const set = { "aria-posinset": pos, "aria-setsize": setSize };
    if (n instanceof FolderRow) return folderRow(n, children, set);
    if (n.kind === "section") return renderSection(n, children, set);
    if (n.kind === "unified") return unifiedRow(n, set);
      return (
        <li key={n.key} role="none" className="mv-local-label">
          <Laptop size={14} aria-hidden /> On this computer
        </li>
      );
  };

  const folderRow = (n: FolderRow, children: PlanItem[] | null, set: SetProps): ReactNode => {
    const { folder: f, account, level } = n;
    const id = n.key;
    const hasKids = n.hasChildren;
    const open = n.open;
    const t: ListTarget = { kind: "folder", account_id: f.account_id, folder_id: f.id };
    const selected = id === selectedKey;
    const Icon = ICONS[folderIcon(f, level)];
    const count = folderCount(f);
    const dropId = `folder:${f.account_id}:${f.id}`;
    return (
      <li
        key={id}
        role="treeitem"
        aria-level={level + 1}
        aria-selected={selected}
        aria-expanded={hasKids ? open : undefined}
        {...set}
        data-folder={f.id}
        className="mv-tree-item"
      >
        <div
          data-row
          data-key={id}
          tabIndex={id === tabKey ? 0 : -1}
          className={`mv-row${selected ? " mv-row-selected" : ""}`}
          style={{ paddingLeft: 6 + 14 * level }}
          title={f.name}
          data-drop={dropId}
          onClick={() => {
            if (!justDragged()) selectTarget(t);
          }}
          onFocus={() => setFocusKey(id)}
          onContextMenu={(e) => folderMenu(e, f, account)}
          onKeyDown={(e) =>
            rowKeys(e, id, { open: () => selectTarget(t), toggle: hasKids ? () => toggle(id) : undefined, expanded: hasKids ? open : undefined, menu: (ev) => folderMenu(ev, f, account) })
          }
        >
          {hasKids ? (
            <span
              className="mv-expander"
              onClick={(e) => {
                e.stopPropagation();
                toggle(id);
              }}
            >
              {open ? <ChevronDown size={14} aria-hidden /> : <ChevronRight size={14} aria-hidden />}
            </span>
          ) : (
            <span className="mv-expander" />
          )}
          <Icon size={16} aria-hidden className={f.local ? "mv-ok" : undefined} />
          <span className="mv-row-name">{f.name}</span>
          {count ? <span className={count.muted ? "mv-count mv-muted" : "mv-count"}>{formatCount(count.n)}</span> : null}
        </div>
        {hasKids && open ? <ul role="group">{children ? renderItems(children) : null}</ul> : null}
      </li>
    );
  };

  const renderSection = (n: FixedRow, children: PlanItem[] | null, set: SetProps): ReactNode => {
    const { account, section } = n.extra;
    const open = n.open;
    const dropId = account ? `account:${account.id}` : undefined;
    const menu = account ? (e: MouseEvent | KeyboardEvent) => accountMenu(e, account) : section === "local" ? localMenu : undefined;
    const doToggle = () => {
      if (justDragged()) return;
      toggle(n.key);
    };
    const title = section === "fav" ? "Favorites" : section === "local" ? "Local Folders" : account!.email;
    return (
      <li
        role="treeitem"
        aria-level={1}
        aria-expanded={open}
        aria-selected={false}
        {...set}
        className="mv-section"
        data-account={account ? account.id : section === "local" ? 0 : undefined}
        key={n.key}
      >
        <div
          data-row
          data-key={n.key}
          tabIndex={n.key === tabKey ? 0 : -1}
          className="mv-section-head"
          onClick={doToggle}
          onFocus={() => setFocusKey(n.key)}
          onContextMenu={menu}
          onKeyDown={(e) => rowKeys(e, n.key, { toggle: () => toggle(n.key), expanded: open, menu })}
          data-drop={dropId}
          onPointerDown={(e) => {
            if (!account || e.button !== 0) return;
            const a = account;
            startDrag(e.nativeEvent, () => ({ kind: "account", account_id: a.id }), () => `Move ${a.email}`);
          }}
        >
          {open ? <ChevronDown size={14} aria-hidden /> : <ChevronRight size={14} aria-hidden />}
          {section === "local" ? <HardDrive size={16} aria-hidden /> : null}
          <span className="mv-row-name">{title}</span>
          {account ? <StateIndicator state={status[account.id]?.state} message={status[account.id]?.message ?? null} /> : null}
        </div>
        {account && status[account.id]?.damaged_store ? (
          <DamagedStoreNotice
            accountId={account.id}
            message={status[account.id]!.message}
            file={status[account.id]!.damaged_store!}
          />
        ) : null}
        {open ? <ul role="group">{children ? renderItems(children) : null}</ul> : null}
      </li>
    );
  };

  const unifiedRow = (n: FixedRow, set: SetProps): ReactNode => {
    const t: ListTarget = { kind: "unified", view: n.extra.view! };
    const selected = n.key === selectedKey;
    const Icon = n.extra.Icon!;
    return (
      <li role="treeitem" aria-level={2} aria-selected={selected} {...set} key={n.key} className="mv-tree-item">
        <div
          data-row
          data-key={n.key}
          tabIndex={n.key === tabKey ? 0 : -1}
          className={`mv-row${selected ? " mv-row-selected" : ""}`}
          style={{ paddingLeft: 20 }}
          onClick={() => selectTarget(t)}
          onFocus={() => setFocusKey(n.key)}
          onKeyDown={(e) => rowKeys(e, n.key, { open: () => selectTarget(t) })}
        >
          <span className="mv-expander" />
          <Icon size={16} aria-hidden />
          <span className="mv-row-name">{n.extra.label}</span>
        </div>
      </li>
    );
  };

  return (
    <nav ref={region} className="mv-folder-pane" aria-label="Folders" data-autoscroll>
      {accounts.length === 0 ? (
        <p className="mv-empty-line">
          No accounts yet. Add one in{" "}
          <button type="button" className="mv-link" onClick={() => openSettings("Accounts")}>
            Settings
          </button>
          .
        </p>
      ) : null}
      <AccountNotes accounts={accounts} status={status} />
      <ul
        ref={treeRef}
        role="tree"
        aria-label="Folders"
        className="mv-tree"
        tabIndex={tabKey ? -1 : 0}
        onFocus={(e) => {
          // Focus given to the tree itself goes on to its current row.
          if (e.target !== e.currentTarget) return;
          const row = e.currentTarget.querySelector<HTMLElement>(".mv-row-selected") ?? e.currentTarget.querySelector<HTMLElement>("[data-row]");
          row?.focus();
        }}
      >
        {renderItems(plan)}
      </ul>
    </nav>
  );
}

type SetProps = { "aria-posinset": number; "aria-setsize": number };

function rowElement(tree: HTMLElement | null, key: string): HTMLElement | null {
  return tree?.querySelector<HTMLElement>(`[data-key="${CSS.escape(key)}"]`) ?? null;
}

// Accounts that wait on the user say so in words above the tree (outside it, so the tree's
// fixed row heights stay exact), not only in their icon's tooltip.
function AccountNotes({ accounts, status }: { accounts: readonly Account[]; status: Record<number, { state: string; message: string | null }> }) {
  const notes = accounts.flatMap((a) => {
    const notice = accountNotice(status[a.id]);
    return notice ? [{ a, notice, error: status[a.id]?.state === "error" }] : [];
  });
  if (!notes.length) return null;
  return (
    <div className="mv-account-notes">
      {notes.map(({ a, notice, error }) => (
        <p key={a.id} className={error ? "mv-account-note mv-danger" : "mv-account-note"} data-account-note={a.id} role="status">
          <strong>{a.email}</strong>: {notice.text}{" "}
          <button type="button" className="mv-link" onClick={() => openSettings("Accounts")}>
            Settings
          </button>
        </p>
      ))}
    </div>
  );
}

function StateIndicator({ state, message }: { state?: string; message: string | null }) {
  if (!state || state === "idle" || state === "pushing") return null;
  const label = state === "syncing" ? "Syncing" : state === "offline" ? "Offline" : "Error";
  const notice = accountNotice({ state, message });
  const title = notice ? notice.text : message ? `${label}: ${message}` : label;
  if (state === "syncing") return <Loader size={14} className="mv-spin mv-spin-steps mv-muted" aria-label={title} role="img"><title>{title}</title></Loader>;
  if (state === "offline") return <CloudOff size={14} className="mv-muted" aria-label={title} role="img"><title>{title}</title></CloudOff>;
  return (
    <button
      type="button"
      className="mv-indicator mv-danger"
      title={title}
      aria-label={title}
      onClick={(e) => {
        e.stopPropagation();
        uiState.set({ dialog: "settings" });
      }}
    >
      <AlertTriangle size={14} aria-hidden />
    </button>
  );
}

function asPointer(e: MouseEvent | KeyboardEvent): { preventDefault(): void; clientX: number; clientY: number; currentTarget: unknown } {
  if ("clientX" in e) return e;
  return { preventDefault: () => e.preventDefault(), clientX: 0, clientY: 0, currentTarget: e.currentTarget };
}
